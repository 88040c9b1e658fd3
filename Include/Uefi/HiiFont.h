// The HII font protocol: located when the firmware has one (an optional HII service); its operations are not
// called by this code base, so only its GUID and name are declared.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiHiiFontProtocolGuid = {
    0xe9ca4775, 0x8657, 0x47fc, {0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24}};

struct EFI_HII_FONT_PROTOCOL;
