// Fuzzes the setup browser over forms packages built from the input: the reader must answer every package
// with a status and never read outside it, and a form set it accepts must open, draw, take keys and close
// on the host platform's console with every question's storage inside its varstore and no pool block left.
//
// Input: byte 0, when its high bit is set, says how many of the last bytes (its low 4 bits) are keys for the
// browser (each: Up, Down, Enter, Esc, F10, Backspace, a digit or 255 digits, by value); the rest is the
// forms package's body, behind a header that gives its length. Three Esc keys follow the input's, so every
// run ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/Hii/FormSet.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Hii.h"
#include "Platform/Host/Platform.h"
#include "Tests/Harness/HiiPackages.h"
#include "Uefi/HiiConfigAccess.h"
#include "Uefi/SimpleText.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// Every varstore's bytes read as zeros and written into a scratch block: the browser's exchanges with a
// driver, whatever the sizes the package declares.
UINT8 gZeros[0x10000];
UINT8 gScratch[0x10000];
host::HiiService* gHii = nullptr;

EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING Request, EFI_STRING* Progress,
                          EFI_STRING* Results) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = gHii->ConfigRouting();
  return routing->BlockToConfig(routing, Request, gZeros, sizeof(gZeros), Results, Progress);
}

EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING Configuration, EFI_STRING* Progress) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = gHii->ConfigRouting();
  UINTN size = sizeof(gScratch);
  return routing->ConfigToBlock(routing, Configuration, gScratch, &size, Progress);
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION, EFI_QUESTION_ID QuestionId, UINT8,
                           EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  // Refuse some, ask to submit for others: both of the browser's answers get exercised.
  if (QuestionId % 3 == 1) return EFI_INVALID_PARAMETER;
  if (QuestionId % 3 == 2) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
  return EFI_SUCCESS;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL gAccess = {&Extract, &Route, &Callback};

void CheckSet(const FORM_SET& set) {
  if (set.VarstoreCount > FormSetMaximumVarstores || set.FormCount > FormSetMaximumForms ||
      set.StatementCount > FormSetMaximumStatements || set.ConditionCount > FormSetMaximumConditions) {
    Fail("a table holds more than it has room for");
  }
  for (UINTN index = 0; index < set.StatementCount; ++index) {
    const FORM_STATEMENT& statement = set.Statements[index];
    if (statement.Width == 0) continue;
    if (statement.Varstore >= set.VarstoreCount ||
        static_cast<UINT32>(statement.Offset) + statement.Width > set.Varstores[statement.Varstore].Size) {
      Fail("a question's storage lies outside its varstore");
    }
    for (UINTN at = 0; at < statement.ConditionCount; ++at) {
      if (statement.Conditions[at] >= set.ConditionCount) Fail("a statement names a condition that does not exist");
    }
  }
  UINTN statements = 0;
  for (UINTN index = 0; index < set.FormCount; ++index) {
    if (set.Forms[index].FirstStatement != statements) Fail("forms do not cover their statements in order");
    statements += set.Forms[index].StatementCount;
  }
  if (statements != set.StatementCount) Fail("statements outside every form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0xFFFF) return 0;
  size_t keyCount = (data[0] & 0x80) != 0 ? data[0] & 0x0F : 0;
  if (keyCount > size - 1) keyCount = size - 1;
  const uint8_t* keys = data + size - keyCount;
  std::vector<UINT8> package(4);
  package.insert(package.end(), data + 1, data + size - keyCount);
  const UINT32 word = static_cast<UINT32>(package.size()) | UINT32{EFI_HII_PACKAGE_FORMS} << 24;
  if (package.size() > 0xFFFFFF) return 0;
  std::memcpy(package.data(), &word, 4);

  // The reader alone, on a buffer of exactly the package's size.
  auto* set = new FORM_SET;
  const EFI_STATUS status = FormSetRead(package.data(), package.size(), set);
  if (status != EFI_SUCCESS && status != EFI_INVALID_PARAMETER && status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) {
    Fail("an unexpected status");
  }
  if (status == EFI_SUCCESS) CheckSet(*set);
  delete set;
  if (status != EFI_SUCCESS) return 0;

  // The browser over it, on a fresh platform, driven by the input's keys.
  host::Platform platform;
  gHii = &host::InstallHii(platform);
  std::vector<UINT8> path = host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, EFI_GUID{1, 2, 3, {4}}).Build();
  EFI_HANDLE driver = nullptr;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  if (bs->InstallMultipleProtocolInterfaces(&driver, &gEfiDevicePathProtocolGuid, path.data(),
                                            &gEfiHiiConfigAccessProtocolGuid, &gAccess, nullptr) != EFI_SUCCESS) {
    Fail("no driver handle");
  }
  const std::vector<UINT8> list = host::HiiPackageList(
      EFI_GUID{}, {host::HiiStringsPackage("en-US", {u"English", u"Title", u"Help\r\nmore help", u"Form", u"Prompt"}),
                   package});
  EFI_HII_HANDLE handle = nullptr;
  if (gHii->Add(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), driver, &handle) != EFI_SUCCESS) {
    Fail("the database refused the list");
  }
  static const UINT16 scans[] = {SCAN_UP, SCAN_DOWN, SCAN_NULL, SCAN_ESC, SCAN_F10, SCAN_NULL, SCAN_NULL};
  static const CHAR16 characters[] = {0, 0, CHAR_CARRIAGE_RETURN, 0, 0, CHAR_BACKSPACE, u'7'};
  for (size_t index = 0; index < keyCount; ++index) {
    // 7: as many digits as the longest string question takes.
    const size_t which = keys[index] % 8;
    const size_t key = which == 7 ? 6 : which;
    const size_t repeat = which == 7 ? 255 : 1;
    for (size_t count = 0; count < repeat; ++count) platform.Console().QueueKey(scans[key], characters[key]);
  }
  for (int index = 0; index < 3; ++index) platform.Console().QueueKey(SCAN_ESC, 0);
  EFI_FORM_BROWSER2_PROTOCOL* browser = gHii->FormBrowser();
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  const EFI_STATUS sent = browser->SendForm(browser, &handle, 1, nullptr, 0, nullptr, &request);
  if (sent != EFI_SUCCESS && sent != EFI_NOT_FOUND && sent != EFI_UNSUPPORTED) Fail("SendForm failed");
  (void)gHii->Remove(handle);
  (void)bs->UninstallMultipleProtocolInterfaces(driver, &gEfiDevicePathProtocolGuid, path.data(),
                                                &gEfiHiiConfigAccessProtocolGuid, &gAccess, nullptr);
  if (!platform.Memory().LeakReport().empty()) Fail(platform.Memory().LeakReport().c_str());
  if (!platform.Violations().empty()) Fail(platform.ViolationReport().c_str());
  gHii = nullptr;
  return 0;
}
