// Android boot images made by mkbootimg on a partition of a host disk, loaded through the loader table:
// the kernel where the image asks, the ramdisk and the tree copied out and published, the command line
// assembled or skipped against the boot option, and nothing left behind by any failure. Also the boot
// options themselves: the scan, the parse and the comparison of paths.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BootLoad/BootImage.h"
#include "BootLoad/BootOption.h"
#include "BootLoad/Loaders.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Tests/BootLoad/BootImageFixture.h"
#include "Tests/BootLoad/LoaderFixture.h"
#include "Tests/Support/SerialCapture.h"
#include "Uefi/DeviceTree.h"
#include "Uefi/SystemTable.h"

namespace bootload_test {
namespace {

using namespace bootimage_test;

constexpr UINT32 VariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT64 KernelAddress = 0x40080000;
constexpr UINT32 OwnSize = 0x6000;

std::string Narrow(const CHAR16* text) {
  std::string narrow;
  for (; *text != 0; ++text) narrow.push_back(static_cast<char>(*text));
  return narrow;
}

class BootImageTest : public LoaderTest {
 protected:
  void TearDown() override {
    SetBootImageSink(nullptr);
    LoaderTest::TearDown();
  }

  // The image on the disk's first partition, and Boot0000 naming it (in short form when asked) with
  // optionalData (none when nullptr).
  void Prepare(const std::vector<UINT8>& image, const std::u16string* optionalData, bool shortForm = false) {
    const std::string file = folder_.string() + "/disk.img";
    WriteBytes(file, DiskWith(image));
    host::Disk& disk = storage_->AddDisk(file, VendorPath(DiskGuid));
    ASSERT_EQ(disk.Partitions().size(), 1u);
    const std::vector<UINT8> partition = NodePath(disk.Partitions()[0].Node);
    path_ = Joined({VendorPath(DiskGuid), partition, OffsetRange(image.size())});
    SetOption(0, LoadOption(shortForm ? Joined({partition, OffsetRange(image.size())}) : path_, optionalData));
  }
  void SetOption(UINT16 number, const std::vector<UINT8>& option) {
    char16_t name[9];
    const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text = u"Boot";
    for (int shift = 12; shift >= 0; shift -= 4) text.push_back(digits[(number >> shift) & 0xF]);
    std::memcpy(name, text.c_str(), sizeof(name));
    ASSERT_EQ(Host().Variables().SetVariable(reinterpret_cast<CHAR16*>(name), &gEfiGlobalVariableGuid,
                                             VariableAttributes, option.size(), option.data()),
              EFI_SUCCESS);
  }
  void SetSerial(const std::u16string& serial, bool terminated = true) {
    const UINTN size = (serial.size() + (terminated ? 1 : 0)) * sizeof(char16_t);
    ASSERT_EQ(Host().Variables().SetVariable(u"SerialNo", &gSerialNumberVariableGuid, VariableAttributes, size,
                                             serial.c_str()),
              EFI_SUCCESS);
  }

  // Loads the image as Kernboot asks for a kernel; on success the kernel's pages and the sink are the
  // test's to release (Release).
  EFI_STATUS LoadImage() {
    sink_ = {};
    SetBootImageSink(&sink_);
    address_ = KernelAddress;
    size_ = 0;
    EFI_STATUS status = LoadFileByDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path_.data()),
                                             AllocateAddress, &address_, &size_);
    SetBootImageSink(nullptr);
    return status;
  }
  void Release() {
    EXPECT_EQ(BootServices()->FreePages(address_, LoaderPageCount(size_)), EFI_SUCCESS);
    ReleaseBootImage(&sink_);
  }
  UINT64 FreePages() { return Host().Memory().PagesOfType(EfiConventionalMemory); }
  const UINT8* At(EFI_PHYSICAL_ADDRESS address) { return reinterpret_cast<const UINT8*>(static_cast<UINTN>(address)); }

  std::vector<UINT8> path_;
  BOOT_IMAGE_SINK sink_ = {};
  EFI_PHYSICAL_ADDRESS address_ = 0;
  UINTN size_ = 0;
};

TEST_F(BootImageTest, MkbootimgImageGivesItsKernelRamdiskTreeAndCommandLine) {
  const std::vector<UINT8> tree = AppendedTree();
  const std::vector<UINT8> kernel = KernelWithTree(OwnSize, 0x80000, tree);
  const std::vector<UINT8> ramdisk = Pattern(0x2345, 9);
  const std::vector<UINT8> image = Mkbootimg(folder_.string(), kernel, ramdisk, "console=ttyAMA0 quiet");
  // mkbootimg's layout: the kernel at byte 2048, the ramdisk at the next page after it.
  ASSERT_EQ(std::memcmp(image.data() + 2048, kernel.data(), kernel.size()), 0);
  Prepare(image, nullptr);
  SetSerial(u"0123456789ABCDEF");
  VOID* firmwareTree = reinterpret_cast<VOID*>(0x1000);
  ASSERT_EQ(BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&gFdtTableGuid), firmwareTree), EFI_SUCCESS);
  const UINT64 free = FreePages();
  ASSERT_EQ(LoadImage(), EFI_SUCCESS);
  EXPECT_EQ(address_, KernelAddress);
  ASSERT_EQ(size_, kernel.size());
  EXPECT_EQ(std::memcmp(At(address_), kernel.data(), kernel.size()), 0);
  ASSERT_TRUE(sink_.Filled);
  ASSERT_EQ(sink_.RamdiskSize, ramdisk.size());
  EXPECT_LT(sink_.RamdiskAddress + sink_.RamdiskSize, 0x100000000ULL);
  EXPECT_EQ(std::memcmp(At(sink_.RamdiskAddress), ramdisk.data(), ramdisk.size()), 0);
  // The tree is a copy of its own, outside the kernel's pages, and the configuration table names it.
  EXPECT_EQ(ConfigurationTableGet(&gFdtTableGuid), At(sink_.TreeAddress));
  EXPECT_TRUE(sink_.TreeAddress >= address_ + size_ || sink_.TreeAddress + sink_.TreeSize <= address_);
  ASSERT_EQ(sink_.TreeSize, tree.size());
  EXPECT_EQ(std::memcmp(At(sink_.TreeAddress), tree.data(), tree.size()), 0);
  EXPECT_EQ(sink_.ReplacedTree, firmwareTree);
  ASSERT_TRUE(sink_.HasCommandLine);
  char expected[160];
  snprintf(expected, sizeof(expected), "console=ttyAMA0 quiet initrd=0x%llX,0x%zX androidboot.serialno=0123456789ABCDEF",
           static_cast<unsigned long long>(sink_.RamdiskAddress), ramdisk.size());
  EXPECT_EQ(Narrow(sink_.CommandLine), expected) << "a 16-character serial number keeps all 16";
  Release();
  EXPECT_EQ(ConfigurationTableGet(&gFdtTableGuid), firmwareTree) << "released, the firmware's tree is back";
  EXPECT_EQ(FreePages(), free) << "the partition's buffer went back after the load";
}

// A signed kernel (Debian's as shipped) carries its certificate table at its own size: the appended tree
// is found past the table.
TEST_F(BootImageTest, SignedKernelsTreeIsFoundPastItsCertificateTable) {
  const std::vector<UINT8> tree = AppendedTree();
  const std::u16string same = u"q";
  Prepare(Mkbootimg(folder_.string(), SignedKernelWithTree(OwnSize, 0x5C0, tree), {}, "q"), &same);
  ASSERT_EQ(LoadImage(), EFI_SUCCESS);
  ASSERT_EQ(sink_.TreeSize, tree.size());
  EXPECT_EQ(std::memcmp(At(sink_.TreeAddress), tree.data(), tree.size()), 0);
  Release();
}

// The header's command line against the boot option's optional data, and the serial number.
TEST_F(BootImageTest, CommandLineIsAssembledOnlyWhenItDiffersFromTheOptionsData) {
  const std::string long512(512, 'x');
  struct CASE {
    const char* Name;
    std::string Cmdline;
    bool HasOptionalData;
    std::u16string OptionalData;
    bool HasSerial;
    std::u16string Serial;
    bool SerialTerminated;
    EFI_STATUS Status;
    const char* Line;  // nullptr: none assembled; else its start and its end after the initrd argument
    const char* Ending;
  } cases[] = {
      {"equal: no assembly, no serial needed", "quiet", true, u"quiet", false, u"", true, EFI_SUCCESS, nullptr, ""},
      {"equal within the data's length (no terminator stored)", "a b", true, u"a b", false, u"", true, EFI_SUCCESS,
       nullptr, ""},
      {"no optional data and an empty line are equal", "", false, u"", false, u"", true, EFI_SUCCESS, nullptr, ""},
      {"512 characters without a terminator, equal", long512, true, std::u16string(512, u'x'), false, u"", true,
       EFI_SUCCESS, nullptr, ""},
      {"the data a prefix of the line differs", "quiet loud", true, u"quiet", true, u"S1", true, EFI_SUCCESS,
       "quiet loud initrd=0x", " androidboot.serialno=S1"},
      {"differs, no serial number", "quiet", true, u"loud", false, u"", true, EFI_NOT_FOUND, nullptr, ""},
      {"16 characters without a terminator", "quiet", false, u"", true, u"ABCDEFGHIJKLMNOP", false, EFI_SUCCESS,
       "quiet initrd=0x", " androidboot.serialno=ABCDEFGHIJKLMNOP"},
      {"17 characters", "quiet", false, u"", true, u"ABCDEFGHIJKLMNOPQ", false, EFI_BUFFER_TOO_SMALL, nullptr, ""},
      {"a serial number that would add an argument", "quiet", false, u"", true, u"A root=x", true, EFI_SUCCESS,
       "quiet initrd=0x", " androidboot.serialno=A_root=x"},
      {"512 characters that differ do not fit the 255 of the line", long512, false, u"", true, u"S", true,
       EFI_BUFFER_TOO_SMALL, nullptr, ""},
      // 250 characters fit alone, not with the arguments: the serial number is read before that counts.
      {"fits alone, not with the arguments", std::string(250, 'y'), false, u"", true, u"S", true,
       EFI_BUFFER_TOO_SMALL, nullptr, ""},
      {"fits alone, not with the arguments, no serial number", std::string(250, 'y'), false, u"", false, u"", true,
       EFI_NOT_FOUND, nullptr, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    const std::vector<UINT8> kernel = KernelWithTree(OwnSize, 0x80000, AppendedTree());
    std::vector<UINT8> image = Mkbootimg(folder_.string(), kernel, Pattern(100, 3), c.Cmdline);
    // The field holds 512 characters with no terminator; what follows it is the image id, not text.
    if (c.Cmdline.size() == 512) ASSERT_NE(image[64 + 511], 0);
    Prepare(image, c.HasOptionalData ? &c.OptionalData : nullptr);
    if (c.HasSerial) SetSerial(c.Serial, c.SerialTerminated);
    const UINT64 free = FreePages();
    EXPECT_EQ(LoadImage(), c.Status);
    if (EFI_ERROR(c.Status)) {
      EXPECT_FALSE(sink_.Filled);
      EXPECT_EQ(FreePages(), free);
      EXPECT_EQ(ConfigurationTableGet(&gFdtTableGuid), nullptr);
      continue;
    }
    EXPECT_EQ(sink_.HasCommandLine, c.Line != nullptr);
    if (c.Line != nullptr) {
      const std::string line = Narrow(sink_.CommandLine);
      EXPECT_EQ(line.rfind(c.Line, 0), 0u) << line;
      EXPECT_TRUE(line.size() > strlen(c.Ending) && line.compare(line.size() - strlen(c.Ending), std::string::npos,
                                                                  c.Ending) == 0)
          << line;
    }
    Release();
    EXPECT_EQ(FreePages(), free);
  }
}

// The ramdisk starts at the first page boundary at or past the kernel's end: right after a kernel of whole
// pages, a page later for one byte more.
TEST_F(BootImageTest, RamdiskStartsAtThePageBoundaryAfterTheKernel) {
  const std::vector<UINT8> tree = AppendedTree();
  const std::vector<UINT8> ramdisk = Pattern(0x1800, 6);
  const std::u16string same = u"q";
  for (UINTN extra : {0, 1}) {
    SCOPED_TRACE("kernel of whole pages plus " + std::to_string(extra));
    TearDown();
    SetUp();
    std::vector<UINT8> kernel = KernelWithTree(static_cast<UINT32>(0x7000 - tree.size()), 0x80000, tree);
    kernel.resize(kernel.size() + extra, 0xEE);
    const std::vector<UINT8> image = Mkbootimg(folder_.string(), kernel, ramdisk, "q");
    ASSERT_EQ(std::memcmp(image.data() + 2048 + 0x7000 + extra * 2048, ramdisk.data(), ramdisk.size()), 0);
    Prepare(image, &same);
    ASSERT_EQ(LoadImage(), EFI_SUCCESS);
    ASSERT_EQ(sink_.RamdiskSize, ramdisk.size());
    EXPECT_EQ(std::memcmp(At(sink_.RamdiskAddress), ramdisk.data(), ramdisk.size()), 0);
    Release();
  }
}

// No ramdisk: nothing is read past the kernel (the partition may end inside its last page), no ramdisk
// pages are taken, and the initrd argument shows the header's own values.
TEST_F(BootImageTest, ImageWithoutRamdiskMayEndInsideTheKernelsLastPage) {
  const std::vector<UINT8> kernel = KernelWithTree(OwnSize, 0x80000, AppendedTree());
  std::vector<UINT8> image = Mkbootimg(folder_.string(), kernel, {}, "quiet");
  ASSERT_GT(kernel.size() % 2048, 0u);
  ASSERT_LE(kernel.size() % 2048, 1536u) << "the partition's last block must end before the kernel's page does";
  image.resize(2048 + kernel.size());
  UINT32 ramdiskAddress = 0;
  std::memcpy(&ramdiskAddress, image.data() + 20, 4);
  Prepare(image, nullptr);
  SetSerial(u"S");
  const UINT64 free = FreePages();
  ASSERT_EQ(LoadImage(), EFI_SUCCESS);
  EXPECT_EQ(sink_.RamdiskSize, 0u);
  EXPECT_EQ(FreePages(), free - LoaderPageCount(kernel.size()) - LoaderPageCount(sink_.TreeSize));
  char expected[80];
  snprintf(expected, sizeof(expected), "quiet initrd=0x%X,0x0 androidboot.serialno=S", ramdiskAddress);
  EXPECT_EQ(Narrow(sink_.CommandLine), expected);
  Release();
}

// A boot option stored in short form (from the hard-drive node) names the full path it expands to.
TEST_F(BootImageTest, ShortFormOptionNamesTheFullPath) {
  const std::u16string same = u"quiet";
  Prepare(Mkbootimg(folder_.string(), KernelWithTree(OwnSize, 0x80000, AppendedTree()), {}, "quiet"), &same, true);
  ASSERT_EQ(LoadImage(), EFI_SUCCESS);
  EXPECT_FALSE(sink_.HasCommandLine) << "the short-form option's data was compared";
  EXPECT_EQ(sink_.RamdiskSize, 0u);
  Release();
}

// Damaged images and paths: each refused with its status, nothing allocated, the table untouched.
TEST_F(BootImageTest, DamagedImagesAndPathsAreRefusedAndLeaveNothing) {
  const std::vector<UINT8> tree = AppendedTree();
  const std::vector<UINT8> good = Mkbootimg(folder_.string(), KernelWithTree(OwnSize, 0x80000, tree), Pattern(300, 1), "q");
  auto patched = [&](size_t offset, std::vector<UINT8> bytes) {
    std::vector<UINT8> image = good;
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
    return image;
  };
  auto le32 = [](UINT32 value) {
    return std::vector<UINT8>{static_cast<UINT8>(value), static_cast<UINT8>(value >> 8), static_cast<UINT8>(value >> 16),
                              static_cast<UINT8>(value >> 24)};
  };
  struct CASE {
    const char* Name;
    std::vector<UINT8> Image;
    EFI_STATUS Status;
  } cases[] = {
      {"wrong magic", patched(0, {'A', 'N', 'D', 'R', 'O', 'I', 'D', '?'}), EFI_INVALID_PARAMETER},
      {"kernel size 0", patched(8, le32(0)), EFI_NOT_FOUND},
      {"page size not a power of two", patched(36, le32(3000)), EFI_INVALID_PARAMETER},
      {"page size 0", patched(36, le32(0)), EFI_INVALID_PARAMETER},
      {"kernel past the partition", patched(8, le32(0x7FFFFFFF)), EFI_INVALID_PARAMETER},
      {"ramdisk past the partition", patched(16, le32(0xFFFFFFFF)), EFI_INVALID_PARAMETER},
      {"kernel address inside a page", patched(12, le32(0x40080010)), EFI_INVALID_PARAMETER},
      {"own size past the kernel", patched(2048 + 0x130, le32(0x7FFFFFFF)), EFI_NOT_FOUND},
      {"own size wrapping to 0: no tree at the kernel's start", patched(2048 + 0x130, le32(0xFFFFF000)),
       EFI_INVALID_PARAMETER},
      {"no tree after the own size", patched(2048 + OwnSize, {0, 0, 0, 0}), EFI_INVALID_PARAMETER},
      {"tree longer than the kernel", patched(2048 + OwnSize + 4, {0x7F, 0, 0, 0}), EFI_INVALID_PARAMETER},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    Prepare(c.Image, nullptr);
    SetSerial(u"S");
    const UINT64 free = FreePages();
    EXPECT_EQ(LoadImage(), c.Status);
    EXPECT_FALSE(sink_.Filled);
    EXPECT_EQ(FreePages(), free);
    EXPECT_EQ(ConfigurationTableGet(&gFdtTableGuid), nullptr);
  }
  // The kernel's address taken by someone else.
  TearDown();
  SetUp();
  Prepare(good, nullptr);
  SetSerial(u"S");
  EFI_PHYSICAL_ADDRESS taken = KernelAddress + 0x1000;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &taken), EFI_SUCCESS);
  const UINT64 free = FreePages();
  EXPECT_EQ(LoadImage(), EFI_NOT_FOUND);
  EXPECT_EQ(FreePages(), free);
  // No boot option names the path: the scan's status.
  TearDown();
  SetUp();
  Prepare(good, nullptr);
  ASSERT_EQ(Host().Variables().SetVariable(u"Boot0000", &gEfiGlobalVariableGuid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(LoadImage(), EFI_NOT_FOUND);
}

// The node before the offset range must be a hard-drive node, and its block count a size: the row is
// called as the table would call it, with the partition's handle.
TEST_F(BootImageTest, PartitionNodeIsCheckedBeforeItsFieldsAreRead) {
  const std::vector<UINT8> image = Mkbootimg(folder_.string(), KernelWithTree(OwnSize, 0x80000, AppendedTree()), {}, "q");
  const std::string file = folder_.string() + "/disk.img";
  WriteBytes(file, DiskWith(image));
  host::Disk& disk = storage_->AddDisk(file, VendorPath(DiskGuid));
  ASSERT_EQ(disk.Partitions().size(), 1u);
  HARDDRIVE_DEVICE_PATH huge = disk.Partitions()[0].Node;
  huge.PartitionSize = 0x0080000000000001ULL;
  struct CASE {
    const char* Name;
    std::vector<UINT8> Path;
    EFI_STATUS Status;
  } cases[] = {
      {"a vendor node before the offset range", Joined({VendorPath(DiskGuid), VendorPath(OtherGuid), OffsetRange(16)}),
       EFI_INVALID_PARAMETER},
      {"the offset range first", OffsetRange(16), EFI_INVALID_PARAMETER},
      {"a block count whose bytes overflow", Joined({VendorPath(DiskGuid), NodePath(huge), OffsetRange(16)}),
       EFI_BUFFER_TOO_SMALL},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    SetOption(0, LoadOption(c.Path, nullptr));
    const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(c.Path.data());
    const EFI_DEVICE_PATH_PROTOCOL* remaining = path;
    while (!(remaining->Type == MEDIA_DEVICE_PATH && remaining->SubType == MEDIA_RELATIVE_OFFSET_RANGE_DP)) {
      remaining = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(remaining) +
                                                                     (remaining->Length[0] | remaining->Length[1] << 8));
    }
    const UINT64 free = FreePages();
    EFI_PHYSICAL_ADDRESS address = 0;
    UINTN size = 0;
    EXPECT_EQ(BootImageLoaderLoad(path, disk.Partitions()[0].Handle, remaining, AllocateAnyPages, &address, &size),
              c.Status);
    EXPECT_EQ(FreePages(), free);
  }
}

// Every allocation and every read of a good load failing in turn: the load fails, nothing stays.
TEST_F(BootImageTest, EachAllocationOrReadFailureLeavesNothing) {
  const std::vector<UINT8> image =
      Mkbootimg(folder_.string(), KernelWithTree(OwnSize, 0x80000, AppendedTree()), Pattern(5000, 2), "a");
  Prepare(image, nullptr);
  SetSerial(u"S");
  SweepRefusals([&](REFUSAL& refusal) {
    const UINT64 free = FreePages();
    EFI_STATUS status = EFI_SUCCESS;
    if (!refusal.During([&] { status = LoadImage(); })) {
      EXPECT_EQ(status, EFI_SUCCESS);
      Release();
      return;
    }
    EXPECT_TRUE(EFI_ERROR(status));
    EXPECT_EQ(FreePages(), free);
    EXPECT_EQ(ConfigurationTableGet(&gFdtTableGuid), nullptr);
    EXPECT_TRUE(Host().Memory().LeakReport().empty()) << Host().Memory().LeakReport();
  });
  // The first pages the load asks for hold the partition: without them, EFI_BUFFER_TOO_SMALL.
  EFI_STATUS status = EFI_SUCCESS;
  ASSERT_TRUE(FailAllocationDuring(1, [&] { status = LoadImage(); }, host::ALLOCATION_PAGES));
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  support_test::SerialCapture serial;
  storage_->FailRead(1);
  const UINT64 free = FreePages();
  EXPECT_EQ(LoadImage(), EFI_DEVICE_ERROR);
  EXPECT_EQ(FreePages(), free);
  EXPECT_NE(serial.Text().find("Failed to read blocks: Device Error\r\n"), std::string::npos) << serial.Text();
}

// Each firmware call of the load refused in turn (the block I/O's opening, the variables of the option
// and the serial number, the tree's publication): the load fails with that status and leaves nothing. An
// option's size query answered with success and no data ends the scan as an option that does not parse.
EFI_OPEN_PROTOCOL gRealOpenProtocol = nullptr;
EFI_GET_VARIABLE gRealGetVariable = nullptr;
EFI_INSTALL_CONFIGURATION_TABLE gRealInstallConfigurationTable = nullptr;
const char16_t* gRefusedVariable = nullptr;
UINT32 gRefusedRead = 0;  // which read of the variable is refused: 0 for every one
UINT32 gVariableReads = 0;

EFI_STATUS EFIAPI RefuseBlockIo(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface, EFI_HANDLE agent,
                                EFI_HANDLE controller, UINT32 attributes) {
  if (*protocol == gEfiBlockIoProtocolGuid) return EFI_ACCESS_DENIED;
  return gRealOpenProtocol(handle, protocol, interface, agent, controller, attributes);
}
EFI_STATUS EFIAPI RefuseVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size, VOID* data) {
  if (std::u16string(reinterpret_cast<const char16_t*>(name)) == gRefusedVariable &&
      (++gVariableReads == gRefusedRead || gRefusedRead == 0)) {
    return EFI_DEVICE_ERROR;
  }
  return gRealGetVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI RefuseTable(const EFI_GUID*, VOID*) { return EFI_OUT_OF_RESOURCES; }
// A firmware that answers Boot0000's size query with success and no size.
EFI_STATUS EFIAPI EmptyOption(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size, VOID* data) {
  if (std::u16string(reinterpret_cast<const char16_t*>(name)) == u"Boot0000") {
    *size = 0;
    return EFI_SUCCESS;
  }
  return gRealGetVariable(name, guid, attributes, size, data);
}

TEST_F(BootImageTest, EachRefusedFirmwareCallFailsTheLoadAndLeavesNothing) {
  Prepare(Mkbootimg(folder_.string(), KernelWithTree(OwnSize, 0x80000, AppendedTree()), Pattern(700, 4), "x"),
          nullptr);
  SetSerial(u"S");
  gRealOpenProtocol = BootServices()->OpenProtocol;
  gRealGetVariable = RuntimeServices()->GetVariable;
  gRealInstallConfigurationTable = BootServices()->InstallConfigurationTable;
  struct CASE {
    const char* Name;
    std::function<void()> Refuse;
    EFI_STATUS Status;
    const char* Report;  // on the debug output, when there is one
  } cases[] = {
      {"block I/O", [&] { BootServices()->OpenProtocol = RefuseBlockIo; }, EFI_ACCESS_DENIED,
       "Can't open BlockIo protocol, Status:Access Denied\r\n"},
      {"Boot0000", [&] { gRefusedVariable = u"Boot0000", RuntimeServices()->GetVariable = RefuseVariable; },
       EFI_DEVICE_ERROR, nullptr},
      {"Boot0000's second read, after its size",
       [&] { gRefusedVariable = u"Boot0000", gRefusedRead = 2, RuntimeServices()->GetVariable = RefuseVariable; },
       EFI_INVALID_PARAMETER, nullptr},
      {"SerialNo", [&] { gRefusedVariable = u"SerialNo", RuntimeServices()->GetVariable = RefuseVariable; },
       EFI_DEVICE_ERROR, nullptr},
      {"the tree's table", [&] { BootServices()->InstallConfigurationTable = RefuseTable; }, EFI_OUT_OF_RESOURCES, nullptr},
      {"Boot0000 answered with no data", [&] { RuntimeServices()->GetVariable = EmptyOption; }, EFI_INVALID_PARAMETER, nullptr},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    const UINT64 free = FreePages();
    gRefusedRead = 0;
    gVariableReads = 0;
    support_test::SerialCapture serial;
    c.Refuse();
    EFI_STATUS status = LoadImage();
    BootServices()->OpenProtocol = gRealOpenProtocol;
    RuntimeServices()->GetVariable = gRealGetVariable;
    BootServices()->InstallConfigurationTable = gRealInstallConfigurationTable;
    EXPECT_EQ(status, c.Status);
    EXPECT_FALSE(sink_.Filled);
    EXPECT_EQ(FreePages(), free);
    EXPECT_EQ(ConfigurationTableGet(&gFdtTableGuid), nullptr);
    EXPECT_TRUE(Host().Memory().LeakReport().empty()) << Host().Memory().LeakReport();
    if (c.Report != nullptr) EXPECT_NE(serial.Text().find(c.Report), std::string::npos) << serial.Text();
  }
}

// Part of the scan: Boot0000 and Boot0001 read in turn, the scan ends at the first missing number, and the
// entries read on the way are released (the fixture fails a test that ends with live pool memory).
TEST_F(BootImageTest, BootOptionScanStopsAtTheFirstMissingNumber) {
  const std::vector<UINT8> wanted = Joined({VendorPath(DiskGuid), OffsetRange(100)});
  const std::vector<UINT8> other = Joined({VendorPath(OtherGuid), OffsetRange(100)});
  SetOption(0, LoadOption(other, nullptr));
  SetOption(1, LoadOption(wanted, nullptr));
  BOOT_OPTION_ENTRY* entry = nullptr;
  ASSERT_EQ(FindBootOptionForPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(wanted.data()), &entry), EFI_SUCCESS);
  EXPECT_EQ(entry->OptionNumber, 1);
  EXPECT_EQ(entry->OptionalData, nullptr);
  EXPECT_EQ(entry->OptionalDataLength, 0u);
  FreeBootOption(entry);
  ASSERT_EQ(Host().Variables().SetVariable(u"Boot0001", &gEfiGlobalVariableGuid, 0, 0, nullptr), EFI_SUCCESS);
  SetOption(2, LoadOption(wanted, nullptr));
  entry = nullptr;
  EXPECT_EQ(FindBootOptionForPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(wanted.data()), &entry),
            EFI_NOT_FOUND);
  EXPECT_EQ(entry, nullptr);
}

TEST_F(BootImageTest, BootOptionDataIsParsedWithinItsSize) {
  const std::vector<UINT8> path = Joined({VendorPath(DiskGuid), OffsetRange(100)});
  const std::u16string data = u"abc";
  std::vector<UINT8> withData = LoadOption(path, &data);
  std::vector<UINT8> noTerminator(withData.begin(), withData.begin() + 6 + 8);  // "Andr", no terminator
  std::vector<UINT8> pathPastEnd = LoadOption(path, nullptr);
  pathPastEnd.pop_back();
  std::vector<UINT8> badPath = LoadOption(path, nullptr);
  badPath[badPath.size() - 2] = 8;  // the end node's length
  struct CASE {
    const char* Name;
    std::vector<UINT8> Data;
    EFI_STATUS Status;
    UINTN OptionalDataLength;
  } cases[] = {
      {"with optional data", withData, EFI_SUCCESS, 6},
      {"11 bytes", std::vector<UINT8>(withData.begin(), withData.begin() + 11), EFI_BAD_BUFFER_SIZE, 0},
      {"description without its terminator", noTerminator, EFI_INVALID_PARAMETER, 0},
      {"file path list past the data", pathPastEnd, EFI_INVALID_PARAMETER, 0},
      {"file path list that is no path", badPath, EFI_INVALID_PARAMETER, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    BOOT_OPTION_ENTRY* entry = nullptr;
    EXPECT_EQ(ParseBootOption(c.Data.data(), c.Data.size(), &entry), c.Status);
    if (EFI_ERROR(c.Status)) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    EXPECT_EQ(entry->OptionalDataLength, c.OptionalDataLength);
    EXPECT_EQ(std::memcmp(entry->OptionalData, data.data(), 6), 0);
    EXPECT_EQ(entry->Attributes, 1u);
    PoolFree(entry);
  }
  BOOT_OPTION_ENTRY* entry = nullptr;
  EXPECT_EQ(ParseBootOption(nullptr, 20, &entry), EFI_INVALID_PARAMETER);
}

TEST_F(BootImageTest, PathsDifferingAfterTheFirstInstanceAreUnequal) {
  const std::vector<UINT8> first = VendorPath(DiskGuid);
  std::vector<UINT8> twoA = first, twoB = first;
  // Two instances: the first's end becomes an end-of-instance node, then a second instance.
  twoA[twoA.size() - 3] = 0x01;
  twoB[twoB.size() - 3] = 0x01;
  std::vector<UINT8> secondA = VendorPath(OtherGuid), secondB = VendorPath(VolumeGuid);
  twoA.insert(twoA.end(), secondA.begin(), secondA.end());
  twoB.insert(twoB.end(), secondB.begin(), secondB.end());
  auto* a = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(twoA.data());
  auto* b = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(twoB.data());
  EXPECT_TRUE(DevicePathsEqual(a, a));
  EXPECT_FALSE(DevicePathsEqual(a, b));
}

}  // namespace
}  // namespace bootload_test
