// 64-bit shifts, multiplications and divisions with remainder. A shift count of 64 or more and a
// division by zero are invariant violations (assertion); a shift then gives 0 (or the sign for the
// arithmetic shift) and a division gives 0 with remainder 0.
#pragma once

#include "Uefi/Types.h"

UINT64 LShiftU64(UINT64 operand, UINTN count);
UINT64 RShiftU64(UINT64 operand, UINTN count);
UINT64 ARShiftU64(UINT64 operand, UINTN count);
UINT64 MultU64x32(UINT64 multiplicand, UINT32 multiplier);
UINT64 MultU64x64(UINT64 multiplicand, UINT64 multiplier);
// remainder is optional in each.
UINT64 DivU64x32(UINT64 dividend, UINT32 divisor, UINT32* remainder);
UINT64 DivU64x64(UINT64 dividend, UINT64 divisor, UINT64* remainder);
INT64 DivS64x64(INT64 dividend, INT64 divisor, INT64* remainder);
UINT32 ModU64x32(UINT64 dividend, UINT32 divisor);
