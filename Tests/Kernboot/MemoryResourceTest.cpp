// The memory resources over HOB lists made by the host platform's builder: the merge cases as one table
// (list order, absorbed records freed, other resource types ignored), malformed descriptors, and
// allocation failure at every point of a collection.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Kernboot/MemoryResource.h"
#include "Platform/Host/HobBuilder.h"
#include "Support/Library.h"
#include "Support/List.h"
#include "Tests/Support/SupportFixture.h"

namespace {

constexpr UINT64 MiB = 1ULL << 20;
constexpr UINT64 GiB = 1ULL << 30;

struct HOB_ENTRY {
  EFI_RESOURCE_TYPE Type;
  UINT64 Start;
  UINT64 Length;
};

struct RANGE {
  UINT64 Start;
  UINT64 Length;
  bool operator==(const RANGE&) const = default;
};

std::string Describe(const std::vector<RANGE>& ranges) {
  std::string text;
  for (const RANGE& range : ranges) {
    char line[64];
    std::snprintf(line, sizeof(line), "[0x%llx, +0x%llx) ", static_cast<unsigned long long>(range.Start),
                  static_cast<unsigned long long>(range.Length));
    text += line;
  }
  return text.empty() ? "(empty)" : text;
}

std::vector<RANGE> Ranges(const LIST_LINK* list) {
  std::vector<RANGE> ranges;
  LIST_FOR_EACH(link, list) {
    const MEMORY_RESOURCE* resource = ContainerOf<MEMORY_RESOURCE, &MEMORY_RESOURCE::Link>(link);
    ranges.push_back({resource->PhysicalStart, resource->ResourceLength});
  }
  return ranges;
}

// What the loader's entry derives from the list: the lowest start, all ones when the list is empty.
UINT64 RamBaseOf(const std::vector<RANGE>& ranges) {
  UINT64 base = ~0ULL;
  for (const RANGE& range : ranges) base = range.Start < base ? range.Start : base;
  return base;
}

class MemoryResourceTest : public support_test::SupportTest {
 protected:
  // Installs a fresh HOB list of these descriptors; the library finds it on its next start.
  void InstallHobs(const std::vector<HOB_ENTRY>& hobs) {
    host::HobListBuilder builder;
    for (const HOB_ENTRY& hob : hobs) builder.Resource(hob.Type, hob.Start, hob.Length);
    InstallAndRestart(builder);
  }
  void InstallAndRestart(const host::HobListBuilder& builder) {
    builder.Install(Host());
    SupportLibraryStop();
    ASSERT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  }
};

struct MERGE_CASE {
  const char* Name;
  std::vector<HOB_ENTRY> Hobs;
  EFI_STATUS Status;
  std::vector<RANGE> Ranges;  // in list order
  UINT64 RamBase;
};

TEST_F(MemoryResourceTest, MergesEveryCaseOfTheTable) {
  constexpr EFI_RESOURCE_TYPE System = EFI_RESOURCE_SYSTEM_MEMORY;
  constexpr EFI_RESOURCE_TYPE Mmio = EFI_RESOURCE_MEMORY_MAPPED_IO;
  const MERGE_CASE cases[] = {
      {"AdjacentGigabytesBecomeOne",
       {{System, 0x40000000, GiB}, {System, 0x80000000, GiB}},
       EFI_SUCCESS,
       {{0x40000000, 2 * GiB}},
       0x40000000},
      {"GapFilledJoinsBothSides",
       {{System, 0, 16 * MiB}, {System, 32 * MiB, 16 * MiB}, {System, 16 * MiB, 16 * MiB}},
       EFI_SUCCESS,
       {{0, 48 * MiB}},
       0},
      {"JoinedRangeMovesBehindUntouchedOnes",
       {{System, 0, 16 * MiB}, {System, GiB, MiB}, {System, 32 * MiB, 16 * MiB}, {System, 16 * MiB, 16 * MiB}},
       EFI_SUCCESS,
       {{GiB, MiB}, {0, 48 * MiB}},
       0},
      {"RangeGrowingDownwardsMovesToTheEnd",
       {{System, 16 * MiB, 16 * MiB}, {System, 64 * MiB, MiB}, {System, 0, 16 * MiB}},
       EFI_SUCCESS,
       {{64 * MiB, MiB}, {0, 32 * MiB}},
       0},
      {"RangeGrowingUpwardsMovesToTheEnd",
       {{System, 0, 16 * MiB}, {System, 64 * MiB, MiB}, {System, 16 * MiB, 16 * MiB}},
       EFI_SUCCESS,
       {{64 * MiB, MiB}, {0, 32 * MiB}},
       0},
      // The memory node describes the first range while the base is the lowest start.
      {"DescendingRangesStayApartInHobOrder",
       {{System, 0x80000000, GiB}, {System, 0x40000000, 512 * MiB}},
       EFI_SUCCESS,
       {{0x80000000, GiB}, {0x40000000, 512 * MiB}},
       0x40000000},
      {"OtherResourceTypesAreIgnoredEvenWhenTheyTouch",
       {{Mmio, 0x09000000, 0x1000},
        {EFI_RESOURCE_FIRMWARE_DEVICE, 0x00000000, 64 * MiB},
        {System, 0x40000000, GiB},
        {Mmio, 0x80000000, 0x1000},
        {EFI_RESOURCE_MEMORY_RESERVED, 0x3FF00000, MiB}},
       EFI_SUCCESS,
       {{0x40000000, GiB}},
       0x40000000},
      {"NoSystemMemoryLeavesTheListEmpty",
       {{Mmio, 0x09000000, 0x1000}, {EFI_RESOURCE_FIRMWARE_DEVICE, 0, 64 * MiB}},
       EFI_NOT_FOUND,
       {},
       ~0ULL},
      {"EmptyAndWrappingDescriptorsDescribeNothing",
       {{System, 0x40000000, 0}, {System, 0xFFFFFFFFFFFFF000, 0x2000}, {System, 0x40000000, GiB}},
       EFI_SUCCESS,
       {{0x40000000, GiB}},
       0x40000000},
      // With no range at all there is no first element for the memory node: that is no memory found.
      {"OnlyEmptyAndWrappingDescriptorsAreNotFound",
       {{System, 0x40000000, 0}, {System, 0xFFFFFFFFFFFFF000, 0x2000}},
       EFI_NOT_FOUND,
       {},
       ~0ULL},
      {"RangeReachingTheTopBelowTheLastAddress",
       {{System, 0xFFFFFFFF00000000, 0xFFFFFFFF}, {System, 0xFFFFFFFE00000000, 0x100000000}},
       EFI_SUCCESS,
       {{0xFFFFFFFE00000000, 0x1FFFFFFFF}},
       0xFFFFFFFE00000000},
  };
  for (const MERGE_CASE& row : cases) {
    SCOPED_TRACE(row.Name);
    InstallHobs(row.Hobs);
    size_t liveBefore = Host().Memory().LivePool().size();
    LIST_LINK list;
    EXPECT_EQ(CollectMemoryResources(&list), row.Status);
    std::vector<RANGE> ranges = Ranges(&list);
    EXPECT_EQ(ranges, row.Ranges) << "got " << Describe(ranges) << ", expected " << Describe(row.Ranges);
    EXPECT_EQ(RamBaseOf(ranges), row.RamBase);
    // One record per range: every record a merge absorbed was freed.
    EXPECT_EQ(Host().Memory().LivePool().size() - liveBefore, ranges.size());
    FreeMemoryResources(&list);
    EXPECT_TRUE(ListIsEmpty(&list));
    EXPECT_EQ(Host().Memory().LivePool().size(), liveBefore);
  }
}

TEST_F(MemoryResourceTest, WithoutAHobListNothingIsFound) {
  LIST_LINK list;
  EXPECT_EQ(CollectMemoryResources(&list), EFI_NOT_FOUND);
  EXPECT_TRUE(ListIsEmpty(&list));
}

// A descriptor whose length field is too short to hold its range is not read past its end; the walk goes
// on to the next HOB. Other HOB types between descriptors are passed over.
TEST_F(MemoryResourceTest, ShortDescriptorsAndOtherHobsArePassedOver) {
  host::HobListBuilder builder;
  builder.Raw(EFI_HOB_TYPE_GUID_EXTENSION, std::vector<UINT8>(24, 0x5A))
      .TruncatedResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x10000000, GiB, 32)
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, GiB)
      .Raw(EFI_HOB_TYPE_MEMORY_ALLOCATION, std::vector<UINT8>(40, 0))
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x80000000, 256 * MiB);
  InstallAndRestart(builder);
  LIST_LINK list;
  ASSERT_EQ(CollectMemoryResources(&list), EFI_SUCCESS);
  EXPECT_EQ(Ranges(&list), (std::vector<RANGE>{{0x40000000, GiB + 256 * MiB}})) << Describe(Ranges(&list));
  FreeMemoryResources(&list);
}

// Merging into a list the caller keeps: a range between two others absorbs both, and the absorbed
// record's memory is returned (the fixture's end fails on anything still live).
TEST_F(MemoryResourceTest, MergeIntoACallersListFreesTheAbsorbedRecord) {
  LIST_LINK list;
  ListInit(&list);
  auto descriptor = [](UINT64 start, UINT64 length) {
    EFI_HOB_RESOURCE_DESCRIPTOR hob = {};
    hob.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(hob), 0};
    hob.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    hob.PhysicalStart = start;
    hob.ResourceLength = length;
    return hob;
  };
  size_t liveBefore = Host().Memory().LivePool().size();
  for (auto [start, length] : {std::pair{0x1000ULL, 0x1000ULL}, {0x3000ULL, 0x1000ULL}, {0x10000ULL, 0x1000ULL}}) {
    EFI_HOB_RESOURCE_DESCRIPTOR hob = descriptor(start, length);
    ASSERT_EQ(MergeMemoryResource(&list, &hob), EFI_SUCCESS);
  }
  EXPECT_EQ(Host().Memory().LivePool().size() - liveBefore, 3u);
  EFI_HOB_RESOURCE_DESCRIPTOR middle = descriptor(0x2000, 0x1000);
  ASSERT_EQ(MergeMemoryResource(&list, &middle), EFI_SUCCESS);
  EXPECT_EQ(Ranges(&list), (std::vector<RANGE>{{0x10000, 0x1000}, {0x1000, 0x3000}})) << Describe(Ranges(&list));
  EXPECT_EQ(Host().Memory().LivePool().size() - liveBefore, 2u);
  FreeMemoryResources(&list);
}

// Each allocation of a collection fails in turn: EFI_OUT_OF_RESOURCES with an empty list and nothing
// left allocated, until the collection gets through.
TEST_F(MemoryResourceTest, AllocationFailureAtAnyPointLeavesNothing) {
  InstallHobs({{EFI_RESOURCE_SYSTEM_MEMORY, 0, MiB},
               {EFI_RESOURCE_SYSTEM_MEMORY, 4 * MiB, MiB},
               {EFI_RESOURCE_SYSTEM_MEMORY, MiB, MiB},
               {EFI_RESOURCE_SYSTEM_MEMORY, 16 * MiB, MiB}});
  size_t liveBefore = Host().Memory().LivePool().size();
  SweepRefusals([&](REFUSAL& refusal) {
    LIST_LINK list;
    EFI_STATUS status = EFI_SUCCESS;
    if (!refusal.During([&] { status = CollectMemoryResources(&list); })) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(Ranges(&list), (std::vector<RANGE>{{4 * MiB, MiB}, {0, 2 * MiB}, {16 * MiB, MiB}}))
          << Describe(Ranges(&list));
      FreeMemoryResources(&list);
      return;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(ListIsEmpty(&list));
    EXPECT_EQ(Host().Memory().LivePool().size(), liveBefore);
  }, host::ALLOCATION_ANY, 20);
}

}  // namespace
