// List routines of the network drivers: taking the head off a list, inserting before an entry, and
// destroying a list whose entries remove themselves through a callback.
#pragma once

#include "Support/List.h"
#include "Uefi/Types.h"

// Unlinks the first entry and sets both its links to nullptr; nullptr for an empty list.
LIST_LINK* NetListRemoveHead(LIST_LINK* head);
// Links entry just before existing.
void NetListInsertBefore(LIST_LINK* existing, LIST_LINK* entry);

// Called for each entry by NetDestroyList; it may remove (and free) the entry it is given.
typedef EFI_STATUS (*NET_DESTROY_LINK_LIST_CALLBACK)(LIST_LINK* entry, VOID* context);
// Passes over the list, calling callback for every entry, until a pass leaves as many entries as the one
// before; *listLength (optional) receives what is left. A callback's error is returned at once;
// EFI_INVALID_PARAMETER without a list or a callback.
[[nodiscard]] EFI_STATUS NetDestroyList(LIST_LINK* list, NET_DESTROY_LINK_LIST_CALLBACK callback, VOID* context,
                          UINTN* listLength);
