// The Internet checksum (RFC 1071): the folded 16-bit one's-complement sum over a byte range and over the
// scattered bytes of a packet.
//
// The sums are taken in the processor's byte order, so a sum stored back in that order is already in
// network order. The routines return the sum, not its complement: a caller writing a checksum field
// complements it, and a received header whose sum (checksum field included) is 0xFFFF is intact.
#pragma once

#include "Net/Packet.h"
#include "Uefi/Types.h"

// The sum of any range; BlockChecksum below hands it all but the option-less IPv4 header.
UINT16 RangeChecksum(const UINT8* bytes, UINT32 length);

// The sum of a range. An option-less IPv4 header (20 bytes at an even address, as every header built or
// received here is) is summed inline, its ten 16-bit words in one go (below 2^20, so two folds take it):
// every datagram sums one or two, and the call and checks of the general range cost more than its words.
inline UINT16 BlockChecksum(const UINT8* bytes, UINT32 length) {
  if (length != 20 || (reinterpret_cast<UINTN>(bytes) & 1) != 0) return RangeChecksum(bytes, length);
  typedef UINT16 __attribute__((may_alias)) WORD;
  const WORD* words = reinterpret_cast<const WORD*>(__builtin_assume_aligned(bytes, 2));
  UINT32 sum = static_cast<UINT32>(words[0]) + words[1] + words[2] + words[3] + words[4] + words[5] + words[6] +
               words[7] + words[8] + words[9];
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(sum);
}
// The one's-complement sum of two sums.
UINT16 ChecksumAdd(UINT16 left, UINT16 right);
// The sum over every data byte of the packet, views at odd offsets included.
UINT16 PacketChecksum(const PACKET_BUFFER* packet);
