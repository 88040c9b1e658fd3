// The formatter: the edge-case table in both widths, every conversion and flag, the bounds rules, count-only
// mode, the status texts, ValueToUnicode, and a differential run against the host's snprintf.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "Support/Print.h"
#include "Support/StatusText.h"
#include "Tests/Support/SerialCapture.h"

namespace {

using support_test::AssertionCatcher;

// Each char becomes one char16_t by value, with no decoding, so this holds only for 7-bit text. A
// byte above 0x7F would widen according to the signedness of char on the host.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Keeps the low byte of each character: U+0141 would come back as 'A'. That is harmless only where
// the expected text is plain ASCII, as in the edge-case table.
std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t character : text) narrow.push_back(static_cast<char>(character));
  return narrow;
}

// Arguments are taken by value, so string literals decay to pointers and everything else is passed
// on in the caller's exact type. The caller must therefore cast to the type the conversion reads,
// such as UINTN for %c and for a starred width.
template <typename... ARGUMENTS>
std::string Ascii(const char* format, ARGUMENTS... arguments) {
  char buffer[512];
  // With a non-zero fill, the terminator strlen finds can only come from the formatter. A zeroed
  // buffer would hide a missing one.
  std::memset(buffer, 0x55, sizeof(buffer));
  UINTN count = FormatAscii(buffer, sizeof(buffer), format, arguments...);
  EXPECT_EQ(count, std::strlen(buffer)) << format;
  return std::string(buffer);
}

template <typename... ARGUMENTS>
std::u16string Unicode(const char16_t* format, ARGUMENTS... arguments) {
  CHAR16 buffer[512];
  // The size is in bytes, not characters: 1024 here for 512 CHAR16 positions. The returned count
  // is in characters and leaves out the terminator.
  UINTN count = FormatUnicode(buffer, sizeof(buffer), format, arguments...);
  std::u16string text(buffer);
  EXPECT_EQ(count, text.size());
  return text;
}

// The arguments the rows of the edge-case table take.
enum class ARGUMENT { None, Int32, Int64, Text, Status };

// Kind selects which field is passed and in which type: Value for Int32, Int64 and Status, Text
// for Text, and no argument for None.
struct EDGE_CASE {
  const char* Format;
  ARGUMENT Kind;
  INT64 Value;
  const char* Text;
  const char* Expected;
};

// Some rows differ from C. %4X of 255 pads with zeros to 00FF even without the 0 flag, while %4x
// pads with spaces. A precision on %a is a minimum as well as a maximum, so %.5a of "abc" gains
// two spaces in front. A status without a text prints its low 32 bits as eight hexadecimal digits:
// error 40 is 0x28, hence 00000028.
const EDGE_CASE EdgeCases[] = {
    {"%d", ARGUMENT::Int32, -5, nullptr, "-5"},
    {"%5d", ARGUMENT::Int32, -5, nullptr, "   -5"},
    {"%05d", ARGUMENT::Int32, -5, nullptr, "-0005"},
    {"%-5d|", ARGUMENT::Int32, -5, nullptr, "-5   |"},
    {"%,d", ARGUMENT::Int32, 1234567, nullptr, "1,234,567"},
    {"%+d", ARGUMENT::Int32, 5, nullptr, "+5"},
    {"%x", ARGUMENT::Int32, 255, nullptr, "FF"},
    {"%04x", ARGUMENT::Int32, 255, nullptr, "00FF"},
    {"%4X", ARGUMENT::Int32, 255, nullptr, "00FF"},
    {"%4x", ARGUMENT::Int32, 255, nullptr, "  FF"},
    {"%x", ARGUMENT::Int32, -1, nullptr, "FFFFFFFF"},
    {"%lx", ARGUMENT::Int64, -1, nullptr, "FFFFFFFFFFFFFFFF"},
    {"%.0d", ARGUMENT::Int32, 0, nullptr, ""},
    {"%.3d", ARGUMENT::Int32, 7, nullptr, "007"},
    {"%a", ARGUMENT::Text, 0, nullptr, "<null string>"},
    {"%.2a", ARGUMENT::Text, 0, "abc", "ab"},
    {"%.5a", ARGUMENT::Text, 0, "abc", "  abc"},
    {"%r", ARGUMENT::Status, static_cast<INT64>(EFI_NOT_FOUND), nullptr, "Not Found"},
    {"%r", ARGUMENT::Status, 0, nullptr, "Success"},
    {"%r", ARGUMENT::Status, static_cast<INT64>(EncodeError(40)), nullptr, "00000028"},
    {"%%", ARGUMENT::None, 0, nullptr, "%"},
    {"%q", ARGUMENT::None, 0, nullptr, "q"},
    {"%", ARGUMENT::None, 0, nullptr, ""},
    {"a\nb", ARGUMENT::None, 0, nullptr, "a\r\nb"},
    {"a\n\rb", ARGUMENT::None, 0, nullptr, "a\r\nb"},
};

TEST(Format, EdgeCaseTableInBothWidths) {
  for (const EDGE_CASE& row : EdgeCases) {
    std::string narrow;
    std::u16string wide;
    std::u16string format = Widen(row.Format);
    // An argument's type is fixed at compile time, so each kind needs its own pair of calls.
    // Adding a kind means adding a case here too.
    switch (row.Kind) {
      case ARGUMENT::None:
        narrow = Ascii(row.Format);
        wide = Unicode(format.c_str());
        break;
      case ARGUMENT::Int32:
        // The cast decides what is printed: -1 as INT32 gives eight F digits with %x, while the
        // Int64 row passes the full value and gives sixteen with %lx.
        narrow = Ascii(row.Format, static_cast<INT32>(row.Value));
        wide = Unicode(format.c_str(), static_cast<INT32>(row.Value));
        break;
      case ARGUMENT::Int64:
        narrow = Ascii(row.Format, row.Value);
        wide = Unicode(format.c_str(), row.Value);
        break;
      case ARGUMENT::Text: {
        narrow = Ascii(row.Format, row.Text);
        // %a takes 8-bit text in both widths.
        wide = Unicode(format.c_str(), row.Text);
        break;
      }
      case ARGUMENT::Status:
        narrow = Ascii(row.Format, static_cast<EFI_STATUS>(row.Value));
        wide = Unicode(format.c_str(), static_cast<EFI_STATUS>(row.Value));
        break;
    }
    EXPECT_EQ(narrow, row.Expected) << "format \"" << row.Format << "\"";
    EXPECT_EQ(Narrow(wide), row.Expected) << "CHAR16 format \"" << row.Format << "\"";
  }
}

TEST(Format, IntegerFlagsAndPrefixes) {
  // The 32 bits of -1 are read as unsigned, so the result is 2^32 - 1.
  EXPECT_EQ(Ascii("%u", -1), "4294967295");
  EXPECT_EQ(Ascii("%+u|% u", 5u, 5u), "5| 5");  // "+" is ignored for u, the space is not
  EXPECT_EQ(Ascii("%+x|% X", 255, 255), "+FF| FF");
  EXPECT_EQ(Ascii("%+ d|% +d", 3, 3), "+3|+3");  // "+" wins over the space
  // L and l both select 64 bits. INT64_MIN is the awkward value, as its magnitude does not fit in
  // a signed 64-bit integer.
  EXPECT_EQ(Ascii("%Ld|%ld", INT64_MIN, INT64_MAX), "-9223372036854775808|9223372036854775807");
  EXPECT_EQ(Ascii("%d", INT32_MIN), "-2147483648");
  EXPECT_EQ(Ascii("%,d|%,d|%,d", 999, 1000, -1234567), "999|1,000|-1,234,567");
  EXPECT_EQ(Ascii("%,08d", 1234), "   1,234");  // commas switch zero padding off
  EXPECT_EQ(Ascii("%,x", 0x12345), "12345");     // and do not apply to hexadecimal
  // Precision counts digits only and the sign comes on top: -7 with .3 is "-007", four characters,
  // and width 6 then adds two spaces on the side the "-" flag selects.
  EXPECT_EQ(Ascii("%+.3d|%6.3d|%-6.3d|", 7, -7, -7), "+007|  -007|-007  |");
  EXPECT_EQ(Ascii("%08.3X", 255), "     0FF");  // an explicit precision keeps zeros to itself
  EXPECT_EQ(Ascii("%-08X|", 255), "FF      |");
  // A value of 0 with precision 0 has no digits, but width and sign still apply: five spaces in
  // the first case, a lone "+" in the second.
  EXPECT_EQ(Ascii("%5.0d|%+.0d", 0, 0), "     |+");
  // Starred widths and precisions are passed as UINTN, hence the casts on otherwise plain int
  // literals.
  EXPECT_EQ(Ascii("%*d|%-*d|", static_cast<UINTN>(5), 42, static_cast<UINTN>(4), 1), "   42|1   |");
  EXPECT_EQ(Ascii("%.*d", static_cast<UINTN>(4), 9), "0009");
}

TEST(Format, PointerCharacterAndStrings) {
  EXPECT_EQ(Ascii("%p", reinterpret_cast<VOID*>(0x1234)), "1234");
  // A width on %p pads with zeros without the 0 flag, and the sign flags have no effect. No 0x
  // prefix is added.
  EXPECT_EQ(Ascii("%8p|%+p|% p", reinterpret_cast<VOID*>(0xAB), reinterpret_cast<VOID*>(0xAB),
                  reinterpret_cast<VOID*>(0xAB)),
            "000000AB|AB|AB");
  EXPECT_EQ(Ascii("%p", reinterpret_cast<VOID*>(0xFFFF800012345678ULL)), "FFFF800012345678");
  // A zero character comes out as a space. Written as it is, it would end the string early and the
  // count would no longer match strlen.
  EXPECT_EQ(Ascii("[%c%c]", static_cast<UINTN>('A'), static_cast<UINTN>(0)), "[A ]");
  EXPECT_EQ(Ascii("%3c|%-3c|", static_cast<UINTN>('x'), static_cast<UINTN>('y')), "  x|y  |");
  EXPECT_EQ(Ascii("%c", static_cast<UINTN>(0x263A)), ":");  // low byte in 8-bit output
  EXPECT_EQ(Unicode(u"%c", static_cast<UINTN>(0x263A)), u"\u263A");
  EXPECT_EQ(Ascii("%s|%S", u"wide\u0141", u"x"), std::string("wideA|x"));  // low byte of U+0141
  EXPECT_EQ(Ascii("%s", static_cast<const CHAR16*>(nullptr)), "<null string>");
  EXPECT_EQ(Unicode(u"%a|%s", "narrow", u"\u00e9t\u00e9"), u"narrow|\u00e9t\u00e9");
  EXPECT_EQ(Ascii("%6a|%-6a|%2a", "abc", "abc", "abc"), "   abc|abc   |abc");
  // Precision and width pad one after the other: "abc" grows to five characters with two spaces,
  // then to seven with two more. Precision 0 leaves nothing.
  EXPECT_EQ(Ascii("%7.5a|%.0a|", "abc", "abc"), "    abc||");
  EXPECT_EQ(Ascii("%.3a", "abcdef"), "abc");
  // The width also applies to a literal percent sign and to an unknown conversion letter, which
  // prints as itself.
  EXPECT_EQ(Ascii("%4%|%-3q|"), "   %|q  |");
}

TEST(Format, GuidTimeAndStatus) {
  const EFI_GUID guid = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xa7, 0xb8}};
  // The first three fields print as numbers and the last eight bytes in memory order, split after
  // the second. Letters are upper case whatever the source spelling.
  EXPECT_EQ(Ascii("%g", &guid), "12345678-9ABC-DEF0-0102-03040506A7B8");
  EXPECT_EQ(Unicode(u"%g", &guid), u"12345678-9ABC-DEF0-0102-03040506A7B8");
  EXPECT_EQ(Ascii("%g", static_cast<const EFI_GUID*>(nullptr)), "<null guid>");
  EFI_TIME time = {};
  time.Year = 2024;
  time.Month = 3;
  time.Day = 9;
  time.Hour = 7;
  time.Minute = 5;
  // The order is month, day, year, with two spaces before the time. One-digit fields are filled to
  // two digits.
  EXPECT_EQ(Ascii("%t", &time), "03/09/2024  07:05");
  EXPECT_EQ(Ascii("%t", static_cast<const EFI_TIME*>(nullptr)), "<null time>");
  // Width and precision treat the status text like any other string: "Not Found" has nine
  // characters, so width 20 puts eleven spaces in front.
  EXPECT_EQ(Ascii("%20r|%-12r|", EFI_NOT_FOUND, EFI_SUCCESS), "           Not Found|Success     |");
  EXPECT_EQ(Ascii("%.3r", EFI_NOT_FOUND), "Not");
}

TEST(Format, StatusTextTableCoversWarningsAndErrorsAndNothingElse) {
  // Rows with hexadecimal text are statuses without an entry. Only the low 32 bits are printed, so
  // 0x123456789 loses its leading 1 and the bare error bit prints as eight zeros.
  struct STATUS_ROW {
    EFI_STATUS Status;
    const char* Text;
  } rows[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "00000006"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EncodeError(29), "Reserved (29)"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "00000022"},
      {EFI_ERROR_BIT, "00000000"},
      {0x80000000DEADBEEFULL, "DEADBEEF"},
      {0x123456789ULL, "23456789"},
  };
  for (const STATUS_ROW& row : rows) EXPECT_EQ(Ascii("%r", row.Status), row.Text) << std::hex << row.Status;
  // Every table entry is reachable at its index.
  for (UINTN warning = 0; warning <= StatusTextWarningCount; ++warning) {
    // The table starts with success at index 0, followed by the warnings, so a warning's value is
    // its own index.
    EXPECT_STREQ(StatusText(warning), StatusTextTable[warning]);
  }
  // Errors follow directly after the warnings, so error 1 sits at StatusTextWarningCount + 1.
  // Error 0 is skipped because it has no text, as the EFI_ERROR_BIT row shows.
  for (UINTN error = 1; error <= StatusTextErrorCount; ++error) {
    EXPECT_STREQ(StatusText(EncodeError(error)), StatusTextTable[error + StatusTextWarningCount]);
  }
}

TEST(Format, LineEndingsBecomeCrLf) {
  EXPECT_EQ(Ascii("a\rb"), "a\rb");
  // A CR LF pair already in the format stays one pair; expanding its LF separately would give two
  // CRs.
  EXPECT_EQ(Ascii("a\r\nb"), "a\r\nb");
  EXPECT_EQ(Ascii("\n\n"), "\r\n\r\n");
  // The first CR stands alone and is copied; the second belongs to the LF.
  EXPECT_EQ(Ascii("\r\r\n"), "\r\r\n");
  // A line feed after "%" is an unknown conversion that prints itself, and it still goes through
  // the line-ending rule.
  EXPECT_EQ(Ascii("x%\n"), "x\r\n");
  EXPECT_EQ(Unicode(u"a\nb\r"), u"a\r\nb\r");
}

// The terminator must be noticed in each stage of a conversion: after the width, after the
// precision and length letter, and after a flag. Taking it for a conversion letter would carry the
// parser past the end of the format.
TEST(Format, FormatEndingInsideAConversionProducesNothingMore) {
  EXPECT_EQ(Ascii("ab%5"), "ab");
  EXPECT_EQ(Ascii("ab%-+.3l"), "ab");
  EXPECT_EQ(Unicode(u"ab%0"), u"ab");
}

TEST(Format, BoundsKeepOnePositionForTheTerminator) {
  char16_t wide[64];
  std::u16string longText(200, u'x');
  // 128 bytes are 64 CHAR16 positions, and one is kept for the terminator, which leaves 63.
  EXPECT_EQ(FormatUnicode(wide, 128, u"%s", longText.c_str()), 63u);
  EXPECT_EQ(std::u16string(wide), std::u16string(63, u'x'));

  char narrow[8];
  std::memset(narrow, '#', sizeof(narrow));
  EXPECT_EQ(FormatAscii(narrow, 0, "abc"), 0u);
  EXPECT_EQ(narrow[0], '#');  // a size of 0 writes nothing
  // A size of 1 has room for the terminator alone, so the text is empty but still terminated.
  EXPECT_EQ(FormatAscii(narrow, 1, "abc"), 0u);
  EXPECT_EQ(narrow[0], '\0');
  // The count is what was stored, not the length the full text would have had, as C's snprintf
  // would return.
  EXPECT_EQ(FormatAscii(narrow, 4, "%d", 123456), 3u);
  EXPECT_STREQ(narrow, "123");
  std::memset(narrow, '#', sizeof(narrow));
  EXPECT_EQ(FormatAscii(narrow, 3, "a\n"), 2u);  // the LF of CR LF does not fit
  EXPECT_STREQ(narrow, "a\r");
  // The byte just past the given size must keep its fill, which shows that the terminator went to
  // index 2.
  EXPECT_EQ(narrow[3], '#');
  // Padding counts against the bound like any other output: the zeros use up all four positions
  // and the digit 1 is never reached.
  EXPECT_EQ(FormatAscii(narrow, 5, "%08d", 1), 4u);
  EXPECT_STREQ(narrow, "0000");
  EXPECT_EQ(FormatUnicode(wide, 5, u"abc"), 1u);  // 5 bytes hold two characters
  EXPECT_EQ(std::u16string(wide), u"a");
  // A width far beyond the buffer fills it and stops.
  EXPECT_EQ(FormatAscii(narrow, sizeof(narrow), "%*d", static_cast<UINTN>(1) << 40, 1), 7u);
  EXPECT_STREQ(narrow, "       ");
}

// FormatUnicodeLength takes an argument list rather than the arguments themselves, so this wrapper
// builds one for each call and ends it after use.
UINTN CountUnicode(const CHAR16* format, ...) {
  VA_LIST arguments;
  VA_START(arguments, format);
  UINTN count = FormatUnicodeLength(format, arguments);
  VA_END(arguments);
  return count;
}

TEST(Format, CountOnlyModeHasNoLimit) {
  std::u16string longText(1000, u'y');
  // The sum is the long text, the dash, the three characters of "-12", and two for the line feed,
  // which counts as CR LF here too.
  EXPECT_EQ(CountUnicode(u"%s-%d\n", longText.c_str(), -12), 1000u + 1 + 3 + 2);
  EXPECT_EQ(CountUnicode(u""), 0u);
  // A huge width is counted, not produced one character at a time.
  EXPECT_EQ(CountUnicode(u"%*d", static_cast<UINTN>(1) << 50, 7), static_cast<UINTN>(1) << 50);
  // The largest UINTN as a precision must give exactly that count. One character more would wrap
  // it to 0.
  EXPECT_EQ(CountUnicode(u"%.*d", ~static_cast<UINTN>(0), 7), ~static_cast<UINTN>(0));
}

TEST(Format, InvariantViolationsAreAssertedAndProduceNothing) {
  // The catcher must exist before the first bad call, as the test reads the number of failed
  // assertions from it.
  AssertionCatcher catcher;
  support_test::SerialCapture serial;
  char narrow[8] = "keep";
  EXPECT_EQ(FormatAscii(narrow, sizeof(narrow), nullptr), 0u);
  EXPECT_EQ(FormatAscii(nullptr, 8, "x"), 0u);
  // The alignment makes bytes + 1 certain to be odd. Without it the array could itself start at an
  // odd address, and the pointer below would be a valid CHAR16 address.
  alignas(2) char bytes[16];
  FormatUnicode(reinterpret_cast<CHAR16*>(bytes + 1), 8, u"x");
  // One assertion each for the null format, the null buffer and the misaligned CHAR16 buffer.
  EXPECT_EQ(catcher.Count(), 3u);
  // A format with no terminator within the maximum string length is read no further than that.
  std::u16string unterminated(MaximumUnicodeStringLength + 16, u'x');
  EXPECT_EQ(CountUnicode(unterminated.c_str()), MaximumUnicodeStringLength);
  EXPECT_EQ(catcher.Count(), 4u);
}

TEST(Format, FormatUnicodeFromAsciiWidensEverything) {
  CHAR16 buffer[32];
  // The format and the %a argument are 8-bit while the %s argument is 16-bit, so U+00FF must
  // arrive whole. The count is 3 for "mac", 1 for "=", 2 for "05", 1 for U+00FF and 2 for CR LF.
  EXPECT_EQ(FormatUnicodeFromAscii(buffer, sizeof(buffer), "%a=%02X%s\n", "mac", 0x5, u"\u00ff"), 9u);
  EXPECT_EQ(std::u16string(buffer), u"mac=05\u00ff\r\n");
}

TEST(ValueToUnicode, FixedWidthText) {
  // A width of 0 means no limit. Otherwise the width includes the sign, so -42 in width 5 gets two
  // zeros, and text that is too long keeps its leading characters.
  struct ROW {
    UINTN Flags;
    INT64 Value;
    UINTN Width;
    const char16_t* Expected;
  } rows[] = {
      {VALUE_RADIX_HEX | VALUE_PREFIX_ZERO, 0xAB, 2, u"AB"},
      {VALUE_RADIX_HEX | VALUE_PREFIX_ZERO, 0x1F, 4, u"001F"},
      {VALUE_RADIX_HEX | VALUE_PREFIX_ZERO, 0x7, 2, u"07"},
      {VALUE_COMMA_TYPE, 1234567, 0, u"1,234,567"},
      {0, -42, 0, u"-42"},
      {VALUE_PREFIX_ZERO, -42, 5, u"-0042"},
      {VALUE_PREFIX_ZERO | VALUE_COMMA_TYPE, 1234, 8, u"1,234"},  // commas switch zero padding off
      {VALUE_PREFIX_ZERO, 5, 0, u"5"},                            // so does width 0
      {VALUE_RADIX_HEX, -1, 0, u"FFFFFFFFFFFFFFFF"},
      {VALUE_LEFT_JUSTIFY, 77, 6, u"77"},  // never space padding
      {0, 123456, 3, u"123"},             // never more than the width
      {0, INT64_MIN, 0, u"-9223372036854775808"},
  };
  for (const ROW& row : rows) {
    CHAR16 buffer[40];
    // No buffer size is passed, so the caller has to provide enough room for the text and its
    // terminator.
    UINTN count = ValueToUnicode(buffer, row.Flags, row.Value, row.Width);
    EXPECT_EQ(std::u16string(buffer), row.Expected) << "flags " << row.Flags << " value " << row.Value;
    EXPECT_EQ(count, std::u16string(row.Expected).size());
  }
}

TEST(ValueToUnicode, RejectsFlagsItDoesNotHaveAndWidthsBeyondItsScratch) {
  AssertionCatcher catcher;
  support_test::SerialCapture serial;
  CHAR16 buffer[40];
  // Three separate violations, one assertion each: commas combined with hexadecimal, an unknown
  // flag bit, and a width of 38.
  ValueToUnicode(buffer, VALUE_COMMA_TYPE | VALUE_RADIX_HEX, 1, 4);
  ValueToUnicode(buffer, 0x100, 1, 4);
  ValueToUnicode(buffer, 0, 1, 38);
  EXPECT_EQ(catcher.Count(), 3u);
}

// ---------------------------------------------------------------------------------------------------------------
// Differential run against snprintf over the conversions both have. Each way this formatter is meant to differ
// from C has a name in the table below: a generated case that meets one is left out under that name, except
// upper-case hexadecimal digits for %x, where the reference is C's %X (same padding, upper-case digits) and
// the comparison stays exact.

struct GENERATED {
  std::string Flags;
  int Width;      // -1: none
  int Precision;  // -1: none
  char Conversion;
  // Adds "L" to this formatter's format and "ll" to C's. When false, Value is cut to 32 bits
  // before both calls.
  bool Long;
  INT64 Value;
  std::string Text;

  bool Has(char flag) const { return Flags.find(flag) != std::string::npos; }
  bool Hex() const { return Conversion == 'x' || Conversion == 'X'; }
};

struct DOCUMENTED_DIFFERENCE {
  const char* Name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  bool (*Applies)(const GENERATED&);
  bool Compared;  // compared against a C conversion that shares the rule instead of being left out
};

const DOCUMENTED_DIFFERENCE Differences[] = {
    {"%X zero-pads to the width",
     [](const GENERATED& c) {
       // The case is left out only where the two really differ. With "-", "0" or a precision, both
       // sides pad %X alike, so those cases stay in the comparison.
       return c.Conversion == 'X' && c.Width >= 0 && !c.Has('-') && !c.Has('0') && c.Precision < 0;
     },
     false},
    {"+ and space prefixes apply to x and X", [](const GENERATED& c) { return c.Hex() && (c.Has('+') || c.Has(' ')); },
     false},
    {"u takes the space prefix", [](const GENERATED& c) { return c.Conversion == 'u' && c.Has(' '); }, false},
    {"%c of 0 gives a space", [](const GENERATED& c) { return c.Conversion == 'c' && c.Value == 0; }, false},
    {"precision on strings pads on the left",
     [](const GENERATED& c) { return c.Conversion == 'a' && c.Precision > static_cast<int>(c.Text.size()); }, false},
    {"hexadecimal digits are upper case for %x too", [](const GENERATED& c) { return c.Conversion == 'x'; }, true},
};

TEST(FormatDifferential, AgreesWithSnprintfOutsideTheDocumentedDifferences) {
  // A fixed seed repeats the same 20000 cases on each run, so a failure can be reproduced.
  std::mt19937_64 random(20240531);
  const INT64 interesting[] = {0, 1, -1, 7, -7, 42, 255, 4096, 65535, -65536, 999999, 1000000, INT32_MAX, INT32_MIN,
                               static_cast<INT64>(UINT32_MAX), INT64_MAX, INT64_MIN, 0x123456789ABCDEFLL};
  const INT64 characters[] = {0, 'A', 'z', '%', ' ', '7'};
  const char* texts[] = {"", "a", "abc", "Velinet"};
  const char conversions[] = {'d', 'u', 'x', 'X', 'a', 'c'};
  const char* flagSets[] = {"", "-", "+", " ", "0", "-0", "+0", "-+", " 0", "+ ", "-+0 "};
  std::map<std::string, int> met;
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    GENERATED c;
    c.Conversion = conversions[random() % std::size(conversions)];
    c.Flags = flagSets[random() % std::size(flagSets)];
    // The range is -1 to 12, with -1 for no width; the precision below runs from -1 to 10 in the
    // same way.
    c.Width = static_cast<int>(random() % 14) - 1;
    c.Precision = static_cast<int>(random() % 12) - 1;
    c.Long = (c.Conversion != 'a' && c.Conversion != 'c') && random() % 2 == 0;
    // About a third of the values are random 64-bit patterns. The rest come from the list of
    // boundaries, which random picks would hardly ever hit.
    c.Value = random() % 3 == 0 ? static_cast<INT64>(random()) : interesting[random() % std::size(interesting)];
    c.Text = texts[random() % std::size(texts)];
    if (c.Conversion == 'a' || c.Conversion == 'c') {
      // C leaves the 0 flag undefined for strings and characters (a width of 0 would read as one) and ignores
      // the sign flags.
      c.Flags = c.Has('-') ? "-" : "";
      if (c.Width == 0) c.Width = -1;
    }
    if (c.Conversion == 'c') {
      c.Precision = -1;  // C leaves a precision on %c undefined
      c.Value = characters[random() % std::size(characters)];
    }
    bool leftOut = false;
    // The loop does not stop at the first match, so a case counts under each name it meets. One
    // match that is not compared is enough to leave it out: %x with "+" is dropped, although the
    // upper-case row alone would keep it.
    for (const DOCUMENTED_DIFFERENCE& difference : Differences) {
      if (!difference.Applies(c)) continue;
      ++met[difference.Name];
      leftOut = leftOut || !difference.Compared;
    }
    if (leftOut) continue;

    std::string spec = "%" + c.Flags;
    if (c.Width >= 0) spec += std::to_string(c.Width);
    if (c.Precision >= 0) spec += "." + std::to_string(c.Precision);
    // C has no %a for text, so %s stands in; %X stands in for %x because of the upper-case digits.
    const char theirConversion = c.Conversion == 'a' ? 's' : c.Conversion == 'x' ? 'X' : c.Conversion;
    // Flags, width and precision are shared. A long %x with "-" and width 5 becomes "%-5Lx" here
    // and "%-5llX" for C.
    std::string ours = spec + (c.Long ? "L" : "") + std::string(1, c.Conversion);
    std::string theirs = spec + (c.Long ? "ll" : "") + std::string(1, theirConversion);
    // Sizes run from 1 to 40, so both 64-byte buffers are large enough. Size 0 is left out, since
    // nothing would be terminated and the string built from actual would have no end.
    size_t size = 1 + random() % 40;  // the buffer bounds are compared too
    std::vector<char> expected(64), actual(64, '#');
    UINTN count;
    if (c.Conversion == 'a') {
      std::snprintf(expected.data(), size, theirs.c_str(), c.Text.c_str());
      count = FormatAscii(actual.data(), size, ours.c_str(), c.Text.c_str());
    } else if (c.Conversion == 'c') {
      std::snprintf(expected.data(), size, theirs.c_str(), static_cast<int>(c.Value));
      // %c takes a UINTN here but an int in C, so the same value is cast differently for each
      // side.
      count = FormatAscii(actual.data(), size, ours.c_str(), static_cast<UINTN>(c.Value));
    } else if (c.Long) {
      std::snprintf(expected.data(), size, theirs.c_str(), static_cast<long long>(c.Value));
      count = FormatAscii(actual.data(), size, ours.c_str(), c.Value);
    } else {
      std::snprintf(expected.data(), size, theirs.c_str(), static_cast<int>(c.Value));
      count = FormatAscii(actual.data(), size, ours.c_str(), static_cast<INT32>(c.Value));
    }
    std::string want(expected.data());
    ASSERT_EQ(std::string(actual.data()), want) << "format \"" << ours << "\" value " << c.Value << " text \""
                                                << c.Text << "\" buffer " << size;
    // The count is checked against the length of the truncated text, because snprintf's own return
    // value would be the untruncated length.
    ASSERT_EQ(count, want.size());
    ++compared;
  }
  // Without this floor, a table row that applied too widely could leave out nearly everything and
  // the test would still pass.
  EXPECT_GT(compared, 10000);
  // Every documented difference was met, so none of them hides a gap in the generator.
  for (const DOCUMENTED_DIFFERENCE& difference : Differences) EXPECT_GT(met[difference.Name], 0) << difference.Name;
}

}  // namespace
