// Text conversions between UCS-2 and UTF-8 for the host platform.
#include "Platform/Host/Text.h"

#include <cstdint>
#include <cstring>

namespace host {

namespace {

// Converts between 16-bit and UTF-8 text one code point at a time and substitutes U+FFFD for
// malformed input instead of failing. The pointer overload of Utf8 measures its string and hands a
// view to the other overload, which joins surrogate pairs and passes each code point to
// AppendUtf8. Utf16 runs the opposite way. The functions share no state.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string Utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string Utf8(const CHAR16* text, size_t maximumCharacters) {
  if (text == nullptr) return {};
  size_t length = 0;
  while (length < maximumCharacters && text[length] != 0) ++length;
  return Utf8(std::u16string_view(text, length));
}

std::u16string Utf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // A stray continuation byte or a lead of 0xF8 and above matches no branch, so it yields one
    // U+FFFD and uses up one byte.
    char32_t c = 0xFFFD;
    size_t extra = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07;
      extra = 3;
    }
    ++i;
    for (size_t k = 0; k < extra; ++k, ++i) {
      // The offending byte is not consumed, so it is decoded next as a lead: C3 41 becomes U+FFFD
      // and then 'A'.
      if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

size_t BoundedLength(const CHAR16* text, size_t maximumCharacters) {
  if (text == nullptr) return SIZE_MAX;
  // The NUL itself must lie within the limit: "abc" needs a maximum of 4, and with 3 the answer is
  // SIZE_MAX.
  for (size_t length = 0; length < maximumCharacters; ++length) {
    if (text[length] == 0) return length;
  }
  return SIZE_MAX;
}

std::vector<UINT8> Ucs2Bytes(std::u16string_view text) {
  // The extra zeroed character is the terminator, so empty text still gives two bytes.
  std::vector<UINT8> bytes((text.size() + 1) * sizeof(CHAR16), 0);
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size() * sizeof(CHAR16));
  return bytes;
}

}  // namespace host
