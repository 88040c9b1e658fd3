// Loading a file by device path: the loader table, the two entries and the page allocation every row uses.
#include "BootLoad/Loader.h"

#include "BootLoad/Connect.h"
#include "BootLoad/Loaders.h"
#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Support/Memory.h"

namespace {

// Tried in this order; the first row whose test accepts the path does the load.
constexpr FILE_LOADER mFileLoaders[] = {
    {"FileSystemLoader", FileSystemLoaderIsSupported, FileSystemLoaderLoad},
    {"FirmwareVolumeLoader", FirmwareVolumeLoaderIsSupported, FirmwareVolumeLoaderLoad},
    {"MemoryMappedLoader", MemoryMappedLoaderIsSupported, MemoryMappedLoaderLoad},
    {"PxeLoader", PxeLoaderIsSupported, PxeLoaderLoad},
    {"TftpLoader", TftpLoaderIsSupported, TftpLoaderLoad},
    {"BootImageLoader", BootImageLoaderIsSupported, BootImageLoaderLoad},
};

constexpr UINTN PageSize = 4096;

}  // namespace

const FILE_LOADER* FileLoaderTable(UINTN* count) {
  if (count != nullptr) *count = sizeof(mFileLoaders) / sizeof(mFileLoaders[0]);
  return mFileLoaders;
}

const EFI_DEVICE_PATH_PROTOCOL* NodeOfKind(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType,
                                           UINTN minimumLength) {
  if (node == nullptr || IsDevicePathEndType(node)) return nullptr;
  if (DevicePathType(node) != type || DevicePathSubType(node) != subType) return nullptr;
  return DevicePathNodeLength(node) >= minimumLength ? node : nullptr;
}

bool HandleHas(EFI_HANDLE handle, const EFI_GUID& protocol) {
  if (handle == nullptr) return false;
  VOID* interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(handle, &protocol, &interface));
}

EFI_STATUS LoaderAllocatePages(EFI_ALLOCATE_TYPE type, UINTN size, bool retryAnywhere, EFI_PHYSICAL_ADDRESS* address) {
  if (size == 0) return EFI_INVALID_PARAMETER;
  // The pages' byte span must itself be a size: a file within a page of the top of the address space is not.
  if (size > ~static_cast<UINTN>(0) - (PageSize - 1)) return EFI_OUT_OF_RESOURCES;
  UINTN pages = LoaderPageCount(size);
  EFI_PHYSICAL_ADDRESS memory = *address;
  EFI_STATUS status = gBS->AllocatePages(type, EfiBootServicesCode, pages, &memory);
  if (status == EFI_OUT_OF_RESOURCES && retryAnywhere && type != AllocateAnyPages) {
    memory = 0;
    status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, pages, &memory);
  }
  if (EFI_ERROR(status)) return status;
  *address = memory;
  return EFI_SUCCESS;
}

void LoaderFreePages(EFI_PHYSICAL_ADDRESS address, UINTN size) {
  if (size == 0) return;
  gBS->FreePages(address, LoaderPageCount(size));
}

EFI_STATUS LoadFileAndUpdatePath(EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_ALLOCATE_TYPE type,
                                 EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  if (devicePath == nullptr || *devicePath == nullptr || address == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Paths come from load options, variables and the command line: nothing walks one before this check.
  if (!IsDevicePathValid(*devicePath, 0)) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* remainingPath = nullptr;
  EFI_STATUS status = ConnectAlongPath(devicePath, &handle, &remainingPath);
  if (EFI_ERROR(status)) return status;
  for (const FILE_LOADER& loader : mFileLoaders) {
    if (loader.IsSupported(*devicePath, handle, remainingPath)) {
      return loader.Load(*devicePath, handle, remainingPath, type, address, size);
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS LoadFileByDevicePath(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_ALLOCATE_TYPE type,
                                EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  auto* original = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(devicePath);
  EFI_DEVICE_PATH_PROTOCOL* path = original;
  UINTN loaded = 0;
  EFI_STATUS status = LoadFileAndUpdatePath(&path, type, address, &loaded);
  // The expanded form of a short-form path is ours alone: the loaders are done with it.
  if (path != original) PoolFree(path);
  if (!EFI_ERROR(status) && size != nullptr) *size = loaded;
  return status;
}
