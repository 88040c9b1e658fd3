// The boot on the host platform: files named by memory-mapped device paths, the kernel's placement and
// footprint, the initrd's legacy header, the release of every page on failure, leaving the boot services
// under a firmware that refuses, the secondary-core parking and the hand-off as the processor sees it.
#include <libfdt.h>
#include <setjmp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Arch/Host/HostArch.h"
#include "Kernboot/AArch64/SecondaryCoreParking.h"
#include "BootLoad/BootImage.h"
#include "Kernboot/Boot.h"
#include "Kernboot/BootTimes.h"
#include "Kernboot/Placement.h"
#include "Kernboot/SecondaryCores.h"
#include "Kernboot/Settings.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/HobBuilder.h"
#include "Platform/Host/Storage/Storage.h"
#include "Support/Cache.h"
#include "Support/Settings.h"
#include "Tests/BootLoad/BootImageFixture.h"
#include "Tests/Kernboot/KernbootFixture.h"
#include "Uefi/DeviceTree.h"

namespace {

using kernboot_test::KernbootTest;

constexpr UINT64 RamBase = 0x40000000;
constexpr UINT64 PreferredKernel = RamBase + 0x80000;
constexpr UINT32 FileKernelSize = 0x23456;     // not a whole number of pages
constexpr UINT64 ImageSize = 0x80000;          // the running kernel's footprint, BSS included

// An arm64 Image: its text_offset, the header's image_size past the end of the file, the magic at 0x38.
std::vector<UINT8> KernelImage(UINT32 fileSize = FileKernelSize, UINT64 imageSize = ImageSize,
                               UINT64 textOffset = 0x80000) {
  std::vector<UINT8> image(fileSize);
  for (size_t index = 0; index < image.size(); ++index) image[index] = static_cast<UINT8>(index * 7 + 1);
  memcpy(&image[8], &textOffset, 8);
  memcpy(&image[16], &imageSize, 8);
  memcpy(&image[0x38], "ARM\x64", 4);
  return image;
}

std::vector<UINT8> LegacyHeader(std::vector<UINT8> payload, UINT32 secondWord = 0) {
  std::vector<UINT8> file(0x40, 0);
  UINT32 magic = 0x56190527;
  memcpy(&file[0], &magic, 4);
  memcpy(&file[4], &secondWord, 4);
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

// A small tree with a memory node (so no memory node needs the HOB list) and an empty /chosen.
std::vector<UINT8> Tree() {
  std::vector<UINT8> tree(4096);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  fdt_setprop_u32(tree.data(), 0, "#address-cells", 2);
  fdt_setprop_u32(tree.data(), 0, "#size-cells", 2);
  int memory = fdt_add_subnode(tree.data(), 0, "memory@40000000");
  fdt_setprop_string(tree.data(), memory, "device_type", "memory");
  fdt_setprop_u64(tree.data(), memory, "reg", RamBase);
  fdt_appendprop_u64(tree.data(), memory, "reg", 0x10000000);
  fdt_add_subnode(tree.data(), 0, "chosen");
  fdt_pack(tree.data());
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// A memory-mapped device path naming the bytes of a host buffer (the memory-mapped loader copies them).
std::vector<UINT8> PathTo(const std::vector<UINT8>& bytes) {
  MEMMAP_DEVICE_PATH node = {};
  node.MemoryType = EfiBootServicesData;
  node.StartingAddress = reinterpret_cast<UINTN>(bytes.data());
  node.EndingAddress = reinterpret_cast<UINTN>(bytes.data()) + bytes.size();
  return host::DevicePathBuilder()
      .Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, reinterpret_cast<UINT8*>(&node) + 4, sizeof(node) - 4)
      .Build();
}

EFI_DEVICE_PATH_PROTOCOL* Path(std::vector<UINT8>& bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

struct KERNEL_ENTRY {
  bool Entered = false;
  UINTN Entry = 0;
  UINT64 Registers[4] = {};
  std::vector<UINT8> Image;        // the kernel's bytes at its entry, as it would run them
  std::vector<UINT8> Tree;         // the tree at x0
  std::vector<host::MEMORY_REGION> Map;
};

// The kernel's entry and the processor's stop never return on target; here each ends the boot by jumping
// back into the test, so nothing after them runs, as on the processor.
jmp_buf gBootEnd;
KERNEL_ENTRY* gEntry = nullptr;
UINTN gFootprint = 0;
bool gStopped = false;

void OnKernelEntry(VOID*, UINTN entry, UINT64 x0, UINT64 x1, UINT64 x2, UINT64 x3) {
  gEntry->Entered = true;
  gEntry->Entry = entry;
  gEntry->Registers[0] = x0;
  gEntry->Registers[1] = x1;
  gEntry->Registers[2] = x2;
  gEntry->Registers[3] = x3;
  const auto* image = reinterpret_cast<const UINT8*>(entry);
  gEntry->Image.assign(image, image + gFootprint);
  if (fdt_check_header(reinterpret_cast<const void*>(x0)) == 0) {
    const auto* tree = reinterpret_cast<const UINT8*>(x0);
    gEntry->Tree.assign(tree, tree + fdt_totalsize(tree));
  }
  gEntry->Map = host::Platform::Current().Memory().Regions();
  longjmp(gBootEnd, 1);
}

void OnStop(VOID*) {
  gStopped = true;
  longjmp(gBootEnd, 2);
}

// The serial port's bytes.
void OnMmio(VOID* context, UINTN address, UINT32 value, UINTN width) {
  if (address == UartRegisterBase && width == 1) static_cast<std::string*>(context)->push_back(static_cast<char>(value));
}

UINT64 ChosenU64(const std::vector<UINT8>& tree, const char* name) {
  int chosen = fdt_path_offset(tree.data(), "/chosen");
  int length = 0;
  const void* value = fdt_getprop(tree.data(), chosen, name, &length);
  if (value == nullptr || length != 8) return 0;
  fdt64_t cell;
  memcpy(&cell, value, sizeof(cell));
  return fdt64_to_cpu(cell);
}

std::string ChosenString(const std::vector<UINT8>& tree, const char* name) {
  int chosen = fdt_path_offset(tree.data(), "/chosen");
  const char* value = static_cast<const char*>(fdt_getprop(tree.data(), chosen, name, nullptr));
  return value == nullptr ? "" : value;
}

bool Reserved(const std::vector<host::MEMORY_REGION>& map, UINT64 start, UINT64 end) {
  for (const host::MEMORY_REGION& region : map) {
    UINT64 regionEnd = region.Start + region.Pages * EFI_PAGE_SIZE;
    if (region.Start < end && regionEnd > start && region.Type == EfiConventionalMemory) return false;
  }
  return true;
}

class BootTest : public KernbootTest {
 protected:
  host::PLATFORM_OPTIONS Options() const override {
    host::PLATFORM_OPTIONS options;
    options.OnlyMemoryMapAfterFailedExit = true;
    return options;
  }

  void SetUp() override {
    KernbootTest::SetUp();
    host::HobListBuilder().Resource(EFI_RESOURCE_SYSTEM_MEMORY, RamBase, Host().Memory().Size()).Install(Host());
    ArchHostReset();
    ArchHostPl011SetEcho(false);
    ArchHostSetMmioObserver(&OnMmio, &serial_);
    ArchHostSetSystemRegister(ArchRegisterCurrentEl, 1 << 2);
    // One unified level of 2 ways x 4 sets of 64-byte lines: few operands, each checkable.
    ArchHostSetSystemRegister(ArchRegisterClidr, (1ULL << 24) | 4);
    ArchHostSetCcsidr(0, (3ULL << 13) | (1ULL << 3) | 2);
    ArchHostSetSystemRegister(ArchRegisterSctlrEl1, 0x30D0198D);
    ArchHostSetSystemRegister(ArchRegisterSctlrEl2, 0x30C5183D);
    ArchHostSetSystemRegister(ArchRegisterSctlrEl3, 0x30C5183D);
    ArchHostSetKernelEntryHook(&OnKernelEntry, nullptr);
    ArchHostSetDeadLoopHook(&OnStop, nullptr);
    gEntry = &entry_;
    gStopped = false;
  }

  void TearDown() override {
    ArchHostReset();
    KernbootTest::TearDown();
  }

  // Runs the boot; the kernel's entry (or the processor's stop) ends it.
  EFI_STATUS Boot(std::vector<UINT8>& kernel, std::vector<UINT8>* initrd, std::vector<UINT8>* tree,
                  const CHAR8* commandLine = "console=ttyAMA0") {
    kernelPath_ = PathTo(kernel);
    if (initrd != nullptr) initrdPath_ = PathTo(*initrd);
    if (tree != nullptr) treePath_ = PathTo(*tree);
    gFootprint = kernel.size();
    volatile EFI_STATUS status = EFI_SUCCESS;
    if (setjmp(gBootEnd) == 0) {
      status = BootWithDeviceTree(RamBase, Path(kernelPath_), initrd != nullptr ? Path(initrdPath_) : nullptr,
                                  tree != nullptr ? Path(treePath_) : nullptr, commandLine);
    }
    return status;
  }

  std::vector<ARCH_HOST_EVENT> Events() const {
    UINTN count = 0;
    const ARCH_HOST_EVENT* events = ArchHostEvents(&count);
    return std::vector<ARCH_HOST_EVENT>(events, events + count);
  }

  UINT64 FreePages() { return Host().Memory().PagesOfType(EfiConventionalMemory); }

  // After exits made to fail: one that succeeds, so the fixture's shut-down does not call into a
  // half-exited firmware.
  void LetTheFirmwareGo() {
    Host().FailExitBootServices(0);
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    BootServices()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
    std::vector<UINT8> map(size);
    ASSERT_EQ(BootServices()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key,
                                           &descriptorSize, &version),
              EFI_SUCCESS);
    ASSERT_EQ(BootServices()->ExitBootServices(ImageHandle(), key), EFI_SUCCESS);
  }

  std::string serial_;
  KERNEL_ENTRY entry_;
  std::vector<UINT8> kernelPath_, initrdPath_, treePath_;
};

TEST_F(BootTest, KernelAtItsPreferredAddressGetsItsWholeFootprintAndTheEditedTree) {
  std::vector<UINT8> kernel = KernelImage();
  std::vector<UINT8> initrd(0x3000, 0x5A);
  std::vector<UINT8> tree = Tree();
  ASSERT_EQ(Boot(kernel, &initrd, &tree), EFI_SUCCESS);
  ASSERT_TRUE(entry_.Entered) << Output();
  EXPECT_EQ(entry_.Entry, PreferredKernel) << "no copy when the preferred address is free";
  EXPECT_EQ(entry_.Image, kernel);
  // The BSS past the file is the kernel's too: nothing else may be placed there.
  EXPECT_TRUE(Reserved(entry_.Map, PreferredKernel, PreferredKernel + ImageSize));
  // x0 is the relocated, edited copy, not the tree as loaded.
  ASSERT_FALSE(entry_.Tree.empty());
  EXPECT_EQ(entry_.Registers[0] % DeviceTreeAlignment, 0u);
  EXPECT_LT(entry_.Registers[0], RamBase + DeviceTreeWindowSize);
  EXPECT_EQ((std::vector<UINT64>{entry_.Registers[1], entry_.Registers[2], entry_.Registers[3]}),
            (std::vector<UINT64>{0, 0, 0}));
  EXPECT_EQ(ChosenString(entry_.Tree, "bootargs"), "console=ttyAMA0");
  UINT64 initrdStart = ChosenU64(entry_.Tree, "linux,initrd-start");
  EXPECT_EQ(ChosenU64(entry_.Tree, "linux,initrd-end"), initrdStart + initrd.size());
  EXPECT_LE(initrdStart + initrd.size(), RamBase + LoadWindowSize);
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(initrdStart), initrd.data(), initrd.size()), 0);
  // The initrd and the tree copy lie outside the kernel's footprint.
  EXPECT_TRUE(initrdStart >= PreferredKernel + ImageSize || initrdStart + initrd.size() <= PreferredKernel);
  EXPECT_TRUE(Host().BootServicesExited());
  EXPECT_NE(serial_.find("Total Time = 0 ms\r\n"), std::string::npos) << serial_;
}

// Where the preferred address is taken, or the room for the BSS after it, the kernel goes to a fresh
// allocation made with room for the move, at its first 2 MiB boundary plus 0x80000, and the pages the
// loader filled are given back.
TEST_F(BootTest, KernelMovesIntoMemoryReservedForItWhenItsPreferredPlaceIsTaken) {
  struct CASE {
    const char* Name;
    UINT64 Taken;  // a page another owner holds
  } cases[] = {
      {"the preferred address itself", PreferredKernel},
      {"a page of the BSS past the file", PreferredKernel + 0x40000},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    EFI_PHYSICAL_ADDRESS taken = c.Taken;
    ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &taken), EFI_SUCCESS);
    std::vector<UINT8> kernel = KernelImage();
    std::vector<UINT8> tree = Tree();
    ASSERT_EQ(Boot(kernel, nullptr, &tree), EFI_SUCCESS);
    ASSERT_TRUE(entry_.Entered) << Output();
    EXPECT_EQ(entry_.Entry % 0x200000, 0x80000u);
    EXPECT_NE(entry_.Entry, PreferredKernel);
    EXPECT_EQ(entry_.Image, kernel);
    EXPECT_TRUE(Reserved(entry_.Map, entry_.Entry, entry_.Entry + ImageSize));
    // Besides the taken page, the kernel's footprint, the map buffer and the tree copy, nothing stays
    // allocated: the loader's pages and the room around the placed kernel were returned.
    UINT64 held = 0;
    for (const host::MEMORY_REGION& region : entry_.Map) {
      if (region.Type == EfiBootServicesCode) held += region.Pages;
    }
    EXPECT_EQ(held, ImageSize / EFI_PAGE_SIZE) << "only the kernel's footprint is boot-services code";
  }
}

TEST_F(BootTest, InitrdLosesALegacyHeaderOnlyWhenItsSecondWordIsZero) {
  std::vector<UINT8> payload(0x2000, 0x33);
  struct CASE {
    const char* Name;
    std::vector<UINT8> File;
    UINT64 Skipped;
  } cases[] = {
      {"legacy header", LegacyHeader(payload, 0), 0x40},
      {"magic with a non-zero second word", LegacyHeader(payload, 1), 0},
      {"plain", payload, 0},
      {"magic in a file shorter than the header", std::vector<UINT8>{0x27, 0x05, 0x19, 0x56, 0, 0, 0, 0, 9}, 0},
  };
  for (CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    std::vector<UINT8> kernel = KernelImage();
    std::vector<UINT8> tree = Tree();
    ASSERT_EQ(Boot(kernel, &c.File, &tree), EFI_SUCCESS);
    ASSERT_TRUE(entry_.Entered) << Output();
    UINT64 start = ChosenU64(entry_.Tree, "linux,initrd-start");
    EXPECT_EQ(ChosenU64(entry_.Tree, "linux,initrd-end") - start, c.File.size() - c.Skipped);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(start), c.File.data() + c.Skipped, c.File.size() - c.Skipped), 0);
  }
}

// With the load window full the initrd goes anywhere; without a tree path the firmware's tree is used, and
// it is copied, never written or released.
TEST_F(BootTest, InitrdGoesAboveAFullWindowAndTheFirmwaresTreeIsCopiedNotTouched) {
  std::vector<UINT8> kernel = KernelImage();
  std::vector<UINT8> initrd(0x3000, 0x11);
  std::vector<UINT8> firmwareTree = Tree();
  const std::vector<UINT8> original = firmwareTree;
  ASSERT_EQ(BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&gFdtTableGuid), firmwareTree.data()),
            EFI_SUCCESS);
  // Everything of the window but the kernel's footprint is someone else's.
  EFI_PHYSICAL_ADDRESS filler = PreferredKernel + ImageSize;
  const UINTN fillerPages = (RamBase + LoadWindowSize - filler) / EFI_PAGE_SIZE;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, fillerPages, &filler), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS low = RamBase;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 0x80, &low), EFI_SUCCESS);
  ASSERT_EQ(Boot(kernel, &initrd, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(entry_.Entered) << Output();
  EXPECT_EQ(entry_.Entry, PreferredKernel);
  UINT64 initrdStart = ChosenU64(entry_.Tree, "linux,initrd-start");
  EXPECT_GE(initrdStart, RamBase + LoadWindowSize);
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(initrdStart), initrd.data(), initrd.size()), 0);
  EXPECT_NE(entry_.Registers[0], reinterpret_cast<UINTN>(firmwareTree.data()));
  EXPECT_EQ(ChosenString(entry_.Tree, "bootargs"), "console=ttyAMA0");
  EXPECT_EQ(firmwareTree, original);
}

// The Image itself (past a legacy header) starts at a 2 MiB boundary plus its header's text_offset, with
// its whole footprint reserved from the file's first byte; a kernel without a usable header is placed as
// one of text_offset 0x80000, and a text_offset no 2 MiB boundary can meet is refused.
TEST_F(BootTest, KernelImageStartsAtATwoMegabyteBoundaryPlusItsTextOffset) {
  std::vector<UINT8> plain(0x5000, 0x3C);
  std::vector<UINT8> zeroImageSize = KernelImage(FileKernelSize, ImageSize, 0);
  memset(&zeroImageSize[16], 0, 8);
  struct CASE {
    const char* Name;
    std::vector<UINT8> File;
    UINT64 Header;      // bytes before the Image
    UINT64 TextOffset;  // where the Image must start past a 2 MiB boundary
    UINT64 Footprint;   // from the Image's first byte
    bool Moved;
  } cases[] = {
      {"text_offset 0x80000", KernelImage(), 0, 0x80000, ImageSize, false},
      {"text_offset 0 (Debian's)", KernelImage(FileKernelSize, ImageSize, 0), 0, 0, ImageSize, true},
      {"legacy header, text_offset 0x80000", LegacyHeader(KernelImage()), 0x40, 0x80000, ImageSize, true},
      {"legacy header, text_offset 0", LegacyHeader(KernelImage(FileKernelSize, ImageSize, 0)), 0x40, 0, ImageSize,
       true},
      {"no Image header", plain, 0, 0x80000, plain.size(), false},
      {"image_size 0: text_offset not trusted", zeroImageSize, 0, 0x80000, FileKernelSize, false},
  };
  for (CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    std::vector<UINT8> tree = Tree();
    ASSERT_EQ(Boot(c.File, nullptr, &tree), EFI_SUCCESS);
    ASSERT_TRUE(entry_.Entered) << Output();
    EXPECT_EQ(entry_.Entry, (entry_.Entry & ~0x1FFFFFULL) | c.TextOffset) << std::hex << entry_.Entry;
    EXPECT_EQ(entry_.Entry != PreferredKernel + c.Header, c.Moved) << std::hex << entry_.Entry;
    std::vector<UINT8> image(c.File.begin() + c.Header, c.File.end());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), entry_.Image.begin()));
    EXPECT_TRUE(Reserved(entry_.Map, entry_.Entry - c.Header, entry_.Entry + c.Footprint));
    // The loaded pages and the room of the move went back: what the boot holds is the footprint, the
    // memory map's buffer and the tree's copy.
    UINT64 held = 0;
    for (const host::MEMORY_REGION& region : entry_.Map) {
      if (region.Type == EfiBootServicesCode) held += region.Pages;
    }
    EXPECT_EQ(held, (c.Header + c.Footprint + EFI_PAGE_SIZE - 1 + (entry_.Entry - c.Header) % EFI_PAGE_SIZE) /
                        EFI_PAGE_SIZE);
  }
  TearDown();
  SetUp();
  std::vector<UINT8> farOffset = KernelImage(FileKernelSize, ImageSize, 0x200000);
  std::vector<UINT8> tree = Tree();
  const UINT64 free = FreePages();
  EXPECT_EQ(Boot(farOffset, nullptr, &tree), EFI_LOAD_ERROR);
  EXPECT_NE(Output().find("ERROR: Did not find Linux kernel (Load Error).\r\n"), std::string::npos);
  EXPECT_EQ(FreePages(), free);
}

// An Android boot image made by mkbootimg on a partition: its kernel (text_offset 0, so it moves from the
// image's 0x40080000), its ramdisk as the initrd, its assembled line as bootargs, and its appended tree,
// whose copy outlives the move. Kernboot's own initrd and command line win over the image's; a boot that
// fails after the image was loaded gives everything back and puts the firmware's table back.
TEST_F(BootTest, AndroidImageBootsWithItsRamdiskCommandLineAndTree) {
  using namespace bootimage_test;
  const std::string folder = "/tmp/kernboot-android-" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf " + folder + " && mkdir -p " + folder).c_str()), 0);
  const std::vector<UINT8> kernel = KernelWithTree(0x6000, 0, AppendedTree());
  const std::vector<UINT8> ramdisk(0x3456, 0x42);
  const std::vector<UINT8> image = Mkbootimg(folder, kernel, ramdisk, "console=ttyAMA0 android");
  WriteBytes(folder + "/disk.img", DiskWith(image));
  constexpr EFI_GUID DiskGuid = {0x7a3f0c11, 0x52d4, 0x4e0b, {0x9a, 0x61, 0x0c, 0x2d, 0x3e, 0x4f, 0x50, 0x61}};
  const std::vector<UINT8> diskPath = host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, DiskGuid).Build();
  auto prepare = [&] {
    host::Disk& disk = host::Storage::Of(Host()).AddDisk(folder + "/disk.img", diskPath);
    std::vector<UINT8> path = Joined({diskPath, NodePath(disk.Partitions()[0].Node), OffsetRange(image.size())});
    std::vector<UINT8> option = LoadOption(path, nullptr);
    EXPECT_EQ(Host().Variables().SetVariable(u"Boot0000", &gEfiGlobalVariableGuid, 7, option.size(), option.data()),
              EFI_SUCCESS);
    EXPECT_EQ(Host().Variables().SetVariable(u"SerialNo", &gSerialNumberVariableGuid, 7, 6, u"K42"), EFI_SUCCESS);
    return path;
  };
  auto boot = [&](std::vector<UINT8>& path, EFI_DEVICE_PATH_PROTOCOL* initrd, EFI_DEVICE_PATH_PROTOCOL* tree,
                  const CHAR8* commandLine) {
    gFootprint = 0x6000;
    volatile EFI_STATUS status = EFI_SUCCESS;
    if (setjmp(gBootEnd) == 0) status = BootWithDeviceTree(RamBase, Path(path), initrd, tree, commandLine);
    return status;
  };

  std::vector<UINT8> path = prepare();
  ASSERT_EQ(boot(path, nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(entry_.Entered) << Output();
  EXPECT_EQ(entry_.Entry % 0x200000, 0u) << "the Image moved to its text_offset";
  EXPECT_TRUE(std::equal(kernel.begin(), kernel.begin() + 0x6000, entry_.Image.begin()));
  const char* model = static_cast<const char*>(fdt_getprop(entry_.Tree.data(), 0, "model", nullptr));
  EXPECT_STREQ(model, "appended to the kernel") << "the tree the kernel got is the image's, after the move";
  const UINT64 initrdStart = ChosenU64(entry_.Tree, "linux,initrd-start");
  EXPECT_EQ(ChosenU64(entry_.Tree, "linux,initrd-end") - initrdStart, ramdisk.size());
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(initrdStart), ramdisk.data(), ramdisk.size()), 0);
  char expected[128];
  snprintf(expected, sizeof(expected), "console=ttyAMA0 android initrd=0x%llX,0x%zX androidboot.serialno=K42",
           static_cast<unsigned long long>(initrdStart), ramdisk.size());
  EXPECT_EQ(ChosenString(entry_.Tree, "bootargs"), expected);

  // Kernboot's own initrd and line, each alone or both. With its own initrd the image's line loses its
  // initrd argument, which the kernel would take over /chosen.
  std::vector<UINT8> ownInitrd(0x1000, 0x99);
  struct CASE {
    const char* Name;
    bool OwnInitrd;
    const CHAR8* CommandLine;
    const char* BootArgs;  // nullptr: the image's whole line
  } cases[] = {
      {"own initrd and line", true, "mine", "mine"},
      {"own initrd", true, nullptr, "console=ttyAMA0 android androidboot.serialno=K42"},
      {"own line", false, "mine", "mine"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    entry_ = {};
    path = prepare();
    std::vector<UINT8> ownInitrdPath = PathTo(ownInitrd);
    ASSERT_EQ(boot(path, c.OwnInitrd ? Path(ownInitrdPath) : nullptr, nullptr, c.CommandLine), EFI_SUCCESS);
    ASSERT_TRUE(entry_.Entered) << Output();
    EXPECT_EQ(ChosenString(entry_.Tree, "bootargs"), c.BootArgs);
    EXPECT_EQ(ChosenU64(entry_.Tree, "linux,initrd-end") - ChosenU64(entry_.Tree, "linux,initrd-start"),
              c.OwnInitrd ? ownInitrd.size() : ramdisk.size());
  }

  TearDown();
  SetUp();
  entry_ = {};
  path = prepare();
  VOID* firmwareTree = reinterpret_cast<VOID*>(0x2000);
  ASSERT_EQ(BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&gFdtTableGuid), firmwareTree), EFI_SUCCESS);
  std::vector<UINT8> missing = PathTo(ownInitrd);
  memcpy(&missing[16], &missing[8], 8);  // an end address equal to the start: nothing to load
  const UINT64 free = FreePages();
  EXPECT_NE(boot(path, nullptr, Path(missing), nullptr), EFI_SUCCESS);
  EXPECT_FALSE(entry_.Entered);
  EXPECT_EQ(FreePages(), free);
  EXPECT_EQ(ConfigurationTableGet(&gFdtTableGuid), firmwareTree);
  Output();

  // The image named as the initrd too: the second image of one boot is refused, and the first one's
  // ramdisk, tree and table go back with the rest.
  TearDown();
  SetUp();
  entry_ = {};
  path = prepare();
  ASSERT_EQ(BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&gFdtTableGuid), firmwareTree), EFI_SUCCESS);
  const UINT64 before = FreePages();
  EXPECT_EQ(boot(path, Path(path), nullptr, nullptr), EFI_ALREADY_STARTED);
  EXPECT_FALSE(entry_.Entered);
  EXPECT_NE(Output().find("ERROR: Did not find initrd image (Already started).\r\n"), std::string::npos);
  EXPECT_EQ(FreePages(), before);
  EXPECT_EQ(ConfigurationTableGet(&gFdtTableGuid), firmwareTree);
  system(("rm -rf " + folder).c_str());
}

// Each failing step returns its own status with its message, and every page the boot allocated is back.
TEST_F(BootTest, EachFailureReturnsItsStatusAndReleasesEveryPage) {
  std::vector<UINT8> kernel = KernelImage();
  std::vector<UINT8> tree = Tree();
  std::vector<UINT8> initrd(0x1000, 1);
  std::vector<UINT8> badTree(64, 0);
  std::vector<UINT8> empty;
  struct CASE {
    const char* Name;
    std::vector<UINT8>* Initrd;
    std::vector<UINT8>* Tree;
    EFI_STATUS Status;
    const char* Message;
  } cases[] = {
      {"no tree and no configuration table", &initrd, nullptr, EFI_NOT_FOUND,
       "ERROR: Did not get the Device Tree blob (Not Found).\r\n"},
      {"a tree with a bad header", &initrd, &badTree, EFI_INVALID_PARAMETER,
       "ERROR: Can not load Linux kernel with Device Tree. Status=0x8000000000000002\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    const UINT64 free = FreePages();
    EXPECT_EQ(Boot(kernel, c.Initrd, c.Tree), c.Status);
    EXPECT_FALSE(entry_.Entered);
    EXPECT_NE(Output().find(c.Message), std::string::npos);
    EXPECT_EQ(FreePages(), free);
  }
  // Every allocation of a good boot, failed in turn.
  SweepRefusals([&](REFUSAL& refusal) {
    const UINT64 free = FreePages();
    EFI_STATUS status = EFI_SUCCESS;
    if (!refusal.During([&] { status = Boot(kernel, &initrd, &tree); })) return;
    if (entry_.Entered) {
      // A failure the boot gets past (the tree's copy: the tree goes as loaded; the kernel's place: it moves).
      TearDown();
      SetUp();
      entry_ = {};
      return;
    }
    EXPECT_TRUE(EFI_ERROR(status));
    EXPECT_FALSE(Host().BootServicesExited());
    EXPECT_EQ(FreePages(), free);
    EXPECT_TRUE(Host().Memory().LeakReport().empty()) << Host().Memory().LeakReport();
    Output();
  });
}

// A memory map refused at any of its calls before ExitBootServices (the tree's preparation, the map's
// reservation, the exit): the boot returns its status with every page back, the edited tree's copy too.
EFI_BOOT_SERVICES* gRefusingServices = nullptr;
EFI_GET_MEMORY_MAP gRealGetMemoryMap = nullptr;
UINT64 gMemoryMapCalls = 0;
UINT64 gRefuseMemoryMapCall = 0;

EFI_STATUS EFIAPI RefusingGetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descriptorSize,
                                       UINT32* version) {
  if (++gMemoryMapCalls == gRefuseMemoryMapCall) return EFI_DEVICE_ERROR;
  return gRealGetMemoryMap(size, map, key, descriptorSize, version);
}

TEST_F(BootTest, ARefusedMemoryMapBeforeTheExitReleasesEverythingTheBootHeld) {
  std::vector<UINT8> kernel = KernelImage(FileKernelSize, ImageSize, 0);
  std::vector<UINT8> initrd(0x2000, 3);
  std::vector<UINT8> tree = Tree();
  // Each call refused in turn, each boot on a fresh platform, until a boot with nothing refused reaches the
  // kernel. The tree's preparation goes on without a map (that boot reaches the kernel too); every other
  // refusal ends the boot before the exit.
  const host::REFUSE refuseMemoryMaps = [&](UINT64 n, const std::function<void()>& run) {
    gRefuseMemoryMapCall = n;
    gMemoryMapCalls = 0;
    gRealGetMemoryMap = BootServices()->GetMemoryMap;
    BootServices()->GetMemoryMap = RefusingGetMemoryMap;
    run();
    BootServices()->GetMemoryMap = gRealGetMemoryMap;
    gRefuseMemoryMapCall = 0;
    return gMemoryMapCalls >= n;
  };
  UINT64 returned = 0;
  host::SweepRefusals(refuseMemoryMaps, [&](REFUSAL& refusal) {
    TearDown();
    SetUp();
    entry_ = {};
    const UINT64 free = FreePages();
    EFI_STATUS status = EFI_SUCCESS;
    if (!refusal.During([&] { status = Boot(kernel, &initrd, &tree); })) {
      ASSERT_TRUE(entry_.Entered) << Output();
      return;
    }
    if (entry_.Entered) return;
    ASSERT_FALSE(Host().BootServicesExited());
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(FreePages(), free);
    ++returned;
    Output();
  });
  // At the least the map's reservation and the exit's own map.
  EXPECT_GE(returned, 2u);
}

// The files from a file system, each read failing in turn: the boot fails with the read's status, every
// page comes back and every file is closed; only the kernel's read at its preferred place is tried again
// elsewhere, and that boot reaches the kernel.
TEST_F(BootTest, EachFileReadFailureReleasesEveryPageAndClosesEveryFile) {
  const std::string folder = "/tmp/kernboot-boot-" + std::to_string(getpid());
  std::vector<UINT8> kernel = KernelImage(), initrd(0x5000, 7), tree = Tree();
  ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
  for (auto [name, bytes] : {std::pair{"Image", &kernel}, {"initrd", &initrd}, {"virt.dtb", &tree}}) {
    FILE* file = fopen((folder + "/" + name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(bytes->data(), 1, bytes->size(), file);
    fclose(file);
  }
  constexpr EFI_GUID VolumeGuid = {0x6b1c5b2e, 0x3a41, 0x4c2d, {0x9e, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  auto volumePath = [&] { return host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, VolumeGuid); };
  auto addVolume = [&] { host::Storage::Of(Host()).AddFileSystem(folder, volumePath().Build()); };
  addVolume();
  std::vector<UINT8> kernelPath = volumePath().FilePath(u"\\Image").Build();
  std::vector<UINT8> initrdPath = volumePath().FilePath(u"\\initrd").Build();
  std::vector<UINT8> treePath = volumePath().FilePath(u"\\virt.dtb").Build();
  gFootprint = kernel.size();
  auto boot = [&] {
    volatile EFI_STATUS status = EFI_SUCCESS;
    if (setjmp(gBootEnd) == 0) {
      status = BootWithDeviceTree(RamBase, Path(kernelPath), Path(initrdPath), Path(treePath), "quiet");
    }
    return status;
  };
  UINT64 reads = 0;
  host::SweepRefusals(RefuseReads(), [&](REFUSAL& refusal) {
    host::Storage& storage = host::Storage::Of(Host());
    const UINT64 free = FreePages();
    const UINT64 before = storage.ReadCount();
    EFI_STATUS status = EFI_SUCCESS;
    const bool refused = refusal.During([&] { status = boot(); });
    if (entry_.Entered) {
      // Nothing refused, or the kernel's read at its preferred place, which the load tries again elsewhere.
      EXPECT_EQ(entry_.Image, kernel);
      if (!refused) {
        reads = storage.ReadCount() - before;
        return;
      }
      TearDown();
      SetUp();
      entry_ = {};
      addVolume();
      return;
    }
    EXPECT_TRUE(refused) << Output();
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(FreePages(), free);
    EXPECT_EQ(storage.OpenFiles(), 0u);
    EXPECT_TRUE(Host().Memory().LeakReport().empty()) << Host().Memory().LeakReport();
    Output();
  });
  EXPECT_GE(reads, 3u) << "each file was read";
  EXPECT_EQ(entry_.Image, kernel);
  system(("rm -rf " + folder).c_str());
}

TEST_F(BootTest, ExitBootServicesRefusedAFewTimesIsRetriedWithOnlyTheMemoryMap) {
  Host().FailExitBootServices(3);
  std::vector<UINT8> kernel = KernelImage();
  std::vector<UINT8> tree = Tree();
  ASSERT_EQ(Boot(kernel, nullptr, &tree), EFI_SUCCESS);
  EXPECT_TRUE(entry_.Entered);
  EXPECT_EQ(Host().ExitBootServicesCalls(), 4u);
  // The fixture fails the test for any other boot service called after a failed exit.
}

TEST_F(BootTest, ExitBootServicesThatNeverSucceedsIsReportedOnTheSerialPortAndStops) {
  Host().FailExitBootServices(~0ULL);
  std::vector<UINT8> kernel = KernelImage();
  std::vector<UINT8> tree = Tree();
  Boot(kernel, nullptr, &tree);
  EXPECT_FALSE(entry_.Entered);
  EXPECT_TRUE(gStopped) << "a permanent failure stops the processor instead of returning into boot services";
  EXPECT_LE(Host().ExitBootServicesCalls(), 8u);
  EXPECT_NE(serial_.find("ERROR: ExitBootServices failed 8 times (last status: Invalid Parameter)"), std::string::npos)
      << serial_;
  // Nothing may be freed or printed once the firmware may be half gone.
  EXPECT_EQ(Host().ViolationReport(), "");
  LetTheFirmwareGo();
}

// A debugger that lets the kernel or the stop return: the boot comes back with the firmware gone and
// touches nothing of it.
TEST_F(BootTest, AReturningKernelOrStopTouchesNothingOfTheFirmware) {
  int entries = 0;
  ArchHostSetKernelEntryHook([](VOID* context, UINTN, UINT64, UINT64, UINT64, UINT64) { ++*static_cast<int*>(context); },
                             &entries);
  ArchHostSetDeadLoopHook([](VOID*) {}, nullptr);
  std::vector<UINT8> kernel = KernelImage();
  std::vector<UINT8> tree = Tree();
  kernelPath_ = PathTo(kernel);
  treePath_ = PathTo(tree);
  EXPECT_EQ(BootWithDeviceTree(RamBase, Path(kernelPath_), nullptr, Path(treePath_), nullptr), EFI_SUCCESS);
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(Host().ViolationReport(), "");

  TearDown();
  SetUp();
  ArchHostSetDeadLoopHook([](VOID*) {}, nullptr);
  Host().FailExitBootServices(~0ULL);
  kernelPath_ = PathTo(kernel);
  treePath_ = PathTo(tree);
  EXPECT_EQ(BootWithDeviceTree(RamBase, Path(kernelPath_), nullptr, Path(treePath_), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Host().ViolationReport(), "") << "nothing freed or printed after the failed exits";
  LetTheFirmwareGo();
}

// The hand-off as the processor sees it, at each exception level: the wake-up interrupt, the interrupt
// mask, the data cache off before the set/way clean and invalidate (so no line can be dirtied after it),
// the instruction cache and MMU off, the instruction cache and TLBs invalidated, then the entry.
TEST_F(BootTest, HandOffRunsInOrderAtEveryExceptionLevel) {
  for (UINT32 level : {1u, 2u, 3u}) {
    SCOPED_TRACE("EL" + std::to_string(level));
    TearDown();
    SetUp();
    ArchHostSetSystemRegister(ArchRegisterCurrentEl, level << 2);
    std::vector<UINT8> kernel = KernelImage();
    std::vector<UINT8> tree = Tree();
    ASSERT_EQ(Boot(kernel, nullptr, &tree), EFI_SUCCESS);
    ASSERT_TRUE(entry_.Entered);
    const ARCH_SYSTEM_REGISTER sctlr =
        level == 1 ? ArchRegisterSctlrEl1 : level == 2 ? ArchRegisterSctlrEl2 : ArchRegisterSctlrEl3;
    const UINT64 initial = level == 1 ? 0x30D0198D : 0x30C5183D;
    std::vector<ARCH_HOST_EVENT> events = Events();
    ASSERT_GE(events.size(), 14u);
    size_t at = 0;
    EXPECT_EQ(events[at].Kind, ArchEventMmioWrite);
    EXPECT_EQ(events[at].Target, InterruptDistributorBase + 0xF00);
    EXPECT_EQ(events[at].Value, 0x010E0000u);
    EXPECT_EQ(events[at].Arguments[0], 4u);
    ++at;
    EXPECT_EQ(events[at].Kind, ArchEventInterruptMask);
    EXPECT_EQ(events[at].Value, 0xFu << 6);
    ++at;
    EXPECT_EQ(events[at].Kind, ArchEventSystemRegisterWrite);
    EXPECT_EQ(events[at].Target, static_cast<UINT64>(sctlr));
    EXPECT_EQ(events[at].Value, initial & ~4ULL) << "only C cleared first";
    EXPECT_EQ(events[at].ExceptionLevel, level);
    ++at;
    // 2 ways x 4 sets at level 1, clean and invalidate in one operation, each operand as the architecture
    // lays it out.
    std::vector<UINT64> operands, expected;
    for (; at < events.size() && events[at].Kind == ArchEventDataCacheSetWay; ++at) {
      EXPECT_EQ(events[at].Target, static_cast<UINT64>(ArchCacheCleanInvalidateBySetWay));
      operands.push_back(events[at].Value);
    }
    for (UINT32 way = 0; way < 2; ++way) {
      for (UINT32 set = 0; set < 4; ++set) expected.push_back(CacheSetWayOperand(1, set, way, 6, 1));
    }
    std::sort(operands.begin(), operands.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(operands, expected);
    ASSERT_LT(at + 3, events.size());
    EXPECT_EQ(events[at].Kind, ArchEventSystemRegisterWrite);
    EXPECT_EQ(events[at].Value, initial & ~(4ULL | 1ULL | 0x1000ULL)) << "then I and M";
    EXPECT_EQ(events[++at].Kind, ArchEventInstructionCacheInvalidate);
    EXPECT_EQ(events[++at].Kind, ArchEventTlbInvalidate);
    EXPECT_EQ(events[at].ExceptionLevel, level);
    EXPECT_EQ(events[++at].Kind, ArchEventKernelEntry);
    EXPECT_EQ(events[at].Target, PreferredKernel);
    EXPECT_EQ(events[at].Arguments[0], entry_.Registers[0]);
    EXPECT_EQ(at + 1, events.size()) << "nothing after the entry";
    // The time report was written before any of it, while the MMU was on.
    EXPECT_NE(serial_.find("Total Time"), std::string::npos);
  }
}

TEST_F(BootTest, BootTimesListThePhasesInMillisecondsAndTheirTotal) {
  ArchHostSetSystemRegister(ArchRegisterCntfrq, 62500000);
  const PERFORMANCE_RECORD records[] = {
      {"PEI", 0, 62500000},               // 1000 ms
      {"dxe", 100, 100 + 31250000},       // 500 ms, the token in any case
      {"Shell", 0, 62500000},             // not a phase
      {"BDS", 1000, 999},                 // ends before it starts: nothing
  };
  PrintBootTimesOf(records, 4);
  EXPECT_EQ(serial_, "   PEI   1000 ms\r\n   dxe    500 ms\r\nTotal Time = 1500 ms\r\n\r\n");
  serial_.clear();
  ArchHostSetSystemRegister(ArchRegisterCntfrq, 0);
  PrintBootTimesOf(records, 4);
  EXPECT_EQ(serial_, "Total Time = 0 ms\r\n\r\n") << "no frequency, no division by it";
}

// The clean and invalidate walks every data or unified level below the level of coherency, with the
// operand layout of the architecture: a way count that is no power of two takes ceil(log2) bits at the top.
TEST_F(BootTest, CleanAndInvalidateWalksEveryDataLevelBelowCoherency) {
  // L1 separate instruction and data, L2 unified, L3 unified but beyond the level of coherency (2).
  ArchHostSetSystemRegister(ArchRegisterClidr, (2ULL << 24) | (4ULL << 6) | (4ULL << 3) | 3);
  ArchHostSetCcsidr(0, (1ULL << 13) | (3ULL << 3) | 2);  // L1 data: 2 sets, 4 ways, 64-byte lines
  ArchHostSetCcsidr(1, (7ULL << 13) | (1ULL << 3) | 1);  // L1 instruction: never walked
  ArchHostSetCcsidr(2, (3ULL << 13) | (2ULL << 3) | 3);  // L2: 4 sets, 3 ways, 128-byte lines
  ArchHostSetCcsidr(4, (1ULL << 13) | (1ULL << 3) | 2);  // L3: past coherency
  ArchHostClearEvents();
  ArchHostSetKernelEntryHook([](VOID*, UINTN, UINT64, UINT64, UINT64, UINT64) {}, nullptr);
  ArchDisableCachesAndMmuAndEnter(PreferredKernel, 0x48000000);
  std::vector<UINT64> operands, expected;
  for (const ARCH_HOST_EVENT& event : Events()) {
    if (event.Kind == ArchEventDataCacheSetWay) operands.push_back(event.Value);
  }
  for (UINT32 way = 0; way < 4; ++way) {
    for (UINT32 set = 0; set < 2; ++set) expected.push_back(CacheSetWayOperand(1, set, way, 6, 2));
  }
  for (UINT32 way = 0; way < 3; ++way) {
    for (UINT32 set = 0; set < 4; ++set) expected.push_back(CacheSetWayOperand(2, set, way, 7, 2));
  }
  std::sort(operands.begin(), operands.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(operands, expected);
  EXPECT_EQ(CacheSetWayOperand(2, 3, 2, 7, 2), (2ULL << 30) | (3ULL << 7) | (1ULL << 1)) << "the layout itself";
}

TEST_F(BootTest, AtagBootIsUnsupported) {
  std::vector<UINT8> kernel = KernelImage();
  kernelPath_ = PathTo(kernel);
  EXPECT_EQ(BootWithAtags(RamBase, Path(kernelPath_), nullptr, nullptr, 2272), EFI_UNSUPPORTED);
}

// The parked cores: each core's mailbox is the one the parking code computes from that core's MPIDR_EL1,
// whatever the table's order and cluster layout; the platform's mailbox registers, wherever they are, are
// sent to the code.
TEST_F(BootTest, ParkedCoresEachFindTheirOwnMailbox) {
  std::vector<MP_CORE_ENTRY> cores = {
      {0, 0, 0x100000F00, {}}, {0, 1, 0x100000F08, {}}, {1, 0, 0x100000F10, {}}, {1, 2, 0x100000F18, {}},
      {0, 5, 0x100000F20, {}},  // a fifth core in cluster 0: "core + 4 x cluster" would share cluster 1's
  };
  MP_CORE_TABLE table = {};
  table.CoreCount = cores.size();
  table.Cores = cores.data();
  ASSERT_EQ(BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&gMpCoreTableGuid), &table),
            EFI_SUCCESS);
  const EFI_PHYSICAL_ADDRESS kernel = PreferredKernel + 0x200000;
  EFI_PHYSICAL_ADDRESS parking = 0;
  UINTN pages = 0;
  ParkSecondaryCores(kernel, &parking, &pages);
  ASSERT_EQ(parking, kernel - 0x80000) << Output();
  ASSERT_GE(pages, 1u);
  const auto* code = reinterpret_cast<const UINT8*>(parking);
  EXPECT_EQ(memcmp(code, SecondaryCoreParkingCode, 0x48), 0);
  UINT64 literal = 0;
  memcpy(&literal, code + SecondaryCoreParkingLiteralOffset, 8);
  EXPECT_EQ(literal, parking + 0x50);
  std::vector<UINT64> mailboxes;
  std::vector<ARCH_HOST_EVENT> events = Events();
  for (size_t index = 0; index < cores.size(); ++index) {
    SCOPED_TRACE("core " + std::to_string(index));
    // What the code computes on this core: MPIDR_EL1 & 0xFFFF, 8 bytes per mailbox.
    UINT64 mpidr = 0x80000000ULL | (static_cast<UINT64>(cores[index].Cluster) << 8) | cores[index].Core;
    EXPECT_EQ(cores[index].ReleaseMailbox, literal + 8 * (mpidr & 0xFFFF));
    EXPECT_EQ(*reinterpret_cast<const UINT64*>(cores[index].ReleaseMailbox), 0u);
    mailboxes.push_back(cores[index].ReleaseMailbox);
    // The platform's register got the parking address, at its full 64-bit address.
    ASSERT_LT(index, events.size());
    EXPECT_EQ(events[index].Kind, ArchEventMmioWrite);
    EXPECT_EQ(events[index].Target, 0x100000F00ULL + 8 * index);
    EXPECT_EQ(events[index].Value, parking);
    EXPECT_EQ(events[index].Arguments[0], 4u);
  }
  std::sort(mailboxes.begin(), mailboxes.end());
  EXPECT_EQ(std::unique(mailboxes.begin(), mailboxes.end()), mailboxes.end()) << "no two cores share a mailbox";
  EXPECT_TRUE(Reserved(Host().Memory().Regions(), parking, parking + pages * EFI_PAGE_SIZE));
  EXPECT_EQ(Host().Memory().PagesOfType(EfiRuntimeServicesCode), pages) << "the kernel keeps runtime code";
  BootServices()->FreePages(parking, pages);
}

TEST_F(BootTest, ParkingIsRefusedWithAWarningWhenACoreHasNoMailboxOrThePlaceIsTaken) {
  std::vector<MP_CORE_ENTRY> cores = {{0, 0, 0x100000F00, {}}, {0, 0x100, 0x100000F08, {}}};
  MP_CORE_TABLE table = {};
  table.CoreCount = cores.size();
  table.Cores = cores.data();
  ASSERT_EQ(BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&gMpCoreTableGuid), &table),
            EFI_SUCCESS);
  const UINT64 free = FreePages();
  EFI_PHYSICAL_ADDRESS parking = 1;
  UINTN pages = 1;
  ParkSecondaryCores(PreferredKernel + 0x200000, &parking, &pages);
  EXPECT_EQ(pages, 0u);
  EXPECT_EQ(cores[0].ReleaseMailbox, 0x100000F00u) << "nothing changed";
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(FreePages(), free);
  EXPECT_NE(Output().find("Warning: Failed to reserve the memory required for the secondary cores at 0x40200000, "
                          "Status = Unsupported\r\n"),
            std::string::npos);

  cores[1].Core = 1;
  EFI_PHYSICAL_ADDRESS taken = PreferredKernel + 0x200000 - 0x80000;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &taken), EFI_SUCCESS);
  ParkSecondaryCores(PreferredKernel + 0x200000, &parking, &pages);
  EXPECT_EQ(pages, 0u);
  EXPECT_NE(Output().find("Status = Not Found"), std::string::npos);
  BootServices()->FreePages(taken, 1);
}

// The parking code's words are what the assembler makes of its listing.
TEST(SecondaryCoreParkingCodeTest, WordsAreTheAssembledListing) {
  const char* listing =
      "mov x0, xzr\nmov x1, xzr\nmov x2, xzr\nmov x3, xzr\nmrs x4, mpidr_el1\nand x4, x4, #0xffff\n"
      "ldr x5, literal\nadd x5, x5, x4, lsl #3\nwait: ldr x6, [x5]\ncbnz x6, go\nwfe\nb wait\ngo: br x6\n"
      "nop\nnop\nnop\nnop\nnop\nliteral: .quad 0\n";
  std::string base = "/tmp/parking-" + std::to_string(getpid());
  FILE* source = fopen((base + ".s").c_str(), "w");
  ASSERT_NE(source, nullptr);
  fputs(listing, source);
  fclose(source);
  std::string command = "llvm-mc-14 --triple=aarch64 -filetype=obj " + base + ".s -o " + base +
                        ".o && llvm-objcopy-14 -O binary --only-section=.text " + base + ".o " + base + ".bin";
  int result = system(command.c_str());
  std::vector<UINT8> assembled;
  if (FILE* binary = fopen((base + ".bin").c_str(), "rb")) {
    UINT8 buffer[256];
    size_t read = fread(buffer, 1, sizeof(buffer), binary);
    assembled.assign(buffer, buffer + read);
    fclose(binary);
  }
  for (const char* suffix : {".s", ".o", ".bin"}) remove((base + suffix).c_str());
  ASSERT_EQ(result, 0) << command;
  ASSERT_EQ(assembled.size(), SecondaryCoreParkingCodeSize);
  EXPECT_EQ(memcmp(assembled.data(), SecondaryCoreParkingCode, SecondaryCoreParkingCodeSize), 0);
}

// The parking code run on an AArch64 core (QEMU's user-mode emulation): the program copies it into an
// executable page, fills the literal, puts the address of a landing function in the mailbox of its own
// MPIDR_EL1 only, and enters the code with x0-x3 non-zero. Only a code that reads the literal, finds that
// mailbox and clears x0-x3 before the branch ends the program with 42; a code that reads another mailbox
// spins on its zero until the time-out. (User mode reports affinity 0; the index of every other affinity is
// checked against the table in ParkedCoresEachFindTheirOwnMailbox.)
TEST(SecondaryCoreParkingCodeTest, RunsOnACoreAndEntersItsOwnMailboxWithZeroedArguments) {
  std::string words;
  for (UINT32 word : SecondaryCoreParkingCode) words += (words.empty() ? "" : ",") + std::to_string(word) + "u";
  const std::string program = R"(typedef unsigned long u64;
static const unsigned int code[20] = {)" + words + R"(};
static long sys(long n, long a, long b, long c, long d, long e, long f) {
  register long x8 __asm__("x8") = n; register long x0 __asm__("x0") = a; register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c; register long x3 __asm__("x3") = d; register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}
void landing(u64 a, u64 b, u64 c, u64 d) { sys(93, (a | b | c | d) == 0 ? 42 : 1, 0, 0, 0, 0, 0); }
void _start(void) {
  unsigned char* page = (unsigned char*)sys(222, 0, 1 << 20, 7, 0x22, -1, 0);
  for (int i = 0; i < 80; ++i) page[i] = ((const unsigned char*)code)[i];
  u64 base = (u64)page + 0x50;
  *(volatile u64*)(page + 0x48) = base;
  u64 mpidr;
  __asm__ volatile("mrs %0, mpidr_el1" : "=r"(mpidr));
  *(volatile u64*)(base + 8 * (mpidr & 0xffff)) = (u64)&landing;
  __asm__ volatile("mov x0, #0x11\n mov x1, #0x22\n mov x2, #0x33\n mov x3, #0x44\n br %0" :: "r"(page)
                   : "x0", "x1", "x2", "x3");
}
)";
  const std::string base = "/tmp/parking-run-" + std::to_string(getpid());
  FILE* source = fopen((base + ".c").c_str(), "w");
  ASSERT_NE(source, nullptr);
  fputs(program.c_str(), source);
  fclose(source);
  const std::string build = "clang-14 --target=aarch64-linux-gnu -ffreestanding -nostdlib -static "
                            "-fuse-ld=/usr/bin/ld.lld-14 -O1 " + base + ".c -o " + base;
  const int built = system(build.c_str());
  const int ran = built == 0 ? system(("timeout 20 qemu-aarch64 " + base).c_str()) : -1;
  remove((base + ".c").c_str());
  remove(base.c_str());
  ASSERT_EQ(built, 0) << build;
  ASSERT_TRUE(WIFEXITED(ran)) << "status " << ran;
  EXPECT_EQ(WEXITSTATUS(ran), 42) << "1: x0-x3 not zero at the mailbox's address; 124: the code never left its loop";
}

}  // namespace
