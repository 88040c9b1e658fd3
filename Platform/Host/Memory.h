// Memory of the host platform: pool allocations with leak accounting and failure injection, and pages over
// a simulated physical memory map whose addresses are real host addresses (a fixed anonymous mapping).
#pragma once

#include <cstdint>
#include <map>
#include <string>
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

// The live pool blocks by address. The address is looked up in an open-addressing table (linear probing,
// removal by shifting back) whose slots name a record in a stable array; a freed record keeps its tag's and
// frames' capacity for the next block. So an allocation or a free costs a probe or two and, once the run
// is going, allocates nothing of its own. Read like a map from address to POOL_BLOCK: size, find, count,
// at, and a walk over (address, block) pairs in no order.
class PoolTable {
 public:
  struct ENTRY {
    VOID* first = nullptr;  // the block's address; nullptr while the record is spare
    POOL_BLOCK second;
  };
  class const_iterator {
   public:
    const_iterator(const ENTRY* at, const ENTRY* end) : at_(at), end_(end) { SkipSpare(); }
    const ENTRY& operator*() const { return *at_; }
    const ENTRY* operator->() const { return at_; }
    const_iterator& operator++() {
      ++at_;
      SkipSpare();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    void SkipSpare() {
      while (at_ != end_ && at_->first == nullptr) ++at_;
    }
    const ENTRY* at_;
    const ENTRY* end_;
  };

  PoolTable();
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  const_iterator begin() const { return const_iterator(records_.data(), records_.data() + records_.size()); }
  const_iterator end() const {
    const ENTRY* last = records_.data() + records_.size();
    return const_iterator(last, last);
  }
  const_iterator find(const VOID* address) const;
  size_t count(const VOID* address) const { return Lookup(address) != NoRecord ? 1 : 0; }
  const POOL_BLOCK& at(const VOID* address) const;  // std::out_of_range when it is not live

  // The service's side: a record for a new live block (a spare one when there is one, with its old
  // contents to overwrite), and the removal of a live block (false when the address is not one).
  POOL_BLOCK& Insert(VOID* address) {
    // The usual case inline: a spare record and room in the table.
    if (spare_ == NoRecord || (live_ + 1) * 2 > slots_.size()) [[unlikely]] return InsertGrowing(address);
    const UINT32 record = spare_;
    spare_ = nextSpare_[record];
    Place(address, record);
    return records_[record].second;
  }
  bool Remove(const VOID* address, UINTN* size);

 private:
  static constexpr UINT32 NoRecord = ~0U;
  struct SLOT {
    uintptr_t Address = 0;  // 0: empty
    UINT32 Record = 0;
  };
  size_t Home(uintptr_t address) const {
    // Pool blocks are 16-byte aligned: the low bits say nothing.
    return static_cast<size_t>(((address >> 4) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  UINT32 Lookup(const VOID* address) const;
  void Grow();
  POOL_BLOCK& InsertGrowing(VOID* address);
  void Place(VOID* address, UINT32 record) {
    records_[record].first = address;
    const auto key = reinterpret_cast<uintptr_t>(address);
    const size_t mask = slots_.size() - 1;
    size_t at = Home(key);
    while (slots_[at].Address != 0) at = (at + 1) & mask;
    slots_[at] = SLOT{key, record};
    ++live_;
  }

  std::vector<SLOT> slots_;  // a power of two, at most half full
  UINT32 shift_ = 0;         // 64 - log2(slots_.size())
  std::vector<ENTRY> records_;
  std::vector<UINT32> nextSpare_;  // beside each record: while it is spare, the next spare one
  UINT32 spare_ = NoRecord;        // the records whose block was freed, a list through nextSpare_
  size_t live_ = 0;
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
  const PoolTable& LivePool() const { return pool_; }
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
  void RecordBacktrace(POOL_BLOCK* record);
  [[gnu::cold, gnu::noinline]] EFI_STATUS RefuseFree(VOID* buffer);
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
  PoolTable pool_;
  // Without AddressSanitizer, freed small blocks are kept on free lists by 16-byte size class (at most
  // MaximumKeptBlocks each) and handed out again, as a firmware pool's free lists do; under it every block
  // is the host heap's own, so its bounds and its reuse stay guarded.
  static constexpr UINTN KeptClassBytes = 16;
  static constexpr UINTN LargestKeptBlock = 2048;
  static constexpr size_t MaximumKeptBlocks = 32;
  // Each class's kept blocks, a list through their first bytes (a class holds 16 bytes and more).
  struct KEPT {
    VOID* First = nullptr;
    size_t Count = 0;
  };
  KEPT kept_[LargestKeptBlock / KeptClassBytes + 1];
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
