// The minimal PL011 UART driver: line settings, baud divisors and polled transmit over 32-bit MMIO.
#pragma once

#include "Uefi/SerialIo.h"
#include "Uefi/Types.h"

// Register offsets and bits.
inline constexpr UINTN PL011_UARTDR = 0x00;
inline constexpr UINTN PL011_UARTRSR = 0x04;  // UARTECR on write
inline constexpr UINTN PL011_UARTFR = 0x18;
inline constexpr UINTN PL011_UARTIBRD = 0x24;
inline constexpr UINTN PL011_UARTFBRD = 0x28;
inline constexpr UINTN PL011_UARTLCR_H = 0x2C;
inline constexpr UINTN PL011_UARTCR = 0x30;
inline constexpr UINTN PL011_UARTPERIPHID2 = 0xFE8;

inline constexpr UINT32 PL011_UARTFR_TXFF = 0x20;
inline constexpr UINT32 PL011_UARTFR_RXFE = 0x10;
inline constexpr UINT32 PL011_LCR_H_BRK = 0x01;
inline constexpr UINT32 PL011_LCR_H_PEN = 0x02;
inline constexpr UINT32 PL011_LCR_H_EPS = 0x04;
inline constexpr UINT32 PL011_LCR_H_STP2 = 0x08;
inline constexpr UINT32 PL011_LCR_H_FEN = 0x10;
inline constexpr UINT32 PL011_LCR_H_WLEN_5 = 0x00;
inline constexpr UINT32 PL011_LCR_H_WLEN_6 = 0x20;
inline constexpr UINT32 PL011_LCR_H_WLEN_7 = 0x40;
inline constexpr UINT32 PL011_LCR_H_WLEN_8 = 0x60;
inline constexpr UINT32 PL011_LCR_H_SPS = 0x80;
inline constexpr UINT32 PL011_UARTCR_UARTEN = 0x001;
inline constexpr UINT32 PL011_UARTCR_TXE = 0x100;
inline constexpr UINT32 PL011_UARTCR_RXE = 0x200;

// The divisor sources: the fixed divisors are used when the integer one is not zero, else the divisors are
// computed from the reference clock and the baud rate.
struct PL011_CLOCK {
  UINT32 FixedIntegerDivisor;
  UINT32 FixedFractionalDivisor;
  UINT32 ReferenceClock;
};

// Programs the UART at base with the build settings' clock (Support/Settings.h). The in/out parameters
// report the values in force (a requested FIFO depth of 1..31 reports 1, default parity reports NoParity,
// 0 data bits report 8, default stop bits report OneStopBit). EFI_INVALID_PARAMETER, with no register
// written, for parity, data bits or stop bits the UART does not have.
[[nodiscard]] EFI_STATUS Pl011InitPort(UINTN base, UINT64* baudRate, UINT32* receiveFifoDepth, EFI_PARITY_TYPE* parity,
                         UINT8* dataBits, EFI_STOP_BITS_TYPE* stopBits);
// The same with an explicit divisor source.
[[nodiscard]] EFI_STATUS Pl011InitPortClocked(UINTN base, const PL011_CLOCK* clock, UINT64* baudRate, UINT32* receiveFifoDepth,
                                EFI_PARITY_TYPE* parity, UINT8* dataBits, EFI_STOP_BITS_TYPE* stopBits);
// Sends length bytes in order, each after UARTFR shows room (no time-out); returns length.
UINTN Pl011Write(UINTN base, const UINT8* buffer, UINTN length);
