// Pool and page memory: leak accounting, failure injection and the physical memory map.
#include "Platform/Host/Memory.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Platform/Host/Platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOST_POOL_GUARDED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_POOL_GUARDED 1
#endif
#endif
#ifndef HOST_POOL_GUARDED
#define HOST_POOL_GUARDED 0
#endif

// With the sanitizers linked in, frames are named with file and line; without them, by dladdr.
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* format, char* buffer, size_t size)
    __attribute__((weak));

namespace host {

namespace {

// Simulates UEFI pool and page memory inside the host process. Pool requests become heap blocks
// recorded in pool_ with their size, tag and call stack, from which LeakReport names what is still
// live. Page requests are carved from a fixed mapping whose layout is kept in regions_, a sorted
// list that covers the window without gaps; AllocatePages and FreePages only change types there
// through SetRange. Both kinds pass ShouldFail, which counts them and asks the platform's failure
// injection. Each change to pool or pages advances mapKey_, so a key from an earlier GetMemoryMap
// goes stale.
constexpr UINT64 MemoryAttributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
// The depth of the call stack kept with each pool block; deeper callers are cut off.
constexpr int MaximumFrames = 16;

std::string Hex(UINT64 value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string FrameName(void* pc) {
  char buffer[512] = {};
  // The return address points after the call; step back one byte to name the calling line.
  void* calling = static_cast<char*>(pc) - 1;
  // The symbol is declared weak, so its address is null when no sanitizer runtime is linked in,
  // and the dladdr way below is taken.
  if (__sanitizer_symbolize_pc != nullptr) {
    __sanitizer_symbolize_pc(calling, "%f %L", buffer, sizeof(buffer));
    return buffer;
  }
  Dl_info info = {};
  if (dladdr(calling, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    // The demangler fails with a nonzero status on plain C names, which are then shown as they
    // are. Its result is malloc memory, and free accepts the null of a failure.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    free(demangled);
    return name + "+" + Hex(static_cast<char*>(calling) - static_cast<char*>(info.dli_saddr));
  }
  // With no symbol known, the return address itself is shown, without the step back.
  return Hex(reinterpret_cast<UINT64>(pc));
}

// The platform's own frames and the runtime's say nothing about who allocated.
bool IsPlatformFrame(const std::string& name) {
  // The first test is a prefix match on the function name; the second finds the source path, which
  // appears when the sanitizer names the frame.
  return name.rfind("host::", 0) == 0 || name.find("Platform/Host/") != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The table of live blocks.

PoolTable::PoolTable() {
  // No growth in the way of the first couple of thousand live blocks.
  slots_.resize(4096);
  shift_ = 64 - 12;
  records_.reserve(2048);
  nextSpare_.reserve(2048);
}

UINT32 PoolTable::Lookup(const VOID* address) const {
  const auto key = reinterpret_cast<uintptr_t>(address);
  if (key == 0) return NoRecord;
  const size_t mask = slots_.size() - 1;
  for (size_t at = Home(key);; at = (at + 1) & mask) {
    const SLOT& slot = slots_[at];
    if (slot.Address == key) return slot.Record;
    if (slot.Address == 0) return NoRecord;
  }
}

PoolTable::const_iterator PoolTable::find(const VOID* address) const {
  const UINT32 record = Lookup(address);
  if (record == NoRecord) return end();
  const ENTRY* last = records_.data() + records_.size();
  return const_iterator(records_.data() + record, last);
}

const POOL_BLOCK& PoolTable::at(const VOID* address) const {
  const UINT32 record = Lookup(address);
  if (record == NoRecord) throw std::out_of_range("not a live pool block");
  return records_[record].second;
}

void PoolTable::Grow() {
  std::vector<SLOT> old = std::move(slots_);
  slots_.assign(old.size() * 2, SLOT{});
  --shift_;
  const size_t mask = slots_.size() - 1;
  for (const SLOT& slot : old) {
    if (slot.Address == 0) continue;
    size_t at = Home(slot.Address);
    while (slots_[at].Address != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

POOL_BLOCK& PoolTable::InsertGrowing(VOID* address) {
  if ((live_ + 1) * 2 > slots_.size()) Grow();
  UINT32 record;
  if (spare_ == NoRecord) {
    record = static_cast<UINT32>(records_.size());
    records_.emplace_back();
    nextSpare_.push_back(NoRecord);
  } else {
    record = spare_;
    spare_ = nextSpare_[record];
  }
  Place(address, record);
  return records_[record].second;
}

bool PoolTable::Remove(const VOID* address, UINTN* size) {
  const auto key = reinterpret_cast<uintptr_t>(address);
  if (key == 0) return false;
  const size_t mask = slots_.size() - 1;
  size_t hole = Home(key);
  for (;; hole = (hole + 1) & mask) {
    if (slots_[hole].Address == key) break;
    if (slots_[hole].Address == 0) return false;
  }
  const UINT32 record = slots_[hole].Record;
  *size = records_[record].second.Size;
  records_[record].first = nullptr;
  nextSpare_[record] = spare_;
  spare_ = record;
  --live_;
  // Close the hole: a later entry whose home lies at or before it (cyclically) moves back into it.
  for (size_t next = (hole + 1) & mask; slots_[next].Address != 0; next = (next + 1) & mask) {
    const size_t home = Home(slots_[next].Address);
    const bool between = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (between) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = SLOT{};
  return true;
}

MemoryService::MemoryService(Platform& platform, UINT64 base, UINT64 size)
    : platform_(platform), base_(base), size_(size) {
  // Pages are the unit of all the bookkeeping below, so a window with a partial page at either end
  // is refused.
  if ((base & EFI_PAGE_MASK) != 0 || (size & EFI_PAGE_MASK) != 0 || size == 0) {
    throw std::runtime_error("host platform: the physical memory window must be whole pages, not base " + Hex(base) +
                             " size " + Hex(size));
  }
  if (base < WindowLowest || size > WindowLimit - WindowLowest || base + size > WindowLimit) {
    throw std::runtime_error("host platform: the physical memory window [" + Hex(base) + ", " + Hex(base + size) +
                             ") must lie inside [" + Hex(WindowLowest) + ", " + Hex(WindowLimit) + ")");
  }
  void* wanted = reinterpret_cast<void*>(base);
  // MAP_FIXED_NOREPLACE makes the kernel fail with EEXIST instead of replacing a mapping that is
  // already there, and MAP_NORESERVE avoids reserving swap for the whole window when little of it
  // may be touched.
  void* mapped = mmap(wanted, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED || mapped != wanted) {
    // errno is saved first because munmap and the string building below may overwrite it.
    int error = errno;
    if (mapped != MAP_FAILED) munmap(mapped, size);  // a kernel without MAP_FIXED_NOREPLACE placed it elsewhere
    std::string reason = mapped == MAP_FAILED ? std::strerror(error) : "the kernel placed it elsewhere";
    std::string message = "host platform: cannot map the physical memory window [" + Hex(base) + ", " +
                          Hex(base + size) + "): " + reason +
                          (error == EEXIST ? " (part of the range is already mapped in this process: another "
                                             "platform, the program itself, or valgrind, whose code sits at "
                                             "0x58000000)"
                                           : "") +
                          "; choose a smaller window with HOST_PLATFORM_MEMORY_MIB or PLATFORM_OPTIONS::MemorySize";
    fprintf(stderr, "%s\n", message.c_str());
    throw std::runtime_error(message);
  }
  mapping_ = mapped;
  // The map starts as one free region over the whole window: 256 MiB gives 0x10000000 >> 12 =
  // 65536 pages. RangeHasType relies on this cover staying complete.
  regions_[base] = MEMORY_REGION{base, size >> EFI_PAGE_SHIFT, EfiConventionalMemory};
}

MemoryService::~MemoryService() {
  for (auto& [address, block] : pool_) free(address);
  for (KEPT& list : kept_) {
    while (list.First != nullptr) {
      VOID* block = list.First;
      list.First = *static_cast<VOID**>(block);
      free(block);
    }
  }
  if (mapping_ != nullptr) munmap(mapping_, size_);
}

// ---------------------------------------------------------------------------------------------------------------
// Failure injection.

void MemoryService::FailAllocation(UINT64 n, UINT32 kinds) {
  // Zero is recorded as a violation and then treated as 1, so the next request of the given kinds
  // still fails.
  if (n == 0) {
    platform_.RecordViolation("FailAllocation", "the allocation to fail is counted from 1 (the next one)");
    n = 1;
  }
  platform_.Failures().FailAt(n, kinds);
}

void MemoryService::FailAllocationsAfter(UINT64 n, UINT32 kinds) { platform_.Failures().FailAfter(n, kinds); }

void MemoryService::ClearAllocationFailures() { platform_.Failures().Clear(); }

UINT64 MemoryService::InjectedFailures() const { return platform_.Failures().Injected(); }

// Counts one allocation request and says whether an injected failure hits it.
bool MemoryService::ShouldFail(RESOURCE_KIND kind) {
  // Failed requests and page requests are counted too, so the sequence numbers of live pool blocks
  // can have gaps. Requests refused for bad arguments return before they get here.
  ++allocations_;
  return platform_.Failures().ShouldFail(kind);
}

// ---------------------------------------------------------------------------------------------------------------
// Pool.

bool MemoryService::ValidType(UINT32 type) const {
  // The values between the last defined type and the start of the OEM range are refused; those
  // from the OEM range upward are accepted.
  if (type >= EfiMaxMemoryType && type < EFI_MEMORY_TYPE_OEM_FIRST) return false;
  // Conventional memory marks free pages in the map, so handing it out would make an allocation
  // look free.
  return type != EfiConventionalMemory && type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

EFI_STATUS MemoryService::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !ValidType(poolType)) return EFI_INVALID_PARAMETER;
  if (size > (1ULL << 40)) return EFI_OUT_OF_RESOURCES;
  if (ShouldFail(RESOURCE_POOL)) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool blocks are host heap blocks, so AddressSanitizer guards their bounds and their reuse.
  VOID* block = HeapBlock(size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  // Fresh pool memory holds no zeros to rely on.
  memset(block, 0xAF, size);
  POOL_BLOCK& record = pool_.Insert(block);
  record.Size = size;
  record.Type = poolType;
  record.Sequence = allocations_;
  if (record.Tag != tag_) record.Tag = tag_;
  record.Frames.clear();
  if (backtraces_) RecordBacktrace(&record);
  ++mapKey_;
  *buffer = block;
  return EFI_SUCCESS;
}

// Out of the allocation's way: the frames' room is only on the stack when backtraces are on.
[[gnu::noinline]] void MemoryService::RecordBacktrace(POOL_BLOCK* record) {
  void* frames[MaximumFrames];
  int count = backtrace(frames, MaximumFrames);
  record->Frames.assign(frames, frames + count);
}

VOID* MemoryService::HeapBlock(UINTN size) {
  if (HOST_POOL_GUARDED || size > LargestKeptBlock) return malloc(size == 0 ? 1 : size);
  // A small block is made the size of its whole class, so any request of the class fits it later.
  const UINTN sizeClass = (size + KeptClassBytes - 1) / KeptClassBytes;
  KEPT& list = kept_[sizeClass];
  if (list.First == nullptr) return malloc(sizeClass == 0 ? 1 : sizeClass * KeptClassBytes);
  VOID* block = list.First;
  list.First = *static_cast<VOID**>(block);
  --list.Count;
  return block;
}

void MemoryService::ReleaseBlock(VOID* block, UINTN size) {
  const UINTN sizeClass = (size + KeptClassBytes - 1) / KeptClassBytes;
  if (HOST_POOL_GUARDED || size > LargestKeptBlock || sizeClass == 0 || kept_[sizeClass].Count >= MaximumKeptBlocks) {
    free(block);
    return;
  }
  KEPT& list = kept_[sizeClass];
  *static_cast<VOID**>(block) = list.First;
  list.First = block;
  ++list.Count;
}

EFI_STATUS MemoryService::FreePool(VOID* buffer) {
  UINTN size = 0;
  if (!pool_.Remove(buffer, &size)) [[unlikely]] return RefuseFree(buffer);
  ReleaseBlock(buffer, size);
  ++mapKey_;
  return EFI_SUCCESS;
}

// Out of the way of the frees that are right.
EFI_STATUS MemoryService::RefuseFree(VOID* buffer) {
  platform_.RecordViolation("FreePool", "pointer " + Hex(reinterpret_cast<UINT64>(buffer)) +
                                            " is not a live pool allocation");
  return EFI_INVALID_PARAMETER;
}

UINTN MemoryService::LivePoolBytes() const {
  UINTN total = 0;
  for (const auto& [address, block] : pool_) total += block.Size;
  return total;
}

std::string MemoryService::LeakReport() const {
  if (pool_.empty()) return {};
  std::map<UINT64, std::pair<VOID*, const POOL_BLOCK*>> ordered;
  for (const auto& [address, block] : pool_) ordered[block.Sequence] = {address, &block};
  std::string report = std::to_string(pool_.size()) + " pool allocation(s) still live (" +
                       std::to_string(LivePoolBytes()) + " bytes):\n";
  for (const auto& [sequence, entry] : ordered) {
    const POOL_BLOCK& block = *entry.second;
    report += "  " + std::to_string(block.Size) + " bytes at " + Hex(reinterpret_cast<UINT64>(entry.first)) +
              ", allocation #" + std::to_string(sequence);
    if (!block.Tag.empty()) report += ", tag \"" + block.Tag + "\"";
    if (block.Frames.empty()) {
      report += " (made while backtraces were off: run again with HOST_PLATFORM_ALLOCATION_BACKTRACES=1 to see "
                "where)\n";
      continue;
    }
    report += ", made at:\n";
    int shown = 0;
    for (size_t i = 1; i < block.Frames.size() && shown < 5; ++i) {
      std::string name = FrameName(block.Frames[i]);
      if (IsPlatformFrame(name)) continue;
      report += "      " + name + "\n";
      ++shown;
    }
  }
  return report;
}

// ---------------------------------------------------------------------------------------------------------------
// Pages and the memory map.

bool MemoryService::Contains(UINT64 address, UINT64 length) const {
  // Written with subtractions so that address + length cannot overflow. With base 0x40000000 and
  // size 0x10000000, a length of 0x1000 at 0x4FFFF000 just fits (0xFFFF000 <= 0xFFFF000), while
  // 0x2000 does not.
  return address >= base_ && length <= size_ && address - base_ <= size_ - length;
}

// Whether every page of the range has the type (or, negated, none of them has it).
bool MemoryService::RangeHasType(UINT64 start, UINT64 pages, UINT32 type, bool negate) const {
  UINT64 end = start + (pages << EFI_PAGE_SHIFT);
  // The last region that starts at or before start is the one holding it. This needs start inside
  // the window, which the callers check with Contains first.
  auto it = regions_.upper_bound(start);
  --it;
  for (; it != regions_.end() && it->first < end; ++it) {
    bool same = it->second.Type == type;
    // With negate false a region of another type fails the range; with negate true a region of the
    // given type does.
    if (same == negate) return false;
  }
  return true;
}

// Gives the range one type and keeps the map gapless. Example: setting 2 pages at 0x40004000 in a
// free region of 16 pages at 0x40000000 leaves 4 free, 2 of the new type and 10 free.
void MemoryService::SetRange(UINT64 start, UINT64 pages, UINT32 type) {
  UINT64 end = start + (pages << EFI_PAGE_SHIFT);
  // Split the regions at both ends, then replace everything between.
  for (UINT64 cut : {start, end}) {
    auto it = regions_.upper_bound(cut);
    if (it == regions_.begin()) continue;
    --it;
    MEMORY_REGION& region = it->second;
    UINT64 regionEnd = region.Start + (region.Pages << EFI_PAGE_SHIFT);
    // A cut that falls on a region's edge needs no split, and a strict comparison avoids making
    // regions of zero pages.
    if (cut > region.Start && cut < regionEnd) {
      MEMORY_REGION tail{cut, (regionEnd - cut) >> EFI_PAGE_SHIFT, region.Type};
      region.Pages = (cut - region.Start) >> EFI_PAGE_SHIFT;
      regions_[cut] = tail;
    }
  }
  // The region starting exactly at end is kept, as lower_bound(end) is the first one not erased.
  regions_.erase(regions_.lower_bound(start), regions_.lower_bound(end));
  regions_[start] = MEMORY_REGION{start, pages, type};
  Coalesce();
}

// Merges neighbours of equal type, so freeing pages restores large free regions that later
// requests can fit in; AllocatePages looks at one region at a time.
void MemoryService::Coalesce() {
  for (auto it = regions_.begin(); it != regions_.end();) {
    auto next = std::next(it);
    if (next == regions_.end()) break;
    if (next->second.Type == it->second.Type &&
        it->second.Start + (it->second.Pages << EFI_PAGE_SHIFT) == next->second.Start) {
      // The iterator stays where it is after a merge, so a run of three or more equal regions
      // collapses into one.
      it->second.Pages += next->second.Pages;
      regions_.erase(next);
    } else {
      it = next;
    }
  }
}

EFI_STATUS MemoryService::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || type >= MaxAllocateType || !ValidType(memoryType)) return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  if (ShouldFail(RESOURCE_PAGES)) return EFI_OUT_OF_RESOURCES;
  // Bounding the count by the window first keeps the shift into bytes below from overflowing.
  if (pages > (size_ >> EFI_PAGE_SHIFT)) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  UINT64 length = pages << EFI_PAGE_SHIFT;
  UINT64 chosen = 0;
  if (type == AllocateAddress) {
    UINT64 start = *memory;
    if ((start & EFI_PAGE_MASK) != 0) return EFI_NOT_FOUND;
    if (!Contains(start, length) || !RangeHasType(start, pages, EfiConventionalMemory, false)) return EFI_NOT_FOUND;
    chosen = start;
  } else {
    // Highest free range first, as firmware allocates top-down; AllocateMaxAddress keeps the whole
    // allocation at or below *memory.
    UINT64 limit = base_ + size_;
    if (type == AllocateMaxAddress) {
      // The lowest possible allocation ends at base_ + length - 1; when even that lies above the
      // limit, no search is needed.
      if (*memory < base_ + length - 1) return EFI_NOT_FOUND;
      // The limit is the last usable byte: 0x40004FFF gives an end of 0x40005000, so 2 pages go to
      // 0x40003000 at the highest. A limit within a page, such as 0x40004000, is rounded down and
      // leaves that page out.
      UINT64 maximumEnd = (*memory + 1) & ~static_cast<UINT64>(EFI_PAGE_MASK);
      // Adding 1 to the largest address wraps to 0, so this value is taken as no limit.
      if (*memory == ~0ULL) maximumEnd = limit;
      if (maximumEnd < limit) limit = maximumEnd;
    }
    bool found = false;
    for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
      const MEMORY_REGION& region = it->second;
      if (region.Type != EfiConventionalMemory) continue;
      UINT64 regionEnd = region.Start + (region.Pages << EFI_PAGE_SHIFT);
      UINT64 end = regionEnd < limit ? regionEnd : limit;
      // This also passes over regions that lie wholly above the limit, where end is below the
      // region's start.
      if (end < region.Start + length) continue;
      chosen = end - length;
      found = true;
      break;
    }
    if (!found) return type == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  SetRange(chosen, pages, memoryType);
  ++mapKey_;
  *memory = chosen;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryService::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if ((memory & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  // The page count is checked before it is shifted, for the same reason as in AllocatePages.
  if (pages == 0 || pages > (size_ >> EFI_PAGE_SHIFT) || !Contains(memory, pages << EFI_PAGE_SHIFT)) {
    return EFI_NOT_FOUND;
  }
  // No page of the range may already be free. Only types are checked, so one call may free part of
  // an allocation or several adjacent ones.
  if (!RangeHasType(memory, pages, EfiConventionalMemory, true)) return EFI_NOT_FOUND;
  SetRange(memory, pages, EfiConventionalMemory);
  ++mapKey_;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryService::GetMemoryMap(UINTN* memoryMapSize, EFI_MEMORY_DESCRIPTOR* memoryMap, UINTN* mapKey,
                                       UINTN* descriptorSize, UINT32* descriptorVersion) {
  if (memoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN needed = regions_.size() * DescriptorSize;
  if (descriptorSize != nullptr) *descriptorSize = DescriptorSize;
  if (descriptorVersion != nullptr) *descriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*memoryMapSize < needed) {
    *memoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (memoryMap == nullptr || mapKey == nullptr || descriptorSize == nullptr || descriptorVersion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8* out = reinterpret_cast<UINT8*>(memoryMap);
  for (const auto& [start, region] : regions_) {
    EFI_MEMORY_DESCRIPTOR descriptor = {};
    descriptor.Type = region.Type;
    descriptor.PhysicalStart = region.Start;
    descriptor.VirtualStart = 0;
    descriptor.NumberOfPages = region.Pages;
    // Runtime memory keeps its mapping for the operating system: the descriptor says so.
    bool runtime = region.Type == EfiRuntimeServicesCode || region.Type == EfiRuntimeServicesData;
    descriptor.Attribute = MemoryAttributes | (runtime ? EFI_MEMORY_RUNTIME : 0);
    memset(out, 0, DescriptorSize);
    memcpy(out, &descriptor, sizeof(descriptor));
    out += DescriptorSize;
  }
  *memoryMapSize = needed;
  *mapKey = mapKey_;
  return EFI_SUCCESS;
}

std::vector<MEMORY_REGION> MemoryService::Regions() const {
  // The caller gets a copy that does not follow later allocations.
  std::vector<MEMORY_REGION> out;
  for (const auto& [start, region] : regions_) out.push_back(region);
  return out;
}

UINT64 MemoryService::PagesOfType(UINT32 type) const {
  UINT64 pages = 0;
  for (const auto& [start, region] : regions_) {
    if (region.Type == type) pages += region.Pages;
  }
  return pages;
}

AllocationTag::AllocationTag(std::string tag) {
  MemoryService& memory = Platform::Current().Memory();
  // The old tag is copied before it is replaced, so nested scopes restore the outer tag as they
  // end.
  previous_ = memory.AllocationTag();
  memory.SetAllocationTag(std::move(tag));
}

AllocationTag::~AllocationTag() {
  // The platform may be gone before this scope ends; there is then no tag to restore.
  if (Platform* platform = Platform::CurrentOrNull()) platform->Memory().SetAllocationTag(previous_);
}

}  // namespace host
