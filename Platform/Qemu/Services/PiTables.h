// The PI tables that U-Boot lacks and Kernboot reads: a HOB list describing system memory (from the
// /memory nodes of U-Boot's device tree) and a DXE services table whose dispatcher has nothing to run.
#pragma once

#include "Uefi/DxeServices.h"
#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"

struct MEMORY_RANGE {
  UINT64 Start;
  UINT64 Length;
};

// The most memory ranges taken from a tree.
inline constexpr UINTN MaximumMemoryRanges = 32;

// Reads the reg ranges of the root's memory nodes (named "memory" or "memory@...", or with device_type
// "memory") from the flattened tree at fdt, cells as the root's #address-cells and #size-cells say (2 and 1
// when absent), at most capacity of them and only within the tree's total size (at most maximumSize bytes).
// Ranges of no length are left out. EFI_INVALID_PARAMETER for a malformed tree or cell counts above 2.
EFI_STATUS DeviceTreeMemoryRanges(const VOID* fdt, UINTN maximumSize, MEMORY_RANGE* ranges, UINTN capacity,
                                  UINTN* count);

// The configuration table with that GUID, or nullptr.
VOID* ConfigurationTableOf(EFI_SYSTEM_TABLE* systemTable, const EFI_GUID& guid);

// Builds the HOB list in pool memory (the hand-off table, one system-memory resource descriptor per range,
// the end) and installs it as the HOB-list configuration table. EFI_NOT_FOUND when there is no range.
EFI_STATUS HobListInstall(const MEMORY_RANGE* ranges, UINTN count);
// Builds the HOB list from the device-tree configuration table's memory nodes and installs it.
EFI_STATUS HobListInstallFromDeviceTree(EFI_SYSTEM_TABLE* systemTable);

// The DXE services table: Dispatch answers EFI_NOT_FOUND (nothing to dispatch), every other service
// EFI_UNSUPPORTED. DxeServicesInstall installs it as its configuration table.
EFI_DXE_SERVICES* DxeServicesTable();
EFI_STATUS DxeServicesInstall();
