// Failure injection at every allocation and every read of a load, for each kind of source: each failing
// step gives an error, and leaves no pool block, no page and no open file behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Tests/BootLoad/LoaderFixture.h"

namespace bootload_test {
namespace {

// Repeats each load with a later step failing each time, until a load ends without reaching the
// chosen step. Sources creates the devices, AllSources pairs each path with the bytes it must
// give, and ExpectCleanOutcome compares pages, pool blocks and open files with the state before
// the load. One test fails allocations, the other fails reads.
constexpr EFI_GUID SectionFile = {0xbbbb0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID WholeFile = {0xbbbb0002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

class FailureTest : public LoaderTest {
 protected:
  // Every source at once: a file system (short reads), a firmware volume, memory, a PXE base code.
  void Sources() {
    std::string folder = Folder("volume");
    WriteFile(folder + "/dir/Image", Pattern(20000, 1));
    // At 4096 bytes a read, the 20000-byte file takes at least five reads (4 * 4096 = 16384, then
    // 3616), so a failure can also fall in the middle of it.
    storage_->AddFileSystem(folder, VendorPath(VolumeGuid), nullptr, {.MaximumReadBytes = 4096});
    // The first file has a section, and a load gives its 5000 bytes, not the 900 of the file; the
    // second has none and is loaded whole.
    storage_->AddFirmwareVolume(VendorPath(OtherGuid),
                                {{SectionFile, EFI_FV_FILETYPE_APPLICATION, Pattern(900, 2), true, Pattern(5000, 3)},
                                 {WholeFile, EFI_FV_FILETYPE_FREEFORM, Pattern(7000, 4), false, {}}});
    storage_->AddPxe(MacPath(1), {.Busy = host::PXE_BUSY::Once, .File = Pattern(6000, 5)});
    // Two pages are 8192 bytes, room for the 8000 copied in.
    ASSERT_EQ(BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &memory_), EFI_SUCCESS);
    std::vector<UINT8> bytes = Pattern(8000, 6);
    std::memcpy(reinterpret_cast<VOID*>(static_cast<UINTN>(memory_)), bytes.data(), bytes.size());
  }
  void TearDown() override {
    // Still 0 if Sources did not get as far as the allocation. The pages go back while the
    // platform exists, so before the base TearDown.
    if (memory_ != 0) BootServices()->FreePages(memory_, 2);
    LoaderTest::TearDown();
  }

  struct SOURCE {
    const char* Name;
    std::vector<UINT8> Path;
    std::vector<UINT8> Expected;
  };
  // Call after Sources, because the memory path is built from memory_. Sizes and seeds repeat
  // those in Sources and must change with them.
  std::vector<SOURCE> AllSources() {
    return {
        {"file system", Join(Join(VendorPath(VolumeGuid), FilePath(u"dir")), FilePath(u"Image")), Pattern(20000, 1)},
        {"firmware-volume section", FvFilePath(SectionFile), Pattern(5000, 3)},
        {"firmware-volume file", FvFilePath(WholeFile), Pattern(7000, 4)},
        {"memory", MemoryMappedNode(memory_, memory_ + 8000), Pattern(8000, 6)},
        {"PXE", MacPath(1), Pattern(6000, 5)},
    };
  }

  // The load fails cleanly, or (past the last failure point) succeeds with the right bytes.
  void ExpectCleanOutcome(const SOURCE& source, const LOADED& loaded, UINT64 pagesBefore, size_t poolBefore) {
    if (!EFI_ERROR(loaded.Status)) EXPECT_EQ(loaded.Data, source.Expected);
    // Load has already released the pages of a success, so the counts must match after either
    // outcome.
    EXPECT_EQ(CodePages(), pagesBefore) << "pages left allocated";
    EXPECT_EQ(Host().Memory().LivePool().size(), poolBefore) << Host().Memory().LeakReport();
    EXPECT_EQ(storage_->OpenFiles(), 0u);
  }

  EFI_PHYSICAL_ADDRESS memory_ = 0;
};

TEST_F(FailureTest, EveryAllocationFailureOfALoadLeavesNothingBehind) {
  Sources();
  for (const SOURCE& source : AllSources()) {
    SCOPED_TRACE(source.Name);
    SweepRefusals([&](REFUSAL& refusal) {
      UINT64 pagesBefore = CodePages();
      size_t poolBefore = Host().Memory().LivePool().size();
      LOADED loaded;
      const bool failed = refusal.During([&] { loaded = Load(source.Path); });
      ExpectCleanOutcome(source, loaded, pagesBefore, poolBefore);
      if (failed) {
        EXPECT_TRUE(EFI_ERROR(loaded.Status));
      } else {
        EXPECT_EQ(loaded.Status, EFI_SUCCESS);
      }
    }, host::ALLOCATION_ANY, 100);
  }
}

TEST_F(FailureTest, EveryReadFailureOfALoadLeavesNothingBehind) {
  Sources();
  for (const SOURCE& source : AllSources()) {
    SCOPED_TRACE(source.Name);
    host::SweepRefusals(RefuseReads(), [&](REFUSAL& refusal) {
      UINT64 pagesBefore = CodePages();
      size_t poolBefore = Host().Memory().LivePool().size();
      LOADED loaded;
      const bool reached = refusal.During([&] { loaded = Load(source.Path); });
      ExpectCleanOutcome(source, loaded, pagesBefore, poolBefore);
      EXPECT_EQ(loaded.Status, reached ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    }, 100);
  }
}

}  // namespace
}  // namespace bootload_test
