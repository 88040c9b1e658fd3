// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL for U-Boot, which lacks it: the node forms a user types in a boot
// option and U-Boot prints for its own devices, producing the same bytes as the firmware's paths.
#pragma once

#include "Uefi/DevicePathFromText.h"

// The protocol instance (no state: the conversions allocate their results from the pool).
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* DevicePathFromTextProtocol();
