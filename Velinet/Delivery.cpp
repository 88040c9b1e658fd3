// Delivery to children: a datagram is offered to the children of every configured link, each child that
// wants it queues a clone sharing its storage, and queued packets are handed to the user with its receive
// tokens, without a copy when the child is the storage's only holder left.
#include "Velinet/Delivery.h"

#include "Support/Library.h"
#include "Support/Lock.h"
#include "Support/Memory.h"
#include "Velinet/Child.h"
#include "Velinet/Datagram.h"
#include "Velinet/IcmpMessage.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Link.h"
#include "Velinet/Service.h"

namespace {

// The Protocol byte of the header an ICMP error message quotes: 8 bytes of error head, then byte 9 of the
// quoted header.
constexpr UINT32 QuotedProtocolOffset = 8 + 9;
// Room made before a copy of a datagram: the largest header.
constexpr UINT32 CopyHeadRoom = Ip4MaxHeaderLength;

PACKET_BUFFER* PacketOf(LIST_LINK* link) { return RecordOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(link); }

// The copy a child gets of a packet it cannot take over: its own storage with the header where the child
// will look for it, or nullptr.
PACKET_BUFFER* CopyForChild(const IPV4_CHILD* child, PACKET_BUFFER* packet) {
  PACKET_BUFFER* copy = PacketDuplicate(packet, nullptr, CopyHeadRoom);
  if (copy == nullptr) return nullptr;
  const EFI_IP4_HEADER* header = packet->Ip.Ip4;
  const UINT32 headerLength = Ip4HeaderLength(header);
  if (!child->CurrentConfig.RawData) {
    // The header (host order) in the copy's head room, before its data, where Ip.Ip4 finds it.
    UINT8* room = PacketExtend(copy, CopyHeadRoom, true);
    if (room == nullptr) {
      PacketRelease(copy);
      return nullptr;
    }
    MemCopy(room, header, headerLength);
    copy->Ip.Ip4 = reinterpret_cast<EFI_IP4_HEADER*>(room);
    PacketTrim(copy, CopyHeadRoom, true);
    return copy;
  }
  // A raw-data child reads the header in front of the payload, in network order.
  const UINT8* options = reinterpret_cast<const UINT8*>(header) + Ip4MinHeaderLength;
  if (EFI_ERROR(PrependHeader(copy, header, options, headerLength - Ip4MinHeaderLength))) {
    PacketRelease(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

EFI_STATUS DemultiplexInbound(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet) {
  UINTN taken = 0;
  DELIVERY_OFFER offer = {nullptr, DEST_NONE};
  LIST_FOR_EACH(entry, &service->LinkList) {
    IPV4_LINK* link = RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry);
    if (link->Configured) taken += OfferToLinkChildren(service, header, packet, link, &offer);
  }
  // Every child that took the datagram but the last holds a clone of its own; the last one takes the packet
  // itself, with the class it has on that child's link.
  if (offer.Last != nullptr) {
    DatagramInfoOf(packet)->DestClass = offer.LastClass;
    QueueOnChild(offer.Last, packet);
    ++taken;
  } else {
    PacketRelease(packet);
  }
  if (taken == 0) return EFI_NOT_FOUND;
  LIST_FOR_EACH(entry, &service->LinkList) {
    IPV4_LINK* link = RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry);
    if (link->Configured) DeliverForLink(service, link);
  }
  return EFI_SUCCESS;
}

UINTN OfferToLinkChildren(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet,
                          IPV4_LINK* link, DELIVERY_OFFER* offer) {
  (void)service;
  DATAGRAM_INFO* info = DatagramInfoOf(packet);
  INT64 linkClass = DEST_NONE;
  if (info->DestClass == DEST_MULTICAST || info->DestClass == DEST_LIMITED_BROADCAST) {
    linkClass = info->DestClass;
  } else if (link->StationIp == 0) {
    // A link without an address takes everything the service accepted.
    linkClass = DEST_STATION;
  } else {
    linkClass = ClassifyForLink(Ip4Destination(header), link);
    if (linkClass == DEST_NONE && link->Promiscuous) linkClass = DEST_PROMISCUOUS;
  }
  if (linkClass == DEST_NONE) return 0;

  const INT64 serviceClass = info->DestClass;
  info->DestClass = linkClass;
  UINTN taken = 0;
  LIST_FOR_EACH(entry, &link->IpInstances) {
    IPV4_CHILD* child = ChildOfMember(entry);
    if (child->ChildState != CHILD_CONFIGURED || !ChildWantsDatagram(child, header, packet)) continue;
    // The child found before takes a clone now, made with the class of its own link; this one may be last.
    if (offer->Last != nullptr) {
      info->DestClass = offer->LastClass;
      PACKET_BUFFER* clone = PacketClone(packet);
      info->DestClass = linkClass;
      if (clone != nullptr) {
        QueueOnChild(offer->Last, clone);
        ++taken;
      }
    }
    offer->Last = child;
    offer->LastClass = linkClass;
  }
  info->DestClass = serviceClass;
  return taken;
}

bool ChildWantsDatagram(IPV4_CHILD* child, EFI_IP4_HEADER* header, PACKET_BUFFER* packet) {
  const EFI_IP4_CONFIG_DATA& config = child->CurrentConfig;
  // This time-out switches reception off for the child.
  if (config.ReceiveTimeout == 0xFFFFFFFF) return false;
  if (config.AcceptPromiscuous) return true;

  UINT8 protocol = header->Protocol;
  if (protocol == Ip4ProtocolIcmp && !config.AcceptAnyProtocol && config.DefaultProtocol != Ip4ProtocolIcmp) {
    // An ICMP error is filtered by the protocol of the datagram it reports, so it reaches that protocol's
    // children (and only those that take errors).
    UINT8 message[28];
    if (PacketCopyOut(packet, 0, 4, message) < 4) return false;
    if (IcmpClassOf(message[0]) == ICMP_ERROR_MESSAGE) {
      if (!config.AcceptIcmpErrors) return false;
      if (PacketCopyOut(packet, 0, sizeof(message), message) < sizeof(message)) return false;
      protocol = message[QuotedProtocolOffset];
    }
  }
  if (!config.AcceptAnyProtocol && protocol != config.DefaultProtocol) return false;

  const INT64 destClass = DatagramInfoOf(packet)->DestClass;
  if (destClass > DEST_MULTICAST) return config.AcceptBroadcast;
  if (destClass == DEST_MULTICAST) {
    // A child bound to 0.0.0.0 takes every group's datagrams.
    if (!config.UseDefaultAddress && child->BoundLink != nullptr && child->BoundLink->StationIp == 0) return true;
    const UINT32 group = SwapBytes32(Ip4Destination(header));
    for (UINT32 index = 0; index < child->JoinedGroupCount; ++index) {
      if (child->JoinedGroups[index] == group) return true;
    }
    return false;
  }
  return true;
}

namespace {

// Gives the packet (the child's own, on no list) to the child's first waiting token: the packet itself when
// the child is the storage's last holder, else a copy of its own (then the packet is released). False, with
// the packet as it was and the token still waiting, when the wrap or the copy cannot be made.
bool HandOver(IPV4_CHILD* child, PACKET_BUFFER* packet) {
  RECEIVE_WRAP* wrap = nullptr;
  if (!child->CurrentConfig.RawData && !PacketIsShared(packet)) {
    // The user reads the storage where it lies.
    wrap = BuildRxWrap(child, packet);
    if (wrap == nullptr) return false;
  } else {
    PACKET_BUFFER* copy = CopyForChild(child, packet);
    if (copy == nullptr) return false;
    wrap = BuildRxWrap(child, copy);
    if (wrap == nullptr) {
      PacketRelease(copy);
      return false;
    }
    PacketRelease(packet);
  }
  auto* token = static_cast<EFI_IP4_COMPLETION_TOKEN*>(TokenMapRemoveHead(&child->RxTokenMap, nullptr));
  token->Status = DatagramInfoOf(wrap->Packet)->RxStatus;
  token->Packet.RxData = &wrap->RxData;
  gBS->SignalEvent(token->Event);
  return true;
}

}  // namespace

void QueueOnChild(IPV4_CHILD* child, PACKET_BUFFER* packet) {
  DatagramInfoOf(packet)->QueueLife = TimeoutSeconds(child->CurrentConfig.ReceiveTimeout);
  // A token waiting with nothing queued before this datagram takes it at once: what the delivery after the
  // offer would do, without the queue in between.
  if (ListIsEmpty(&child->PendingRx) && !TokenMapIsEmpty(&child->RxTokenMap) && HandOver(child, packet)) return;
  ListInsertTail(&child->PendingRx, &packet->ListEntry);
  // Alone on the queue it stays, whatever it pins.
  if (child->PendingRx.ForwardLink == &packet->ListEntry) return;
  // A child that posts no receives keeps only its newest datagrams: each queued one pins frames.
  UINTN frames = 0;
  LIST_FOR_EACH(link, &child->PendingRx) frames += PacketOf(link)->BlockOpNum;
  while (frames > ChildPendingRxFrames && child->PendingRx.ForwardLink != &packet->ListEntry) {
    PACKET_BUFFER* oldest = PacketOf(ListRemoveHead(&child->PendingRx));
    frames -= oldest->BlockOpNum;
    PacketRelease(oldest);
  }
}

void DeliverForLink(IPV4_SERVICE_CONTEXT* service, IPV4_LINK* link) {
  (void)service;
  LIST_FOR_EACH(entry, &link->IpInstances) {
    IPV4_CHILD* child = ChildOfMember(entry);
    if (!ListIsEmpty(&child->PendingRx)) (void)DeliverToChild(child);
  }
}

EFI_STATUS DeliverToChild(IPV4_CHILD* child) {
  while (!ListIsEmpty(&child->PendingRx) && !TokenMapIsEmpty(&child->RxTokenMap)) {
    PACKET_BUFFER* packet = PacketOf(ListRemoveHead(&child->PendingRx));
    if (!HandOver(child, packet)) {
      ListInsertHead(&child->PendingRx, &packet->ListEntry);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

namespace {

constexpr UINTN WrapBytes(UINT32 views) {
  return sizeof(RECEIVE_WRAP) + (views > 1 ? views - 1 : 0) * sizeof(EFI_IP4_FRAGMENT_DATA);
}

// Closes a wrap's recycle event and frees it: one that is not kept.
void WrapFree(RECEIVE_WRAP* wrap) {
  gBS->CloseEvent(wrap->RxData.RecycleSignal);
  PoolFree(wrap);
}

// Keeps a recycled wrap (off every list) on the child's stack when the child is configured and has room,
// and the wrap is of the standard size; false when it is not kept. Runs at TPL_NOTIFY or under the lock.
bool WrapKeep(IPV4_CHILD* child, RECEIVE_WRAP* wrap) {
  // One of a child being reset or destroyed is not kept, nor one made for a datagram of many views.
  if (child->ChildState != CHILD_CONFIGURED || wrap->ViewCapacity != ChildStandardWrapViews ||
      child->SpareWrapCount >= ChildSpareWraps) {
    return false;
  }
  child->SpareWraps[child->SpareWrapCount++] = wrap;
  return true;
}

// Finishes the recycles that found a hand-out changing the lists: their wraps, left on HandedOut with no
// packet, are taken off and kept or freed.
void FinishRecycles(IPV4_CHILD* child) {
  LIST_LINK gone;
  ListInit(&gone);
  {
    EFI_STATUS status = LockTryAcquire(&child->HandOutLock);
    ASSERT(!EFI_ERROR(status));
    LIST_FOR_EACH_SAFE(link, next, &child->HandedOut) {
      auto* wrap = ContainerOf<RECEIVE_WRAP, &RECEIVE_WRAP::WrapLink>(link);
      if (wrap->Packet != nullptr) continue;
      ListRemove(link);
      if (!WrapKeep(child, wrap)) ListInsertTail(&gone, link);
    }
    child->RecyclesLeft = 0;
    LockRelease(&child->HandOutLock);
  }
  while (LIST_LINK* link = ListRemoveHead(&gone)) WrapFree(ContainerOf<RECEIVE_WRAP, &RECEIVE_WRAP::WrapLink>(link));
}

// A new wrap with room for views fragment entries (at least the standard number) and its recycle event;
// nullptr when the pool or the event is refused.
RECEIVE_WRAP* WrapCreate(IPV4_CHILD* child, UINT32 views) {
  const UINT32 capacity = views > ChildStandardWrapViews ? views : ChildStandardWrapViews;
  auto* wrap = static_cast<RECEIVE_WRAP*>(PoolAllocZero(WrapBytes(capacity)));
  if (wrap == nullptr) return nullptr;
  ListInit(&wrap->WrapLink);
  wrap->Child = child;
  wrap->ViewCapacity = capacity;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnRxRecycled, wrap, &wrap->RxData.RecycleSignal);
  if (EFI_ERROR(status)) {
    PoolFree(wrap);
    return nullptr;
  }
  return wrap;
}

}  // namespace

RECEIVE_WRAP* BuildRxWrap(IPV4_CHILD* child, PACKET_BUFFER* packet) {
  const UINT32 views = packet->BlockOpNum;
  RECEIVE_WRAP* wrap = nullptr;
  if (child->RecyclesLeft != 0) FinishRecycles(child);
  if (views <= ChildStandardWrapViews) {
    // A kept wrap goes from the stack to HandedOut without a TPL call: the user's recycle of another wrap at
    // TPL_NOTIFY is the only change that can interrupt this, and it finds the flag set and leaves both alone
    // (RecyclesLeft). The signal fences keep the compiler from moving the list accesses across the flag.
    // The wrap takes its packet before it joins HandedOut: the recycles left to finish are the wraps there
    // without one, and this one must not be taken for them.
    child->HandOutBusy = TRUE;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (child->SpareWrapCount != 0) {
      wrap = child->SpareWraps[--child->SpareWrapCount];
      wrap->Packet = packet;
      ListInsertHead(&child->HandedOut, &wrap->WrapLink);
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    child->HandOutBusy = FALSE;
    if (child->RecyclesLeft != 0) FinishRecycles(child);
  }
  if (wrap == nullptr) {
    wrap = WrapCreate(child, views);
    if (wrap == nullptr) return nullptr;
    wrap->Packet = packet;
    EFI_STATUS status = LockTryAcquire(&child->HandOutLock);
    ASSERT(!EFI_ERROR(status));
    ListInsertHead(&child->HandedOut, &wrap->WrapLink);
    LockRelease(&child->HandOutLock);
  }
  // Every field the user reads is set afresh: a kept wrap carries the last datagram's.
  EFI_IP4_RECEIVE_DATA& data = wrap->RxData;
  data.TimeStamp = {};
  if (!child->CurrentConfig.RawData) {
    EFI_IP4_HEADER* header = packet->Ip.Ip4;
    data.HeaderLength = Ip4HeaderLength(header);
    // The user reads the header as the wire has it.
    data.Header = SwapHeaderOrder(header);
    data.OptionsLength = data.HeaderLength - Ip4MinHeaderLength;
    data.Options = data.OptionsLength != 0 ? reinterpret_cast<UINT8*>(header) + Ip4MinHeaderLength : nullptr;
  } else {
    data.HeaderLength = 0;
    data.Header = nullptr;
    data.OptionsLength = 0;
    data.Options = nullptr;
  }
  data.DataLength = packet->TotalSize;
  if (views == 1) {
    // A datagram of one frame, or a copy: one view, the table's one entry when it holds data.
    const BLOCK_OP& view = packet->BlockOp[0];
    data.FragmentTable[0].FragmentLength = view.Size;
    data.FragmentTable[0].FragmentBuffer = view.Head;
    data.FragmentCount = view.Size != 0 ? 1 : 0;
    return wrap;
  }
  data.FragmentCount = views;
  EFI_STATUS status =
      PacketFragmentTable(packet, reinterpret_cast<FRAGMENT_DESC*>(data.FragmentTable), &data.FragmentCount);
  ASSERT(!EFI_ERROR(status));
  return wrap;
}

VOID EFIAPI OnRxRecycled(EFI_EVENT event, VOID* context) {
  (void)event;
  auto* wrap = static_cast<RECEIVE_WRAP*>(context);
  PACKET_BUFFER* packet = wrap->Packet;
  // A kept wrap's event signalled again by a user that gave the data back already (or one whose recycle
  // waits to be finished): nothing is handed out.
  if (packet == nullptr) return;
  wrap->Packet = nullptr;
  // This runs at TPL_NOTIFY, the lock's own level, as the event's notify function: no holder of the lock
  // can be interrupted by it, so the lists change here without a raise.
  IPV4_CHILD* child = wrap->Child;
  bool kept = false;
  if (child != nullptr && child->HandOutBusy) {
    // A hand-out is changing the lists under us: the wrap stays on HandedOut, its packet gone, and the
    // hand-out finishes it when it is done.
    ++child->RecyclesLeft;
    LinkReleaseAtNotify(packet);
    return;
  }
  if (child != nullptr) {
    ASSERT(child->HandOutLock.Lock == EfiLockReleased);
    ListRemove(&wrap->WrapLink);
    kept = WrapKeep(child, wrap);
  }
  LinkReleaseAtNotify(packet);
  if (!kept) WrapFree(wrap);
}

void ChildDropSpareWraps(IPV4_CHILD* child) {
  for (;;) {
    RECEIVE_WRAP* wrap = nullptr;
    {
      EFI_STATUS status = LockTryAcquire(&child->HandOutLock);
      ASSERT(!EFI_ERROR(status));
      if (child->SpareWrapCount != 0) wrap = child->SpareWraps[--child->SpareWrapCount];
      LockRelease(&child->HandOutLock);
    }
    if (wrap == nullptr) return;
    WrapFree(wrap);
  }
}

void ChildReleaseReceived(IPV4_CHILD* child) {
  while (LIST_LINK* link = ListRemoveHead(&child->PendingRx)) PacketRelease(PacketOf(link));
  // The user still owns what was handed out; its recycle must not reach the freed child. Wraps already
  // recycled whose recycle was left to finish go now.
  LIST_LINK recycled;
  ListInit(&recycled);
  EFI_STATUS status = LockTryAcquire(&child->HandOutLock);
  ASSERT(!EFI_ERROR(status));
  while (LIST_LINK* link = ListRemoveHead(&child->HandedOut)) {
    auto* wrap = ContainerOf<RECEIVE_WRAP, &RECEIVE_WRAP::WrapLink>(link);
    if (wrap->Packet == nullptr) {
      ListInsertTail(&recycled, link);
    } else {
      wrap->Child = nullptr;
    }
  }
  child->RecyclesLeft = 0;
  LockRelease(&child->HandOutLock);
  while (LIST_LINK* link = ListRemoveHead(&recycled)) {
    WrapFree(ContainerOf<RECEIVE_WRAP, &RECEIVE_WRAP::WrapLink>(link));
  }
  ChildDropSpareWraps(child);
}

void AgeChildQueue(IPV4_CHILD* child) {
  LIST_FOR_EACH_SAFE(link, next, &child->PendingRx) {
    DATAGRAM_INFO* info = DatagramInfoOf(PacketOf(link));
    if (info->QueueLife != 0 && --info->QueueLife == 0) {
      ListRemove(link);
      PacketRelease(PacketOf(link));
    }
  }
}
