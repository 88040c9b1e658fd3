// Memory on the host platform: the leak fixture, failure injection, pages and the memory map.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "Tests/Harness/PlatformTest.h"

namespace {

using MemoryTest = host::PlatformTest;

// A fixture run by hand, so its TearDown verdict can be checked.
struct LeakProbe : host::PlatformTest {
  // The framework leaves TestBody pure virtual; this empty body lets the fixture be created as a
  // plain local object.
  void TestBody() override {}
  using PlatformTest::SetUp;
  using PlatformTest::TearDown;
};

// Leaves one pool block unfreed and runs SetUp and TearDown itself, so the leak report is raised
// inside this call, where the caller can catch it.
void LeakOnePoolBlock() {
  LeakProbe probe;
  probe.SetUp();
  VOID* kept = nullptr;
  {
    // The tag's scope ends before TearDown, so the report can only name it if the allocation kept
    // it.
    host::AllocationTag tag("service start");
    probe.BootServices()->AllocatePool(EfiBootServicesData, 24, &kept);
  }
  probe.TearDown();
}

TEST(PlatformFixture, FailsATestThatEndsWithLivePoolMemoryAndNamesIt) {
  // This macro expects exactly one non-fatal failure containing the text. Each check therefore
  // leaks afresh, and the size, the tag and the allocating function must all stand in the same
  // report.
  EXPECT_NONFATAL_FAILURE(LeakOnePoolBlock(), "24 bytes");
  EXPECT_NONFATAL_FAILURE(LeakOnePoolBlock(), "tag \"service start\"");
  EXPECT_NONFATAL_FAILURE(LeakOnePoolBlock(), "LeakOnePoolBlock");
}

// With backtraces off (long runs), the report still names the block, its number and how to see where it was made.
void LeakOnePoolBlockUntraced() {
  LeakProbe probe;
  probe.SetUp();
  probe.Host().Memory().SetBacktraces(false);
  VOID* kept = nullptr;
  probe.BootServices()->AllocatePool(EfiBootServicesData, 40, &kept);
  EXPECT_TRUE(probe.Host().Memory().LivePool().at(kept).Frames.empty());
  probe.TearDown();
}

TEST(PlatformFixture, NamesTheAllocationNumberOfALeakMadeWithoutBacktraces) {
  EXPECT_NONFATAL_FAILURE(LeakOnePoolBlockUntraced(), "40 bytes");
  EXPECT_NONFATAL_FAILURE(LeakOnePoolBlockUntraced(), "allocation #");
  EXPECT_NONFATAL_FAILURE(LeakOnePoolBlockUntraced(), "HOST_PLATFORM_ALLOCATION_BACKTRACES=1");
}

TEST_F(MemoryTest, FailureInjectionHitsTheChosenAllocation) {
  EFI_BOOT_SERVICES* bs = BootServices();
  // Counting starts at 1 and the failure strikes once: the call with i = 2 is refused and the one
  // with i = 3 succeeds again.
  Host().FailAllocation(3);
  std::vector<EFI_STATUS> results;
  std::vector<VOID*> blocks;
  for (int i = 0; i < 4; ++i) {
    VOID* block = nullptr;
    results.push_back(bs->AllocatePool(EfiBootServicesData, 16, &block));
    // The refused call leaves block null, so blocks ends up with three entries.
    if (block != nullptr) blocks.push_back(block);
  }
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
  // Pages count as allocations too, and FailAllocationsAfter fails everything past its count.
  Host().FailAllocationsAfter(1);
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages), EFI_OUT_OF_RESOURCES);
  VOID* block = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &block), EFI_OUT_OF_RESOURCES);
  // Ends the injection, which would otherwise keep refusing allocations.
  Host().ClearAllocationFailures();
  for (VOID* b : blocks) EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  // blocks[0] was freed in the loop above, so this is a second free: it is refused and also
  // recorded.
  EXPECT_EQ(bs->FreePool(blocks[0]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Host().TakeViolations().size(), 1u) << "a double free is recorded";
}

// Thousands of live blocks (past the table's first growth), freed in a scrambled order: every block still
// live keeps its size at each step, a freed one is gone, and freeing it again or freeing an address that
// was never a block (inside one, next to one) is refused and recorded.
TEST_F(MemoryTest, EveryLiveBlockStaysFoundWhileOthersComeAndGoInAnyOrder) {
  EFI_BOOT_SERVICES* bs = BootServices();
  const size_t before = Host().Memory().LivePool().size();
  constexpr size_t Count = 5000;
  std::vector<std::pair<UINT8*, UINTN>> blocks;
  for (size_t i = 0; i < Count; ++i) {
    VOID* block = nullptr;
    const UINTN size = 1 + (i * 37) % 3000;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, size, &block), EFI_SUCCESS);
    blocks.emplace_back(static_cast<UINT8*>(block), size);
  }
  const auto& live = Host().Memory().LivePool();
  ASSERT_EQ(live.size(), before + Count);
  UINT64 state = 12345;
  for (size_t i = blocks.size(); i > 1; --i) {  // a fixed shuffle
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::swap(blocks[i - 1], blocks[(state >> 33) % i]);
  }
  EXPECT_EQ(bs->FreePool(blocks[0].first + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(blocks[0].first - 16), EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(bs->FreePool(blocks[i].first), EFI_SUCCESS) << "block " << i;
    ASSERT_EQ(live.count(blocks[i].first), 0u) << "block " << i;
    if (i % 97 != 0) continue;
    for (size_t j = i + 1; j < blocks.size(); ++j) {
      auto found = live.find(blocks[j].first);
      ASSERT_NE(found, live.end()) << "block " << j << " lost after freeing " << i + 1;
      ASSERT_EQ(found->second.Size, blocks[j].second) << "block " << j;
    }
  }
  EXPECT_EQ(live.size(), before);
  EXPECT_EQ(bs->FreePool(blocks[7].first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Host().TakeViolations().size(), 3u) << "two foreign addresses and a double free are recorded";
}

TEST_F(MemoryTest, PagesAreRealHostMemoryInsideTheWindow) {
  EFI_BOOT_SERVICES* bs = BootServices();
  // AllocateAddress reads the wanted address from this variable. It lies 1 MiB into the window,
  // leaving free pages on both sides for the cases below.
  EFI_PHYSICAL_ADDRESS fixed = Host().Memory().Base() + 0x100000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 16, &fixed), EFI_SUCCESS);
  EXPECT_EQ(fixed, Host().Memory().Base() + 0x100000);
  std::memset(reinterpret_cast<void*>(fixed), 0x5A, 16 * EFI_PAGE_SIZE);  // the address is usable as it is

  // A range overlapping a taken one cannot be had, nor one outside the window or unaligned.
  struct CASE {
    EFI_PHYSICAL_ADDRESS Address;
    UINTN Pages;
  };
  // The taken range is pages 0 to 15 from fixed. The rows hit its first page, only its last page
  // from above, only its first page from below, the page before the window, the page after it, and
  // an unaligned address. The last starts past page 16, so alignment alone can refuse it.
  const CASE taken[] = {{fixed, 1},
                        {fixed + 15 * EFI_PAGE_SIZE, 4},
                        {fixed - EFI_PAGE_SIZE, 2},
                        {Host().Memory().Base() - EFI_PAGE_SIZE, 1},
                        {Host().Memory().Base() + Host().Memory().Size(), 1},
                        {fixed + 17 * EFI_PAGE_SIZE + 1, 1}};
  for (const CASE& c : taken) {
    // AllocatePages takes the address by pointer, so the constant table entry is copied first.
    EFI_PHYSICAL_ADDRESS address = c.Address;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, c.Pages, &address), EFI_NOT_FOUND)
        << std::hex << "0x" << c.Address << " x " << std::dec << c.Pages;
  }

  // AllocateMaxAddress keeps the whole allocation at or below its limit.
  EFI_PHYSICAL_ADDRESS limit = Host().Memory().Base() + 0x200000 - 1;
  // The variable is the limit on the way in and the address of the allocation on the way out, so
  // limit itself is kept for the comparison.
  EFI_PHYSICAL_ADDRESS below = limit;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &below), EFI_SUCCESS);
  // The limit is inclusive: the last byte of the four pages may equal it but not pass it.
  EXPECT_LE(below + 4 * EFI_PAGE_SIZE - 1, limit);
  EXPECT_GE(below, Host().Memory().Base());
  // Only two whole pages lie below this limit inside the window, so a request for four cannot fit.
  below = Host().Memory().Base() + 2 * EFI_PAGE_SIZE;
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &below), EFI_NOT_FOUND);

  EXPECT_EQ(bs->FreePages(fixed, 16), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(fixed, 16), EFI_NOT_FOUND);
}

TEST_F(MemoryTest, MemoryMapKeyChangesWithEveryChangeAndExitBootServicesChecksIt) {
  EFI_BOOT_SERVICES* bs = BootServices();
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &pages), EFI_SUCCESS);
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptorSize = 0;
  UINT32 version = 0;
  // A size of zero with no buffer fails on purpose: the call reports the bytes needed and the
  // descriptor size.
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(descriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR)) << "callers must step by the size given";
  // The vector lives on the host's own heap, so creating it does not change the platform's map and
  // the size just reported still holds.
  std::vector<UINT8> map(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize,
                             &version),
            EFI_SUCCESS);
  bool found = false;
  UINT64 totalPages = 0;
  for (size_t offset = 0; offset < size; offset += descriptorSize) {
    auto* descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data() + offset);
    totalPages += descriptor->NumberOfPages;
    // Start and length must both match, so the three pages have to appear as a descriptor of their
    // own, not merged into a neighbour.
    if (descriptor->PhysicalStart == pages && descriptor->NumberOfPages == 3) {
      found = descriptor->Type == EfiRuntimeServicesData;
    }
  }
  EXPECT_TRUE(found);
  // The descriptors add up to the whole window, so free memory is listed too and nothing is
  // counted twice or left out.
  EXPECT_EQ(totalPages, Host().Memory().Size() / EFI_PAGE_SIZE);

  // Any allocation after GetMemoryMap makes the key stale.
  VOID* block = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  EXPECT_EQ(bs->ExitBootServices(ImageHandle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Host().BootServicesExited());
  bs->FreePool(block);
  // The block is freed again and size holds the length of the last map, so the same buffer serves
  // for the new key.
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize,
                             &version),
            EFI_SUCCESS);
  ASSERT_EQ(bs->ExitBootServices(ImageHandle(), key), EFI_SUCCESS);
  // Afterwards every boot service fails loudly; runtime services still work.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &block), EFI_UNSUPPORTED);
  EFI_TIME time = {};
  EXPECT_EQ(RuntimeServices()->GetTime(&time, nullptr), EFI_SUCCESS);
  auto violations = Host().TakeViolations();
  // One record only: neither the exit refused for its stale key nor GetTime after the exit counts
  // as a violation.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].Service, "AllocatePool");
}

TEST(PlatformMemoryWindow, ATakenRangeIsAClearError) {
  host::PLATFORM_OPTIONS options;
  options.MemorySize = 16 << 20;
  // Holds its mapping until the end of the test, so the range is taken during the attempt below.
  host::Platform platform(options);
  // A second mapping of the same range cannot be had while the first platform holds it.
  try {
    host::MemoryService second(platform, options.MemoryBase, options.MemorySize);
    // Reached only if the constructor did not throw. FAIL returns from the test and throws nothing
    // by default, so the handler below does not swallow it.
    FAIL() << "the taken range was mapped twice";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("already mapped"), std::string::npos) << error.what();
  }
  EXPECT_THROW(host::MemoryService(platform, 0x7FE00000, 4 << 20), std::runtime_error);
}

}  // namespace
