// Kernboot's two start paths: the boot manager's load options and the shell's argument vector, parsed into
// BOOT_ARGUMENTS, with the messages and usage text each problem prints.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kernboot/Arguments.h"
#include "Kernboot/Messages.h"
#include "Platform/Host/Shell.h"
#include "Platform/Host/Text.h"
#include "Support/Memory.h"
#include "Support/Settings.h"
#include "Tests/Kernboot/KernbootFixture.h"

namespace {

using kernboot_test::KernbootTest;
using kernboot_test::Text;

// The usage text, line by line, as the console shows it.
const char* const UsageLines[] = {
    "USAGE:",
    "Kernboot KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]",
    "",
    " -f  Path to the RAM root file system.",
    " -a  Indicate a Linux kernel with ATAG support.",
    " -b  Path to the Flat Device Tree.",
    " -c  Linux Kernel command line.",
    "",
    "The 'Kernboot.efi' UEFI application is intended to boot Linux Kernel",
    "images containing or not an 'EFI Boot Stub' (see the kernel's own notes on",
    "its EFI boot stub, Documentation/admin-guide/efi-stub.rst in its sources).",
    "",
    "This application can be called either from the EFI Shell or during the",
    "Boot Device Selection (BDS) phase of the boot flow.",
    "",
    "If the application is called during the BDS phase then all the paths",
    "must be device paths in the text form.",
    "",
    "If the application is called from the EFI Shell, the usual alias",
    "and variable substitutions apply. Moreover, each path can be either",
    "an EFI Shell file path or a device path in the text form. The application",
    "first tries to interpret the path as an EFI Shell file path. If the",
    "interpretation fails then the path is handled as a device path in the",
    "text form.",
    "",
    "EXAMPLES:",
    "  * Boot from the EFI Shell the Linux kernel 'Image' with the command",
    "    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT",
    "    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files",
    "    being located at the root of the 'fs2:' volume :",
    "    Shell> Kernboot fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\",
    "           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
    "    fs2:\\> Kernboot Image -b fdt.dtb -f ramdisk.img             \\",
    "           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
    "  * Arguments to pass to the application for the same boot but from",
    "    the boot manager, the device path to the 'fs2:' volume being ",
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :",
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\",
    "    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\",
    "    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\",
    "    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
    "  * Arguments to pass to boot ATAG linux kernel:",
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\",
    "    -a 2272                                                    \\",
    "    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\",
    "    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
};

// Ends each line with CR LF, the last one included, because the cases compare the console's text
// as a whole: a missing final "\r\n" would fail each case that expects the usage.
std::string Usage() {
  std::string text;
  for (const char* line : UsageLines) text += std::string(line) + "\r\n";
  return text;
}

// What MachineNumber holds when no -a was given, and after a failed parse too. The case "-a
// 4294967295" succeeds with this same value, so in the result that number cannot be told from an
// absent flag.
constexpr UINTN NoNumber = NoMachineNumber;

// One parse and everything it must leave behind. A failing case expects N for all four strings and
// NoNumber for the machine, so an error has to hand back nothing, even for flags that were read
// before the bad one. Shell cases leave Options empty, since their input is a word list.
struct PARSE_CASE {
  const char* Options;
  EFI_STATUS Status;
  const char* Kernel;
  const char* Fdt;
  const char* Initrd;
  const char* CommandLine;
  UINTN Machine;
  std::string Output;  // exactly what the console shows
};

class ArgumentsTest : public KernbootTest {
 protected:
  void SetUp() override {
    KernbootTest::SetUp();
    // Comes before any parse, because the cases check the wording of the messages that a parse
    // prints.
    ASSERT_EQ(MessagesRegister(ImageHandle()), EFI_SUCCESS);
  }

  // Checks one finished parse, then releases its strings, so a test may parse into the same
  // BOOT_ARGUMENTS again. The arguments come by reference, which lets a caller write the parse
  // inside the call: it has run by the time this body reads the fields. Output() hands over what
  // was printed since it was last read, so text left by an earlier step would fail the comparison
  // here.
  void ExpectParsed(EFI_STATUS status, BOOT_ARGUMENTS& arguments, const PARSE_CASE& expected) {
    EXPECT_EQ(status, expected.Status);
    EXPECT_EQ(Text(arguments.KernelPath), expected.Kernel);
    EXPECT_EQ(Text(arguments.FdtPath), expected.Fdt);
    EXPECT_EQ(Text(arguments.InitrdPath), expected.Initrd);
    EXPECT_EQ(Text(arguments.CommandLine), expected.CommandLine);
    EXPECT_EQ(arguments.MachineNumber, expected.Machine);
    EXPECT_EQ(Output(), expected.Output);
    FreeBootArguments(&arguments);
  }

  // Fails each allocation of a parse in turn: a failure that reaches the parse itself (not only a message
  // it prints) is a shortage with nothing kept; the sweep ends with the parse that no failure reached.
  template <typename PARSE>
  void ExpectEveryAllocationFailureClean(PARSE&& parse) {
    SweepRefusals([&](REFUSAL& refusal) {
      BOOT_ARGUMENTS arguments;
      EFI_STATUS status = EFI_SUCCESS;
      // During is true when the refused allocation was reached. If it was not, the parse had all
      // its memory and must succeed. If it was reached and the parse still succeeded, there is
      // nothing more to check than the release below.
      if (!refusal.During([&] { status = parse(&arguments); })) {
        EXPECT_EQ(status, EFI_SUCCESS);
      } else if (EFI_ERROR(status)) {
        EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(arguments.KernelPath == nullptr && arguments.FdtPath == nullptr &&
                    arguments.InitrdPath == nullptr && arguments.CommandLine == nullptr);
      }
      FreeBootArguments(&arguments);
    });
    // Drops whatever the refused parses printed, so it cannot turn up in a later comparison of the
    // console's text.
    Output();
  }
};

// How Text shows a null string. It keeps an absent value apart from an empty one, which reads as
// "": the shell case with two quotes as its command line expects the latter.
const char* const N = "<null>";

TEST_F(ArgumentsTest, LoadOptionsParseAsTheBootManagerGivesThem) {
  // Rules the cases fix: the kernel path comes first, so "-d fdt.dtb Image" has no kernel; a
  // repeated flag keeps its last value; -a and -d exclude each other in either order; a tab does
  // not split a token. A caret keeps a quote but not a space: "a^ b" ends at the space, and b is
  // then taken for a flag. The message shows two characters of a bad flag, so "fdt.dtb" appears as
  // 'fd' and the lone b as 'b '.
  const PARSE_CASE cases[] = {
      {"  Image", EFI_SUCCESS, "Image", N, N, N, NoNumber, ""},
      {"Image   ", EFI_SUCCESS, "Image", N, N, N, NoNumber, ""},
      {"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image -d fdt.dtb -f rd.img -c \"console=ttyAMA0 root=/dev/vda\"",
       EFI_SUCCESS, "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image", "fdt.dtb", "rd.img",
       "console=ttyAMA0 root=/dev/vda", NoNumber, ""},
      {"Image -c say^\"hi^\" -f a\tb", EFI_SUCCESS, "Image", N, "a\tb", "say\"hi\"", NoNumber, ""},
      {"Image -c a^ b", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, "Invalid flag or flag value 'b '.\r\n"},
      {"Image -c one -c two -d x -d y", EFI_SUCCESS, "Image", "y", N, "two", NoNumber, ""},
      {"- -d x", EFI_SUCCESS, "-", "x", N, N, NoNumber, ""},
      {"Image -a 2272", EFI_SUCCESS, "Image", N, N, N, 2272, ""},
      {"Image -a 4294967295", EFI_SUCCESS, "Image", N, N, N, NoNumber, ""},
      // An empty quoted token does not end the text: what follows it is still read.
      {"Image \"\" -d x", EFI_SUCCESS, "Image", "x", N, N, NoNumber, ""},
      {"-d fdt.dtb Image", EFI_NOT_FOUND, N, N, N, N, NoNumber, "Path to the Linux kernel not defined.\r\n"},
      {"Image -d", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, "Missing value for flag '-d'\r\n"},
      {"Image -d -f x", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, "Missing value for flag '-d'\r\n"},
      {"Image -c \"\"", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, "Missing value for flag '-c'\r\n"},
      {"Image -b fdt.dtb", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, "Invalid flag or flag value '-b'.\r\n"},
      {"Image fdt.dtb", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, "Invalid flag or flag value 'fd'.\r\n"},
      {"Image -dd x", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, "Invalid flag or flag value '-d'.\r\n"},
      {"Image -a 5 -d x", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n"},
      {"Image -c c -d x -f r -a 5", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n"},
      {"", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, Usage()},
      {"    ", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, Usage()},
  };
  for (const PARSE_CASE& c : cases) {
    SCOPED_TRACE(c.Options);
    // The size is in bytes and counts the terminator: "Image" gives 5 characters plus a zero, 12
    // bytes. The empty case therefore still passes a real buffer of 2 bytes; the null buffer has
    // its own check in the next test.
    std::vector<UINT8> options = host::Ucs2Bytes(host::Utf16(c.Options));
    BOOT_ARGUMENTS arguments;
    EFI_STATUS status = ParseLoadOptionText(options.data(), static_cast<UINT32>(options.size()), &arguments);
    ExpectParsed(status, arguments, c);
  }
}

TEST_F(ArgumentsTest, LoadOptionsNeedNoTerminatorNorAnEvenSize) {
  // A boot option's optional data: the characters only, and a stray odd byte after them.
  std::vector<UINT8> options = host::Ucs2Bytes(u"Image -d x");
  // "Image -d x" is 10 characters, 22 bytes with its terminator. Cutting 2 and adding 1 leaves 21,
  // from which the parse must read 10 characters and ignore the last byte.
  options.resize(options.size() - 2);  // no terminator
  options.push_back('!');
  BOOT_ARGUMENTS arguments;
  ExpectParsed(ParseLoadOptionText(options.data(), static_cast<UINT32>(options.size()), &arguments), arguments,
               {"", EFI_SUCCESS, "Image", "x", N, N, NoNumber, ""});
  // No characters at all, or a single byte: no load options.
  ExpectParsed(ParseLoadOptionText(options.data(), 1, &arguments), arguments,
               {"", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, Usage()});
  ExpectParsed(ParseLoadOptionText(nullptr, 0, &arguments), arguments,
               {"", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, Usage()});
  // Options longer than a string may be are refused, not walked.
  std::vector<UINT8> huge((MaximumUnicodeStringLength + 1) * sizeof(CHAR16), 'a');
  // Every byte is 'a', so every character is 0x6161 and no zero ends the text. The size, one
  // character over the limit, is the one thing that can stop the parse.
  ExpectParsed(ParseLoadOptionText(huge.data(), static_cast<UINT32>(huge.size()), &arguments), arguments,
               {"", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, Usage()});
}

TEST_F(ArgumentsTest, LoadOptionsComeFromTheLoadedImage) {
  host::IMAGE_OPTIONS image;
  image.LoadOptions = host::Ucs2Bytes(u"Image -f rd");
  // ParseLoadOptionArguments is given no image; it finds the options through the global handle, so
  // the test points that at an image carrying its own.
  gImageHandle = Host().Images().Create(image);
  BOOT_ARGUMENTS arguments;
  ExpectParsed(ParseLoadOptionArguments(&arguments), arguments, {"", EFI_SUCCESS, "Image", N, "rd", N, NoNumber, ""});
  // The handle is a global and outlives this test, so it goes back to the fixture's image.
  gImageHandle = ImageHandle();
}

TEST_F(ArgumentsTest, EveryAllocationOfTheLoadOptionParseCanFail) {
  // The second -c matters: when its allocation is refused the parse already holds a path, a tree,
  // an initrd and the first command line, and must give up all of them.
  std::vector<UINT8> options = host::Ucs2Bytes(u"Image -d x -f y -c z -c w");
  ExpectEveryAllocationFailureClean([&](BOOT_ARGUMENTS* arguments) {
    return ParseLoadOptionText(options.data(), static_cast<UINT32>(options.size()), arguments);
  });
}

TEST_F(ArgumentsTest, TokensFollowQuotesAndEscapes) {
  struct TOKEN_CASE {
    const char16_t* Text;
    const char* Token;
    size_t Consumed;
  };
  // Consumed is where the cursor stops, counted from the start of the text. "  abc def" takes 2
  // spaces and 3 letters, so it stops at 5, on the space before def. A closing quote does not end
  // a token: in the second case the c right after it still belongs, 6 characters in all. A caret
  // at the very end is consumed and dropped.
  const TOKEN_CASE cases[] = {
      {u"  abc def", "abc", 5},
      {u"\"a b\"c d", "a bc", 6},
      {u"a^\"b", "a\"b", 4},
      {u"^^x", "^x", 3},
      {u"\"a^\"b\" c", "a\"b", 6},
      {u"x^", "x", 2},
  };
  for (const TOKEN_CASE& c : cases) {
    SCOPED_TRACE(c.Token);
    const CHAR16* cursor = c.Text;
    CHAR16* token = nullptr;
    ASSERT_EQ(NextArgumentToken(&cursor, &token), EFI_SUCCESS);
    EXPECT_EQ(Text(token), c.Token);
    EXPECT_EQ(static_cast<size_t>(cursor - c.Text), c.Consumed);
    // The token is a pool allocation that belongs to the caller.
    PoolFree(token);
  }
  // With nothing but spaces left there is no token, which is reported as EFI_NOT_FOUND rather than
  // as an empty string.
  const CHAR16* cursor = u"   ";
  CHAR16* token = nullptr;
  EXPECT_EQ(NextArgumentToken(&cursor, &token), EFI_NOT_FOUND);
  EXPECT_TRUE(IsSwitchToken(u"-d"));
  // A switch is a dash and exactly one more character. A lone dash is therefore an ordinary token,
  // which is why "- -d x" boots a kernel named "-".
  EXPECT_FALSE(IsSwitchToken(u"-"));
  EXPECT_FALSE(IsSwitchToken(u"-dd"));
  EXPECT_FALSE(IsSwitchToken(u"+d"));
}

// Runs the same checks on the other start path, with a shell on the host platform that hands the
// image its words.
class ShellArgumentsTest : public ArgumentsTest {
 protected:
  void SetUp() override {
    ArgumentsTest::SetUp();
    shell_ = &Host().AddComponent<host::Shell>(Host());
  }
  // The words are put on the image before the shell library starts and are taken off after it
  // stops, so each case starts with its own. The caller reads the parsed strings after both steps,
  // so they must not depend on the library or on the words.
  EFI_STATUS ParseWords(std::vector<std::u16string> words, BOOT_ARGUMENTS* arguments) {
    shell_->GiveParameters(ImageHandle(), std::move(words));
    EXPECT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
    EFI_STATUS status = ParseShellArguments(arguments);
    ShellLibraryStop(ImageHandle(), SystemTable());
    shell_->TakeParameters(ImageHandle());
    return status;
  }
  host::Shell* shell_ = nullptr;
};

TEST_F(ShellArgumentsTest, ShellWordsParseAgainstTheFlagTable) {
  struct SHELL_CASE {
    std::vector<std::u16string> Words;
    PARSE_CASE Expected;
  };
  // The first word is the program's name and is skipped. Unlike load options, a flag's case does
  // not matter (-D acts as -d), -? is accepted without effect, and "" is an empty command line
  // instead of a missing value. One enclosing pair of quotes is removed, while a single quote
  // stays as it is.
  const SHELL_CASE cases[] = {
      {{u"Kernboot", u"fs2:Image", u"-d", u"fs2:fdt.dtb", u"-f", u"rd", u"-c", u"\"console=ttyAMA0 quiet\""},
       {"", EFI_SUCCESS, "fs2:Image", "fs2:fdt.dtb", "rd", "console=ttyAMA0 quiet", NoNumber, ""}},
      {{u"Kernboot", u"Image", u"-D", u"x.dtb", u"-?"}, {"", EFI_SUCCESS, "Image", "x.dtb", N, N, NoNumber, ""}},
      {{u"Kernboot", u"Image", u"-c", u"\""}, {"", EFI_SUCCESS, "Image", N, N, "\"", NoNumber, ""}},
      {{u"Kernboot", u"Image", u"-c", u"\"\""}, {"", EFI_SUCCESS, "Image", N, N, "", NoNumber, ""}},
      {{u"Kernboot", u"Image", u"-a", u"2272"}, {"", EFI_SUCCESS, "Image", N, N, N, 2272, ""}},
      {{u"Kernboot", u"Image", u"-x"},
       {"", EFI_VOLUME_CORRUPTED, N, N, N, N, NoNumber, "Invalid parameter : '-x'\r\n"}},
      {{u"Kernboot", u"Image", u"-b", u"fdt.dtb"}, {"", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, Usage()}},
      {{u"Kernboot"}, {"", EFI_INVALID_PARAMETER, N, N, N, N, NoNumber, Usage()}},
      {{u"Kernboot", u"Image", u"-a", u"5", u"-d", u"x"},
       {"", EFI_OUT_OF_RESOURCES, N, N, N, N, NoNumber, "The Linux Kernel can not have both ATAG and FDT support.\r\n"}},
  };
  for (const SHELL_CASE& c : cases) {
    SCOPED_TRACE(host::Utf8(c.Words.back()));
    BOOT_ARGUMENTS arguments;
    EFI_STATUS status = ParseWords(c.Words, &arguments);
    ExpectParsed(status, arguments, c.Expected);
  }
}

TEST_F(ShellArgumentsTest, EveryAllocationOfTheShellParseCanFail) {
  // The command line is quoted so that the sweep also covers the removal of quotes.
  const std::vector<std::u16string> words = {u"Kernboot", u"Image", u"-d", u"x", u"-f", u"y", u"-c", u"\"z\""};
  shell_->GiveParameters(ImageHandle(), words);
  // Started once, outside the sweep, so that the refusals fall on the parse and not on the
  // library's start. Every round parses the same words again.
  ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  ExpectEveryAllocationFailureClean(&ParseShellArguments);
  ShellLibraryStop(ImageHandle(), SystemTable());
}

TEST_F(ArgumentsTest, MessagesAreCutAt79Characters) {
  const std::u16string longPath(100, u'p');
  EXPECT_EQ(PrintMessage(nullptr, MessageInvalidParameter, longPath.c_str()), EFI_SUCCESS);
  // Kept in a variable because reading the output empties it, and two checks need the text.
  const std::string shown = Output();
  EXPECT_EQ(shown.size(), 79u);
  // The text before the path, up to and including the opening quote, is 21 characters, which
  // leaves room for 58 of the 100 p's. The closing quote and the line end are cut off too, yet the
  // call reports success.
  EXPECT_EQ(shown, "Invalid parameter : '" + std::string(79 - 21, 'p'));
  EXPECT_EQ(PrintMessage(nullptr, MessageLoaderError, EFI_NOT_FOUND), EFI_SUCCESS);
  EXPECT_EQ(Output(), "Linux boot loader error - Not Found.\r\n");
  // The usage is far longer than 79 characters in total and must still come out whole.
  PrintUsage(nullptr);
  EXPECT_EQ(Output(), Usage());
}

}  // namespace
