// The memory resources: the system-memory ranges of the HOB list's resource descriptors, touching ranges
// merged, in the order the loader reads them.
#pragma once

#include "Support/List.h"
#include "Uefi/Hob.h"
#include "Uefi/Types.h"

// One range of system memory (zero-filled pool memory, owned by the list it is on).
struct MEMORY_RESOURCE {
  LIST_LINK Link;
  UINT64 PhysicalStart;
  UINT64 ResourceLength;
};

static_assert(sizeof(MEMORY_RESOURCE) == 32);

// Makes list empty and fills it from the system-memory descriptors of the HOB list, in list order.
// EFI_NOT_FOUND (list empty) when none describes any memory; EFI_OUT_OF_RESOURCES leaves the list empty.
[[nodiscard]] EFI_STATUS CollectMemoryResources(LIST_LINK* list);

// Adds the descriptor's range [S, S + L) to list: ranges that end at S or start at S + L join it, and the
// joined range moves to the end of the list; a range that touches none is appended. Descriptors of no
// length, or whose end would wrap past the top of the 64-bit address space, describe no range of memory
// and are left out.
[[nodiscard]] EFI_STATUS MergeMemoryResource(LIST_LINK* list, const EFI_HOB_RESOURCE_DESCRIPTOR* descriptor);

// Frees every record of list and leaves it empty.
void FreeMemoryResources(LIST_LINK* list);
