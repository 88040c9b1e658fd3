// The PI DXE services table (global coherency domain services and the dispatcher), with every slot in order,
// the GCD records and the configuration-table GUID under which the firmware publishes the table.
#pragma once

#include "Uefi/Types.h"

// Describes the table by which DXE code manages the processor's address map and drives the
// dispatcher. A consumer finds the table by this GUID in the configuration tables, checks its
// header, and then calls through the slots. Address ranges follow a life cycle: added with a type,
// allocated to an image, freed, and finally removed, with parallel services for memory and I/O.
// The descriptors report the state of a range at any point. Slot order is the binary contract, so
// the assertions pin each offset.
inline constexpr EFI_GUID gEfiDxeServicesTableGuid = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};

// Stored little-endian, the lowest byte 0x44 ('D') comes first in memory, so the eight bytes read
// in the order of the text although the constant looks reversed.
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ULL; // "DXE_SERV"
// The major number sits in the upper 16 bits and the minor in the lower: 1 and 70 give 0x00010046.
// Revisions packed this way compare correctly as plain integers.
inline constexpr UINT32 DXE_SERVICES_REVISION = (1 << 16) | 70;

// ---------------------------------------------------------------------------------------------------------------
// Global coherency domain records.

typedef enum : UINT32 {
  // Enumerators count up from zero and their numbers cross the firmware boundary, so reordering
  // them or inserting one in the middle would change the meaning of descriptors the firmware
  // returns.
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  // One past the last real type, here 7. It works as a bound for range checks or table sizes and
  // is not a type to pass to a service.
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

typedef enum : UINT32 {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
} EFI_GCD_IO_TYPE;

// The mode decides how *BaseAddress is read on entry to an allocation. The two MaxAddress modes
// take it as an upper limit, EfiGcdAllocateAddress takes it as the exact base wanted, and the two
// Any modes ignore it. BottomUp and TopDown choose the end from which the search starts.
typedef enum : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
} EFI_GCD_ALLOCATE_TYPE;

// The fixed UINT32 base keeps these enums at four bytes; another width would shift parameters and
// the descriptor fields that follow a type.
static_assert(sizeof(EFI_GCD_MEMORY_TYPE) == 4 && sizeof(EFI_GCD_IO_TYPE) == 4 && sizeof(EFI_GCD_ALLOCATE_TYPE) == 4);

// One range of the memory map, with a uniform type, attribute set and owner. The range covers
// BaseAddress up to, but not including, BaseAddress + Length.
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // The attributes this range is able to take, whereas Attributes holds those in force now. A
  // request to set an attribute outside the capabilities is refused, so widen them with
  // SetMemorySpaceCapabilities first.
  UINT64 Capabilities;
  UINT64 Attributes;
  // Four bytes at offset 32, followed by four bytes of padding, because the handle after it needs
  // 8-byte alignment and so starts at 40.
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  // The image that allocated the range; NULL means that the range is not allocated at present.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(__builtin_offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, BaseAddress) == 0);
static_assert(__builtin_offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 8);
static_assert(__builtin_offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16);
static_assert(__builtin_offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(__builtin_offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(__builtin_offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
static_assert(__builtin_offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 48);

// The I/O counterpart of the memory descriptor. It has no capability or attribute words, which
// makes it 16 bytes shorter: 40 instead of 56.
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_IO_SPACE_DESCRIPTOR;

static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40);
static_assert(__builtin_offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, BaseAddress) == 0);
static_assert(__builtin_offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, Length) == 8);
static_assert(__builtin_offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, GcdIoType) == 16);
static_assert(__builtin_offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle) == 24);
static_assert(__builtin_offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, DeviceHandle) == 32);

// ---------------------------------------------------------------------------------------------------------------
// Services.

typedef EFI_STATUS(EFIAPI* EFI_ADD_MEMORY_SPACE)(IN EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                 IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                 IN UINT64 Capabilities);
// Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KB boundary, while
// passing 4096 would be wrong. On success *BaseAddress receives the base that was chosen, so the
// caller's variable is overwritten.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_MEMORY_SPACE)(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      IN EFI_GCD_MEMORY_TYPE GcdMemoryType, IN UINTN Alignment,
                                                      IN UINT64 Length, IN OUT EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                      IN EFI_HANDLE ImageHandle,
                                                      IN EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_FREE_MEMORY_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
// Undoes an add, not an allocation: a range that is still allocated has to go through
// FreeMemorySpace before it can be removed.
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_MEMORY_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_DESCRIPTOR)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_ATTRIBUTES)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                            IN UINT64 Attributes);
// The service allocates the descriptor array from pool and hands it over, so the caller frees it.
// The array is a snapshot that later add, allocate or attribute calls do not update.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_MAP)(OUT UINTN* NumberOfDescriptors,
                                                     OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);
typedef EFI_STATUS(EFIAPI* EFI_ADD_IO_SPACE)(IN EFI_GCD_IO_TYPE GcdIoType, IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                             IN UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_IO_SPACE)(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                  IN EFI_GCD_IO_TYPE GcdIoType, IN UINTN Alignment, IN UINT64 Length,
                                                  IN OUT EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                  IN EFI_HANDLE ImageHandle, IN EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_FREE_IO_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_IO_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_DESCRIPTOR)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        OUT EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_MAP)(OUT UINTN* NumberOfDescriptors,
                                                 OUT EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap);
// Runs the drivers that are ready. Schedule only changes the state of a file, so a later Dispatch
// is needed before that driver executes.
typedef EFI_STATUS(EFIAPI* EFI_DISPATCH)(VOID);
typedef EFI_STATUS(EFIAPI* EFI_SCHEDULE)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID* FileName);
typedef EFI_STATUS(EFIAPI* EFI_TRUST)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID* FileName);
// The handle returned here is the kind that Schedule and Trust take as their first argument.
typedef EFI_STATUS(EFIAPI* EFI_PROCESS_FIRMWARE_VOLUME)(IN CONST VOID* FirmwareVolumeHeader, IN UINTN Size,
                                                        OUT EFI_HANDLE* FirmwareVolumeHandle);
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_CAPABILITIES)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                              IN UINT64 Capabilities);

typedef struct {
  // The common 24-byte table header. Its signature and revision can be compared with the constants
  // above before a slot is called.
  EFI_TABLE_HEADER Hdr;

  // Global coherency domain services.
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;

  // Dispatcher services.
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;

  // Service to process a single firmware volume found in a capsule.
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;

  // Extension to the global coherency domain services.
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
} EFI_DXE_SERVICES;

typedef EFI_DXE_SERVICES DXE_SERVICES;

// The size follows from the 24-byte header plus 18 function pointers of 8 bytes: 24 + 144 = 168. A
// 32-bit build would fail here.
static_assert(sizeof(EFI_DXE_SERVICES) == 168);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, Hdr) == 0);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, AddMemorySpace) == 24);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, AllocateMemorySpace) == 32);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, FreeMemorySpace) == 40);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, RemoveMemorySpace) == 48);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 64);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, GetMemorySpaceMap) == 72);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, AddIoSpace) == 80);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, AllocateIoSpace) == 88);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, FreeIoSpace) == 96);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, RemoveIoSpace) == 104);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, GetIoSpaceDescriptor) == 112);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, GetIoSpaceMap) == 120);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, Dispatch) == 128);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, Schedule) == 136);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, Trust) == 144);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 152);
// The last slot, at 160, lies after the capsule service rather than beside the other memory
// services, which leaves the offsets before it undisturbed.
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 160);
