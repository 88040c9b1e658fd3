// Pool memory through the boot services, and the byte routines.
#include "Support/Memory.h"

#include "Support/Debug.h"
#include "Support/Library.h"

// Wraps the boot services' pool calls so that failure shows as nullptr, and supplies byte routines
// that the zeroing and copying allocators build on. Pool calls depend on gBS, so buffers must be
// freed before SupportLibraryStop clears it. The byte routines need no start-up.
VOID* PoolAlloc(UINTN size) {
  if (gBS == nullptr) return nullptr;
  VOID* buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, size, &buffer))) return nullptr;
  return buffer;
}

VOID* PoolAllocZero(UINTN size) {
  VOID* buffer = PoolAlloc(size);
  if (buffer != nullptr) MemZero(buffer, size);
  return buffer;
}

VOID* PoolAllocCopy(UINTN size, const VOID* source) {
  ASSERT(source != nullptr || size == 0);
  // A null source is accepted only with size 0, where MemCopy below touches neither pointer.
  if (source == nullptr && size != 0) return nullptr;
  VOID* buffer = PoolAlloc(size);
  if (buffer != nullptr) MemCopy(buffer, source, size);
  return buffer;
}

void PoolFree(VOID* buffer) {
  if (buffer == nullptr) return;
  ASSERT(gBS != nullptr);
  if (gBS == nullptr) return;
  EFI_STATUS status = gBS->FreePool(buffer);
  ASSERT_EFI_ERROR(status);
}

VOID* MemZero(VOID* buffer, UINTN length) {
  // Length 0 skips the call, so a null buffer is then allowed.
  if (length != 0) __builtin_memset(buffer, 0, length);
  return buffer;
}

VOID* MemFill(VOID* buffer, UINTN length, UINT8 value) {
  if (length != 0) __builtin_memset(buffer, value, length);
  return buffer;
}

VOID* MemCopy(VOID* destination, const VOID* source, UINTN length) {
  if (length != 0 && destination != source) __builtin_memmove(destination, source, length);
  return destination;
}

INTN MemCompare(const VOID* left, const VOID* right, UINTN length) {
  const auto* a = static_cast<const UINT8*>(left);
  const auto* b = static_cast<const UINT8*>(right);
  for (UINTN index = 0; index < length; ++index) {
    // Bytes compare as unsigned: 0x80 against 0x7F gives 1, not a negative result.
    if (a[index] != b[index]) return static_cast<INTN>(a[index]) - static_cast<INTN>(b[index]);
  }
  return 0;
}

bool MemEqual(const VOID* left, const VOID* right, UINTN length) {
  return length == 0 || __builtin_memcmp(left, right, length) == 0;
}

bool MemIsZero(const VOID* buffer, UINTN length) {
  const auto* bytes = static_cast<const UINT8*>(buffer);
  for (UINTN index = 0; index < length; ++index) {
    if (bytes[index] != 0) return false;
  }
  return true;
}
