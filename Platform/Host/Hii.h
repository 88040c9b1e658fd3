// The HII string, database and configuration-routing protocols of the host platform, installed together on
// one handle with every slot filled. The database keeps every package of a registered list (forms
// included), lists and exports them; the string protocol serves their string packages (UCS-2 string blocks,
// by id and language); the configuration routing is the platforms' shared one (Platform/Hii), and the form
// browser protocol, on request, is the shared setup browser drawing on this platform's console.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Host/Platform.h"
#include "Uefi/FormBrowser.h"
#include "Uefi/HiiConfigRouting.h"
#include "Uefi/HiiDatabase.h"
#include "Uefi/HiiString.h"

namespace host {

class HiiService : public Component {
 public:
  explicit HiiService(Platform& platform);
  ~HiiService() override;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_HII_STRING_PROTOCOL* String() { return &string_; }
  EFI_HII_DATABASE_PROTOCOL* Database() { return &database_; }
  EFI_HII_CONFIG_ROUTING_PROTOCOL* ConfigRouting() { return &routing_; }
  // The form browser, installed on the service's handle at the first call: tests that script a browser of
  // their own install theirs instead.
  EFI_FORM_BROWSER2_PROTOCOL* FormBrowser();

  // A registered package list's string packages: per language, the strings by id - 1.
  struct STRING_PACKAGE {
    std::string Language;
    std::vector<std::u16string> Strings;
    std::vector<UINT8> Header;  // the registered header with its language tag (empty for one NewString made)
  };
  // Every package of the list in order; a strings package is served from StringPackages[StringIndex] (its
  // strings may have changed since) and exported from it with its registered header.
  struct PACKAGE {
    UINT8 Type;
    std::vector<UINT8> Bytes;  // the whole package as registered
    int StringIndex = -1;
  };
  struct PACKAGE_LIST {
    EFI_GUID Guid;
    EFI_HANDLE DriverHandle;
    std::vector<STRING_PACKAGE> StringPackages;
    std::vector<PACKAGE> Packages;
  };

  // The registered list of an HII handle, or nullptr.
  PACKAGE_LIST* Find(EFI_HII_HANDLE handle);
  size_t PackageListCount() const { return lists_.size(); }
  // Registers a package list (EFI_INVALID_PARAMETER for a malformed one).
  EFI_STATUS Add(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driverHandle, EFI_HII_HANDLE* handle);
  EFI_STATUS Remove(EFI_HII_HANDLE handle);
  // The list as ExportPackageLists gives it: header, packages (strings as they are now), end package.
  std::vector<UINT8> Export(const PACKAGE_LIST& list) const;
  // The handles of the registered lists, in registration order.
  std::vector<EFI_HII_HANDLE> Handles() const;

 private:
  Platform& platform_;
  std::vector<std::unique_ptr<PACKAGE_LIST>> lists_;
  EFI_HANDLE handle_ = nullptr;
  EFI_HII_STRING_PROTOCOL string_ = {};
  EFI_HII_DATABASE_PROTOCOL database_ = {};
  EFI_HII_CONFIG_ROUTING_PROTOCOL routing_ = {};
  EFI_FORM_BROWSER2_PROTOCOL browser_ = {};
  bool browserInstalled_ = false;
};

// The platform's HII protocols, installed on first use.
HiiService& InstallHii(Platform& platform);

}  // namespace host
