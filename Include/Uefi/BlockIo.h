// EFI_BLOCK_IO_PROTOCOL with its media record, EFI_DISK_IO_PROTOCOL, and the MBR and GPT layouts that
// partition drivers read.
#pragma once

#include "Uefi/Types.h"

// Declares the block and byte access interfaces to a disk and the on-disk structures that locate
// its partitions; there is no executable code here. A caller reads Media for the geometry and
// current MediaId, then passes that id with each read or write. The MBR and GPT records are
// overlaid on the blocks read, so their fields must stay at exact byte offsets, which the
// assertions enforce at compile time.
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = {
    0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiDiskIoProtocolGuid = {
    0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

typedef UINT64 EFI_LBA;

// Revisions compare as numbers: the alignment fields at the end of the media record are meaningful
// only when the protocol's Revision is high enough to include them.
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x0002001F;
inline constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

typedef struct {
  // Identifies the medium now present; a request carrying an id from before a media change is
  // refused instead of reaching the wrong disk.
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  // Buffer alignment in bytes, a power of two; 0 and 1 both mean no requirement.
  UINT32 IoAlign;
  // Address of the last block, not a count: with 512-byte blocks, 2047 means 2048 blocks, or 1
  // MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
} EFI_BLOCK_IO_MEDIA;

// The size includes padding: three bytes after WriteCaching bring BlockSize to 12, and four after
// IoAlign bring LastBlock to 24.
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40);

struct EFI_BLOCK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_BLOCK_RESET)(IN EFI_BLOCK_IO_PROTOCOL* This, IN BOOLEAN ExtendedVerification);
// BufferSize is in bytes and must be a whole multiple of the medium's BlockSize.
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_READ)(IN EFI_BLOCK_IO_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                           IN UINTN BufferSize, OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_WRITE)(IN EFI_BLOCK_IO_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                            IN UINTN BufferSize, IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_FLUSH)(IN EFI_BLOCK_IO_PROTOCOL* This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};

static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40);

struct EFI_DISK_IO_PROTOCOL;

// Offset counts bytes from the start of the medium, so neither it nor BufferSize has to fall on a
// block boundary.
typedef EFI_STATUS(EFIAPI* EFI_DISK_READ)(IN EFI_DISK_IO_PROTOCOL* This, IN UINT32 MediaId, IN UINT64 Offset,
                                          IN UINTN BufferSize, OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_DISK_WRITE)(IN EFI_DISK_IO_PROTOCOL* This, IN UINT32 MediaId, IN UINT64 Offset,
                                           IN UINTN BufferSize, IN VOID* Buffer);

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_DISK_READ ReadDisk;
  EFI_DISK_WRITE WriteDisk;
};

static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);
static_assert(__builtin_offsetof(EFI_DISK_IO_PROTOCOL, ReadDisk) == 8);
static_assert(__builtin_offsetof(EFI_DISK_IO_PROTOCOL, WriteDisk) == 16);

// The master boot record (block 0) and its four partition records; integers little-endian, unaligned.
typedef struct __attribute__((packed)) {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OsIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  // Kept as bytes, so a reader assembles the value itself: 00 08 00 00 gives 0x800, block 2048.
  UINT8 StartingLba[4];
  UINT8 SizeInLba[4];
} MBR_PARTITION_RECORD;

// Packing matters here: 440 + 4 + 2 puts the partition records at 446, and their 64 bytes put
// Signature at 510.
typedef struct __attribute__((packed)) {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  MBR_PARTITION_RECORD Partition[4];
  UINT16 Signature;
} MASTER_BOOT_RECORD;

// Stored little-endian, so the block ends with the bytes 55 AA.
inline constexpr UINT16 MBR_SIGNATURE = 0xAA55;
inline constexpr UINT8 PMBR_GPT_PARTITION = 0xEE;

static_assert(sizeof(MBR_PARTITION_RECORD) == 16 && __builtin_offsetof(MBR_PARTITION_RECORD, StartingLba) == 8);
static_assert(sizeof(MASTER_BOOT_RECORD) == 512);
static_assert(__builtin_offsetof(MASTER_BOOT_RECORD, UniqueMbrSignature) == 440);
static_assert(__builtin_offsetof(MASTER_BOOT_RECORD, Partition) == 446);
static_assert(__builtin_offsetof(MASTER_BOOT_RECORD, Signature) == 510);

// The GUID partition table header (block 1) and its entries.
inline constexpr UINT64 EFI_PTAB_HEADER_ID = 0x5452415020494645ULL;  // "EFI PART"

typedef struct __attribute__((packed)) {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so a checker must clear it in a
  // copy first.
  UINT32 CRC32;
  UINT32 Reserved;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  // The stride between entries; step by this value, not by sizeof(EFI_PARTITION_ENTRY), since a
  // disk may use larger entries.
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
} EFI_PARTITION_TABLE_HEADER;

typedef struct __attribute__((packed)) {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // Inclusive: an entry from 2048 to 4095 covers 4095 - 2048 + 1 = 2048 blocks.
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
} EFI_PARTITION_ENTRY;

// Unpacked, the 8-byte alignment of the UINT64 fields would round this up to 96.
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92);
static_assert(__builtin_offsetof(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24);
static_assert(__builtin_offsetof(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56);
static_assert(__builtin_offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(__builtin_offsetof(EFI_PARTITION_TABLE_HEADER, NumberOfPartitionEntries) == 80);
static_assert(__builtin_offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);
static_assert(__builtin_offsetof(EFI_PARTITION_ENTRY, StartingLBA) == 32);
static_assert(__builtin_offsetof(EFI_PARTITION_ENTRY, Attributes) == 48);
static_assert(__builtin_offsetof(EFI_PARTITION_ENTRY, PartitionName) == 56);
