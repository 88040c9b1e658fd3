// The firmware-volume row: a file named by its GUID, searched in every firmware volume; its PE32 section
// when it has one, else the whole file.
#include "BootLoad/Loaders.h"
#include "Support/Debug.h"
#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Uefi/FirmwareVolume2.h"

namespace {

const EFI_DEVICE_PATH_PROTOCOL* FirmwareFileNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return NodeOfKind(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH));
}

// The PE32 section, which the volume copies into a pool buffer, copied into the pages. *found tells whether
// the volume had the section (then the load ends here, whatever its result). EFI_NOT_FOUND: the file is
// not there or has no such section.
[[nodiscard]] EFI_STATUS LoadSection(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, const EFI_GUID* name,
                                     EFI_ALLOCATE_TYPE type, EFI_PHYSICAL_ADDRESS* address, UINTN* size, bool* found) {
  VOID* section = nullptr;
  UINTN sectionSize = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = volume->ReadSection(volume, name, EFI_SECTION_PE32, 0, &section, &sectionSize, &authentication);
  *found = !EFI_ERROR(status);
  if (EFI_ERROR(status)) return status;
  if (section == nullptr) return EFI_VOLUME_CORRUPTED;
  EFI_PHYSICAL_ADDRESS pages = *address;
  status = LoaderAllocatePages(type, sectionSize, true, &pages);
  if (!EFI_ERROR(status)) {
    MemCopy(reinterpret_cast<VOID*>(static_cast<UINTN>(pages)), section, sectionSize);
    *address = pages;
    *size = sectionSize;
  }
  PoolFree(section);
  return status;
}

// The whole file: asked for its size first, then read into the pages.
[[nodiscard]] EFI_STATUS LoadWholeFile(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, const EFI_GUID* name,
                                       EFI_ALLOCATE_TYPE type, EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  UINTN fileSize = 0;
  EFI_FV_FILETYPE fileType = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = volume->ReadFile(volume, name, nullptr, &fileSize, &fileType, &attributes, &authentication);
  if (EFI_ERROR(status)) return status;
  EFI_PHYSICAL_ADDRESS pages = *address;
  status = LoaderAllocatePages(type, fileSize, true, &pages);
  if (EFI_ERROR(status)) return status;
  VOID* buffer = reinterpret_cast<VOID*>(static_cast<UINTN>(pages));
  UINTN readSize = fileSize;
  status = volume->ReadFile(volume, name, &buffer, &readSize, &fileType, &attributes, &authentication);
  // A file that changed between the two calls (cut short with a warning, or now shorter) is not loaded.
  if (status == EFI_WARN_BUFFER_TOO_SMALL || (!EFI_ERROR(status) && readSize != fileSize))
    status = EFI_VOLUME_CORRUPTED;
  if (EFI_ERROR(status)) {
    LoaderFreePages(pages, fileSize);
    return status;
  }
  *address = pages;
  *size = fileSize;
  return EFI_SUCCESS;
}

}  // namespace

bool FirmwareVolumeLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                     const EFI_DEVICE_PATH_PROTOCOL* remainingPath) {
  (void)devicePath;
  (void)handle;
  return FirmwareFileNode(remainingPath) != nullptr;
}

EFI_STATUS FirmwareVolumeLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                    const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                    EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  (void)devicePath;
  (void)handle;
  UINTN count = 0;
  EFI_HANDLE* volumes = nullptr;
  EFI_STATUS status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &volumes);
  if (!EFI_ERROR(status) && count == 0) {
    PoolFree(volumes);
    status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(status)) {
    DebugMessage(DEBUG_ERROR, "FAIL to find Firmware Volume\n");
    return status;
  }
  // The GUID is copied out of the node, whose bytes need not be aligned.
  EFI_GUID name;
  MemCopy(&name, reinterpret_cast<const UINT8*>(remainingPath) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(name));
  for (UINTN index = 0; index < count; ++index) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* volume = nullptr;
    status = gBS->HandleProtocol(volumes[index], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID**>(&volume));
    if (EFI_ERROR(status)) continue;
    bool found = false;
    status = LoadSection(volume, &name, type, address, size, &found);
    if (found) break;
    // Only a file without the section is read whole: a section that failed to read (no memory, a device
    // error) must not turn into the file's raw bytes, section headers and all.
    if (status == EFI_NOT_FOUND) status = LoadWholeFile(volume, &name, type, address, size);
    if (!EFI_ERROR(status)) break;
  }
  PoolFree(volumes);
  return status;
}
