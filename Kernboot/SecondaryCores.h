// The secondary cores' parking before the jump: the platform's multi-processor core table and the spin
// table built from it.
#pragma once

#include "Uefi/Types.h"

// The platform's multi-processor core table (configuration table). Only CoreCount and Cores are read; the
// platform firmware that builds it owns the rest.
inline constexpr EFI_GUID gMpCoreTableGuid = {
    0xa4ee0728, 0xe5d7, 0x4ac5, {0xb2, 0x1e, 0x65, 0x8e, 0xd8, 0x57, 0xe8, 0x34}};

struct MP_CORE_ENTRY {
  UINT32 Cluster;           // MPIDR affinity level 1
  UINT32 Core;              // MPIDR affinity level 0
  UINT64 ReleaseMailbox;    // where the core waits for its entry address
  UINT64 Unused[3];
};
static_assert(sizeof(MP_CORE_ENTRY) == 40);
static_assert(__builtin_offsetof(MP_CORE_ENTRY, Core) == 4);
static_assert(__builtin_offsetof(MP_CORE_ENTRY, ReleaseMailbox) == 8);

struct MP_CORE_TABLE {
  UINT8 Unused[0x50];
  UINT64 CoreCount;
  MP_CORE_ENTRY* Cores;
};
static_assert(__builtin_offsetof(MP_CORE_TABLE, CoreCount) == 0x50);
static_assert(__builtin_offsetof(MP_CORE_TABLE, Cores) == 0x58);

// Parks the secondary cores for a kernel at kernelAddress: one page (or more, by the highest affinity in
// the multi-processor core tables) at kernelAddress - 0x80000 of runtime code, so the kernel keeps it,
// holding the parking code and one mailbox per core; every table entry's ReleaseMailbox then names the
// core's mailbox. A warning on the console, and nothing changed, when it cannot be done; *parking then
// has no pages.
void ParkSecondaryCores(EFI_PHYSICAL_ADDRESS kernelAddress, EFI_PHYSICAL_ADDRESS* parkingAddress,
                        UINTN* parkingPages);
