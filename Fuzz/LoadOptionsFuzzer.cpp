// Fuzzes the boot manager's start path: ParseLoadOptionText over arbitrary load-option bytes (any size, odd
// ones too, with or without a terminator), with an allocation failure, checking what a parse promises and
// that nothing is left allocated.
//
// Input: byte 0 the allocation to fail (0: none); the rest are the load options as stored.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Fuzz/KernbootMessages.h"
#include "Kernboot/Arguments.h"
#include "Support/String.h"

namespace {

fuzz::FuzzPlatform& Start() {
  static fuzz::FuzzPlatform& platform = []() -> fuzz::FuzzPlatform& {
    fuzz::FuzzPlatform& made = fuzz::Platform();
    fuzz::StartKernbootMessages(made);
    return made;
  }();
  return platform;
}

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzPlatform& platform = Start();
  if (size < 1 || size > 0x10000) return 0;
  const uint8_t failAt = data[0];
  // The options in a buffer of exactly their size, so a read past them is caught.
  uint8_t* options = new uint8_t[size - 1];
  memcpy(options, data + 1, size - 1);

  const size_t livePoolBefore = platform.LivePool();
  const UINT64 failuresBefore = platform.Host().Memory().InjectedFailures();
  if (failAt != 0) platform.Host().FailAllocation(failAt);
  BOOT_ARGUMENTS arguments;
  EFI_STATUS status = ParseLoadOptionText(size > 1 ? options : nullptr, static_cast<UINT32>(size - 1), &arguments);
  const bool failed = platform.Host().Memory().InjectedFailures() != failuresBefore;
  platform.Host().ClearAllocationFailures();
  delete[] options;

  if (status == EFI_SUCCESS) {
    Check(arguments.KernelPath != nullptr && StrLen(arguments.KernelPath) != 0, "a parse without a kernel path");
    for (const CHAR16* text : {arguments.FdtPath, arguments.InitrdPath, arguments.CommandLine}) {
      if (text != nullptr) (void)StrLen(text);
    }
  } else {
    Check(status == EFI_INVALID_PARAMETER || status == EFI_NOT_FOUND || (failed && status == EFI_OUT_OF_RESOURCES),
          "an unexpected status");
    fuzz::CheckNothingLeft(arguments);
  }
  FreeBootArguments(&arguments);
  (void)platform.Host().Console().TakeOutput();
  platform.CheckClean(livePoolBefore);
  return 0;
}
