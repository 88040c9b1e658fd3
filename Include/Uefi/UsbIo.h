// EFI_USB_IO_PROTOCOL: the protocol on every USB interface handle. Kernboot only finds its handles (for
// the USB short-form paths) and reads their device paths; it never calls the slots, which keep their
// places as plain pointers.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiUsbIoProtocolGuid = {
    0x2b2f68d6, 0x0cd2, 0x44cf, {0x8e, 0x8b, 0xbb, 0xa2, 0x0b, 0x1b, 0x5b, 0x75}};

typedef VOID* EFI_USB_IO_UNUSED_SLOT;

typedef struct {
  EFI_USB_IO_UNUSED_SLOT UsbControlTransfer;
  EFI_USB_IO_UNUSED_SLOT UsbBulkTransfer;
  EFI_USB_IO_UNUSED_SLOT UsbAsyncInterruptTransfer;
  EFI_USB_IO_UNUSED_SLOT UsbSyncInterruptTransfer;
  EFI_USB_IO_UNUSED_SLOT UsbIsochronousTransfer;
  EFI_USB_IO_UNUSED_SLOT UsbAsyncIsochronousTransfer;
  EFI_USB_IO_UNUSED_SLOT UsbGetDeviceDescriptor;
  EFI_USB_IO_UNUSED_SLOT UsbGetConfigDescriptor;
  EFI_USB_IO_UNUSED_SLOT UsbGetInterfaceDescriptor;
  EFI_USB_IO_UNUSED_SLOT UsbGetEndpointDescriptor;
  EFI_USB_IO_UNUSED_SLOT UsbGetStringDescriptor;
  EFI_USB_IO_UNUSED_SLOT UsbGetSupportedLanguages;
  EFI_USB_IO_UNUSED_SLOT UsbPortReset;
} EFI_USB_IO_PROTOCOL;

static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 104);
static_assert(__builtin_offsetof(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor) == 48);
static_assert(__builtin_offsetof(EFI_USB_IO_PROTOCOL, UsbPortReset) == 96);
