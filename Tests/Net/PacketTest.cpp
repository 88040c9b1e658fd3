// Packet buffers: room, slices, wrapping, trimming, reading, release rules and allocation failures.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "Net/Packet.h"
#include "Tests/Net/NetFixture.h"

namespace net_test {
namespace {

// A packet over three external ranges of the given sizes, cut from one pattern, with a counting Free.
class ThreeViews {
 public:
  ThreeViews(UINT32 a, UINT32 b, UINT32 c, UINT32 headRoom = 0) : bytes_(Pattern(a + b + c)) {
    table_[0] = {a, bytes_.data()};
    table_[1] = {b, bytes_.data() + a};
    table_[2] = {c, bytes_.data() + a + b};
    packet_ = PacketFromFragments(table_, 3, headRoom, 0, CountFree, &freed_);
  }
  PACKET_BUFFER* Packet() const { return packet_; }
  const std::vector<UINT8>& Bytes() const { return bytes_; }
  std::vector<UINT8> Range(size_t offset, size_t length) const {
    return {bytes_.begin() + offset, bytes_.begin() + offset + length};
  }
  int Freed() const { return freed_.Calls; }

 private:
  std::vector<UINT8> bytes_;
  FRAGMENT_DESC table_[3] = {};
  FREE_COUNTER freed_;
  PACKET_BUFFER* packet_ = nullptr;
};

using PacketTest = NetTest;

TEST_F(PacketTest, ReservedHeadRoomBoundsBothEnds) {
  PACKET_BUFFER* packet = PacketAllocate(100);
  ASSERT_NE(packet, nullptr);
  PacketReserveHead(packet, 60);
  EXPECT_EQ(packet->TotalSize, 0u);

  UINT8* tail = PacketExtend(packet, 40, false);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail, packet->BlockOp[0].BlockHead + 60);
  EXPECT_EQ(PacketExtend(packet, 1, false), nullptr);
  UINT8* head = PacketExtend(packet, 60, true);
  EXPECT_EQ(head, packet->BlockOp[0].BlockHead);
  EXPECT_EQ(PacketExtend(packet, 1, true), nullptr);
  EXPECT_EQ(packet->TotalSize, 100u);
  EXPECT_EQ(packet->BlockOp[0].Size, 100u);
  PacketRelease(packet);
}

TEST_F(PacketTest, SliceWithHeadRoomAcrossThreeViewsOutlivesItsSource) {
  ThreeViews source(100, 200, 300);
  ASSERT_NE(source.Packet(), nullptr);
  // From the middle of view 0 to the middle of view 2.
  PACKET_BUFFER* slice = PacketSlice(source.Packet(), 50, 400, 60);
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(slice->BlockOpNum, 4u);
  EXPECT_EQ(ViewSizes(slice), (std::vector<UINT32>{0, 50, 200, 150}));
  EXPECT_EQ(slice->BlockOp[0].Head - slice->BlockOp[0].BlockHead, 60);
  EXPECT_EQ(slice->TotalSize, 400u);
  EXPECT_EQ(slice->Ip.Bytes, nullptr);

  PacketRelease(source.Packet());
  EXPECT_EQ(source.Freed(), 0);
  EXPECT_EQ(PacketBytes(slice), source.Range(50, 400));

  // A header goes into the slice's own room, in front of the shared bytes.
  UINT8* header = PacketExtend(slice, 20, true);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header, slice->BlockOp[0].BlockTail - 20);
  EXPECT_EQ(slice->TotalSize, 420u);
  PacketRelease(slice);
  EXPECT_EQ(source.Freed(), 1);
  EXPECT_EQ(ArchHostPayloadBytesCopied(), 0u);
}

TEST_F(PacketTest, SliceWithoutHeadRoomSharesTheSourceVector) {
  ThreeViews source(10, 20, 30);
  PACKET_BUFFER* slice = PacketSlice(source.Packet(), 15, 10, 0);
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(slice->Vector, source.Packet()->Vector);
  EXPECT_EQ(ViewSizes(slice), (std::vector<UINT32>{10}));
  EXPECT_EQ(PacketBytes(slice), source.Range(15, 10));
  EXPECT_TRUE(PacketIsShared(slice));
  EXPECT_TRUE(PacketIsShared(source.Packet()));
  // Slice views have no spare room of their own.
  EXPECT_EQ(PacketExtend(slice, 1, true), nullptr);
  EXPECT_EQ(PacketExtend(slice, 1, false), nullptr);
  PacketRelease(slice);
  EXPECT_FALSE(PacketIsShared(source.Packet()));
  PacketRelease(source.Packet());
  EXPECT_EQ(source.Freed(), 1);
}

// A slice with head room has a vector of its own, but its data is its source's: it is shared (its bytes must
// not be rewritten in place) for as long as the source, or a further slice of it, still sees those bytes.
TEST_F(PacketTest, SliceWithHeadRoomIsSharedWhileItsSourceSeesItsBytes) {
  ThreeViews source(100, 200, 300);
  ASSERT_NE(source.Packet(), nullptr);
  PACKET_BUFFER* slice = PacketSlice(source.Packet(), 50, 400, 60);
  ASSERT_NE(slice, nullptr);
  ASSERT_EQ(slice->Vector->RefCnt, 1);
  EXPECT_TRUE(PacketIsShared(slice));
  EXPECT_TRUE(PacketIsShared(source.Packet()));

  // A slice of the slice, with head room again, sees the bytes through two vectors.
  PACKET_BUFFER* inner = PacketSlice(slice, 10, 100, 20);
  ASSERT_NE(inner, nullptr);
  PacketRelease(source.Packet());
  EXPECT_TRUE(PacketIsShared(slice));
  EXPECT_TRUE(PacketIsShared(inner));
  PacketRelease(inner);
  // The last holder of the bytes may change them.
  EXPECT_FALSE(PacketIsShared(slice));
  PacketRelease(slice);
  EXPECT_EQ(source.Freed(), 1);
}

TEST_F(PacketTest, SliceRefusesEmptyAndOutOfRangeRequests) {
  ThreeViews source(10, 20, 30);
  struct CASE {
    UINT32 Offset;
    UINT32 Length;
  };
  for (const CASE& c : {CASE{0, 0}, CASE{60, 1}, CASE{59, 2}, CASE{0xFFFFFFFF, 2}, CASE{1, 0xFFFFFFFF},
                        CASE{0, 61}}) {
    EXPECT_EQ(PacketSlice(source.Packet(), c.Offset, c.Length, 0), nullptr) << c.Offset << "+" << c.Length;
    EXPECT_EQ(PacketSlice(source.Packet(), c.Offset, c.Length, 60), nullptr) << c.Offset << "+" << c.Length;
  }
  // The whole packet and its last byte are fine.
  for (const CASE& c : {CASE{0, 60}, CASE{59, 1}, CASE{10, 20}}) {
    PACKET_BUFFER* slice = PacketSlice(source.Packet(), c.Offset, c.Length, 0);
    ASSERT_NE(slice, nullptr) << c.Offset << "+" << c.Length;
    EXPECT_EQ(PacketBytes(slice), source.Range(c.Offset, c.Length));
    PacketRelease(slice);
  }
  PacketRelease(source.Packet());
}

TEST_F(PacketTest, ByteAtFindsTheViewHoldingTheOffset) {
  // Views of 0 (head room), 4, 0 and 6 bytes.
  std::vector<UINT8> bytes = Pattern(10);
  FRAGMENT_DESC table[3] = {{4, bytes.data()}, {0, nullptr}, {6, bytes.data() + 4}};
  FREE_COUNTER freed;
  PACKET_BUFFER* packet = PacketFromFragments(table, 3, 16, 0, CountFree, &freed);
  ASSERT_NE(packet, nullptr);
  ASSERT_EQ(ViewSizes(packet), (std::vector<UINT32>{0, 4, 0, 6}));
  struct CASE {
    UINT32 Offset;
    UINT32 View;
  };
  for (const CASE& c : {CASE{0, 1}, CASE{3, 1}, CASE{4, 3}, CASE{9, 3}}) {
    UINT32 view = 99;
    EXPECT_EQ(PacketByteAt(packet, c.Offset, &view), &bytes[c.Offset]) << c.Offset;
    EXPECT_EQ(view, c.View) << c.Offset;
  }
  EXPECT_EQ(PacketByteAt(packet, 10, nullptr), nullptr);
  EXPECT_EQ(PacketByteAt(packet, 0xFFFFFFFF, nullptr), nullptr);
  PacketRelease(packet);
}

TEST_F(PacketTest, TrimRemovesAcrossViewsAndClampsToTheData) {
  struct CASE {
    UINT32 Length;
    bool FromHead;
    UINT32 Removed;
    size_t KeptOffset;  // what remains, as a range of the 60 bytes
    size_t KeptLength;
    std::vector<UINT32> Sizes;
  };
  const CASE cases[] = {
      {5, true, 5, 5, 55, {5, 20, 30}},      {10, true, 10, 10, 50, {0, 20, 30}},
      {45, true, 45, 45, 15, {0, 0, 15}},    {45, false, 45, 0, 15, {10, 5, 0}},
      {30, false, 30, 0, 30, {10, 20, 0}},   {61, true, 60, 0, 0, {0, 0, 0}},
      {1000, false, 60, 0, 0, {0, 0, 0}},    {0, true, 0, 0, 60, {10, 20, 30}},
  };
  for (const CASE& c : cases) {
    ThreeViews source(10, 20, 30);
    EXPECT_EQ(PacketTrim(source.Packet(), c.Length, c.FromHead), c.Removed) << c.Length << " " << c.FromHead;
    EXPECT_EQ(source.Packet()->TotalSize, 60 - c.Removed);
    EXPECT_EQ(ViewSizes(source.Packet()), c.Sizes) << c.Length << " " << c.FromHead;
    EXPECT_EQ(PacketBytes(source.Packet()), source.Range(c.KeptOffset, c.KeptLength));
    // Trimming an empty packet does nothing.
    if (source.Packet()->TotalSize == 0) EXPECT_EQ(PacketTrim(source.Packet(), 10, c.FromHead), 0u);
    PacketRelease(source.Packet());
  }
}

TEST_F(PacketTest, CopyOutClampsToTheData) {
  ThreeViews source(10, 20, 30);
  struct CASE {
    UINT32 Offset;
    UINT32 Length;
    UINT32 Copied;
  };
  for (const CASE& c : {CASE{59, 10, 1}, CASE{0, 60, 60}, CASE{5, 50, 50}, CASE{9, 2, 2}, CASE{60, 1, 0},
                        CASE{0, 0, 0}, CASE{30, 0xFFFFFFFF, 30}}) {
    std::vector<UINT8> out(64, 0xEE);
    EXPECT_EQ(PacketCopyOut(source.Packet(), c.Offset, c.Length, out.data()), c.Copied) << c.Offset;
    EXPECT_EQ(std::vector<UINT8>(out.begin(), out.begin() + c.Copied), source.Range(c.Offset, c.Copied));
    EXPECT_EQ(out[c.Copied], 0xEE) << "wrote past what it copied, offset " << c.Offset;
  }
  PacketRelease(source.Packet());
}

TEST_F(PacketTest, FragmentTableListsTheNonEmptyViewsOrRefusesAShortTable) {
  ThreeViews source(10, 20, 30, 60);  // an empty head-room view in front
  FRAGMENT_DESC table[4] = {};
  UINT32 count = 2;
  EXPECT_EQ(PacketFragmentTable(source.Packet(), table, &count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  count = 4;
  ASSERT_EQ(PacketFragmentTable(source.Packet(), table, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(table[0].Bulk, source.Bytes().data());
  EXPECT_EQ(table[0].Len, 10u);
  EXPECT_EQ(table[2].Bulk, source.Bytes().data() + 30);
  EXPECT_EQ(table[2].Len, 30u);
  PacketRelease(source.Packet());
}

// A range's table names the bytes where the views keep them, skipping the empty head-room view; a short
// table says how many entries the range needs, and a range outside the data is refused.
TEST_F(PacketTest, RangeTableListsTheBytesOfARangeWithoutASliceOrRefusesOneOutsideTheData) {
  ThreeViews source(10, 20, 30, 60);
  struct CASE {
    UINT32 Offset;
    UINT32 Length;
    std::vector<std::pair<UINT32, UINT32>> Pieces;  // (offset into the pattern, length)
  };
  const std::vector<CASE> cases = {
      {0, 60, {{0, 10}, {10, 20}, {30, 30}}},
      {5, 3, {{5, 3}}},
      {5, 30, {{5, 5}, {10, 20}, {30, 5}}},
      {10, 20, {{10, 20}}},
      {59, 1, {{59, 1}}},
  };
  for (const CASE& c : cases) {
    FRAGMENT_DESC table[4] = {};
    UINT32 counted = 0;
    ASSERT_EQ(PacketRangeTable(source.Packet(), c.Offset, c.Length, nullptr, &counted), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(counted, c.Pieces.size()) << "offset " << c.Offset << " length " << c.Length;
    if (c.Pieces.size() > 1) {
      UINT32 few = 1;
      EXPECT_EQ(PacketRangeTable(source.Packet(), c.Offset, c.Length, table, &few), EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(few, c.Pieces.size()) << "offset " << c.Offset;
    }
    UINT32 count = 4;
    ASSERT_EQ(PacketRangeTable(source.Packet(), c.Offset, c.Length, table, &count), EFI_SUCCESS);
    ASSERT_EQ(count, c.Pieces.size()) << "offset " << c.Offset << " length " << c.Length;
    for (size_t index = 0; index < c.Pieces.size(); ++index) {
      EXPECT_EQ(table[index].Bulk, source.Bytes().data() + c.Pieces[index].first) << "offset " << c.Offset;
      EXPECT_EQ(table[index].Len, c.Pieces[index].second) << "offset " << c.Offset;
    }
  }
  for (auto [offset, length] : std::vector<std::pair<UINT32, UINT32>>{{0, 0}, {60, 1}, {50, 11}, {1, 0xFFFFFFFF}}) {
    UINT32 count = 7;
    FRAGMENT_DESC table[7] = {};
    EXPECT_EQ(PacketRangeTable(source.Packet(), offset, length, table, &count), EFI_INVALID_PARAMETER);
    EXPECT_EQ(count, 7u);
  }
  PacketRelease(source.Packet());
  EXPECT_EQ(source.Freed(), 1);
}

TEST_F(PacketTest, FromFragmentsGathersAShortHeaderAndLeavesTheTableAlone) {
  struct CASE {
    std::vector<UINT32> Lengths;
    UINT32 HeadRoom;
    UINT32 HeaderLength;
    std::vector<UINT32> Sizes;  // of the views
    UINT64 Copied;
  };
  const CASE cases[] = {
      // One fragment: the header length is ignored.
      {{8}, 0, 20, {8}, 0},
      {{8}, 60, 20, {0, 8}, 0},
      // A first fragment long enough needs no gathering.
      {{20, 30}, 0, 20, {20, 30}, 0},
      // 8 + 12 of the next form the header; the rest of the second stays in place.
      {{8, 30, 5}, 0, 20, {20, 18, 5}, 20},
      // Whole fragments drop out.
      {{4, 4, 12, 10}, 16, 20, {20, 10}, 20},
      // Less data than the header: all of it is gathered.
      {{3, 4}, 0, 20, {7}, 7},
  };
  for (const CASE& c : cases) {
    UINT32 total = 0;
    for (UINT32 length : c.Lengths) total += length;
    std::vector<UINT8> bytes = Pattern(total);
    std::vector<FRAGMENT_DESC> table;
    UINT32 at = 0;
    for (UINT32 length : c.Lengths) {
      table.push_back({length, bytes.data() + at});
      at += length;
    }
    const std::vector<FRAGMENT_DESC> before = table;
    FREE_COUNTER freed;
    ArchHostResetPayloadBytesCopied();
    PACKET_BUFFER* packet = PacketFromFragments(table.data(), static_cast<UINT32>(table.size()), c.HeadRoom,
                                                c.HeaderLength, CountFree, &freed);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(ArchHostPayloadBytesCopied(), c.Copied) << c.Lengths.size() << " fragments";
    EXPECT_EQ(ViewSizes(packet), c.Sizes) << c.Lengths.size() << " fragments";
    EXPECT_EQ(packet->TotalSize, total);
    EXPECT_EQ(packet->Vector->Len, total + c.HeadRoom);
    EXPECT_EQ(PacketBytes(packet), bytes);
    EXPECT_EQ((packet->Vector->Flags & VECTOR_OWNS_FIRST) != 0, c.HeadRoom != 0 || c.Copied != 0);
    for (size_t index = 0; index < table.size(); ++index) {
      EXPECT_EQ(table[index].Len, before[index].Len);
      EXPECT_EQ(table[index].Bulk, before[index].Bulk);
    }
    if (c.HeadRoom != 0) EXPECT_NE(PacketExtend(packet, c.HeadRoom, true), nullptr);
    EXPECT_EQ(PacketExtend(packet, c.HeadRoom + 1, true), nullptr);
    PacketRelease(packet);
    EXPECT_EQ(freed.Calls, 1);
  }
}

TEST_F(PacketTest, FromFragmentsRefusesDataBeyondThirtyTwoBits) {
  UINT8 byte = 0;
  FRAGMENT_DESC table[3] = {{0x80000000u, &byte}, {0x80000000u, &byte}, {1, &byte}};
  FREE_COUNTER freed;
  EXPECT_EQ(PacketFromFragments(table, 3, 0, 0, CountFree, &freed), nullptr);
  FRAGMENT_DESC nearly[1] = {{0xFFFFFFF0u, &byte}};
  EXPECT_EQ(PacketFromFragments(nearly, 1, 60, 0, CountFree, &freed), nullptr);
  EXPECT_EQ(freed.Calls, 0);
}

TEST_F(PacketTest, ClonesKeepTheDataAndTheLastHolderCallsFreeOnce) {
  ThreeViews source(10, 20, 30);
  PACKET_BUFFER* packet = source.Packet();
  packet->ProtoData[0] = 0x5A;
  PACKET_BUFFER* clone = PacketClone(packet);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Vector, packet->Vector);
  EXPECT_EQ(clone->ProtoData[0], 0x5A);
  EXPECT_EQ(clone->RefCnt, 1);
  EXPECT_TRUE(ListIsEmpty(&clone->ListEntry));

  // A second holder of the record itself.
  ++packet->RefCnt;
  PacketRelease(packet);
  PacketRelease(clone);
  EXPECT_EQ(source.Freed(), 0);
  EXPECT_EQ(PacketBytes(packet), source.Bytes());
  PacketRelease(packet);
  EXPECT_EQ(source.Freed(), 1);
}

// A wrapped frame with head room and a gathered header is one pool block (record, vector, first block); the
// block stays while a clone holds the vector, though the record it was made with is gone, and an allocated
// packet is one block too.
TEST_F(PacketTest, ARecordItsVectorAndItsFirstBlockAreOneAllocationThatOutlivesTheRecord) {
  const std::vector<UINT8> bytes = Pattern(60);
  const FRAGMENT_DESC table[2] = {{8, const_cast<UINT8*>(bytes.data())}, {52, const_cast<UINT8*>(bytes.data() + 8)}};
  FREE_COUNTER freed;
  const size_t live = support_test::PoolBlocksInUse(Host());
  PACKET_BUFFER* packet = PacketFromFragments(table, 2, 40, 20, CountFree, &freed);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(support_test::PoolBlocksInUse(Host()), live + 1);
  ASSERT_NE(PacketExtend(packet, 40, true), nullptr);  // the head room is usable to its first byte
  PACKET_BUFFER* clone = PacketClone(packet);
  ASSERT_NE(clone, nullptr);
  PacketRelease(packet);
  EXPECT_EQ(freed.Calls, 0);
  EXPECT_EQ(PacketTrim(clone, 40, true), 40u);
  EXPECT_EQ(PacketBytes(clone), bytes);  // the gathered header is read from the shared block
  PacketRelease(clone);
  EXPECT_EQ(freed.Calls, 1);
  EXPECT_EQ(support_test::PoolBlocksInUse(Host()), live);

  PACKET_BUFFER* allocated = PacketAllocate(1500);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(support_test::PoolBlocksInUse(Host()), live + 1);
  EXPECT_NE(PacketExtend(allocated, 1500, false), nullptr);
  EXPECT_EQ(PacketExtend(allocated, 1, false), nullptr);
  PacketRelease(allocated);
  EXPECT_EQ(support_test::PoolBlocksInUse(Host()), live);
}

TEST_F(PacketTest, ReleaseSharedHandsForeignMemoryBackWithoutFree) {
  ThreeViews source(10, 20, 30, 60);  // the head room is a block of the packet's own
  PACKET_BUFFER* clone = PacketClone(source.Packet());
  ASSERT_NE(clone, nullptr);
  PacketReleaseShared(source.Packet());
  PacketReleaseShared(clone);
  // Free was not called, and the owned first block is gone (the fixture checks for leaks).
  EXPECT_EQ(source.Freed(), 0);

  // A slice with head room holds its source's vector through a vector of its own: a shared release of the
  // last holder lets go of both, still without calling the source's Free.
  ThreeViews sliced(10, 20, 30);
  PACKET_BUFFER* slice = PacketSlice(sliced.Packet(), 5, 40, 60);
  ASSERT_NE(slice, nullptr);
  PacketRelease(sliced.Packet());
  PacketReleaseShared(slice);
  EXPECT_EQ(sliced.Freed(), 0);

  // The other order: the slice goes first, and the source's own release then calls Free once.
  ThreeViews kept(10, 20, 30);
  slice = PacketSlice(kept.Packet(), 5, 40, 60);
  ASSERT_NE(slice, nullptr);
  PacketReleaseShared(slice);
  EXPECT_EQ(kept.Freed(), 0);
  PacketRelease(kept.Packet());
  EXPECT_EQ(kept.Freed(), 1);

  // A vector without Free holds no foreign memory: a shared release still frees every block it has, flag or
  // not (the fixture checks for leaks).
  PACKET_BUFFER* own = PacketAllocate(64);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Vector->Flags & VECTOR_OWNS_FIRST, 0u);
  PacketReleaseShared(own);
}

TEST_F(PacketTest, DuplicateCopiesIntoOneBlockWithHeadRoom) {
  ThreeViews source(10, 20, 30);
  source.Packet()->ProtoData[63] = 0x77;
  PACKET_BUFFER* copy = PacketDuplicate(source.Packet(), nullptr, 60);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->BlockOpNum, 1u);
  EXPECT_EQ(copy->Vector->BlockNum, 1u);
  EXPECT_EQ(copy->BlockOp[0].Head - copy->BlockOp[0].BlockHead, 60);
  EXPECT_EQ(PacketBytes(copy), source.Bytes());
  EXPECT_EQ(copy->ProtoData[63], 0x77);
  EXPECT_FALSE(PacketIsShared(copy));
  PacketRelease(source.Packet());
  EXPECT_EQ(source.Freed(), 1);
  EXPECT_EQ(PacketBytes(copy), source.Bytes());
  PacketRelease(copy);

  // Into a given target, and an empty packet without head room.
  ThreeViews empty(0, 0, 0);
  PACKET_BUFFER* target = PacketAllocate(8);
  ASSERT_EQ(PacketDuplicate(empty.Packet(), target, 8), target);
  EXPECT_EQ(target->TotalSize, 0u);
  PACKET_BUFFER* bare = PacketDuplicate(empty.Packet(), nullptr, 0);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->TotalSize, 0u);
  PacketRelease(bare);
  PacketRelease(target);
  PacketRelease(empty.Packet());
}

TEST_F(PacketTest, FromListGathersTheDataViewsOfEveryPacket) {
  ThreeViews first(10, 0, 30);
  ThreeViews second(5, 6, 7, 20);
  ThreeViews empty(0, 0, 0);
  LIST_LINK list;
  ListInit(&list);
  ListInsertTail(&list, &first.Packet()->ListEntry);
  ListInsertTail(&list, &empty.Packet()->ListEntry);
  ListInsertTail(&list, &second.Packet()->ListEntry);

  FREE_COUNTER freed;
  PACKET_BUFFER* whole = PacketFromList(&list, 0, 0, CountFree, &freed);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(ViewSizes(whole), (std::vector<UINT32>{10, 30, 5, 6, 7}));
  std::vector<UINT8> expected = first.Bytes();
  expected.insert(expected.end(), second.Bytes().begin(), second.Bytes().end());
  EXPECT_EQ(PacketBytes(whole), expected);
  EXPECT_EQ(ArchHostPayloadBytesCopied(), 0u);
  PacketRelease(whole);
  EXPECT_EQ(freed.Calls, 1);

  // Packets without data still make a packet, an empty one.
  LIST_LINK only;
  ListInit(&only);
  ListRemove(&empty.Packet()->ListEntry);
  ListInsertTail(&only, &empty.Packet()->ListEntry);
  PACKET_BUFFER* none = PacketFromList(&only, 0, 0, CountFree, &freed);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->TotalSize, 0u);
  PacketRelease(none);
  EXPECT_EQ(freed.Calls, 2);

  PacketRelease(first.Packet());
  PacketRelease(second.Packet());
  PacketRelease(empty.Packet());
}

// Each operation that allocates, failed at each of its allocations in turn: nullptr, nothing leaked, the
// sources' references and Free untouched.
TEST_F(PacketTest, AllocationFailureLeavesTheSourcesUntouched) {
  ThreeViews source(10, 20, 30);
  PACKET_BUFFER* packet = source.Packet();
  LIST_LINK list;
  ListInit(&list);
  ListInsertTail(&list, &packet->ListEntry);
  FREE_COUNTER freed;
  UINT8* bytes = const_cast<UINT8*>(source.Bytes().data());
  FRAGMENT_DESC table[2] = {{4, bytes}, {56, bytes + 4}};

  struct CASE {
    const char* Name;
    std::function<PACKET_BUFFER*()> Make;
  };
  const CASE cases[] = {
      {"Allocate", [] { return PacketAllocate(64); }},
      {"Clone", [&] { return PacketClone(packet); }},
      {"Slice", [&] { return PacketSlice(packet, 5, 40, 0); }},
      {"SliceWithHeadRoom", [&] { return PacketSlice(packet, 5, 40, 60); }},
      {"Duplicate", [&] { return PacketDuplicate(packet, nullptr, 60); }},
      {"FromFragments", [&] { return PacketFromFragments(table, 2, 60, 20, CountFree, &freed); }},
      {"FromList", [&] { return PacketFromList(&list, 60, 0, CountFree, &freed); }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    UINT64 failures = 0;
    SweepRefusals([&](REFUSAL& refusal) {
      const UINTN liveBefore = support_test::PoolBlocksInUse(Host());
      PACKET_BUFFER* made = nullptr;
      if (!refusal.During([&] { made = c.Make(); })) {
        EXPECT_NE(made, nullptr);
        if (made != nullptr) PacketRelease(made);
        return;
      }
      ++failures;
      EXPECT_EQ(made, nullptr);
      if (made != nullptr) PacketRelease(made);
      EXPECT_EQ(support_test::PoolBlocksInUse(Host()), liveBefore);
      EXPECT_EQ(packet->RefCnt, 1);
      EXPECT_EQ(packet->Vector->RefCnt, 1);
    }, host::ALLOCATION_ANY, 10);
    EXPECT_GT(failures, 0u) << "allocates nothing?";
  }
  EXPECT_EQ(source.Freed(), 0);
  EXPECT_EQ(freed.Calls, 2);  // the two wrapping packets that were built and released
  ListRemove(&packet->ListEntry);
  PacketRelease(packet);
}

}  // namespace
}  // namespace net_test
