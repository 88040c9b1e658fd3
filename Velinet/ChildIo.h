// The child's datagram operations: transmit, receive, cancel and poll of EFI_IP4_PROTOCOL, and the wrap of
// a transmission in flight.
#pragma once

#include "Net/Packet.h"
#include "Uefi/Ip4.h"

struct IPV4_CHILD;

// One accepted transmission (zero-filled).
struct SEND_WRAP {
  IPV4_CHILD* Child;
  EFI_IP4_COMPLETION_TOKEN* UserToken;  // the key of its item in the child's TxTokenMap
  EFI_EVENT SecRecycleEvent;            // the IPsec service's, when it rebuilt the packet
  PACKET_BUFFER* Packet;                // the payload over the user's fragments
  BOOLEAN Transmitted;                  // handed to SendDatagram: the token is signalled when the storage goes
  INT64 SecondsLeft;                    // 0 = no time-out
};

// The release function of a transmission's packet (argument: its SEND_WRAP): the user's fragments are free
// again, so the token leaves the map and, once transmitted, is signalled.
VOID EFIAPI OnTxWrapFreed(VOID* wrap);

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL* This);
