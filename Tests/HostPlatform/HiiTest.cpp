// The host platform's HII: package lists kept whole and exported, and the configuration routing (blocks to
// strings and back, requests and responses routed by PATH to the driver with that device path).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Hii.h"
#include "Tests/Harness/HiiPackages.h"
#include "Tests/Harness/PlatformTest.h"
#include "Uefi/HiiConfigAccess.h"
#include "Uefi/Ifr.h"

namespace host {
namespace {

// Exercises the HII database and configuration routing through their protocol interfaces,
// comparing exact bytes, strings and Progress positions. The helpers build package bytes and
// convert between narrow and UTF-16 text, which works here because the text is ASCII. The fixtures
// build on each other: the first installs the HII service, the next gives access to the routing
// protocol, and the last installs fake drivers behind device paths. A routed request passes from
// the routing protocol to a fake driver, which calls back into the same protocol to turn its block
// into a string or a string into its block.
std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A null pointer gives an empty string. Each character is cut to its low byte, so only ASCII text
// comes through unchanged.
std::string Narrow(const CHAR16* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// Appends the value's bytes as they lie in memory, so T must be a packed, plain structure whose
// layout is the package format itself.
template <class T>
void Put(std::vector<UINT8>* bytes, const T& value) {
  const auto* at = reinterpret_cast<const UINT8*>(&value);
  bytes->insert(bytes->end(), at, at + sizeof(T));
}

// Fills in the 4-byte package header at start: the length in the low 24 bits and the type in the
// top 8. A package of 0x30 bytes and type 2 gives 0x02000030. The length counts from start to the
// current end of the vector, header included, so call this after the last byte has been appended.
void PutLength(std::vector<UINT8>* bytes, size_t start, UINT8 type) {
  UINT32 word = static_cast<UINT32>(bytes->size() - start) | static_cast<UINT32>(type) << 24;
  std::memcpy(bytes->data() + start, &word, 4);
}

// A small forms package: a form set with one form and one subtitle.
std::vector<UINT8> FormsPackage() {
  // These 4 bytes keep room for the package header, whose length is not known until the end.
  std::vector<UINT8> bytes(4, 0);
  const EFI_GUID guid = {0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};
  // The 1 in the opcode header opens a scope, here and in the form below. The subtitle has 0 there
  // and opens none. Title and help both refer to string 2, which is "Title" in the package the
  // database test builds.
  EFI_IFR_FORM_SET set = {{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), 1}, guid, 2, 2, 0};
  Put(&bytes, set);
  EFI_IFR_FORM form = {{EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), 1}, 1, 2};
  Put(&bytes, form);
  EFI_IFR_SUBTITLE subtitle = {{EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), 0}, {2, 2}, 0};
  Put(&bytes, subtitle);
  EFI_IFR_END end = {{EFI_IFR_END_OP, sizeof(EFI_IFR_END), 0}};
  // The first end closes the form and the second closes the form set. With one fewer the form set
  // would stay open.
  Put(&bytes, end);
  Put(&bytes, end);
  PutLength(&bytes, 0, EFI_HII_PACKAGE_FORMS);
  return bytes;
}

constexpr EFI_GUID ListGuid = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

class HiiDatabaseTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The base class goes first because InstallHii needs the host that it sets up.
    PlatformTest::SetUp();
    hii_ = &InstallHii(Host());
  }
  HiiService* hii_ = nullptr;
};

TEST_F(HiiDatabaseTest, KeepsEveryPackageAndExportsTheListWithItsStringsAsTheyAreNow) {
  const std::vector<UINT8> strings = HiiStringsPackage("en-US", {u"English", u"Title"});
  const std::vector<UINT8> forms = FormsPackage();
  const std::vector<UINT8> list = HiiPackageList(ListGuid, {strings, forms});
  // A made-up handle value. The test only compares it with what the database gives back later.
  EFI_HANDLE driver = reinterpret_cast<EFI_HANDLE>(0x1234);
  EFI_HII_HANDLE handle = nullptr;
  EFI_HII_DATABASE_PROTOCOL* db = hii_->Database();
  ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), driver, &handle),
            EFI_SUCCESS);

  UINTN size = 0;
  // Asking with size 0 and no buffer is the way to learn the size needed. The call fails, but it
  // fills in size.
  ASSERT_EQ(db->ExportPackageLists(db, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, list.size());
  std::vector<UINT8> exported(size);
  // One byte short must fail just as size 0 does, and must also report the full size.
  UINTN small = size - 1;
  EXPECT_EQ(db->ExportPackageLists(db, handle, &small, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported.data())),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, list.size());
  ASSERT_EQ(db->ExportPackageLists(db, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported.data())),
            EFI_SUCCESS);
  EXPECT_EQ(exported, list);

  // A changed string is exported as it is now; the forms package stays byte for byte.
  EFI_HII_STRING_PROTOCOL* string = hii_->String();
  CHAR16 longer[] = u"A longer title";
  // String ids start at 1, so id 2 is "Title".
  ASSERT_EQ(string->SetString(string, handle, 2, "en-US", longer, nullptr), EFI_SUCCESS);
  // The expected list is built afresh with the new text. The longer string changes the lengths in
  // both the strings package and the list header, so patching the old bytes would not be enough.
  std::vector<UINT8> expected = HiiPackageList(ListGuid, {HiiStringsPackage("en-US", {u"English", longer}), forms});
  size = 0;
  ASSERT_EQ(db->ExportPackageLists(db, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  exported.assign(size, 0);
  ASSERT_EQ(db->ExportPackageLists(db, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported.data())),
            EFI_SUCCESS);
  EXPECT_EQ(exported, expected);

  // Listed by the forms type, and its driver handle given back.
  EFI_HII_HANDLE found[2] = {};
  // The length is in bytes, not in handles: room for two goes in, and the size of one comes out.
  UINTN length = sizeof(found);
  ASSERT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &length, found), EFI_SUCCESS);
  EXPECT_EQ(length, sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(found[0], handle);
  length = sizeof(found);
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FONTS, nullptr, &length, found), EFI_NOT_FOUND);
  EFI_HANDLE owner = nullptr;
  ASSERT_EQ(db->GetPackageListHandle(db, handle, &owner), EFI_SUCCESS);
  EXPECT_EQ(owner, driver);

  // No handle: every list back to back; a removed list is gone.
  EFI_HII_HANDLE second = nullptr;
  // The same bytes, GUID included, are registered a second time and must give a separate list.
  ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr, &second),
            EFI_SUCCESS);
  size = 0;
  ASSERT_EQ(db->ExportPackageLists(db, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // The first list now carries the longer title and the second the original one, so the sum uses
  // expected for one and list for the other.
  EXPECT_EQ(size, expected.size() + list.size());
  ASSERT_EQ(db->RemovePackageList(db, second), EFI_SUCCESS);
  size = 0;
  EXPECT_EQ(db->ExportPackageLists(db, second, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(db->ExportPackageLists(db, handle, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(db->RemovePackageList(db, handle), EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------------------
// Blocks and strings.

constexpr const char* Header = "GUID=4727949b4e15294da436bf7100c8b53b&NAME=0041&PATH=7fff0400";

class ConfigStringTest : public HiiDatabaseTest {
 protected:
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing() { return hii_->ConfigRouting(); }
};

TEST_F(ConfigStringTest, BlockToConfigWritesEachFieldLastByteFirstInLowerCase) {
  // Numbers in the strings run from the last byte to the first. Bytes 34 12 at offset 2 read as
  // 1234, and 'A', 0, 'B', 0 at offset 4 read as 00420041.
  const UINT8 block[8] = {0x01, 0xAB, 0x34, 0x12, 'A', 0, 'B', 0};
  struct CASE {
    std::string Body;
    UINTN BlockSize;
    EFI_STATUS Status;
    std::string Result;   // after the header, on success
    // The offset 17 in the cases is the length of "&OFFSET=0&WIDTH=1", so Progress points to the
    // '&' that follows the last good element.
    size_t ProgressAt;    // on failure: the offset of Progress after the header (npos: the start)
  };
  const size_t Start = std::string::npos;
  // Two kinds of refusal are kept apart. Offset 7 with width 2 ends at 9, past a block of 8, and
  // gives EFI_DEVICE_ERROR. Offset ffffffffffffffff with width 2 would wrap round to 1, and an
  // offset of 17 digits does not fit 64 bits, so both count as malformed and give
  // EFI_INVALID_PARAMETER.
  const std::vector<CASE> cases = {
      {"", 8, EFI_SUCCESS, "", 0},
      {"&OFFSET=0&WIDTH=1", 8, EFI_SUCCESS, "&OFFSET=0&WIDTH=1&VALUE=01", 0},
      {"&OFFSET=2&WIDTH=2", 8, EFI_SUCCESS, "&OFFSET=2&WIDTH=2&VALUE=1234", 0},
      {"&OFFSET=0&WIDTH=2&OFFSET=4&WIDTH=0000000000000004", 8, EFI_SUCCESS,
       "&OFFSET=0&WIDTH=2&VALUE=ab01&OFFSET=4&WIDTH=0000000000000004&VALUE=00420041", 0},
      {"&OFFSET=0&WIDTH=000000000000000A", 16, EFI_SUCCESS, "", 0},  // checked below by its length only
      // A width that reaches past the block's end is refused at its element, whatever the block holds.
      {"&OFFSET=0&WIDTH=1&OFFSET=7&WIDTH=2", 8, EFI_DEVICE_ERROR, "", 17},
      {"&OFFSET=9&WIDTH=1", 8, EFI_DEVICE_ERROR, "", 0},
      {"&OFFSET=ffffffffffffffff&WIDTH=2", 8, EFI_INVALID_PARAMETER, "", 0},
      {"&OFFSET=10000000000000000&WIDTH=1", 8, EFI_INVALID_PARAMETER, "", 0},
      {"&OFFSET=0&WIDTH=0", 8, EFI_INVALID_PARAMETER, "", 0},
      {"&OFFSET=0", 8, EFI_INVALID_PARAMETER, "", 0},
      {"&OFFSET=0&WIDTH=1&", 8, EFI_INVALID_PARAMETER, "", 17},
      {"&OFFSET=0&WIDTH=1x", 8, EFI_INVALID_PARAMETER, "", 0},
      {"&OFFSET=&WIDTH=1", 8, EFI_INVALID_PARAMETER, "", 0},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Body);
    std::u16string request = U16(Header + test.Body);
    std::vector<UINT8> bigger(16, 0x5A);
    const UINT8* data = test.BlockSize == 16 ? bigger.data() : block;
    // Starts as a non-null value so that the null check after a failure proves the call cleared
    // it.
    EFI_STRING config = reinterpret_cast<EFI_STRING>(1);
    EFI_STRING progress = nullptr;
    EFI_STATUS status = Routing()->BlockToConfig(Routing(), request.data(), data, test.BlockSize, &config, &progress);
    ASSERT_EQ(status, test.Status);
    if (status == EFI_SUCCESS) {
      // On success Progress points to the terminating null of the request.
      EXPECT_EQ(progress, request.data() + request.size());
      if (test.BlockSize == 16) {
        // Width A is ten bytes, so the value has ten times 5a. The digit comes back as a small a
        // although the request had a capital one.
        EXPECT_EQ(Narrow(config), std::string(Header) + "&OFFSET=0&WIDTH=000000000000000a&VALUE=5a5a5a5a5a5a5a5a5a5a");
      } else {
        EXPECT_EQ(Narrow(config), std::string(Header) + test.Result);
      }
      // The result string is pool memory that belongs to the caller.
      BootServices()->FreePool(config);
    } else {
      EXPECT_EQ(config, nullptr);
      EXPECT_EQ(progress, request.data() + (test.ProgressAt == Start ? 0 : std::strlen(Header) + test.ProgressAt));
    }
  }
}

TEST_F(ConfigStringTest, HeadersThatAreNotOneAreRefusedAtTheStart) {
  const std::vector<std::string> headers = {
      "",
      "NAME=00&PATH=00&OFFSET=0&WIDTH=1",
      "GUID=12&NAME=&PATH=&OFFSET=0&WIDTH=1",                                      // a GUID of 1 byte
      "GUID=&NAME=004&PATH=&OFFSET=0&WIDTH=1",                                     // half a character
      "GUID=&NAME=&PATH=7&OFFSET=0&WIDTH=1",                                       // half a byte
      "GUID=&NAME=&PATH=7fff0400x",                                                // not a hexadecimal digit
      "GUID=&PATH=7fff0400&NAME=&OFFSET=0&WIDTH=1",                                // out of order
  };
  UINT8 block[4] = {};
  for (const std::string& text : headers) {
    SCOPED_TRACE(text);
    std::u16string request = U16(text);
    EFI_STRING config = nullptr;
    EFI_STRING progress = nullptr;
    EXPECT_EQ(Routing()->BlockToConfig(Routing(), request.data(), block, 4, &config, &progress), EFI_INVALID_PARAMETER);
    EXPECT_EQ(progress, request.data());
    // The same bad header is tried in the other direction. The added VALUE makes the text a
    // response, so that the header is what gets refused.
    std::u16string response = U16(text + "&VALUE=00");
    UINTN size = 4;
    EXPECT_EQ(Routing()->ConfigToBlock(Routing(), response.data(), block, &size, &progress), EFI_INVALID_PARAMETER);
    EXPECT_EQ(progress, response.data());
  }
  // Empty GUID, NAME and PATH parts make a header (the form browser's dummy one is another).
  std::u16string bare = u"GUID=&NAME=&PATH=&OFFSET=0&WIDTH=1";
  EFI_STRING config = nullptr;
  EFI_STRING progress = nullptr;
  ASSERT_EQ(Routing()->BlockToConfig(Routing(), bare.data(), block, 4, &config, &progress), EFI_SUCCESS);
  BootServices()->FreePool(config);
  // The request, the block and the result pointer are each left out in turn while the other
  // arguments stay valid.
  EXPECT_EQ(Routing()->BlockToConfig(Routing(), nullptr, block, 4, &config, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing()->BlockToConfig(Routing(), bare.data(), nullptr, 4, &config, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing()->BlockToConfig(Routing(), bare.data(), block, 4, nullptr, &progress), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigStringTest, ConfigToBlockChecksTheWholeResponseBeforeWritingAndAnswersTheSizeItNeeds) {
  struct CASE {
    std::string Body;
    // The size goes in as the room in the block and comes out as SizeAfter. It changes only when
    // the block is too small.
    UINTN BlockSize;
    EFI_STATUS Status;
    UINTN SizeAfter;
    std::vector<UINT8> Block;  // after the call, from a block of 0xEE
    size_t ProgressAt;         // on a refusal: Progress's offset after the header
  };
  // Offset 3 with width 3 ends at 6, so 6 is the size reported for a block of 4. The offset 26 is
  // the length of "&OFFSET=0&WIDTH=1&VALUE=01", the good element before the bad one. VALUE=123 is
  // refused because three digits do not fit a width of one byte, while ABC fits a width of 4 and
  // is filled up with zeros.
  const std::vector<CASE> cases = {
      {"&OFFSET=0&WIDTH=1&VALUE=7f", 4, EFI_SUCCESS, 4, {0x7F, 0xEE, 0xEE, 0xEE}, 0},
      {"&OFFSET=1&WIDTH=2&VALUE=1234", 4, EFI_SUCCESS, 4, {0xEE, 0x34, 0x12, 0xEE}, 0},
      {"&OFFSET=0&WIDTH=4&VALUE=ABC", 4, EFI_SUCCESS, 4, {0xBC, 0x0A, 0x00, 0x00}, 0},  // missing high digits: 0
      {"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=3&WIDTH=1&VALUE=02", 4, EFI_SUCCESS, 4, {0x01, 0xEE, 0xEE, 0x02}, 0},
      {"", 0, EFI_SUCCESS, 0, {0xEE, 0xEE, 0xEE, 0xEE}, 0},
      // Past the block: the size needed, and not a byte written (the first element fits, yet stays out).
      {"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=3&WIDTH=3&VALUE=020202", 4, EFI_BUFFER_TOO_SMALL, 6,
       {0xEE, 0xEE, 0xEE, 0xEE}, 0},
      {"&OFFSET=0&WIDTH=2&VALUE=0102", 0, EFI_BUFFER_TOO_SMALL, 2, {0xEE, 0xEE, 0xEE, 0xEE}, 0},
      // Malformed: refused at the element, nothing written.
      {"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=1&WIDTH=1&VALUE=123", 4, EFI_INVALID_PARAMETER, 4, {0xEE, 0xEE, 0xEE, 0xEE},
       26},
      {"&OFFSET=0&WIDTH=1&VALUE=", 4, EFI_INVALID_PARAMETER, 4, {0xEE, 0xEE, 0xEE, 0xEE}, 0},
      {"&OFFSET=0&WIDTH=1", 4, EFI_INVALID_PARAMETER, 4, {0xEE, 0xEE, 0xEE, 0xEE}, 0},
      {"&OFFSET=0&WIDTH=0&VALUE=0", 4, EFI_INVALID_PARAMETER, 4, {0xEE, 0xEE, 0xEE, 0xEE}, 0},
      {"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=0", 4, EFI_INVALID_PARAMETER, 4, {0xEE, 0xEE, 0xEE, 0xEE}, 0},
      {"&OFFSET=0&WIDTH=1&VALUE=01&Name=1", 4, EFI_INVALID_PARAMETER, 4, {0xEE, 0xEE, 0xEE, 0xEE}, 26},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Body);
    std::u16string response = U16(Header + test.Body);
    // The fill value 0xEE shows up any byte written by a call that should have left the block
    // alone.
    std::vector<UINT8> block(4, 0xEE);
    UINTN size = test.BlockSize;
    EFI_STRING progress = nullptr;
    ASSERT_EQ(Routing()->ConfigToBlock(Routing(), response.data(), block.data(), &size, &progress), test.Status);
    EXPECT_EQ(size, test.SizeAfter);
    EXPECT_EQ(block, test.Block);
    // For EFI_BUFFER_TOO_SMALL only the size and the block are checked, not Progress.
    if (test.Status == EFI_SUCCESS) {
      EXPECT_EQ(progress, response.data() + response.size());
    } else if (test.Status == EFI_INVALID_PARAMETER) {
      EXPECT_EQ(progress, response.data() + std::strlen(Header) + test.ProgressAt);
    }
  }
  std::u16string response = U16(std::string(Header) + "&OFFSET=0&WIDTH=1&VALUE=01");
  UINTN size = 1;
  EFI_STRING progress = nullptr;
  // A size of 1 with no block is refused as a bad argument, and so is a call with no size pointer.
  EXPECT_EQ(Routing()->ConfigToBlock(Routing(), response.data(), nullptr, &size, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing()->ConfigToBlock(Routing(), response.data(), nullptr, nullptr, &progress), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigStringTest, BlockToConfigAndBackGiveTheSameBlock) {
  std::vector<UINT8> block(608);
  // Stepping by 7 modulo 256 repeats only after 256 bytes, so neighbouring bytes differ and a
  // reversed or shifted copy would not compare equal.
  for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<UINT8>(index * 7 + 3);
  // The width 0260 is hexadecimal for 608, the size of the block, and the two must change
  // together.
  std::u16string request = U16(std::string(Header) + "&OFFSET=0&WIDTH=0000000000000260");
  EFI_STRING config = nullptr;
  EFI_STRING progress = nullptr;
  ASSERT_EQ(Routing()->BlockToConfig(Routing(), request.data(), block.data(), block.size(), &config, &progress),
            EFI_SUCCESS);
  std::vector<UINT8> back(608, 0);
  UINTN size = 0;
  // The first call has no room and only reports 608 in size. The second call uses that value as
  // its input.
  ASSERT_EQ(Routing()->ConfigToBlock(Routing(), config, back.data(), &size, &progress), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 608u);
  ASSERT_EQ(Routing()->ConfigToBlock(Routing(), config, back.data(), &size, &progress), EFI_SUCCESS);
  EXPECT_EQ(back, block);
  BootServices()->FreePool(config);
}

// ---------------------------------------------------------------------------------------------------------------
// Routing to drivers.

std::string HexNumber(size_t value) {
  // Writes lower-case digits without a 0x prefix, the form a WIDTH takes: 64 gives "40".
  char text[32];
  std::snprintf(text, sizeof(text), "%zx", value);
  return text;
}

// A driver's configuration: a block of its own behind a device path, exchanged through the platform's
// routing as a driver does.
struct FAKE_DRIVER {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;  // first: the record is recovered from it
  std::vector<UINT8> Block;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing;
  EFI_BOOT_SERVICES* Bs;
  // The GUID, NAME and PATH part that addresses this driver. Tests put it in front of their
  // elements, and Extract uses it to build a request for the whole block.
  std::u16string Header;
  int Routed = 0;

  // The cast is right only while Access is the first member, since the address of the protocol is
  // then also the address of the record.
  static FAKE_DRIVER* From(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
    return reinterpret_cast<FAKE_DRIVER*>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(This));
  }
  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Request,
                                   EFI_STRING* Progress, EFI_STRING* Results) {
    FAKE_DRIVER* driver = From(This);
    // A request for the whole block, used when the caller names no element. A block of 4 bytes
    // adds "&OFFSET=0&WIDTH=4" to the header.
    std::u16string whole = driver->Header + u"&OFFSET=0&WIDTH=" + U16(HexNumber(driver->Block.size()));
    const CHAR16* request = Request;
    if (request == nullptr || std::u16string(request).find(u"OFFSET") == std::u16string::npos) request = whole.c_str();
    // Progress goes into a local first because it may point into whole, which is gone after the
    // return. The caller's pointer gets this place only if the caller's own request was used, and
    // otherwise the start of that request.
    EFI_STRING progress = nullptr;
    EFI_STATUS status = driver->Routing->BlockToConfig(driver->Routing, const_cast<CHAR16*>(request),
                                                       driver->Block.data(), driver->Block.size(), Results, &progress);
    *Progress = request == Request ? progress : Request;
    return status;
  }
  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Configuration,
                                 EFI_STRING* Progress) {
    FAKE_DRIVER* driver = From(This);
    // A local copy, because ConfigToBlock overwrites the size with the one it needs when the block
    // is too small. The block itself keeps its length.
    UINTN size = driver->Block.size();
    ++driver->Routed;
    return driver->Routing->ConfigToBlock(driver->Routing, Configuration, driver->Block.data(), &size, Progress);
  }
  static EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                                    EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST*) {
    return EFI_UNSUPPORTED;
  }
};

// Writes bytes in memory order, high digit first, as PATH needs them: 7f ff 04 00 gives
// "7fff0400". A VALUE runs the other way, from the last byte to the first.
std::string HexOf(const std::vector<UINT8>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (UINT8 byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  return text;
}

class ConfigRoutingTest : public ConfigStringTest {
 protected:
  // A driver on a handle of its own with a vendor-node path numbered n.
  FAKE_DRIVER& AddDriver(UINT8 n, size_t blockSize) {
    // Allocated on its own so that the installed Access pointer and the returned reference stay
    // valid when more drivers are added.
    auto driver = std::make_unique<FAKE_DRIVER>();
    driver->Access = {&FAKE_DRIVER::Extract, &FAKE_DRIVER::Route, &FAKE_DRIVER::Callback};
    // Each byte holds the driver's number, so a VALUE tells which driver it came from: 0101 is
    // driver 1 and 0202 is driver 2.
    driver->Block.assign(blockSize, n);
    driver->Routing = Routing();
    driver->Bs = BootServices();
    // The number n goes into the vendor GUID and makes each path different. The path bytes have to
    // stay alive while installed, and paths_ keeps them. When the outer vector grows, the inner
    // ones are moved and their data stays where it is.
    paths_.push_back(DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, EFI_GUID{0x5a5a0000u + n, 1, 2, {3, 4, 5, 6, 7, 8, 9, n}}).Build());
    // GUID and NAME are the same for each driver, so only PATH can decide where a string is
    // routed.
    driver->Header = U16("GUID=00112233445566778899aabbccddeeff&NAME=0042&PATH=" + HexOf(paths_.back()));
    EFI_HANDLE handle = nullptr;
    // The null handle asks for a new one, and both protocols go on it together, so that the driver
    // can be found by its device path.
    EXPECT_EQ(BootServices()->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid,
                                                                paths_.back().data(), &gEfiHiiConfigAccessProtocolGuid,
                                                                &driver->Access, nullptr),
              EFI_SUCCESS);
    handles_.push_back(handle);
    drivers_.push_back(std::move(driver));
    return *drivers_.back();
  }

  void TearDown() override {
    // Uninstalling needs the very pointers that were installed. It runs before the base class
    // tears down, while the drivers and paths still exist.
    for (size_t index = 0; index < handles_.size(); ++index) {
      EXPECT_EQ(BootServices()->UninstallMultipleProtocolInterfaces(handles_[index], &gEfiDevicePathProtocolGuid,
                                                                    paths_[index].data(),
                                                                    &gEfiHiiConfigAccessProtocolGuid,
                                                                    &drivers_[index]->Access, nullptr),
                EFI_SUCCESS);
    }
    ConfigStringTest::TearDown();
  }

  // The three vectors run in step: one index means the same driver in each of them.
  std::vector<std::unique_ptr<FAKE_DRIVER>> drivers_;
  std::vector<std::vector<UINT8>> paths_;
  std::vector<EFI_HANDLE> handles_;
};

TEST_F(ConfigRoutingTest, RequestsAndResponsesReachTheDriverWhosePathTheyName) {
  FAKE_DRIVER& first = AddDriver(1, 4);
  FAKE_DRIVER& second = AddDriver(2, 2);

  // One request to each driver, in one multi-request: the results joined by '&', in order.
  std::u16string request = first.Header + u"&OFFSET=1&WIDTH=2&" + second.Header;
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  ASSERT_EQ(Routing()->ExtractConfig(Routing(), request.data(), &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, request.data() + request.size());
  EXPECT_EQ(std::u16string(results),
            first.Header + u"&OFFSET=1&WIDTH=2&VALUE=0101&" + second.Header + u"&OFFSET=0&WIDTH=2&VALUE=0202");
  BootServices()->FreePool(results);

  // A response changes exactly the bytes it names, in the driver it names.
  std::u16string response = second.Header + u"&OFFSET=1&WIDTH=1&VALUE=9c";
  ASSERT_EQ(Routing()->RouteConfig(Routing(), response.data(), &progress), EFI_SUCCESS);
  EXPECT_EQ(progress, response.data() + response.size());
  // Only byte 1 changes and byte 0 keeps its 02. The export below therefore shows 9c02, last byte
  // first.
  EXPECT_EQ(second.Block, (std::vector<UINT8>{0x02, 0x9C}));
  EXPECT_EQ(first.Block, (std::vector<UINT8>{1, 1, 1, 1}));

  // ExportConfig: every driver's whole configuration.
  ASSERT_EQ(Routing()->ExportConfig(Routing(), &results), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(results), first.Header + u"&OFFSET=0&WIDTH=4&VALUE=01010101&" + second.Header +
                                         u"&OFFSET=0&WIDTH=2&VALUE=9c02");
  BootServices()->FreePool(results);

  // A path nobody has: EFI_NOT_FOUND at that configuration's GUID; the first one was already routed.
  std::u16string nobody = first.Header + u"&OFFSET=0&WIDTH=1&VALUE=55&" +
                          U16("GUID=00112233445566778899aabbccddeeff&NAME=0042&PATH=7fff0400") +
                          u"&OFFSET=0&WIDTH=1&VALUE=66";
  EXPECT_EQ(Routing()->RouteConfig(Routing(), nobody.data(), &progress), EFI_NOT_FOUND);
  // The 27 is the length of "&OFFSET=0&WIDTH=1&VALUE=55&", so Progress lands on the G of the
  // second GUID, past the joining '&'.
  EXPECT_EQ(progress, nobody.data() + first.Header.size() + 27);
  // Routing goes from one configuration to the next without undoing anything, so the first driver
  // keeps its 55 although the call as a whole failed.
  EXPECT_EQ(first.Block[0], 0x55);

  // A driver's own refusal keeps its progress, as a place in the caller's string.
  std::u16string past = second.Header + u"&OFFSET=1&WIDTH=4&VALUE=01";
  EXPECT_EQ(Routing()->RouteConfig(Routing(), past.data(), &progress), EFI_BUFFER_TOO_SMALL);
  // A PATH of two bytes is shorter than the 4-byte header of a device path node, so it is
  // malformed, which is a different answer from a path that no driver has.
  std::u16string badPath = U16("GUID=00112233445566778899aabbccddeeff&NAME=0042&PATH=0101") + u"&OFFSET=0&WIDTH=1";
  EXPECT_EQ(Routing()->ExtractConfig(Routing(), badPath.data(), &progress, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, badPath.data());
  EXPECT_EQ(results, nullptr);
  std::u16string notConfig = u"OFFSET=0&WIDTH=1";
  EXPECT_EQ(Routing()->RouteConfig(Routing(), notConfig.data(), &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing()->ExtractConfig(Routing(), nullptr, &progress, &results), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigRoutingTest, EveryAllocationFailureIsReportedAndLeavesNothingAllocated) {
  FAKE_DRIVER& first = AddDriver(1, 64);
  FAKE_DRIVER& second = AddDriver(2, 8);
  // The first driver is asked without elements and the second with one, so the sweep covers both
  // ways through Extract.
  std::u16string request = first.Header + u"&" + second.Header + u"&OFFSET=0&WIDTH=8";
  std::u16string response = first.Header + u"&OFFSET=2&WIDTH=2&VALUE=abcd&" + second.Header + u"&OFFSET=0&WIDTH=1&VALUE=ef";
  // Taken after the drivers are installed, so that only what the routing calls leave behind can
  // change the count.
  const size_t poolBefore = Host().Memory().LivePool().size();
  int swept = 0;
  // Each round makes the n-th allocation fail. The loop has no condition because it ends by
  // itself: once n is larger than the number of allocations the call makes, nothing fails and the
  // call must succeed.
  for (UINT64 n = 1;; ++n) {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_STRING results = nullptr;
    EFI_STRING progress = nullptr;
    const bool failed = FailAllocationDuring(n, [&] {
      status = Routing()->ExtractConfig(Routing(), request.data(), &progress, &results);
    });
    if (!failed) {
      ASSERT_EQ(status, EFI_SUCCESS);
      // The successful result is freed so that the pool is back at poolBefore for the sweeps that
      // follow.
      BootServices()->FreePool(results);
      break;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << n;
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(Host().Memory().LivePool().size(), poolBefore) << "allocation " << n;
    ++swept;
  }
  for (UINT64 n = 1;; ++n) {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_STRING progress = nullptr;
    // A failed round may already have changed the first driver. Repeating it is harmless because
    // the response writes the same bytes each time.
    const bool failed = FailAllocationDuring(n, [&] { status = Routing()->RouteConfig(Routing(), response.data(), &progress); });
    if (!failed) {
      ASSERT_EQ(status, EFI_SUCCESS);
      break;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << n;
    EXPECT_EQ(Host().Memory().LivePool().size(), poolBefore) << "allocation " << n;
    ++swept;
  }
  // The third sweep does the same for the export, which gets no request and builds its string from
  // both drivers.
  for (UINT64 n = 1;; ++n) {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_STRING results = nullptr;
    const bool failed = FailAllocationDuring(n, [&] { status = Routing()->ExportConfig(Routing(), &results); });
    if (!failed) {
      ASSERT_EQ(status, EFI_SUCCESS);
      BootServices()->FreePool(results);
      break;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << n;
    EXPECT_EQ(Host().Memory().LivePool().size(), poolBefore) << "allocation " << n;
    ++swept;
  }
  // Guards against sweeps that end at once because no failure was ever injected. The three
  // together must have hit at least 7 allocations.
  EXPECT_GT(swept, 6);
  // The round without a failure must really have written, and ef comes from the last element of
  // the response.
  EXPECT_EQ(second.Block[0], 0xEF);
}

}  // namespace
}  // namespace host
