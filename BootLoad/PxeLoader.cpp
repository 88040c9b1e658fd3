// The load-file row: a file that the handle's load-file service (the PXE base code) downloads itself.
#include "BootLoad/Loaders.h"
#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Uefi/LoadFile.h"

namespace {

constexpr UINTN PageSize = 4096;

// One load through the service: ask for the size, allocate, load into the pages.
[[nodiscard]] EFI_STATUS LoadOnce(EFI_HANDLE handle, const EFI_DEVICE_PATH_PROTOCOL* remainingPath,
                                  EFI_ALLOCATE_TYPE type, EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  EFI_LOAD_FILE_PROTOCOL* loadFile = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(handle, &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID**>(&loadFile));
  if (EFI_ERROR(status)) return status;
  auto* filePath = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(remainingPath);
  UINTN needed = 0;
  status = loadFile->LoadFile(loadFile, filePath, TRUE, &needed, nullptr);
  // Without a buffer nothing can have been loaded: success here would hand out no file.
  if (!EFI_ERROR(status)) return EFI_LOAD_ERROR;
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  EFI_PHYSICAL_ADDRESS pages = *address;
  status = LoaderAllocatePages(type, needed, false, &pages);
  if (EFI_ERROR(status)) return status;
  UINTN loaded = needed;
  status = loadFile->LoadFile(loadFile, filePath, TRUE, &loaded, reinterpret_cast<VOID*>(static_cast<UINTN>(pages)));
  if (!EFI_ERROR(status) && (loaded == 0 || loaded > needed)) status = EFI_LOAD_ERROR;
  if (EFI_ERROR(status)) {
    LoaderFreePages(pages, needed);
    return status;
  }
  // The caller releases the pages of the size it is given: the pages past a shorter file go now.
  UINTN keep = LoaderPageCount(loaded);
  UINTN allocated = LoaderPageCount(needed);
  if (keep < allocated) gBS->FreePages(pages + keep * PageSize, allocated - keep);
  *address = pages;
  *size = loaded;
  return EFI_SUCCESS;
}

}  // namespace

bool PxeLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                          const EFI_DEVICE_PATH_PROTOCOL* remainingPath) {
  (void)devicePath;
  return remainingPath != nullptr && IsDevicePathEnd(remainingPath) && HandleHas(handle, gEfiPxeBaseCodeProtocolGuid);
}

EFI_STATUS PxeLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                         const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                         EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  (void)devicePath;
  EFI_STATUS status = LoadOnce(handle, remainingPath, type, address, size);
  if (status != EFI_ALREADY_STARTED) return status;
  // This controller's base code is busy with an earlier session: stop that one (not another controller's)
  // and try once more.
  EFI_PXE_BASE_CODE_PROTOCOL* pxe = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &gEfiPxeBaseCodeProtocolGuid, reinterpret_cast<VOID**>(&pxe)))) {
    return status;
  }
  pxe->Stop(pxe);
  return LoadOnce(handle, remainingPath, type, address, size);
}
