// The token map: insertion, look-up, removal and iteration over recycled items.
#include "Net/TokenMap.h"

#include "Net/Settings.h"
#include "Support/Debug.h"
#include "Support/Memory.h"

namespace {

TOKEN_MAP_ITEM* ItemOf(LIST_LINK* link) { return ContainerOf<TOKEN_MAP_ITEM, &TOKEN_MAP_ITEM::Link>(link); }

// A spare item, refilling the spare list with a batch when it is empty. nullptr only when not even one
// item could be allocated; a batch cut short by the pool keeps what it has.
TOKEN_MAP_ITEM* TakeItem(TOKEN_MAP* map) {
  if (TOKEN_MAP_ITEM* last = map->Last) {
    map->Last = nullptr;
    return last;
  }
  if (ListIsEmpty(&map->Recycled)) {
    for (UINTN made = 0; made < TokenMapBatchSize; ++made) {
      TOKEN_MAP_ITEM* item = PoolAllocZero<TOKEN_MAP_ITEM>();
      if (item == nullptr) break;
      ListInsertHead(&map->Recycled, &item->Link);
    }
    if (ListIsEmpty(&map->Recycled)) return nullptr;
  }
  return ItemOf(ListRemoveHead(&map->Recycled));
}

void FreeAll(LIST_LINK* list) {
  while (!ListIsEmpty(list)) PoolFree(ItemOf(ListRemoveHead(list)));
}

}  // namespace

void TokenMapInit(TOKEN_MAP* map) {
  ASSERT(map != nullptr);
  ListInit(&map->Used);
  ListInit(&map->Recycled);
  map->Count = 0;
  map->Last = nullptr;
}

void TokenMapClean(TOKEN_MAP* map) {
  ASSERT(map != nullptr);
  map->Count -= static_cast<INTN>(ListLength(&map->Used));
  FreeAll(&map->Used);
  FreeAll(&map->Recycled);
  if (map->Last != nullptr) PoolFree(map->Last);
  map->Last = nullptr;
  ASSERT(map->Count == 0);
  map->Count = 0;
}

bool TokenMapIsEmpty(const TOKEN_MAP* map) {
  ASSERT(map != nullptr);
  return map->Count == 0;
}

EFI_STATUS TokenMapInsertTail(TOKEN_MAP* map, VOID* key, VOID* value) {
  ASSERT(map != nullptr);
  TOKEN_MAP_ITEM* item = TakeItem(map);
  if (item == nullptr) return EFI_OUT_OF_RESOURCES;
  item->Key = key;
  item->Value = value;
  ListInsertTail(&map->Used, &item->Link);
  ++map->Count;
  return EFI_SUCCESS;
}

bool NetItemInMap(const TOKEN_MAP* map, const TOKEN_MAP_ITEM* item) {
  ASSERT(map != nullptr && item != nullptr);
  return ListContains(&map->Used, &item->Link);
}

TOKEN_MAP_ITEM* TokenMapFind(const TOKEN_MAP* map, const VOID* key) {
  ASSERT(map != nullptr);
  LIST_FOR_EACH(link, &map->Used) {
    TOKEN_MAP_ITEM* item = ItemOf(link);
    if (item->Key == key) return item;
  }
  return nullptr;
}

namespace {

// Takes an item that is on Used off the map.
VOID* RemoveUsed(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID** value) {
  ListRemove(&item->Link);
  --map->Count;
  // The item recycled before goes to the head of Recycled, so the most recent still comes first.
  if (map->Last != nullptr) ListInsertHead(&map->Recycled, &map->Last->Link);
  map->Last = item;
  if (value != nullptr) *value = item->Value;
  return item->Key;
}

}  // namespace

VOID* TokenMapRemove(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID** value) {
  ASSERT(map != nullptr && item != nullptr);
  ASSERT(NetItemInMap(map, item));
  return RemoveUsed(map, item, value);
}

VOID* TokenMapRemoveHead(TOKEN_MAP* map, VOID** value) {
  ASSERT(map != nullptr);
  ASSERT(!ListIsEmpty(&map->Used));
  // The first item of Used is in the map by definition: no walk to prove it.
  return RemoveUsed(map, ItemOf(ListFirst(&map->Used)), value);
}

EFI_STATUS TokenMapIterate(TOKEN_MAP* map, TOKEN_MAP_CALLBACK callback, VOID* argument) {
  ASSERT(map != nullptr && callback != nullptr);
  // The next item is taken before the callback runs, so the callback may remove the one it was given.
  LIST_FOR_EACH_SAFE(link, next, &map->Used) {
    const EFI_STATUS status = callback(map, ItemOf(link), argument);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}
