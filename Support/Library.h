// The cached firmware tables and the library start-up and shut-down that set and clear them.
//
// Each image entry calls SupportLibraryStart first; host tests call it on each fresh platform and
// SupportLibraryStop at the end, so no test sees another test's pointers (tables, HOB list).
#pragma once

#include "Uefi/DxeServices.h"
#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;
// The DXE services table from the configuration tables, nullptr when the firmware has none (U-Boot).
extern EFI_DXE_SERVICES* gDS;

// Programs the debug serial port (SerialInit, status asserted), then caches the image handle and the
// tables. EFI_INVALID_PARAMETER, with nothing cached, when the system table or its boot or runtime services
// are missing.
[[nodiscard]] EFI_STATUS SupportLibraryStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
// Clears every cached pointer.
void SupportLibraryStop();

// The configuration table with that GUID, or nullptr.
VOID* ConfigurationTableGet(const EFI_GUID* guid);
