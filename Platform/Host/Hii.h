// The HII string, database and configuration-routing protocols of the host platform, installed together on
// one handle with every slot filled. Their operations answer EFI_UNSUPPORTED until the configuration form
// needs them; drivers that only locate the three protocols at start-up find them.
#pragma once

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

 private:
  Platform& platform_;
  EFI_HANDLE handle_ = nullptr;
  EFI_HII_STRING_PROTOCOL string_ = {};
  EFI_HII_DATABASE_PROTOCOL database_ = {};
  EFI_HII_CONFIG_ROUTING_PROTOCOL routing_ = {};
};

// The platform's HII protocols, installed on first use.
HiiService& InstallHii(Platform& platform);

}  // namespace host
