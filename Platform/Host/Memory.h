// Memory of the host platform: pool allocations with leak accounting and failure injection, and pages over
// a simulated physical memory map whose addresses are real host addresses (a fixed anonymous mapping).
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Host/Failures.h"
#include "Uefi/SystemTable.h"

namespace host {

class Platform;

// Which allocations a failure injection counts (the allocation kinds of RESOURCE_KIND).
enum ALLOCATION_KIND : UINT32 {
  ALLOCATION_POOL = RESOURCE_POOL,
  ALLOCATION_PAGES = RESOURCE_PAGES,
  ALLOCATION_ANY = ALLOCATION_POOL | ALLOCATION_PAGES,
};

// A live pool allocation, with where it was made.
struct POOL_BLOCK {
  UINTN Size = 0;
  EFI_MEMORY_TYPE Type = EfiBootServicesData;
  UINT64 Sequence = 0;  // the allocation's number among all allocations of the platform
  std::string Tag;      // the allocation tag in force when it was made
  std::vector<void*> Frames;  // return addresses, innermost first; empty while backtraces are off
};

// One range of the memory map.
struct MEMORY_REGION {
  EFI_PHYSICAL_ADDRESS Start = 0;
  UINT64 Pages = 0;
  UINT32 Type = EfiConventionalMemory;
};

class MemoryService {
 public:
  static constexpr UINT64 WindowLowest = 0x40000000;  // QEMU virt's DRAM starts here too
  static constexpr UINT64 WindowLimit = 0x7FF00000;   // under AddressSanitizer the low range ends at 0x7fff7fff
  static constexpr UINT64 DefaultSize = 256ULL << 20;
  // Descriptors are larger than EFI_MEMORY_DESCRIPTOR, as on real firmware, so callers must step by the size
  // that GetMemoryMap reports.
  static constexpr UINTN DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + sizeof(UINT64);

  // Maps [base, base + size); throws std::runtime_error with the reason when the range cannot be had.
  MemoryService(Platform& platform, UINT64 base, UINT64 size);
  ~MemoryService();

  // Boot services.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN* memoryMapSize, EFI_MEMORY_DESCRIPTOR* memoryMap, UINTN* mapKey,
                          UINTN* descriptorSize, UINT32* descriptorVersion);
  UINTN MapKey() const { return mapKey_; }
  // What any change of the map does to the key (the firmware's own allocations, say).
  void ChangeMapKey() { ++mapKey_; }

  // Failure injection, through the platform's FailureInjection: FailAllocation(1) fails the very next request
  // of the given kinds (any RESOURCE_KIND mask, allocations by default); FailAllocationsAfter(n) lets n more
  // succeed and fails every one after them.
  void FailAllocation(UINT64 n, UINT32 kinds = ALLOCATION_ANY);
  void FailAllocationsAfter(UINT64 n, UINT32 kinds = ALLOCATION_ANY);
  void ClearAllocationFailures();
  UINT64 AllocationCount() const { return allocations_; }  // allocation requests counted so far
  UINT64 InjectedFailures() const;                         // failures injected into any resource

  // Leak accounting.
  const std::unordered_map<VOID*, POOL_BLOCK>& LivePool() const { return pool_; }
  UINTN LivePoolBytes() const;
  std::string LeakReport() const;  // empty when no pool allocation is live
  void SetAllocationTag(std::string tag) { tag_ = std::move(tag); }
  const std::string& AllocationTag() const { return tag_; }
  // Whether each pool allocation records its backtrace for the leak report. The unwinder costs far more
  // than the allocation itself, so long runs turn it off: their leak report then names each block's
  // allocation number, which a deterministic run reaches again with backtraces on.
  void SetBacktraces(bool on) { backtraces_ = on; }
  bool Backtraces() const { return backtraces_; }

  // The physical window.
  UINT64 Base() const { return base_; }
  UINT64 Size() const { return size_; }
  bool Contains(UINT64 address, UINT64 length) const;
  std::vector<MEMORY_REGION> Regions() const;
  UINT64 PagesOfType(UINT32 type) const;

 private:
  bool ShouldFail(RESOURCE_KIND kind);
  bool ValidType(UINT32 type) const;
  bool RangeHasType(UINT64 start, UINT64 pages, UINT32 type, bool negate) const;
  void SetRange(UINT64 start, UINT64 pages, UINT32 type);
  void Coalesce();

  Platform& platform_;
  UINT64 base_;
  UINT64 size_;
  void* mapping_ = nullptr;
  UINTN mapKey_ = 1;
  std::map<UINT64, MEMORY_REGION> regions_;  // by start, covering the window
  std::unordered_map<VOID*, POOL_BLOCK> pool_;
  // The records of freed blocks, kept (with their tag's and frames' capacity) for the next allocations, so
  // the bookkeeping of a pool allocation allocates nothing of its own once the run is going.
  static constexpr size_t MaximumSpareRecords = 256;
  std::vector<std::unordered_map<VOID*, POOL_BLOCK>::node_type> spareRecords_;
  // Without AddressSanitizer, freed small blocks are kept on free lists by 16-byte size class (at most
  // MaximumKeptBlocks each) and handed out again, as a firmware pool's free lists do; under it every block
  // is the host heap's own, so its bounds and its reuse stay guarded.
  static constexpr UINTN KeptClassBytes = 16;
  static constexpr UINTN LargestKeptBlock = 2048;
  static constexpr size_t MaximumKeptBlocks = 32;
  std::vector<VOID*> kept_[LargestKeptBlock / KeptClassBytes + 1];
  VOID* HeapBlock(UINTN size);
  void ReleaseBlock(VOID* block, UINTN size);
  UINT64 allocations_ = 0;
  bool backtraces_ = true;
  std::string tag_;
};

// Sets the allocation tag for its scope, so leak reports name the step that made an allocation.
class AllocationTag {
 public:
  explicit AllocationTag(std::string tag);
  ~AllocationTag();

 private:
  std::string previous_;
};

}  // namespace host
