// The managed network of the host platform as an IPv4 driver relies on it, where a case needs its internals:
// one receive token per frame with data held until recycled, a failed Configure that changes nothing, the
// mode with its medium, the hardware filter a group takes, Poll; and its strictness: transmit data read only
// when the frame leaves, and the per-child bounds on outstanding transmissions and on received frames held.
// The cases that use only the protocol (reception filtered by EtherType and destination, groups with their
// statuses, Cancel, McastIpToMac, Transmit's checks) run against both implementations in
// Tests/Qemu/NetContractTest.cpp.
#include <functional>
#include <utility>

#include "Tests/HostNet/HostNetFixture.h"

namespace hostnet_test {
namespace {

class ManagedNetworkTest : public HostNetTest {
 protected:
  void SetUp() override {
    HostNetTest::SetUp();
    lan_ = &Net().AddSegment();
    station_ = &Net().AddController(*lan_, {.Mac = Mac("02:00:00:00:00:01")});
  }
  host::Segment& Lan() { return *lan_; }
  host::NetworkController& Station() { return *station_; }
  void Inject(const host::MAC_ADDRESS& destination, UINT16 type, const std::vector<UINT8>& payload) {
    Lan().Inject(host::BuildFrame(destination, Mac("02:00:00:00:00:99"), type, payload.data(), payload.size()));
  }

 private:
  host::Segment* lan_ = nullptr;
  host::NetworkController* station_ = nullptr;
};

// The first payload byte of a frame on the wire (the frames of these tests number themselves there).
UINT8 FirstPayloadByte(const host::FRAME& frame) { return frame[host::ETHERNET_HEADER_SIZE]; }

const host::MAC_ADDRESS Joined = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const host::MAC_ADDRESS Elsewhere = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

// The groups' statuses and what they steer run against both implementations in Tests/Qemu/NetContractTest.cpp;
// here, the host card's hardware filter that holds a group while it is joined.
TEST_F(ManagedNetworkTest, AJoinedGroupIsHeldInTheHardwareFilterUntilItIsLeft) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(Station(), Ipv4Config());
  EFI_MAC_ADDRESS joined = host::EfiMac(Joined);
  ASSERT_EQ(mnp->Groups(mnp, TRUE, &joined), EFI_SUCCESS);
  EXPECT_EQ(Station().Nic().Mode().MCastFilterCount, 1u);
  EXPECT_EQ(mnp->Groups(mnp, FALSE, &joined), EFI_SUCCESS);
  EXPECT_EQ(Station().Nic().Mode().MCastFilterCount, 0u);
}

TEST_F(ManagedNetworkTest, OneReceiveTokenCompletesPerFrameAndItsDataLivesUntilRecycled) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(Station(), Ipv4Config());
  host::ManagedNetworkService& service = Station().Mnp();
  Completion token;
  ASSERT_EQ(mnp->Receive(mnp, &token.Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Receive(mnp, &token.Token), EFI_ACCESS_DENIED);  // already posted
  Inject(Station().Mac(), IPV4, Payload(100, 1));
  Inject(Station().Mac(), IPV4, Payload(100, 2));
  Poll();

  ASSERT_EQ(token.Runs(), 1);
  ASSERT_EQ(token.Seen, EFI_SUCCESS);
  EFI_MANAGED_NETWORK_RECEIVE_DATA* first = token.Token.Packet.RxData;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->DataLength, 100u);
  EXPECT_EQ(first->HeaderLength, 14u);
  EXPECT_EQ(first->ProtocolType, IPV4);
  EXPECT_NE(first->RecycleEvent, nullptr);
  EXPECT_EQ(service.FramesAwaitingRecycle(), 1u);

  // The second frame waits for the next token, which takes it at once.
  ASSERT_EQ(mnp->Receive(mnp, &token.Token), EFI_SUCCESS);
  Poll();
  ASSERT_EQ(token.Runs(), 2);
  EFI_MANAGED_NETWORK_RECEIVE_DATA* second = token.Token.Packet.RxData;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(service.FramesAwaitingRecycle(), 2u);
  const UINT8* firstBytes = static_cast<const UINT8*>(first->PacketData);
  const UINT8* secondBytes = static_cast<const UINT8*>(second->PacketData);
  // The first frame is still whole while its holder keeps it (AddressSanitizer would catch a freed one).
  EXPECT_EQ(std::vector<UINT8>(firstBytes, firstBytes + 100), Payload(100, 1));
  EXPECT_EQ(std::vector<UINT8>(secondBytes, secondBytes + 100), Payload(100, 2));

  ASSERT_EQ(BootServices()->SignalEvent(first->RecycleEvent), EFI_SUCCESS);
  EXPECT_EQ(service.FramesAwaitingRecycle(), 1u);
  ASSERT_EQ(BootServices()->SignalEvent(second->RecycleEvent), EFI_SUCCESS);
  EXPECT_EQ(service.FramesAwaitingRecycle(), 0u);
}

// A frame several children take is each one's own: one that edits its frame in place changes no other's,
// whichever order they recycle in, and the buffers that come back carry the next frame whole.
TEST_F(ManagedNetworkTest, EachChildThatTakesAFrameHoldsItsOwnCopy) {
  std::vector<EFI_MANAGED_NETWORK_PROTOCOL*> children = {MnpChild(Station(), Ipv4Config()),
                                                         MnpChild(Station(), Ipv4Config(true)),
                                                         MnpChild(Station(), Ipv4Config())};
  for (UINT8 round = 1; round <= 2; ++round) {
    SCOPED_TRACE("frame " + std::to_string(round));
    std::vector<std::unique_ptr<Completion>> tokens;
    for (EFI_MANAGED_NETWORK_PROTOCOL* mnp : children) {
      tokens.push_back(std::make_unique<Completion>());
      ASSERT_EQ(mnp->Receive(mnp, &tokens.back()->Token), EFI_SUCCESS);
    }
    Inject(Station().Mac(), IPV4, Payload(200, round));
    Poll();
    std::vector<EFI_MANAGED_NETWORK_RECEIVE_DATA*> data;
    for (const auto& token : tokens) {
      ASSERT_EQ(token->Seen, EFI_SUCCESS);
      data.push_back(token->Token.Packet.RxData);
      ASSERT_NE(data.back(), nullptr);
    }
    for (EFI_MANAGED_NETWORK_RECEIVE_DATA* one : data) memset(one->PacketData, 0xEE, 10);
    static_cast<UINT8*>(data[2]->PacketData)[0] = 0x11;
    for (size_t i : {size_t{2}, size_t{0}, size_t{1}}) {
      const UINT8* bytes = static_cast<const UINT8*>(data[i]->PacketData);
      std::vector<UINT8> expected = Payload(200, round);
      std::fill(expected.begin(), expected.begin() + 10, 0xEE);
      if (i == 2) expected[0] = 0x11;
      EXPECT_EQ(std::vector<UINT8>(bytes, bytes + 200), expected) << "child " << i;
      ASSERT_EQ(BootServices()->SignalEvent(data[i]->RecycleEvent), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(Station().Mnp().FramesAwaitingRecycle(), 0u);
}

// A token in use anywhere in the service (a receive posted by any child, a transmission not yet gone) is
// refused to every child and both operations, and is free again once it left that use by each way out:
// completion, Cancel, and the child's reset.
TEST_F(ManagedNetworkTest, ATokenInUseIsRefusedEverywhereUntilItLeavesThatUseByAnyWay) {
  EFI_MANAGED_NETWORK_PROTOCOL* a = MnpChild(Station(), Ipv4Config());
  EFI_MANAGED_NETWORK_PROTOCOL* b = MnpChild(Station(), Ipv4Config());
  Sending token(Mac("02:00:00:00:00:99"), Payload(46, 1));
  auto refusedEverywhere = [&](const char* while_) {
    SCOPED_TRACE(while_);
    EXPECT_EQ(a->Receive(a, &token.Token), EFI_ACCESS_DENIED);
    EXPECT_EQ(b->Receive(b, &token.Token), EFI_ACCESS_DENIED);
    EXPECT_EQ(a->Transmit(a, &token.Token), EFI_ACCESS_DENIED);
    EXPECT_EQ(b->Transmit(b, &token.Token), EFI_ACCESS_DENIED);
  };
  auto hold = HoldPreemption();  // a preemption's poll would complete the token between the steps
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"a transmission completes", [&] { Poll(); }},
      {"a transmission is cancelled", [&] { EXPECT_EQ(a->Cancel(a, &token.Token), EFI_SUCCESS); }},
  };
  for (const auto& [way, leave] : ways) {
    ASSERT_EQ(a->Transmit(a, &token.Token), EFI_SUCCESS) << way;
    refusedEverywhere(way);
    leave();
  }
  const std::vector<std::pair<const char*, std::function<void()>>> receiveWays = {
      {"a receive completes", [&] {
         Inject(Station().Mac(), IPV4, Payload(46, 2));
         Poll();
         ASSERT_NE(token.Token.Packet.RxData, nullptr);
         EXPECT_EQ(BootServices()->SignalEvent(token.Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
       }},
      {"a receive is cancelled", [&] { EXPECT_EQ(b->Cancel(b, &token.Token), EFI_SUCCESS); }},
      {"its child is reset", [&] {
         EXPECT_EQ(b->Configure(b, nullptr), EFI_SUCCESS);
         EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
         EXPECT_EQ(b->Configure(b, &config), EFI_SUCCESS);
       }},
  };
  for (const auto& [way, leave] : receiveWays) {
    token.Token.Packet.TxData = &token.Data();  // a completed receive left its frame there
    ASSERT_EQ(b->Receive(b, &token.Token), EFI_SUCCESS) << way;
    refusedEverywhere(way);
    leave();
  }
  token.Token.Packet.TxData = &token.Data();
  EXPECT_EQ(a->Transmit(a, &token.Token), EFI_SUCCESS) << "free after every way out";
  Poll();
}

TEST_F(ManagedNetworkTest, FailedConfigureLeavesTheOldSettingInForce) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(Station(), Ipv4Config());
  Receiver receiver(mnp);
  EFI_MANAGED_NETWORK_CONFIG_DATA arpOnly = Ipv4Config();
  arpOnly.ProtocolTypeFilter = ARP;
  Station().Mnp().FailNext(host::MNP_OPERATION::Configure, EFI_DEVICE_ERROR);
  EXPECT_EQ(mnp->Configure(mnp, &arpOnly), EFI_DEVICE_ERROR);

  EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
  EXPECT_EQ(mnp->GetModeData(mnp, &config, nullptr), EFI_SUCCESS);
  EXPECT_EQ(config.ProtocolTypeFilter, IPV4);
  Inject(Station().Mac(), IPV4, Payload(46, 1));
  Poll();
  EXPECT_EQ(receiver.Taken.size(), 1u);
}

// The mode before configuration runs against both implementations in Tests/Qemu/NetContractTest.cpp; the
// medium stays here: U-Boot's card has no media detection (MediaPresentSupported 0), so only the host card's
// cable can be pulled.
TEST_F(ManagedNetworkTest, ModeDataReportsTheMediumTheTestSets) {
  EFI_SIMPLE_NETWORK_MODE mode = {};
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(Station(), Ipv4Config());
  Receiver receiver(mnp);
  std::vector<host::FRAME>& wire = Watch(Lan());
  Station().SetMediaPresent(false);
  EXPECT_EQ(mnp->GetModeData(mnp, nullptr, &mode), EFI_SUCCESS);
  EXPECT_FALSE(mode.MediaPresent);
  // With the cable out a transmission completes with EFI_NO_MEDIA and nothing leaves; nothing arrives.
  Sending frame(Elsewhere, Payload(46, 1));
  ASSERT_EQ(mnp->Transmit(mnp, &frame.Token), EFI_SUCCESS);
  Inject(Station().Mac(), IPV4, Payload(46, 2));
  Poll();
  EXPECT_EQ(frame.Seen, EFI_NO_MEDIA);
  EXPECT_EQ(wire.size(), 1u);  // only the injected frame was on the wire
  EXPECT_TRUE(receiver.Taken.empty());

  Station().SetMediaPresent(true);
  EXPECT_EQ(mnp->GetModeData(mnp, nullptr, &mode), EFI_SUCCESS);
  EXPECT_TRUE(mode.MediaPresent);
}

// A NIC reads a frame by DMA when it sends it, not when the driver hands it over: the caller's bytes must stay
// as they are until the token completes. The host's managed network reads them only then too.
TEST_F(ManagedNetworkTest, TransmitReadsTheCallersBytesOnlyWhenTheFrameLeaves) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(Station(), Ipv4Config());
  auto hold = HoldPreemption();  // no poll but the timer's
  std::vector<host::FRAME>& wire = Watch(Lan());
  host::MNP_LIMITS limits;
  limits.TransmitLatency = 3 * host::ManagedNetworkService::PollPeriod;
  Station().Mnp().SetLimits(limits);

  Sending sending(Elsewhere, Payload(46, 1));
  ASSERT_EQ(mnp->Transmit(mnp, &sending.Token), EFI_SUCCESS);
  // The driver reuses its buffer too early: what leaves is what the buffer holds when the frame leaves.
  auto* bytes = static_cast<UINT8*>(sending.Data().FragmentTable[0].FragmentBuffer);
  bytes[0] = 0xEE;
  Poll(2);
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(sending.Runs(), 0);
  EXPECT_EQ(Station().Mnp().TransmitsOutstanding(), 1u);
  bytes[1] = 0xDD;
  Poll(2);  // the first poll past the latency: the third, or the fourth when the transmit fell between polls
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(FirstPayloadByte(wire[0]), 0xEE);
  EXPECT_EQ(wire[0][host::ETHERNET_HEADER_SIZE + 1], 0xDD);
  EXPECT_EQ(sending.Runs(), 1);
  EXPECT_EQ(sending.Seen, EFI_SUCCESS);

  // A cancelled transmission never reads its bytes: its buffer may go at once.
  UINT8* pool = nullptr;
  ASSERT_EQ(BootServices()->AllocatePool(EfiBootServicesData, 46, reinterpret_cast<VOID**>(&pool)), EFI_SUCCESS);
  memset(pool, 0x42, 46);
  Sending cancelled(Elsewhere, Payload(46, 2));
  cancelled.Data().FragmentTable[0].FragmentBuffer = pool;
  ASSERT_EQ(mnp->Transmit(mnp, &cancelled.Token), EFI_SUCCESS);
  ASSERT_EQ(mnp->Cancel(mnp, &cancelled.Token), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->FreePool(pool), EFI_SUCCESS);
  Poll(4);
  EXPECT_EQ(cancelled.Seen, EFI_ABORTED);
  EXPECT_EQ(wire.size(), 1u);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MNP_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MNP_TEST_ADDRESS_SANITIZER 1
#endif

#if defined(MNP_TEST_ADDRESS_SANITIZER)
TEST_F(ManagedNetworkTest, AFrameFreedBeforeItsTransmitCompletesIsCaughtByAddressSanitizer) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(Station(), Ipv4Config());
  auto hold = HoldPreemption();  // the frame must not leave before it is freed
  EXPECT_DEATH(
      {
        UINT8* pool = nullptr;
        BootServices()->AllocatePool(EfiBootServicesData, 46, reinterpret_cast<VOID**>(&pool));
        memset(pool, 0x42, 46);
        Sending sending(Elsewhere, Payload(46, 1));
        sending.Data().FragmentTable[0].FragmentBuffer = pool;
        if (mnp->Transmit(mnp, &sending.Token) == EFI_SUCCESS) {
          BootServices()->FreePool(pool);  // the driver's fault: its send has not completed
          Poll();
        }
      },
      "heap-use-after-free");
}
#endif

TEST_F(ManagedNetworkTest, TransmitPushesBackWhenTheChildsQueueIsFull) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(Station(), Ipv4Config());
  EFI_MANAGED_NETWORK_PROTOCOL* other = MnpChild(Station(), Ipv4Config());
  auto hold = HoldPreemption();  // the queue must fill before a poll empties it
  std::vector<host::FRAME>& wire = Watch(Lan());
  // By default a 65535-byte datagram's 45 frames at a 1500-byte MTU go to Transmit at once.
  std::deque<Sending> burst;
  for (int index = 0; index < 45; ++index) {
    burst.emplace_back(Elsewhere, Payload(46, static_cast<UINT8>(index)));
    ASSERT_EQ(mnp->Transmit(mnp, &burst.back().Token), EFI_SUCCESS) << "frame " << index;
  }
  Poll();
  ASSERT_EQ(wire.size(), 45u);
  for (int index = 0; index < 45; ++index) {
    EXPECT_EQ(FirstPayloadByte(wire[index]), index);  // in the order given
    EXPECT_EQ(burst[index].Seen, EFI_SUCCESS);
  }

  // Beyond the bound the queue is full, for that child only, until transmissions complete.
  host::MNP_LIMITS limits;
  limits.Transmits = 3;
  Station().Mnp().SetLimits(limits);
  std::deque<Sending> sending;
  for (int index = 0; index < 5; ++index) sending.emplace_back(Elsewhere, Payload(46, static_cast<UINT8>(100 + index)));
  for (int index = 0; index < 3; ++index) ASSERT_EQ(mnp->Transmit(mnp, &sending[index].Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Transmit(mnp, &sending[3].Token), EFI_NOT_READY);
  EXPECT_EQ(other->Transmit(other, &sending[4].Token), EFI_SUCCESS);
  Poll();
  EXPECT_EQ(sending[3].Runs(), 0);  // refused: it never completes
  ASSERT_EQ(mnp->Transmit(mnp, &sending[3].Token), EFI_SUCCESS);
  Poll();
  ASSERT_EQ(wire.size(), 45u + 5u);
  for (int index = 0; index < 5; ++index) EXPECT_EQ(sending[index].Seen, EFI_SUCCESS) << index;

  // A smaller MTU cuts the datagram into more frames, and the default bounds follow: 119 at 576 bytes.
  host::NetworkController& narrow = Net().AddController(Lan(), {.Mac = Mac("02:00:00:00:00:02"), .MaxPacketSize = 576});
  EFI_MANAGED_NETWORK_PROTOCOL* small = MnpChild(narrow, Ipv4Config());
  EXPECT_GT(narrow.Mnp().Limits().Receives, 119u);
  std::deque<Sending> fragments;
  for (int index = 0; index < 119; ++index) {
    fragments.emplace_back(Elsewhere, Payload(46, static_cast<UINT8>(index)));
    ASSERT_EQ(small->Transmit(small, &fragments.back().Token), EFI_SUCCESS) << "frame " << index;
  }
  Poll();
  EXPECT_EQ(wire.size(), 50u + 119u);
}

TEST_F(ManagedNetworkTest, FramesBeyondWhatAReceiverHoldsWaitUntilItRecyclesOrAreDroppedAndCounted) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(Station(), Ipv4Config());
  auto hold = HoldPreemption();  // what each poll hands over
  host::ManagedNetworkService& service = Station().Mnp();
  // A receiver that keeps a token posted for every frame and holds each one it gets.
  std::deque<Completion> tokens(50);
  for (Completion& token : tokens) ASSERT_EQ(mnp->Receive(mnp, &token.Token), EFI_SUCCESS);
  // The ids of the frames taken so far, in the order the tokens were posted; each read once, when new.
  std::vector<int> seen(tokens.size(), -1);
  auto taken = [&] {
    std::vector<UINT8> ids;
    for (size_t index = 0; index < tokens.size(); ++index) {
      if (tokens[index].Runs() == 0) continue;
      if (seen[index] < 0) seen[index] = static_cast<const UINT8*>(tokens[index].Token.Packet.RxData->PacketData)[0];
      ids.push_back(static_cast<UINT8>(seen[index]));
    }
    return ids;
  };
  // By default a receiver holds the 45 fragments of one datagram at once.
  for (int id = 0; id < 45; ++id) Inject(Station().Mac(), IPV4, Payload(46, static_cast<UINT8>(id)));
  Poll();
  EXPECT_EQ(taken().size(), 45u);
  EXPECT_EQ(service.FramesAwaitingRecycle(), 45u);

  // With a bound of 47 it gets two more, and the rest wait in its queue.
  host::MNP_LIMITS limits;
  limits.Receives = 47;
  service.SetLimits(limits);
  for (int id = 45; id < 50; ++id) Inject(Station().Mac(), IPV4, Payload(46, static_cast<UINT8>(id)));
  Poll();
  EXPECT_EQ(taken().size(), 47u);
  // Each recycled frame makes room for one waiting frame, in arrival order, at the next poll.
  ASSERT_EQ(BootServices()->SignalEvent(tokens[0].Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->SignalEvent(tokens[1].Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
  EXPECT_EQ(taken().size(), 47u);
  Poll();
  std::vector<UINT8> ids = taken();
  ASSERT_EQ(ids.size(), 49u);
  EXPECT_EQ(ids[47], 47);
  EXPECT_EQ(ids[48], 48);
  EXPECT_EQ(service.FramesAwaitingRecycle(), 47u);
  EXPECT_EQ(service.FramesDropped(), 0u);

  // A receiver that recycles nothing loses the oldest frames its queue cannot keep, counted.
  const size_t flood = host::ManagedNetworkService::MaximumQueuedFrames + 3;
  for (size_t id = 0; id < flood; ++id) Inject(Station().Mac(), IPV4, Payload(46, static_cast<UINT8>(id)));
  Poll();
  EXPECT_EQ(service.FramesDropped(), 4u);  // frame 49 still waited: 132 frames for 128 places
  EXPECT_EQ(taken().size(), 49u);

  for (size_t index = 2; index < tokens.size(); ++index) {  // 0 and 1 were recycled above
    if (tokens[index].Runs() != 0) BootServices()->SignalEvent(tokens[index].Token.Packet.RxData->RecycleEvent);
  }
  EXPECT_EQ(service.FramesAwaitingRecycle(), 0u);
  mnp->Cancel(mnp, nullptr);
}

TEST_F(ManagedNetworkTest, PollSaysWhetherAnythingMovedAndRunsTheDeferredCalls) {
  EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
  config.DisableBackgroundPolling = TRUE;
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(Station(), config);
  Receiver receiver(mnp);
  auto hold = HoldPreemption();  // a preemption polls as the timer does (the ARP service's child polls)
  EXPECT_EQ(mnp->Poll(mnp), EFI_NOT_READY);
  Inject(Station().Mac(), IPV4, Payload(46, 1));
  // No time passes: the child's own poll takes the frame in, and its deferred call has run on return.
  EXPECT_EQ(mnp->Poll(mnp), EFI_SUCCESS);
  EXPECT_EQ(receiver.Taken.size(), 1u);
  EXPECT_EQ(mnp->Poll(mnp), EFI_NOT_READY);
}

}  // namespace
}  // namespace hostnet_test
