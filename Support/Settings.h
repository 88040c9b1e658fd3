// The support library's build settings: string and list maxima, the debug masks and the serial port.
//
// Both deliverables use the same values; what differs per copy (the module name of assertion lines) comes
// from the definitions each deliverable passes when it compiles its copy (MODULE_NAME_TEXT), and what
// differs per platform profile from PROFILE_QEMU_VIRT.
#pragma once

#include "Uefi/SerialIo.h"
#include "Uefi/Types.h"

#ifndef MODULE_NAME_TEXT
#error "MODULE_NAME_TEXT must name the deliverable this copy of the library is built for"
#endif
#ifndef PROFILE_QEMU_VIRT
#define PROFILE_QEMU_VIRT 0
#endif

// Lists and strings: walks that pass these counts are treated as corrupted (assertion).
inline constexpr UINTN MaximumLinkedListLength = 1000000;
inline constexpr UINTN MaximumUnicodeStringLength = 1000000;
inline constexpr UINTN MaximumAsciiStringLength = 1000000;

// Debug properties (bit meanings in Support/Debug.h) and the message filters.
inline constexpr UINT8 DebugPropertyMask = 0x2F;
inline constexpr UINT32 DebugPrintErrorLevel = 0x8000000F;
inline constexpr UINT32 FixedDebugPrintErrorLevel = 0xFFFFFFFF;
inline constexpr UINTN DebugMessageBufferCharacters = 256;

inline constexpr const CHAR8* ModuleName = MODULE_NAME_TEXT;

// The PL011 UART of the debug output. QEMU's virt machine has it at 0x09000000.
inline constexpr UINTN UartRegisterBase = PROFILE_QEMU_VIRT ? 0x09000000 : 0xF7113000;
inline constexpr UINT64 UartBaudRate = 115200;
inline constexpr UINT8 UartDataBits = 8;
inline constexpr EFI_PARITY_TYPE UartParity = NoParity;
inline constexpr EFI_STOP_BITS_TYPE UartStopBits = OneStopBit;
inline constexpr UINT32 UartReceiveFifoDepth = 0;
inline constexpr UINT32 UartFixedIntegerDivisor = 10;
inline constexpr UINT32 UartFixedFractionalDivisor = 26;
inline constexpr UINT32 UartReferenceClock = 24000000;
inline constexpr UINT64 UartDefaultBaudRate = 115200;
