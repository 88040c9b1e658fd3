// The serial I/O protocol's line settings: parity and stop-bit enumerations that UART drivers take.
#pragma once

#include "Uefi/Types.h"

typedef enum : UINT32 {
  DefaultParity,
  NoParity,
  EvenParity,
  OddParity,
  MarkParity,
  SpaceParity
} EFI_PARITY_TYPE;

typedef enum : UINT32 {
  DefaultStopBits,
  OneStopBit,
  OneFiveStopBits,
  TwoStopBits
} EFI_STOP_BITS_TYPE;

static_assert(sizeof(EFI_PARITY_TYPE) == 4 && sizeof(EFI_STOP_BITS_TYPE) == 4);
static_assert(SpaceParity == 5 && TwoStopBits == 3);
