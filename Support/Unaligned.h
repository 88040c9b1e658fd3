// Reads and writes of 16-, 32- and 64-bit values at any address (wire headers, device-path nodes).
#pragma once

#include "Uefi/Types.h"

inline UINT16 ReadUnaligned16(const VOID* address) {
  UINT16 value;
  __builtin_memcpy(&value, address, sizeof(value));
  return value;
}
inline UINT32 ReadUnaligned32(const VOID* address) {
  UINT32 value;
  __builtin_memcpy(&value, address, sizeof(value));
  return value;
}
inline UINT64 ReadUnaligned64(const VOID* address) {
  UINT64 value;
  __builtin_memcpy(&value, address, sizeof(value));
  return value;
}
// Each returns the value written.
inline UINT16 WriteUnaligned16(VOID* address, UINT16 value) {
  __builtin_memcpy(address, &value, sizeof(value));
  return value;
}
inline UINT32 WriteUnaligned32(VOID* address, UINT32 value) {
  __builtin_memcpy(address, &value, sizeof(value));
  return value;
}
inline UINT64 WriteUnaligned64(VOID* address, UINT64 value) {
  __builtin_memcpy(address, &value, sizeof(value));
  return value;
}

// Byte order (both builds are little-endian).
constexpr UINT16 SwapBytes16(UINT16 value) { return __builtin_bswap16(value); }
constexpr UINT32 SwapBytes32(UINT32 value) { return __builtin_bswap32(value); }
constexpr UINT64 SwapBytes64(UINT64 value) { return __builtin_bswap64(value); }
