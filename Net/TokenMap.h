// The token map: an ordered list of (key, value) pairs with keys compared by identity, for the tokens and
// events that callers hand the driver. Item records are recycled, and allocated TokenMapBatchSize at a time.
#pragma once

#include "Support/List.h"
#include "Uefi/Types.h"

struct TOKEN_MAP_ITEM;

struct TOKEN_MAP {
  LIST_LINK Used;      // items in insertion order
  LIST_LINK Recycled;  // spare items, the most recently recycled first (after Last)
  INTN Count;          // items on Used
  // The most recently recycled item, kept out of Recycled: a map whose token is posted and completed in
  // turn takes and gives back this one without a list operation; nullptr when none.
  TOKEN_MAP_ITEM* Last;
};

struct TOKEN_MAP_ITEM {
  LIST_LINK Link;  // on Used or Recycled
  VOID* Key;
  VOID* Value;     // may be nullptr
};

// Called for each item by TokenMapIterate; may remove the item it is given (and only that one). An error
// ends the walk.
typedef EFI_STATUS (*TOKEN_MAP_CALLBACK)(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID* argument);

void TokenMapInit(TOKEN_MAP* map);
// Frees every item, used and spare; the map is empty afterwards.
void TokenMapClean(TOKEN_MAP* map);
bool TokenMapIsEmpty(const TOKEN_MAP* map);
// Appends (key, value); EFI_OUT_OF_RESOURCES, with the map unchanged, when no item can be had.
[[nodiscard]] EFI_STATUS TokenMapInsertTail(TOKEN_MAP* map, VOID* key, VOID* value);
// Whether item is on the map's Used list.
bool NetItemInMap(const TOKEN_MAP* map, const TOKEN_MAP_ITEM* item);
// The first item with this key, or nullptr.
TOKEN_MAP_ITEM* TokenMapFind(const TOKEN_MAP* map, const VOID* key);
// Takes item (which must be in the map) off it; hands out its value when value is given; returns its key.
VOID* TokenMapRemove(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID** value);
// The same for the first item of a map that must not be empty.
VOID* TokenMapRemoveHead(TOKEN_MAP* map, VOID** value);
// Calls callback for each item in order; the first error it returns stops the walk and is returned.
[[nodiscard]] EFI_STATUS TokenMapIterate(TOKEN_MAP* map, TOKEN_MAP_CALLBACK callback, VOID* argument);
