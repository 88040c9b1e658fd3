// The bulk of the Internet checksum (Net/Checksum.cpp): the one loop of it whose best form depends on the
// processor's vector instructions.
#pragma once

#include "Uefi/Types.h"

// Bytes of one block of ArchChecksumBlocks.
inline constexpr UINTN ARCH_CHECKSUM_BLOCK = 64;

// The sum of the 32-bit halves of every 64-bit word of blocks 64-byte blocks at words, which must be
// 16-aligned, as little-endian loads give them. Unfolded: below 2^59 for any 32-bit length (each word adds
// less than 2^33).
UINT64 ArchChecksumBlocks(const VOID* words, UINTN blocks);
