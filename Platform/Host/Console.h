// The console of the host platform: ConOut and StdErr captured as UTF-8 text and as a screen of cells with
// attributes and a cursor, and ConIn fed with scripted keys.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/SystemTable.h"

namespace host {

class Platform;

struct TEXT_MODE {
  UINTN Columns;
  UINTN Rows;
};

// One text output device (ConOut or StdErr).
class TextOutput {
 public:
  TextOutput(Platform& platform, const char* name, std::vector<TEXT_MODE> modes);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Protocol() { return &record_.Protocol; }

  // Everything written since the start (or the last TakeText), in UTF-8, control characters included.
  const std::string& Text() const { return text_; }
  std::string TakeText();
  // The screen: one UTF-8 string per row, trailing blanks removed.
  std::vector<std::string> Screen() const;
  std::string Row(UINTN row) const;
  UINTN AttributeAt(UINTN column, UINTN row) const;
  void SetEcho(bool echo) { echo_ = echo; }
  UINTN Columns() const { return modes_[mode_.Mode].Columns; }
  UINTN RowsCount() const { return modes_[mode_.Mode].Rows; }

 private:
  struct CELL {
    CHAR16 Character;
    UINT8 Attribute;
  };
  struct OUTPUT_PROTOCOL {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
    TextOutput* Owner;
  };

  static TextOutput* From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns,
                                     UINTN* Rows);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);

  bool Enter(const char* service);
  void Clear();
  void Put(CHAR16 character);
  void NewLine();

  Platform& platform_;
  std::string name_;
  std::vector<TEXT_MODE> modes_;
  OUTPUT_PROTOCOL record_ = {};
  SIMPLE_TEXT_OUTPUT_MODE mode_ = {};
  std::vector<CELL> cells_;
  std::string text_;
  bool echo_ = false;
};

class ConsoleService {
 public:
  explicit ConsoleService(Platform& platform);
  ~ConsoleService();

  // Publishes the console handles and protocols and fills the system table's console fields.
  void Install(EFI_SYSTEM_TABLE* systemTable);

  TextOutput& Out() { return out_; }
  TextOutput& Error() { return error_; }
  // Shortcuts for ConOut.
  const std::string& Output() const { return out_.Text(); }
  std::string TakeOutput() { return out_.TakeText(); }
  std::vector<std::string> Screen() const { return out_.Screen(); }

  // Scripted input: each key becomes readable delay100ns after it is queued (after the previous
  // delayed key, so a script keeps its order).
  void QueueKey(UINT16 scanCode, CHAR16 unicodeChar, UINT64 delay100ns = 0);
  void QueueKeys(std::u16string_view text, UINT64 delay100ns = 0);  // '\n' is sent as a carriage return
  size_t PendingKeys() const { return keys_.size(); }

 private:
  struct SCRIPTED_KEY {
    EFI_INPUT_KEY Key;
    UINT64 Due;
  };
  struct INPUT_PROTOCOL {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
    ConsoleService* Owner;
  };

  static ConsoleService* From(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This);
  static EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
  static VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID* Context);
  bool KeyReady() const;

  Platform& platform_;
  TextOutput out_;
  TextOutput error_;
  INPUT_PROTOCOL input_ = {};
  std::deque<SCRIPTED_KEY> keys_;
  UINT64 lastDue_ = 0;
  EFI_HANDLE inHandle_ = nullptr;
  EFI_HANDLE outHandle_ = nullptr;
  EFI_HANDLE errorHandle_ = nullptr;
};

}  // namespace host
