// What Kernboot's argument fuzzers share: the HII services of the host platform with Kernboot's message
// package registered on them (so every message a parse prints is fetched and formatted), the check of a
// condition, and the check of what a failed parse leaves.
#pragma once

#include "Fuzz/FuzzPlatform.h"
#include "Kernboot/Arguments.h"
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

inline void Check(bool condition, const char* what) {
  if (!condition) FuzzPlatform::Fail(what);
}

// A failed parse frees every string it made and leaves the fields empty.
inline void CheckNothingLeft(const BOOT_ARGUMENTS& arguments) {
  Check(arguments.KernelPath == nullptr && arguments.FdtPath == nullptr && arguments.InitrdPath == nullptr &&
            arguments.CommandLine == nullptr && arguments.MachineNumber == NoMachineNumber,
        "a failed parse left arguments behind");
}

}  // namespace fuzz
