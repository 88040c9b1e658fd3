// The text console of the system table: formatted print and the centred pop-up box.
#include "Support/Console.h"

#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Print.h"
#include "Support/String.h"

// Prints formatted text and draws a pop-up box through the system table's ConOut. ConsolePrint
// formats into a pool buffer, writes it once and frees it. ConsolePopUp walks its line list twice,
// first to measure and then to draw each row into one reused pool buffer with BoxRow and TextRow.
// It saves the cursor and attribute before drawing and puts them back before WaitForKey blocks on
// ConIn. gST must be set for either to show anything.
UINTN ConsolePrint(const CHAR16* format, ...) {
  constexpr UINTN bufferSize = (ConsolePrintMaximumCharacters + 1) * sizeof(CHAR16);
  auto* buffer = static_cast<CHAR16*>(PoolAlloc(bufferSize));
  ASSERT(buffer != nullptr);
  if (buffer == nullptr) return 0;
  VA_LIST arguments;
  VA_START(arguments, format);
  UINTN count = FormatUnicodeList(buffer, bufferSize, format, arguments);
  VA_END(arguments);
  if (count != 0 && gST != nullptr && gST->ConOut != nullptr) {
    if (EFI_ERROR(gST->ConOut->OutputString(gST->ConOut, buffer))) count = 0;
  }
  PoolFree(buffer);
  return count;
}

namespace {

constexpr UINTN DefaultColumns = 80;
constexpr UINTN DefaultRows = 25;
constexpr UINTN Ellipsis = 3;

// One box row: left corner or side, the middle, right corner or side, into row (interior + 3 characters).
void BoxRow(CHAR16* row, UINTN interior, CHAR16 left, CHAR16 fill, CHAR16 right) {
  row[0] = left;
  for (UINTN index = 0; index < interior; ++index) row[1 + index] = fill;
  row[interior + 1] = right;
  row[interior + 2] = 0;
}

// A text row: the line centred in the interior, or cut and ended with "..." when it is too long.
void TextRow(CHAR16* row, UINTN interior, const CHAR16* line) {
  BoxRow(row, interior, BOXDRAW_VERTICAL, u' ', BOXDRAW_VERTICAL);
  UINTN length = StrLen(line);
  if (length > interior) {
    // With interior 10 and a 12-character line, 7 characters are kept and 3 dots fill the rest. An
    // interior of 3 or less has no room for text before the dots, so the line is cut without them.
    UINTN kept = interior > Ellipsis ? interior - Ellipsis : interior;
    for (UINTN index = 0; index < kept; ++index) row[1 + index] = line[index];
    for (UINTN index = kept; index < interior; ++index) row[1 + index] = u'.';
    return;
  }
  // The division rounds down, so an odd spare column goes to the right: 7 characters in 10 start
  // at offset 1 and leave 2 blanks after them.
  UINTN start = (interior - length) / 2;
  for (UINTN index = 0; index < length; ++index) row[1 + start + index] = line[index];
}

void WaitForKey(EFI_INPUT_KEY* key) {
  if (gST->ConIn == nullptr) return;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = gST->ConIn;
  EFI_INPUT_KEY pressed = {};
  for (;;) {
    // Reads before waiting, so a key already queued returns at once. EFI_NOT_READY alone leads to
    // a wait; any other failure returns with *key as it was.
    EFI_STATUS status = in->ReadKeyStroke(in, &pressed);
    if (status == EFI_SUCCESS) break;
    if (status != EFI_NOT_READY) return;
    UINTN index = 0;
    if (EFI_ERROR(gBS->WaitForEvent(1, &in->WaitForKey, &index))) return;
  }
  if (key != nullptr) *key = pressed;
}

}  // namespace

void ConsolePopUp(UINTN attribute, EFI_INPUT_KEY* key, ...) {
  // Cleared first, so that the early ways out leave a zero key instead of stale data.
  if (key != nullptr) *key = {};
  if (gST == nullptr || gST->ConOut == nullptr) return;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gST->ConOut;

  UINTN lines = 0;
  UINTN longest = 0;
  VA_LIST arguments;
  VA_START(arguments, key);
  for (const CHAR16* line = VA_ARG(arguments, const CHAR16*); line != nullptr;
       line = VA_ARG(arguments, const CHAR16*)) {
    ++lines;
    UINTN length = StrLen(line);
    if (length > longest) longest = length;
  }
  VA_END(arguments);

  UINTN columns = DefaultColumns;
  UINTN rows = DefaultRows;
  // A failed query may have changed one of the outputs, so both go back to 80 by 25.
  if (out->Mode != nullptr && EFI_ERROR(out->QueryMode(out, static_cast<UINTN>(out->Mode->Mode), &columns, &rows))) {
    columns = DefaultColumns;
    rows = DefaultRows;
  }

  // The box needs its two sides and its top and bottom rows.
  if (lines != 0 && columns > 2 && rows > 2) {
    // On 80 by 25, three lines with a longest of 20 give interior 20, top (25 - 5) / 2 = 10 and
    // left (80 - 22) / 2 = 29. Lines beyond rows - 2 are not shown.
    UINTN interior = longest < columns - 2 ? longest : columns - 2;
    UINTN shown = lines < rows - 2 ? lines : rows - 2;
    UINTN top = (rows - (shown + 2)) / 2;
    UINTN left = (columns - (interior + 2)) / 2;
    auto* row = static_cast<CHAR16*>(PoolAlloc((interior + 3) * sizeof(CHAR16)));
    if (row != nullptr) {
      INT32 savedAttribute = 0;
      INT32 savedColumn = 0;
      INT32 savedRow = 0;
      BOOLEAN savedVisible = TRUE;
      if (out->Mode != nullptr) {
        savedAttribute = out->Mode->Attribute;
        savedColumn = out->Mode->CursorColumn;
        savedRow = out->Mode->CursorRow;
        savedVisible = out->Mode->CursorVisible;
      }
      out->SetAttribute(out, attribute);
      out->EnableCursor(out, FALSE);

      BoxRow(row, interior, BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT);
      out->SetCursorPosition(out, left, top);
      out->OutputString(out, row);
      // The measuring pass used up the argument list, so it is started again. shown is at most
      // lines, so the closing nullptr is never taken for a line.
      VA_START(arguments, key);
      for (UINTN index = 0; index < shown; ++index) {
        TextRow(row, interior, VA_ARG(arguments, const CHAR16*));
        out->SetCursorPosition(out, left, top + 1 + index);
        out->OutputString(out, row);
      }
      VA_END(arguments);
      BoxRow(row, interior, BOXDRAW_UP_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_UP_LEFT);
      out->SetCursorPosition(out, left, top + shown + 1);
      out->OutputString(out, row);
      PoolFree(row);

      out->SetAttribute(out, static_cast<UINTN>(savedAttribute));
      out->SetCursorPosition(out, static_cast<UINTN>(savedColumn), static_cast<UINTN>(savedRow));
      out->EnableCursor(out, savedVisible);
    }
  }
  WaitForKey(key);
}
