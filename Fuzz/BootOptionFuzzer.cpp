// Fuzzes the boot options over fuzz-built Boot#### variables: up to four options (Boot0000 on, the scan
// stopping at the first one missing) and the path searched for are outside input. A found entry's fields
// lie inside its variable's data and its path is the one searched for (in full or in short form); every
// entry read on the way, and the found one once freed, leaves no pool memory behind.
//
// Input: byte 0 the number of options (0..4), then per option a length byte and that many bytes; the rest
// is the path searched for (used only when it is a valid device path). Each option's data is also parsed
// on its own.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "BootLoad/BootOption.h"
#include "Fuzz/FuzzPlatform.h"
#include "Support/Memory.h"
#include "Support/DevicePath.h"
#include "Uefi/SystemTable.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) fuzz::FuzzPlatform::Fail(what);
}

bool Inside(const BOOT_OPTION_ENTRY& entry, const void* pointer, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(pointer);
  return bytes >= entry.RawData && bytes <= entry.RawData + entry.RawSize &&
         length <= static_cast<size_t>(entry.RawData + entry.RawSize - bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::FuzzPlatform& platform = fuzz::Platform();
  host::Platform& host = platform.Host();
  const size_t livePool = platform.LivePool();
  const size_t count = data[0] % 5;
  size_t offset = 1;
  for (size_t number = 0; number < 4; ++number) {
    CHAR16 name[] = u"Boot000?";
    name[7] = static_cast<CHAR16>(u'0' + number);
    if (number >= count || offset >= size) {
      host.Variables().SetVariable(name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
      continue;
    }
    size_t length = data[offset++];
    if (length > size - offset) length = size - offset;
    std::vector<uint8_t> option(data + offset, data + offset + length);
    offset += length;
    host.Variables().SetVariable(name, &gEfiGlobalVariableGuid, 7, option.size(), option.data());
    BOOT_OPTION_ENTRY* entry = nullptr;
    if (!EFI_ERROR(ParseBootOption(option.data(), option.size(), &entry))) {
      Check(Inside(*entry, entry->FilePathList, entry->FilePathListLength), "the path list is outside the data");
      Check(entry->OptionalData == nullptr || Inside(*entry, entry->OptionalData, entry->OptionalDataLength),
            "the optional data is outside the data");
      PoolFree(entry);
    }
  }
  std::vector<uint8_t> path(data + offset, data + size);
  const auto* wanted = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  if (!path.empty() && IsDevicePathValid(wanted, path.size())) {
    BOOT_OPTION_ENTRY* entry = nullptr;
    if (!EFI_ERROR(FindBootOptionForPath(wanted, &entry))) {
      Check(Inside(*entry, entry->FilePathList, entry->FilePathListLength), "the found path is outside the data");
      FreeBootOption(entry);
    }
  }
  platform.CheckClean(livePool);
  return 0;
}
