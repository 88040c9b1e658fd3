// The network controller behind a handle: finding it from a child, and reading its MAC address, its VLAN
// identifier and the text form of both.
#pragma once

#include "Uefi/Types.h"

// The controller of the first BY_DRIVER opener of protocolGuid on handle, or nullptr.
EFI_HANDLE NetFindControllerHandle(EFI_HANDLE handle, const EFI_GUID* protocolGuid);
// Whether handle is one of the count handles of buffer (false for count 0 or no buffer).
bool NetHandleInBuffer(EFI_HANDLE handle, UINTN count, const EFI_HANDLE* buffer);
// The controller's current MAC address and its length, from the simple network on the controller (or on
// the device its path leads to), else from a temporary managed-network child.
[[nodiscard]] EFI_STATUS NetGetMacAddress(EFI_HANDLE controller, EFI_MAC_ADDRESS* macAddress, UINTN* addressSize);
// A pool string of the MAC address in upper-case hexadecimal, followed by a backslash and the VLAN
// identifier in four hexadecimal digits when the controller has one. The caller frees it.
[[nodiscard]] EFI_STATUS NetGetMacText(EFI_HANDLE controller, EFI_HANDLE image, CHAR16** macText);
// The VLAN identifier of the first VLAN node of the controller's device path, 0 when it has none.
UINT16 NetGetVlanId(EFI_HANDLE controller);
