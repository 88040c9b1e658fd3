// Intrusive circular doubly linked lists (LIST_LINK) and the typed recovery of a record from an embedded
// member: ContainerOf for records without a signature, RecordOf for those that carry one.
//
// A list head is a LIST_LINK linked to itself when empty. The operations assert that the nodes they touch
// are linked to their neighbours (an O(1) check); walks that pass MaximumLinkedListLength nodes assert too.
#pragma once

#include "Support/Debug.h"
#include "Support/Settings.h"
#include "Uefi/Types.h"

struct LIST_LINK {
  LIST_LINK* ForwardLink;
  LIST_LINK* BackLink;
};

static_assert(sizeof(LIST_LINK) == 16);

// The operations every frame takes several times are inline below: a call costs about what they do.

// Makes an empty list (also used to mark a node as linked nowhere).
inline LIST_LINK* ListInit(LIST_LINK* head) {
  ASSERT(head != nullptr);
  head->ForwardLink = head;
  head->BackLink = head;
  return head;
}
// node is linked between neighbours that point back at it (the O(1) membership check).
inline bool ListIsLinked(const LIST_LINK* node) {
  return node != nullptr && node->ForwardLink != nullptr && node->BackLink != nullptr &&
         node->ForwardLink->BackLink == node && node->BackLink->ForwardLink == node;
}
inline bool ListIsEmpty(const LIST_LINK* head) {
  ASSERT(ListIsLinked(head));
  return head->ForwardLink == head;
}
namespace support_detail {
// Links node between previous and next, which must be neighbours.
inline void LinkBetween(LIST_LINK* previous, LIST_LINK* next, LIST_LINK* node) {
  ASSERT(node != nullptr && node != previous && node != next);
  node->ForwardLink = next;
  node->BackLink = previous;
  previous->ForwardLink = node;
  next->BackLink = node;
}
}  // namespace support_detail
// Inserts node right after head (at the front) or right before head (at the back). Returns head.
inline LIST_LINK* ListInsertHead(LIST_LINK* head, LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  support_detail::LinkBetween(head, head->ForwardLink, node);
  return head;
}
inline LIST_LINK* ListInsertTail(LIST_LINK* head, LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  support_detail::LinkBetween(head->BackLink, head, node);
  return head;
}
// Inserts node right before (or after) an existing member.
inline void ListInsertBefore(LIST_LINK* member, LIST_LINK* node) {
  ASSERT(ListIsLinked(member));
  support_detail::LinkBetween(member->BackLink, member, node);
}
inline void ListInsertAfter(LIST_LINK* member, LIST_LINK* node) {
  ASSERT(ListIsLinked(member));
  support_detail::LinkBetween(member, member->ForwardLink, node);
}
// Unlinks node and returns the node that followed it. The removed node is left linked to itself.
inline LIST_LINK* ListRemove(LIST_LINK* node) {
  // A node linked to itself is an empty head or an already removed node: removing it is a defect.
  ASSERT(ListIsLinked(node));
  ASSERT(node->ForwardLink != node);
  if (!ListIsLinked(node) || node->ForwardLink == node) return node;
  LIST_LINK* next = node->ForwardLink;
  node->BackLink->ForwardLink = next;
  next->BackLink = node->BackLink;
  node->ForwardLink = node;
  node->BackLink = node;
  return next;
}
// Unlinks and returns the first node, or nullptr when the list is empty.
inline LIST_LINK* ListRemoveHead(LIST_LINK* head) {
  if (ListIsEmpty(head)) return nullptr;
  LIST_LINK* first = head->ForwardLink;
  ListRemove(first);
  return first;
}
// First/last node, or head itself when the list is empty.
inline LIST_LINK* ListFirst(const LIST_LINK* head) {
  ASSERT(ListIsLinked(head));
  return head->ForwardLink;
}
inline LIST_LINK* ListLast(const LIST_LINK* head) {
  ASSERT(ListIsLinked(head));
  return head->BackLink;
}
// The neighbours of node; head when node is the last (or first) one.
inline LIST_LINK* ListNext(const LIST_LINK* head, const LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  ASSERT(ListIsLinked(node));
  return node->ForwardLink;
}
inline LIST_LINK* ListPrevious(const LIST_LINK* head, const LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  ASSERT(ListIsLinked(node));
  return node->BackLink;
}
inline bool ListIsHead(const LIST_LINK* head, const LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  return head == node;
}
inline bool ListIsLast(const LIST_LINK* head, const LIST_LINK* node) {
  ASSERT(ListIsLinked(head));
  ASSERT(ListIsLinked(node));
  return node != head && node->ForwardLink == head;
}
// Number of nodes (asserts when the walk passes MaximumLinkedListLength).
UINTN ListLength(const LIST_LINK* head);
// Walks the list looking for node (bounded like ListLength).
bool ListContains(const LIST_LINK* head, const LIST_LINK* node);
// Moves every node of source to the back of destination; source is left empty.
void ListSplice(LIST_LINK* destination, LIST_LINK* source);

// for (LIST_LINK* link : ...) style walks. The _SAFE form keeps the next pointer first, so the current
// node may be removed (and freed) inside the body.
#define LIST_FOR_EACH(Link, Head) for (LIST_LINK* Link = (Head)->ForwardLink; Link != (Head); Link = Link->ForwardLink)
#define LIST_FOR_EACH_SAFE(Link, Next, Head)                                              \
  for (LIST_LINK *Link = (Head)->ForwardLink, *Next = Link->ForwardLink; Link != (Head); \
       Link = Next, Next = Link->ForwardLink)

// ---------------------------------------------------------------------------------------------------------------
// Records from their embedded members.

// A 32-bit signature of four characters, the first in the lowest byte: Signature32('I', 'P', '4', 'S').
constexpr UINT32 Signature32(CHAR8 a, CHAR8 b, CHAR8 c, CHAR8 d) {
  return static_cast<UINT32>(static_cast<UINT8>(a)) | (static_cast<UINT32>(static_cast<UINT8>(b)) << 8) |
         (static_cast<UINT32>(static_cast<UINT8>(c)) << 16) | (static_cast<UINT32>(static_cast<UINT8>(d)) << 24);
}

namespace support_detail {

template <typename T>
struct MEMBER_POINTER_TRAITS;
template <typename RECORD, typename FIELD>
struct MEMBER_POINTER_TRAITS<FIELD RECORD::*> {
  using Record = RECORD;
  using Field = FIELD;
};

template <typename A, typename B>
inline constexpr bool SameType = false;
template <typename A>
inline constexpr bool SameType<A, A> = true;

template <typename T>
struct REMOVE_CONST {
  using Type = T;
};
template <typename T>
struct REMOVE_CONST<const T> {
  using Type = T;
};

// Byte offset of MEMBER inside RECORD, folded to a constant by the compiler.
template <typename RECORD, auto MEMBER>
inline UINTN MemberOffset() {
  alignas(RECORD) static UINT8 storage[sizeof(RECORD)];
  const RECORD* record = reinterpret_cast<const RECORD*>(storage);
  return static_cast<UINTN>(reinterpret_cast<const UINT8*>(&(record->*MEMBER)) - storage);
}

}  // namespace support_detail

// The record that holds *pointer as its MEMBER; no check (records without a signature). nullptr stays
// nullptr.
template <typename RECORD, auto MEMBER, typename FIELD>
RECORD* ContainerOf(FIELD* pointer) {
  using TRAITS = support_detail::MEMBER_POINTER_TRAITS<decltype(MEMBER)>;
  static_assert(support_detail::SameType<typename TRAITS::Record, RECORD>, "MEMBER must be a member of RECORD");
  static_assert(support_detail::SameType<typename support_detail::REMOVE_CONST<FIELD>::Type, typename TRAITS::Field> ||
                    support_detail::SameType<typename support_detail::REMOVE_CONST<FIELD>::Type, VOID>,
                "the pointer must point at the member's type");
  if (pointer == nullptr) return nullptr;
  UINT8* bytes = reinterpret_cast<UINT8*>(const_cast<typename support_detail::REMOVE_CONST<FIELD>::Type*>(pointer));
  return reinterpret_cast<RECORD*>(bytes - support_detail::MemberOffset<RECORD, MEMBER>());
}

// As ContainerOf, then checks the record's Signature against SIGNATURE (by default RECORD::SIGNATURE, a
// static constexpr UINT32 member of the record type); a mismatch is reported as "CR has Bad Signature".
//   IPV4_CHILD* child = RecordOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(This);
template <typename RECORD, auto MEMBER, UINT32 SIGNATURE = RECORD::SIGNATURE, typename FIELD>
RECORD* RecordOf(FIELD* pointer, const CHAR8* fileName = __builtin_FILE(), UINTN lineNumber = __builtin_LINE()) {
  RECORD* record = ContainerOf<RECORD, MEMBER>(pointer);
  if constexpr (DebugAssertEnabled()) {
    if (record != nullptr && record->Signature != SIGNATURE) AssertBadSignature(FileBaseName(fileName), lineNumber);
  }
  return record;
}
