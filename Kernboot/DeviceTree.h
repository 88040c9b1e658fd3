// Device-tree preparation: the tree handed to the kernel, copied into a larger buffer below the load
// window and given the command line, the initrd range, a memory node, the firmware's reserved regions and
// the processor nodes.
#pragma once

#include "Uefi/Types.h"

// Validates the tree at *deviceTree (*deviceTreeSize bytes loaded), copies it into a buffer with room for
// every edit (Kernboot/Settings.h places it) and edits the copy. On success *deviceTree and
// *deviceTreeSize describe the packed copy, which fills exactly the pages at its address (the size in 4 KiB
// pages, rounded up), and, when ownsTree, the given tree's pages are released. When no copy can be made, or /chosen or a cpu node cannot be
// added, they describe the tree as given (size reset to its header's total size), still with EFI_SUCCESS.
// A bad header, fewer bytes loaded than the header's total size, or a structure libfdt's full check
// refuses: EFI_INVALID_PARAMETER, nothing allocated. A property that cannot be written fails the preparation (the copy is released, the given
// tree is kept): EFI_BUFFER_TOO_SMALL when the tree ran out of room, EFI_INVALID_PARAMETER when libfdt
// found it malformed, EFI_OUT_OF_RESOURCES without memory for the memory ranges.
[[nodiscard]] EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, const CHAR8* commandLine,
                                           EFI_PHYSICAL_ADDRESS initrdBase, UINTN initrdSize,
                                           EFI_PHYSICAL_ADDRESS* deviceTree, UINTN* deviceTreeSize, bool ownsTree);

// Copies the tree into new pages (below RamBase + DeviceTreeWindowSize, else anywhere) at DeviceTreeAlignment,
// opened with room bytes to grow. *copy is the tree's new address, *bufferSize the room it may use,
// *allocation the pages' start and *pages their count (what is released).
[[nodiscard]] EFI_STATUS RelocateDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, const VOID* tree, UINTN treeSize,
                                            UINTN room, EFI_PHYSICAL_ADDRESS* copy, UINTN* bufferSize,
                                            EFI_PHYSICAL_ADDRESS* allocation, UINTN* pages);

// The processor node of the core with unit address unit ((cluster << 8) | core) under /cpus at offset cpus:
// the cpu node whose "reg" holds it, whatever its name's spelling (QEMU names them in decimal), else a node
// without "reg" named "cpu@<unit in lower-case hexadecimal>". A negative libfdt error when there is none.
int FindCpuNode(const VOID* fdt, int cpus, UINT32 unit);

// The processor step of the preparation, on an opened tree with room: for each core of the platform's
// MP_CORE_TABLE, its cpu node (added, with /cpus, when the tree has no /cpus) and, with spinTable, for a node
// whose "enable-method" is "spin-table", the core's mailbox as "cpu-release-addr" and "status" = "disabled"
// on every core but the one running (MPIDR_EL1). PrepareDeviceTree runs it with
// UseSpinTableForSecondaryCores. EFI_ABORTED when a node cannot be added; a property that cannot be written
// as PrepareDeviceTree says.
[[nodiscard]] EFI_STATUS UpdateCpuNodes(VOID* fdt, bool spinTable);

// The memory types the kernel must not use: reserved, runtime code and data, unusable, ACPI reclaim and NVS.
bool IsKernelReservedType(UINT32 memoryType);
