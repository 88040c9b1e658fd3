// Device-tree preparation: the tree handed to the kernel, copied into a larger buffer below the load
// window and given the command line, the initrd range, a memory node, the firmware's reserved regions and
// the processor nodes.
#pragma once

#include "Uefi/Types.h"

// Where the copy may go and how it is aligned.
inline constexpr UINT64 DeviceTreeWindowSize = 0x20000000;  // below RamBase + this (0: anywhere)
inline constexpr UINT64 DeviceTreeAlignment = 0x200000;     // the copy starts at a multiple of this (0: none)

// Validates the tree at *deviceTree (*deviceTreeSize bytes loaded), copies it and edits the copy. On
// success *deviceTree and *deviceTreeSize describe the packed copy and, when ownsTree, the pages of the
// given tree are released. When an edit fails the copy is dropped and they describe the tree as given
// (size reset to its header's total size), still with EFI_SUCCESS. A bad header or fewer bytes loaded
// than the header's total size: EFI_INVALID_PARAMETER, nothing allocated.
[[nodiscard]] EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, const CHAR8* commandLine,
                                           EFI_PHYSICAL_ADDRESS initrdBase, UINTN initrdSize,
                                           EFI_PHYSICAL_ADDRESS* deviceTree, UINTN* deviceTreeSize, bool ownsTree);

// Copies the tree into new pages (below RamBase + DeviceTreeWindowSize, else anywhere) at DeviceTreeAlignment,
// opened with room to grow. *copy is the tree's new address, *bufferSize the room it may use, *allocation
// the pages' start (what is released).
[[nodiscard]] EFI_STATUS RelocateDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, const VOID* tree, UINTN treeSize,
                                            EFI_PHYSICAL_ADDRESS* copy, UINTN* bufferSize,
                                            EFI_PHYSICAL_ADDRESS* allocation);

// The memory types the kernel must not use: reserved, runtime code and data, unusable, ACPI reclaim and NVS.
bool IsKernelReservedType(UINT32 memoryType);
