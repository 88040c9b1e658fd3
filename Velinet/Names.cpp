// The driver's and its controllers' names: the component-name protocols, the driver's name table, and the
// controller-name table that holds the name of the child asked about last, rebuilt on every request and
// freed when a service is torn down.
#include "Velinet/Names.h"

#include "Support/Library.h"
#include "Support/NameTable.h"
#include "Support/Print.h"
#include "Support/Protocol.h"
#include "Uefi/ManagedNetwork.h"

namespace {

// The controller name is formatted into a buffer of this many 16-bit characters.
constexpr UINTN ControllerNameCharacters = 80;

constinit CHAR8 mIso639Languages[] = "eng";
constinit CHAR8 mRfc4646Languages[] = "en";

constinit EFI_COMPONENT_NAME_PROTOCOL mComponentName = {Ip4ComponentNameGetDriverName,
                                                        Ip4ComponentNameGetControllerName, mIso639Languages};
constinit EFI_COMPONENT_NAME2_PROTOCOL mComponentName2 = {Ip4ComponentNameGetDriverName,
                                                          Ip4ComponentNameGetControllerName, mRfc4646Languages};

constexpr NAME_TABLE_ENTRY DriverNameTable[] = {{"eng;en", u"IP4 Network Service Driver"}, {nullptr, nullptr}};

constinit NAME_TABLE_ENTRY* mControllerNameTable = nullptr;

// The first protocol speaks ISO 639-2 codes, the second RFC 4646 tags.
bool IsIso639(const EFI_COMPONENT_NAME_PROTOCOL* protocol) { return protocol == &mComponentName; }

}  // namespace

EFI_COMPONENT_NAME_PROTOCOL* Ip4ComponentName() { return &mComponentName; }

EFI_COMPONENT_NAME2_PROTOCOL* Ip4ComponentName2() { return &mComponentName2; }

EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language,
                                                CHAR16** DriverName) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return NameTableLookup(Language, This->SupportedLanguages, DriverNameTable, DriverName, IsIso639(This));
}

EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                                    EFI_HANDLE ChildHandle, CHAR8* Language,
                                                    CHAR16** ControllerName) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Names exist only for the IPv4 children, not for the controller itself.
  if (ChildHandle == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = ChildOpenedByController(ControllerHandle, ChildHandle, &gEfiManagedNetworkProtocolGuid);
  if (EFI_ERROR(status)) return status;
  EFI_IP4_PROTOCOL* ip4 = nullptr;
  status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID**>(&ip4),
                             gImageHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return status;
  status = UpdateControllerName(ip4);
  if (EFI_ERROR(status)) return status;
  return NameTableLookup(Language, This->SupportedLanguages, mControllerNameTable, ControllerName, IsIso639(This));
}

EFI_STATUS UpdateControllerName(EFI_IP4_PROTOCOL* ip4) {
  if (ip4 == nullptr) return EFI_INVALID_PARAMETER;
  EFI_IP4_MODE_DATA mode;
  EFI_STATUS status = ip4->GetModeData(ip4, &mode, nullptr, nullptr);
  if (EFI_ERROR(status)) return status;

  CHAR16 name[ControllerNameCharacters];
  // The address in force: a child of the default address shows the service's address once it has one.
  if (mode.IsStarted && mode.IsConfigured) {
    const UINT8* address = mode.ConfigData.StationAddress.Addr;
    FormatUnicode(name, sizeof(name), u"IPv4 (SrcIP=%d.%d.%d.%d)", address[0], address[1], address[2],
                  address[3]);
  } else {
    FormatUnicode(name, sizeof(name), u"IPv4 (Not started)");
  }

  ControllerNameTableRelease();
  status = NameTableAdd("eng", mComponentName.SupportedLanguages, &mControllerNameTable, name, true);
  if (EFI_ERROR(status)) return status;
  return NameTableAdd("en", mComponentName2.SupportedLanguages, &mControllerNameTable, name, false);
}

void ControllerNameTableRelease() {
  if (mControllerNameTable == nullptr) return;
  (void)NameTableFree(mControllerNameTable);
  mControllerNameTable = nullptr;
}
