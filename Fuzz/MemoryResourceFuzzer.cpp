// Fuzzes CollectMemoryResources over HOB lists made with the host platform's builder from the input:
// resource descriptors of every type in any order, other HOBs and short descriptors between them, and an
// allocation failure. System-memory ranges never overlap (the firmware's promise; an input range that
// would overlap an earlier one is left out of the list). After each collection: no two ranges touch or
// overlap, every input range lies inside one range, the total length is preserved, one record per range
// is allocated, and freeing the list leaves nothing allocated.
//
// Input: byte 0 bit 0 chooses wide records; byte 1 the allocation to fail (0: none); then records. A record
// is a kind byte and a start and a length: two 16-bit counts of 64 KiB (narrow, so ranges meet often) or
// two 64-bit byte values (wide, for the edges of the address space), little-endian. Kind below 0x80: system
// memory; 0x80-0xBF: another resource type; 0xC0-0xDF: another HOB type; 0xE0-0xFF: a system-memory
// descriptor whose length field is too short to hold its range.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Fuzz/FuzzPlatform.h"
#include "Kernboot/MemoryResource.h"
#include "Platform/Host/HobBuilder.h"
#include "Support/Library.h"
#include "Support/List.h"

namespace {

constexpr uint64_t NarrowUnit = 64 * 1024;
constexpr size_t MaximumRecords = 512;

struct RANGE {
  uint64_t Start;
  uint64_t Length;
};

uint64_t ReadLittleEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t index = 0; index < count; ++index) value |= static_cast<uint64_t>(bytes[index]) << (8 * index);
  return value;
}

void Check(bool condition, const char* what) {
  if (!condition) fuzz::FuzzPlatform::Fail(what);
}

bool Overlap(const RANGE& a, const RANGE& b) {
  return a.Start < b.Start + b.Length && b.Start < a.Start + a.Length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzPlatform& platform = fuzz::Platform();
  if (size < 2) return 0;
  const bool wide = (data[0] & 1) != 0;
  const uint8_t failAt = data[1];
  const size_t fieldSize = wide ? 8 : 2;
  const size_t recordSize = 1 + 2 * fieldSize;

  host::HobListBuilder builder;
  std::vector<RANGE> accepted;  // the system-memory ranges that describe memory
  size_t records = 0;
  for (size_t offset = 2; offset + recordSize <= size && records < MaximumRecords; offset += recordSize, ++records) {
    const uint8_t kind = data[offset];
    uint64_t start = ReadLittleEndian(data + offset + 1, fieldSize);
    uint64_t length = ReadLittleEndian(data + offset + 1 + fieldSize, fieldSize);
    if (!wide) {
      start *= NarrowUnit;
      length *= NarrowUnit;
    }
    if (kind >= 0xE0) {
      builder.TruncatedResource(EFI_RESOURCE_SYSTEM_MEMORY, start, length, static_cast<UINT16>(8 * ((kind & 3) + 1)));
      continue;
    }
    if (kind >= 0xC0) {
      static constexpr UINT16 OtherTypes[] = {EFI_HOB_TYPE_MEMORY_ALLOCATION, EFI_HOB_TYPE_GUID_EXTENSION,
                                              EFI_HOB_TYPE_FV, EFI_HOB_TYPE_CPU};
      builder.Raw(OtherTypes[kind & 3], std::vector<UINT8>(8 * ((kind >> 2) & 7), static_cast<UINT8>(kind)));
      continue;
    }
    if (kind >= 0x80) {
      builder.Resource(static_cast<EFI_RESOURCE_TYPE>(1 + (kind & 7)), start, length);
      continue;
    }
    uint64_t end = 0;
    bool describesMemory = length != 0 && !__builtin_add_overflow(start, length, &end);
    if (describesMemory) {
      RANGE range = {start, length};
      bool overlaps = false;
      for (const RANGE& earlier : accepted) overlaps = overlaps || Overlap(range, earlier);
      if (overlaps) continue;
      accepted.push_back(range);
    }
    builder.Resource(EFI_RESOURCE_SYSTEM_MEMORY, start, length);
  }

  std::vector<UINT64> hobList = builder.Build();
  platform.Host().InstallConfigurationTable(&gEfiHobListGuid, hobList.data());
  // The library caches the HOB list at its first use: start it again so it finds this one.
  SupportLibraryStop();
  Check(!EFI_ERROR(SupportLibraryStart(platform.ImageHandle(), platform.SystemTable())), "restart failed");

  size_t livePoolBefore = platform.LivePool();
  UINT64 failuresBefore = platform.Host().Memory().InjectedFailures();
  if (failAt != 0) platform.Host().FailAllocation(failAt);
  LIST_LINK list;
  EFI_STATUS status = CollectMemoryResources(&list);
  bool failed = platform.Host().Memory().InjectedFailures() != failuresBefore;
  platform.Host().ClearAllocationFailures();

  std::vector<RANGE> ranges;
  LIST_FOR_EACH(link, &list) {
    const MEMORY_RESOURCE* resource = ContainerOf<MEMORY_RESOURCE, &MEMORY_RESOURCE::Link>(link);
    ranges.push_back({resource->PhysicalStart, resource->ResourceLength});
  }
  if (failed) {
    Check(status == EFI_OUT_OF_RESOURCES, "a failed allocation gave another status");
    Check(ranges.empty(), "a failed collection left ranges in the list");
  } else if (accepted.empty()) {
    Check(status == EFI_NOT_FOUND && ranges.empty(), "no system memory was not reported as not found");
  } else {
    Check(status == EFI_SUCCESS, "the collection failed");
    Check(platform.LivePool() - livePoolBefore == ranges.size(), "not one record per range");
    unsigned __int128 inputTotal = 0;
    unsigned __int128 listTotal = 0;
    for (const RANGE& range : accepted) inputTotal += range.Length;
    for (size_t i = 0; i < ranges.size(); ++i) {
      uint64_t end = 0;
      Check(ranges[i].Length != 0, "an empty range in the list");
      Check(!__builtin_add_overflow(ranges[i].Start, ranges[i].Length, &end), "a range that wraps");
      listTotal += ranges[i].Length;
      for (size_t j = 0; j < ranges.size(); ++j) {
        if (i == j) continue;
        Check(!Overlap(ranges[i], ranges[j]), "two ranges of the list overlap");
        Check(ranges[i].Start + ranges[i].Length != ranges[j].Start, "two ranges of the list touch");
      }
    }
    Check(listTotal == inputTotal, "the total length changed");
    for (const RANGE& range : accepted) {
      size_t holders = 0;
      for (const RANGE& merged : ranges) {
        if (merged.Start <= range.Start && range.Start + range.Length <= merged.Start + merged.Length) ++holders;
      }
      Check(holders == 1, "an input range is not inside exactly one range of the list");
    }
  }
  FreeMemoryResources(&list);
  Check(ListIsEmpty(&list), "the freed list is not empty");
  platform.CheckClean(livePoolBefore);
  platform.Host().InstallConfigurationTable(&gEfiHobListGuid, nullptr);
  return 0;
}
