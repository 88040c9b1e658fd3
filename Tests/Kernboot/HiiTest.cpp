// The HII helpers over the host platform's HII database and string protocol: configuration headers and
// their matching, the browser's data, package lists, languages, and strings by id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Hii.h"
#include "Platform/Host/Text.h"
#include "Support/Hii.h"
#include "Support/Memory.h"
#include "Tests/Kernboot/KernbootFixture.h"
#include "Uefi/FormBrowser.h"

namespace {

using kernboot_test::KernbootTest;
using kernboot_test::Text;

constexpr EFI_GUID FormSetGuid = {0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};
// Names the package lists, and serves as the GUID that must not match in the header test.
constexpr EFI_GUID ListGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// The vector must already reach at + 4 bytes; nothing is grown here.
void Put32(std::vector<UINT8>& bytes, size_t at, UINT32 value) { memcpy(&bytes[at], &value, 4); }

// One string package as HiiPackageListAdd takes it: the array's length, then the package.
std::vector<UINT8> StringPackage(const std::string& language, const std::vector<std::u16string>& strings) {
  // 4 bytes of array length and 46 of fixed string package header; the language name follows with
  // its zero. The fields left at zero here are filled in at the end, when the sizes are known.
  std::vector<UINT8> package(4 + 46);
  package.insert(package.end(), language.begin(), language.end());
  package.push_back(0);
  // Counted from the package and not from the array: "en-US" gives 4 + 46 + 6 = 56 bytes so far,
  // so the header is 52.
  const UINT32 headerSize = static_cast<UINT32>(package.size() - 4);
  // A string becomes a type byte, its characters low byte first, and a two-byte zero. Ids follow
  // from position, starting at 1, so the order of the vector decides which id a test asks for.
  for (const std::u16string& text : strings) {
    package.push_back(0x14);
    for (char16_t character : text) {
      package.push_back(static_cast<UINT8>(character));
      package.push_back(static_cast<UINT8>(character >> 8));
    }
    package.push_back(0);
    package.push_back(0);
  }
  package.push_back(0);  // end block
  // The array's length includes its own 4 bytes. With "en-US" and the one string "a" that is 56 +
  // 5 + 1 = 62, and the package length below is 58.
  Put32(package, 0, static_cast<UINT32>(package.size()));
  // The package header packs the length into the low 24 bits and the type into the top 8.
  Put32(package, 4, static_cast<UINT32>(package.size() - 4) | (EFI_HII_PACKAGE_STRINGS << 24));
  // Header size and offset of the first string are the same number, as the strings follow the
  // header directly.
  Put32(package, 8, headerSize);
  Put32(package, 12, headerSize);
  return package;
}

class HiiTest : public KernbootTest {
 protected:
  host::HiiService& Hii() { return *Host().FindComponent<host::HiiService>(); }
  // Stores the characters without a closing zero: "en-US" takes 5 bytes, so the reader has to end
  // the text itself.
  void SetPlatformLanguage(const std::string& value) {
    Host().Variables().Set(u"PlatformLang", gEfiGlobalVariableGuid,
                           EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           std::vector<UINT8>(value.begin(), value.end()));
  }
  // Frees the returned string after copying it. A missing string shows as "<null>", and PoolFree
  // is then called with null.
  std::string String(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language) {
    CHAR16* text = HiiStringGet(handle, id, language);
    std::string result = Text(text);
    PoolFree(text);
    return result;
  }
};

TEST_F(HiiTest, ConfigHeaderSpellsTheGuidNameAndPathInLowerCaseHex) {
  // The GUID is spelled in memory order, so its first three fields appear low byte first:
  // 0x9b942747 becomes 4727949b. Name characters are written as numbers of four digits, high digit
  // first: 'I' becomes 0049.
  CHAR16* header = HiiBuildConfigHeader(&FormSetGuid, u"IP4_CONFIG2_IFR_NVDATA", nullptr);
  EXPECT_EQ(Text(header),
            "GUID=4727949b4e15294da436bf7100c8b53b&NAME=004900500034005f0043004f004e00460049004700320"
            "05f004900460052005f004e00560044004100540041&PATH=");
  PoolFree(header);
  // Missing parts leave their labels in place with nothing behind them.
  header = HiiBuildConfigHeader(nullptr, nullptr, nullptr);
  EXPECT_EQ(Text(header), "GUID=&NAME=&PATH=");
  PoolFree(header);

  // With a handle: its device path, end node included.
  std::vector<UINT8> path = host::DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, 0x04, "\xAB\xCD", 2).Build();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid),
                                                     EFI_NATIVE_INTERFACE, path.data()),
            EFI_SUCCESS);
  header = HiiBuildConfigHeader(&FormSetGuid, u"A", handle);
  EXPECT_EQ(Text(header), "GUID=4727949b4e15294da436bf7100c8b53b&NAME=0041&PATH=01040600abcd7fff0400");
  PoolFree(header);
  // A handle without a device path gives no header.
  EXPECT_EQ(HiiBuildConfigHeader(&FormSetGuid, u"A", ImageHandle()), nullptr);
}

TEST_F(HiiTest, ConfigHeadersMatchOnTheirGuidAndNameOnly) {
  // Carries a path and further elements after the name, which must not prevent a match.
  const CHAR16* request =
      u"GUID=4727949b4e15294da436bf7100c8b53b&NAME=0041&PATH=0104abcd&OFFSET=0&WIDTH=4";
  EXPECT_TRUE(HiiConfigHeaderMatches(request, &FormSetGuid, u"A"));
  // A null GUID or name leaves that part uncompared.
  EXPECT_TRUE(HiiConfigHeaderMatches(request, &FormSetGuid, nullptr));
  EXPECT_TRUE(HiiConfigHeaderMatches(request, nullptr, u"A"));
  // The request's name is a prefix of this one, so the whole name has to agree.
  EXPECT_FALSE(HiiConfigHeaderMatches(request, &FormSetGuid, u"AB"));
  EXPECT_FALSE(HiiConfigHeaderMatches(request, &ListGuid, u"A"));
  // The GUID is right but no name follows, which is not a match.
  EXPECT_FALSE(HiiConfigHeaderMatches(u"GUID=4727949b4e15294da436bf7100c8b53b", &FormSetGuid, u"A"));
  EXPECT_FALSE(HiiConfigHeaderMatches(u"NAME=0041&PATH=", &FormSetGuid, u"A"));
}

TEST_F(HiiTest, BestLanguageIsTheFirstSupportedEntryACandidateBegins) {
  struct PICK_CASE {
    const char* Supported;
    // Includes the null that ends the argument list of BestLanguagePick.
    std::vector<const char*> Candidates;
    const char* Best;
  };
  // "fr" picks the entry it begins. "en-GB" reaches en-US only once shortened to "en", and
  // "fr-FR-x-var" is shortened to fr-FR. Empty entries in the supported list are passed over, and
  // a candidate may itself be a list, whose first match wins.
  const PICK_CASE cases[] = {
      {"en-US;fr-FR", {"fr", nullptr}, "fr-FR"},
      {"en-US;fr-FR", {"", "de-DE", "en-GB", nullptr}, "en-US"},
      {"en-US;fr-FR", {"fr-FR-x-var;en", nullptr}, "fr-FR"},
      {";;en;fr", {"fr", nullptr}, "fr"},
      {"en-US;fr-FR", {"de", nullptr}, "<null>"},
      {"en-US;fr-FR", {"de", "en-US;fr-FR", nullptr}, "en-US"},
  };
  for (const PICK_CASE& c : cases) {
    SCOPED_TRACE(c.Supported);
    CHAR8* best = nullptr;
    // The number of variable arguments is fixed where the call is written, so each length has its
    // own call. The size counts the closing null, so a row needs two to four entries.
    switch (c.Candidates.size()) {
      case 2:
        best = BestLanguagePick(c.Supported, c.Candidates[0], c.Candidates[1]);
        break;
      case 3:
        best = BestLanguagePick(c.Supported, c.Candidates[0], c.Candidates[1], c.Candidates[2]);
        break;
      default:
        best = BestLanguagePick(c.Supported, c.Candidates[0], c.Candidates[1], c.Candidates[2], c.Candidates[3]);
        break;
    }
    EXPECT_EQ(best == nullptr ? std::string("<null>") : std::string(best), c.Best);
    // The row without a match passes null here.
    PoolFree(best);
  }
}

TEST_F(HiiTest, StringsComeInTheBestLanguage) {
  std::vector<UINT8> english = StringPackage("en-US", {u"English", u"Hello"});
  // The list of arrays ends at a null pointer, cast so that it has the same type as the arrays
  // before it.
  EFI_HII_HANDLE handle = HiiPackageListAdd(&ListGuid, ImageHandle(), english.data(), static_cast<UINT8*>(nullptr));
  ASSERT_NE(handle, nullptr);
  // No language asked, a platform language the package lacks: the package's own first language.
  SetPlatformLanguage("fr-FR");
  EXPECT_EQ(String(handle, 2, nullptr), "Hello");
  // A platform language stored without its terminator is read safely.
  SetPlatformLanguage("en-US");
  EXPECT_EQ(String(handle, 2, nullptr), "Hello");
  // "en" is no language of the package but begins en-US, so that one is used.
  EXPECT_EQ(String(handle, 1, "en"), "English");
  // The package has ids 1 and 2, so 9 finds no string.
  EXPECT_EQ(String(handle, 9, nullptr), "<null>");
  CHAR8* languages = HiiLanguagesGet(handle);
  EXPECT_STREQ(languages, "en-US");
  PoolFree(languages);
  HiiPackageListRemove(handle);
  EXPECT_EQ(Hii().PackageListCount(), 0u);
}

TEST_F(HiiTest, SetStringSkipsTheFirmwaresOwnLanguagesUnlessNamed) {
  std::vector<UINT8> english = StringPackage("en-US", {u"a", u"b", u"c"});
  // Same number of strings as the English package, so an id names one text in each language.
  std::vector<UINT8> names = StringPackage("x-UEFI-ns", {u"A", u"B", u"C"});
  EFI_HII_HANDLE handle =
      HiiPackageListAdd(&ListGuid, ImageHandle(), english.data(), names.data(), static_cast<UINT8*>(nullptr));
  ASSERT_NE(handle, nullptr);
  // Without a language the English text changes while the x-UEFI-ns text of the same id stays "C",
  // as the next two checks show. Success returns the id itself.
  EXPECT_EQ(HiiStringSet(handle, 3, u"new", nullptr), 3);
  EXPECT_EQ(String(handle, 3, "en-US"), "new");
  EXPECT_EQ(String(handle, 3, "x-UEFI-ns"), "C");
  EXPECT_EQ(HiiStringSet(handle, 3, u"NEW", "x-UEFI-ns"), 3);
  EXPECT_EQ(String(handle, 3, "x-UEFI-ns"), "NEW");
  // Id 0 adds the string and returns its id.
  EXPECT_EQ(HiiStringSet(handle, 0, u"added", nullptr), 4);
  EXPECT_EQ(String(handle, 4, "en-US"), "added");
  // A language the package lacks fails.
  EXPECT_EQ(HiiStringSet(handle, 1, u"x", "de-DE"), 0);
  HiiPackageListRemove(handle);
}

TEST_F(HiiTest, EmptyArraysRegisterNothing) {
  // The length field reads 4, which is just the field itself, so no package follows. With nothing
  // to register the call gives null and leaves no list behind.
  UINT8 empty[4] = {4, 0, 0, 0};
  EXPECT_EQ(HiiPackageListAdd(&ListGuid, ImageHandle(), empty, empty, static_cast<UINT8*>(nullptr)), nullptr);
  EXPECT_EQ(Hii().PackageListCount(), 0u);
}

// The firmware's second call fails: the buffer of the first is freed (the fixture finds no leak).
EFI_STATUS EFIAPI LanguagesThenFail(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, CHAR8* languages, UINTN* size) {
  // The null buffer marks the size query. The size reported makes the helper allocate, so the
  // error of the next call finds a buffer to free.
  if (languages == nullptr) {
    *size = 6;
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI StringThenFail(const EFI_HII_STRING_PROTOCOL*, const CHAR8*, EFI_HII_HANDLE, EFI_STRING_ID,
                                 EFI_STRING string, UINTN* size, EFI_FONT_INFO**) {
  // Same two steps for a string: a size first, then an error once the buffer exists.
  if (string == nullptr) {
    *size = 10;
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_DEVICE_ERROR;
}

// A firmware that fills the whole buffer and writes no terminator.
EFI_STATUS EFIAPI LanguagesUnterminated(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, CHAR8* languages, UINTN* size) {
  // Reports 5, the characters of "en-US" without room for a zero, so the helper must allocate more
  // than it was told.
  if (*size < 5) {
    *size = 5;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(languages, "en-US", 5);
  return EFI_SUCCESS;
}

TEST_F(HiiTest, AFailedSecondCallFreesItsBufferAndAnUnterminatedAnswerIsTerminated) {
  std::vector<UINT8> english = StringPackage("en-US", {u"a"});
  EFI_HII_HANDLE handle = HiiPackageListAdd(&ListGuid, ImageHandle(), english.data(), static_cast<UINT8*>(nullptr));
  EFI_HII_STRING_PROTOCOL* strings = Hii().String();
  // A copy of the function table, since the stubs are written into the service's own table. It is
  // put back before the package list is removed.
  const EFI_HII_STRING_PROTOCOL saved = *strings;
  strings->GetLanguages = &LanguagesThenFail;
  EXPECT_EQ(HiiLanguagesGet(handle), nullptr);
  strings->GetLanguages = &LanguagesUnterminated;
  CHAR8* languages = HiiLanguagesGet(handle);
  EXPECT_STREQ(languages, "en-US");
  PoolFree(languages);
  // String 1 exists and GetLanguages is still the stub that succeeds, so the null result comes
  // from the failing second GetString.
  strings->GetString = &StringThenFail;
  EXPECT_EQ(HiiStringGet(handle, 1, nullptr), nullptr);
  *strings = saved;
  HiiPackageListRemove(handle);
}

// The form browser's results for the varstore, and what the configuration routing was asked to turn into
// a block.
std::u16string gResults;
// False makes the callback report and copy the results without their closing zero.
bool gResultsTerminated = true;
std::u16string gResponse;

EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN* size, EFI_STRING results, BOOLEAN retrieve,
                                  const EFI_GUID*, const CHAR16*) {
  if (!retrieve) return EFI_UNSUPPORTED;
  // Success without touching the size or the buffer: the browser has nothing for this varstore.
  if (gResults.empty()) return EFI_SUCCESS;
  // Sizes here count characters, not bytes. The 25 characters used in the test need 26 with the
  // zero, so the copy below moves 52 bytes, or 50 without it.
  const UINTN needed = gResults.size() + (gResultsTerminated ? 1 : 0);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(results, gResults.data(), needed * sizeof(CHAR16));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING response, UINT8* block,
                                UINTN* size, EFI_STRING*) {
  // Copies the text up to its zero, so the helper must have terminated it even when the browser
  // did not.
  gResponse = response;
  // The marker shows that the caller's own block reached the routing; it is not parsed from the
  // response.
  if (*size > 0) block[0] = 0x5A;
  return EFI_SUCCESS;
}

EFI_FORM_BROWSER2_PROTOCOL mBrowser = {nullptr, &BrowserCallback};

TEST_F(HiiTest, BrowserDataReachesTheBlockThroughADummyHeader) {
  UINT8 block[4] = {};
  // Runs before the protocol is installed, so a missing browser gives FALSE.
  EXPECT_FALSE(HiiReadBrowserData(&FormSetGuid, u"A", sizeof(block), block));  // no browser
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&gEfiFormBrowser2ProtocolGuid),
                                                     EFI_NATIVE_INTERFACE, &mBrowser),
            EFI_SUCCESS);
  Hii().ConfigRouting()->ConfigToBlock = &ConfigToBlock;
  // The browser's results carry no header, so one is put in front for the routing. Its GUID, name
  // and path are zeros and not those the caller passed.
  const std::string dummy = "GUID=00000000000000000000000000000000&NAME=0000&PATH=00";
  // Both forms of the results must lead to the same response, with no character lost or added at
  // the end.
  for (bool terminated : {true, false}) {
    gResults = u"OFFSET=0&WIDTH=1&VALUE=5a";
    gResultsTerminated = terminated;
    EXPECT_TRUE(HiiReadBrowserData(&FormSetGuid, u"A", sizeof(block), block));
    EXPECT_EQ(host::Utf8(gResponse), dummy + "&OFFSET=0&WIDTH=1&VALUE=5a");
    EXPECT_EQ(block[0], 0x5A);
  }
  // Empty results still count as read, and the response is then the header and its separator.
  gResults.clear();
  EXPECT_TRUE(HiiReadBrowserData(&FormSetGuid, u"A", sizeof(block), block));
  EXPECT_EQ(host::Utf8(gResponse), dummy + "&");
}

}  // namespace
