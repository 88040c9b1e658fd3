// ARP over the segment between two controllers where a case needs the host implementation's internals: a
// request on a miss that the other station answers and learns from, retries with the driver's defaults ending
// in an all-zero address, and what the cache learns from strangers and probes. The configuration rules,
// Cancel and a request without an event run against both implementations in Tests/Qemu/NetContractTest.cpp.
#include "Tests/HostNet/HostNetFixture.h"

namespace hostnet_test {
namespace {

constexpr UINT16 REQUEST = 1;
constexpr UINT16 REPLY = 2;

// An ARP packet as the wire carries it, taken apart.
struct ARP_SEEN {
  host::MAC_ADDRESS Destination;
  UINT16 Operation;
  host::MAC_ADDRESS SenderMac;
  std::array<UINT8, 4> SenderIp;
  std::array<UINT8, 4> TargetIp;
};

std::vector<ARP_SEEN> ArpOn(const std::vector<host::FRAME>& wire) {
  std::vector<ARP_SEEN> seen;
  for (const host::FRAME& frame : wire) {
    std::optional<host::FRAME_HEADER> header = host::ParseFrame(frame.data(), frame.size());
    if (!header || header->EtherType != ARP || frame.size() < 14 + 28) continue;
    const UINT8* arp = frame.data() + 14;
    ARP_SEEN packet;
    packet.Destination = header->Destination;
    packet.Operation = host::ReadBigEndian16(arp + 6);
    packet.SenderMac = host::MacFrom(arp + 8);
    memcpy(packet.SenderIp.data(), arp + 14, 4);
    memcpy(packet.TargetIp.data(), arp + 24, 4);
    seen.push_back(packet);
  }
  return seen;
}

std::array<UINT8, 4> Bytes(const EFI_IPv4_ADDRESS& ip) { return {ip.Addr[0], ip.Addr[1], ip.Addr[2], ip.Addr[3]}; }

class ArpTest : public HostNetTest {
 protected:
  void SetUp() override {
    HostNetTest::SetUp();
    host::Segment& lan = Net().AddSegment();
    a_ = &Net().AddController(lan, {.Mac = Mac("02:00:00:00:0a:0a")});
    b_ = &Net().AddController(lan, {.Mac = Mac("02:00:00:00:0b:0b")});
    wire_ = &Watch(lan);
    arpA_ = ArpChild(*a_, AddressA);
    arpB_ = ArpChild(*b_, AddressB);
  }

  static constexpr EFI_IPv4_ADDRESS AddressA = {{10, 0, 0, 1}};
  static constexpr EFI_IPv4_ADDRESS AddressB = {{10, 0, 0, 2}};
  static constexpr EFI_IPv4_ADDRESS Nobody = {{10, 0, 0, 99}};

  host::NetworkController& A() { return *a_; }
  host::NetworkController& B() { return *b_; }
  EFI_ARP_PROTOCOL* ArpA() { return arpA_; }
  std::vector<ARP_SEEN> Wire() { return ArpOn(*wire_); }
  // Long enough for a request to be answered: the request leaves at A's poll and reaches B's in the same
  // period, B's answer leaves at its next poll and reaches A's at the one after.
  void Exchange() { Poll(3); }

 private:
  host::NetworkController* a_ = nullptr;
  host::NetworkController* b_ = nullptr;
  std::vector<host::FRAME>* wire_ = nullptr;
  EFI_ARP_PROTOCOL* arpA_ = nullptr;
  EFI_ARP_PROTOCOL* arpB_ = nullptr;
};

TEST_F(ArpTest, AMissIsRequestedAndTheOtherStationAnswersThenTheCacheAnswersAtOnce) {
  EFI_ARP_PROTOCOL* arp = ArpA();
  EFI_IPv4_ADDRESS target = AddressB;
  Resolution first;
  ASSERT_EQ(arp->Request(arp, &target, first.Event(), &first.Buffer), EFI_NOT_READY);
  EXPECT_EQ(host::MacFrom(first.Buffer), host::MAC_ADDRESS{});
  Exchange();

  ASSERT_EQ(first.Runs(), 1);
  EXPECT_EQ(first.Seen, B().Mac());  // written before the event's deferred call ran
  std::vector<ARP_SEEN> wire = Wire();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0].Destination, host::BROADCAST_MAC);
  EXPECT_EQ(wire[0].Operation, REQUEST);
  EXPECT_EQ(wire[0].SenderMac, A().Mac());
  EXPECT_EQ(wire[0].SenderIp, Bytes(AddressA));
  EXPECT_EQ(wire[0].TargetIp, Bytes(AddressB));
  EXPECT_EQ(wire[1].Destination, A().Mac());
  EXPECT_EQ(wire[1].Operation, REPLY);
  EXPECT_EQ(wire[1].SenderMac, B().Mac());
  EXPECT_EQ(wire[1].SenderIp, Bytes(AddressB));
  // The station asked learned who asked, as RFC 826 merges.
  EXPECT_EQ(B().Arp().Cached(AddressA), A().Mac());

  // Now a hit: the address is written at once and the given event is signalled too.
  Resolution second;
  ASSERT_EQ(arp->Request(arp, &target, second.Event(), &second.Buffer), EFI_SUCCESS);
  EXPECT_EQ(host::MacFrom(second.Buffer), B().Mac());
  Poll();
  EXPECT_EQ(second.Runs(), 1);
  EXPECT_EQ(Wire().size(), 2u);  // nothing more was asked
}

TEST_F(ArpTest, AnUnansweredRequestIsRepeatedWithTheDefaultsAndEndsWithAnAllZeroAddress) {
  EFI_ARP_PROTOCOL* arp = ArpA();
  EFI_IPv4_ADDRESS target = Nobody;
  auto hold = HoldPreemption();  // the retries' exact times
  Resolution resolution;
  resolution.Buffer = host::EfiMac(Mac("aa:aa:aa:aa:aa:aa"));  // whatever the caller left there goes
  ASSERT_EQ(arp->Request(arp, &target, resolution.Event(), &resolution.Buffer), EFI_NOT_READY);
  const UINT64 interval = host::ArpService::DefaultRetryTimeOut;
  const UINT32 retries = host::ArpService::DefaultRetryCount;
  for (UINT32 retry = 1; retry <= retries; ++retry) {
    Host().Advance100ns(interval);
    // Sent now; on the wire at the managed network's next poll.
    EXPECT_EQ(A().Arp().RequestsSent(), 1u + retry) << "after " << retry << " intervals";
    EXPECT_EQ(resolution.Runs(), 0);
  }
  Host().Advance100ns(interval - 1);
  EXPECT_EQ(resolution.Runs(), 0);  // the last request still has its full time-out
  Host().Advance100ns(1);
  ASSERT_EQ(resolution.Runs(), 1);
  EXPECT_EQ(resolution.Seen, host::MAC_ADDRESS{});
  EXPECT_EQ(A().Arp().PendingResolutions(), 0u);
  for (const ARP_SEEN& request : Wire()) {
    EXPECT_EQ(request.Operation, REQUEST);
    EXPECT_EQ(request.TargetIp, Bytes(Nobody));
  }
}

// A learned entry lives its time-out (300 s by default) and an added one the time-out it was given, also when
// that ends before every entry the cache already had: a request after its end misses and asks the wire.
TEST_F(ArpTest, EntriesAnswerUntilTheirTimeOutEndsEvenWhenAShorterOneComesLater) {
  EFI_ARP_PROTOCOL* arp = ArpA();
  EFI_IPv4_ADDRESS learned = AddressB;
  Resolution first;
  ASSERT_EQ(arp->Request(arp, &learned, first.Event(), &first.Buffer), EFI_NOT_READY);
  Exchange();
  ASSERT_EQ(first.Seen, B().Mac());
  auto hold = HoldPreemption();  // the exact times
  EFI_IPv4_ADDRESS added = Nobody;
  EFI_MAC_ADDRESS addedMac = host::EfiMac(Mac("02:00:00:00:0c:0c"));
  constexpr UINT64 Second = 10000000;
  ASSERT_EQ(arp->Add(arp, FALSE, &added, &addedMac, 10 * Second, FALSE), EFI_SUCCESS);
  auto hits = [&](EFI_IPv4_ADDRESS target) {
    EFI_MAC_ADDRESS buffer = {};
    EFI_STATUS status = arp->Request(arp, &target, nullptr, &buffer);  // a miss asks the wire, unawaited
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_NOT_READY) << status;
    return status == EFI_SUCCESS;
  };
  EXPECT_TRUE(hits(added));
  EXPECT_TRUE(hits(learned));
  Host().Advance100ns(10 * Second);
  EXPECT_FALSE(hits(added)) << "the added entry's 10 s are over";
  EXPECT_TRUE(hits(learned));
  Host().Advance100ns(host::ArpService::DefaultEntryTimeOut);
  EXPECT_FALSE(hits(learned)) << "the learned entry's 300 s are over";
}

// An ARP request on the wire from sender (MAC and IPv4 address) for target.
host::FRAME ArpRequest(const host::MAC_ADDRESS& senderMac, const EFI_IPv4_ADDRESS& sender,
                       const EFI_IPv4_ADDRESS& target) {
  UINT8 packet[28] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  memcpy(packet + 8, senderMac.data(), 6);
  memcpy(packet + 14, sender.Addr, 4);
  memcpy(packet + 24, target.Addr, 4);
  return host::BuildFrame(host::BROADCAST_MAC, senderMac, ARP, packet, sizeof(packet));
}

TEST_F(ArpTest, WhatStrangersTeachTheCacheIsBounded) {
  // Every request for our address teaches its sender; a flood of senders must not grow the cache forever.
  const size_t senders = host::ArpService::MaximumLearnedEntries + 100;
  auto senderIp = [](size_t n) { return Ip(10, 1, static_cast<UINT8>(n >> 8), static_cast<UINT8>(n)); };
  auto senderMac = [](size_t n) {
    return host::MAC_ADDRESS{0x02, 0x10, 0x00, 0x00, static_cast<UINT8>(n >> 8), static_cast<UINT8>(n)};
  };
  for (size_t n = 0; n < senders; ++n) {
    A().Nic().Wire().Inject(ArpRequest(senderMac(n), senderIp(n), AddressA));
    if (n % 64 == 63) Poll();  // within what the receive ring and queue hold
    Host().Advance100ns(1);    // each later than the one before
  }
  Poll();
  EXPECT_EQ(A().Arp().RepliesSent(), senders);  // every one was answered
  EXPECT_FALSE(A().Arp().Cached(senderIp(0))) << "the oldest learned entry made room";
  EXPECT_EQ(A().Arp().Cached(senderIp(senders - 1)), senderMac(senders - 1));
}

TEST_F(ArpTest, AProbeForOurAddressIsAnsweredButTeachesNothing) {
  // RFC 5227: a station checking whether an address is free asks with sender address 0.
  const host::MAC_ADDRESS prober = Mac("02:00:00:00:0c:0c");
  A().Nic().Wire().Inject(ArpRequest(prober, Ip(0, 0, 0, 0), AddressA));
  Poll(2);  // taken in, then answered at the next poll
  EXPECT_EQ(A().Arp().RepliesSent(), 1u);
  EXPECT_FALSE(A().Arp().Cached(Ip(0, 0, 0, 0)));
  std::vector<ARP_SEEN> wire = Wire();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[1].Operation, REPLY);
  EXPECT_EQ(wire[1].Destination, prober);
  EXPECT_EQ(wire[1].SenderIp, Bytes(AddressA));
}

}  // namespace
}  // namespace hostnet_test
