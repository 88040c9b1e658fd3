// The setup browser on the host platform's console: a form set read from the HII database, drawn, edited
// with scripted keys, its callback questions handed to the driver, and submitted through the routing; and
// its reading of forms packages that are not well formed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/Hii/FormSet.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Hii.h"
#include "Tests/Harness/HiiPackages.h"
#include "Tests/Harness/PlatformTest.h"
#include "Uefi/HiiConfigAccess.h"
#include "Uefi/Ifr.h"
#include "Uefi/SimpleText.h"

namespace host {
namespace {

constexpr EFI_GUID FormSetGuid = {0x3c1f6a9e, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}};
constexpr const char* VarstoreName = "TEST_NVDATA";

// The varstore of the test form: two flags and two texts of 15 characters, then a spare byte.
#pragma pack(push, 1)
struct NVDATA {
  UINT8 Configured;
  UINT8 UseDhcp;
  CHAR16 Address[16];
  CHAR16 Mask[16];
  UINT8 Spare;
};
#pragma pack(pop)

// Bytes of IFR records, appended in order.
class Ifr {
 public:
  template <class T>
  Ifr& Add(const T& record) {
    const auto* at = reinterpret_cast<const UINT8*>(&record);
    bytes_.insert(bytes_.end(), at, at + sizeof(T));
    return *this;
  }
  Ifr& Raw(std::vector<UINT8> more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  Ifr& End() { return Add(EFI_IFR_END{{EFI_IFR_END_OP, 2, 0}}); }
  // The forms package: header, then the records.
  std::vector<UINT8> Package() const {
    std::vector<UINT8> package(4);
    package.insert(package.end(), bytes_.begin(), bytes_.end());
    UINT32 word = static_cast<UINT32>(package.size()) | static_cast<UINT32>(EFI_HII_PACKAGE_FORMS) << 24;
    std::memcpy(package.data(), &word, 4);
    return package;
  }

 private:
  std::vector<UINT8> bytes_;
};

EFI_IFR_QUESTION_HEADER Question(EFI_STRING_ID prompt, EFI_STRING_ID help, EFI_QUESTION_ID id, UINT16 offset) {
  EFI_IFR_QUESTION_HEADER question = {{prompt, help}, id, 1, {}, EFI_IFR_FLAG_CALLBACK};
  question.VarStoreInfo.VarOffset = offset;
  return question;
}

std::vector<UINT8> VarstoreRecord(UINT16 size, UINT16 id = 1) {
  std::vector<UINT8> record(sizeof(EFI_IFR_VARSTORE));
  EFI_IFR_VARSTORE varstore = {{EFI_IFR_VARSTORE_OP, 0, 0}, FormSetGuid, id, size};
  varstore.Header.Length = static_cast<UINT8>(sizeof(EFI_IFR_VARSTORE) + std::strlen(VarstoreName) + 1);
  std::memcpy(record.data(), &varstore, sizeof(varstore));
  record.insert(record.end(), VarstoreName, VarstoreName + std::strlen(VarstoreName) + 1);
  return record;
}

// A form like the interface form: Configured; Enable DHCP hidden while Configured is 0; the two texts hidden
// while DHCP is on or Configured is 0; a subtitle; the save action.
std::vector<UINT8> TestForms() {
  Ifr ifr;
  ifr.Add(EFI_IFR_FORM_SET{{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET) + 16, 1}, FormSetGuid, 2, 3, 1})
      .Add(EFI_HII_PLATFORM_SETUP_FORMSET_GUID)
      .Raw(VarstoreRecord(sizeof(NVDATA)))
      .Add(EFI_IFR_FORM{{EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), 1}, 1, 4})
      .Add(EFI_IFR_CHECKBOX{{EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), 0}, Question(5, 5, 0x100, 0), 0})
      .Add(EFI_IFR_SUPPRESS_IF{{EFI_IFR_SUPPRESS_IF_OP, 2, 1}})
      .Add(EFI_IFR_EQ_ID_VAL{{EFI_IFR_EQ_ID_VAL_OP, 6, 0}, 0x100, 0})
      .Add(EFI_IFR_CHECKBOX{{EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), 0}, Question(6, 6, 0x101, 1), 0})
      .End()
      .Add(EFI_IFR_SUPPRESS_IF{{EFI_IFR_SUPPRESS_IF_OP, 2, 1}})
      .Add(EFI_IFR_EQ_ID_VAL{{EFI_IFR_EQ_ID_VAL_OP, 6, 0}, 0x101, 1})
      .Add(EFI_IFR_EQ_ID_VAL{{EFI_IFR_EQ_ID_VAL_OP, 6, 0}, 0x100, 0})
      .Add(EFI_IFR_OR{{EFI_IFR_OR_OP, 2, 0}})
      .Add(EFI_IFR_STRING{{EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), 0}, Question(7, 8, 0x102, 2), 7, 15, 0})
      .Add(EFI_IFR_STRING{{EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), 0}, Question(9, 9, 0x103, 34), 7, 15, 0})
      .End()
      .Add(EFI_IFR_SUBTITLE{{EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), 0}, {11, 0}, 0})
      .Add(EFI_IFR_ACTION{{EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION), 0},
                          {{10, 10}, 0x106, 0, {0xFFFF}, EFI_IFR_FLAG_CALLBACK}, 0})
      .End()
      .End();
  return ifr.Package();
}

std::u16string Text(const CHAR16* field, size_t count) {
  std::u16string text;
  for (size_t index = 0; index < count && field[index] != 0; ++index) text.push_back(field[index]);
  return text;
}

// The driver behind the form: its varstore, exchanged through the platform's routing, and a callback that
// reads the browser's values as a driver does and refuses the mask 255.0.255.0.
struct FORM_DRIVER {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;  // first: the record is recovered from it
  NVDATA Data;
  HiiService* Hii;
  std::u16string Header;
  std::vector<EFI_QUESTION_ID> Called;
  std::vector<std::string> ScreenAtSave;
  ConsoleService* Console;
  int Routed = 0;
  std::vector<UINT8> Wide;  // when not empty, the varstore in place of Data

  UINT8* Block() { return Wide.empty() ? reinterpret_cast<UINT8*>(&Data) : Wide.data(); }
  UINTN BlockSize() const { return Wide.empty() ? sizeof(NVDATA) : Wide.size(); }

  static FORM_DRIVER* From(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
    return reinterpret_cast<FORM_DRIVER*>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(This));
  }
  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Request,
                                   EFI_STRING* Progress, EFI_STRING* Results) {
    FORM_DRIVER* driver = From(This);
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = driver->Hii->ConfigRouting();
    return routing->BlockToConfig(routing, Request, driver->Block(), driver->BlockSize(), Results, Progress);
  }
  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Configuration,
                                 EFI_STRING* Progress) {
    FORM_DRIVER* driver = From(This);
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = driver->Hii->ConfigRouting();
    UINTN size = driver->BlockSize();
    ++driver->Routed;
    return routing->ConfigToBlock(routing, Configuration, driver->Block(), &size, Progress);
  }
  static EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE*,
                                    EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    FORM_DRIVER* driver = From(This);
    if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
    driver->Called.push_back(QuestionId);
    // The values being edited, from the browser, as the support library's HiiReadBrowserData reads them.
    EFI_FORM_BROWSER2_PROTOCOL* browser = driver->Hii->FormBrowser();
    UINTN size = 0;
    if (browser->BrowserCallback(browser, &size, nullptr, TRUE, &FormSetGuid, u"TEST_NVDATA") != EFI_BUFFER_TOO_SMALL) {
      return EFI_DEVICE_ERROR;
    }
    // Exactly the bytes the browser asked for: it writes no more.
    std::vector<CHAR16> results(size / sizeof(CHAR16));
    if (browser->BrowserCallback(browser, &size, results.data(), TRUE, &FormSetGuid, u"TEST_NVDATA") != EFI_SUCCESS) {
      return EFI_DEVICE_ERROR;
    }
    std::u16string response = u"GUID=&NAME=&PATH=&" + std::u16string(results.data());
    NVDATA current = {};
    UINTN blockSize = sizeof(current);
    EFI_STRING progress = nullptr;
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = driver->Hii->ConfigRouting();
    if (routing->ConfigToBlock(routing, response.data(), reinterpret_cast<UINT8*>(&current), &blockSize, &progress) !=
        EFI_SUCCESS) {
      return EFI_DEVICE_ERROR;
    }
    if (QuestionId == 0x100) {
      // One form at a time: a callback that asks for another gets a refusal, and the open one goes on.
      EFI_HII_HANDLE none = nullptr;
      if (browser->SendForm(browser, &none, 1, nullptr, 0, nullptr, nullptr) != EFI_ALREADY_STARTED) {
        return EFI_DEVICE_ERROR;
      }
    }
    if (QuestionId == 0x103 && Text(current.Mask, 16) == u"255.0.255.0") return EFI_INVALID_PARAMETER;
    if (QuestionId == 0x106) {
      driver->ScreenAtSave = driver->Console->Screen();
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
    }
    return EFI_SUCCESS;
  }
};

class BrowserTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    hii_ = &InstallHii(Host());
    driver_.Access = {&FORM_DRIVER::Extract, &FORM_DRIVER::Route, &FORM_DRIVER::Callback};
    driver_.Hii = hii_;
    driver_.Console = &Host().Console();
    driver_.Data.UseDhcp = 1;
    path_ = DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, FormSetGuid).Build();
    ASSERT_EQ(BootServices()->InstallMultipleProtocolInterfaces(&handle_, &gEfiDevicePathProtocolGuid, path_.data(),
                                                                &gEfiHiiConfigAccessProtocolGuid, &driver_.Access,
                                                                nullptr),
              EFI_SUCCESS);
    Register(TestForms());
  }

  void TearDown() override {
    if (hiiHandle_ != nullptr) EXPECT_EQ(hii_->Remove(hiiHandle_), EFI_SUCCESS);
    EXPECT_EQ(BootServices()->UninstallMultipleProtocolInterfaces(handle_, &gEfiDevicePathProtocolGuid, path_.data(),
                                                                  &gEfiHiiConfigAccessProtocolGuid, &driver_.Access,
                                                                  nullptr),
              EFI_SUCCESS);
    PlatformTest::TearDown();
  }

  void Register(const std::vector<UINT8>& forms) {
    if (hiiHandle_ != nullptr) EXPECT_EQ(hii_->Remove(hiiHandle_), EFI_SUCCESS);
    auto strings = HiiStringsPackage("en-US", {u"English", u"Test Setup", u"Help of the set", u"", u"Configured",
                                               u"Enable DHCP", u"Local IP Address", u"Enter IP address.\r\n",
                                               u"Local NetMask", u"Save Changes and Exit", u""});
    std::vector<UINT8> list = HiiPackageList(FormSetGuid, {strings, forms});
    ASSERT_EQ(hii_->Add(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), handle_, &hiiHandle_),
              EFI_SUCCESS);
  }

  EFI_STATUS Send(EFI_BROWSER_ACTION_REQUEST* request) {
    EFI_FORM_BROWSER2_PROTOCOL* browser = hii_->FormBrowser();
    return browser->SendForm(browser, &hiiHandle_, 1, nullptr, 0, nullptr, request);
  }

  void Keys(std::initializer_list<UINT16> scans) {
    for (UINT16 scan : scans) Host().Console().QueueKey(scan, 0);
  }
  void Type(std::u16string_view text) { Host().Console().QueueKeys(text); }

  HiiService* hii_ = nullptr;
  FORM_DRIVER driver_ = {};
  std::vector<UINT8> path_;
  EFI_HANDLE handle_ = nullptr;
  EFI_HII_HANDLE hiiHandle_ = nullptr;
};

bool Shows(const std::vector<std::string>& screen, const std::string& text) {
  for (const auto& row : screen) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(BrowserTest, EditsTheFormWithKeysTellsTheDriverAndSubmitsThroughTheRouting) {
  Type(u"\n");                    // Configured on: Enable DHCP (on) appears
  Keys({SCAN_DOWN});
  Type(u"\n");                    // DHCP off: the two texts appear
  Keys({SCAN_DOWN});
  Type(u"\n10.0.0.5\n");          // the address
  Keys({SCAN_DOWN});
  Type(u"\n255.0\n");             // too short: the edit stays open
  Type(u".255.0\n");              // 255.0.255.0: the driver refuses it, the field keeps its old value
  Type(u"\n255.255.255.0\n");
  Keys({SCAN_DOWN, SCAN_DOWN});   // past the subtitle to the action (the last question: it stays there)
  Type(u"\n");
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Send(&request), EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_EQ(Host().Console().PendingKeys(), 0u);

  EXPECT_EQ(driver_.Called, (std::vector<EFI_QUESTION_ID>{0x100, 0x101, 0x102, 0x103, 0x103, 0x106}));
  EXPECT_EQ(driver_.Routed, 1);
  EXPECT_EQ(driver_.Data.Configured, 1);
  EXPECT_EQ(driver_.Data.UseDhcp, 0);
  EXPECT_EQ(Text(driver_.Data.Address, 16), u"10.0.0.5");
  EXPECT_EQ(Text(driver_.Data.Mask, 16), u"255.255.255.0");

  // What the user saw when saving: the title, the prompts with their values, the action highlighted.
  const auto& screen = driver_.ScreenAtSave;
  ASSERT_GE(screen.size(), 25u);
  EXPECT_NE(screen[0].find("Test Setup"), std::string::npos) << screen[0];
  EXPECT_TRUE(Shows(screen, "Configured")) << testing::PrintToString(screen);
  EXPECT_TRUE(Shows(screen, "[X]"));
  EXPECT_TRUE(Shows(screen, "[10.0.0.5]"));
  EXPECT_TRUE(Shows(screen, "[255.255.255.0]"));
  EXPECT_TRUE(Shows(screen, "Save Changes and Exit"));
  EXPECT_TRUE(Shows(screen, "F10=Save and Exit"));
}

TEST_F(BrowserTest, HidesSuppressedQuestionsAndLeavesWithoutSavingOnEsc) {
  std::vector<std::string> screen;
  // Enter toggles Configured; Esc leaves. The screen is read while the browser waits for Esc.
  Type(u"\n");
  Host().Console().QueueKey(SCAN_ESC, 0, 10000000);
  UINT64 idle = Host().Events().AddIdleHandler([&] {
    if (screen.empty() && Host().Console().PendingKeys() == 1) screen = Host().Console().Screen();
    return false;
  });
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Send(&request), EFI_SUCCESS);
  Host().Events().RemoveIdleHandler(idle);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_EXIT);
  EXPECT_EQ(driver_.Routed, 0);
  EXPECT_EQ(driver_.Data.Configured, 0);  // never submitted
  // Configured on, DHCP on: the two texts stay hidden.
  EXPECT_TRUE(Shows(screen, "Enable DHCP")) << testing::PrintToString(screen);
  EXPECT_FALSE(Shows(screen, "Local IP Address"));

  // F10 saves what is on the form as it stands.
  Keys({SCAN_F10});
  ASSERT_EQ(Send(&request), EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_EQ(driver_.Routed, 1);

  // Outside a form the browser has no values to give.
  EFI_FORM_BROWSER2_PROTOCOL* browser = hii_->FormBrowser();
  UINTN size = 0;
  EXPECT_EQ(browser->BrowserCallback(browser, &size, nullptr, TRUE, &FormSetGuid, u"TEST_NVDATA"), EFI_NOT_FOUND);
  EXPECT_EQ(browser->SendForm(browser, nullptr, 0, nullptr, 0, nullptr, &request), EFI_INVALID_PARAMETER);
}

TEST_F(BrowserTest, EveryAllocationFailureEndsCleanlyAndSavesOnlyWholeValues) {
  const size_t poolBefore = Host().Memory().LivePool().size();
  int failedOpen = 0;
  for (UINT64 n = 1;; ++n) {
    driver_.Data = {};
    driver_.Data.UseDhcp = 1;
    driver_.Routed = 0;
    Type(u"\n");  // Configured on
    Keys({SCAN_F10, SCAN_ESC, SCAN_ESC});
    EFI_STATUS status = EFI_SUCCESS;
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    const bool failed = FailAllocationDuring(n, [&] { status = Send(&request); });
    // The keys the browser did not take are dropped before the next round.
    EFI_INPUT_KEY key;
    while (SystemTable()->ConIn->ReadKeyStroke(SystemTable()->ConIn, &key) == EFI_SUCCESS) {
    }
    EXPECT_EQ(Host().Memory().LivePool().size(), poolBefore) << "allocation " << n;
    if (!failed) {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
      EXPECT_EQ(driver_.Data.Configured, 1);
      break;
    }
    if (status != EFI_SUCCESS) {
      // Refused while opening: nothing reached the driver.
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << n;
      EXPECT_EQ(driver_.Routed, 0);
      ++failedOpen;
    } else if (request == EFI_BROWSER_ACTION_REQUEST_SUBMIT) {
      // Saved whole: the switch as the browser held it (a toggle whose callback could not read the
      // browser's values was put back).
      EXPECT_EQ(driver_.Routed, 1) << "allocation " << n;
    } else {
      EXPECT_EQ(driver_.Data.Configured, 0) << "a save that failed stored nothing, allocation " << n;
    }
  }
  EXPECT_GT(failedOpen, 3);
}

TEST_F(BrowserTest, AFormLongerThanTheScreenScrollsToTheSelectedQuestion) {
  // Thirty checkboxes, each its own byte of a 32-byte varstore, prompts all string 5 ("Configured").
  Ifr ifr;
  ifr.Add(EFI_IFR_FORM_SET{{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), 1}, FormSetGuid, 2, 3, 0})
      .Raw(VarstoreRecord(32))
      .Add(EFI_IFR_FORM{{EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), 1}, 1, 4});
  for (UINT16 index = 0; index < 30; ++index) {
    EFI_IFR_QUESTION_HEADER question = Question(5, 5, static_cast<EFI_QUESTION_ID>(0x200 + index), index);
    question.Flags = 0;
    ifr.Add(EFI_IFR_CHECKBOX{{EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), 0}, question, 0});
  }
  ifr.End().End();
  Register(ifr.Package());
  // Down 25 times to the 26th, toggle it, read the screen while Esc waits.
  for (int index = 0; index < 25; ++index) Keys({SCAN_DOWN});
  Type(u"\n");
  std::vector<std::string> screen;
  size_t toggled = 0;
  UINTN attribute = 0;
  Host().Console().QueueKey(SCAN_ESC, 0, 10000000);
  UINT64 idle = Host().Events().AddIdleHandler([&] {
    if (!screen.empty() || Host().Console().PendingKeys() != 1) return false;
    screen = Host().Console().Screen();
    for (size_t row = 0; row < screen.size(); ++row) {
      if (screen[row].find("[X]") != std::string::npos) toggled = row;
    }
    attribute = Host().Console().Out().AttributeAt(2, toggled);
    return false;
  });
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Send(&request), EFI_SUCCESS);
  Host().Events().RemoveIdleHandler(idle);
  // The toggled question is on the screen and highlighted, the statements above it scrolled off.
  ASSERT_NE(toggled, 0u) << testing::PrintToString(screen);
  EXPECT_EQ(attribute, EFI_BLACK | EFI_BACKGROUND_LIGHTGRAY);
  EXPECT_LE(toggled, 19u);
}

TEST_F(BrowserTest, AStringEditedToItsLongestIsShownWhole) {
  // One string question of the longest size a form can give, 255 characters, without a callback.
  EFI_IFR_QUESTION_HEADER question = Question(7, 8, 0x102, 0);
  question.Flags = 0;
  Ifr ifr;
  ifr.Add(EFI_IFR_FORM_SET{{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), 1}, FormSetGuid, 2, 3, 0})
      .Raw(VarstoreRecord(2 * 255))
      .Add(EFI_IFR_FORM{{EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), 1}, 1, 4})
      .Add(EFI_IFR_STRING{{EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), 0}, question, 7, 255, 0})
      .End()
      .End();
  Register(ifr.Package());
  driver_.Wide.assign(2 * 255, 0);
  const std::u16string value = std::u16string(254, u'a') + u"z";
  Type(u"\n" + value + u"x");  // the character past the maximum is not taken
  std::vector<std::string> editing;
  std::vector<std::string> accepted;
  Host().Console().QueueKey(0, CHAR_CARRIAGE_RETURN, 10000000);
  Host().Console().QueueKey(SCAN_F10, 0, 10000000);
  UINT64 idle = Host().Events().AddIdleHandler([&] {
    if (editing.empty() && Host().Console().PendingKeys() == 2) editing = Host().Console().Screen();
    if (accepted.empty() && Host().Console().PendingKeys() == 1) accepted = Host().Console().Screen();
    return false;
  });
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Send(&request), EFI_SUCCESS);
  Host().Events().RemoveIdleHandler(idle);
  EXPECT_TRUE(Shows(editing, "aaz_]")) << testing::PrintToString(editing);
  EXPECT_TRUE(Shows(accepted, "aaz]")) << testing::PrintToString(accepted);
  // Saved with F10, the driver has the whole value.
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  std::u16string saved;
  for (size_t at = 0; at + 1 < driver_.Wide.size(); at += 2) saved.push_back(driver_.Wide[at] | driver_.Wide[at + 1] << 8);
  EXPECT_EQ(saved, value);
}

TEST_F(BrowserTest, AFormThatCannotBeReadIsRefusedBeforeAnythingIsDrawn) {
  struct CASE {
    const char* What;
    std::vector<UINT8> Forms;
    EFI_STATUS Status;
  };
  auto truncated = TestForms();
  truncated.resize(truncated.size() - 3);
  UINT32 word = static_cast<UINT32>(truncated.size()) | static_cast<UINT32>(EFI_HII_PACKAGE_FORMS) << 24;
  std::memcpy(truncated.data(), &word, 4);
  Ifr outside;  // a checkbox whose byte lies past its varstore
  outside.Add(EFI_IFR_FORM_SET{{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), 1}, FormSetGuid, 2, 3, 0})
      .Raw(VarstoreRecord(4))
      .Add(EFI_IFR_FORM{{EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), 1}, 1, 4})
      .Add(EFI_IFR_CHECKBOX{{EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), 0}, Question(5, 5, 0x100, 4), 0})
      .End()
      .End();
  Ifr shortRecord;  // a string opcode that claims fewer bytes than its fields
  shortRecord.Add(EFI_IFR_FORM_SET{{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), 1}, FormSetGuid, 2, 3, 0})
      .Raw(VarstoreRecord(64))
      .Add(EFI_IFR_FORM{{EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), 1}, 1, 4})
      .Raw({EFI_IFR_STRING_OP, 5, 0, 0, 0})
      .End()
      .End();
  Ifr zeroLength;
  zeroLength.Add(EFI_IFR_FORM_SET{{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), 1}, FormSetGuid, 2, 3, 0})
      .Raw({EFI_IFR_SUBTITLE_OP, 0});
  Ifr deep;  // more open scopes than the browser follows
  deep.Add(EFI_IFR_FORM_SET{{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), 1}, FormSetGuid, 2, 3, 0});
  for (int level = 0; level < 20; ++level) deep.Add(EFI_IFR_SUPPRESS_IF{{EFI_IFR_SUPPRESS_IF_OP, 2, 1}});
  Ifr none;
  none.Add(EFI_IFR_FORM{{EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), 0}, 1, 4});
  Ifr badSizes;
  badSizes.Add(EFI_IFR_FORM_SET{{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), 1}, FormSetGuid, 2, 3, 0})
      .Raw(VarstoreRecord(64))
      .Add(EFI_IFR_FORM{{EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), 1}, 1, 4})
      .Add(EFI_IFR_STRING{{EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), 0}, Question(7, 8, 0x102, 2), 9, 8, 0})
      .End()
      .End();
  Ifr emptyVarstore;  // a varstore of no bytes: no request could name its block
  emptyVarstore.Add(EFI_IFR_FORM_SET{{EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), 1}, FormSetGuid, 2, 3, 0})
      .Raw(VarstoreRecord(0))
      .Add(EFI_IFR_FORM{{EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), 1}, 1, 4})
      .End()
      .End();
  const std::vector<CASE> cases = {
      {"scope not closed", truncated, EFI_INVALID_PARAMETER},
      {"varstore of no bytes", emptyVarstore.Package(), EFI_INVALID_PARAMETER},
      {"storage past the varstore", outside.Package(), EFI_INVALID_PARAMETER},
      {"record shorter than its fields", shortRecord.Package(), EFI_INVALID_PARAMETER},
      {"record of length 0", zeroLength.Package(), EFI_INVALID_PARAMETER},
      {"too deep", deep.Package(), EFI_UNSUPPORTED},
      {"no form set", none.Package(), EFI_NOT_FOUND},
      {"minimum above maximum", badSizes.Package(), EFI_INVALID_PARAMETER},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.What);
    FORM_SET set;
    EXPECT_EQ(FormSetRead(test.Forms.data(), test.Forms.size(), &set), test.Status);
    Register(test.Forms);
    Host().Console().TakeOutput();
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    EXPECT_EQ(Send(&request), test.Status == EFI_NOT_FOUND ? EFI_NOT_FOUND : test.Status);
    EXPECT_EQ(Host().Console().Output(), "");
  }
  // The test form itself reads whole: its statements and the conditions around them.
  const auto forms = TestForms();
  FORM_SET set;
  ASSERT_EQ(FormSetRead(forms.data(), forms.size(), &set), EFI_SUCCESS);
  EXPECT_EQ(set.FormCount, 1u);
  EXPECT_EQ(set.StatementCount, 6u);
  EXPECT_EQ(set.ConditionCount, 2u);
  EXPECT_EQ(set.Statements[3].ConditionCount, 1);
  EXPECT_EQ(set.Statements[3].MaxSize, 15);
  EXPECT_EQ(std::string(set.Varstores[0].Name), VarstoreName);
}

}  // namespace
}  // namespace host
