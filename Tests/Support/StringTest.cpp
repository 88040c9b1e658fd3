// Strings of both widths: lengths, comparisons and searches, bounded copies that never write past the
// destination, conversions between the widths, and number parsing with its error cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Support/String.h"
#include "Tests/Support/SerialCapture.h"

namespace {

TEST(Strings, LengthCompareAndSearch) {
  EXPECT_EQ(StrLen(u"Velinet"), 7u);
  // Size is in bytes and includes the terminator: three CHAR16 units make 6 here, three chars make
  // 3 below.
  EXPECT_EQ(StrSize(u"ab"), 6u);
  EXPECT_EQ(AsciiStrSize("ab"), 3u);
  EXPECT_EQ(StrnLenS(u"abcdef", 3), 3u);
  // The bounded length takes null as an empty string, while the unbounded StrLen asserts on it, as
  // the last test shows.
  EXPECT_EQ(AsciiStrnLenS(nullptr, 3), 0u);
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_LT(StrCmp(u"abc", u"abd"), 0);
  EXPECT_GT(StrCmp(u"\u00e9", u"e"), 0);  // unsigned comparison
  // Bytes compare as unsigned too: 0xE9 is 233, above 'e' at 101. Where char is signed, a plain
  // comparison would see -23 and reverse the order.
  EXPECT_GT(AsciiStrCmp("\xe9", "e"), 0);
  EXPECT_LT(AsciiStrCmp("ab", "abc"), 0);
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_EQ(StriCmp(u"Eng", u"eNG"), 0);
  EXPECT_EQ(AsciiStrniCmp("EN-us", "en-US", 5), 0);
  EXPECT_NE(AsciiStriCmp("en", "fr"), 0);
  const CHAR16* text = u"kernel=Image initrd=x";
  // "kernel=Image " is 13 units long, so the match starts at index 13 and its '=' is at 19.
  EXPECT_EQ(StrStr(text, u"initrd"), text + 13);
  EXPECT_EQ(StrStr(text, u""), text);
  EXPECT_EQ(StrStr(text, u"dtb"), nullptr);
  EXPECT_STREQ(AsciiStrStr("aab", "ab"), "ab");
  // A partial match must restart one character after its own start. At index 0 "aa" matches and
  // the third 'a' does not; resuming past the matched part would miss the hit at index 1.
  EXPECT_STREQ(AsciiStrStr("aaab", "aab"), "aab");
  EXPECT_EQ(StrChr(text, u'='), text + 6);
  EXPECT_EQ(StrrChr(text, u'='), text + 19);
  // The terminator counts as part of the searched string, so looking for it yields the end and not
  // null.
  EXPECT_EQ(StrChr(text, u'\0'), text + StrLen(text));
  EXPECT_EQ(CharToUpper(u'q'), u'Q');
  EXPECT_EQ(AsciiCharToLower('Q'), 'q');
}

TEST(Strings, BoundedCopiesNeverPassTheDestination) {
  CHAR16 wide[6];
  EXPECT_EQ(StrCpyS(wide, 6, u"hello"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"hello");
  // Five letters and the terminator need 6 units. A copy that does not fit leaves an empty string,
  // not a truncated one.
  EXPECT_EQ(StrCpyS(wide, 5, u"hello"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(StrnCpyS(wide, 6, u"hello world", 3), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"hel");
  EXPECT_EQ(StrCatS(wide, 6, u"lo"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"hello");
  EXPECT_EQ(StrCatS(wide, 6, u"!"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(wide), u"hello");  // a concatenation that does not fit changes nothing
  // The buffer is already full, but a count of 0 appends nothing and so still fits.
  EXPECT_EQ(StrnCatS(wide, 6, u"!", 0), EFI_SUCCESS);

  char narrow[4];
  std::memset(narrow, 'z', sizeof(narrow));
  EXPECT_EQ(AsciiStrCatS(narrow, sizeof(narrow), "a"), EFI_INVALID_PARAMETER);  // not terminated
  EXPECT_EQ(AsciiStrCpyS(narrow, 0, "a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCpyS(nullptr, 4, "a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCpyS(narrow, sizeof(narrow), nullptr), EFI_INVALID_PARAMETER);
  char overlap[8] = "abc";
  // The source occupies indexes 0 to 3 and the destination starts at 1, so copying would overwrite
  // characters not yet read.
  EXPECT_EQ(AsciiStrCpyS(overlap + 1, 7, overlap), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCpyS(narrow, sizeof(narrow), "abc"), EFI_SUCCESS);
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(AsciiStrnCatS(narrow, sizeof(narrow), "xyz", 0), EFI_SUCCESS);
}

TEST(Strings, ConversionBetweenWidths) {
  CHAR16 wide[8];
  EXPECT_EQ(AsciiStrToUnicodeStrS("en-US", wide, 8), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"en-US");
  EXPECT_EQ(AsciiStrToUnicodeStrS("toolongtext", wide, 8), EFI_BUFFER_TOO_SMALL);
  char narrow[8];
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"a\u00e9\u4e2d", narrow, 8), EFI_SUCCESS);
  EXPECT_STREQ(narrow, "a\xe9?");  // beyond 0xFF becomes '?'
}

TEST(Strings, NumberParsing) {
  struct ROW {
    const char* Text;
    bool Hex;
    EFI_STATUS Status;
    UINT64 Value;
    // Characters passed before parsing stopped, leading blanks and prefix included: "  \t007x"
    // gives 3 blanks plus 3 digits, 6. On overflow the whole digit run is still consumed.
    size_t Consumed;
  } rows[] = {
      {"42", false, EFI_SUCCESS, 42, 2},
      {"  \t007x", false, EFI_SUCCESS, 7, 6},
      {"18446744073709551615", false, EFI_SUCCESS, UINT64_MAX, 20},
      {"18446744073709551616", false, EFI_UNSUPPORTED, UINT64_MAX, 20},
      {"", false, EFI_INVALID_PARAMETER, 0, 0},
      {"-1", false, EFI_INVALID_PARAMETER, 0, 0},
      {"0x1F", true, EFI_SUCCESS, 0x1F, 4},
      {"0XfFz", true, EFI_SUCCESS, 0xFF, 4},
      {"deadBEEF", true, EFI_SUCCESS, 0xDEADBEEF, 8},
      {"0x", true, EFI_SUCCESS, 0, 1},  // the 0 alone, the x not taken as a prefix
      {"0x10000000000000000", true, EFI_UNSUPPORTED, UINT64_MAX, 19},
      {"g", true, EFI_INVALID_PARAMETER, 0, 0},
  };
  for (const ROW& row : rows) {
    // A start value that no row expects, so a parser that fails without writing its result is
    // caught.
    UINT64 value = 12345;
    CHAR8* end = nullptr;
    EFI_STATUS status = row.Hex ? AsciiStrHexToUint64S(row.Text, &end, &value)
                                : AsciiStrDecimalToUint64S(row.Text, &end, &value);
    EXPECT_EQ(status, row.Status) << row.Text;
    EXPECT_EQ(value, row.Value) << row.Text;
    EXPECT_EQ(static_cast<size_t>(end - row.Text), row.Consumed) << row.Text;

    // The rows are plain ASCII, so each char widens to one CHAR16 and the same Consumed count
    // holds for the wide parsers.
    std::u16string wide(row.Text, row.Text + std::strlen(row.Text));
    CHAR16* wideEnd = nullptr;
    UINT64 wideValue = 0;
    EXPECT_EQ(row.Hex ? StrHexToUint64S(wide.c_str(), &wideEnd, &wideValue)
                      : StrDecimalToUint64S(wide.c_str(), &wideEnd, &wideValue),
              row.Status)
        << row.Text;
    EXPECT_EQ(wideValue, row.Value);
    EXPECT_EQ(static_cast<size_t>(wideEnd - wide.c_str()), row.Consumed);
  }
  EXPECT_EQ(StrDecimalToUintn(u"99 bottles"), 99u);
  // These variants return no status, so text without digits yields 0, the same as a real zero.
  EXPECT_EQ(AsciiStrHexToUintn("zz"), 0u);
}

TEST(Strings, NullArgumentsAreAssertedNotFollowed) {
  ArchHostReset();
  support_test::AssertionCatcher catcher;
  support_test::SerialCapture serial;
  EXPECT_EQ(StrLen(nullptr), 0u);
  EXPECT_EQ(AsciiStrStr(nullptr, "a"), nullptr);
  // One assertion for each of the two calls, which then return 0 and null to the caller.
  EXPECT_EQ(catcher.Count(), 2u);
}

}  // namespace
