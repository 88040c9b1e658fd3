// The boot manager's load options: reading Boot#### variables, parsing EFI_LOAD_OPTION data and finding the
// option whose file path names a given device path.
#include "BootLoad/BootOption.h"

#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Print.h"
#include "Support/ScopeExit.h"
#include "Support/Unaligned.h"
#include "Uefi/SystemTable.h"

namespace {

// EFI_LOAD_OPTION: Attributes (4 bytes), FilePathListLength (2), then the description.
constexpr UINTN DescriptionOffset = 6;
// Fewer bytes than this cannot hold the fixed fields, a description's terminator and an end node.
constexpr UINTN MinimumOptionSize = 12;
// "Boot" and four hexadecimal digits, with the terminator: 18 bytes.
constexpr UINTN OptionNameCharacters = 9;
constexpr UINTN LastOptionNumber = 0xFFFF;

// Whether the option's path, a short form starting at a hard-drive node, is the tail of devicePath from
// one of its hard-drive nodes on.
bool ShortFormNames(const EFI_DEVICE_PATH_PROTOCOL* shortForm, const EFI_DEVICE_PATH_PROTOCOL* devicePath) {
  if (DevicePathType(shortForm) != MEDIA_DEVICE_PATH || DevicePathSubType(shortForm) != MEDIA_HARDDRIVE_DP) {
    return false;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL* node = devicePath; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) == MEDIA_DEVICE_PATH && DevicePathSubType(node) == MEDIA_HARDDRIVE_DP &&
        DevicePathsEqual(node, shortForm)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool DevicePathsEqual(const EFI_DEVICE_PATH_PROTOCOL* left, const EFI_DEVICE_PATH_PROTOCOL* right) {
  if (left == nullptr || right == nullptr) return false;
  const UINTN size = DevicePathSize(left);
  return size != 0 && size == DevicePathSize(right) && MemEqual(left, right, size);
}

void FreeBootOption(BOOT_OPTION_ENTRY* entry) {
  if (entry == nullptr) return;
  PoolFree(const_cast<UINT8*>(entry->RawData));
  PoolFree(entry);
}

EFI_STATUS ReadGlobalVariable(const CHAR16* name, UINTN* size, UINT8** data) {
  *size = 0;
  *data = nullptr;
  UINTN needed = 0;
  auto* variableName = const_cast<CHAR16*>(name);
  auto* guid = const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid);
  EFI_STATUS status = gRT->GetVariable(variableName, guid, nullptr, &needed, nullptr);
  // Any other answer to the size query comes back as it is, with no data: a success too, which the parse
  // then refuses.
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  auto* buffer = static_cast<UINT8*>(PoolAlloc(needed));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN got = needed;
  status = gRT->GetVariable(variableName, guid, nullptr, &got, buffer);
  if (EFI_ERROR(status) || got > needed) {
    PoolFree(buffer);
    return EFI_INVALID_PARAMETER;
  }
  *size = got;
  *data = buffer;
  return EFI_SUCCESS;
}

EFI_STATUS ParseBootOption(const UINT8* data, UINTN size, BOOT_OPTION_ENTRY** entry) {
  if (data == nullptr || entry == nullptr) return EFI_INVALID_PARAMETER;
  if (size < MinimumOptionSize) return EFI_BAD_BUFFER_SIZE;
  // The description ends at its terminator, which must lie inside the data; the file path list after it.
  UINTN pathOffset = 0;
  for (UINTN offset = DescriptionOffset; offset + sizeof(CHAR16) <= size; offset += sizeof(CHAR16)) {
    if (ReadUnaligned16(data + offset) == 0) {
      pathOffset = offset + sizeof(CHAR16);
      break;
    }
  }
  if (pathOffset == 0) return EFI_INVALID_PARAMETER;
  const UINT16 pathLength = ReadUnaligned16(data + 4);
  if (pathLength > size - pathOffset) return EFI_INVALID_PARAMETER;
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(data + pathOffset);
  // Every later walk of the list stays inside it.
  if (pathLength == 0 || !IsDevicePathValid(path, pathLength)) return EFI_INVALID_PARAMETER;
  BOOT_OPTION_ENTRY* parsed = *entry;
  if (parsed == nullptr) {
    parsed = PoolAllocZero<BOOT_OPTION_ENTRY>();
    if (parsed == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  parsed->RawData = data;
  parsed->RawSize = size;
  parsed->Attributes = ReadUnaligned32(data);
  parsed->FilePathListLength = pathLength;
  parsed->Description = data + DescriptionOffset;
  parsed->FilePathList = path;
  const UINTN optionalOffset = pathOffset + pathLength;
  parsed->OptionalData = optionalOffset == size ? nullptr : data + optionalOffset;
  parsed->OptionalDataLength = size - optionalOffset;
  *entry = parsed;
  return EFI_SUCCESS;
}

EFI_STATUS ReadBootOptionVariable(const CHAR16* name, BOOT_OPTION_ENTRY** entry) {
  UINTN size = 0;
  UINT8* data = nullptr;
  EFI_STATUS status = ReadGlobalVariable(name, &size, &data);
  if (EFI_ERROR(status)) return status;
  BOOT_OPTION_ENTRY* parsed = nullptr;
  status = ParseBootOption(data, size, &parsed);
  if (EFI_ERROR(status)) {
    PoolFree(data);
    return status;
  }
  *entry = parsed;
  return EFI_SUCCESS;
}

EFI_STATUS ReadBootOption(UINT16 optionNumber, BOOT_OPTION_ENTRY** entry) {
  CHAR16 name[OptionNameCharacters];
  FormatUnicode(name, sizeof(name), u"Boot%04X", static_cast<UINT32>(optionNumber));
  BOOT_OPTION_ENTRY* parsed = nullptr;
  EFI_STATUS status = ReadBootOptionVariable(name, &parsed);
  if (EFI_ERROR(status)) return status;
  parsed->OptionNumber = optionNumber;
  *entry = parsed;
  return EFI_SUCCESS;
}

EFI_STATUS FindBootOptionForPath(const EFI_DEVICE_PATH_PROTOCOL* devicePath, BOOT_OPTION_ENTRY** entry) {
  if (devicePath == nullptr || entry == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN number = 0; number <= LastOptionNumber; ++number) {
    BOOT_OPTION_ENTRY* option = nullptr;
    EFI_STATUS status = ReadBootOption(static_cast<UINT16>(number), &option);
    if (EFI_ERROR(status)) return status;
    if (DevicePathsEqual(option->FilePathList, devicePath) || ShortFormNames(option->FilePathList, devicePath)) {
      *entry = option;
      return EFI_SUCCESS;
    }
    FreeBootOption(option);
  }
  return EFI_NOT_FOUND;
}
