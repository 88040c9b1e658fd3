// Datagram input: the per-packet bookkeeping of a received datagram, its destination classes, and the
// link callback that takes every frame of the primary link.
#pragma once

#include "Net/Packet.h"
#include "Uefi/Types.h"

struct IPV4_CHILD;

// Destination classes, compared by value: every class above DEST_MULTICAST is a broadcast.
inline constexpr INT64 DEST_NONE = 0;
inline constexpr INT64 DEST_PROMISCUOUS = 1;
inline constexpr INT64 DEST_STATION = 2;
inline constexpr INT64 DEST_MULTICAST = 3;
inline constexpr INT64 DEST_LIMITED_BROADCAST = 4;
inline constexpr INT64 DEST_SUBNET_BROADCAST = 5;
inline constexpr INT64 DEST_CLASS_BROADCAST = 6;

// Kept at the start of the packet's ProtoData.
struct DATAGRAM_INFO {
  UINT64 LinkRxFlags;  // the link's receive flags, zero-extended
  INT64 DestClass;
  INT64 Start;  // offset of the packet's first payload byte within the whole datagram
  INT64 End;    // Start + Length
  INT64 Length;
  UINT32 QueueLife;  // seconds the packet may wait on a child's queue; 0 = no limit
  EFI_STATUS RxStatus;
};

static_assert(sizeof(DATAGRAM_INFO) <= PacketProtoDataSize);

// The LINK_FRAME_CALLBACK of the primary link's receive (context: the IPV4_SERVICE_CONTEXT).
VOID OnLinkFrameReceived(IPV4_CHILD* child, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 linkFlags,
                         VOID* context);
