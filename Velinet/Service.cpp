// The service record: its creation and clean-up, its primary link, and the identification of the datagrams
// it sends.
#include "Velinet/Service.h"

#include "Net/Controller.h"
#include "Net/Random.h"
#include "Net/ServiceChild.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/Tpl.h"
#include "Velinet/AddressPolicy.h"
#include "Velinet/Child.h"
#include "Velinet/Igmp.h"
#include "Velinet/Input.h"
#include "Velinet/Link.h"
#include "Velinet/Route.h"
#include "Velinet/ServiceBinding.h"
#include "Velinet/Settings.h"
#include "Velinet/Tick.h"

namespace {

constinit UINT16 mDatagramIdCounter = 0;

// The service's managed-network child receives IPv4 only: unicast, multicast and broadcast, promiscuous
// reception when some child asks for it.
constexpr EFI_MANAGED_NETWORK_CONFIG_DATA ServiceMnpConfig = {
    0,              // ReceivedQueueTimeoutValue
    0,              // TransmitQueueTimeoutValue
    Ipv4EtherType,  // ProtocolTypeFilter
    TRUE,           // EnableUnicastReceive
    TRUE,           // EnableMulticastReceive
    TRUE,           // EnableBroadcastReceive
    FALSE,          // EnablePromiscuousReceive
    TRUE,           // FlushQueuesOnReset
    FALSE,          // EnableReceiveTimestamps
    FALSE,          // DisableBackgroundPolling
};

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
  EFI_STATUS status = LinkStartReceive(link, nullptr, OnLinkFrameReceived, service);
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) {
    DebugMessage(DEBUG_ERROR, "Velinet: no receive on the new primary link: %r\n", status);
  }
  return EFI_SUCCESS;
}

// The ARP driver is going away from the primary link (its children are already gone): the link lets go of
// its ARP child, and a fresh link and route table take over while address configuration starts over.
EFI_STATUS ReplacePrimaryLink(IPV4_SERVICE_CONTEXT* service) {
  // The tick posts receives on the primary link and makes one when there is none: it must find the old link
  // or the new one, never a link on its way out or the gap between them.
  TplRaise raised(TPL_CALLBACK);
  LinkStopReceive(service->PrimaryLink);
  LinkRelease(service->PrimaryLink, nullptr);
  service->PrimaryLink = nullptr;
  RouteTableRelease(service->PrimaryRouteTable);
  service->PrimaryRouteTable = nullptr;
  service->ServiceState = SERVICE_UNSTARTED;
  // The ARP child is let go of either way, so the ARP driver can leave. A service left without a primary link
  // receives nothing; its tick tries again every second.
  EFI_STATUS status = BuildPrimaryLink(service);
  if (EFI_ERROR(status)) DebugMessage(DEBUG_ERROR, "Velinet: no new primary link: %r\n", status);
  return EFI_SUCCESS;
}

VOID DatagramIdReseed() { mDatagramIdCounter = DatagramIdSeed(); }

UINT16 DatagramIdTake() { return mDatagramIdCounter++; }

EFI_STATUS ServiceCreate(EFI_HANDLE controller, EFI_HANDLE image, IPV4_SERVICE_CONTEXT** out) {
  auto* service = PoolAllocZero<IPV4_SERVICE_CONTEXT>();
  if (service == nullptr) return EFI_OUT_OF_RESOURCES;
  service->Signature = IPV4_SERVICE_CONTEXT::SIGNATURE;
  service->ServiceBindingProtocol = {Ip4ServiceBindingCreateChild, Ip4ServiceBindingDestroyChild};
  service->ServiceState = SERVICE_UNSTARTED;
  service->ChildCount = 0;
  ListInit(&service->ChildList);
  ListInit(&service->LinkList);
  InitReassemblyTable(&service->ReassemblyTable);
  service->IgmpQuerierV1Timer = 0;
  ListInit(&service->IgmpGroupList);
  service->ImageHandle = image;
  service->ControllerHandle = controller;
  service->MnpConfig = ServiceMnpConfig;
  service->LinkMediaPresent = TRUE;
  ScopeExit undo([&] {
    // A form that cannot be taken down still points into the record, which then stays.
    if (!EFI_ERROR(ServiceClean(service))) PoolFree(service);
  });

  service->PrimaryRouteTable = RouteTableCreate();
  if (service->PrimaryRouteTable == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ServiceTick, service,
                                       &service->TickTimer);
  if (EFI_ERROR(status)) {
    service->TickTimer = nullptr;
    return status;
  }

  status = NetCreateChild(controller, image, &gEfiManagedNetworkServiceBindingProtocolGuid, &service->MnpChild);
  if (EFI_ERROR(status)) {
    service->MnpChild = nullptr;
    return status;
  }
  status = gBS->OpenProtocol(service->MnpChild, &gEfiManagedNetworkProtocolGuid,
                             reinterpret_cast<VOID**>(&service->MnpProtocol), image, controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) {
    service->MnpProtocol = nullptr;
    return status;
  }

  status = SyncPromiscuous(service, true);
  if (EFI_ERROR(status)) return status;
  status = service->MnpProtocol->GetModeData(service->MnpProtocol, nullptr, &service->LinkMode);
  if (EFI_ERROR(status) && status != EFI_NOT_STARTED) return status;

  status = IgmpStart(service);
  if (EFI_ERROR(status)) return status;
  status = NetGetMacText(controller, image, &service->MacString);
  if (EFI_ERROR(status)) {
    service->MacString = nullptr;
    return status;
  }

  service->PrimaryLink = LinkCreate(service->MnpProtocol, controller, image);
  if (service->PrimaryLink == nullptr) return EFI_OUT_OF_RESOURCES;
  ListInsertHead(&service->LinkList, &service->PrimaryLink->ServiceLink);

  MemZero(&service->Config2, sizeof(service->Config2));
  status = Config2Create(&service->Config2);
  if (EFI_ERROR(status)) return status;

  // IP's share of a frame: the link's packet size less the header, and less a VLAN tag when there is one.
  UINT32 size = service->LinkMode.MaxPacketSize - Ipv4HeaderBytes;
  if (NetGetVlanId(controller) != 0) size -= VlanTagBytes;
  service->MaxIpPacketSize = size;
  service->PrevMaxIpPacketSize = size;

  undo.Dismiss();
  *out = service;
  return EFI_SUCCESS;
}

EFI_STATUS ServiceClean(IPV4_SERVICE_CONTEXT* service) {
  // The form goes first: while a user holds it, it and the record it points into stay, and so does all
  // else, so that the next Stop, which comes for the managed-network child, finds the service as it was.
  EFI_STATUS formStatus = FormDestroy(&service->Config2);
  if (EFI_ERROR(formStatus)) return formStatus;
  if (service->PrimaryLink != nullptr) {
    LinkRelease(service->PrimaryLink, nullptr);
    service->PrimaryLink = nullptr;
  }
  if (service->PrimaryRouteTable != nullptr) {
    RouteTableRelease(service->PrimaryRouteTable);
    service->PrimaryRouteTable = nullptr;
  }
  FlushReassemblyTable(&service->ReassemblyTable);
  // The memberships made at creation (224.0.0.1) go with the service; the managed network's filter goes
  // with its child below.
  IgmpFreeGroups(service);
  if (service->MnpChild != nullptr) {
    if (service->MnpProtocol != nullptr) {
      gBS->CloseProtocol(service->MnpChild, &gEfiManagedNetworkProtocolGuid, service->ImageHandle,
                         service->ControllerHandle);
      service->MnpProtocol = nullptr;
    }
    EFI_STATUS status = NetDestroyChild(service->ControllerHandle, service->ImageHandle,
                                        &gEfiManagedNetworkServiceBindingProtocolGuid, service->MnpChild);
    if (EFI_ERROR(status)) DebugMessage(DEBUG_WARN, "Velinet: the managed-network child stays: %r\n", status);
    service->MnpChild = nullptr;
  }
  if (service->TickTimer != nullptr) {
    gBS->SetTimer(service->TickTimer, TimerCancel, 0);
    gBS->CloseEvent(service->TickTimer);
    service->TickTimer = nullptr;
  }
  if (service->ReconfigureEvent != nullptr) {
    gBS->CloseEvent(service->ReconfigureEvent);
    service->ReconfigureEvent = nullptr;
  }
  service->ReconfigurePending = FALSE;
  if (service->MacString != nullptr) {
    PoolFree(service->MacString);
    service->MacString = nullptr;
  }
  return Config2Destroy(&service->Config2);
}
