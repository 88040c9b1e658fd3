// The system table's text console: formatted print and the centred pop-up box.
#pragma once

#include "Uefi/SimpleText.h"
#include "Uefi/Types.h"

inline constexpr UINTN ConsolePrintMaximumCharacters = 320;

// Formats (CHAR16 format, Support/Print.h) into a 642-byte pool buffer, so messages are cut at 320
// characters, and writes it to ConOut when at least one character was produced. Returns the character
// count, or 0 when OutputString failed.
UINTN ConsolePrint(const CHAR16* format, ...);

// Shows the lines (CHAR16*, the list ended by nullptr) centred in a box drawn in attribute, cutting lines
// too long for the console (ending them "..."), restores the console's attribute and cursor, then waits for
// one key press and returns it in *key (optional).
void ConsolePopUp(UINTN attribute, EFI_INPUT_KEY* key, ...);
