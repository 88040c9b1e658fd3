// The fixture of Kernboot's host tests: a fresh platform with HII, unicode collation and a shell at hand,
// the support library and the HII helpers started, and everything stopped again at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Kernboot/Messages.h"
#include "Platform/Host/Hii.h"
#include "Platform/Host/UnicodeCollation.h"
#include "ShellArgs/ShellLibrary.h"
#include "Support/Hii.h"
#include "Support/Library.h"
#include "Tests/Harness/PlatformTest.h"

namespace kernboot_test {

class KernbootTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    host::InstallUnicodeCollation(Host());
    host::InstallHii(Host());
    ASSERT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
    HiiServicesLocate();
  }
  void TearDown() override {
    if (!Host().BootServicesExited()) {
      MessagesRemove();
      ShellLibraryStop(ImageHandle(), SystemTable());
    }
    HiiServicesForget();
    SupportLibraryStop();
    host::PlatformTest::TearDown();
  }

  // What the console received since the last call.
  std::string Output() { return Host().Console().TakeOutput(); }
};

inline std::string Text(const CHAR16* text) { return text == nullptr ? "<null>" : host::Utf8(text); }

}  // namespace kernboot_test
