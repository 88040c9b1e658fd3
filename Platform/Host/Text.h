// Text conversions between the firmware's UCS-2 strings and the host's UTF-8, bounded so that an
// unterminated string from image code cannot run away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Uefi/Types.h"

namespace host {

// UTF-8 of a 16-bit string; unpaired surrogates become U+FFFD.
std::string Utf8(std::u16string_view text);

// UTF-8 of a NUL-terminated 16-bit string read from image memory, at most maximumCharacters long.
std::string Utf8(const CHAR16* text, size_t maximumCharacters = 4096);

// 16-bit text of UTF-8 (characters outside the basic plane become surrogate pairs).
std::u16string Utf16(std::string_view text);

// Length of a NUL-terminated 16-bit string, or SIZE_MAX when no NUL comes within maximumCharacters.
size_t BoundedLength(const CHAR16* text, size_t maximumCharacters);

// The bytes of a 16-bit string with its NUL terminator, as load options and variables carry it.
std::vector<UINT8> Ucs2Bytes(std::u16string_view text);

}  // namespace host
