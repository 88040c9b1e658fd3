// The form's text fields: dotted-decimal addresses and space-separated address lists, read and written.
#include "Velinet/Form/FormText.h"

#include "Net/Address.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Print.h"
#include "Support/ScopeExit.h"
#include "Support/String.h"
#include "Support/Unaligned.h"

namespace {

bool IsDigit(CHAR16 character) { return character >= u'0' && character <= u'9'; }

// The length of the address starting at text (up to the next space or the end).
UINTN PartLength(const CHAR16* text) {
  UINTN length = 0;
  while (text[length] != 0 && text[length] != u' ') ++length;
  return length;
}

}  // namespace

EFI_STATUS ParseIpText(const CHAR16* text, EFI_IPv4_ADDRESS* address) {
  UINT8 bytes[4] = {};
  UINTN parts = 0;
  const CHAR16* at = text;
  while (*at != 0) {
    if (parts == 4) return EFI_INVALID_PARAMETER;
    UINTN value = 0;
    for (; IsDigit(*at); ++at) {
      value = value * 10 + (*at - u'0');
      if (value >= 256) return EFI_INVALID_PARAMETER;
    }
    if (*at == u'.') {
      ++at;
    } else if (*at != 0) {
      return EFI_INVALID_PARAMETER;
    }
    bytes[parts++] = static_cast<UINT8>(value);
  }
  if (parts != 4) return EFI_INVALID_PARAMETER;
  MemCopy(address->Addr, bytes, 4);
  return EFI_SUCCESS;
}

EFI_STATUS ParseIpListText(const CHAR16* text, EFI_IPv4_ADDRESS** list, UINTN* count) {
  *list = nullptr;
  *count = 0;
  if (text == nullptr) return EFI_SUCCESS;

  UINTN addresses = 0;
  UINTN longest = 0;
  for (const CHAR16* at = text; *at != 0;) {
    if (*at == u' ') {
      ++at;
      continue;
    }
    UINTN length = PartLength(at);
    if (length > longest) longest = length;
    ++addresses;
    at += length;
  }
  if (addresses == 0) return EFI_SUCCESS;

  auto* parsed = PoolAllocZeroArray<EFI_IPv4_ADDRESS>(addresses);
  if (parsed == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit releaseList([&] { PoolFree(parsed); });
  auto* part = PoolAllocZeroArray<CHAR16>(longest + 1);
  if (part == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit releasePart([&] { PoolFree(part); });

  UINTN index = 0;
  for (const CHAR16* at = text; *at != 0;) {
    if (*at == u' ') {
      ++at;
      continue;
    }
    UINTN length = PartLength(at);
    MemCopy(part, at, length * sizeof(CHAR16));
    part[length] = 0;
    if (EFI_ERROR(ParseIpText(part, &parsed[index]))) return EFI_INVALID_PARAMETER;
    ++index;
    at += length;
  }
  releaseList.Dismiss();
  *list = parsed;
  *count = addresses;
  return EFI_SUCCESS;
}

void FormatIpText(const EFI_IPv4_ADDRESS* address, CHAR16* text) {
  FormatUnicode(text, IpTextCharacters * sizeof(CHAR16), u"%d.%d.%d.%d", UINT32{address->Addr[0]},
                UINT32{address->Addr[1]}, UINT32{address->Addr[2]}, UINT32{address->Addr[3]});
}

void FormatIpListText(const EFI_IPv4_ADDRESS* list, UINTN count, CHAR16* text) {
  // The field keeps its last character for the NUL; an address that would reach it is left out with every
  // one after it, so the form never shows a cut address.
  constexpr UINTN Room = IpListTextCharacters - 1;
  UINTN used = 0;
  for (UINTN index = 0; index < count; ++index) {
    CHAR16 one[IpTextCharacters];
    FormatIpText(&list[index], one);
    UINTN length = StrLen(one);
    UINTN separator = used == 0 ? 0 : 1;
    if (used + separator + length > Room) break;
    if (separator != 0) text[used++] = u' ';
    MemCopy(&text[used], one, length * sizeof(CHAR16));
    used += length;
  }
  if (count != 0) text[used] = 0;
}

UINTN MaskPrefixLength(const EFI_IPv4_ADDRESS* mask) {
  const INTN length = NetMaskLength(SwapBytes32(ReadUnaligned32(mask)));
  return length > 32 ? 0 : static_cast<UINTN>(length);  // a holed mask has no prefix length
}
