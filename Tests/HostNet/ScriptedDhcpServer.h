// A small DHCP server on a host segment for tests: it watches the segment for DHCP requests to port 67 and
// answers each, one clock tick later, as its script says: a lease (address, mask, router, DNS servers, lease
// and renewal times, extra options), a NAK, an offer that is never acknowledged, or silence; a test may also
// edit every reply's bytes, and have its replies carry a UDP checksum. Answers go out broadcast, as to a client that set the broadcast flag.
#pragma once

#include <functional>
#include <vector>

#include "Tests/HostNet/ScriptedServer.h"

namespace hostnet_test {

// Nak changes only the answer to a request: a discover still gets an offer. Silent requests are
// still recorded, so a test can count what the client sent.
enum class DHCP_SCRIPT { Lease, Nak, OfferOnly, Silent };

// Addresses are in host order. An option that is absent or has an unexpected length leaves its
// field at the default; of a repeated option, the last one counts.
struct DHCP_SEEN {
  UINT8 Type = 0;          // DHCP message type
  UINT32 ClientAddress = 0;  // ciaddr
  UINT32 Requested = 0;    // option 50
  UINT32 ServerId = 0;     // option 54
  UINT32 Destination = 0;  // the IPv4 destination
  bool Broadcast = false;  // the broadcast flag
  std::vector<UINT8> ParameterList;  // option 55
  UINT64 Time = 0;         // 100 ns units
};

class ScriptedDhcpServer : public ScriptedServer {
 public:
  using ScriptedServer::ScriptedServer;

  DHCP_SCRIPT Script = DHCP_SCRIPT::Lease;
  UINT32 Lease = 0;  // the address offered (host order)
  UINT32 Mask = 0;
  UINT32 Router = 0;
  std::vector<UINT32> Dns;
  UINT32 LeaseTime = 3600;
  UINT32 Renewal = 0;    // 0: not sent
  UINT32 Rebinding = 0;  // 0: not sent
  std::vector<UINT8> ExtraOptions;
  std::function<void(std::vector<UINT8>& message)> Edit;  // the DHCP message, before it is sent
  bool UdpChecksum = false;  // replies carry a UDP checksum (none otherwise, as UDP allows)
  std::function<void(std::vector<UINT8>& datagram)> EditDatagram;  // the whole IPv4 datagram, last

  const std::vector<DHCP_SEEN>& Seen() const { return seen_; }
  size_t Count(UINT8 type) const {
    size_t count = 0;
    for (const DHCP_SEEN& seen : seen_) count += seen.Type == type;
    return count;
  }

 private:
  static UINT32 Read32(const UINT8* b) { return UINT32{b[0]} << 24 | UINT32{b[1]} << 16 | UINT32{b[2]} << 8 | b[3]; }
  // Overwrites four bytes that must already exist; callers grow the vector first. The high byte
  // goes first: 0xC0A80102 becomes C0 A8 01 02.
  static void Put32(std::vector<UINT8>& v, size_t at, UINT32 x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<UINT8>(x >> (24 - 8 * i));
  }
  static void Put16(std::vector<UINT8>& v, size_t at, UINT16 x) {
    v[at] = static_cast<UINT8>(x >> 8);
    v[at + 1] = static_cast<UINT8>(x);
  }
  // The Internet checksum: big-endian words are summed, an odd last byte counts as a high byte,
  // and carries fold back in (0x1FFFE becomes 0xFFFF) before the inversion. The checksum field
  // itself must be zero while this runs.
  static UINT16 Checksum(const UINT8* bytes, size_t length, UINT32 sum = 0) {
    for (size_t i = 0; i + 1 < length; i += 2) sum += UINT32{bytes[i]} << 8 | bytes[i + 1];
    if (length % 2) sum += UINT32{bytes[length - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<UINT16>(~sum);
  }

  void OnFrame(const host::FRAME& frame) override {
    auto header = host::ParseFrame(frame.data(), frame.size());
    if (!header || header->EtherType != host::ETHERTYPE_IPV4 || header->Source == mac_) return;
    const UINT8* ip = frame.data() + header->HeaderLength;
    size_t length = frame.size() - header->HeaderLength;
    if (length < 28 || ip[9] != 17) return;
    size_t ihl = (ip[0] & 0xF) * 4u;
    const UINT8* udp = ip + ihl;
    if (ihl + 8 > length || host::ReadBigEndian16(udp + 2) != 67) return;
    const UINT8* message = udp + 8;
    size_t size = length - ihl - 8;
    if (size < 240 || message[0] != 1) return;
    DHCP_SEEN seen;
    seen.ClientAddress = Read32(message + 12);
    seen.Broadcast = (message[10] & 0x80) != 0;
    seen.Destination = Read32(ip + 16);
    seen.Time = platform_.Events().Now();
    for (size_t at = 240; at + 1 < size && message[at] != 255;) {
      if (message[at] == 0) {
        ++at;
        continue;
      }
      UINT8 code = message[at], len = message[at + 1];
      if (at + 2 + len > size) break;
      const UINT8* data = message + at + 2;
      if (code == 53 && len == 1) seen.Type = data[0];
      if (code == 50 && len == 4) seen.Requested = Read32(data);
      if (code == 54 && len == 4) seen.ServerId = Read32(data);
      if (code == 55) seen.ParameterList.assign(data, data + len);
      at += 2 + len;
    }
    seen_.push_back(seen);
    UINT8 answer = 0;
    if (Script == DHCP_SCRIPT::Silent) return;
    if (seen.Type == 1) answer = 2;
    if (seen.Type == 3) answer = Script == DHCP_SCRIPT::Nak ? 6 : Script == DHCP_SCRIPT::OfferOnly ? 0 : 5;
    if (answer == 0) return;
    std::vector<UINT8> reply = Reply(message, answer);
    Later([this, reply] {
      segment_.Inject(host::BuildFrame(host::BROADCAST_MAC, mac_, host::ETHERTYPE_IPV4, reply.data(), reply.size()));
    });
  }

  std::vector<UINT8> Reply(const UINT8* request, UINT8 type) {
    std::vector<UINT8> message(240, 0);
    message[0] = 2;
    message[1] = 1;
    message[2] = 6;
    std::copy(request + 4, request + 8, message.begin() + 4);    // xid
    std::copy(request + 10, request + 12, message.begin() + 10);  // flags
    std::copy(request + 28, request + 44, message.begin() + 28);  // chaddr
    if (type != 6) Put32(message, 16, Lease);
    Put32(message, 20, address_);
    Put32(message, 236, 0x63825363);
    auto option32 = [&](UINT8 code, UINT32 value) {
      message.push_back(code);
      message.push_back(4);
      message.resize(message.size() + 4);
      Put32(message, message.size() - 4, value);
    };
    message.insert(message.end(), {53, 1, type});
    option32(54, address_);
    if (type != 6) {
      option32(51, LeaseTime);
      if (Renewal != 0) option32(58, Renewal);
      if (Rebinding != 0) option32(59, Rebinding);
      if (Mask != 0) option32(1, Mask);
      if (Router != 0) option32(3, Router);
      if (!Dns.empty()) {
        message.push_back(6);
        message.push_back(static_cast<UINT8>(4 * Dns.size()));
        for (UINT32 dns : Dns) {
          message.resize(message.size() + 4);
          Put32(message, message.size() - 4, dns);
        }
      }
      message.insert(message.end(), ExtraOptions.begin(), ExtraOptions.end());
    }
    message.push_back(255);
    if (Edit) Edit(message);
    std::vector<UINT8> packet(28, 0);
    packet.insert(packet.end(), message.begin(), message.end());
    packet[0] = 0x45;
    Put16(packet, 2, static_cast<UINT16>(packet.size()));
    packet[8] = 64;
    packet[9] = 17;
    Put32(packet, 12, address_);
    Put32(packet, 16, 0xFFFFFFFF);
    Put16(packet, 10, Checksum(packet.data(), 20));
    Put16(packet, 20, 67);
    Put16(packet, 22, 68);
    Put16(packet, 24, static_cast<UINT16>(8 + message.size()));
    if (UdpChecksum) {
      // Over the pseudo-header (both addresses, protocol, UDP length) and the UDP datagram.
      UINT32 pseudo = 17 + static_cast<UINT32>(8 + message.size());
      for (size_t at = 12; at < 20; at += 2) pseudo += UINT32{packet[at]} << 8 | packet[at + 1];
      UINT16 sum = Checksum(packet.data() + 20, packet.size() - 20, pseudo);
      Put16(packet, 26, sum == 0 ? 0xFFFF : sum);
    }
    if (EditDatagram) EditDatagram(packet);
    return packet;
  }

  std::vector<DHCP_SEEN> seen_;
};

}  // namespace hostnet_test
