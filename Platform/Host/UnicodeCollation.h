// The unicode collation protocol (version 2, language "en") of the host platform: case folding of ASCII
// and Latin-1 letters, wildcard matching and the FAT 8.3 name conversions.
#pragma once

#include "Platform/Host/Platform.h"
#include "Uefi/UnicodeCollation.h"

namespace host {

class UnicodeCollation : public Component {
 public:
  // Installs the protocol on a handle of its own.
  explicit UnicodeCollation(Platform& platform);
  ~UnicodeCollation() override;

  EFI_UNICODE_COLLATION_PROTOCOL* Protocol() { return &protocol_; }
  EFI_HANDLE Handle() const { return handle_; }

  // The case mapping the protocol uses (ASCII and Latin-1 letters; other characters map to themselves).
  static CHAR16 ToUpper(CHAR16 character);
  static CHAR16 ToLower(CHAR16 character);

 private:
  Platform& platform_;
  EFI_UNICODE_COLLATION_PROTOCOL protocol_ = {};
  EFI_HANDLE handle_ = nullptr;
};

// Adds the collation component to platform (once) and returns it.
UnicodeCollation& InstallUnicodeCollation(Platform& platform);

}  // namespace host
