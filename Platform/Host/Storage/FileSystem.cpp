// The simple file system over a host folder: volumes, directories (read as file-information records), files
// read whole into memory at open, short reads and injected read failures.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Platform/Host/Storage/Storage.h"
#include "Platform/Host/Storage/StorageRecords.h"

namespace host {

namespace {

// Serves a host folder as a read-only UEFI volume. AddFileSystem installs the protocol, OpenVolume
// hands out the root, and FileOpen resolves further names into path components that OpenRecord
// looks up on the host. A record takes a snapshot of the file's bytes or the directory's entries
// at open, so later reads do not touch the host. The Storage owns each record from Adopt until
// FileClose. Callers hold a pointer to the record's protocol member, which is cast straight back
// and so must stay first.
Storage::OPEN_FILE* FileOf(EFI_FILE_PROTOCOL* file) { return reinterpret_cast<Storage::OPEN_FILE*>(file); }

// The fixed part plus the UTF-16 name and its terminator: "a.txt" adds 2 * (5 + 1) = 12 bytes.
UINTN InfoSize(const std::string& name) { return SIZE_OF_EFI_FILE_INFO + 2 * (Utf16(name).size() + 1); }

// The caller must have checked that info has room for InfoSize(name) bytes. Clearing them first
// also supplies the name's terminator, which the copy at the end leaves out.
void FillInfo(EFI_FILE_INFO* info, const std::string& name, UINT64 size, bool directory) {
  UINTN total = InfoSize(name);
  std::memset(info, 0, total);
  info->Size = total;
  info->FileSize = size;
  // Rounded up to 512-byte units: 513 bytes occupy 1024, and 0 stays 0.
  info->PhysicalSize = (size + 511) / 512 * 512;
  info->Attribute = EFI_FILE_READ_ONLY | (directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE);
  std::u16string wide = Utf16(name);
  std::memcpy(reinterpret_cast<UINT8*>(info) + SIZE_OF_EFI_FILE_INFO, wide.data(), wide.size() * 2);
}

// Declared ahead because OpenRecord puts it in each record's protocol, while its body calls
// OpenRecord.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, CHAR16* FileName, UINT64 OpenMode,
                           UINT64 Attributes);
// Destroys the record, so neither This nor its protocol may be used afterwards.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL* This) {
  Storage::OPEN_FILE* file = FileOf(This);
  file->Owner->Close(file);
  return EFI_SUCCESS;
}
// The handle is closed even though the file stays, as UEFI requires of Delete; the warning tells
// the caller that nothing was deleted.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL* This) {
  FileClose(This);
  return EFI_WARN_DELETE_FAILURE;
}
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  Storage::OPEN_FILE* file = FileOf(This);
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Directory reads and reads at the end of a file count towards the injected failure too.
  if (file->Owner->NextReadFails()) return EFI_DEVICE_ERROR;
  if (file->Directory) {
    // Success with a size of 0 marks the end of the directory.
    if (file->Position >= file->Entries.size()) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    const auto& [name, size, directory] = file->Entries[file->Position];
    UINTN needed = InfoSize(name);
    // Position does not move here, so a retry with a larger buffer gets the same entry.
    if (*BufferSize < needed) {
      *BufferSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    FillInfo(static_cast<EFI_FILE_INFO*>(Buffer), name, size, directory);
    *BufferSize = needed;
    ++file->Position;
    return EFI_SUCCESS;
  }
  // A position beyond the end leaves 0 bytes instead of a wrapped difference.
  UINT64 left = file->Position < file->Contents.size() ? file->Contents.size() - file->Position : 0;
  UINTN count = static_cast<UINTN>(std::min<UINT64>(*BufferSize, left));
  // Simulates short reads: a 1000-byte file with a maximum of 300 arrives as 300, 300, 300 and
  // 100, even if the caller asks for it all at once.
  if (file->System->Options.MaximumReadBytes != 0) count = std::min(count, file->System->Options.MaximumReadBytes);
  if (count != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (count != 0) std::memcpy(Buffer, file->Contents.data() + file->Position, count);
  file->Position += count;
  *BufferSize = count;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL*, UINTN*, VOID*) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL* This, UINT64* Position) {
  Storage::OPEN_FILE* file = FileOf(This);
  if (file->Directory) return EFI_UNSUPPORTED;
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = file->Position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL* This, UINT64 Position) {
  Storage::OPEN_FILE* file = FileOf(This);
  if (file->Directory) {
    // A directory can only be rewound to its first entry.
    if (Position != 0) return EFI_UNSUPPORTED;
    file->Position = 0;
    return EFI_SUCCESS;
  }
  // All ones means the end of the file. Other positions are taken as they are, even past the end,
  // where FileRead returns 0 bytes.
  file->Position = Position == ~0ULL ? file->Contents.size() : Position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType, UINTN* BufferSize, VOID* Buffer) {
  Storage::OPEN_FILE* file = FileOf(This);
  if (InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (std::memcmp(InformationType, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  // The root has an empty name, so its record needs just the fixed part and the terminator.
  UINTN needed = InfoSize(file->Name);
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  FillInfo(static_cast<EFI_FILE_INFO*>(Buffer), file->Name, file->Directory ? 0 : file->Contents.size(),
           file->Directory);
  *BufferSize = needed;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL*, EFI_GUID*, UINTN, VOID*) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL*) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, CHAR16*, UINT64, UINT64, EFI_FILE_IO_TOKEN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileTokenUnsupported(EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) { return EFI_UNSUPPORTED; }

// Opens components (relative to the volume's folder) as a file or directory record.
EFI_STATUS OpenRecord(Storage::FILE_SYSTEM* system, std::vector<std::string> components, EFI_FILE_PROTOCOL** out) {
  std::filesystem::path path = system->Folder;
  for (const std::string& component : components) path /= component;
  struct stat information {};
  if (::stat(path.c_str(), &information) != 0) return EFI_NOT_FOUND;
  bool directory = S_ISDIR(information.st_mode);
  // Anything other than a regular file or a directory is treated as absent.
  if (!directory && !S_ISREG(information.st_mode)) return EFI_NOT_FOUND;
  auto record = std::make_unique<Storage::OPEN_FILE>();
  record->Protocol = {EFI_FILE_PROTOCOL_REVISION2, FileOpen, FileClose, FileDelete, FileRead, FileWrite,
                      FileGetPosition, FileSetPosition, FileGetInfo, FileSetInfo, FileFlush, FileOpenEx,
                      FileTokenUnsupported, FileTokenUnsupported, FileTokenUnsupported};
  record->Owner = system->Owner;
  record->System = system;
  record->Components = components;
  record->Name = components.empty() ? std::string() : components.back();
  record->Directory = directory;
  if (directory) {
    std::vector<std::filesystem::directory_entry> entries(std::filesystem::directory_iterator(path), {});
    // The host lists entries in no fixed order; sorting makes successive directory reads
    // repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      bool isDirectory = entry.is_directory();
      record->Entries.push_back({entry.path().filename().string(), isDirectory ? 0 : entry.file_size(), isDirectory});
    }
  } else {
    std::ifstream stream(path, std::ios::binary);
    // The file exists but the host will not let it be read, which is kept apart from
    // EFI_NOT_FOUND.
    if (!stream) return EFI_ACCESS_DENIED;
    record->Contents.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }
  *out = &record->Protocol;
  // Moving the owner does not move the record, so the pointer already given to the caller stays
  // valid until Close.
  system->Owner->Adopt(std::move(record));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, CHAR16* FileName, UINT64 OpenMode,
                           UINT64 Attributes) {
  (void)Attributes;
  Storage::OPEN_FILE* file = FileOf(This);
  if (NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  // Recorded before the mode check, so names of refused opens are kept as well.
  file->Owner->SetLastOpenName(FileName);
  if (OpenMode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  std::string name = Utf8(FileName);
  // A relative name needs a directory to start from; one with a leading backslash starts at the
  // root and works from a file's handle too.
  if (!file->Directory && !name.starts_with('\\')) return EFI_NOT_FOUND;
  std::vector<std::string> components = name.starts_with('\\') ? std::vector<std::string>() : file->Components;
  size_t start = 0;
  // Runs one step past the last character so that the final part is handled without a trailing
  // backslash. From \EFI, "..\boot\.\a.efi" becomes boot, a.efi.
  for (size_t index = 0; index <= name.size(); ++index) {
    if (index < name.size() && name[index] != '\\') continue;
    std::string part = name.substr(start, index - start);
    start = index + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to remove, so ".." stays there.
      if (!components.empty()) components.pop_back();
      continue;
    }
    // A slash is an ordinary character to the caller but a separator to the host, which would
    // split the part into further path steps.
    if (part.find('/') != std::string::npos) return EFI_NOT_FOUND;
    components.push_back(part);
  }
  return OpenRecord(file->System, components, NewHandle);
}

// An empty component list stands for the volume's folder itself. The cast needs the protocol to be
// the first member of FILE_SYSTEM.
EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root) {
  auto* system = reinterpret_cast<Storage::FILE_SYSTEM*>(This);
  if (Root == nullptr) return EFI_INVALID_PARAMETER;
  return OpenRecord(system, {}, Root);
}

}  // namespace

EFI_HANDLE Storage::AddFileSystem(const std::string& folder, const std::vector<UINT8>& devicePath, EFI_HANDLE handle,
                                  const FILE_SYSTEM_OPTIONS& options) {
  auto system = std::make_unique<FILE_SYSTEM>();
  system->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  system->Owner = this;
  system->Folder = folder;
  system->Options = options;
  system->DevicePath = devicePath;
  // Only a new handle receives the device path; with an existing handle, devicePath is stored but
  // not installed.
  if (handle == nullptr) {
    EFI_STATUS status = platform_.Protocols().InstallProtocolInterface(
        &handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, system->DevicePath.data());
    if (EFI_ERROR(status)) throw std::runtime_error("storage: the file system's device path is not installable");
  }
  EFI_STATUS status = platform_.Protocols().InstallProtocolInterface(&handle, &gEfiSimpleFileSystemProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &system->Protocol);
  if (EFI_ERROR(status)) throw std::runtime_error("storage: the simple file system is not installable");
  fileSystems_.push_back(std::move(system));
  return handle;
}

void Storage::Adopt(std::unique_ptr<OPEN_FILE> file) { openFiles_.push_back(std::move(file)); }

// Frees the record by address; a pointer that is not in the list removes nothing.
void Storage::Close(OPEN_FILE* file) {
  openFiles_.remove_if([&](const std::unique_ptr<OPEN_FILE>& open) { return open.get() == file; });
}

// Counts the records not yet closed, the root's included, so a caller that leaves a handle open
// shows up here.
size_t Storage::OpenFiles() const { return openFiles_.size(); }

// Fails exactly one read: with failReadAt_ at 3, the third fails and the fourth succeeds again. 0
// turns this off. Files, disks, firmware volumes and PXE loads share the count, so the order of
// reads among them decides which one fails.
bool Storage::NextReadFails() {
  ++readCount_;
  return failReadAt_ != 0 && readCount_ == failReadAt_;
}

}  // namespace host
