// Device-path helpers of the host platform: bounded walking and a builder for the paths that tests and
// platform pieces install.
#pragma once

#include <string_view>
#include <vector>

#include "Uefi/DevicePath.h"

namespace host {

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node);
bool IsEndEntire(const EFI_DEVICE_PATH_PROTOCOL* node);

// The size of a device path in bytes, end node included, or 0 when it is malformed (a node shorter than its
// header, or no end node within maximumBytes).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path, size_t maximumBytes = 65536);

// Builds a device path node by node; Build() appends the end node.
class DevicePathBuilder {
 public:
  DevicePathBuilder& Node(UINT8 type, UINT8 subType, const void* data = nullptr, size_t size = 0);
  DevicePathBuilder& Vendor(UINT8 type, const EFI_GUID& guid);  // hardware, messaging or media vendor node
  DevicePathBuilder& FilePath(std::u16string_view path);
  DevicePathBuilder& Append(const EFI_DEVICE_PATH_PROTOCOL* path);  // the nodes of a path, without its end
  std::vector<UINT8> Build() const;

 private:
  std::vector<UINT8> bytes_;
};

}  // namespace host
