// What the form's tests and fuzzer need of the HII around it: configuration strings written in the routing
// syntax (a block's bytes as VALUE hex, last byte first, lower case), and a form browser that holds the
// form's current values for Callback to read.
#pragma once

#include <string>
#include <vector>

#include "Support/Hii.h"
#include "Uefi/FormBrowser.h"

namespace form_test {

inline std::u16string Hex(UINT64 value, size_t digits) {
  static constexpr char16_t Digits[] = u"0123456789abcdef";
  std::u16string text(digits, u'0');
  for (size_t index = digits; index-- > 0; value >>= 4) text[index] = Digits[value & 15];
  return text;
}

// A block's bytes as VALUE digits: the last byte first.
inline std::u16string ValueHex(const UINT8* bytes, size_t size) {
  std::u16string text;
  for (size_t index = size; index-- > 0;) text += Hex(bytes[index], 2);
  return text;
}

// "&OFFSET=...&WIDTH=...&VALUE=..." of size bytes at offset of block.
inline std::u16string Element(size_t offset, const UINT8* bytes, size_t size) {
  return u"&OFFSET=" + Hex(offset, 4) + u"&WIDTH=" + Hex(size, 4) + u"&VALUE=" + ValueHex(bytes, size);
}

inline std::u16string Text(const CHAR16* text) {
  return text == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(text));
}

// A form browser whose current values of the form are Block (the browser's results: the block as one
// element, without a header), as if the form were open in it. Installed on a handle of its own while it
// lives (the host platform installs its own browser only when asked for it).
class BrowserStandIn {
 public:
  std::vector<UINT8> Block;
  bool Available = true;  // false: the browser has no data for the form (EFI_NOT_FOUND)

  BrowserStandIn() {
    current_ = this;
    protocol_.SendForm = SendForm;
    protocol_.BrowserCallback = BrowserCallback;
    (void)gBS->InstallProtocolInterface(&handle_, const_cast<EFI_GUID*>(&gEfiFormBrowser2ProtocolGuid),
                                        EFI_NATIVE_INTERFACE, &protocol_);
  }
  ~BrowserStandIn() {
    (void)gBS->UninstallProtocolInterface(handle_, const_cast<EFI_GUID*>(&gEfiFormBrowser2ProtocolGuid), &protocol_);
    HiiBrowserForget();
    current_ = nullptr;
  }
  BrowserStandIn(const BrowserStandIn&) = delete;
  BrowserStandIn& operator=(const BrowserStandIn&) = delete;

 private:
  static EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE*, UINTN, EFI_GUID*, EFI_FORM_ID,
                                    const EFI_SCREEN_DESCRIPTOR*, EFI_BROWSER_ACTION_REQUEST*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN* size, EFI_STRING results,
                                           BOOLEAN retrieve, const EFI_GUID*, const CHAR16*) {
    if (current_ == nullptr || !current_->Available) return EFI_NOT_FOUND;
    if (!retrieve || size == nullptr) return EFI_UNSUPPORTED;
    std::u16string text = Element(0, current_->Block.data(), current_->Block.size()).substr(1);
    if (*size < text.size() + 1 || results == nullptr) {
      *size = text.size() + 1;
      return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t index = 0; index < text.size(); ++index) results[index] = text[index];
    results[text.size()] = 0;
    *size = text.size() + 1;
    return EFI_SUCCESS;
  }

  static inline BrowserStandIn* current_ = nullptr;
  EFI_FORM_BROWSER2_PROTOCOL protocol_ = {};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace form_test
