// The Internet checksum (RFC 1071): the folded 16-bit one's-complement sum over a byte range and over the
// scattered bytes of a packet.
//
// The sums are taken in the processor's byte order, so a sum stored back in that order is already in
// network order. The routines return the sum, not its complement: a caller writing a checksum field
// complements it, and a received header whose sum (checksum field included) is 0xFFFF is intact.
#pragma once

#include "Net/Packet.h"
#include "Uefi/Types.h"

UINT16 BlockChecksum(const UINT8* bytes, UINT32 length);
// The one's-complement sum of two sums.
UINT16 ChecksumAdd(UINT16 left, UINT16 right);
// The sum over every data byte of the packet, views at odd offsets included.
UINT16 PacketChecksum(const PACKET_BUFFER* packet);
