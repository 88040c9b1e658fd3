// The formatter: one bounded, allocation-free printf-like engine for 8-bit and CHAR16 formats and output,
// with the firmware conversions %g (EFI_GUID*), %t (EFI_TIME*) and %r (EFI_STATUS text).
//
// Conversions: %d %u %x %X %p %s/%S (CHAR16*) %a (CHAR8*) %c %g %t %r and %%; flags "-" "+" space ","
// "0", "L"/"l" (64-bit argument), width and precision as digits or "*" (a UINTN argument). Hexadecimal
// digits are upper case for %x too. Every line feed of a format becomes CR LF.
//
// Sizes are in bytes and include the terminator: the output is always NUL-terminated, holds at most
// size-in-characters minus 1 characters, and a size of 0 writes nothing. Each routine returns the number of
// characters produced, terminator not counted. The CHAR16 routines need 2-byte aligned buffers and formats.
#pragma once

#include "Uefi/Types.h"

UINTN FormatUnicode(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, ...);
UINTN FormatUnicodeList(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, VA_LIST arguments);
UINTN FormatAscii(CHAR8* buffer, UINTN bufferSize, const CHAR8* format, ...);
UINTN FormatAsciiList(CHAR8* buffer, UINTN bufferSize, const CHAR8* format, VA_LIST arguments);
// CHAR16 output from an 8-bit format (for texts built from 8-bit literals).
UINTN FormatUnicodeFromAscii(CHAR16* buffer, UINTN bufferSize, const CHAR8* format, ...);
UINTN FormatUnicodeFromAsciiList(CHAR16* buffer, UINTN bufferSize, const CHAR8* format, VA_LIST arguments);
// The number of characters a CHAR16 format would produce (count only, no limit).
UINTN FormatUnicodeLength(const CHAR16* format, VA_LIST arguments);
UINTN FormatAsciiLength(const CHAR8* format, VA_LIST arguments);

// ValueToUnicode flags.
inline constexpr UINTN VALUE_LEFT_JUSTIFY = 0x01;  // accepted, no effect
inline constexpr UINTN VALUE_COMMA_TYPE = 0x08;    // thousands commas
inline constexpr UINTN VALUE_PREFIX_ZERO = 0x20;   // zero padding to the width
inline constexpr UINTN VALUE_RADIX_HEX = 0x80;     // upper-case hexadecimal

// Fixed-width integer text: width 0 means 37 and switches zero padding off; a negative decimal value gets
// a "-" that counts in the width; output never passes width characters. buffer needs width + 1 characters
// (38 when width is 0). Returns the character count.
UINTN ValueToUnicode(CHAR16* buffer, UINTN flags, INT64 value, UINTN width);

// The status text of %r, or nullptr for a status outside the table (which %r prints as "%08X").
const CHAR8* StatusText(EFI_STATUS status);
