// The child's datagram operations: transmit, receive, cancel and poll of EFI_IP4_PROTOCOL.
#pragma once

#include "Uefi/Ip4.h"

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL* This);
