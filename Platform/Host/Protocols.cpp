// The protocol database: install and uninstall, opens with their attribute rules, notifications, location,
// and the connect and disconnect logic over driver bindings.
#include "Platform/Host/Protocols.h"

#include <algorithm>
#include <cstring>

#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Platform.h"

namespace host {

// Keeps one database of handles, interfaces and opens, viewed two ways: each handle owns its
// interfaces, while a per-GUID entry lists the same interfaces by raw pointer in install order.
// Installs append to both views and queue the interface on the registrations for its GUID, which
// the locate calls later drain. Uninstalling, reinstalling and exclusive opens first push drivers
// off through DisconnectController, which calls the drivers' own Stop. Since driver code can
// re-enter the database and free records, a record pointer held across such a call must be looked
// up again.
ProtocolDatabase::ProtocolDatabase(Platform& platform) : platform_(platform) {}

ProtocolDatabase::~ProtocolDatabase() = default;

// ---------------------------------------------------------------------------------------------------------------
// Records.

PROTOCOL_ENTRY* ProtocolDatabase::FindEntry(const EFI_GUID& guid) const {
  // Compares GUIDs by value in a linear scan. Null means the GUID has neither been installed nor
  // registered for, because Entry creates the record in both of those cases.
  for (const auto& entry : entries_) {
    if (entry->Guid == guid) return entry.get();
  }
  return nullptr;
}

// Finds or creates the record of a GUID. Records are held by unique_ptr, so their addresses stay
// put while the vector grows; interfaces and registrations depend on that, since they keep a
// pointer to the Guid inside.
PROTOCOL_ENTRY* ProtocolDatabase::Entry(const EFI_GUID& guid) {
  if (PROTOCOL_ENTRY* found = FindEntry(guid)) return found;
  entries_.push_back(std::make_unique<PROTOCOL_ENTRY>());
  entries_.back()->Guid = guid;
  return entries_.back().get();
}

HANDLE_RECORD* ProtocolDatabase::FindHandle(EFI_HANDLE handle) const {
  // The caller's handle serves only as a map key and is not dereferenced before it is found, so a
  // null, stale or made-up handle gives null instead of a bad read.
  auto found = byAddress_.find(static_cast<const HANDLE_RECORD*>(handle));
  if (found == byAddress_.end()) return nullptr;
  return handles_.at(found->second).get();
}

// Accepts a null record so that callers can pass the result of FindHandle straight in; an unknown
// handle and a missing protocol then both come back as null.
PROTOCOL_INTERFACE* ProtocolDatabase::FindInterface(HANDLE_RECORD* handle, const EFI_GUID& guid) const {
  if (handle == nullptr) return nullptr;
  for (const auto& protocol : handle->Protocols) {
    if (*protocol->Guid == guid) return protocol.get();
  }
  return nullptr;
}

// Stricter than FindInterface: the installed pointer must also equal the one given. Uninstall and
// rollback use it so that they touch just the interface the caller named, and code that has called
// a driver uses it to see whether that interface is still there.
PROTOCOL_INTERFACE* ProtocolDatabase::Lookup(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface) const {
  PROTOCOL_INTERFACE* protocol = FindInterface(FindHandle(handle), guid);
  if (protocol == nullptr || protocol->Interface != interface) return nullptr;
  return protocol;
}

// Null can mean an unknown handle, a missing protocol, or a protocol installed with a null
// interface; use FindInterface where the difference matters.
VOID* ProtocolDatabase::Interface(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  PROTOCOL_INTERFACE* found = FindInterface(FindHandle(handle), protocol);
  return found == nullptr ? nullptr : found->Interface;
}

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto& [sequence, handle] : handles_) out.push_back(handle.get());
  return out;
}

// Returns a copy in install order, so a caller may run driver code while walking it. A handle in
// the copy can be gone by the time it is reached.
std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID& protocol) const {
  std::vector<EFI_HANDLE> out;
  if (PROTOCOL_ENTRY* entry = FindEntry(protocol)) {
    for (PROTOCOL_INTERFACE* installed : entry->Interfaces) out.push_back(installed->Handle);
  }
  return out;
}

std::vector<OPEN_ENTRY> ProtocolDatabase::Opens(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  PROTOCOL_INTERFACE* found = FindInterface(FindHandle(handle), protocol);
  return found == nullptr ? std::vector<OPEN_ENTRY>{} : found->Opens;
}

// Registers the record in both maps: byAddress_ turns a handle into its sequence number, and
// handles_ owns the record under that number. The two must change together, as FindHandle reads
// one through the other. The new record has no protocols yet; InstallLocked adds the first.
HANDLE_RECORD* ProtocolDatabase::NewHandle() {
  auto record = std::make_unique<HANDLE_RECORD>();
  record->Sequence = nextHandle_++;
  HANDLE_RECORD* handle = record.get();
  byAddress_[handle] = handle->Sequence;
  handles_[handle->Sequence] = std::move(record);
  return handle;
}

void ProtocolDatabase::FreeHandleIfEmpty(HANDLE_RECORD* handle) {
  if (!handle->Protocols.empty()) return;
  // The sequence is read before the erase from handles_ destroys the record. After this call the
  // handle pointer is dead for the caller too.
  UINT64 sequence = handle->Sequence;
  byAddress_.erase(handle);
  handles_.erase(sequence);
}

// Unlinks an interface from everything that points at it, then destroys it. It does not look at
// the opens, so callers deal with the users first. With freeEmptyHandle false the handle survives
// losing its last protocol, which UninstallMultipleProtocolInterfaces needs for its rollback.
void ProtocolDatabase::RemoveInterface(PROTOCOL_INTERFACE* protocol, bool freeEmptyHandle) {
  PROTOCOL_ENTRY* entry = FindEntry(*protocol->Guid);
  auto& list = entry->Interfaces;
  list.erase(std::remove(list.begin(), list.end(), protocol), list.end());
  // An install that a registration has not yet collected is withdrawn here; otherwise a later
  // locate would follow a freed pointer.
  for (NOTIFY_REGISTRATION* registration : entry->Registrations) {
    auto& fresh = registration->Fresh;
    fresh.erase(std::remove(fresh.begin(), fresh.end(), protocol), fresh.end());
  }
  // Read the handle now: the erase below drops the owning unique_ptr and frees the interface.
  HANDLE_RECORD* handle = protocol->Handle;
  auto& protocols = handle->Protocols;
  protocols.erase(std::remove_if(protocols.begin(), protocols.end(),
                                 [&](const std::unique_ptr<PROTOCOL_INTERFACE>& p) { return p.get() == protocol; }),
                  protocols.end());
  if (freeEmptyHandle) FreeHandleIfEmpty(handle);
}

// ---------------------------------------------------------------------------------------------------------------
// Install, reinstall, uninstall.

void ProtocolDatabase::NotifyInstall(PROTOCOL_ENTRY* entry, PROTOCOL_INTERFACE* protocol) {
  // Each registration has its own queue, so one listener taking an install does not hide it from
  // another. The interface is queued before the signal so that the notify function finds it. Two
  // installs before a listener looks leave two queue elements, to be taken by two locate calls.
  for (NOTIFY_REGISTRATION* registration : entry->Registrations) {
    registration->Fresh.push_back(protocol);
    platform_.Events().SignalEvent(registration->Event);
  }
}

// The shared install step; callers hold the TPL_NOTIFY lock. A null *handle asks for a new handle,
// which is written back through the same pointer. All the refusals come before anything is
// changed, and none follows NewHandle, so a failed install leaves no empty handle behind.
EFI_STATUS ProtocolDatabase::InstallLocked(EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface) {
  HANDLE_RECORD* record = nullptr;
  if (*handle != nullptr) {
    record = FindHandle(*handle);
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    // One interface per protocol on a handle.
    if (FindInterface(record, guid) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    record = NewHandle();
  }
  PROTOCOL_ENTRY* entry = Entry(guid);
  auto protocol = std::make_unique<PROTOCOL_INTERFACE>();
  // Points at the entry's own copy of the GUID, not at the caller's, which need not outlive the
  // call.
  protocol->Guid = &entry->Guid;
  protocol->Interface = interface;
  protocol->Handle = record;
  PROTOCOL_INTERFACE* installed = protocol.get();
  record->Protocols.push_back(std::move(protocol));
  entry->Interfaces.push_back(installed);
  *handle = record;
  // Comes last, once both views hold the interface and *handle is set, so whatever a signal leads
  // to sees a complete install.
  NotifyInstall(entry, installed);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                      EFI_INTERFACE_TYPE type, VOID* interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // Notifications are signalled under the database lock and run once it is released.
  EFI_TPL saved = platform_.Events().Lock(TPL_NOTIFY);
  EFI_STATUS status = InstallLocked(handle, *protocol, interface);
  platform_.Events().Unlock(saved);
  return status;
}

// Installs the pairs in order under one lock, so waiting notifications run after the whole set is
// in place or has been taken back. On return, installed is the number of pairs that succeeded. An
// empty list succeeds and leaves *handle as it was.
EFI_STATUS ProtocolDatabase::InstallMultipleProtocolInterfaces(EFI_HANDLE* handle,
                                                               const std::vector<INTERFACE_PAIR>& pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL saved = platform_.Events().Lock(TPL_NOTIFY);
  EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  for (; installed < pairs.size(); ++installed) {
    const INTERFACE_PAIR& pair = pairs[installed];
    if (pair.Guid == nullptr) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    // A device path that some handle already carries in full is refused.
    if (*pair.Guid == gEfiDevicePathProtocolGuid && pair.Interface != nullptr) {
      // LocateDevicePath moves the pointer it is given, so it works on a local copy. If the copy
      // ends up on the end node, the whole path was matched by one handle; a shorter match is
      // merely a parent and does not stop the install.
      auto* remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(pair.Interface);
      EFI_HANDLE existing = nullptr;
      if (!EFI_ERROR(LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &existing)) && existing != nullptr &&
          IsEndEntire(remaining)) {
        status = EFI_ALREADY_STARTED;
        break;
      }
    }
    status = InstallLocked(handle, *pair.Guid, pair.Interface);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    // All or nothing: take back what this call installed.
    for (size_t i = installed; i-- > 0;) {
      if (PROTOCOL_INTERFACE* protocol = Lookup(*handle, *pairs[i].Guid, pairs[i].Interface)) {
        RemoveInterface(protocol, true);
      }
    }
    *handle = original;
  }
  platform_.Events().Unlock(saved);
  return status;
}

// Before an interface goes, the drivers holding it BY_DRIVER are disconnected and the other opens closed;
// if some holder remains, the controller is connected again and the interface stays.
EFI_STATUS ProtocolDatabase::DisconnectUsers(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface) {
  EFI_STATUS status = EFI_SUCCESS;
  // Each pass disconnects one driver and starts over from a new lookup, because Stop can change
  // the list of opens or remove the interface itself. The loop ends when no BY_DRIVER open is
  // left, the interface is gone, or a driver refuses.
  for (;;) {
    PROTOCOL_INTERFACE* protocol = Lookup(handle, guid, interface);
    if (protocol == nullptr) break;
    // Null can stand for "no driver found" because OpenProtocol records no open whose agent is
    // null.
    EFI_HANDLE agent = nullptr;
    for (const OPEN_ENTRY& open : protocol->Opens) {
      if (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        agent = open.Agent;
        break;
      }
    }
    if (agent == nullptr) break;
    if (EFI_ERROR(DisconnectController(handle, agent, nullptr))) {
      status = EFI_ACCESS_DENIED;
      break;
    }
    // A driver whose Stop succeeded but kept its open would be found again forever.
    PROTOCOL_INTERFACE* again = Lookup(handle, guid, interface);
    if (again != nullptr) {
      bool stillHeld = std::any_of(again->Opens.begin(), again->Opens.end(), [&](const OPEN_ENTRY& open) {
        return open.Agent == agent && (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER);
      });
      if (stillHeld) {
        status = EFI_ACCESS_DENIED;
        break;
      }
    }
  }
  PROTOCOL_INTERFACE* protocol = Lookup(handle, guid, interface);
  // The interface may have gone away while drivers were stopping. That is no error here; the
  // callers look it up once more and answer EFI_NOT_FOUND.
  if (protocol == nullptr) return EFI_ERROR(status) ? status : EFI_SUCCESS;
  if (!EFI_ERROR(status)) {
    auto& opens = protocol->Opens;
    // These three kinds of open give their holder no claim on the interface, so they are dropped.
    // BY_CHILD_CONTROLLER and EXCLUSIVE opens stay in the list and make the check below refuse.
    opens.erase(std::remove_if(opens.begin(), opens.end(),
                               [](const OPEN_ENTRY& open) {
                                 return (open.Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                                                            EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                                                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
                               }),
                opens.end());
  }
  if (EFI_ERROR(status) || !protocol->Opens.empty()) {
    // Some drivers may already have been stopped before the refusal, so they are offered the
    // controller again. The result is ignored; the caller is told of the refusal itself.
    ConnectController(handle, nullptr, nullptr, TRUE);
    if (!EFI_ERROR(status)) status = EFI_ACCESS_DENIED;
  }
  return status;
}

// The parameter checks come before DisconnectUsers so that a wrong interface pointer disturbs no
// driver. The second lookup is needed because the Stop calls in between may have removed the
// interface.
EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface,
                                       bool freeEmptyHandle) {
  if (FindHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  if (Lookup(handle, guid, interface) == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = DisconnectUsers(handle, guid, interface);
  if (EFI_ERROR(status)) return status;
  PROTOCOL_INTERFACE* protocol = Lookup(handle, guid, interface);
  if (protocol == nullptr) return EFI_NOT_FOUND;
  RemoveInterface(protocol, freeEmptyHandle);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                        VOID* interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  return Uninstall(handle, *protocol, interface, true);
}

// Removes the pairs in order and reinstalls those already removed if a later one fails. Whatever
// the cause, the caller sees EFI_INVALID_PARAMETER, even when a driver's refusal gave
// EFI_ACCESS_DENIED inside.
EFI_STATUS ProtocolDatabase::UninstallMultipleProtocolInterfaces(EFI_HANDLE handle,
                                                                 const std::vector<INTERFACE_PAIR>& pairs) {
  if (FindHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (; removed < pairs.size(); ++removed) {
    if (pairs[removed].Guid == nullptr) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    // The handle is kept while the call runs, so a failure can put everything back on it.
    status = Uninstall(handle, *pairs[removed].Guid, pairs[removed].Interface, false);
    if (EFI_ERROR(status)) break;
  }
  // Looked up only now, since driver Stop code ran during the loop and an earlier pointer might no
  // longer be valid.
  HANDLE_RECORD* record = FindHandle(handle);
  if (EFI_ERROR(status)) {
    EFI_TPL saved = platform_.Events().Lock(TPL_NOTIFY);
    // Restored pairs go through the ordinary install, so they move to the end of their GUID's list
    // and listeners are signalled as for new ones. With a failure at index 2, pairs 0 and 1 are
    // put back in that order.
    for (size_t i = 0; i < removed; ++i) {
      EFI_HANDLE same = handle;
      (void)InstallLocked(&same, *pairs[i].Guid, pairs[i].Interface);
    }
    platform_.Events().Unlock(saved);
    return EFI_INVALID_PARAMETER;
  }
  if (record != nullptr) FreeHandleIfEmpty(record);
  return EFI_SUCCESS;
}

// Swaps the interface pointer in the existing record, so the handle keeps the protocol throughout
// and cannot be freed as empty. Drivers are taken off the old interface first and offered the new
// one at the end.
EFI_STATUS ProtocolDatabase::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                        VOID* oldInterface, VOID* newInterface) {
  if (protocol == nullptr || FindHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  if (Lookup(handle, *protocol, oldInterface) == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = DisconnectUsers(handle, *protocol, oldInterface);
  if (EFI_ERROR(status)) return status;
  PROTOCOL_INTERFACE* installed = Lookup(handle, *protocol, oldInterface);
  if (installed == nullptr) return EFI_NOT_FOUND;
  EFI_TPL saved = platform_.Events().Lock(TPL_NOTIFY);
  // No open refers to the old pointer any more: DisconnectUsers succeeds only when the list of
  // opens is empty.
  installed->Interface = newInterface;
  // The new interface counts as a fresh install: it moves to the end and registrations hear of it.
  PROTOCOL_ENTRY* entry = FindEntry(*protocol);
  auto& list = entry->Interfaces;
  list.erase(std::remove(list.begin(), list.end(), installed), list.end());
  list.push_back(installed);
  for (NOTIFY_REGISTRATION* registration : entry->Registrations) {
    auto& fresh = registration->Fresh;
    // NotifyInstall queues the interface again, so an uncollected earlier element is removed
    // first; a listener would otherwise be given the same install twice.
    fresh.erase(std::remove(fresh.begin(), fresh.end(), installed), fresh.end());
  }
  NotifyInstall(entry, installed);
  platform_.Events().Unlock(saved);
  // Runs after the lock is released because it calls into drivers. Its status is dropped: the
  // reinstall has succeeded even if no driver takes the controller.
  ConnectController(handle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Opens.

EFI_STATUS ProtocolDatabase::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                          EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  if (FindHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  // Attributes are matched as whole values, not bit by bit, so a combination other than BY_DRIVER
  // with EXCLUSIVE falls to the default and is refused. Only the kinds that record a lasting
  // relation need valid agent and controller handles.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent) || !IsHandle(controller)) return EFI_INVALID_PARAMETER;
      // A controller cannot be its own child; such an open would make the recursive connect visit
      // the same handle again.
      if (attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_INTERFACE* found = FindInterface(FindHandle(handle), *protocol);
  if (found == nullptr) return EFI_UNSUPPORTED;

  EFI_STATUS status = EFI_SUCCESS;
  bool byDriver = false;
  bool exclusive = false;
  bool counted = false;
  // An exact repeat is settled here. A repeated BY_DRIVER open, exclusive or not, gives
  // EFI_ALREADY_STARTED; a repeated non-exclusive open of another kind only raises its count, so
  // two HandleProtocol calls leave one entry with a count of 2. A repeated plain EXCLUSIVE open is
  // not counted and is refused further down. Without an exact match the loop sees the whole list
  // and both flags are complete.
  for (OPEN_ENTRY& open : found->Opens) {
    bool exactMatch = open.Agent == agent && open.Attributes == attributes && open.Controller == controller;
    if (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
      byDriver = true;
      if (exactMatch) {
        status = EFI_ALREADY_STARTED;
        break;
      }
    }
    if (open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
      exclusive = true;
    } else if (exactMatch) {
      ++open.OpenCount;
      counted = true;
      break;
    }
  }
  if (status == EFI_ALREADY_STARTED || counted) {
    // EFI_ALREADY_STARTED still hands out the interface, though it is an error status.
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = found->Interface;
    return status;
  }

  // Only BY_DRIVER and EXCLUSIVE requests compete. The get, test, by-handle and child opens pass
  // through the default even while another agent holds the protocol exclusively.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      if (exclusive || byDriver) return EFI_ACCESS_DENIED;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (exclusive) return EFI_ACCESS_DENIED;
      // An exclusive open takes the protocol from the drivers holding it, or fails if one refuses.
      while (byDriver) {
        // Looked up anew on each pass, since the disconnect below runs driver code that may remove
        // the interface. The byDriver flag does not change inside the loop; the way out is finding
        // no holder.
        PROTOCOL_INTERFACE* current = FindInterface(FindHandle(handle), *protocol);
        if (current == nullptr) return EFI_UNSUPPORTED;
        EFI_HANDLE holder = nullptr;
        for (const OPEN_ENTRY& open : current->Opens) {
          if (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
            holder = open.Agent;
            break;
          }
        }
        if (holder == nullptr) break;
        if (EFI_ERROR(DisconnectController(handle, holder, nullptr))) return EFI_ACCESS_DENIED;
        // Checks that the holder really let go. A driver whose Stop reports success but keeps its
        // open would be picked on each pass without end.
        PROTOCOL_INTERFACE* after = FindInterface(FindHandle(handle), *protocol);
        if (after != nullptr && std::any_of(after->Opens.begin(), after->Opens.end(), [&](const OPEN_ENTRY& open) {
              return open.Agent == holder && (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER);
            })) {
          return EFI_ACCESS_DENIED;
        }
      }
      // The pointer from before the disconnects may be stale, so it is replaced before the new
      // open is added to it.
      found = FindInterface(FindHandle(handle), *protocol);
      if (found == nullptr) return EFI_UNSUPPORTED;
      break;
    default:
      break;
  }

  // With a null agent the caller gets the interface but no open is recorded, so there is nothing
  // to close later and nothing to hold up an uninstall.
  if (agent != nullptr) {
    found->Opens.push_back(OPEN_ENTRY{agent, controller, attributes, 1});
  }
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = found->Interface;
  return EFI_SUCCESS;
}

// An open in the firmware's name with no controller. DisconnectUsers drops opens of this kind, so
// callers need not close them before the interface can be uninstalled.
EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
  return OpenProtocol(handle, protocol, interface, platform_.FirmwareHandle(), nullptr,
                      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS ProtocolDatabase::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                           EFI_HANDLE controller) {
  if (!IsHandle(handle) || !IsHandle(agent)) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && !IsHandle(controller)) return EFI_INVALID_PARAMETER;
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  PROTOCOL_INTERFACE* found = FindInterface(FindHandle(handle), *protocol);
  if (found == nullptr) return EFI_NOT_FOUND;
  auto& opens = found->Opens;
  size_t before = opens.size();
  // One close removes every open of this agent and controller pair, whatever its attributes and
  // count: after two HandleProtocol calls the entry has a count of 2, and a single close deletes
  // it.
  opens.erase(std::remove_if(opens.begin(), opens.end(),
                             [&](const OPEN_ENTRY& open) {
                               return open.Agent == agent && open.Controller == controller;
                             }),
              opens.end());
  return opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entryBuffer,
                                                     UINTN* entryCount) {
  if (protocol == nullptr || entryBuffer == nullptr || entryCount == nullptr) return EFI_INVALID_PARAMETER;
  PROTOCOL_INTERFACE* found = FindInterface(FindHandle(handle), *protocol);
  if (found == nullptr) return EFI_NOT_FOUND;
  size_t count = found->Opens.size();
  VOID* buffer = nullptr;
  // With no opens, room for one element is still requested, so the caller gets a real buffer to
  // free along with a count of 0.
  size_t size = (count == 0 ? 1 : count) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY);
  if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData, size, &buffer))) return EFI_OUT_OF_RESOURCES;
  auto* entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(buffer);
  for (size_t i = 0; i < count; ++i) {
    const OPEN_ENTRY& open = found->Opens[i];
    entries[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{open.Agent, open.Controller, open.Attributes, open.OpenCount};
  }
  *entryBuffer = entries;
  *entryCount = count;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocolBuffer,
                                                UINTN* protocolBufferCount) {
  HANDLE_RECORD* record = FindHandle(handle);
  if (record == nullptr || protocolBuffer == nullptr || protocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  size_t count = record->Protocols.size();
  // A handle can be briefly without protocols while UninstallMultipleProtocolInterfaces is working
  // on it.
  if (count == 0) return EFI_INVALID_PARAMETER;
  VOID* buffer = nullptr;
  if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData, count * sizeof(EFI_GUID*), &buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto** guids = static_cast<EFI_GUID**>(buffer);
  // The array belongs to the caller, but the GUIDs it points to are the database's own and must
  // not be changed or freed.
  for (size_t i = 0; i < count; ++i) guids[i] = const_cast<EFI_GUID*>(record->Protocols[i]->Guid);
  *protocolBuffer = guids;
  *protocolBufferCount = count;
  return EFI_SUCCESS;
}

// Forgets the opens in which this handle is the agent, across all handles, without calling any
// driver's Stop. Opens that name it only as the controller stay.
void ProtocolDatabase::CloseOpensBy(EFI_HANDLE agent) {
  for (auto& [sequence, handle] : handles_) {
    for (auto& protocol : handle->Protocols) {
      auto& opens = protocol->Opens;
      opens.erase(std::remove_if(opens.begin(), opens.end(), [&](const OPEN_ENTRY& open) { return open.Agent == agent; }),
                  opens.end());
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Notifications and location.

EFI_STATUS ProtocolDatabase::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  if (protocol == nullptr || event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  EVENT* record = platform_.Events().Find(event);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  PROTOCOL_ENTRY* entry = Entry(*protocol);
  auto created = std::make_unique<NOTIFY_REGISTRATION>();
  created->Guid = &entry->Guid;
  created->Event = record;
  record->Registered = true;
  entry->Registrations.push_back(created.get());
  *registration = created.get();
  registrations_.push_back(std::move(created));
  // Deliberately no signal here: only installs made from now on are announced.
  return EFI_SUCCESS;
}

// Drops the registrations tied to an event. It has to run before the event record is freed, since
// NotifyInstall signals through the raw pointer. Each one is unlinked from its entry before the
// erase that destroys it.
void ProtocolDatabase::ForgetEvent(EVENT* event) {
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    NOTIFY_REGISTRATION* registration = it->get();
    if (registration->Event != event) {
      ++it;
      continue;
    }
    PROTOCOL_ENTRY* entry = FindEntry(*registration->Guid);
    auto& list = entry->Registrations;
    list.erase(std::remove(list.begin(), list.end(), registration), list.end());
    it = registrations_.erase(it);
  }
}

// Compares addresses only, so a key from a dropped or invented registration is refused without
// being read.
NOTIFY_REGISTRATION* ProtocolDatabase::FindRegistration(VOID* key) const {
  for (const auto& registration : registrations_) {
    if (registration.get() == key) return registration.get();
  }
  return nullptr;
}

// Collects the matches for both LocateHandle calls. An empty result with EFI_SUCCESS means nothing
// matched, and the callers turn that into EFI_NOT_FOUND. For ByRegisterNotify it only looks at the
// front of the queue; the caller removes it once delivery is certain, and the protocol argument is
// not consulted.
std::vector<EFI_HANDLE> ProtocolDatabase::Search(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                                 VOID* searchKey, EFI_STATUS* status) {
  *status = EFI_SUCCESS;
  switch (searchType) {
    case AllHandles:
      return Handles();
    case ByProtocol:
      if (protocol == nullptr) {
        *status = EFI_INVALID_PARAMETER;
        return {};
      }
      return HandlesWith(*protocol);
    case ByRegisterNotify: {
      NOTIFY_REGISTRATION* registration = FindRegistration(searchKey);
      if (registration == nullptr) {
        *status = EFI_INVALID_PARAMETER;
        return {};
      }
      // One new handle per call.
      if (registration->Fresh.empty()) return {};
      return {registration->Fresh.front()->Handle};
    }
    default:
      *status = EFI_INVALID_PARAMETER;
      return {};
  }
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                          VOID* searchKey, UINTN* bufferSize, EFI_HANDLE* buffer) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*bufferSize > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<EFI_HANDLE> found = Search(searchType, protocol, searchKey, &status);
  if (EFI_ERROR(status)) return status;
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // Supports the usual two calls: the first with size 0 and a null buffer learns the size, the
  // second fetches. With three matches and 8-byte handles, the first call stores 24.
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  // Taken off the queue only after the copy, so a call that ended in EFI_BUFFER_TOO_SMALL does not
  // lose the new handle. The registration must exist, as Search has just found it.
  if (searchType == ByRegisterNotify) FindRegistration(searchKey)->Fresh.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                                VOID* searchKey, UINTN* noHandles, EFI_HANDLE** buffer) {
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *noHandles = 0;
  *buffer = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<EFI_HANDLE> found = Search(searchType, protocol, searchKey, &status);
  if (EFI_ERROR(status)) return status;
  if (found.empty()) return EFI_NOT_FOUND;
  VOID* allocated = nullptr;
  if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &allocated))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(allocated, found.data(), found.size() * sizeof(EFI_HANDLE));
  // Comes after the allocation for the same reason: when the pool is exhausted, the install stays
  // queued for another try.
  if (searchType == ByRegisterNotify) FindRegistration(searchKey)->Fresh.pop_front();
  *buffer = static_cast<EFI_HANDLE*>(allocated);
  *noHandles = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  // With a registration, the answer is the oldest uncollected install, and it is used up at once.
  // The key must also have been registered for this very protocol. Without one, the answer is the
  // first interface in the list, and asking again gives the same one until the list changes.
  if (registration != nullptr) {
    NOTIFY_REGISTRATION* found = FindRegistration(registration);
    if (found == nullptr || !(*found->Guid == *protocol) || found->Fresh.empty()) return EFI_NOT_FOUND;
    *interface = found->Fresh.front()->Interface;
    found->Fresh.pop_front();
    return EFI_SUCCESS;
  }
  PROTOCOL_ENTRY* entry = FindEntry(*protocol);
  if (entry == nullptr || entry->Interfaces.empty()) return EFI_NOT_FOUND;
  *interface = entry->Interfaces.front()->Interface;
  return EFI_SUCCESS;
}

// The handle carrying the protocol whose device path is the longest whole-node prefix of *devicePath;
// *devicePath moves past that prefix.
EFI_STATUS ProtocolDatabase::LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                                              EFI_HANDLE* device) {
  if (protocol == nullptr || devicePath == nullptr || *devicePath == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* source = reinterpret_cast<const UINT8*>(*devicePath);
  size_t sourceSize = DevicePathSize(*devicePath);
  if (sourceSize == 0) return EFI_INVALID_PARAMETER;
  // The end node is left out so that paths are compared by their real nodes alone.
  sourceSize -= sizeof(EFI_DEVICE_PATH_PROTOCOL);
  // Offsets at which a node of the source begins or the path ends. Nodes of 12 and 6 bytes before
  // the end node give 0, 12 and 18, so a candidate of 12 bytes can match but one of 8 cannot, even
  // if its bytes agree.
  std::vector<size_t> boundaries;
  for (size_t offset = 0;;) {
    boundaries.push_back(offset);
    if (offset >= sourceSize) break;
    offset += NodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(source + offset));
  }
  bool found = false;
  size_t best = 0;
  EFI_HANDLE bestHandle = nullptr;
  for (EFI_HANDLE handle : HandlesWith(*protocol)) {
    auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Interface(handle, gEfiDevicePathProtocolGuid));
    size_t size = DevicePathSize(path);
    // A handle that has the requested protocol but no usable device path cannot be compared and is
    // passed over.
    if (size == 0) continue;
    size -= sizeof(EFI_DEVICE_PATH_PROTOCOL);
    if (size > sourceSize || std::find(boundaries.begin(), boundaries.end(), size) == boundaries.end()) continue;
    if (std::memcmp(source, path, size) != 0) continue;
    // The found flag is needed because a length of 0 is a valid match: a path made of an end node
    // alone is a prefix of every source. On equal lengths the earlier installed handle wins.
    if (!found || size > best) {
      found = true;
      best = size;
      bestHandle = handle;
    }
  }
  if (!found) return EFI_NOT_FOUND;
  *device = bestHandle;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(source + best));
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Connect and disconnect.

std::vector<EFI_HANDLE> ProtocolDatabase::ChildrenOf(EFI_HANDLE controller) const {
  std::vector<EFI_HANDLE> children;
  HANDLE_RECORD* record = FindHandle(controller);
  if (record == nullptr) return children;
  for (const auto& protocol : record->Protocols) {
    for (const OPEN_ENTRY& open : protocol->Opens) {
      if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) &&
          std::find(children.begin(), children.end(), open.Controller) == children.end()) {
        children.push_back(open.Controller);
      }
    }
  }
  return children;
}

EFI_STATUS ProtocolDatabase::ConnectSingle(EFI_HANDLE controller, EFI_HANDLE* driverImageHandles,
                                           EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath) {
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> all;
  for (EFI_HANDLE handle : HandlesWith(gEfiDriverBindingProtocolGuid)) {
    all.push_back(static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(Interface(handle, gEfiDriverBindingProtocolGuid)));
  }
  // The caller's drivers first, in its order; then every other driver, highest Version first.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> ordered;
  if (driverImageHandles != nullptr) {
    for (size_t i = 0; driverImageHandles[i] != nullptr; ++i) {
      for (EFI_DRIVER_BINDING_PROTOCOL* binding : all) {
        // A driver can be named by its image handle or its binding handle. One image may carry
        // several bindings, and all of them are taken; the duplicate check covers a driver named
        // twice.
        if ((binding->ImageHandle == driverImageHandles[i] || binding->DriverBindingHandle == driverImageHandles[i]) &&
            std::find(ordered.begin(), ordered.end(), binding) == ordered.end()) {
          ordered.push_back(binding);
        }
      }
    }
  }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> rest;
  for (EFI_DRIVER_BINDING_PROTOCOL* binding : all) {
    if (std::find(ordered.begin(), ordered.end(), binding) == ordered.end()) rest.push_back(binding);
  }
  // The sort is stable, so drivers of equal Version stay in install order and the result is
  // repeatable.
  std::stable_sort(rest.begin(), rest.end(), [](EFI_DRIVER_BINDING_PROTOCOL* a, EFI_DRIVER_BINDING_PROTOCOL* b) {
    return a->Version > b->Version;
  });
  ordered.insert(ordered.end(), rest.begin(), rest.end());

  // Compares pointers without reading the binding, because a driver called earlier may have
  // uninstalled this one and freed its memory.
  auto stillInstalled = [&](EFI_DRIVER_BINDING_PROTOCOL* binding) {
    for (EFI_HANDLE handle : HandlesWith(gEfiDriverBindingProtocolGuid)) {
      if (Interface(handle, gEfiDriverBindingProtocolGuid) == binding) return true;
    }
    return false;
  };
  // Marks drivers not to be tried again: those whose Start was called, whether it worked or not,
  // and those no longer installed. One whose Supported said no stays open for later rounds. As
  // each restart uses up one driver, the search must end.
  std::vector<bool> done(ordered.size(), false);
  bool startedAny = false;
  // After each successful Start the search begins again: a started driver may make others supported.
  for (bool oneStarted = true; oneStarted;) {
    oneStarted = false;
    // Suppose A precedes B and refuses at first. B starts, the scan returns to A, and A is asked
    // again now that B's protocols may be there. A round in which nobody starts ends the search.
    for (size_t i = 0; i < ordered.size() && !oneStarted; ++i) {
      if (done[i]) continue;
      // Driver code may have freed the controller itself, so it is checked before each call that
      // would pass it on.
      if (!IsHandle(controller)) return startedAny ? EFI_SUCCESS : EFI_NOT_FOUND;
      EFI_DRIVER_BINDING_PROTOCOL* binding = ordered[i];
      if (!stillInstalled(binding)) {
        done[i] = true;
        continue;
      }
      if (EFI_ERROR(binding->Supported(binding, controller, remainingDevicePath))) continue;
      done[i] = true;
      if (!EFI_ERROR(binding->Start(binding, controller, remainingDevicePath))) {
        oneStarted = true;
        startedAny = true;
      }
    }
  }
  return startedAny ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::ConnectController(EFI_HANDLE controller, EFI_HANDLE* driverImageHandles,
                                               EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath, BOOLEAN recursive) {
  if (!IsHandle(controller)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = ConnectSingle(controller, driverImageHandles, remainingDevicePath);
  if (recursive) {
    // The children are gathered after the controller's own drivers have started, so those just
    // created are included. The list is a copy, and a child may vanish while its siblings connect,
    // hence the check. The caller's driver list and remaining path apply to the top controller
    // only.
    for (EFI_HANDLE child : ChildrenOf(controller)) {
      if (IsHandle(child)) ConnectController(child, nullptr, nullptr, TRUE);
    }
  }
  // Reports only on the controller itself: children that connect, or fail to, do not change it.
  return status;
}

// Stops one named driver, or all drivers managing the controller when none is named. With
// childHandle set, only that child is stopped, and the driver too if it was the last child.
// Success means at least one driver was stopped, or that no driver was named and none was there.
EFI_STATUS ProtocolDatabase::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driverImageHandle,
                                                  EFI_HANDLE childHandle) {
  if (!IsHandle(controller)) return EFI_INVALID_PARAMETER;
  if (driverImageHandle != nullptr && !IsHandle(driverImageHandle)) return EFI_INVALID_PARAMETER;
  if (childHandle != nullptr && !IsHandle(childHandle)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> drivers;
  if (driverImageHandle != nullptr) {
    drivers.push_back(driverImageHandle);
  } else {
    // The agents are copied out before any Stop is called, since stopping a driver edits these
    // same lists of opens.
    for (const auto& protocol : FindHandle(controller)->Protocols) {
      for (const OPEN_ENTRY& open : protocol->Opens) {
        if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
            std::find(drivers.begin(), drivers.end(), open.Agent) == drivers.end()) {
          drivers.push_back(open.Agent);
        }
      }
    }
    if (drivers.empty()) return EFI_SUCCESS;  // no driver manages the controller
  }
  size_t stopped = 0;
  for (EFI_HANDLE driver : drivers) {
    if (!IsHandle(controller)) break;
    auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(Interface(driver, gEfiDriverBindingProtocolGuid));
    if (binding == nullptr) {
      // A handle without a driver binding is the caller's mistake when it was named, but merely
      // skipped when it came from the list of opens.
      if (driverImageHandle != nullptr) return EFI_INVALID_PARAMETER;
      continue;
    }
    bool managing = false;
    bool childManaged = false;
    std::vector<EFI_HANDLE> children;
    // The opens are read again for each driver, because stopping the previous one may have changed
    // them. A driver manages the controller if it has a BY_DRIVER open there; its
    // BY_CHILD_CONTROLLER opens name its children.
    for (const auto& protocol : FindHandle(controller)->Protocols) {
      for (const OPEN_ENTRY& open : protocol->Opens) {
        if (open.Agent != driver) continue;
        if (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) managing = true;
        if (open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
          if (std::find(children.begin(), children.end(), open.Controller) == children.end()) {
            children.push_back(open.Controller);
          }
          if (open.Controller == childHandle) childManaged = true;
        }
      }
    }
    if (!managing) continue;
    if (childHandle != nullptr && !childManaged) continue;
    // The children go first; the driver itself stops only once none of its children is left.
    std::vector<EFI_HANDLE> toStop = childHandle != nullptr ? std::vector<EFI_HANDLE>{childHandle} : children;
    EFI_STATUS status = EFI_SUCCESS;
    if (!toStop.empty()) status = binding->Stop(binding, controller, toStop.size(), toStop.data());
    // With children A and B and only A requested, the sizes are 2 and 1, so the driver keeps
    // running for B. If A was the only child, or no child was named, the second Stop, with a count
    // of 0, releases the controller. A failed child stop skips it.
    if (!EFI_ERROR(status) && (childHandle == nullptr || children.size() == toStop.size())) {
      status = binding->Stop(binding, controller, 0, nullptr);
    }
    if (!EFI_ERROR(status)) ++stopped;
  }
  // A refusal by one driver is hidden when another stopped. DisconnectUsers names a single driver,
  // so there success does mean that this driver's Stop succeeded.
  return stopped > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace host
