// The storage's devices: disks over image files with their partitions, firmware volumes, the PXE base code
// with its load-file service, USB I/O handles and the DXE services' dispatcher.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Platform/Host/Storage/Storage.h"
#include "Platform/Host/Storage/StorageRecords.h"

namespace host {

// Backs UEFI storage protocols with data held in memory: disks and their partitions, firmware
// volumes, PXE boot files, bare USB handles and the DXE dispatcher. An Add function builds a
// record, installs pointers to the record's own protocol members and device path on a handle, then
// moves the record into the Storage, so those addresses must stay put while the handle is in use.
// A call that arrives through a protocol finds its record again with OwnerOf. Reads of contents
// consult the Storage's NextReadFails, one counter shared by the devices, which can make a chosen
// read fail. Writes are refused.
struct Storage::BLOCK_DEVICE {
  BOUND_PROTOCOL<EFI_BLOCK_IO_PROTOCOL, BLOCK_DEVICE> BlockIo;
  BOUND_PROTOCOL<EFI_DISK_IO_PROTOCOL, BLOCK_DEVICE> DiskIo;
  EFI_BLOCK_IO_MEDIA Media = {};
  Storage* Owner = nullptr;
  // A disk and its partitions share this one copy of the image; they differ only in Offset and
  // Size.
  std::shared_ptr<std::vector<UINT8>> Image;
  UINT64 Offset = 0;  // bytes into the image
  UINT64 Size = 0;
  std::vector<UINT8> DevicePath;
};

// Files is the volume's own copy, in the order in which FvGetNextFile walks it. FindFile hands out
// pointers into it, so it must keep its elements in place during a call.
struct Storage::VOLUME {
  BOUND_PROTOCOL<EFI_FIRMWARE_VOLUME2_PROTOCOL, VOLUME> Protocol;
  Storage* Owner = nullptr;
  std::vector<FIRMWARE_FILE> Files;
  std::vector<UINT8> DevicePath;
};

// One record answers for two protocols on the same handle, which is how a PxeStop on the base code
// can unblock a later PxeLoadFile.
struct Storage::PXE {
  BOUND_PROTOCOL<EFI_LOAD_FILE_PROTOCOL, PXE> LoadFile;
  BOUND_PROTOCOL<EFI_PXE_BASE_CODE_PROTOCOL, PXE> BaseCode;
  Storage* Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  PXE_OPTIONS Options;
  PXE_COUNTS Counts;
  // Set by AddPxe for PXE_BUSY::Once and cleared by PxeStop. PXE_BUSY::Always is tested from
  // Options instead, so stopping does not end it.
  bool Busy = false;
  std::vector<UINT8> DevicePath;
};

namespace {

// Turns the protocol pointer a caller passes back into the record behind it. The cast holds only
// while the protocol is the first member of BOUND_PROTOCOL and the pointer is the one that was
// installed, not a caller's copy of the structure.
template <typename OWNER, typename PROTOCOL>
OWNER* OwnerOf(PROTOCOL* protocol) {
  return reinterpret_cast<BOUND_PROTOCOL<PROTOCOL, OWNER>*>(protocol)->Owner;
}

// Copies [offset, offset + size) of a device, refusing a range that leaves it.
EFI_STATUS ReadRange(Storage::BLOCK_DEVICE* device, UINT64 offset, UINTN size, VOID* buffer) {
  // A null buffer is accepted for an empty read only.
  if (buffer == nullptr && size != 0) return EFI_INVALID_PARAMETER;
  // Comparing with the bytes left, rather than adding offset and size, keeps a huge size from
  // wrapping around. With Size 1024 and offset 1000, 24 bytes pass and 25 are refused.
  if (offset > device->Size || size > device->Size - offset) return EFI_INVALID_PARAMETER;
  // Asked only after the arguments pass, so a refused call does not use up a count towards the
  // injected failure.
  if (device->Owner->NextReadFails()) return EFI_DEVICE_ERROR;
  // The caller's offset is relative to the device; adding the device's Offset makes a partition's
  // byte 0 its first byte in the image.
  std::memcpy(buffer, device->Image->data() + device->Offset + offset, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID* Buffer) {
  auto* device = OwnerOf<Storage::BLOCK_DEVICE>(This);
  // Each device gets its own media ID, so the disk's ID is refused on one of its partitions.
  if (MediaId != device->Media.MediaId) return EFI_MEDIA_CHANGED;
  // Whole blocks only: with 512-byte blocks, 1024 bytes pass and 1000 do not. DiskRead is the way
  // to read any byte range.
  if (BufferSize % device->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // Checked before the multiplication below, so that a huge block number cannot wrap around into a
  // valid offset.
  if (Lba > device->Media.LastBlock) return EFI_INVALID_PARAMETER;
  return ReadRange(device, Lba * device->Media.BlockSize, BufferSize, Buffer);
}
EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, VOID*) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID* Buffer) {
  auto* device = OwnerOf<Storage::BLOCK_DEVICE>(This);
  if (MediaId != device->Media.MediaId) return EFI_MEDIA_CHANGED;
  return ReadRange(device, Offset, BufferSize, Buffer);
}
EFI_STATUS EFIAPI DiskWrite(EFI_DISK_IO_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) { return EFI_WRITE_PROTECTED; }

// Assembles the value byte by byte, so the source needs no alignment: 00 08 00 00 gives 2048. The
// top byte is cast first because shifting a value of 0x80 or more by 24 would not fit a signed
// int.
UINT32 Little32(const UINT8* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<UINT32>(at[3]) << 24; }

// Where a buffer the caller gave, or one the volume allocates, receives bytes (firmware-volume rules).
EFI_STATUS HandOut(Storage* storage, const std::vector<UINT8>& bytes, VOID** buffer, UINTN* bufferSize) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // A null buffer pointer is a size query; it returns before NextReadFails and so does not count
  // as a read.
  if (buffer == nullptr) {
    *bufferSize = bytes.size();
    return EFI_SUCCESS;
  }
  if (storage->NextReadFails()) return EFI_DEVICE_ERROR;
  // A valid pointer to a null buffer asks for an allocation. It comes from the platform's pool,
  // and the caller then owns it.
  if (*buffer == nullptr) {
    EFI_STATUS status = storage->Host().Memory().AllocatePool(EfiBootServicesData, bytes.size(), buffer);
    if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
    std::memcpy(*buffer, bytes.data(), bytes.size());
    *bufferSize = bytes.size();
    return EFI_SUCCESS;
  }
  // The caller's buffer is filled as far as it goes: 4 bytes of room for 10 bytes of contents
  // receive the first 4. The result is a warning, which EFI_ERROR does not report, so callers have
  // to test for it by value.
  if (*bufferSize < bytes.size()) {
    std::memcpy(*buffer, bytes.data(), *bufferSize);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  std::memcpy(*buffer, bytes.data(), bytes.size());
  *bufferSize = bytes.size();
  return EFI_SUCCESS;
}

// Returns the first file whose GUID matches byte for byte, or null for a null name or no match.
// The result points into the volume's list and is not the caller's to free.
const FIRMWARE_FILE* FindFile(Storage::VOLUME* volume, const EFI_GUID* name) {
  if (name == nullptr) return nullptr;
  for (const FIRMWARE_FILE& file : volume->Files) {
    if (std::memcmp(&file.Name, name, sizeof(EFI_GUID)) == 0) return &file;
  }
  return nullptr;
}

EFI_STATUS EFIAPI FvGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES* attributes) {
  if (attributes == nullptr) return EFI_INVALID_PARAMETER;
  *attributes = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FvSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, VOID** Buffer,
                             UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                             UINT32* AuthenticationStatus) {
  auto* volume = OwnerOf<Storage::VOLUME>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(This));
  const FIRMWARE_FILE* file = FindFile(volume, NameGuid);
  if (file == nullptr) return EFI_NOT_FOUND;
  // The optional outputs are filled before the contents are handed out, so they are set even when
  // HandOut then fails.
  if (FoundType != nullptr) *FoundType = file->Type;
  if (FileAttributes != nullptr) *FileAttributes = 0;
  if (AuthenticationStatus != nullptr) *AuthenticationStatus = 0;
  // Makes the file look longer once the caller brings its own buffer. With 100 bytes of contents
  // and GrowsBy 8, a size query says 100, but a read into 100 bytes then meets 108 and gets the
  // too-small warning. A buffer allocated by the volume receives the plain contents.
  if (file->GrowsBy != 0 && Buffer != nullptr && *Buffer != nullptr) {
    std::vector<UINT8> grown = file->Contents;
    grown.resize(grown.size() + file->GrowsBy, 0xEE);
    return HandOut(volume->Owner, grown, Buffer, BufferSize);
  }
  return HandOut(volume->Owner, file->Contents, Buffer, BufferSize);
}
EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                UINT32* AuthenticationStatus) {
  auto* volume = OwnerOf<Storage::VOLUME>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(This));
  const FIRMWARE_FILE* file = FindFile(volume, NameGuid);
  // A missing file is reported ahead of a null Buffer. Because null is refused here, HandOut's
  // size query cannot be reached through this function.
  if (file == nullptr || Buffer == nullptr) return file == nullptr ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  // A file offers at most one section, the PE32 one, as instance 0.
  if (SectionType != EFI_SECTION_PE32 || SectionInstance != 0 || !file->HasPe32Section) return EFI_NOT_FOUND;
  if (AuthenticationStatus != nullptr) *AuthenticationStatus = 0;
  return HandOut(volume->Owner, file->Pe32Section, Buffer, BufferSize);
}
EFI_STATUS EFIAPI FvWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY,
                              EFI_FV_WRITE_FILE_DATA*) {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                                EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
  auto* volume = OwnerOf<Storage::VOLUME>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(This));
  if (Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Key holds the index of the next file to look at, so the caller must zero it before the first
  // call. It is copied in and out with memcpy because the caller's bytes need not be aligned for a
  // UINT64.
  UINT64 index = 0;
  std::memcpy(&index, Key, sizeof(index));
  for (; index < volume->Files.size(); ++index) {
    const FIRMWARE_FILE& file = volume->Files[index];
    // FileType is the filter on entry and the found type on return. A caller that walks with
    // EFI_FV_FILETYPE_ALL must therefore set it again before each call, or the next search is
    // limited to the last type found.
    if (*FileType != EFI_FV_FILETYPE_ALL && *FileType != file.Type) continue;
    *FileType = file.Type;
    *NameGuid = file.Name;
    *Attributes = 0;
    *Size = file.Contents.size();
    // Stores the position after the match. For files of types A, B, A and filter A, the key goes
    // from 0 to 1 to 3, and the third call finds nothing.
    ++index;
    std::memcpy(Key, &index, sizeof(index));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI FvGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PxeLoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                              UINTN* BufferSize, VOID* Buffer) {
  (void)FilePath;
  (void)BootPolicy;
  auto* pxe = OwnerOf<Storage::PXE>(This);
  // Counted before any check, so refused calls and size queries are included.
  ++pxe->Counts.LoadFileCalls;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (pxe->Options.Busy == PXE_BUSY::Always || pxe->Busy) return EFI_ALREADY_STARTED;
  // The usual first call, with no buffer, learns the file's size here and does not count as a
  // read.
  if (Buffer == nullptr || *BufferSize < pxe->Options.File.size()) {
    *BufferSize = pxe->Options.File.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (pxe->Owner->NextReadFails()) return EFI_DEVICE_ERROR;
  // LoadedBytes, when not 0, replaces the size reported by the actual load. With a 1000-byte file
  // and LoadedBytes 1200, the query says 1000, a 1000-byte buffer is then refused with 1200, and a
  // 1200-byte buffer succeeds.
  UINTN loaded = pxe->Options.LoadedBytes != 0 ? pxe->Options.LoadedBytes : pxe->Options.File.size();
  if (loaded > *BufferSize) {
    *BufferSize = loaded;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Copies no more than the file has. In the example above 1000 bytes are written, 1200 are
  // reported, and the last 200 keep what the caller had there.
  std::memcpy(Buffer, pxe->Options.File.data(), std::min(loaded, pxe->Options.File.size()));
  *BufferSize = loaded;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PxeStart(EFI_PXE_BASE_CODE_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI PxeStop(EFI_PXE_BASE_CODE_PROTOCOL* This) {
  auto* pxe = OwnerOf<Storage::PXE>(This);
  ++pxe->Counts.StopCalls;
  pxe->Busy = false;
  return EFI_SUCCESS;
}

// The dispatcher's function takes no This, so the storage is looked up on the current platform.
EFI_STATUS EFIAPI StorageDispatch() {
  Storage* storage = Platform::Current().FindComponent<Storage>();
  return storage == nullptr ? EFI_NOT_FOUND : storage->NextDispatch();
}

// One body for the DXE services that are not offered: the compiler deduces RESULT and ARGUMENTS
// from the type of each table slot it is assigned to.
template <typename RESULT, typename... ARGUMENTS>
RESULT EFIAPI DxeUnsupported(ARGUMENTS...) {
  return EFI_UNSUPPORTED;
}

// The device path is taken by reference because the handle keeps a pointer to its bytes; the
// caller must pass the stored vector, not a temporary. The null handle asks for a new one.
EFI_HANDLE InstallWithPath(Platform& platform, std::vector<UINT8>& devicePath, const EFI_GUID& guid, VOID* interface) {
  EFI_HANDLE handle = nullptr;
  std::vector<INTERFACE_PAIR> pairs = {{&gEfiDevicePathProtocolGuid, devicePath.data()}, {&guid, interface}};
  if (EFI_ERROR(platform.Protocols().InstallMultipleProtocolInterfaces(&handle, pairs))) {
    throw std::runtime_error("storage: the device's protocols are not installable");
  }
  return handle;
}

}  // namespace

Storage::Storage(Platform& platform) : platform_(platform) {}
// Defined here, where the device records are complete types, since deleting them through their
// owning pointers needs their full definitions.
Storage::~Storage() = default;

// Keeps one storage per platform: the first call adds it, later calls return the same one, which
// is also the one StorageDispatch finds.
Storage& Storage::Of(Platform& platform) {
  if (Storage* existing = platform.FindComponent<Storage>()) return *existing;
  return platform.AddComponent<Storage>(platform);
}

// Loads the whole image, installs the disk itself, then reads its partition table and installs
// each accepted partition as a further device on the same bytes. blockSize must not be zero, as
// sizes are divided by it.
Disk& Storage::AddDisk(const std::string& imageFile, const std::vector<UINT8>& devicePath, UINT32 blockSize) {
  std::ifstream stream(imageFile, std::ios::binary);
  if (!stream) throw std::runtime_error("storage: cannot read the disk image " + imageFile);
  auto image =
      std::make_shared<std::vector<UINT8>>(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  // Static, so media IDs keep counting across disks and do not repeat when another disk is added.
  static UINT32 nextMediaId = 1;
  auto makeDevice = [&](UINT64 offset, UINT64 size, bool partition, std::vector<UINT8> path) {
    auto device = std::make_unique<BLOCK_DEVICE>();
    device->Owner = this;
    device->Image = image;
    device->Offset = offset;
    device->Size = size;
    device->DevicePath = std::move(path);
    // LastBlock is the last valid block number, not the count: 1 MiB in 512-byte blocks gives
    // 2047. A device smaller than one block gets 0, because subtracting 1 from 0 would wrap
    // around.
    device->Media = {nextMediaId++, FALSE, TRUE, partition ? TRUE : FALSE, TRUE, FALSE, blockSize, 0,
                     size / blockSize == 0 ? 0 : size / blockSize - 1, 0, 1, 0};
    device->BlockIo = {{EFI_BLOCK_IO_PROTOCOL_REVISION3, &device->Media, BlockReset, BlockRead, BlockWrite, BlockFlush},
                       device.get()};
    device->DiskIo = {{EFI_DISK_IO_PROTOCOL_REVISION, DiskRead, DiskWrite}, device.get()};
    EFI_HANDLE handle = nullptr;
    std::vector<INTERFACE_PAIR> pairs = {{&gEfiDevicePathProtocolGuid, device->DevicePath.data()},
                                         {&gEfiBlockIoProtocolGuid, &device->BlockIo.Protocol},
                                         {&gEfiDiskIoProtocolGuid, &device->DiskIo.Protocol}};
    if (EFI_ERROR(platform_.Protocols().InstallMultipleProtocolInterfaces(&handle, pairs))) {
      throw std::runtime_error("storage: the disk's protocols are not installable");
    }
    blockDevices_.push_back(std::move(device));
    return handle;
  };
  auto disk = std::make_unique<Disk>();
  // Rounded down to whole blocks: an image of 1300 bytes with 512-byte blocks becomes a disk of
  // 1024, and the rest is out of reach.
  disk->handle_ = makeDevice(0, image->size() / blockSize * blockSize, false, devicePath);

  // The partitions: a GPT behind a protective MBR, else the MBR's four records.
  auto addPartition = [&](UINT32 number, UINT64 startLba, UINT64 blocks, const UINT8* signature, UINTN signatureBytes,
                          UINT8 mbrType, UINT8 signatureType) {
    if (blocks == 0 || startLba + blocks > image->size() / blockSize) return;
    PARTITION partition;
    partition.Number = number;
    partition.StartLba = startLba;
    partition.Blocks = blocks;
    HARDDRIVE_DEVICE_PATH& node = partition.Node;
    node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(HARDDRIVE_DEVICE_PATH), 0}};
    node.PartitionNumber = number;
    node.PartitionStart = startLba;
    node.PartitionSize = blocks;
    std::memcpy(node.Signature, signature, signatureBytes);
    node.MBRType = mbrType;
    node.SignatureType = signatureType;
    // The partition's path is the disk's path with a hard-drive node added. The builder is given
    // type and subtype and takes only the data after the node's 4-byte header.
    partition.DevicePath =
        DevicePathBuilder().Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(devicePath.data()))
            .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<const UINT8*>(&node) + 4, sizeof(node) - 4)
            .Build();
    // Table positions are in blocks, devices in bytes: a start at block 2048 with 512-byte blocks
    // becomes offset 1048576. The device gets its own copy of the path, so moving the partition
    // record afterwards does not disturb the handle.
    partition.Handle = makeDevice(startLba * blockSize, blocks * blockSize, true, partition.DevicePath);
    disk->partitions_.push_back(std::move(partition));
  };
  // Two blocks are needed because the MBR lies in block 0 and a GPT header in block 1.
  if (image->size() >= 2 * blockSize) {
    const auto* mbr = reinterpret_cast<const MASTER_BOOT_RECORD*>(image->data());
    if (mbr->Signature == MBR_SIGNATURE && mbr->Partition[0].OsIndicator == PMBR_GPT_PARTITION) {
      const auto* header = reinterpret_cast<const EFI_PARTITION_TABLE_HEADER*>(image->data() + blockSize);
      // An entry size below the structure's would make each copy run into the next entry. A header
      // that fails this test leaves the disk without partitions; the MBR records are not used in
      // its place.
      if (header->Signature == EFI_PTAB_HEADER_ID && header->SizeOfPartitionEntry >= sizeof(EFI_PARTITION_ENTRY)) {
        for (UINT32 index = 0; index < header->NumberOfPartitionEntries && index < 128; ++index) {
          // Steps by the header's entry size, which may exceed the structure. With the table at
          // block 2, 512-byte blocks and 128-byte entries, index 3 lies at 1024 + 384 = 1408.
          UINT64 at = header->PartitionEntryLBA * blockSize + static_cast<UINT64>(index) * header->SizeOfPartitionEntry;
          if (at + sizeof(EFI_PARTITION_ENTRY) > image->size()) break;
          EFI_PARTITION_ENTRY entry;
          std::memcpy(&entry, image->data() + at, sizeof(entry));
          static const EFI_GUID unused = {};
          // A zero type GUID marks a free slot. The index still advances, so later partitions keep
          // their slot's number.
          if (std::memcmp(&entry.PartitionTypeGUID, &unused, sizeof(EFI_GUID)) == 0) continue;
          // EndingLBA is inclusive, hence the + 1 below: 2048 to 4095 is 2048 blocks. An end
          // before the start would make the subtraction wrap.
          if (entry.EndingLBA < entry.StartingLBA) continue;
          addPartition(index + 1, entry.StartingLBA, entry.EndingLBA - entry.StartingLBA + 1,
                       reinterpret_cast<const UINT8*>(&entry.UniquePartitionGUID), sizeof(EFI_GUID),
                       MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID);
        }
      }
    } else if (mbr->Signature == MBR_SIGNATURE) {
      for (UINT32 index = 0; index < 4; ++index) {
        const MBR_PARTITION_RECORD& record = mbr->Partition[index];
        if (record.OsIndicator == 0) continue;
        addPartition(index + 1, Little32(record.StartingLba), Little32(record.SizeInLba), mbr->UniqueMbrSignature, 4,
                     MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
      }
    }
  }
  disks_.push_back(std::move(disk));
  return *disks_.back();
}

EFI_HANDLE Storage::AddFirmwareVolume(const std::vector<UINT8>& devicePath, const std::vector<FIRMWARE_FILE>& files) {
  auto volume = std::make_unique<VOLUME>();
  volume->Owner = this;
  volume->Files = files;
  volume->DevicePath = devicePath;
  // The sizeof(UINT64) tells callers how large a key to provide, and must match what FvGetNextFile
  // copies.
  volume->Protocol = {{FvGetAttributes, FvSetAttributes, FvReadFile, FvReadSection, FvWriteFile, FvGetNextFile,
                       sizeof(UINT64), nullptr, FvGetInfo, FvSetInfo},
                      volume.get()};
  EFI_HANDLE handle =
      InstallWithPath(platform_, volume->DevicePath, gEfiFirmwareVolume2ProtocolGuid, &volume->Protocol.Protocol);
  volumes_.push_back(std::move(volume));
  return handle;
}

EFI_HANDLE Storage::AddPxe(const std::vector<UINT8>& devicePath, const PXE_OPTIONS& options) {
  auto pxe = std::make_unique<PXE>();
  pxe->Owner = this;
  pxe->Options = options;
  pxe->Busy = options.Busy == PXE_BUSY::Once;
  pxe->DevicePath = devicePath;
  pxe->LoadFile = {{PxeLoadFile}, pxe.get()};
  // The slots this platform does not serve stay null.
  pxe->BaseCode = {};
  pxe->BaseCode.Protocol.Revision = EFI_PXE_BASE_CODE_PROTOCOL_REVISION;
  pxe->BaseCode.Protocol.Start = PxeStart;
  pxe->BaseCode.Protocol.Stop = PxeStop;
  pxe->BaseCode.Owner = pxe.get();
  EFI_HANDLE handle = nullptr;
  std::vector<INTERFACE_PAIR> pairs = {{&gEfiDevicePathProtocolGuid, pxe->DevicePath.data()},
                                       {&gEfiLoadFileProtocolGuid, &pxe->LoadFile.Protocol},
                                       {&gEfiPxeBaseCodeProtocolGuid, &pxe->BaseCode.Protocol}};
  if (EFI_ERROR(platform_.Protocols().InstallMultipleProtocolInterfaces(&handle, pairs))) {
    throw std::runtime_error("storage: the PXE protocols are not installable");
  }
  pxe->Handle = handle;
  pxes_.push_back(std::move(pxe));
  return handle;
}

// Returns the live counts, so a reference kept by the caller shows later calls too. An unknown
// handle throws.
const PXE_COUNTS& Storage::PxeCounts(EFI_HANDLE handle) const {
  for (const auto& pxe : pxes_) {
    if (pxe->Handle == handle) return pxe->Counts;
  }
  throw std::runtime_error("storage: no PXE base code on that handle");
}

EFI_HANDLE Storage::AddUsb(const std::vector<UINT8>& devicePath) {
  auto usb = std::make_unique<EFI_USB_IO_PROTOCOL>();
  *usb = {};
  // Stored before the installation, so that the handle points at the kept copy and not at the
  // caller's vector.
  usbPaths_.push_back(devicePath);
  EFI_HANDLE handle = InstallWithPath(platform_, usbPaths_.back(), gEfiUsbIoProtocolGuid, usb.get());
  usbs_.push_back(std::move(usb));
  return handle;
}

// Each call restarts the count and the successes still to give. The table is built only once, so
// its address stays the same when it is installed again.
void Storage::InstallDxeServices(UINTN successes) {
  dispatchSuccesses_ = successes;
  dispatchCalls_ = 0;
  if (dxe_ == nullptr) {
    dxe_ = std::make_unique<EFI_DXE_SERVICES>();
    *dxe_ = {{DXE_SERVICES_SIGNATURE, DXE_SERVICES_REVISION, sizeof(EFI_DXE_SERVICES), 0, 0},
             DxeUnsupported, DxeUnsupported, DxeUnsupported, DxeUnsupported, DxeUnsupported, DxeUnsupported,
             DxeUnsupported, DxeUnsupported, DxeUnsupported, DxeUnsupported, DxeUnsupported, DxeUnsupported,
             DxeUnsupported, StorageDispatch, DxeUnsupported, DxeUnsupported, DxeUnsupported, DxeUnsupported};
  }
  platform_.InstallConfigurationTable(&gEfiDxeServicesTableGuid, dxe_.get());
}

// With two successes set, calls return success, success, then EFI_NOT_FOUND from there on, which
// ends a caller's loop that dispatches until nothing is left. Failing calls are counted as well.
EFI_STATUS Storage::NextDispatch() {
  ++dispatchCalls_;
  if (dispatchSuccesses_ == 0) return EFI_NOT_FOUND;
  --dispatchSuccesses_;
  return EFI_SUCCESS;
}

}  // namespace host
