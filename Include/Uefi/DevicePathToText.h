// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL: the firmware's text of device paths and nodes.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// Describes the table of two function pointers through which a caller has the firmware turn a
// whole device path, or a single node, into text.
inline constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = {
    0x8b843e20, 0x8132, 0x4852, {0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c}};

// Each returns a pool string the caller frees, or NULL.
typedef CHAR16*(EFIAPI* EFI_DEVICE_PATH_TO_TEXT_NODE)(IN CONST EFI_DEVICE_PATH_PROTOCOL* DeviceNode,
                                                      IN BOOLEAN DisplayOnly, IN BOOLEAN AllowShortcuts);
// DisplayOnly permits shorter text that may not parse back into the same path.
typedef CHAR16*(EFIAPI* EFI_DEVICE_PATH_TO_TEXT_PATH)(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                      IN BOOLEAN DisplayOnly, IN BOOLEAN AllowShortcuts);

typedef struct {
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
} EFI_DEVICE_PATH_TO_TEXT_PROTOCOL;

// Callers reach each function by its offset, so swapping the members would call the wrong one.
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDeviceNodeToText) == 0);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText) == 8);
