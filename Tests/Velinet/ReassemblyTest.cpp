// Fragment reassembly on the host platform: fragments of crafted datagrams arrive from the peer in every
// order and overlap, and the whole datagram reaches a child (or does not); the table's bounds hold under a
// flood.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Tests/Velinet/ChildFixture.h"
#include "Velinet/Reassembly.h"

namespace velinet_test {
namespace {


// One fragment: payload bytes [Start, Start + Length) of the datagram, more-fragments or not.
struct PIECE {
  UINT32 Start;
  UINT32 Length;
  bool More;
};

class ReassemblyTest : public VelinetStationTest {
 protected:
  void SetUp() override {
    VelinetStationTest::SetUp();
    if (HasFatalFailure()) return;
    EFI_IP4_CONFIG_DATA config = ChildConfig(17);
    config.AcceptAnyProtocol = TRUE;
    child_ = NewChild(config);
    ASSERT_NE(child_, nullptr);
  }

  // The fragment of a datagram whose payload is PatternPayload of its whole length.
  DATAGRAM Fragment(UINT16 identification, const PIECE& piece, UINT8 protocol = 17) {
    DATAGRAM datagram = ToStation(protocol, {});
    datagram.Identification = identification;
    datagram.Fragmentation = static_cast<UINT16>((piece.More ? 0x2000 : 0) | piece.Start / 8);
    std::vector<UINT8> whole = PatternPayload(piece.Start + piece.Length);
    datagram.Payload.assign(whole.begin() + piece.Start, whole.end());
    return datagram;
  }

  void Send(UINT16 identification, const std::vector<PIECE>& pieces) {
    for (const PIECE& piece : pieces) {
      Inject(Fragment(identification, piece));
      Poll(1);
    }
    Poll(2);
  }


  const REASSEMBLY_TABLE& Table() { return Service()->ReassemblyTable; }

  IPV4_CHILD* child_ = nullptr;
};

struct ORDER_CASE {
  const char* Name;
  std::vector<PIECE> Pieces;
  int Whole;  // payload bytes of the datagram delivered, -1 for none
  UINTN EntriesLeft;
};

TEST_F(ReassemblyTest, FragmentsInAnyOrderAndOverlapMakeTheWholeDatagramOnce) {
  const ORDER_CASE cases[] = {
      {"last, first, middle", {{16, 8, false}, {0, 8, true}, {8, 8, true}}, 24, 0},
      {"exact duplicate", {{0, 8, true}, {0, 8, true}, {8, 8, false}}, 16, 0},
      {"second overlaps the first's tail", {{0, 16, true}, {8, 16, false}}, 24, 0},
      {"second covers the first", {{8, 8, true}, {0, 24, true}, {24, 8, false}}, 32, 0},
      {"second overlaps the first's head", {{16, 16, false}, {8, 16, true}, {0, 8, true}}, 32, 0},
      {"middle piece inside two others", {{0, 8, true}, {8, 8, true}, {8, 8, true}, {16, 8, false}}, 24, 0},
      {"a piece beyond the announced end", {{24, 8, true}, {0, 16, true}, {16, 8, false}}, -1, 0},
      {"complete before a later piece, which starts anew", {{0, 16, true}, {16, 8, false}, {24, 8, true}}, 24, 1},
      {"hole left", {{0, 8, true}, {16, 8, false}}, -1, 1},
      {"empty pieces at offset 0", {{0, 0, true}, {0, 0, true}, {0, 16, true}, {16, 8, false}}, 24, 0},
  };
  UINT16 identification = 100;
  for (const ORDER_CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    Send(++identification, test.Pieces);
    std::vector<std::vector<UINT8>> queued = Queued(child_);
    if (test.Whole < 0) {
      EXPECT_TRUE(queued.empty());
    } else {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0], PatternPayload(static_cast<size_t>(test.Whole)));
    }
    EXPECT_EQ(Table().EntryCount, test.EntriesLeft);
    DropQueued(child_);
    FlushReassembly(Service());
    EXPECT_EQ(Table().HeldBytes, 0u);
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  }
}

// The header kept is the first fragment's to arrive at offset 0, rewritten for the whole datagram with a
// right checksum, whether that fragment's checksum was right (updated for the changed words) or zero (the
// sender summed nothing: summed whole).
TEST_F(ReassemblyTest, ChildSeesTheWholeDatagramsHeaderAndTheFirstFragmentsFields) {
  for (int checksum : {-1, 0}) {
    SCOPED_TRACE(checksum < 0 ? "first fragment's checksum right" : "first fragment's checksum zero");
    const UINT16 identification = static_cast<UINT16>(checksum < 0 ? 7 : 8);
    RECEIVE receive;
    PostReceive(child_, &receive);
    DATAGRAM first = Fragment(identification, {0, 16, true});
    first.TimeToLive = 33;
    DATAGRAM emptyFirst = Fragment(identification, {0, 0, true});
    emptyFirst.TimeToLive = 11;
    emptyFirst.Checksum = checksum;
    Inject(Fragment(identification, {16, 12, false}));
    Inject(emptyFirst);
    Inject(first);
    Poll(3);
    ASSERT_EQ(receive.Signalled, 1);
    const EFI_IP4_RECEIVE_DATA* data = receive.Token.Packet.RxData;
    EXPECT_EQ(ReceivedData(data), PatternPayload(28));
    EXPECT_EQ(data->DataLength, 28u);
    ASSERT_EQ(data->HeaderLength, 20u);
    const auto* header = reinterpret_cast<const UINT8*>(data->Header);
    // Network order: TotalLength of the whole datagram, no more-fragments bit and offset 0, a right checksum;
    // the header is the first fragment's to arrive at offset 0.
    EXPECT_EQ(header[2] << 8 | header[3], 48);
    EXPECT_EQ(header[6] << 8 | header[7], 0);
    EXPECT_EQ(header[8], 11);
    EXPECT_EQ(BlockChecksum(header, 20), 0xFFFF);
    EndReceive(child_, &receive);
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  }
}

TEST_F(ReassemblyTest, SameIdentificationOfTwoProtocolsIsTwoDatagrams) {
  Inject(Fragment(9, {0, 8, true}, 17));
  Inject(Fragment(9, {8, 8, false}, 6));
  Poll(3);
  EXPECT_TRUE(Queued(child_).empty());
  EXPECT_EQ(Table().EntryCount, 2u);
  Inject(Fragment(9, {8, 8, false}, 17));
  Inject(Fragment(9, {0, 8, true}, 6));
  Poll(3);
  EXPECT_EQ(Queued(child_).size(), 2u);
  EXPECT_EQ(Table().EntryCount, 0u);
}

// A later fragment takes the class of the datagram it joins; one to another host joins none of ours (the
// destination is a key), so it is classed for itself and dropped: it neither adds to our datagram nor starts
// one.
TEST_F(ReassemblyTest, LaterFragmentToAnotherHostJoinsNoDatagramOfOurs) {
  Inject(Fragment(12, {0, 8, true}));
  for (UINT16 identification : {UINT16{12}, UINT16{13}}) {
    DATAGRAM elsewhere = Fragment(identification, {8, 8, false});
    elsewhere.Destination = Station + 5;
    Inject(elsewhere);
  }
  Poll(3);
  EXPECT_EQ(Table().EntryCount, 1u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 1u);
  EXPECT_TRUE(Queued(child_).empty());
  Send(12, {{8, 8, false}});
  std::vector<std::vector<UINT8>> queued = Queued(child_);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], PatternPayload(16));
  EXPECT_EQ(Table().EntryCount, 0u);
}

TEST_F(ReassemblyTest, IncompleteDatagramIsFreedAfterOneHundredTwentySeconds) {
  Send(5, {{0, 8, true}, {16, 8, false}});
  ASSERT_EQ(Table().EntryCount, 1u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 2u);
  Host().Advance(118);
  // A later fragment does not renew the entry's time.
  Send(5, {{0, 8, true}});
  EXPECT_EQ(Table().EntryCount, 1u);
  Host().Advance(2);
  EXPECT_EQ(Table().EntryCount, 0u);
  EXPECT_EQ(Table().HeldBytes, 0u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
}

// A datagram whose pieces each end within 65535 bytes with their own 20-byte header, but whose first piece
// carries 40 bytes of options, would be larger than IPv4 allows once whole.
TEST_F(ReassemblyTest, DatagramLargerThanIpv4AllowsUnderItsFirstHeaderIsDiscarded) {
  const UINT32 whole = 65535 - 20;  // 65515 payload bytes
  for (UINT32 start = 0; start < whole;) {
    // The first piece leaves room in the frame for its options.
    const UINT32 piece = start == 0 ? 1440 : 1480;
    UINT32 length = whole - start < piece ? whole - start : piece;
    DATAGRAM fragment = Fragment(3, {start, length, start + length < whole});
    if (start == 0) fragment.Options = std::vector<UINT8>(40, 0x01);
    start += length;
    Inject(fragment);
    Poll(1);
  }
  Poll(2);
  EXPECT_TRUE(Queued(child_).empty());
  EXPECT_EQ(Table().EntryCount, 0u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
}

// A 65535-byte datagram cut into 576-byte datagrams is 119 fragments: it reassembles; a datagram of more
// fragments than a datagram may have is given up.
TEST_F(ReassemblyTest, DatagramOfOneHundredTwentyEightFragmentsReassemblesAndOneMoreIsGivenUp) {
  // The managed network must lend the driver a buffer for every fragment held.
  host::MNP_LIMITS limits = Nic().Mnp().Limits();
  limits.Receives = 2 * ReassemblyMaxFragments;
  Nic().Mnp().SetLimits(limits);
  for (UINT32 count : {119u, 128u, 129u}) {
    SCOPED_TRACE(std::to_string(count) + " fragments");
    const UINT32 piece = count == 119 ? 552 : 8;
    const UINT32 whole = count == 119 ? 65535 - 20 : count * piece;
    for (UINT32 index = 0; index < count; ++index) {
      UINT32 start = index * piece;
      UINT32 length = whole - start < piece ? whole - start : piece;
      Inject(Fragment(static_cast<UINT16>(count), {start, length, index + 1 < count}));
      if (index % 16 == 15) Poll(1);
    }
    Poll(3);
    std::vector<std::vector<UINT8>> queued = Queued(child_);
    if (count <= ReassemblyMaxFragments) {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0], PatternPayload(whole));
    } else {
      EXPECT_TRUE(queued.empty());
    }
    EXPECT_EQ(Table().EntryCount, 0u);
    DropQueued(child_);
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  }
}

// Reassembly holds every frame of a datagram until it is whole: the link keeps enough done receive tokens,
// with their events, for the 45 frames of a full-size datagram on a 1500-byte link, so once one has passed
// the next arrives on kept tokens without making events of its own.
TEST_F(ReassemblyTest, FullSizeDatagramArrivesOnTheLinksKeptReceiveTokens) {
  constexpr UINT32 Whole = 65535 - 20;
  constexpr UINT32 Piece = 1480;
  auto sendPieces = [&](UINT16 identification, UINT32 from, UINT32 to) {
    for (UINT32 start = from; start < to; start += Piece) {
      const UINT32 length = Whole - start < Piece ? Whole - start : Piece;
      Inject(Fragment(identification, {start, length, start + length < Whole}));
      Poll(1);
    }
  };
  sendPieces(1, 0, Whole);
  Poll(2);
  ASSERT_EQ(Queued(child_).size(), 1u);
  DropQueued(child_);
  const size_t events = Host().Events().LiveEvents();
  // All but the last piece of the next one: each frame held on a token of the link's stock.
  const UINT32 last = (Whole - 1) / Piece * Piece;
  sendPieces(2, 0, last);
  EXPECT_EQ(Table().EntryCount, 1u);
  const size_t held = Nic().Mnp().FramesAwaitingRecycle();
  EXPECT_EQ(held, last / Piece);
  // The only new events are the managed network's own, one per frame it lent.
  EXPECT_EQ(Host().Events().LiveEvents(), events + held);
  sendPieces(2, last, Whole);
  Poll(2);
  std::vector<std::vector<UINT8>> queued = Queued(child_);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], PatternPayload(Whole));
  DropQueued(child_);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
}

// First fragments with random identifications never complete: the oldest make room for the newest, what is
// held stays under the bounds, and a datagram sent after the flood still reassembles.
TEST_F(ReassemblyTest, FloodOfFirstFragmentsStaysUnderTheBoundsAndALaterDatagramReassembles) {
  std::mt19937 random(1234);
  for (int index = 0; index < 2000; ++index) {
    Inject(Fragment(static_cast<UINT16>(random()), {0, 1400, true}));
    if (index % 32 == 31) {
      Poll(1);
      ASSERT_LE(Table().EntryCount, ReassemblyMaxEntries);
      ASSERT_LE(Table().HeldBytes, ReassemblyMaxHeldBytes);
      ASSERT_LE(Nic().Mnp().FramesAwaitingRecycle(), ReassemblyMaxEntries);
    }
  }
  Poll(2);
  EXPECT_EQ(Table().EntryCount, ReassemblyMaxEntries);
  Send(4, {{1480, 520, false}, {0, 1480, true}});
  std::vector<std::vector<UINT8>> queued = Queued(child_);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], PatternPayload(2000));
}

// Incomplete datagrams that hold every buffer the managed network lends the driver stop reception: no frame
// arrives to push them out. Each tick discards the stalled ones (the frames that waited meanwhile arrive, and
// stall in turn), and reception goes on.
TEST_F(ReassemblyTest, DatagramsStalledOnEveryReceiveBufferAreDiscardedByTheTick) {
  const size_t buffers = Nic().Mnp().Limits().Receives;
  for (UINT16 identification = 1; identification <= 2; ++identification) {
    for (UINT32 index = 0; index < buffers; ++index) Inject(Fragment(identification, {index * 1400, 1400, true}));
  }
  Poll(4);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), buffers);
  Send(5, {{1480, 520, false}, {0, 1480, true}});
  EXPECT_TRUE(Queued(child_).empty());
  Host().Advance(4);
  EXPECT_LE(Table().HeldBytes, ReassemblyPressureBytes);
  Send(6, {{1480, 520, false}, {0, 1480, true}});
  std::vector<std::vector<UINT8>> queued = Queued(child_);
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back(), PatternPayload(2000));
}

}  // namespace
}  // namespace velinet_test
