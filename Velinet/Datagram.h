// A received datagram's bookkeeping: the record kept in its packet's ProtoData on its way from input through
// reassembly to delivery, and the destination classes input gives it.
#pragma once

#include "Net/Packet.h"
#include "Uefi/Types.h"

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

inline DATAGRAM_INFO* DatagramInfoOf(PACKET_BUFFER* packet) {
  return reinterpret_cast<DATAGRAM_INFO*>(packet->ProtoData);
}
