// Hand-off blocks (HOBs): the PI records the firmware leaves in the HOB list configuration table, among them
// the resource descriptors that describe system memory.
//
// A HOB list is a sequence of 8-byte aligned records, each starting with EFI_HOB_GENERIC_HEADER, ended by a
// header of type EFI_HOB_TYPE_END_OF_HOB_LIST.
#pragma once

#include "Uefi/Types.h"

// Maps the records that early firmware hands to the DXE phase, so later code can read them in
// place. A reader finds the list through this GUID, looks at the generic header of the current
// record, and uses HobType to pick the matching structure. It then moves on by HobLength bytes
// until the end marker. Every record type begins with that header, so a type the reader does not
// know can still be stepped over.
inline constexpr EFI_GUID gEfiHobListGuid = {
    0x7739f24c, 0x93d7, 0x11d4, {0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// HOB types.
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
// The values have a gap before this one and jump to 0xFFFE further down, so compare types by name
// and do not use them as array indexes.
inline constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
inline constexpr UINT16 EFI_HOB_TYPE_LOAD_PEIM_UNUSED = 0x000A;
inline constexpr UINT16 EFI_HOB_TYPE_UEFI_CAPSULE = 0x000B;
inline constexpr UINT16 EFI_HOB_TYPE_FV3 = 0x000C;
// Marks a record whose contents no longer count. Its HobLength is still valid, and a walk skips it
// like any other record.
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
// The list carries no record count, so this type is what stops a walk. Test for it before stepping
// on, since nothing valid follows.
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

typedef struct {
  UINT16 HobType;
  // Bytes in the whole record, header included, and a multiple of 8 so that the next record stays
  // aligned. A resource descriptor has 48 here. Being 16 bits wide, it limits one record to 65528
  // bytes. A length of zero would keep a walk on the same record for ever.
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(__builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobType) == 0);
static_assert(__builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);
static_assert(__builtin_offsetof(EFI_HOB_GENERIC_HEADER, Reserved) == 4);

// ---------------------------------------------------------------------------------------------------------------
// Phase hand-off information table: the first HOB of the list.

typedef UINT32 EFI_BOOT_MODE;

// Boot modes are distinct values and not flags, although some are powers of two: 0x11 is S3
// resume, not a mix of 0x10 and 0x01. Compare them with equality.
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr EFI_BOOT_MODE BOOT_WITH_MINIMAL_CONFIGURATION = 0x01;
inline constexpr EFI_BOOT_MODE BOOT_ASSUMING_NO_CONFIGURATION_CHANGES = 0x02;
inline constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 0x04;
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
inline constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

// Tells how the system is booting and which memory the early phase used. Since it opens the list,
// a pointer to the list is also a pointer to this record.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  // The free part of the early memory lies between EfiFreeMemoryBottom and this address, inside
  // the wider range given by EfiMemoryBottom and EfiMemoryTop.
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  // A physical address held as a 64-bit number, not a pointer, so it needs a cast before use.
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Header) == 0);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom) == 24);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 32);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 40);
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);

// ---------------------------------------------------------------------------------------------------------------
// Memory allocation.

typedef struct {
  // Says what the allocation is for, where an owner has given it a GUID; a reader looking for one
  // particular allocation compares this field.
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  // Fills offsets 36 to 39 explicitly, so the header is a multiple of 8 without hidden padding.
  UINT8 Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;

static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, Name) == 0);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryBaseAddress) == 16);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryLength) == 24);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryType) == 32);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, Reserved) == 36);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  // Nested at offset 8, so its inner offsets shift by that much: MemoryBaseAddress, at 16 in the
  // inner header, is at 24 in the record.
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;

static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION, Header) == 0);
static_assert(__builtin_offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor) == 8);

// ---------------------------------------------------------------------------------------------------------------
// Resource descriptors.

typedef UINT32 EFI_RESOURCE_TYPE;

// System memory is the value zero, so a test for a nonzero type would miss it, and a zero-filled
// descriptor reads as system memory.
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_SYSTEM_MEMORY = 0x00000000;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_MAPPED_IO = 0x00000001;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_IO = 0x00000002;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_FIRMWARE_DEVICE = 0x00000003;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_MAPPED_IO_PORT = 0x00000004;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_RESERVED = 0x00000005;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_IO_RESERVED = 0x00000006;
// Memory that a confidential guest has to accept before touching it, so it must not be counted as
// ordinary system memory.
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_UNACCEPTED = 0x00000007;
// One past the last type, useful only as a bound.
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MAX_MEMORY_TYPE = 0x00000008;

typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;

// Unlike the resource types, these are bits to be combined. Memory that is present, initialized
// and tested carries 0x1 + 0x2 + 0x4 = 0x7, and a check for all three must mask with 0x7 and
// compare with 0x7, not just test for nonzero.
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x00000001;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x00000002;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_TESTED = 0x00000004;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_SINGLE_BIT_ECC = 0x00000008;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_MULTIPLE_BIT_ECC = 0x00000010;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_1 = 0x00000020;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_2 = 0x00000040;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED = 0x00000080;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED = 0x00000100;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED = 0x00000200;
// The four cacheability bits from here on tell which modes the range supports, so several may be
// set together; all four give 0x3C00.
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x00000400;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE = 0x00000800;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE = 0x00001000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE = 0x00002000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_16_BIT_IO = 0x00004000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_32_BIT_IO = 0x00008000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_64_BIT_IO = 0x00010000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED = 0x00020000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTED = 0x00040000;
// The PROTECTABLE bits say that a protection can be applied, while the PROTECTED bits say that it
// is in force. A range may have the first without the second.
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE = 0x00080000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE = 0x00100000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE = 0x00200000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE = 0x00400000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_PERSISTENT = 0x00800000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_PERSISTABLE = 0x01000000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE = 0x02000000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_ENCRYPTED = 0x04000000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_SPECIAL_PURPOSE = 0x08000000;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_HOT_PLUGGABLE = 0x10000000;

// Describes one physical range, be it memory, memory-mapped I/O or I/O ports. ResourceType has to
// be checked before the range is treated as memory.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  // Length in bytes, so the range ends just before PhysicalStart + ResourceLength: a start of
  // 0x100000 with a length of 0x7F00000 ends before 0x8000000.
  UINT64 ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;

static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
static_assert(__builtin_offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, Header) == 0);
static_assert(__builtin_offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, Owner) == 8);
static_assert(__builtin_offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 24);
static_assert(__builtin_offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceAttribute) == 28);
static_assert(__builtin_offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32);
static_assert(__builtin_offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength) == 40);

// ---------------------------------------------------------------------------------------------------------------
// GUID extension, firmware volume and CPU HOBs.

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // The GUID-specific data follows.
} EFI_HOB_GUID_TYPE;

// The data begins 24 bytes into the record, and its size is HobLength - 24. That size includes
// alignment padding: 20 bytes of data make 44, rounded up to 48, so a reader sees 24 and cannot
// learn the exact length from the header.
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(__builtin_offsetof(EFI_HOB_GUID_TYPE, Header) == 0);
static_assert(__builtin_offsetof(EFI_HOB_GUID_TYPE, Name) == 8);

// Locates a firmware volume by address and length; the volume itself is not stored in the list.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
} EFI_HOB_FIRMWARE_VOLUME;

static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);
static_assert(__builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME, BaseAddress) == 8);
static_assert(__builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME, Length) == 16);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  // An address width in bits, not a size in bytes: 36 means 2^36 bytes, or 64 GB, of addressable
  // memory. SizeOfIoSpace works likewise, 16 giving 64 KB of ports.
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  // Extends the record from 10 to 16 bytes, as the list's 8-byte alignment requires.
  UINT8 Reserved[6];
} EFI_HOB_CPU;

static_assert(sizeof(EFI_HOB_CPU) == 16);
static_assert(__builtin_offsetof(EFI_HOB_CPU, SizeOfMemorySpace) == 8);
static_assert(__builtin_offsetof(EFI_HOB_CPU, SizeOfIoSpace) == 9);
static_assert(__builtin_offsetof(EFI_HOB_CPU, Reserved) == 10);

// A view of one HOB through any of its record types.
typedef union {
  // Read HobType through this member first, then use the member for that type; the others would
  // interpret the same bytes wrongly.
  EFI_HOB_GENERIC_HEADER* Header;
  EFI_HOB_HANDOFF_INFO_TABLE* HandoffInformationTable;
  EFI_HOB_MEMORY_ALLOCATION* MemoryAllocation;
  EFI_HOB_RESOURCE_DESCRIPTOR* ResourceDescriptor;
  EFI_HOB_GUID_TYPE* Guid;
  EFI_HOB_FIRMWARE_VOLUME* FirmwareVolume;
  EFI_HOB_CPU* Cpu;
  // The member for stepping, because adding HobLength to a byte pointer moves by bytes. Adding it
  // to a typed member would multiply it by the record size and land far past the next record.
  UINT8* Raw;
} EFI_PEI_HOB_POINTERS;

// All members are pointers sharing one 8-byte slot, so changing one moves the whole view to
// another record.
static_assert(sizeof(EFI_PEI_HOB_POINTERS) == 8);
