// The C-named routines that libfdt and the compiler call in the AArch64 images (the host build takes
// them from its C library), with the stack-protector guard libfdt was built with. The memory routines are
// in MemoryRoutines.cpp; the string routines here are plain byte loops.
#include <stdlib.h>
#include <string.h>

#include "Arch/Cpu.h"
#include "Support/Debug.h"

// no_builtin keeps the optimiser from turning these loops back into calls to themselves.
#define LIBC_ROUTINE __attribute__((no_builtin))

extern "C" {

LIBC_ROUTINE void* memchr(const void* buffer, int value, size_t count) {
  const auto* at = static_cast<const unsigned char*>(buffer);
  for (; count != 0; --count, ++at) {
    if (*at == static_cast<unsigned char>(value)) return const_cast<unsigned char*>(at);
  }
  return nullptr;
}

LIBC_ROUTINE size_t strlen(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

LIBC_ROUTINE size_t strnlen(const char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

LIBC_ROUTINE char* strchr(const char* text, int character) {
  for (;; ++text) {
    if (*text == static_cast<char>(character)) return const_cast<char*>(text);
    if (*text == '\0') return nullptr;
  }
}

LIBC_ROUTINE char* strrchr(const char* text, int character) {
  const char* last = nullptr;
  for (;; ++text) {
    if (*text == static_cast<char>(character)) last = text;
    if (*text == '\0') return const_cast<char*>(last);
  }
}

namespace {

int DigitOf(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'z') return character - 'a' + 10;
  if (character >= 'A' && character <= 'Z') return character - 'A' + 10;
  return 36;
}

}  // namespace

// Digits in bases 2..36 after optional blanks, sign and 0x prefix; saturates at the maximum. As in C, a "0x"
// without a hexadecimal digit after it is the number 0 followed by the "x", and a base outside 0 and 2..36
// converts nothing.
LIBC_ROUTINE unsigned long strtoul(const char* text, char** end, int base) {
  if (base < 0 || base == 1 || base > 36) {
    if (end != nullptr) *end = const_cast<char*>(text);
    return 0;
  }
  const char* at = text;
  while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
  bool negative = false;
  if (*at == '+' || *at == '-') negative = *at++ == '-';
  if ((base == 0 || base == 16) && at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && DigitOf(at[2]) < 16) {
    at += 2;
    base = 16;
  } else if (base == 0) {
    base = at[0] == '0' ? 8 : 10;
  }
  unsigned long value = 0;
  bool overflow = false;
  const char* digits = at;
  for (;; ++at) {
    const int digit = DigitOf(*at);
    if (digit >= base) break;
    unsigned long next = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
    if (next / static_cast<unsigned long>(base) != value) overflow = true;
    value = next;
  }
  if (end != nullptr) *end = const_cast<char*>(at == digits ? text : at);
  if (overflow) return ~0UL;
  return negative ? 0UL - value : value;
}

// libfdt was built with the stack protector: the guard value and the report of a smashed frame.
unsigned long __stack_chk_guard = 0x5EC0B007C0FFEE11UL;

// A smashed frame cannot be returned through: report it through the assertion path, then stay in the
// dead loop even if a debugger releases it once.
[[noreturn]] void __stack_chk_fail(void) {
  AssertFailed(__FILE_NAME__, __LINE__, "stack protector: a stack frame was overwritten");
  for (;;) CpuDeadLoop();
}

}  // extern "C"
