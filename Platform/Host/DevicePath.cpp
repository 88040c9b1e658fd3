// Device-path helpers of the host platform.
#include "Platform/Host/DevicePath.h"

#include <cstring>

namespace host {

// Measures and assembles UEFI device paths, which are packed runs of nodes that each start with a
// four-byte header. DevicePathSize steps from node to node by the little-endian length in each
// header until the end-entire node. The builder collects node bytes in one buffer, with its
// helpers passing through Node, except Append, which copies measured bytes. Build adds the end
// node to a copy, so the buffer itself stays open for more nodes.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}

bool IsEndEntire(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path, size_t maximumBytes) {
  if (path == nullptr) return 0;
  const UINT8* bytes = reinterpret_cast<const UINT8*>(path);
  size_t offset = 0;
  while (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= maximumBytes) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + offset);
    UINT16 length = NodeLength(node);
    // The minimum length also guarantees progress, as a length of 0 would repeat the same node
    // forever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || offset + length > maximumBytes) return 0;
    offset += length;
    if (IsEndEntire(node)) return offset;
  }
  return 0;
}

DevicePathBuilder& DevicePathBuilder::Node(UINT8 type, UINT8 subType, const void* data, size_t size) {
  size_t length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + size;
  bytes_.push_back(type);
  bytes_.push_back(subType);
  bytes_.push_back(static_cast<UINT8>(length & 0xFF));
  bytes_.push_back(static_cast<UINT8>(length >> 8));
  const UINT8* source = static_cast<const UINT8*>(data);
  if (size != 0) bytes_.insert(bytes_.end(), source, source + size);
  return *this;
}

DevicePathBuilder& DevicePathBuilder::Vendor(UINT8 type, const EFI_GUID& guid) {
  // Types other than hardware and messaging get the media subtype.
  UINT8 subType = type == HARDWARE_DEVICE_PATH ? HW_VENDOR_DP : type == MESSAGING_DEVICE_PATH ? MSG_VENDOR_DP
                                                                                               : MEDIA_VENDOR_DP;
  return Node(type, subType, &guid, sizeof(guid));
}

DevicePathBuilder& DevicePathBuilder::FilePath(std::u16string_view path) {
  // The extra zeroed character is the terminator: "ab" takes 6 bytes, for a node of 10.
  std::vector<UINT8> text((path.size() + 1) * sizeof(CHAR16), 0);
  if (!path.empty()) std::memcpy(text.data(), path.data(), path.size() * sizeof(CHAR16));
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text.data(), text.size());
}

DevicePathBuilder& DevicePathBuilder::Append(const EFI_DEVICE_PATH_PROTOCOL* path) {
  size_t size = DevicePathSize(path);
  // A null or malformed path measures 0 and adds nothing, which also keeps the subtraction below
  // from wrapping.
  if (size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return *this;
  const UINT8* bytes = reinterpret_cast<const UINT8*>(path);
  bytes_.insert(bytes_.end(), bytes, bytes + size - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return *this;
}

std::vector<UINT8> DevicePathBuilder::Build() const {
  std::vector<UINT8> out = bytes_;
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

}  // namespace host
