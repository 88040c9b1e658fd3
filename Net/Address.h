// IPv4 address classification on host-order addresses: classes, mask lengths and unicast tests.
#pragma once

#include "Uefi/Types.h"

// The classes NetIpClass returns.
inline constexpr INTN IP4_ADDR_CLASSA = 1;
inline constexpr INTN IP4_ADDR_CLASSB = 2;
inline constexpr INTN IP4_ADDR_CLASSC = 3;
inline constexpr INTN IP4_ADDR_CLASSD = 4;
inline constexpr INTN IP4_ADDR_CLASSE = 5;

// Entry n has the n most significant bits set (host order).
inline constexpr UINT32 MaskTable[33] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000,
    0xFC000000, 0xFE000000, 0xFF000000, 0xFF800000, 0xFFC00000, 0xFFE00000,
    0xFFF00000, 0xFFF80000, 0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000,
    0xFFFFC000, 0xFFFFE000, 0xFFFFF000, 0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00,
    0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0, 0xFFFFFFE0, 0xFFFFFFF0, 0xFFFFFFF8,
    0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF,
};

static_assert(MaskTable[0] == 0 && MaskTable[1] == 0x80000000 && MaskTable[8] == 0xFF000000 &&
              MaskTable[24] == 0xFFFFFF00 && MaskTable[31] == 0xFFFFFFFE && MaskTable[32] == 0xFFFFFFFF);

// The class of a host-order address, by its first octet.
INTN NetIpClass(UINT32 address);
// The number of leading one bits of a contiguous mask, 33 for a mask that is not contiguous.
INTN NetMaskLength(UINT32 mask);
// Whether address is a unicast address in the subnet of mask (0: the address's natural mask): not 0, not
// class D or E, and neither all-zero nor all-one host bits.
bool NetIsUnicast(UINT32 address, UINT32 mask);
