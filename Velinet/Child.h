// The IPv4 child's record: the record behind every EFI_IP4_PROTOCOL instance and its states (its
// configuration is ChildConfig's, its datagram operations ChildIo's).
#pragma once

#include "Net/Packet.h"
#include "Net/TokenMap.h"
#include "Support/List.h"
#include "Support/Lock.h"
#include "Support/Unaligned.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"
#include "Velinet/Link.h"

struct IPV4_SERVICE_CONTEXT;
struct ROUTE_TABLE;
struct RECEIVE_WRAP;

// The receive wraps a child keeps for reuse at most.
inline constexpr UINT32 ChildSpareWraps = 8;

// ChildState.
inline constexpr INTN CHILD_UNCONFIGURED = 0;
inline constexpr INTN CHILD_CONFIGURED = 1;
inline constexpr INTN CHILD_DESTROYING = 2;

struct IPV4_CHILD {
  static constexpr UINT32 SIGNATURE = Signature32('I', 'P', '4', 'P');

  UINT32 Signature;
  EFI_IP4_PROTOCOL Ip4Protocol;  // installed on ChildHandle
  EFI_HANDLE ChildHandle;
  INTN ChildState;
  IPV4_SERVICE_CONTEXT* Owner;
  LIST_LINK ChildListEntry;  // in the service's ChildList
  TOKEN_MAP RxTokenMap;      // receive tokens waiting for data
  TOKEN_MAP TxTokenMap;      // transmit tokens in flight
  LIST_LINK PendingRx;       // received packets waiting for a token
  LIST_LINK HandedOut;       // receive wraps the user has not recycled
  // Recycled receive wraps of the standard size, each with its recycle event, kept for the next datagrams,
  // newest last (freed when the child is reset or destroyed).
  RECEIVE_WRAP* SpareWraps[ChildSpareWraps];
  UINT32 SpareWrapCount;
  // A hand-out at TPL_CALLBACK is moving a kept wrap to HandedOut; a recycle that interrupts it leaves its
  // wrap on HandedOut without a packet and counts it in RecyclesLeft, for the hand-out to finish.
  volatile BOOLEAN HandOutBusy;
  UINT32 RecyclesLeft;
  EFI_LOCK HandOutLock;      // guards HandedOut and SpareWraps (but for a hand-out's move); TPL_NOTIFY
  IPV4_LINK* BoundLink;      // nullptr while unconfigured
  LINK_MEMBERSHIP LinkMembership;  // the tie to BoundLink, which the link owns
  ROUTE_TABLE* ChildRoutes;  // nullptr while unconfigured
  EFI_IP4_ROUTE_TABLE* RouteSnapshot;  // owned; the last RouteSnapshotBuild
  UINT32 RouteSnapshotCount;
  UINT32* JoinedGroups;  // owned; joined groups in network order, in join order
  UINT32 JoinedGroupCount;
  EFI_IP4_CONFIG_DATA CurrentConfig;  // the configuration in force (a copy of the caller's)
};

// One accepted transmission (zero-filled).
struct SEND_WRAP {
  IPV4_CHILD* Child;
  EFI_IP4_COMPLETION_TOKEN* UserToken;  // the key of its item in the child's TxTokenMap
  EFI_EVENT SecRecycleEvent;            // the IPsec service's, when it rebuilt the packet
  PACKET_BUFFER* Packet;                // the payload over the user's fragments
  BOOLEAN Transmitted;                  // handed to SendDatagram: the token is signalled when the storage goes
  INT64 SecondsLeft;                    // 0 = no time-out
};

// The record behind an EFI_IP4_PROTOCOL of ours (checked by its signature).
inline IPV4_CHILD* ChildFromProtocol(EFI_IP4_PROTOCOL* ip4) {
  return RecordOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(ip4);
}
// The child of a member of a link's IpInstances.
inline IPV4_CHILD* ChildOfMember(LIST_LINK* entry) {
  return ContainerOf<LINK_MEMBERSHIP, &LINK_MEMBERSHIP::Entry>(entry)->Child;
}
// A configured child of the default address whose link has no address yet: it can do nothing that needs one.
inline bool ChildAwaitsAddress(const IPV4_CHILD* child) {
  return child->CurrentConfig.UseDefaultAddress && !child->BoundLink->Configured;
}
