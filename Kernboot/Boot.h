// The boot: loads the kernel, the initrd and the device tree by device path, places them relative to the
// base of system memory, prepares the tree, parks the secondary cores when that is built in, leaves the
// boot services and starts the kernel under the AArch64 Linux boot protocol. The kernel's placement, the
// cores' parking, leaving the boot services and the time report each have their own file.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// Boots the kernel with a device tree: the tree at fdtPath, or the firmware's device-tree configuration
// table when fdtPath is nullptr. initrdPath and commandLine are optional. Returns only on failure, with
// everything it loaded released and the reason printed on the console; on success the kernel runs.
// (On the host the jump goes to the test's hooks; when they return, so does this, with EFI_SUCCESS and
// the boot services gone.)
[[nodiscard]] EFI_STATUS BootWithDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* kernelPath,
                                            EFI_DEVICE_PATH_PROTOCOL* initrdPath, EFI_DEVICE_PATH_PROTOCOL* fdtPath,
                                            const CHAR8* commandLine);

// The ATAG protocol does not exist on AArch64: EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS BootWithAtags(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* kernelPath,
                                       EFI_DEVICE_PATH_PROTOCOL* initrdPath, const CHAR8* commandLine, UINTN machineType);

// Wakes the other cores, leaves the boot services, prints the boot times, turns caches and the MMU off and
// enters the kernel with x0 = the tree. Returns the status when the memory map could not be had before
// any ExitBootServices call (the boot services are intact: the caller reports and releases). When
// ExitBootServices itself kept failing, the serial port says so and the processor stops. (On the host the
// jump and the stop go to the test's hooks; when they return, so does this.)
[[nodiscard]] EFI_STATUS JumpToKernel(EFI_PHYSICAL_ADDRESS kernelAddress, UINTN kernelSize, EFI_PHYSICAL_ADDRESS fdtAddress,
                                      UINTN fdtSize);
