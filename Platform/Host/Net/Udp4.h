// IPv4 and UDP as the platform's own network services speak them (RFC 791, RFC 768): one unfragmented
// datagram built with its header and UDP checksums, and one read back with every length and both
// checksums checked. Addresses and ports are in host order here and network order on the wire.
#pragma once

#include <optional>
#include <vector>

#include "Platform/Host/Net/Ethernet.h"
#include "Uefi/Types.h"

namespace host {

inline constexpr size_t IPV4_HEADER_SIZE = 20;
inline constexpr size_t UDP_HEADER_SIZE = 8;
inline constexpr UINT8 IPV4_PROTOCOL_UDP = 17;

// An address in network order from host order, and back.
inline EFI_IPv4_ADDRESS Ipv4Address(UINT32 value) {
  EFI_IPv4_ADDRESS address;
  WriteBigEndian32(address.Addr, value);
  return address;
}
inline UINT32 HostOrder(const EFI_IPv4_ADDRESS& address) { return ReadBigEndian32(address.Addr); }

// The Internet checksum's running sum of big-endian 16-bit words, and its folded complement.
UINT32 InternetSum(const UINT8* bytes, size_t length, UINT32 sum = 0);
UINT16 InternetFold(UINT32 sum);

// An IPv4 datagram (no options, TTL 64, don't-fragment clear) carrying one UDP datagram with payload.
std::vector<UINT8> BuildUdp4(UINT32 source, UINT32 destination, UINT16 sourcePort, UINT16 destinationPort,
                             UINT16 identification, const UINT8* payload, size_t length);

struct UDP4_DATAGRAM {
  UINT32 Source = 0;
  UINT32 Destination = 0;
  UINT16 SourcePort = 0;
  UINT16 DestinationPort = 0;
  const UINT8* Payload = nullptr;  // inside the bytes that were read
  size_t Length = 0;
};

// The UDP datagram in an IPv4 datagram of length bytes, when it is whole, unfragmented and both checksums
// hold (a UDP checksum of 0 means none was sent); nothing otherwise.
std::optional<UDP4_DATAGRAM> ParseUdp4(const UINT8* ip, size_t length);

}  // namespace host
