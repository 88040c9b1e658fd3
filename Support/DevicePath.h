// Device-path node utilities: node fields, walking, end tests, size and validity, append and duplicate.
//
// Nodes are byte-aligned and their lengths little-endian; every routine reads them unaligned. Paths that
// come from outside (variables, load options, files) are checked with IsDevicePathValid before any walk.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// The largest device path the walks accept when no tighter bound is given.
inline constexpr UINTN MaximumDevicePathSize = 0x10000;

UINT8 DevicePathType(const EFI_DEVICE_PATH_PROTOCOL* node);
UINT8 DevicePathSubType(const EFI_DEVICE_PATH_PROTOCOL* node);
UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* node);
void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL* node, UINTN length);
EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* node);
// Any end node / the end of the entire path / the end of one instance.
bool IsDevicePathEndType(const EFI_DEVICE_PATH_PROTOCOL* node);
bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* node);
bool IsDevicePathEndInstance(const EFI_DEVICE_PATH_PROTOCOL* node);
// Makes node an end-of-entire-path node.
void SetDevicePathEndNode(EFI_DEVICE_PATH_PROTOCOL* node);
// Makes a node header.
void DevicePathNodeInit(EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType, UINT16 length);

// A well-formed path: every node at least 4 bytes, an end-of-entire-path node of exactly 4 bytes, the whole
// within maxSize bytes (0 means MaximumDevicePathSize).
bool IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN maxSize);
// Bytes including the end node; 0 for nullptr or an invalid path.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path);
// Pool copies (nullptr on failure or for an invalid path). Appending to or of nullptr takes the other path
// alone; both nullptr gives an end node alone. The end of first is dropped.
EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL* first,
                                           const EFI_DEVICE_PATH_PROTOCOL* second);
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* path,
                                               const EFI_DEVICE_PATH_PROTOCOL* node);
// The device path protocol on handle (not a copy), or nullptr.
EFI_DEVICE_PATH_PROTOCOL* DevicePathFromHandle(EFI_HANDLE handle);
