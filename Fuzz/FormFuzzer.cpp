// Fuzzes the configuration form's config-access protocol with fuzz-built configuration strings and browser
// data: RouteConfig with elements (offsets, widths, values) or a whole form, ExtractConfig with requests,
// and Callback with the browser holding a fuzz-built form, some steps with an allocation failing. Nothing
// may crash, hang or leak; a submission or callback refused without an injected failure changes nothing that
// Config2 reports nor the stored variable; no item is left being applied; at the end the service stops and
// leaves nothing.
//
// Input: steps, each an opcode byte and its operands. opcode % 4: 0 RouteConfig of elements, 1 RouteConfig
// of a whole form, 2 ExtractConfig, 3 Callback. Bit 7: the allocation numbered by the next byte (1..32)
// fails during the step. Elements: a count byte (% 4), then per element an offset word, a width byte and a
// value-length byte with its value bytes. A form: the two flag bytes, then each text field as a length byte
// and that many characters, each a byte picked from an alphabet of the characters the parsers care about
// (values 0-15) or taken as it stands.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Fuzz/Config2Service.h"
#include "Tests/Velinet/FormHii.h"
#include "Velinet/Form/Form.h"
#include "Velinet/Form/FormPackage.h"

namespace {

constexpr size_t MaximumSteps = 24;

std::u16string HeaderOf(EFI_HANDLE formHandle) {
  CHAR16* header = HiiBuildConfigHeader(&gIp4Config2FormSetGuid, Ip4Config2VarstoreName, formHandle);
  std::u16string text = form_test::Text(header);
  if (header != nullptr) PoolFree(header);
  return text;
}

void Field(fuzz::InputReader& input, CHAR16* field, size_t characters) {
  static constexpr char16_t Alphabet[] = u"0123456789. ,\0x";
  size_t length = input.Byte() % (characters + 1);
  for (size_t index = 0; index < length; ++index) {
    UINT8 byte = input.Byte();
    field[index] = byte < 16 ? Alphabet[byte] : byte;
  }
}

IP4_CONFIG2_IFR_NVDATA Form(fuzz::InputReader& input) {
  IP4_CONFIG2_IFR_NVDATA form = {};
  form.ConfiguredFlag = input.Byte() % 3;
  form.UseDhcp = input.Byte() % 3;
  Field(input, form.LocalAddressText, 16);
  Field(input, form.NetMaskText, 16);
  Field(input, form.GatewayText, 16);
  Field(input, form.DnsServersText, 255);
  return form;
}

std::u16string Elements(fuzz::InputReader& input) {
  std::u16string text;
  size_t count = input.Byte() % 4;
  for (size_t index = 0; index < count; ++index) {
    UINT16 offset = input.Word();
    UINT8 width = input.Byte();
    std::vector<UINT8> value(input.Byte());
    for (UINT8& byte : value) byte = input.Byte();
    text += u"&OFFSET=" + form_test::Hex(offset, 4) + u"&WIDTH=" + form_test::Hex(width, 4) + u"&VALUE=" +
            form_test::ValueHex(value.data(), value.size());
  }
  return text;
}

// Takes whatever keys a pop-up left unread.
void DrainKeys() {
  EFI_INPUT_KEY key;
  while (fuzz::Platform().Host().Console().PendingKeys() != 0) gST->ConIn->ReadKeyStroke(gST->ConIn, &key);
  (void)fuzz::Platform().Host().Console().TakeOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzz::Config2Service& service = fuzz::Config2Service::Get();
  host::Platform& host = fuzz::Platform().Host();
  static form_test::BrowserStandIn* browser = new form_test::BrowserStandIn();
  size_t poolBefore = fuzz::Platform().LivePool();
  fuzz::Config2Service::DeleteVariable();
  fuzz::ChildService::Check(service.Connect() != nullptr, "no service");
  const EFI_HII_CONFIG_ACCESS_PROTOCOL* access = &service.Service()->Config2.FormContext.ConfigAccess;
  std::u16string header = HeaderOf(service.Service()->Config2.FormContext.FormHandle);
  fuzz::InputReader input(bytes, size);

  for (size_t step = 0; step < MaximumSteps && !input.Done(); ++step) {
    UINT8 opcode = input.Byte();
    bool injected = (opcode & 0x80) != 0;
    UINT8 failAt = injected ? static_cast<UINT8>(input.Byte() % 32 + 1) : 0;
    std::u16string text;
    IP4_CONFIG2_IFR_NVDATA form = {};
    EFI_QUESTION_ID question = 0;
    EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_CHANGED;
    switch (opcode % 4) {
      case 0:
      case 2:
        text = header + Elements(input);
        break;
      case 1:
        form = Form(input);
        text = header + form_test::Element(0, reinterpret_cast<const UINT8*>(&form), sizeof(form));
        break;
      case 3:
        form = Form(input);
        question = static_cast<EFI_QUESTION_ID>(QUESTION_CONFIGURED + input.Byte() % 8);
        action = input.Byte() % 8 == 0 ? EFI_BROWSER_ACTION_CHANGING : EFI_BROWSER_ACTION_CHANGED;
        browser->Block.assign(reinterpret_cast<const UINT8*>(&form), reinterpret_cast<const UINT8*>(&form) + sizeof(form));
        break;
    }

    std::vector<std::vector<UINT8>> before = service.Snapshot();
    // One key for a pop-up, which waits for it.
    host.Console().QueueKey(0, u'\r');
    if (injected) host.FailAllocation(failAt);
    EFI_STATUS status = EFI_SUCCESS;
    bool changes = true;
    EFI_STRING progress = nullptr;
    if (opcode % 4 == 2) {
      EFI_STRING results = nullptr;
      status = access->ExtractConfig(access, reinterpret_cast<EFI_STRING>(text.data()), &progress, &results);
      if (status == EFI_SUCCESS) gBS->FreePool(results);
      changes = false;
    } else if (opcode % 4 == 3) {
      EFI_IFR_TYPE_VALUE value = {};
      EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
      status = access->Callback(access, action, question, EFI_IFR_TYPE_STRING, &value, &request);
      changes = question == QUESTION_SAVE;
    } else {
      status = access->RouteConfig(access, reinterpret_cast<EFI_STRING>(text.data()), &progress);
    }
    host.ClearAllocationFailures();
    DrainKeys();
    if ((!changes || EFI_ERROR(status)) && !injected) {
      fuzz::ChildService::Check(service.Snapshot() == before, "a refused or reading call changed the configuration");
    }
    for (const CONFIG2_ITEM_SLOT& item : service.Service()->Config2.DataItem) {
      fuzz::ChildService::Check(item.Status != EFI_NOT_READY, "an item was left being applied");
    }
    service.Poll(1);
  }
  service.Disconnect();
  fuzz::Config2Service::DeleteVariable();
  fuzz::Platform().CheckClean(poolBefore);
  return 0;
}
