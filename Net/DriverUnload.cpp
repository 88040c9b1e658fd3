// The default unload of a driver-model driver.
#include "Net/DriverUnload.h"

#include "Support/Library.h"
#include "Support/Memory.h"
#include "Uefi/ComponentName.h"
#include "Uefi/DriverBinding.h"
#include "Uefi/SystemTable.h"

namespace {

// The firmware picks the instance to remove by handle, GUID and interface pointer together, so the
// pointer is looked up first.
void UninstallIfPresent(EFI_HANDLE handle, const EFI_GUID* protocolGuid) {
  VOID* interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, protocolGuid, &interface))) return;
  gBS->UninstallProtocolInterface(handle, protocolGuid, interface);
}

}  // namespace

EFI_STATUS NetDriverUnload(EFI_HANDLE image) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  const EFI_STATUS status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;

  for (UINTN index = 0; index < count; ++index) {
    EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
    // Only bindings whose ImageHandle is this image are touched; every other handle in the
    // snapshot is passed over.
    if (EFI_ERROR(gBS->HandleProtocol(handles[index], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID**>(&binding))) ||
        binding == nullptr || binding->ImageHandle != image) {
      continue;
    }
    // Handles that an earlier disconnect destroyed are refused by the firmware; results do not matter.
    for (UINTN controller = 0; controller < count; ++controller) {
      // The null child handle asks for the controller to be stopped together with all its
      // children.
      gBS->DisconnectController(handles[controller], binding->DriverBindingHandle, nullptr);
    }
    // The binding must outlast the disconnects above, because DisconnectController reaches the
    // driver's Stop through it.
    gBS->UninstallProtocolInterface(handles[index], &gEfiDriverBindingProtocolGuid, binding);
    UninstallIfPresent(handles[index], &gEfiComponentNameProtocolGuid);
    UninstallIfPresent(handles[index], &gEfiComponentName2ProtocolGuid);
  }
  PoolFree(handles);
  return EFI_SUCCESS;
}
