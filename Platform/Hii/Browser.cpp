// The setup browser: one open form at a time, drawn whole after every key, its values in the varstore
// copies of the session.
#include "Platform/Hii/Browser.h"

#include "Platform/Hii/ConfigRouting.h"
#include "Platform/Hii/FormSet.h"
#include "Uefi/DevicePath.h"
#include "Uefi/HiiConfigAccess.h"
#include "Uefi/HiiConfigRouting.h"
#include "Uefi/HiiDatabase.h"
#include "Uefi/HiiString.h"
#include "Uefi/SimpleText.h"

namespace {

// Set by BrowserStart. BrowserSendForm turns callers away with EFI_NOT_READY while it is nullptr,
// so the functions below use it without a check.
constinit EFI_SYSTEM_TABLE* mSystemTable = nullptr;

constexpr UINTN NormalAttribute = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK;
constexpr UINTN TitleAttribute = EFI_WHITE | EFI_BACKGROUND_BLUE;
constexpr UINTN SelectedAttribute = EFI_BLACK | EFI_BACKGROUND_LIGHTGRAY;
constexpr UINTN MessageAttribute = EFI_YELLOW | EFI_BACKGROUND_BLACK;
// Prompts start at column 2 and get ValueColumn - 4 = 36 characters, so they end at column 37 and
// two blank columns stay before the value.
constexpr UINTN ValueColumn = 40;
// Sizes the line buffers on the stack, each with one more cell for the NUL. RunForm cuts
// session.Columns to this, and the drawing loops rely on that bound.
constexpr UINTN MaximumColumns = 160;
constexpr UINTN MaximumLanguageLength = 63;

// One open form: the form set, the varstore copies, the driver and where the user is.
struct SESSION {
  EFI_HII_HANDLE Hii;
  FORM_SET* Set;
  // Indexed by a statement's Varstore. Edits land here at once, but the driver's stored settings
  // change only when Submit routes these copies; leaving with Esc drops them.
  UINT8* Buffers[FormSetMaximumVarstores];
  CHAR16* Headers[FormSetMaximumVarstores];  // "GUID=..&NAME=..&PATH=.." of each varstore
  EFI_HII_CONFIG_ACCESS_PROTOCOL* Access;
  EFI_HII_STRING_PROTOCOL* Strings;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing;
  CHAR8 Language[MaximumLanguageLength + 1];
  // An index into Set->Forms, not the form id a caller passes.
  UINTN Form;
  // StatementCount means that nothing is selected, so test for it before using this as an index.
  UINTN Selected;  // statement index in the form set
  // While set, keys go to Edit and the varstore copy keeps the old value until AcceptEdit.
  bool Editing;
  // Kept NUL-terminated at EditLength. Typing stops at the statement's MaxSize, which must leave
  // room here for that NUL.
  CHAR16 Edit[256];
  UINTN EditLength;
  // Points at a literal, so nothing frees it. RunForm clears it after each Draw, which keeps a
  // message on screen until the next key is handled.
  const CHAR16* Message;
  UINTN Columns;
  UINTN Rows;
};

// The form open now, which BrowserCallback serves; nullptr between forms.
constinit SESSION* mSession = nullptr;

EFI_BOOT_SERVICES* Bs() { return mSystemTable->BootServices; }

UINTN Length(const CHAR16* text) {
  UINTN length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// The cast is unchecked: PROTOCOL must be the interface that guid names. A protocol that is not
// installed gives nullptr.
template <class PROTOCOL>
PROTOCOL* Locate(const EFI_GUID& guid) {
  VOID* interface = nullptr;
  if (EFI_ERROR(Bs()->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return static_cast<PROTOCOL*>(interface);
}

// ---------------------------------------------------------------------------------------------------------------
// Configuration headers and the varstore copies.

void PutHex(CHAR16** at, UINTN value, UINTN digits) {
  // The most significant digit comes first, with leading zeros: value 0x1A with 4 digits gives
  // "001a". Digits above the asked number are dropped, and no NUL is written.
  for (UINTN index = digits; index > 0; --index) {
    const UINTN nibble = value >> (4 * (index - 1)) & 0xF;
    *(*at)++ = static_cast<CHAR16>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
  }
}

// Moves *at past the copied text and writes no NUL, so that calls can be chained; the caller ends
// the string itself.
void PutText(CHAR16** at, const CHAR16* text) {
  while (*text != 0) *(*at)++ = *text++;
}

// The size in bytes including the end node, or 0 when the path is malformed or does not end within
// 0x10000 bytes.
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  // Firmware paths are trusted to end, but a walk is bounded anyway.
  for (UINTN at = 0; at < 0x10000;) {
    // The node length is in bytes 2 and 3, low byte first, and is read bytewise because nodes need
    // not be aligned.
    const UINTN nodeLength = bytes[at + 2] | static_cast<UINTN>(bytes[at + 3]) << 8;
    // A length shorter than the node header cannot be right, and a length of 0 would keep the walk
    // on the same node.
    if (nodeLength < END_DEVICE_PATH_LENGTH) return 0;
    // An end node of another subtype only separates path instances; the walk steps over it, so a
    // multi-instance path is measured whole.
    if (bytes[at] == END_DEVICE_PATH_TYPE && bytes[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return at + nodeLength;
    at += nodeLength;
  }
  return 0;
}

// "GUID=<guid>&NAME=<name>&PATH=<path>", lower-case digits, for a varstore of the driver's handle.
CHAR16* HeaderOf(const FORM_VARSTORE& varstore, const EFI_DEVICE_PATH_PROTOCOL* path) {
  UINTN nameLength = 0;
  while (varstore.Name[nameLength] != 0) ++nameLength;
  const UINTN pathSize = PathSize(path);
  // RunForm cannot tell this nullptr from a failed allocation and reports EFI_OUT_OF_RESOURCES for
  // both.
  if (pathSize == 0) return nullptr;
  // Counts "GUID=", 32 digits, "&NAME=", 4 digits for each name character, "&PATH=", 2 digits for
  // each path byte and the NUL, then doubles it for CHAR16. A 5-letter name and a 20-byte path
  // need 5 + 32 + 6 + 20 + 6 + 40 + 1 = 110 characters, 220 bytes. Change this sum together with
  // the text written below.
  auto* header = static_cast<CHAR16*>(RoutingAllocate((5 + 32 + 6 + 4 * nameLength + 6 + 2 * pathSize + 1) * 2));
  if (header == nullptr) return nullptr;
  CHAR16* at = header;
  PutText(&at, u"GUID=");
  const auto* guid = reinterpret_cast<const UINT8*>(&varstore.Guid);
  // The bytes go out in memory order, which differs from the usual dashed GUID text, where the
  // first three fields are written as numbers.
  for (UINTN index = 0; index < sizeof(EFI_GUID); ++index) PutHex(&at, guid[index], 2);
  PutText(&at, u"&NAME=");
  // Each name character becomes a four-digit CHAR16 value: 'A' gives "0041". The cast to UINT8
  // keeps a character above 0x7F from being sign-extended.
  for (UINTN index = 0; index < nameLength; ++index) PutHex(&at, static_cast<UINT8>(varstore.Name[index]), 4);
  PutText(&at, u"&PATH=");
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  for (UINTN index = 0; index < pathSize; ++index) PutHex(&at, bytes[index], 2);
  *at = 0;
  return header;
}

// prefix + "&OFFSET=0&WIDTH=<size>": the request for a whole varstore.
CHAR16* WholeRequest(const CHAR16* prefix, UINTN size) {
  const UINTN length = Length(prefix);
  // The fixed text takes 16 characters and the width 4, so this leaves room to spare.
  auto* request = static_cast<CHAR16*>(RoutingAllocate((length + 17 + 16 + 1) * 2));
  if (request == nullptr) return nullptr;
  CHAR16* at = request;
  PutText(&at, prefix);
  PutText(&at, u"&OFFSET=0&WIDTH=");
  // Four digits cover sizes up to 0xFFFF; a varstore of 0x34 bytes ends the request with
  // "WIDTH=0034".
  PutHex(&at, size, 4);
  *at = 0;
  return request;
}

// The varstore's values as a configuration string: header, whole block.
CHAR16* BlockString(SESSION* session, UINTN index) {
  // The caller frees the result with RoutingFree. nullptr stands for a failed allocation as well
  // as for a refusal by the routing; Submit reports either as EFI_OUT_OF_RESOURCES.
  CHAR16* request = WholeRequest(session->Headers[index], session->Set->Varstores[index].Size);
  if (request == nullptr) return nullptr;
  EFI_STRING config = nullptr;
  EFI_STRING progress = nullptr;
  EFI_STATUS status = session->Routing->BlockToConfig(session->Routing, request, session->Buffers[index],
                                                      session->Set->Varstores[index].Size, &config, &progress);
  RoutingFree(request);
  return EFI_ERROR(status) ? nullptr : config;
}

// Each varstore's current values, read from its driver through the routing.
EFI_STATUS LoadValues(SESSION* session) {
  // Goes through two steps for each varstore: ExtractConfig fetches the values as a string,
  // ConfigToBlock decodes the string into the buffer. The first failure ends the loading, and
  // RunForm then gives up without showing the form.
  for (UINTN index = 0; index < session->Set->VarstoreCount; ++index) {
    CHAR16* request = WholeRequest(session->Headers[index], session->Set->Varstores[index].Size);
    if (request == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    EFI_STATUS status = session->Routing->ExtractConfig(session->Routing, request, &progress, &results);
    RoutingFree(request);
    if (EFI_ERROR(status)) return status;
    // ConfigToBlock writes to the size it is given, so it gets a local copy and the form set's own
    // size stays as it is.
    UINTN size = session->Set->Varstores[index].Size;
    status = session->Routing->ConfigToBlock(session->Routing, results, session->Buffers[index], &size, &progress);
    // Freed before the status is looked at, so a failed decode releases the string too.
    RoutingFree(results);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// Every varstore's values handed to the driver through the routing.
EFI_STATUS Submit(SESSION* session) {
  // Varstores are routed one by one in form-set order. When one fails, those before it have
  // already been handed over and are not taken back.
  for (UINTN index = 0; index < session->Set->VarstoreCount; ++index) {
    CHAR16* config = BlockString(session, index);
    if (config == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STRING progress = nullptr;
    EFI_STATUS status = session->Routing->RouteConfig(session->Routing, config, &progress);
    RoutingFree(config);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Drawing.

// The string in the session's language (a pool copy), or nullptr.
CHAR16* StringOf(SESSION* session, EFI_STRING_ID id) {
  if (id == 0) return nullptr;
  // The first call passes no room and should answer EFI_BUFFER_TOO_SMALL with the size in bytes.
  // Any other answer, or a size above 0x10000, counts as no string.
  UINTN size = 0;
  EFI_STATUS status = session->Strings->GetString(session->Strings, session->Language, session->Hii, id, nullptr, &size,
                                                  nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || size > 0x10000) return nullptr;
  auto* text = static_cast<CHAR16*>(RoutingAllocate(size + sizeof(CHAR16)));
  if (text == nullptr) return nullptr;
  if (EFI_ERROR(session->Strings->GetString(session->Strings, session->Language, session->Hii, id, text, &size, nullptr))) {
    RoutingFree(text);
    return nullptr;
  }
  return text;
}

// Writes at most width characters of text at (column, row); control characters become spaces, and the
// rest of the width is blank-filled when fill is set.
void Put(SESSION* session, UINTN column, UINTN row, const CHAR16* text, UINTN width, UINTN attribute, bool fill) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = mSystemTable->ConOut;
  // Must come before the next line: with column beyond Columns the subtraction there would wrap to
  // a huge width.
  if (row >= session->Rows || column >= session->Columns) return;
  if (width > session->Columns - column) width = session->Columns - column;
  // The last cell of the screen is left alone: writing it would scroll some consoles.
  if (row == session->Rows - 1 && column + width == session->Columns) --width;
  // Large enough because width is now at most Columns, which RunForm limits to MaximumColumns.
  CHAR16 line[MaximumColumns + 1];
  UINTN count = 0;
  // A null text counts as empty. Together with fill it paints a blank bar, which is how Draw lays
  // the title background.
  for (; text != nullptr && text[count] != 0 && count < width; ++count) {
    // A line break or tab sent to the console would move the cursor and upset the rows around it.
    line[count] = text[count] < 0x20 ? u' ' : text[count];
  }
  while (fill && count < width) line[count++] = u' ';
  line[count] = 0;
  (void)out->SetAttribute(out, attribute);
  (void)out->SetCursorPosition(out, column, row);
  (void)out->OutputString(out, line);
}

void PutString(SESSION* session, UINTN column, UINTN row, EFI_STRING_ID id, UINTN width, UINTN attribute) {
  CHAR16* text = StringOf(session, id);
  Put(session, column, row, text, width, attribute, false);
  RoutingFree(text);
}

// Text statements are shown but cannot be selected, so the arrow keys step over them.
bool Selectable(const FORM_STATEMENT& statement) {
  return statement.Kind == STATEMENT_KIND::Checkbox || statement.Kind == STATEMENT_KIND::String ||
         statement.Kind == STATEMENT_KIND::Action;
}

// Judged against the current varstore copies, so changing one question can show or hide others at
// the next Draw, before anything is saved.
bool Visible(SESSION* session, UINTN index) {
  return !FormSetSuppressed(*session->Set, session->Buffers, session->Set->Statements[index]);
}

bool Selectable(SESSION* session, UINTN index) {
  return Selectable(session->Set->Statements[index]) && Visible(session, index);
}

// The text of a string question's value, cut at its first NUL or its maximum size.
void ValueText(SESSION* session, const FORM_STATEMENT& statement, CHAR16* text) {
  // The caller's text must hold MaxSize characters and the NUL. The field is read bytewise, low
  // byte first, since its offset in the varstore may be odd.
  const UINT8* field = session->Buffers[statement.Varstore] + statement.Offset;
  UINTN count = 0;
  for (; count < statement.MaxSize; ++count) {
    const CHAR16 character = static_cast<CHAR16>(field[2 * count] | field[2 * count + 1] << 8);
    if (character == 0) break;
    text[count] = character;
  }
  text[count] = 0;
}

// Help text on the rows above the key line, wrapped at the screen's width.
void DrawHelp(SESSION* session, EFI_STRING_ID id, UINTN firstRow, UINTN rows) {
  // Without a help string at stays nullptr, the lines come out empty and Put blanks the rows. Text
  // that does not fit in the given rows is cut off.
  CHAR16* text = StringOf(session, id);
  const CHAR16* at = text;
  for (UINTN row = firstRow; row < firstRow + rows; ++row) {
    UINTN length = 0;
    while (at != nullptr && at[length] != 0 && at[length] != '\r' && at[length] != '\n' && length < session->Columns - 4) {
      ++length;
    }
    // A line cut inside a word breaks at the word's start instead.
    if (at != nullptr && length == session->Columns - 4 && at[length] != 0 && at[length] != ' ') {
      // Walks back to just behind the last space. If the row held 10 characters, "one two three"
      // would be cut before the 'r'; space stops at 8, the row shows "one two " and the next
      // starts with "three".
      UINTN space = length;
      while (space > 0 && at[space - 1] != ' ') --space;
      // A word longer than the whole row has no space to break at and stays cut at the width; a
      // length of 0 here would leave at in place for the remaining rows.
      if (space > 0) length = space;
    }
    CHAR16 line[MaximumColumns + 1];
    for (UINTN index = 0; index < length; ++index) line[index] = at[index];
    line[length] = 0;
    Put(session, 2, row, line, session->Columns - 4, NormalAttribute, true);
    if (at != nullptr) {
      // Steps over what was drawn and then over the line breaks and spaces behind it, so blank
      // lines in the help text take up no row.
      at += length;
      while (*at == '\r' || *at == '\n' || *at == ' ') ++at;
    }
  }
  RoutingFree(text);
}

// Keeps nothing from the last drawing: the screen is cleared and rebuilt from the session, so key
// handlers only change the session and never draw.
void Draw(SESSION* session) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = mSystemTable->ConOut;
  (void)out->EnableCursor(out, FALSE);
  (void)out->SetAttribute(out, NormalAttribute);
  (void)out->ClearScreen(out);
  const FORM_SET& set = *session->Set;
  const FORM& form = set.Forms[session->Form];
  const UINTN columns = session->Columns;

  // Title bar: the form set's title, centred.
  Put(session, 0, 0, nullptr, columns, TitleAttribute, true);
  CHAR16* title = StringOf(session, set.Title);
  const UINTN titleLength = title == nullptr ? 0 : Length(title);
  // A 20-character title on 80 columns starts at (80 - 20) / 2 = 30. It goes over the bar already
  // painted, so no fill is needed; a title too long starts at column 0 and is cut.
  Put(session, titleLength < columns ? (columns - titleLength) / 2 : 0, 0, title, columns, TitleAttribute, false);
  RoutingFree(title);
  PutString(session, 2, 1, form.Title, columns - 4, NormalAttribute);
  CHAR16 rule[MaximumColumns + 1];
  for (UINTN index = 0; index < columns; ++index) rule[index] = u'-';
  rule[columns] = 0;
  Put(session, 0, 2, rule, columns, NormalAttribute, false);

  // The statements, one row each, suppressed ones left out; a form longer than the screen scrolls so that
  // the selected one is on it.
  const UINTN helpRows = 3;
  // On 25 rows the statements take rows 3 to 19, a rule row 20, the help rows 21 to 23 and the key
  // line row 24. RunForm's minimum of 12 rows keeps this subtraction from wrapping and leaves rows
  // 3 to 6.
  const UINTN lastRow = session->Rows - helpRows - 3;
  const UINTN rowsForStatements = lastRow - 3 + 1;
  UINTN before = 0;  // visible statements above the selected one
  for (UINTN index = form.FirstStatement; index < session->Selected && index < form.FirstStatement + form.StatementCount;
       ++index) {
    if (Visible(session, index)) ++before;
  }
  // Scrolls just far enough to put the selected statement on the last row. With 17 rows and 20
  // visible statements above it, skip is 20 - 17 + 1 = 4, so it becomes the 17th one drawn.
  UINTN skip = before >= rowsForStatements ? before - rowsForStatements + 1 : 0;
  UINTN row = 3;
  for (UINTN index = form.FirstStatement; index < form.FirstStatement + form.StatementCount && row <= lastRow; ++index) {
    const FORM_STATEMENT& statement = set.Statements[index];
    if (!Visible(session, index)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    const bool selected = index == session->Selected;
    // During an edit the highlight moves from the prompt to the value, which is drawn with the
    // opposite choice further down.
    const UINTN attribute = selected && !session->Editing ? SelectedAttribute : NormalAttribute;
    PutString(session, 2, row, statement.Prompt, ValueColumn - 4, attribute);
    CHAR16 value[MaximumColumns + 1];
    // Staying empty means there is no bracketed value to draw: an action has just its prompt, and
    // a text statement draws its second text itself.
    value[0] = 0;
    if (statement.Kind == STATEMENT_KIND::Checkbox) {
      const bool on = session->Buffers[statement.Varstore][statement.Offset] != 0;
      CHAR16* to = value;
      PutText(&to, on ? u"[X]" : u"[ ]");
      *to = 0;
    } else if (statement.Kind == STATEMENT_KIND::String) {
      CHAR16 text[255 + 2];  // the longest value, the cursor behind it while it is edited, the NUL
      if (selected && session->Editing) {
        for (UINTN at = 0; at < session->EditLength; ++at) text[at] = session->Edit[at];
        text[session->EditLength] = u'_';
        text[session->EditLength + 1] = 0;
      } else {
        ValueText(session, statement, text);
      }
      // Long values show their end, so the text being typed stays in view.
      const UINTN room = columns - ValueColumn - 2;
      // On 80 columns room is 80 - 40 - 2 = 38, so a 50-character text is shown from index 12.
      // With the two brackets it fills the 40 columns right of ValueColumn exactly.
      const UINTN length = Length(text);
      const CHAR16* shown = length > room ? text + (length - room) : text;
      value[0] = u'[';
      UINTN at = 1;
      for (; *shown != 0; ++shown) value[at++] = *shown;
      value[at++] = u']';
      value[at] = 0;
    } else if (statement.Kind == STATEMENT_KIND::Text) {
      CHAR16* two = StringOf(session, statement.TextTwo);
      Put(session, ValueColumn, row, two, columns - ValueColumn, NormalAttribute, false);
      RoutingFree(two);
    }
    if (value[0] != 0) {
      Put(session, ValueColumn, row, value, columns - ValueColumn, selected && session->Editing ? SelectedAttribute : NormalAttribute,
          false);
    }
    ++row;
  }

  Put(session, 0, session->Rows - helpRows - 2, rule, columns, NormalAttribute, false);
  // With nothing selected there is no statement to take help from, and the help rows stay blank
  // from the clearing.
  if (session->Selected < set.StatementCount) {
    DrawHelp(session, set.Statements[session->Selected].Help, session->Rows - helpRows - 1, helpRows);
  }
  // This is the last help row. The message is drawn after the help so that it covers that line
  // instead of being covered.
  if (session->Message != nullptr) Put(session, 2, session->Rows - 2, session->Message, columns - 4, MessageAttribute, true);
  Put(session, 0, session->Rows - 1,
      session->Editing ? u"Enter=Accept  Esc=Cancel  Backspace=Delete"
                       : u"Up/Down=Select  Enter=Change  F10=Save and Exit  Esc=Exit",
      columns, TitleAttribute, true);
}

// ---------------------------------------------------------------------------------------------------------------
// Keys and actions.

EFI_INPUT_KEY ReadKey() {
  // Asks for a key before waiting, so one that is already queued comes back at once. After the
  // event fires the loop reads again, as the event itself carries no key.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = mSystemTable->ConIn;
  for (;;) {
    EFI_INPUT_KEY key = {};
    if (in->ReadKeyStroke(in, &key) == EFI_SUCCESS) return key;
    UINTN index = 0;
    // If an edit is open, the first of these made-up Esc keys cancels it and the next leaves the
    // form, so RunForm's loop still comes to an end.
    if (EFI_ERROR(Bs()->WaitForEvent(1, &in->WaitForKey, &index))) {
      // Nothing can ever come: leave as Esc would.
      return {SCAN_ESC, 0};
    }
  }
}

// The selectable, visible statement after (direction 1) or before (-1) the selected one; the selected one
// when there is none.
UINTN Neighbour(SESSION* session, INTN direction) {
  const FORM& form = session->Set->Forms[session->Form];
  // Signed on purpose: going up from statement 0 gives -1, which ends the loop, where an unsigned
  // index would wrap.
  const INTN first = form.FirstStatement;
  const INTN end = first + form.StatementCount;
  for (INTN index = static_cast<INTN>(session->Selected) + direction; index >= first && index < end; index += direction) {
    if (Selectable(session, static_cast<UINTN>(index))) return static_cast<UINTN>(index);
  }
  // The selection does not wrap around at either end of the form.
  return session->Selected;
}

// Keeps the selection on a visible question after values changed what is shown: the next one after it,
// else the one before it, else the first of the form (none: StatementCount).
void KeepSelectionVisible(SESSION* session) {
  const FORM& form = session->Set->Forms[session->Form];
  const UINTN first = form.FirstStatement;
  const UINTN end = first + form.StatementCount;
  const UINTN selected = session->Selected;
  if (selected >= first && selected < end) {
    if (Selectable(session, selected)) return;
    for (UINTN index = selected + 1; index < end; ++index) {
      if (Selectable(session, index)) {
        session->Selected = index;
        return;
      }
    }
    // Looks at index - 1 so that the unsigned counter can stop at first without going below zero.
    for (UINTN index = selected; index > first; --index) {
      if (Selectable(session, index - 1)) {
        session->Selected = index - 1;
        return;
      }
    }
  }
  // Reached when there is no selection inside this form, as at opening, or when nothing near the
  // old one can be selected. StatementCount is set first and stays if the scan below finds
  // nothing.
  session->Selected = session->Set->StatementCount;
  for (UINTN index = first; index < end; ++index) {
    if (Selectable(session, index)) {
      session->Selected = index;
      return;
    }
  }
}

// Tells the driver a callback question changed. EFI_UNSUPPORTED from the driver means it does not care.
EFI_STATUS Changed(SESSION* session, const FORM_STATEMENT& statement, EFI_BROWSER_ACTION_REQUEST* request) {
  *request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Without the callback flag, or without a config-access protocol, no one is asked and the change
  // counts as accepted.
  if ((statement.Flags & EFI_IFR_FLAG_CALLBACK) == 0 || session->Access == nullptr) return EFI_SUCCESS;
  EFI_IFR_TYPE_VALUE value = {};
  UINT8 type = EFI_IFR_TYPE_ACTION;
  if (statement.Kind == STATEMENT_KIND::Checkbox) {
    type = EFI_IFR_TYPE_BOOLEAN;
    value.b = session->Buffers[statement.Varstore][statement.Offset] != 0;
  } else if (statement.Kind == STATEMENT_KIND::String) {
    // No string id is passed and value stays zero. The new text is already in the varstore copy,
    // where the driver can fetch it through BrowserBrowserCallback.
    type = EFI_IFR_TYPE_STRING;
  } else {
    value.string = statement.QuestionConfig;
  }
  // The driver may call BrowserBrowserCallback from in here, reading or replacing the session's
  // values. The new value must therefore be in the buffer before Changed is called, and buffer
  // contents read earlier may be out of date afterwards.
  EFI_STATUS status = session->Access->Callback(session->Access, EFI_BROWSER_ACTION_CHANGED, statement.QuestionId,
                                                type, &value, request);
  return status == EFI_UNSUPPORTED ? EFI_SUCCESS : status;
}

void CopyField(UINT8* to, const UINT8* from, UINTN size) {
  for (UINTN index = 0; index < size; ++index) to[index] = from[index];
}

// The edited text written to the question's field (the rest of it zeros), the driver told; a refusal puts
// the old value back. False when the edit stays open (too short).
bool AcceptEdit(SESSION* session, const FORM_STATEMENT& statement) {
  // Checked before the field is touched, so a text that is too short leaves the old value in place
  // and the edit open.
  if (session->EditLength < statement.MinSize) {
    session->Message = u"Too short: the value needs more characters.";
    return false;
  }
  UINT8* field = session->Buffers[statement.Varstore] + statement.Offset;
  // Room for 255 CHAR16 characters; the statement's Width must not be more than these 510 bytes.
  UINT8 old[2 * 255];
  CopyField(old, field, statement.Width);
  // Clears what a longer old value would leave behind the new text; the zeros also end the text
  // for ValueText when it is shorter than the field.
  for (UINTN index = 0; index < statement.Width; ++index) field[index] = 0;
  for (UINTN index = 0; index < session->EditLength; ++index) {
    field[2 * index] = static_cast<UINT8>(session->Edit[index]);
    field[2 * index + 1] = static_cast<UINT8>(session->Edit[index] >> 8);
  }
  // Filled in by Changed but not acted on: after a text edit the form stays open whatever the
  // driver requests. Activate is where such requests are followed.
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (EFI_ERROR(Changed(session, statement, &request))) {
    // The old bytes go back, yet the result is still true: a refused value closes the edit, unlike
    // one that is too short.
    CopyField(field, old, statement.Width);
    session->Message = u"The value was refused; the previous one is kept.";
  }
  return true;
}

// Stay keeps RunForm's loop going. Saved is reported to the caller as a submit request and Exit as
// an exit request.
enum class OUTCOME { Stay, Exit, Saved };

// On failure the form stays open with its values untouched, so the user can try again.
OUTCOME Save(SESSION* session) {
  if (EFI_ERROR(Submit(session))) {
    session->Message = u"The settings were not saved.";
    return OUTCOME::Stay;
  }
  return OUTCOME::Saved;
}

OUTCOME Activate(SESSION* session, FORM_STATEMENT& statement) {
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  switch (statement.Kind) {
    case STATEMENT_KIND::Checkbox: {
      // A reference into the varstore copy, so that Changed already reads the new value when it
      // asks the driver.
      UINT8& value = session->Buffers[statement.Varstore][statement.Offset];
      const UINT8 old = value;
      // Any nonzero byte counts as on and turns to 0; off turns to exactly 1.
      value = old != 0 ? 0 : 1;
      if (EFI_ERROR(Changed(session, statement, &request))) {
        value = old;
        session->Message = u"The value was refused; the previous one is kept.";
        return OUTCOME::Stay;
      }
      break;
    }
    case STATEMENT_KIND::String: {
      // Just opens the edit with a copy of the current text. The driver is not asked until Enter
      // reaches AcceptEdit.
      CHAR16 text[256];
      ValueText(session, statement, text);
      session->EditLength = Length(text);
      for (UINTN index = 0; index <= session->EditLength; ++index) session->Edit[index] = text[index];
      session->Editing = true;
      return OUTCOME::Stay;
    }
    case STATEMENT_KIND::Action:
      // An action changes no value, so there is nothing to put back on an error. A submit or exit
      // the driver asks for is carried out below.
      if (EFI_ERROR(Changed(session, statement, &request))) {
        session->Message = u"The form was refused: nothing was saved.";
        return OUTCOME::Stay;
      }
      break;
    default:
      return OUTCOME::Stay;
  }
  // A save that fails turns the driver's submit request into Stay, with the message set by Save.
  if (request == EFI_BROWSER_ACTION_REQUEST_SUBMIT) return Save(session);
  if (request == EFI_BROWSER_ACTION_REQUEST_EXIT) return OUTCOME::Exit;
  return OUTCOME::Stay;
}

OUTCOME HandleKey(SESSION* session, EFI_INPUT_KEY key) {
  FORM_STATEMENT* statement =
      session->Selected < session->Set->StatementCount ? &session->Set->Statements[session->Selected] : nullptr;
  // An open edit takes every key: Esc cancels the edit instead of the form, and F10 and the arrows
  // do nothing until it is closed.
  if (session->Editing) {
    if (key.ScanCode == SCAN_ESC) {
      // Nothing needs undoing, as the typed text was never written to the varstore copy.
      session->Editing = false;
    } else if (key.UnicodeChar == CHAR_CARRIAGE_RETURN || key.UnicodeChar == CHAR_LINEFEED) {
      if (AcceptEdit(session, *statement)) session->Editing = false;
    } else if (key.UnicodeChar == CHAR_BACKSPACE || key.UnicodeChar == 0x7F) {
      if (session->EditLength > 0) session->Edit[--session->EditLength] = 0;
    } else if (key.UnicodeChar >= 0x20 && key.UnicodeChar < 0x7F && session->EditLength < statement->MaxSize) {
      // Accepts printable ASCII up to MaxSize characters; other keys are ignored.
      session->Edit[session->EditLength++] = key.UnicodeChar;
      session->Edit[session->EditLength] = 0;
    }
    return OUTCOME::Stay;
  }
  if (key.ScanCode == SCAN_UP) {
    session->Selected = Neighbour(session, -1);
  } else if (key.ScanCode == SCAN_DOWN) {
    session->Selected = Neighbour(session, 1);
  } else if (key.ScanCode == SCAN_ESC) {
    return OUTCOME::Exit;
  } else if (key.ScanCode == SCAN_F10) {
    return Save(session);
  } else if ((key.UnicodeChar == CHAR_CARRIAGE_RETURN || key.UnicodeChar == CHAR_LINEFEED ||
              (key.UnicodeChar == u' ' && statement != nullptr && statement->Kind == STATEMENT_KIND::Checkbox)) &&
             statement != nullptr && Selectable(*statement)) {
    OUTCOME outcome = Activate(session, *statement);
    // The activation may have changed values that hide the selected statement, so the selection is
    // put right before the next Draw.
    KeepSelectionVisible(session);
    return outcome;
  }
  return OUTCOME::Stay;
}

// ---------------------------------------------------------------------------------------------------------------
// Opening a form.

// The forms package of an HII handle's list, exported into pool memory (*list, freed by the caller):
// EFI_NOT_FOUND when the list has none.
EFI_STATUS FormsPackageOf(EFI_HII_DATABASE_PROTOCOL* database, EFI_HII_HANDLE handle, UINT8** list,
                          const UINT8** package, UINTN* length) {
  UINTN size = 0;
  // A call with no room, made for the size. If it succeeds, the list is empty, which becomes
  // EFI_NOT_FOUND.
  EFI_STATUS status = database->ExportPackageLists(database, handle, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  *list = static_cast<UINT8*>(RoutingAllocate(size));
  if (*list == nullptr) return EFI_OUT_OF_RESOURCES;
  status = database->ExportPackageLists(database, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(*list));
  // From here on *list is allocated even when an error is returned, so the caller must free it in
  // either case. *package points into it and is good only until then.
  if (EFI_ERROR(status)) return status;
  if (size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_NOT_FOUND;
  UINT32 total = 0;
  // The total length follows the 16-byte GUID in the list header. It is cut to the exported size
  // so that the walk cannot leave the buffer.
  CopyField(reinterpret_cast<UINT8*>(&total), *list + 16, 4);
  if (total > size) total = static_cast<UINT32>(size);
  for (UINTN at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= total;) {
    const UINT8* candidate = *list + at;
    // The low 24 bits hold the length and the fourth byte the type: 2C 01 00 02 is a package of
    // 0x12C = 300 bytes of type 2.
    const UINTN packageLength =
        candidate[0] | static_cast<UINTN>(candidate[1]) << 8 | static_cast<UINTN>(candidate[2]) << 16;
    // A length below the 4-byte header could stop the walk from moving on, and one above total -
    // at would reach past the list. Either ends the search as the end package does.
    if (packageLength < 4 || packageLength > total - at || candidate[3] == EFI_HII_PACKAGE_END) break;
    if (candidate[3] == EFI_HII_PACKAGE_FORMS) {
      *package = candidate;
      *length = packageLength;
      return EFI_SUCCESS;
    }
    at += packageLength;
  }
  return EFI_NOT_FOUND;
}

bool SameGuid(const EFI_GUID& left, const EFI_GUID& right) {
  const auto* a = reinterpret_cast<const UINT8*>(&left);
  const auto* b = reinterpret_cast<const UINT8*>(&right);
  for (UINTN index = 0; index < sizeof(EFI_GUID); ++index) {
    if (a[index] != b[index]) return false;
  }
  return true;
}

// The first language of the list (the one the browser shows).
void LanguageOf(SESSION* session) {
  CHAR8 languages[256] = {};
  // One byte is held back, and the array starts zeroed, so the list is terminated even when it
  // fills the rest.
  UINTN size = sizeof(languages) - 1;
  session->Language[0] = 0;
  // Language stays empty when the list cannot be read or does not fit; the form is opened all the
  // same.
  if (EFI_ERROR(session->Strings->GetLanguages(session->Strings, session->Hii, languages, &size))) return;
  UINTN length = 0;
  // "en-US;fr-FR" gives "en-US". A longer tag is cut at MaximumLanguageLength to leave room for
  // the NUL.
  while (languages[length] != 0 && languages[length] != ';' && length < MaximumLanguageLength) {
    session->Language[length] = languages[length];
    ++length;
  }
  session->Language[length] = 0;
}

void CloseSession(SESSION* session) {
  // Goes over all slots instead of VarstoreCount, so it also fits a session that failed half-way:
  // RunForm zeroes the session, and slots not yet filled are nullptr. The protocols are not owned
  // and are left alone.
  for (UINTN index = 0; index < FormSetMaximumVarstores; ++index) {
    RoutingFree(session->Buffers[index]);
    RoutingFree(session->Headers[index]);
  }
  RoutingFree(session->Set);
}

// Opens the form set of one handle (the GUID and form id given, or the first) and runs it to its end.
EFI_STATUS RunForm(EFI_HII_HANDLE hii, const EFI_GUID* formSetGuid, EFI_FORM_ID formId, EFI_BROWSER_ACTION_REQUEST* result) {
  SESSION session = {};
  session.Hii = hii;
  auto* database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  session.Strings = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  session.Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  // Tested before the first allocation, so this return has nothing to free.
  if (database == nullptr || session.Strings == nullptr || session.Routing == nullptr) return EFI_NOT_READY;
  session.Set = static_cast<FORM_SET*>(RoutingAllocate(sizeof(FORM_SET)));
  if (session.Set == nullptr) return EFI_OUT_OF_RESOURCES;

  // From here each step runs only while status is good, and a failure falls through to the one
  // cleanup below.
  EFI_STATUS status = EFI_SUCCESS;
  UINT8* list = nullptr;
  const UINT8* package = nullptr;
  UINTN length = 0;
  status = FormsPackageOf(database, hii, &list, &package, &length);
  if (!EFI_ERROR(status)) status = FormSetRead(package, length, session.Set);
  // The package lies in this list, so it is freed only after FormSetRead, and the form set must
  // not keep pointers into it.
  RoutingFree(list);
  // EFI_NOT_FOUND makes BrowserSendForm go on to the next handle.
  if (!EFI_ERROR(status) && formSetGuid != nullptr && !SameGuid(*formSetGuid, session.Set->Guid)) status = EFI_NOT_FOUND;
  if (!EFI_ERROR(status)) {
    status = EFI_NOT_FOUND;
    for (UINTN index = 0; index < session.Set->FormCount; ++index) {
      // Form id 0 takes the first form of the set.
      if (formId == 0 || session.Set->Forms[index].Id == formId) {
        session.Form = index;
        status = EFI_SUCCESS;
        break;
      }
    }
  }
  // The driver of the list: its handle's device path names it in configuration headers, and its
  // config-access protocol takes the callbacks.
  EFI_HANDLE driver = nullptr;
  VOID* path = nullptr;
  if (!EFI_ERROR(status)) status = database->GetPackageListHandle(database, hii, &driver);
  // The path is needed for configuration headers alone, so a form set without varstores opens on a
  // handle that has none.
  if (!EFI_ERROR(status) && session.Set->VarstoreCount != 0) {
    status = Bs()->HandleProtocol(driver, &gEfiDevicePathProtocolGuid, &path);
  }
  if (!EFI_ERROR(status) && driver != nullptr) {
    VOID* access = nullptr;
    // A missing protocol is no error: Access stays nullptr and Changed then accepts every change.
    if (!EFI_ERROR(Bs()->HandleProtocol(driver, &gEfiHiiConfigAccessProtocolGuid, &access))) {
      session.Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
    }
  }
  for (UINTN index = 0; index < session.Set->VarstoreCount && !EFI_ERROR(status); ++index) {
    session.Buffers[index] = static_cast<UINT8*>(RoutingAllocate(session.Set->Varstores[index].Size));
    session.Headers[index] = HeaderOf(session.Set->Varstores[index], static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path));
    if (session.Buffers[index] == nullptr || session.Headers[index] == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(status)) status = LoadValues(&session);
  if (!EFI_ERROR(status)) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = mSystemTable->ConOut;
    // The layout needs this minimum: 60 columns leave 20 for values right of ValueColumn. The test
    // comes before the columns are cut, so a wider console passes and uses its first 160.
    if (EFI_ERROR(out->QueryMode(out, static_cast<UINTN>(out->Mode->Mode), &session.Columns, &session.Rows)) ||
        session.Columns < 60 || session.Rows < 12) {
      status = EFI_UNSUPPORTED;
    }
    if (session.Columns > MaximumColumns) session.Columns = MaximumColumns;
  }
  if (EFI_ERROR(status)) {
    CloseSession(&session);
    return status;
  }

  LanguageOf(&session);
  // Starting without a selection makes KeepSelectionVisible pick the form's first selectable
  // statement.
  session.Selected = session.Set->StatementCount;
  KeepSelectionVisible(&session);
  // Published once the values are loaded and withdrawn before CloseSession frees them, so
  // BrowserBrowserCallback does not meet a half-built session. The session lives on this stack
  // frame and the pointer must not outlast it.
  mSession = &session;
  OUTCOME outcome = OUTCOME::Stay;
  while (outcome == OUTCOME::Stay) {
    Draw(&session);
    // Cleared after drawing and before the key is handled, so a message that HandleKey sets is
    // shown by the next Draw.
    session.Message = nullptr;
    outcome = HandleKey(&session, ReadKey());
  }
  mSession = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = mSystemTable->ConOut;
  (void)out->SetAttribute(out, NormalAttribute);
  (void)out->ClearScreen(out);
  (void)out->EnableCursor(out, TRUE);
  *result = outcome == OUTCOME::Saved ? EFI_BROWSER_ACTION_REQUEST_SUBMIT : EFI_BROWSER_ACTION_REQUEST_EXIT;
  CloseSession(&session);
  return EFI_SUCCESS;
}

// The varstore of the open form that has this GUID and name (a CHAR16 name against the form's ASCII one).
INTN VarstoreOf(SESSION* session, const EFI_GUID* guid, const CHAR16* name) {
  // A null guid or name matches any varstore; with both null the first one is taken.
  for (UINTN index = 0; index < session->Set->VarstoreCount; ++index) {
    const FORM_VARSTORE& varstore = session->Set->Varstores[index];
    if (guid != nullptr && !SameGuid(*guid, varstore.Guid)) continue;
    if (name != nullptr) {
      UINTN at = 0;
      while (name[at] != 0 && name[at] == static_cast<UINT8>(varstore.Name[at])) ++at;
      // Both names must end at the same place, so a name that is merely the start of the other
      // does not match.
      if (name[at] != 0 || varstore.Name[at] != 0) continue;
    }
    return static_cast<INTN>(index);
  }
  return -1;
}

}  // namespace

void BrowserStart(EFI_SYSTEM_TABLE* systemTable) {
  mSystemTable = systemTable;
  mSession = nullptr;
}

EFI_STATUS EFIAPI BrowserSendForm(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE* Handle, UINTN HandleCount,
                                  EFI_GUID* FormSetGuid, EFI_FORM_ID FormId, const EFI_SCREEN_DESCRIPTOR*,
                                  EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (Handle == nullptr || HandleCount == 0) return EFI_INVALID_PARAMETER;
  if (mSystemTable == nullptr) return EFI_NOT_READY;
  // Also refuses a driver that tries to open a form from within its own callback.
  if (mSession != nullptr) return EFI_ALREADY_STARTED;  // one form at a time
  EFI_STATUS status = EFI_NOT_FOUND;
  for (UINTN index = 0; index < HandleCount; ++index) {
    EFI_BROWSER_ACTION_REQUEST result = EFI_BROWSER_ACTION_REQUEST_NONE;
    status = RunForm(Handle[index], FormSetGuid, FormId, &result);
    // Moves on only when this handle lacks the form asked for. Any other result, a finished
    // session included, ends the search.
    if (status == EFI_NOT_FOUND) continue;
    if (!EFI_ERROR(status) && ActionRequest != nullptr) *ActionRequest = result;
    break;
  }
  return status;
}

EFI_STATUS EFIAPI BrowserBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN* ResultsDataSize,
                                         EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID* VariableGuid,
                                         const CHAR16* VariableName) {
  if (ResultsDataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*ResultsDataSize != 0 && ResultsData == nullptr) return EFI_INVALID_PARAMETER;
  SESSION* session = mSession;
  // The driver's values can be reached only while a form is open, which is typically during its
  // own callback.
  if (session == nullptr) return EFI_NOT_FOUND;
  const INTN found = VarstoreOf(session, VariableGuid, VariableName);
  if (found < 0) return EFI_NOT_FOUND;
  const UINTN index = static_cast<UINTN>(found);
  if (RetrieveData) {
    // The values without the header: what follows "GUID=..&NAME=..&PATH=..&".
    CHAR16* config = BlockString(session, index);
    if (config == nullptr) return EFI_OUT_OF_RESOURCES;
    // BlockString's result begins with the stored header; the extra 1 steps over the '&' behind
    // it.
    const CHAR16* body = config + Length(session->Headers[index]) + 1;
    // Sizes count bytes: a caller that counts characters gives room for more, never less.
    const UINTN characters = Length(body) + 1;
    const UINTN needed = characters * sizeof(CHAR16);
    EFI_STATUS status = EFI_SUCCESS;
    // When the room is short nothing is copied, but the size needed is still handed back so that
    // the caller can try again.
    if (*ResultsDataSize < needed) {
      status = EFI_BUFFER_TOO_SMALL;
    } else {
      for (UINTN at = 0; at < characters; ++at) ResultsData[at] = body[at];
    }
    *ResultsDataSize = needed;
    RoutingFree(config);
    return status;
  }
  // New values: the body behind a header of no particular driver, decoded into the varstore copy.
  if (ResultsData == nullptr) return EFI_INVALID_PARAMETER;
  constexpr const CHAR16* Prefix = u"GUID=&NAME=&PATH=&";
  // Stops at the given size or at a NUL, whichever comes first, so the caller's string need not be
  // terminated.
  UINTN length = 0;
  while (length < *ResultsDataSize / sizeof(CHAR16) && ResultsData[length] != 0) ++length;
  // Prefix is 18 characters long; change the 18 together with it.
  auto* response = static_cast<CHAR16*>(RoutingAllocate((18 + length + 1) * 2));
  if (response == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16* at = response;
  PutText(&at, Prefix);
  for (UINTN character = 0; character < length; ++character) *at++ = ResultsData[character];
  *at = 0;
  UINTN size = session->Set->Varstores[index].Size;
  EFI_STRING progress = nullptr;
  // Decoded into a scratch copy first, so a refused string changes nothing.
  auto* scratch = static_cast<UINT8*>(RoutingAllocate(size));
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  if (scratch != nullptr) {
    // Starts from the current values, so bytes that the string does not mention keep what they
    // had.
    CopyField(scratch, session->Buffers[index], size);
    status = session->Routing->ConfigToBlock(session->Routing, response, scratch, &size, &progress);
    // To this function's caller EFI_BUFFER_TOO_SMALL would speak of ResultsDataSize; here it means
    // that the string does not fit the varstore.
    if (status == EFI_BUFFER_TOO_SMALL) status = EFI_INVALID_PARAMETER;
    // Uses the form set's size again, since ConfigToBlock may have changed size. Just the
    // session's copy is updated; the driver's stored settings follow with the next Submit.
    if (!EFI_ERROR(status)) CopyField(session->Buffers[index], scratch, session->Set->Varstores[index].Size);
  }
  RoutingFree(scratch);
  RoutingFree(response);
  return status;
}
