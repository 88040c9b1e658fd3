// Delivery to children: the receive filter of each configured child, the clones queued on its PendingRx, the
// receive wraps handed to the user with its tokens, and their recycling.
#pragma once

#include "Net/Packet.h"
#include "Support/List.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

struct IPV4_CHILD;
struct IPV4_LINK;
struct IPV4_SERVICE_CONTEXT;

// The managed network's receive buffers one child's queue may pin (a reassembled datagram pins one per
// fragment); beyond it the oldest datagrams are dropped, the newest always kept. A child that posts no
// receives (and never times them out) would otherwise hold a buffer of every broadcast for ever, and the
// managed network, which lends a receiver only so many (commonly 64), would stop handing frames to the
// whole service.
inline constexpr UINTN ChildPendingRxFrames = 16;

// The fragment entries of a wrap a child keeps (ChildSpareWraps at most): a datagram of one frame has one
// view, and a copy for a child has one too; a reassembled datagram's wrap is made for it and goes with its
// recycle.
inline constexpr UINT32 ChildStandardWrapViews = 2;

// One datagram handed to a user: allocated with room for one fragment entry per view of its packet, and at
// least ChildStandardWrapViews (RxData's table continues past the record).
struct RECEIVE_WRAP {
  LIST_LINK WrapLink;     // in the child's HandedOut, newest first; linked to itself while kept
  IPV4_CHILD* Child;      // nullptr once the child is gone: the recycle then only releases the packet
  PACKET_BUFFER* Packet;  // the packet whose storage the user reads; shared with no other holder; nullptr while kept
  UINT32 ViewCapacity;    // the fragment entries the record has room for
  EFI_IP4_RECEIVE_DATA RxData;  // last
};

// Offers the datagram (header in host order) to the children of every configured link; takes the packet.
// EFI_SUCCESS when some child took it, EFI_NOT_FOUND otherwise.
[[nodiscard]] EFI_STATUS DemultiplexInbound(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header,
                                            PACKET_BUFFER* packet);
// The child that takes the datagram itself rather than a clone: the last one found to want it, with the
// class the datagram has on that child's link.
struct DELIVERY_OFFER {
  IPV4_CHILD* Last;
  INT64 LastClass;
};
// Offers the datagram to the link's children: each that wants it becomes offer->Last, and the child that was
// Last before it queues a clone. The number of clones queued.
UINTN OfferToLinkChildren(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet,
                          IPV4_LINK* link, DELIVERY_OFFER* offer);
// The child's receive filter.
bool ChildWantsDatagram(IPV4_CHILD* child, EFI_IP4_HEADER* header, PACKET_BUFFER* packet);
// Queues the packet itself (the child's from here on) at the tail of the child's pending datagrams, dropping
// the oldest ones beyond the frames a child may pin.
void QueueOnChild(IPV4_CHILD* child, PACKET_BUFFER* packet);
// DeliverToChild for every child on the link.
void DeliverForLink(IPV4_SERVICE_CONTEXT* service, IPV4_LINK* link);
// Pairs queued packets with receive tokens while both exist. EFI_OUT_OF_RESOURCES leaves the packet queued.
[[nodiscard]] EFI_STATUS DeliverToChild(IPV4_CHILD* child);
// The wrap of a packet for the child, a kept one or a new one, already on the child's HandedOut; nullptr
// when no wrap can be made. Runs at TPL_CALLBACK.
RECEIVE_WRAP* BuildRxWrap(IPV4_CHILD* child, PACKET_BUFFER* packet);
// The notify function of a wrap's RecycleSignal (TPL_NOTIFY): the packet goes, and the wrap is kept for the
// child's next datagram or freed.
VOID EFIAPI OnRxRecycled(EFI_EVENT event, VOID* wrap);
// Closes and frees the receive wraps the child keeps for reuse (a reset and a destroy do it).
void ChildDropSpareWraps(IPV4_CHILD* child);

// What a child being destroyed still holds of received data: its queued packets are released, and the wraps
// its user has not recycled are detached (their recycle then releases only the packet).
void ChildReleaseReceived(IPV4_CHILD* child);
// Drops the child's queued packets whose QueueLife runs out with this second (the service tick).
void AgeChildQueue(IPV4_CHILD* child);

// A time-out in microseconds as whole seconds, any part of a second counting as one; 0 means no limit.
// Computed in 64 bits: 0xFFFFFFFF microseconds is 4295 seconds, not a wrapped "never".
inline UINT32 TimeoutSeconds(UINT32 microseconds) {
  return static_cast<UINT32>((static_cast<UINT64>(microseconds) + 999999) / 1000000);
}
