// The configuration form: its package bytes against a hand-built form, the form's handle and strings, the
// form read and submitted through configuration strings, each field's check with its pop-up, the text
// parsers, and allocation failures everywhere on the way.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Host/Hii.h"
#include "Support/DevicePath.h"
#include "Tests/Velinet/Config2Fixture.h"
#include "Tests/Velinet/FormHii.h"
#include "Uefi/DevicePath.h"
#include "Velinet/Form/Form.h"
#include "Velinet/Form/FormPackage.h"
#include "Velinet/Form/FormText.h"

namespace velinet_test {
namespace {

using form_test::Text;

// ---------------------------------------------------------------------------------------------------------------
// The package bytes, written out by hand from the form's description.

void Le16(std::vector<UINT8>& out, UINT16 value) {
  // Low byte first, as the package format stores its 16-bit numbers: 0x0260 becomes 60 02.
  out.push_back(value & 0xFF);
  out.push_back(value >> 8);
}

// The list holds int so that an int variable, such as max in the string questions below, can stand
// between braces without a narrowing error; each value is then cut to its low byte.
void Bytes(std::vector<UINT8>& out, std::initializer_list<int> bytes) {
  for (int byte : bytes) out.push_back(static_cast<UINT8>(byte));
}

// 9B942747-154E-4D29-A436-BF7100C8B53B in memory order.
constexpr std::initializer_list<int> FormSetGuidBytes = {0x47, 0x27, 0x94, 0x9b, 0x4e, 0x15, 0x29, 0x4d,
                                                         0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b};
// 93039971-8545-4B04-B45E-32EB8326040E.
constexpr std::initializer_list<int> SetupClassGuidBytes = {0x71, 0x99, 0x03, 0x93, 0x45, 0x85, 0x04, 0x4b,
                                                            0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e};

// Copies the 16 bytes as they lie in memory. On a little-endian host the first three fields of a
// GUID therefore appear byte-reversed against its written form, as in the two tables above.
void Guid(std::vector<UINT8>& out, const EFI_GUID& guid) {
  const auto* bytes = reinterpret_cast<const UINT8*>(&guid);
  out.insert(out.end(), bytes, bytes + 16);
}

// A question header: prompt, help, id, varstore, offset, flags (callback).
void QuestionHeader(std::vector<UINT8>& out, int prompt, int help, int id, int varstore, int offset) {
  // Five 16-bit numbers and the flags make 11 bytes. With the two bytes of opcode and length, that
  // gives the lengths used below: 14 for a checkbox (one more byte), 15 for the action (two more)
  // and 16 for a string (three more).
  Le16(out, prompt);
  Le16(out, help);
  Le16(out, id);
  Le16(out, varstore);
  Le16(out, offset);
  out.push_back(0x04);
}

// Builds the forms package as a flat run of opcodes and then puts the two lengths in front, which
// are known only once the opcodes are complete. Each opcode starts with its number and its length;
// the high bit of the length byte opens a scope that a later 0x29 closes. The 39 of the form set
// is 2 bytes of header, 16 of GUID, 5 of title, help and flags, and 16 of class GUID.
std::vector<UINT8> ExpectedForms() {
  std::vector<UINT8> ops;
  Bytes(ops, {0x0E, 0x80 | 39});  // form set, scope, 23 + one class GUID
  Bytes(ops, FormSetGuidBytes);
  Bytes(ops, {2, 0, 3, 0, 1});
  Bytes(ops, SetupClassGuidBytes);
  // Length 21 is the 2-byte opcode header, the 16-byte GUID, one byte for the extended opcode and
  // a 16-bit value.
  for (auto [extended, value] : {std::pair{3, 0x0004}, std::pair{4, 0x0003}}) {
    Bytes(ops, {0x5F, 21});
    Guid(ops, gFirmwareIfrExtensionGuid);
    ops.push_back(extended);
    Le16(ops, value);
  }
  // The two default stores, ids 0 and 1, both without a name string (string id 0).
  Bytes(ops, {0x5C, 6, 0, 0, 0, 0});
  Bytes(ops, {0x5C, 6, 0, 0, 1, 0});
  // The fixed part is 22 bytes: header 2, GUID 16, store id 2, store size 2. The name adds 22
  // characters and its NUL. The size 0x0260 is 608 bytes: 2 flag bytes, three fields of 16
  // characters (96 bytes) and one of 255 characters (510 bytes). A change to the form's data
  // structure has to change this number and the offsets below.
  Bytes(ops, {0x24, 22 + 23});
  Bytes(ops, FormSetGuidBytes);
  Bytes(ops, {1, 0, 0x60, 0x02});
  for (char c : std::string("IP4_CONFIG2_IFR_NVDATA")) ops.push_back(c);
  ops.push_back(0);
  Bytes(ops, {0x01, 0x80 | 6, 1, 0, 4, 0});  // form 1, title 4
  Bytes(ops, {0x06, 14});
  QuestionHeader(ops, 6, 6, 0x100, 1, 0);
  ops.push_back(0);
  // The condition hides everything up to its closing 0x29, here the DHCP checkbox, so that
  // question appears only while "Configured" (0x100) is checked.
  Bytes(ops, {0x0A, 0x80 | 2, 0x12, 6, 0x00, 0x01, 0, 0});  // suppress if 0x100 == 0
  Bytes(ops, {0x06, 14});
  QuestionHeader(ops, 7, 7, 0x101, 1, 1);
  ops.push_back(0);
  Bytes(ops, {0x29, 2});
  // The operands come first and the operator last: 0x101 == 1, 0x100 == 0, then OR (0x16). The
  // four text fields are hidden when DHCP is on or when the form is not configured at all.
  Bytes(ops, {0x0A, 0x80 | 2, 0x12, 6, 0x01, 0x01, 1, 0, 0x12, 6, 0x00, 0x01, 0, 0, 0x16, 2});
  // The offsets follow from the data's layout: 2 flag bytes, then fields of 32 bytes each, giving
  // 2, 34, 66 and 98. The help string of each question is the one after its prompt, hence prompt +
  // 1.
  for (auto [prompt, id, offset, max] : {std::tuple{8, 0x102, 2, 15}, std::tuple{10, 0x103, 34, 15},
                                         std::tuple{12, 0x104, 66, 15}, std::tuple{14, 0x105, 98, 255}}) {
    Bytes(ops, {0x1C, 16});
    QuestionHeader(ops, prompt, prompt + 1, id, 1, offset);
    Bytes(ops, {7, max, 0});
  }
  // Closes the second condition. The subtitle and the save action that follow stand outside it and
  // are shown whatever the checkboxes say.
  Bytes(ops, {0x29, 2});
  Bytes(ops, {0x02, 7, 17, 0, 0, 0, 0});  // subtitle: the blank line
  Bytes(ops, {0x0C, 15});
  // The action stores nothing: variable store 0 and offset 0xFFFF mean that no byte of the block
  // belongs to it.
  QuestionHeader(ops, 16, 16, 0x106, 0, 0xFFFF);
  Bytes(ops, {0, 0});
  // The last two scope ends close the form and then the form set. One too few or too many would
  // leave the opcode tree unbalanced.
  Bytes(ops, {0x29, 2, 0x29, 2});

  std::vector<UINT8> array;
  // The package length counts its own 4-byte header, and the total in front of the array counts
  // itself as well. The header packs a 24-bit length and the type byte 0x02 (forms) into four
  // bytes.
  UINT32 package = static_cast<UINT32>(4 + ops.size());
  UINT32 total = package + 4;
  array.insert(array.end(), reinterpret_cast<UINT8*>(&total), reinterpret_cast<UINT8*>(&total) + 4);
  Bytes(array, {static_cast<int>(package & 0xFF), static_cast<int>((package >> 8) & 0xFF),
                static_cast<int>(package >> 16), 0x02});
  array.insert(array.end(), ops.begin(), ops.end());
  return array;
}

// String ids are given by position and start at 1, so the entry at index n has id n + 1: "Save
// Changes and Exit" at index 15 is string 16, the prompt of the save action. Inserting or removing
// an entry shifts each later id, and the opcodes above refer to these ids. Strings 3 and 5 are
// templates that get the controller's MAC address when a form is installed.
const std::u16string FormStrings[] = {
    u"English",
    u"IPv4 Network Configuration",
    u"Configure network parameters.",
    u"",
    u"",
    u"Configured",
    u"Enable DHCP",
    u"Local IP Address",
    u"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n",
    u"Local NetMask",
    u"Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n",
    u"Local Gateway",
    u"Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n",
    u"Local DNS Servers",
    u"Enter DNS Servers in dotted-decimal notation. Example: 192.168.10.8 192.168.10.9\r\n",
    u"Save Changes and Exit",
    u"",
};

// Builds the string package: a header with the language tag, one UCS-2 block (0x14) for each
// string, and the end block 0x00. The lengths are filled in afterwards. The 46 zero bytes are the
// fixed part of the header: 12 bytes of lengths, a language window of 32 and the id of the
// language's name.
std::vector<UINT8> ExpectedStrings() {
  std::vector<UINT8> package(46, 0);
  for (char c : std::string("en-US")) package.push_back(c);
  package.push_back(0);
  // Taken before any string is added: 46 bytes and "en-US" with its NUL make 52.
  UINT32 header = static_cast<UINT32>(package.size());
  for (const std::u16string& text : FormStrings) {
    package.push_back(0x14);
    for (char16_t c : text) Le16(package, c);
    Le16(package, 0);
  }
  package.push_back(0x00);
  UINT32 length = static_cast<UINT32>(package.size());
  // Only three bytes are copied because the length field has 24 bits; the fourth byte is the
  // package type, set next.
  std::memcpy(&package[0], &length, 3);
  package[3] = 0x04;
  // The header's size and the offset of the first string block are the same number, since the
  // blocks start directly behind the header.
  std::memcpy(&package[4], &header, 4);
  std::memcpy(&package[8], &header, 4);
  package[44] = 1;  // the language's name: string 1
  std::vector<UINT8> array(4);
  // The array's leading length includes its own four bytes, as in the forms array.
  UINT32 total = length + 4;
  std::memcpy(array.data(), &total, 4);
  array.insert(array.end(), package.begin(), package.end());
  return array;
}

TEST(FormPackageTest, ThePackagesAreTheFormByteForByte) {
  // Comparing whole vectors checks the size as well, so bytes missing or left over at the end fail
  // the test too.
  std::vector<UINT8> forms(FormFormsArray.Bytes, FormFormsArray.Bytes + FormFormsArray.Size);
  EXPECT_EQ(forms, ExpectedForms());
  std::vector<UINT8> strings(FormStringsArray.Bytes, FormStringsArray.Bytes + FormStringsArray.Size);
  EXPECT_EQ(strings, ExpectedStrings());
}

// ---------------------------------------------------------------------------------------------------------------
// The text parsers and formatters.

std::string Dotted(const EFI_IPv4_ADDRESS& address) {
  return std::to_string(address.Addr[0]) + "." + std::to_string(address.Addr[1]) + "." +
         std::to_string(address.Addr[2]) + "." + std::to_string(address.Addr[3]);
}

// The parsers allocate from the pool, which the driver's start sets up.
class FormTextTest : public VelinetTest {};

TEST_F(FormTextTest, ParseIpTextReadsFourPartsBelow256) {
  struct CASE {
    const char16_t* Text;
    const char* Address;  // nullptr: refused
  } cases[] = {
      {u"192.168.100.200", "192.168.100.200"}, {u"1.2.3.4.", "1.2.3.4"}, {u"1..2.3", "1.0.2.3"},
      {u"0.0.0.0", "0.0.0.0"},                 {u"", nullptr},           {u"1.2.3", nullptr},
      {u"1.2.3.4.5", nullptr},                 {u"1.2.3.256", nullptr},  {u"1.2.3.4..", nullptr},
      {u"1.2.3.4 ", nullptr},                  {u"1,2.3.4", nullptr},    {u"99999999999999999999.1.1.1", nullptr},
  };
  for (const CASE& c : cases) {
    // A value no case parses to, so the check below can tell that a refused text left the caller's
    // address alone.
    EFI_IPv4_ADDRESS address = {{9, 9, 9, 9}};
    EFI_STATUS status = ParseIpText(reinterpret_cast<const CHAR16*>(c.Text), &address);
    std::string shown(c.Text, c.Text + std::char_traits<char16_t>::length(c.Text));
    if (c.Address == nullptr) {
      EXPECT_EQ(status, EFI_INVALID_PARAMETER) << shown;
      EXPECT_EQ(Dotted(address), "9.9.9.9") << shown;
    } else {
      EXPECT_EQ(status, EFI_SUCCESS) << shown;
      EXPECT_EQ(Dotted(address), c.Address) << shown;
    }
  }
}

TEST_F(FormTextTest, ParseIpListTextTakesAddressesBetweenAnySpaces) {
  struct CASE {
    const char16_t* Text;
    EFI_STATUS Status;
    std::vector<std::string> Addresses;
  } cases[] = {
      {u"   1.1.1.1    2.2.2.2  ", EFI_SUCCESS, {"1.1.1.1", "2.2.2.2"}},
      {u"", EFI_SUCCESS, {}},
      {u"    ", EFI_SUCCESS, {}},
      {u"1.1.1.1,2.2.2.2", EFI_INVALID_PARAMETER, {}},
      {u"1.1.1.1 2.2.2", EFI_INVALID_PARAMETER, {}},
      {u"1.1.1.1\t2.2.2.2", EFI_INVALID_PARAMETER, {}},
  };
  for (const CASE& c : cases) {
    // Both outputs start with values the parser must replace on each path, refusal included. If
    // count stayed 99, the loop below would read through the address 1.
    EFI_IPv4_ADDRESS* list = reinterpret_cast<EFI_IPv4_ADDRESS*>(1);
    UINTN count = 99;
    EXPECT_EQ(ParseIpListText(reinterpret_cast<const CHAR16*>(c.Text), &list, &count), c.Status);
    std::vector<std::string> got;
    for (UINTN i = 0; i < count; ++i) got.push_back(Dotted(list[i]));
    EXPECT_EQ(got, c.Addresses);
    // The list is null exactly when the count is zero, for empty and refused texts alike, so a
    // caller has nothing to free in those cases. Otherwise the list is a pool allocation that the
    // caller owns.
    EXPECT_EQ(list == nullptr, count == 0);
    if (list != nullptr) PoolFree(list);
  }
  // A null text reads as an empty list. The count starts at 1 so that the 0 checked here must have
  // been written by the parser.
  EFI_IPv4_ADDRESS* list = nullptr;
  UINTN count = 1;
  EXPECT_EQ(ParseIpListText(nullptr, &list, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
}

TEST_F(FormTextTest, MaskPrefixLengthIsZeroForMasksThatAreNotContiguous) {
  struct CASE {
    const char* Mask;
    UINTN Length;
  } cases[] = {{"255.255.255.0", 24}, {"255.255.255.255", 32}, {"128.0.0.0", 1},
               {"0.0.0.0", 0},        {"255.0.255.0", 0},       {"255.255.255.254", 31}};
  for (const CASE& c : cases) {
    EFI_IPv4_ADDRESS mask = velinet_test::Net(Ip(c.Mask));
    EXPECT_EQ(MaskPrefixLength(&mask), c.Length) << c.Mask;
  }
}

// A list whose text would not fit the field ends with the last whole address that does.
TEST_F(FormTextTest, FormatIpListTextEndsAtTheLastWholeAddressThatFits) {
  std::vector<EFI_IPv4_ADDRESS> list;
  // Starting at .100 gives each of the 64 addresses, up to .163, three-digit parts and so the same
  // length of 15 characters, which makes the cut-off easy to calculate.
  for (int i = 0; i < 64; ++i) list.push_back(velinet_test::Net(Ip("192.168.100.100") + i));
  CHAR16 text[IpListTextCharacters];
  // The buffer is filled with x so that a missing NUL would show up as extra characters in the
  // text read back.
  std::fill(std::begin(text), std::end(text), u'x');
  FormatIpListText(list.data(), list.size(), text);
  std::u16string shown = Text(text);
  // 15 characters and a space each: 15 addresses take 239 characters, a 16th would need 255.
  EXPECT_EQ(shown.size(), 239u);
  // Fourteen addresses with their spaces take 14 * 16 = 224 characters, so the fifteenth begins at
  // index 224; it is .100 + 14 = .114.
  EXPECT_EQ(shown.substr(224), u"192.168.100.114");
  CHAR16 untouched[2] = {u'x', u'x'};
  // An empty list writes nothing, not even a NUL, so the caller has to hand in a field that is
  // already cleared.
  FormatIpListText(list.data(), 0, untouched);
  EXPECT_EQ(untouched[0], u'x');
}

// ---------------------------------------------------------------------------------------------------------------
// The form on a connected service.

std::u16string Header(EFI_HANDLE formHandle) {
  // The header text comes from the pool, so it is copied and freed here. A null handle is passed
  // on purpose by one test, which then appends path digits of its own.
  CHAR16* header = HiiBuildConfigHeader(&gIp4Config2FormSetGuid, Ip4Config2VarstoreName, formHandle);
  std::u16string text = Text(header);
  if (header != nullptr) PoolFree(header);
  return text;
}

// Stops at the NUL or after count characters, whichever comes first, so a field that is full to
// its last character can be read too.
std::u16string Chars(const CHAR16* field, size_t count) {
  std::u16string text;
  for (size_t i = 0; i < count && field[i] != 0; ++i) text.push_back(field[i]);
  return text;
}

// Writes neither a NUL nor checks the field's size: the text must fit, and its end comes from the
// zeroed form around it. A text as long as the field leaves it without a NUL, which one case below
// relies on.
void Put(CHAR16* field, std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) field[i] = text[i];
}

// A static form with the given texts.
IP4_CONFIG2_IFR_NVDATA StaticForm(std::u16string_view address, std::u16string_view mask, std::u16string_view gateway,
                                  std::u16string_view dns) {
  // Starting from zeros leaves UseDhcp at 0 and ends each text that is shorter than its field.
  IP4_CONFIG2_IFR_NVDATA form = {};
  form.ConfiguredFlag = 1;
  Put(form.LocalAddressText, address);
  Put(form.NetMaskText, mask);
  Put(form.GatewayText, gateway);
  Put(form.DnsServersText, dns);
  return form;
}

class FormTest : public Config2Test {
 protected:
  // The browser is uninstalled first, while the boot services and the driver are still up. The
  // image check lets a test unload the driver itself, as the lease test does.
  void TearDown() override {
    browser_.reset();
    if (DriverImage() != nullptr) UnloadVelinet();
    Config2Test::TearDown();
  }

  CONFIG2_FORM_CONTEXT& Form() { return Service()->Config2.FormContext; }
  const EFI_HII_CONFIG_ACCESS_PROTOCOL* Access() { return &Form().ConfigAccess; }
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing() { return HiiConfigRoutingProtocol(); }
  host::HiiService& Hii() { return host::InstallHii(Host()); }

  // Created on first use, so tests that do not need a browser run without one. Later calls return
  // the same object, whose Block and Available a test may change between callbacks.
  form_test::BrowserStandIn& Browser() {
    if (!browser_) browser_.emplace();
    return *browser_;
  }

  // The form as ExtractConfig gives it for a request naming the whole form, decoded through the router.
  IP4_CONFIG2_IFR_NVDATA Extract(EFI_STATUS* status = nullptr) {
    // A null request asks for the whole form. The result is a string that Extract decodes back
    // into the structure and then frees. On failure the form returned is all zeros, so a caller
    // that expects one must look at status.
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    EFI_STATUS result = Access()->ExtractConfig(Access(), nullptr, &progress, &results);
    if (status != nullptr) *status = result;
    IP4_CONFIG2_IFR_NVDATA form = {};
    if (EFI_ERROR(result)) return form;
    EXPECT_EQ(progress, nullptr);
    // In: the room in the buffer. The string has to decode into exactly this structure, so the
    // router needs no more than its size.
    UINTN size = sizeof(form);
    EXPECT_EQ(Routing()->ConfigToBlock(Routing(), results, reinterpret_cast<UINT8*>(&form), &size, &progress),
              EFI_SUCCESS)
        << std::string(Text(results).begin(), Text(results).end());
    gBS->FreePool(results);
    return form;
  }

  // A configuration string of the form's header and the whole block.
  std::u16string Configuration(const IP4_CONFIG2_IFR_NVDATA& form) {
    // The header names this form's own handle, followed by a single element of 608 bytes from
    // offset 0.
    return Header(Form().FormHandle) + form_test::Element(0, reinterpret_cast<const UINT8*>(&form), sizeof(form));
  }
  // The place where RouteConfig stopped is handed back as a count of characters, which a test can
  // compare with a find in its own string. SIZE_MAX stands for a null pointer.
  EFI_STATUS Route(std::u16string text, EFI_STRING* progressAt = nullptr, size_t* progress = nullptr) {
    EFI_STRING at = nullptr;
    EFI_STATUS status = Access()->RouteConfig(Access(), reinterpret_cast<EFI_STRING>(text.data()), &at);
    if (progress != nullptr) *progress = at == nullptr ? SIZE_MAX : at - reinterpret_cast<CHAR16*>(text.data());
    if (progressAt != nullptr) *progressAt = at;
    return status;
  }
  EFI_STATUS Submit(const IP4_CONFIG2_IFR_NVDATA& form) { return Route(Configuration(form)); }

  // Callback(CHANGED) for a question with the browser holding form; a key is queued for the pop-up.
  EFI_STATUS Changed(EFI_QUESTION_ID question, const IP4_CONFIG2_IFR_NVDATA& form,
                     EFI_BROWSER_ACTION_REQUEST* request = nullptr) {
    // The form reaches Callback through the browser's block; the value argument stays empty. The
    // key is queued before the call because a pop-up waits for one inside it, and older console
    // output is dropped so that PopUpShown sees only what this call printed.
    const auto* bytes = reinterpret_cast<const UINT8*>(&form);
    Browser().Block.assign(bytes, bytes + sizeof(form));
    EFI_BROWSER_ACTION_REQUEST ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
    EFI_IFR_TYPE_VALUE value = {};
    Host().Console().QueueKey(0, u'\r');
    (void)Host().Console().TakeOutput();
    return Access()->Callback(Access(), EFI_BROWSER_ACTION_CHANGED, question, EFI_IFR_TYPE_STRING, &value,
                              request != nullptr ? request : &ignored);
  }
  // The pop-up shown since the last Changed, or "" (the key queued for it is consumed when one was shown).
  std::string PopUpShown() {
    // Looks for one of the four messages in the console output. The pending keys are counted
    // before anything is drained: a message with the key still in the queue means the pop-up did
    // not wait for the user.
    std::string output = Host().Console().TakeOutput();
    bool waited = Host().Console().PendingKeys() == 0;
    for (const char* message :
         {"Invalid IP address!", "Invalid Subnet Mask!", "Invalid Gateway!", "Invalid Dns Server!"}) {
      if (output.find(message) != std::string::npos) {
        EXPECT_TRUE(waited) << message << " did not wait for a key";
        return message;
      }
    }
    // With no pop-up the queued key is still there. It is read away so that it cannot answer a
    // pop-up of the next call.
    while (Host().Console().PendingKeys() != 0) {
      EFI_INPUT_KEY key;
      SystemTable()->ConIn->ReadKeyStroke(SystemTable()->ConIn, &key);
    }
    return "";
  }

  // What the configuration holds, as one text: policy, address, gateway, DNS, and the stored variable.
  std::string State() {
    // Comparing this text before and after an operation shows whether a refused form changed
    // anything. Lists are walked in steps of 4 bytes, one address each, and a list that cannot be
    // read simply adds nothing.
    std::string state = Service()->Config2.CurrentPolicy == Ip4Config2PolicyStatic ? "static " : "dhcp ";
    state += LinkAddress();
    std::vector<UINT8> gateways = Get(Ip4Config2DataTypeGateway);
    for (size_t i = 0; i + 4 <= gateways.size(); i += 4) state += " gw " + Dotted(*reinterpret_cast<EFI_IPv4_ADDRESS*>(&gateways[i]));
    std::vector<UINT8> dns = Get(Ip4Config2DataTypeDnsServer);
    for (size_t i = 0; i + 4 <= dns.size(); i += 4) state += " dns " + Dotted(*reinterpret_cast<EFI_IPv4_ADDRESS*>(&dns[i]));
    // Only the size of the stored variable goes in, so a rewrite with other contents of equal
    // length is not seen here; the tests that care about the contents restart the service.
    state += " stored " + std::to_string(Variable().size());
    return state;
  }

  std::optional<form_test::BrowserStandIn> browser_;
};

TEST_F(FormTest, TheFormHandleIsAChildOfTheControllerWithThePathAndStringsOfIt) {
  // A second controller with a known MAC address, so that the strings built from the address can
  // be compared literally.
  host::NetworkController& other = Net().AddController(Lan(), {.Mac = *host::ParseMac("00:0c:29:12:34:56")});
  ASSERT_EQ(Connect(other), EFI_SUCCESS);
  CONFIG2_FORM_CONTEXT& form = ServiceOn(other)->Config2.FormContext;
  ASSERT_NE(form.FormHandle, nullptr);
  ASSERT_NE(form.HiiHandle, nullptr);
  // Each string is returned from the pool and freed after the copy; an id without a string gives
  // an empty text.
  auto string = [&](EFI_STRING_ID id) {
    CHAR16* text = HiiStringGet(form.HiiHandle, id, nullptr);
    std::u16string copy = Text(text);
    if (text != nullptr) PoolFree(text);
    return copy;
  };
  // Ids 3 and 5 differ from the package's own strings because the address was written into them
  // for this controller. Ids 2 and 16 show that the others were left as they were.
  EXPECT_EQ(string(3), u"Configure network parameters. (MAC:000C29123456)");
  EXPECT_EQ(string(5), u"MAC:000C29123456");
  EXPECT_EQ(string(2), u"IPv4 Network Configuration");
  EXPECT_EQ(string(16), u"Save Changes and Exit");

  // The path: the controller's, then the vendor node of the driver image.
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Host().Protocols().Interface(form.FormHandle,
                                                                                   gEfiDevicePathProtocolGuid));
  // The installed path is the same memory that the form context points to, so it may be freed only
  // after the protocol is uninstalled.
  ASSERT_EQ(path, form.FormDevicePath);
  auto* controllerPath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(
      Host().Protocols().Interface(other.Handle(), gEfiDevicePathProtocolGuid));
  // The 4 bytes taken off are the end node of the controller's path. The form's path replaces it
  // with a vendor node of 20 bytes (a 4-byte header and a GUID) and an end node of its own.
  UINTN prefix = DevicePathSize(controllerPath) - 4;
  ASSERT_EQ(DevicePathSize(path), prefix + 20 + 4);
  EXPECT_EQ(std::memcmp(path, controllerPath, prefix), 0);
  const auto* node = reinterpret_cast<const VENDOR_DEVICE_PATH*>(reinterpret_cast<const UINT8*>(path) + prefix);
  EXPECT_EQ(node->Header.Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(node->Header.SubType, HW_VENDOR_DP);
  EXPECT_EQ(std::memcmp(&node->Guid, &gVelinetImageGuid, sizeof(EFI_GUID)), 0);
  // The protocol is a member of the form context, which lies in the service. The service therefore
  // has to stay in memory as long as the form's handle carries this interface.
  EXPECT_EQ(Host().Protocols().Interface(form.FormHandle, gEfiHiiConfigAccessProtocolGuid), &form.ConfigAccess);

  // The form goes with the service.
  size_t lists = Hii().PackageListCount();
  // Copied because form refers into the service, which no longer exists after the disconnect.
  EFI_HANDLE formHandle = form.FormHandle;
  ASSERT_EQ(Disconnect(ServiceOn(other)), EFI_SUCCESS);
  EXPECT_EQ(Hii().PackageListCount(), lists - 1);
  EXPECT_EQ(Host().Protocols().Interface(formHandle, gEfiHiiConfigAccessProtocolGuid), nullptr);
}

TEST_F(FormTest, ExtractConfigShowsTheCurrentConfiguration) {
  // Unconfigured (the DHCP policy without a lease): only the flag, cleared.
  IP4_CONFIG2_IFR_NVDATA form = Extract();
  EXPECT_EQ(form.ConfiguredFlag, 0);

  // A static address without a gateway: the text fields stay empty.
  MakeStatic("192.168.1.10", "255.255.255.0");
  // An address and a mask are set, yet the text fields stay empty until there is a gateway as
  // well; only the flag tells that the interface is configured.
  form = Extract();
  EXPECT_EQ(form.ConfiguredFlag, 1);
  EXPECT_EQ(form.UseDhcp, 0);
  EXPECT_EQ(Chars(form.LocalAddressText, 16), u"");

  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.1.1"})), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Addresses({"192.168.1.53", "9.9.9.9"})), EFI_SUCCESS);
  form = Extract();
  EXPECT_EQ(Chars(form.LocalAddressText, 16), u"192.168.1.10");
  EXPECT_EQ(Chars(form.NetMaskText, 16), u"255.255.255.0");
  EXPECT_EQ(Chars(form.GatewayText, 16), u"192.168.1.1");
  EXPECT_EQ(Chars(form.DnsServersText, 255), u"192.168.1.53 9.9.9.9");

  // 64 DNS servers (what the item takes) are shown up to the last whole address that fits.
  std::vector<UINT8> many;
  // 64 addresses make an item of 256 bytes, more than the text field can show.
  for (int i = 0; i < 64; ++i) {
    EFI_IPv4_ADDRESS address = velinet_test::Net(Ip("192.168.100.100") + i);
    many.insert(many.end(), address.Addr, address.Addr + 4);
  }
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, many), EFI_SUCCESS);
  form = Extract();
  std::u16string dns = Chars(form.DnsServersText, 255);
  EXPECT_EQ(dns.size(), 239u);
  EXPECT_EQ(dns.substr(dns.size() - 15), u"192.168.100.114");
}

// Under a DHCP lease the form shows the two switches on and no texts.
TEST_F(FormTest, ExtractConfigUnderALeaseShowsDhcpWithoutTexts) {
  ScriptedDhcp4 dhcp(Nic().Handle());
  dhcp.Install();
  dhcp.BoundAtCreation = true;
  dhcp.Lease = {Ip("10.1.2.50"), Ip("255.255.255.0"), Ip("10.1.2.1"), {}};
  EFI_HANDLE childHandle = CreateChild(Service());
  auto* child = static_cast<EFI_IP4_PROTOCOL*>(Host().Protocols().Interface(childHandle, gEfiIp4ProtocolGuid));
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  ASSERT_EQ(child->Configure(child, &config), EFI_SUCCESS);
  // Makes sure the lease is in force before the form is read; without one the form would show
  // ConfiguredFlag 0, as the previous test finds.
  ASSERT_EQ(LinkAddress(), "10.1.2.50/255.255.255.0");
  IP4_CONFIG2_IFR_NVDATA form = Extract();
  EXPECT_EQ(form.ConfiguredFlag, 1);
  EXPECT_EQ(form.UseDhcp, 1);
  // Everything behind the two flag bytes has to be zero, 606 of the 608 bytes.
  EXPECT_TRUE(MemIsZero(form.LocalAddressText, sizeof(form) - 2));
  (void)child->Configure(child, nullptr);
  ASSERT_EQ(Service()->ServiceBindingProtocol.DestroyChild(&Service()->ServiceBindingProtocol, childHandle), EFI_SUCCESS);
  // dhcp is a local object that is gone by the time TearDown runs, so the driver is unloaded here
  // while the protocol it uses still exists.
  UnloadVelinet();
}

TEST_F(FormTest, ExtractConfigAnswersTheRequestAsItNamesTheForm) {
  MakeStatic("192.168.1.10", "255.255.255.0");
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.1.1"})), EFI_SUCCESS);
  std::u16string header = Header(Form().FormHandle);
  // Progress is counted in characters from the start of the request. "&OFFSET=0000&WIDTH=0002" has
  // 23, so header.size() + 23 is the end of the first element and the start of a second. The block
  // has 0x260 bytes: offset 025f with width 2 ends at 0x261, one byte too far, and offset 0261
  // lies outside even with width 0. The value 0001 is the two flags with the last byte first:
  // UseDhcp 0, ConfiguredFlag 1.
  struct CASE {
    std::u16string Request;
    EFI_STATUS Status;
    std::u16string Results;  // empty: not checked
    size_t Progress;         // characters into the request
  } cases[] = {
      // The header alone: the whole block, and the progress at the request's end.
      {header, EFI_SUCCESS, u"", header.size()},
      // One element: exactly its bytes.
      {header + u"&OFFSET=0000&WIDTH=0002", EFI_SUCCESS, header + u"&OFFSET=0000&WIDTH=0002&VALUE=0001",
       header.size() + 23},
      // Another instance's path still names this form; another form does not.
      {Header(nullptr) + u"0102", EFI_SUCCESS, u"", Header(nullptr).size() + 4},
      {u"GUID=00000000000000000000000000000000&NAME=0049&PATH=00", EFI_NOT_FOUND, u"", 0},
      // Elements past the block are refused before anything is read, the progress at the element.
      {header + u"&OFFSET=0000&WIDTH=0002&OFFSET=025f&WIDTH=0002", EFI_INVALID_PARAMETER, u"", header.size() + 23},
      {header + u"&OFFSET=0000&WIDTH=ffffffffffffffff", EFI_INVALID_PARAMETER, u"", header.size()},
      {header + u"&OFFSET=0261&WIDTH=0000", EFI_INVALID_PARAMETER, u"", header.size()},
  };
  for (const CASE& c : cases) {
    std::string shown(c.Request.begin(), c.Request.end());
    std::u16string request = c.Request;
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    EFI_STATUS status =
        Access()->ExtractConfig(Access(), reinterpret_cast<EFI_STRING>(request.data()), &progress, &results);
    EXPECT_EQ(status, c.Status) << shown;
    // Checked for refused requests too, where the pointer tells the caller which element was at
    // fault; for a header that names another form it stays at the beginning.
    EXPECT_EQ(progress - reinterpret_cast<CHAR16*>(request.data()), static_cast<ptrdiff_t>(c.Progress)) << shown;
    if (status == EFI_SUCCESS) {
      if (!c.Results.empty()) EXPECT_EQ(Text(results), c.Results) << shown;
      // The caller owns the results only when the call succeeds.
      gBS->FreePool(results);
    }
  }
  EFI_STRING progress = nullptr;
  // Without a place for the results the call is refused, even though a null request by itself is
  // allowed.
  EXPECT_EQ(Access()->ExtractConfig(Access(), nullptr, &progress, nullptr), EFI_INVALID_PARAMETER);
}

// A submitted form is in force and stored, and reads back as it was submitted.
TEST_F(FormTest, RouteConfigAppliesASubmittedFormThatReadsBackTheSame) {
  IP4_CONFIG2_IFR_NVDATA form = StaticForm(u"192.168.100.200", u"255.255.255.0", u"192.168.100.1",
                                           u"  192.168.100.8   192.168.100.9 ");
  // The extra spaces around the DNS servers are part of the test: they are accepted here and come
  // back as single spaces in the text extracted below.
  ASSERT_EQ(Submit(form), EFI_SUCCESS);
  EXPECT_EQ(LinkAddress(), "192.168.100.200/255.255.255.0");
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway), Addresses({"192.168.100.1"}));
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), Addresses({"192.168.100.8", "192.168.100.9"}));
  // The service's own copy of what the form shows is refreshed by the submission, so the next
  // ExtractConfig does not present old values.
  ASSERT_EQ(Service()->Config2.FormConfig.AddressCount, 1u);
  EXPECT_EQ(Service()->Config2.FormConfig.DnsCount, 2u);
  IP4_CONFIG2_IFR_NVDATA shown = Extract();
  EXPECT_EQ(Chars(shown.LocalAddressText, 16), u"192.168.100.200");
  EXPECT_EQ(Chars(shown.GatewayText, 16), u"192.168.100.1");
  EXPECT_EQ(Chars(shown.DnsServersText, 255), u"192.168.100.8 192.168.100.9");
  // The stored variable holds it: a restart of the service reads it back.
  ASSERT_EQ(Disconnect(Service()), EFI_SUCCESS);
  // The fixture's pointer has to follow the new service, since the disconnect destroyed the old
  // one. The address below can then come only from the stored variable.
  service_ = ConnectedService();
  EXPECT_EQ(LinkAddress(), "192.168.100.200/255.255.255.0");
}

// The form's own decisions and mends, each from a form that a browser or a configuration string may send.
TEST_F(FormTest, RouteConfigCasesApplyAllOrNothing) {
  // Fields filled to their last character: each ends before it, and nothing past the field is read.
  IP4_CONFIG2_IFR_NVDATA unterminated = StaticForm(u"192.168.001.0205", u"255.255.255.0", u"192.168.1.1", u"");
  std::u16string full;
  for (int k = 10; full.size() + 10 <= 254; ++k) full += u"10.1.1." + std::u16string(1, u'0' + k / 10) + std::u16string(1, u'0' + k % 10) + u" ";
  full.resize(254, u' ');
  full += u'7';
  Put(unterminated.DnsServersText, full);
  struct CASE {
    const char* Name;
    IP4_CONFIG2_IFR_NVDATA Form;
    EFI_STATUS Status;
    const char* PopUp;
    bool Applied;
    EFI_STATUS Gateway = EFI_SUCCESS;  // the gateway item's status once applied
  } cases[] = {
      {"gateway 0.0.0.0 means none", StaticForm(u"192.168.1.20", u"255.255.255.0", u"0.0.0.0", u""), EFI_SUCCESS, "",
       true, EFI_NOT_FOUND},
      {"mask 0.0.0.0", StaticForm(u"192.168.1.20", u"0.0.0.0", u"192.168.1.1", u""), EFI_INVALID_PARAMETER,
       "Invalid Subnet Mask!", false},
      {"mask 255.0.255.0", StaticForm(u"192.168.1.20", u"255.0.255.0", u"192.168.1.1", u""), EFI_INVALID_PARAMETER,
       "Invalid Subnet Mask!", false},
      {"host part all ones under the mask", StaticForm(u"10.0.0.255", u"255.255.255.0", u"10.0.0.1", u""),
       EFI_INVALID_PARAMETER, "Invalid IP address!", false},
      {"multicast address", StaticForm(u"224.0.0.9", u"255.255.255.0", u"", u""), EFI_INVALID_PARAMETER,
       "Invalid IP address!", false},
      {"gateway broadcast", StaticForm(u"192.168.1.20", u"255.255.255.0", u"255.255.255.255", u""),
       EFI_INVALID_PARAMETER, "Invalid Gateway!", false},
      {"DNS server twice", StaticForm(u"192.168.1.20", u"255.255.255.0", u"192.168.1.1", u"8.8.8.8 8.8.8.8"),
       EFI_INVALID_PARAMETER, "Invalid Dns Server!", false},
      {"DNS servers with a comma", StaticForm(u"192.168.1.20", u"255.255.255.0", u"192.168.1.1", u"8.8.8.8,9.9.9.9"),
       EFI_INVALID_PARAMETER, "Invalid Dns Server!", false},
      {"fields without their NUL", unterminated, EFI_SUCCESS, "", true},
  };
  for (const CASE& c : cases) {
    // Taken anew for each case, because the cases that apply something change what is stored.
    std::string before = State();
    (void)Host().Console().TakeOutput();
    // The key answers the pop-up of a refused form; PopUpShown reads it away when no pop-up came.
    Host().Console().QueueKey(0, u'\r');
    EXPECT_EQ(Submit(c.Form), c.Status) << c.Name;
    EXPECT_EQ(PopUpShown(), c.PopUp) << c.Name;
    if (c.Applied) {
      EXPECT_EQ(LinkAddress(), "192.168.1.20/255.255.255.0") << c.Name;
      EXPECT_EQ(GetStatus(Ip4Config2DataTypeGateway), c.Gateway) << c.Name;
      // Back to where the next case starts.
      ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    } else {
      EXPECT_EQ(State(), before) << c.Name;
    }
  }

  // A gateway of 0.0.0.0 takes a gateway in force away, with its route, and the stored one.
  MakeStatic("192.168.1.20", "255.255.255.0");
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.1.1"})), EFI_SUCCESS);
  ASSERT_EQ(Submit(StaticForm(u"192.168.1.20", u"255.255.255.0", u"0.0.0.0", u"")), EFI_SUCCESS);
  EXPECT_EQ(GetStatus(Ip4Config2DataTypeGateway), EFI_NOT_FOUND);
  for (const std::string& route : Routes()) EXPECT_EQ(route.find("0.0.0.0/0.0.0.0"), std::string::npos) << route;
  // The restart shows that the gateway was also removed from the stored variable; had it stayed
  // there, it would be back after the service is read in again.
  ASSERT_EQ(Disconnect(Service()), EFI_SUCCESS);
  service_ = ConnectedService();
  EXPECT_EQ(LinkAddress(), "192.168.1.20/255.255.255.0");
  EXPECT_EQ(GetStatus(Ip4Config2DataTypeGateway), EFI_NOT_FOUND);
  // Puts the service under the DHCP policy, which the comparisons below take as their starting
  // point.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);

  // Unchecking "Configured" changes nothing; "Enable DHCP" under DHCP signals the policy and writes nothing.
  std::string before = State();
  IP4_CONFIG2_IFR_NVDATA off = StaticForm(u"192.168.1.20", u"255.255.255.0", u"", u"");
  // The texts are valid on purpose: with the flag cleared, even a form that could be applied is
  // not.
  off.ConfiguredFlag = 0;
  EXPECT_EQ(Submit(off), EFI_SUCCESS);
  EXPECT_EQ(State(), before);
  NOTIFY_RECORDER recorder;
  recorder.Register(Config2());
  IP4_CONFIG2_IFR_NVDATA dhcp = {};
  dhcp.ConfiguredFlag = 1;
  dhcp.UseDhcp = 1;
  EXPECT_EQ(Submit(dhcp), EFI_SUCCESS);
  // Exactly one notification, for the policy; a second entry would mean that another item was set
  // as well.
  EXPECT_EQ(recorder.Order, std::vector<int>{Ip4Config2DataTypePolicy});
  EXPECT_EQ(State(), before);

  // A configuration string for another form, or reaching past the block, decodes nothing.
  std::u16string past = Configuration(StaticForm(u"192.168.1.20", u"255.255.255.0", u"", u""));
  // The string starts with a complete and valid block. The added element ends at 0x261, past the
  // 0x260 bytes of the block, so the whole string is refused and the valid part is not applied
  // either. The progress points at the added element.
  past += u"&OFFSET=025f&WIDTH=0002&VALUE=3131";
  size_t progress = 0;
  EXPECT_EQ(Route(past, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, past.find(u"&OFFSET=025f"));
  EXPECT_EQ(Route(u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=01"), EFI_NOT_FOUND);
  // Both the string and the place for the progress are null; the call has to return an error
  // instead of writing through either.
  EXPECT_EQ(Access()->RouteConfig(Access(), nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(State(), before);
}

// The form's operations may come from a notify function at TPL_CALLBACK: a submission is applied there, and a
// refused one shows its pop-up without waiting for a key, which cannot be waited for at that level.
TEST_F(FormTest, RouteConfigAndExtractConfigRunFromANotifyFunction) {
  // The statuses start as EFI_NOT_STARTED, so a notify function that did not run fails the checks
  // below instead of passing them by chance.
  struct CONTEXT {
    const EFI_HII_CONFIG_ACCESS_PROTOCOL* Access;
    std::u16string Good;
    std::u16string Refused;
    EFI_STATUS Applied = EFI_NOT_STARTED;
    EFI_STATUS Refusal = EFI_NOT_STARTED;
    EFI_STATUS Extracted = EFI_NOT_STARTED;
  } context{Access(), Configuration(StaticForm(u"192.168.1.20", u"255.255.255.0", u"192.168.1.1", u"")),
            Configuration(StaticForm(u"192.168.1.21", u"255.0.255.0", u"192.168.1.1", u""))};
  // The lambda captures nothing, since it has to convert to a plain function pointer; what it
  // needs comes through the context. The good form goes first, and the refused one has a different
  // address, .21, so the final check for .20 shows that it had no effect.
  auto notify = [](EFI_EVENT, VOID* argument) {
    auto* c = static_cast<CONTEXT*>(argument);
    EFI_STRING progress = nullptr;
    c->Applied = c->Access->RouteConfig(c->Access, reinterpret_cast<EFI_STRING>(c->Good.data()), &progress);
    c->Refusal = c->Access->RouteConfig(c->Access, reinterpret_cast<EFI_STRING>(c->Refused.data()), &progress);
    EFI_STRING results = nullptr;
    c->Extracted = c->Access->ExtractConfig(c->Access, nullptr, &progress, &results);
    if (c->Extracted == EFI_SUCCESS) gBS->FreePool(results);
  };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &context, &event), EFI_SUCCESS);
  // The statuses are read right after this, so the notify function has to have run by the time the
  // call returns.
  ASSERT_EQ(gBS->SignalEvent(event), EFI_SUCCESS);
  gBS->CloseEvent(event);
  EXPECT_EQ(context.Applied, EFI_SUCCESS);
  EXPECT_EQ(context.Refusal, EFI_INVALID_PARAMETER);
  EXPECT_EQ(context.Extracted, EFI_SUCCESS);
  // The pop-up was printed although no key was queued in this test, so the submission cannot have
  // waited for one.
  EXPECT_NE(Host().Console().TakeOutput().find("Invalid Subnet Mask!"), std::string::npos);
  EXPECT_EQ(LinkAddress(), "192.168.1.20/255.255.255.0");
}

// Each question is checked as the user leaves it, from the browser's data, with its pop-up; only "Save
// Changes and Exit" applies anything, and then asks the browser to submit.
TEST_F(FormTest, CallbackChecksTheFieldTheUserLeft) {
  struct CASE {
    EFI_QUESTION_ID Question;
    IP4_CONFIG2_IFR_NVDATA Form;
    EFI_STATUS Status;
    const char* PopUp;
  } cases[] = {
      {QUESTION_LOCAL_ADDRESS, StaticForm(u"192.168.100.200", u"", u"", u""), EFI_SUCCESS, ""},
      {QUESTION_LOCAL_ADDRESS, StaticForm(u"192.168.1", u"", u"", u""), EFI_INVALID_PARAMETER, "Invalid IP address!"},
      {QUESTION_LOCAL_ADDRESS, StaticForm(u"240.0.0.1", u"", u"", u""), EFI_INVALID_PARAMETER, "Invalid IP address!"},
      {QUESTION_NET_MASK, StaticForm(u"", u"0.0.0.0", u"", u""), EFI_SUCCESS, ""},
      {QUESTION_NET_MASK, StaticForm(u"", u"255.0.255.0", u"", u""), EFI_INVALID_PARAMETER, "Invalid Subnet Mask!"},
      {QUESTION_GATEWAY, StaticForm(u"", u"", u"0.0.0.0", u""), EFI_SUCCESS, ""},
      {QUESTION_GATEWAY, StaticForm(u"", u"", u"127.0.0.0", u""), EFI_INVALID_PARAMETER, "Invalid Gateway!"},
      {QUESTION_DNS_SERVERS, StaticForm(u"", u"", u"", u" 1.1.1.1    2.2.2.2 "), EFI_SUCCESS, ""},
      {QUESTION_DNS_SERVERS, StaticForm(u"", u"", u"", u"1.1.1.1,2.2.2.2"), EFI_INVALID_PARAMETER,
       "Invalid Dns Server!"},
      {QUESTION_DNS_SERVERS, StaticForm(u"", u"", u"", u"1.1.1.1 224.0.0.1"), EFI_INVALID_PARAMETER,
       "Invalid Dns Server!"},
      {QUESTION_CONFIGURED, StaticForm(u"x", u"", u"", u""), EFI_SUCCESS, ""},
      {QUESTION_SAVE, StaticForm(u"192.168.1.20", u"255.255.255.0", u"0.0.0.0", u"x"), EFI_INVALID_PARAMETER,
       "Invalid Dns Server!"},
  };
  // One snapshot serves all the cases, because none of them may change anything: the field checks
  // only check, and the one Save in the table is refused.
  std::string before = State();
  for (const CASE& c : cases) {
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    EXPECT_EQ(Changed(c.Question, c.Form, &request), c.Status) << c.Question << " " << c.PopUp;
    EXPECT_EQ(PopUpShown(), c.PopUp) << c.Question;
    // Save asks the browser to submit even when its form was refused; the other questions leave
    // the request as it was.
    EXPECT_EQ(request, c.Question == QUESTION_SAVE ? EFI_BROWSER_ACTION_REQUEST_SUBMIT
                                                   : EFI_BROWSER_ACTION_REQUEST_NONE);
    EXPECT_EQ(State(), before) << c.Question;
  }

  // Save applies the form.
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(Changed(QUESTION_SAVE, StaticForm(u"192.168.1.20", u"255.255.255.0", u"192.168.1.1", u"8.8.8.8"),
                    &request),
            EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_EQ(LinkAddress(), "192.168.1.20/255.255.255.0");
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), Addresses({"8.8.8.8"}));

  // Other actions are not this form's; a browser without the form's data gives EFI_NOT_FOUND.
  EFI_IFR_TYPE_VALUE value = {};
  EXPECT_EQ(Access()->Callback(Access(), EFI_BROWSER_ACTION_CHANGING, QUESTION_LOCAL_ADDRESS, 0, &value, &request),
            EFI_UNSUPPORTED);
  // The earlier calls left a block in the browser. With Available false it reports that it has no
  // data for the form, and Callback passes that status on.
  Browser().Available = false;
  EXPECT_EQ(Access()->Callback(Access(), EFI_BROWSER_ACTION_CHANGED, QUESTION_LOCAL_ADDRESS, 0, &value, &request),
            EFI_NOT_FOUND);
}

// A driver that holds the form's config-access protocol and, while it refuses, will not let it go.
bool gFormUserRefuses = false;
// Supported and Start refuse everything, so the driver is not bound by a connect. The test opens
// the protocol in its name by hand, and only Stop does any work.
EFI_STATUS EFIAPI FormUserSupported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FormUserStart(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FormUserStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  // Uninstalling an interface that a driver has open BY_DRIVER first asks that driver to stop. An
  // error here keeps the open in place, and the uninstall fails.
  if (gFormUserRefuses) return EFI_DEVICE_ERROR;
  // The agent and controller handles have to match those of the OpenProtocol call in the test, or
  // the open would not be found and the uninstall would still fail.
  return gBS->CloseProtocol(Controller, &gEfiHiiConfigAccessProtocolGuid, This->DriverBindingHandle, Controller);
}

// A form whose protocols cannot be uninstalled stays whole, and so does the service it points into; the
// next stop takes both down.
TEST_F(FormTest, AFormThatCannotBeUninstalledStaysWholeUntilTheNextStop) {
  EFI_DRIVER_BINDING_PROTOCOL user = {FormUserSupported, FormUserStart, FormUserStop, 0x01, nullptr, nullptr};
  // The handle starts as null, so installing the binding creates one and stores it in the
  // structure. The open below names this handle as its agent, and through it the boot services
  // find Stop.
  ASSERT_EQ(gBS->InstallProtocolInterface(&user.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                          EFI_NATIVE_INTERFACE, &user),
            EFI_SUCCESS);
  user.ImageHandle = user.DriverBindingHandle;
  EFI_HANDLE formHandle = Form().FormHandle;
  VOID* held = nullptr;
  ASSERT_EQ(gBS->OpenProtocol(formHandle, &gEfiHiiConfigAccessProtocolGuid, &held, user.DriverBindingHandle,
                              formHandle, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  const size_t lists = Hii().PackageListCount();
  // Looks for the link between parent and child: the form's handle has to appear as the child
  // controller in an open of the network card's service binding.
  auto isChild = [&] {
    for (const host::OPEN_ENTRY& open :
         Host().Protocols().Opens(Nic().Handle(), gEfiManagedNetworkServiceBindingProtocolGuid)) {
      if (open.Controller == formHandle && (open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) return true;
    }
    return false;
  };
  ASSERT_TRUE(isChild());

  gFormUserRefuses = true;
  // The stop has to fail as a whole. The checks that follow go through the parts that a
  // half-finished teardown could have lost: the service, the handle, both protocols, the child
  // link and the package list.
  EXPECT_TRUE(EFI_ERROR(Disconnect(Service())));
  EXPECT_EQ(ServiceOn(Nic()), Service());
  EXPECT_EQ(Form().FormHandle, formHandle);
  EXPECT_EQ(Host().Protocols().Interface(formHandle, gEfiHiiConfigAccessProtocolGuid), &Form().ConfigAccess);
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Host().Protocols().Interface(formHandle,
                                                                                   gEfiDevicePathProtocolGuid));
  ASSERT_EQ(path, Form().FormDevicePath);
  EXPECT_GT(DevicePathSize(path), 20u);  // still the form's memory, not freed
  EXPECT_TRUE(isChild());
  EXPECT_EQ(Hii().PackageListCount(), lists);
  EFI_STATUS status = EFI_SUCCESS;
  (void)Extract(&status);
  // The form does not just look intact, it still answers a request from the service behind it.
  EXPECT_EQ(status, EFI_SUCCESS);

  gFormUserRefuses = false;
  EXPECT_EQ(Disconnect(Service()), EFI_SUCCESS);
  // The service is gone, so the fixture must not keep its pointer.
  service_ = nullptr;
  EXPECT_EQ(ServiceOn(Nic()), nullptr);
  EXPECT_FALSE(Host().Protocols().IsHandle(formHandle));
  EXPECT_EQ(Hii().PackageListCount(), lists - 1);
  // The binding structure is a local variable, so it has to leave the protocol database before the
  // test returns.
  EXPECT_EQ(gBS->UninstallProtocolInterface(user.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &user),
            EFI_SUCCESS);
}

// Every allocation on the way may fail: the service's creation with its form, extracting, submitting and
// the callback all report it and leave nothing behind.
TEST_F(FormTest, EveryAllocationFailureOnTheFormsPathsLeavesNothingBehind) {
  // Starts without a service, so that the first loop can fail allocations during its creation.
  ASSERT_EQ(Disconnect(Service()), EFI_SUCCESS);
  service_ = nullptr;
  size_t lists = Hii().PackageListCount();
  // Each loop in this test works the same way: run n makes the n-th allocation fail, and the loop
  // ends with the first run that finishes before its n-th allocation. By then each allocation on
  // the path has failed once.
  for (UINT64 n = 1;; ++n) {
    FOOTPRINT before = Footprint();
    EFI_STATUS status = EFI_SUCCESS;
    bool injected = FailAllocationDuring(n, [&] { status = Connect(Nic()); });
    IPV4_SERVICE_CONTEXT* service = ServiceOn(Nic());
    if (!injected) {
      ASSERT_EQ(status, EFI_SUCCESS);
      break;
    }
    if (service != nullptr) {
      // The failure was survived on the way (a variable write, a string rewrite).
      ASSERT_EQ(Disconnect(service), EFI_SUCCESS);
    } else {
      // A failed connect has to give back everything, including the package list, before the next
      // run measures again.
      EXPECT_EQ(Footprint(), before) << "allocation " << n;
      EXPECT_EQ(Hii().PackageListCount(), lists) << "allocation " << n;
    }
    // An upper bound, so that a path that allocates without end fails the test instead of hanging
    // it.
    ASSERT_LT(n, 400u);
  }
  service_ = ServiceOn(Nic());
  ASSERT_NE(service_, nullptr);

  // Built outside the loop, so that the allocations for its header are not among those made to
  // fail.
  std::u16string submission = Configuration(StaticForm(u"192.168.1.20", u"255.255.255.0", u"192.168.1.1", u"8.8.8.8"));
  for (UINT64 n = 1;; ++n) {
    // The number of live pool blocks has to be the same after each run, whether the extraction
    // failed or succeeded; the results are freed inside the call for that reason.
    size_t pool = Host().Memory().LivePool().size();
    EFI_STATUS status = EFI_SUCCESS;
    bool injected = FailAllocationDuring(n, [&] {
      EFI_STRING progress = nullptr;
      EFI_STRING results = nullptr;
      status = Access()->ExtractConfig(Access(), nullptr, &progress, &results);
      if (status == EFI_SUCCESS) gBS->FreePool(results);
    });
    EXPECT_EQ(Host().Memory().LivePool().size(), pool) << "extract, allocation " << n;
    if (!injected) break;
    ASSERT_LT(n, 100u);
  }
  for (UINT64 n = 1;; ++n) {
    // Back to DHCP before each run, so that the submission has the whole way to go again: policy,
    // address, gateway and DNS.
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    EFI_STATUS status = EFI_SUCCESS;
    // A list that cannot be parsed for want of memory is refused with the DNS field's pop-up.
    Host().Console().QueueKey(0, u'\r');
    bool injected = FailAllocationDuring(n, [&] { status = Route(submission); });
    (void)PopUpShown();
    if (!injected) {
      EXPECT_EQ(status, EFI_SUCCESS);
      break;
    }
    // After an error the manual address may be set or absent, but it must not be left pending, as
    // EFI_NOT_READY would report.
    if (EFI_ERROR(status)) EXPECT_NE(GetStatus(Ip4Config2DataTypeManualAddress), EFI_NOT_READY) << n;
    ASSERT_LT(n, 200u);
  }
  for (UINT64 n = 1;; ++n) {
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    EFI_STATUS status = EFI_SUCCESS;
    bool injected = FailAllocationDuring(
        n, [&] { status = Changed(QUESTION_SAVE, StaticForm(u"192.168.1.20", u"255.255.255.0", u"0.0.0.0", u"8.8.8.8")); });
    (void)PopUpShown();
    if (!injected) {
      EXPECT_EQ(status, EFI_SUCCESS);
      break;
    }
    ASSERT_LT(n, 200u);
  }
  // What remains at the end is the service's own, which the platform's pool check sees go at unload.
}

}  // namespace
}  // namespace velinet_test
