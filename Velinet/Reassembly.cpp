// Fragment reassembly: the service's table of datagrams being reassembled, its bounds, and its
// once-a-second ageing.
#include "Velinet/Reassembly.h"

#include "Net/Checksum.h"
#include "Support/Memory.h"
#include "Velinet/Datagram.h"
#include "Velinet/Ip4Header.h"

namespace {

PACKET_BUFFER* FragmentOf(LIST_LINK* link) { return RecordOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(link); }

UINTN BucketOf(UINT32 destination, UINT32 source, UINT16 identification, UINT8 protocol) {
  return (destination + source + (static_cast<UINT32>(identification) << 16) + protocol) % ReassemblyBuckets;
}

// What a held fragment is charged: the receive buffer it pins, or its own bytes and records when larger. The
// fragment's header (in its storage, host order) is not changed while it is held, so the charge taken when
// it came is the charge given back when it goes.
UINTN FragmentCharge(const PACKET_BUFFER* fragment) {
  const UINTN bytes = static_cast<UINTN>(fragment->Ip.Ip4->TotalLength) + ReassemblyRecordCost;
  return bytes > ReassemblyFragmentCost ? bytes : ReassemblyFragmentCost;
}

// Takes an entry out of its bucket and the age order, and its fragments out of the table's count.
void UnlinkEntry(REASSEMBLY_TABLE* table, REASSEMBLY_ENTRY* entry) {
  ListRemove(&entry->BucketLink);
  ListRemove(&entry->AgeLink);
  if (table->Recent == entry) table->Recent = nullptr;
  --table->EntryCount;
  table->HeldBytes -= entry->HeldBytes;
}

void DiscardEntry(REASSEMBLY_TABLE* table, REASSEMBLY_ENTRY* entry) {
  UnlinkEntry(table, entry);
  FreeReassemblyEntry(entry);
}

// Discards the oldest entry other than keep; false when there is none.
bool EvictOldest(REASSEMBLY_TABLE* table, const REASSEMBLY_ENTRY* keep) {
  LIST_FOR_EACH(link, &table->AgeOrder) {
    auto* entry = ContainerOf<REASSEMBLY_ENTRY, &REASSEMBLY_ENTRY::AgeLink>(link);
    if (entry == keep) continue;
    DiscardEntry(table, entry);
    return true;
  }
  return false;
}

// The whole datagram's header in the first fragment's storage: its TotalLength, no more-fragments bit and
// offset 0, and the checksum of what it now says, so a receiver sees one datagram, not its first piece.
void RewriteWholeHeader(EFI_IP4_HEADER* head, INT64 payloadLength) {
  const UINT32 headerLength = Ip4HeaderLength(head);
  const UINT16 totalLength = static_cast<UINT16>(headerLength + payloadLength);
  const UINT16 fragmentation = static_cast<UINT16>(head->Fragmentation & ~(Ip4MoreFragments | Ip4OffsetMask));
  if (head->Checksum != 0) {
    // Input found the checksum right for what the header said: the two words that change are taken out of
    // it and their new values put in (RFC 1624), in the byte order the sum is kept in.
    UINT32 sum = static_cast<UINT16>(~head->Checksum);
    sum += static_cast<UINT16>(~SwapBytes16(head->TotalLength)) + static_cast<UINT32>(SwapBytes16(totalLength));
    sum += static_cast<UINT16>(~SwapBytes16(head->Fragmentation)) + static_cast<UINT32>(SwapBytes16(fragmentation));
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    head->TotalLength = totalLength;
    head->Fragmentation = fragmentation;
    head->Checksum = static_cast<UINT16>(~sum);
    return;
  }
  // The sender did not sum the header: the whole datagram's header gets a sum of its own.
  head->TotalLength = totalLength;
  head->Fragmentation = fragmentation;
  SwapHeaderOrder(head);
  head->Checksum = static_cast<UINT16>(~BlockChecksum(reinterpret_cast<const UINT8*>(head), headerLength));
  SwapHeaderOrder(head);
}

}  // namespace

REASSEMBLY_ENTRY* ReassemblyEntryInBucket(REASSEMBLY_TABLE* table, const EFI_IP4_HEADER* header) {
  const UINTN bucket = BucketOf(Ip4Destination(header), Ip4Source(header), header->Identification, header->Protocol);
  LIST_FOR_EACH(link, &table->Buckets[bucket]) {
    auto* entry = ContainerOf<REASSEMBLY_ENTRY, &REASSEMBLY_ENTRY::BucketLink>(link);
    if (IsEntryOf(entry, header)) return entry;
  }
  return nullptr;
}

void InitReassemblyTable(REASSEMBLY_TABLE* table) {
  for (UINTN bucket = 0; bucket < ReassemblyBuckets; ++bucket) ListInit(&table->Buckets[bucket]);
  ListInit(&table->AgeOrder);
  table->EntryCount = 0;
  table->HeldBytes = 0;
  table->Recent = nullptr;
}

REASSEMBLY_ENTRY* NewReassemblyEntry(UINT32 destination, UINT32 source, UINT16 identification, UINT8 protocol) {
  // One comes and goes with every fragmented datagram: a small block from the library's lists.
  auto* entry = static_cast<REASSEMBLY_ENTRY*>(PoolAllocSmall(sizeof(REASSEMBLY_ENTRY)));
  if (entry == nullptr) return nullptr;
  MemZero(entry, sizeof(*entry));
  ListInit(&entry->BucketLink);
  entry->DestinationAddress = destination;
  entry->SourceAddress = source;
  entry->Identification = identification;
  entry->Protocol = protocol;
  entry->ExpectedLength = 0;
  entry->ReceivedLength = 0;
  ListInit(&entry->FragmentList);
  entry->Head = nullptr;
  entry->Info = nullptr;
  entry->SecondsLeft = ReassemblyLifetime;
  ListInit(&entry->AgeLink);
  // Negative: the first tick counts whatever the entry has received as progress, even nothing.
  entry->ReceivedAtTick = -1;
  return entry;
}

void ReassemblyInsertEntry(REASSEMBLY_TABLE* table, REASSEMBLY_ENTRY* entry) {
  UINTN bucket = BucketOf(entry->DestinationAddress, entry->SourceAddress, entry->Identification, entry->Protocol);
  ListInsertHead(&table->Buckets[bucket], &entry->BucketLink);
  ListInsertTail(&table->AgeOrder, &entry->AgeLink);
  ++table->EntryCount;
  table->HeldBytes += entry->HeldBytes;
}

void FreeReassemblyEntry(REASSEMBLY_ENTRY* entry) {
  // The list goes with the entry, so its fragments are released where they lie, not unlinked one by one.
  LIST_FOR_EACH_SAFE(link, next, &entry->FragmentList) PacketRelease(FragmentOf(link));
  PoolFreeSmall(entry, sizeof(*entry));
}

VOID EFIAPI OnReassembledFreed(VOID* entry) { FreeReassemblyEntry(static_cast<REASSEMBLY_ENTRY*>(entry)); }

void FlushReassemblyTable(REASSEMBLY_TABLE* table) {
  while (!ListIsEmpty(&table->AgeOrder)) {
    DiscardEntry(table, ContainerOf<REASSEMBLY_ENTRY, &REASSEMBLY_ENTRY::AgeLink>(table->AgeOrder.ForwardLink));
  }
}

void TrimFragment(PACKET_BUFFER* packet, INT64 start, INT64 end) {
  DATAGRAM_INFO* info = DatagramInfoOf(packet);
  if (info->Start < start) {
    const INT64 cut = start - info->Start;
    PacketTrim(packet, static_cast<UINT32>(cut), true);
    info->Start = start;
    info->Length -= cut;
  }
  if (end < info->End) {
    const INT64 cut = info->End - end;
    PacketTrim(packet, static_cast<UINT32>(cut), false);
    info->End = end;
    info->Length -= cut;
  }
}

namespace {

// The first fragment of a datagram: a new entry at the head of its bucket, nullptr when out of memory.
[[gnu::noinline]] REASSEMBLY_ENTRY* StartEntry(REASSEMBLY_TABLE* table, const EFI_IP4_HEADER* header,
                                               const DATAGRAM_INFO* info) {
  REASSEMBLY_ENTRY* entry =
      NewReassemblyEntry(Ip4Destination(header), Ip4Source(header), header->Identification, header->Protocol);
  if (entry == nullptr) return nullptr;
  entry->DestClass = info->DestClass;
  // A flood of datagrams that never complete pushes out the oldest, never the newest.
  while (table->EntryCount >= ReassemblyMaxEntries && EvictOldest(table, nullptr)) {
  }
  ReassemblyInsertEntry(table, entry);
  return entry;
}

// The bounds: a datagram of too many pieces is given up; room for a new fragment's charge is made by
// discarding other datagrams, oldest first, and a datagram that cannot fit even alone is given up. False
// when the entry was discarded.
[[gnu::noinline]] bool MakeRoom(REASSEMBLY_TABLE* table, REASSEMBLY_ENTRY* entry, UINTN charge) {
  if (entry->FragmentCount + 1 > ReassemblyMaxFragments) {
    DiscardEntry(table, entry);
    return false;
  }
  while (table->HeldBytes + charge > ReassemblyMaxHeldBytes && EvictOldest(table, entry)) {
  }
  if (table->HeldBytes + charge > ReassemblyMaxHeldBytes) {
    DiscardEntry(table, entry);
    return false;
  }
  return true;
}

// Every byte has come: the entry leaves its bucket and its fragments become one packet (nullptr when they
// cannot).
[[gnu::noinline]] PACKET_BUFFER* CompleteDatagram(REASSEMBLY_TABLE* table, REASSEMBLY_ENTRY* entry) {
  UnlinkEntry(table, entry);
  // Some fragment lies beyond the end the last one announced, the offset-0 fragment is missing (all bytes
  // counted, none at 0: only empty fragments can do that), or the whole would be larger than IPv4 allows
  // under the first fragment's header: the datagram cannot be put together.
  const DATAGRAM_INFO* last = DatagramInfoOf(FragmentOf(entry->FragmentList.BackLink));
  if (last->End != entry->ExpectedLength || entry->Head == nullptr ||
      entry->ExpectedLength + Ip4HeaderLength(entry->Head) > Ip4MaxDatagramLength) {
    FreeReassemblyEntry(entry);
    return nullptr;
  }
  // One packet over the fragments' data in list order, nothing before it; the entry knows how many views.
  PACKET_BUFFER* whole = PacketGatherList(&entry->FragmentList, static_cast<UINT32>(entry->ViewCount),
                                          OnReassembledFreed, entry);
  if (whole == nullptr) {
    FreeReassemblyEntry(entry);
    return nullptr;
  }
  whole->Ip.Ip4 = entry->Head;
  DATAGRAM_INFO* wholeInfo = DatagramInfoOf(whole);
  __builtin_memcpy(wholeInfo, entry->Info, sizeof(*wholeInfo));
  wholeInfo->Start = 0;
  wholeInfo->Length = entry->ExpectedLength;
  wholeInfo->End = entry->ExpectedLength;
  RewriteWholeHeader(entry->Head, entry->ExpectedLength);
  return whole;
}

// Puts a fragment that does not simply follow every held one in its place: overlaps are cut away, and
// held fragments it covers go. False when it brought nothing new and was released.
[[gnu::noinline]] bool InsertAmongHeld(REASSEMBLY_TABLE* table, REASSEMBLY_ENTRY* entry, PACKET_BUFFER* packet) {
  DATAGRAM_INFO* info = DatagramInfoOf(packet);
  // The insertion point: the first fragment that starts after the new one (equal starts stay before it).
  // A fragment starting at or after the last one (one that came last first, then the rest in order) goes
  // at the end without a walk.
  LIST_LINK* const list = &entry->FragmentList;
  LIST_LINK* next = list->ForwardLink;
  if (next != list && DatagramInfoOf(FragmentOf(list->BackLink))->Start <= info->Start) next = list;
  while (next != list && DatagramInfoOf(FragmentOf(next))->Start <= info->Start) next = next->ForwardLink;

  // The predecessor overlapping the new fragment keeps its bytes; the new one keeps only what lies beyond.
  if (next->BackLink != list) {
    DATAGRAM_INFO* previous = DatagramInfoOf(FragmentOf(next->BackLink));
    if (info->Start < previous->End) {
      if (info->End <= previous->End) {
        PacketRelease(packet);
        return false;
      }
      TrimFragment(packet, previous->End, info->End);
    }
  }
  ListInsertBefore(next, &packet->ListEntry);

  // Fragments after the new one: those inside it go, the first one reaching past it cuts the new one's tail.
  while (next != list) {
    PACKET_BUFFER* fragment = FragmentOf(next);
    DATAGRAM_INFO* following = DatagramInfoOf(fragment);
    if (info->End < following->End) {
      if (following->Start < info->End) {
        if (info->Start == following->Start) {
          ListRemove(&packet->ListEntry);
          PacketRelease(packet);
          return false;
        }
        TrimFragment(packet, info->Start, following->Start);
      }
      break;
    }
    next = next->ForwardLink;
    ListRemove(&fragment->ListEntry);
    entry->ReceivedLength -= following->Length;
    const UINTN charge = FragmentCharge(fragment);
    entry->HeldBytes -= charge;
    table->HeldBytes -= charge;
    --entry->FragmentCount;
    entry->ViewCount -= fragment->BlockOpNum;
    PacketRelease(fragment);
  }
  return true;
}

}  // namespace

PACKET_BUFFER* ReassembleFragment(REASSEMBLY_TABLE* table, PACKET_BUFFER* packet) {
  EFI_IP4_HEADER* header = packet->Ip.Ip4;
  DATAGRAM_INFO* info = DatagramInfoOf(packet);
  REASSEMBLY_ENTRY* entry = ReassemblyEntryOf(table, header);
  if (entry == nullptr) {
    entry = StartEntry(table, header, info);
    if (entry == nullptr) {
      PacketRelease(packet);
      return nullptr;
    }
  }
  table->Recent = entry;

  // Fragments mostly come in order: one that starts where the held ones end, or beyond, goes at the end.
  LIST_LINK* const list = &entry->FragmentList;
  if (list->BackLink == list || DatagramInfoOf(FragmentOf(list->BackLink))->End <= info->Start) {
    ListInsertTail(list, &packet->ListEntry);
  } else if (!InsertAmongHeld(table, entry, packet)) {
    return nullptr;
  }

  const UINTN charge = FragmentCharge(packet);
  if (entry->FragmentCount + 1 > ReassemblyMaxFragments || table->HeldBytes + charge > ReassemblyMaxHeldBytes) {
    if (!MakeRoom(table, entry, charge)) return nullptr;
  }
  ++entry->FragmentCount;
  entry->ViewCount += packet->BlockOpNum;
  entry->HeldBytes += charge;
  table->HeldBytes += charge;
  entry->ReceivedLength += info->Length;

  if (info->Start == 0 && entry->Head == nullptr) {
    entry->Head = header;
    entry->Info = info;
  }
  // The first fragment without more-fragments fixes the datagram's length.
  if ((header->Fragmentation & Ip4MoreFragments) == 0 && entry->ExpectedLength == 0) {
    entry->ExpectedLength = info->End;
  }
  if (entry->ExpectedLength == 0 || entry->ReceivedLength < entry->ExpectedLength) return nullptr;
  return CompleteDatagram(table, entry);
}

void AgeReassemblyTable(REASSEMBLY_TABLE* table) {
  // The count starts when the first fragment comes; later fragments do not renew it.
  LIST_FOR_EACH_SAFE(link, next, &table->AgeOrder) {
    auto* entry = ContainerOf<REASSEMBLY_ENTRY, &REASSEMBLY_ENTRY::AgeLink>(link);
    if (entry->SecondsLeft > 0 && --entry->SecondsLeft == 0) DiscardEntry(table, entry);
  }
  // Held buffers the managed network may be waiting for: stalled datagrams go, oldest first.
  LIST_FOR_EACH_SAFE(link, next, &table->AgeOrder) {
    auto* entry = ContainerOf<REASSEMBLY_ENTRY, &REASSEMBLY_ENTRY::AgeLink>(link);
    if (table->HeldBytes > ReassemblyPressureBytes && entry->ReceivedLength == entry->ReceivedAtTick) {
      DiscardEntry(table, entry);
      continue;
    }
    entry->ReceivedAtTick = entry->ReceivedLength;
  }
}
