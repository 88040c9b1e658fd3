// Fuzzes our platform image's device-path-from-text (the text of a boot option on U-Boot) over arbitrary
// 16-bit texts: a conversion gives no path or a valid pool path of its own; printed with Kernboot's
// device-path text and converted again it comes out the same once normalised (text -> P1 -> text -> P2 ->
// text -> P3 with P3 = P2; the first print may drop what the text form cannot show, such as MAC bytes past
// the sixth); nothing stays allocated.
//
// Input: byte 0 bit 0 converts one node (ConvertTextToDeviceNode) instead of a path; the rest are the
// text's 16-bit characters (little-endian), terminated here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DevicePathText/DevicePathText.h"
#include "Fuzz/FuzzPlatform.h"
#include "Platform/Qemu/Services/DevicePathFromText.h"
#include "Support/DevicePath.h"
#include "Support/Memory.h"

EFI_BOOT_SERVICES* gQemuBootServices = nullptr;

namespace {

std::vector<UINT8> Bytes(EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  return std::vector<UINT8>(bytes, bytes + DevicePathSize(path));
}

// A pool path that Support's check accepts within its own pool block.
void CheckPath(fuzz::FuzzPlatform& platform, EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto& live = platform.Host().Memory().LivePool();
  auto block = live.find(path);
  if (block == live.end()) fuzz::FuzzPlatform::Fail("the path is not a pool block of its own");
  if (!IsDevicePathValid(path, block->second.Size)) fuzz::FuzzPlatform::Fail("the path is not valid within its block");
}

// Prints path and converts the text again, as a node when it was one (a file-path node's name may hold a
// '/', which a path's text would split); the new path (nullptr when the text gave none).
EFI_DEVICE_PATH_PROTOCOL* Again(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* fromText, EFI_DEVICE_PATH_PROTOCOL* path,
                                bool node) {
  CHAR16* text = DevicePathToText(path, false, false);
  if (text == nullptr) fuzz::FuzzPlatform::Fail("a converted path has no text");
  EFI_DEVICE_PATH_PROTOCOL* again =
      node ? fromText->ConvertTextToDeviceNode(text) : fromText->ConvertTextToDevicePath(text);
  PoolFree(text);
  return again;
}

// Kernboot's text leaves out the '/' after a node whose text ends in ',' (it takes the comma for the
// separator of path instances), so a file-path name ending in ',' runs into the next node's text.
bool HasNameEndingInComma(EFI_DEVICE_PATH_PROTOCOL* path) {
  for (EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) != MEDIA_DEVICE_PATH || DevicePathSubType(node) != MEDIA_FILEPATH_DP) continue;
    UINTN length = DevicePathNodeLength(node);
    const UINT8* name = reinterpret_cast<const UINT8*>(node) + 4;
    // The name's last character before its terminator.
    if (length >= 8 && name[length - 8] == ',' && name[length - 7] == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzPlatform& platform = fuzz::Platform();
  gQemuBootServices = platform.Host().BootServices();
  if (size < 1) return 0;
  const bool node = (data[0] & 1) != 0;
  std::vector<CHAR16> text((size - 1) / 2 + 1, 0);
  std::memcpy(text.data(), data + 1, (size - 1) / 2 * 2);
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* fromText = DevicePathFromTextProtocol();

  size_t livePoolBefore = platform.LivePool();
  EFI_DEVICE_PATH_PROTOCOL* first =
      node ? fromText->ConvertTextToDeviceNode(text.data()) : fromText->ConvertTextToDevicePath(text.data());
  if (first != nullptr && HasNameEndingInComma(first)) {
    CheckPath(platform, first);
    PoolFree(first);
  } else if (first != nullptr) {
    CheckPath(platform, first);
    EFI_DEVICE_PATH_PROTOCOL* second = Again(fromText, first, node);
    if (second == nullptr) fuzz::FuzzPlatform::Fail("the text of a converted path converts to nothing");
    CheckPath(platform, second);
    EFI_DEVICE_PATH_PROTOCOL* third = Again(fromText, second, node);
    if (third == nullptr || Bytes(third) != Bytes(second)) {
      fuzz::FuzzPlatform::Fail("a printed path does not convert back to itself");
    }
    PoolFree(third);
    PoolFree(second);
    PoolFree(first);
  }
  platform.CheckClean(livePoolBefore);
  return 0;
}
