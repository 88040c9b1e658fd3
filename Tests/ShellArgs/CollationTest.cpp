// The host platform's unicode collation, which the shell library compares flags with: the slots beside
// StriColl (wildcard matching, case conversion, FAT names), each as a table of inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Tests/Harness/PlatformTest.h"
#include "Platform/Host/Text.h"
#include "Platform/Host/UnicodeCollation.h"

namespace {

// SetUp puts the collation on a fresh host and keeps its protocol pointer, so the tests call the
// slots directly. The base SetUp comes first because the installation needs Host().
class CollationTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    collation_ = host::InstallUnicodeCollation(Host()).Protocol();
  }
  EFI_UNICODE_COLLATION_PROTOCOL* collation_ = nullptr;
};

TEST_F(CollationTest, IsFoundAsVersionTwoWithItsLanguage) {
  VOID* found = nullptr;
  ASSERT_EQ(BootServices()->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, collation_);
  EXPECT_STREQ(collation_->SupportedLanguages, "en");
}

TEST_F(CollationTest, StriCollOrdersWithoutRegardToCase) {
  struct CASE {
    std::u16string Left, Right;
    int Sign;
  };
  // U+00F7 and U+00D7 lie 0x20 apart, just like a letter and its capital, but they are signs and
  // must not fold: 0xF7 stays above 0xD7, hence 1.
  const CASE cases[] = {
      {u"-d", u"-D", 0},        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0}, {u"abc", u"abd", -1},
      {u"abc", u"ab", 1},       {u"", u"", 0},                           {u"\u00f7", u"\u00d7", 1},
  };
  for (const CASE& row : cases) {
    // The slots take mutable pointers and the rows are const, so each call gets copies.
    std::u16string left = row.Left, right = row.Right;
    INTN result = collation_->StriColl(collation_, left.data(), right.data());
    // Only the sign of the result is compared, so the table does not depend on its magnitude.
    int sign = result < 0 ? -1 : (result > 0 ? 1 : 0);
    EXPECT_EQ(sign, row.Sign) << host::Utf8(row.Left) << " vs " << host::Utf8(row.Right);
  }
}

TEST_F(CollationTest, MetaiMatchTakesStarsQuestionMarksAndSets) {
  struct CASE {
    std::u16string String, Pattern;
    bool Match;
  };
  // Sets ignore case too: "[a-h]mage" fails on "Image" because i lies just past h, while
  // "[hi]mage" accepts it.
  const CASE cases[] = {
      {u"Image", u"image", true},      {u"Image", u"I*", true},        {u"Image", u"*GE", true},
      {u"Image", u"*x*", false},       {u"Image", u"Im?ge", true},     {u"Imge", u"Im?ge", false},
      {u"Image", u"[hi]mage", true},   {u"Image", u"[a-h]mage", false}, {u"kernel.efi", u"*.[d-f]fi", true},
      {u"", u"*", true},               {u"", u"?", false},             {u"a", u"", false},
      {u"abc", u"a*b*c*", true},
  };
  for (const CASE& row : cases) {
    std::u16string string = row.String, pattern = row.Pattern;
    EXPECT_EQ(collation_->MetaiMatch(collation_, string.data(), pattern.data()) != FALSE, row.Match)
        << host::Utf8(row.String) << " against " << host::Utf8(row.Pattern);
  }
}

TEST_F(CollationTest, CaseConversionCoversLatinOneButNotItsSigns) {
  std::u16string text = u"Ab\u00e9\u00c9\u00f7\u00d7z1";
  collation_->StrUpr(collation_, text.data());
  EXPECT_EQ(text, u"AB\u00c9\u00c9\u00f7\u00d7Z1");
  // Upper-casing has already merged both accented letters, so lower-casing gives two small ones
  // and not the mix the text began with.
  collation_->StrLwr(collation_, text.data());
  EXPECT_EQ(text, u"ab\u00e9\u00e9\u00f7\u00d7z1");
}

TEST_F(CollationTest, FatNamesConvertBothWays) {
  // FAT bytes to a string: stops at the size or at a NUL, and always terminates.
  CHAR8 fat[] = {'K', 'E', 'R', 'N', 'E', 'L', '\0', 'X'};
  CHAR16 string[16];
  // Size 4 ends the copy before the NUL is reached; the full size of 8 below ends at the NUL at
  // index 6, leaving out the X.
  collation_->FatToStr(collation_, 4, fat, string);
  EXPECT_EQ(host::Utf8(string), "KERN");
  collation_->FatToStr(collation_, sizeof(fat), fat, string);
  EXPECT_EQ(host::Utf8(string), "KERNEL");

  struct CASE {
    std::u16string String;
    UINTN FatSize;
    std::string Fat;
    bool Lossy;
  };
  // Dropping the space or the dot is not lossy, nor is cutting at FatSize. Replacing a character
  // with '_' is, as for '+' and for U+0101, which does not fit in a byte.
  const CASE cases[] = {
      {u"image.efi", 11, "IMAGEEFI", false},
      {u"a b+c", 11, "AB_C", true},
      {u"longername", 4, "LONG", false},
      {u"\u00e9t\u00e9", 11, "\xc9T\xc9", false},
      {u"\u0101x", 11, "_X", true},
  };
  for (const CASE& row : cases) {
    std::u16string input = row.String;
    CHAR8 out[16];
    // The zeroed buffer is longer than the largest FatSize, so the result reads as a terminated
    // string even if StrToFat adds no NUL.
    std::memset(out, 0, sizeof(out));
    bool lossy = collation_->StrToFat(collation_, input.data(), row.FatSize, out) != FALSE;
    EXPECT_EQ(std::string(out), row.Fat) << host::Utf8(row.String);
    EXPECT_EQ(lossy, row.Lossy) << host::Utf8(row.String);
  }
}

}  // namespace
