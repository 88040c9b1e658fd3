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

// The boot's placement: the kernel's fallback load, the initrd and a device tree loaded from a device path
// go below RamBase + LoadWindowSize.
inline constexpr UINT64 LoadWindowSize = 0x08000000;

// The GIC distributor that receives the wake-up interrupt sent to the other cores before the jump (QEMU's
// virt machine has it at 0x08000000), and the number of that software-generated interrupt.
inline constexpr UINTN InterruptDistributorBase = PROFILE_QEMU_VIRT ? 0x08000000 : 0xF6801000;
inline constexpr UINT32 WakeInterruptId = 0;

// The end-of-boot time report (PrintBootTimes).
inline constexpr bool PerformanceMeasurementEnabled = true;
