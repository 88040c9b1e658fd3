// The kernel's placement under the arm64 boot protocol: where its Image must start, what it occupies once
// running, and the load that puts it there with all of that reserved.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// A run of pages as it was allocated: what FreePages is given back, whatever was handed on from inside it.
struct PAGES {
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Count;
};

// A file the boot loaded: its allocations, and the bytes handed on (after a move or a header skip).
struct LOADED_FILE {
  PAGES File;   // what the loader allocated, or the region the kernel was moved into
  PAGES Extra;  // the kernel's BSS reserved past the file in place
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Size;
};

// Releases every allocation of file and empties it.
void ReleaseFile(LOADED_FILE* file);
void ReleasePages(PAGES* pages);

// Whether the size bytes at address begin with the 64-byte legacy image header (magic 0x56190527 in the
// first eight bytes read as one little-endian number), which the kernel and the initrd are handed on without.
bool HasLegacyHeader(EFI_PHYSICAL_ADDRESS address, UINTN size);

// The bytes the kernel at address (size bytes of file) occupies once running, from its first byte: its
// file, or more when its arm64 Image header's image_size says so (the BSS lies past the file). A legacy
// 64-byte header before the Image header counts. 0 when that does not fit the address space.
UINT64 KernelFootprint(EFI_PHYSICAL_ADDRESS address, UINTN size);

// Where the kernel's Image must start relative to a 2 MiB boundary: its header's text_offset, or 0x80000
// for a kernel without an arm64 Image header or with an image_size of 0 (kernels older than the field,
// whose text_offset may not be little-endian). False for a text_offset of 2 MiB or more, which no 2 MiB
// boundary can satisfy.
bool KernelTextOffset(EFI_PHYSICAL_ADDRESS address, UINTN size, UINT64* textOffset);

// Loads the kernel at RamBase + 0x80000, or below RamBase + LoadWindowSize, then makes its Image (past any
// legacy header) start at a 2 MiB boundary plus the header's text_offset with its whole footprint reserved:
// in place, or moved into an allocation made with room for the move. Prints "ERROR: Did not find Linux
// kernel (%r)." on failure, with nothing left allocated.
[[nodiscard]] EFI_STATUS LoadKernel(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* path, LOADED_FILE* kernel);
