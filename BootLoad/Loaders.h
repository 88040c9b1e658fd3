// The rows of the loader table and what they share: node tests and the page allocation of a load.
#pragma once

#include "BootLoad/Loader.h"
#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// Each row's test and load, with the signatures of FILE_LOADER.
bool FileSystemLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                 const EFI_DEVICE_PATH_PROTOCOL* remainingPath);
[[nodiscard]] EFI_STATUS FileSystemLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                              const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                              EFI_PHYSICAL_ADDRESS* address, UINTN* size);
bool FirmwareVolumeLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                     const EFI_DEVICE_PATH_PROTOCOL* remainingPath);
[[nodiscard]] EFI_STATUS FirmwareVolumeLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                                  const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                                  EFI_PHYSICAL_ADDRESS* address, UINTN* size);
bool MemoryMappedLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                   const EFI_DEVICE_PATH_PROTOCOL* remainingPath);
[[nodiscard]] EFI_STATUS MemoryMappedLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                                const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                                EFI_PHYSICAL_ADDRESS* address, UINTN* size);
bool PxeLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                          const EFI_DEVICE_PATH_PROTOCOL* remainingPath);
[[nodiscard]] EFI_STATUS PxeLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                       const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                       EFI_PHYSICAL_ADDRESS* address, UINTN* size);
bool TftpLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                           const EFI_DEVICE_PATH_PROTOCOL* remainingPath);
[[nodiscard]] EFI_STATUS TftpLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                        const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                        EFI_PHYSICAL_ADDRESS* address, UINTN* size);

bool BootImageLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                const EFI_DEVICE_PATH_PROTOCOL* remainingPath);
[[nodiscard]] EFI_STATUS BootImageLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                             const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                             EFI_PHYSICAL_ADDRESS* address, UINTN* size);

// node itself when it is of that type and subtype and long enough to hold its fixed fields (minimumLength
// bytes), else nullptr. A null node or an end node is never one.
const EFI_DEVICE_PATH_PROTOCOL* NodeOfKind(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType,
                                           UINTN minimumLength);
// Whether handle carries protocol.
bool HandleHas(EFI_HANDLE handle, const EFI_GUID& protocol);

// Allocates the pages for size bytes (EfiBootServicesCode, type with *address as its argument). When the
// firmware finds no room and retryAnywhere is set, a type other than AllocateAnyPages is tried again with
// AllocateAnyPages. *address is written only on success. A size of 0 is refused with EFI_INVALID_PARAMETER;
// a size whose pages would run past the end of the address space with EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS LoaderAllocatePages(EFI_ALLOCATE_TYPE type, UINTN size, bool retryAnywhere,
                                             EFI_PHYSICAL_ADDRESS* address);
// Releases what LoaderAllocatePages allocated for size bytes.
void LoaderFreePages(EFI_PHYSICAL_ADDRESS address, UINTN size);
