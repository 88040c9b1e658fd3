// Datagram input: the header checks and classification of every frame of the primary link, before its
// dispatch by protocol.
#pragma once

#include "Net/Packet.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"
#include "Velinet/Datagram.h"

struct IPV4_CHILD;
struct IPV4_LINK;
struct IPV4_SERVICE_CONTEXT;

// The LINK_FRAME_CALLBACK of the primary link's receive (context: the IPV4_SERVICE_CONTEXT).
VOID OnLinkFrameReceived(IPV4_CHILD* child, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 linkFlags,
                         VOID* context);

// Checks a received datagram's header, fills its DATAGRAM_INFO and passes fragments to reassembly. On success
// *packet is the datagram to process (the same one or a reassembled one), its header in host order at
// Ip.Ip4 and trimmed off the data. EFI_INVALID_PARAMETER with *packet nullptr: reassembly took the fragment.
// Any other failure leaves the packet with the caller.
[[nodiscard]] EFI_STATUS ValidateInbound(IPV4_SERVICE_CONTEXT* service, PACKET_BUFFER** packet, EFI_IP4_HEADER* header,
                                         UINT8* options, UINT32 optionsLength, UINT32 linkFlags);

// The service-wide class of a destination (host order) from a source.
INT64 ClassifyDestination(IPV4_SERVICE_CONTEXT* service, UINT32 destination, UINT32 source);

