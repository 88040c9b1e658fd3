// The fixture of tests whose image code needs the support library: a fresh host platform per test with the
// library started on it, stopped again before the platform's end-of-test checks.
#pragma once

#include <gtest/gtest.h>

#include "Tests/Harness/PlatformTest.h"
#include "Support/Library.h"

namespace support_test {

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
