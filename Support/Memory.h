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

// Small blocks for records made and dropped per frame, from free lists the library keeps per size class
// (64 to 2048 bytes): a freed block waits on its class's list for the next allocation of that class
// instead of going back to the firmware, up to PoolKeptPerClass blocks a class; beyond that, and for
// larger sizes, these are PoolAlloc and PoolFree. A block comes from the firmware only when its list is
// empty, and a refusal then is the caller's nullptr, as with PoolAlloc. PoolFreeSmall must be given the
// size the block was asked for with. Not zeroed.
inline constexpr UINTN PoolSmallLimit = 2048;
inline constexpr UINT32 PoolKeptPerClass = 64;
VOID* PoolAllocSmall(UINTN size);
void PoolFreeSmall(VOID* buffer, UINTN size);
// Gives every kept block back to the firmware: a driver calls it when its last controller goes, and
// SupportLibraryStop does. Returns the number of blocks given back.
UINTN PoolReleaseKept();
// The blocks kept now, all classes together (a test's pool count leaves them out: they are the lists'
// bounded stock, not blocks in use).
UINTN PoolKeptBlocks();

// Returns buffer. Copy handles overlapping ranges.
VOID* MemZero(VOID* buffer, UINTN length);
VOID* MemFill(VOID* buffer, UINTN length, UINT8 value);
VOID* MemCopy(VOID* destination, const VOID* source, UINTN length);
// Difference of the first differing bytes (left - right), 0 when equal.
INTN MemCompare(const VOID* left, const VOID* right, UINTN length);
bool MemEqual(const VOID* left, const VOID* right, UINTN length);
// Whether all length bytes are zero.
bool MemIsZero(const VOID* buffer, UINTN length);
