// The skeleton the host platform's network services share: the lookup from a protocol (or service binding)
// pointer a caller hands an entry point back to the service that published it, the service binding with its
// CreateChild and DestroyChild around a list of children, and the record of a frame handed to a
// managed-network child until its transmission completes, and the managed-network child a service's child
// receives through. ArpService, Dhcp4Service, Mtftp4Service and ManagedNetworkService are ServiceWithChildren;
// SimulatedNic uses ProtocolOwners alone. The members of ServiceWithChildren are in
// ServiceChildrenImpl.h: a service's own source includes it and instantiates its base there, so that the
// child record may stay that source's own.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Host/Net/Ethernet.h"
#include "Platform/Host/Platform.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/ServiceBinding.h"

namespace host {

// Which owner published each KEY record: entry points get only the pointer. One table per KEY and OWNER.
template <typename KEY, typename OWNER>
class ProtocolOwners {
 public:
  // record: what the key belongs to inside its owner (a child record), handed back by EnterRecord.
  static void Add(const KEY* key, OWNER* owner, Platform& platform, void* record = nullptr) {
    Table()[key] = {owner, &platform, record};
    Forget(key);
  }
  static void Remove(const KEY* key) {
    Table().erase(key);
    Forget(key);
  }
  static OWNER* Find(const KEY* key) {
    const ENTRY* found = Lookup(key);
    return found == nullptr ? nullptr : found->Owner;
  }
  // The owner of key, once its platform lets the boot service run at the caller's TPL (TPL_CALLBACK at
  // most); nullptr for a pointer no owner published, or a call the platform refuses.
  static OWNER* Enter(const KEY* key, const char* service) {
    const ENTRY* found = Lookup(key);
    if (found == nullptr) return nullptr;
    // A copy: the entry may preempt, and what runs then may look up other keys in the same cache slot.
    const ENTRY entry = *found;
    if (!entry.Host->EnterBootService(service, TPL_CALLBACK)) return nullptr;
    return entry.Owner;
  }
  // The same for the record the key was published with.
  static void* EnterRecord(const KEY* key, const char* service) {
    const ENTRY* found = Lookup(key);
    if (found == nullptr) return nullptr;
    const ENTRY entry = *found;
    if (!entry.Host->EnterBootService(service, TPL_CALLBACK)) return nullptr;
    return entry.Record;
  }

 private:
  struct ENTRY {
    OWNER* Owner;
    Platform* Host;
    void* Record;
  };
  static std::unordered_map<const KEY*, ENTRY>& Table() {
    static std::unordered_map<const KEY*, ENTRY> table;
    return table;
  }
  // The last keys looked up, by their address bits: a protocol call finds its owner without hashing, and
  // a key published or withdrawn leaves the cache.
  static constexpr size_t CacheSlots = 4;
  struct CACHED {
    const KEY* Key = nullptr;
    ENTRY Entry = {};
  };
  static inline CACHED cache_[CacheSlots] = {};
  static size_t Slot(const KEY* key) { return (reinterpret_cast<uintptr_t>(key) >> 4) % CacheSlots; }
  static void Forget(const KEY* key) {
    if (cache_[Slot(key)].Key == key) cache_[Slot(key)] = CACHED{};
  }
  static const ENTRY* Lookup(const KEY* key) {
    CACHED& cached = cache_[Slot(key)];
    if (cached.Key == key && key != nullptr) return &cached.Entry;
    auto found = Table().find(key);
    if (found == Table().end()) return nullptr;
    cached = CACHED{key, found->second};
    return &cached.Entry;
  }
};

// What every child of such a service is: its protocol record (the one installed on its handle), its service,
// its handle, and whether it is on its way out. A service's child record derives from it.
template <typename SERVICE, typename PROTOCOL>
struct CHILD_RECORD {
  PROTOCOL Protocol = {};
  SERVICE* Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Destroying = false;
  bool Released = false;  // destroyed while a call still uses it: no longer the handle's, freed by that call
};

// A service binding and its children, for SERVICE deriving from ServiceWithChildren<SERVICE, CHILD,
// PROTOCOL>. SERVICE gives the steps of its own:
//   EFI_STATUS MakeChild(CHILD*)    fills the protocol's entries and opens what the child needs; on failure
//                                   it has released what it opened, and nothing is installed;
//   void UnmakeChild(CHILD*)        releases what MakeChild opened, when the protocol could not be installed;
//   void EndChild(CHILD*)           ends a child whose protocol is uninstalled (its tokens, its resources);
// and may give EFI_STATUS NotOurChild(EFI_HANDLE), the answer to DestroyChild of a handle that is not one of
// its children (by default EFI_INVALID_PARAMETER when the handle carries the protocol, else EFI_UNSUPPORTED);
// bool InUse(CHILD*), true when a call under way still uses an ended child's record (it is then marked
// Released and stays until that call hands it to ReleaseChild; by default never); and bool Refuse(EFI_STATUS*),
// true with the answer when CreateChild through the binding is to be refused (by default never).
template <typename SERVICE, typename CHILD, typename PROTOCOL>
class ServiceWithChildren {
 public:
  EFI_SERVICE_BINDING_PROTOCOL* Binding() { return &binding_; }

  EFI_STATUS CreateChild(EFI_HANDLE* childHandle);
  EFI_STATUS DestroyChild(EFI_HANDLE childHandle);
  // Destroys every child, the way a controller going away uninstalls them (users are disconnected first);
  // false when some child could not be uninstalled.
  bool DestroyAllChildren();
  std::vector<EFI_HANDLE> ChildHandles() const;
  EFI_STATUS NotOurChild(EFI_HANDLE childHandle);

  // The child of the protocol an entry point was called through, once the platform lets the boot service
  // run; nullptr otherwise (the entry point then answers EFI_INVALID_PARAMETER).
  static CHILD* EnterChild(const PROTOCOL* protocol, const char* service);
  CHILD* Find(const PROTOCOL* protocol) const;
  CHILD* FindByHandle(EFI_HANDLE handle) const;

 protected:
  // name is the service's name in the platform's checks ("Arp": "ArpServiceBinding.CreateChild").
  ServiceWithChildren(Platform& platform, const EFI_GUID& protocolGuid, const char* name);
  ~ServiceWithChildren();
  ServiceWithChildren(const ServiceWithChildren&) = delete;
  ServiceWithChildren& operator=(const ServiceWithChildren&) = delete;

  // Publishes the binding on handle under bindingGuid (EFI_ALREADY_STARTED when it is published), or
  // withdraws it once every child is destroyed (EFI_ACCESS_DENIED when one could not be; nothing to do when
  // it is not published).
  EFI_STATUS InstallBinding(EFI_HANDLE handle, const EFI_GUID& bindingGuid);
  EFI_STATUS UninstallBinding(EFI_HANDLE handle, const EFI_GUID& bindingGuid);

  // Drops the children without destroying them: their users refused to let go, or the platform is going
  // away with them.
  void ForgetChildren();
  // Frees an ended child's record.
  void ReleaseChild(CHILD* child);
  void UnmakeChild(CHILD*) {}
  bool InUse(CHILD*) { return false; }
  bool Refuse(EFI_STATUS*) { return false; }

  Platform& platform_;
  std::list<std::unique_ptr<CHILD>> children_;
  UINT64 childrenChanges_ = 0;  // moves whenever a child record is added or freed

 private:
  SERVICE* Self() { return static_cast<SERVICE*>(this); }
  static EFI_STATUS EFIAPI CreateChildEntry(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle);
  static EFI_STATUS EFIAPI DestroyChildEntry(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle);

  EFI_SERVICE_BINDING_PROTOCOL binding_ = {};
  bool installed_ = false;
  const EFI_GUID& protocolGuid_;
  std::string createName_;
  std::string destroyName_;
};

// Frames handed to a managed-network child: each record (its token, transmit data, destination and bytes)
// lives until its transmission completes, whose event frees it.
class FrameSender {
 public:
  explicit FrameSender(Platform& platform);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Hands bytes (the frame's data, after the media header the managed network adds) to mnp for destination;
  // false when it was not taken.
  bool Send(EFI_MANAGED_NETWORK_PROTOCOL* mnp, const MAC_ADDRESS& destination, UINT16 protocolType,
            std::vector<UINT8> bytes);
  size_t Outstanding() const { return sending_.size(); }
  // Forgets what is still outstanding, closing its events (the managed-network child is gone, or is taken
  // down without completing it).
  void CloseAll();

 private:
  struct SENDING;
  static VOID EFIAPI OnSent(EFI_EVENT event, VOID* context);

  Platform& platform_;
  std::list<std::unique_ptr<SENDING>> sending_;
};

class ManagedNetworkService;

// The managed-network child a service's child receives through, with one receive always pending: each frame
// is handed to the receiver in a deferred call at TPL_CALLBACK (at once where the platform has no deferred
// calls) and recycled after, and the next receive is started; a receive aborted (the link is closing) hands
// nothing on. The record stays where it is from CreateEvent to Close.
class ReceivingLink {
 public:
  using RECEIVER = void (*)(VOID* context, const UINT8* frame, size_t length);

  // The receive's event, made apart from the child so that a service makes its resources in its own order.
  bool CreateEvent(Platform& platform, RECEIVER receiver, VOID* context);
  // A child of mnp with config, receiving; on failure Close releases what was made.
  bool Open(ManagedNetworkService& mnp, const EFI_MANAGED_NETWORK_CONFIG_DATA& config);
  void Close(ManagedNetworkService& mnp);
  EFI_MANAGED_NETWORK_PROTOCOL* Mnp() const { return mnp_; }

 private:
  void StartReceive();
  static VOID EFIAPI OnReceiveSignal(EFI_EVENT event, VOID* context);
  static VOID EFIAPI OnReceiveDeferred(VOID* context);

  Platform* platform_ = nullptr;
  RECEIVER receiver_ = nullptr;
  VOID* context_ = nullptr;
  EFI_HANDLE child_ = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL* mnp_ = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN rxToken_ = {};
  bool receiving_ = false;
};

}  // namespace host
