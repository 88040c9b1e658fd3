// Disk I/O over block I/O: byte ranges read through whole blocks, a bounce buffer for the partial ones.
#include "Platform/Qemu/Services/DiskIo.h"

#include "Uefi/BlockIo.h"
#include "Uefi/SystemTable.h"

// Serves byte-range reads from block devices. DiskIoInstall walks the handles with block I/O and
// gives those without disk I/O a pool record, whose address doubles as the protocol pointer.
// ReadDisk casts that pointer back to the record to reach its block device, then reads whole
// blocks into a temporary buffer and copies out the bytes asked for. Writes are refused.
// gQemuBootServices must be set before DiskIoInstall or a read runs.
extern EFI_BOOT_SERVICES* gQemuBootServices;

namespace {

// The bounce buffer of one read holds this many bytes at most (a multiple of every block size used).
constexpr UINTN BounceBytes = 64 * 1024;

struct DISK_IO_RECORD {
  EFI_DISK_IO_PROTOCOL DiskIo;  // first: the protocol pointer is the record's
  EFI_BLOCK_IO_PROTOCOL* BlockIo;
};

void Copy(UINT8* destination, const UINT8* source, UINTN count) {
  for (UINTN index = 0; index < count; ++index) destination[index] = source[index];
}

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID* Buffer) {
  EFI_BLOCK_IO_PROTOCOL* blockIo = reinterpret_cast<DISK_IO_RECORD*>(This)->BlockIo;
  const EFI_BLOCK_IO_MEDIA* media = blockIo->Media;
  // An empty read succeeds before the buffer and media are looked at, so a null Buffer is accepted
  // with size 0.
  if (BufferSize == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (media->MediaId != MediaId) return EFI_MEDIA_CHANGED;
  if (!media->MediaPresent) return EFI_NO_MEDIA;
  UINT32 blockSize = media->BlockSize;
  // Zero would divide by zero below. An exact divisor keeps a capped span, rounded up to blocks,
  // inside the buffer: 512-byte blocks give at most 128 blocks, 4096-byte blocks at most 16.
  if (blockSize == 0 || BounceBytes % blockSize != 0) return EFI_DEVICE_ERROR;
  UINT64 deviceBytes = (media->LastBlock + 1) * blockSize;
  // Subtracting from the device size, after Offset is known to fit, avoids the wrap that Offset +
  // BufferSize could have.
  if (Offset > deviceBytes || BufferSize > deviceBytes - Offset) return EFI_INVALID_PARAMETER;
  VOID* bounce = nullptr;
  EFI_STATUS status = gQemuBootServices->AllocatePool(EfiBootServicesData, BounceBytes, &bounce);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<UINT8*>(Buffer);
  UINTN done = 0;
  // With 512-byte blocks, Offset 1000 and BufferSize 100: firstBlock is 1, skip 488, span 588, so
  // 2 blocks are read and 100 bytes are copied from byte 488 of the bounce buffer. After a capped
  // round the next position is block-aligned and skip is 0.
  while (done < BufferSize && !EFI_ERROR(status)) {
    UINT64 position = Offset + done;
    UINT64 firstBlock = position / blockSize;
    UINTN skip = static_cast<UINTN>(position % blockSize);
    UINTN want = BufferSize - done;
    UINTN span = skip + want;
    if (span > BounceBytes) span = BounceBytes;
    UINTN blocks = (span + blockSize - 1) / blockSize;
    if (firstBlock + blocks > media->LastBlock + 1) blocks = static_cast<UINTN>(media->LastBlock + 1 - firstBlock);
    status = blockIo->ReadBlocks(blockIo, MediaId, firstBlock, blocks * blockSize, bounce);
    // Bytes copied by earlier rounds stay in Buffer when a later round fails; the break still
    // reaches FreePool.
    if (EFI_ERROR(status)) break;
    UINTN take = blocks * blockSize - skip;
    if (take > want) take = want;
    Copy(out + done, static_cast<UINT8*>(bounce) + skip, take);
    done += take;
  }
  gQemuBootServices->FreePool(bounce);
  return status;
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) { return EFI_WRITE_PROTECTED; }

}  // namespace

EFI_STATUS DiskIoInstall(UINTN* installed) {
  *installed = 0;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      gQemuBootServices->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &count, &handles);
  // A system without block devices is a success with zero installed.
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;
  for (UINTN index = 0; index < count; ++index) {
    VOID* existing = nullptr;
    if (!EFI_ERROR(gQemuBootServices->HandleProtocol(handles[index], &gEfiDiskIoProtocolGuid, &existing))) continue;
    EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
    if (EFI_ERROR(gQemuBootServices->HandleProtocol(handles[index], &gEfiBlockIoProtocolGuid,
                                                    reinterpret_cast<VOID**>(&blockIo)))) {
      continue;
    }
    VOID* memory = nullptr;
    status = gQemuBootServices->AllocatePool(EfiBootServicesData, sizeof(DISK_IO_RECORD), &memory);
    // Handles served before a failure keep their protocol and stay counted in *installed; the
    // handle buffer is still freed below.
    if (EFI_ERROR(status)) break;
    auto* record = static_cast<DISK_IO_RECORD*>(memory);
    record->DiskIo = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
    record->BlockIo = blockIo;
    EFI_HANDLE handle = handles[index];
    status = gQemuBootServices->InstallProtocolInterface(&handle, &gEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                         &record->DiskIo);
    // The handle takes over the record only when the installation succeeds, so a refused record is
    // freed here.
    if (EFI_ERROR(status)) {
      gQemuBootServices->FreePool(memory);
      break;
    }
    ++*installed;
  }
  gQemuBootServices->FreePool(handles);
  return status;
}
