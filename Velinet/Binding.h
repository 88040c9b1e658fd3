// The driver binding: Supported, Start and Stop.
#pragma once

#include "Uefi/DriverBinding.h"
#include "Uefi/Types.h"

// Declares the three driver binding entry points that the firmware calls to test a controller,
// start the IPv4 service on it and stop it, with Stop also accepting handles of the service's
// lower-layer children.
EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                       UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer);
