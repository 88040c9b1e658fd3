// The AF_PACKET port against a real veth pair: frames cross both ways, the port ignores what leaves through
// its interface (another sender's frames on our end are outgoing there), and a VLAN tag the kernel took off
// into the auxiliary data is put back on the frame; the UDP and TCP checksums Linux leaves to the hardware
// (checksum offload, on by default) arrive completed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "Platform/Host/Net/Ethernet.h"

#include "Platform/Host/Net/Network.h"
#include "Tests/Harness/PlatformTest.h"
#include "Tests/Peers/Namespaces.h"

namespace {

constexpr UINT16 LocalExperimental = 0x88b5;  // IEEE 802 local experimental EtherType: no stack reacts to it

// A port that goes before the namespaces it lives in.
struct PORT_HOLD {
  host::Network& Network;
  host::PacketPort* Port;
  ~PORT_HOLD() {
    if (Port != nullptr) Network.DetachPort(Port);
  }
};

class PacketPortPeerTest : public host::PlatformTest {};

TEST_F(PacketPortPeerTest, FramesCrossBothWaysOutgoingOnesAreIgnoredAndVlanTagsSurvive) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("", &error)) << error;
  host::Network& network = host::Network::Of(Host());
  host::Segment& ours = network.AddSegment();
  host::Segment& theirs = network.AddSegment();
  PORT_HOLD ourPort{network, network.AttachPort(ours, pair.OurDevice(), pair.OurNamespace(), &error)};
  ASSERT_NE(ourPort.Port, nullptr) << error;
  PORT_HOLD peerPort{network, network.AttachPort(theirs, pair.PeerDevice(), pair.PeerNamespace(), &error)};
  ASSERT_NE(peerPort.Port, nullptr) << error;
  // A second sender on our end, as the kernel's own traffic would be: its frames leave through our device.
  host::Segment& beside = network.AddSegment();
  PORT_HOLD besidePort{network, network.AttachPort(beside, pair.OurDevice(), pair.OurNamespace(), &error)};
  ASSERT_NE(besidePort.Port, nullptr) << error;
  std::vector<host::FRAME> onOurs;
  std::vector<host::FRAME> onTheirs;
  ours.AddTap([&](const host::FRAME& frame) { onOurs.push_back(frame); });
  theirs.AddTap([&](const host::FRAME& frame) { onTheirs.push_back(frame); });

  const host::MAC_ADDRESS us = *host::ParseMac("02:00:00:00:77:01");
  const host::MAC_ADDRESS them = *host::ParseMac("02:00:00:00:77:02");
  std::vector<UINT8> outbound(100, 0x5a);
  std::vector<UINT8> inbound(200, 0xa5);
  host::FRAME plain = host::BuildFrame(them, us, LocalExperimental, outbound.data(), outbound.size());
  host::FRAME tagged = host::BuildFrame(us, them, LocalExperimental, inbound.data(), inbound.size(), 7);
  const host::MAC_ADDRESS other = *host::ParseMac("02:00:00:00:77:03");
  host::FRAME outgoing = host::BuildFrame(them, other, LocalExperimental, outbound.data(), outbound.size());
  ours.Inject(plain);        // the port sends it out on our end
  theirs.Inject(tagged);     // the peer's port sends it out on the peer's end, tag and all
  beside.Inject(outgoing);   // outgoing on our end, and not from our port's own socket

  auto from = [](const std::vector<host::FRAME>& frames, const host::MAC_ADDRESS& source) {
    std::vector<host::FRAME> found;
    for (const host::FRAME& frame : frames) {
      std::optional<host::FRAME_HEADER> header = host::ParseFrame(frame.data(), frame.size());
      if (header && header->Source == source && header->EtherType == LocalExperimental) found.push_back(frame);
    }
    return found;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while ((from(onTheirs, us).empty() || from(onTheirs, other).empty() || from(onOurs, them).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    ours.Pump();
    theirs.Pump();
    beside.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A little longer, so an echo of our own frame would have had its chance to come back.
  for (int i = 0; i < 50; ++i) {
    ours.Pump();
    theirs.Pump();
    beside.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<host::FRAME> arrived = from(onTheirs, us);
  ASSERT_EQ(arrived.size(), 1u) << "our frame reached the peer's end once";
  EXPECT_EQ(arrived[0], plain);
  std::vector<host::FRAME> back = from(onOurs, them);
  ASSERT_EQ(back.size(), 1u) << "the peer's frame reached our end once";
  std::optional<host::FRAME_HEADER> header = host::ParseFrame(back[0].data(), back[0].size());
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->Tagged);
  EXPECT_EQ(header->VlanId, 7);
  ASSERT_GE(back[0].size(), header->HeaderLength + inbound.size());
  EXPECT_TRUE(std::equal(inbound.begin(), inbound.end(), back[0].begin() + header->HeaderLength));
  // The other sender's frame reached the peer, but our port, on the device it left through, ignored it.
  EXPECT_EQ(from(onTheirs, other).size(), 1u);
  EXPECT_TRUE(from(onOurs, other).empty()) << "our port took in a frame leaving through its own device";
  // Nor did a port take back what it had sent: each segment carried its own frame once, as injected.
  EXPECT_EQ(from(onOurs, us).size(), 1u);
  EXPECT_EQ(from(onTheirs, them).size(), 1u);
  EXPECT_EQ(ourPort.Port->FramesDropped(), 0u);
  EXPECT_EQ(peerPort.Port->FramesDropped(), 0u);
}

// The transport checksum of an unfragmented IPv4 datagram in the frame checks out (the pseudo-header
// included); the protocol in *protocol.
bool TransportChecksumSound(const host::FRAME& frame, UINT8* protocol) {
  std::optional<host::FRAME_HEADER> header = host::ParseFrame(frame.data(), frame.size());
  if (!header || header->EtherType != 0x0800 || frame.size() < header->HeaderLength + 20) return false;
  const UINT8* ip = frame.data() + header->HeaderLength;
  size_t headerLength = static_cast<size_t>(ip[0] & 0x0F) * 4;
  size_t total = host::ReadBigEndian16(ip + 2);
  if (total < headerLength || frame.size() - header->HeaderLength < total) return false;
  *protocol = ip[9];
  size_t length = total - headerLength;
  UINT64 sum = ip[9] + length;
  for (size_t i = 12; i < 20; i += 2) sum += host::ReadBigEndian16(ip + i);
  for (size_t i = 0; i + 1 < length; i += 2) sum += host::ReadBigEndian16(ip + headerLength + i);
  if (length % 2 != 0) sum += static_cast<UINT64>(ip[headerLength + length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

TEST_F(PacketPortPeerTest, UdpAndTcpFromLinuxArriveWithSoundChecksumsWithOffloadOnOrOff) {
  for (peers::Offload offload : {peers::Offload::On, peers::Offload::Off}) {
    const bool on = offload == peers::Offload::On;
    SCOPED_TRACE(on ? "checksum offload on" : "checksum offload off");
    peers::VethPair pair;
    std::string error;
    ASSERT_TRUE(pair.Make("10.90.0.2/24", &error, offload)) << error;
    host::Network& network = host::Network::Of(Host());
    host::Segment& ours = network.AddSegment();
    PORT_HOLD port{network, network.AttachPort(ours, pair.OurDevice(), pair.OurNamespace(), &error)};
    ASSERT_NE(port.Port, nullptr) << error;
    std::vector<host::FRAME> arrived;
    ours.AddTap([&](const host::FRAME& frame) { arrived.push_back(frame); });
    // A station that is not there: the neighbour entry lets Linux send to it without ARP.
    int status = 0;
    std::string neighbour = pair.InPeer("ip neigh add 10.90.0.1 lladdr 02:00:00:00:77:01 nud permanent dev " +
                                            pair.PeerDevice(), &status);
    ASSERT_EQ(status, 0) << neighbour;
    // UDP of the sizes that went missing (empty, odd, a full frame) and a TCP connection's SYN.
    std::string sent = pair.InPeer(
        "/usr/bin/python3 -c \"import socket\n"
        "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "for n in (0,13,1472): u.sendto(bytes(i%256 for i in range(n)),('10.90.0.1',7))\n"
        "t=socket.socket(socket.AF_INET,socket.SOCK_STREAM)\n"
        "t.setblocking(False)\n"
        "t.connect_ex(('10.90.0.1',80))\n"
        "print('sent')\"",
        &status);
    ASSERT_EQ(status, 0) << sent;
    size_t udp = 0, tcp = 0, unsound = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((udp < 3 || tcp < 1) && std::chrono::steady_clock::now() < deadline) {
      ours.Pump();
      udp = tcp = unsound = 0;
      for (const host::FRAME& frame : arrived) {
        UINT8 protocol = 0;
        bool sound = TransportChecksumSound(frame, &protocol);
        if (protocol != 17 && protocol != 6) continue;
        ++(protocol == 17 ? udp : tcp);
        if (!sound) ++unsound;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(udp, 3u);
    EXPECT_GE(tcp, 1u);
    EXPECT_EQ(unsound, 0u) << "datagrams arrived with their checksums left undone";
    // With the offload on the port did the completing; with it off there was nothing to complete.
    if (on) {
      EXPECT_GE(port.Port->ChecksumsCompleted(), 4u);
    } else {
      EXPECT_EQ(port.Port->ChecksumsCompleted(), 0u);
    }
    EXPECT_EQ(port.Port->FramesDropped(), 0u);
  }
}

}  // namespace
