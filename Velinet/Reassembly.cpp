// Fragment reassembly: the service's table of datagrams being reassembled and the once-a-second ageing.
#include "Velinet/Reassembly.h"

#include "Support/Memory.h"
#include "Velinet/Service.h"

void InitReassemblyTable(LIST_LINK* table) {
  for (UINTN bucket = 0; bucket < ReassemblyBuckets; ++bucket) ListInit(&table[bucket]);
}

void FreeReassemblyEntry(REASSEMBLY_ENTRY* entry) {
  while (LIST_LINK* link = ListRemoveHead(&entry->FragmentList)) {
    PacketRelease(RecordOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(link));
  }
  PoolFree(entry);
}

void FlushReassemblyTable(LIST_LINK* table) {
  for (UINTN bucket = 0; bucket < ReassemblyBuckets; ++bucket) {
    while (LIST_LINK* link = ListRemoveHead(&table[bucket])) {
      FreeReassemblyEntry(ContainerOf<REASSEMBLY_ENTRY, &REASSEMBLY_ENTRY::BucketLink>(link));
    }
  }
}

void AgeInbound(IPV4_SERVICE_CONTEXT* service) {
  // Reassembly entries, queued received packets and transmit tokens are aged once the datagram path that
  // makes them exists; the service holds none of them yet.
  (void)service;
}
