// IPv4 options: the structure of an option list is checked where it lies, and each fragment's share of the
// options is written out padded to whole words. No option's meaning is acted on.
#include "Velinet/Options.h"

#include "Support/Memory.h"

namespace {

constexpr UINT8 OptionEndOfList = 0;
constexpr UINT8 OptionNoOperation = 1;
constexpr UINT8 OptionRecordRoute = 7;
constexpr UINT8 OptionLooseSourceRoute = 0x83;
constexpr UINT8 OptionStrictSourceRoute = 0x89;
// An option with this bit in its type is repeated in every fragment.
constexpr UINT8 OptionCopyFlag = 0x80;

}  // namespace

bool OptionsValid(const UINT8* options, UINT32 length, bool received) {
  UINT32 position = 0;
  while (position < length) {
    const UINT8 type = options[position];
    if (type == OptionEndOfList) return true;
    if (type == OptionNoOperation) {
      ++position;
      continue;
    }
    const UINT32 left = length - position;
    // Every other option has a length byte, which must lie inside the list.
    if (left < 2) return false;
    const UINT32 optionLength = options[position + 1];
    if (optionLength > left || optionLength < 2) return false;
    if (type == OptionRecordRoute || type == OptionLooseSourceRoute || type == OptionStrictSourceRoute) {
      // Type, length and pointer, then whole addresses; the pointer's byte must be in the list too.
      if (optionLength < 3 || (optionLength - 3) % 4 != 0) return false;
      const UINT32 pointer = options[position + 2];
      if (pointer > optionLength + 1 || pointer % 4 != 0) return false;
      // A source route that reaches us must be used up (we are its last hop); one we send starts unused.
      if (type != OptionRecordRoute) {
        if (received && pointer != optionLength + 1) return false;
        if (!received && pointer != 4) return false;
      }
    }
    position += optionLength;
  }
  return true;
}

EFI_STATUS OptionsForFragment(const UINT8* options, UINT32 length, bool firstFragment, UINT8* buffer,
                              UINT32* bufferLength) {
  UINT8 scratch[Ip4MaxOptionsLength];
  UINT32 copied = 0;
  UINT32 position = 0;
  if (length > Ip4MaxOptionsLength) length = Ip4MaxOptionsLength;
  while (position < length) {
    const UINT8 type = options[position];
    if (type == OptionEndOfList) break;
    if (type == OptionNoOperation) {
      scratch[copied++] = type;
      ++position;
      continue;
    }
    // A valid list keeps every length inside it; a bad one ends the walk rather than overrun.
    if (length - position < 2) break;
    const UINT32 optionLength = options[position + 1];
    if (optionLength < 2 || optionLength > length - position) break;
    if (firstFragment || (type & OptionCopyFlag) != 0) {
      MemCopy(&scratch[copied], &options[position], optionLength);
      copied += optionLength;
    }
    position += optionLength;
  }
  if (copied == 0) {
    *bufferLength = 0;
    return EFI_SUCCESS;
  }
  if (copied % 4 != 0) scratch[copied++] = OptionEndOfList;
  const UINT32 size = (copied + 3) & ~3u;
  if (buffer == nullptr || *bufferLength < size) {
    *bufferLength = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  MemZero(buffer, size);
  MemCopy(buffer, scratch, copied);
  *bufferLength = size;
  return EFI_SUCCESS;
}
