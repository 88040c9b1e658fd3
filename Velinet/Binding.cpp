// The driver binding: which controllers the driver takes (Supported), the service it builds on each (Start)
// and the two phases of taking it down again (Stop).
#include "Velinet/Binding.h"

#include "Net/Controller.h"
#include "Net/NetList.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Uefi/Arp.h"
#include "Uefi/Dhcp4.h"
#include "Uefi/Ip4.h"
#include "Uefi/Ip4Config2.h"
#include "Velinet/AddressPolicy.h"
#include "Velinet/Child.h"
#include "Velinet/Input.h"
#include "Velinet/Link.h"
#include "Velinet/Names.h"
#include "Velinet/Service.h"
#include "Velinet/Settings.h"

namespace {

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

}  // namespace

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
  ScopeExit uninstall([&] { UninstallServiceProtocols(service); });

  status = LinkStartReceive(service->PrimaryLink, nullptr, OnLinkFrameReceived, service);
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
