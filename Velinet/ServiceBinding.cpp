// The service binding: IPv4 children made and destroyed on a service.
#include "Velinet/ServiceBinding.h"

#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/Tpl.h"
#include "Uefi/Ip4.h"
#include "Velinet/Child.h"
#include "Velinet/ChildConfig.h"
#include "Velinet/Delivery.h"
#include "Velinet/Link.h"
#include "Velinet/Service.h"

namespace {

// The record behind an EFI_IP4_PROTOCOL that this driver installed, or nullptr for any other instance (the
// operation table tells ours apart without reading outside the interface).
IPV4_CHILD* ChildOf(EFI_IP4_PROTOCOL* ip4) {
  if (ip4 == nullptr || ip4->GetModeData != Ip4GetModeData || ip4->Configure != Ip4Configure) return nullptr;
  IPV4_CHILD* child = ContainerOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(ip4);
  return child->Signature == IPV4_CHILD::SIGNATURE ? child : nullptr;
}

}  // namespace

EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  IPV4_SERVICE_CONTEXT* service = ServiceFromBinding(This);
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
                             service->ImageHandle, child->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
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
  IPV4_SERVICE_CONTEXT* service = ServiceFromBinding(This);
  EFI_IP4_PROTOCOL* ip4 = nullptr;
  EFI_STATUS status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID**>(&ip4),
                                        service->ImageHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return EFI_UNSUPPORTED;
  IPV4_CHILD* child = ChildOf(ip4);
  if (child == nullptr || child->Owner != service) return EFI_INVALID_PARAMETER;

  TplRaise raised(TPL_CALLBACK);
  // Uninstalling the child's protocol below disconnects its users, who may destroy it again from there.
  if (child->ChildState == CHILD_DESTROYING) return EFI_SUCCESS;
  INTN previousState = child->ChildState;
  child->ChildState = CHILD_DESTROYING;

  EFI_MANAGED_NETWORK_PROTOCOL* mnp = nullptr;
  IPV4_LINK* link = child->BoundLink;
  bool arpOpened = link != nullptr;
  gBS->CloseProtocol(service->MnpChild, &gEfiManagedNetworkProtocolGuid, service->ImageHandle, ChildHandle);
  if (arpOpened) LinkChildArpClose(link, &child->LinkMembership);
  // The opens are made again if the child stays.
  auto reopen = [&] {
    gBS->OpenProtocol(service->MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID**>(&mnp),
                      service->ImageHandle, ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (arpOpened) LinkChildArpReopen(link, &child->LinkMembership);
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

  // A failed clean gives back everything all the same, the link (which may be gone) and with it the ARP open.
  EFI_STATUS unbound = ChildUnbind(child);
  if (EFI_ERROR(unbound)) {
    EFI_HANDLE handle = ChildHandle;
    status = gBS->InstallMultipleProtocolInterfaces(&handle, &gEfiIp4ProtocolGuid, &child->Ip4Protocol, nullptr);
    if (!EFI_ERROR(status) && handle == ChildHandle) {
      // The child stays, unconfigured, and a second destroy ends it.
      arpOpened = false;
      reopen();
      child->ChildState = CHILD_UNCONFIGURED;
      return unbound;
    }
    // The handle went with its last protocol: nothing can reach the child any more, so it goes too, unless a
    // transmission it could not cancel still refers to it.
    if (!EFI_ERROR(status)) {
      gBS->UninstallMultipleProtocolInterfaces(handle, &gEfiIp4ProtocolGuid, &child->Ip4Protocol, nullptr);
    }
    if (!TokenMapIsEmpty(&child->TxTokenMap)) {
      child->ChildState = CHILD_UNCONFIGURED;
      return unbound;
    }
  }

  // What the child still holds of received data goes with it; wraps its user has not recycled stay valid.
  ChildReleaseReceived(child);
  ListRemove(&child->ChildListEntry);
  --service->ChildCount;
  // Promiscuous reception that only this child wanted ends with it, as its reset would end it.
  if (service->MnpProtocol != nullptr) (void)SyncPromiscuous(service, false);
  raisedAgain.Restore();
  PoolFree(child);
  return unbound;
}
