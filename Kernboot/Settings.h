// Kernboot's build settings: the values of the shipped configuration.
#pragma once

#include "Uefi/Types.h"

// Parks the secondary cores in a spin table before the jump and publishes their mailboxes in the device
// tree ("cpu-release-addr", "status"); off in the shipped build.
inline constexpr bool UseSpinTableForSecondaryCores = false;

// The device-tree copy: placed below RamBase + DeviceTreeWindowSize (0: anywhere), starting at a multiple
// of DeviceTreeAlignment (0: no alignment).
inline constexpr UINT64 DeviceTreeWindowSize = 0x20000000;
inline constexpr UINT64 DeviceTreeAlignment = 0x200000;
