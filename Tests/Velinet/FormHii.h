// What the form's tests and fuzzer need of the HII around it: configuration strings written and read in
// the routing syntax (a block's bytes as VALUE hex, last byte first, lower case), a configuration router
// that stands in for the platform's while the platform's answers EFI_UNSUPPORTED, and a form browser that
// holds the form's current values for Callback to read.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "Support/Hii.h"
#include "Support/String.h"
#include "Uefi/FormBrowser.h"
#include "Uefi/HiiConfigRouting.h"
#include "Uefi/SystemTable.h"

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

inline bool ReadHex(const std::u16string& text, size_t* at, UINT64* value) {
  size_t start = *at;
  *value = 0;
  for (; *at < text.size(); ++*at) {
    char16_t c = text[*at];
    int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                  : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (digit < 0) break;
    if (*at - start >= 16) return false;
    *value = (*value << 4) | static_cast<UINT64>(digit);
  }
  return *at != start;
}

inline bool Expect(const std::u16string& text, size_t* at, std::u16string_view tag) {
  if (text.compare(*at, tag.size(), tag) != 0) return false;
  *at += tag.size();
  return true;
}

// The OFFSET/WIDTH[/VALUE] elements of a configuration string (after its header).
struct ELEMENT {
  size_t Position;  // of its "&OFFSET="
  UINT64 Offset;
  UINT64 Width;
  std::vector<UINT8> Value;  // block order
};

// false when an element is malformed; *bad then points at it.
inline bool Elements(const std::u16string& text, bool values, std::vector<ELEMENT>* out, size_t* bad) {
  size_t at = text.find(u"&OFFSET=");
  while (at != std::u16string::npos && at < text.size()) {
    ELEMENT element{at, 0, 0, {}};
    *bad = at;
    if (!Expect(text, &at, u"&OFFSET=") || !ReadHex(text, &at, &element.Offset)) return false;
    if (!Expect(text, &at, u"&WIDTH=") || !ReadHex(text, &at, &element.Width)) return false;
    if (values) {
      if (!Expect(text, &at, u"&VALUE=")) return false;
      size_t start = at;
      while (at < text.size() && text[at] != u'&') ++at;
      if (at - start != element.Width * 2) return false;
      for (size_t index = 0; index < element.Width; ++index) {
        size_t digit = start + (element.Width - 1 - index) * 2;
        UINT64 byte = 0;
        std::u16string two = text.substr(digit, 2);
        size_t twoAt = 0;
        if (!ReadHex(two, &twoAt, &byte) || twoAt != 2) return false;
        element.Value.push_back(static_cast<UINT8>(byte));
      }
    }
    out->push_back(element);
    if (at == text.size()) return true;
    if (text.compare(at, 8, u"&OFFSET=") != 0) return false;
  }
  return true;
}

inline CHAR16* PoolString(const std::u16string& text) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, (text.size() + 1) * sizeof(CHAR16), &buffer))) return nullptr;
  auto* out = static_cast<CHAR16*>(buffer);
  for (size_t index = 0; index < text.size(); ++index) out[index] = text[index];
  out[text.size()] = 0;
  return out;
}

inline std::u16string Text(const CHAR16* text) {
  return text == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(text));
}

// BlockToConfig and ConfigToBlock in the routing syntax, put into the platform's routing protocol while its
// own answer EFI_UNSUPPORTED (and taken out again at the end).
class RoutingStandIn {
 public:
  explicit RoutingStandIn(EFI_HII_CONFIG_ROUTING_PROTOCOL* routing) : routing_(routing) {
    if (routing_->BlockToConfig(routing_, nullptr, nullptr, 0, nullptr, nullptr) != EFI_UNSUPPORTED) {
      routing_ = nullptr;
      return;
    }
    saved_ = *routing_;
    routing_->BlockToConfig = BlockToConfig;
    routing_->ConfigToBlock = ConfigToBlock;
  }
  ~RoutingStandIn() {
    if (routing_ != nullptr) *routing_ = saved_;
  }
  RoutingStandIn(const RoutingStandIn&) = delete;
  RoutingStandIn& operator=(const RoutingStandIn&) = delete;

 private:
  static EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING request,
                                         const UINT8* block, const UINTN blockSize, EFI_STRING* config,
                                         EFI_STRING* progress) {
    if (progress == nullptr || config == nullptr) return EFI_INVALID_PARAMETER;
    *progress = request;
    if (request == nullptr || block == nullptr) return EFI_INVALID_PARAMETER;
    std::u16string text = Text(request);
    size_t first = text.find(u"&OFFSET=");
    if (first == std::u16string::npos) return EFI_INVALID_PARAMETER;
    std::vector<ELEMENT> elements;
    size_t bad = 0;
    if (!Elements(text, false, &elements, &bad)) {
      *progress = request + bad;
      return EFI_INVALID_PARAMETER;
    }
    std::u16string out = text.substr(0, first);
    for (const ELEMENT& element : elements) {
      if (element.Offset > blockSize || element.Width > blockSize - element.Offset) {
        *progress = request + element.Position;
        return EFI_INVALID_PARAMETER;
      }
      out += Element(element.Offset, block + element.Offset, element.Width);
    }
    *config = PoolString(out);
    if (*config == nullptr) return EFI_OUT_OF_RESOURCES;
    *progress = request + text.size();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING response,
                                         UINT8* block, UINTN* blockSize, EFI_STRING* progress) {
    if (progress == nullptr || response == nullptr || blockSize == nullptr) return EFI_INVALID_PARAMETER;
    *progress = response;
    std::u16string text = Text(response);
    std::vector<ELEMENT> elements;
    size_t bad = 0;
    if (!Elements(text, true, &elements, &bad)) {
      *progress = response + bad;
      return EFI_INVALID_PARAMETER;
    }
    UINT64 needed = 0;
    for (const ELEMENT& element : elements) needed = std::max(needed, element.Offset + element.Width);
    if (block == nullptr || *blockSize < needed) {
      *blockSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    for (const ELEMENT& element : elements) {
      for (size_t index = 0; index < element.Width; ++index) block[element.Offset + index] = element.Value[index];
    }
    *progress = response + text.size();
    return EFI_SUCCESS;
  }

  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing_ = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL saved_ = {};
};

// A form browser whose current values of the form are Block (the browser's results: the block as one
// element, without a header). Installed on a handle of its own while it lives.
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
