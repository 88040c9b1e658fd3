// The IPv4 wire header as Velinet handles it: the flags, offsets and lengths of its fields, the protocol
// numbers it carries, its accessors, the swap between wire and host order, and the header written in front
// of a packet.
#pragma once

#include "Net/Packet.h"
#include "Support/Library.h"
#include "Support/Unaligned.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

// The header's fields as the wire has them.
inline constexpr UINT16 Ip4DontFragment = 0x4000;
inline constexpr UINT16 Ip4MoreFragments = 0x2000;
inline constexpr UINT16 Ip4OffsetMask = 0x1FFF;
inline constexpr UINT32 Ip4MinHeaderLength = 20;
inline constexpr UINT32 Ip4MaxHeaderLength = 60;
inline constexpr UINT32 Ip4MaxDatagramLength = 65535;

// The protocol numbers the driver itself handles.
inline constexpr UINT8 Ip4ProtocolIcmp = 1;
inline constexpr UINT8 Ip4ProtocolIgmp = 2;

// The addresses of a header that SwapHeaderOrder has put in host order (and their setters for templates).
inline UINT32 Ip4Source(const EFI_IP4_HEADER* header) { return ReadUnaligned32(&header->SourceAddress); }
inline UINT32 Ip4Destination(const EFI_IP4_HEADER* header) { return ReadUnaligned32(&header->DestinationAddress); }
inline void Ip4SetSource(EFI_IP4_HEADER* header, UINT32 address) { WriteUnaligned32(&header->SourceAddress, address); }
inline void Ip4SetDestination(EFI_IP4_HEADER* header, UINT32 address) {
  WriteUnaligned32(&header->DestinationAddress, address);
}
inline UINT32 Ip4HeaderLength(const EFI_IP4_HEADER* header) { return static_cast<UINT32>(header->HeaderLength) * 4; }

// Swaps TotalLength, Identification, Fragmentation and both addresses in place, either way.
inline EFI_IP4_HEADER* SwapHeaderOrder(EFI_IP4_HEADER* header) {
  header->TotalLength = SwapBytes16(header->TotalLength);
  header->Identification = SwapBytes16(header->Identification);
  header->Fragmentation = SwapBytes16(header->Fragmentation);
  Ip4SetSource(header, SwapBytes32(Ip4Source(header)));
  Ip4SetDestination(header, SwapBytes32(Ip4Destination(header)));
  return header;
}

// Writes the header of head (host order) with the options this fragment carries in front of the packet,
// in network order with its checksum, and points the packet's Ip at it. EFI_BAD_BUFFER_SIZE without room.
[[nodiscard]] EFI_STATUS PrependHeader(PACKET_BUFFER* packet, const EFI_IP4_HEADER* head, const UINT8* options,
                                       UINT32 optionsLength);

// The header the later fragments of one datagram carry (those whose offset is not 0): the same bytes in
// each but for TotalLength, Fragmentation and the checksum, which FragmentHeaderStamp fills in per fragment.
struct FRAGMENT_HEADER {
  alignas(8) UINT8 Bytes[Ip4MaxHeaderLength];
  UINT32 Length;    // bytes of header, options included
  UINT16 FixedSum;  // the sum of the bytes that stay, TotalLength, Fragmentation and the checksum taken as 0
};

// Writes the later fragments' header of head (host order) with the options they carry (those with the copy
// flag). A failure of the options, or a header beyond 60 bytes (EFI_BAD_BUFFER_SIZE), writes nothing usable.
[[nodiscard]] EFI_STATUS FragmentHeaderPrepare(FRAGMENT_HEADER* header, const EFI_IP4_HEADER* head,
                                               const UINT8* options, UINT32 optionsLength);

// Makes the header that of a fragment of payload bytes with the fragmentation field given (host order): the
// two fields and the checksum. The header's sum is the fixed bytes' sum and the two fields' words added with
// the end-around carry, the very value a sum over all its bytes gives, without summing them again.
inline void FragmentHeaderStamp(FRAGMENT_HEADER* header, UINT32 payload, UINT16 fragmentation) {
  const UINT16 totalLength = SwapBytes16(static_cast<UINT16>(header->Length + payload));
  const UINT16 field = SwapBytes16(fragmentation);
  auto* ip = reinterpret_cast<EFI_IP4_HEADER*>(header->Bytes);
  WriteUnaligned16(&ip->TotalLength, totalLength);
  WriteUnaligned16(&ip->Fragmentation, field);
  UINT32 sum = static_cast<UINT32>(header->FixedSum) + totalLength + field;
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  WriteUnaligned16(&ip->Checksum, static_cast<UINT16>(~sum));
}
