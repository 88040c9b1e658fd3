// The setup application of our U-Boot images: connects the drivers of every network card (so Velinet binds
// and registers its form), opens the platform image's form browser on the form sets the HII database holds,
// driven over the serial console, and when the browser closes reports what each interface's stored
// configuration variable holds. One line per fact:
//   QemuSetup: 1 form set
//   QemuSetup: saved
//   QemuSetup: stored 525400123456: policy static, address 10.0.2.77/255.255.255.0, gateway 10.0.2.2
// With the load option "serve=N" it then waits N seconds in boot services, where U-Boot runs the timers that
// move the card's frames, so Velinet answers on the configuration just saved:
//   QemuSetup: serving for 10 s
#include "Platform/Qemu/ConsoleText.h"
#include "Uefi/FormBrowser.h"
#include "Uefi/HiiConfigAccess.h"
#include "Uefi/HiiDatabase.h"
#include "Uefi/Ip4Config2.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimpleNetwork.h"
#include "Uefi/Uefi.h"

namespace {

constinit EFI_SYSTEM_TABLE* mSystem = nullptr;

constexpr UINTN MaximumForms = 16;
constexpr UINTN MaximumVariable = 4096;

void ConnectCards() {
  EFI_BOOT_SERVICES* bs = mSystem->BootServices;
  UINTN count = 0;
  EFI_HANDLE* cards = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &count, &cards))) return;
  // Twice: the managed network binds the card first, then Velinet binds what it published.
  for (int round = 0; round < 2; ++round) {
    for (UINTN index = 0; index < count; ++index) (void)bs->ConnectController(cards[index], nullptr, nullptr, TRUE);
  }
  (void)bs->FreePool(cards);
}

UINT32 Read32(const UINT8* at) {
  return at[0] | static_cast<UINT32>(at[1]) << 8 | static_cast<UINT32>(at[2]) << 16 | static_cast<UINT32>(at[3]) << 24;
}

void Address(QemuText& text, const UINT8* at) {
  for (UINTN index = 0; index < 4; ++index) {
    if (index != 0) text.Text(u".");
    text.Decimal(at[index]);
  }
}

// One stored configuration: a header, typed records, the values (see Velinet's ConfigStore.h).
void ReportStored(const CHAR16* name, const UINT8* value, UINTN size) {
  QemuText text(mSystem);
  text.Text(u"QemuSetup: stored ").Text(name).Text(u":");
  const UINTN records = size >= 4 ? (value[2] | static_cast<UINTN>(value[3]) << 8) : 0;
  for (UINTN index = 0; index < records && 4 + 12 * (index + 1) <= size; ++index) {
    const UINT8* record = value + 4 + 12 * index;
    const UINTN offset = record[0] | static_cast<UINTN>(record[1]) << 8;
    const UINT32 length = Read32(record + 4);
    const UINT32 type = Read32(record + 8);
    if (offset > size || length > size - offset) continue;
    const UINT8* item = value + offset;
    if (type == Ip4Config2DataTypePolicy && length == 4) {
      text.Text(Read32(item) == Ip4Config2PolicyDhcp ? u" policy dhcp" : u" policy static");
    } else if (type == Ip4Config2DataTypeManualAddress && length == 8) {
      text.Text(u", address ");
      Address(text, item);
      text.Text(u"/");
      Address(text, item + 4);
    } else if ((type == Ip4Config2DataTypeGateway || type == Ip4Config2DataTypeDnsServer) && length % 4 == 0) {
      text.Text(type == Ip4Config2DataTypeGateway ? u", gateway" : u", dns");
      for (UINT32 at = 0; at < length; at += 4) {
        text.Text(u" ");
        Address(text, item + at);
      }
    }
  }
  text.Text(u"\r\n");
}

// Every variable of Velinet's stored configurations (the Config2 GUID), reported.
void ReportStoredConfigurations() {
  EFI_RUNTIME_SERVICES* rt = mSystem->RuntimeServices;
  // Static: a zeroed table here would be a memset call, and this image has no C library.
  static CHAR16 name[128];
  static EFI_GUID guid;
  static UINT8 value[MaximumVariable];
  for (;;) {
    UINTN nameSize = sizeof(name);
    if (EFI_ERROR(rt->GetNextVariableName(&nameSize, name, &guid))) break;
    const auto* a = reinterpret_cast<const UINT8*>(&guid);
    const auto* b = reinterpret_cast<const UINT8*>(&gEfiIp4Config2ProtocolGuid);
    bool same = true;
    for (UINTN index = 0; index < sizeof(EFI_GUID); ++index) same = same && a[index] == b[index];
    if (!same) continue;
    UINTN size = sizeof(value);
    UINT32 attributes = 0;
    if (EFI_ERROR(rt->GetVariable(name, &guid, &attributes, &size, value))) continue;
    ReportStored(name, value, size);
  }
}

// The seconds of "serve=N" in the load options; 0 without it.
UINT64 ServeSeconds(EFI_HANDLE imageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (EFI_ERROR(mSystem->BootServices->HandleProtocol(imageHandle, &gEfiLoadedImageProtocolGuid,
                                                      reinterpret_cast<VOID**>(&loaded))) ||
      loaded->LoadOptions == nullptr) {
    return 0;
  }
  const auto* text = static_cast<const CHAR16*>(loaded->LoadOptions);
  const UINTN characters = loaded->LoadOptionsSize / sizeof(CHAR16);
  constexpr CHAR16 Key[] = u"serve=";
  for (UINTN at = 0; at + 6 <= characters; ++at) {
    UINTN matched = 0;
    while (matched < 6 && text[at + matched] == Key[matched]) ++matched;
    if (matched != 6) continue;
    UINT64 seconds = 0;
    for (UINTN digit = at + 6; digit < characters && text[digit] >= '0' && text[digit] <= '9' && seconds < 3600; ++digit) {
      seconds = seconds * 10 + (text[digit] - '0');
    }
    return seconds;
  }
  return 0;
}

// Waits in boot services for the time given.
void Serve(UINT64 seconds) {
  EFI_BOOT_SERVICES* bs = mSystem->BootServices;
  EFI_EVENT timer = nullptr;
  if (EFI_ERROR(bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timer))) return;
  QemuText(mSystem).Text(u"QemuSetup: serving for ").Decimal(seconds).Text(u" s\r\n");
  if (!EFI_ERROR(bs->SetTimer(timer, TimerRelative, seconds * 10000000))) {
    UINTN index = 0;
    (void)bs->WaitForEvent(1, &timer, &index);
  }
  (void)bs->CloseEvent(timer);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI QemuSetupEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  mSystem = systemTable;
  EFI_BOOT_SERVICES* bs = systemTable->BootServices;
  ConnectCards();
  EFI_FORM_BROWSER2_PROTOCOL* browser = nullptr;
  EFI_HII_DATABASE_PROTOCOL* database = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID**>(&browser))) ||
      EFI_ERROR(bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID**>(&database)))) {
    QemuText(systemTable).Text(u"QemuSetup: no form browser (start QemuPlatform.efi first)\r\n");
    return EFI_NOT_FOUND;
  }
  static EFI_HII_HANDLE forms[MaximumForms];
  UINTN length = sizeof(forms);
  EFI_STATUS status = database->ListPackageLists(database, EFI_HII_PACKAGE_FORMS, nullptr, &length, forms);
  const UINTN count = EFI_ERROR(status) ? 0 : length / sizeof(EFI_HII_HANDLE);
  QemuText(systemTable).Text(u"QemuSetup: ").Decimal(count).Text(count == 1 ? u" form set\r\n" : u" form sets\r\n");
  if (count == 0) return EFI_NOT_FOUND;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  status = browser->SendForm(browser, forms, count, nullptr, 0, nullptr, &request);
  {
    QemuText text(systemTable);
    if (EFI_ERROR(status)) {
      text.Text(u"QemuSetup: the browser failed, status 0x").Hex(status, 16).Text(u"\r\n");
    } else {
      text.Text(request == EFI_BROWSER_ACTION_REQUEST_SUBMIT ? u"QemuSetup: saved\r\n"
                                                             : u"QemuSetup: left without saving\r\n");
    }
  }
  ReportStoredConfigurations();
  if (const UINT64 seconds = ServeSeconds(imageHandle); seconds != 0) Serve(seconds);
  return status;
}
