// The fixture of the shell library's tests: a fresh host platform with unicode collation, the support
// library started on it, and the shell library stopped at the end so no test sees another's protocols.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Harness/PlatformTest.h"
#include "Platform/Host/UnicodeCollation.h"
#include "ShellArgs/ShellLibrary.h"
#include "Support/Library.h"

namespace shell_test {

class ShellTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    host::InstallUnicodeCollation(Host());
    ASSERT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  }
  void TearDown() override {
    ShellLibraryStop(ImageHandle(), SystemTable());
    SupportLibraryStop();
    host::PlatformTest::TearDown();
  }
};

// The words of a parsed list as the queries see them.
inline std::string Text(const CHAR16* text) { return text == nullptr ? "<null>" : host::Utf8(text); }

}  // namespace shell_test
