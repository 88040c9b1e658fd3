// Our platform image's tables and disk I/O for U-Boot: the memory ranges read from device trees of several
// shapes (QEMU's 2/2 cells, 1/1, absent cells, device_type without the name, several ranges, malformed
// trees), the HOB list built from them, the DXE services table whose dispatcher has nothing to run, and
// disk I/O over block I/O.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Host/Storage/Storage.h"
#include "Platform/Qemu/Services/DiskIo.h"
#include "Platform/Qemu/Services/PiTables.h"
#include "Tests/Harness/PlatformTest.h"
#include "Uefi/DeviceTree.h"
#include "Uefi/Hob.h"

// Feeds hand-made device trees and memory ranges to the platform image's table builders and
// compares what they publish. Tree packs a flattened tree into a buffer, Read runs the range
// reader over it and returns status and ranges as one comparable value. The fixture points this
// global at the host's boot services before each test body and sets it back to null afterwards.
// Tests that publish a configuration table take their entry out again before they end, so that
// none is left pointing at memory a test owned.
EFI_BOOT_SERVICES* gQemuBootServices = nullptr;

namespace {

// Reg holds 32-bit cells in host byte order, so a 64-bit number takes two entries, high half
// first: {0, 0x40000000, 0, 0x80000000} is one range under 2/2 cells.
struct NODE {
  const char* Name;
  const char* DeviceType;  // nullptr: none
  std::vector<UINT32> Reg;
};

// A tree made with libfdt: the root's cells (0: absent) and its child nodes.
std::vector<UINT8> Tree(UINT32 addressCells, UINT32 sizeCells, const std::vector<NODE>& nodes) {
  // Working room for libfdt, which edits the tree in place and returns an error once it outgrows
  // the buffer.
  std::vector<UINT8> tree(4096);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  // A count of 0 leaves the property out altogether, so the reader has to fall back on its
  // defaults.
  if (addressCells != 0) EXPECT_EQ(fdt_setprop_u32(tree.data(), 0, "#address-cells", addressCells), 0);
  if (sizeCells != 0) EXPECT_EQ(fdt_setprop_u32(tree.data(), 0, "#size-cells", sizeCells), 0);
  for (const NODE& node : nodes) {
    // Setting properties moves only what lies behind the node's start, so offset stays good for
    // both calls below.
    int offset = fdt_add_subnode(tree.data(), 0, node.Name);
    EXPECT_GE(offset, 0);
    if (node.DeviceType != nullptr)
      EXPECT_EQ(fdt_setprop_string(tree.data(), offset, "device_type", node.DeviceType), 0);
    std::vector<UINT32> cells;
    // Cells are big-endian in a tree, whatever the host's byte order.
    for (UINT32 value : node.Reg) cells.push_back(cpu_to_fdt32(value));
    EXPECT_EQ(fdt_setprop(tree.data(), offset, "reg", cells.data(), static_cast<int>(cells.size() * 4)), 0);
  }
  // Packing lowers the total size in the header, which the resize then relies on.
  EXPECT_EQ(fdt_pack(tree.data()), 0);
  // Exactly the tree's bytes, so the sanitizer flags any read past it.
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// The defaulted comparison covers the status and each pair in sequence, so a test row also fixes
// the order of the ranges.
struct RANGES {
  EFI_STATUS Status;
  std::vector<std::pair<UINT64, UINT64>> Ranges;
  bool operator==(const RANGES&) const = default;
};

// A maximumSize of 0 stands for the vector's own size; another value lets a test claim less than
// the tree needs. Ranges are copied out only on success, so a refusal equals a status with an
// empty list.
RANGES Read(const std::vector<UINT8>& tree, UINTN maximumSize = 0) {
  MEMORY_RANGE ranges[MaximumMemoryRanges];
  UINTN count = 0;
  RANGES result{DeviceTreeMemoryRanges(tree.data(), maximumSize == 0 ? tree.size() : maximumSize, ranges,
                                       MaximumMemoryRanges, &count), {}};
  if (!EFI_ERROR(result.Status)) {
    for (UINTN index = 0; index < count; ++index) result.Ranges.push_back({ranges[index].Start, ranges[index].Length});
  }
  return result;
}

// With absent cells, {0x1, 0x0, 0x40000} splits into two address cells and one size cell: start
// 0x1 << 32 = 0x100000000, length 0x40000. In the row on empty ranges, memory@0 holds two triples;
// the first has length 0 and drops out, the second gives {0x2000, 0x1000}.
TEST(QemuMemoryRanges, ReadFromTreesOfEachShape) {
  struct CASE {
    const char* Name;
    std::vector<UINT8> Tree;
    RANGES Expected;
  } cases[] = {
      {"QEMU: 2/2 cells", Tree(2, 2, {{"memory@40000000", "memory", {0, 0x40000000, 0, 0x80000000}}}),
       {EFI_SUCCESS, {{0x40000000, 0x80000000}}}},
      {"1/1 cells, two ranges in one node and a second node",
       Tree(1, 1, {{"memory@80000000", "memory", {0x80000000, 0x1000000, 0x90000000, 0x2000000}},
                   {"memory@a0000000", nullptr, {0xa0000000, 0x100000}}}),
       // libfdt adds each subnode before its earlier siblings: the tree holds the second node first.
       {EFI_SUCCESS, {{0xa0000000, 0x100000}, {0x80000000, 0x1000000}, {0x90000000, 0x2000000}}}},
      {"absent cells are 2 and 1", Tree(0, 0, {{"memory", nullptr, {0x1, 0x0, 0x40000}}}),
       {EFI_SUCCESS, {{0x100000000, 0x40000}}}},
      {"device_type names a memory node of another name",
       Tree(2, 2, {{"ram@0", "memory", {0, 0x1000, 0, 0x2000}}}), {EFI_SUCCESS, {{0x1000, 0x2000}}}},
      {"other nodes and empty ranges are left out",
       Tree(2, 1, {{"memoryx@0", nullptr, {0, 0x1000, 0x1000}}, {"cpus", nullptr, {0, 1, 2}},
                   {"memory@0", nullptr, {0, 0x1000, 0, 0, 0x2000, 0x1000}}}),
       {EFI_SUCCESS, {{0x2000, 0x1000}}}},
      {"cells above 2 are refused", Tree(3, 1, {{"memory", nullptr, {0, 0, 1, 2}}}), {EFI_INVALID_PARAMETER, {}}},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    EXPECT_EQ(Read(test.Tree), test.Expected);
  }
}

TEST(QemuMemoryRanges, MalformedTreesAreRefusedWithoutReadingPastThem) {
  std::vector<UINT8> good = Tree(2, 2, {{"memory@40000000", "memory", {0, 0x40000000, 0, 0x1000000}}});
  std::vector<UINT8> badMagic = good;
  // Damages the first byte of the header's magic number, 0xD0 becoming 0xD1.
  badMagic[0] ^= 1;
  EXPECT_EQ(Read(badMagic).Status, EFI_INVALID_PARAMETER);
  // A total size beyond what the caller can vouch for.
  EXPECT_EQ(Read(good, fdt_totalsize(good.data()) - 1).Status, EFI_INVALID_PARAMETER);
  // Every cut of the structure block ends in a refusal or the ranges, never a read past the tree.
  UINT32 structSize = fdt32_to_cpu(*reinterpret_cast<const UINT32*>(good.data() + 36));
  // Offset 36 of the header holds the structure block's length as a big-endian word. Tokens are
  // 4-byte aligned, so steps of 4 try each possible token boundary, starting with a block of no
  // tokens.
  for (UINT32 cut = 0; cut < structSize; cut += 4) {
    std::vector<UINT8> shorter = good;
    UINT32 size = cpu_to_fdt32(cut);
    std::memcpy(shorter.data() + 36, &size, 4);
    RANGES result = Read(shorter);
    // The uncut tree has one range, so a second one could only come from misread data.
    EXPECT_TRUE(EFI_ERROR(result.Status) || result.Ranges.size() <= 1) << "cut at " << cut;
  }
}

// The order matters: the base class is set up before its boot services are taken, and the global
// is cleared before the base is torn down, so it does not outlive them.
class QemuPiTablesTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    gQemuBootServices = BootServices();
  }
  void TearDown() override {
    gQemuBootServices = nullptr;
    host::PlatformTest::TearDown();
  }
};

TEST_F(QemuPiTablesTest, HobListHoldsTheHandoffTableOneDescriptorPerRangeAndTheEnd) {
  const MEMORY_RANGE ranges[] = {{0x40000000, 0x10000000}, {0x100000000, 0x40000000}};
  ASSERT_EQ(HobListInstall(ranges, 2), EFI_SUCCESS);
  auto* list = static_cast<UINT8*>(Host().ConfigurationTable(gEfiHobListGuid));
  ASSERT_NE(list, nullptr);
  const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  EXPECT_EQ(handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(handoff->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(handoff->EfiMemoryBottom, 0x40000000u);
  // The top is the end of the highest range, 0x100000000 + 0x40000000; the gap between the two
  // ranges is not subtracted.
  EXPECT_EQ(handoff->EfiMemoryTop, 0x140000000u);
  // HOBs lie end to end, so adding each header's length leads to the next one.
  const UINT8* at = list + handoff->Header.HobLength;
  for (const MEMORY_RANGE& range : ranges) {
    const auto* descriptor = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(at);
    EXPECT_EQ(descriptor->Header.HobType, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
    EXPECT_EQ(descriptor->ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
    EXPECT_EQ(descriptor->PhysicalStart, range.Start);
    EXPECT_EQ(descriptor->ResourceLength, range.Length);
    at += descriptor->Header.HobLength;
  }
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at)->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The field is expected to hold the address of the end HOB itself, not of the byte after it.
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(at));
  EXPECT_EQ(HobListInstall(ranges, 0), EFI_NOT_FOUND);
  // Installing null removes the entry. This comes before the free, or the table would point at
  // released pool.
  Host().InstallConfigurationTable(&gEfiHobListGuid, nullptr);
  BootServices()->FreePool(list);
}

TEST_F(QemuPiTablesTest, HobListFromTheDeviceTreeTable) {
  std::vector<UINT8> tree = Tree(2, 2, {{"memory@40000000", "memory", {0, 0x40000000, 0, 0x8000000}}});
  EXPECT_EQ(HobListInstallFromDeviceTree(SystemTable()), EFI_NOT_FOUND);
  // The entry refers to the vector's own bytes, so tree must outlive it; the entry is removed
  // before the test returns.
  ASSERT_EQ(Host().InstallConfigurationTable(&gFdtTableGuid, tree.data()), EFI_SUCCESS);
  ASSERT_EQ(HobListInstallFromDeviceTree(SystemTable()), EFI_SUCCESS);
  auto* list = static_cast<UINT8*>(Host().ConfigurationTable(gEfiHobListGuid));
  ASSERT_NE(list, nullptr);
  const auto* descriptor =
      reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(list + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(descriptor->PhysicalStart, 0x40000000u);
  EXPECT_EQ(descriptor->ResourceLength, 0x8000000u);
  Host().InstallConfigurationTable(&gEfiHobListGuid, nullptr);
  Host().InstallConfigurationTable(&gFdtTableGuid, nullptr);
  BootServices()->FreePool(list);
}

TEST_F(QemuPiTablesTest, DxeServicesDispatchHasNothingToRun) {
  ASSERT_EQ(DxeServicesInstall(), EFI_SUCCESS);
  auto* table = static_cast<EFI_DXE_SERVICES*>(Host().ConfigurationTable(gEfiDxeServicesTableGuid));
  // The published pointer must be the module's own table, not a copy; accordingly only the entry
  // is removed below and nothing is freed.
  ASSERT_EQ(table, DxeServicesTable());
  EXPECT_EQ(table->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(table->Hdr.HeaderSize, sizeof(EFI_DXE_SERVICES));
  EXPECT_EQ(table->Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(table->Trust(nullptr, nullptr), EFI_UNSUPPORTED);
  Host().InstallConfigurationTable(&gEfiDxeServicesTableGuid, nullptr);
}

}  // namespace

namespace {

// The platform image's disk I/O over a host disk whose own disk I/O is taken away: every byte range reads
// what the image holds, across block edges and bounce-buffer chunks; ranges past the end are refused.
TEST_F(QemuPiTablesTest, DiskIoOverBlockIoReadsAnyByteRange) {
  std::string file = std::filesystem::temp_directory_path() / ("qemu-disk-io-" + std::to_string(::getpid()) + ".img");
  std::vector<UINT8> image(300 * 1024);
  // The slow index / 509 term keeps blocks from being alike: byte 0 is 0, while byte 512 is 6656 +
  // 1, which truncates to 1. A read from the wrong block therefore shows.
  for (size_t index = 0; index < image.size(); ++index) image[index] = static_cast<UINT8>(index * 13 + index / 509);
  {
    // The inner scope closes the stream, so the file is complete before the disk is added.
    std::ofstream stream(file, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  host::Storage& storage = host::Storage::Of(Host());
  EFI_HANDLE disk =
      storage.AddDisk(file, host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, gEfiHobListGuid).Build()).Handle();
  std::filesystem::remove(file);
  VOID* hostDiskIo = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(disk, &gEfiDiskIoProtocolGuid, &hostDiskIo), EFI_SUCCESS);
  // The handle now has block I/O without disk I/O, the case DiskIoInstall is to fill. hostDiskIo
  // is kept for the second install at the end.
  ASSERT_EQ(BootServices()->UninstallProtocolInterface(disk, &gEfiDiskIoProtocolGuid, hostDiskIo), EFI_SUCCESS);

  UINTN installed = 0;
  ASSERT_EQ(DiskIoInstall(&installed), EFI_SUCCESS);
  EXPECT_EQ(installed, 1u);
  EFI_DISK_IO_PROTOCOL* diskIo = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(disk, &gEfiDiskIoProtocolGuid, reinterpret_cast<VOID**>(&diskIo)),
            EFI_SUCCESS);
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(disk, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID**>(&blockIo)),
            EFI_SUCCESS);
  UINT32 media = blockIo->Media->MediaId;
  // With 512-byte blocks, {511, 2} takes the last byte of one block and the first of the next, and
  // {700, 5000} starts 188 bytes into block 1 and stops 68 bytes into block 11. The last two
  // ranges end exactly at the end of the disk.
  struct RANGE {
    UINT64 Offset;
    UINTN Size;
  } ranges[] = {{0, 512}, {1, 1}, {511, 2}, {700, 5000}, {100, 200 * 1024}, {image.size() - 3, 3}, {0, image.size()}};
  for (const RANGE& range : ranges) {
    SCOPED_TRACE(range.Offset);
    std::vector<UINT8> read(range.Size);
    ASSERT_EQ(diskIo->ReadDisk(diskIo, media, range.Offset, range.Size, read.data()), EFI_SUCCESS);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), image.begin() + static_cast<std::ptrdiff_t>(range.Offset)));
  }
  UINT8 byte = 0;
  EXPECT_EQ(diskIo->ReadDisk(diskIo, media, image.size(), 1, &byte), EFI_INVALID_PARAMETER);
  // Offset plus size wraps to 0 here, so a bounds check that merely adds them would let this
  // through.
  EXPECT_EQ(diskIo->ReadDisk(diskIo, media, ~0ULL, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(diskIo->ReadDisk(diskIo, media + 1, 0, 1, &byte), EFI_MEDIA_CHANGED);
  // The record stays with its handle: take it away and free it, as an unloaded image would not.
  ASSERT_EQ(BootServices()->UninstallProtocolInterface(disk, &gEfiDiskIoProtocolGuid, diskIo), EFI_SUCCESS);
  BootServices()->FreePool(diskIo);
  // A second install finds the disk I/O that is there and leaves it.
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&disk, &gEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE, hostDiskIo),
            EFI_SUCCESS);
  EXPECT_EQ(DiskIoInstall(&installed), EFI_SUCCESS);
  // The count is set afresh on each call: it was 1 after the first install.
  EXPECT_EQ(installed, 0u);
}

}  // namespace
