// The HII protocols' tables: every operation is present and answers EFI_UNSUPPORTED for now.
#include "Platform/Host/Hii.h"

namespace host {

namespace {

// Each slot gets a function of exactly its own type (a cast function pointer would trip UBSan's check). A
// call is a preemption point like every other protocol call.
template <class SLOT>
struct UNSUPPORTED;

template <class... ARGUMENTS>
struct UNSUPPORTED<EFI_STATUS(EFIAPI*)(ARGUMENTS...)> {
  static EFI_STATUS EFIAPI Call(ARGUMENTS...) {
    ProtocolCallPoint();
    return EFI_UNSUPPORTED;
  }
};

template <class SLOT>
void Fill(SLOT& slot) {
  slot = &UNSUPPORTED<SLOT>::Call;
}

}  // namespace

HiiService::HiiService(Platform& platform) : platform_(platform) {
  Fill(string_.NewString);
  Fill(string_.GetString);
  Fill(string_.SetString);
  Fill(string_.GetLanguages);
  Fill(string_.GetSecondaryLanguages);

  Fill(database_.NewPackageList);
  Fill(database_.RemovePackageList);
  Fill(database_.UpdatePackageList);
  Fill(database_.ListPackageLists);
  Fill(database_.ExportPackageLists);
  Fill(database_.RegisterPackageNotify);
  Fill(database_.UnregisterPackageNotify);
  Fill(database_.FindKeyboardLayouts);
  Fill(database_.GetKeyboardLayout);
  Fill(database_.SetKeyboardLayout);
  Fill(database_.GetPackageListHandle);

  Fill(routing_.ExtractConfig);
  Fill(routing_.ExportConfig);
  Fill(routing_.RouteConfig);
  Fill(routing_.BlockToConfig);
  Fill(routing_.ConfigToBlock);
  Fill(routing_.GetAltConfig);

  platform_.Protocols().InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiHiiStringProtocolGuid, &string_},
                 {&gEfiHiiDatabaseProtocolGuid, &database_},
                 {&gEfiHiiConfigRoutingProtocolGuid, &routing_}});
}

HiiService::~HiiService() {
  if (handle_ == nullptr) return;
  platform_.Protocols().UninstallMultipleProtocolInterfaces(
      handle_, {{&gEfiHiiStringProtocolGuid, &string_},
                {&gEfiHiiDatabaseProtocolGuid, &database_},
                {&gEfiHiiConfigRoutingProtocolGuid, &routing_}});
}

HiiService& InstallHii(Platform& platform) {
  if (HiiService* existing = platform.FindComponent<HiiService>()) return *existing;
  return platform.AddComponent<HiiService>(platform);
}

}  // namespace host
