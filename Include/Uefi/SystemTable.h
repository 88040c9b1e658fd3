// The system table, the boot-services and runtime-services tables with every slot in order, and the constants
// their services take (event types, open-protocol attributes, variable attributes, table signatures).
//
// GUID and string inputs are const-qualified so that our constexpr GUIDs and u"..." literals pass without
// casts; a const qualifier does not change the calling convention or the table layout.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/SimpleText.h"
#include "Uefi/Types.h"

// ---------------------------------------------------------------------------------------------------------------
// Events.

inline constexpr UINT32 EVT_TIMER = 0x80000000;
// For events that must keep working after ExitBootServices. The notification function and its
// context then have to be in runtime memory, since boot services memory is handed to the operating
// system.
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
// The notification function is queued when somebody checks or waits for the event, which lets it
// poll a device and signal the event itself. This and EVT_NOTIFY_SIGNAL exclude each other.
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
// The notification function is queued when the event is signalled. Such an event cannot be passed
// to WaitForEvent or CheckEvent.
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// A complete type, not a separate flag: it is EVT_NOTIFY_SIGNAL with 1 added, so testing it with a
// bitwise AND would also match ordinary signal events. Compare the whole value.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Also a complete value, which already contains the EVT_RUNTIME and EVT_NOTIFY_SIGNAL bits; its
// notification comes after boot services have ended.
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// Runs at the priority level chosen when the event was created and gets the context pointer given
// then, so that data must stay alive until the event is closed.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID* Context);

// This GUID and the four after it name event groups and are used as the EventGroup argument of
// CreateEventEx. Signalling one event of a group signals all of its members.
inline constexpr EFI_GUID gEfiEventExitBootServicesGuid = {
    0x27abf055, 0xb1b8, 0x4c26, {0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf}};
// Notified just ahead of the exit group above, so cleanup that still depends on other drivers
// belongs here.
inline constexpr EFI_GUID gEfiEventBeforeExitBootServicesGuid = {
    0x8be0e274, 0x3970, 0x4b44, {0x80, 0xc5, 0x1a, 0xb9, 0x50, 0x2f, 0x3b, 0xfc}};
inline constexpr EFI_GUID gEfiEventVirtualAddressChangeGuid = {
    0x13fa7698, 0xc831, 0x49c7, {0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96}};
// A handler in this group must not allocate or free memory, because that would change the map once
// more.
inline constexpr EFI_GUID gEfiEventMemoryMapChangeGuid = {
    0x78bee926, 0x692f, 0x48fd, {0x9e, 0xdb, 0x01, 0x42, 0x2e, 0xf0, 0xd7, 0xab}};
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = {
    0x7ce88fb3, 0x4bd7, 0x4679, {0x87, 0xa8, 0xa8, 0xd8, 0xde, 0xe5, 0x0d, 0x2b}};

// ---------------------------------------------------------------------------------------------------------------
// Protocol opens.

inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
// A plain lookup: the open need not be closed again, and the caller is not told if the interface
// is later removed.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
// Checks whether the handle has the protocol without returning it, which is why Interface is
// optional in OpenProtocol.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
// Ties the interface to a driver that manages the controller, so a second driver's attempt is
// refused. ORed with EFI_OPEN_PROTOCOL_EXCLUSIVE it gives 0x30, which first tries to disconnect
// the driver that has it open.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

// One record for each distinct use of a protocol on a handle, as returned by
// OpenProtocolInformation. It answers who still holds an interface when uninstalling it fails.
typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  // Repeated opens with the same agent, controller and attributes raise this count instead of
  // adding another record.
  UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);
static_assert(__builtin_offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, AgentHandle) == 0);
static_assert(__builtin_offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, ControllerHandle) == 8);
static_assert(__builtin_offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes) == 16);
static_assert(__builtin_offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, OpenCount) == 20);

// ---------------------------------------------------------------------------------------------------------------
// Variables.

inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
// Must accompany EFI_VARIABLE_RUNTIME_ACCESS; runtime access alone is rejected. A setting that
// survives a reset and is visible to the operating system uses 0x1 | 0x2 | 0x4 = 0x7.
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
// With this attribute the data passed to SetVariable must start with an authentication header
// holding a time stamp and signature, so DataSize covers more than the value that gets stored.
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
// Changes how a write is done and is not a stored property: the data is added to the existing
// value. It also changes the meaning of an empty write, which without this bit deletes the
// variable and with it does nothing.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;
inline constexpr UINT32 EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x00000080;

// Namespace of the variables defined by the UEFI standard, such as BootOrder. A variable is
// identified by name and GUID together, so the same name under another GUID is a different
// variable.
inline constexpr EFI_GUID gEfiGlobalVariableGuid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// ---------------------------------------------------------------------------------------------------------------
// Capsules (runtime services).

typedef struct {
  // Tells the firmware what kind of payload follows and therefore how to interpret it.
  EFI_GUID CapsuleGuid;
  // The payload starts this many bytes from the start of the header. It can exceed the 28 bytes of
  // this structure when a capsule type has an extended header, so sizeof must not be used to find
  // the payload.
  UINT32 HeaderSize;
  UINT32 Flags;
  // Counts the header too. With HeaderSize 32 and CapsuleImageSize 4096, the payload is 4064
  // bytes.
  UINT32 CapsuleImageSize;
} EFI_CAPSULE_HEADER;

// 16 bytes of GUID and three 4-byte fields, with no padding. This also holds EFI_GUID to an
// alignment of at most 4, since an 8-byte alignment would round the size up to 32.
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, CapsuleGuid) == 0);
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, HeaderSize) == 16);
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, Flags) == 20);
static_assert(__builtin_offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize) == 24);

// ---------------------------------------------------------------------------------------------------------------
// Table signatures and revisions.

inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;     // "IBI SYST"
// The text reads correctly in memory because the machine is little-endian: the lowest byte, 0x42,
// is stored first and is the letter B.
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;    // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL; // "RUNTSERV"

// Major version in the upper 16 bits and minor in the lower, so plain integer comparison orders
// revisions. EfiRevision(2, 31) is 0x0002001F. The minor number is not masked, so a value above
// 0xFFFF would alter the major part.
constexpr UINT32 EfiRevision(UINT32 major, UINT32 minor) { return (major << 16) | minor; }

// The minor number carries two decimal digits, version and sub-version: 10 stands for 2.1 and 31
// for 2.3.1.
inline constexpr UINT32 EFI_2_10_SYSTEM_TABLE_REVISION = EfiRevision(2, 10);
inline constexpr UINT32 EFI_2_20_SYSTEM_TABLE_REVISION = EfiRevision(2, 20);
inline constexpr UINT32 EFI_2_30_SYSTEM_TABLE_REVISION = EfiRevision(2, 30);
inline constexpr UINT32 EFI_2_31_SYSTEM_TABLE_REVISION = EfiRevision(2, 31);
inline constexpr UINT32 EFI_2_40_SYSTEM_TABLE_REVISION = EfiRevision(2, 40);
inline constexpr UINT32 EFI_2_50_SYSTEM_TABLE_REVISION = EfiRevision(2, 50);
inline constexpr UINT32 EFI_2_60_SYSTEM_TABLE_REVISION = EfiRevision(2, 60);
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = EfiRevision(2, 70);
inline constexpr UINT32 EFI_2_80_SYSTEM_TABLE_REVISION = EfiRevision(2, 80);
inline constexpr UINT32 EFI_2_90_SYSTEM_TABLE_REVISION = EfiRevision(2, 90);
// This is 2.10, not to be confused with the 2.1 constant above. As 100 it still sorts after 90, so
// comparisons keep working.
inline constexpr UINT32 EFI_2_100_SYSTEM_TABLE_REVISION = EfiRevision(2, 100);
// The single place that picks the version; the three table revisions below follow it. Its value is
// 0x00020046. To test for a feature in a table, compare its header revision with >=, since newer
// tables keep the older slots.
inline constexpr UINT32 EFI_SPECIFICATION_VERSION = EFI_2_70_SYSTEM_TABLE_REVISION;
inline constexpr UINT32 EFI_SYSTEM_TABLE_REVISION = EFI_SPECIFICATION_VERSION;
inline constexpr UINT32 EFI_BOOT_SERVICES_REVISION = EFI_SPECIFICATION_VERSION;
inline constexpr UINT32 EFI_RUNTIME_SERVICES_REVISION = EFI_SPECIFICATION_VERSION;

// ---------------------------------------------------------------------------------------------------------------
// Boot services.

struct EFI_SYSTEM_TABLE;

// Returns the previous level, which the caller has to save and give back to RestoreTPL. The new
// level must not be below the current one.
typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(IN EFI_TPL NewTpl);
// Notifications that became due while the level was raised can run inside this call, before it
// returns, so shared data must be consistent by then.
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(IN EFI_TPL OldTpl);

// What Memory means on input depends on Type: the exact address for AllocateAddress, the highest
// acceptable address for AllocateMaxAddress, and ignored for AllocateAnyPages. Sizes are in 4 KiB
// pages, so 10000 bytes need 3 pages.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType,
                                               IN UINTN Pages, IN OUT EFI_PHYSICAL_ADDRESS* Memory);
// Needs the page count again, because the address alone does not tell how much was allocated.
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
// Usually called twice: a buffer that is too small gives EFI_BUFFER_TOO_SMALL and the required
// size. Allocating that buffer can itself split a region, so leave room for a few more
// descriptors. Step through the result by DescriptorSize, not by sizeof, because firmware may use
// larger descriptors.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(IN OUT UINTN* MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                               OUT UINTN* MapKey, OUT UINTN* DescriptorSize,
                                               OUT UINT32* DescriptorVersion);
// For sizes in bytes, where AllocatePages counts pages. Memory from here goes back through
// FreePool and must not be given to FreePages.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(IN VOID* Buffer);

typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                             IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                             IN VOID* NotifyContext OPTIONAL, OUT EFI_EVENT* Event);
// TriggerTime is relative and counted in units of 100 ns, so one second is 10,000,000. A periodic
// timer with time 0 fires on every timer tick, and a relative one with time 0 on the next tick.
typedef EFI_STATUS(EFIAPI* EFI_SET_TIMER)(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime);
// Blocks until one of the events is signalled and gives its position in the array through Index.
// It has to be called at TPL_APPLICATION. If an event of the notify-signal type is in the array,
// the call fails and Index points to that entry.
typedef EFI_STATUS(EFIAPI* EFI_WAIT_FOR_EVENT)(IN UINTN NumberOfEvents, IN EFI_EVENT* Event, OUT UINTN* Index);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(IN EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(IN EFI_EVENT Event);
// The polling counterpart of WaitForEvent: it returns EFI_NOT_READY at once if the event is not
// signalled, and a successful check clears the signal.
typedef EFI_STATUS(EFIAPI* EFI_CHECK_EVENT)(IN EFI_EVENT Event);

// Handle is passed by address because a NULL handle asks for a new one, which is written back.
// With an existing handle the protocol is added to it.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE* Handle, IN CONST EFI_GUID* Protocol,
                                                           IN EFI_INTERFACE_TYPE InterfaceType, IN VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN CONST EFI_GUID* Protocol,
                                                             IN VOID* OldInterface, IN VOID* NewInterface);
// Interface must be the same pointer that was installed, since it identifies the instance. If a
// driver still holds the interface and will not let go, the call fails and the interface stays
// installed, so its memory must not be freed.
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN CONST EFI_GUID* Protocol,
                                                             IN VOID* Interface);
// The short form of a protocol lookup. It records no agent or controller of the caller's choosing;
// OpenProtocol does.
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN CONST EFI_GUID* Protocol,
                                                OUT VOID** Interface);
// The event says that some instance was installed, but not which. The value returned in
// Registration is passed on to LocateHandle as SearchKey, or to LocateProtocol, to obtain the new
// instances one at a time.
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID* Protocol, IN EFI_EVENT Event,
                                                         OUT VOID** Registration);
// BufferSize is in bytes, not handles: three handles need 24. A buffer that is too small gives the
// needed size, and the set of handles can change between the two calls.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                              IN CONST EFI_GUID* Protocol OPTIONAL, IN VOID* SearchKey OPTIONAL,
                                              IN OUT UINTN* BufferSize, OUT EFI_HANDLE* Buffer);
// Finds the handle whose device path matches the longest leading part, then moves *DevicePath past
// that part. Pass a copy of the pointer, because the original start is lost otherwise.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_DEVICE_PATH)(IN CONST EFI_GUID* Protocol,
                                                   IN OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   OUT EFI_HANDLE* Device);
// Adds or replaces the entry for Guid, and a NULL Table removes it. The entry holds the pointer,
// so the table must be in memory that lives as long as its readers need it.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_CONFIGURATION_TABLE)(IN CONST EFI_GUID* Guid, IN VOID* Table);

// With a SourceBuffer the image is taken from memory; without one it is read through DevicePath.
// On EFI_SECURITY_VIOLATION a handle is returned even so, and it has to be released with
// UnloadImage.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                           IN EFI_DEVICE_PATH_PROTOCOL* DevicePath OPTIONAL,
                                           IN VOID* SourceBuffer OPTIONAL, IN UINTN SourceSize,
                                           OUT EFI_HANDLE* ImageHandle);
// Returns when the image returns or calls Exit, with that status. ExitData, if given, is allocated
// from pool and the caller frees it.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(IN EFI_HANDLE ImageHandle, OUT UINTN* ExitDataSize,
                                            OUT CHAR16** ExitData OPTIONAL);
// Ends a started image by returning control to whoever called StartImage, so code after a
// successful call does not run. ExitData must come from AllocatePool because the receiver frees
// it.
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus, IN UINTN ExitDataSize,
                                     IN CHAR16* ExitData OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(IN EFI_HANDLE ImageHandle);
// MapKey must belong to the current memory map. If anything allocated or freed memory since
// GetMemoryMap, the call fails and the caller has to fetch the map again and retry. No console
// output or allocation should come between the two calls, as either can change the map.
typedef EFI_STATUS(EFIAPI* EFI_EXIT_BOOT_SERVICES)(IN EFI_HANDLE ImageHandle, IN UINTN MapKey);
// The signature of an image's entry function, not a slot in the table below. It is why the system
// table had to be declared ahead.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);

typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_MONOTONIC_COUNT)(OUT UINT64* Count);
// Microseconds, unlike SetTimer: one millisecond is 1000 here and 10,000 there. The processor
// stays busy for the whole time, while waiting for a timer event lets other work run.
typedef EFI_STATUS(EFIAPI* EFI_STALL)(IN UINTN Microseconds);
// Timeout is in seconds, and 0 switches the watchdog off. A long-running program has to do this or
// set a new timeout, or the system is reset while it works.
typedef EFI_STATUS(EFIAPI* EFI_SET_WATCHDOG_TIMER)(IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize,
                                                   IN CHAR16* WatchdogData OPTIONAL);

// DriverImageHandle is a list of handles ended by NULL, not a single handle, and is tried before
// other drivers. DisconnectController below takes one handle by value.
typedef EFI_STATUS(EFIAPI* EFI_CONNECT_CONTROLLER)(IN EFI_HANDLE ControllerHandle,
                                                   IN EFI_HANDLE* DriverImageHandle OPTIONAL,
                                                   IN EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath OPTIONAL,
                                                   IN BOOLEAN Recursive);
// Leaving out DriverImageHandle disconnects all drivers from the controller; leaving out
// ChildHandle destroys all of its children.
typedef EFI_STATUS(EFIAPI* EFI_DISCONNECT_CONTROLLER)(IN EFI_HANDLE ControllerHandle,
                                                      IN EFI_HANDLE DriverImageHandle OPTIONAL,
                                                      IN EFI_HANDLE ChildHandle OPTIONAL);

// AgentHandle names who opens the protocol and ControllerHandle on whose behalf. They are recorded
// with the open, and the same pair has to be given to CloseProtocol.
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL)(IN EFI_HANDLE Handle, IN CONST EFI_GUID* Protocol,
                                              OUT VOID** Interface OPTIONAL, IN EFI_HANDLE AgentHandle,
                                              IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_PROTOCOL)(IN EFI_HANDLE Handle, IN CONST EFI_GUID* Protocol,
                                               IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle);
// The array is allocated for the caller, who releases it with FreePool.
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL_INFORMATION)(IN EFI_HANDLE Handle, IN CONST EFI_GUID* Protocol,
                                                          OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                                          OUT UINTN* EntryCount);
// Returns an allocated array of pointers to GUIDs. The caller frees the array but not the GUIDs,
// which belong to the firmware's handle database.
typedef EFI_STATUS(EFIAPI* EFI_PROTOCOLS_PER_HANDLE)(IN EFI_HANDLE Handle, OUT EFI_GUID*** ProtocolBuffer,
                                                     OUT UINTN* ProtocolBufferCount);
// LocateHandle without the sizing step: the buffer is allocated for the caller, who frees it, and
// NoHandles counts handles instead of bytes.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     IN CONST EFI_GUID* Protocol OPTIONAL,
                                                     IN VOID* SearchKey OPTIONAL, OUT UINTN* NoHandles,
                                                     OUT EFI_HANDLE** Buffer);
// Returns the first instance found. With several devices of one kind that choice is arbitrary, and
// LocateHandleBuffer is the way to see them all.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(IN CONST EFI_GUID* Protocol, IN VOID* Registration OPTIONAL,
                                                OUT VOID** Interface);
// The variable part is a list of (CONST EFI_GUID*, VOID*) pairs ended by a NULL GUID pointer.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(IN OUT EFI_HANDLE* Handle, ...);
// Takes the handle by value, where the install form takes its address. The compiler cannot check
// the arguments after it, so a wrong level of indirection goes unnoticed. End the list with
// nullptr, because a plain 0 is passed as a 32-bit int. If one removal fails, those already done
// are put back.
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(IN EFI_HANDLE Handle, ...);

// Used among other things for the checksum in a table header, whose CRC32 field has to be zero
// while the sum is computed over HeaderSize bytes.
typedef EFI_STATUS(EFIAPI* EFI_CALCULATE_CRC32)(IN VOID* Data, IN UINTN DataSize, OUT UINT32* Crc32);
// Overlapping buffers are allowed, as with memmove. Source is not const-qualified, so copying from
// constant data takes a cast.
typedef VOID(EFIAPI* EFI_COPY_MEM)(IN VOID* Destination, IN VOID* Source, IN UINTN Length);
// Size comes before Value, the reverse of memset. Swapped arguments can compile, because both are
// integers.
typedef VOID(EFIAPI* EFI_SET_MEM)(IN VOID* Buffer, IN UINTN Size, IN UINT8 Value);
// CreateEvent with an added group; a NULL EventGroup gives the plain behaviour. When a group is
// given, Type must not be one of the two EVT_SIGNAL_ values, since the group GUID takes over that
// role.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                                IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                                IN CONST VOID* NotifyContext OPTIONAL,
                                                IN CONST EFI_GUID* EventGroup OPTIONAL, OUT EFI_EVENT* Event);

// Firmware builds this table and callers reach functions by position, so the order of members is
// fixed and new ones can only go at the end. The table is unusable once ExitBootServices has
// succeeded.
typedef struct {
  EFI_TABLE_HEADER Hdr;

  // Task priority.
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;

  // Memory.
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;

  // Events and timers.
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;

  // Protocol handlers.
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Not called, but it has to stay: it fills the slot at offset 160, and removing it would make
  // RegisterProtocolNotify and all later calls reach the wrong function.
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;

  // Images.
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;

  // Miscellaneous.
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;

  // Driver support.
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;

  // Open and close protocol.
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;

  // Library.
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;

  // CRC32.
  EFI_CALCULATE_CRC32 CalculateCrc32;

  // Memory utilities.
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  // Stands apart from CreateEvent because it was added at the end, which keeps the older slots in
  // place. Check the table revision before using it with old firmware.
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;

// 24 bytes of header and 44 slots of 8 bytes, 24 + 352 = 376. The size check alone would miss two
// exchanged members; swapping CopyMem and SetMem keeps 376 but fails the offset checks for 352 and
// 360.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Hdr) == 0);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 32);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePages) == 48);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 56);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetTimer) == 88);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 96);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SignalEvent) == 104);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CheckEvent) == 120);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 136);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 144);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Reserved) == 160);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandle) == 176);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 184);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, StartImage) == 208);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Exit) == 216);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UnloadImage) == 224);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 232);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 240);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 256);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, ConnectController) == 264);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, DisconnectController) == 272);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 288);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation) == 296);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 304);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 336);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetMem) == 360);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);

// ---------------------------------------------------------------------------------------------------------------
// Runtime services.

typedef EFI_STATUS(EFIAPI* EFI_GET_TIME)(OUT EFI_TIME* Time, OUT EFI_TIME_CAPABILITIES* Capabilities OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIME)(IN EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_GET_WAKEUP_TIME)(OUT BOOLEAN* Enabled, OUT BOOLEAN* Pending, OUT EFI_TIME* Time);
// Time is needed when Enable is true and may be left out when the alarm is being switched off.
typedef EFI_STATUS(EFIAPI* EFI_SET_WAKEUP_TIME)(IN BOOLEAN Enable, IN EFI_TIME* Time OPTIONAL);
// Called once, after ExitBootServices and while the old addresses are still mapped. MemoryMapSize
// is in bytes and DescriptorSize is the value GetMemoryMap returned; each runtime region must have
// its virtual address filled in.
typedef EFI_STATUS(EFIAPI* EFI_SET_VIRTUAL_ADDRESS_MAP)(IN UINTN MemoryMapSize, IN UINTN DescriptorSize,
                                                        IN UINT32 DescriptorVersion,
                                                        IN EFI_MEMORY_DESCRIPTOR* VirtualMap);
// Rewrites one pointer in place to its new virtual address. It works only during
// SetVirtualAddressMap, from a notification of the address change event, and each pointer must be
// converted once, including those inside data structures.
typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(IN UINTN DebugDisposition, IN OUT VOID** Address);
// DataSize is the buffer size on input and the size of the value on output, so a first call with
// size 0 finds how much to allocate.
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(IN CONST CHAR16* VariableName, IN CONST EFI_GUID* VendorGuid,
                                             OUT UINT32* Attributes OPTIONAL, IN OUT UINTN* DataSize,
                                             OUT VOID* Data OPTIONAL);
// The outputs of one call are the inputs of the next: start with an empty name and pass name and
// GUID back unchanged until EFI_NOT_FOUND. VariableNameSize is in bytes, so it has to be set to
// the full buffer size each time. When the buffer is enlarged, the previous name has to be copied
// over.
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(IN OUT UINTN* VariableNameSize, IN OUT CHAR16* VariableName,
                                                       IN OUT EFI_GUID* VendorGuid);
// Replaces the whole value. The attributes must match those of an existing variable, and a
// DataSize of 0 deletes it unless the append attribute is set.
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(IN CONST CHAR16* VariableName, IN CONST EFI_GUID* VendorGuid,
                                             IN UINT32 Attributes, IN UINTN DataSize, IN VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(OUT UINT32* HighCount);
// Does not return, so anything that must be saved has to be written beforehand. ResetStatus lets
// the caller pass on the reason for the reset.
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                                       IN VOID* ResetData OPTIONAL);
// Takes an array of pointers to headers. ScatterGatherList is a physical address held in an
// integer, because firmware may read it after a reset, when virtual mappings no longer exist.
typedef EFI_STATUS(EFIAPI* EFI_UPDATE_CAPSULE)(IN EFI_CAPSULE_HEADER** CapsuleHeaderArray, IN UINTN CapsuleCount,
                                               IN EFI_PHYSICAL_ADDRESS ScatterGatherList OPTIONAL);
// Asks without starting an update whether the capsules would be accepted, and which kind of reset
// is needed to process them.
typedef EFI_STATUS(EFIAPI* EFI_QUERY_CAPSULE_CAPABILITIES)(IN EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                                           IN UINTN CapsuleCount, OUT UINT64* MaximumCapsuleSize,
                                                           OUT EFI_RESET_TYPE* ResetType);
// Attributes is an input that selects the kind of storage: volatile and non-volatile variables
// have separate limits.
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(IN UINT32 Attributes, OUT UINT64* MaximumVariableStorageSize,
                                                    OUT UINT64* RemainingVariableStorageSize,
                                                    OUT UINT64* MaximumVariableSize);

// Stays usable after ExitBootServices, unlike the boot services table. Once SetVirtualAddressMap
// has succeeded, the functions must be called through their virtual addresses.
typedef struct {
  EFI_TABLE_HEADER Hdr;

  // Time.
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;

  // Virtual memory.
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;

  // Variables.
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;

  // Miscellaneous.
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;

  // Capsules.
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;

  // Variable information.
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

// 24 bytes of header and 14 function pointers, 24 + 112 = 136.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, Hdr) == 0);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, SetTime) == 32);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime) == 40);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime) == 48);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 56);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 64);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 80);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 96);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 112);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 120);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);

// ---------------------------------------------------------------------------------------------------------------
// Configuration tables and the system table.

typedef struct {
  // The key to search by: readers walk the array and compare this GUID with the one they want.
  EFI_GUID VendorGuid;
  // Untyped because the GUID decides what it points to; cast it only after the GUID has matched.
  VOID* VendorTable;
} EFI_CONFIGURATION_TABLE;

static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorGuid) == 0);
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// The structure an image receives in its entry point and from which it reaches everything else. It
// is a named struct because EFI_IMAGE_ENTRY_POINT already refers to it by that name.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // The firmware vendor's own number, not the UEFI version, which is in Hdr. It takes 4 bytes at
  // offset 32; 4 bytes of padding follow so that the next handle starts at 40.
  UINT32 FirmwareRevision;
  // This and the next five members form three pairs: a device handle and the protocol interface
  // found on that handle. The pointer serves direct calls, the handle serves lookups of other
  // protocols on the same device.
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  // Must not be used after ExitBootServices, and the same goes for the console members above.
  // RuntimeServices remains valid.
  EFI_BOOT_SERVICES* BootServices;
  // Number of elements in ConfigurationTable. Read both again after InstallConfigurationTable,
  // since adding an entry can move the array.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

// Includes the 4 padding bytes after FirmwareRevision: 24 + 8 + 4 + 4 + 10 × 8 = 120. Without the
// offset checks, exchanging two pointers such as ConOut and StdErr would go unnoticed.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, Hdr) == 0);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConIn) == 48);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 56);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 72);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, StdErr) == 80);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
