// The network driver of our U-Boot platform image, as the image's entry and the host tests start it: a
// driver binding that puts a managed network, ARP and DHCP4 of ours on every simple-network card.
#pragma once

#include "Platform/Qemu/Net/Service.h"

// Installs the driver binding on a new handle (*bindingHandle, when given); the firmware's connect starts it.
[[nodiscard]] EFI_STATUS QnetInstall(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable, EFI_HANDLE* bindingHandle);
// Takes the binding away (the services it started must have been stopped first).
[[nodiscard]] EFI_STATUS QnetUninstall();

// What the last service to stop had seen; Lent is 0 when every receive buffer came back.
struct QNET_STOP_REPORT {
  BOOLEAN Stopped;
  QNET_COUNTERS Counters;
  UINT32 Buffers;
  UINT32 Lent;
};
const QNET_STOP_REPORT& QnetLastStop();
