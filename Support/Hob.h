// The HOB list: found in the configuration tables, walked by type.
//
// Walks stop at the end-of-list HOB and also at a HOB whose length is too small to be one (a malformed list
// is not walked past, and such a HOB is never returned).
#pragma once

#include "Uefi/Hob.h"
#include "Uefi/Types.h"

// The HOB list from the system table's configuration tables (cached until SupportLibraryStop), or nullptr.
VOID* HobListGet();
// The first HOB of type at or after hobStart, or nullptr.
VOID* HobNextOfType(UINT16 type, const VOID* hobStart);
// The first HOB of type in the list, or nullptr.
VOID* HobFirstOfType(UINT16 type);
// The next/first GUID-extension HOB with that name, or nullptr.
VOID* HobNextGuid(const EFI_GUID* guid, const VOID* hobStart);
VOID* HobFirstGuid(const EFI_GUID* guid);
// The HOB after hob (no checks).
inline VOID* HobNext(const VOID* hob) {
  const auto* header = static_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
  return const_cast<UINT8*>(static_cast<const UINT8*>(hob) + header->HobLength);
}
inline UINT16 HobType(const VOID* hob) { return static_cast<const EFI_HOB_GENERIC_HEADER*>(hob)->HobType; }
inline UINT16 HobLength(const VOID* hob) { return static_cast<const EFI_HOB_GENERIC_HEADER*>(hob)->HobLength; }
