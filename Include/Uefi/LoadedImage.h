// The loaded-image protocol that the firmware installs on every image handle, and the GUID of the loaded
// image's device path.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"

// Ties an image handle to its parent, its source, its load options and its place in memory. A
// program usually opens this protocol on its own handle to find the device it came from. The
// second GUID names a device path on the same handle, not this record.
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiLoadedImageDevicePathProtocolGuid = {
    0xbc62157e, 0x3e33, 0x4fec, {0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf}};

inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

typedef struct {
  // Four bytes of padding follow, since the handle after it needs 8-byte alignment.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;

  // Where the image was loaded from.
  EFI_HANDLE DeviceHandle;
  // The path relative to DeviceHandle; the GUID above leads to the full one.
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;

  // The image's load options.
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;

  // Where the image was loaded to.
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Null when the image has no unload function, as for an ordinary application.
  EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

typedef EFI_LOADED_IMAGE_PROTOCOL EFI_LOADED_IMAGE;

static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, Revision) == 0);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, Reserved) == 40);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 84);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
