// Datagram input: every frame of the primary link arrives here. Until the datagram path is in place a
// frame is given back to the managed network at once and the next receive is posted, so reception goes on.
#include "Velinet/Input.h"

#include "Velinet/Service.h"
#include "Velinet/Link.h"

VOID OnLinkFrameReceived(IPV4_CHILD* child, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 linkFlags,
                         VOID* context) {
  (void)child;
  (void)linkFlags;
  auto* service = static_cast<IPV4_SERVICE_CONTEXT*>(context);
  // An error ends the chain of receives: the link's receive was cancelled or the managed network failed.
  if (EFI_ERROR(status) || service->ServiceState == SERVICE_DESTROYING) {
    if (packet != nullptr) PacketRelease(packet);
    return;
  }
  if (service->PrimaryLink != nullptr) {
    (void)LinkStartReceive(service->PrimaryLink, nullptr, OnLinkFrameReceived, service);
  }
  if (packet != nullptr) PacketRelease(packet);
}
