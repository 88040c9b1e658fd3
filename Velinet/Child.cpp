// The IPv4 child: its record, the EFI_IP4_PROTOCOL table of a child, its reset, and the service-wide
// promiscuous setting that follows what the children accept.
#include "Velinet/Child.h"

#include "Support/Library.h"
#include "Support/Memory.h"
#include "Velinet/ChildIo.h"
#include "Velinet/Entry.h"
#include "Velinet/Link.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"

namespace {

constexpr EFI_IP4_PROTOCOL Ip4ProtocolTemplate = {Ip4GetModeData, Ip4Configure, Ip4Groups,  Ip4Routes,
                                                  Ip4Transmit,    Ip4Receive,   Ip4Cancel,  Ip4Poll};

}  // namespace

void ChildInit(IPV4_SERVICE_CONTEXT* service, IPV4_CHILD* child) {
  MemZero(child, sizeof(*child));
  child->Signature = IPV4_CHILD::SIGNATURE;
  child->Ip4Protocol = Ip4ProtocolTemplate;
  child->ChildState = CHILD_UNCONFIGURED;
  child->Owner = service;
  ListInit(&child->ChildListEntry);
  ListInit(&child->LinkMembership);
  ListInit(&child->PendingRx);
  ListInit(&child->HandedOut);
  TokenMapInit(&child->RxTokenMap);
  TokenMapInit(&child->TxTokenMap);
  LockInit(&child->HandOutLock, TPL_NOTIFY);
}

EFI_STATUS ChildUnbind(IPV4_CHILD* child) {
  // Cancelling the child's tokens and leaving its groups come with the child's datagram operations; what
  // the child holds of links, routes and memory is given back here.
  if (child->BoundLink != nullptr) {
    IPV4_LINK* link = child->BoundLink;
    ListRemove(&child->LinkMembership);
    if (link->ArpProtocol != nullptr) {
      gBS->CloseProtocol(link->ArpChild, &gEfiArpProtocolGuid, DriverBindingHandle(), child->ChildHandle);
    }
    LinkRelease(link, child);
    child->BoundLink = nullptr;
  }
  if (child->ChildRoutes != nullptr) {
    if (child->ChildRoutes->Fallback != nullptr) RouteTableRelease(child->ChildRoutes->Fallback);
    RouteTableRelease(child->ChildRoutes);
    child->ChildRoutes = nullptr;
  }
  if (child->RouteSnapshot != nullptr) PoolFree(child->RouteSnapshot);
  child->RouteSnapshot = nullptr;
  child->RouteSnapshotCount = 0;
  if (child->JoinedGroups != nullptr) PoolFree(child->JoinedGroups);
  child->JoinedGroups = nullptr;
  child->JoinedGroupCount = 0;
  TokenMapClean(&child->RxTokenMap);
  TokenMapClean(&child->TxTokenMap);
  return EFI_SUCCESS;
}

EFI_STATUS SyncPromiscuous(IPV4_SERVICE_CONTEXT* service, bool force) {
  BOOLEAN previous = service->MnpConfig.EnablePromiscuousReceive;
  if (!force) {
    BOOLEAN wanted = FALSE;
    LIST_FOR_EACH(linkEntry, &service->LinkList) {
      auto* link = RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(linkEntry);
      link->Promiscuous = FALSE;
      LIST_FOR_EACH(childEntry, &link->IpInstances) {
        auto* child = RecordOf<IPV4_CHILD, &IPV4_CHILD::LinkMembership>(childEntry);
        if (child->CurrentConfig.AcceptPromiscuous) link->Promiscuous = TRUE;
      }
      if (link->Promiscuous) wanted = TRUE;
    }
    if (wanted == previous) return EFI_SUCCESS;
    service->MnpConfig.EnablePromiscuousReceive = wanted;
  }
  // A failed configuration leaves the managed network as it was, and so the recorded setting.
  EFI_STATUS status = service->MnpProtocol->Configure(service->MnpProtocol, &service->MnpConfig);
  if (EFI_ERROR(status) && !force) service->MnpConfig.EnablePromiscuousReceive = previous;
  return status;
}

// The configuration operations arrive with the child's configuration; until then a child cannot be
// configured.
EFI_STATUS EFIAPI Ip4GetModeData(EFI_IP4_PROTOCOL*, EFI_IP4_MODE_DATA*, EFI_MANAGED_NETWORK_CONFIG_DATA*,
                                 EFI_SIMPLE_NETWORK_MODE*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL*, EFI_IP4_CONFIG_DATA*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL*, BOOLEAN, EFI_IPv4_ADDRESS*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL*, BOOLEAN, EFI_IPv4_ADDRESS*, EFI_IPv4_ADDRESS*, EFI_IPv4_ADDRESS*) {
  return EFI_UNSUPPORTED;
}
