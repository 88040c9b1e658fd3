// Fuzzes PrepareDeviceTree over arbitrary trees (libfdt checks them first, as the preparation does), with
// a command line, an initrd, processor tables and an allocation failure: no crash, nothing written outside
// the given tree's buffer or into the given tree, a result that libfdt accepts and that says what was
// asked, and no page or pool block left behind.
//
// Input: byte 0 bit 0 a command line, bit 1 an initrd, bit 2 a processor table, bit 3 the loader owns the
// tree, bits 4-7 the number of cores; byte 1 the allocation to fail (0: none); the rest is the tree as
// loaded (its size is the loaded size).
#include <libfdt.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Fuzz/FuzzPlatform.h"
#include "Kernboot/SecondaryCores.h"
#include "Kernboot/DeviceTree.h"
#include "Platform/Host/HobBuilder.h"

namespace {

constexpr UINT64 RamBase = 0x40000000;
constexpr UINT64 RamSize = 0x10000000;
constexpr UINT8 Canary = 0xA5;
constexpr char CommandLine[] = "console=ttyAMA0 root=/dev/vda";

MP_CORE_TABLE mCoreTable = {};
MP_CORE_ENTRY mCores[16] = {};

fuzz::FuzzPlatform& Start() {
  static fuzz::FuzzPlatform& platform = []() -> fuzz::FuzzPlatform& {
    fuzz::FuzzPlatform& made = fuzz::Platform();
    host::HobListBuilder().Resource(EFI_RESOURCE_SYSTEM_MEMORY, RamBase, RamSize).Install(made.Host());
    // A reserved page, so that reserve entries are written.
    EFI_PHYSICAL_ADDRESS reserved = RamBase + 0x100000;
    if (EFI_ERROR(made.SystemTable()->BootServices->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1,
                                                                  &reserved))) {
      fuzz::FuzzPlatform::Fail("no reserved page");
    }
    for (UINT32 index = 0; index < 16; ++index) mCores[index] = {index / 4, index % 4, 0x40001000ULL + 8 * index, {}};
    mCoreTable.Cores = mCores;
    return made;
  }();
  return platform;
}

void Check(bool condition, const char* what) {
  if (!condition) fuzz::FuzzPlatform::Fail(what);
}

UINTN Pages(size_t size) { return (size + 4095) / 4096; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzPlatform& platform = Start();
  if (size < 2 || size > 0x20000) return 0;
  EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
  const bool withCommandLine = (data[0] & 1) != 0;
  const bool withInitrd = (data[0] & 2) != 0;
  const bool withCores = (data[0] & 4) != 0;
  const bool owned = (data[0] & 8) != 0;
  mCoreTable.CoreCount = data[0] >> 4;
  platform.Host().InstallConfigurationTable(&gMpCoreTableGuid, withCores ? &mCoreTable : nullptr);
  const std::vector<uint8_t> tree(data + 2, data + size);

  // The tree in pages of its own, the rest of its last page a canary.
  const UINTN treePages = Pages(tree.size() == 0 ? 1 : tree.size());
  EFI_PHYSICAL_ADDRESS given = 0;
  if (EFI_ERROR(bs->AllocatePages(AllocateAnyPages, EfiBootServicesCode, treePages, &given))) fuzz::FuzzPlatform::Fail("no pages");
  auto* bytes = reinterpret_cast<uint8_t*>(given);
  memset(bytes, Canary, treePages * 4096);
  if (!tree.empty()) memcpy(bytes, tree.data(), tree.size());

  const size_t livePoolBefore = platform.LivePool();
  const UINT64 dataPagesBefore = platform.Host().Memory().PagesOfType(EfiBootServicesData);
  const UINT64 codePagesBefore = platform.Host().Memory().PagesOfType(EfiBootServicesCode);
  if (data[1] != 0) platform.Host().FailAllocation(data[1]);
  EFI_PHYSICAL_ADDRESS address = given;
  UINTN treeSize = tree.size();
  EFI_STATUS status = PrepareDeviceTree(RamBase, withCommandLine ? CommandLine : nullptr, 0x48000000,
                                        withInitrd ? 0x1000 : 0, &address, &treeSize, owned);
  platform.Host().ClearAllocationFailures();

  const bool copied = status == EFI_SUCCESS && address != given;
  if (!copied || !owned) {
    // The given tree was only read: its bytes and the canary after them are as they were.
    Check(tree.empty() || memcmp(bytes, tree.data(), tree.size()) == 0, "the given tree was written");
    for (size_t index = tree.size(); index < treePages * 4096; ++index) {
      Check(bytes[index] == Canary, "a write past the given tree");
    }
  }
  if (status == EFI_SUCCESS && !copied) {
    Check(treeSize == fdt_totalsize(tree.data()), "the tree as loaded with another size");
  } else if (copied) {
    const void* fdt = reinterpret_cast<const void*>(address);
    Check(fdt_check_header(fdt) == 0 && fdt_totalsize(fdt) == treeSize, "a prepared tree libfdt refuses");
    int chosen = fdt_path_offset(fdt, "/chosen");
    Check(chosen >= 0, "a prepared tree without /chosen");
    if (withCommandLine) {
      int length = 0;
      const void* value = fdt_getprop(fdt, chosen, "bootargs", &length);
      Check(value != nullptr && length == sizeof(CommandLine) && memcmp(value, CommandLine, length) == 0,
            "the command line was not written");
    }
    if (withInitrd) Check(fdt_getprop(fdt, chosen, "linux,initrd-end", nullptr) != nullptr, "no initrd range");
    Check(bs->FreePages(address, Pages(treeSize)) == EFI_SUCCESS, "the copy's pages are not its own");
  } else {
    Check(status == EFI_INVALID_PARAMETER || status == EFI_BUFFER_TOO_SMALL || status == EFI_OUT_OF_RESOURCES,
          "an unexpected status");
    Check(address == given && treeSize == tree.size(), "a failure changed the tree's address or size");
  }
  if (!(copied && owned)) Check(bs->FreePages(given, treePages) == EFI_SUCCESS, "the given tree's pages are gone");
  Check(platform.Host().Memory().PagesOfType(EfiBootServicesData) == dataPagesBefore, "pages left behind");
  Check(platform.Host().Memory().PagesOfType(EfiBootServicesCode) == codePagesBefore - treePages, "tree pages kept");
  (void)platform.Host().Console().TakeOutput();
  platform.CheckClean(livePoolBefore);
  return 0;
}
