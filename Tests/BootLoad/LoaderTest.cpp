// The loader table row by row on the host platform's storage: file systems (joined file-path nodes, short
// reads, empty files, directories), firmware volumes with and without a PE32 section, memory-mapped ranges
// with and without a handle, the PXE load file busy once or always; paths no row or no device serves.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "BootLoad/Loader.h"
#include "Tests/BootLoad/LoaderFixture.h"
#include "Uefi/SimpleFileSystem.h"

namespace bootload_test {
namespace {

using host::FILE_SYSTEM_OPTIONS;
using host::FIRMWARE_FILE;
using host::PXE_BUSY;

constexpr EFI_GUID KernelFile = {0xaaaa0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID RawFile = {0xaaaa0002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

class LoaderRowTest;

struct ROW_CASE {
  const char* Name;
  // Makes the devices and returns the path to load and the bytes it must give (empty: it must fail).
  std::function<std::vector<UINT8>(LoaderRowTest&, std::vector<UINT8>* expected)> Arrange;
  EFI_STATUS Status;
};

class LoaderRowTest : public LoaderTest {
 public:
  host::Storage& Storage() { return *storage_; }
  // The volume of most cases: VenHw(VolumeGuid) over a folder with Image, dir/Image and an empty file.
  std::vector<UINT8> Volume(const FILE_SYSTEM_OPTIONS& options = {}) {
    std::string folder = Folder("volume");
    WriteFile(folder + "/Image", Pattern(10000, 1));
    WriteFile(folder + "/dir/Image", Pattern(5000, 2));
    WriteFile(folder + "/empty", {});
    storage_->AddFileSystem(folder, VendorPath(VolumeGuid), nullptr, options);
    return VendorPath(VolumeGuid);
  }
  void Firmware() {
    FIRMWARE_FILE kernel{KernelFile, EFI_FV_FILETYPE_APPLICATION, Pattern(3000, 3), true, Pattern(2000, 4)};
    FIRMWARE_FILE raw{RawFile, EFI_FV_FILETYPE_FREEFORM, Pattern(6000, 5), false, {}};
    storage_->AddFirmwareVolume(host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, OtherGuid).Build(),
                                {kernel, raw});
  }
  // Pages of boot-services data filled with a pattern, released at the end of the test.
  EFI_PHYSICAL_ADDRESS Memory(size_t size, UINT8 seed) {
    EFI_PHYSICAL_ADDRESS address = 0;
    EXPECT_EQ(BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, LoaderPageCount(size), &address),
              EFI_SUCCESS);
    std::vector<UINT8> bytes = Pattern(size, seed);
    std::memcpy(reinterpret_cast<VOID*>(static_cast<UINTN>(address)), bytes.data(), size);
    memory_.push_back({address, size});
    return address;
  }
  void TearDown() override {
    for (auto [address, size] : memory_) BootServices()->FreePages(address, LoaderPageCount(size));
    memory_.clear();
    LoaderTest::TearDown();
  }
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, size_t>> memory_;
};

const ROW_CASE RowCases[] = {
    {"file-system: a file",
     [](LoaderRowTest& t, std::vector<UINT8>* expected) {
       *expected = Pattern(10000, 1);
       return Join(t.Volume(), FilePath(u"\\Image"));
     },
     EFI_SUCCESS},
    {"file-system: consecutive file-path nodes make one name",
     [](LoaderRowTest& t, std::vector<UINT8>* expected) {
       *expected = Pattern(5000, 2);
       return Join(Join(t.Volume(), FilePath(u"\\dir")), FilePath(u"Image"));
     },
     EFI_SUCCESS},
    {"file-system: short reads are read on",
     [](LoaderRowTest& t, std::vector<UINT8>* expected) {
       *expected = Pattern(10000, 1);
       return Join(t.Volume({.MaximumReadBytes = 777}), FilePath(u"\\Image"));
     },
     EFI_SUCCESS},
    {"file-system: an empty file is refused",
     [](LoaderRowTest& t, std::vector<UINT8>*) { return Join(t.Volume(), FilePath(u"\\empty")); },
     EFI_INVALID_PARAMETER},
    {"file-system: a directory is no file",
     [](LoaderRowTest& t, std::vector<UINT8>*) { return Join(t.Volume(), FilePath(u"\\dir")); }, EFI_NOT_FOUND},
    {"file-system: a missing file",
     [](LoaderRowTest& t, std::vector<UINT8>*) { return Join(t.Volume(), FilePath(u"\\missing")); }, EFI_NOT_FOUND},
    {"file path on a handle without a file system falls through every row",
     [](LoaderRowTest& t, std::vector<UINT8>*) {
       t.Firmware();
       return Join(VendorPath(OtherGuid), FilePath(u"\\Image"));
     },
     EFI_UNSUPPORTED},
    {"firmware volume: the PE32 section of a file that has one",
     [](LoaderRowTest& t, std::vector<UINT8>* expected) {
       t.Firmware();
       *expected = Pattern(2000, 4);
       return FvFilePath(KernelFile);
     },
     EFI_SUCCESS},
    {"firmware volume: a file without a PE32 section is loaded whole",
     [](LoaderRowTest& t, std::vector<UINT8>* expected) {
       t.Firmware();
       *expected = Pattern(6000, 5);
       return FvFilePath(RawFile);
     },
     EFI_SUCCESS},
    {"firmware volume: a file no volume has",
     [](LoaderRowTest& t, std::vector<UINT8>*) {
       t.Firmware();
       return FvFilePath(VolumeGuid);
     },
     EFI_NOT_FOUND},
    {"memory-mapped: a range with no handle at all",
     [](LoaderRowTest& t, std::vector<UINT8>* expected) {
       EFI_PHYSICAL_ADDRESS start = t.Memory(9000, 6);
       *expected = Pattern(9000, 6);
       return MemoryMappedNode(start, start + 9000);
     },
     EFI_SUCCESS},
    {"memory-mapped: after a handle without a driver",
     [](LoaderRowTest& t, std::vector<UINT8>* expected) {
       t.Firmware();
       EFI_PHYSICAL_ADDRESS start = t.Memory(4096, 7);
       *expected = Pattern(4096, 7);
       return Join(VendorPath(OtherGuid), MemoryMappedNode(start, start + 4096));
     },
     EFI_SUCCESS},
    {"memory-mapped: an end equal to the start",
     [](LoaderRowTest& t, std::vector<UINT8>*) {
       EFI_PHYSICAL_ADDRESS start = t.Memory(4096, 8);
       return MemoryMappedNode(start, start);
     },
     EFI_INVALID_PARAMETER},
    {"memory-mapped: an end below the start",
     [](LoaderRowTest& t, std::vector<UINT8>*) {
       EFI_PHYSICAL_ADDRESS start = t.Memory(4096, 8);
       return MemoryMappedNode(start + 4096, start);
     },
     EFI_INVALID_PARAMETER},
    {"memory-mapped: a range whose pages would pass the top of the address space",
     [](LoaderRowTest&, std::vector<UINT8>*) { return MemoryMappedNode(1, ~0ULL); }, EFI_OUT_OF_RESOURCES},
    {"PXE: the whole path matched on a handle with the base code",
     [](LoaderRowTest& t, std::vector<UINT8>* expected) {
       *expected = Pattern(12345, 9);
       t.Storage().AddPxe(MacPath(1), {.Busy = PXE_BUSY::Never, .File = *expected});
       return MacPath(1);
     },
     EFI_SUCCESS},
    {"no handle matches the path",
     [](LoaderRowTest& t, std::vector<UINT8>*) {
       t.Volume();
       return Join(VendorPath(DiskGuid), FilePath(u"\\Image"));
     },
     EFI_NOT_FOUND},
    {"a node shorter than its header",
     [](LoaderRowTest&, std::vector<UINT8>*) {
       return std::vector<UINT8>{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 2, 0, 0x7f, 0xff, 4, 0};
     },
     EFI_INVALID_PARAMETER},
};

TEST_F(LoaderRowTest, EachRowLoadsWhatItServesAndRefusesTheRest) {
  for (const ROW_CASE& row : RowCases) {
    SCOPED_TRACE(row.Name);
    // Each case gets a platform of its own.
    TearDown();
    SetUp();
    std::vector<UINT8> expected;
    std::vector<UINT8> path = row.Arrange(*this, &expected);
    UINT64 pagesBefore = CodePages();
    size_t poolBefore = Host().Memory().LivePool().size();
    LOADED loaded = Load(path);
    EXPECT_EQ(loaded.Status, row.Status);
    EXPECT_EQ(loaded.Data, expected);
    EXPECT_EQ(CodePages(), pagesBefore) << "pages left allocated";
    EXPECT_EQ(Host().Memory().LivePool().size(), poolBefore) << Host().Memory().LeakReport();
    EXPECT_EQ(storage_->OpenFiles(), 0u) << "files left open";
  }
}

// The name a file system is asked for: consecutive file-path nodes joined by exactly one separator, empty
// nodes left out, each name read only inside its node.
TEST_F(LoaderRowTest, FilePathNodesAreJoinedIntoOneName) {
  std::u16string unterminated = u"Image";
  std::vector<UINT8> bare = host::DevicePathBuilder()
                                .Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, unterminated.data(), unterminated.size() * 2)
                                .Build();
  struct CASE {
    std::vector<std::u16string> Nodes;
    std::u16string Name;
  } cases[] = {
      {{u"\\dir", u"Image"}, u"\\dir\\Image"},
      {{u"\\dir\\", u"\\Image"}, u"\\dir\\Image"},
      {{u"\\dir\\", u"", u"Image"}, u"\\dir\\Image"},
      {{u"\\", u"dir", u"\\Image"}, u"\\dir\\Image"},
  };
  std::vector<UINT8> volume = Volume();
  for (const CASE& test : cases) {
    std::vector<UINT8> path = volume;
    for (const std::u16string& node : test.Nodes) path = Join(path, FilePath(node));
    EXPECT_EQ(Load(path).Data, Pattern(5000, 2));
    EXPECT_TRUE(storage_->LastOpenName() == test.Name) << host::Utf8(storage_->LastOpenName());
  }
  EXPECT_EQ(Load(Join(Join(volume, FilePath(u"\\dir")), bare)).Data, Pattern(5000, 2));
  EXPECT_TRUE(storage_->LastOpenName() == u"\\dir\\Image") << host::Utf8(storage_->LastOpenName());
}

TEST_F(LoaderRowTest, LoadHonoursTheCallersAllocation) {
  std::vector<UINT8> path = Join(Volume(), FilePath(u"\\Image"));
  // An exact address is used as given; a maximum address is kept below.
  EFI_PHYSICAL_ADDRESS wanted = Host().Memory().Base() + 0x80000;
  LOADED exact = Load(path, AllocateAddress, wanted);
  ASSERT_EQ(exact.Status, EFI_SUCCESS);
  EXPECT_EQ(exact.Address, wanted);
  EFI_PHYSICAL_ADDRESS limit = Host().Memory().Base() + 0x1000000;
  LOADED below = Load(path, AllocateMaxAddress, limit);
  ASSERT_EQ(below.Status, EFI_SUCCESS);
  EXPECT_LE(below.Address + below.Data.size(), limit);
  // A taken exact address is not the loader's to move: the caller chooses what to try next.
  EFI_PHYSICAL_ADDRESS taken = wanted;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &taken), EFI_SUCCESS);
  EXPECT_EQ(Load(path, AllocateAddress, wanted).Status, EFI_NOT_FOUND);
  BootServices()->FreePages(taken, 1);
}

TEST_F(LoaderRowTest, PxeRetryStopsTheSameHandlesBaseCodeAndRetriesOnce) {
  std::vector<UINT8> file = Pattern(5000, 10);
  EFI_HANDLE other = storage_->AddPxe(MacPath(2), {.Busy = PXE_BUSY::Once, .File = file});
  EFI_HANDLE once = storage_->AddPxe(MacPath(1), {.Busy = PXE_BUSY::Once, .File = file});
  LOADED loaded = Load(MacPath(1));
  EXPECT_EQ(loaded.Status, EFI_SUCCESS);
  EXPECT_EQ(loaded.Data, file);
  EXPECT_EQ(storage_->PxeCounts(once).StopCalls, 1u);
  EXPECT_EQ(storage_->PxeCounts(other).StopCalls, 0u) << "another controller's session was stopped";

  EFI_HANDLE always = storage_->AddPxe(MacPath(3), {.Busy = PXE_BUSY::Always, .File = file});
  UINT64 pagesBefore = CodePages();
  EXPECT_EQ(Load(MacPath(3)).Status, EFI_ALREADY_STARTED);
  EXPECT_EQ(storage_->PxeCounts(always).StopCalls, 1u);
  EXPECT_EQ(storage_->PxeCounts(always).LoadFileCalls, 2u);
  EXPECT_EQ(CodePages(), pagesBefore);
}

// A file that shrinks between the size query and the load keeps only its own pages (the caller releases
// the pages of the size it is given); one that grows is refused with every page back.
TEST_F(LoaderRowTest, PxeLoadOfAChangedFileKeepsOnlyItsPages) {
  std::vector<UINT8> file = Pattern(10000, 11);
  storage_->AddPxe(MacPath(1), {.File = file, .LoadedBytes = 3000});
  UINT64 pagesBefore = CodePages();
  LOADED shrunk = Load(MacPath(1));
  EXPECT_EQ(shrunk.Status, EFI_SUCCESS);
  EXPECT_EQ(shrunk.Data, std::vector<UINT8>(file.begin(), file.begin() + 3000));
  EXPECT_EQ(CodePages(), pagesBefore) << "the pages past the shorter file stayed allocated";
  storage_->AddPxe(MacPath(2), {.File = file, .LoadedBytes = 20000});
  EXPECT_EQ(Load(MacPath(2)).Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(CodePages(), pagesBefore);
}

// A firmware-volume file that changed between the size query and the read is not loaded, and its pages go.
TEST_F(LoaderRowTest, FirmwareVolumeFileThatChangedIsRefused) {
  storage_->AddFirmwareVolume(VendorPath(OtherGuid),
                              {{RawFile, EFI_FV_FILETYPE_FREEFORM, Pattern(6000, 5), false, {}, 100}});
  UINT64 pagesBefore = CodePages();
  EXPECT_EQ(Load(FvFilePath(RawFile)).Status, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(CodePages(), pagesBefore);
}

// The table's order decides between rows that would both serve a path.
TEST(LoaderTable, RowsAreTriedInTheirOrder) {
  UINTN count = 0;
  const FILE_LOADER* table = FileLoaderTable(&count);
  const char* names[] = {"FileSystemLoader", "FirmwareVolumeLoader", "MemoryMappedLoader", "PxeLoader", "TftpLoader",
                         "BootImageLoader"};
  ASSERT_EQ(count, sizeof(names) / sizeof(names[0]));
  for (UINTN index = 0; index < count; ++index) EXPECT_STREQ(table[index].Name, names[index]);
}

}  // namespace
}  // namespace bootload_test
