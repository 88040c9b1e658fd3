// The Internet checksum: the fast sum against the plain 16-bit loop, packets against flat buffers, and the
// fixed points of RFC 1071.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Net/Checksum.h"
#include "Tests/Net/NetFixture.h"

namespace net_test {
namespace {

// The algorithm as written: 16-bit words in the processor's order into a 32-bit accumulator, a last odd
// byte as the low half, folded at the end.
UINT16 ReferenceChecksum(const UINT8* bytes, UINT32 length) {
  UINT32 sum = 0;
  while (length >= 2) {
    sum += static_cast<UINT32>(bytes[0]) | (static_cast<UINT32>(bytes[1]) << 8);
    bytes += 2;
    length -= 2;
  }
  if (length == 1) sum += bytes[0];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(sum);
}

TEST(ChecksumTest, BlockChecksumMatchesThePlainLoopForEveryLengthAndAlignment) {
  std::mt19937 random(12345);
  std::vector<UINT8> buffer(65536 + 16);
  for (UINT8& byte : buffer) byte = static_cast<UINT8>(random());
  std::vector<UINT32> lengths;
  for (UINT32 length = 0; length <= 2000; ++length) lengths.push_back(length);
  lengths.push_back(65535);
  lengths.push_back(65536);
  for (UINT32 length : lengths) {
    for (UINT32 start = 0; start < 8; ++start) {
      const UINT8* bytes = buffer.data() + start;
      ASSERT_EQ(BlockChecksum(bytes, length), ReferenceChecksum(bytes, length))
          << "length " << length << " start +" << start;
    }
  }
  // Carries everywhere: all-ones data, and all-zero data that must sum to 0, not 0xFFFF.
  std::vector<UINT8> ones(65536 + 8, 0xFF);
  std::vector<UINT8> zeros(65536 + 8, 0x00);
  for (UINT32 length : {1u, 2u, 3u, 20u, 31u, 64u, 65535u, 65536u}) {
    for (UINT32 start = 0; start < 4; ++start) {
      EXPECT_EQ(BlockChecksum(ones.data() + start, length), ReferenceChecksum(ones.data() + start, length))
          << length;
      EXPECT_EQ(BlockChecksum(zeros.data() + start, length), 0) << length;
    }
  }
}

TEST(ChecksumTest, FixedPoints) {
  const UINT8 start[] = {0x45, 0x00, 0x00, 0x1C};
  EXPECT_EQ(BlockChecksum(start, 4), 0x1C45);
  const UINT8 single[] = {0xAB};
  EXPECT_EQ(BlockChecksum(single, 1), 0x00AB);

  // An IPv4 header with its checksum field filled in sums to 0xFFFF.
  UINT8 header[20] = {0x45, 0x00, 0x00, 0x54, 0x1C, 0x46, 0x40, 0x00, 0x40, 0x01,
                      0x00, 0x00, 0xC0, 0xA8, 0x01, 0x02, 0xC0, 0xA8, 0x01, 0x01};
  const UINT16 field = static_cast<UINT16>(~BlockChecksum(header, 20));
  __builtin_memcpy(header + 10, &field, 2);  // in the processor's order, which is network order here
  EXPECT_EQ(BlockChecksum(header, 20), 0xFFFF);

  struct CASE {
    UINT16 Left, Right, Sum;
  };
  for (const CASE& c : {CASE{0, 0, 0}, CASE{0xFFFF, 0, 0xFFFF}, CASE{0xFFFF, 1, 1}, CASE{0x8000, 0x8000, 1},
                        CASE{0x1234, 0x4321, 0x5555}, CASE{0xFFFF, 0xFFFF, 0xFFFF}}) {
    EXPECT_EQ(ChecksumAdd(c.Left, c.Right), c.Sum) << c.Left << " + " << c.Right;
  }
}

using PacketChecksumTest = NetTest;

TEST_F(PacketChecksumTest, ViewsAtOddOffsetsSumLikeTheFlatBuffer) {
  // 3 bytes then 2 bytes: the second view starts at an odd offset.
  std::vector<UINT8> bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
  FREE_COUNTER freed;
  FRAGMENT_DESC table[2] = {{3, bytes.data()}, {2, bytes.data() + 3}};
  PACKET_BUFFER* packet = PacketFromFragments(table, 2, 0, 0, CountFree, &freed);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(PacketChecksum(packet), ReferenceChecksum(bytes.data(), 5));
  PacketRelease(packet);

  // Random cuts of random data (empty views and odd addresses included) against the flat sum.
  std::mt19937 random(777);
  for (int round = 0; round < 200; ++round) {
    const UINT32 length = random() % 3000;
    std::vector<UINT8> data(length + 1);
    for (UINT8& byte : data) byte = static_cast<UINT8>(random());
    const UINT32 shift = random() % 2;  // start the whole thing at an odd address half the time
    std::vector<FRAGMENT_DESC> cuts;
    UINT32 at = 0;
    while (at < length) {
      UINT32 piece = random() % 400;
      if (piece > length - at) piece = length - at;
      cuts.push_back({piece, data.data() + shift + at});
      at += piece;
    }
    if (cuts.empty()) cuts.push_back({0, data.data()});
    PACKET_BUFFER* cut = PacketFromFragments(cuts.data(), static_cast<UINT32>(cuts.size()), random() % 64, 0,
                                             CountFree, &freed);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(PacketChecksum(cut), ReferenceChecksum(data.data() + shift, length)) << "round " << round;
    PacketRelease(cut);
  }
}

}  // namespace
}  // namespace net_test
