// The link: one IPv4 station address on the service's managed network, its ARP child, the frames it sends
// (waiting for ARP, handed to the managed network, or waiting on the link for room in the managed network's
// transmit queue) and the one receive it keeps posted.
//
// Every completion of the managed network and of ARP arrives at TPL_NOTIFY and only queues a deferred call;
// the link's work and the callbacks it makes run at TPL_CALLBACK. The firmware may refuse to queue a
// deferred call (its entries run out): the completion then only marks its record Stranded, a field nothing
// else writes at TPL_NOTIFY, and the link runs the work itself from TPL_CALLBACK the next time it looks (the
// service tick, a cancel, a stop or a release; LinkRecoverCompletions), so no completion is ever lost.
#pragma once

#include "Net/Packet.h"
#include "Support/List.h"
#include "Uefi/Arp.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/Types.h"
#include "Velinet/Datagram.h"

struct IPV4_CHILD;
struct FRAME_SEND_TOKEN;
struct FRAME_RECEIVE_TOKEN;

// Flags of a received frame, from the managed network's receive data; sent frames report 0.
inline constexpr UINT32 LINK_BROADCAST = 0x01;
inline constexpr UINT32 LINK_MULTICAST = 0x02;
inline constexpr UINT32 LINK_PROMISC = 0x04;

// Called once per frame: for a sent frame when it is done (or fails, or is cancelled), for a received frame
// with its packet (or nullptr and the error).
typedef VOID (*LINK_FRAME_CALLBACK)(IPV4_CHILD* ipInstance, PACKET_BUFFER* packet, EFI_STATUS status,
                                    UINT32 linkFlags, VOID* context);
// Selects the sent frames that LinkCancelFrames cancels.
typedef bool (*LINK_FRAME_MATCH)(FRAME_SEND_TOKEN* token, VOID* context);

// A child's tie to the link it is bound to, embedded in the child's record (IPV4_CHILD::LinkMembership). The
// link owns the tie: its place among the link's IpInstances, the child's open of the link's ARP child and
// the link reference it holds are made and undone together, by LinkAttachChild, LinkMoveChild and
// LinkDetachChild only.
struct LINK_MEMBERSHIP {
  LIST_LINK Entry;         // in the link's IpInstances; linked to itself while the child is bound to none
  IPV4_CHILD* Child;       // the record it is embedded in
  EFI_HANDLE ChildHandle;  // the child's handle, for which it holds the ARP child open
};

// The receive tokens a link keeps for reuse at most.
inline constexpr UINT32 LinkSpareReceiveTokens = 48;

struct IPV4_LINK {
  static constexpr UINT32 SIGNATURE = Signature32('I', 'P', 'I', 'F');

  UINT32 Signature;
  LIST_LINK ServiceLink;  // in the service's LinkList
  INTN RefCnt;            // children using the link plus the creator's hold
  // Host order.
  UINT32 StationIp;
  UINT32 StationMask;
  UINT32 SubnetBroadcast;
  UINT32 ClassBroadcast;
  BOOLEAN Configured;  // an address has been set (0.0.0.0 included)
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE ImageHandle;
  EFI_MANAGED_NETWORK_PROTOCOL* MnpProtocol;  // the service's, shared by all its links
  EFI_ARP_PROTOCOL* ArpProtocol;              // nullptr while the address is 0
  EFI_HANDLE ArpChild;
  LIST_LINK ArpQues;     // ARP_WAIT_QUEUE records, one per next hop being resolved
  LIST_LINK SentFrames;  // FRAME_SEND_TOKEN records handed to the managed network
  // FRAME_SEND_TOKEN records with their destination known that the managed network could not take yet (its
  // transmit queue was full), in send order; each completion on SentFrames hands them on.
  LIST_LINK Backlog;
  FRAME_RECEIVE_TOKEN* PendingReceive;
  EFI_MAC_ADDRESS StationMac;
  EFI_MAC_ADDRESS LinkBroadcastMac;
  UINT32 MacLength;        // bytes that count when MAC addresses are compared
  LIST_LINK IpInstances;   // the LINK_MEMBERSHIP records of the children bound to this link
  BOOLEAN Promiscuous;     // some bound child accepts promiscuous traffic
  // Send tokens of the standard size whose frames are done, each with its event, kept for the next frames
  // (at most LinkSpareSendTokens; freed with the link): a stack through their NextSpare, taken and given back
  // at TPL_CALLBACK only.
  FRAME_SEND_TOKEN* SpareSendTokens;
  UINT32 SpareSendCount;
  // Receive tokens the managed network completed whose frames are still held (wrapped in packets not yet
  // released, or on their way to be), and done ones kept with their events for the next receives, newest
  // last (a stack rather than a list: no links to check per frame). Both change at TPL_NOTIFY: a frame goes
  // back when its last holder lets go, which may be a user's recycle at TPL_NOTIFY. A held frame's token
  // outlives the link when a user keeps the data: the link's release cuts it loose.
  LIST_LINK FramesHeld;
  FRAME_RECEIVE_TOKEN* SpareReceiveTokens[LinkSpareReceiveTokens];
  UINT32 SpareReceiveCount;
  volatile BOOLEAN SpareReceiveBusy;  // a take at TPL_CALLBACK is changing SpareReceiveTokens
  UINT32 ReceivesPosted;  // counts the posts: a kept token posted again has the address of the one before
};

// The send and receive tokens a link keeps for reuse at most, and the packet views a kept (standard) token
// carries. The largest datagram leaves a 1500-byte link in 45 fragments, all in the managed network's hands at
// once, and arrives in as many, all held by reassembly until it is whole: the link keeps enough for all of
// them, so a burst of fragments makes no tokens or events of its own.
inline constexpr UINT32 LinkSpareSendTokens = 48;
inline constexpr UINT32 LinkStandardSendViews = 4;
// The room a send token has for the header of a fragment frame (the largest IPv4 header).
inline constexpr UINT32 LinkFragmentHeaderRoom = 60;

// One frame on its way out. One allocation, sized for the packet's views: TxData's fragment table continues
// past the record. A fragment frame (LinkSendFragmentAtCallback) carries its header in the token's own
// FragmentHeader and the payload where the datagram keeps it.
struct FRAME_SEND_TOKEN {
  static constexpr UINT32 SIGNATURE = Signature32('I', 'P', 'F', 'T');

  UINT32 Signature;
  LIST_LINK ListEntry;  // on the link's SentFrames or Backlog, or on an ARP_WAIT_QUEUE's WaitingFrames
  IPV4_LINK* Interface;
  IPV4_CHILD* IpInstance;  // nullptr for the service's own traffic
  LINK_FRAME_CALLBACK CallBack;
  // The frame's payload, IP header included (for a fragment frame: the datagram it is cut from); not owned
  // by the token.
  PACKET_BUFFER* Packet;
  VOID* Context;
  EFI_MAC_ADDRESS DestMac;
  EFI_MAC_ADDRESS SourceMac;
  BOOLEAN Stranded;  // TxToken completed but its deferred call was refused
  UINT32 ViewCapacity;  // the fragment entries the record has room for
  FRAME_SEND_TOKEN* NextSpare;  // the next kept token while this one is kept by the link
  alignas(8) UINT8 FragmentHeader[LinkFragmentHeaderRoom];  // a fragment frame's header
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN TxToken;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;  // last: one fragment entry per packet view
};

// The frames waiting for one next hop, in send order.
struct ARP_WAIT_QUEUE {
  static constexpr UINT32 SIGNATURE = Signature32('I', 'P', 'F', 'A');

  UINT32 Signature;
  LIST_LINK ListEntry;  // on the link's ArpQues
  LIST_LINK WaitingFrames;
  IPV4_LINK* Interface;
  EFI_EVENT ResolvedEvent;  // TPL_NOTIFY; runs LinkArpResolved as a deferred call
  UINT32 NextHop;           // network order: the key of the queue
  EFI_MAC_ADDRESS ResolvedMac;  // written by ARP; all zero until resolved (and after a failure)
  BOOLEAN Stranded;             // ResolvedEvent was signalled but its deferred call was refused
};

// The link's outstanding receive (at most one).
struct FRAME_RECEIVE_TOKEN {
  static constexpr UINT32 SIGNATURE = Signature32('I', 'P', 'F', 'R');

  UINT32 Signature;
  LIST_LINK ListEntry;   // on the link's FramesHeld, or linked to itself
  IPV4_LINK* Interface;  // nullptr once the link went while the frame was held
  IPV4_CHILD* IpInstance;
  LINK_FRAME_CALLBACK CallBack;
  VOID* Context;
  BOOLEAN Stranded;  // RxToken completed but its deferred call was refused
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken;
  // The record and vector of the packet that wraps the received frame (PacketWrapInPlace): the token lives
  // until the frame goes back, so a frame costs no allocation of its own.
  alignas(VOID*) UINT8 FramePacket[PacketInPlaceBytes];
};

// A link with no address over the managed network; nullptr when out of memory or the mode cannot be read.
IPV4_LINK* LinkCreate(EFI_MANAGED_NETWORK_PROTOCOL* mnp, EFI_HANDLE controller, EFI_HANDLE image);
// Sets the station address and mask (host order; the address of class A, B or C or 0, the mask contiguous)
// and replaces the ARP child: none for address 0, a new one configured for any other address. All or nothing:
// on failure the address, the broadcasts, the ARP child and Configured are as they were.
[[nodiscard]] EFI_STATUS LinkSetAddress(IPV4_LINK* link, UINT32 address, UINT32 mask);
// Drops child's frames (the service's for nullptr) and one reference; the last reference also drops every
// frame left, stops the receive and frees the link.
void LinkRelease(IPV4_LINK* link, IPV4_CHILD* child);
// Closes and frees the send and receive tokens the link keeps for reuse (LinkRelease does it with the link).
void LinkDropSpareTokens(IPV4_LINK* link);
// The tokens the link keeps for reuse, each a pool block and an event.
UINT32 LinkSpareTokenCount(const IPV4_LINK* link);
// Ties a child to the link: the child opens the link's ARP child (when there is one) BY_CHILD_CONTROLLER for
// childHandle, joins IpInstances and takes a reference. All or nothing: on failure nothing changed.
[[nodiscard]] EFI_STATUS LinkAttachChild(IPV4_LINK* link, LINK_MEMBERSHIP* member, EFI_HANDLE childHandle);
// Unties a child (nothing to do for one that is not tied): out of IpInstances, its ARP open closed, then its
// frames dropped and its reference released (the last one frees the link).
void LinkDetachChild(IPV4_LINK* link, LINK_MEMBERSHIP* member);
// Moves a child's tie from one link to another, both kept alive by other references: the ARP open, the
// membership and the reference. No deferred call is dispatched; the child's frames on from stay there and
// end with from. A refused ARP open loses only the handle database's record of the relationship.
void LinkMoveChild(IPV4_LINK* from, IPV4_LINK* to, LINK_MEMBERSHIP* member);
// The child's ARP open, closed before its handle may go (a handle that goes with its last protocol must not
// stay the controller of an open) and made again when it stays.
void LinkChildArpClose(IPV4_LINK* link, LINK_MEMBERSHIP* member);
void LinkChildArpReopen(IPV4_LINK* link, LINK_MEMBERSHIP* member);
// Sends packet to nextHop (host order). After EFI_SUCCESS callback is called exactly once for the frame; on
// failure never.
[[nodiscard]] EFI_STATUS LinkSendFrame(IPV4_LINK* link, IPV4_CHILD* child, PACKET_BUFFER* packet, UINT32 nextHop,
                                       LINK_FRAME_CALLBACK callback, VOID* context);
// LinkSendFrame for a caller that holds TPL_CALLBACK already (the datagram output).
[[nodiscard]] EFI_STATUS LinkSendFrameAtCallback(IPV4_LINK* link, IPV4_CHILD* child, PACKET_BUFFER* packet,
                                                 UINT32 nextHop, LINK_FRAME_CALLBACK callback, VOID* context);
// As LinkSendFrameAtCallback, for one fragment of a datagram without a packet of its own: the frame is the
// headerLength bytes of header (at most LinkFragmentHeaderRoom, copied into the token) followed by bytes
// [offset, offset + length) of packet, which the managed network reads where the packet keeps them. The
// callback gets packet; the caller keeps the bytes alive (holds a reference on packet) until it runs.
[[nodiscard]] EFI_STATUS LinkSendFragmentAtCallback(IPV4_LINK* link, IPV4_CHILD* child, const UINT8* header,
                                                    UINT32 headerLength, PACKET_BUFFER* packet, UINT32 offset,
                                                    UINT32 length, UINT32 nextHop, LINK_FRAME_CALLBACK callback,
                                                    VOID* context);
// Posts the link's receive; every frame (or error) goes to callback. EFI_ALREADY_STARTED when one is posted.
[[nodiscard]] EFI_STATUS LinkStartReceive(IPV4_LINK* link, IPV4_CHILD* child, LINK_FRAME_CALLBACK callback,
                                          VOID* context);
// LinkStartReceive for a caller that holds TPL_CALLBACK already (the receive callback, once per frame).
[[nodiscard]] EFI_STATUS LinkStartReceiveAtCallback(IPV4_LINK* link, IPV4_CHILD* child, LINK_FRAME_CALLBACK callback,
                                                    VOID* context);
// Releases a packet from a notify function running at TPL_NOTIFY (a user's recycle of received data): when
// it is a received frame's last holder, the frame's token goes back to its link without raising the TPL
// again. Nothing it runs may lower the TPL.
void LinkReleaseAtNotify(PACKET_BUFFER* packet);
// Cancels the outstanding receive; its callback then reports EFI_ABORTED.
void LinkStopReceive(IPV4_LINK* link);
// Completes with status the waiting frames (for ARP or on the Backlog) that match selects (all when match is
// nullptr) and cancels the matching frames handed to the managed network (they complete with EFI_ABORTED).
// When LinkCancelFrames returns, every selected frame's callback has run.
void LinkCancelFrames(IPV4_LINK* link, EFI_STATUS status, LINK_FRAME_MATCH match, VOID* context);
// The class of an address on the link: DEST_STATION, DEST_SUBNET_BROADCAST, DEST_CLASS_BROADCAST or
// DEST_NONE; Configured is not consulted. Inline: every received datagram asks it of each link.
inline INT64 ClassifyForLink(UINT32 address, const IPV4_LINK* link) {
  if (address == link->StationIp) return DEST_STATION;
  if (address == link->SubnetBroadcast) return DEST_SUBNET_BROADCAST;
  if (address == link->ClassBroadcast) return DEST_CLASS_BROADCAST;
  return DEST_NONE;
}
// The match of a child's frames (context: the IPV4_CHILD, nullptr for the service's own frames).
bool LinkFrameOfChild(FRAME_SEND_TOKEN* token, VOID* context);
// Runs, at TPL_CALLBACK, the work of every completion whose deferred call the firmware refused: the
// receive's, the sent frames' and the ARP queues'. The service tick calls it for each link.
void LinkRecoverCompletions(IPV4_LINK* link);
