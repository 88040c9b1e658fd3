// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: device paths and nodes from their text form.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiDevicePathFromTextProtocolGuid = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

// Each returns a pool device path the caller frees, or NULL when the text names none (or memory runs out).
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_FROM_TEXT_NODE)(IN CONST CHAR16* TextDeviceNode);
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_FROM_TEXT_PATH)(IN CONST CHAR16* TextDevicePath);

typedef struct {
  EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
} EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;

static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDeviceNode) == 0);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 8);
