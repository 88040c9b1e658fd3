// The file-system row: a file named by the file-path nodes after a handle with a simple file system.
#include "BootLoad/Loaders.h"
#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/Unaligned.h"
#include "Uefi/SimpleFileSystem.h"

namespace {

const EFI_DEVICE_PATH_PROTOCOL* FilePathNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return NodeOfKind(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH);
}

// The characters of a file-path node's name: up to its terminator, never past the node's end.
UINTN NodeNameLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  const UINT8* name = reinterpret_cast<const UINT8*>(node) + SIZE_OF_FILEPATH_DEVICE_PATH;
  UINTN capacity = (DevicePathNodeLength(node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  UINTN length = 0;
  while (length < capacity && ReadUnaligned16(name + length * sizeof(CHAR16)) != 0) ++length;
  return length;
}

CHAR16 NodeNameCharacter(const EFI_DEVICE_PATH_PROTOCOL* node, UINTN index) {
  return ReadUnaligned16(reinterpret_cast<const UINT8*>(node) + SIZE_OF_FILEPATH_DEVICE_PATH + index * sizeof(CHAR16));
}

// One name from the consecutive file-path nodes that begin the remaining path ("\EFI", "boot", "Image" is
// "\EFI\boot\Image"): a path typed as text becomes one node per component. Exactly one separator joins two
// parts. A pool string, or nullptr when memory runs out.
CHAR16* JoinedFileName(const EFI_DEVICE_PATH_PROTOCOL* first) {
  UINTN capacity = 1;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = first; FilePathNode(node) != nullptr; node = NextDevicePathNode(node)) {
    capacity += NodeNameLength(node) + 1;
  }
  CHAR16* name = PoolAllocZeroArray<CHAR16>(capacity);
  if (name == nullptr) return nullptr;
  UINTN length = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = first; FilePathNode(node) != nullptr; node = NextDevicePathNode(node)) {
    UINTN partLength = NodeNameLength(node);
    UINTN first = 0;
    // One separator between two parts: added when neither has it, one dropped when both do.
    if (length != 0 && name[length - 1] == u'\\') {
      while (first < partLength && NodeNameCharacter(node, first) == u'\\') ++first;
    } else if (length != 0 && partLength != 0 && NodeNameCharacter(node, 0) != u'\\') {
      name[length++] = u'\\';
    }
    for (UINTN index = first; index < partLength; ++index) name[length++] = NodeNameCharacter(node, index);
  }
  name[length] = 0;
  return name;
}

// The file's information record (a pool buffer the caller frees), asked for twice: first for its size.
[[nodiscard]] EFI_STATUS ReadFileInfo(EFI_FILE_PROTOCOL* file, EFI_FILE_INFO** info) {
  UINTN infoSize = 0;
  EFI_STATUS status = file->GetInfo(file, const_cast<EFI_GUID*>(&gEfiFileInfoGuid), &infoSize, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_VOLUME_CORRUPTED;
  if (infoSize < SIZE_OF_EFI_FILE_INFO) return EFI_VOLUME_CORRUPTED;
  auto* buffer = static_cast<EFI_FILE_INFO*>(PoolAllocZero(infoSize));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN filled = infoSize;
  status = file->GetInfo(file, const_cast<EFI_GUID*>(&gEfiFileInfoGuid), &filled, buffer);
  if (!EFI_ERROR(status) && filled < SIZE_OF_EFI_FILE_INFO) status = EFI_VOLUME_CORRUPTED;
  if (EFI_ERROR(status)) {
    PoolFree(buffer);
    return status;
  }
  *info = buffer;
  return EFI_SUCCESS;
}

// Reads size bytes into buffer. A file system may hand out less than asked per call; a read that brings
// nothing before the end means the file is shorter than its information says.
[[nodiscard]] EFI_STATUS ReadWhole(EFI_FILE_PROTOCOL* file, UINT8* buffer, UINTN size) {
  UINTN done = 0;
  while (done < size) {
    UINTN chunk = size - done;
    EFI_STATUS status = file->Read(file, &chunk, buffer + done);
    if (EFI_ERROR(status)) return status;
    if (chunk == 0) return EFI_END_OF_FILE;
    if (chunk > size - done) return EFI_DEVICE_ERROR;
    done += chunk;
  }
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS LoadOpenedFile(EFI_FILE_PROTOCOL* file, EFI_ALLOCATE_TYPE type, EFI_PHYSICAL_ADDRESS* address,
                          UINTN* size) {
  EFI_FILE_INFO* info = nullptr;
  EFI_STATUS status = ReadFileInfo(file, &info);
  if (EFI_ERROR(status)) return status;
  UINT64 fileSize = info->FileSize;
  bool directory = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolFree(info);
  // A directory's records are no file to boot; an empty file is nothing to boot either.
  if (directory) return EFI_NOT_FOUND;
  if (fileSize == 0) return EFI_INVALID_PARAMETER;
  EFI_PHYSICAL_ADDRESS pages = *address;
  status = LoaderAllocatePages(type, fileSize, true, &pages);
  if (EFI_ERROR(status)) return status;
  status = ReadWhole(file, reinterpret_cast<UINT8*>(static_cast<UINTN>(pages)), fileSize);
  if (EFI_ERROR(status)) {
    LoaderFreePages(pages, fileSize);
    return status;
  }
  *address = pages;
  *size = fileSize;
  return EFI_SUCCESS;
}

}  // namespace

bool FileSystemLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                 const EFI_DEVICE_PATH_PROTOCOL* remainingPath) {
  (void)devicePath;
  return FilePathNode(remainingPath) != nullptr && HandleHas(handle, gEfiSimpleFileSystemProtocolGuid);
}

EFI_STATUS FileSystemLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  (void)devicePath;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fileSystem = nullptr;
  EFI_STATUS status =
      gBS->OpenProtocol(handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID**>(&fileSystem), gImageHandle,
                        handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  ScopeExit closeProtocol([&] { gBS->CloseProtocol(handle, &gEfiSimpleFileSystemProtocolGuid, gImageHandle, handle); });
  CHAR16* name = JoinedFileName(remainingPath);
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit freeName([&] { PoolFree(name); });
  EFI_FILE_PROTOCOL* root = nullptr;
  status = fileSystem->OpenVolume(fileSystem, &root);
  if (EFI_ERROR(status)) return status;
  ScopeExit closeRoot([&] { root->Close(root); });
  EFI_FILE_PROTOCOL* file = nullptr;
  status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) return status;
  ScopeExit closeFile([&] { file->Close(file); });
  return LoadOpenedFile(file, type, address, size);
}
