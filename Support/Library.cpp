// The cached firmware tables and the library start-up and shut-down.
#include "Support/Library.h"

#include "Support/Debug.h"
#include "Support/Internal.h"
#include "Support/Memory.h"
#include "Support/Serial.h"

// Caches the pointers the image was started with, so other code reaches the firmware through
// globals instead of passing tables around. SupportLibraryStart fills them and SupportLibraryStop
// clears them together with the HOB list state. Until a start succeeds, ConfigurationTableGet
// finds gST null and returns nullptr.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;
EFI_DXE_SERVICES* gDS = nullptr;

EFI_STATUS SupportLibraryStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  // The serial port comes first, so that everything after it can report.
  EFI_STATUS status = SerialInit();
  ASSERT_EFI_ERROR(status);
  if (systemTable == nullptr || systemTable->BootServices == nullptr || systemTable->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gImageHandle = imageHandle;
  gST = systemTable;
  gBS = systemTable->BootServices;
  gRT = systemTable->RuntimeServices;
  // This has to follow the gST assignment, because ConfigurationTableGet searches the table
  // through gST and would return nullptr before it is set.
  gDS = static_cast<EFI_DXE_SERVICES*>(ConfigurationTableGet(&gEfiDxeServicesTableGuid));
  return EFI_SUCCESS;
}

void SupportLibraryStop() {
  (void)PoolReleaseKept();
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gDS = nullptr;
  HobListForget();
}

VOID* ConfigurationTableGet(const EFI_GUID* guid) {
  if (gST == nullptr || guid == nullptr || gST->ConfigurationTable == nullptr) return nullptr;
  for (UINTN index = 0; index < gST->NumberOfTableEntries; ++index) {
    if (gST->ConfigurationTable[index].VendorGuid == *guid) return gST->ConfigurationTable[index].VendorTable;
  }
  return nullptr;
}
