// The service record: its primary link (built, rebuilt and replaced, with the children of the default
// address that follow it), the lookups of its links, and the identification of the datagrams it sends.
#include "Velinet/Service.h"

#include "Net/Random.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Tpl.h"
#include "Velinet/Child.h"
#include "Velinet/Link.h"
#include "Velinet/Route.h"

namespace {

constinit UINT16 mDatagramIdCounter = 0;


// The identification of the first datagram after a Start: a linear-congruential step of the random seed,
// reduced modulo 4294967295 (only 0xFFFFFFFF becomes 0), low 16 bits.
UINT16 DatagramIdSeed() {
  UINT32 next = NetRandomSeed() * 1103515245u + 12345u;
  return static_cast<UINT16>(next % 0xFFFFFFFFu);
}

}  // namespace

IPV4_SERVICE_CONTEXT* ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL* serviceBinding) {
  return RecordOf<IPV4_SERVICE_CONTEXT, &IPV4_SERVICE_CONTEXT::ServiceBindingProtocol>(serviceBinding);
}

// Makes a primary link (no address yet) and its route table over the service's managed network, and posts
// the link's receive. When either cannot be made, nothing is kept and the service stays without one.
EFI_STATUS BuildPrimaryLink(IPV4_SERVICE_CONTEXT* service) {
  IPV4_LINK* link = LinkCreate(service->MnpProtocol, service->ControllerHandle, service->ImageHandle);
  if (link == nullptr) return EFI_OUT_OF_RESOURCES;
  ROUTE_TABLE* table = RouteTableCreate();
  if (table == nullptr) {
    LinkRelease(link, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  ListInsertHead(&service->LinkList, &link->ServiceLink);
  service->PrimaryLink = link;
  service->PrimaryRouteTable = table;
  EFI_STATUS status = PrimaryLinkStartReceive(service);
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) {
    DebugMessage(DEBUG_ERROR, "Velinet: no receive on the new primary link: %r\n", status);
  }
  return EFI_SUCCESS;
}

namespace {

// Every configured child of the default address bound to oldLink moves to the new primary link and route
// table. No deferred call is dispatched on the way (each move only changes the ties), so the walk of the
// children is safe; their frames on oldLink end with it.
void ChildrenFollowPrimaryLink(IPV4_SERVICE_CONTEXT* service, IPV4_LINK* oldLink) {
  IPV4_LINK* newLink = service->PrimaryLink;
  LIST_FOR_EACH(entry, &service->ChildList) {
    IPV4_CHILD* child = RecordOf<IPV4_CHILD, &IPV4_CHILD::ChildListEntry>(entry);
    if (child->ChildState != CHILD_CONFIGURED || !child->CurrentConfig.UseDefaultAddress) continue;
    if (child->BoundLink != oldLink) continue;
    LinkMoveChild(oldLink, newLink, &child->LinkMembership);
    child->BoundLink = newLink;
    RouteTableSetFallback(child->ChildRoutes, service->PrimaryRouteTable);
  }
}

}  // namespace

EFI_STATUS RebuildPrimaryLink(IPV4_SERVICE_CONTEXT* service) {
  IPV4_LINK* oldLink = service->PrimaryLink;
  ROUTE_TABLE* oldTable = service->PrimaryRouteTable;
  // The new link and table are made and put in place, and the children moved, before anything of the old
  // link is stopped: stopping it dispatches deferred calls, which must find the new service, never a gap.
  IPV4_LINK* newLink = LinkCreate(service->MnpProtocol, service->ControllerHandle, service->ImageHandle);
  ROUTE_TABLE* newTable = newLink != nullptr ? RouteTableCreate() : nullptr;
  if (newTable == nullptr && newLink != nullptr) {
    LinkRelease(newLink, nullptr);
    newLink = nullptr;
  }
  service->PrimaryLink = newLink;
  service->PrimaryRouteTable = newTable;
  if (newLink != nullptr) {
    ListInsertHead(&service->LinkList, &newLink->ServiceLink);
    if (oldLink != nullptr) ChildrenFollowPrimaryLink(service, oldLink);
  }
  if (oldLink != nullptr) {
    LinkStopReceive(oldLink);
    LinkRelease(oldLink, nullptr);
  }
  if (oldTable != nullptr) RouteTableRelease(oldTable);
  if (newLink == nullptr) return EFI_OUT_OF_RESOURCES;
  // The old link's receive is stopped: the new one takes over (one a completion already posted counts).
  EFI_STATUS status = PrimaryLinkStartReceive(service);
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) {
    DebugMessage(DEBUG_ERROR, "Velinet: no receive on the new primary link: %r\n", status);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PrimaryLinkStartReceive(IPV4_SERVICE_CONTEXT* service) {
  return LinkStartReceive(service->PrimaryLink, nullptr, service->ReceiveFrame, service);
}

// The ARP driver is going away from the primary link (its children are already gone): the link lets go of
// its ARP child, and a fresh link and route table take over while address configuration starts over.
EFI_STATUS ReplacePrimaryLink(IPV4_SERVICE_CONTEXT* service) {
  // The tick posts receives on the primary link and makes one when there is none: it must find the old link
  // or the new one, never a link on its way out or the gap between them (the rebuild's order, and the TPL).
  TplRaise raised(TPL_CALLBACK);
  service->ServiceState = SERVICE_UNSTARTED;
  // The ARP child is let go of either way, so the ARP driver can leave. A service left without a primary link
  // receives nothing; its tick tries again every second.
  EFI_STATUS status = RebuildPrimaryLink(service);
  if (EFI_ERROR(status)) DebugMessage(DEBUG_ERROR, "Velinet: no new primary link: %r\n", status);
  return EFI_SUCCESS;
}

IPV4_LINK* FindLinkByStation(IPV4_SERVICE_CONTEXT* service, UINT32 address) {
  LIST_FOR_EACH(entry, &service->LinkList) {
    IPV4_LINK* link = RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry);
    if (link->Configured && link->StationIp == address) return link;
  }
  return nullptr;
}

IPV4_LINK* FindLinkForNet(IPV4_SERVICE_CONTEXT* service, UINT32 address) {
  LIST_FOR_EACH(entry, &service->LinkList) {
    IPV4_LINK* link = RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry);
    if (link->Configured && ((address ^ link->StationIp) & link->StationMask) == 0) return link;
  }
  return nullptr;
}

IPV4_LINK* FindLinkByAddress(IPV4_SERVICE_CONTEXT* service, UINT32 address, UINT32 mask) {
  LIST_FOR_EACH(entry, &service->LinkList) {
    IPV4_LINK* link = RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry);
    if (link->Configured && link->StationIp == address && link->StationMask == mask) return link;
  }
  return nullptr;
}

VOID DatagramIdReseed() { mDatagramIdCounter = DatagramIdSeed(); }

UINT16 DatagramIdTake() { return mDatagramIdCounter++; }

