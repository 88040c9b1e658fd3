// The driver: the image entry and unload, the driver binding (Supported, Start, Stop), the service record's
// creation, teardown and tick, and the service binding that makes and destroys IPv4 children.
#include "Velinet/Driver.h"

#include "Net/Controller.h"
#include "Net/Deferred.h"
#include "Net/DriverUnload.h"
#include "Net/NetList.h"
#include "Net/Random.h"
#include "Net/ServiceChild.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Protocol.h"
#include "Support/ScopeExit.h"
#include "Support/Tpl.h"
#include "Uefi/Arp.h"
#include "Uefi/Dhcp4.h"
#include "Uefi/Ip4.h"
#include "Uefi/Ip4Config2.h"
#include "Uefi/Ipsec.h"
#include "Uefi/LoadedImage.h"
#include "Velinet/AddressPolicy.h"
#include "Velinet/Child.h"
#include "Velinet/HiiServices.h"
#include "Velinet/Igmp.h"
#include "Velinet/Input.h"
#include "Velinet/Link.h"
#include "Velinet/Names.h"
#include "Velinet/Route.h"
#include "Velinet/Settings.h"

namespace {

constinit EFI_DRIVER_BINDING_PROTOCOL mDriverBinding = {
    Ip4DriverBindingSupported, Ip4DriverBindingStart, Ip4DriverBindingStop, DriverBindingVersion, nullptr, nullptr};

constinit bool mIpsecInstalled = false;
// The IPsec watch, open until the protocol appears or the image is unloaded.
constinit EFI_EVENT mIpsecWatch = nullptr;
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

// The watch's first run comes from its creation, with or without an IPsec protocol: only a protocol that is
// really there ends the watch, so IpsecInstalled never claims a service the firmware does not have.
VOID EFIAPI IpsecNotify(EFI_EVENT event, VOID* context) {
  (void)context;
  VOID* ipsec = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, &ipsec)) || ipsec == nullptr) return;
  gBS->CloseEvent(event);
  mIpsecWatch = nullptr;
  mIpsecInstalled = true;
}

IPV4_SERVICE_CONTEXT* ServiceOf(EFI_SERVICE_BINDING_PROTOCOL* serviceBinding) {
  return RecordOf<IPV4_SERVICE_CONTEXT, &IPV4_SERVICE_CONTEXT::ServiceBindingProtocol>(serviceBinding);
}

// The record behind an EFI_IP4_PROTOCOL that this driver installed, or nullptr for any other instance (the
// operation table tells ours apart without reading outside the interface).
IPV4_CHILD* ChildOf(EFI_IP4_PROTOCOL* ip4) {
  if (ip4 == nullptr || ip4->GetModeData != Ip4GetModeData || ip4->Configure != Ip4Configure) return nullptr;
  IPV4_CHILD* child = ContainerOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(ip4);
  return child->Signature == IPV4_CHILD::SIGNATURE ? child : nullptr;
}

EFI_STATUS InstallServiceProtocols(IPV4_SERVICE_CONTEXT* service) {
  EFI_HANDLE controller = service->ControllerHandle;
  return gBS->InstallMultipleProtocolInterfaces(&controller, &gEfiIp4ServiceBindingProtocolGuid,
                                                &service->ServiceBindingProtocol, &gEfiIp4Config2ProtocolGuid,
                                                &service->Config2.Config2Protocol, nullptr);
}

EFI_STATUS UninstallServiceProtocols(IPV4_SERVICE_CONTEXT* service) {
  return gBS->UninstallMultipleProtocolInterfaces(service->ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                                  &service->ServiceBindingProtocol, &gEfiIp4Config2ProtocolGuid,
                                                  &service->Config2.Config2Protocol, nullptr);
}

// The identification of the first datagram after a Start: a linear-congruential step of the random seed,
// reduced modulo 4294967295 (only 0xFFFFFFFF becomes 0), low 16 bits.
UINT16 DatagramIdSeed() {
  UINT32 next = NetRandomSeed() * 1103515245u + 12345u;
  return static_cast<UINT16>(next % 0xFFFFFFFFu);
}

struct DESTROY_LISTED_CONTEXT {
  EFI_SERVICE_BINDING_PROTOCOL* ServiceBinding;
  UINTN NumberOfChildren;
  EFI_HANDLE* ChildHandleBuffer;
};

EFI_STATUS DestroyListedChild(LIST_LINK* entry, VOID* context) {
  auto* listed = static_cast<DESTROY_LISTED_CONTEXT*>(context);
  IPV4_CHILD* child = RecordOf<IPV4_CHILD, &IPV4_CHILD::ChildListEntry>(entry);
  if (!NetHandleInBuffer(child->ChildHandle, listed->NumberOfChildren, listed->ChildHandleBuffer)) return EFI_SUCCESS;
  return listed->ServiceBinding->DestroyChild(listed->ServiceBinding, child->ChildHandle);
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

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The image.

extern "C" EFI_STATUS EFIAPI VelinetEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  // The library start-up: the serial port, the firmware tables, the HII services and the deferred calls.
  // Each must succeed: the driver cannot run without them.
  EFI_STATUS status = SupportLibraryStart(imageHandle, systemTable);
  ASSERT_EFI_ERROR(status);
  if (EFI_ERROR(status)) return status;
  DebugMessage(DEBUG_ERROR, "Velinet: debug output ready\n");
  HiiServicesLocate();
  status = NetLibraryStart();
  ASSERT_EFI_ERROR(status);
  if (EFI_ERROR(status)) return status;

  EFI_LOADED_IMAGE_PROTOCOL* loadedImage = nullptr;
  status = gBS->HandleProtocol(imageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&loadedImage));
  if (EFI_ERROR(status)) return status;
  loadedImage->Unload = VelinetUnload;

  mIpsecInstalled = false;
  mIpsecWatch = nullptr;
  EFI_EVENT ipsecWatch = nullptr;
  status = ProtocolNotifyCreate(&gEfiIpSec2ProtocolGuid, TPL_CALLBACK, IpsecNotify, nullptr, &ipsecWatch, nullptr);
  // The first run at creation may already have found the protocol and closed the event.
  if (!EFI_ERROR(status) && !mIpsecInstalled) mIpsecWatch = ipsecWatch;
  if (EFI_ERROR(status)) return status;

  // This system publishes the binding alone: the component-name protocols stay unpublished.
  static_assert(!InstallComponentName && !InstallComponentName2, "the component-name protocols are not published");
  mDriverBinding.ImageHandle = imageHandle;
  mDriverBinding.DriverBindingHandle = imageHandle;
  EFI_HANDLE bindingHandle = imageHandle;
  status = gBS->InstallMultipleProtocolInterfaces(&bindingHandle, &gEfiDriverBindingProtocolGuid, &mDriverBinding,
                                                  nullptr);
  ASSERT_EFI_ERROR(status);
  return status;
}

EFI_STATUS EFIAPI VelinetUnload(EFI_HANDLE imageHandle) {
  EFI_STATUS status = NetDriverUnload(imageHandle);
  if (EFI_ERROR(status)) return status;
  // A watch still open would call into an image that is gone.
  if (mIpsecWatch != nullptr) {
    gBS->CloseEvent(mIpsecWatch);
    mIpsecWatch = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_HANDLE DriverBindingHandle() { return mDriverBinding.DriverBindingHandle; }

bool IpsecIsInstalled() { return mIpsecInstalled; }

UINT16 DatagramIdTake() { return mDatagramIdCounter++; }

// ---------------------------------------------------------------------------------------------------------------
// The driver binding.

EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)RemainingDevicePath;
  EFI_STATUS status = gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(status)) return status;
  return gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  (void)RemainingDevicePath;
  EFI_STATUS status = gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(status)) return EFI_ALREADY_STARTED;

  IPV4_SERVICE_CONTEXT* service = nullptr;
  status = ServiceCreate(ControllerHandle, This->DriverBindingHandle, &service);
  if (EFI_ERROR(status)) return status;
  ScopeExit undo([&] {
    ServiceClean(service);
    PoolFree(service);
  });

  status = InstallServiceProtocols(service);
  if (EFI_ERROR(status)) return status;
  ScopeExit uninstall([&] { UninstallServiceProtocols(service); });

  status = LinkStartReceive(service->PrimaryLink, nullptr, OnLinkFrameReceived, service);
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
  status = gBS->SetTimer(service->TickTimer, TimerPeriodic, ServiceTickPeriod);
  if (EFI_ERROR(status)) return status;

  mDatagramIdCounter = DatagramIdSeed();
  uninstall.Dismiss();
  undo.Dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                       UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  // Stop comes for the handles whose protocols the service opened BY_DRIVER: its managed-network child,
  // a link's ARP child, or a DHCP4 child of the address configuration.
  bool dhcp4Child = false;
  EFI_HANDLE controller = NetFindControllerHandle(ControllerHandle, &gEfiManagedNetworkProtocolGuid);
  if (controller == nullptr) controller = NetFindControllerHandle(ControllerHandle, &gEfiArpProtocolGuid);
  if (controller == nullptr) {
    controller = NetFindControllerHandle(ControllerHandle, &gEfiDhcp4ProtocolGuid);
    dhcp4Child = controller != nullptr;
  }
  if (controller == nullptr) return EFI_SUCCESS;

  EFI_SERVICE_BINDING_PROTOCOL* serviceBinding = nullptr;
  EFI_STATUS status = gBS->OpenProtocol(controller, &gEfiIp4ServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID**>(&serviceBinding), This->DriverBindingHandle,
                                        controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  IPV4_SERVICE_CONTEXT* service = ServiceOf(serviceBinding);

  if (dhcp4Child) {
    status = AbortDhcp(&service->Config2);
    if (service->Config2.Dhcp4DoneEvent != nullptr) {
      gBS->CloseEvent(service->Config2.Dhcp4DoneEvent);
      service->Config2.Dhcp4DoneEvent = nullptr;
    }
    return status;
  }

  // The first phase: the children the firmware names are destroyed.
  if (NumberOfChildren != 0) {
    DESTROY_LISTED_CONTEXT context = {&service->ServiceBindingProtocol, NumberOfChildren, ChildHandleBuffer};
    return NetDestroyList(&service->ChildList, DestroyListedChild, &context, nullptr);
  }

  if (service->PrimaryLink != nullptr && ControllerHandle == service->PrimaryLink->ArpChild) {
    return ReplacePrimaryLink(service);
  }

  // The second phase: the service goes once no child is left.
  if (!ListIsEmpty(&service->ChildList)) return EFI_SUCCESS;
  INTN previousState = service->ServiceState;
  service->ServiceState = SERVICE_DESTROYING;
  status = ServiceClean(service);
  if (EFI_ERROR(status)) {
    service->ServiceState = previousState;
    return status;
  }
  // A failed uninstall leaves the cleaned record in place, since the protocols still point into it; a later
  // Stop tries again.
  status = UninstallServiceProtocols(service);
  if (EFI_ERROR(status)) return status;
  ControllerNameTableRelease();
  PoolFree(service);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// The service record.

EFI_STATUS ServiceCreate(EFI_HANDLE controller, EFI_HANDLE image, IPV4_SERVICE_CONTEXT** out) {
  auto* service = PoolAllocZero<IPV4_SERVICE_CONTEXT>();
  if (service == nullptr) return EFI_OUT_OF_RESOURCES;
  service->Signature = IPV4_SERVICE_CONTEXT::SIGNATURE;
  service->ServiceBindingProtocol = {Ip4ServiceBindingCreateChild, Ip4ServiceBindingDestroyChild};
  service->ServiceState = SERVICE_UNSTARTED;
  service->ChildCount = 0;
  ListInit(&service->ChildList);
  ListInit(&service->LinkList);
  InitReassemblyTable(service->ReassemblyTable);
  service->IgmpQuerierV1Timer = 0;
  ListInit(&service->IgmpGroupList);
  service->ImageHandle = image;
  service->ControllerHandle = controller;
  service->MnpConfig = ServiceMnpConfig;
  service->LinkMediaPresent = TRUE;
  ScopeExit undo([&] {
    ServiceClean(service);
    PoolFree(service);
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
  if (service->PrimaryLink != nullptr) {
    LinkRelease(service->PrimaryLink, nullptr);
    service->PrimaryLink = nullptr;
  }
  if (service->PrimaryRouteTable != nullptr) {
    RouteTableRelease(service->PrimaryRouteTable);
    service->PrimaryRouteTable = nullptr;
  }
  FlushReassemblyTable(service->ReassemblyTable);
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
  Config2Destroy(&service->Config2);
  return EFI_SUCCESS;
}

VOID EFIAPI ServiceTick(EFI_EVENT event, VOID* context) {
  (void)event;
  auto* service = static_cast<IPV4_SERVICE_CONTEXT*>(context);
  // A service being torn down may still see a tick that was due (real-time clocks fire in RestoreTPL): its
  // parts are going, so there is nothing to age or poll.
  if (service->ServiceState == SERVICE_DESTROYING || service->MnpProtocol == nullptr) return;
  // Reception must not end for good because a receive could not be posted again (memory short, a managed
  // network that failed one): the tick posts one whenever none is outstanding, and makes the primary link
  // when the ARP child's stop could not.
  // Completions whose deferred calls the firmware refused run now; the primary link's receive among them, so
  // it can be posted again below.
  LIST_FOR_EACH_SAFE(entry, next, &service->LinkList) {
    LinkRecoverCompletions(RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry));
  }
  if (service->PrimaryLink == nullptr) {
    (void)BuildPrimaryLink(service);
  } else {
    (void)LinkStartReceive(service->PrimaryLink, nullptr, OnLinkFrameReceived, service);
  }
  BOOLEAN mediaWasPresent = service->LinkMediaPresent;
  AgeInbound(service);
  IgmpTick(service);

  EFI_SIMPLE_NETWORK_MODE mode;
  MemZero(&mode, sizeof(mode));
  EFI_STATUS status = service->MnpProtocol->GetModeData(service->MnpProtocol, nullptr, &mode);
  if (EFI_ERROR(status) && status != EFI_NOT_STARTED) return;
  service->LinkMediaPresent = mode.MediaPresent;
  // Only a return seen by two ticks counts: a drop and return between them goes unnoticed.
  if (!mediaWasPresent && service->LinkMediaPresent && service->ReconfigureEvent != nullptr) {
    gBS->SignalEvent(service->ReconfigureEvent);
    (void)DeferredDispatch();  // whatever ran or did not, the tick is done
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The service binding.

EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  IPV4_SERVICE_CONTEXT* service = ServiceOf(This);
  auto* child = static_cast<IPV4_CHILD*>(PoolAlloc(sizeof(IPV4_CHILD)));
  if (child == nullptr) return EFI_OUT_OF_RESOURCES;
  ChildInit(service, child);
  ScopeExit undo([&] {
    (void)ChildUnbind(child);
    PoolFree(child);
  });

  EFI_STATUS status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid, &child->Ip4Protocol,
                                                             nullptr);
  if (EFI_ERROR(status)) return status;
  child->ChildHandle = *ChildHandle;

  // The child handle becomes a child of the controller in the handle database.
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = nullptr;
  status = gBS->OpenProtocol(service->MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID**>(&mnp),
                             DriverBindingHandle(), child->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) {
    gBS->UninstallMultipleProtocolInterfaces(child->ChildHandle, &gEfiIp4ProtocolGuid, &child->Ip4Protocol, nullptr);
    return status;
  }

  TplRaise raised(TPL_CALLBACK);
  ListInsertTail(&service->ChildList, &child->ChildListEntry);
  ++service->ChildCount;
  undo.Dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  IPV4_SERVICE_CONTEXT* service = ServiceOf(This);
  EFI_IP4_PROTOCOL* ip4 = nullptr;
  EFI_STATUS status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID**>(&ip4),
                                        DriverBindingHandle(), ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return EFI_UNSUPPORTED;
  IPV4_CHILD* child = ChildOf(ip4);
  if (child == nullptr || child->Owner != service) return EFI_INVALID_PARAMETER;

  TplRaise raised(TPL_CALLBACK);
  // Uninstalling the child's protocol below disconnects its users, who may destroy it again from there.
  if (child->ChildState == CHILD_DESTROYING) return EFI_SUCCESS;
  INTN previousState = child->ChildState;
  child->ChildState = CHILD_DESTROYING;

  EFI_MANAGED_NETWORK_PROTOCOL* mnp = nullptr;
  EFI_ARP_PROTOCOL* arp = nullptr;
  IPV4_LINK* link = child->BoundLink;
  bool arpOpened = link != nullptr && link->ArpProtocol != nullptr;
  gBS->CloseProtocol(service->MnpChild, &gEfiManagedNetworkProtocolGuid, DriverBindingHandle(), ChildHandle);
  if (arpOpened) gBS->CloseProtocol(link->ArpChild, &gEfiArpProtocolGuid, DriverBindingHandle(), ChildHandle);
  // The opens are made again if the child stays.
  auto reopen = [&] {
    gBS->OpenProtocol(service->MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID**>(&mnp),
                      DriverBindingHandle(), ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (arpOpened) {
      gBS->OpenProtocol(link->ArpChild, &gEfiArpProtocolGuid, reinterpret_cast<VOID**>(&arp), DriverBindingHandle(),
                        ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
  };

  // The users of the child's protocol are stopped at the caller's TPL, not at TPL_CALLBACK.
  raised.Restore();
  status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid, &child->Ip4Protocol, nullptr);
  TplRaise raisedAgain(TPL_CALLBACK);
  if (EFI_ERROR(status)) {
    reopen();
    child->ChildState = previousState;
    return status;
  }

  status = ChildUnbind(child);
  if (EFI_ERROR(status)) {
    EFI_HANDLE handle = ChildHandle;
    gBS->InstallMultipleProtocolInterfaces(&handle, &gEfiIp4ProtocolGuid, &child->Ip4Protocol, nullptr);
    reopen();
    child->ChildState = previousState;
    return status;
  }

  ListRemove(&child->ChildListEntry);
  --service->ChildCount;
  raisedAgain.Restore();
  PoolFree(child);
  return EFI_SUCCESS;
}
