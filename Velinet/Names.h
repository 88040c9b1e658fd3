// The driver's and its controllers' names: the component-name protocols (ISO 639-2 and RFC 4646 forms,
// sharing one pair of functions), the driver's name and the name of each IPv4 child, which shows its
// station address.
#pragma once

#include "Uefi/ComponentName.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

// The two protocols (built, not published: the build settings keep them off the image handle).
EFI_COMPONENT_NAME_PROTOCOL* Ip4ComponentName();
EFI_COMPONENT_NAME2_PROTOCOL* Ip4ComponentName2();

EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language,
                                                CHAR16** DriverName);
EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                                    EFI_HANDLE ChildHandle, CHAR8* Language,
                                                    CHAR16** ControllerName);
// Rebuilds the controller-name table with the name of the child behind ip4, in both language forms.
[[nodiscard]] EFI_STATUS UpdateControllerName(EFI_IP4_PROTOCOL* ip4);
// Frees the controller-name table when one was built (the driver's Stop).
void ControllerNameTableRelease();
