// The entry of our U-Boot platform image: installs, on a handle of its own, the services that drivers of
// this project need and U-Boot does not offer, and stays resident as a boot-service driver.
#include "Platform/Qemu/ConsoleText.h"
#include "Platform/Qemu/Net/NetDriver.h"
#include "Platform/Qemu/Services/DevicePathFromText.h"
#include "Platform/Qemu/Services/DiskIo.h"
#include "Platform/Qemu/Services/Dpc.h"
#include "Platform/Qemu/Services/HiiDatabase.h"
#include "Platform/Qemu/Services/HiiRouting.h"
#include "Platform/Qemu/Services/PathCheck.h"
#include "Platform/Qemu/Services/PiTables.h"
#include "Uefi/HiiDatabase.h"
#include "Uefi/HiiString.h"
#include "Uefi/Uefi.h"

constinit EFI_BOOT_SERVICES* gQemuBootServices = nullptr;

namespace {

bool FirmwareHas(const EFI_GUID& guid) {
  VOID* existing = nullptr;
  return !EFI_ERROR(gQemuBootServices->LocateProtocol(&guid, nullptr, &existing));
}

// Velinet's HII start-up needs the string and database protocols too; those are U-Boot's own (the database
// with ours in front of it, see HiiDatabase.h), so this only says whether the firmware offers them.
void ReportFirmwareProtocol(EFI_SYSTEM_TABLE* systemTable, const EFI_GUID& guid, const CHAR16* name) {
  QemuText(systemTable)
      .Text(FirmwareHas(guid) ? u"QemuPlatform: the firmware has " : u"QemuPlatform: the firmware lacks ")
      .Text(name)
      .Text(u"\r\n");
}

// Installs protocol unless the firmware already has one; says which on the console. *installed tells whether
// this image put it there (and so must take it away again if a later step fails).
EFI_STATUS InstallIfAbsent(EFI_SYSTEM_TABLE* systemTable, EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface,
                           const CHAR16* name, bool* installed) {
  *installed = false;
  if (FirmwareHas(guid)) {
    QemuText(systemTable).Text(u"QemuPlatform: the firmware has ").Text(name).Text(u", left as it is\r\n");
    return EFI_SUCCESS;
  }
  EFI_STATUS status = gQemuBootServices->InstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE, interface);
  QemuText text(systemTable);
  text.Text(u"QemuPlatform: ").Text(name);
  if (EFI_ERROR(status)) {
    text.Text(u" not installed, status 0x").Hex(status, 16).Text(u"\r\n");
    return status;
  }
  text.Text(u" installed\r\n");
  *installed = true;
  return EFI_SUCCESS;
}

// The PI tables Kernboot reads. Without them Kernboot still starts and reports what it misses, so a
// failure here is reported and the image stays.
void InstallTable(EFI_SYSTEM_TABLE* systemTable, const EFI_GUID& guid, EFI_STATUS (*install)(EFI_SYSTEM_TABLE*),
                  const CHAR16* name) {
  if (ConfigurationTableOf(systemTable, guid) != nullptr) {
    QemuText(systemTable).Text(u"QemuPlatform: the firmware has ").Text(name).Text(u", left as it is\r\n");
    return;
  }
  EFI_STATUS status = install(systemTable);
  QemuText text(systemTable);
  text.Text(u"QemuPlatform: ").Text(name);
  if (EFI_ERROR(status)) {
    text.Text(u" not installed, status 0x").Hex(status, 16).Text(u"\r\n");
  } else {
    text.Text(u" installed\r\n");
  }
}

EFI_STATUS InstallDxeServices(EFI_SYSTEM_TABLE*) { return DxeServicesInstall(); }

}  // namespace

extern "C" EFI_STATUS EFIAPI QemuPlatformEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  gQemuBootServices = systemTable->BootServices;
  ReportFirmwareProtocol(systemTable, gEfiHiiStringProtocolGuid, u"HII string");
  ReportFirmwareProtocol(systemTable, gEfiHiiDatabaseProtocolGuid, u"HII database");
  EFI_STATUS status = DpcStart();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  bool dpcInstalled = false;
  status = InstallIfAbsent(systemTable, &handle, gEfiDpcProtocolGuid, DpcProtocol(),
                           u"the deferred-procedure-call protocol", &dpcInstalled);
  // Our queue serves only when it is the one installed.
  if (EFI_ERROR(status) || !dpcInstalled) DpcStop();
  if (EFI_ERROR(status)) return status;
  bool routingInstalled = false;
  HiiRoutingStart(systemTable);
  status = InstallIfAbsent(systemTable, &handle, gEfiHiiConfigRoutingProtocolGuid, HiiRoutingProtocol(),
                           u"HII configuration routing", &routingInstalled);
  bool fromTextInstalled = false;
  if (!EFI_ERROR(status)) {
    status = InstallIfAbsent(systemTable, &handle, gEfiDevicePathFromTextProtocolGuid, DevicePathFromTextProtocol(),
                             u"device path from text", &fromTextInstalled);
  }
  // A driver whose entry fails is unloaded: nothing of this image may stay installed or allocated.
  if (EFI_ERROR(status)) {
    if (routingInstalled) {
      gQemuBootServices->UninstallProtocolInterface(handle, &gEfiHiiConfigRoutingProtocolGuid, HiiRoutingProtocol());
    }
    if (dpcInstalled) {
      gQemuBootServices->UninstallProtocolInterface(handle, &gEfiDpcProtocolGuid, DpcProtocol());
      DpcStop();
    }
    HiiRoutingStart(nullptr);
    return status;
  }
  if (fromTextInstalled) CheckDevicePathsAgainstFirmware(systemTable);
  // U-Boot's database refuses forms packages: ours stands in front of it, so a driver's form registers
  // (a failure is reported; drivers without forms still work on the firmware's own).
  {
    EFI_STATUS databaseStatus = HiiDatabaseStandInFront();
    QemuText text(systemTable);
    if (EFI_ERROR(databaseStatus)) {
      text.Text(u"QemuPlatform: HII database for forms not put in front of the firmware's, status 0x")
          .Hex(databaseStatus, 16)
          .Text(u"\r\n");
    } else {
      text.Text(u"QemuPlatform: HII database for forms in front of the firmware's\r\n");
    }
  }
  // The setup browser: resident, since a driver keeps the browser it located for its callbacks.
  bool browserInstalled = false;
  if (EFI_ERROR(InstallIfAbsent(systemTable, &handle, gEfiFormBrowser2ProtocolGuid, FormBrowserProtocol(),
                                u"the form browser", &browserInstalled))) {
    QemuText(systemTable).Text(u"QemuPlatform: continuing without a form browser\r\n");
  }
  {
    UINTN disks = 0;
    EFI_STATUS diskStatus = DiskIoInstall(&disks);
    QemuText text(systemTable);
    text.Text(u"QemuPlatform: disk I/O installed on ").Decimal(disks).Text(u" block devices");
    if (EFI_ERROR(diskStatus)) text.Text(u", then status 0x").Hex(diskStatus, 16);
    text.Text(u"\r\n");
  }
  // The managed network, ARP and DHCP4 over each simple-network card: a driver binding that the connect
  // after Velinet's start binds (a failure leaves the image's other services in place).
  QemuText(systemTable).Text(EFI_ERROR(QnetInstall(imageHandle, systemTable, nullptr))
                                 ? u"QemuPlatform: the network driver is not installed\r\n"
                                 : u"QemuPlatform: the network driver (managed network, ARP, DHCP4 over the simple "
                                   u"network) installed\r\n");
  InstallTable(systemTable, gEfiHobListGuid, HobListInstallFromDeviceTree, u"the HOB list (memory of the device tree)");
  InstallTable(systemTable, gEfiDxeServicesTableGuid, InstallDxeServices,
               u"the DXE services table (nothing to dispatch)");
  return status;
}
