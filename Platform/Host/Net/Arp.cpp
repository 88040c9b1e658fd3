// The ARP service: requests, replies, the cache and the children's operations.
#include "Platform/Host/Net/Arp.h"

#include <algorithm>
#include <cstring>

#include "Platform/Host/Net/Dpc.h"
#include "Platform/Host/Net/ServiceChildrenImpl.h"
#include "Platform/Host/Platform.h"

namespace host {

namespace {

constexpr UINT16 ARP_HARDWARE_ETHERNET = 1;
constexpr UINT16 ARP_OPERATION_REQUEST = 1;
constexpr UINT16 ARP_OPERATION_REPLY = 2;
constexpr size_t ARP_FIXED_SIZE = 8;          // hardware and protocol types, lengths, operation
// ProcessFrame ignores packets whose addresses are longer than this, and Configure refuses such a
// station address, so an address length fits the one-byte length field of the packet.
constexpr size_t MAXIMUM_SW_ADDRESS = 16;     // the longest protocol address accepted (IPv6-sized)

}  // namespace

// A cache entry: a resolved address, a static one from Add, or a denial (by either address).
struct ArpService::ENTRY {
  // Set from the child's type even for a denial by hardware address, so that Find, Delete and
  // Flush reach such a denial only through children of that type.
  UINT16 SwType = 0;
  std::vector<UINT8> Sw;  // empty for a denial by hardware address
  MAC_ADDRESS Hw = {};
  // False only for a denial made by protocol address alone. Hw is then all zero and must not be
  // compared.
  bool HasHw = false;
  bool Deny = false;
  // True when Add was given a timeout of 0. Learn leaves such an entry alone and Flush spares it;
  // Delete still removes it.
  bool Static = false;
  UINT64 Expires = 0;  // 0: never
};

// One address being resolved, with whoever waits for it.
struct ArpService::PENDING {
  struct WAITER {
    INSTANCE* Instance;
    EFI_EVENT Event;
    // The caller's memory, held until the wait ends. Resolve copies the hardware address into it
    // and a timeout clears it, so it must stay valid until the event is signalled; a cancelled
    // wait leaves it untouched.
    VOID* Buffer;
  };
  UINT16 SwType = 0;
  std::vector<UINT8> Sw;
  INSTANCE* Requester = nullptr;  // whose station address the requests carry
  // Sends still to come after the first one. With a count of 2 and a timeout of T, requests go out
  // at about 0, T and 2T, and the waiters are told of the failure at about 3T.
  UINT32 RetriesLeft = 0;
  UINT64 RetryTimeOut = 0;
  // Absolute time of the next send, or of giving up once RetriesLeft is 0. RearmTimer aims the one
  // timer at the smallest of these.
  UINT64 NextDue = 0;
  std::vector<WAITER> Waiters;
};

// The protocol entry points.
struct ArpThunks {
  using INSTANCE = ArpService::INSTANCE;

  // Turns the protocol pointer into its child. Each entry point below answers
  // EFI_INVALID_PARAMETER when this gives nullptr, and otherwise forwards to the method of the
  // service that owns the child.
  static INSTANCE* Enter(EFI_ARP_PROTOCOL* This, const char* service) { return ArpService::EnterChild(This, service); }

  static EFI_STATUS EFIAPI Configure(EFI_ARP_PROTOCOL* This, EFI_ARP_CONFIG_DATA* ConfigData) {
    INSTANCE* instance = Enter(This, "Arp.Configure");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Configure(instance, ConfigData);
  }
  static EFI_STATUS EFIAPI Add(EFI_ARP_PROTOCOL* This, BOOLEAN DenyFlag, VOID* TargetSwAddress, VOID* TargetHwAddress,
                               UINT32 TimeoutValue, BOOLEAN Overwrite) {
    INSTANCE* instance = Enter(This, "Arp.Add");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Add(instance, DenyFlag, TargetSwAddress, TargetHwAddress, TimeoutValue, Overwrite);
  }
  static EFI_STATUS EFIAPI Find(EFI_ARP_PROTOCOL* This, BOOLEAN BySwAddress, VOID* AddressBuffer, UINT32* EntryLength,
                                UINT32* EntryCount, EFI_ARP_FIND_DATA** Entries, BOOLEAN Refresh) {
    INSTANCE* instance = Enter(This, "Arp.Find");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->FindEntries(instance, BySwAddress, AddressBuffer, EntryLength, EntryCount, Entries,
                                          Refresh);
  }
  static EFI_STATUS EFIAPI Delete(EFI_ARP_PROTOCOL* This, BOOLEAN BySwAddress, VOID* AddressBuffer) {
    INSTANCE* instance = Enter(This, "Arp.Delete");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Delete(instance, BySwAddress, AddressBuffer);
  }
  static EFI_STATUS EFIAPI Flush(EFI_ARP_PROTOCOL* This) {
    INSTANCE* instance = Enter(This, "Arp.Flush");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Flush(instance);
  }
  static EFI_STATUS EFIAPI Request(EFI_ARP_PROTOCOL* This, VOID* TargetSwAddress, EFI_EVENT ResolvedEvent,
                                   VOID* TargetHwAddress) {
    INSTANCE* instance = Enter(This, "Arp.Request");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Request(instance, TargetSwAddress, ResolvedEvent, TargetHwAddress);
  }
  static EFI_STATUS EFIAPI Cancel(EFI_ARP_PROTOCOL* This, VOID* TargetSwAddress, EFI_EVENT ResolvedEvent) {
    INSTANCE* instance = Enter(This, "Arp.Cancel");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Cancel(instance, TargetSwAddress, ResolvedEvent);
  }
};

// ---------------------------------------------------------------------------------------------------------------
// The service and its managed-network child.

ArpService::ArpService(Platform& platform, ManagedNetworkService& mnp)
    : ServiceWithChildren(platform, gEfiArpProtocolGuid, "Arp"), mnp_(mnp), sender_(platform) {
  EventService& events = platform_.Events();
  events.CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnRetryTimer, this, nullptr, &retryTimer_);
  // Without a managed-network child, mnpProtocol_ stays null. SendPacket and StartReceive then do
  // nothing, while the timer made above still lets a resolution run out and inform its waiters.
  if (EFI_ERROR(mnp_.CreateChild(&mnpChild_))) return;
  mnp_.ExemptFromFailures(mnpChild_);
  mnpProtocol_ = static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(
      platform_.Protocols().Interface(mnpChild_, gEfiManagedNetworkProtocolGuid));
  EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
  config.ProtocolTypeFilter = ETHERTYPE_ARP;
  config.EnableUnicastReceive = TRUE;
  config.EnableBroadcastReceive = TRUE;
  config.FlushQueuesOnReset = TRUE;
  mnpProtocol_->Configure(mnpProtocol_, &config);
  // The event has to exist before StartReceive hands the token over, since the completion is
  // reported through it.
  events.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &OnReceiveSignal, this, nullptr, &rxToken_.Event);
  StartReceive();
}

ArpService::~ArpService() {
  // When abandoned_ is set, the children and the managed-network child are left undestroyed, and
  // only the service's own records and events are released.
  if (!abandoned_) DestroyAllChildren();
  ForgetChildren();
  // The resolutions hold plain pointers to children, so they must not outlast the child records.
  pending_.clear();
  if (mnpProtocol_ != nullptr && !abandoned_) {
    // The receive completes aborted and its deferred call runs within Cancel, so nothing of ours is left queued.
    if (receiving_) mnpProtocol_->Cancel(mnpProtocol_, &rxToken_);
    mnp_.DestroyChild(mnpChild_);  // completes what is still being sent
  }
  // The events are closed last, after the managed-network child that could still signal them is
  // gone.
  sender_.CloseAll();
  if (rxToken_.Event != nullptr) platform_.Events().CloseEvent(rxToken_.Event);
  if (retryTimer_ != nullptr) platform_.Events().CloseEvent(retryTimer_);
}

// A failure FailNext armed for the operation, or one the platform's failure injection puts on this request.
bool ArpService::TakeFailure(ARP_OPERATION operation, EFI_STATUS* status) {
  // An armed failure is used up by one request. It is taken first, and the platform's injection is
  // then not consulted for that request.
  auto found = failures_.find(operation);
  if (found != failures_.end()) {
    *status = found->second;
    failures_.erase(found);
    return true;
  }
  if (!platform_.Failures().ShouldFail(RESOURCE_ARP)) return false;
  *status = FailureInjection::StatusFor(RESOURCE_ARP);
  return true;
}

void ArpService::DispatchDeferred() {
  if (DpcService* dpc = DpcOf(platform_)) dpc->Dispatch();
}

EFI_STATUS ArpService::MakeChild(INSTANCE* instance) {
  // The thunks are static functions; they find their way back to this child from the protocol
  // pointer they are called with.
  instance->Protocol.Configure = &ArpThunks::Configure;
  instance->Protocol.Add = &ArpThunks::Add;
  instance->Protocol.Find = &ArpThunks::Find;
  instance->Protocol.Delete = &ArpThunks::Delete;
  instance->Protocol.Flush = &ArpThunks::Flush;
  instance->Protocol.Request = &ArpThunks::Request;
  instance->Protocol.Cancel = &ArpThunks::Cancel;
  return EFI_SUCCESS;
}

// Ending a child is a reset: its waiters are signalled and no resolution keeps a pointer to it.
void ArpService::EndChild(INSTANCE* instance) { Configure(instance, nullptr); }

std::vector<EFI_HANDLE> ArpService::Children() const { return ChildHandles(); }

// ---------------------------------------------------------------------------------------------------------------
// The cache.

void ArpService::ExpireEntries() {
  // Nothing expires before the earliest time an entry was given: until then the cache is not walked.
  UINT64 now = platform_.Events().Now();
  // nextExpiry_ is never later than the earliest expiry in the cache. With entries due at 50 and
  // 80 it is 50: a call at 40 returns here, and one at 60 drops the first entry and moves it to
  // 80. It may be too early after an entry was erased or refreshed, which costs one extra walk and
  // nothing else.
  if (now < nextExpiry_) return;
  // If no timed entry is left, this stays at the maximum and the cache is not walked again until
  // NoteExpiry lowers it.
  UINT64 next = ~0ULL;
  cache_.remove_if([&](const ENTRY& entry) {
    if (entry.Expires == 0) return false;
    if (entry.Expires <= now) return true;
    next = std::min(next, entry.Expires);
    return false;
  });
  nextExpiry_ = next;
}

void ArpService::NoteExpiry(UINT64 expires) {
  // Whoever sets an entry's Expires must call this, or the entry could outlive its time unnoticed
  // by ExpireEntries. Zero means never and is skipped; taking it as a time would make every later
  // lookup walk the cache.
  if (expires != 0 && expires < nextExpiry_) nextExpiry_ = expires;
}

namespace {

bool SameAddress(const std::vector<UINT8>& held, const UINT8* address, size_t length) {
  // The lengths must agree before any byte is read, since the comparisons below trust length for
  // both sides.
  if (held.size() != length) return false;
  if (length == 4) {  // IPv4, nearly always: one compare, not a call
    // Copying into integers avoids reading the packet or the caller's buffer through a pointer
    // that may not be aligned.
    UINT32 ours, theirs;
    memcpy(&ours, held.data(), 4);
    memcpy(&theirs, address, 4);
    return ours == theirs;
  }
  return length == 0 || memcmp(held.data(), address, length) == 0;
}

}  // namespace

ArpService::ENTRY* ArpService::Lookup(UINT16 type, const UINT8* address, size_t length) {
  // Expired entries are swept first, so a returned entry is current. The pointer is good only
  // until that entry is erased.
  ExpireEntries();
  for (ENTRY& entry : cache_) {
    // A denial by hardware address has no protocol address and is passed over here; ProcessFrame
    // looks for those itself.
    if (entry.SwType == type && !entry.Sw.empty() && SameAddress(entry.Sw, address, length)) return &entry;
  }
  return nullptr;
}

std::optional<MAC_ADDRESS> ArpService::Cached(const EFI_IPv4_ADDRESS& address) const {
  UINT64 now = platform_.Events().Now();
  // This method is const and cannot sweep the cache, so it skips expired entries one by one.
  // Denials are skipped too: the caller learns only that there is no usable address.
  std::vector<UINT8> sw(address.Addr, address.Addr + 4);
  for (const ENTRY& entry : cache_) {
    if (entry.SwType != ETHERTYPE_IPV4 || entry.Sw != sw || entry.Deny || !entry.HasHw) continue;
    if (entry.Expires != 0 && entry.Expires <= now) continue;
    return entry.Hw;
  }
  return std::nullopt;
}

ArpService::INSTANCE* ArpService::StationFor(UINT16 type, const UINT8* address, size_t length) const {
  for (const auto& instance : children_) {
    // Only configured children count, because a reset child still holds its old station address.
    if (instance->Configured && instance->SwType == type && SameAddress(instance->Station, address, length)) {
      return instance.get();
    }
  }
  return nullptr;
}

// RFC 826's merge: an entry for the sender is brought up to date; a new one is made only when asked to.
void ArpService::Learn(UINT16 type, const std::vector<UINT8>& address, const MAC_ADDRESS& mac, bool create) {
  // The first configured child that speaks this type decides the lifetime, as the cache is shared
  // by all children; the default serves when there is none.
  UINT64 lifetime = DefaultEntryTimeOut;
  for (const auto& instance : children_) {
    if (instance->Configured && instance->SwType == type) {
      lifetime = instance->EntryTimeOut;
      break;
    }
  }
  UINT64 expires = platform_.Events().Now() + lifetime;
  if (ENTRY* entry = Lookup(type, address)) {
    // What a caller set by Add as static or denied cannot be overwritten by traffic from the
    // network.
    if (entry->Static || entry->Deny) return;
    entry->Hw = mac;
    entry->HasHw = true;
    entry->Expires = expires;
    NoteExpiry(expires);
    return;
  }
  if (!create) return;
  // Senders are outsiders: the learned entries are bounded, the one closest to expiry making room.
  size_t learned = 0;
  auto oldest = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    // Entries added with a timeout are not static, so they count towards the limit and can be
    // evicted like learned ones.
    if (it->Static || it->Deny || it->Expires == 0) continue;
    ++learned;
    if (oldest == cache_.end() || it->Expires < oldest->Expires) oldest = it;
  }
  // Eviction comes before the insertion, so learning at the limit replaces one entry and the count
  // does not grow.
  if (learned >= MaximumLearnedEntries && oldest != cache_.end()) cache_.erase(oldest);
  ENTRY entry;
  entry.SwType = type;
  entry.Sw = address;
  entry.Hw = mac;
  entry.HasHw = true;
  entry.Expires = expires;
  NoteExpiry(expires);
  cache_.push_back(std::move(entry));
}

// Ends the resolution of an address: every waiter gets the hardware address and its event.
void ArpService::Resolve(UINT16 type, const std::vector<UINT8>& address, const MAC_ADDRESS& mac) {
  // Events are gathered first and signalled after the walk, because a notification function may
  // run at once and start or cancel a resolution, changing pending_ under the iterator.
  std::vector<EFI_EVENT> events;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->SwType != type || it->Sw != address) {
      ++it;
      continue;
    }
    for (const PENDING::WAITER& waiter : it->Waiters) {
      // The address is in the waiter's buffer before its event is signalled, so a notification
      // function can read it straight away.
      memcpy(waiter.Buffer, mac.data(), mac.size());
      events.push_back(waiter.Event);
    }
    it = pending_.erase(it);
  }
  for (EFI_EVENT event : events) platform_.Events().SignalEvent(event);
  RearmTimer();
}

// ---------------------------------------------------------------------------------------------------------------
// The wire.

void ArpService::SendPacket(UINT16 operation, UINT16 type, const MAC_ADDRESS& destination,
                            const std::vector<UINT8>& sender, const MAC_ADDRESS& targetMac,
                            const std::vector<UINT8>& target) {
  if (mnpProtocol_ == nullptr) return;
  std::vector<UINT8> packet;
  // The sender's length sizes both protocol addresses, so sender and target must be equally long.
  // For IPv4 this gives 8 + 2 * (6 + 4) = 28 bytes.
  packet.resize(ARP_FIXED_SIZE + 2 * (ETHERNET_ADDRESS_SIZE + sender.size()));
  WriteBigEndian16(&packet[0], ARP_HARDWARE_ETHERNET);
  WriteBigEndian16(&packet[2], type);
  packet[4] = ETHERNET_ADDRESS_SIZE;
  packet[5] = static_cast<UINT8>(sender.size());
  WriteBigEndian16(&packet[6], operation);
  UINT8* cursor = &packet[ARP_FIXED_SIZE];
  // The sender's hardware address is the NIC's own, whichever child's station address goes with
  // it.
  const MAC_ADDRESS& station = mnp_.Nic().Mac();
  cursor = std::copy(station.begin(), station.end(), cursor);
  cursor = std::copy(sender.begin(), sender.end(), cursor);
  cursor = std::copy(targetMac.begin(), targetMac.end(), cursor);
  std::copy(target.begin(), target.end(), cursor);
  (void)sender_.Send(mnpProtocol_, destination, ETHERTYPE_ARP, std::move(packet));
}

void ArpService::StartReceive() {
  // One token serves all receives, so only one may be outstanding; receiving_ also tells the
  // destructor whether there is something to cancel.
  if (mnpProtocol_ == nullptr || receiving_) return;
  rxToken_.Status = EFI_NOT_READY;
  rxToken_.Packet.RxData = nullptr;
  if (mnpProtocol_->Receive(mnpProtocol_, &rxToken_) == EFI_SUCCESS) receiving_ = true;
}

// The receive completes at TPL_NOTIFY; the packet is handled in a deferred call at TPL_CALLBACK.
VOID EFIAPI ArpService::OnReceiveSignal(EFI_EVENT, VOID* context) {
  ArpService* service = static_cast<ArpService*>(context);
  if (DpcService* dpc = DpcOf(service->platform_)) {
    dpc->Queue(TPL_CALLBACK, &OnReceiveDeferred, service);
  } else {
    // With no deferred-call service the packet is handled right here, inside the event's
    // notification.
    OnReceiveDeferred(service);
  }
}

VOID EFIAPI ArpService::OnReceiveDeferred(VOID* context) {
  ArpService* service = static_cast<ArpService*>(context);
  // The token is free again from here on; StartReceive would return early if this were still set.
  service->receiving_ = false;
  EFI_MANAGED_NETWORK_RECEIVE_DATA* data = service->rxToken_.Packet.RxData;
  if (service->rxToken_.Status == EFI_ABORTED) return;  // the service is going away
  if (service->rxToken_.Status == EFI_SUCCESS && data != nullptr) {
    // ProcessFrame copies the addresses it needs, so the packet buffer can be recycled as soon as
    // it returns.
    service->ProcessFrame(data);
    service->platform_.Events().SignalEvent(data->RecycleEvent);
  }
  // Any outcome but an abort posts the next receive, so a failed one does not end reception.
  service->StartReceive();
}

void ArpService::ProcessFrame(const EFI_MANAGED_NETWORK_RECEIVE_DATA* data) {
  const UINT8* packet = static_cast<const UINT8*>(data->PacketData);
  size_t length = data->DataLength;
  if (packet == nullptr || length < ARP_FIXED_SIZE) return;
  UINT16 hardware = ReadBigEndian16(packet);
  UINT16 type = ReadBigEndian16(packet + 2);
  size_t hardwareLength = packet[4];
  size_t swLength = packet[5];
  UINT16 operation = ReadBigEndian16(packet + 6);
  // Only what a configured child speaks, over Ethernet, and whole.
  if (hardware != ARP_HARDWARE_ETHERNET || hardwareLength != ETHERNET_ADDRESS_SIZE) return;
  if (swLength == 0 || swLength > MAXIMUM_SW_ADDRESS) return;
  // Longer packets pass, as short Ethernet frames arrive padded. For IPv4 at least 28 bytes are
  // needed, which covers every read below.
  if (length < ARP_FIXED_SIZE + 2 * (hardwareLength + swLength)) return;
  if (operation != ARP_OPERATION_REQUEST && operation != ARP_OPERATION_REPLY) return;
  // Type and length must match the same child. This keeps the address lengths of sender, target
  // and station equal, which SendPacket relies on for the reply.
  bool spoken = false;
  for (const auto& instance : children_) {
    if (instance->Configured && instance->SwType == type && instance->SwLength == swLength) spoken = true;
  }
  if (!spoken) return;
  const UINT8* cursor = packet + ARP_FIXED_SIZE;
  MAC_ADDRESS senderMac = MacFrom(cursor);
  // After the 8 fixed bytes come sender hardware, sender protocol, target hardware and target
  // protocol address. For IPv4 the sender's protocol address is bytes 14 to 17 and the target's
  // bytes 24 to 27; the target's hardware address is not used.
  std::vector<UINT8> sender(cursor + hardwareLength, cursor + hardwareLength + swLength);
  std::vector<UINT8> target(cursor + 2 * hardwareLength + swLength, cursor + 2 * (hardwareLength + swLength));
  // A sender that is a group, ourselves, or our own address from elsewhere (a conflict) teaches nothing.
  if (IsBroadcast(senderMac) || IsMulticast(senderMac) || senderMac == mnp_.Nic().Mac()) return;
  if (StationFor(type, sender) != nullptr) return;
  // A probe (sender address 0, RFC 5227) asks whether its target is free: it is answered when the target is
  // ours, but an all-zero address is nobody's and is not learned.
  bool probe = std::all_of(sender.begin(), sender.end(), [](UINT8 byte) { return byte == 0; });
  for (const ENTRY& entry : cache_) {
    if (!entry.Deny) continue;
    // One match on either address is enough, and a hardware denial holds for every protocol type.
    // A denied sender is neither learned nor answered, and it resolves nothing.
    if ((entry.HasHw && entry.Hw == senderMac) || (entry.SwType == type && entry.Sw == sender)) return;
  }
  INSTANCE* station = StationFor(type, target);
  // An answer someone waits for earns a new entry even when the packet is not meant for one of our
  // stations. Otherwise a stranger's packet can only refresh an entry that already exists.
  bool awaited = false;
  for (const PENDING& pending : pending_) {
    if (pending.SwType == type && pending.Sw == sender) awaited = true;
  }
  if (!probe) {
    // Learning comes before resolving, so a waiter that asks again from its notification finds the
    // address in the cache.
    Learn(type, sender, senderMac, station != nullptr || awaited);
    Resolve(type, sender, senderMac);
  }
  if (operation == ARP_OPERATION_REQUEST && station != nullptr) {
    // The reply goes to the asker alone, not to the broadcast address. For a probe the target
    // protocol address in it is the zero address the probe carried.
    SendPacket(ARP_OPERATION_REPLY, type, senderMac, station->Station, senderMac, sender);
    ++repliesSent_;
  }
}

void ArpService::RearmTimer() {
  if (retryTimer_ == nullptr) return;
  // The timer is one-shot and shared by all resolutions, so it must be set again after every
  // change to pending_ or to a NextDue.
  if (pending_.empty()) {
    platform_.Events().SetTimer(retryTimer_, TimerCancel, 0);
    return;
  }
  UINT64 due = pending_.front().NextDue;
  for (const PENDING& pending : pending_) due = std::min(due, pending.NextDue);
  UINT64 now = platform_.Events().Now();
  // Times are unsigned, so a due time already past would wrap to a huge delay; it gets the
  // shortest one instead.
  platform_.Events().SetTimer(retryTimer_, TimerRelative, due > now ? due - now : 1);
}

VOID EFIAPI ArpService::OnRetryTimer(EFI_EVENT, VOID* context) {
  ArpService* service = static_cast<ArpService*>(context);
  UINT64 now = service->platform_.Events().Now();
  std::vector<EFI_EVENT> failed;
  for (auto it = service->pending_.begin(); it != service->pending_.end();) {
    // The timer fires for the earliest resolution only; the others keep waiting for their own
    // time.
    if (it->NextDue > now) {
      ++it;
      continue;
    }
    if (it->RetriesLeft > 0) {
      --it->RetriesLeft;
      // Counted from now and not from the old due time, so a late timer does not cause a burst of
      // catch-up sends.
      it->NextDue = now + it->RetryTimeOut;
      service->SendPacket(ARP_OPERATION_REQUEST, it->SwType, BROADCAST_MAC, it->Requester->Station, MAC_ADDRESS{},
                          it->Sw);
      ++service->requestsSent_;
      ++it;
      continue;
    }
    // No answer: the waiters learn it from an all-zero address.
    for (const PENDING::WAITER& waiter : it->Waiters) {
      // The entry is erased below and its events are signalled after the loop, for the same reason
      // as in Resolve.
      memset(waiter.Buffer, 0, ETHERNET_ADDRESS_SIZE);
      failed.push_back(waiter.Event);
    }
    it = service->pending_.erase(it);
  }
  for (EFI_EVENT event : failed) service->platform_.Events().SignalEvent(event);
  service->RearmTimer();
  // Runs the deferred calls that the failed waiters' notifications may have queued.
  service->DispatchDeferred();
}

// ---------------------------------------------------------------------------------------------------------------
// The protocol.

// Takes an instance's waiters off (those for one address and one event when given), signalling their events
// with the address left as it is; resolutions left without a waiter stop, and those the instance started
// pass to another waiter's instance.
void ArpService::CancelWaiters(INSTANCE* instance, const VOID* address, EFI_EVENT event, size_t* cancelled) {
  std::vector<EFI_EVENT> events;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A null address matches every resolution, and a null event every waiter of the instance. The
    // size is compared before the bytes, so no more than SwLength bytes of the caller's address
    // are read.
    bool match = address == nullptr || (it->SwType == instance->SwType && it->Sw.size() == instance->SwLength &&
                                        memcmp(it->Sw.data(), address, it->Sw.size()) == 0);
    size_t before = it->Waiters.size();
    if (match) {
      auto& waiters = it->Waiters;
      for (auto waiter = waiters.begin(); waiter != waiters.end();) {
        if (waiter->Instance == instance && (event == nullptr || waiter->Event == event)) {
          events.push_back(waiter->Event);
          waiter = waiters.erase(waiter);
        } else {
          ++waiter;
        }
      }
    }
    // A resolution started without an event never had a waiter. It is not taken for an emptied one
    // and goes on, so that it can still fill the cache.
    bool emptied = match && before != 0 && it->Waiters.empty();
    // Holds only during a reset, as Configure clears the flag first. If child A started a
    // resolution that child B also waits for, B becomes the requester and later retries carry B's
    // station address; with nobody waiting the resolution is dropped, leaving no pointer to A.
    if (it->Requester == instance && !instance->Configured) {
      if (it->Waiters.empty()) {
        emptied = true;
      } else {
        it->Requester = it->Waiters.front().Instance;
      }
    }
    it = emptied ? pending_.erase(it) : std::next(it);
  }
  *cancelled = events.size();
  // Each cancelled waiter is signalled outside the walk, since its notification may change
  // pending_.
  for (EFI_EVENT signalled : events) platform_.Events().SignalEvent(signalled);
  RearmTimer();
}

EFI_STATUS ArpService::Configure(INSTANCE* instance, const EFI_ARP_CONFIG_DATA* config) {
  if (config == nullptr) {
    if (!instance->Configured) return EFI_SUCCESS;
    EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
    // Must come before CancelWaiters, which reads the flag to decide whether the child's
    // resolutions are handed over or dropped.
    instance->Configured = false;
    size_t cancelled = 0;
    CancelWaiters(instance, nullptr, nullptr, &cancelled);
    platform_.Events().Unlock(saved);
    if (cancelled != 0) DispatchDeferred();
    return EFI_SUCCESS;
  }
  if (config->SwAddressLength == 0 || config->SwAddressLength > MAXIMUM_SW_ADDRESS ||
      config->StationAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* station = static_cast<const UINT8*>(config->StationAddress);
  // A copy, so the caller's configuration and address buffer are not needed after the call.
  std::vector<UINT8> address(station, station + config->SwAddressLength);
  UINT64 entryTimeOut = config->EntryTimeOut != 0 ? config->EntryTimeOut : DefaultEntryTimeOut;
  UINT64 retryTimeOut = config->RetryTimeOut != 0 ? config->RetryTimeOut : DefaultRetryTimeOut;
  UINT32 retryCount = config->RetryCount != 0 ? config->RetryCount : DefaultRetryCount;
  // Reconfiguring with the same type and address changes only the timeouts and the retry count.
  // Resolutions under way keep the values they were started with.
  if (instance->Configured) {
    // A configured child keeps its address until it is reset with a NULL configuration.
    if (instance->SwType != config->SwAddressType || instance->Station != address) return EFI_ACCESS_DENIED;
  } else {
    EFI_STATUS failure;
    // Only a first configuration can be made to fail; the child then stays unconfigured.
    if (TakeFailure(ARP_OPERATION::Configure, &failure)) return failure;
  }
  instance->SwType = config->SwAddressType;
  instance->SwLength = config->SwAddressLength;
  instance->Station = std::move(address);
  instance->EntryTimeOut = entryTimeOut;
  instance->RetryTimeOut = retryTimeOut;
  instance->RetryCount = retryCount;
  instance->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS ArpService::Add(INSTANCE* instance, BOOLEAN deny, const VOID* sw, const VOID* hw, UINT32 timeout,
                           BOOLEAN overwrite) {
  if (sw == nullptr && hw == nullptr) return EFI_INVALID_PARAMETER;
  // Only a denial may name just one of the two addresses; a mapping needs both.
  if (!deny && (sw == nullptr || hw == nullptr)) return EFI_INVALID_PARAMETER;
  if (!instance->Configured) return EFI_NOT_STARTED;
  EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
  std::vector<UINT8> address;
  if (sw != nullptr) address.assign(static_cast<const UINT8*>(sw), static_cast<const UINT8*>(sw) + instance->SwLength);
  MAC_ADDRESS mac = hw != nullptr ? MacFrom(static_cast<const UINT8*>(hw)) : MAC_ADDRESS{};
  ExpireEntries();
  // With a protocol address given, that alone is the key, even for a denial naming both. A denial
  // by hardware address is compared only with others of its kind, so it can stand beside a mapping
  // to the same hardware address.
  auto existing = std::find_if(cache_.begin(), cache_.end(), [&](const ENTRY& entry) {
    if (sw != nullptr) return entry.SwType == instance->SwType && entry.Sw == address;
    return entry.Sw.empty() && entry.HasHw && entry.Hw == mac;
  });
  if (existing != cache_.end()) {
    // The refusal leaves the cache unchanged, and the lock must be released on this path too.
    if (!overwrite) {
      platform_.Events().Unlock(saved);
      return EFI_ACCESS_DENIED;
    }
    cache_.erase(existing);
  }
  ENTRY entry;
  entry.SwType = instance->SwType;
  entry.Sw = address;
  entry.Hw = mac;
  entry.HasHw = hw != nullptr;
  entry.Deny = deny;
  entry.Static = timeout == 0;
  entry.Expires = timeout == 0 ? 0 : platform_.Events().Now() + timeout;
  NoteExpiry(entry.Expires);
  cache_.push_back(entry);
  // An added mapping answers those already waiting for the address, just as a reply would. A
  // denial does not end a resolution under way.
  if (!deny) Resolve(instance->SwType, address, mac);
  platform_.Events().Unlock(saved);
  // Deferred calls queued by the waiters' events run after the lock is released and before the
  // caller goes on.
  DispatchDeferred();
  return EFI_SUCCESS;
}

EFI_STATUS ArpService::FindEntries(INSTANCE* instance, BOOLEAN bySw, const VOID* address, UINT32* entryLength,
                                   UINT32* entryCount, EFI_ARP_FIND_DATA** entries, BOOLEAN refresh) {
  // A caller who wants the entries needs their stride and count to walk them; without the entries,
  // either output may be left out.
  if (entries != nullptr && (entryLength == nullptr || entryCount == nullptr)) return EFI_INVALID_PARAMETER;
  if (!instance->Configured) return EFI_NOT_STARTED;
  ExpireEntries();
  std::vector<ENTRY*> found;
  for (ENTRY& entry : cache_) {
    if (entry.SwType != instance->SwType) continue;
    if (address != nullptr) {
      // A denial by hardware address has an empty protocol address, so a search by protocol
      // address never finds it.
      if (bySw && (entry.Sw.size() != instance->SwLength || memcmp(entry.Sw.data(), address, entry.Sw.size()) != 0)) {
        continue;
      }
      if (!bySw && (!entry.HasHw || memcmp(entry.Hw.data(), address, ETHERNET_ADDRESS_SIZE) != 0)) continue;
    }
    found.push_back(&entry);
  }
  if (found.empty()) return EFI_NOT_FOUND;
  if (refresh) {
    for (ENTRY* entry : found) {
      // Static entries have no expiry to extend. The refresh takes effect before the buffer is
      // allocated, so it stands even if that allocation fails.
      if (!entry->Static && entry->Expires != 0) {
        entry->Expires = platform_.Events().Now() + instance->EntryTimeOut;
        NoteExpiry(entry->Expires);
      }
    }
  }
  // Each record is the fixed header followed by the protocol address and the 6-byte hardware
  // address, so an IPv4 record takes the header's size plus 10.
  UINT32 length = static_cast<UINT32>(sizeof(EFI_ARP_FIND_DATA) + instance->SwLength + ETHERNET_ADDRESS_SIZE);
  if (entryLength != nullptr) *entryLength = length;
  if (entryCount != nullptr) *entryCount = static_cast<UINT32>(found.size());
  if (entries == nullptr) return EFI_SUCCESS;
  // The caller frees the buffer with FreePool.
  VOID* buffer = nullptr;
  EFI_STATUS status = platform_.Memory().AllocatePool(EfiBootServicesData, length * found.size(), &buffer);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  UINT8* cursor = static_cast<UINT8*>(buffer);
  for (ENTRY* entry : found) {
    EFI_ARP_FIND_DATA record = {};
    record.Size = length;
    record.DenyFlag = entry->Deny;
    record.StaticFlag = entry->Static;
    record.HwAddressType = ARP_HARDWARE_ETHERNET;
    record.SwAddressType = entry->SwType;
    record.HwAddressLength = ETHERNET_ADDRESS_SIZE;
    record.SwAddressLength = instance->SwLength;
    // The record is built aside and copied in, because the stride need not be a multiple of the
    // structure's alignment.
    memcpy(cursor, &record, sizeof(record));
    memset(cursor + sizeof(record), 0, instance->SwLength + ETHERNET_ADDRESS_SIZE);
    // An entry without a protocol address leaves zeros here, and the minimum keeps any other from
    // running into the hardware address.
    memcpy(cursor + sizeof(record), entry->Sw.data(), std::min<size_t>(entry->Sw.size(), instance->SwLength));
    memcpy(cursor + sizeof(record) + instance->SwLength, entry->Hw.data(), ETHERNET_ADDRESS_SIZE);
    cursor += length;
  }
  *entries = static_cast<EFI_ARP_FIND_DATA*>(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS ArpService::Delete(INSTANCE* instance, BOOLEAN bySw, const VOID* address) {
  if (!instance->Configured) return EFI_NOT_STARTED;
  size_t before = cache_.size();
  cache_.remove_if([&](const ENTRY& entry) {
    if (entry.SwType != instance->SwType) return false;
    // With no address, all entries of the child's type go, static ones included. The cache is
    // shared, so other children of that type lose them too.
    if (address == nullptr) return true;
    if (bySw) return entry.Sw.size() == instance->SwLength && memcmp(entry.Sw.data(), address, entry.Sw.size()) == 0;
    return entry.HasHw && memcmp(entry.Hw.data(), address, ETHERNET_ADDRESS_SIZE) == 0;
  });
  return cache_.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ArpService::Flush(INSTANCE* instance) {
  if (!instance->Configured) return EFI_NOT_STARTED;
  size_t before = cache_.size();
  // Only static entries stay, denials among them; a denial with a timeout is flushed like any
  // learned entry.
  cache_.remove_if([&](const ENTRY& entry) { return entry.SwType == instance->SwType && !entry.Static; });
  return cache_.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ArpService::Request(INSTANCE* instance, const VOID* target, EFI_EVENT event, VOID* hw) {
  if (hw == nullptr) return EFI_INVALID_PARAMETER;
  if (!instance->Configured) return EFI_NOT_STARTED;
  EFI_STATUS failure;
  // Taken after the argument and state checks, so an invalid call does not use up an armed
  // failure.
  if (TakeFailure(ARP_OPERATION::Request, &failure)) return failure;
  EventService& events = platform_.Events();
  EFI_TPL saved = events.Lock(TPL_CALLBACK);
  const UINT8* asked = static_cast<const UINT8*>(target);
  const size_t length = target != nullptr ? instance->SwLength : 0;
  // No address (or the zero address) asks for the broadcast address; our own address resolves to us.
  std::optional<MAC_ADDRESS> answer;
  // A null target has length 0, and all_of is true for an empty range, so it takes the same path
  // as the zero address.
  if (std::all_of(asked, asked + length, [](UINT8 byte) { return byte == 0; })) {
    answer = BROADCAST_MAC;
  } else if (StationFor(instance->SwType, asked, length) != nullptr) {
    answer = mnp_.Nic().Mac();
  } else if (ENTRY* entry = Lookup(instance->SwType, asked, length)) {
    // A denial is reported at once: no request goes out, and the event is not signalled.
    if (entry->Deny) {
      events.Unlock(saved);
      return EFI_ACCESS_DENIED;
    }
    answer = entry->Hw;
  }
  if (answer) {
    memcpy(hw, answer->data(), answer->size());
    // The event is signalled even when the answer is immediate, so a caller that only watches its
    // event works either way.
    if (event != nullptr) events.SignalEvent(event);
    events.Unlock(saved);
    return EFI_SUCCESS;
  }
  // Not known: the address goes with the request that resolves it.
  const std::vector<UINT8> address(asked, asked + length);
  auto pending = std::find_if(pending_.begin(), pending_.end(), [&](const PENDING& entry) {
    return entry.SwType == instance->SwType && entry.Sw == address;
  });
  // A second request for an address joins the resolution under way: it sends nothing and is bound
  // by the first requester's timeout and retries.
  if (pending == pending_.end()) {
    PENDING fresh;
    fresh.SwType = instance->SwType;
    fresh.Sw = address;
    fresh.Requester = instance;
    fresh.RetriesLeft = instance->RetryCount;
    fresh.RetryTimeOut = instance->RetryTimeOut;
    fresh.NextDue = events.Now() + instance->RetryTimeOut;
    pending_.push_back(std::move(fresh));
    pending = std::prev(pending_.end());
    SendPacket(ARP_OPERATION_REQUEST, instance->SwType, BROADCAST_MAC, instance->Station, MAC_ADDRESS{}, address);
    ++requestsSent_;
    // Only a new resolution changes the earliest due time; a joining waiter leaves the timer as it
    // is.
    RearmTimer();
  }
  // Without an event there is no waiter: hw is left unwritten, but the resolution runs on and its
  // answer reaches the cache, where a later call finds it.
  if (event != nullptr) pending->Waiters.push_back(PENDING::WAITER{instance, event, hw});
  events.Unlock(saved);
  return EFI_NOT_READY;
}

EFI_STATUS ArpService::Cancel(INSTANCE* instance, const VOID* target, EFI_EVENT event) {
  if (!instance->Configured) return EFI_NOT_STARTED;
  EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
  size_t cancelled = 0;
  // A null target and a null event together withdraw all of the child's waits. Waits of other
  // children for the same address are kept.
  CancelWaiters(instance, target, event, &cancelled);
  platform_.Events().Unlock(saved);
  // The events' deferred calls run before the caller goes on.
  DispatchDeferred();
  return cancelled == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The service binding and children of this service, with its child record complete here.
template class ServiceWithChildren<ArpService, ARP_INSTANCE, EFI_ARP_PROTOCOL>;

}  // namespace host
