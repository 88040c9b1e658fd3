// Fuzzes the HII database our U-Boot platform image puts in front of U-Boot's, over package lists built
// from the input. The firmware behind it refuses forms packages as U-Boot's does and must never be handed
// one; a list with forms that is accepted exports whole, is listed by the forms type and names its driver;
// an accepted list goes with its removal, a refused one registers nothing, and no pool block is left.
//
// Input: the packages of the list, after a header whose length counts exactly the input's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/Host/Hii.h"
#include "Platform/Host/Platform.h"
#include "Platform/Qemu/Services/HiiDatabase.h"

EFI_BOOT_SERVICES* gQemuBootServices = nullptr;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

host::HiiService* gHii = nullptr;
EFI_HII_DATABASE_PROTOCOL gFirmware = {};

// The packages of a list as the firmware is handed it: false when one is a forms package.
bool NoForms(const EFI_HII_PACKAGE_LIST_HEADER* list) {
  const auto* bytes = reinterpret_cast<const UINT8*>(list);
  for (UINT32 at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= list->PackageLength;) {
    UINT32 word = 0;
    std::memcpy(&word, bytes + at, 4);
    if (word >> 24 == EFI_HII_PACKAGE_FORMS) return false;
    if (word >> 24 == EFI_HII_PACKAGE_END || (word & 0xFFFFFF) < 4) break;
    at += word & 0xFFFFFF;
  }
  return true;
}

EFI_STATUS EFIAPI FirmwareNewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* list,
                                         EFI_HANDLE driver, EFI_HII_HANDLE* handle) {
  if (!NoForms(list)) Fail("the firmware was handed a forms package");
  EFI_HII_DATABASE_PROTOCOL* real = gHii->Database();
  return real->NewPackageList(real, list, driver, handle);
}

bool HasForms(const std::vector<UINT8>& list) {
  for (size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= list.size();) {
    UINT32 word = 0;
    std::memcpy(&word, list.data() + at, 4);
    if (word >> 24 == EFI_HII_PACKAGE_FORMS) return true;
    if (word >> 24 == EFI_HII_PACKAGE_END || (word & 0xFFFFFF) < 4) break;
    at += word & 0xFFFFFF;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  std::vector<UINT8> list(sizeof(EFI_HII_PACKAGE_LIST_HEADER), 0);
  list.insert(list.end(), data, data + size);
  const UINT32 total = static_cast<UINT32>(list.size());
  std::memcpy(list.data() + 16, &total, 4);

  // A fresh platform whose database stands for U-Boot's, with U-Boot's refusal of forms.
  host::Platform platform;
  gQemuBootServices = platform.BootServices();
  gHii = &host::InstallHii(platform);
  gFirmware = *gHii->Database();
  gFirmware.NewPackageList = &FirmwareNewPackageList;
  if (gQemuBootServices->ReinstallProtocolInterface(gHii->Handle(), &gEfiHiiDatabaseProtocolGuid, gHii->Database(),
                                                    &gFirmware) != EFI_SUCCESS ||
      HiiDatabaseStandInFront() != EFI_SUCCESS) {
    Fail("the database did not stand in front of the firmware's");
  }
  EFI_HII_DATABASE_PROTOCOL* db = QemuHiiDatabase();
  EFI_HANDLE driver = reinterpret_cast<EFI_HANDLE>(0x77);
  EFI_HII_HANDLE handle = nullptr;
  const EFI_STATUS status =
      db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), driver, &handle);
  if (status == EFI_SUCCESS) {
    if (HasForms(list)) {
      UINTN exported = 0;
      if (db->ExportPackageLists(db, handle, &exported, nullptr) != EFI_BUFFER_TOO_SMALL || exported != list.size()) {
        Fail("a list with forms does not export at its size");
      }
      std::vector<UINT8> copy(exported);
      if (db->ExportPackageLists(db, handle, &exported, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(copy.data())) !=
              EFI_SUCCESS ||
          copy != list) {
        Fail("a list with forms does not export whole");
      }
      EFI_HII_HANDLE listed = nullptr;
      UINTN length = sizeof(listed);
      if (db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &length, &listed) != EFI_SUCCESS ||
          listed != handle) {
        Fail("a list with forms is not listed by the forms type");
      }
      EFI_HANDLE owner = nullptr;
      if (db->GetPackageListHandle(db, handle, &owner) != EFI_SUCCESS || owner != driver) {
        Fail("a list with forms does not name its driver");
      }
    }
    if (db->RemovePackageList(db, handle) != EFI_SUCCESS) Fail("an accepted list was not removed");
  }
  if (gHii->PackageListCount() != 0) Fail("a list stays registered");
  HiiDatabaseStepBack();
  (void)gQemuBootServices->ReinstallProtocolInterface(gHii->Handle(), &gEfiHiiDatabaseProtocolGuid, &gFirmware,
                                                      gHii->Database());
  if (!platform.Memory().LeakReport().empty()) Fail(platform.Memory().LeakReport().c_str());
  if (!platform.Violations().empty()) Fail(platform.ViolationReport().c_str());
  gHii = nullptr;
  gQemuBootServices = nullptr;
  return 0;
}
