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

namespace {

constexpr UINTN SmallestClass = 64;
constexpr UINTN ClassCount = 6;  // 64, 128, ..., 2048 bytes
static_assert(SmallestClass << (ClassCount - 1) == PoolSmallLimit);

// A kept block: its first bytes link it into its class's list.
struct KEPT_BLOCK {
  KEPT_BLOCK* Next;
};

constinit KEPT_BLOCK* mKept[ClassCount] = {};
constinit UINT32 mKeptCount[ClassCount] = {};

// The class whose blocks hold size bytes (size at most PoolSmallLimit).
UINTN ClassOf(UINTN size) {
  if (size <= SmallestClass) return 0;
  return static_cast<UINTN>(64 - __builtin_clzll(static_cast<unsigned long long>(size - 1))) - 6;
}

// The lists are taken without a TPL call (two of those per block would cost more than the list work): the
// firmware runs on one processor, and a notify function that interrupts us runs to its end before we go
// on, so a flag set around each list change is enough. An allocation or free that interrupts a list change
// finds the flag set and goes to the firmware instead. The signal fences keep the compiler from moving the
// list accesses across the flag's stores.
constinit volatile bool mListsBusy = false;

bool ListsClaim() {
  if (mListsBusy) return false;
  mListsBusy = true;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  return true;
}

void ListsLeave() {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  mListsBusy = false;
}

}  // namespace

VOID* PoolAllocSmall(UINTN size) {
  if (size > PoolSmallLimit || gBS == nullptr) return PoolAlloc(size);
  const UINTN index = ClassOf(size);
  if (ListsClaim()) {
    KEPT_BLOCK* block = mKept[index];
    if (block != nullptr) {
      mKept[index] = block->Next;
      --mKeptCount[index];
    }
    ListsLeave();
    if (block != nullptr) return block;
  }
  // The whole class size, so the block can serve any size of its class when it comes back.
  return PoolAlloc(SmallestClass << index);
}

void PoolFreeSmall(VOID* buffer, UINTN size) {
  if (buffer == nullptr) return;
  if (size > PoolSmallLimit || gBS == nullptr) {
    PoolFree(buffer);
    return;
  }
  const UINTN index = ClassOf(size);
  if (ListsClaim()) {
    const bool kept = mKeptCount[index] < PoolKeptPerClass;
    if (kept) {
      KEPT_BLOCK* block = static_cast<KEPT_BLOCK*>(buffer);
      block->Next = mKept[index];
      mKept[index] = block;
      ++mKeptCount[index];
    }
    ListsLeave();
    if (kept) return;
  }
  PoolFree(buffer);
}

UINTN PoolReleaseKept() {
  if (gBS == nullptr) return 0;
  UINTN released = 0;
  for (UINTN index = 0; index < ClassCount; ++index) {
    // Each list is taken whole and given back outside the claim (an interrupted list change leaves its
    // list for a later call).
    if (mKept[index] == nullptr || !ListsClaim()) continue;
    KEPT_BLOCK* block = mKept[index];
    mKept[index] = nullptr;
    mKeptCount[index] = 0;
    ListsLeave();
    while (block != nullptr) {
      KEPT_BLOCK* next = block->Next;
      PoolFree(block);
      ++released;
      block = next;
    }
  }
  return released;
}

UINTN PoolKeptBlocks() {
  UINTN kept = 0;
  for (UINT32 count : mKeptCount) kept += count;
  return kept;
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
