// Protocol helpers over the boot services: installation watches and child/controller open checks.
#pragma once

#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"

// Creates a notify event at notifyTpl, registers it for installations of protocolGuid and signals it once
// at once (so the notify function also sees the instances already installed). registration (optional)
// receives the key for LocateHandle/LocateProtocol ByRegisterNotify. On failure nothing is left behind and
// *event is nullptr.
[[nodiscard]] EFI_STATUS ProtocolNotifyCreate(const EFI_GUID* protocolGuid, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                VOID* notifyContext, EFI_EVENT* event, VOID** registration);

// EFI_SUCCESS when childHandle holds protocolGuid opened BY_CHILD_CONTROLLER for controllerHandle (the
// child of that controller), else EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS ChildOpenedByController(EFI_HANDLE controllerHandle, EFI_HANDLE childHandle, const EFI_GUID* protocolGuid);
