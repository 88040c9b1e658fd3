// The checksum completion of the AF_PACKET port, frame by frame: what a sender's kernel leaves undone under
// checksum offload (the pseudo-header's sum in the field) is completed to the checksum a receiver checks,
// over the datagram and not the frame's padding; frames that hold no such datagram are left alone.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Platform/Host/Net/Ethernet.h"
#include "Platform/Host/Net/PacketPort.h"

namespace {

UINT16 Fold(UINT64 sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(sum);
}

UINT64 Sum(const std::vector<UINT8>& bytes, size_t from, size_t to) {
  UINT64 sum = 0;
  for (size_t i = from; i + 1 < to; i += 2) sum += host::ReadBigEndian16(bytes.data() + i);
  if ((to - from) % 2 != 0) sum += static_cast<UINT64>(bytes[to - 1]) << 8;
  return sum;
}

// An Ethernet frame (with a VLAN tag when tagged) carrying IPv4 with the protocol and payload bytes,
// `padding` zero bytes after the datagram, and the transport checksum field holding the pseudo-header's
// sum, as the sender's kernel leaves it. *field is where the field lies, *expected the finished checksum.
std::vector<UINT8> PartialFrame(UINT8 protocol, size_t payload, bool tagged, size_t padding, size_t* field,
                                UINT16* expected) {
  std::vector<UINT8> frame = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
  if (tagged) frame.insert(frame.end(), {0x81, 0x00, 0x00, 0x07});
  frame.insert(frame.end(), {0x08, 0x00});
  size_t ip = frame.size();
  size_t transport = protocol == 17 ? 8 : 20;
  size_t total = 20 + transport + payload;
  frame.insert(frame.end(), {0x45, 0, static_cast<UINT8>(total >> 8), static_cast<UINT8>(total), 0, 1, 0x40, 0, 64,
                             protocol, 0, 0, 10, 90, 0, 2, 10, 90, 0, 1});
  for (size_t i = 0; i < transport + payload; ++i) frame.push_back(static_cast<UINT8>(i * 37 + 5));
  size_t start = ip + 20;
  *field = start + (protocol == 17 ? 6 : 16);
  if (protocol == 17) host::WriteBigEndian16(frame.data() + start + 4, static_cast<UINT16>(transport + payload));
  host::WriteBigEndian16(frame.data() + *field, 0);
  UINT64 pseudo = Sum(frame, ip + 12, ip + 20) + protocol + transport + payload;
  UINT16 finished = static_cast<UINT16>(~Fold(pseudo + Sum(frame, start, start + transport + payload)));
  *expected = finished == 0 ? 0xFFFF : finished;
  host::WriteBigEndian16(frame.data() + *field, Fold(pseudo));
  frame.insert(frame.end(), padding, 0xEE);
  return frame;
}

TEST(PartialChecksumTest, UdpAndTcpAreCompletedOverTheDatagramOnly) {
  struct CASE {
    UINT8 Protocol;
    size_t Payload;
    bool Tagged;
    size_t Padding;
  } cases[] = {
      {17, 0, false, 0},  {17, 13, false, 0}, {17, 1472, false, 0}, {17, 5, false, 9},
      {17, 13, true, 0},  {6, 0, false, 0},   {6, 1, false, 5},     {6, 1460, true, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << int(c.Protocol) << ", " << c.Payload << " bytes"
                                    << (c.Tagged ? ", tagged" : "") << ", padding " << c.Padding);
    size_t field = 0;
    UINT16 expected = 0;
    std::vector<UINT8> frame = PartialFrame(c.Protocol, c.Payload, c.Tagged, c.Padding, &field, &expected);
    std::optional<host::PARTIAL_CHECKSUM> place = host::PartialChecksumOf(frame.data(), frame.size());
    ASSERT_TRUE(place);
    EXPECT_EQ(place->Start + place->Offset, field);
    ASSERT_TRUE(host::CompletePartialChecksum(frame.data(), frame.size(), *place));
    EXPECT_EQ(host::ReadBigEndian16(frame.data() + field), expected);
  }
}

TEST(PartialChecksumTest, FramesWithoutSuchADatagramAreLeftAlone) {
  size_t field = 0;
  UINT16 expected = 0;
  std::vector<UINT8> udp = PartialFrame(17, 20, false, 0, &field, &expected);
  auto changed = [](std::vector<UINT8> frame, auto edit) {
    edit(frame);
    return host::PartialChecksumOf(frame.data(), frame.size()).has_value();
  };
  EXPECT_FALSE(changed(udp, [](std::vector<UINT8>& f) { f[12] = 0x86; }));               // not IPv4
  EXPECT_FALSE(changed(udp, [](std::vector<UINT8>& f) { f[14 + 9] = 1; }));              // ICMP
  EXPECT_FALSE(changed(udp, [](std::vector<UINT8>& f) { f[14 + 6] = 0x20; }));           // a first fragment
  EXPECT_FALSE(changed(udp, [](std::vector<UINT8>& f) { f[14 + 7] = 0x08; }));           // a later fragment
  EXPECT_FALSE(changed(udp, [](std::vector<UINT8>& f) { f[14 + 2] = 0x10; }));           // longer than the frame
  EXPECT_FALSE(changed(udp, [](std::vector<UINT8>& f) { f[14] = 0x44; }));               // header shorter than 20
  EXPECT_FALSE(changed(udp, [](std::vector<UINT8>& f) { f.resize(14 + 19); }));          // truncated header
  // A place the kernel gives outside the frame changes nothing.
  std::vector<UINT8> before = udp;
  EXPECT_FALSE(host::CompletePartialChecksum(udp.data(), udp.size(), {udp.size() - 1, 6}));
  EXPECT_FALSE(host::CompletePartialChecksum(udp.data(), udp.size(), {udp.size() + 100, 0}));
  EXPECT_FALSE(host::CompletePartialChecksum(udp.data(), udp.size(), {34, 60}));
  EXPECT_EQ(udp, before);
}

}  // namespace
