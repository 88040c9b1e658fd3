// Packet buffers: allocation and release, clones, slices, wrapping of external memory, growing and
// trimming, and reading bytes out of the views.
#include "Net/Packet.h"

#include "Arch/Cpu.h"
#include "Support/Debug.h"
#include "Support/Memory.h"

namespace {

// The views trail the record in the same allocation. The product is formed in UINTN, so a large
// count is not multiplied in 32 bits.
constexpr UINTN RecordBytes(UINT32 blockOpNum) {
  return __builtin_offsetof(PACKET_BUFFER, BlockOp) + static_cast<UINTN>(blockOpNum) * sizeof(BLOCK_OP);
}

constexpr UINTN VectorBytes(UINT32 blockNum) {
  return __builtin_offsetof(PACKET_VECTOR, Block) + static_cast<UINTN>(blockNum) * sizeof(PACKET_BLOCK);
}

// Each part of a shared allocation starts 16-byte aligned, as a pool block does.
constexpr UINTN Aligned(UINTN bytes) { return (bytes + 15) & ~static_cast<UINTN>(15); }

// A record and, with a blockNum other than 0, its vector and extraBytes of memory after them, all in one
// allocation (from the library's small-block lists when it is small): a received frame with its head room, or
// a small send, costs one pool call instead of three.
// *extra (when asked for) gets the extra memory, which is not zeroed; nor are the views and blocks when the
// caller writes every one of them (zeroArrays false).
PACKET_BUFFER* AllocRecordWith(UINT32 blockNum, UINT32 blockOpNum, UINT32 extraBytes, UINT8** extra,
                               bool zeroArrays = true) {
  ASSERT(blockOpNum >= 1);
  ASSERT(blockNum != 0 || extraBytes == 0);
  const UINTN recordBytes = Aligned(RecordBytes(blockOpNum));
  const UINTN vectorBytes = blockNum != 0 ? Aligned(VectorBytes(blockNum)) : 0;
  const UINTN totalBytes = recordBytes + vectorBytes + extraBytes;
  UINT8* memory = static_cast<UINT8*>(PoolAllocSmall(totalBytes));
  if (memory == nullptr) return nullptr;
  if (zeroArrays) {
    MemZero(memory, recordBytes + vectorBytes);
  } else {
    // Fixed sizes: a few stores in place rather than calls.
    __builtin_memset(memory, 0, __builtin_offsetof(PACKET_BUFFER, BlockOp));
    if (blockNum != 0) __builtin_memset(memory + recordBytes, 0, __builtin_offsetof(PACKET_VECTOR, Block));
  }
  PACKET_BUFFER* packet = reinterpret_cast<PACKET_BUFFER*>(memory);
  packet->Signature = PACKET_BUFFER::SIGNATURE;
  packet->RefCnt = 1;
  ListInit(&packet->ListEntry);
  packet->BlockOpNum = blockOpNum;
  if (blockNum != 0) {
    PACKET_VECTOR* vector = reinterpret_cast<PACKET_VECTOR*>(memory + recordBytes);
    vector->Signature = PACKET_VECTOR::SIGNATURE;
    vector->RefCnt = 1;
    vector->BlockNum = blockNum;
    vector->Memory = memory;
    vector->MemoryBytes = totalBytes;
    packet->Vector = vector;
  }
  if (extra != nullptr) *extra = memory + recordBytes + vectorBytes;
  return packet;
}

static_assert(PacketInPlaceBytes == Aligned(RecordBytes(1)) + Aligned(VectorBytes(1)));

// A record and its vector over one external range in memory of totalBytes (the record first), every field
// written once rather than zeroed first: the wrap of each received frame.
PACKET_BUFFER* FillOneRange(UINT8* memory, UINTN totalBytes, UINT32 flags, const FRAGMENT_DESC& range,
                            PACKET_FREE_CALLBACK freeCallback, VOID* arg) {
  const UINTN recordBytes = Aligned(RecordBytes(1));
  auto* packet = reinterpret_cast<PACKET_BUFFER*>(memory);
  auto* vector = reinterpret_cast<PACKET_VECTOR*>(memory + recordBytes);
  vector->Signature = PACKET_VECTOR::SIGNATURE;
  vector->RefCnt = 1;
  vector->Free = freeCallback;
  vector->Arg = arg;
  vector->Flags = flags;
  vector->Len = range.Len;
  vector->BlockNum = 1;
  vector->Memory = memory;
  vector->MemoryBytes = totalBytes;
  vector->Block[0].Len = range.Len;
  vector->Block[0].Bulk = range.Bulk;
  packet->Signature = PACKET_BUFFER::SIGNATURE;
  packet->RefCnt = 1;
  ListInit(&packet->ListEntry);
  packet->Ip.Bytes = nullptr;
  __builtin_memset(packet->ProtoData, 0, sizeof(packet->ProtoData));
  packet->Vector = vector;
  packet->BlockOpNum = 1;
  packet->TotalSize = range.Len;
  BLOCK_OP& view = packet->BlockOp[0];
  view.BlockHead = view.Head = range.Bulk;
  view.BlockTail = view.Tail = range.Bulk + range.Len;
  view.Size = range.Len;
  return packet;
}

// The same in one allocation of its own (from the library's small-block lists).
PACKET_BUFFER* WrapOneRange(const FRAGMENT_DESC& range, PACKET_FREE_CALLBACK freeCallback, VOID* arg) {
  UINT8* memory = static_cast<UINT8*>(PoolAllocSmall(PacketInPlaceBytes));
  if (memory == nullptr) return nullptr;
  return FillOneRange(memory, PacketInPlaceBytes, 0, range, freeCallback, arg);
}

// Whether the record lives at the start of its vector's allocation (freed with the vector, not alone).
bool SharesVectorMemory(const PACKET_BUFFER* packet) {
  return packet->Vector != nullptr && packet->Vector->Memory == packet;
}

// Frees a vector's own memory: its shared allocation, or the vector alone.
void FreeVectorMemory(PACKET_VECTOR* vector) {
  vector->Signature = 0;
  if (vector->Memory != nullptr) {
    PoolFreeSmall(vector->Memory, vector->MemoryBytes);
  } else {
    PoolFree(vector);
  }
}

void CheckPacket(const PACKET_BUFFER* packet) { net_detail::CheckPacketRecord(packet); }

// Declared ahead because ReleaseParentVector calls it and its body in turn compares against
// ReleaseParentVector.
void VectorRelease(PACKET_VECTOR* vector, bool callFree);

// The Free callback of a slice with head room: the slice's own vector holds a reference on the source's.
VOID EFIAPI ReleaseParentVector(VOID* arg) { VectorRelease(static_cast<PACKET_VECTOR*>(arg), true); }

// Drops one reference on a vector; the last one returns its memory. callFree is false when the holder of
// the foreign memory takes it back itself (PacketReleaseShared).
void VectorRelease(PACKET_VECTOR* vector, bool callFree) {
  // A slice's vector holds a reference on its source's, which may be a slice's too: the chain is followed
  // here, vector after vector, rather than through the callback.
  for (;;) {
    ASSERT(vector != nullptr);
    ASSERT(vector->Signature == PACKET_VECTOR::SIGNATURE);
    ASSERT(vector->RefCnt > 0);
    if (--vector->RefCnt > 0) return;

    const PACKET_FREE_CALLBACK free = vector->Free;
    if (free == nullptr) {
      const UINT32 first = (vector->Flags & VECTOR_FIRST_INLINE) != 0 ? 1 : 0;
      for (UINT32 index = first; index < vector->BlockNum; ++index) {
        if (vector->Block[index].Bulk != nullptr) PoolFree(vector->Block[index].Bulk);
      }
      FreeVectorMemory(vector);
      return;
    }
    if ((vector->Flags & (VECTOR_OWNS_FIRST | VECTOR_FIRST_INLINE)) == VECTOR_OWNS_FIRST && vector->BlockNum > 0 &&
        vector->Block[0].Bulk != nullptr) {
      PoolFree(vector->Block[0].Bulk);
    }
    VOID* const arg = vector->Arg;
    // The reference a slice's vector holds on its source's is ours, not foreign memory: it is dropped even
    // by a shared release, which then hands the source's foreign memory back without its Free as well.
    if (free != ReleaseParentVector) {
      // A vector in lent storage goes back with that storage, in Free: it is not touched after.
      if ((vector->Flags & VECTOR_IN_PLACE) != 0) {
        vector->Signature = 0;
        if (callFree) free(arg);
        return;
      }
      // The foreign memory goes back first; the vector's own memory last, which nobody else reaches now.
      if (callFree) free(arg);
      FreeVectorMemory(vector);
      return;
    }
    FreeVectorMemory(vector);
    vector = static_cast<PACKET_VECTOR*>(arg);
  }
}

__attribute__((always_inline)) inline void ReleasePacket(PACKET_BUFFER* packet, bool callFree) {
  CheckPacket(packet);
  if (--packet->RefCnt > 0) return;
  PACKET_VECTOR* vector = packet->Vector;
  packet->Signature = 0;
  // A record made with its vector goes with the vector's last reference (which it held until now).
  if (!SharesVectorMemory(packet)) PoolFreeSmall(packet, Aligned(RecordBytes(packet->BlockOpNum)));
  if (vector != nullptr) VectorRelease(vector, callFree);
}

// The ranges PacketFromList gathers in a table on the stack; more take a pool block.
constexpr UINT32 ListTableOnStack = 48;

// The owning layer's area of a record copied to another: a copy of fixed size, made in place rather than
// through a call per clone or slice.
void CopyProtoData(PACKET_BUFFER* to, const PACKET_BUFFER* from) {
  __builtin_memcpy(to->ProtoData, from->ProtoData, sizeof(to->ProtoData));
}

// Index of the first non-empty view, or BlockOpNum when every view is empty.
UINT32 FirstDataView(const PACKET_BUFFER* packet) {
  for (UINT32 index = 0; index < packet->BlockOpNum; ++index) {
    if (packet->BlockOp[index].Size != 0) return index;
  }
  return packet->BlockOpNum;
}

UINT32 LastDataView(const PACKET_BUFFER* packet) {
  // The index runs one above the view it tests, so the unsigned counter can stop at 0 without
  // wrapping.
  for (UINT32 index = packet->BlockOpNum; index > 0; --index) {
    if (packet->BlockOp[index - 1].Size != 0) return index - 1;
  }
  return packet->BlockOpNum;
}

// PacketFromList with room or a header to gather in front: the views go into a table (on the stack when
// short) for PacketFromFragments, which does that work.
PACKET_BUFFER* FromListThroughTable(LIST_LINK* list, UINT32 count, UINT32 headRoom, UINT32 headerLength,
                                    PACKET_FREE_CALLBACK freeCallback, VOID* arg) {
  FRAGMENT_DESC local[ListTableOnStack];
  FRAGMENT_DESC* table = local;
  if (count > ListTableOnStack) {
    table = PoolAllocZeroArray<FRAGMENT_DESC>(count);
    if (table == nullptr) return nullptr;
  } else {
    MemZero(local, sizeof(local[0]));
  }
  UINT32 index = 0;
  LIST_FOR_EACH(link, list) {
    const PACKET_BUFFER* packet = ContainerOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(link);
    for (UINT32 view = 0; view < packet->BlockOpNum; ++view) {
      if (packet->BlockOp[view].Size == 0) continue;
      table[index].Len = packet->BlockOp[view].Size;
      table[index].Bulk = packet->BlockOp[view].Head;
      ++index;
    }
  }
  PACKET_BUFFER* packet = PacketFromFragments(table, count != 0 ? count : 1, headRoom, headerLength, freeCallback, arg);
  if (table != local) PoolFree(table);
  return packet;
}

}  // namespace

VOID* NetPayloadCopy(VOID* destination, const VOID* source, UINTN length) {
  if (length == 0) return destination;  // empty ranges may have no address at all
  return ArchPayloadCopy(destination, source, length);
}

PACKET_BUFFER* PacketAllocRecord(UINT32 blockNum, UINT32 blockOpNum) {
  return AllocRecordWith(blockNum, blockOpNum, 0, nullptr);
}

PACKET_BUFFER* PacketAllocate(UINT32 length) {
  ASSERT(length > 0);
  UINT8* bulk = nullptr;
  PACKET_BUFFER* packet = AllocRecordWith(1, 1, length, &bulk);
  if (packet == nullptr) return nullptr;
  packet->Vector->Flags = VECTOR_FIRST_INLINE;
  packet->Vector->Len = length;
  PacketSetBlock(packet, bulk, length, 0);
  BLOCK_OP& view = packet->BlockOp[0];
  view.Tail = view.Head;
  view.Size = 0;
  packet->TotalSize = 0;
  return packet;
}

void PacketRelease(PACKET_BUFFER* packet) { ReleasePacket(packet, true); }

void PacketReleaseShared(PACKET_BUFFER* packet) { ReleasePacket(packet, false); }

PACKET_BUFFER* PacketClone(PACKET_BUFFER* packet) {
  CheckPacket(packet);
  PACKET_BUFFER* clone = PacketAllocRecord(0, packet->BlockOpNum);
  if (clone == nullptr) return nullptr;
  clone->Ip = packet->Ip;
  CopyProtoData(clone, packet);
  clone->TotalSize = packet->TotalSize;
  MemCopy(clone->BlockOp, packet->BlockOp, static_cast<UINTN>(packet->BlockOpNum) * sizeof(BLOCK_OP));
  clone->Vector = packet->Vector;
  ++clone->Vector->RefCnt;
  return clone;
}

PACKET_BUFFER* PacketDuplicate(PACKET_BUFFER* packet, PACKET_BUFFER* target, UINT32 headRoom) {
  CheckPacket(packet);
  if (target == nullptr) {
    UINT32 length = 0;
    if (__builtin_add_overflow(packet->TotalSize, headRoom, &length)) return nullptr;
    // An empty packet copied without head room still needs a block to stand on.
    target = PacketAllocate(length != 0 ? length : 1);
    if (target == nullptr) return nullptr;
  } else {
    CheckPacket(target);
    ASSERT(target->BlockOpNum == 1 && target->TotalSize == 0);
  }
  CopyProtoData(target, packet);
  PacketReserveHead(target, headRoom);
  if (packet->TotalSize != 0) {
    UINT8* bytes = PacketExtend(target, packet->TotalSize, false);
    ASSERT(bytes != nullptr);  // a given target must have room for the copy
    if (bytes == nullptr) return nullptr;
    PacketCopyOut(packet, 0, packet->TotalSize, bytes);
  }
  return target;
}

PACKET_BUFFER* PacketSlice(PACKET_BUFFER* packet, UINT32 offset, UINT32 length, UINT32 headRoom) {
  CheckPacket(packet);
  if (length == 0 || offset > packet->TotalSize || length > packet->TotalSize - offset) return nullptr;

  // The view holding the first byte, and how far into it the slice starts.
  UINT32 first = 0;
  UINT32 sum = 0;
  for (; first < packet->BlockOpNum; ++first) {
    if (offset < sum + packet->BlockOp[first].Size) break;
    sum += packet->BlockOp[first].Size;
  }
  ASSERT(first < packet->BlockOpNum);
  const UINT32 skip = offset - sum;
  UINT32 firstLength = packet->BlockOp[first].Size - skip;

  // The view holding the last byte.
  UINT32 last = first;
  UINT32 lastLength = 0;
  if (length <= firstLength) {
    firstLength = length;
  } else {
    const UINT32 end = offset + length;
    sum += packet->BlockOp[first].Size;
    for (last = first + 1; last < packet->BlockOpNum; ++last) {
      if (sum + packet->BlockOp[last].Size >= end) break;
      sum += packet->BlockOp[last].Size;
    }
    ASSERT(last < packet->BlockOpNum);
    lastLength = end - sum;
  }
  const UINT32 viewCount = last - first + 1;

  PACKET_BUFFER* slice = nullptr;
  UINT32 base = 0;  // index of the slice's first data view
  if (headRoom > 0) {
    UINT8* room = nullptr;
    slice = AllocRecordWith(1, viewCount + 1, headRoom, &room);
    if (slice == nullptr) return nullptr;
    PACKET_VECTOR* vector = slice->Vector;
    vector->Free = ReleaseParentVector;
    vector->Arg = packet->Vector;
    vector->Flags = VECTOR_OWNS_FIRST | VECTOR_FIRST_INLINE;
    vector->Len = headRoom;
    PacketSetBlock(slice, room, headRoom, 0);
    // An empty view whose whole room lies before the data.
    slice->BlockOp[0].Head = slice->BlockOp[0].Tail;
    slice->BlockOp[0].Size = 0;
    base = 1;
  } else {
    slice = PacketAllocRecord(0, viewCount);
    if (slice == nullptr) return nullptr;
    slice->Vector = packet->Vector;
  }
  ++packet->Vector->RefCnt;

  slice->TotalSize = length;
  PacketSetView(slice, packet->BlockOp[first].Head + skip, firstLength, base);
  for (UINT32 index = first + 1; index < last; ++index) {
    PacketSetView(slice, packet->BlockOp[index].Head, packet->BlockOp[index].Size, base + index - first);
  }
  if (last != first) PacketSetView(slice, packet->BlockOp[last].Head, lastLength, base + last - first);
  CopyProtoData(slice, packet);
  return slice;
}

PACKET_BUFFER* PacketFromFragments(const FRAGMENT_DESC* fragments, UINT32 count, UINT32 headRoom,
                                   UINT32 headerLength, PACKET_FREE_CALLBACK freeCallback, VOID* arg) {
  ASSERT(fragments != nullptr);
  ASSERT(count > 0);
  ASSERT(freeCallback != nullptr);

  // One range and no room before it (a received frame): a record, its vector and one block over the range.
  if (count == 1 && headRoom == 0) return WrapOneRange(fragments[0], freeCallback, arg);

  // The data bytes, refused when they cannot be counted in 32 bits (the vector's Len adds the head room).
  UINT32 dataBytes = 0;
  for (UINT32 index = 0; index < count; ++index) {
    if (__builtin_add_overflow(dataBytes, fragments[index].Len, &dataBytes)) return nullptr;
  }
  UINT32 vectorBytes = 0;
  if (__builtin_add_overflow(dataBytes, headRoom, &vectorBytes)) return nullptr;

  if (count == 1 || fragments[0].Len >= headerLength) headerLength = 0;

  // The first block (head room and the gathered header) comes with the record and vector: one allocation.
  UINT32 firstBytes = 0;
  if (__builtin_add_overflow(headRoom, headerLength, &firstBytes)) return nullptr;
  // The fragments the header takes whole drop out of the vector; one it takes part of stays, used from
  // just after the copied part.
  UINT32 blockNum = count + (firstBytes != 0 ? 1 : 0);
  UINT32 next = 0;      // first fragment not wholly copied
  UINT32 nextSkip = 0;  // bytes of it already copied
  for (UINT32 covered = 0; covered < headerLength && next < count;) {
    const UINT32 missing = headerLength - covered;
    if (fragments[next].Len > missing) {
      nextSkip = missing;
      break;
    }
    covered += fragments[next].Len;
    ++next;
    --blockNum;
  }

  UINT8* firstBlock = nullptr;
  PACKET_BUFFER* packet = AllocRecordWith(blockNum, blockNum, firstBytes, firstBytes != 0 ? &firstBlock : nullptr);
  if (packet == nullptr) return nullptr;

  // Gather the header.
  UINT32 copied = 0;
  for (UINT32 fragment = 0; copied < headerLength && fragment < count; ++fragment) {
    const UINT32 part = fragments[fragment].Len <= headerLength - copied ? fragments[fragment].Len : headerLength - copied;
    NetPayloadCopy(firstBlock + headRoom + copied, fragments[fragment].Bulk, part);
    copied += part;
  }

  PACKET_VECTOR* vector = packet->Vector;
  vector->Free = freeCallback;
  vector->Arg = arg;
  UINT32 index = 0;
  if (firstBlock != nullptr) {
    vector->Flags = VECTOR_OWNS_FIRST | VECTOR_FIRST_INLINE;
    PacketSetBlock(packet, firstBlock, headRoom + copied, 0);
    packet->BlockOp[0].Head += headRoom;
    packet->BlockOp[0].Size = copied;
    index = 1;
  }
  for (UINT32 fragment = next; fragment < count; ++fragment, ++index) {
    const UINT32 skip = fragment == next ? nextSkip : 0;
    PacketSetBlock(packet, fragments[fragment].Bulk + skip, fragments[fragment].Len - skip, index);
  }
  ASSERT(index == blockNum);
  packet->TotalSize = dataBytes;
  vector->Len = vectorBytes;
  return packet;
}

PACKET_BUFFER* PacketWrapInPlace(VOID* storage, const FRAGMENT_DESC& range, PACKET_FREE_CALLBACK freeCallback,
                                 VOID* arg) {
  ASSERT(storage != nullptr && (reinterpret_cast<UINTN>(storage) & (sizeof(VOID*) - 1)) == 0);
  ASSERT(freeCallback != nullptr);
  return FillOneRange(static_cast<UINT8*>(storage), PacketInPlaceBytes, VECTOR_IN_PLACE, range, freeCallback, arg);
}

PACKET_BUFFER* PacketFromList(LIST_LINK* list, UINT32 headRoom, UINT32 headerLength,
                              PACKET_FREE_CALLBACK freeCallback, VOID* arg) {
  ASSERT(list != nullptr);
  ASSERT(freeCallback != nullptr);
  UINT32 count = 0;
  UINT32 dataBytes = 0;
  LIST_FOR_EACH(link, list) {
    const PACKET_BUFFER* packet = ContainerOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(link);
    CheckPacket(packet);
    if (packet->BlockOpNum == 1) {
      count += packet->TotalSize != 0 ? 1 : 0;
    } else {
      for (UINT32 view = 0; view < packet->BlockOpNum; ++view) {
        if (packet->BlockOp[view].Size != 0) ++count;
      }
    }
    if (__builtin_add_overflow(dataBytes, packet->TotalSize, &dataBytes)) return nullptr;
  }
  if (headRoom != 0 || (headerLength != 0 && count > 1)) {
    return FromListThroughTable(list, count, headRoom, headerLength, freeCallback, arg);
  }

  // Nothing to put before the data (a reassembled datagram): the views are made straight from the
  // packets' views.
  return PacketGatherList(list, count != 0 ? count : 1, freeCallback, arg);
}

PACKET_BUFFER* PacketGatherList(LIST_LINK* list, UINT32 viewBound, PACKET_FREE_CALLBACK freeCallback, VOID* arg) {
  ASSERT(list != nullptr);
  ASSERT(freeCallback != nullptr);
  ASSERT(viewBound >= 1);
  PACKET_BUFFER* whole = AllocRecordWith(viewBound, viewBound, 0, nullptr, false);
  if (whole == nullptr) return nullptr;
  BLOCK_OP* to = whole->BlockOp;
  BLOCK_OP* const end = whole->BlockOp + viewBound;
  PACKET_BLOCK* block = whole->Vector->Block;
  UINT32 dataBytes = 0;
  bool fits = true;
  // Each data view becomes a block of the new vector and a view over all of it (what PacketSetBlock makes).
  auto gather = [&](const BLOCK_OP& from) {
    ASSERT(to != end);  // the caller's count is short
    fits = to != end;
    if (!fits) return;
    *block++ = {from.Size, from.Head};
    *to++ = {from.Head, from.Tail, from.Head, from.Tail, from.Size};
  };
  LIST_FOR_EACH(link, list) {
    const PACKET_BUFFER* packet = ContainerOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(link);
    CheckPacket(packet);
    fits = !__builtin_add_overflow(dataBytes, packet->TotalSize, &dataBytes);
    // Mostly a received frame: one view, all data.
    if (fits && packet->BlockOpNum == 1) {
      if (packet->TotalSize != 0) gather(packet->BlockOp[0]);
    } else {
      for (UINT32 view = 0; fits && view < packet->BlockOpNum; ++view) {
        if (packet->BlockOp[view].Size != 0) gather(packet->BlockOp[view]);
      }
    }
    if (!fits) break;
  }
  if (!fits) {
    FreeVectorMemory(whole->Vector);
    return nullptr;
  }
  // Packets without data still make a packet: one empty view.
  if (to == whole->BlockOp) {
    *block = {0, nullptr};
    *to++ = {nullptr, nullptr, nullptr, nullptr, 0};
  }
  whole->BlockOpNum = static_cast<UINT32>(to - whole->BlockOp);
  whole->Vector->BlockNum = whole->BlockOpNum;
  whole->Vector->Free = freeCallback;
  whole->Vector->Arg = arg;
  whole->Vector->Len = dataBytes;
  whole->TotalSize = dataBytes;
  return whole;
}

EFI_STATUS PacketFragmentTable(const PACKET_BUFFER* packet, FRAGMENT_DESC* table, UINT32* count) {
  CheckPacket(packet);
  ASSERT(count != nullptr);
  // A table with an entry for every view cannot be too small: one pass writes it. Only a shorter one needs
  // the non-empty views counted first.
  if (packet->BlockOpNum > *count) {
    UINT32 needed = 0;
    for (UINT32 view = 0; view < packet->BlockOpNum; ++view) {
      if (packet->BlockOp[view].Size != 0) ++needed;
    }
    if (needed > *count) return EFI_BUFFER_TOO_SMALL;
  }
  UINT32 index = 0;
  for (UINT32 view = 0; view < packet->BlockOpNum; ++view) {
    if (packet->BlockOp[view].Size == 0) continue;
    ASSERT(table != nullptr);
    table[index].Len = packet->BlockOp[view].Size;
    table[index].Bulk = packet->BlockOp[view].Head;
    ++index;
  }
  *count = index;
  return EFI_SUCCESS;
}

EFI_STATUS PacketRangeTable(const PACKET_BUFFER* packet, UINT32 offset, UINT32 length, FRAGMENT_DESC* table,
                            UINT32* count) {
  CheckPacket(packet);
  if (length == 0 || offset > packet->TotalSize || length > packet->TotalSize - offset) return EFI_INVALID_PARAMETER;
  const UINT32 capacity = table != nullptr ? *count : 0;
  // The view holding the first byte, and how far into it the range starts.
  const BLOCK_OP* view = packet->BlockOp;
  const BLOCK_OP* const end = packet->BlockOp + packet->BlockOpNum;
  for (; view != end && offset >= view->Size; ++view) offset -= view->Size;
  UINT32 index = 0;
  UINT32 left = length;
  for (; view != end && left != 0; ++view) {
    if (view->Size == 0) continue;
    const UINT32 part = view->Size - offset < left ? view->Size - offset : left;
    if (index < capacity) {
      table[index].Len = part;
      table[index].Bulk = view->Head + offset;
    }
    ++index;
    left -= part;
    offset = 0;
  }
  if (left != 0) return EFI_INVALID_PARAMETER;  // views that do not add up to TotalSize: nothing to describe
  *count = index;
  return index <= capacity ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

void PacketReserveHead(PACKET_BUFFER* packet, UINT32 length) {
  CheckPacket(packet);
  ASSERT(packet->BlockOpNum == 1 && packet->TotalSize == 0);
  ASSERT(packet->Vector->Free == nullptr);
  ASSERT(packet->Vector->Len >= length);
  BLOCK_OP& view = packet->BlockOp[0];
  ASSERT(static_cast<UINTN>(view.BlockTail - view.Tail) >= length);
  // Head and Tail move together, so the view stays empty while tail room turns into head room.
  view.Head += length;
  view.Tail += length;
}

UINT8* PacketExtend(PACKET_BUFFER* packet, UINT32 length, bool fromHead) {
  CheckPacket(packet);
  ASSERT(length > 0);
  if (fromHead) {
    UINT32 index = 0;
    // An empty packet has no data view to find, and FirstDataView would return an index past the
    // end; view 0 is used instead.
    if (packet->TotalSize != 0) {
      index = FirstDataView(packet);
      const BLOCK_OP& view = packet->BlockOp[index];
      // The view before the first data view is empty, so bytes placed at its end still come
      // directly before the data in packet order. This is how a slice reaches its head room.
      if (static_cast<UINTN>(view.Head - view.BlockHead) < length && index != 0) --index;
    }
    BLOCK_OP& view = packet->BlockOp[index];
    // The new bytes must fit in one view to be contiguous. The refusal comes before any field
    // changes, so the packet stays as it was.
    if (static_cast<UINTN>(view.Head - view.BlockHead) < length) return nullptr;
    view.Head -= length;
    view.Size += length;
    packet->TotalSize += length;
    return view.Head;
  }

  UINT32 index = 0;
  if (packet->TotalSize != 0) {
    index = LastDataView(packet);
    const BLOCK_OP& view = packet->BlockOp[index];
    // The mirror of the head case: the view after the last data view is empty and may supply the
    // room.
    if (static_cast<UINTN>(view.BlockTail - view.Tail) < length && index + 1 != packet->BlockOpNum) ++index;
  }
  BLOCK_OP& view = packet->BlockOp[index];
  if (static_cast<UINTN>(view.BlockTail - view.Tail) < length) return nullptr;
  // The old Tail is where the new bytes begin; their contents are whatever the block held.
  UINT8* bytes = view.Tail;
  view.Tail += length;
  view.Size += length;
  packet->TotalSize += length;
  return bytes;
}

UINT32 net_detail::PacketTrimWalk(PACKET_BUFFER* packet, UINT32 length, bool fromHead) {
  CheckPacket(packet);
  if (length > packet->TotalSize) length = packet->TotalSize;
  if (length == 0) return 0;
  packet->TotalSize -= length;

  UINT32 remaining = length;
  for (UINT32 step = 0; step < packet->BlockOpNum && remaining != 0; ++step) {
    BLOCK_OP& view = packet->BlockOp[fromHead ? step : packet->BlockOpNum - 1 - step];
    if (view.Size == 0) continue;
    const UINT32 cut = remaining < view.Size ? remaining : view.Size;
    if (fromHead) {
      view.Head += cut;
    } else {
      view.Tail -= cut;
    }
    view.Size -= cut;
    remaining -= cut;
  }
  ASSERT(remaining == 0);
  return length;
}

UINT32 PacketCopyOut(const PACKET_BUFFER* packet, UINT32 offset, UINT32 length, UINT8* destination) {
  CheckPacket(packet);
  ASSERT(destination != nullptr);
  if (length == 0 || offset >= packet->TotalSize) return 0;
  // The range is cut at the end of the data, so the result can be less than the caller asked for.
  if (length > packet->TotalSize - offset) length = packet->TotalSize - offset;

  UINT32 sum = 0;
  UINT32 index = 0;
  for (; index < packet->BlockOpNum; ++index) {
    const UINT32 size = packet->BlockOp[index].Size;
    if (size != 0 && offset < sum + size) break;
    sum += size;
  }
  ASSERT(index < packet->BlockOpNum);

  UINT32 copied = 0;
  // From views of 10, 20 and 30 bytes, offset 25 and length 20 start in view 1 with skip 15. That
  // view gives 5 bytes and the next gives 15.
  UINT32 skip = offset - sum;
  for (; index < packet->BlockOpNum && copied < length; ++index) {
    const BLOCK_OP& view = packet->BlockOp[index];
    if (view.Size == 0) continue;
    UINT32 part = view.Size - skip;
    if (part > length - copied) part = length - copied;
    NetPayloadCopy(destination + copied, view.Head + skip, part);
    copied += part;
    // Only the first view is entered part way; the ones after it are read from their Head.
    skip = 0;
  }
  return copied;
}

UINT8* net_detail::PacketByteAtWalk(const PACKET_BUFFER* packet, UINT32 offset, UINT32* index) {
  CheckPacket(packet);
  if (offset >= packet->TotalSize) return nullptr;
  UINT32 sum = 0;
  for (UINT32 view = 0; view < packet->BlockOpNum; ++view) {
    const UINT32 size = packet->BlockOp[view].Size;
    if (offset < sum + size) {
      if (index != nullptr) *index = view;
      return packet->BlockOp[view].Head + (offset - sum);
    }
    sum += size;
  }
  ASSERT(false);  // TotalSize is the sum of the views
  return nullptr;
}

// Block and view share one index here, so the view begins by covering its block exactly; callers
// then narrow it for head or tail room.
void PacketSetBlock(PACKET_BUFFER* packet, UINT8* address, UINT32 length, UINT32 index) {
  ASSERT(packet != nullptr && packet->Vector != nullptr);
  ASSERT(index < packet->BlockOpNum && index < packet->Vector->BlockNum);
  packet->Vector->Block[index].Len = length;
  packet->Vector->Block[index].Bulk = address;
  PacketSetView(packet, address, length, index);
}

// The view gets no room on either side, and TotalSize is not updated: the caller must keep it
// equal to the sum of the view sizes.
void PacketSetView(PACKET_BUFFER* packet, UINT8* address, UINT32 length, UINT32 index) {
  ASSERT(packet != nullptr);
  ASSERT(index < packet->BlockOpNum);
  BLOCK_OP& view = packet->BlockOp[index];
  view.BlockHead = address;
  view.Head = address;
  view.BlockTail = address + length;
  view.Tail = address + length;
  view.Size = length;
}

bool PacketIsShared(const PACKET_BUFFER* packet) {
  CheckPacket(packet);
  // A second holder of the packet record shares the views as well as the bytes.
  if (packet->RefCnt > 1) return true;
  // A slice with head room has a vector of its own, but its data views still lie in its source's memory: the
  // bytes are shared while any vector up the chain of sources has another holder.
  for (const PACKET_VECTOR* vector = packet->Vector; vector != nullptr;
       vector = vector->Free == ReleaseParentVector ? static_cast<const PACKET_VECTOR*>(vector->Arg) : nullptr) {
    // Arg is a vector only when Free is ReleaseParentVector, so the climb ends at the first vector
    // without it. A slice whose source was released can thus become unshared: its reference is
    // then the only one left on the source's vector.
    if (vector->RefCnt > 1) return true;
  }
  return false;
}
