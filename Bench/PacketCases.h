// The three-view packet record that the checksum benchmarks sum on the host and on AArch64, cut as
// PacketCuts.h says. Freestanding: the AArch64 image driver includes it too.
#pragma once

#include "Bench/PacketCuts.h"
#include "Net/Packet.h"

namespace bench {

// Bytes of the packet record with its three views.
constexpr UINTN PacketRecordBytes = sizeof(PACKET_BUFFER) + PacketViews * sizeof(BLOCK_OP);

// Lays the packet record out by hand in record (PacketRecordBytes, zeroed, 8-aligned) over size bytes at
// bytes: PacketChecksum only reads it.
inline PACKET_BUFFER* LayThreeViewPacket(void* record, UINT8* bytes, UINT32 size) {
  PACKET_BUFFER* packet = static_cast<PACKET_BUFFER*>(record);
  packet->Signature = PACKET_BUFFER::SIGNATURE;
  packet->RefCnt = 1;
  packet->BlockOpNum = PacketViews;
  packet->TotalSize = size;
  PACKET_CUT cuts[PacketViews];
  ThreeCuts(size, cuts);
  for (UINT32 index = 0; index < PacketViews; ++index) {
    BLOCK_OP& view = packet->BlockOp[index];
    view.BlockHead = view.Head = bytes + cuts[index].Offset;
    view.BlockTail = view.Tail = bytes + cuts[index].Offset + cuts[index].Length;
    view.Size = cuts[index].Length;
  }
  return packet;
}

}  // namespace bench
