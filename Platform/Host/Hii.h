// The HII string, database and configuration-routing protocols of the host platform, installed together on
// one handle with every slot filled. The database registers and removes package lists, and the string
// protocol serves their string packages (UCS-2 string blocks, by id and language); the other operations
// answer EFI_UNSUPPORTED until the configuration form needs them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Host/Platform.h"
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

  // A registered package list's string packages: per language, the strings by id - 1.
  struct STRING_PACKAGE {
    std::string Language;
    std::vector<std::u16string> Strings;
  };
  struct PACKAGE_LIST {
    EFI_GUID Guid;
    EFI_HANDLE DriverHandle;
    std::vector<STRING_PACKAGE> StringPackages;
  };

  // The registered list of an HII handle, or nullptr.
  PACKAGE_LIST* Find(EFI_HII_HANDLE handle);
  size_t PackageListCount() const { return lists_.size(); }
  // Registers a package list (EFI_INVALID_PARAMETER for a malformed one).
  EFI_STATUS Add(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driverHandle, EFI_HII_HANDLE* handle);
  EFI_STATUS Remove(EFI_HII_HANDLE handle);

 private:
  Platform& platform_;
  std::vector<std::unique_ptr<PACKAGE_LIST>> lists_;
  EFI_HANDLE handle_ = nullptr;
  EFI_HII_STRING_PROTOCOL string_ = {};
  EFI_HII_DATABASE_PROTOCOL database_ = {};
  EFI_HII_CONFIG_ROUTING_PROTOCOL routing_ = {};
};

// The platform's HII protocols, installed on first use.
HiiService& InstallHii(Platform& platform);

}  // namespace host
