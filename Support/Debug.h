// Debug messages and assertions: the level filter, the assertion report and the three assertion patterns.
//
// Messages and reports are 8-bit text written to the serial port (Support/Serial.h). A failed assertion
// ends in the processor dead loop of Arch (on the host it ends the process with the report visible).
#pragma once

#include "Support/Settings.h"
#include "Uefi/Types.h"

// Message levels.
inline constexpr UINTN DEBUG_INIT = 0x00000001;
inline constexpr UINTN DEBUG_WARN = 0x00000002;
inline constexpr UINTN DEBUG_LOAD = 0x00000004;
inline constexpr UINTN DEBUG_FS = 0x00000008;
inline constexpr UINTN DEBUG_INFO = 0x00000040;
inline constexpr UINTN DEBUG_NET = 0x00004000;
inline constexpr UINTN DEBUG_VERBOSE = 0x00400000;
inline constexpr UINTN DEBUG_ERROR = 0x80000000;

// Bits of DebugPropertyMask.
inline constexpr UINT8 DEBUG_PROPERTY_ASSERT_ENABLED = 0x01;
inline constexpr UINT8 DEBUG_PROPERTY_PRINT_ENABLED = 0x02;
inline constexpr UINT8 DEBUG_PROPERTY_CODE_ENABLED = 0x04;
inline constexpr UINT8 DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED = 0x08;
inline constexpr UINT8 DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED = 0x10;
inline constexpr UINT8 DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED = 0x20;

constexpr bool DebugAssertEnabled() { return (DebugPropertyMask & DEBUG_PROPERTY_ASSERT_ENABLED) != 0; }
constexpr bool DebugPrintEnabled() { return (DebugPropertyMask & DEBUG_PROPERTY_PRINT_ENABLED) != 0; }
constexpr bool DebugCodeEnabled() { return (DebugPropertyMask & DEBUG_PROPERTY_CODE_ENABLED) != 0; }
constexpr bool DebugClearMemoryEnabled() { return (DebugPropertyMask & DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED) != 0; }
// The level test the assertion patterns apply before they print.
constexpr bool DebugPrintLevelEnabled(UINTN level) { return (level & FixedDebugPrintErrorLevel) != 0; }

// Formats the message (8-bit format, Support/Print.h) into a 256-character buffer and writes it to the serial
// port, when the level shares a bit with DebugPrintErrorLevel. Nothing is added: the format brings its own
// line feeds, which the formatter turns into CR LF.
void DebugMessage(UINTN errorLevel, const CHAR8* format, ...);

// Writes "ASSERT [<module>] <file>(<line>): <description>\n" and then, by DebugPropertyMask, raises a
// breakpoint or enters the dead loop. Returns only when a debugger releases the dead loop.
[[gnu::cold]] void AssertFailed(const CHAR8* fileName, UINTN lineNumber, const CHAR8* description);

// The status pattern's report: "\nASSERT_EFI_ERROR (Status = <text>)\n" first, then AssertFailed with
// "!EFI_ERROR (Status)".
[[gnu::cold]] void AssertEfiErrorFailed(const CHAR8* fileName, UINTN lineNumber, EFI_STATUS status);

// The record-signature pattern's report, "CR has Bad Signature" (used by RecordOf in Support/List.h).
[[gnu::cold]] void AssertBadSignature(const CHAR8* fileName, UINTN lineNumber);

// The file part of a path (what assertion lines print for __builtin_FILE()).
constexpr const CHAR8* FileBaseName(const CHAR8* path) {
  const CHAR8* base = path;
  for (const CHAR8* at = path; *at != '\0'; ++at) {
    if (*at == '/' || *at == '\\') base = at + 1;
  }
  return base;
}

// Condition check: ASSERT(pointer != nullptr).
#define ASSERT(Expression)                                                \
  do {                                                                    \
    if constexpr (DebugAssertEnabled()) {                                 \
      if (__builtin_expect(!(Expression), 0)) AssertFailed(__FILE_NAME__, __LINE__, #Expression); \
    }                                                                     \
  } while (false)

// Status check: ASSERT_EFI_ERROR(status) fails on any error status.
#define ASSERT_EFI_ERROR(StatusParameter)                                               \
  do {                                                                                  \
    if constexpr (DebugAssertEnabled()) {                                               \
      const EFI_STATUS assertStatusValue = (StatusParameter);                           \
      if (__builtin_expect(EFI_ERROR(assertStatusValue), 0)) AssertEfiErrorFailed(__FILE_NAME__, __LINE__, assertStatusValue); \
    }                                                                                   \
  } while (false)
