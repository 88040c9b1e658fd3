// ARP over the card: the children (one station address each), the cache shared by the service with its
// ageing, the requests with their retries, and the answers for every configured station address.
#include "Platform/Qemu/Net/ServiceChildren.h"

namespace {

constexpr UINT32 DefaultRetryCount = 3;
constexpr UINT64 DefaultRetryTimeOut = 10000000;    // 1 s, in 100 ns units
constexpr UINT64 DefaultEntryTimeOut = 3000000000;  // 300 s
constexpr UINT32 MaximumLearned = 1024;             // dynamic entries; what a user adds is not counted
constexpr UINT32 ArpPacket = 28;                    // the IPv4-over-Ethernet packet after the media header
constexpr UINT16 OpRequest = 1;
constexpr UINT16 OpReply = 2;
// A found entry: the record, the IPv4 address and the MAC, padded so the next record is aligned.
constexpr UINT32 FindEntryLength = (sizeof(EFI_ARP_FIND_DATA) + 4 + 6 + 3) & ~3u;

QNET_ARP_CHILD* ChildOf(EFI_ARP_PROTOCOL* This) { return QnetRecordOf<QNET_ARP_CHILD>(This, &QNET_ARP_CHILD::Protocol); }

bool IsOurs(const QNET_SERVICE* service, const UINT8* ip) {
  for (const QNET_ARP_CHILD* child = service->ArpChildren; child != nullptr; child = child->Next) {
    if (child->Configured && QnetEqual(child->Station, ip, 4)) return true;
  }
  return false;
}

QNET_ARP_ENTRY* FindEntry(QNET_SERVICE* service, bool bySoftware, const void* address) {
  for (QNET_ARP_ENTRY* entry = service->ArpCache; entry != nullptr; entry = entry->Next) {
    if (bySoftware ? QnetEqual(entry->Ip, address, 4) : QnetEqual(entry->Mac.Addr, address, 6)) return entry;
  }
  return nullptr;
}

void RemoveEntry(QNET_SERVICE* service, QNET_ARP_ENTRY* gone) {
  for (QNET_ARP_ENTRY** link = &service->ArpCache; *link != nullptr; link = &(*link)->Next) {
    if (*link != gone) continue;
    *link = gone->Next;
    if (!gone->Static && !gone->Deny) --service->ArpLearned;
    QnetFree(gone);
    return;
  }
}

// Writes an ARP packet (with its media header) into the card's frame and sends it.
void SendArp(QNET_SERVICE* service, UINT16 operation, const UINT8* senderIp, const EFI_MAC_ADDRESS& targetMac,
             const UINT8* targetIp, const EFI_MAC_ADDRESS& destination) {
  UINT8* frame = service->TxFrame;
  QnetCopy(frame, destination.Addr, 6);
  QnetCopy(frame + 6, service->Mode.CurrentAddress.Addr, 6);
  QnetWrite16(frame + 12, QnetArpType);
  UINT8* arp = frame + QnetEthernetHeader;
  QnetWrite16(arp, 1);
  QnetWrite16(arp + 2, QnetIpv4Type);
  arp[4] = 6;
  arp[5] = 4;
  QnetWrite16(arp + 6, operation);
  QnetCopy(arp + 8, service->Mode.CurrentAddress.Addr, 6);
  QnetCopy(arp + 14, senderIp, 4);
  QnetCopy(arp + 18, targetMac.Addr, 6);
  QnetCopy(arp + 24, targetIp, 4);
  // A lost request is sent again at its next retry; a lost reply is asked for again by the peer.
  (void)ServiceSendFrame(service, QnetEthernetHeader + ArpPacket);
}

// Ends a request: every waiter's buffer gets the address (when resolved) and its event is signalled.
void FinishRequest(QNET_SERVICE* service, QNET_ARP_REQUEST* request, const EFI_MAC_ADDRESS* mac) {
  for (QNET_ARP_REQUEST** link = &service->ArpRequests; *link != nullptr; link = &(*link)->Next) {
    if (*link == request) {
      *link = request->Next;
      break;
    }
  }
  while (QNET_ARP_WAITER* waiter = request->Waiters) {
    request->Waiters = waiter->Next;
    if (mac != nullptr) QnetCopy(waiter->HwBuffer, mac->Addr, 6);
    gQemuBootServices->SignalEvent(waiter->Event);
    QnetFree(waiter);
  }
  QnetFree(request);
}

QNET_ARP_REQUEST* FindRequest(QNET_SERVICE* service, const UINT8* ip) {
  for (QNET_ARP_REQUEST* request = service->ArpRequests; request != nullptr; request = request->Next) {
    if (QnetEqual(request->Ip, ip, 4)) return request;
  }
  return nullptr;
}

// Records what an address maps to (a learned entry) and answers whoever waits for it.
void Learn(QNET_SERVICE* service, const UINT8* ip, const EFI_MAC_ADDRESS& mac, bool create, UINT64 lifetime) {
  QNET_ARP_ENTRY* entry = FindEntry(service, true, ip);
  if (entry != nullptr) {
    // What a user put in the cache stays as the user put it.
    if (entry->Static || entry->Deny) return;
    QnetAssign(entry->Mac, mac);
    entry->Expires = service->Clock + lifetime;
  } else if (create && service->ArpLearned < MaximumLearned) {
    entry = QnetAllocZero<QNET_ARP_ENTRY>();
    if (entry != nullptr) {
      QnetCopy(entry->Ip, ip, 4);
      QnetAssign(entry->Mac, mac);
      entry->Expires = service->Clock + lifetime;
      entry->Next = service->ArpCache;
      service->ArpCache = entry;
      ++service->ArpLearned;
    }
  }
  if (QNET_ARP_REQUEST* request = FindRequest(service, ip)) FinishRequest(service, request, &mac);
}

UINT64 EntryLifetime(const QNET_SERVICE* service) {
  for (const QNET_ARP_CHILD* child = service->ArpChildren; child != nullptr; child = child->Next) {
    if (child->Configured) return child->EntryTimeOut;
  }
  return DefaultEntryTimeOut;
}

// ---------------------------------------------------------------------------------------------------------------
// The protocol.

// Takes away a child's waiters (those for ip, or with event, when given); true when any went.
bool CancelWaiters(QNET_ARP_CHILD* child, const UINT8* ip, EFI_EVENT event) {
  QNET_SERVICE* service = child->Service;
  bool any = false;
  for (QNET_ARP_REQUEST* request = service->ArpRequests; request != nullptr;) {
    QNET_ARP_REQUEST* next = request->Next;
    if (ip == nullptr || QnetEqual(request->Ip, ip, 4)) {
      for (QNET_ARP_WAITER** link = &request->Waiters; *link != nullptr;) {
        QNET_ARP_WAITER* waiter = *link;
        if (waiter->Child != child || (event != nullptr && waiter->Event != event)) {
          link = &waiter->Next;
          continue;
        }
        *link = waiter->Next;
        gQemuBootServices->SignalEvent(waiter->Event);
        QnetFree(waiter);
        any = true;
      }
      // A request nobody waits for any more ends, unless another child's station still asks it.
      if (request->Waiters == nullptr && (request->Child == child || ip != nullptr)) {
        FinishRequest(service, request, nullptr);
      }
    }
    request = next;
  }
  return any;
}

void ChildReset(QNET_ARP_CHILD* child) {
  (void)CancelWaiters(child, nullptr, nullptr);
  // Requests this child's station sent for others go on from another configured child, or end.
  QNET_SERVICE* service = child->Service;
  for (QNET_ARP_REQUEST* request = service->ArpRequests; request != nullptr;) {
    QNET_ARP_REQUEST* next = request->Next;
    if (request->Child == child) {
      request->Child = nullptr;
      for (QNET_ARP_WAITER* waiter = request->Waiters; waiter != nullptr; waiter = waiter->Next) {
        if (waiter->Child != child) request->Child = waiter->Child;
      }
      if (request->Child == nullptr) FinishRequest(service, request, nullptr);
    }
    request = next;
  }
  child->Configured = FALSE;
}

EFI_STATUS EFIAPI Configure(EFI_ARP_PROTOCOL* This, EFI_ARP_CONFIG_DATA* ConfigData) {
  QNET_ARP_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  QnetTpl raised(TPL_CALLBACK);
  if (ConfigData == nullptr) {
    ChildReset(child);
    return QnetDispatched(child->Service, EFI_SUCCESS);
  }
  if (ConfigData->SwAddressLength == 0 || ConfigData->StationAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (ConfigData->SwAddressType != QnetIpv4Type || ConfigData->SwAddressLength != 4) return EFI_UNSUPPORTED;
  const UINT8* station = static_cast<const UINT8*>(ConfigData->StationAddress);
  // Another station address needs a reset first.
  if (child->Configured && !QnetEqual(child->Station, station, 4)) return EFI_ACCESS_DENIED;
  QnetCopy(child->Station, station, 4);
  child->EntryTimeOut = ConfigData->EntryTimeOut != 0 ? ConfigData->EntryTimeOut : DefaultEntryTimeOut;
  child->RetryTimeOut = ConfigData->RetryTimeOut != 0 ? ConfigData->RetryTimeOut : DefaultRetryTimeOut;
  child->RetryCount = ConfigData->RetryCount != 0 ? ConfigData->RetryCount : DefaultRetryCount;
  child->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Add(EFI_ARP_PROTOCOL* This, BOOLEAN DenyFlag, VOID* TargetSwAddress, VOID* TargetHwAddress,
                      UINT32 TimeoutValue, BOOLEAN Overwrite) {
  QNET_ARP_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  if (TargetSwAddress == nullptr && TargetHwAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (!DenyFlag && (TargetSwAddress == nullptr || TargetHwAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  QnetTpl raised(TPL_CALLBACK);
  QNET_SERVICE* service = child->Service;
  QNET_ARP_ENTRY* existing = TargetSwAddress != nullptr ? FindEntry(service, true, TargetSwAddress)
                                                        : FindEntry(service, false, TargetHwAddress);
  if (existing != nullptr) {
    if (!Overwrite) return EFI_ACCESS_DENIED;
    RemoveEntry(service, existing);
  }
  auto* entry = QnetAllocZero<QNET_ARP_ENTRY>();
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  if (TargetSwAddress != nullptr) QnetCopy(entry->Ip, TargetSwAddress, 4);
  if (TargetHwAddress != nullptr) QnetCopy(entry->Mac.Addr, TargetHwAddress, 6);
  entry->Deny = DenyFlag;
  entry->Static = TimeoutValue == 0 ? TRUE : FALSE;
  entry->Expires = TimeoutValue == 0 ? 0 : service->Clock + TimeoutValue;
  // Counted with the learned ones only when it ages like them: a user's timed entry is still the user's.
  entry->Next = service->ArpCache;
  service->ArpCache = entry;
  if (!entry->Static && !entry->Deny) ++service->ArpLearned;
  if (!DenyFlag && TargetSwAddress != nullptr) {
    if (QNET_ARP_REQUEST* request = FindRequest(service, entry->Ip)) FinishRequest(service, request, &entry->Mac);
  }
  return EFI_SUCCESS;
}

bool Matches(const QNET_ARP_ENTRY* entry, bool bySoftware, const void* address) {
  if (address == nullptr) return true;
  return bySoftware ? QnetEqual(entry->Ip, address, 4) : QnetEqual(entry->Mac.Addr, address, 6);
}

EFI_STATUS EFIAPI Find(EFI_ARP_PROTOCOL* This, BOOLEAN BySwAddress, VOID* AddressBuffer, UINT32* EntryLength,
                       UINT32* EntryCount, EFI_ARP_FIND_DATA** Entries, BOOLEAN Refresh) {
  QNET_ARP_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  if (Entries != nullptr && (EntryLength == nullptr || EntryCount == nullptr)) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  QnetTpl raised(TPL_CALLBACK);
  QNET_SERVICE* service = child->Service;
  UINT32 count = 0;
  for (QNET_ARP_ENTRY* entry = service->ArpCache; entry != nullptr; entry = entry->Next) {
    if (!Matches(entry, BySwAddress, AddressBuffer)) continue;
    ++count;
    if (Refresh && !entry->Static && !entry->Deny) entry->Expires = service->Clock + child->EntryTimeOut;
  }
  if (count == 0) return EFI_NOT_FOUND;
  if (EntryLength != nullptr) *EntryLength = FindEntryLength;
  if (EntryCount != nullptr) *EntryCount = count;
  if (Entries == nullptr) return EFI_SUCCESS;
  auto* bytes = QnetAllocZero<UINT8>(static_cast<UINTN>(count) * FindEntryLength);
  if (bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8* at = bytes;
  for (QNET_ARP_ENTRY* entry = service->ArpCache; entry != nullptr; entry = entry->Next) {
    if (!Matches(entry, BySwAddress, AddressBuffer)) continue;
    auto* found = reinterpret_cast<EFI_ARP_FIND_DATA*>(at);
    found->Size = FindEntryLength;
    found->DenyFlag = entry->Deny;
    found->StaticFlag = entry->Static;
    found->HwAddressType = 1;
    found->SwAddressType = QnetIpv4Type;
    found->HwAddressLength = 6;
    found->SwAddressLength = 4;
    QnetCopy(at + sizeof(EFI_ARP_FIND_DATA), entry->Ip, 4);
    QnetCopy(at + sizeof(EFI_ARP_FIND_DATA) + 4, entry->Mac.Addr, 6);
    at += FindEntryLength;
  }
  *Entries = reinterpret_cast<EFI_ARP_FIND_DATA*>(bytes);
  return EFI_SUCCESS;
}

// Removes the cache entries that which(entry) picks; EFI_NOT_FOUND when it picks none.
template <typename WHICH>
EFI_STATUS RemoveEntries(EFI_ARP_PROTOCOL* This, WHICH&& which) {
  QNET_ARP_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  QnetTpl raised(TPL_CALLBACK);
  QNET_SERVICE* service = child->Service;
  bool any = false;
  for (QNET_ARP_ENTRY* entry = service->ArpCache; entry != nullptr;) {
    QNET_ARP_ENTRY* next = entry->Next;
    if (which(entry)) {
      RemoveEntry(service, entry);
      any = true;
    }
    entry = next;
  }
  return any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Delete(EFI_ARP_PROTOCOL* This, BOOLEAN BySwAddress, VOID* AddressBuffer) {
  return RemoveEntries(This, [&](const QNET_ARP_ENTRY* entry) { return Matches(entry, BySwAddress, AddressBuffer); });
}

EFI_STATUS EFIAPI Flush(EFI_ARP_PROTOCOL* This) {
  return RemoveEntries(This, [](const QNET_ARP_ENTRY* entry) { return !entry->Static; });
}

EFI_STATUS EFIAPI Request(EFI_ARP_PROTOCOL* This, VOID* TargetSwAddress, EFI_EVENT ResolvedEvent,
                          VOID* TargetHwAddress) {
  QNET_ARP_CHILD* child = ChildOf(This);
  if (child == nullptr || TargetHwAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  QnetTpl raised(TPL_CALLBACK);
  QNET_SERVICE* service = child->Service;
  auto answer = [&](const UINT8* mac) {
    QnetCopy(TargetHwAddress, mac, 6);
    if (ResolvedEvent != nullptr) gQemuBootServices->SignalEvent(ResolvedEvent);
    return EFI_SUCCESS;
  };
  const auto* ip = static_cast<const UINT8*>(TargetSwAddress);
  static constexpr UINT8 Limited[4] = {255, 255, 255, 255};
  if (ip == nullptr || QnetEqual(ip, Limited, 4)) return answer(service->Mode.BroadcastAddress.Addr);
  if ((ip[0] & 0xF0) == 0xE0) {
    const UINT8 group[6] = {0x01, 0x00, 0x5E, static_cast<UINT8>(ip[1] & 0x7F), ip[2], ip[3]};
    return answer(group);
  }
  if (QNET_ARP_ENTRY* entry = FindEntry(service, true, ip)) {
    if (entry->Deny) return EFI_ACCESS_DENIED;
    return answer(entry->Mac.Addr);
  }
  QNET_ARP_REQUEST* request = FindRequest(service, ip);
  if (request == nullptr) {
    request = QnetAllocZero<QNET_ARP_REQUEST>();
    if (request == nullptr) return EFI_OUT_OF_RESOURCES;
    QnetCopy(request->Ip, ip, 4);
    request->Child = child;
    request->SendsLeft = 1 + child->RetryCount;
    request->NextSend = service->Clock;
    request->Next = service->ArpRequests;
    service->ArpRequests = request;
  }
  if (ResolvedEvent != nullptr) {
    auto* waiter = QnetAllocZero<QNET_ARP_WAITER>();
    if (waiter == nullptr) {
      if (request->Waiters == nullptr) FinishRequest(service, request, nullptr);
      return EFI_OUT_OF_RESOURCES;
    }
    waiter->Child = child;
    waiter->Event = ResolvedEvent;
    waiter->HwBuffer = TargetHwAddress;
    waiter->Next = request->Waiters;
    request->Waiters = waiter;
  }
  // The first request goes out now; the retries go from the tick.
  if (request->NextSend <= service->Clock && request->SendsLeft != 0) {
    --request->SendsLeft;
    request->NextSend = service->Clock + child->RetryTimeOut;
    SendArp(service, OpRequest, child->Station, EFI_MAC_ADDRESS{}, request->Ip, service->Mode.BroadcastAddress);
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI Cancel(EFI_ARP_PROTOCOL* This, VOID* TargetSwAddress, EFI_EVENT ResolvedEvent) {
  QNET_ARP_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  if (TargetSwAddress == nullptr && ResolvedEvent == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  QnetTpl raised(TPL_CALLBACK);
  bool cancelled = CancelWaiters(child, static_cast<const UINT8*>(TargetSwAddress), ResolvedEvent);
  return QnetDispatched(child->Service, cancelled ? EFI_SUCCESS : EFI_NOT_FOUND);
}

constexpr EFI_ARP_PROTOCOL ArpTemplate = {Configure, Add, Find, Delete, Flush, Request, Cancel};

constexpr QNET_CHILD_KIND<QNET_ARP_CHILD> ArpKind = {&QNET_SERVICE::ArpBinding, &QNET_SERVICE::ArpChildren,
                                                     &gEfiArpProtocolGuid, &ArpTemplate, nullptr, ChildReset};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The service's side.

void ArpInput(QNET_SERVICE* service, const UINT8* frame, UINT32 length) {
  if (length < QnetEthernetHeader + ArpPacket) return;
  const UINT8* arp = frame + QnetEthernetHeader;
  // Only IPv4 over Ethernet: hardware type 1, protocol 0x0800, address lengths 6 and 4.
  if (QnetRead16(arp) != 1 || QnetRead16(arp + 2) != QnetIpv4Type || arp[4] != 6 || arp[5] != 4) return;
  UINT16 operation = QnetRead16(arp + 6);
  if (operation != OpRequest && operation != OpReply) return;
  EFI_MAC_ADDRESS sender = {};
  QnetCopy(sender.Addr, arp + 8, 6);
  const UINT8* senderIp = arp + 14;
  const UINT8* targetIp = arp + 24;
  // A sender claiming a group or the broadcast address, or our own card, is no one to learn or answer.
  if ((sender.Addr[0] & 1) != 0 || QnetEqual(sender.Addr, service->Mode.CurrentAddress.Addr, 6)) return;
  bool forUs = IsOurs(service, targetIp);
  // Probes (sender 0.0.0.0) teach nothing, but a probe for our address is answered as a request is.
  static constexpr UINT8 Zero[4] = {0, 0, 0, 0};
  bool probe = QnetEqual(senderIp, Zero, 4);
  if (!probe && (senderIp[0] & 0xF0) != 0xE0 && senderIp[0] != 255) {
    Learn(service, senderIp, sender, forUs, EntryLifetime(service));
  }
  if (operation == OpRequest && forUs) {
    if (probe) {
      SendArp(service, OpReply, targetIp, sender, Zero, service->Mode.BroadcastAddress);
    } else {
      SendArp(service, OpReply, targetIp, sender, senderIp, sender);
    }
  }
}

void ArpTick(QNET_SERVICE* service) {
  for (QNET_ARP_REQUEST* request = service->ArpRequests; request != nullptr;) {
    QNET_ARP_REQUEST* next = request->Next;
    if (request->NextSend <= service->Clock) {
      if (request->SendsLeft == 0 || request->Child == nullptr) {
        FinishRequest(service, request, nullptr);  // no answer after the last retry
      } else {
        --request->SendsLeft;
        request->NextSend = service->Clock + request->Child->RetryTimeOut;
        SendArp(service, OpRequest, request->Child->Station, EFI_MAC_ADDRESS{}, request->Ip,
                service->Mode.BroadcastAddress);
      }
    }
    request = next;
  }
  for (QNET_ARP_ENTRY* entry = service->ArpCache; entry != nullptr;) {
    QNET_ARP_ENTRY* next = entry->Next;
    if (entry->Expires != 0 && entry->Expires <= service->Clock) RemoveEntry(service, entry);
    entry = next;
  }
}

void ArpServiceClean(QNET_SERVICE* service) {
  while (service->ArpRequests != nullptr) FinishRequest(service, service->ArpRequests, nullptr);
  while (service->ArpCache != nullptr) RemoveEntry(service, service->ArpCache);
}

constinit const QNET_CHILD_ENTRIES gQnetArpEntries = QnetEntriesOf<ArpKind>;
