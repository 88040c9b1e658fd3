// The platform tables of an AArch64 Linux boot: the flattened device tree and the multi-processor core
// table, both found among the configuration tables.
#pragma once

#include "Uefi/Types.h"

// The device tree the firmware describes the platform with (a flattened tree; its total size is the
// big-endian word at byte 4 of its header).
inline constexpr EFI_GUID gFdtTableGuid = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// The platform's multi-processor core table: one entry per core with the mailbox that releases it.
inline constexpr EFI_GUID gMpCoreTableGuid = {
    0xa4ee0728, 0xe5d7, 0x4ac5, {0xb2, 0x1e, 0x65, 0x8e, 0xd8, 0x57, 0xe8, 0x34}};

typedef struct {
  UINT32 Cluster;
  UINT32 Core;
  UINT64 ReleaseMailbox;  // where the core waits for its entry address
  UINT64 Reserved[3];     // the platform's own (not read here)
} MP_CORE_ENTRY;

static_assert(sizeof(MP_CORE_ENTRY) == 40);
static_assert(__builtin_offsetof(MP_CORE_ENTRY, Core) == 4);
static_assert(__builtin_offsetof(MP_CORE_ENTRY, ReleaseMailbox) == 8);

// Only CoreCount and Cores are read; the members before them are the platform's.
typedef struct {
  UINT8 Platform[0x50];
  UINT64 CoreCount;
  MP_CORE_ENTRY* Cores;
} MP_CORE_TABLE;

static_assert(__builtin_offsetof(MP_CORE_TABLE, CoreCount) == 0x50);
static_assert(__builtin_offsetof(MP_CORE_TABLE, Cores) == 0x58);
