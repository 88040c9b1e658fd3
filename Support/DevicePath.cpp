// Device-path node utilities. Node lengths are read unaligned and every walk is bounded by a size.
#include "Support/DevicePath.h"

#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"

// Reads, builds and joins device paths, which are packed runs of nodes whose 16-bit length leads
// to the next node. IsDevicePathValid is the bounded walk; DevicePathSize runs it first, and the
// duplicate and append functions rely on that size, where 0 means unusable. The small node helpers
// check nothing, so a caller must validate a path before walking it with them. Copies come from
// the pool and belong to the caller, while DevicePathFromHandle returns the pointer the firmware
// gave.
UINT8 DevicePathType(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->Type; }

UINT8 DevicePathSubType(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->SubType; }

UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) { return ReadUnaligned16(node->Length); }

void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL* node, UINTN length) {
  WriteUnaligned16(node->Length, static_cast<UINT16>(length));
}

EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  // A length of 0 would return the same node, so a loop over unchecked nodes might not end.
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(reinterpret_cast<const UINT8*>(node)) +
                                                     DevicePathNodeLength(node));
}

bool IsDevicePathEndType(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->Type == END_DEVICE_PATH_TYPE; }

bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return IsDevicePathEndType(node) && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

bool IsDevicePathEndInstance(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return IsDevicePathEndType(node) && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

void DevicePathNodeInit(EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType, UINT16 length) {
  node->Type = type;
  node->SubType = subType;
  SetDevicePathNodeLength(node, length);
}

void SetDevicePathEndNode(EFI_DEVICE_PATH_PROTOCOL* node) {
  DevicePathNodeInit(node, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH);
}

bool IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN maxSize) {
  if (path == nullptr) return false;
  if (maxSize == 0 || maxSize > MaximumDevicePathSize) maxSize = MaximumDevicePathSize;
  UINTN size = 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  for (;;) {
    // size never exceeds maxSize, because each length is checked against the rest before it is
    // added, so the subtraction cannot wrap. The 4 header bytes must fit before the length field
    // is read.
    if (maxSize - size < END_DEVICE_PATH_LENGTH) return false;
    UINTN length = DevicePathNodeLength(node);
    // For a 20-byte node and its end node, size goes 0, 20, 24. With maxSize 22 only 2 bytes
    // remain after the first node, and the path is refused.
    if (length < END_DEVICE_PATH_LENGTH || length > maxSize - size) return false;
    size += length;
    // An end-of-instance node does not stop the walk, so a multi-instance path is measured whole.
    if (IsDevicePathEnd(node)) return length == END_DEVICE_PATH_LENGTH;
    node = NextDevicePathNode(node);
  }
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // The loop below has no bound of its own; it ends because this check has found an end node.
  if (!IsDevicePathValid(path, 0)) return 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  while (!IsDevicePathEnd(node)) node = NextDevicePathNode(node);
  return static_cast<UINTN>(reinterpret_cast<const UINT8*>(node) - reinterpret_cast<const UINT8*>(path)) +
         END_DEVICE_PATH_LENGTH;
}

EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  UINTN size = DevicePathSize(path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocCopy(size, path));
}

EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL* first,
                                           const EFI_DEVICE_PATH_PROTOCOL* second) {
  if (first == nullptr && second == nullptr) {
    auto* end = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAlloc(END_DEVICE_PATH_LENGTH));
    if (end != nullptr) SetDevicePathEndNode(end);
    return end;
  }
  if (first == nullptr) return DuplicateDevicePath(second);
  if (second == nullptr) return DuplicateDevicePath(first);
  UINTN firstSize = DevicePathSize(first);
  UINTN secondSize = DevicePathSize(second);
  if (firstSize == 0 || secondSize == 0) return nullptr;
  // Drops only the final end node of first: sizes 24 and 14 give a body of 20 and a 34-byte
  // result, closed by the end node of second.
  UINTN firstBody = firstSize - END_DEVICE_PATH_LENGTH;
  auto* joined = static_cast<UINT8*>(PoolAlloc(firstBody + secondSize));
  if (joined == nullptr) return nullptr;
  MemCopy(joined, first, firstBody);
  MemCopy(joined + firstBody, second, secondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined);
}

EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* path,
                                               const EFI_DEVICE_PATH_PROTOCOL* node) {
  if (node == nullptr) return AppendDevicePath(path, nullptr);
  UINTN nodeLength = DevicePathNodeLength(node);
  if (nodeLength < END_DEVICE_PATH_LENGTH) return nullptr;
  UINTN pathBody = 0;
  if (path != nullptr) {
    UINTN pathSize = DevicePathSize(path);
    if (pathSize == 0) return nullptr;
    pathBody = pathSize - END_DEVICE_PATH_LENGTH;
  }
  // A 24-byte path and a 12-byte node need 20 + 12 + 4 = 36 bytes. A null path has no body, so the
  // result is the node and an end node.
  auto* joined = static_cast<UINT8*>(PoolAlloc(pathBody + nodeLength + END_DEVICE_PATH_LENGTH));
  if (joined == nullptr) return nullptr;
  if (pathBody != 0) MemCopy(joined, path, pathBody);
  MemCopy(joined + pathBody, node, nodeLength);
  SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined + pathBody + nodeLength));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined);
}

EFI_DEVICE_PATH_PROTOCOL* DevicePathFromHandle(EFI_HANDLE handle) {
  if (gBS == nullptr || handle == nullptr) return nullptr;
  VOID* path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &gEfiDevicePathProtocolGuid, &path))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
}
