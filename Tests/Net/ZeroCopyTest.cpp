// The zero-copy promise: wrapping, slicing, prepending and gathering move no payload byte; duplicating and
// copying out move exactly the bytes asked for. The host's payload copy counts every byte.
#include <gtest/gtest.h>

#include <vector>

#include "Net/Packet.h"
#include "Tests/Net/NetFixture.h"

namespace net_test {
namespace {

using ZeroCopyTest = NetTest;

constexpr UINT32 DatagramBytes = 65536;
constexpr UINT32 FragmentBytes = 1480;
constexpr UINT32 HeaderBytes = 20;
constexpr UINT32 HeadRoom = 60;

TEST_F(ZeroCopyTest, ReceivedDatagramCutIntoFragmentsAndGatheredAgainCopiesNothing) {
  std::vector<UINT8> frame = Pattern(DatagramBytes, 7);
  FREE_COUNTER frameFreed;
  FRAGMENT_DESC received = {DatagramBytes, frame.data()};
  PACKET_BUFFER* datagram = PacketFromFragments(&received, 1, 0, 0, CountFree, &frameFreed);
  ASSERT_NE(datagram, nullptr);

  // Cut into fragments, each with a header prepended in its own head room, as the output path does.
  LIST_LINK fragments;
  ListInit(&fragments);
  UINT32 count = 0;
  for (UINT32 offset = 0; offset < DatagramBytes; offset += FragmentBytes, ++count) {
    const UINT32 length = DatagramBytes - offset < FragmentBytes ? DatagramBytes - offset : FragmentBytes;
    PACKET_BUFFER* fragment = PacketSlice(datagram, offset, length, HeadRoom);
    ASSERT_NE(fragment, nullptr);
    UINT8* header = PacketExtend(fragment, HeaderBytes, true);
    ASSERT_NE(header, nullptr);
    for (UINT32 index = 0; index < HeaderBytes; ++index) header[index] = 0x45;
    FRAGMENT_DESC table[4];
    UINT32 entries = 4;
    ASSERT_EQ(PacketFragmentTable(fragment, table, &entries), EFI_SUCCESS);
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(table[1].Bulk, frame.data() + offset);
    // The reassembly side takes the header off again and queues the fragment.
    EXPECT_EQ(PacketTrim(fragment, HeaderBytes, true), HeaderBytes);
    ListInsertTail(&fragments, &fragment->ListEntry);
  }
  PacketRelease(datagram);
  EXPECT_EQ(frameFreed.Calls, 0);

  FREE_COUNTER wholeFreed;
  PACKET_BUFFER* whole = PacketFromList(&fragments, 0, 0, CountFree, &wholeFreed);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->TotalSize, DatagramBytes);
  EXPECT_EQ(whole->BlockOpNum, count);
  EXPECT_EQ(PacketBytes(whole), frame);
  EXPECT_EQ(ArchHostPayloadBytesCopied(), 0u);

  PacketRelease(whole);
  EXPECT_EQ(wholeFreed.Calls, 1);
  while (!ListIsEmpty(&fragments)) {
    PacketRelease(ContainerOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(ListRemoveHead(&fragments)));
  }
  EXPECT_EQ(frameFreed.Calls, 1);
}

TEST_F(ZeroCopyTest, DuplicateAndCopyOutCopyExactlyTheirBytes) {
  std::vector<UINT8> bytes = Pattern(DatagramBytes, 9);
  FREE_COUNTER freed;
  FRAGMENT_DESC table[3] = {{1000, bytes.data()}, {30000, bytes.data() + 1000}, {34536, bytes.data() + 31000}};
  PACKET_BUFFER* packet = PacketFromFragments(table, 3, HeadRoom, 0, CountFree, &freed);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(ArchHostPayloadBytesCopied(), 0u);

  PACKET_BUFFER* copy = PacketDuplicate(packet, nullptr, HeadRoom);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ArchHostPayloadBytesCopied(), DatagramBytes);
  EXPECT_EQ(PacketBytes(copy), bytes);

  ArchHostResetPayloadBytesCopied();
  std::vector<UINT8> out(5000);
  EXPECT_EQ(PacketCopyOut(packet, 900, 5000, out.data()), 5000u);
  EXPECT_EQ(ArchHostPayloadBytesCopied(), 5000u);
  EXPECT_EQ(out, std::vector<UINT8>(bytes.begin() + 900, bytes.begin() + 5900));

  // Header coalescing copies the header bytes and nothing else.
  ArchHostResetPayloadBytesCopied();
  FRAGMENT_DESC split[2] = {{8, bytes.data()}, {DatagramBytes - 8, bytes.data() + 8}};
  PACKET_BUFFER* gathered = PacketFromFragments(split, 2, HeadRoom, HeaderBytes, CountFree, &freed);
  ASSERT_NE(gathered, nullptr);
  EXPECT_EQ(ArchHostPayloadBytesCopied(), HeaderBytes);
  EXPECT_EQ(PacketBytes(gathered), bytes);

  PacketRelease(gathered);
  PacketRelease(copy);
  PacketRelease(packet);
  EXPECT_EQ(freed.Calls, 2);
}

}  // namespace
}  // namespace net_test
