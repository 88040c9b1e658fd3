// Fuzzes the shell's start path: ParseShellArguments over arbitrary argument vectors given by the host
// shell, with an allocation failure, checking what a parse promises and that nothing is left allocated.
//
// Input: byte 0 the allocation to fail (0: none); then words separated by 0x00 bytes, each byte one
// character (the first word is the command's name).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Fuzz/KernbootMessages.h"
#include "Kernboot/Arguments.h"
#include "Platform/Host/Shell.h"
#include "ShellArgs/ShellLibrary.h"
#include "Support/String.h"

namespace {

host::Shell* mShell = nullptr;

fuzz::FuzzPlatform& Start() {
  static fuzz::FuzzPlatform& platform = []() -> fuzz::FuzzPlatform& {
    fuzz::FuzzPlatform& made = fuzz::Platform();
    fuzz::StartKernbootMessages(made);
    mShell = &made.Host().AddComponent<host::Shell>(made.Host());
    return made;
  }();
  return platform;
}

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzPlatform& platform = Start();
  if (size < 1 || size > 0x4000) return 0;
  std::vector<std::u16string> words;
  std::u16string word;
  for (size_t index = 1; index <= size; ++index) {
    if (index == size || data[index] == 0) {
      words.push_back(word);
      word.clear();
      continue;
    }
    word.push_back(static_cast<char16_t>(data[index]));
  }
  mShell->GiveParameters(platform.ImageHandle(), words);
  if (EFI_ERROR(ShellLibraryStart(platform.ImageHandle(), platform.SystemTable()))) {
    fuzz::FuzzPlatform::Fail("the shell library did not start");
  }

  const size_t livePoolBefore = platform.LivePool();
  const UINT64 failuresBefore = platform.Host().Memory().InjectedFailures();
  if (data[0] != 0) platform.Host().FailAllocation(data[0]);
  BOOT_ARGUMENTS arguments;
  EFI_STATUS status = ParseShellArguments(&arguments);
  const bool failed = platform.Host().Memory().InjectedFailures() != failuresBefore;
  platform.Host().ClearAllocationFailures();
  // Without a failed allocation, only the ATAG and FDT conflict reports a shortage.
  if (status == EFI_OUT_OF_RESOURCES && !failed) {
    Check(platform.Host().Console().Output().find("both ATAG and FDT") != std::string::npos,
          "a shortage without a failed allocation");
  }

  if (status == EFI_SUCCESS) {
    Check(arguments.KernelPath != nullptr, "a parse without a kernel path");
    for (const CHAR16* text : {arguments.KernelPath, arguments.FdtPath, arguments.InitrdPath, arguments.CommandLine}) {
      if (text != nullptr) (void)StrLen(text);
    }
  } else {
    Check(status == EFI_INVALID_PARAMETER || status == EFI_VOLUME_CORRUPTED || status == EFI_OUT_OF_RESOURCES,
          "an unexpected status");
    fuzz::CheckNothingLeft(arguments);
  }
  FreeBootArguments(&arguments);
  ShellLibraryStop(platform.ImageHandle(), platform.SystemTable());
  mShell->TakeParameters(platform.ImageHandle());
  (void)platform.Host().Console().TakeOutput();
  platform.CheckClean(livePoolBefore);
  return 0;
}
