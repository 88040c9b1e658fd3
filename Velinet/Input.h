// Datagram input: the per-packet bookkeeping of a received datagram, its destination classes, the header
// checks and classification of every frame of the primary link, the address helpers the other parts use to
// find and classify links, and the IPsec step of both directions.
#pragma once

#include "Net/Packet.h"
#include "Support/Unaligned.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

struct IPV4_CHILD;
struct IPV4_LINK;
struct IPV4_SERVICE_CONTEXT;
struct SEND_WRAP;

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

// SecurityHook's direction.
inline constexpr UINT32 SecurityInbound = 0;
inline constexpr UINT32 SecurityOutbound = 1;
// Room the IPsec step keeps free in every datagram for the security headers it adds.
inline constexpr UINT32 IpsecHeaderReserve = 54;

// One per packet the IPsec service rebuilt that is not a child's transmission (zero-filled).
struct SECURED_PACKET_WRAP {
  EFI_EVENT SecRecycleEvent;      // the IPsec service's; signalled when the rebuilt packet goes
  PACKET_BUFFER* ReplacedPacket;  // released with the rebuilt one
};

// The LINK_FRAME_CALLBACK of the primary link's receive (context: the IPV4_SERVICE_CONTEXT).
VOID OnLinkFrameReceived(IPV4_CHILD* child, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 linkFlags,
                         VOID* context);

// Checks a received datagram's header, fills its DATAGRAM_INFO and passes fragments to reassembly. On success
// *packet is the datagram to process (the same one or a reassembled one), its header in host order at
// Ip.Ip4 and trimmed off the data. EFI_INVALID_PARAMETER with *packet nullptr: reassembly took the fragment.
// Any other failure leaves the packet with the caller.
[[nodiscard]] EFI_STATUS ValidateInbound(IPV4_SERVICE_CONTEXT* service, PACKET_BUFFER** packet, EFI_IP4_HEADER* header,
                                         UINT8* options, UINT32 optionsLength, UINT32 linkFlags);

// The IPsec step: when the platform's IPsec service is installed and enabled, it processes the datagram
// (header in host order) and may hand back a new packet, header, options and options length. context is the
// SEND_WRAP of a child's transmission, nullptr otherwise. A failure leaves *packet with the caller.
[[nodiscard]] EFI_STATUS SecurityHook(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER** header, PACKET_BUFFER** packet,
                                      UINT8** options, UINT32* optionsLength, UINT32 direction, SEND_WRAP* context);
// Forgets the IPsec service located before (the image starts over).
void IpsecForget();
// The release function of a packet SecurityHook rebuilt (argument: its SECURED_PACKET_WRAP).
VOID EFIAPI OnSecuredPacketFreed(VOID* wrap);

// The service-wide class of a destination (host order) from a source.
INT64 ClassifyDestination(IPV4_SERVICE_CONTEXT* service, UINT32 destination, UINT32 source);
// DEST_STATION, DEST_SUBNET_BROADCAST, DEST_CLASS_BROADCAST or DEST_NONE; Configured is not consulted.
INT64 ClassifyForLink(UINT32 address, const IPV4_LINK* link);
// The first configured link with that station address; with that address in its subnet; with exactly that
// address and mask. nullptr when none.
IPV4_LINK* FindLinkByStation(IPV4_SERVICE_CONTEXT* service, UINT32 address);
IPV4_LINK* FindLinkForNet(IPV4_SERVICE_CONTEXT* service, UINT32 address);
IPV4_LINK* FindLinkByAddress(IPV4_SERVICE_CONTEXT* service, UINT32 address, UINT32 mask);
