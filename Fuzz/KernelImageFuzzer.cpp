// Fuzzes the kernel's placement over fuzz-built kernel files (the arm64 Image header and the legacy header
// are outside input), loaded through a memory-mapped device path on the host platform, with the preferred
// address or a page of the kernel's BSS taken by another owner and an allocation failure. After a load: the
// Image (past a legacy header) starts at a 2 MiB boundary plus its header's text_offset (0x80000 without a
// usable header), the kernel holds the file's bytes, and every page of its footprint (image_size past the
// Image header when the header says more than the file) is allocated; after its release, or after a failed
// load, every page is back and no pool memory is left.
//
// Input: byte 0 bit 0 takes the preferred address, bit 1 a page 0x40000 past it, bit 2 writes the Image
// magic at 0x38 (past a legacy header when the file has one) so image_size counts; byte 1 the allocation to
// fail among the page allocations (0: none); the rest is the kernel file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Fuzz/FuzzPlatform.h"
#include "Kernboot/Placement.h"
#include "Platform/Host/DevicePath.h"

namespace {

constexpr uint64_t RamBase = 0x40000000;
constexpr uint64_t Preferred = RamBase + 0x80000;
constexpr size_t MaximumFile = 1 << 20;

void Check(bool condition, const char* what) {
  if (!condition) fuzz::FuzzPlatform::Fail(what);
}

uint64_t Read(const std::vector<uint8_t>& file, size_t offset, size_t count) {
  uint64_t value = 0;
  for (size_t index = 0; index < count; ++index) value |= static_cast<uint64_t>(file[offset + index]) << (8 * index);
  return value;
}

// What the kernel must have reserved from its first byte, computed here from the file alone.
uint64_t Footprint(const std::vector<uint8_t>& file) {
  size_t header = file.size() >= 0x40 && Read(file, 0, 8) == 0x56190527 ? 0x40 : 0;
  if (file.size() - header < 0x40 || Read(file, header + 0x38, 4) != 0x644D5241) return file.size();
  uint64_t imageSize = Read(file, header + 16, 8);
  if (imageSize > UINT64_MAX - header) return 0;
  return imageSize + header > file.size() ? imageSize + header : file.size();
}

// Where past a 2 MiB boundary the Image must start, or UINT64_MAX when no boundary can give it.
uint64_t TextOffset(const std::vector<uint8_t>& file, size_t* header) {
  *header = file.size() >= 0x40 && Read(file, 0, 8) == 0x56190527 ? 0x40 : 0;
  if (file.size() - *header < 0x40 || Read(file, *header + 0x38, 4) != 0x644D5241) return 0x80000;
  if (Read(file, *header + 16, 8) == 0) return 0x80000;
  uint64_t offset = Read(file, *header + 8, 8);
  return offset < 0x200000 ? offset : UINT64_MAX;
}

bool Allocated(host::Platform& platform, uint64_t start, uint64_t end) {
  for (const host::MEMORY_REGION& region : platform.Memory().Regions()) {
    uint64_t regionEnd = region.Start + region.Pages * EFI_PAGE_SIZE;
    if (region.Start < end && regionEnd > start && region.Type == EfiConventionalMemory) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size - 2 > MaximumFile) return 0;
  fuzz::FuzzPlatform& platform = fuzz::Platform();
  host::Platform& host = platform.Host();
  EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
  const uint8_t flags = data[0];
  const uint8_t failAt = data[1];
  std::vector<uint8_t> file(data + 2, data + size);
  if ((flags & 4) != 0) {
    size_t header = file.size() >= 0x40 && Read(file, 0, 8) == 0x56190527 ? 0x40 : 0;
    if (file.size() >= header + 0x40) std::memcpy(&file[header + 0x38], "ARM\x64", 4);
  }
  MEMMAP_DEVICE_PATH node = {};
  node.MemoryType = EfiBootServicesData;
  node.StartingAddress = reinterpret_cast<uintptr_t>(file.data());
  node.EndingAddress = reinterpret_cast<uintptr_t>(file.data()) + file.size();
  std::vector<uint8_t> path = host::DevicePathBuilder()
                                  .Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, reinterpret_cast<uint8_t*>(&node) + 4,
                                        sizeof(node) - 4)
                                  .Build();
  const size_t livePool = platform.LivePool();
  const uint64_t freePages = host.Memory().PagesOfType(EfiConventionalMemory);
  std::vector<EFI_PHYSICAL_ADDRESS> taken;
  for (uint64_t address : {Preferred, Preferred + 0x40000}) {
    if ((flags & (address == Preferred ? 1 : 2)) == 0) continue;
    EFI_PHYSICAL_ADDRESS page = address;
    if (!EFI_ERROR(bs->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &page))) taken.push_back(page);
  }
  // Page allocations only: the console's message buffer asserts on a failed pool allocation, which is the
  // console's business, not the placement's.
  if (failAt != 0) host.Memory().FailAllocation(failAt, host::ALLOCATION_PAGES);
  LOADED_FILE kernel = {};
  EFI_STATUS status = LoadKernel(RamBase, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()), &kernel);
  host.ClearAllocationFailures();
  if (!EFI_ERROR(status)) {
    size_t header = 0;
    uint64_t textOffset = TextOffset(file, &header);
    Check(textOffset != UINT64_MAX, "a text_offset past 2 MiB was accepted");
    Check((kernel.Address + header) % 0x200000 == textOffset,
          "the Image is not at a 2 MiB boundary plus its text_offset");
    Check(kernel.Size == file.size(), "the kernel's size is not its file's");
    Check(std::memcmp(reinterpret_cast<const void*>(kernel.Address), file.data(), file.size()) == 0,
          "the kernel's bytes are not its file's");
    uint64_t footprint = Footprint(file);
    Check(footprint != 0, "a footprint past the address space was accepted");
    Check(Allocated(host, kernel.Address, kernel.Address + footprint), "the kernel's footprint is not all reserved");
    for (EFI_PHYSICAL_ADDRESS page : taken) {
      Check(page + EFI_PAGE_SIZE <= kernel.Address || page >= kernel.Address + footprint,
            "the kernel lies over another owner's page");
    }
    ReleaseFile(&kernel);
  }
  for (EFI_PHYSICAL_ADDRESS page : taken) bs->FreePages(page, 1);
  Check(host.Memory().PagesOfType(EfiConventionalMemory) == freePages, "pages are left allocated");
  host.Console().TakeOutput();
  platform.CheckClean(livePool);
  return 0;
}
