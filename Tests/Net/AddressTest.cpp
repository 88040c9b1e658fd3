// IPv4 address classes, mask lengths and the unicast test.
#include <gtest/gtest.h>

#include "Net/Address.h"

namespace {

// Checks the mask table, the class lookup and the unicast rule against tables of literal cases. Ip
// packs four octets with the first in the top byte, so Ip(192, 168, 1, 1) is 0xC0A80101 whatever
// the processor's byte order. The tests share nothing else and can run in any order.
constexpr UINT32 Ip(UINT32 a, UINT32 b, UINT32 c, UINT32 d) { return (a << 24) | (b << 16) | (c << 8) | d; }

TEST(AddressTest, MaskTableAndMaskLength) {
  for (INTN length = 0; length <= 32; ++length) {
    // The shift is made in 64 bits and the cast drops what passes bit 31: length 24 gives
    // 0xFFFFFF00.
    const UINT32 expected = length == 0 ? 0 : static_cast<UINT32>(0xFFFFFFFFULL << (32 - length));
    EXPECT_EQ(MaskTable[length], expected) << length;
    EXPECT_EQ(NetMaskLength(MaskTable[length]), length);
  }
  struct CASE {
    UINT32 Mask;
    INTN Length;
  };
  // 33, one past the longest real length, marks a mask whose ones do not run unbroken from the top
  // bit, such as 0xFF00FF00.
  for (const CASE& c : {CASE{0xFFFFFF00, 24}, CASE{0xFF00FF00, 33}, CASE{0x00FFFFFF, 33}, CASE{0x00000001, 33},
                        CASE{0xFFFFFFFE, 31}}) {
    EXPECT_EQ(NetMaskLength(c.Mask), c.Length) << std::hex << c.Mask;
  }
}

TEST(AddressTest, ClassesByFirstOctet) {
  struct CASE {
    UINT32 Address;
    INTN Class;
  };
  for (const CASE& c : {CASE{Ip(0, 0, 0, 0), IP4_ADDR_CLASSA}, CASE{Ip(127, 0, 0, 1), IP4_ADDR_CLASSA},
                        CASE{Ip(128, 0, 0, 0), IP4_ADDR_CLASSB}, CASE{Ip(191, 255, 0, 1), IP4_ADDR_CLASSB},
                        CASE{Ip(192, 0, 0, 0), IP4_ADDR_CLASSC}, CASE{Ip(223, 0, 0, 1), IP4_ADDR_CLASSC},
                        CASE{Ip(224, 0, 0, 1), IP4_ADDR_CLASSD}, CASE{Ip(239, 255, 255, 255), IP4_ADDR_CLASSD},
                        CASE{Ip(240, 0, 0, 1), IP4_ADDR_CLASSE}, CASE{Ip(255, 255, 255, 255), IP4_ADDR_CLASSE}}) {
    EXPECT_EQ(NetIpClass(c.Address), c.Class) << std::hex << c.Address;
  }
}

TEST(AddressTest, UnicastNeedsHostBitsThatAreNeitherAllZeroNorAllOne) {
  struct CASE {
    UINT32 Address;
    UINT32 Mask;
    bool Unicast;
  };
  const CASE cases[] = {
      {Ip(192, 168, 1, 255), 0, false},
      {Ip(192, 168, 1, 255), Ip(255, 255, 0, 0), true},
      {Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), false},
      {Ip(10, 0, 0, 1), 0, true},
      {Ip(10, 255, 255, 255), 0, false},
      {Ip(172, 16, 0, 0), 0, false},
      {Ip(172, 16, 1, 0), 0, true},
      {Ip(192, 168, 1, 1), Ip(255, 255, 255, 255), false},
      {0, 0, false},
      {Ip(224, 0, 0, 1), 0, false},
      {Ip(240, 0, 0, 1), Ip(255, 0, 0, 0), false},
      {Ip(255, 255, 255, 255), 0, false},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(NetIsUnicast(c.Address, c.Mask), c.Unicast) << std::hex << c.Address << "/" << c.Mask;
  }
}

}  // namespace
