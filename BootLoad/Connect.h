// Connecting the drivers along a device path, short-form paths and connecting every controller.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// Connects the drivers along *devicePath and finds the handle of its deepest node. *handle receives it,
// remainingPath (may be nullptr) the nodes after that node. A path whose first node is a short form (USB
// class or WWID, hard drive) that cannot be connected as it stands is expanded once to the full path of the
// device it names; *devicePath then receives the expanded path, a pool path the caller frees. A path no
// handle matches gives EFI_NOT_FOUND, except one that begins with a memory-mapped node (no driver serves
// those): that succeeds with *handle nullptr and the whole path remaining. A failed connect of a device
// that was found is not an error: the loaders decide from what the handle carries.
[[nodiscard]] EFI_STATUS ConnectAlongPath(EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_HANDLE* handle,
                                          EFI_DEVICE_PATH_PROTOCOL** remainingPath);

// Whether any node of the (valid) path is of a short-form kind.
bool HasShortFormNode(const EFI_DEVICE_PATH_PROTOCOL* devicePath);
// Whether node is of a short-form kind (and long enough to be read as one).
bool IsShortFormNode(const EFI_DEVICE_PATH_PROTOCOL* node);

// Expands the first short-form node of devicePath: *handle receives the device it names and *newPath that
// device's path followed by the nodes after the short-form node (a pool path the caller frees). When no
// device matches, every controller is connected and the search runs once more. No short-form node, or no
// matching device, gives EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS ResolveShortFormPath(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE* handle,
                                              EFI_DEVICE_PATH_PROTOCOL** newPath);

// Connects every controller recursively and runs the DXE dispatcher, round after round until getting the
// handles or the dispatcher fails (at most MaximumConnectEverythingRounds rounds). Always EFI_SUCCESS.
EFI_STATUS ConnectEverything();

// The DXE services' Dispatch, or EFI_NOT_FOUND when the firmware has no DXE services table (U-Boot).
[[nodiscard]] EFI_STATUS DxeDispatch();
