// The HII image protocol: located when the firmware has one (an optional HII service); its operations are
// not called by this code base, so only its GUID and name are declared.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiHiiImageProtocolGuid = {
    0x31a6406a, 0x6bdf, 0x4e46, {0xb2, 0xa2, 0xeb, 0xaa, 0x89, 0xc4, 0x09, 0x20}};

struct EFI_HII_IMAGE_PROTOCOL;
