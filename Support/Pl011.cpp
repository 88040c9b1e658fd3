// The PL011 UART: line control from the requested settings, baud divisors, and polled transmit.
#include "Support/Pl011.h"

#include "Arch/Mmio.h"
#include "Support/Debug.h"
#include "Support/Settings.h"

EFI_STATUS Pl011InitPort(UINTN base, UINT64* baudRate, UINT32* receiveFifoDepth, EFI_PARITY_TYPE* parity,
                         UINT8* dataBits, EFI_STOP_BITS_TYPE* stopBits) {
  constexpr PL011_CLOCK clock = {UartFixedIntegerDivisor, UartFixedFractionalDivisor, UartReferenceClock};
  return Pl011InitPortClocked(base, &clock, baudRate, receiveFifoDepth, parity, dataBits, stopBits);
}

EFI_STATUS Pl011InitPortClocked(UINTN base, const PL011_CLOCK* clock, UINT64* baudRate, UINT32* receiveFifoDepth,
                                EFI_PARITY_TYPE* parity, UINT8* dataBits, EFI_STOP_BITS_TYPE* stopBits) {
  if (clock == nullptr || baudRate == nullptr || receiveFifoDepth == nullptr || parity == nullptr ||
      dataBits == nullptr || stopBits == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The reported values are worked out first and handed back only when every setting is valid, so a
  // refused request changes neither the UART nor the caller's values.
  UINT32 lineControl = 0;
  UINT32 fifoDepth = *receiveFifoDepth;
  if (fifoDepth == 0 || fifoDepth >= 32) {
    lineControl |= PL011_LCR_H_FEN;
    // Revisions 3 and later (UARTPeriphID2 bits 7:4) have 32-deep FIFOs, earlier ones 16.
    fifoDepth = ((MmioRead32(base + PL011_UARTPERIPHID2) >> 4) & 0xF) > 2 ? 32 : 16;
  } else {
    fifoDepth = 1;
  }

  EFI_PARITY_TYPE parityInForce = *parity;
  switch (parityInForce) {
    case DefaultParity:
      parityInForce = NoParity;
      break;
    case NoParity:
      break;
    case EvenParity:
      lineControl |= PL011_LCR_H_PEN | PL011_LCR_H_EPS;
      break;
    case OddParity:
      lineControl |= PL011_LCR_H_PEN;
      break;
    case MarkParity:
      lineControl |= PL011_LCR_H_PEN | PL011_LCR_H_SPS;
      break;
    case SpaceParity:
      lineControl |= PL011_LCR_H_PEN | PL011_LCR_H_EPS | PL011_LCR_H_SPS;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  UINT8 dataBitsInForce = *dataBits == 0 ? 8 : *dataBits;
  switch (dataBitsInForce) {
    case 8:
      lineControl |= PL011_LCR_H_WLEN_8;
      break;
    case 7:
      lineControl |= PL011_LCR_H_WLEN_7;
      break;
    case 6:
      lineControl |= PL011_LCR_H_WLEN_6;
      break;
    case 5:
      lineControl |= PL011_LCR_H_WLEN_5;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  EFI_STOP_BITS_TYPE stopBitsInForce = *stopBits;
  switch (stopBitsInForce) {
    case DefaultStopBits:
      stopBitsInForce = OneStopBit;
      break;
    case OneStopBit:
      break;
    case TwoStopBits:
      lineControl |= PL011_LCR_H_STP2;
      break;
    default:  // the PL011 has no 1.5 stop bits
      return EFI_INVALID_PARAMETER;
  }

  UINT64 baudInForce = *baudRate;
  UINT32 integerDivisor;
  UINT32 fractionalDivisor;
  if (clock->FixedIntegerDivisor != 0) {
    integerDivisor = clock->FixedIntegerDivisor;
    fractionalDivisor = clock->FixedFractionalDivisor;
  } else {
    if (baudInForce == 0) baudInForce = UartDefaultBaudRate;
    ASSERT(baudInForce != 0);
    if (baudInForce == 0) return EFI_INVALID_PARAMETER;
    // The divisor in 1/64ths: 4 x clock / baud = (clock / (16 x baud)) x 64.
    UINT64 divisor = (4 * static_cast<UINT64>(clock->ReferenceClock)) / baudInForce;
    integerDivisor = static_cast<UINT32>(divisor >> 6);
    fractionalDivisor = static_cast<UINT32>(divisor & 63);
  }

  *receiveFifoDepth = fifoDepth;
  *parity = parityInForce;
  *dataBits = dataBitsInForce;
  *stopBits = stopBitsInForce;
  *baudRate = baudInForce;

  // The order the UART needs: divisors, then line control (which latches them), then errors cleared and
  // the UART enabled for transmit and receive.
  MmioWrite32(base + PL011_UARTIBRD, integerDivisor);
  MmioWrite32(base + PL011_UARTFBRD, fractionalDivisor);
  MmioWrite32(base + PL011_UARTLCR_H, lineControl);
  MmioWrite32(base + PL011_UARTRSR, 0);
  MmioWrite32(base + PL011_UARTCR, PL011_UARTCR_UARTEN | PL011_UARTCR_TXE | PL011_UARTCR_RXE);
  return EFI_SUCCESS;
}

UINTN Pl011Write(UINTN base, const UINT8* buffer, UINTN length) {
  for (UINTN index = 0; index < length; ++index) {
    while ((MmioRead32(base + PL011_UARTFR) & PL011_UARTFR_TXFF) != 0) {
    }
    MmioWrite8(base + PL011_UARTDR, buffer[index]);
  }
  return length;
}
