// How the checksum benchmarks cut a buffer into a received datagram as the driver sees it: a 20-byte
// header view, then the payload in two views, the second starting at an odd offset. Our packet and lwIP's
// pbuf chain are cut alike, on the host and on AArch64 (no includes: the reference driver takes it too).
#pragma once

namespace bench {

struct PACKET_CUT {
  unsigned Offset;
  unsigned Length;
};

constexpr unsigned PacketViews = 3;

// Views of 20, (size - 20) / 2 + 1 and the rest.
inline void ThreeCuts(unsigned size, PACKET_CUT cuts[PacketViews]) {
  const unsigned second = (size - 20) / 2 + 1;
  cuts[0] = {0, 20};
  cuts[1] = {20, second};
  cuts[2] = {20 + second, size - 20 - second};
}

}  // namespace bench
