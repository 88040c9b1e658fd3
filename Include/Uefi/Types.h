// The UEFI base types, status codes, GUIDs and the small records every table and protocol shares.
//
// This header compiles in freestanding image code (no library header at all, only compiler builtins) and in
// hosted code beside the C library. Layout checks sit next to each record.
#pragma once

// ---------------------------------------------------------------------------------------------------------------
// Base types. UINTN and INTN are the native 64-bit integers of both builds (AArch64 and x86-64).

typedef __UINT8_TYPE__ UINT8;
typedef __UINT16_TYPE__ UINT16;
typedef __UINT32_TYPE__ UINT32;
typedef __UINT64_TYPE__ UINT64;
typedef __INT8_TYPE__ INT8;
typedef __INT16_TYPE__ INT16;
typedef __INT32_TYPE__ INT32;
typedef __INT64_TYPE__ INT64;
// UINTN and UINT64 come from the same builtin, so they are one type to the compiler: two overloads
// that differ only in these would clash.
typedef __UINT64_TYPE__ UINTN;
typedef __INT64_TYPE__ INTN;
// An unsigned char, not bool: a nonzero value such as 2 is true in a condition yet differs from
// TRUE, and storing 0x100 keeps only the low byte, which is 0.
typedef unsigned char BOOLEAN;
typedef char CHAR8;
// char16_t is a distinct C++ type, so u"..." literals match const CHAR16* without a cast, while
// UINT16 buffers need one.
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(INT8) == 1 && sizeof(INT16) == 2 && sizeof(INT32) == 4 && sizeof(INT64) == 8);
// The offset checks on structures that hold pointers depend on 8-byte pointers, so a 32-bit build
// stops here first.
static_assert(sizeof(UINTN) == 8 && sizeof(INTN) == 8 && sizeof(VOID*) == 8, "both builds are 64-bit");
static_assert(sizeof(BOOLEAN) == 1 && sizeof(CHAR8) == 1 && sizeof(CHAR16) == 2);

#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#endif
#ifndef FALSE
#define FALSE ((BOOLEAN)0)
#endif

// Parameter annotations of the UEFI prototypes; they document direction only.
#ifndef IN
#define IN
#endif
#ifndef OUT
#define OUT
#endif
#ifndef OPTIONAL
#define OPTIONAL
#endif
#ifndef CONST
#define CONST const
#endif

// The UEFI calling convention is the platform's own on both builds (AAPCS64 on AArch64; on the host the
// platform model is compiled with the same convention as the image code).
#ifndef EFIAPI
#define EFIAPI
#endif

// Variable argument lists over the compiler builtins, so variadic protocol calls work on both builds.
typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_va_start(Marker, Parameter)
// Arguments narrower than int are promoted when passed through an ellipsis, so TYPE must be the
// promoted type: asking for CHAR16 or BOOLEAN is undefined behaviour.
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_va_end(Marker)
// The copy is a list of its own and needs its own VA_END, besides the one for Start.
#define VA_COPY(Destination, Start) __builtin_va_copy(Destination, Start)

// ---------------------------------------------------------------------------------------------------------------
// Status codes. Errors have the high bit set; warnings are small positive values.

typedef UINTN EFI_STATUS;

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;

// The code lands in the low bits: EncodeError(14) is 0x800000000000000E.
constexpr EFI_STATUS EncodeError(UINTN code) { return EFI_ERROR_BIT | code; }
// Tests only the high bit, so a warning counts as no error: status 2 (EFI_WARN_DELETE_FAILURE)
// gives false, while EncodeError(2) gives true. Code that must tell full success from a warning
// compares with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;

inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
// The numbering jumps from 28 to 31 here; the values are fixed by the firmware interface, so the
// gap must not be closed.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EncodeError(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EncodeError(35);

// Warnings reuse the low numbers of the errors; only the high bit separates 1 here from
// EFI_LOAD_ERROR.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// ---------------------------------------------------------------------------------------------------------------
// GUIDs. The first three fields are little-endian integers, the last eight bytes are in written order.

typedef struct {
  // Written 0x2b2f68d6, this field lies in memory as d6 68 2f 2b, so a GUID's bytes do not read in
  // the order of its text form.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

// The size leaves no room for padding. The alignment of 4 means that a GUID inside a packed byte
// buffer may be misaligned and should be copied out before its fields are read.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);
static_assert(__builtin_offsetof(EFI_GUID, Data1) == 0);
static_assert(__builtin_offsetof(EFI_GUID, Data2) == 4);
static_assert(__builtin_offsetof(EFI_GUID, Data3) == 6);
static_assert(__builtin_offsetof(EFI_GUID, Data4) == 8);

// Compares field by field so that it can also run in constant expressions. With no padding in the
// record, the result is the same as comparing all 16 bytes.
constexpr bool GuidEqual(const EFI_GUID& left, const EFI_GUID& right) {
  if (left.Data1 != right.Data1 || left.Data2 != right.Data2 || left.Data3 != right.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (left.Data4[i] != right.Data4[i]) return false;
  }
  return true;
}

constexpr bool operator==(const EFI_GUID& left, const EFI_GUID& right) { return GuidEqual(left, right); }

// ---------------------------------------------------------------------------------------------------------------
// Handles, events, TPL and addresses.

typedef VOID* EFI_HANDLE;
// Handles and events are both plain VOID*, so the compiler does not notice when one is passed in
// place of the other.
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
// Counts blocks, not bytes; a byte offset needs the block size of the medium as well.
typedef UINT64 EFI_LBA;
// Addresses are integers here, not pointers: arithmetic on them counts bytes, and using one as a
// pointer takes an explicit cast.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// A larger number is a higher priority. Code raised to one level holds off event notifications at
// that level and below until the level is restored.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// ---------------------------------------------------------------------------------------------------------------
// Table header shared by the system, boot-services, runtime-services and DXE-services tables.

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  // Covers the whole table that begins with this header, not just these 24 bytes; it is also the
  // length over which CRC32 is computed.
  UINT32 HeaderSize;
  // Computed with this field itself taken as zero, so it has to be cleared before the sum is made
  // or checked, and made again after any change to the table.
  UINT32 CRC32;
  // Fills the header up to 24 bytes, so that an 8-byte pointer following it in a table is aligned
  // without hidden padding.
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, Signature) == 0);
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, CRC32) == 16);
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, Reserved) == 20);

// ---------------------------------------------------------------------------------------------------------------
// Time.

typedef struct {
  UINT16 Year;  // 1900 - 9999
  UINT8 Month;  // 1 - 12
  UINT8 Day;    // 1 - 31
  UINT8 Hour;   // 0 - 23
  UINT8 Minute; // 0 - 59
  UINT8 Second; // 0 - 59
  // Makes the byte before Nanosecond explicit: the fields so far end at offset 7, and a UINT32 has
  // to start at 8.
  UINT8 Pad1;
  UINT32 Nanosecond; // 0 - 999,999,999
  // Minutes to add to local time to get UTC, so zones east of Greenwich are negative: one hour
  // ahead of UTC is -60.
  INT16 TimeZone;    // -1440 to 1440 or EFI_UNSPECIFIED_TIMEZONE
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;

static_assert(sizeof(EFI_TIME) == 16);
static_assert(__builtin_offsetof(EFI_TIME, Year) == 0);
static_assert(__builtin_offsetof(EFI_TIME, Month) == 2);
static_assert(__builtin_offsetof(EFI_TIME, Day) == 3);
static_assert(__builtin_offsetof(EFI_TIME, Hour) == 4);
static_assert(__builtin_offsetof(EFI_TIME, Minute) == 5);
static_assert(__builtin_offsetof(EFI_TIME, Second) == 6);
static_assert(__builtin_offsetof(EFI_TIME, Pad1) == 7);
static_assert(__builtin_offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(__builtin_offsetof(EFI_TIME, TimeZone) == 12);
static_assert(__builtin_offsetof(EFI_TIME, Daylight) == 14);
static_assert(__builtin_offsetof(EFI_TIME, Pad2) == 15);

// The two daylight values are separate bits of EFI_TIME.Daylight and may both be set, so test them
// with a mask rather than for equality.
inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;
// 2047 in decimal, outside the range -1440 to 1440, so it cannot be mistaken for a real offset.
// Check for it before doing arithmetic with TimeZone.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

typedef struct {
  UINT32 Resolution;
  UINT32 Accuracy;
  // The fields end at offset 9; three bytes of tail padding bring the record to the 12 bytes
  // checked below.
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);
static_assert(__builtin_offsetof(EFI_TIME_CAPABILITIES, Resolution) == 0);
static_assert(__builtin_offsetof(EFI_TIME_CAPABILITIES, Accuracy) == 4);
static_assert(__builtin_offsetof(EFI_TIME_CAPABILITIES, SetsToZero) == 8);

// ---------------------------------------------------------------------------------------------------------------
// Memory. The enumerations have a fixed 32-bit underlying type, as a C enum has in the ABI, so the OEM and OS
// ranges of memory types (0x70000000 and up) are valid values too.

typedef enum : UINT32 {
  // Values count up from 0 and are shared with the firmware, so a type inserted in the middle
  // would renumber all those after it.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // A bound, not a memory type: it is one more than the last type listed. OEM and OS types lie far
  // above it, so a table indexed by type needs a range check first.
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

static_assert(sizeof(EFI_MEMORY_TYPE) == 4);
static_assert(EfiConventionalMemory == 7 && EfiPersistentMemory == 14 && EfiMaxMemoryType == 16);

inline constexpr UINT32 EFI_MEMORY_TYPE_OEM_FIRST = 0x70000000;
// The OEM range ends just below this value. It does not fit a signed 32-bit integer, which is why
// the enumeration is based on UINT32.
inline constexpr UINT32 EFI_MEMORY_TYPE_OS_FIRST = 0x80000000;

typedef struct {
  // A plain UINT32, followed by four bytes of padding that put PhysicalStart at offset 8.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages whatever page size the MMU uses: 3 pages from 0x1000 end just before
  // 0x4000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;

// This is the size of the record as declared here. Firmware may return larger descriptors, so a
// memory map is walked in steps of the descriptor size it reports, not of sizeof.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
// These three constants describe one page size and must change together: 1 << 12 is 4096, and 4096
// - 1 is 0xFFF.
inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
inline constexpr UINTN EFI_PAGE_MASK = 0xFFF;

// Rounds up: 0 gives 0, 1 and 4096 give 1, 4097 gives 2. Adding the remainder's page after the
// shift avoids the overflow that size + 4095 would have near the top of the range.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN size) { return (size >> EFI_PAGE_SHIFT) + ((size & EFI_PAGE_MASK) ? 1 : 0); }
// Bits shifted past bit 63 are lost, so pages must be below 2^52; 2^52 itself would give 0.
constexpr UINTN EFI_PAGES_TO_SIZE(UINTN pages) { return pages << EFI_PAGE_SHIFT; }

// In a memory map the cacheability bits list what the region supports, so several may be set at
// once; they do not tell which mode is in use.
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ULL;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ULL;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ULL;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ULL;
inline constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ULL;
inline constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ULL;
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ULL;
inline constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ULL;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ULL;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ULL;
inline constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ULL;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000ULL;
// A 16-bit field in bits 44 to 59, not a flag. It carries meaning only when EFI_MEMORY_ISA_VALID,
// bit 62, is set.
inline constexpr UINT64 EFI_MEMORY_ISA_MASK = 0x0FFFF00000000000ULL;
inline constexpr UINT64 EFI_MEMORY_ISA_VALID = 0x4000000000000000ULL;
// Marks a region that the runtime services still need after boot services end, so the operating
// system must keep it mapped for them.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

typedef enum : UINT32 {
  // Selects how AllocatePages reads its address argument: ignored on input, as the highest address
  // allowed, or as the exact start wanted.
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
} EFI_ALLOCATE_TYPE;

static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4);

// ---------------------------------------------------------------------------------------------------------------
// Enumerations of the boot and runtime services.

typedef enum : UINT32 {
  TimerCancel,
  // The trigger time that goes with these is in units of 100 ns: 10,000,000 is one second.
  TimerPeriodic,
  TimerRelative
} EFI_TIMER_DELAY;

typedef enum : UINT32 {
  EFI_NATIVE_INTERFACE
} EFI_INTERFACE_TYPE;

typedef enum : UINT32 {
  // Decides which of the other search arguments count: none, the registration key or the protocol
  // GUID.
  AllHandles,
  ByRegisterNotify,
  ByProtocol
} EFI_LOCATE_SEARCH_TYPE;

typedef enum : UINT32 {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific
} EFI_RESET_TYPE;

static_assert(sizeof(EFI_TIMER_DELAY) == 4 && sizeof(EFI_INTERFACE_TYPE) == 4);
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4 && sizeof(EFI_RESET_TYPE) == 4);

// ---------------------------------------------------------------------------------------------------------------
// Network addresses, as the network protocols carry them (bytes in network order).

typedef struct {
  UINT8 Addr[4];
} EFI_IPv4_ADDRESS;

typedef struct {
  UINT8 Addr[16];
} EFI_IPv6_ADDRESS;

typedef union {
  // Gives the union its 4-byte alignment. The bytes stay in network order, so on a little-endian
  // processor the bytes 1, 2, 3, 4 read as 0x04030201.
  UINT32 Addr[4];
  // Uses only the first 4 of the 16 bytes. The union does not record which form it holds, so its
  // user must know.
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
} EFI_IP_ADDRESS;

typedef struct {
  // Room for the longest hardware address; an Ethernet address takes the first 6 bytes.
  UINT8 Addr[32];
} EFI_MAC_ADDRESS;

static_assert(sizeof(EFI_IPv4_ADDRESS) == 4 && alignof(EFI_IPv4_ADDRESS) == 1);
static_assert(sizeof(EFI_IPv6_ADDRESS) == 16 && alignof(EFI_IPv6_ADDRESS) == 1);
static_assert(sizeof(EFI_IP_ADDRESS) == 16 && alignof(EFI_IP_ADDRESS) == 4);
static_assert(sizeof(EFI_MAC_ADDRESS) == 32 && alignof(EFI_MAC_ADDRESS) == 1);
