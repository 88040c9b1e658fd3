// Delivery to children on the host platform: each child's receive filter, the clones queued per child and
// handed out with its tokens (a copy only while the storage is shared, or for a raw-data child), queue
// time-outs and bound, and a child destroyed while it holds received data.
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>

#include <string>
#include <vector>

#include "Arch/Host/HostArch.h"
#include "Tests/Velinet/ChildFixture.h"
#include "Velinet/Delivery.h"

namespace velinet_test {
namespace {

class DeliveryTest : public VelinetStationTest {
 protected:
  // Posts receive on child and brings datagram in: the token completes once, with receive data.
  void ReceiveOne(IPV4_CHILD* child, RECEIVE* receive, const DATAGRAM& datagram) {
    PostReceive(child, receive);
    Inject(datagram);
    Poll(2);
    ASSERT_EQ(receive->Signalled, 1);
    ASSERT_NE(receive->Token.Packet.RxData, nullptr);
  }
};

// An ICMP message reporting a datagram of the given protocol (type 3), or a query (type 0).
std::vector<UINT8> IcmpMessage(UINT8 type, UINT8 reportedProtocol) {
  std::vector<UINT8> message(36, 0);
  message[0] = type;
  if (type == 3) {
    DATAGRAM reported;
    reported.Source = VelinetStationTest::Station;
    reported.Destination = VelinetStationTest::PeerIp;
    reported.Protocol = reportedProtocol;
    reported.Payload = std::vector<UINT8>(8, 0);
    std::vector<UINT8> quoted = BuildDatagram(reported);
    std::copy(quoted.begin(), quoted.end(), message.begin() + 8);
  }
  UINT16 checksum = static_cast<UINT16>(~BlockChecksum(message.data(), static_cast<UINT32>(message.size())));
  WriteUnaligned16(&message[2], checksum);
  return message;
}

TEST_F(DeliveryTest, EachChildsFilterPicksTheDatagramsItReceives) {
  struct CHILD_CASE {
    const char* Name;
    EFI_IP4_CONFIG_DATA Config;
  };
  // Broadcasts are switched off before the row's change runs, so only a row that turns them on
  // again takes them through AcceptBroadcast.
  auto config = [](UINT8 protocol, auto change) {
    EFI_IP4_CONFIG_DATA data = ChildConfig(protocol);
    data.AcceptBroadcast = FALSE;
    change(data);
    return data;
  };
  const CHILD_CASE children[] = {
      {"udp", config(17, [](EFI_IP4_CONFIG_DATA&) {})},
      {"udp with errors", config(17, [](EFI_IP4_CONFIG_DATA& c) { c.AcceptIcmpErrors = TRUE; })},
      {"udp with broadcasts", config(17, [](EFI_IP4_CONFIG_DATA& c) { c.AcceptBroadcast = TRUE; })},
      {"icmp", config(1, [](EFI_IP4_CONFIG_DATA&) {})},
      {"any protocol", config(17, [](EFI_IP4_CONFIG_DATA& c) { c.AcceptAnyProtocol = TRUE; })},
      {"promiscuous", config(99, [](EFI_IP4_CONFIG_DATA& c) { c.AcceptPromiscuous = TRUE; })},
      {"reception off", config(17, [](EFI_IP4_CONFIG_DATA& c) {
         // This time-out value switches reception off altogether. Promiscuous mode is set as well
         // to show that it does not override that: the last letter is a dot in every row below.
         c.ReceiveTimeout = 0xFFFFFFFF;
         c.AcceptPromiscuous = TRUE;
       })},
  };
  // A child's position here is its position in the Takers strings, so a new row in children needs
  // one more letter in each of them.
  std::vector<IPV4_CHILD*> records;
  for (const CHILD_CASE& child : children) records.push_back(NewChild(child.Config));
  // The udp child with errors is a member of 224.0.0.1.
  ASSERT_EQ(JoinGroup(records[1], 0xE0000001), EFI_SUCCESS);

  struct DATAGRAM_CASE {
    const char* Name;
    DATAGRAM Datagram;
    host::MAC_ADDRESS To;
    std::string Takers;  // one letter per child: x takes it
  };
  auto with = [&](UINT8 protocol, auto change) {
    DATAGRAM datagram = ToStation(protocol);
    change(datagram);
    return datagram;
  };
  // Reading a row: "..x..x." means that only "udp with broadcasts" and "promiscuous" take it. For
  // ICMP errors the reported protocol counts: the udp child with errors takes the one about
  // protocol 17 but not the one about 6, while the icmp child takes both.
  const DATAGRAM_CASE datagrams[] = {
      {"udp to the station", with(17, [](DATAGRAM&) {}), NicMac, "xxx.xx."},
      // The promiscuous child puts its link in promiscuous mode: its other children see traffic for others.
      {"udp for another host", with(17, [](DATAGRAM& d) { d.Destination = 0x0a000009; }),
       host::MAC_ADDRESS{0x02, 0, 0, 0, 0, 9}, "xxx.xx."},
      {"tcp to the station", with(6, [](DATAGRAM&) {}), NicMac, "....xx."},
      {"udp to the subnet broadcast", with(17, [](DATAGRAM& d) { d.Destination = 0x0a0000ff; }), BroadcastMac,
       "..x..x."},
      {"udp to a joined group", with(17, [](DATAGRAM& d) { d.Destination = 0xE0000001; }),
       host::MAC_ADDRESS{0x01, 0x00, 0x5e, 0, 0, 1}, ".x...x."},
      {"unreachable about udp", with(1, [](DATAGRAM& d) { d.Payload = IcmpMessage(3, 17); }), NicMac, ".x.xxx."},
      {"unreachable about tcp", with(1, [](DATAGRAM& d) { d.Payload = IcmpMessage(3, 6); }), NicMac, "...xxx."},
      {"echo reply", with(1, [](DATAGRAM& d) { d.Payload = IcmpMessage(0, 0); }), NicMac, "...xxx."},
  };
  for (const DATAGRAM_CASE& test : datagrams) {
    SCOPED_TRACE(test.Name);
    Inject(test.Datagram, test.To);
    Poll(2);
    std::string takers;
    for (IPV4_CHILD* child : records) {
      takers += Queued(child).empty() ? '.' : 'x';
      // Empties the queue for the next row, and also lets go of the child's clone, because the
      // frame goes back only when its last holder has released it.
      DropQueued(child);
    }
    EXPECT_EQ(takers, test.Takers);
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  }
}

// A group's datagrams reach the children that joined it on any link: one of the default address and one of
// an address of its own; a child that did not join sees nothing.
TEST_F(DeliveryTest, GroupDatagramReachesTheChildrenThatJoinedItOnEveryLink) {
  IPV4_CHILD* primary = NewChild(ChildConfig(17));
  IPV4_CHILD* own = NewChild(ChildConfigAt(17, Ip("10.0.0.7"), Mask));
  IPV4_CHILD* outsider = NewChild(ChildConfigAt(17, Ip("10.0.0.8"), Mask));
  ASSERT_EQ(JoinGroup(primary, 0xEF010203), EFI_SUCCESS);
  ASSERT_EQ(JoinGroup(own, 0xEF010203), EFI_SUCCESS);
  DATAGRAM datagram = ToStation(17);
  datagram.Destination = 0xEF010203;
  Inject(datagram, host::MAC_ADDRESS{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03});
  Poll(2);
  EXPECT_EQ(Queued(primary).size(), 1u);
  EXPECT_EQ(Queued(own).size(), 1u);
  EXPECT_TRUE(Queued(outsider).empty());
}

TEST_F(DeliveryTest, IcmpErrorCompletesTheTokenWithIcmpError) {
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  config.AcceptIcmpErrors = TRUE;
  IPV4_CHILD* child = NewChild(config);
  RECEIVE receive;
  PostReceive(child, &receive);
  DATAGRAM datagram = ToStation(1);
  datagram.Payload = IcmpMessage(3, 17);
  Inject(datagram);
  Poll(2);
  ASSERT_EQ(receive.Signalled, 1);
  // The error status comes with data: RxData holds the whole 36-byte ICMP message, not just the
  // datagram it quotes, so the token has to be ended like a successful one.
  EXPECT_EQ(receive.Token.Status, EFI_ICMP_ERROR);
  EXPECT_EQ(ReceivedData(receive.Token.Packet.RxData), datagram.Payload);
  EndReceive(child, &receive);
}

TEST_F(DeliveryTest, SharedDatagramIsCopiedOnlyForChildrenThatAreNotItsLastHolder) {
  IPV4_CHILD* first = NewChild(ChildConfig(17));
  IPV4_CHILD* second = NewChild(ChildConfig(17));
  RECEIVE firstReceive;
  RECEIVE secondReceive;
  PostReceive(first, &firstReceive);
  PostReceive(second, &secondReceive);
  const std::vector<UINT8> payload = PatternPayload(1000);
  // Reset just before the datagram is sent, so that the counter covers this one delivery to both
  // children.
  ArchHostResetPayloadBytesCopied();
  Inject(ToStation(17, payload));
  Poll(2);
  ASSERT_EQ(firstReceive.Signalled, 1);
  ASSERT_EQ(secondReceive.Signalled, 1);
  // The first served gets a copy of the payload; by then the second holds the frame alone.
  EXPECT_EQ(ArchHostPayloadBytesCopied(), payload.size());
  const EFI_IP4_RECEIVE_DATA* firstData = firstReceive.Token.Packet.RxData;
  const EFI_IP4_RECEIVE_DATA* secondData = secondReceive.Token.Packet.RxData;
  EXPECT_EQ(ReceivedData(firstData), payload);
  EXPECT_EQ(ReceivedData(secondData), payload);
  for (const EFI_IP4_RECEIVE_DATA* data : {firstData, secondData}) {
    ASSERT_EQ(data->HeaderLength, 20u);
    const auto* header = reinterpret_cast<const UINT8*>(data->Header);
    EXPECT_EQ(header[0], 0x45);
    // Offset 12 of an IPv4 header is the source address, still in network byte order.
    EXPECT_EQ(ReadUnaligned32(header + 12), SwapBytes32(PeerIp));
    EXPECT_EQ(data->Options, nullptr);
  }
  // Only the second child's data still sits in the received frame; the first has its own copy.
  // Ending the second receive therefore brings the count to 0 while the first is still
  // outstanding, and the reverse order would not show this.
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 1u);
  EndReceive(second, &secondReceive);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  EndReceive(first, &firstReceive);
  EXPECT_TRUE(ListIsEmpty(&first->HandedOut));
  EXPECT_TRUE(ListIsEmpty(&second->HandedOut));
}

TEST_F(DeliveryTest, RawDataChildGetsTheHeaderInFrontOfThePayload) {
  EFI_IP4_CONFIG_DATA raw = ChildConfig(17);
  raw.RawData = TRUE;
  IPV4_CHILD* rawChild = NewChild(raw);
  IPV4_CHILD* plainChild = NewChild(ChildConfig(17));
  RECEIVE rawReceive;
  RECEIVE plainReceive;
  PostReceive(rawChild, &rawReceive);
  PostReceive(plainChild, &plainReceive);
  DATAGRAM datagram = ToStation(17);
  // Eight option bytes make the header 20 + 8 = 28 bytes long. The raw child should see them
  // within its data, the plain child through Options and in HeaderLength.
  datagram.Options = {0x07, 0x07, 0x04, 0, 0, 0, 0, 0};
  Inject(datagram);
  Poll(2);
  ASSERT_EQ(rawReceive.Signalled, 1);
  ASSERT_EQ(plainReceive.Signalled, 1);
  const EFI_IP4_RECEIVE_DATA* rawData = rawReceive.Token.Packet.RxData;
  EXPECT_EQ(rawData->HeaderLength, 0u);
  EXPECT_EQ(rawData->Header, nullptr);
  std::vector<UINT8> bytes = ReceivedData(rawData);
  // The raw child's data is the complete datagram, 28 header bytes and 40 payload bytes, so there
  // is no separate header to point to.
  EXPECT_EQ(bytes, BuildDatagram(datagram));
  const EFI_IP4_RECEIVE_DATA* plainData = plainReceive.Token.Packet.RxData;
  EXPECT_EQ(ReceivedData(plainData), datagram.Payload);
  EXPECT_EQ(plainData->HeaderLength, 28u);
  ASSERT_EQ(plainData->OptionsLength, 8u);
  EXPECT_EQ(static_cast<const UINT8*>(plainData->Options)[0], 0x07);
  EndReceive(rawChild, &rawReceive);
  EndReceive(plainChild, &plainReceive);
}

TEST_F(DeliveryTest, QueuedDatagramsWaitAsLongAsTheReceiveTimeoutAllows) {
  // Time-outs are in microseconds and expiry works in whole seconds. With 1500000 the datagram is
  // still queued after one second and gone after two; with 1000000 it is gone after the first. 0
  // means no limit, and 0xFFFFFFFE is the largest value that still limits, as 0xFFFFFFFF turns
  // reception off.
  struct CASE {
    UINT32 ReceiveTimeout;
    int SecondsKept;  // -1: for ever
  } cases[] = {{0, -1}, {1500000, 1}, {1000000, 0}, {0xFFFFFFFE, 4294}};
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.ReceiveTimeout);
    EFI_IP4_CONFIG_DATA config = ChildConfig(17);
    config.ReceiveTimeout = test.ReceiveTimeout;
    IPV4_CHILD* child = NewChild(config);
    Inject(ToStation(17));
    Poll(2);
    ASSERT_EQ(Queued(child).size(), 1u);
    // The remaining life is read from the queued packet itself, because a limit of 4294 seconds is
    // not waited out below; such cases are only watched for five seconds.
    const UINT32 life = DatagramInfoOf(RecordOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(ListFirst(&child->PendingRx)))
                            ->QueueLife;
    // In 64 bits the largest time-outs stay finite instead of wrapping to "no limit".
    EXPECT_EQ(life, test.ReceiveTimeout == 0 ? 0u : TimeoutSeconds(test.ReceiveTimeout));
    if (test.SecondsKept < 0 || test.SecondsKept > 10) {
      Host().Advance(5);
      EXPECT_EQ(Queued(child).size(), 1u);
    } else {
      if (test.SecondsKept > 0) Host().Advance(static_cast<UINT64>(test.SecondsKept));
      EXPECT_EQ(Queued(child).size(), 1u);
      Host().Advance(1);
      EXPECT_TRUE(Queued(child).empty());
    }
    // Each case has its own child. Were the old one left, it would queue the next datagram too and
    // hold its frame.
    DestroyChild(child);
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  }
}

TEST_F(DeliveryTest, ChildWithoutReceivesKeepsOnlyItsNewestDatagrams) {
  IPV4_CHILD* child = NewChild(ChildConfig(17));
  // Each payload starts with its index. With ten datagrams more than the bound, numbers 0 to 9 are
  // pushed out, so the queue begins with 10 and ends with the bound plus 9.
  for (UINTN index = 0; index < ChildPendingRxFrames + 10; ++index) {
    Inject(ToStation(17, PatternPayload(16, static_cast<UINT8>(index))));
    Poll(1);
  }
  Poll(2);
  std::vector<std::vector<UINT8>> queued = Queued(child);
  ASSERT_EQ(queued.size(), ChildPendingRxFrames);
  EXPECT_EQ(queued.front(), PatternPayload(16, 10));
  EXPECT_EQ(queued.back(), PatternPayload(16, static_cast<UINT8>(ChildPendingRxFrames + 9)));
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), ChildPendingRxFrames);
  // A reassembled datagram pins a frame per fragment: the older ones make room for it, and it stays even
  // when it alone pins more than the bound.
  const UINT32 pieces = ChildPendingRxFrames + 4;
  for (UINT32 index = 0; index < pieces; ++index) {
    // Each piece continues the pattern where the one before stopped, so the joined payload equals
    // a single pattern of pieces * 8 bytes.
    DATAGRAM fragment = ToStation(17, PatternPayload(8, static_cast<UINT8>(index * 8)));
    fragment.Identification = 77;
    // The offset field counts units of 8 bytes, the size of a piece, so the index is the offset.
    // 0x2000 says that more fragments follow: the first piece has 0x2000, the second 0x2001, and
    // the last its bare index.
    fragment.Fragmentation = static_cast<UINT16>((index + 1 < pieces ? 0x2000 : 0) | index);
    Inject(fragment);
  }
  Poll(3);
  queued = Queued(child);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], PatternPayload(pieces * 8));
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), pieces);
}

// A destroyed child releases what waits on its queue; data its user still holds stays valid, and its
// recycle afterwards releases only the data.
TEST_F(DeliveryTest, DestroyedChildReleasesItsQueueAndLeavesHandedOutDataToTheUser) {
  IPV4_CHILD* child = NewChild(ChildConfig(17));
  RECEIVE receive;
  // One receive for two datagrams: the 64-byte one is handed out and the 32-byte one stays on the
  // queue, so the child is destroyed with one of each.
  PostReceive(child, &receive);
  Inject(ToStation(17, PatternPayload(64)));
  Inject(ToStation(17, PatternPayload(32)));
  Poll(2);
  ASSERT_EQ(receive.Signalled, 1);
  ASSERT_EQ(Queued(child).size(), 1u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 2u);
  DestroyChild(child);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 1u);
  EXPECT_EQ(ReceivedData(receive.Token.Packet.RxData), PatternPayload(64));
  // The child no longer exists, so none is passed; the recycle must work from the data alone.
  EndReceive(nullptr, &receive);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
}

// A recycled wrap serves the child's next datagram with every field its user reads made afresh; a second
// signal of a wrap that is kept hands nothing back; a reset and a destroy free the kept wraps, and a wrap
// still handed out then goes with its recycle, so nothing is left once the child is gone.
TEST_F(DeliveryTest, RecycledWrapServesTheNextDatagramAndGoesWithTheChildsResetOrDestroy) {
  // The live events but those of the frame tokens the links keep: the kept wraps' stay in.
  auto events = [&] {
    size_t linkTokens = 0;
    LIST_FOR_EACH(entry, &Service()->LinkList) {
      linkTokens += LinkSpareTokenCount(ContainerOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry));
    }
    return Host().Events().LiveEvents() - linkTokens;
  };
  const FOOTPRINT before = Footprint();
  const size_t eventsBefore = events();
  IPV4_CHILD* child = NewChild(ChildConfig(17));
  const size_t eventsOfChild = events();
  // One datagram handed to the user and given back: its wrap is kept, with its event.
  auto receiveOne = [&](RECEIVE* receive, const DATAGRAM& datagram) { ReceiveOne(child, receive, datagram); };
  DATAGRAM withOptions = ToStation(17, PatternPayload(64));
  withOptions.Options = {0x07, 0x07, 0x04, 0, 0, 0, 0, 0};
  RECEIVE first;
  receiveOne(&first, withOptions);
  EFI_IP4_RECEIVE_DATA* kept = first.Token.Packet.RxData;
  EXPECT_EQ(kept->HeaderLength, 28u);
  EndReceive(child, &first);
  EXPECT_EQ(child->SpareWrapCount, 1u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  gBS->SignalEvent(kept->RecycleSignal);
  EXPECT_EQ(child->SpareWrapCount, 1u);

  RECEIVE second;
  receiveOne(&second, ToStation(17, PatternPayload(32, 5)));
  EXPECT_EQ(second.Token.Packet.RxData, kept);
  EXPECT_EQ(child->SpareWrapCount, 0u);
  EXPECT_EQ(kept->HeaderLength, 20u);
  EXPECT_EQ(kept->OptionsLength, 0u);
  EXPECT_EQ(kept->Options, nullptr);
  EXPECT_EQ(kept->DataLength, 32u);
  EXPECT_EQ(ReceivedData(kept), PatternPayload(32, 5));

  // A reset with one wrap handed out and one kept: the kept one goes at once, the other with its recycle.
  RECEIVE third;
  receiveOne(&third, ToStation(17, PatternPayload(16)));
  EndReceive(child, &third);
  ASSERT_EQ(child->SpareWrapCount, 1u);
  ASSERT_EQ(child->Ip4Protocol.Configure(&child->Ip4Protocol, nullptr), EFI_SUCCESS);
  EXPECT_EQ(child->SpareWrapCount, 0u);
  EndReceive(child, &second);
  EXPECT_EQ(child->SpareWrapCount, 0u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  EXPECT_EQ(events(), eventsOfChild);

  // The same at the destroy, the outstanding wrap recycled after the child went.
  ASSERT_EQ(ConfigureChild(child, ChildConfig(17)), EFI_SUCCESS);
  RECEIVE fourth;
  RECEIVE fifth;
  receiveOne(&fourth, ToStation(17, PatternPayload(16)));
  EndReceive(child, &fourth);
  receiveOne(&fifth, ToStation(17, PatternPayload(24)));
  DestroyChild(child);
  EXPECT_EQ(ReceivedData(fifth.Token.Packet.RxData), PatternPayload(24));
  EndReceive(nullptr, &fifth);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  EXPECT_EQ(events(), eventsBefore);
  EXPECT_EQ(Footprint(), before);
}

// A user's recycle that interrupts a hand-out moving a kept wrap (made to happen here by setting the flag
// the hand-out holds meanwhile) gives the frame back at once and leaves the wrap to the next hand-out, which
// keeps it and serves its own datagram with it, or to the child's destroy, which frees it.
TEST_F(DeliveryTest, RecycleThatInterruptsAHandOutIsFinishedByTheNextHandOutOrTheDestroy) {
  const FOOTPRINT before = Footprint();
  IPV4_CHILD* child = NewChild(ChildConfig(17));
  auto receiveOne = [&](RECEIVE* receive, UINT8 seed) {
    ReceiveOne(child, receive, ToStation(17, PatternPayload(24, seed)));
    ASSERT_EQ(ReceivedData(receive->Token.Packet.RxData), PatternPayload(24, seed));
  };
  auto recycleDuringHandOut = [&](RECEIVE* receive) {
    child->HandOutBusy = TRUE;
    EndReceive(child, receive);
    child->HandOutBusy = FALSE;
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
    EXPECT_EQ(child->RecyclesLeft, 1u);
    EXPECT_EQ(child->SpareWrapCount, 0u);
    EXPECT_FALSE(ListIsEmpty(&child->HandedOut));
  };
  RECEIVE first;
  receiveOne(&first, 1);
  const EFI_IP4_RECEIVE_DATA* wrapData = first.Token.Packet.RxData;
  recycleDuringHandOut(&first);
  RECEIVE second;
  receiveOne(&second, 2);
  EXPECT_EQ(second.Token.Packet.RxData, wrapData);
  EXPECT_EQ(child->RecyclesLeft, 0u);
  recycleDuringHandOut(&second);
  DestroyChild(child);
  EXPECT_EQ(Footprint(), before);
}

// A user's recycle that arrives while a hand-out is moving a kept wrap, as an interrupt could at any
// instruction on the firmware: the processor's trap flag stops the hand-out after each instruction, and the
// first stop after the kept wrap left the stack (the hand-out's flag still set) runs the recycle of another
// wrap there. The hand-out must still serve its datagram with its own wrap, which stays handed out, and the
// recycled one must be kept once.
struct INTERRUPTED_HAND_OUT {
  IPV4_CHILD* Child = nullptr;
  EFI_EVENT Recycle = nullptr;
  bool Fired = false;
};
INTERRUPTED_HAND_OUT* mInterrupted = nullptr;
constexpr unsigned long TrapFlag = 0x100;

void OnStep(int, siginfo_t*, void* context) {
  auto* user = static_cast<ucontext_t*>(context);
  INTERRUPTED_HAND_OUT* at = mInterrupted;
  if (at == nullptr || at->Fired || !at->Child->HandOutBusy || at->Child->SpareWrapCount != 0) return;
  at->Fired = true;
  user->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(TrapFlag);
  // What the firmware does on a timer interrupt with a TPL_NOTIFY event signalled: its notify runs at once.
  EFI_TPL previous = gBS->RaiseTPL(TPL_NOTIFY);
  gBS->SignalEvent(at->Recycle);
  gBS->RestoreTPL(previous);
}

void SetTrapFlag(bool on) {
  if (on) {
    asm volatile("pushfq; orq %0, (%%rsp); popfq" : : "i"(TrapFlag) : "memory", "cc");
  } else {
    asm volatile("pushfq; andq %0, (%%rsp); popfq" : : "i"(~TrapFlag) : "memory", "cc");
  }
}

TEST_F(DeliveryTest, RecycleInterruptingTheMoveOfAKeptWrapLeavesTheHandedOutWrapAlone) {
  const FOOTPRINT before = Footprint();
  IPV4_CHILD* child = NewChild(ChildConfig(17));
  auto receiveOne = [&](RECEIVE* receive, UINT8 seed) {
    ReceiveOne(child, receive, ToStation(17, PatternPayload(24, seed)));
  };
  // Two wraps made; the first given back and kept, the second still with the user.
  RECEIVE first;
  RECEIVE second;
  receiveOne(&first, 1);
  receiveOne(&second, 2);
  EFI_IP4_RECEIVE_DATA* keptData = first.Token.Packet.RxData;
  EFI_IP4_RECEIVE_DATA* heldData = second.Token.Packet.RxData;
  EndReceive(child, &first);
  ASSERT_EQ(child->SpareWrapCount, 1u);
  // A third datagram waits for its token; posting the token hands it out with the kept wrap.
  Inject(ToStation(17, PatternPayload(40, 3)));
  Poll(2);
  ASSERT_EQ(Queued(child).size(), 1u);

  INTERRUPTED_HAND_OUT interrupted;
  interrupted.Child = child;
  interrupted.Recycle = heldData->RecycleSignal;
  struct sigaction step = {};
  struct sigaction previous = {};
  step.sa_sigaction = OnStep;
  step.sa_flags = SA_SIGINFO;
  sigemptyset(&step.sa_mask);
  ASSERT_EQ(sigaction(SIGTRAP, &step, &previous), 0);
  mInterrupted = &interrupted;
  RECEIVE third;
  {
    TplRaise raised(TPL_CALLBACK);
    ASSERT_EQ(TokenMapInsertTail(&child->RxTokenMap, &third.Token, nullptr), EFI_SUCCESS);
    ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReceiveSignal, &third, &third.Token.Event),
              EFI_SUCCESS);
    SetTrapFlag(true);
    (void)DeliverToChild(child);
    SetTrapFlag(false);
  }
  mInterrupted = nullptr;
  ASSERT_EQ(sigaction(SIGTRAP, &previous, nullptr), 0);
  ASSERT_TRUE(interrupted.Fired);
  second.Token.Packet.RxData = nullptr;

  ASSERT_EQ(third.Signalled, 1);
  EXPECT_EQ(third.Token.Packet.RxData, keptData);
  EXPECT_EQ(ReceivedData(third.Token.Packet.RxData), PatternPayload(40, 3));
  // Only the recycled wrap is kept; the one handed out is on HandedOut, not among the kept.
  EXPECT_EQ(child->SpareWrapCount, 1u);
  for (UINT32 index = 0; index < child->SpareWrapCount; ++index) {
    EXPECT_NE(&child->SpareWraps[index]->RxData, keptData);
  }
  EXPECT_EQ(ListLength(&child->HandedOut), 1u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 1u);
  EndReceive(child, &third);
  EndReceive(child, &second);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  DestroyChild(child);
  EXPECT_EQ(Footprint(), before);
}

TEST_F(DeliveryTest, DatagramNoChildTakesIsReleased) {
  IPV4_CHILD* child = NewChild(ChildConfig(17));
  Inject(ToStation(6));
  Poll(2);
  EXPECT_TRUE(Queued(child).empty());
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
}

// Every allocation and event of a delivery (the wrap, its recycle event, a copy while the frame is shared)
// may be refused: the packet and the token stay queued, and the next delivery hands them over. The same
// when the token waits already as the datagram arrives, and the datagram is handed over on arrival.
TEST_F(DeliveryTest, DeliveryThatCannotBuildItsWrapLeavesPacketAndTokenForTheNextTry) {
  for (bool tokenFirst : {false, true}) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared frame" : "frame held alone");
    SCOPED_TRACE(tokenFirst ? "token waiting on arrival" : "datagram waiting for the token");
    IPV4_CHILD* child = NewChild(ChildConfig(17));
    IPV4_CHILD* other = shared ? NewChild(ChildConfig(17)) : nullptr;
    SweepRefusals([&](REFUSAL& refusal) {
      auto arrive = [&] {
        Inject(ToStation(17));
        Poll(2);
      };
      if (!tokenFirst) {
        arrive();
        ASSERT_EQ(Queued(child).size(), 1u);
      }
      RECEIVE receive;
      ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReceiveSignal, &receive, &receive.Token.Event),
                EFI_SUCCESS);
      {
        TplRaise raised(TPL_CALLBACK);
        ASSERT_EQ(TokenMapInsertTail(&child->RxTokenMap, &receive.Token, nullptr), EFI_SUCCESS);
      }
      const bool failed = refusal.During([&] {
            if (tokenFirst) {
              arrive();
              return;
            }
            TplRaise raised(TPL_CALLBACK);
            (void)DeliverToChild(child);
          });
      if (failed && tokenFirst) {
        // A refusal on the way in may come after the hand-over (the next receive), hold the frame back (the
        // managed network offers it again), lose it (its packet: the tick posts a receive again) or, met by
        // the hand-over on arrival, leave the datagram queued, where the delivery after the offer (or a
        // later one) hands it over; the token waits meanwhile.
        Host().Advance(1);
        if (receive.Signalled == 0 && !Queued(child).empty()) {
          TplRaise raised(TPL_CALLBACK);
          EXPECT_EQ(DeliverToChild(child), EFI_SUCCESS);
        }
        if (receive.Signalled == 0) arrive();
      } else if (failed) {
        EXPECT_EQ(receive.Signalled, 0);
        EXPECT_EQ(Queued(child).size(), 1u);
        TplRaise raised(TPL_CALLBACK);
        EXPECT_EQ(DeliverToChild(child), EFI_SUCCESS);
      }
      ASSERT_EQ(receive.Signalled, 1);
      EXPECT_EQ(ReceivedData(receive.Token.Packet.RxData), PatternPayload(40));
      EndReceive(child, &receive);
      if (other != nullptr) DropQueued(other);
      EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
    }, host::RESOURCE_ANY);
    DestroyChild(child);
    if (other != nullptr) DestroyChild(other);
  }
  }
}

}  // namespace
}  // namespace velinet_test
