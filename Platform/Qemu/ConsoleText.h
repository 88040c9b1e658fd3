// Console lines for our U-Boot platform images, which carry no support library: a small builder that writes
// texts and fixed-width hexadecimal numbers to ConOut.
#pragma once

#include "Uefi/SystemTable.h"

class QemuText {
 public:
  explicit QemuText(EFI_SYSTEM_TABLE* systemTable) : mSystemTable(systemTable) {}
  ~QemuText() { Flush(); }
  QemuText(const QemuText&) = delete;
  QemuText& operator=(const QemuText&) = delete;

  QemuText& Text(const CHAR16* text) {
    for (; text != nullptr && *text != 0; ++text) Put(*text);
    return *this;
  }
  // digits upper-case hexadecimal digits, leading zeros kept.
  QemuText& Hex(UINT64 value, UINTN digits) {
    for (UINTN shift = digits * 4; shift != 0; shift -= 4) Put(u"0123456789ABCDEF"[(value >> (shift - 4)) & 0xF]);
    return *this;
  }
  QemuText& Decimal(UINT64 value) {
    CHAR16 digits[20];
    UINTN count = 0;
    do {
      digits[count++] = static_cast<CHAR16>(u'0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count != 0) Put(digits[--count]);
    return *this;
  }

 private:
  static constexpr UINTN Capacity = 160;

  void Put(CHAR16 character) {
    if (mLength == Capacity) Flush();
    mBuffer[mLength++] = character;
  }
  void Flush() {
    if (mLength == 0) return;
    mBuffer[mLength] = 0;
    mSystemTable->ConOut->OutputString(mSystemTable->ConOut, mBuffer);
    mLength = 0;
  }

  EFI_SYSTEM_TABLE* mSystemTable;
  CHAR16 mBuffer[Capacity + 1];
  UINTN mLength = 0;
};
