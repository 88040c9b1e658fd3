// Fuzzes the Android boot-image row over fuzz-built partitions: the header, the kernel's own-size words,
// the appended tree's header and the layout are outside input, and so are the boot option's optional data
// and the "SerialNo" variable the command line is assembled from. After a load: the kernel's bytes are the
// image's at the address it asked for, the ramdisk lies below 4 GiB, the tree is a copy of its own that
// the device-tree table names and the command line is terminated within its buffer (its initrd argument
// inside it); after the release, or after a failed load, every page is back, no pool memory is left and
// the table is the firmware's again.
//
// Input: byte 0 bit 0 sets "SerialNo" to bytes 2..(2 + byte 1 % 40), bit 1 gives the boot option the
// optional data of bytes 42..(42 + byte 41 % 22); bit 2 fails the page allocation byte 64 names; the rest,
// from byte 65, is the partition.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BootLoad/BootImage.h"
#include "BootLoad/BootOption.h"
#include "Fuzz/FuzzPlatform.h"
#include "Support/Memory.h"
#include "Uefi/DeviceTree.h"
#include "Uefi/SystemTable.h"

namespace {

constexpr size_t ControlBytes = 65;
constexpr size_t MaximumImage = 1 << 20;
constexpr uint32_t Attributes = 7;

void Check(bool condition, const char* what) {
  if (!condition) fuzz::FuzzPlatform::Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < ControlBytes || size - ControlBytes > MaximumImage) return 0;
  fuzz::FuzzPlatform& platform = fuzz::Platform();
  host::Platform& host = platform.Host();
  EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
  const uint8_t flags = data[0];
  if ((flags & 1) != 0) {
    host.Variables().SetVariable(u"SerialNo", &gSerialNumberVariableGuid, Attributes, data[1] % 40, data + 2);
  } else {
    host.Variables().SetVariable(u"SerialNo", &gSerialNumberVariableGuid, 0, 0, nullptr);
  }
  // The option as the loader would have found it: a path, then the optional data.
  std::vector<uint8_t> option = {1, 0, 0, 0, 4, 0, 'A', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  if ((flags & 2) != 0) option.insert(option.end(), data + 42, data + 42 + data[41] % 22);
  BOOT_OPTION_ENTRY* entry = nullptr;
  Check(!EFI_ERROR(ParseBootOption(option.data(), option.size(), &entry)), "the fuzzer's own option was refused");
  std::vector<uint8_t> image(data + ControlBytes, data + size);

  const size_t livePool = platform.LivePool();
  const uint64_t freePages = host.Memory().PagesOfType(EfiConventionalMemory);
  VOID* firmwareTree = reinterpret_cast<VOID*>(0x3000);
  bs->InstallConfigurationTable(const_cast<EFI_GUID*>(&gFdtTableGuid), firmwareTree);
  BOOT_IMAGE_SINK sink = {};
  SetBootImageSink(&sink);
  if ((flags & 4) != 0) host.Memory().FailAllocation(data[64] % 4 + 1, host::ALLOCATION_PAGES);
  EFI_PHYSICAL_ADDRESS address = 0;
  UINTN kernelSize = 0;
  std::vector<uint8_t> original = image;
  EFI_STATUS status = ParseBootImage(image.size(), image.data(), entry, &address, &kernelSize);
  host.ClearAllocationFailures();
  SetBootImageSink(nullptr);
  if (!EFI_ERROR(status)) {
    BOOT_IMG_HDR header;
    std::memcpy(&header, original.data(), sizeof(header));
    Check(address == header.KernelAddress && kernelSize == header.KernelSize, "the kernel is not where it asked");
    Check(std::memcmp(reinterpret_cast<const void*>(address), original.data() + header.PageSize, kernelSize) == 0,
          "the kernel's bytes are not the image's");
    Check(sink.Filled, "the sink was not filled");
    Check(sink.RamdiskSize == header.RamdiskSize, "the ramdisk's size is not the header's");
    Check(sink.RamdiskSize == 0 || sink.RamdiskAddress + sink.RamdiskSize <= 0x100000000ULL, "the ramdisk is above 4 GiB");
    Check(ConfigurationTableGet(&gFdtTableGuid) == reinterpret_cast<VOID*>(sink.TreeAddress), "the table is not the copy");
    Check(sink.TreeAddress >= address + kernelSize || sink.TreeAddress + sink.TreeSize <= address,
          "the tree lies in the kernel's pages");
    Check(sink.ReplacedTree == firmwareTree, "the replaced table is not the firmware's");
    bool terminated = false;
    for (CHAR16 character : sink.CommandLine) terminated = terminated || character == 0;
    Check(terminated, "the command line has no terminator");
    UINTN length = 0;
    while (terminated && sink.CommandLine[length] != 0) ++length;
    Check(!sink.HasCommandLine || sink.InitrdArgument + sink.InitrdArgumentLength <= length,
          "the initrd argument lies past the command line");
    bs->FreePages(address, (kernelSize + 4095) / 4096);
    ReleaseBootImage(&sink);
  } else {
    Check(!sink.Filled, "a failed load filled the sink");
  }
  Check(ConfigurationTableGet(&gFdtTableGuid) == firmwareTree, "the firmware's table was not put back");
  bs->InstallConfigurationTable(const_cast<EFI_GUID*>(&gFdtTableGuid), nullptr);
  Check(host.Memory().PagesOfType(EfiConventionalMemory) == freePages, "pages are left allocated");
  PoolFree(entry);
  platform.CheckClean(livePool - 1);
  return 0;
}
