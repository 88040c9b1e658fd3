// The managed network, ARP and DHCP4 that our U-Boot platform image puts on a simple-network card, run on the
// host platform over a simulated card as long as U-Boot's: the receive filters done in software, the MTU,
// the buffers coming back before the driver stops, ARP's answers, retries and ageing, and DHCP4's lease with
// its renewal, rebinding and loss.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Tests/HostNet/HostNetFixture.h"
#include "Tests/Qemu/DrainingReceiver.h"
#include "Tests/HostNet/ScriptedDhcpServer.h"
#include "Tests/Qemu/QemuNetHarness.h"

namespace {

using hostnet_test::Sending;

using qemu_net::Receiver;

// The low bit of the first byte is clear in all three addresses, so each is a unicast address.
// Frames injected without an explicit sender come from PeerMac, and OtherMac is a destination that
// is neither ours nor a group.
const host::MAC_ADDRESS OurMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const host::MAC_ADDRESS PeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const host::MAC_ADDRESS OtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
constexpr UINT64 Period = 10000;  // the driver's poll, 1 ms

// Runs each test against a card of its own with the driver already bound, on a simulated clock
// that moves only when a test advances it or a call waits. Tests inject frames on the card's
// segment, call Poll so the driver's timer runs, then look at what the receivers took or at what
// the tap stored in wire_. Children made through MnpChild and ArpChild are not destroyed one by
// one; stopping the card in TearDown removes them.
class QemuNetTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    card_ = std::make_unique<qemu_net::Card>(Host(), ImageHandle(), OurMac);
    ASSERT_TRUE(card_->Bound());
    // The tap goes on only after the driver is bound, so wire_ starts with the traffic of the test
    // itself.
    card_->Wire().AddTap([this](const host::FRAME& frame) { wire_.push_back(frame); });
  }
  void TearDown() override {
    // The receivers go while the protocols they were built on still exist, because Stop takes the
    // children away. The card must go before the base fixture, since its destructor still uses the
    // platform's protocol database.
    receivers_.clear();
    EXPECT_EQ(card_->Stop(), EFI_SUCCESS);
    card_.reset();
    host::PlatformTest::TearDown();
  }

  qemu_net::Card& CardOf() { return *card_; }
  // Time is counted in units of 100 ns, so the default of 3 periods is 30000 units or 3 ms, enough
  // for the poll timer to come due more than once.
  void Poll(int periods = 3) { Host().Advance100ns(periods * Period); }

  // A type of 0 filters on no EtherType. The switches only open a class of frames: with multicast
  // on, a group must still be joined through Groups before its frames arrive.
  EFI_MANAGED_NETWORK_PROTOCOL* MnpChild(UINT16 type, bool unicast, bool broadcast, bool multicast, bool promiscuous) {
    auto* mnp = card_->Child<EFI_MANAGED_NETWORK_PROTOCOL>(card_->Mnp(), gEfiManagedNetworkProtocolGuid);
    EXPECT_NE(mnp, nullptr);
    EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
    config.ProtocolTypeFilter = type;
    config.EnableUnicastReceive = unicast;
    config.EnableBroadcastReceive = broadcast;
    config.EnableMulticastReceive = multicast;
    config.EnablePromiscuousReceive = promiscuous;
    EXPECT_EQ(mnp->Configure(mnp, &config), EFI_SUCCESS);
    return mnp;
  }
  Receiver& Receive(EFI_MANAGED_NETWORK_PROTOCOL* mnp) {
    // Each receiver has its own allocation, so the reference handed out stays valid when a later
    // call makes the vector grow.
    receivers_.push_back(std::make_unique<Receiver>(mnp));
    return *receivers_.back();
  }
  EFI_ARP_PROTOCOL* ArpChild(EFI_IPv4_ADDRESS station, UINT32 retries = 0) {
    auto* arp = card_->Child<EFI_ARP_PROTOCOL>(card_->Arp(), gEfiArpProtocolGuid);
    EXPECT_NE(arp, nullptr);
    // The configuration carries a pointer to the address, not the address. A deque keeps its
    // elements in place on push_back, so the pointers given to earlier children stay good while
    // more are added.
    stations_.push_back(station);
    EFI_ARP_CONFIG_DATA config = {};
    config.SwAddressType = 0x0800;
    config.SwAddressLength = 4;
    config.StationAddress = &stations_.back();
    config.RetryCount = retries;
    EXPECT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
    return arp;
  }
  void Inject(const host::MAC_ADDRESS& to, UINT16 type, std::vector<UINT8> payload,
              const host::MAC_ADDRESS& from = PeerMac) {
    card_->Wire().Inject(host::BuildFrame(to, from, type, payload.data(), payload.size()));
  }
  // Builds the 28 bytes of an Ethernet and IPv4 ARP packet: sender MAC at 8, sender address at 14,
  // target MAC at 18, target address at 24. The target MAC stays zero even in a reply, and only
  // the low byte of the operation is written.
  static std::vector<UINT8> ArpPacket(UINT16 operation, const host::MAC_ADDRESS& sender, EFI_IPv4_ADDRESS senderIp,
                                      EFI_IPv4_ADDRESS targetIp) {
    std::vector<UINT8> packet = {0, 1, 8, 0, 6, 4, 0, static_cast<UINT8>(operation)};
    packet.insert(packet.end(), sender.begin(), sender.end());
    packet.insert(packet.end(), senderIp.Addr, senderIp.Addr + 4);
    packet.insert(packet.end(), 6, 0);
    packet.insert(packet.end(), targetIp.Addr, targetIp.Addr + 4);
    return packet;
  }
  // The ARP packets our card sent: (operation, sender IPv4 address, target IPv4 address).
  std::vector<std::tuple<UINT16, UINT32, UINT32>> ArpSent() const {
    std::vector<std::tuple<UINT16, UINT32, UINT32>> sent;
    for (const host::FRAME& frame : wire_) {
      // 42 bytes are the 14 of the Ethernet header and the 28 of ARP, so the reads below stay
      // inside the frame. The source MAC at offset 6 keeps out frames the test injected itself.
      if (frame.size() < 42 || frame[12] != 0x08 || frame[13] != 0x06 || !std::equal(OurMac.begin(), OurMac.end(), frame.begin() + 6)) continue;
      auto read32 = [&](size_t at) { return UINT32{frame[at]} << 24 | UINT32{frame[at + 1]} << 16 | UINT32{frame[at + 2]} << 8 | frame[at + 3]; };
      sent.emplace_back(static_cast<UINT16>(frame[20] << 8 | frame[21]), read32(28), read32(38));
    }
    return sent;
  }

  std::vector<host::FRAME> wire_;

 private:
  std::unique_ptr<qemu_net::Card> card_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  std::deque<EFI_IPv4_ADDRESS> stations_;
};

using hostnet_test::Ip;

// Four frames meet three children. What each child takes shows that the EtherType, the destination
// class and the promiscuous switch are judged per child and not once for the card.
TEST_F(QemuNetTest, ManagedNetworkSortsEveryFrameTheCardDeliversByEachChildsConfiguration) {
  // The card takes every frame in (as U-Boot's does); each child sees only what its switches let in.
  Receiver& ipv4 = Receive(MnpChild(0x0800, true, true, true, false));
  Receiver& arp = Receive(MnpChild(0x0806, false, true, false, false));
  Receiver& everything = Receive(MnpChild(0, false, false, false, true));
  const host::MAC_ADDRESS group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
  Inject(OurMac, 0x0800, hostnet_test::Payload(100, 1));
  Inject(OtherMac, 0x0800, hostnet_test::Payload(100, 2));        // another station's
  Inject(host::BROADCAST_MAC, 0x0806, hostnet_test::Payload(28, 3));
  Inject(group, 0x0800, hostnet_test::Payload(60, 4));             // a group nobody joined
  Poll();
  // Of the three IPv4 frames only the first gets through: the second is for another station, and
  // the group frame is held back although multicast is on, because this child joined nothing.
  ASSERT_EQ(ipv4.Taken.size(), 1u);
  EXPECT_EQ(ipv4.Taken[0].Payload[0], 1);
  EXPECT_FALSE(ipv4.Taken[0].Promiscuous);
  ASSERT_EQ(arp.Taken.size(), 1u);
  EXPECT_TRUE(arp.Taken[0].Broadcast);
  ASSERT_EQ(everything.Taken.size(), 4u);
  // Frames arrive in the order of injection, so index 1 is the one for OtherMac, which only the
  // promiscuous switch lets in.
  EXPECT_TRUE(everything.Taken[1].Promiscuous);
}

TEST_F(QemuNetTest, ManagedNetworkDeliversAGroupOnlyToTheChildThatJoinedIt) {
  EFI_MANAGED_NETWORK_PROTOCOL* joined = MnpChild(0x0800, true, false, true, false);
  Receiver& joiner = Receive(joined);
  Receiver& other = Receive(MnpChild(0x0800, true, false, true, false));
  EFI_IP_ADDRESS address = {};
  address.v4 = Ip(224, 0, 0, 5);
  EFI_MAC_ADDRESS mac = {};
  ASSERT_EQ(joined->McastIpToMac(joined, FALSE, &address, &mac), EFI_SUCCESS);
  EXPECT_EQ(host::MacFrom(mac), (host::MAC_ADDRESS{0x01, 0x00, 0x5e, 0x00, 0x00, 0x05}));
  ASSERT_EQ(joined->Groups(joined, TRUE, &mac), EFI_SUCCESS);
  // Joining twice is reported and not counted, so the single leave further down is enough and a
  // second leave finds nothing.
  EXPECT_EQ(joined->Groups(joined, TRUE, &mac), EFI_ALREADY_STARTED);
  Inject(host::MacFrom(mac), 0x0800, hostnet_test::Payload(60, 9));
  Poll();
  EXPECT_EQ(joiner.Taken.size(), 1u);
  // Both children have the same configuration with multicast on, so the join alone makes the
  // difference.
  EXPECT_EQ(other.Taken.size(), 0u);
  EXPECT_EQ(joined->Groups(joined, FALSE, &mac), EFI_SUCCESS);
  EXPECT_EQ(joined->Groups(joined, FALSE, &mac), EFI_NOT_FOUND);
}

TEST_F(QemuNetTest, ManagedNetworkReportsTheCardsFrameLessItsHeaderAsTheMtuAndRefusesLongerData) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(0x0800, true, true, false, false);
  EFI_SIMPLE_NETWORK_MODE mode = {};
  ASSERT_EQ(mnp->GetModeData(mnp, nullptr, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.MaxPacketSize, 1500u);  // 1522 less 14, at most what a tap carries
  EXPECT_EQ(host::MacFrom(mode.CurrentAddress), OurMac);
  Sending tooLong(PeerMac, hostnet_test::Payload(1501, 0));
  // The length is checked in the call itself. The refused token never reaches the wire, which the
  // count of one frame below confirms.
  EXPECT_EQ(mnp->Transmit(mnp, &tooLong.Token), EFI_INVALID_PARAMETER);
  Sending full(PeerMac, hostnet_test::Payload(1500, 5));
  ASSERT_EQ(mnp->Transmit(mnp, &full.Token), EFI_SUCCESS);
  Poll();
  EXPECT_EQ(full.Seen, EFI_SUCCESS);
  ASSERT_EQ(wire_.size(), 1u);
  // 1500 bytes of data and the 14-byte header the driver puts in front: destination first, then
  // our own address as source, since the token names only the destination.
  EXPECT_EQ(wire_[0].size(), 1514u);
  EXPECT_TRUE(std::equal(PeerMac.begin(), PeerMac.end(), wire_[0].begin()));
  EXPECT_TRUE(std::equal(OurMac.begin(), OurMac.end(), wire_[0].begin() + 6));
  EXPECT_EQ(wire_[0][14], 5);
}

TEST_F(QemuNetTest, TheDriverStopsOnlyWhenEveryReceiveBufferIsBack) {
  EFI_HANDLE handle = nullptr;
  auto* mnp = CardOf().Child<EFI_MANAGED_NETWORK_PROTOCOL>(CardOf().Mnp(), gEfiManagedNetworkProtocolGuid, &handle);
  EFI_MANAGED_NETWORK_CONFIG_DATA config = hostnet_test::Ipv4Config();
  ASSERT_EQ(mnp->Configure(mnp, &config), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN token = {};
  ASSERT_EQ(BootServices()->CreateEvent(0, 0, nullptr, nullptr, &token.Event), EFI_SUCCESS);
  // One token takes one frame, so of the 40 injected below one is lent to the test and the others
  // wait inside the child.
  ASSERT_EQ(mnp->Receive(mnp, &token), EFI_SUCCESS);
  for (int frame = 0; frame < 40; ++frame) Inject(OurMac, 0x0800, hostnet_test::Payload(200, static_cast<UINT8>(frame)));
  Poll();
  ASSERT_EQ(token.Status, EFI_SUCCESS);
  ASSERT_NE(token.Packet.RxData, nullptr);
  // The child goes with its queued frames; the one frame lent to the user keeps the service.
  EXPECT_EQ(CardOf().Mnp()->DestroyChild(CardOf().Mnp(), handle), EFI_SUCCESS);
  // A failed stop leaves the card marked as connected, so the next Stop really disconnects again
  // and does not return early with success.
  EXPECT_NE(CardOf().Stop(), EFI_SUCCESS);
  // Signalling the recycle event is how the user hands a receive buffer back. It works here
  // although the child that delivered the frame is already destroyed.
  BootServices()->SignalEvent(token.Packet.RxData->RecycleEvent);
  EXPECT_EQ(CardOf().Stop(), EFI_SUCCESS);
  EXPECT_TRUE(QnetLastStop().Stopped);
  EXPECT_EQ(QnetLastStop().Lent, 0u);
  EXPECT_EQ(QnetLastStop().Counters.Received, 40u);
  BootServices()->CloseEvent(token.Event);
}

TEST_F(QemuNetTest, ArpAnswersRequestsForEveryConfiguredStationAddressAndNoOther) {
  auto hold = HoldPreemption();  // the replies' order on the wire
  ArpChild(Ip(10, 0, 0, 2));
  ArpChild(Ip(10, 0, 0, 3));
  for (UINT8 target : {2, 3, 9}) {
    Inject(host::BROADCAST_MAC, 0x0806, ArpPacket(1, PeerMac, Ip(10, 0, 0, 1), Ip(10, 0, 0, target)));
  }
  Poll();
  auto sent = ArpSent();
  // Both children share the card, yet each request gets at most one answer: .2 and .3 are
  // configured and answered once each, .9 belongs to nobody and stays silent.
  ASSERT_EQ(sent.size(), 2u);
  // Operation 2 is a reply. Its sender is the address asked for and its target is the asker,
  // 10.0.0.1.
  EXPECT_EQ(sent[0], std::make_tuple(UINT16{2}, 0x0a000002u, 0x0a000001u));
  EXPECT_EQ(sent[1], std::make_tuple(UINT16{2}, 0x0a000003u, 0x0a000001u));
}

TEST_F(QemuNetTest, ArpResolvesThroughTheCacheAndAgesItsEntries) {
  EFI_ARP_PROTOCOL* arp = ArpChild(Ip(10, 0, 0, 2));
  hostnet_test::Resolution resolution;
  EFI_IPv4_ADDRESS target = Ip(10, 0, 0, 1);
  // EFI_NOT_READY is the normal result for an address not yet in the cache: the request is under
  // way, and the event and buffer must stay alive until it is signalled.
  ASSERT_EQ(arp->Request(arp, &target, resolution.Event(), &resolution.Buffer), EFI_NOT_READY);
  Poll();
  ASSERT_GE(ArpSent().size(), 1u);
  Inject(OurMac, 0x0806, ArpPacket(2, PeerMac, target, Ip(10, 0, 0, 2)));
  Poll();
  ASSERT_TRUE(resolution.Seen.has_value());
  EXPECT_EQ(*resolution.Seen, PeerMac);
  EFI_MAC_ADDRESS cached = {};
  // With the address cached the call completes at once, so no event is needed.
  EXPECT_EQ(arp->Request(arp, &target, nullptr, &cached), EFI_SUCCESS);
  EXPECT_EQ(host::MacFrom(cached), PeerMac);
  UINT32 length = 0, count = 0;
  EFI_ARP_FIND_DATA* entries = nullptr;
  // The last argument asks for no refresh, so the lookup is not meant to renew the entry whose age
  // is tested below. The caller owns the returned list and frees it.
  ASSERT_EQ(arp->Find(arp, TRUE, &target, &length, &count, &entries, FALSE), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(length % 4, 0u);  // records stay aligned
  BootServices()->FreePool(entries);
  // The entry lives the default 300 s.
  Host().Advance(301);
  EXPECT_EQ(arp->Find(arp, TRUE, &target, &length, &count, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(QemuNetTest, ArpRequestRetriesThenSignalsTheWaiterWithTheBufferLeftZero) {
  EFI_ARP_PROTOCOL* arp = ArpChild(Ip(10, 0, 0, 2), 2);
  auto hold = HoldPreemption();  // the count of requests on the wire
  hostnet_test::Resolution resolution;
  EFI_IPv4_ADDRESS target = Ip(10, 0, 0, 7);
  ASSERT_EQ(arp->Request(arp, &target, resolution.Event(), &resolution.Buffer), EFI_NOT_READY);
  Host().Advance(5);
  EXPECT_EQ(ArpSent().size(), 3u);  // the request and its two retries, a second apart
  ASSERT_TRUE(resolution.Seen.has_value());
  // The event fires on failure as well as on success, so a waiter can tell them apart only by the
  // buffer: all zero means nobody answered.
  EXPECT_EQ(*resolution.Seen, host::MAC_ADDRESS{});
  // A cancelled request signals its waiter too.
  hostnet_test::Resolution cancelled;
  ASSERT_EQ(arp->Request(arp, &target, cancelled.Event(), &cancelled.Buffer), EFI_NOT_READY);
  EXPECT_EQ(arp->Cancel(arp, &target, cancelled.Event()), EFI_SUCCESS);
  Poll();
  EXPECT_EQ(cancelled.Runs(), 1);
  // The first cancel removed the request, so the same target and event no longer match anything.
  EXPECT_EQ(arp->Cancel(arp, &target, cancelled.Event()), EFI_NOT_FOUND);
}

// Adds DHCP4 children to the same card. The server in each test sits on the card's segment and
// decides through its script how the driver is answered.
class QemuDhcp4Test : public QemuNetTest {
 protected:
  EFI_DHCP4_PROTOCOL* Dhcp4Child() {
    auto* dhcp = CardOf().Child<EFI_DHCP4_PROTOCOL>(CardOf().Dhcp4(), gEfiDhcp4ProtocolGuid);
    EXPECT_NE(dhcp, nullptr);
    // The zeroed configuration asks for no particular address and gives no retry times, so the
    // driver's own spacing applies, which the DISCOVER test measures.
    EFI_DHCP4_CONFIG_DATA config = {};
    EXPECT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
    return dhcp;
  }
  EFI_DHCP4_STATE State(EFI_DHCP4_PROTOCOL* dhcp) {
    EFI_DHCP4_MODE_DATA mode = {};
    EXPECT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
    return mode.State;
  }
};

TEST_F(QemuDhcp4Test, TakesALeaseWithTheBroadcastFlagThenRenewsRebindsAndLosesIt) {
  hostnet_test::ScriptedDhcpServer server(Host(), CardOf().Wire(), PeerMac, 0x0a000001);
  server.Lease = 0x0a000032;
  server.Mask = 0xffffff00;
  server.Router = 0x0a000001;
  // From a lease of 100 s the driver derives T1 at 50 s and T2 at 87.5 s, and the waits below are
  // built on these.
  server.LeaseTime = 100;
  EFI_DHCP4_PROTOCOL* dhcp = Dhcp4Child();
  hostnet_test::DeferredEvent done;
  ASSERT_EQ(dhcp->Start(dhcp, done.Event()), EFI_SUCCESS);
  Host().Advance(1);
  ASSERT_EQ(done.Runs(), 1);
  EFI_DHCP4_MODE_DATA mode = {};
  ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.State, Dhcp4Bound);
  EXPECT_EQ(mode.ClientAddress.Addr[3], 0x32);
  EXPECT_EQ(mode.SubnetMask.Addr[0], 0xff);
  EXPECT_EQ(mode.LeaseTime, 100u);
  ASSERT_NE(mode.ReplyPacket, nullptr);
  UINT32 count = 0;
  // A count of zero with no list is the way to ask how many options the packet holds: the call
  // fails but fills in the count.
  EXPECT_EQ(dhcp->Parse(dhcp, mode.ReplyPacket, &count, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(count, 2u);
  // Message type 1 is DISCOVER and 3 is REQUEST, so the lease took one of each.
  ASSERT_EQ(server.Count(1), 1u);
  ASSERT_EQ(server.Count(3), 1u);
  EXPECT_TRUE(server.Seen()[0].Broadcast);
  // T1 (half the lease): a renewal with the server, answered.
  Host().Advance(51);
  // 1 s and 51 s have passed, which is beyond T1 at 50 s. The renewal is the second REQUEST, goes
  // to the server's address and starts the lease afresh.
  EXPECT_EQ(server.Count(3), 2u);
  EXPECT_EQ(server.Seen().back().Destination, 0x0a000001u);
  EXPECT_EQ(State(dhcp), Dhcp4Bound);
  // The server goes quiet: renewing at T1, rebinding (broadcast) at T2 (seven eighths into the lease), the
  // address lost at its end. Each state is awaited in steps of 100 ms. Under a preemption seed the clock also
  // moves at every preemption point and the timers run in its steps, so there only the order is checked; the
  // spans between the states are checked on the plain clock.
  server.Script = hostnet_test::DHCP_SCRIPT::Silent;
  constexpr UINT64 Second = 10000000, Tick = Second / 10;
  auto awaitState = [&](EFI_DHCP4_STATE state, UINT64 seconds) {
    // The number of steps is bounded, so a state that never comes fails the check below instead of
    // hanging the test.
    for (UINT64 step = 0; step < seconds * 10 && State(dhcp) != state; ++step) Host().Advance100ns(Tick);
    EXPECT_EQ(State(dhcp), state);
    return Host().Now100ns();
  };
  // Only messages from here on count, because the first exchange used broadcasts too.
  const size_t sentBefore = server.Seen().size();
  const UINT64 renewing = awaitState(Dhcp4Renewing, 100);
  const UINT64 rebinding = awaitState(Dhcp4Rebinding, 80);
  const UINT64 lost = awaitState(Dhcp4Init, 40);
  bool rebound = false;  // a broadcast REQUEST after the renewal's
  for (size_t index = sentBefore; index < server.Seen().size(); ++index) {
    rebound = rebound || server.Seen()[index].Destination == 0xFFFFFFFFu;
  }
  EXPECT_TRUE(rebound);
  if (Host().Events().PreemptionSeed() == 0) {
    // T2 - T1 is 37.5 s. The bound of 36.8 s leaves room for each state being noticed up to a step
    // late.
    EXPECT_GE(rebinding - renewing, 37 * Second - 2 * Tick);  // T2 - T1
    EXPECT_GE(lost - rebinding, 12 * Second);                 // the lease's end - T2
  }
  EXPECT_EQ(dhcp->Stop(dhcp), EFI_SUCCESS);
}

TEST_F(QemuDhcp4Test, DiscoverIsSentAgainAfterEachTimeOutAndStartWithoutAnEventReportsTheTimeOut) {
  hostnet_test::ScriptedDhcpServer server(Host(), CardOf().Wire(), PeerMac, 0x0a000001);
  server.Script = hostnet_test::DHCP_SCRIPT::Silent;
  EFI_DHCP4_PROTOCOL* dhcp = Dhcp4Child();
  // Without an event Start returns only when the attempt is over, here after four unanswered
  // DISCOVERs.
  EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_TIMEOUT);
  ASSERT_EQ(server.Count(1), 4u);
  // 4, 8, 16 seconds apart (the driver's clock moves in tenths of a second).
  EXPECT_NEAR((server.Seen()[1].Time - server.Seen()[0].Time) / 1e7, 4.0, 0.2);
  EXPECT_NEAR((server.Seen()[3].Time - server.Seen()[2].Time) / 1e7, 16.0, 0.2);
  EXPECT_EQ(State(dhcp), Dhcp4Init);
  server.Script = hostnet_test::DHCP_SCRIPT::Nak;
  server.Lease = 0x0a000032;
  hostnet_test::DeferredEvent done;
  {
    auto hold = HoldPreemption();  // the NAK must not end the attempt between the two calls
    ASSERT_EQ(dhcp->Start(dhcp, done.Event()), EFI_SUCCESS);
    EXPECT_EQ(dhcp->Start(dhcp, done.Event()), EFI_ALREADY_STARTED);
  }
  Host().Advance(1);
  // One run shows that the NAK ended the attempt with a signal and that the refused second Start
  // added none.
  EXPECT_EQ(done.Runs(), 1);
  EXPECT_EQ(State(dhcp), Dhcp4Init);
}

}  // namespace
