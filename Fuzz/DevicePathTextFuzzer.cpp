// Fuzzes DevicePathToText over arbitrary bytes. The converter takes no size, so only two kinds of input
// reach it: a path that the size-bounded validity check accepts within its buffer, and a path whose walk,
// within the buffer, meets a node shorter than its own header before any end (the text must stop there
// instead of looping). The text must be a terminated pool string, and nothing may stay allocated.
//
// Input: byte 0 options (bit 0 DisplayOnly, bit 1 AllowShortcuts); the rest is the path, copied into a
// buffer of exactly its size so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "DevicePathText/DevicePathText.h"
#include "Fuzz/FuzzPlatform.h"
#include "Support/DevicePath.h"
#include "Support/Memory.h"
#include "Support/String.h"

namespace {

// Whether the walk over these bytes meets a node whose length is below the 4-byte header while every
// node before it lies within the bytes and none of them ends the entire path.
bool ReachesShortNode(const uint8_t* bytes, size_t size) {
  size_t offset = 0;
  while (size - offset >= END_DEVICE_PATH_LENGTH) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + offset);
    size_t length = DevicePathNodeLength(node);
    if (length < END_DEVICE_PATH_LENGTH) return true;
    if (IsDevicePathEnd(node) || length > size - offset) return false;
    offset += length;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzPlatform& platform = fuzz::Platform();
  if (size < 1) return 0;
  const bool displayOnly = (data[0] & 1) != 0;
  const bool allowShortcuts = (data[0] & 2) != 0;
  const size_t pathSize = size - 1;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[pathSize == 0 ? 1 : pathSize]);
  if (pathSize != 0) std::memcpy(bytes.get(), data + 1, pathSize);
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.get());

  bool valid = pathSize != 0 && IsDevicePathValid(path, pathSize);
  if (!valid && !ReachesShortNode(bytes.get(), pathSize)) return 0;

  size_t livePoolBefore = platform.LivePool();
  CHAR16* text = DevicePathToText(path, displayOnly, allowShortcuts);
  if (text == nullptr) fuzz::FuzzPlatform::Fail("no text for a path that can be read");
  const auto& live = platform.Host().Memory().LivePool();
  auto block = live.find(text);
  if (block == live.end()) fuzz::FuzzPlatform::Fail("the text is not a pool block of its own");
  // Terminated within its block.
  UINTN characters = block->second.Size / sizeof(CHAR16);
  if (StrnLenS(text, characters) >= characters) fuzz::FuzzPlatform::Fail("the text is not terminated");
  PoolFree(text);
  platform.CheckClean(livePoolBefore);
  return 0;
}
