// The fixture of tests whose image code needs the support library: a fresh host platform per test with the
// library started on it, stopped again before the platform's end-of-test checks.
#pragma once

#include <gtest/gtest.h>

#include "Tests/Harness/PlatformTest.h"
#include "Support/Library.h"
#include "Support/Memory.h"

namespace support_test {

// Before each step of an allocation sweep the kept small blocks go back to the firmware, so the step's refusal
// meets every allocation the run makes.
inline const host::SWEEP_STEP_HOOK ReleaseKeptBlocksBeforeEachSweepStep([] { (void)PoolReleaseKept(); });

// The pool blocks image code holds: the platform's live blocks less the support library's kept small
// blocks, which are its free lists' bounded stock rather than anything in use (or leaked).
inline size_t PoolBlocksInUse(host::Platform& platform) {
  return platform.Memory().LivePool().size() - PoolKeptBlocks();
}

class SupportTest : public host::PlatformTest {
 protected:
  // A fixture that builds on this one returns at once when HasFatalFailure() says the start failed.
  void SetUp() override {
    host::PlatformTest::SetUp();
    ASSERT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  }
  void TearDown() override {
    SupportLibraryStop();
    host::PlatformTest::TearDown();
  }
};

}  // namespace support_test
