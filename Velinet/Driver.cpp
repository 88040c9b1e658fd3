// The driver's image entry: what the firmware's dispatcher calls when it starts Velinet.efi.
#include "Support/Debug.h"
#include "Support/Serial.h"
#include "Uefi/Uefi.h"

extern "C" EFI_STATUS EFIAPI VelinetEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  (void)imageHandle;
  ASSERT_EFI_ERROR(SerialInit());
  DebugMessage(DEBUG_ERROR, "Velinet: debug output ready\n");
  systemTable->ConOut->OutputString(systemTable->ConOut, const_cast<CHAR16*>(u"Velinet: driver image entered\r\n"));
  return EFI_SUCCESS;
}
