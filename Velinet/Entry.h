// The image: its entry and unload, and the module-wide state they keep.
#pragma once

#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"

extern "C" EFI_STATUS EFIAPI VelinetEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
EFI_STATUS EFIAPI VelinetUnload(EFI_HANDLE imageHandle);
// The handle the binding is installed on: the agent of the opens made for children.
EFI_HANDLE DriverBindingHandle();
