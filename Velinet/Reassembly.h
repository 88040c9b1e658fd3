// Fragment reassembly: the service's table of datagrams being reassembled, and the once-a-second ageing of
// what the service holds for a limited time (reassembly entries, queued received packets, transmit tokens).
#pragma once

#include "Net/Packet.h"
#include "Support/List.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

struct IPV4_SERVICE_CONTEXT;
struct DATAGRAM_INFO;

inline constexpr UINTN ReassemblyBuckets = 31;
// Seconds an incomplete datagram is kept after its first fragment.
inline constexpr INT64 ReassemblyLifetime = 120;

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
};

void InitReassemblyTable(LIST_LINK* table);
// Unlinks and frees every entry with its fragments.
void FlushReassemblyTable(LIST_LINK* table);
// Releases every fragment of an entry that is already out of its bucket, then the entry.
void FreeReassemblyEntry(REASSEMBLY_ENTRY* entry);
// Called by the service tick once a second.
void AgeInbound(IPV4_SERVICE_CONTEXT* service);
