// What Kernboot's argument fuzzers start with: the HII services of the host platform and Kernboot's
// message package registered on them, so every message a parse prints is fetched and formatted.
#pragma once

#include "Fuzz/FuzzPlatform.h"
#include "Kernboot/Messages.h"
#include "Platform/Host/Hii.h"
#include "Platform/Host/UnicodeCollation.h"
#include "Support/Hii.h"

namespace fuzz {

inline void StartKernbootMessages(FuzzPlatform& platform) {
  host::InstallUnicodeCollation(platform.Host());
  host::InstallHii(platform.Host());
  HiiServicesLocate();
  if (EFI_ERROR(MessagesRegister(platform.ImageHandle()))) FuzzPlatform::Fail("the messages were not registered");
}

}  // namespace fuzz
