// The boot-services and runtime-services tables: one entry function per slot, each checking when it may
// be called (not after ExitBootServices; not above the TPL the service allows) before the service runs.
#include <cstring>

#include "Platform/Host/Platform.h"

namespace host {

namespace {

// A limit for argument lists that lack their NULL terminator: ReadPairs gives up at the 65th pair
// instead of walking on through the stack. 64 pairs followed by the NULL are still accepted.
constexpr size_t MaximumInterfacePairs = 64;

// The platform is looked up on each use rather than cached, so the entries serve whichever one is
// current. The fast paths of RaiseTPL and RestoreTPL use CurrentOrNull instead, because they must
// cope with there being none.
Platform& P() { return Platform::Current(); }

// The gate that boot-service entries pass before touching their arguments. service is the slot's
// name and maximumTpl the highest level it may be called at. On false the entry must return
// without running the service: most answer EFI_UNSUPPORTED, and those without a status simply
// return.
bool Enter(const char* service, EFI_TPL maximumTpl) { return P().EnterBootService(service, maximumTpl); }

// Reads the (GUID, interface) pairs of the multiple-interface services up to their NULL GUID.
bool ReadPairs(VA_LIST& args, std::vector<INTERFACE_PAIR>& pairs) {
  // Appends to pairs as it goes, so on false the vector holds the first 64 pairs and the caller
  // must discard them.
  for (;;) {
    // The GUID is read alone first: the terminator is a single NULL with no interface after it,
    // and fetching a second argument there would read past the list.
    const EFI_GUID* guid = VA_ARG(args, const EFI_GUID*);
    if (guid == nullptr) return true;
    VOID* interface = VA_ARG(args, VOID*);
    if (pairs.size() == MaximumInterfacePairs) return false;
    pairs.push_back(INTERFACE_PAIR{guid, interface});
  }
}

// An event made for image code, unless an injected failure refuses it: only well-formed requests count.
[[gnu::always_inline]] inline EFI_STATUS MakeEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                                   const VOID* notifyContext, const EFI_GUID* eventGroup,
                                                   EFI_EVENT* event) {
  // Shared by CreateEvent and CreateEventEx. The event is created first and the injected failure
  // consulted afterwards, so a request that the event service refuses by itself does not reach the
  // failure counter.
  Platform& platform = P();
  EFI_STATUS status = platform.Events().CreateEvent(type, notifyTpl, notifyFunction, notifyContext, eventGroup, event);
  if (EFI_ERROR(status) || !platform.Failures().ShouldFail(RESOURCE_EVENT)) return status;
  // The event already exists at this point, so it is closed again and the caller's handle cleared:
  // the caller sees an ordinary failed creation and has nothing to release.
  platform.Events().CloseEvent(*event);
  *event = nullptr;
  return FailureInjection::StatusFor(RESOURCE_EVENT);
}

// ---------------------------------------------------------------------------------------------------------------
// Task priority.

// The two calls image code makes most: with nothing to check but the TPL and nothing to dispatch, they are
// done inline; anything else takes the full path, out of the way.
[[gnu::noinline]] EFI_TPL RaiseTplEntry(EFI_TPL NewTpl) {
  // RaiseTPL has no status to return, so a refused call answers the current level. A caller that
  // later restores that value asks for the level it was already at.
  if (!Enter("RaiseTPL", TPL_HIGH_LEVEL)) return P().Events().CurrentTpl();
  return P().Events().RaiseTpl(NewTpl);
}

// The slow half of RestoreTPL. When the gate refuses, the level stays as it is, and the caller
// gets no sign of it because the service returns nothing.
[[gnu::noinline]] VOID RestoreTplEntry(EFI_TPL OldTpl) {
  if (!Enter("RestoreTPL", TPL_HIGH_LEVEL)) return;
  P().Events().RestoreTpl(OldTpl);
}

// TryRaiseTpl either does the complete raise and fills old, or returns false, in which case old is
// not read and RaiseTplEntry does the work through the gate. A missing platform also takes that
// path.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  EFI_TPL old;
  Platform* platform = Platform::CurrentOrNull();
  if (platform != nullptr && platform->Events().TryRaiseTpl(NewTpl, &old)) return old;
  return RaiseTplEntry(NewTpl);
}

// Mirrors RaiseTPL: when TryRestoreTpl returns false, the call goes to RestoreTplEntry, which
// checks it and lets the event service do the restore.
VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
  Platform* platform = Platform::CurrentOrNull();
  if (platform != nullptr && platform->Events().TryRestoreTpl(OldTpl)) return;
  RestoreTplEntry(OldTpl);
}

// ---------------------------------------------------------------------------------------------------------------
// Memory.

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  // The memory services are open up to TPL_NOTIFY, so notification functions at that level may
  // allocate and free; above it the call is refused. A refused call leaves *Memory unwritten, so
  // callers must look at the status first.
  if (!Enter("AllocatePages", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Memory().AllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (!Enter("FreePages", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Memory().FreePages(Memory, Pages);
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  if (!Enter("GetMemoryMap", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // The key stored in *MapKey identifies this state of the map. ExitBootServices takes it back, so
  // a caller fetches the map last, with no allocation in between that could change it.
  return P().Memory().GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (!Enter("AllocatePool", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // The type and size go to the memory service unchecked; this entry decides only whether the call
  // may be made at this moment.
  return P().Memory().AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  if (!Enter("FreePool", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Memory().FreePool(Buffer);
}

// ---------------------------------------------------------------------------------------------------------------
// Events and timers.

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event) {
  if (!Enter("CreateEvent", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // The plain form has no event group, so it passes nullptr and otherwise takes the same path as
  // CreateEventEx, injected failures included.
  return MakeEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  if (!Enter("CreateEventEx", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return MakeEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  if (!Enter("SetTimer", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  // Arming a timer can be refused (the timer stays as it was); cancelling one never is.
  EVENT* record = P().Events().Find(Event);
  // Only a request that really arms a timer may draw an injected failure. An unknown event, one
  // without EVT_TIMER or a cancel skips the draw and goes straight to the event service, whose own
  // status the caller gets.
  bool arming = record != nullptr && (record->Type & EVT_TIMER) && (Type == TimerPeriodic || Type == TimerRelative);
  // Asked before SetTimer runs, so unlike in MakeEvent there is nothing to undo.
  if (arming && P().Failures().ShouldFail(RESOURCE_TIMER)) return FailureInjection::StatusFor(RESOURCE_TIMER);
  return P().Events().SetTimer(Event, Type, TriggerTime);
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  // UEFI allows waiting only at TPL_APPLICATION, but this gate passes higher levels too. That rule
  // is therefore not enforced here, and the call reaches the event service whatever the level.
  if (!Enter("WaitForEvent", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return P().Events().WaitForEvent(NumberOfEvents, Event, Index);
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  // Signalling is open at each level up to TPL_HIGH_LEVEL, since notification functions running at
  // a raised TPL signal further events.
  if (!Enter("SignalEvent", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return P().Events().SignalEvent(Event);
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  if (!Enter("CloseEvent", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return P().Events().CloseEvent(Event);
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  if (!Enter("CheckEvent", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return P().Events().CheckEvent(Event);
}

// ---------------------------------------------------------------------------------------------------------------
// Protocol handlers.

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  // The protocol database entries share the TPL_NOTIFY limit, apart from connecting and
  // disconnecting controllers, which stop at TPL_CALLBACK. The database itself is reached only
  // after the gate has passed.
  if (!Enter("InstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface) {
  if (!Enter("ReinstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (!Enter("UninstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().UninstallProtocolInterface(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  if (!Enter("HandleProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // The older, shorter form of OpenProtocol: it has no agent, controller or attributes, so the
  // caller cannot say here on whose behalf the interface is used.
  return P().Protocols().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  if (!Enter("RegisterProtocolNotify", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().RegisterProtocolNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (!Enter("LocateHandle", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                   EFI_HANDLE* Device) {
  if (!Enter("LocateDevicePath", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().LocateDevicePath(Protocol, DevicePath, Device);
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* Guid, VOID* Table) {
  if (!Enter("InstallConfigurationTable", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // The configuration tables belong to the platform itself, not to one of its services, so this
  // call goes to Platform directly.
  return P().InstallConfigurationTable(Guid, Table);
}

// ---------------------------------------------------------------------------------------------------------------
// Images.

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                            VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle) {
  // The image services stop at TPL_CALLBACK, one step below the memory services: a notification
  // function at TPL_NOTIFY can allocate pool but cannot load or start an image.
  if (!Enter("LoadImage", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  return P().Images().LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData) {
  if (!Enter("StartImage", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  return P().Images().StartImage(ImageHandle, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData) {
  // If the gate refuses, Exit returns to the image that called it, so image code must be ready for
  // the call to come back.
  if (!Enter("Exit", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  return P().Images().Exit(ImageHandle, ExitStatus, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  if (!Enter("UnloadImage", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  return P().Images().UnloadImage(ImageHandle);
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  // Must be called while boot services are still running, like the others. Once the platform has
  // left them, Enter refuses further boot-service calls, while the runtime entries below do not go
  // through it.
  if (!Enter("ExitBootServices", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  return P().ExitBootServices(ImageHandle, MapKey);
}

// ---------------------------------------------------------------------------------------------------------------
// Miscellaneous.

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count) {
  if (!Enter("GetNextMonotonicCount", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  // The gate comes before the argument check, so a call at the wrong time answers EFI_UNSUPPORTED
  // even when Count is null. The counter is advanced only after both checks.
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = P().NextMonotonicCount();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  if (!Enter("Stall", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  // Event time runs in units of 100 ns, as in SetTimer, so 50 microseconds become 500. The cast
  // comes before the multiplication so that the product is formed in 64 bits even where UINTN has
  // 32.
  P().Events().Stall(static_cast<UINT64>(Microseconds) * 10);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) {
  // The gate still applies, so a call at too high a TPL is refused even though the arguments are
  // ignored.
  if (!Enter("SetWatchdogTimer", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  // The watchdog is accepted and never fires: a test that hangs is stopped by its own time-out.
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Driver support, open and close.

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive) {
  // Limited to TPL_CALLBACK because connecting runs the drivers' own Supported and Start
  // functions, which expect to be called at a low level.
  if (!Enter("ConnectController", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  return P().Protocols().ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive);
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle) {
  // The counterpart of ConnectController, with the same limit: it runs the drivers' Stop
  // functions.
  if (!Enter("DisconnectController", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  return P().Protocols().DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle);
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  if (!Enter("OpenProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // Agent, controller and attributes are passed on as given, and CloseProtocol must name the same
  // handle, protocol, agent and controller to end this use.
  return P().Protocols().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  if (!Enter("CloseProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount) {
  if (!Enter("OpenProtocolInformation", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
}

// ---------------------------------------------------------------------------------------------------------------
// Library services.

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  if (!Enter("ProtocolsPerHandle", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  if (!Enter("LocateHandleBuffer", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // Differs from LocateHandle in that the service supplies the buffer: the caller passes a pointer
  // to receive it and no size to guess beforehand.
  return P().Protocols().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (!Enter("LocateProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return P().Protocols().LocateProtocol(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  if (!Enter("InstallMultipleProtocolInterfaces", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // A variable argument list cannot be handed on to another variadic function, so the pairs are
  // first gathered into a vector, which the protocol service then takes as one request.
  std::vector<INTERFACE_PAIR> pairs;
  VA_LIST args;
  VA_START(args, Handle);
  bool complete = ReadPairs(args, pairs);
  VA_END(args);
  // Checked only after VA_END, which must run on each path once VA_START has. Returning here means
  // that none of the gathered pairs is installed.
  if (!complete) return EFI_INVALID_PARAMETER;
  return P().Protocols().InstallMultipleProtocolInterfaces(Handle, pairs);
}

// Reads its list exactly as the installing form does. The handle comes by value here, since
// removing interfaces does not have to hand a new handle back.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  if (!Enter("UninstallMultipleProtocolInterfaces", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  std::vector<INTERFACE_PAIR> pairs;
  VA_LIST args;
  VA_START(args, Handle);
  bool complete = ReadPairs(args, pairs);
  VA_END(args);
  // An unterminated list is refused whole, so no interface is removed on the strength of a partial
  // list.
  if (!complete) return EFI_INVALID_PARAMETER;
  return P().Protocols().UninstallMultipleProtocolInterfaces(Handle, pairs);
}

// The common reflected CRC-32, worked out bit by bit without a table. The nine ASCII characters
// 123456789 give 0xCBF43926, a handy check after a change.
EFI_STATUS EFIAPI CalculateCrc32(VOID* Data, UINTN DataSize, UINT32* Crc32) {
  if (!Enter("CalculateCrc32", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) return EFI_INVALID_PARAMETER;
  // Starting from all ones makes leading zero bytes count; starting from 0, they would leave the
  // value unchanged. The final exclusive-or is the matching inversion at the end.
  UINT32 crc = 0xFFFFFFFFU;
  const UINT8* bytes = static_cast<const UINT8*>(Data);
  for (UINTN i = 0; i < DataSize; ++i) {
    crc ^= bytes[i];
    // One step per bit, lowest first: the register moves right, and when a 1 drops out the
    // polynomial is folded in. A register of 1 becomes 0xEDB88320, and one of 2 becomes 1.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320U ^ (crc >> 1) : crc >> 1;
  }
  *Crc32 = crc ^ 0xFFFFFFFFU;
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  if (!Enter("CopyMem", TPL_HIGH_LEVEL)) return;
  // CopyMem must allow overlapping buffers, hence memmove: moving 8 bytes up by 2 within one
  // buffer would spoil the source with memcpy. The length test keeps null pointers with a length
  // of 0 away from the C library.
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  if (!Enter("SetMem", TPL_HIGH_LEVEL)) return;
  // The order of the arguments differs: SetMem takes the size before the value, memset the value
  // before the size. Swapping them would still compile.
  if (Size != 0) std::memset(Buffer, Value, Size);
}

// ---------------------------------------------------------------------------------------------------------------
// Runtime services: they stay after ExitBootServices.

EFI_STATUS EFIAPI GetTime(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities) {
  // Runtime entries call CheckTpl where boot services call Enter, so the gate that closes at
  // ExitBootServices does not apply to them. No result is tested here, and the service call
  // follows directly.
  P().CheckTpl("GetTime", TPL_CALLBACK);
  return P().GetTime(Time, Capabilities);
}

EFI_STATUS EFIAPI SetTime(EFI_TIME* Time) {
  // Goes to SetTimeService, not to a method with the slot's own name; GetTime, by contrast, finds
  // its namesake on Platform.
  P().CheckTpl("SetTime", TPL_CALLBACK);
  return P().SetTimeService(Time);
}

// The wake-up timer is not offered. The slot still gets a real function, so image code that calls
// it receives a status instead of jumping through a null pointer.
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }

// Addresses are not remapped on this platform, so this and ConvertPointer refuse at once, without
// looking at the TPL or at their arguments.
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID**) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, VOID* Data) {
  P().CheckTpl("GetVariable", TPL_CALLBACK);
  // Lengths and null pointers are left to the variable store. By UEFI convention *DataSize is the
  // buffer's size on entry and the data's size on return.
  return P().Variables().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  P().CheckTpl("GetNextVariableName", TPL_CALLBACK);
  // An enumeration: the caller passes back the name and GUID of the previous answer to get the
  // next, so it must keep both unchanged between calls.
  return P().Variables().GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, VOID* Data) {
  P().CheckTpl("SetVariable", TPL_CALLBACK);
  // A write, a change of attributes and a deletion all arrive through this one call; in UEFI a
  // DataSize of 0 without the append attribute deletes the variable.
  return P().Variables().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* HighCount) {
  // The null check comes first, so an invalid call does not use up a count. Unlike the variable
  // services, this entry makes no TPL check.
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  *HighCount = P().NextHighMonotonicCount();
  return EFI_SUCCESS;
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN, VOID*) {
  // Only the type and the status are passed on; the size and data that a caller may supply with
  // them are dropped.
  P().ResetSystem(ResetType, ResetStatus);
}

// Capsules are not supported, and QueryCapsuleCapabilities gives the same answer, so a caller that
// asks first learns not to try. Its output parameters stay unwritten.
EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  P().CheckTpl("QueryVariableInfo", TPL_CALLBACK);
  return P().Variables().QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                           MaximumVariableSize);
}

}  // namespace

// Connects each slot to its entry, writing into the platform's own member. The host:: prefix is
// needed: inside a Platform method, a plain ExitBootServices or InstallConfigurationTable would
// name the member function, not the entry. A slot added to the table type needs a line here too,
// or image code would call whatever the member held.
void Platform::FillBootServices() {
  EFI_BOOT_SERVICES& bs = bootServices_;
  // The header size is that of the complete table. The last two fields, the CRC and the reserved
  // word, are set to 0; no checksum is computed here.
  bs.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.RaiseTPL = host::RaiseTPL;
  bs.RestoreTPL = host::RestoreTPL;
  bs.AllocatePages = host::AllocatePages;
  bs.FreePages = host::FreePages;
  bs.GetMemoryMap = host::GetMemoryMap;
  bs.AllocatePool = host::AllocatePool;
  bs.FreePool = host::FreePool;
  bs.CreateEvent = host::CreateEvent;
  bs.SetTimer = host::SetTimer;
  bs.WaitForEvent = host::WaitForEvent;
  bs.SignalEvent = host::SignalEvent;
  bs.CloseEvent = host::CloseEvent;
  bs.CheckEvent = host::CheckEvent;
  bs.InstallProtocolInterface = host::InstallProtocolInterface;
  bs.ReinstallProtocolInterface = host::ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = host::UninstallProtocolInterface;
  bs.HandleProtocol = host::HandleProtocol;
  // A slot that the UEFI table layout reserves. It holds no service but must stay in place, as
  // image code finds the later slots by their offsets.
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = host::RegisterProtocolNotify;
  bs.LocateHandle = host::LocateHandle;
  bs.LocateDevicePath = host::LocateDevicePath;
  bs.InstallConfigurationTable = host::InstallConfigurationTable;
  bs.LoadImage = host::LoadImage;
  bs.StartImage = host::StartImage;
  bs.Exit = host::Exit;
  bs.UnloadImage = host::UnloadImage;
  bs.ExitBootServices = host::ExitBootServices;
  bs.GetNextMonotonicCount = host::GetNextMonotonicCount;
  bs.Stall = host::Stall;
  bs.SetWatchdogTimer = host::SetWatchdogTimer;
  bs.ConnectController = host::ConnectController;
  bs.DisconnectController = host::DisconnectController;
  bs.OpenProtocol = host::OpenProtocol;
  bs.CloseProtocol = host::CloseProtocol;
  bs.OpenProtocolInformation = host::OpenProtocolInformation;
  bs.ProtocolsPerHandle = host::ProtocolsPerHandle;
  bs.LocateHandleBuffer = host::LocateHandleBuffer;
  bs.LocateProtocol = host::LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = host::InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = host::UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = host::CalculateCrc32;
  bs.CopyMem = host::CopyMem;
  bs.SetMem = host::SetMem;
  bs.CreateEventEx = host::CreateEventEx;
}

// The same for the runtime table, again with host:: because GetTime and ResetSystem are also
// Platform methods. Services that are not offered still get their entries, so no slot set here is
// null.
void Platform::FillRuntimeServices() {
  EFI_RUNTIME_SERVICES& rt = runtimeServices_;
  rt.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION,
                            sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  rt.GetTime = host::GetTime;
  rt.SetTime = host::SetTime;
  rt.GetWakeupTime = host::GetWakeupTime;
  rt.SetWakeupTime = host::SetWakeupTime;
  rt.SetVirtualAddressMap = host::SetVirtualAddressMap;
  rt.ConvertPointer = host::ConvertPointer;
  rt.GetVariable = host::GetVariable;
  rt.GetNextVariableName = host::GetNextVariableName;
  rt.SetVariable = host::SetVariable;
  rt.GetNextHighMonotonicCount = host::GetNextHighMonotonicCount;
  rt.ResetSystem = host::ResetSystem;
  rt.UpdateCapsule = host::UpdateCapsule;
  rt.QueryCapsuleCapabilities = host::QueryCapsuleCapabilities;
  rt.QueryVariableInfo = host::QueryVariableInfo;
}

}  // namespace host
