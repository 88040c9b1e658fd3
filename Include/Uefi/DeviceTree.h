// The device-tree configuration table: the flattened device tree the firmware describes the platform with.
#pragma once

#include "Uefi/Types.h"

// Its total size is the big-endian word at byte 4 of the tree's header.
inline constexpr EFI_GUID gFdtTableGuid = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
