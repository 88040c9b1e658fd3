// Intrusive circular doubly linked lists with neighbour-link membership checks.
#include "Support/List.h"

UINTN ListLength(const LIST_LINK* head) {
  ASSERT(ListIsLinked(head));
  UINTN count = 0;
  for (const LIST_LINK* link = head->ForwardLink; link != head; link = link->ForwardLink) {
    // Tested before counting, so exactly MaximumLinkedListLength nodes pass; one more asserts, and
    // the walk stops there, which also ends a ring that never returns to head.
    if (count == MaximumLinkedListLength) {
      ASSERT(!"list is no longer than MaximumLinkedListLength");
      break;
    }
    ++count;
  }
  return count;
}

bool ListContains(const LIST_LINK* head, const LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  UINTN count = 0;
  for (const LIST_LINK* link = head->ForwardLink; link != head; link = link->ForwardLink) {
    if (count == MaximumLinkedListLength) {
      ASSERT(!"list is no longer than MaximumLinkedListLength");
      break;
    }
    if (link == node) return true;
    ++count;
  }
  return false;
}

void ListSplice(LIST_LINK* destination, LIST_LINK* source) {
  ASSERT(ListIsLinked(destination));
  ASSERT(ListIsLinked(source));
  ASSERT(destination != source);
  // An empty source has only its head to offer, and linking that in would put a second head inside
  // destination.
  if (source->ForwardLink == source || destination == source) return;
  LIST_LINK* first = source->ForwardLink;
  LIST_LINK* last = source->BackLink;
  LIST_LINK* tail = destination->BackLink;
  // With X in destination and A, B in source, the ring becomes destination, X, A, B and back to
  // destination. Only the outer links change, so the cost does not depend on the number of nodes.
  tail->ForwardLink = first;
  first->BackLink = tail;
  last->ForwardLink = destination;
  destination->BackLink = last;
  ListInit(source);
}
