// The service-binding skeleton the managed network, ARP and DHCP4 of one card share: a child record made
// with its protocol installed on a handle, the card opened for it BY_CHILD_CONTROLLER and the record listed
// in the service; and the reverse. A child kind names its binding, its list, its protocol with the template
// of its entry points, and what it does to a record made (before the install) and to one going (after the
// uninstall, at TPL_CALLBACK, while still listed). A record with a Destroying flag is destroyed once even
// when its uninstall stops a user that destroys it again. A service publishes its kind to the driver as
// QnetEntriesOf<kind> (Service.h's QNET_CHILD_ENTRIES): the binding's two entry points and the walk Stop uses.
#pragma once

#include "Platform/Qemu/Net/Service.h"

template <typename CHILD>
struct QNET_CHILD_KIND {
  EFI_SERVICE_BINDING_PROTOCOL QNET_SERVICE::*Binding;
  CHILD* QNET_SERVICE::*Children;
  const EFI_GUID* Guid;
  const decltype(CHILD::Protocol)* Template;
  void (*Made)(CHILD* child);   // may be nullptr
  void (*Going)(CHILD* child);  // may be nullptr
};

template <typename CHILD>
CHILD* QnetChildOfHandle(const QNET_CHILD_KIND<CHILD>& kind, QNET_SERVICE* service, EFI_HANDLE handle) {
  for (CHILD* child = service->*kind.Children; child != nullptr; child = child->Next) {
    if (child->Handle == handle) return child;
  }
  return nullptr;
}

// The index-th listed child's handle, nullptr past the last; a record on its way out is not counted (its
// destroy is under way).
template <typename CHILD>
EFI_HANDLE QnetChildHandleAt(const QNET_CHILD_KIND<CHILD>& kind, QNET_SERVICE* service, UINT32 index) {
  for (CHILD* child = service->*kind.Children; child != nullptr; child = child->Next) {
    if constexpr (requires(CHILD* record) { record->Destroying; }) {
      if (child->Destroying) continue;
    }
    if (index-- == 0) return child->Handle;
  }
  return nullptr;
}

template <typename CHILD>
EFI_STATUS QnetCreateChild(const QNET_CHILD_KIND<CHILD>& kind, EFI_SERVICE_BINDING_PROTOCOL* This,
                           EFI_HANDLE* ChildHandle) {
  QNET_SERVICE* service = QnetRecordOf<QNET_SERVICE>(This, kind.Binding);
  if (service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto* child = QnetAllocZero<CHILD>();
  if (child == nullptr) return EFI_OUT_OF_RESOURCES;
  child->Signature = CHILD::SIGNATURE;
  child->Service = service;
  if (kind.Made != nullptr) kind.Made(child);
  QnetAssign(child->Protocol, *kind.Template);
  EFI_HANDLE handle = *ChildHandle;
  EFI_STATUS status =
      gQemuBootServices->InstallProtocolInterface(&handle, kind.Guid, EFI_NATIVE_INTERFACE, &child->Protocol);
  if (EFI_ERROR(status)) {
    QnetFree(child);
    return status;
  }
  VOID* snp = nullptr;
  status = gQemuBootServices->OpenProtocol(service->Controller, &gEfiSimpleNetworkProtocolGuid, &snp,
                                           service->DriverHandle, handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) {
    gQemuBootServices->UninstallProtocolInterface(handle, kind.Guid, &child->Protocol);
    QnetFree(child);
    return status;
  }
  child->Handle = handle;
  {
    QnetTpl raised(TPL_CALLBACK);
    child->Next = service->*kind.Children;
    service->*kind.Children = child;
  }
  *ChildHandle = handle;
  return EFI_SUCCESS;
}

template <typename CHILD>
EFI_STATUS QnetDestroyChild(const QNET_CHILD_KIND<CHILD>& kind, EFI_SERVICE_BINDING_PROTOCOL* This,
                            EFI_HANDLE ChildHandle) {
  constexpr bool once = requires(CHILD* record) { record->Destroying; };
  QNET_SERVICE* service = QnetRecordOf<QNET_SERVICE>(This, kind.Binding);
  if (service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  CHILD* child = QnetChildOfHandle(kind, service, ChildHandle);
  if (child == nullptr) return EFI_UNSUPPORTED;
  if constexpr (once) {
    // Uninstalling disconnects the child's users, whose Stop may destroy this same child again.
    if (child->Destroying) return EFI_SUCCESS;
    child->Destroying = TRUE;
  }
  gQemuBootServices->CloseProtocol(service->Controller, &gEfiSimpleNetworkProtocolGuid, service->DriverHandle,
                                   ChildHandle);
  // The uninstall stops the drivers that opened the child; one that refuses keeps it.
  EFI_STATUS status = gQemuBootServices->UninstallProtocolInterface(ChildHandle, kind.Guid, &child->Protocol);
  if (EFI_ERROR(status)) {
    VOID* snp = nullptr;
    (void)gQemuBootServices->OpenProtocol(service->Controller, &gEfiSimpleNetworkProtocolGuid, &snp,
                                          service->DriverHandle, ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if constexpr (once) child->Destroying = FALSE;
    return status;
  }
  QnetTpl raised(TPL_CALLBACK);
  if (kind.Going != nullptr) kind.Going(child);
  for (CHILD** link = &(service->*kind.Children); *link != nullptr; link = &(*link)->Next) {
    if (*link == child) {
      *link = child->Next;
      break;
    }
  }
  child->Signature = 0;
  QnetFree(child);
  return EFI_SUCCESS;
}

// A kind's entry points, as the driver fills a service binding and walks the children when it stops.
template <const auto& KIND>
EFI_STATUS EFIAPI QnetCreateChildEntry(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  return QnetCreateChild(KIND, This, ChildHandle);
}
template <const auto& KIND>
EFI_STATUS EFIAPI QnetDestroyChildEntry(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  return QnetDestroyChild(KIND, This, ChildHandle);
}
template <const auto& KIND>
EFI_HANDLE QnetChildHandleAtEntry(QNET_SERVICE* service, UINT32 index) {
  return QnetChildHandleAt(KIND, service, index);
}
template <const auto& KIND>
constexpr QNET_CHILD_ENTRIES QnetEntriesOf = {{QnetCreateChildEntry<KIND>, QnetDestroyChildEntry<KIND>},
                                              QnetChildHandleAtEntry<KIND>};
