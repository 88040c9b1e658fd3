// The kernel's placement: the load at its preferred address or in the window, the Image at a 2 MiB boundary
// plus its text_offset, and the reservation of its footprint in place or by a move.
#include "Kernboot/Placement.h"

#include "BootLoad/Loader.h"
#include "Kernboot/Settings.h"
#include "Support/Console.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"

namespace {

// The first load goes to RamBase + 0x80000, where a kernel of the usual text_offset needs no move.
constexpr UINT64 PreferredKernelOffset = 0x80000;
constexpr UINT64 KernelAlignment = 0x200000;
constexpr UINT64 LegacyHeaderMagic = 0x56190527;
constexpr UINTN LegacyHeaderSize = 0x40;
// The arm64 Image header: text_offset at byte 8, image_size (the bytes the kernel occupies once running,
// its BSS included) at byte 16, the magic "ARM\x64" at byte 0x38.
constexpr UINTN ImageHeaderSize = 0x40;
constexpr UINTN TextOffsetOffset = 8;
constexpr UINTN ImageSizeOffset = 16;
constexpr UINTN ImageMagicOffset = 0x38;
constexpr UINT32 ImageMagic = 0x644D5241;
// The text_offset of a kernel whose header does not give one.
constexpr UINT64 DefaultTextOffset = 0x80000;

VOID* At(EFI_PHYSICAL_ADDRESS address) { return reinterpret_cast<VOID*>(static_cast<UINTN>(address)); }

UINT64 PagesFor(UINT64 bytes) { return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0 ? 1 : 0); }

// The arm64 Image header past any legacy header, or nullptr when the file has none.
const UINT8* ImageHeader(EFI_PHYSICAL_ADDRESS address, UINTN size, UINT64* legacy) {
  *legacy = HasLegacyHeader(address, size) ? LegacyHeaderSize : 0;
  if (size - *legacy < ImageHeaderSize) return nullptr;
  const UINT8* image = static_cast<const UINT8*>(At(address + *legacy));
  return ReadUnaligned32(image + ImageMagicOffset) == ImageMagic ? image : nullptr;
}

// Where, modulo 2 MiB, the file's first byte must lie so that its Image starts at the boundary plus
// textOffset.
UINT64 FileResidue(UINT64 textOffset, UINT64 legacy) { return (textOffset - legacy) & (KernelAlignment - 1); }

// Loaded where the protocol wants it: reserve the rest of the kernel's footprint in place.
bool ReserveInPlace(LOADED_FILE* kernel, UINT64 residue, UINT64 footprintPages) {
  if (kernel->Address % KernelAlignment != residue) return false;
  if (footprintPages <= kernel->File.Count) return true;
  EFI_PHYSICAL_ADDRESS tail = kernel->File.Address + kernel->File.Count * EFI_PAGE_SIZE;
  UINTN count = footprintPages - kernel->File.Count;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, count, &tail))) return false;
  kernel->Extra = {tail, count};
  return true;
}

// Loaded elsewhere (or with no room for its BSS): allocate the footprint plus one alignment of room, place
// the file at the first address inside whose residue modulo 2 MiB is residue, copy it there and give back
// the rest, so the destination is memory reserved for it before a byte moves.
[[nodiscard]] EFI_STATUS MoveKernel(EFI_PHYSICAL_ADDRESS ramBase, LOADED_FILE* kernel, UINT64 residue, UINT64 footprintPages) {
  if (footprintPages > (~0ULL - KernelAlignment) / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  UINT64 count = footprintPages + KernelAlignment / EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS region = ramBase + LoadWindowSize;
  EFI_STATUS status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, count, &region);
  if (EFI_ERROR(status)) status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, count, &region);
  if (EFI_ERROR(status)) return status;
  // The residue is below 2 MiB and the region holds 2 MiB more than the footprint: the place fits.
  EFI_PHYSICAL_ADDRESS place = (region & ~(KernelAlignment - 1)) + residue;
  if (place < region) place += KernelAlignment;
  MemCopy(At(place), At(kernel->Address), kernel->Size);
  UINTN size = kernel->Size;
  ReleaseFile(kernel);
  // The place is page-aligned only when the residue is: the kernel's pages start with the one it lies in,
  // and footprintPages counts from there.
  EFI_PHYSICAL_ADDRESS first = place & ~static_cast<UINT64>(EFI_PAGE_SIZE - 1);
  EFI_PHYSICAL_ADDRESS end = first + footprintPages * EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS regionEnd = region + count * EFI_PAGE_SIZE;
  if (first > region) (void)gBS->FreePages(region, (first - region) / EFI_PAGE_SIZE);
  if (regionEnd > end) (void)gBS->FreePages(end, (regionEnd - end) / EFI_PAGE_SIZE);
  kernel->File = {first, footprintPages};
  kernel->Address = place;
  kernel->Size = size;
  return EFI_SUCCESS;
}

// Records a successful load: the pages the loader allocated for size bytes at address.
LOADED_FILE Loaded(EFI_PHYSICAL_ADDRESS address, UINTN size) {
  return LOADED_FILE{{address, LoaderPageCount(size)}, {}, address, size};
}

}  // namespace

void ReleasePages(PAGES* pages) {
  if (pages->Count != 0) (void)gBS->FreePages(pages->Address, pages->Count);
  *pages = {};
}

void ReleaseFile(LOADED_FILE* file) {
  ReleasePages(&file->File);
  ReleasePages(&file->Extra);
  *file = {};
}

bool HasLegacyHeader(EFI_PHYSICAL_ADDRESS address, UINTN size) {
  return size >= LegacyHeaderSize && ReadUnaligned64(At(address)) == LegacyHeaderMagic;
}

UINT64 KernelFootprint(EFI_PHYSICAL_ADDRESS address, UINTN size) {
  UINT64 legacy = 0;
  const UINT8* image = ImageHeader(address, size, &legacy);
  if (image == nullptr) return size;
  UINT64 imageSize = ReadUnaligned64(image + ImageSizeOffset);
  UINT64 footprint = 0;
  if (__builtin_add_overflow(imageSize, legacy, &footprint)) return 0;
  return footprint > size ? footprint : size;
}

bool KernelTextOffset(EFI_PHYSICAL_ADDRESS address, UINTN size, UINT64* textOffset) {
  UINT64 legacy = 0;
  const UINT8* image = ImageHeader(address, size, &legacy);
  *textOffset = DefaultTextOffset;
  if (image == nullptr || ReadUnaligned64(image + ImageSizeOffset) == 0) return true;
  *textOffset = ReadUnaligned64(image + TextOffsetOffset);
  return *textOffset < KernelAlignment;
}

EFI_STATUS LoadKernel(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* path, LOADED_FILE* kernel) {
  EFI_PHYSICAL_ADDRESS address = ramBase + PreferredKernelOffset;
  UINTN size = 0;
  EFI_STATUS status = LoadFileByDevicePath(path, AllocateAddress, &address, &size);
  if (EFI_ERROR(status)) {
    address = ramBase + LoadWindowSize;
    status = LoadFileByDevicePath(path, AllocateMaxAddress, &address, &size);
  }
  if (EFI_ERROR(status)) {
    ConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", status);
    return status;
  }
  *kernel = Loaded(address, size);
  UINT64 footprint = KernelFootprint(address, size);
  UINT64 textOffset = 0;
  // A footprint at the top of the address space has no page count.
  if (footprint == 0 || footprint > ~0ULL - EFI_PAGE_SIZE || !KernelTextOffset(address, size, &textOffset)) {
    ReleaseFile(kernel);
    ConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", EFI_LOAD_ERROR);
    return EFI_LOAD_ERROR;
  }
  const UINT64 residue = FileResidue(textOffset, HasLegacyHeader(address, size) ? LegacyHeaderSize : 0);
  // The footprint counts from the file's first byte; a file placed inside a page needs that page too.
  const UINT64 footprintPages = PagesFor(footprint + residue % EFI_PAGE_SIZE);
  if (ReserveInPlace(kernel, residue, footprintPages)) return EFI_SUCCESS;
  status = MoveKernel(ramBase, kernel, residue, footprintPages);
  if (EFI_ERROR(status)) {
    ReleaseFile(kernel);
    ConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", status);
  }
  return status;
}
