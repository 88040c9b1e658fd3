// The host platform's DHCP4 service against a scripted server on the segment: retransmission with back-off,
// a NAK, an offer never acknowledged, no medium, renewal and rebinding, replies that are not ours, and
// children destroyed mid-attempt. A lease with and without a completion event, its mode data and Parse run
// against both implementations in Tests/Qemu/NetContractTest.cpp.
#include "Platform/Host/Net/Dhcp4.h"

#include "Tests/HostNet/HostNetFixture.h"
#include "Tests/HostNet/ScriptedDhcpServer.h"

namespace hostnet_test {
namespace {

constexpr UINT32 ServerIp = 0x0A000001;  // 10.0.0.1
constexpr UINT32 LeaseIp = 0x0A000032;   // 10.0.0.50
constexpr UINT64 Second = 10000000;

UINT32 HostOf(const EFI_IPv4_ADDRESS& a) {
  return UINT32{a.Addr[0]} << 24 | UINT32{a.Addr[1]} << 16 | UINT32{a.Addr[2]} << 8 | a.Addr[3];
}

VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

class Dhcp4Test : public ServiceTest<host::Dhcp4Service, ScriptedDhcpServer> {
 protected:
  Dhcp4Test() : ServiceTest(ServerIp) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    server_->Lease = LeaseIp;
    server_->Mask = 0xFFFFFF00;
    server_->Router = ServerIp;
    server_->Dns = {0x0A000035, 0x0A000036};
    ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &signals_, &done_),
              EFI_SUCCESS);
  }
  void TearDown() override {
    BootServices()->CloseEvent(done_);
    ServiceTest::TearDown();
  }

  EFI_DHCP4_PROTOCOL* NewChild(EFI_HANDLE* handle = nullptr) {
    return CreateChild<EFI_DHCP4_PROTOCOL>(gEfiDhcp4ProtocolGuid, handle);
  }
  // Configured as the IPv4 driver configures it: the parameter-request list only.
  void Configure(EFI_DHCP4_PROTOCOL* dhcp) {
    static UINT8 request[] = {55, 3, 1, 3, 6};
    EFI_DHCP4_PACKET_OPTION* options[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(request)};
    EFI_DHCP4_MODE_DATA mode = {};
    ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
    EXPECT_EQ(mode.State, Dhcp4Stopped);
    EFI_DHCP4_CONFIG_DATA config = mode.ConfigData;
    config.OptionCount = 1;
    config.OptionList = options;
    ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  }
  EFI_DHCP4_MODE_DATA Mode(EFI_DHCP4_PROTOCOL* dhcp) {
    EFI_DHCP4_MODE_DATA mode = {};
    EXPECT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
    return mode;
  }
  // A fresh child started with the completion event and left two clock ticks (the server answers within
  // one): the state it is in then, with signals_ counting the completions; the child is destroyed after.
  EFI_DHCP4_STATE OneAttempt() {
    EFI_HANDLE handle = nullptr;
    EFI_DHCP4_PROTOCOL* dhcp = NewChild(&handle);
    Configure(dhcp);
    signals_ = 0;
    EXPECT_EQ(dhcp->Start(dhcp, done_), EFI_SUCCESS);
    Host().Advance(2);
    EFI_DHCP4_STATE state = Mode(dhcp).State;
    Destroy(handle);
    return state;
  }

  EFI_EVENT done_ = nullptr;
  int signals_ = 0;
};

// Every way an attempt fails ends it in Dhcp4Init with the completion event signalled once.
TEST_F(Dhcp4Test, FailedAttemptsEndInInitWithTheEventSignalled) {
  struct CASE {
    const char* What;
    DHCP_SCRIPT Script;
    UINT64 Seconds;           // until the event
    size_t Discovers, Requests;
  } cases[] = {
      {"silent", DHCP_SCRIPT::Silent, 4 + 8 + 16 + 32, 4, 0},
      {"nak", DHCP_SCRIPT::Nak, 0, 1, 1},
      {"offer only", DHCP_SCRIPT::OfferOnly, 4 + 8 + 16, 1, 3},
  };
  for (const CASE& c : cases) {
    NewServer();
    server_->Lease = LeaseIp;
    server_->Script = c.Script;
    signals_ = 0;
    EFI_HANDLE handle = nullptr;
    EFI_DHCP4_PROTOCOL* dhcp = NewChild(&handle);
    Configure(dhcp);
    ASSERT_EQ(dhcp->Start(dhcp, done_), EFI_SUCCESS) << c.What;
    if (c.Seconds > 0) {
      Host().Advance(c.Seconds - 1);
      EXPECT_EQ(signals_, 0) << c.What;
    }
    // The time-outs run from the message they follow, which leaves at the managed network's next poll.
    Host().Advance(2);
    EXPECT_EQ(signals_, 1) << c.What;
    EXPECT_EQ(Mode(dhcp).State, Dhcp4Init) << c.What;
    EXPECT_EQ(Mode(dhcp).ReplyPacket, nullptr) << c.What;
    EXPECT_EQ(server_->Count(1), c.Discovers) << c.What;
    EXPECT_EQ(server_->Count(3), c.Requests) << c.What;
    // The back-off between the DISCOVERs: 4, 8, 16 seconds.
    if (c.Script == DHCP_SCRIPT::Silent) {
      const auto& seen = server_->Seen();
      constexpr double Poll = host::ManagedNetworkService::PollPeriod;
      EXPECT_NEAR(static_cast<double>(seen[1].Time - seen[0].Time), 4.0 * Second, Poll);
      EXPECT_NEAR(static_cast<double>(seen[2].Time - seen[1].Time), 8.0 * Second, Poll);
      EXPECT_NEAR(static_cast<double>(seen[3].Time - seen[2].Time), 16.0 * Second, Poll);
    }
    Host().Advance(100);
    EXPECT_EQ(signals_, 1) << c.What;
    // A new Start from Init tries again.
    server_->Script = DHCP_SCRIPT::Lease;
    ASSERT_EQ(dhcp->Start(dhcp, done_), EFI_SUCCESS) << c.What;
    Host().Advance(1);
    EXPECT_EQ(Mode(dhcp).State, Dhcp4Bound) << c.What;
    Destroy(handle);
  }
  // Without the medium nothing starts.
  nic_->SetMediaPresent(false);
  EFI_HANDLE handle = nullptr;
  EFI_DHCP4_PROTOCOL* dhcp = NewChild(&handle);
  Configure(dhcp);
  EXPECT_EQ(dhcp->Start(dhcp, done_), EFI_NO_MEDIA);
  EXPECT_EQ(Mode(dhcp).State, Dhcp4Init);
  Destroy(handle);
}

TEST_F(Dhcp4Test, ABoundChildRenewsAtT1RebindsAtT2AndLosesTheAddressAtTheEnd) {
  server_->LeaseTime = 100;
  EFI_HANDLE handle = nullptr;
  EFI_DHCP4_PROTOCOL* dhcp = NewChild(&handle);
  Configure(dhcp);
  ASSERT_EQ(dhcp->Start(dhcp, done_), EFI_SUCCESS);
  Host().Advance(1);
  ASSERT_EQ(Mode(dhcp).State, Dhcp4Bound);
  // At T1 (50 s) a REQUEST from the leased address to the server; the ACK renews the lease.
  Host().Advance(50);
  ASSERT_EQ(server_->Seen().size(), 3u);
  EXPECT_EQ(server_->Seen()[2].Type, 3);
  EXPECT_EQ(server_->Seen()[2].ClientAddress, LeaseIp);
  EXPECT_EQ(server_->Seen()[2].Destination, ServerIp);
  EXPECT_EQ(Mode(dhcp).State, Dhcp4Bound);
  // The server goes quiet: renewing at T1, rebinding (broadcast) at T2 (seven eighths into the lease), the
  // address lost at its end. Each state is awaited in steps of 100 ms. Under a preemption seed the clock also
  // moves at every preemption point and the timers run in its steps, so there only the order is checked; the
  // spans between the states are checked on the plain clock.
  server_->Script = DHCP_SCRIPT::Silent;
  constexpr UINT64 Second = 10000000, Tick = Second / 10;
  auto awaitState = [&](EFI_DHCP4_STATE state, UINT64 seconds) {
    for (UINT64 step = 0; step < seconds * 10 && Mode(dhcp).State != state; ++step) Host().Advance100ns(Tick);
    EXPECT_EQ(Mode(dhcp).State, state);
    return Host().Now100ns();
  };
  const size_t sentBefore = server_->Seen().size();
  const UINT64 renewing = awaitState(Dhcp4Renewing, 100);
  const UINT64 rebinding = awaitState(Dhcp4Rebinding, 80);
  const UINT64 lost = awaitState(Dhcp4Init, 40);
  bool rebound = false;  // a broadcast REQUEST after the renewal's
  for (size_t index = sentBefore; index < server_->Seen().size(); ++index) {
    rebound = rebound || server_->Seen()[index].Destination == 0xFFFFFFFFu;
  }
  EXPECT_TRUE(rebound);
  if (Host().Events().PreemptionSeed() == 0) {
    EXPECT_GE(rebinding - renewing, 37 * Second - 2 * Tick);  // T2 - T1
    EXPECT_GE(lost - rebinding, 12 * Second);                 // the lease's end - T2
  }
  EXPECT_EQ(signals_, 1);
  Destroy(handle);
}

// Replies that are not for this client, or that do not hold together, are ignored.
TEST_F(Dhcp4Test, RepliesThatAreNotOursOrMalformedAreIgnored) {
  struct CASE {
    const char* What;
    std::function<void(std::vector<UINT8>&)> Edit;
  } cases[] = {
      {"another transaction", [](std::vector<UINT8>& m) { m[4] ^= 1; }},
      {"another client", [](std::vector<UINT8>& m) { m[33] ^= 1; }},
      {"no magic cookie", [](std::vector<UINT8>& m) { m[236] = 0; }},
      {"a request", [](std::vector<UINT8>& m) { m[0] = 1; }},
      {"an option past the end", [](std::vector<UINT8>& m) { m.back() = 6; m.push_back(200); }},
      {"no message type", [](std::vector<UINT8>& m) { m[240] = 0; m[241] = 0; m[242] = 0; }},
      {"no server identifier", [](std::vector<UINT8>& m) { m[243] = 0; m[244] = 0; for (int i = 0; i < 4; ++i) m[245 + i] = 0; }},
      {"no address", [](std::vector<UINT8>& m) { for (int i = 16; i < 20; ++i) m[i] = 0; }},
      {"cut short", [](std::vector<UINT8>& m) { m.resize(200); }},
  };
  for (const CASE& c : cases) {
    server_->Edit = c.Edit;
    EXPECT_EQ(OneAttempt(), Dhcp4Selecting) << c.What;
    EXPECT_EQ(signals_, 0) << c.What;
  }
}

// A reply damaged on the way, in its IPv4 header or its UDP datagram, is not read; one whose UDP checksum
// holds is.
TEST_F(Dhcp4Test, RepliesWhoseChecksumsFailAreIgnored) {
  struct CASE {
    const char* What;
    bool UdpChecksum;
    std::function<void(std::vector<UINT8>&)> Damage;
    EFI_DHCP4_STATE State;
  } cases[] = {
      {"a UDP checksum that holds", true, nullptr, Dhcp4Bound},
      {"a damaged UDP checksum", true, [](std::vector<UINT8>& ip) { ip[27] ^= 1; }, Dhcp4Selecting},
      {"a damaged header checksum", false, [](std::vector<UINT8>& ip) { ip[11] ^= 1; }, Dhcp4Selecting},
      {"a byte changed under the UDP checksum", true, [](std::vector<UINT8>& ip) { ip[40] ^= 1; }, Dhcp4Selecting},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.What);
    server_->UdpChecksum = c.UdpChecksum;
    server_->EditDatagram = c.Damage;
    EXPECT_EQ(OneAttempt(), c.State);
    EXPECT_EQ(signals_, c.State == Dhcp4Bound ? 1 : 0);
  }
}

// A child destroyed or stopped mid-attempt signals nothing afterwards and leaves nothing; DestroyChild
// entered again for the same child succeeds.
TEST_F(Dhcp4Test, ChildrenStoppedOrDestroyedMidAttemptSignalNothing) {
  server_->Script = DHCP_SCRIPT::Silent;
  EFI_HANDLE handle = nullptr;
  EFI_DHCP4_PROTOCOL* dhcp = NewChild(&handle);
  Configure(dhcp);
  ASSERT_EQ(dhcp->Start(dhcp, done_), EFI_SUCCESS);
  EXPECT_EQ(dhcp->Stop(dhcp), EFI_SUCCESS);
  Host().Advance(100);
  EXPECT_EQ(signals_, 0);
  Configure(dhcp);
  ASSERT_EQ(dhcp->Start(dhcp, done_), EFI_SUCCESS);
  Destroy(handle);
  Host().Advance(100);
  EXPECT_EQ(signals_, 0);
  EXPECT_EQ(service_->Binding()->DestroyChild(service_->Binding(), handle), EFI_UNSUPPORTED);
  // The service withdrawn with a child in place takes it along.
  dhcp = NewChild(&handle);
  EXPECT_EQ(service_->Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(service_->Children(), 0u);
  EXPECT_EQ(nic_->Mnp().Children().size(), 1u);  // ARP's own
}

}  // namespace
}  // namespace hostnet_test
