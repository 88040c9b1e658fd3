// The HOB list from the configuration tables and the walks by type and by GUID.
#include "Support/Hob.h"

#include "Support/Internal.h"
#include "Support/Library.h"

namespace {

constinit VOID* mHobList = nullptr;

// The HOB at hob when it can be read as one; a length shorter than the header ends the walk.
bool HobReadable(const VOID* hob) {
  return hob != nullptr && HobLength(hob) >= sizeof(EFI_HOB_GENERIC_HEADER);
}

}  // namespace

void HobListForget() { mHobList = nullptr; }

VOID* HobListGet() {
  if (mHobList == nullptr) mHobList = ConfigurationTableGet(&gEfiHobListGuid);
  return mHobList;
}

VOID* HobNextOfType(UINT16 type, const VOID* hobStart) {
  const VOID* hob = hobStart;
  while (hob != nullptr) {
    UINT16 hobType = HobType(hob);
    if (hobType == type && (type == EFI_HOB_TYPE_END_OF_HOB_LIST || HobReadable(hob))) return const_cast<VOID*>(hob);
    // A HOB too short to be one ends the walk even when it has the type asked for: a caller that stepped
    // past it with HobNext would find the same HOB again, forever.
    if (hobType == EFI_HOB_TYPE_END_OF_HOB_LIST || !HobReadable(hob)) return nullptr;
    hob = HobNext(hob);
  }
  return nullptr;
}

VOID* HobFirstOfType(UINT16 type) { return HobNextOfType(type, HobListGet()); }

VOID* HobNextGuid(const EFI_GUID* guid, const VOID* hobStart) {
  if (guid == nullptr) return nullptr;
  for (VOID* hob = HobNextOfType(EFI_HOB_TYPE_GUID_EXTENSION, hobStart); hob != nullptr;
       hob = HobNextOfType(EFI_HOB_TYPE_GUID_EXTENSION, HobNext(hob))) {
    if (HobLength(hob) >= sizeof(EFI_HOB_GUID_TYPE) && static_cast<EFI_HOB_GUID_TYPE*>(hob)->Name == *guid) return hob;
    if (!HobReadable(hob)) return nullptr;
  }
  return nullptr;
}

VOID* HobFirstGuid(const EFI_GUID* guid) { return HobNextGuid(guid, HobListGet()); }
