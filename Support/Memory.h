// Pool memory through the boot services, and the memory zero/fill/copy/compare routines.
#pragma once

#include "Uefi/Types.h"

// Boot-services-data pool memory; nullptr on failure (or when the boot services are gone).
VOID* PoolAlloc(UINTN size);
VOID* PoolAllocZero(UINTN size);
// A pool copy of size bytes of source (nullptr on failure).
VOID* PoolAllocCopy(UINTN size, const VOID* source);
// Returns the buffer to the pool (nullptr is accepted and ignored, so unwinding paths need no checks); a
// failure of FreePool is an invariant violation.
void PoolFree(VOID* buffer);

// A zero-filled record: IPV4_SERVICE_CONTEXT* service = PoolAllocZero<IPV4_SERVICE_CONTEXT>();
template <typename T>
T* PoolAllocZero() {
  return static_cast<T*>(PoolAllocZero(sizeof(T)));
}
// A zero-filled array of count records; nullptr also when count * sizeof(T) overflows.
template <typename T>
T* PoolAllocZeroArray(UINTN count) {
  UINTN size = 0;
  if (__builtin_mul_overflow(count, sizeof(T), &size)) return nullptr;
  return static_cast<T*>(PoolAllocZero(size));
}
// A pool copy of one record.
template <typename T>
T* PoolAllocCopy(const T* source) {
  return static_cast<T*>(PoolAllocCopy(sizeof(T), source));
}

// Returns buffer. Copy handles overlapping ranges.
VOID* MemZero(VOID* buffer, UINTN length);
VOID* MemFill(VOID* buffer, UINTN length, UINT8 value);
VOID* MemCopy(VOID* destination, const VOID* source, UINTN length);
// Difference of the first differing bytes (left - right), 0 when equal.
INTN MemCompare(const VOID* left, const VOID* right, UINTN length);
bool MemEqual(const VOID* left, const VOID* right, UINTN length);
// Whether all length bytes are zero.
bool MemIsZero(const VOID* buffer, UINTN length);
