// IPv4 and UDP datagrams of the platform's own network services: building and checked reading.
#include "Platform/Host/Net/Udp4.h"

#include <cstring>

#include "Platform/Host/Net/Ethernet.h"

namespace host {

namespace {

// The UDP pseudo-header's sum: both addresses (at ip + 12, eight bytes), the protocol and the UDP length.
UINT32 PseudoSum(const UINT8* ip, size_t udpLength) {
  return InternetSum(ip + 12, 8) + IPV4_PROTOCOL_UDP + static_cast<UINT32>(udpLength);
}

}  // namespace

UINT32 InternetSum(const UINT8* bytes, size_t length, UINT32 sum) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<UINT32>(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2 != 0) sum += static_cast<UINT32>(bytes[length - 1] << 8);
  return sum;
}

UINT16 InternetFold(UINT32 sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(~sum);
}

std::vector<UINT8> BuildUdp4(UINT32 source, UINT32 destination, UINT16 sourcePort, UINT16 destinationPort,
                             UINT16 identification, const UINT8* payload, size_t length) {
  std::vector<UINT8> packet(IPV4_HEADER_SIZE + UDP_HEADER_SIZE + length, 0);
  packet[0] = 0x45;
  WriteBigEndian16(&packet[2], static_cast<UINT16>(packet.size()));
  WriteBigEndian16(&packet[4], identification);
  packet[8] = 64;
  packet[9] = IPV4_PROTOCOL_UDP;
  WriteBigEndian32(&packet[12], source);
  WriteBigEndian32(&packet[16], destination);
  WriteBigEndian16(&packet[10], InternetFold(InternetSum(packet.data(), IPV4_HEADER_SIZE)));
  UINT8* udp = &packet[IPV4_HEADER_SIZE];
  WriteBigEndian16(udp, sourcePort);
  WriteBigEndian16(udp + 2, destinationPort);
  size_t udpLength = UDP_HEADER_SIZE + length;
  WriteBigEndian16(udp + 4, static_cast<UINT16>(udpLength));
  if (length != 0) std::memcpy(udp + UDP_HEADER_SIZE, payload, length);
  UINT16 checksum = InternetFold(InternetSum(udp, udpLength, PseudoSum(packet.data(), udpLength)));
  // A computed 0 goes out as its other form: 0 on the wire says no checksum was computed.
  WriteBigEndian16(udp + 6, checksum == 0 ? 0xFFFF : checksum);
  return packet;
}

std::optional<UDP4_DATAGRAM> ParseUdp4(const UINT8* ip, size_t length) {
  if (ip == nullptr || length < IPV4_HEADER_SIZE || (ip[0] >> 4) != 4) return std::nullopt;
  size_t headerLength = static_cast<size_t>(ip[0] & 0x0F) * 4;
  size_t total = ReadBigEndian16(ip + 2);
  if (headerLength < IPV4_HEADER_SIZE || total < headerLength + UDP_HEADER_SIZE || total > length) {
    return std::nullopt;
  }
  if (InternetFold(InternetSum(ip, headerLength)) != 0) return std::nullopt;
  // Only whole datagrams: a fragment (more fragments set, or an offset) is not reassembled here.
  if (ip[9] != IPV4_PROTOCOL_UDP || (ReadBigEndian16(ip + 6) & 0x3FFF) != 0) return std::nullopt;
  const UINT8* udp = ip + headerLength;
  size_t udpLength = ReadBigEndian16(udp + 4);
  if (udpLength < UDP_HEADER_SIZE || udpLength > total - headerLength) return std::nullopt;
  if (ReadBigEndian16(udp + 6) != 0 && InternetFold(InternetSum(udp, udpLength, PseudoSum(ip, udpLength))) != 0) {
    return std::nullopt;
  }
  UDP4_DATAGRAM datagram;
  datagram.Source = ReadBigEndian32(ip + 12);
  datagram.Destination = ReadBigEndian32(ip + 16);
  datagram.SourcePort = ReadBigEndian16(udp);
  datagram.DestinationPort = ReadBigEndian16(udp + 2);
  datagram.Payload = udp + UDP_HEADER_SIZE;
  datagram.Length = udpLength - UDP_HEADER_SIZE;
  return datagram;
}

}  // namespace host
