// Children of network services through their service bindings.
#include "Net/ServiceChild.h"

#include "Support/Library.h"
#include "Uefi/ServiceBinding.h"
#include "Uefi/SystemTable.h"

namespace {

// Opens with GET_PROTOCOL, which under UEFI puts no exclusive claim on the controller and needs no
// CloseProtocol, so neither caller has a clean-up step. The GUID is tested before *serviceBinding
// is written, so a null GUID leaves the output as it was.
[[nodiscard]] EFI_STATUS OpenServiceBinding(EFI_HANDLE controller, EFI_HANDLE image, const EFI_GUID* serviceBindingGuid,
                              EFI_SERVICE_BINDING_PROTOCOL** serviceBinding) {
  if (serviceBindingGuid == nullptr) return EFI_INVALID_PARAMETER;
  *serviceBinding = nullptr;
  return gBS->OpenProtocol(controller, serviceBindingGuid, reinterpret_cast<VOID**>(serviceBinding), image,
                           controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

}  // namespace

EFI_STATUS NetCreateChild(EFI_HANDLE controller, EFI_HANDLE image, const EFI_GUID* serviceBindingGuid,
                          EFI_HANDLE* childHandle) {
  if (childHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SERVICE_BINDING_PROTOCOL* serviceBinding = nullptr;
  const EFI_STATUS status = OpenServiceBinding(controller, image, serviceBindingGuid, &serviceBinding);
  if (EFI_ERROR(status)) return status;
  // The value already in *childHandle is input as well: the caller sets it to nullptr for a new
  // handle, or to an existing handle that is to receive the child's protocols.
  return serviceBinding->CreateChild(serviceBinding, childHandle);
}

EFI_STATUS NetDestroyChild(EFI_HANDLE controller, EFI_HANDLE image, const EFI_GUID* serviceBindingGuid,
                           EFI_HANDLE childHandle) {
  EFI_SERVICE_BINDING_PROTOCOL* serviceBinding = nullptr;
  // Nothing is kept from NetCreateChild, so the binding is looked up again; pass the same
  // controller and GUID that made the child.
  const EFI_STATUS status = OpenServiceBinding(controller, image, serviceBindingGuid, &serviceBinding);
  if (EFI_ERROR(status)) return status;
  return serviceBinding->DestroyChild(serviceBinding, childHandle);
}
