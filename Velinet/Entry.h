// The image: its entry and unload.
#pragma once

#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"

extern "C" EFI_STATUS EFIAPI VelinetEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
EFI_STATUS EFIAPI VelinetUnload(EFI_HANDLE imageHandle);
