// The debug serial port: the build settings' PL011.
#include "Support/Serial.h"

#include "Support/Pl011.h"
#include "Support/Settings.h"

// Passes the build settings to the PL011 driver; the locals exist because its parameters are
// in/out, and the values reported back are dropped.
EFI_STATUS SerialInit() {
  UINT64 baudRate = UartBaudRate;
  UINT32 receiveFifoDepth = UartReceiveFifoDepth;
  EFI_PARITY_TYPE parity = UartParity;
  UINT8 dataBits = UartDataBits;
  EFI_STOP_BITS_TYPE stopBits = UartStopBits;
  return Pl011InitPort(UartRegisterBase, &baudRate, &receiveFifoDepth, &parity, &dataBits, &stopBits);
}

UINTN SerialWrite(const UINT8* buffer, UINTN length) {
  // Null yields 0 whatever the length, without touching the UART.
  if (buffer == nullptr) return 0;
  return Pl011Write(UartRegisterBase, buffer, length);
}
