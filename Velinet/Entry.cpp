// The image: its entry (library start-up, the IPsec watch, the driver binding) and its unload.
#include "Velinet/Entry.h"

#include "Net/Deferred.h"
#include "Net/DriverUnload.h"
#include "Support/Debug.h"
#include "Support/Hii.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Uefi/LoadedImage.h"
#include "Velinet/Binding.h"
#include "Velinet/Ipsec.h"
#include "Velinet/Settings.h"

namespace {

constinit EFI_DRIVER_BINDING_PROTOCOL mDriverBinding = {
    Ip4DriverBindingSupported, Ip4DriverBindingStart, Ip4DriverBindingStop, DriverBindingVersion, nullptr, nullptr};

}  // namespace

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

  status = IpsecWatchStart();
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
  IpsecWatchStop();
  (void)PoolReleaseKept();
  return EFI_SUCCESS;
}
