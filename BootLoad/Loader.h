// Loading a file named by a device path: the loader table and the entries the boot uses.
//
// A load connects the drivers along the path (expanding a short-form path first when it begins with a USB
// or hard-drive node), finds the handle of the deepest matching node and runs the first row of the loader
// table whose IsSupported accepts what is left of the path. The row allocates the pages itself
// (EfiBootServicesCode, the caller's allocation type) and fills them.
//
// Ownership: a successful load returns the start of its pages in *address and the file's size in *size;
// the pages are exactly LoaderPageCount(*size) pages at *address and the caller releases them with
// FreePages. A failed load releases every page it allocated and leaves *address unchanged
// (the TFTP row sets it to 0, as its failure report says).
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// One row of the loader table. IsSupported looks at the path only through devicePath (the whole path),
// the handle that owns its deepest matched node and remainingPath (the nodes after that one, in
// devicePath's buffer); Load receives the same three and the allocation of the caller.
typedef bool (*FILE_LOADER_IS_SUPPORTED)(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                         const EFI_DEVICE_PATH_PROTOCOL* remainingPath);
typedef EFI_STATUS (*FILE_LOADER_LOAD)(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                       const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                       EFI_PHYSICAL_ADDRESS* address, UINTN* size);

struct FILE_LOADER {
  const CHAR8* Name;  // for diagnostics and tests: "FileSystemLoader", ...
  FILE_LOADER_IS_SUPPORTED IsSupported;
  FILE_LOADER_LOAD Load;
};

// The rows in the order they are tried: FileSystemLoader, FirmwareVolumeLoader, MemoryMappedLoader,
// PxeLoader, TftpLoader, BootImageLoader. *count receives the number of rows.
const FILE_LOADER* FileLoaderTable(UINTN* count);

// The number of 4 KiB pages a file of size bytes occupies.
constexpr UINTN LoaderPageCount(UINTN size) { return size / 4096 + (size % 4096 != 0 ? 1 : 0); }

// Loads the file that devicePath names. *address is read as the AllocateAddress or AllocateMaxAddress
// argument of type and receives the start of the loaded bytes; size (may be nullptr) receives their count.
// devicePath is the caller's and is neither changed nor replaced. A path that is not a valid device path
// gives EFI_INVALID_PARAMETER; a path no row serves, EFI_UNSUPPORTED; a path whose device is not found,
// EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS LoadFileByDevicePath(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_ALLOCATE_TYPE type,
                                              EFI_PHYSICAL_ADDRESS* address, UINTN* size);

// As LoadFileByDevicePath, but when the path was a short form, *devicePath is replaced by its expanded
// form: a pool path the caller then frees (the caller's own path is not freed here).
[[nodiscard]] EFI_STATUS LoadFileAndUpdatePath(EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_ALLOCATE_TYPE type,
                                               EFI_PHYSICAL_ADDRESS* address, UINTN* size);
