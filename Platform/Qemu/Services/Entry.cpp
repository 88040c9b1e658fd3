// The entry of our U-Boot platform image: installs, on a handle of its own, the services that drivers of
// this project need and U-Boot does not offer, and stays resident as a boot-service driver.
#include "Platform/Qemu/ConsoleText.h"
#include "Platform/Qemu/Services/Dpc.h"
#include "Platform/Qemu/Services/HiiRouting.h"
#include "Uefi/Uefi.h"

constinit EFI_BOOT_SERVICES* gQemuBootServices = nullptr;

namespace {

// Installs protocol unless the firmware already has one; says which on the console.
EFI_STATUS InstallIfAbsent(EFI_SYSTEM_TABLE* systemTable, EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface,
                           const CHAR16* name) {
  VOID* existing = nullptr;
  if (!EFI_ERROR(gQemuBootServices->LocateProtocol(&guid, nullptr, &existing))) {
    QemuText(systemTable).Text(u"QemuPlatform: the firmware has ").Text(name).Text(u", left as it is\r\n");
    return EFI_SUCCESS;
  }
  EFI_STATUS status = gQemuBootServices->InstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE, interface);
  QemuText text(systemTable);
  text.Text(u"QemuPlatform: ").Text(name);
  if (EFI_ERROR(status)) {
    text.Text(u" not installed, status 0x").Hex(status, 16).Text(u"\r\n");
  } else {
    text.Text(u" installed\r\n");
  }
  return status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI QemuPlatformEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  (void)imageHandle;
  gQemuBootServices = systemTable->BootServices;
  EFI_STATUS status = DpcStart();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = InstallIfAbsent(systemTable, &handle, gEfiDpcProtocolGuid, DpcProtocol(), u"the deferred-procedure-call protocol");
  if (EFI_ERROR(status)) return status;
  return InstallIfAbsent(systemTable, &handle, gEfiHiiConfigRoutingProtocolGuid, HiiRoutingProtocol(),
                         u"HII configuration routing (operations unsupported)");
}
