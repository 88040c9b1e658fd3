// Debug messages and assertion reports on the serial port, ending a failed assertion as the property mask
// says.
#include "Support/Debug.h"

#include "Arch/Cpu.h"
#include "Support/Print.h"
#include "Support/Serial.h"

// Formats text into fixed stack buffers and sends it to the serial port. DebugMessage filters by
// level first; AssertFailed does not, and the status and signature reports both end in it. The
// buffers here need no pool memory, so a failed allocation can itself be reported.
void DebugMessage(UINTN errorLevel, const CHAR8* format, ...) {
  ASSERT(format != nullptr);
  if (format == nullptr || !DebugPrintEnabled()) return;
  if ((errorLevel & DebugPrintErrorLevel) == 0) return;
  CHAR8 buffer[DebugMessageBufferCharacters];
  VA_LIST arguments;
  VA_START(arguments, format);
  UINTN length = FormatAsciiList(buffer, sizeof(buffer), format, arguments);
  VA_END(arguments);
  SerialWrite(reinterpret_cast<const UINT8*>(buffer), length);
}

void AssertFailed(const CHAR8* fileName, UINTN lineNumber, const CHAR8* description) {
  CHAR8 buffer[DebugMessageBufferCharacters];
  UINTN length = FormatAscii(buffer, sizeof(buffer), "ASSERT [%a] %a(%d): %a\n", ModuleName, fileName,
                             static_cast<INT32>(lineNumber), description);
  SerialWrite(reinterpret_cast<const UINT8*>(buffer), length);
  // The mask is a compile-time constant, so at most one ending is built in, and the breakpoint
  // wins when both bits are set. With neither bit the function returns to the failed check.
  if constexpr ((DebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if constexpr ((DebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop();
  }
}

void AssertEfiErrorFailed(const CHAR8* fileName, UINTN lineNumber, EFI_STATUS status) {
  // This status line obeys the level filter, but the ASSERT line below is written even when it is
  // filtered out.
  if (DebugPrintEnabled() && DebugPrintLevelEnabled(DEBUG_ERROR)) {
    DebugMessage(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", status);
  }
  AssertFailed(fileName, lineNumber, "!EFI_ERROR (Status)");
}

void AssertBadSignature(const CHAR8* fileName, UINTN lineNumber) {
  AssertFailed(fileName, lineNumber, "CR has Bad Signature");
}
