// Device path text: a device path in the text form of the UEFI specification.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// A pool string the caller frees, or nullptr for a null path or when memory runs out. The path must be valid
// (checked by its producer, or with IsDevicePathValid for paths from outside); the walk still stops at a node
// shorter than its header. displayOnly leaves out what a display does not need; allowShortcuts gives the
// short forms of the nodes that have one (VenPcAnsi(), UartFlowCtrl(...), AcpiEx(...) and others).
CHAR16* DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* path, bool displayOnly, bool allowShortcuts);
