// The memory resources: system-memory ranges from the HOB list, merged where they touch.
#include "Kernboot/MemoryResource.h"

#include "Support/Hob.h"
#include "Support/List.h"
#include "Support/Memory.h"

namespace {

MEMORY_RESOURCE* ResourceOf(LIST_LINK* link) { return ContainerOf<MEMORY_RESOURCE, &MEMORY_RESOURCE::Link>(link); }

// The next system-memory descriptor at or after hob that is long enough to hold its fields, or nullptr.
const EFI_HOB_RESOURCE_DESCRIPTOR* NextSystemMemory(const VOID* hob) {
  for (; hob != nullptr; hob = HobNext(hob)) {
    hob = HobNextOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, hob);
    if (hob == nullptr || HobLength(hob) < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    const auto* descriptor = static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
    if (HobLength(hob) >= sizeof(*descriptor) && descriptor->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY) {
      return descriptor;
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS MergeMemoryResource(LIST_LINK* list, const EFI_HOB_RESOURCE_DESCRIPTOR* descriptor) {
  UINT64 start = descriptor->PhysicalStart;
  UINT64 length = descriptor->ResourceLength;
  UINT64 end = 0;
  // Such a descriptor has no range to merge: it would wrap to address 0 or add an empty range.
  if (length == 0 || __builtin_add_overflow(start, length, &end)) return EFI_SUCCESS;

  LIST_LINK touched;
  ListInit(&touched);
  LIST_FOR_EACH_SAFE(link, next, list) {
    MEMORY_RESOURCE* resource = ResourceOf(link);
    bool changed = false;
    if (resource->PhysicalStart + resource->ResourceLength == start) {
      resource->ResourceLength += length;
      changed = true;
    } else if (resource->PhysicalStart == end) {
      resource->PhysicalStart = start;
      resource->ResourceLength += length;
      changed = true;
    }
    if (changed) {
      ListRemove(link);
      ListInsertTail(&touched, link);
    }
  }

  if (ListIsEmpty(&touched)) {
    MEMORY_RESOURCE* resource = PoolAllocZero<MEMORY_RESOURCE>();
    if (resource == nullptr) return EFI_OUT_OF_RESOURCES;
    resource->PhysicalStart = start;
    resource->ResourceLength = length;
    ListInsertTail(list, &resource->Link);
    return EFI_SUCCESS;
  }

  // The first touched range absorbs the others (at most one more: the ranges on either side of the new
  // one), and the absorbed records are freed.
  MEMORY_RESOURCE* keeper = ResourceOf(ListRemoveHead(&touched));
  UINT64 lowest = keeper->PhysicalStart;
  UINT64 highest = keeper->PhysicalStart + keeper->ResourceLength;
  while (LIST_LINK* link = ListRemoveHead(&touched)) {
    MEMORY_RESOURCE* absorbed = ResourceOf(link);
    UINT64 absorbedEnd = absorbed->PhysicalStart + absorbed->ResourceLength;
    if (absorbed->PhysicalStart < lowest) lowest = absorbed->PhysicalStart;
    if (absorbedEnd > highest) highest = absorbedEnd;
    PoolFree(absorbed);
  }
  keeper->PhysicalStart = lowest;
  keeper->ResourceLength = highest - lowest;
  ListInsertTail(list, &keeper->Link);
  return EFI_SUCCESS;
}

EFI_STATUS CollectMemoryResources(LIST_LINK* list) {
  ListInit(list);
  const VOID* hobList = HobListGet();
  const EFI_HOB_RESOURCE_DESCRIPTOR* descriptor = hobList == nullptr ? nullptr : NextSystemMemory(hobList);
  if (descriptor == nullptr) return EFI_NOT_FOUND;
  for (; descriptor != nullptr; descriptor = NextSystemMemory(HobNext(descriptor))) {
    EFI_STATUS status = MergeMemoryResource(list, descriptor);
    if (EFI_ERROR(status)) {
      FreeMemoryResources(list);
      return status;
    }
  }
  // Descriptors of no length or wrapping ones describe no memory: a list left empty has none to offer,
  // and its users read the first element.
  return ListIsEmpty(list) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

void FreeMemoryResources(LIST_LINK* list) {
  while (LIST_LINK* link = ListRemoveHead(list)) PoolFree(ResourceOf(link));
}
