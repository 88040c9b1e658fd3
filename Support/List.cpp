// Intrusive circular doubly linked lists with neighbour-link membership checks.
#include "Support/List.h"

// Keeps circular lists whose links sit inside the caller's records, so no operation here allocates
// or frees memory. The head is itself a link in the ring: it points to itself when the list is
// empty, and a walk ends on coming back to it. Inserts all go through LinkBetween, and removal
// joins the two neighbours. ListInit must run on a head before its first use, because the other
// operations assert its links.
LIST_LINK* ListInit(LIST_LINK* head) {
  ASSERT(head != nullptr);
  head->ForwardLink = head;
  head->BackLink = head;
  return head;
}

// A self-linked node passes too, so true covers an empty head or a removed node as well as a
// member among others. The null tests let a zero-filled node be refused without following its
// links.
bool ListIsLinked(const LIST_LINK* node) {
  return node != nullptr && node->ForwardLink != nullptr && node->BackLink != nullptr &&
         node->ForwardLink->BackLink == node && node->BackLink->ForwardLink == node;
}

bool ListIsEmpty(const LIST_LINK* head) {
  ASSERT(ListIsLinked(head));
  return head->ForwardLink == head;
}

namespace {

// Links node between previous and next, which must be neighbours.
void LinkBetween(LIST_LINK* previous, LIST_LINK* next, LIST_LINK* node) {
  // The node's old links are overwritten unread, so a node still on another list must be removed
  // first or that list keeps pointing at it. In an empty list previous and next are both the head,
  // and the four writes still form a ring of two.
  ASSERT(node != nullptr && node != previous && node != next);
  node->ForwardLink = next;
  node->BackLink = previous;
  previous->ForwardLink = node;
  next->BackLink = node;
}

}  // namespace

LIST_LINK* ListInsertHead(LIST_LINK* head, LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  LinkBetween(head, head->ForwardLink, node);
  return head;
}

LIST_LINK* ListInsertTail(LIST_LINK* head, LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  LinkBetween(head->BackLink, head, node);
  return head;
}

void ListInsertBefore(LIST_LINK* member, LIST_LINK* node) {
  ASSERT(ListIsLinked(member));
  LinkBetween(member->BackLink, member, node);
}

void ListInsertAfter(LIST_LINK* member, LIST_LINK* node) {
  ASSERT(ListIsLinked(member));
  LinkBetween(member, member->ForwardLink, node);
}

LIST_LINK* ListRemove(LIST_LINK* node) {
  // A node linked to itself is an empty head or an already removed node: removing it is a defect.
  ASSERT(ListIsLinked(node));
  ASSERT(node->ForwardLink != node);
  // Repeats the asserted conditions for when execution continues past them: the links stay
  // untouched and the caller gets node itself back instead of a successor.
  if (!ListIsLinked(node) || node->ForwardLink == node) return node;
  LIST_LINK* next = node->ForwardLink;
  node->BackLink->ForwardLink = next;
  next->BackLink = node->BackLink;
  // Self-linking lets a second removal be recognised by the test above instead of rewriting the
  // links of former neighbours.
  node->ForwardLink = node;
  node->BackLink = node;
  return next;
}

LIST_LINK* ListRemoveHead(LIST_LINK* head) {
  if (ListIsEmpty(head)) return nullptr;
  LIST_LINK* first = head->ForwardLink;
  ListRemove(first);
  return first;
}

LIST_LINK* ListFirst(const LIST_LINK* head) {
  ASSERT(ListIsLinked(head));
  return head->ForwardLink;
}

LIST_LINK* ListLast(const LIST_LINK* head) {
  ASSERT(ListIsLinked(head));
  return head->BackLink;
}

LIST_LINK* ListNext(const LIST_LINK* head, const LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  ASSERT(ListIsLinked(node));
  return node->ForwardLink;
}

LIST_LINK* ListPrevious(const LIST_LINK* head, const LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  ASSERT(ListIsLinked(node));
  return node->BackLink;
}

bool ListIsHead(const LIST_LINK* head, const LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  return head == node;
}

bool ListIsLast(const LIST_LINK* head, const LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  ASSERT(ListIsLinked(node));
  // The head is excluded because in an empty list its own ForwardLink is also head.
  return node != head && node->ForwardLink == head;
}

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
