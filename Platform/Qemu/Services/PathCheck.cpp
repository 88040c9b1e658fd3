// The firmware's device paths, through the firmware's text and back through ours.
#include "Platform/Qemu/Services/PathCheck.h"

#include "Platform/Qemu/ConsoleText.h"
#include "Platform/Qemu/Services/DevicePathFromText.h"
#include "Uefi/DevicePathToText.h"

// Round-trips device paths: the firmware turns each handle's path into text, our converter turns
// the text back, and SamePath compares the two binary forms. PathSize finds where a path ends and
// so bounds that comparison. The outcome goes only to the console; nothing is returned, and a
// mismatch does not stop the loop.
extern EFI_BOOT_SERVICES* gQemuBootServices;

namespace {

// Bounds the walk over a path that has no end node.
constexpr UINTN MaximumPathBytes = 0x10000;

// The bytes of a path up to and including its end node, or 0 when it has none within the maximum.
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINT8* bytes = reinterpret_cast<const UINT8*>(path);
  for (UINTN offset = 0; offset + 4 <= MaximumPathBytes;) {
    // The node length is little-endian in bytes 2 and 3 and includes the 4-byte header: 04 00 is a
    // bare header.
    UINTN length = bytes[offset + 2] | bytes[offset + 3] << 8;
    // A length below the header size is malformed, and 0 would keep the walk on the same node
    // forever.
    if (length < 4) return 0;
    // Both type and subtype must match, so an end-of-instance node is stepped over and a
    // multi-instance path is measured whole.
    if (bytes[offset] == END_DEVICE_PATH_TYPE && bytes[offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return offset + length;
    }
    offset += length;
  }
  return 0;
}

bool SamePath(const EFI_DEVICE_PATH_PROTOCOL* left, const EFI_DEVICE_PATH_PROTOCOL* right) {
  UINTN size = PathSize(left);
  // Size 0 marks a malformed path, which equals nothing, not even itself. Equal sizes keep the
  // byte loop inside both paths.
  if (size == 0 || size != PathSize(right)) return false;
  const UINT8* a = reinterpret_cast<const UINT8*>(left);
  const UINT8* b = reinterpret_cast<const UINT8*>(right);
  for (UINTN index = 0; index < size; ++index) {
    if (a[index] != b[index]) return false;
  }
  return true;
}

}  // namespace

void CheckDevicePathsAgainstFirmware(EFI_SYSTEM_TABLE* systemTable) {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* toText = nullptr;
  if (EFI_ERROR(gQemuBootServices->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                                  reinterpret_cast<VOID**>(&toText)))) {
    return;
  }
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gQemuBootServices->LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &count,
                                                      &handles))) {
    return;
  }
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* fromText = DevicePathFromTextProtocol();
  UINTN same = 0;
  for (UINTN index = 0; index < count; ++index) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    if (EFI_ERROR(gQemuBootServices->HandleProtocol(handles[index], &gEfiDevicePathProtocolGuid,
                                                    reinterpret_cast<VOID**>(&path)))) {
      continue;
    }
    // The two FALSE arguments ask for the full, parseable text rather than the display-only or
    // shortcut forms.
    CHAR16* text = toText->ConvertDevicePathToText(path, FALSE, FALSE);
    // A path without text is skipped without a line of its own but still counts in the total, so
    // the two numbers can differ with no difference printed.
    if (text == nullptr) continue;
    EFI_DEVICE_PATH_PROTOCOL* ours = fromText->ConvertTextToDevicePath(text);
    if (ours != nullptr && SamePath(path, ours)) {
      ++same;
    } else {
      QemuText(systemTable).Text(u"QemuPlatform: device path from text differs for ").Text(text).Text(u"\r\n");
    }
    // Both conversions return pool memory that the caller frees; path belongs to its handle and is
    // left alone.
    if (ours != nullptr) gQemuBootServices->FreePool(ours);
    gQemuBootServices->FreePool(text);
  }
  gQemuBootServices->FreePool(handles);
  QemuText(systemTable)
      .Text(u"QemuPlatform: device path from text gives the firmware's bytes for ")
      .Decimal(same)
      .Text(u" of ")
      .Decimal(count)
      .Text(u" paths\r\n");
}
