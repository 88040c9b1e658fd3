// The driver binding: which controllers the driver takes (Supported), the service it builds on each (Start:
// the service record's creation, with its managed-network child, tick, IGMP, Config2 and primary link) and
// the two phases of taking it down again (Stop, and the record's clean-up).
#include "Velinet/Binding.h"

#include "Net/Controller.h"
#include "Net/NetList.h"
#include "Net/Random.h"
#include "Net/ServiceChild.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/Tpl.h"
#include "Uefi/Arp.h"
#include "Uefi/Dhcp4.h"
#include "Uefi/Ip4.h"
#include "Uefi/Ip4Config2.h"
#include "Velinet/AddressPolicy.h"
#include "Velinet/Child.h"
#include "Velinet/ChildConfig.h"
#include "Velinet/Config2.h"
#include "Velinet/Form/Form.h"
#include "Velinet/Igmp.h"
#include "Velinet/Input.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Link.h"
#include "Velinet/Names.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"
#include "Velinet/ServiceBinding.h"
#include "Velinet/Settings.h"
#include "Velinet/Tick.h"

namespace {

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

// Gives back everything of the service record but the record itself (it cannot fail).
// Takes the service's parts down. It fails, having taken nothing down, only when the form cannot be: the
// record must then stay.
EFI_STATUS ServiceClean(IPV4_SERVICE_CONTEXT* service);

[[nodiscard]] EFI_STATUS ServiceCreate(EFI_HANDLE controller, EFI_HANDLE image, IPV4_SERVICE_CONTEXT** out) {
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
  service->ReceiveFrame = OnLinkFrameReceived;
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
  UINT32 size = service->LinkMode.MaxPacketSize - Ip4MinHeaderLength;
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

[[nodiscard]] EFI_STATUS InstallServiceProtocols(IPV4_SERVICE_CONTEXT* service) {
  EFI_HANDLE controller = service->ControllerHandle;
  return gBS->InstallMultipleProtocolInterfaces(&controller, &gEfiIp4ServiceBindingProtocolGuid,
                                                &service->ServiceBindingProtocol, &gEfiIp4Config2ProtocolGuid,
                                                &service->Config2.Config2Protocol, nullptr);
}

[[nodiscard]] EFI_STATUS UninstallServiceProtocols(IPV4_SERVICE_CONTEXT* service) {
  return gBS->UninstallMultipleProtocolInterfaces(service->ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                                  &service->ServiceBindingProtocol, &gEfiIp4Config2ProtocolGuid,
                                                  &service->Config2.Config2Protocol, nullptr);
}

// Lives on Stop's stack for one walk of the child list; the handle buffer is borrowed from Stop's
// caller.
struct DESTROY_LISTED_CONTEXT {
  EFI_SERVICE_BINDING_PROTOCOL* ServiceBinding;
  UINTN NumberOfChildren;
  EFI_HANDLE* ChildHandleBuffer;
};

// A child whose handle is not in the buffer is passed over with success, so that being unlisted
// does not count as a failure. A listed one goes through the service binding's own DestroyChild,
// the entry its users call.
EFI_STATUS DestroyListedChild(LIST_LINK* entry, VOID* context) {
  auto* listed = static_cast<DESTROY_LISTED_CONTEXT*>(context);
  IPV4_CHILD* child = RecordOf<IPV4_CHILD, &IPV4_CHILD::ChildListEntry>(entry);
  if (!NetHandleInBuffer(child->ChildHandle, listed->NumberOfChildren, listed->ChildHandleBuffer)) return EFI_SUCCESS;
  return listed->ServiceBinding->DestroyChild(listed->ServiceBinding, child->ChildHandle);
}

}  // namespace

// Both service bindings must be present on the controller. The opens only test for presence, so
// nothing has to be closed afterwards, and the first one that fails gives the result.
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
    // A form that cannot be taken down still points into the record, which then stays.
    if (!EFI_ERROR(ServiceClean(service))) PoolFree(service);
  });

  status = InstallServiceProtocols(service);
  if (EFI_ERROR(status)) return status;
  ScopeExit uninstall([&] { (void)UninstallServiceProtocols(service); });

  status = PrimaryLinkStartReceive(service);
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
  status = gBS->SetTimer(service->TickTimer, TimerPeriodic, ServiceTickPeriod);
  if (EFI_ERROR(status)) return status;

  DatagramIdReseed();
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
  IPV4_SERVICE_CONTEXT* service = ServiceFromBinding(serviceBinding);

  if (dhcp4Child) {
    return Dhcp4DriverStopped(&service->Config2);
  }

  // The first phase: the children the firmware names are destroyed.
  if (NumberOfChildren != 0) {
    DESTROY_LISTED_CONTEXT context = {&service->ServiceBindingProtocol, NumberOfChildren, ChildHandleBuffer};
    return NetDestroyList(&service->ChildList, DestroyListedChild, &context, nullptr);
  }

  if (service->PrimaryLink != nullptr && ControllerHandle == service->PrimaryLink->ArpChild) {
    // A replacement of the primary link is a change of the address configuration like any other. It ends
    // before the TPL drops, so the notify functions that became due meanwhile find it over.
    TplRaise raised(TPL_CALLBACK);
    CONFIGURATION_CHANGE change(service);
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
  // The small blocks the service's frames came from go back to the firmware with it.
  (void)PoolReleaseKept();
  return EFI_SUCCESS;
}
