// Datagram output: the one road out for the children's datagrams, the echo replies and the IGMP messages:
// the link and the source, the identification, the next hop, the header built in the packet's head room,
// and fragments cut as views of the datagram and handed to the link last first.
#pragma once

#include "Net/Packet.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Link.h"

struct IPV4_SERVICE_CONTEXT;
struct IPV4_CHILD;

// Room every packet handed to SendDatagram or PrependHeader has before its data: the largest header.
inline constexpr UINT32 HeaderRoom = Ip4MaxHeaderLength;
// Sends packet (the payload, with HeaderRoom bytes of room before it) as one datagram described by the
// host-order template head (TypeOfService, TimeToLive, Protocol, SourceAddress (0: the link's), Destination,
// Fragmentation 0 or don't-fragment), which it changes as it goes. child is nullptr for the service's own
// datagrams; a gateway of 0 asks for a route lookup. callback is called once, with the status of the frame
// that carries the datagram's first bytes. On success the link owns the frames; on failure the packet stays
// the caller's and every frame of it already handed to the link has been completed with the failure.
[[nodiscard]] EFI_STATUS SendDatagram(IPV4_SERVICE_CONTEXT* service, IPV4_CHILD* child, PACKET_BUFFER* packet,
                                      EFI_IP4_HEADER* head, UINT8* options, UINT32 optionsLength, UINT32 gateway,
                                      LINK_FRAME_CALLBACK callback, VOID* context);
// The link a service datagram leaves by: the one on the destination's subnet, the one with the source
// address, else the first configured link with an address (or the last configured one); nullptr when none.
IPV4_LINK* PickLinkForSend(IPV4_SERVICE_CONTEXT* service, UINT32 destination, UINT32 source);
// The callback of frames nobody waits for: it releases the packet.
VOID OnSystemPacketSent(IPV4_CHILD* child, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 linkFlags,
                        VOID* context);
// Copies the first length bytes of the packet's data (the caller checked there are that many) with the
// library's memory copy: message heads are looked at, not moved, so they are no payload copy.
void PacketPeek(const PACKET_BUFFER* packet, VOID* head, UINT32 length);
// Completes with status every frame of the datagram that the link still holds.
void CancelDatagram(IPV4_LINK* link, PACKET_BUFFER* packet, EFI_STATUS status);
// Whether a frame belongs to the datagram (context): its packet or its callback context.
bool FrameOfDatagram(FRAME_SEND_TOKEN* token, VOID* context);
