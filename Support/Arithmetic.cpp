// 64-bit shifts, multiplications and divisions.
#include "Support/Arithmetic.h"

#include "Support/Debug.h"

UINT64 LShiftU64(UINT64 operand, UINTN count) {
  ASSERT(count < 64);
  // C++ leaves a shift by 64 or more undefined for this type, so the count is tested here too in
  // case the assertion does not stop execution.
  return count < 64 ? operand << count : 0;
}

UINT64 RShiftU64(UINT64 operand, UINTN count) {
  ASSERT(count < 64);
  return count < 64 ? operand >> count : 0;
}

UINT64 ARShiftU64(UINT64 operand, UINTN count) {
  ASSERT(count < 64);
  // The signed view makes the shift copy the sign bit: the pattern of -16 shifted by 2 gives that
  // of -4.
  const INT64 value = static_cast<INT64>(operand);
  if (count >= 64) return value < 0 ? ~static_cast<UINT64>(0) : 0;
  // Right shift of a negative value is arithmetic in C++20.
  return static_cast<UINT64>(value >> count);
}

UINT64 MultU64x32(UINT64 multiplicand, UINT32 multiplier) { return multiplicand * multiplier; }

// The product keeps its low 64 bits, so 2^32 times 2^32 gives 0.
UINT64 MultU64x64(UINT64 multiplicand, UINT64 multiplier) { return multiplicand * multiplier; }

UINT64 DivU64x32(UINT64 dividend, UINT32 divisor, UINT32* remainder) {
  ASSERT(divisor != 0);
  if (divisor == 0) {
    if (remainder != nullptr) *remainder = 0;
    return 0;
  }
  // The remainder is below the 32-bit divisor, so the cast loses nothing.
  if (remainder != nullptr) *remainder = static_cast<UINT32>(dividend % divisor);
  return dividend / divisor;
}

UINT64 DivU64x64(UINT64 dividend, UINT64 divisor, UINT64* remainder) {
  ASSERT(divisor != 0);
  if (divisor == 0) {
    if (remainder != nullptr) *remainder = 0;
    return 0;
  }
  if (remainder != nullptr) *remainder = dividend % divisor;
  return dividend / divisor;
}

INT64 DivS64x64(INT64 dividend, INT64 divisor, INT64* remainder) {
  ASSERT(divisor != 0);
  if (divisor == 0) {
    if (remainder != nullptr) *remainder = 0;
    return 0;
  }
  // The one quotient that does not fit: the most negative value divided by -1 wraps to itself.
  if (divisor == -1) {
    if (remainder != nullptr) *remainder = 0;
    // Negating in unsigned arithmetic avoids signed overflow; 5 becomes -5.
    return static_cast<INT64>(0 - static_cast<UINT64>(dividend));
  }
  // Division truncates toward zero and the remainder takes the dividend's sign: -7 by 2 gives -3
  // and -1.
  if (remainder != nullptr) *remainder = dividend % divisor;
  return dividend / divisor;
}

UINT32 ModU64x32(UINT64 dividend, UINT32 divisor) {
  UINT32 remainder = 0;
  DivU64x32(dividend, divisor, &remainder);
  return remainder;
}
