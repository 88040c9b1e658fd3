// The host platform a fuzzer runs image code on: one platform for the whole run (made at the first input),
// the fuzzer's image handle, the support library started on it, a failed assertion turned into an abort
// (so libFuzzer keeps the input), and the check that an input leaves no pool memory behind.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "Arch/Host/HostArch.h"
#include "Platform/Host/Platform.h"
#include "Support/Library.h"
#include "Support/Memory.h"

namespace fuzz {

class FuzzPlatform {
 public:
  FuzzPlatform() {
    // The assertion report is on the serial port (echoed to standard error); then stop with a crash.
    ArchHostSetDeadLoopHook(&Abort, nullptr);
    host::IMAGE_OPTIONS image;
    image.Name = "fuzzer";
    imageHandle_ = platform_.Images().Create(image);
    if (EFI_ERROR(SupportLibraryStart(imageHandle_, platform_.SystemTable()))) Fail("the support library did not start");
  }

  host::Platform& Host() { return platform_; }
  EFI_HANDLE ImageHandle() const { return imageHandle_; }
  EFI_SYSTEM_TABLE* SystemTable() { return platform_.SystemTable(); }

  // Pool blocks in use now, to compare with after the input: the live ones less the support library's kept
  // small blocks (its free lists' bounded stock).
  size_t LivePool() { return platform_.Memory().LivePool().size() - PoolKeptBlocks(); }
  // Aborts (the input is kept) when the input left pool blocks behind or broke a firmware rule.
  void CheckClean(size_t livePoolBefore) {
    if (LivePool() != livePoolBefore) {
      std::fprintf(stderr, "fuzz: %zu pool blocks left behind:\n%s\n", LivePool() - livePoolBefore,
                   platform_.Memory().LeakReport().c_str());
      std::abort();
    }
    if (!platform_.Violations().empty()) Fail(platform_.ViolationReport().c_str());
  }

  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
  }

 private:
  static void Abort(VOID*) { Fail("a failed assertion reached the dead loop"); }

  host::Platform platform_;
  EFI_HANDLE imageHandle_ = nullptr;
};

// The run's platform, made on first use and kept to the end of the process (the fuzzer exits with it
// still reachable, which is no leak).
inline FuzzPlatform& Platform() {
  static FuzzPlatform* platform = new FuzzPlatform();
  return *platform;
}

}  // namespace fuzz
