// The protocol database of the host platform: handles, protocol interfaces, open-protocol records with
// their agents and controllers, protocol notifications, and the connect logic that drives driver bindings
// the way a boot manager does.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Uefi/DriverBinding.h"
#include "Uefi/SystemTable.h"

namespace host {

// Declares a protocol database that can be searched from two sides: by handle, through each
// record's list of interfaces, and by GUID, through entries that list the same interface objects.
// Handle records own the interfaces; entries and notification queues only borrow them, so an
// install or removal has to keep all of these views in step. Boot-service methods return
// EFI_STATUS for image code, while the platform's own queries return plain values and snapshots.
// Opens are recorded on the interface they concern, which ties driver connections to the protocols
// they use.
class Platform;
struct EVENT;

// The quoted text appears in memory only in little-endian order: the lowest byte, 0x48, is the
// first H and the highest, 0x45, is the final E.
inline constexpr UINT64 HANDLE_SIGNATURE = 0x454c444e41485348ULL;        // "HSHANDLE"
inline constexpr UINT64 REGISTRATION_SIGNATURE = 0x5946544f4e545348ULL;  // "HSTNOTFY"

struct HANDLE_RECORD;

// One recorded use of an interface. It holds handles rather than owning pointers, so it keeps
// neither the agent nor the controller alive.
struct OPEN_ENTRY {
  EFI_HANDLE Agent = nullptr;
  EFI_HANDLE Controller = nullptr;
  UINT32 Attributes = 0;
  UINT32 OpenCount = 0;
};

// Allocated on its own and owned by the handle's Protocols list, so its address stays fixed while
// the vectors that refer to it grow.
struct PROTOCOL_INTERFACE {
  const EFI_GUID* Guid = nullptr;  // the database's lasting copy
  VOID* Interface = nullptr;
  HANDLE_RECORD* Handle = nullptr;
  std::vector<OPEN_ENTRY> Opens;
};

// A handle: its address is the EFI_HANDLE that image code holds.
struct HANDLE_RECORD {
  UINT64 Signature = HANDLE_SIGNATURE;
  UINT64 Sequence = 0;
  // Destroying an element here frees the interface record, so the raw pointers in its
  // PROTOCOL_ENTRY and in Fresh queues must be dropped as well.
  std::vector<std::unique_ptr<PROTOCOL_INTERFACE>> Protocols;  // in install order
};

// A RegisterProtocolNotify registration: its address is the Registration key.
struct NOTIFY_REGISTRATION {
  UINT64 Signature = REGISTRATION_SIGNATURE;
  const EFI_GUID* Guid = nullptr;
  EVENT* Event = nullptr;
  // Borrowed pointers: an interface uninstalled before it is located must leave this queue, or a
  // later lookup would read freed memory.
  std::deque<PROTOCOL_INTERFACE*> Fresh;  // installed since registration, not yet located through it
};

// The GUID side of the database. Both lists borrow: interfaces belong to their handles and
// registrations to registrations_.
struct PROTOCOL_ENTRY {
  EFI_GUID Guid = {};
  std::vector<PROTOCOL_INTERFACE*> Interfaces;  // in install order
  std::vector<NOTIFY_REGISTRATION*> Registrations;
};

// Neither pointer is owned. A vector of these carries what the UEFI variadic services take as
// alternating GUID and interface arguments.
struct INTERFACE_PAIR {
  const EFI_GUID* Guid;
  VOID* Interface;
};

class ProtocolDatabase {
 public:
  explicit ProtocolDatabase(Platform& platform);
  ~ProtocolDatabase();

  // Boot services.
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface);
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, const std::vector<INTERFACE_PAIR>& pairs);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* oldInterface,
                                        VOID* newInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, const std::vector<INTERFACE_PAIR>& pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  // UEFI measures bufferSize in bytes, unlike noHandles in LocateHandleBuffer, which counts
  // handles.
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                          UINTN* bufferSize, EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                                UINTN* noHandles, EFI_HANDLE** buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_HANDLE* device);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entryBuffer, UINTN* entryCount);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocolBuffer, UINTN* protocolBufferCount);
  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE* driverImageHandles,
                               EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath, BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle);

  // The platform's side.
  HANDLE_RECORD* FindHandle(EFI_HANDLE handle) const;
  bool IsHandle(EFI_HANDLE handle) const { return FindHandle(handle) != nullptr; }
  VOID* Interface(EFI_HANDLE handle, const EFI_GUID& protocol) const;  // nullptr when absent
  // Returned by value, so the list survives changes made while walking it, but a handle in it may
  // be gone by then; check with IsHandle before use.
  std::vector<EFI_HANDLE> Handles() const;                             // in creation order
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& protocol) const;  // in install order
  // Copies of the records, so editing them leaves the database unchanged.
  std::vector<OPEN_ENTRY> Opens(EFI_HANDLE handle, const EFI_GUID& protocol) const;
  size_t HandleCount() const { return handles_.size(); }
  void ForgetEvent(EVENT* event);               // a closed event's registrations go
  void CloseOpensBy(EFI_HANDLE agent);          // an unloaded image's opens go

 private:
  PROTOCOL_ENTRY* Entry(const EFI_GUID& guid);
  PROTOCOL_ENTRY* FindEntry(const EFI_GUID& guid) const;
  PROTOCOL_INTERFACE* FindInterface(HANDLE_RECORD* handle, const EFI_GUID& guid) const;
  PROTOCOL_INTERFACE* Lookup(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface) const;
  HANDLE_RECORD* NewHandle();
  void FreeHandleIfEmpty(HANDLE_RECORD* handle);
  EFI_STATUS InstallLocked(EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface);
  void NotifyInstall(PROTOCOL_ENTRY* entry, PROTOCOL_INTERFACE* protocol);
  void RemoveInterface(PROTOCOL_INTERFACE* protocol, bool freeEmptyHandle);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface, bool freeEmptyHandle);
  EFI_STATUS DisconnectUsers(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface);
  EFI_STATUS ConnectSingle(EFI_HANDLE controller, EFI_HANDLE* driverImageHandles,
                           EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath);
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE controller) const;
  std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                                 EFI_STATUS* status);
  NOTIFY_REGISTRATION* FindRegistration(VOID* key) const;

  Platform& platform_;
  UINT64 nextHandle_ = 1;
  // The rising number as key makes plain iteration follow creation order, which heap addresses
  // would not.
  std::map<UINT64, std::unique_ptr<HANDLE_RECORD>> handles_;  // by creation
  // Leads from an address to its key in handles_, so an unknown handle can be rejected without
  // being dereferenced. Both maps must gain and lose a record together.
  std::unordered_map<const HANDLE_RECORD*, UINT64> byAddress_;
  // The unique_ptr keeps each entry, and the GUID inside it, at one address when the vector
  // reallocates.
  std::vector<std::unique_ptr<PROTOCOL_ENTRY>> entries_;      // lasting: their GUIDs are handed out
  // Owns the records whose addresses serve as keys; entries hold only raw pointers to them.
  std::vector<std::unique_ptr<NOTIFY_REGISTRATION>> registrations_;
};

}  // namespace host
