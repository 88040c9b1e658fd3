// The ARP service of one controller and its children: a real ARP (RFC 826) over the controller's managed
// network, through a managed-network child of its own for EtherType 0x0806. It answers requests for the
// station address of every configured child, learns from what it hears, keeps one cache for all children,
// and on a miss broadcasts requests: RetryCount more after the first, RetryTimeOut apart, failing
// RetryTimeOut after the last (configured 0 selects the defaults below).
//
// Request: EFI_SUCCESS writes the hardware address at once (and signals a given event too); EFI_NOT_READY
// signals the event when the resolution ends, with the address written on success and all zero on failure;
// with no event nothing is written later (the request still goes out and fills the cache). Cancel signals
// the events with the address left untouched, and the deferred calls they queued have run when it returns.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Host/Net/ManagedNetwork.h"
#include "Platform/Host/Net/ServiceChildren.h"
#include "Uefi/Arp.h"

namespace host {

enum class ARP_OPERATION { Configure, Request };

class ArpService;

// One ARP child: its protocol, and the configuration it answers and asks with.
struct ARP_INSTANCE : CHILD_RECORD<ArpService, EFI_ARP_PROTOCOL> {
  bool Configured = false;
  UINT16 SwType = 0;
  UINT8 SwLength = 0;
  std::vector<UINT8> Station;
  UINT64 EntryTimeOut = 0;
  UINT64 RetryTimeOut = 0;
  UINT32 RetryCount = 0;
};


class ArpService : public ServiceWithChildren<ArpService, ARP_INSTANCE, EFI_ARP_PROTOCOL> {
 public:
  static constexpr UINT32 DefaultRetryCount = 3;
  static constexpr UINT64 DefaultRetryTimeOut = 10000000;    // 1 s, in 100 ns units
  static constexpr UINT64 DefaultEntryTimeOut = 3000000000;  // 300 s, in 100 ns units
  static constexpr size_t MaximumLearnedEntries = 1024;      // dynamic cache entries; Add's are not counted

  ArpService(Platform& platform, ManagedNetworkService& mnp);
  ~ArpService();
  ArpService(const ArpService&) = delete;
  ArpService& operator=(const ArpService&) = delete;

  // The platform's side (CreateChild, DestroyChild and DestroyAllChildren as the binding's).
  std::vector<EFI_HANDLE> Children() const;
  // The cached hardware address of an IPv4 address (network order bytes), if any.
  std::optional<MAC_ADDRESS> Cached(const EFI_IPv4_ADDRESS& address) const;
  size_t PendingResolutions() const { return pending_.size(); }
  UINT64 RequestsSent() const { return requestsSent_; }
  UINT64 RepliesSent() const { return repliesSent_; }
  void FailNext(ARP_OPERATION operation, EFI_STATUS status) { failures_[operation] = status; }
  // The managed-network child the service sends and receives through.
  EFI_HANDLE MnpChild() const { return mnpChild_; }
  // As ManagedNetworkService::Abandon.
  void Abandon() { abandoned_ = true; }

 private:
  using INSTANCE = ARP_INSTANCE;
  struct ENTRY;
  struct PENDING;
  friend struct ArpThunks;
  friend class ServiceWithChildren<ArpService, ARP_INSTANCE, EFI_ARP_PROTOCOL>;

  // The steps of CreateChild and DestroyChild of its own.
  EFI_STATUS MakeChild(INSTANCE* instance);
  void EndChild(INSTANCE* instance);
  bool TakeFailure(ARP_OPERATION operation, EFI_STATUS* status);
  void DispatchDeferred();
  ENTRY* Lookup(UINT16 type, const UINT8* address, size_t length);
  ENTRY* Lookup(UINT16 type, const std::vector<UINT8>& address) { return Lookup(type, address.data(), address.size()); }
  void ExpireEntries();
  void NoteExpiry(UINT64 expires);  // an entry's new expiry time, for ExpireEntries to know when to look
  INSTANCE* StationFor(UINT16 type, const UINT8* address, size_t length) const;
  INSTANCE* StationFor(UINT16 type, const std::vector<UINT8>& address) const {
    return StationFor(type, address.data(), address.size());
  }
  void Learn(UINT16 type, const std::vector<UINT8>& address, const MAC_ADDRESS& mac, bool create);
  void Resolve(UINT16 type, const std::vector<UINT8>& address, const MAC_ADDRESS& mac);
  void SendPacket(UINT16 operation, UINT16 type, const MAC_ADDRESS& destination, const std::vector<UINT8>& sender,
                  const MAC_ADDRESS& targetMac, const std::vector<UINT8>& target);
  void StartReceive();
  void ProcessFrame(const EFI_MANAGED_NETWORK_RECEIVE_DATA* data);
  void RearmTimer();
  void CancelWaiters(INSTANCE* instance, const VOID* address, EFI_EVENT event, size_t* cancelled);
  static VOID EFIAPI OnReceiveSignal(EFI_EVENT event, VOID* context);
  static VOID EFIAPI OnReceiveDeferred(VOID* context);
  static VOID EFIAPI OnRetryTimer(EFI_EVENT event, VOID* context);

  // The protocol operations, once the child is known.
  EFI_STATUS Configure(INSTANCE* instance, const EFI_ARP_CONFIG_DATA* config);
  EFI_STATUS Add(INSTANCE* instance, BOOLEAN deny, const VOID* sw, const VOID* hw, UINT32 timeout, BOOLEAN overwrite);
  EFI_STATUS FindEntries(INSTANCE* instance, BOOLEAN bySw, const VOID* address, UINT32* entryLength,
                         UINT32* entryCount, EFI_ARP_FIND_DATA** entries, BOOLEAN refresh);
  EFI_STATUS Delete(INSTANCE* instance, BOOLEAN bySw, const VOID* address);
  EFI_STATUS Flush(INSTANCE* instance);
  EFI_STATUS Request(INSTANCE* instance, const VOID* target, EFI_EVENT event, VOID* hw);
  EFI_STATUS Cancel(INSTANCE* instance, const VOID* target, EFI_EVENT event);

  ManagedNetworkService& mnp_;
  std::list<ENTRY> cache_;
  UINT64 nextExpiry_ = ~0ULL;  // no entry expires before it
  std::list<PENDING> pending_;
  FrameSender sender_;
  EFI_HANDLE mnpChild_ = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL* mnpProtocol_ = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN rxToken_ = {};
  bool receiving_ = false;
  EFI_EVENT retryTimer_ = nullptr;
  std::map<ARP_OPERATION, EFI_STATUS> failures_;
  UINT64 requestsSent_ = 0;
  UINT64 repliesSent_ = 0;
  bool abandoned_ = false;
};

// Instantiated in the service's own source, where its child record is complete.
extern template class ServiceWithChildren<ArpService, ARP_INSTANCE, EFI_ARP_PROTOCOL>;

}  // namespace host
