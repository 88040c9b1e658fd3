// The parking place of the secondary cores: position-independent AArch64 code that each secondary core
// runs from the moment the kernel starts until the kernel writes an entry address into its mailbox.
#pragma once

#include "Uefi/Types.h"

inline constexpr UINTN SecondaryCoreParkingCodeSize = 0x50;
// The 8-byte literal of the copy: the address of mailbox 0.
inline constexpr UINTN SecondaryCoreParkingLiteralOffset = 0x48;
// Mailboxes are indexed by affinity levels 1 and 0 as MPIDR_EL1 holds them (bits 15:8 and 7:0), so every
// core of clusters 0-255 and cores 0-255 has a mailbox of its own.
inline constexpr UINT32 SecondaryCoreMaximumAffinity = 0xFF;

// The 80 bytes to copy (instruction words, little-endian, as the processor reads them).
extern const UINT32 SecondaryCoreParkingCode[SecondaryCoreParkingCodeSize / 4];

// The mailbox index of the core at (cluster, core): what the parking code computes from MPIDR_EL1 on that
// core, (MPIDR_EL1 & 0xFFFF). Both affinities must be at most SecondaryCoreMaximumAffinity.
constexpr UINT64 SecondaryCoreMailboxIndex(UINT32 cluster, UINT32 core) {
  return (static_cast<UINT64>(cluster) << 8) | core;
}
