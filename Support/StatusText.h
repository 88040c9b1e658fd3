// The texts of %r: warnings 0-5 by their value, errors 1-33 at their number plus 5.
#pragma once

#include "Uefi/Types.h"

// Texts are looked up by position: a warning's value is its index and errors follow the last
// warning, so both counts and the order of the strings must stay in step.
inline constexpr UINTN StatusTextWarningCount = 5;
inline constexpr UINTN StatusTextErrorCount = 33;

// Error 1 lands at index 6 ("Load Error") and error 33 at index 38, the last entry. An inserted or
// moved string shifts the texts after it.
inline constexpr const CHAR8* StatusTextTable[StatusTextWarningCount + 1 + StatusTextErrorCount] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

static_assert(sizeof(StatusTextTable) / sizeof(StatusTextTable[0]) == 39);
