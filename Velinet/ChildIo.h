// The child's datagram operations: transmit, receive, cancel and poll of EFI_IP4_PROTOCOL (the wrap of a
// transmission in flight, SEND_WRAP, is in Child.h with the child's record).
#pragma once

#include "Net/Packet.h"
#include "Uefi/Ip4.h"

struct IPV4_CHILD;
struct IPV4_LINK;
struct TOKEN_MAP;
struct TOKEN_MAP_ITEM;

// The release function of a transmission's packet (argument: its SEND_WRAP): the user's fragments are free
// again, so the token leaves the map and, once transmitted, is signalled.
VOID EFIAPI OnTxWrapFreed(VOID* wrap);

// Checks a transmit token and its data against the child's link (raw data: only the fragment table).
[[nodiscard]] EFI_STATUS TxTokenValid(EFI_IP4_COMPLETION_TOKEN* token, IPV4_LINK* link, BOOLEAN rawData);
// A token-map walk that stops with EFI_ACCESS_DENIED at the token (context) or another with its Event.
EFI_STATUS TokenAlreadyQueued(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID* context);
// The send callback of a child's datagram (context: its SEND_WRAP): the status of its first frame.
VOID OnChildPacketSent(IPV4_CHILD* child, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 linkFlags,
                       VOID* context);
// Completes the child's pending tokens (token, or all of them with nullptr) with EFI_ABORTED.
// EFI_NOT_FOUND for a token that is not pending; EFI_DEVICE_ERROR when some token is left.
[[nodiscard]] EFI_STATUS ChildCancel(IPV4_CHILD* child, EFI_IP4_COMPLETION_TOKEN* token);
// Once a second: transmissions whose time-out runs out are cancelled.
void AgeChildTransmits(IPV4_CHILD* child);

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL* This);
