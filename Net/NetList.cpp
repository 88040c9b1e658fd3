// List routines of the network drivers.
#include "Net/NetList.h"

#include "Support/Debug.h"

// Clearing both links lets a caller tell an unlinked entry from one still on a list.
LIST_LINK* NetListRemoveHead(LIST_LINK* head) {
  ASSERT(head != nullptr);
  if (ListIsEmpty(head)) return nullptr;
  LIST_LINK* first = ListRemoveHead(head);
  first->ForwardLink = nullptr;
  first->BackLink = nullptr;
  return first;
}

void NetListInsertBefore(LIST_LINK* existing, LIST_LINK* entry) {
  ASSERT(existing != nullptr && entry != nullptr);
  ListInsertBefore(existing, entry);
}

EFI_STATUS NetDestroyList(LIST_LINK* list, NET_DESTROY_LINK_LIST_CALLBACK callback, VOID* context,
                          UINTN* listLength) {
  if (list == nullptr || callback == nullptr) return EFI_INVALID_PARAMETER;

  UINTN previousLength = 0;
  UINTN length = 0;
  // With three entries that the callback keeps, the first pass ends with 3 against 0 and the
  // second with 3 against 3, which stops the loop. A list emptied in the first pass stops at once.
  for (;;) {
    LIST_LINK* entry = list->ForwardLink;
    while (entry != list) {
      // After a removal the walk restarts at the head, so entries kept earlier in the pass are
      // handed to the callback again.
      const EFI_STATUS status = callback(entry, context);
      if (EFI_ERROR(status)) return status;
      // The callback may have freed the entry: look for its address on the list without touching it.
      entry = ListContains(list, entry) ? entry->ForwardLink : list->ForwardLink;
    }
    length = ListLength(list);
    if (length == previousLength) break;
    previousLength = length;
  }
  if (listLength != nullptr) *listLength = length;
  return EFI_SUCCESS;
}
