// Pool memory through the boot services, and the byte routines.
#include "Support/Memory.h"

#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Tpl.h"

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

}  // namespace

VOID* PoolAllocSmall(UINTN size) {
  if (size > PoolSmallLimit || gBS == nullptr) return PoolAlloc(size);
  const UINTN index = ClassOf(size);
  {
    // A notify function may allocate or free in the middle of this: the list changes at TPL_NOTIFY.
    TplRaise raised(TPL_NOTIFY);
    KEPT_BLOCK* block = mKept[index];
    if (block != nullptr) {
      mKept[index] = block->Next;
      --mKeptCount[index];
      return block;
    }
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
  {
    TplRaise raised(TPL_NOTIFY);
    if (mKeptCount[index] < PoolKeptPerClass) {
      KEPT_BLOCK* block = static_cast<KEPT_BLOCK*>(buffer);
      block->Next = mKept[index];
      mKept[index] = block;
      ++mKeptCount[index];
      return;
    }
  }
  PoolFree(buffer);
}

UINTN PoolReleaseKept() {
  if (gBS == nullptr) return 0;
  UINTN released = 0;
  for (UINTN index = 0; index < ClassCount; ++index) {
    if (mKept[index] == nullptr) continue;  // no TPL call for an empty list (the stop may follow the exit)
    for (;;) {
      KEPT_BLOCK* block = nullptr;
      {
        TplRaise raised(TPL_NOTIFY);
        block = mKept[index];
        if (block == nullptr) break;
        mKept[index] = block->Next;
        --mKeptCount[index];
      }
      PoolFree(block);
      ++released;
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
