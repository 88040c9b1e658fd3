// Fragment reassembly: the service's table of datagrams being reassembled, its bounds and its once-a-second
// ageing (the tick ages the children's queues and transmit tokens beside it).
//
// Fragments are kept where the managed network received them: overlaps are cut away by trimming views, and
// the whole datagram is one packet over the fragments' storage. Since every held fragment pins one of the
// managed network's receive buffers, what an outsider can make the table hold is bounded: a fragment is
// charged the buffer it pins (ReassemblyFragmentCost, or its own size and records when that is more), a
// service holds at most ReassemblyMaxEntries datagrams and ReassemblyMaxHeldBytes of charged fragments, and a
// datagram at most ReassemblyMaxFragments fragments. When a new fragment would pass a service limit, the
// oldest datagrams other than its own are discarded first.
//
// The managed network lends a receiver only so many buffers; once they are all held, no frame arrives and
// so none could push old datagrams out. The tick therefore relieves the pressure: while more than
// ReassemblyPressureBytes are held, it discards, oldest first, the datagrams that received nothing since
// the previous tick. A datagram arriving at line rate completes between two ticks and is never touched.
#pragma once

#include "Net/Packet.h"
#include "Support/List.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"
#include "Velinet/Datagram.h"
#include "Velinet/Ip4Header.h"

struct IPV4_SERVICE_CONTEXT;
struct DATAGRAM_INFO;

inline constexpr UINTN ReassemblyBuckets = 31;
// Seconds an incomplete datagram is kept after its first fragment.
inline constexpr INT64 ReassemblyLifetime = 120;
// What a held fragment costs: the managed network's receive buffer of a 1514-byte Ethernet frame, which pool
// allocators round to 2 KiB, with our packet record and vector. A larger fragment (a jumbo link) is charged
// its own bytes plus ReassemblyRecordCost.
inline constexpr UINTN ReassemblyFragmentCost = 2048;
inline constexpr UINTN ReassemblyRecordCost = 512;
// Fragments of one datagram: a 65535-byte datagram cut into 576-byte datagrams (the size every host must
// accept) is 119 fragments, so 128 admits every such datagram. A datagram that needs more is discarded.
inline constexpr UINTN ReassemblyMaxFragments = 128;
// Datagrams one service reassembles at once: a flood of first fragments pins at most this many receive
// buffers (64 KiB charged).
inline constexpr UINTN ReassemblyMaxEntries = 32;
// Charged bytes one service holds: one datagram of ReassemblyMaxFragments fragments and 64 fragments of
// others beside it (384 KiB).
inline constexpr UINTN ReassemblyMaxHeldBytes = (ReassemblyMaxFragments + 64) * ReassemblyFragmentCost;
// Above this the tick discards datagrams that made no progress for a second: 16 pinned buffers, a quarter of
// the 64 receive buffers a managed network commonly lends one receiver.
inline constexpr UINTN ReassemblyPressureBytes = 16 * ReassemblyFragmentCost;

// One datagram being reassembled; keys in host order.
struct REASSEMBLY_ENTRY {
  LIST_LINK BucketLink;
  UINT32 DestinationAddress;
  UINT32 SourceAddress;
  UINT16 Identification;
  UINT8 Protocol;
  INT64 ExpectedLength;  // 0 until the fragment with MF clear arrives
  INT64 ReceivedLength;
  LIST_LINK FragmentList;  // fragment packets in ascending Start, never overlapping
  EFI_IP4_HEADER* Head;    // header of the fragment at offset 0, in that fragment's storage
  DATAGRAM_INFO* Info;     // its DATAGRAM_INFO
  INT64 SecondsLeft;
  LIST_LINK AgeLink;       // in the table's AgeOrder, oldest first
  UINTN FragmentCount;     // packets on FragmentList
  UINTN ViewCount;         // their BlockOpNum together
  UINTN HeldBytes;         // what they are charged
  INT64 ReceivedAtTick;    // ReceivedLength when the last tick saw the entry
  INT64 DestClass;         // the class input gave the fragment that started the entry
};

// The service's reassembly state.
struct REASSEMBLY_TABLE {
  LIST_LINK Buckets[ReassemblyBuckets];  // entries, newest first in each
  LIST_LINK AgeOrder;                    // every entry in a bucket, oldest first
  UINTN EntryCount;                      // entries in the buckets
  UINTN HeldBytes;                       // charged bytes of their fragments
  REASSEMBLY_ENTRY* Recent;              // the entry the last fragment joined, while it is in a bucket
};

void InitReassemblyTable(REASSEMBLY_TABLE* table);
// Unlinks and frees every entry with its fragments.
void FlushReassemblyTable(REASSEMBLY_TABLE* table);
// A new entry with the four keys and nothing received, on no list; nullptr when out of memory.
REASSEMBLY_ENTRY* NewReassemblyEntry(UINT32 destination, UINT32 source, UINT16 identification, UINT8 protocol);
// Puts a new entry into its bucket and at the young end of the table's age order.
void ReassemblyInsertEntry(REASSEMBLY_TABLE* table, REASSEMBLY_ENTRY* entry);
// Releases every fragment of an entry that is already out of its bucket, then the entry.
void FreeReassemblyEntry(REASSEMBLY_ENTRY* entry);
// Whether entry is the datagram being reassembled under the header's keys (host order).
inline bool IsEntryOf(const REASSEMBLY_ENTRY* entry, const EFI_IP4_HEADER* header) {
  return entry->DestinationAddress == Ip4Destination(header) && entry->SourceAddress == Ip4Source(header) &&
         entry->Identification == header->Identification && entry->Protocol == header->Protocol;
}
// The entry of the datagram being reassembled under the header's keys (host order), nullptr when there is
// none. The fragments of a datagram mostly come one after another: the entry the last one joined is tried
// inline, and only another walks its bucket.
REASSEMBLY_ENTRY* ReassemblyEntryInBucket(REASSEMBLY_TABLE* table, const EFI_IP4_HEADER* header);
inline REASSEMBLY_ENTRY* ReassemblyEntryOf(REASSEMBLY_TABLE* table, const EFI_IP4_HEADER* header) {
  if (table->Recent != nullptr && IsEntryOf(table->Recent, header)) return table->Recent;
  return ReassemblyEntryInBucket(table, header);
}
// Takes a fragment (header at Ip.Ip4 in host order, payload only, DATAGRAM_INFO filled) in all cases; the
// whole datagram once it is complete, else nullptr.
PACKET_BUFFER* ReassembleFragment(REASSEMBLY_TABLE* table, PACKET_BUFFER* packet);
// Cuts the fragment to the payload range [start, end) and updates its DATAGRAM_INFO.
void TrimFragment(PACKET_BUFFER* packet, INT64 start, INT64 end);
// The release function of a reassembled packet (argument: its entry).
VOID EFIAPI OnReassembledFreed(VOID* entry);
// Once a second (the service tick): datagrams whose time ran out go, and stalled ones while the table holds
// too much.
void AgeReassemblyTable(REASSEMBLY_TABLE* table);
