// The shell library on the host platform's shells: which protocols it finds, where the image's command
// line comes from, the page-break switch, what stop leaves behind, and the collation it compares with.
#include <gtest/gtest.h>

#include <string>

#include "Arch/Host/HostArch.h"
#include "Platform/Host/Shell.h"
#include "ShellArgs/ShellLibrary.h"
#include "Support/Settings.h"
#include "Tests/ShellArgs/ShellFixture.h"
#include "Uefi/Shell.h"

namespace {

using shell_test::ShellTest;
using shell_test::Text;

constexpr PARAM_DEFINITION KernbootTable[] = {
    {u"-f", KindOneValue}, {u"-d", KindOneValue}, {u"-c", KindOneValue}, {u"-a", KindOneValue}, {nullptr, KindEnd}};

// What the debug UART transmits while alive.
class DebugOutput {
 public:
  DebugOutput() {
    ArchHostPl011SetEcho(false);
    ArchHostSetMmioObserver(&Observe, this);
  }
  ~DebugOutput() {
    ArchHostSetMmioObserver(nullptr, nullptr);
    ArchHostPl011SetEcho(true);
  }
  const std::string& Text() const { return text_; }

 private:
  static void Observe(VOID* context, UINTN address, UINT32 value, UINTN) {
    if (address == UartRegisterBase) static_cast<DebugOutput*>(context)->text_.push_back(static_cast<char>(value));
  }
  std::string text_;
};

class ShellLibraryTest : public ShellTest {
 protected:
  // The second positional item and the "-d" value of the image's own command line.
  std::string ParsedSummary() {
    LIST_LINK* package = nullptr;
    EFI_STATUS status = ParseCommandLine(KernbootTable, &package, nullptr, false, false);
    if (EFI_ERROR(status)) return "status " + std::to_string(status);
    std::string summary = Text(GetPositional(package, 1)) + " " + Text(GetParsedValue(package, u"-d"));
    FreeParsedList(package);
    return summary;
  }

  bool OpenedByImage(EFI_HANDLE handle, const EFI_GUID& protocol) {
    for (const host::OPEN_ENTRY& open : Host().Protocols().Opens(handle, protocol)) {
      if (open.Agent == ImageHandle()) return true;
    }
    return false;
  }
};

TEST_F(ShellLibraryTest, WithoutAShellNothingIsFound) {
  EXPECT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_NOT_FOUND);
  // The page-break switch then has nowhere to go, and does nothing.
  SwitchPageBreak(true);
}

TEST_F(ShellLibraryTest, ShellParametersWithoutTheShellProtocolAreNotAShell) {
  host::Shell& shell = Host().AddComponent<host::Shell>(Host());
  shell.GiveParameters(ImageHandle(), {u"Kernboot"});
  ASSERT_EQ(BootServices()->UninstallProtocolInterface(shell.Handle(), &gEfiShellProtocolGuid, shell.Protocol()),
            EFI_SUCCESS);
  EXPECT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_NOT_FOUND);
}

TEST_F(ShellLibraryTest, CurrentShellGivesArgumentsAndPageBreak) {
  host::Shell& shell = Host().AddComponent<host::Shell>(Host());
  shell.GiveParameters(ImageHandle(), {u"Kernboot", u"Image", u"-d", u"fdt.dtb"});
  ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(ShellLibraryEnsureStarted(), EFI_SUCCESS);
  EXPECT_EQ(ParsedSummary(), "Image fdt.dtb");

  SwitchPageBreak(true);
  EXPECT_TRUE(shell.PageBreak());
  SwitchPageBreak(false);
  EXPECT_FALSE(shell.PageBreak());

  // An automatic page break comes from "-b" on the command line.
  shell.GiveParameters(ImageHandle(), {u"Kernboot", u"-b"});
  ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  LIST_LINK* package = nullptr;
  ASSERT_EQ(ParseCommandLine(KernbootTable, &package, nullptr, true, false), EFI_SUCCESS);
  EXPECT_TRUE(shell.PageBreak());
  FreeParsedList(package);
}

TEST_F(ShellLibraryTest, OlderShellGivesArgumentsAndPageBreak) {
  host::OlderShell& shell = Host().AddComponent<host::OlderShell>(Host());
  shell.GiveInterface(ImageHandle(), {u"Kernboot", u"Image", u"-d", u"old.dtb"});
  ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(ParsedSummary(), "Image old.dtb");

  SwitchPageBreak(true);
  EXPECT_TRUE(shell.PageBreak());
  EXPECT_EQ(shell.PageBreakStartRow(), 1);
  EXPECT_FALSE(shell.PageBreakAutoWrap());
  SwitchPageBreak(false);
  EXPECT_FALSE(shell.PageBreak());
}

TEST_F(ShellLibraryTest, CurrentShellIsPreferredOverTheOlder) {
  host::OlderShell& older = Host().AddComponent<host::OlderShell>(Host());
  older.GiveInterface(ImageHandle(), {u"Kernboot", u"Old", u"-d", u"old.dtb"});
  host::Shell& shell = Host().AddComponent<host::Shell>(Host());
  shell.GiveParameters(ImageHandle(), {u"Kernboot", u"New", u"-d", u"new.dtb"});
  ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(ParsedSummary(), "New new.dtb");
  SwitchPageBreak(true);
  EXPECT_TRUE(shell.PageBreak());
  EXPECT_FALSE(older.PageBreak());
}

// An environment on the image handle without the extension GUID at byte 96 is passed over for the first
// handle whose environment has it.
TEST_F(ShellLibraryTest, OlderEnvironmentNeedsTheExtension) {
  host::OlderShell& shell = Host().AddComponent<host::OlderShell>(Host());
  shell.GiveEnvironment(ImageHandle(), false);
  shell.GiveInterface(ImageHandle(), {u"Kernboot", u"Image"});
  ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_FALSE(OpenedByImage(ImageHandle(), gEfiShellEnvironment2Guid));
  EXPECT_TRUE(OpenedByImage(shell.Handle(), gEfiShellEnvironment2Guid));

  // With the extension on the image's own environment, that one is taken.
  ShellLibraryStop(ImageHandle(), SystemTable());
  shell.GiveEnvironment(ImageHandle(), true);
  ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(OpenedByImage(ImageHandle(), gEfiShellEnvironment2Guid));
  EXPECT_FALSE(OpenedByImage(shell.Handle(), gEfiShellEnvironment2Guid));
}

TEST_F(ShellLibraryTest, NoExtendedEnvironmentIsReportedAndNotFound) {
  host::OlderShell& shell = Host().AddComponent<host::OlderShell>(Host(), false);
  shell.GiveEnvironment(ImageHandle(), false);
  shell.GiveInterface(ImageHandle(), {u"Kernboot"});
  DebugOutput debug;
  EXPECT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_NOT_FOUND);
  // The format's own CR LF goes out as it is: the formatter adds a CR only to a bare line feed.
  EXPECT_EQ(debug.Text(), "Status: 0x0000000E\r\n");
  // The environment that lacked the extension was not kept.
  SwitchPageBreak(true);
  EXPECT_FALSE(shell.PageBreak());
}

TEST_F(ShellLibraryTest, StopClosesAndForgetsEveryProtocol) {
  host::OlderShell& older = Host().AddComponent<host::OlderShell>(Host());
  older.GiveInterface(ImageHandle(), {u"Kernboot", u"Old"});
  host::Shell& shell = Host().AddComponent<host::Shell>(Host());
  ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(OpenedByImage(ImageHandle(), gEfiShellInterfaceGuid));
  EXPECT_TRUE(OpenedByImage(older.Handle(), gEfiShellEnvironment2Guid));

  EXPECT_EQ(ShellLibraryStop(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_FALSE(OpenedByImage(ImageHandle(), gEfiShellInterfaceGuid));
  EXPECT_FALSE(OpenedByImage(older.Handle(), gEfiShellEnvironment2Guid));
  // Nothing cached is used after the stop.
  SwitchPageBreak(true);
  EXPECT_FALSE(shell.PageBreak());
  EXPECT_FALSE(older.PageBreak());

  // A later start finds the shell that is there now.
  older.TakeInterface(ImageHandle());
  shell.GiveParameters(ImageHandle(), {u"Kernboot", u"New", u"-d", u"new.dtb"});
  ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(ParsedSummary(), "New new.dtb");
}

TEST_F(ShellLibraryTest, ComparisonUsesTheCollationProtocolWhilePresent) {
  EXPECT_EQ(CompareNoCase(u"-\u00c9", u"-\u00e9"), 0);
  EXPECT_EQ(CompareNoCase(u"-D", u"-d"), 0);
  EXPECT_NE(CompareNoCase(u"-d", u"-f"), 0);

  // Without the protocol (after a stop forgot it), only A-Z and a-z fold.
  ShellLibraryStop(ImageHandle(), SystemTable());
  host::UnicodeCollation& collation = host::InstallUnicodeCollation(Host());
  ASSERT_EQ(BootServices()->UninstallProtocolInterface(collation.Handle(), &gEfiUnicodeCollation2ProtocolGuid,
                                                       collation.Protocol()),
            EFI_SUCCESS);
  EXPECT_EQ(CompareNoCase(u"-D", u"-d"), 0);
  EXPECT_NE(CompareNoCase(u"-\u00c9", u"-\u00e9"), 0);
}

}  // namespace
