// The members of ServiceWithChildren. Included only by the source of a service, which instantiates its base
// explicitly: template class ServiceWithChildren<SERVICE, CHILD, PROTOCOL>;
#pragma once

#include "Platform/Host/Net/ServiceChildren.h"

namespace host {

// Keeps the child instances of a network service and publishes each one as a protocol on a handle,
// following UEFI's service binding pattern. Callers come in through two static entries, which turn
// the binding's address back into its service and go on to CreateChild or DestroyChild. SERVICE
// supplies the steps that differ, such as MakeChild, EndChild and InUse, reached through Self().
// The list children_ owns the records, while ProtocolOwners leads from a published address back to
// its service, so an address has to leave that map before its record is freed.
template <typename SERVICE, typename CHILD, typename PROTOCOL>
ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::ServiceWithChildren(Platform& platform, const EFI_GUID& protocolGuid,
                                                                   const char* name)
    : platform_(platform), protocolGuid_(protocolGuid), createName_(std::string(name) + "ServiceBinding.CreateChild"),
      destroyName_(std::string(name) + "ServiceBinding.DestroyChild") {
  binding_.CreateChild = &CreateChildEntry;
  binding_.DestroyChild = &DestroyChildEntry;
  // The static entries receive only the binding's address, so it has to be in this map before a
  // caller can reach them.
  ProtocolOwners<EFI_SERVICE_BINDING_PROTOCOL, SERVICE>::Add(&binding_, Self(), platform_);
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::~ServiceWithChildren() {
  // When a base destructor runs, the derived part of the object is already gone, so the children
  // are dropped without calling a SERVICE hook. Protocols are uninstalled by DestroyChild, not
  // here.
  ForgetChildren();
  ProtocolOwners<EFI_SERVICE_BINDING_PROTOCOL, SERVICE>::Remove(&binding_);
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
EFI_STATUS ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::CreateChild(EFI_HANDLE* childHandle) {
  if (childHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto child = std::make_unique<CHILD>();
  // Set before MakeChild, so the hook already gets a child that knows its service.
  child->Service = Self();
  EFI_STATUS status = Self()->MakeChild(child.get());
  if (EFI_ERROR(status)) return status;
  // A null *childHandle gets a new handle and an existing one gains the protocol, so the handle to
  // remember is known only after this call.
  status = platform_.Protocols().InstallProtocolInterface(childHandle, &protocolGuid_, EFI_NATIVE_INTERFACE,
                                                          &child->Protocol);
  if (EFI_ERROR(status)) {
    // MakeChild succeeded, so its work is undone here; the record itself goes with the unique_ptr.
    Self()->UnmakeChild(child.get());
    return status;
  }
  child->Handle = *childHandle;
  ProtocolOwners<PROTOCOL, SERVICE>::Add(&child->Protocol, Self(), platform_, child.get());
  // Moving the unique_ptr leaves the CHILD at its address, so the protocol pointer published above
  // stays valid.
  children_.push_back(std::move(child));
  ++childrenChanges_;
  return EFI_SUCCESS;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
EFI_STATUS ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::DestroyChild(EFI_HANDLE childHandle) {
  if (childHandle == nullptr) return EFI_INVALID_PARAMETER;
  CHILD* child = FindByHandle(childHandle);
  if (child == nullptr) return Self()->NotOurChild(childHandle);
  // Uninstalling disconnects the child's users, whose Stop may destroy this same child again: that call
  // finds it already on its way out and succeeds without doing anything.
  if (child->Destroying) return EFI_SUCCESS;
  child->Destroying = true;
  EFI_STATUS status = platform_.Protocols().UninstallProtocolInterface(childHandle, &protocolGuid_, &child->Protocol);
  if (EFI_ERROR(status)) {
    // The attempt is over, so the mark is cleared; left set, it would make later calls report
    // success without doing anything.
    child->Destroying = false;
    return status;
  }
  Self()->EndChild(child);
  // A child still in use keeps its record, marked Released: handle lookups no longer find it,
  // while pointers to it stay good until ReleaseChild is called.
  if (Self()->InUse(child)) {
    child->Released = true;
    return EFI_SUCCESS;
  }
  ReleaseChild(child);
  return EFI_SUCCESS;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
void ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::ReleaseChild(CHILD* child) {
  // The map entry goes first, as its key is an address inside the record that the next line frees.
  // The caller's pointer dangles after that.
  ProtocolOwners<PROTOCOL, SERVICE>::Remove(&child->Protocol);
  children_.remove_if([child](const std::unique_ptr<CHILD>& entry) { return entry.get() == child; });
  ++childrenChanges_;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
bool ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::DestroyAllChildren() {
  bool all = true;
  // Walks a copy of the handles, since DestroyChild takes entries out of children_ and a nested
  // call may remove others. The lookup skips those already gone, and one failure does not stop the
  // rest.
  for (EFI_HANDLE handle : ChildHandles()) {
    if (FindByHandle(handle) != nullptr && EFI_ERROR(DestroyChild(handle))) all = false;
  }
  return all;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
std::vector<EFI_HANDLE> ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::ChildHandles() const {
  std::vector<EFI_HANDLE> handles;
  for (const auto& child : children_) {
    if (!child->Released) handles.push_back(child->Handle);
  }
  return handles;
}

// Chooses the error for a handle that FindByHandle missed: invalid when the handle does carry this
// protocol, unsupported when it does not.
template <typename SERVICE, typename CHILD, typename PROTOCOL>
EFI_STATUS ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::NotOurChild(EFI_HANDLE childHandle) {
  // Another service's child, or no child of this protocol at all.
  return platform_.Protocols().Interface(childHandle, protocolGuid_) != nullptr ? EFI_INVALID_PARAMETER
                                                                               : EFI_UNSUPPORTED;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
CHILD* ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::EnterChild(const PROTOCOL* protocol, const char* service) {
  // A child's protocol is published with its record from CreateChild until its record is freed.
  return static_cast<CHILD*>(ProtocolOwners<PROTOCOL, SERVICE>::EnterRecord(protocol, service));
}

// Matches by address and, unlike FindByHandle, still returns a Released child.
template <typename SERVICE, typename CHILD, typename PROTOCOL>
CHILD* ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::Find(const PROTOCOL* protocol) const {
  for (const auto& child : children_) {
    if (&child->Protocol == protocol) return child.get();
  }
  return nullptr;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
CHILD* ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::FindByHandle(EFI_HANDLE handle) const {
  for (const auto& child : children_) {
    // Released records are skipped because their handle may since carry a new child: CreateChild
    // accepts an existing handle.
    if (child->Handle == handle && !child->Released) return child.get();
  }
  return nullptr;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
EFI_STATUS ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::InstallBinding(EFI_HANDLE handle,
                                                                        const EFI_GUID& bindingGuid) {
  if (installed_) return EFI_ALREADY_STARTED;
  EFI_STATUS status =
      platform_.Protocols().InstallProtocolInterface(&handle, &bindingGuid, EFI_NATIVE_INTERFACE, &binding_);
  if (!EFI_ERROR(status)) installed_ = true;
  return status;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
EFI_STATUS ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::UninstallBinding(EFI_HANDLE handle,
                                                                          const EFI_GUID& bindingGuid) {
  if (!installed_) return EFI_SUCCESS;
  for (EFI_HANDLE child : ChildHandles()) {
    // The first child that cannot be destroyed ends the attempt. The binding then stays installed,
    // but children destroyed before it are not brought back.
    if (FindByHandle(child) != nullptr && EFI_ERROR(DestroyChild(child))) return EFI_ACCESS_DENIED;
  }
  EFI_STATUS status = platform_.Protocols().UninstallProtocolInterface(handle, &bindingGuid, &binding_);
  // After a failure installed_ stays true, so the call can be repeated.
  if (!EFI_ERROR(status)) installed_ = false;
  return status;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
void ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::ForgetChildren() {
  for (auto& child : children_) ProtocolOwners<PROTOCOL, SERVICE>::Remove(&child->Protocol);
  children_.clear();
  ++childrenChanges_;
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
EFI_STATUS EFIAPI ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::CreateChildEntry(EFI_SERVICE_BINDING_PROTOCOL* This,
                                                                                 EFI_HANDLE* ChildHandle) {
  SERVICE* service = ProtocolOwners<EFI_SERVICE_BINDING_PROTOCOL, SERVICE>::Find(This);
  if (service == nullptr || !service->platform_.EnterBootService(service->createName_.c_str(), TPL_CALLBACK)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS refused = EFI_SUCCESS;
  // Refuse can turn a creation down with a status of its own. DestroyChildEntry has no such step,
  // so existing children can still be destroyed.
  if (service->Refuse(&refused)) return refused;
  return service->CreateChild(ChildHandle);
}

template <typename SERVICE, typename CHILD, typename PROTOCOL>
EFI_STATUS EFIAPI ServiceWithChildren<SERVICE, CHILD, PROTOCOL>::DestroyChildEntry(EFI_SERVICE_BINDING_PROTOCOL* This,
                                                                                  EFI_HANDLE ChildHandle) {
  SERVICE* service = ProtocolOwners<EFI_SERVICE_BINDING_PROTOCOL, SERVICE>::Find(This);
  if (service == nullptr || !service->platform_.EnterBootService(service->destroyName_.c_str(), TPL_CALLBACK)) {
    return EFI_INVALID_PARAMETER;
  }
  return service->DestroyChild(ChildHandle);
}

}  // namespace host
