// The driver-binding protocol through which the firmware's connect logic tests, starts and stops a driver on
// a controller.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// Fixes the memory layout through which firmware and a driver call each other: a driver fills in
// one record, and connect logic reaches its functions by slot. Supported is the probe, Start takes
// over a controller that the probe accepted, and Stop undoes Start. The three share the same This
// pointer and controller handle, so one record can serve many controllers.
inline constexpr EFI_GUID gEfiDriverBindingProtocolGuid = {
    0x18a031ab, 0xb443, 0x4d1a, {0xa5, 0xc0, 0x0c, 0x09, 0x26, 0x1e, 0x9f, 0x71}};

struct EFI_DRIVER_BINDING_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_SUPPORTED)(IN EFI_DRIVER_BINDING_PROTOCOL* This,
                                                         IN EFI_HANDLE ControllerHandle,
                                                         IN EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_START)(IN EFI_DRIVER_BINDING_PROTOCOL* This,
                                                     IN EFI_HANDLE ControllerHandle,
                                                     IN EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath OPTIONAL);
// A NumberOfChildren of zero asks the driver to let go of the controller itself; otherwise
// ChildHandleBuffer holds that many child handles to be destroyed first.
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_STOP)(IN EFI_DRIVER_BINDING_PROTOCOL* This,
                                                    IN EFI_HANDLE ControllerHandle, IN UINTN NumberOfChildren,
                                                    IN EFI_HANDLE* ChildHandleBuffer OPTIONAL);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Ranks competing drivers for one controller, the higher value being tried first. It ends at
  // offset 28, so four padding bytes put ImageHandle at 32.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};

static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
static_assert(__builtin_offsetof(EFI_DRIVER_BINDING_PROTOCOL, Supported) == 0);
static_assert(__builtin_offsetof(EFI_DRIVER_BINDING_PROTOCOL, Start) == 8);
static_assert(__builtin_offsetof(EFI_DRIVER_BINDING_PROTOCOL, Stop) == 16);
static_assert(__builtin_offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(__builtin_offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(__builtin_offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);
