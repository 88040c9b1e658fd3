// The default unload of a UEFI driver-model driver: disconnect what its bindings manage and take its
// protocols away.
#pragma once

#include "Uefi/Types.h"

// For every driver binding that image installed: disconnects every handle from the binding's driver, then
// uninstalls the binding and the component-name protocols beside it. EFI_SUCCESS unless the handles
// cannot be listed.
[[nodiscard]] EFI_STATUS NetDriverUnload(EFI_HANDLE image);
