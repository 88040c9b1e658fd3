// The console: text output capture with a screen model, and scripted key input.
#include "Platform/Host/Console.h"

#include <cstdio>

#include "Platform/Host/Platform.h"
#include "Platform/Host/Text.h"

namespace host {

namespace {

// Keeps a console in memory for UEFI code to call through standard protocol tables, while the host
// inspects the result and scripts the keys. The static protocol functions find their object with
// From, pass an Enter or EnterBootService check, and then change the state. Written text goes two
// ways: into a growing UTF-8 log, and through Put into a grid of cells that wraps and scrolls.
// Keys wait in a queue with due times on the platform clock, and both reading and waiting go
// through KeyReady. Install must run before the system table's console fields and the key event
// can be used.
constexpr UINT8 DefaultAttribute = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK;
constexpr size_t MaximumStringCharacters = 1 << 20;

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Output.

TextOutput::TextOutput(Platform& platform, const char* name, std::vector<TEXT_MODE> modes)
    : platform_(platform), name_(name), modes_(std::move(modes)) {
  // The table points at mode_ and the record at this object, so a TextOutput must stay at one
  // address once its protocol is handed out.
  record_.Protocol = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{Reset,        OutputString, TestString,
                                                     QueryMode,    SetMode,      SetAttribute,
                                                     ClearScreen,  SetCursorPosition, EnableCursor,
                                                     &mode_};
  record_.Owner = this;
  mode_.MaxMode = static_cast<INT32>(modes_.size());
  mode_.Mode = 0;
  mode_.Attribute = DefaultAttribute;
  mode_.CursorVisible = TRUE;
  // Clear comes last because it sizes the grid from the current mode and fills it with the current
  // attribute. The mode list must hold at least one entry, since Columns() and RowsCount() index
  // it.
  Clear();
}

TextOutput* TextOutput::From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  // The cast works because Protocol is the first member of the record. A copied table with its
  // owner intact is still refused, as the owner's own protocol lies at another address.
  TextOutput* owner = reinterpret_cast<OUTPUT_PROTOCOL*>(This)->Owner;
  if (owner == nullptr || owner->Protocol() != This) return nullptr;
  return owner;
}

// Builds a service name such as "ConOut.OutputString" for the platform's check at TPL_NOTIFY.
// Callers return EFI_UNSUPPORTED on false, before they change any state, and they check This first
// because Enter needs the object.
bool TextOutput::Enter(const char* service) {
  return platform_.EnterBootService((name_ + "." + service).c_str(), TPL_NOTIFY);
}

// Rebuilds the grid for the current mode and homes the cursor; the captured text is untouched. The
// mask keeps three background bits and four foreground bits, so attribute 0x1F gives 0x10 | 0x0F =
// 0x1F.
void TextOutput::Clear() {
  UINT8 background = static_cast<UINT8>(mode_.Attribute & 0x70);
  cells_.assign(Columns() * RowsCount(), CELL{u' ', static_cast<UINT8>(background | (mode_.Attribute & 0x0F))});
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
}

// Moves down without changing the column, so a bare line feed continues below the same position.
// On the last row the cursor stays and the grid scrolls instead.
void TextOutput::NewLine() {
  if (static_cast<UINTN>(mode_.CursorRow) + 1 < RowsCount()) {
    ++mode_.CursorRow;
    return;
  }
  // Scroll up one row.
  UINTN columns = Columns();
  // Dropping one row at the front and adding one at the end keeps the cell count at columns times
  // rows, which the index in Put relies on. In an 80 by 25 mode, 80 cells go and 80 blanks arrive.
  cells_.erase(cells_.begin(), cells_.begin() + static_cast<long>(columns));
  cells_.insert(cells_.end(), columns, CELL{u' ', static_cast<UINT8>(mode_.Attribute)});
}

void TextOutput::Put(CHAR16 character) {
  switch (character) {
    case CHAR_CARRIAGE_RETURN:
      mode_.CursorColumn = 0;
      return;
    case CHAR_LINEFEED:
      NewLine();
      return;
    case CHAR_BACKSPACE:
      // Backspace only moves the cursor: the cell keeps its character, and column 0 does not step
      // back to the row above.
      if (mode_.CursorColumn > 0) --mode_.CursorColumn;
      return;
    default:
      break;
  }
  UINTN index = static_cast<UINTN>(mode_.CursorRow) * Columns() + static_cast<UINTN>(mode_.CursorColumn);
  cells_[index] = CELL{character, static_cast<UINT8>(mode_.Attribute)};
  // Wrapping happens right after the last column is filled, so the cursor is inside the grid for
  // the next write. In an 80-column mode, a character put at column 79 moves the cursor to column
  // 0 of the next row.
  if (static_cast<UINTN>(++mode_.CursorColumn) >= Columns()) {
    mode_.CursorColumn = 0;
    NewLine();
  }
}

EFI_STATUS EFIAPI TextOutput::Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->Enter("Reset")) return EFI_UNSUPPORTED;
  self->mode_.Mode = 0;
  self->mode_.Attribute = DefaultAttribute;
  self->Clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  TextOutput* self = From(This);
  if (self == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->Enter("OutputString")) return EFI_UNSUPPORTED;
  // The scan is bounded and runs before any output, so a string refused here leaves both the
  // screen and the captured text as they were.
  size_t length = BoundedLength(String, MaximumStringCharacters);
  if (length == SIZE_MAX) return EFI_INVALID_PARAMETER;
  std::u16string_view text(String, length);
  for (CHAR16 character : text) self->Put(character);
  // The log takes the whole string as written, with its control characters, whereas the grid only
  // shows their effect.
  std::string utf8 = Utf8(text);
  self->text_ += utf8;
  if (self->echo_) fputs(utf8.c_str(), stderr);
  return EFI_SUCCESS;
}

// Accepts any non-null string once the service check passes; the characters are not examined.
EFI_STATUS EFIAPI TextOutput::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  TextOutput* self = From(This);
  if (self == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->Enter("TestString")) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns,
                                        UINTN* Rows) {
  TextOutput* self = From(This);
  if (self == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->Enter("QueryMode")) return EFI_UNSUPPORTED;
  if (ModeNumber >= self->modes_.size()) return EFI_UNSUPPORTED;
  *Columns = self->modes_[ModeNumber].Columns;
  *Rows = self->modes_[ModeNumber].Rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->Enter("SetMode")) return EFI_UNSUPPORTED;
  if (ModeNumber >= self->modes_.size()) return EFI_UNSUPPORTED;
  // The mode must change before Clear so that the grid gets the new dimensions. Choosing the
  // current mode again also clears the screen, and the attribute is kept.
  self->mode_.Mode = static_cast<INT32>(ModeNumber);
  self->Clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->Enter("SetAttribute")) return EFI_UNSUPPORTED;
  // The limit leaves bit 7 clear. The new attribute applies to later writes and clears; cells
  // already on screen keep theirs.
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  self->mode_.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->Enter("ClearScreen")) return EFI_UNSUPPORTED;
  self->Clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->Enter("SetCursorPosition")) return EFI_UNSUPPORTED;
  // Positions are zero-based, so 80 by 25 allows columns 0 to 79 and rows 0 to 24. This check
  // keeps the cell index in Put within the grid.
  if (Column >= self->Columns() || Row >= self->RowsCount()) return EFI_UNSUPPORTED;
  self->mode_.CursorColumn = static_cast<INT32>(Column);
  self->mode_.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->Enter("EnableCursor")) return EFI_UNSUPPORTED;
  self->mode_.CursorVisible = Visible;
  return EFI_SUCCESS;
}

std::string TextOutput::TakeText() {
  std::string taken;
  // Swapping hands over the log and leaves it empty in one step; the screen and cursor do not
  // change.
  taken.swap(text_);
  return taken;
}

std::string TextOutput::Row(UINTN row) const {
  if (row >= RowsCount()) return {};
  std::u16string line;
  for (UINTN column = 0; column < Columns(); ++column) line += cells_[row * Columns() + column].Character;
  while (!line.empty() && line.back() == u' ') line.pop_back();
  return Utf8(line);
}

std::vector<std::string> TextOutput::Screen() const {
  std::vector<std::string> rows;
  for (UINTN row = 0; row < RowsCount(); ++row) rows.push_back(Row(row));
  return rows;
}

UINTN TextOutput::AttributeAt(UINTN column, UINTN row) const {
  // Off-screen positions give 0, which is also a valid attribute, so the result alone does not
  // tell the two apart.
  if (column >= Columns() || row >= RowsCount()) return 0;
  return cells_[row * Columns() + column].Attribute;
}

// ---------------------------------------------------------------------------------------------------------------
// Input.

ConsoleService::ConsoleService(Platform& platform)
    : platform_(platform),
      out_(platform, "ConOut", {{80, 25}, {80, 50}, {100, 31}}),
      error_(platform, "StdErr", {{80, 25}}) {
  // The wait event is null until Install creates it.
  input_.Protocol = EFI_SIMPLE_TEXT_INPUT_PROTOCOL{InputReset, ReadKeyStroke, nullptr};
  input_.Owner = this;
}

ConsoleService::~ConsoleService() = default;

void ConsoleService::Install(EFI_SYSTEM_TABLE* systemTable) {
  EventService& events = platform_.Events();
  // The event is created before the protocol is published, so WaitForKey is already filled in when
  // callers can find it. It holds this service as its context, so the service must outlive it.
  events.CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, this, nullptr, &input_.Protocol.WaitForKey);
  ProtocolDatabase& protocols = platform_.Protocols();
  protocols.InstallProtocolInterface(&inHandle_, &gEfiSimpleTextInProtocolGuid, EFI_NATIVE_INTERFACE,
                                     &input_.Protocol);
  protocols.InstallProtocolInterface(&outHandle_, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                                     out_.Protocol());
  // The error device needs its own handle because it shares its protocol GUID with ConOut, and a
  // UEFI handle carries one interface per GUID.
  protocols.InstallProtocolInterface(&errorHandle_, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                                     error_.Protocol());
  systemTable->ConsoleInHandle = inHandle_;
  systemTable->ConIn = &input_.Protocol;
  systemTable->ConsoleOutHandle = outHandle_;
  systemTable->ConOut = out_.Protocol();
  systemTable->StandardErrorHandle = errorHandle_;
  systemTable->StdErr = error_.Protocol();
}

ConsoleService* ConsoleService::From(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  ConsoleService* owner = reinterpret_cast<INPUT_PROTOCOL*>(This)->Owner;
  if (owner == nullptr || &owner->input_.Protocol != This) return nullptr;
  return owner;
}

void ConsoleService::QueueKey(UINT16 scanCode, CHAR16 unicodeChar, UINT64 delay100ns) {
  UINT64 now = platform_.Events().Now();
  // The delay counts from the later of now and the previous key's due time, so due times never
  // fall along the queue. At time 100 with an empty history, two keys with delay 50 come due at
  // 150 and 200.
  UINT64 due = (lastDue_ > now ? lastDue_ : now) + delay100ns;
  lastDue_ = due;
  keys_.push_back(SCRIPTED_KEY{EFI_INPUT_KEY{scanCode, unicodeChar}, due});
  // A key that comes later is a point in time a waiting caller can idle to.
  if (due > now) platform_.Events().ScheduleAlarm(due, [] {});
}

void ConsoleService::QueueKeys(std::u16string_view text, UINT64 delay100ns) {
  for (CHAR16 character : text) {
    QueueKey(SCAN_NULL, character == u'\n' ? CHAR_CARRIAGE_RETURN : character, delay100ns);
  }
}

bool ConsoleService::KeyReady() const {
  // Looking at the front key suffices because no later key is due before it.
  return !keys_.empty() && keys_.front().Due <= platform_.Events().Now();
}

EFI_STATUS EFIAPI ConsoleService::InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN) {
  ConsoleService* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->platform_.EnterBootService("ConIn.Reset", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // Scripted keys stand for keys pressed after the reset; nothing is dropped.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleService::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
  ConsoleService* self = From(This);
  if (self == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->platform_.EnterBootService("ConIn.ReadKeyStroke", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // Reading does not block, and Key is left unwritten when no key is due yet.
  if (!self->KeyReady()) return EFI_NOT_READY;
  *Key = self->keys_.front().Key;
  self->keys_.pop_front();
  return EFI_SUCCESS;
}

// Runs when the wait event is checked while unsignalled. Queueing a key does not signal the event;
// this test does, and the key stays in the queue for ReadKeyStroke.
VOID EFIAPI ConsoleService::WaitForKeyNotify(EFI_EVENT Event, VOID* Context) {
  auto* self = static_cast<ConsoleService*>(Context);
  if (self->KeyReady()) self->platform_.Events().SignalEvent(Event);
}

}  // namespace host
