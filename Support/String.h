// 16-bit (CHAR16) and 8-bit (CHAR8) strings: length, size, compare, search, case, bounded copy and
// concatenation, conversion between the widths, and decimal and hexadecimal parsing.
//
// Strings must be NUL-terminated within MaximumUnicodeStringLength / MaximumAsciiStringLength characters
// (an invariant: assertion). Bounded copies take the destination size in characters (terminator
// included) and never write past it.
#pragma once

#include "Uefi/Types.h"

// ---------------------------------------------------------------------------------------------------------------
// CHAR16 strings.

UINTN StrLen(const CHAR16* string);
// Bytes including the terminator.
UINTN StrSize(const CHAR16* string);
// Length, but at most maxCharacters (no assertion: for strings of unknown termination).
UINTN StrnLenS(const CHAR16* string, UINTN maxCharacters);
// Sign of the first difference (as unsigned characters), 0 when equal.
INTN StrCmp(const CHAR16* left, const CHAR16* right);
INTN StrnCmp(const CHAR16* left, const CHAR16* right, UINTN length);
// Comparisons that ignore the case of A-Z/a-z.
INTN StriCmp(const CHAR16* left, const CHAR16* right);
// First occurrence of search in string (string itself for an empty search), or nullptr.
CHAR16* StrStr(const CHAR16* string, const CHAR16* search);
// First/last occurrence of the character, or nullptr.
CHAR16* StrChr(const CHAR16* string, CHAR16 character);
CHAR16* StrrChr(const CHAR16* string, CHAR16 character);
CHAR16 CharToUpper(CHAR16 character);
CHAR16 CharToLower(CHAR16 character);

// Bounded copy/concatenation: EFI_BUFFER_TOO_SMALL when the result does not fit (a copy leaves an empty
// string, a concatenation leaves the destination as it was); EFI_INVALID_PARAMETER for null pointers, a zero
// size, a destination to append to that is not terminated within its size, or overlapping buffers.
// StrnCpyS/StrnCatS take at most length characters of source.
[[nodiscard]] EFI_STATUS StrCpyS(CHAR16* destination, UINTN destinationCharacters, const CHAR16* source);
[[nodiscard]] EFI_STATUS StrnCpyS(CHAR16* destination, UINTN destinationCharacters, const CHAR16* source, UINTN length);
[[nodiscard]] EFI_STATUS StrCatS(CHAR16* destination, UINTN destinationCharacters, const CHAR16* source);
[[nodiscard]] EFI_STATUS StrnCatS(CHAR16* destination, UINTN destinationCharacters, const CHAR16* source, UINTN length);
// A pool copy of the string (nullptr on failure).
CHAR16* StrDuplicate(const CHAR16* string);

// Parsing: leading spaces and tabs are skipped, then digits (hexadecimal: an optional "0x"/"0X" prefix,
// digits in either case). *end (optional) receives the first character not consumed. EFI_SUCCESS with at
// least one digit; EFI_INVALID_PARAMETER when there is none (value 0, *end = string); EFI_UNSUPPORTED on
// overflow (value saturated to the maximum).
[[nodiscard]] EFI_STATUS StrDecimalToUint64S(const CHAR16* string, CHAR16** end, UINT64* value);
[[nodiscard]] EFI_STATUS StrHexToUint64S(const CHAR16* string, CHAR16** end, UINT64* value);
// The value alone: 0 when there is no digit, the maximum on overflow.
UINT64 StrDecimalToUint64(const CHAR16* string);
UINT64 StrHexToUint64(const CHAR16* string);
UINTN StrDecimalToUintn(const CHAR16* string);
UINTN StrHexToUintn(const CHAR16* string);

// ---------------------------------------------------------------------------------------------------------------
// CHAR8 strings (same rules).

UINTN AsciiStrLen(const CHAR8* string);
UINTN AsciiStrSize(const CHAR8* string);
UINTN AsciiStrnLenS(const CHAR8* string, UINTN maxCharacters);
INTN AsciiStrCmp(const CHAR8* left, const CHAR8* right);
INTN AsciiStrnCmp(const CHAR8* left, const CHAR8* right, UINTN length);
INTN AsciiStriCmp(const CHAR8* left, const CHAR8* right);
INTN AsciiStrniCmp(const CHAR8* left, const CHAR8* right, UINTN length);
CHAR8* AsciiStrStr(const CHAR8* string, const CHAR8* search);
CHAR8* AsciiStrChr(const CHAR8* string, CHAR8 character);
CHAR8 AsciiCharToUpper(CHAR8 character);
CHAR8 AsciiCharToLower(CHAR8 character);
[[nodiscard]] EFI_STATUS AsciiStrCpyS(CHAR8* destination, UINTN destinationCharacters, const CHAR8* source);
[[nodiscard]] EFI_STATUS AsciiStrnCpyS(CHAR8* destination, UINTN destinationCharacters, const CHAR8* source, UINTN length);
[[nodiscard]] EFI_STATUS AsciiStrCatS(CHAR8* destination, UINTN destinationCharacters, const CHAR8* source);
[[nodiscard]] EFI_STATUS AsciiStrnCatS(CHAR8* destination, UINTN destinationCharacters, const CHAR8* source, UINTN length);
CHAR8* AsciiStrDuplicate(const CHAR8* string);
[[nodiscard]] EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8* string, CHAR8** end, UINT64* value);
[[nodiscard]] EFI_STATUS AsciiStrHexToUint64S(const CHAR8* string, CHAR8** end, UINT64* value);
UINT64 AsciiStrDecimalToUint64(const CHAR8* string);
UINT64 AsciiStrHexToUint64(const CHAR8* string);
UINTN AsciiStrDecimalToUintn(const CHAR8* string);
UINTN AsciiStrHexToUintn(const CHAR8* string);

// ---------------------------------------------------------------------------------------------------------------
// Conversion between the widths (bounded like the copies). Narrowing keeps characters up to 0xFF and turns
// any other into '?'.

[[nodiscard]] EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8* source, CHAR16* destination, UINTN destinationCharacters);
[[nodiscard]] EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16* source, CHAR8* destination, UINTN destinationCharacters);
// Pool copies in the other width (nullptr on failure).
CHAR16* AsciiStrToUnicodeDuplicate(const CHAR8* source);
CHAR8* UnicodeStrToAsciiDuplicate(const CHAR16* source);
