// The IPsec step: the watch for the platform's IPsec protocol, and the processing of a datagram by it in
// either direction, with the wraps of the packets it rebuilds.
#pragma once

#include "Net/Packet.h"
#include "Support/Memory.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

struct IPV4_SERVICE_CONTEXT;
struct SEND_WRAP;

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

// Watches for the IPsec protocol from the image's start (its first run, at creation, finds one already
// there); IpsecWatchStop closes the watch when the image is unloaded.
[[nodiscard]] EFI_STATUS IpsecWatchStart();
void IpsecWatchStop();
// Whether the firmware's IPsec protocol has appeared.
bool IpsecIsInstalled();

// The IPsec step: when the platform's IPsec service is installed and enabled, it processes the datagram
// (header in host order) and may hand back a new packet, header, options and options length. context is the
// SEND_WRAP of a child's transmission, nullptr otherwise. A failure leaves *packet with the caller.
[[nodiscard]] EFI_STATUS SecurityHook(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER** header, PACKET_BUFFER** packet,
                                      UINT8** options, UINT32* optionsLength, UINT32 direction, SEND_WRAP* context);
// The header SecurityHook hands back for an inbound datagram that the IPsec service rebuilt whole, its own
// header in the packet's first bytes: all zero.
inline bool IpsecHeaderIsZero(const EFI_IP4_HEADER* header) { return MemIsZero(header, sizeof(EFI_IP4_HEADER)); }
// The release function of a packet SecurityHook rebuilt (argument: its SECURED_PACKET_WRAP).
VOID EFIAPI OnSecuredPacketFreed(VOID* wrap);
