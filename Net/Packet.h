// Packet buffers: reference-counted scatter-gather views (PACKET_BUFFER) over memory blocks held by a shared
// PACKET_VECTOR, and every operation on them.
//
// A packet's views (BLOCK_OP) point into the vector's blocks; clones and slices share the vector and never
// copy payload. Memory the packet code did not allocate (a received frame, a user's fragments) returns to
// its supplier through the vector's Free callback when the last view goes away. Only PacketDuplicate,
// PacketCopyOut and the header coalescing of PacketFromFragments copy payload, and they do it through
// NetPayloadCopy (the one copy that the host build counts).
#pragma once

#include "Net/Settings.h"
#include "Support/List.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

// One contiguous view into a block. BlockHead <= Head <= Tail <= BlockTail; Size == Tail - Head.
struct BLOCK_OP {
  UINT8* BlockHead;  // first byte the view may use
  UINT8* BlockTail;  // one past the last byte the view may use
  UINT8* Head;       // first data byte
  UINT8* Tail;       // one past the last data byte
  UINT32 Size;
};

static_assert(sizeof(BLOCK_OP) == 40);

// One memory block of a vector.
struct PACKET_BLOCK {
  UINT32 Len;
  UINT8* Bulk;
};

static_assert(sizeof(PACKET_BLOCK) == 16);

// Releases memory the packet code does not own; called with the vector's Arg.
typedef VOID(EFIAPI* PACKET_FREE_CALLBACK)(VOID* Arg);

// Flags of a vector.
inline constexpr UINT32 VECTOR_OWNS_FIRST = 0x01;  // block 0 was allocated here and is freed here
inline constexpr UINT32 VECTOR_FIRST_INLINE = 0x02;  // block 0 lies in the vector's own allocation
// The vector and its record lie in storage their owner lends (PacketWrapInPlace): nothing is freed for
// them, and the owner takes the storage back in Free.
inline constexpr UINT32 VECTOR_IN_PLACE = 0x04;

// The memory shared by one or more packets (or child vectors).
struct PACKET_VECTOR {
  static constexpr UINT32 SIGNATURE = Signature32('n', 'v', 'e', 'c');

  UINT32 Signature;
  INTN RefCnt;
  PACKET_FREE_CALLBACK Free;  // nullptr: every block was allocated by the packet code
  VOID* Arg;
  UINT32 Flags;
  UINT32 Len;       // total bytes of the blocks, head room included
  UINT32 BlockNum;  // entries in Block
  // The allocation the vector shares with the record it was made with (and block 0's memory, when
  // VECTOR_FIRST_INLINE), freed when the vector goes; nullptr when the vector is an allocation of its own.
  VOID* Memory;
  UINTN MemoryBytes;  // the size of Memory's allocation
  PACKET_BLOCK Block[];
};

// External memory ranges; the same layout as EFI_IP4_FRAGMENT_DATA and EFI_MANAGED_NETWORK_FRAGMENT_DATA,
// so tables of those are passed as tables of these.
struct FRAGMENT_DESC {
  UINT32 Len;
  UINT8* Bulk;
};

static_assert(sizeof(FRAGMENT_DESC) == sizeof(EFI_IP4_FRAGMENT_DATA));
static_assert(__builtin_offsetof(FRAGMENT_DESC, Len) == __builtin_offsetof(EFI_IP4_FRAGMENT_DATA, FragmentLength));
static_assert(__builtin_offsetof(FRAGMENT_DESC, Bulk) == __builtin_offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer));

// The protocol header a packet's Ip points at, set by the layer that parsed or built it.
union PACKET_HEADER {
  EFI_IP4_HEADER* Ip4;
  UINT8* Bytes;
};

// One packet. The record and its views are one allocation.
struct PACKET_BUFFER {
  static constexpr UINT32 SIGNATURE = Signature32('n', 'b', 'u', 'f');

  UINT32 Signature;
  INTN RefCnt;
  LIST_LINK ListEntry;  // free for the current owner (queues, reassembly lists)
  PACKET_HEADER Ip;
  UINT8 ProtoData[PacketProtoDataSize];  // private area of the owning layer
  PACKET_VECTOR* Vector;
  UINT32 BlockOpNum;  // number of views, at least 1
  UINT32 TotalSize;   // data bytes, the sum of the views' Size
  BLOCK_OP BlockOp[];
};

// The copy that every payload byte the packet code moves goes through.
VOID* NetPayloadCopy(VOID* destination, const VOID* source, UINTN length);

// A zero-filled record with its signature, RefCnt 1, blockOpNum views and an empty ListEntry; with a
// blockNum other than 0 also a zero-filled vector with its signature, RefCnt 1 and BlockNum, in the same
// allocation. nullptr when the allocation fails.
PACKET_BUFFER* PacketAllocRecord(UINT32 blockNum, UINT32 blockOpNum);
// One block of length bytes with a single empty view at its start. nullptr on allocation failure.
PACKET_BUFFER* PacketAllocate(UINT32 length);
// Drops one reference; the last frees the record and drops a reference on the vector, whose last one
// returns its memory (block 0 when the vector owns it and then Free(Arg); every block when Free is nullptr).
void PacketRelease(PACKET_BUFFER* packet);
// As PacketRelease, but a vector that reaches 0 is freed without calling Free: the caller takes the foreign
// memory back.
void PacketReleaseShared(PACKET_BUFFER* packet);
// A record of its own over the same views and vector (Ip and ProtoData copied).
PACKET_BUFFER* PacketClone(PACKET_BUFFER* packet);
// A deep copy into one block with headRoom bytes of room before the data; into target when given (a fresh
// single-block packet), else into a new packet.
PACKET_BUFFER* PacketDuplicate(PACKET_BUFFER* packet, PACKET_BUFFER* target, UINT32 headRoom);
// The bytes a packet of one view and its vector of one block take (the storage PacketWrapInPlace asks).
inline constexpr UINTN PacketInPlaceBytes =
    ((__builtin_offsetof(PACKET_BUFFER, BlockOp) + sizeof(BLOCK_OP) + 15) & ~static_cast<UINTN>(15)) +
    ((__builtin_offsetof(PACKET_VECTOR, Block) + sizeof(PACKET_BLOCK) + 15) & ~static_cast<UINTN>(15));
// Wraps one external range (a received frame) as PacketFromFragments does with one range and no head room,
// but in a record and vector that lie in storage (PacketInPlaceBytes, pointer-aligned) instead of a pool
// block: storage must stay as it is until freeCallback has been called with arg, from when on the owner may
// use it again. Allocates nothing, so it cannot fail.
PACKET_BUFFER* PacketWrapInPlace(VOID* storage, const FRAGMENT_DESC& range, PACKET_FREE_CALLBACK freeCallback,
                                 VOID* arg);
// A view of bytes [offset, offset + length) sharing the source's memory, with headRoom bytes of new room
// before them (in a block of its own). nullptr for an empty or out-of-range slice or on allocation failure.
PACKET_BUFFER* PacketSlice(PACKET_BUFFER* packet, UINT32 offset, UINT32 length, UINT32 headRoom);
// Wraps count external ranges (count > 0) without copying them, with headRoom bytes of room in front; when
// the first range is shorter than headerLength, the first headerLength bytes are gathered into the block
// of the head room so the header is contiguous. freeCallback (required) gets arg when the last view goes.
// The table is left as it was.
PACKET_BUFFER* PacketFromFragments(const FRAGMENT_DESC* fragments, UINT32 count, UINT32 headRoom,
                                   UINT32 headerLength, PACKET_FREE_CALLBACK freeCallback, VOID* arg);
// One packet over the data views of every packet on list (linked through ListEntry), in order.
PACKET_BUFFER* PacketFromList(LIST_LINK* list, UINT32 headRoom, UINT32 headerLength,
                              PACKET_FREE_CALLBACK freeCallback, VOID* arg);
// PacketFromList without room or a header in front, for a caller that keeps count of the packets' views
// (viewBound >= 1, at least their BlockOpNum together): one pass over the list, not two. nullptr on
// allocation failure, when the bytes cannot be counted in 32 bits or the views exceed the bound.
PACKET_BUFFER* PacketGatherList(LIST_LINK* list, UINT32 viewBound, PACKET_FREE_CALLBACK freeCallback, VOID* arg);
// One entry per non-empty view; EFI_BUFFER_TOO_SMALL (count unchanged) when *count is too small, else
// *count becomes the number written.
[[nodiscard]] EFI_STATUS PacketFragmentTable(const PACKET_BUFFER* packet, FRAGMENT_DESC* table, UINT32* count);
// The same for bytes [offset, offset + length) of the packet (length > 0, within TotalSize; else
// EFI_INVALID_PARAMETER, the count as it was): one entry per non-empty piece of a view, in order, without a
// slice of its own. *count holds the table's entries; when they are too few (a nullptr table has none) the result
// is EFI_BUFFER_TOO_SMALL and *count becomes the number the range needs.
[[nodiscard]] EFI_STATUS PacketRangeTable(const PACKET_BUFFER* packet, UINT32 offset, UINT32 length,
                                          FRAGMENT_DESC* table, UINT32* count);
// Moves the empty view of a fresh single-block packet forward by length bytes.
void PacketReserveHead(PACKET_BUFFER* packet, UINT32 length);
// Grows the data by length (> 0) bytes at the head or the tail inside the room of an existing view; returns
// the first new byte, or nullptr when there is not enough room. No byte is moved.
UINT8* PacketExtend(PACKET_BUFFER* packet, UINT32 length, bool fromHead);
// Removes up to length bytes at the head or the tail; returns the number removed.
inline UINT32 PacketTrim(PACKET_BUFFER* packet, UINT32 length, bool fromHead);
// Copies up to length bytes from offset to destination; returns the number copied.
UINT32 PacketCopyOut(const PACKET_BUFFER* packet, UINT32 offset, UINT32 length, UINT8* destination);
// The byte at offset and (optionally) the index of its view; nullptr when offset >= TotalSize.
inline UINT8* PacketByteAt(const PACKET_BUFFER* packet, UINT32 offset, UINT32* index);
// Vector block index and view index become (address, length), the view covering the whole block.
void PacketSetBlock(PACKET_BUFFER* packet, UINT8* address, UINT32 length, UINT32 index);
// View index alone becomes (address, length) with no spare room.
void PacketSetView(PACKET_BUFFER* packet, UINT8* address, UINT32 length, UINT32 index);
// Whether the packet's bytes are seen by another holder, so they must not be changed in place: its own RefCnt
// or its vector's above 1, or, for a slice with head room, that of a vector its data views lie in (the
// source's, and that source's source if it is a slice too).
bool PacketIsShared(const PACKET_BUFFER* packet);

// ---------------------------------------------------------------------------------------------------------------
// Every received frame is trimmed and read at its header a few times, mostly inside one view: those cases
// are inline below, and only a packet whose bytes in question span or skip views takes the walk.

namespace net_detail {
inline void CheckPacketRecord(const PACKET_BUFFER* packet) {
  ASSERT(packet != nullptr);
  ASSERT(packet->Signature == PACKET_BUFFER::SIGNATURE);
  ASSERT(packet->RefCnt > 0);
}
// The general forms, walking the views.
UINT32 PacketTrimWalk(PACKET_BUFFER* packet, UINT32 length, bool fromHead);
UINT8* PacketByteAtWalk(const PACKET_BUFFER* packet, UINT32 offset, UINT32* index);
}  // namespace net_detail

__attribute__((always_inline)) inline UINT32 PacketTrim(PACKET_BUFFER* packet, UINT32 length, bool fromHead) {
  net_detail::CheckPacketRecord(packet);
  // The end view holds the whole cut (a view holding all of it is emptied, as the walk would).
  BLOCK_OP& view = packet->BlockOp[fromHead ? 0 : packet->BlockOpNum - 1];
  if (length == 0 || length > view.Size) return net_detail::PacketTrimWalk(packet, length, fromHead);
  if (fromHead) {
    view.Head += length;
  } else {
    view.Tail -= length;
  }
  view.Size -= length;
  packet->TotalSize -= length;
  return length;
}

__attribute__((always_inline)) inline UINT8* PacketByteAt(const PACKET_BUFFER* packet, UINT32 offset, UINT32* index) {
  net_detail::CheckPacketRecord(packet);
  // Mostly a header in the first view.
  if (offset < packet->BlockOp[0].Size) {
    if (index != nullptr) *index = 0;
    return packet->BlockOp[0].Head + offset;
  }
  return net_detail::PacketByteAtWalk(packet, offset, index);
}
