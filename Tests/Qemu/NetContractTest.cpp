// The managed network's, ARP's and DHCP4's protocol-level contract, run against both implementations a
// network driver meets: the host platform's own services on a controller of its network, and our U-Boot
// platform image's driver over a simulated card with only the simple network protocol, as long as U-Boot's
// (QemuNetHarness).
// The cases use only the protocols and what a peer sees on the segment; what reaches into the host
// implementation's internals stays in Tests/HostNet.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "Platform/Host/Net/Dhcp4.h"
#include "Tests/HostNet/HostNetFixture.h"
#include "Tests/Qemu/DrainingReceiver.h"
#include "Tests/HostNet/ScriptedDhcpServer.h"
#include "Tests/Qemu/QemuNetHarness.h"

namespace {

using hostnet_test::ARP;
using hostnet_test::Completion;
using hostnet_test::Ip;
using hostnet_test::Ipv4Config;
using hostnet_test::IPV4;
using hostnet_test::Payload;
using hostnet_test::Sending;
using hostnet_test::TAKEN;

const host::MAC_ADDRESS StationMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const host::MAC_ADDRESS PeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const host::MAC_ADDRESS Joined = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const host::MAC_ADDRESS NotJoined = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x09};
const host::MAC_ADDRESS Elsewhere = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

// The host platform's managed network and ARP on a controller of its own network.
class HostStation {
 public:
  HostStation(host::Platform& platform, EFI_HANDLE) {
    host::Network& network = host::Network::Of(platform);
    lan_ = &network.AddSegment();
    controller_ = &network.AddController(*lan_, {.Mac = StationMac});
    dhcp_ = std::make_unique<host::Dhcp4Service>(platform, *controller_);
    EXPECT_EQ(dhcp_->Install(), EFI_SUCCESS);
  }
  host::Segment& Lan() { return *lan_; }
  EFI_SERVICE_BINDING_PROTOCOL* Mnp() { return controller_->Mnp().Binding(); }
  EFI_SERVICE_BINDING_PROTOCOL* Arp() { return controller_->Arp().Binding(); }
  EFI_SERVICE_BINDING_PROTOCOL* Dhcp4() { return dhcp_->Binding(); }
  static constexpr UINT64 PollPeriod = host::ManagedNetworkService::PollPeriod;
  // A transmission waits for the next poll, so a cancelled one never leaves.
  static constexpr EFI_STATUS CancelledTransmit = EFI_ABORTED;
  EFI_STATUS Stop() { return EFI_SUCCESS; }

 private:
  host::Segment* lan_ = nullptr;
  host::NetworkController* controller_ = nullptr;
  std::unique_ptr<host::Dhcp4Service> dhcp_;
};

// Our U-Boot driver over a card with only the simple network protocol.
class QemuStation {
 public:
  QemuStation(host::Platform& platform, EFI_HANDLE image) : card_(platform, image, StationMac) {
    EXPECT_TRUE(card_.Bound());
  }
  host::Segment& Lan() { return card_.Wire(); }
  EFI_SERVICE_BINDING_PROTOCOL* Mnp() { return card_.Mnp(); }
  EFI_SERVICE_BINDING_PROTOCOL* Arp() { return card_.Arp(); }
  EFI_SERVICE_BINDING_PROTOCOL* Dhcp4() { return card_.Dhcp4(); }
  static constexpr UINT64 PollPeriod = 10000;  // the driver's timer, 1 ms
  // Transmit hands the frame to the card at once (U-Boot's card sends it within its Transmit): a cancel
  // cannot call it back, so the token completes then with the card's status.
  static constexpr EFI_STATUS CancelledTransmit = EFI_SUCCESS;
  EFI_STATUS Stop() { return card_.Stop(); }

 private:
  qemu_net::Card card_;
};

using qemu_net::Receiver;

template <class STATION>
class NetContractTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    station_ = std::make_unique<STATION>(Host(), ImageHandle());
  }
  void TearDown() override {
    receivers_.clear();
    EXPECT_EQ(station_->Stop(), EFI_SUCCESS);
    station_.reset();
    host::PlatformTest::TearDown();
  }

  STATION& Station() { return *station_; }
  // Long enough for either driver to deliver what arrived and complete what was sent.
  void Poll() { Host().Advance100ns(3 * STATION::PollPeriod); }
  void Inject(const host::MAC_ADDRESS& destination, UINT16 type, const std::vector<UINT8>& payload) {
    Station().Lan().Inject(host::BuildFrame(destination, PeerMac, type, payload.data(), payload.size()));
  }

  template <class PROTOCOL>
  PROTOCOL* Child(EFI_SERVICE_BINDING_PROTOCOL* binding, const EFI_GUID& guid, EFI_HANDLE* handle = nullptr) {
    EFI_HANDLE child = nullptr;
    EXPECT_NE(binding, nullptr);
    if (binding == nullptr) return nullptr;
    EXPECT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
    VOID* interface = nullptr;
    EXPECT_EQ(BootServices()->HandleProtocol(child, const_cast<EFI_GUID*>(&guid), &interface), EFI_SUCCESS);
    if (handle != nullptr) *handle = child;
    return static_cast<PROTOCOL*>(interface);
  }
  EFI_MANAGED_NETWORK_PROTOCOL* MnpChild(const std::optional<EFI_MANAGED_NETWORK_CONFIG_DATA>& config) {
    auto* mnp = Child<EFI_MANAGED_NETWORK_PROTOCOL>(Station().Mnp(), gEfiManagedNetworkProtocolGuid);
    if (mnp != nullptr && config) {
      EFI_MANAGED_NETWORK_CONFIG_DATA copy = *config;
      EXPECT_EQ(mnp->Configure(mnp, &copy), EFI_SUCCESS);
    }
    return mnp;
  }
  EFI_ARP_PROTOCOL* ArpChild(std::optional<EFI_IPv4_ADDRESS> station) {
    auto* arp = Child<EFI_ARP_PROTOCOL>(Station().Arp(), gEfiArpProtocolGuid);
    if (arp == nullptr || !station) return arp;
    stations_.push_back(*station);
    EFI_ARP_CONFIG_DATA config = {};
    config.SwAddressType = IPV4;
    config.SwAddressLength = 4;
    config.StationAddress = &stations_.back();
    EXPECT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
    return arp;
  }
  // A DHCP4 child configured as the IPv4 driver configures it: the parameter-request list only.
  EFI_DHCP4_PROTOCOL* Dhcp4Child(EFI_HANDLE* handle) {
    auto* dhcp = Child<EFI_DHCP4_PROTOCOL>(Station().Dhcp4(), gEfiDhcp4ProtocolGuid, handle);
    if (dhcp == nullptr) return nullptr;
    static UINT8 request[] = {55, 3, 1, 3, 6};
    EFI_DHCP4_PACKET_OPTION* options[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(request)};
    EFI_DHCP4_MODE_DATA mode = {};
    EXPECT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
    EXPECT_EQ(mode.State, Dhcp4Stopped);
    EFI_DHCP4_CONFIG_DATA config = mode.ConfigData;
    config.OptionCount = 1;
    config.OptionList = options;
    EXPECT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
    return dhcp;
  }
  EFI_DHCP4_STATE State(EFI_DHCP4_PROTOCOL* dhcp) {
    EFI_DHCP4_MODE_DATA mode = {};
    EXPECT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
    return mode.State;
  }
  void DestroyDhcp4(EFI_HANDLE handle) {
    EXPECT_EQ(Station().Dhcp4()->DestroyChild(Station().Dhcp4(), handle), EFI_SUCCESS);
  }
  // A station of the host platform on the same segment, with an ARP child for its address, as the peer.
  void AddPeer(const EFI_IPv4_ADDRESS& address) {
    host::NetworkController& peer = host::Network::Of(Host()).AddController(Station().Lan(), {.Mac = PeerMac});
    auto* arp = Child<EFI_ARP_PROTOCOL>(peer.Arp().Binding(), gEfiArpProtocolGuid);
    ASSERT_NE(arp, nullptr);
    stations_.push_back(address);
    EFI_ARP_CONFIG_DATA config = {};
    config.SwAddressType = IPV4;
    config.SwAddressLength = 4;
    config.StationAddress = &stations_.back();
    EXPECT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
  }
  // Long enough for a request to be answered by the peer: three polls of the slower of the two.
  void Exchange() { Host().Advance100ns(3 * std::max(STATION::PollPeriod, host::ManagedNetworkService::PollPeriod)); }
  // The ARP packets on the segment: (destination, operation, sender MAC), in order.
  std::vector<std::tuple<host::MAC_ADDRESS, UINT16, host::MAC_ADDRESS>> ArpOnWire() const {
    std::vector<std::tuple<host::MAC_ADDRESS, UINT16, host::MAC_ADDRESS>> seen;
    for (const host::FRAME& frame : wire_) {
      std::optional<host::FRAME_HEADER> header = host::ParseFrame(frame.data(), frame.size());
      if (!header || header->EtherType != ARP || frame.size() < 14 + 28) continue;
      seen.emplace_back(header->Destination, host::ReadBigEndian16(frame.data() + 20), host::MacFrom(frame.data() + 22));
    }
    return seen;
  }
  void Watch() {
    Station().Lan().AddTap([this](const host::FRAME& frame) { wire_.push_back(frame); });
  }
  Receiver& Receive(EFI_MANAGED_NETWORK_PROTOCOL* mnp) {
    receivers_.push_back(std::make_unique<Receiver>(mnp));
    return *receivers_.back();
  }

 private:
  std::unique_ptr<STATION> station_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  std::deque<EFI_IPv4_ADDRESS> stations_;
  std::vector<host::FRAME> wire_;
};

using Implementations = ::testing::Types<HostStation, QemuStation>;
class ImplementationNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, HostStation> ? "HostPlatform" : "UBootDriver";
  }
};
TYPED_TEST_SUITE(NetContractTest, Implementations, ImplementationNames);

TYPED_TEST(NetContractTest, ReceptionFollowsTheEtherTypeAndTheDestinationFilters) {
  struct CASE {
    const char* Name;
    host::MAC_ADDRESS Destination;
    UINT16 Type;
    bool Normal;       // taken by a child with unicast, multicast and broadcast reception
    bool Promiscuous;  // taken by a promiscuous child
    BOOLEAN Broadcast, Multicast, PromiscuousFlag;  // the flags a promiscuous child sees
  };
  const CASE cases[] = {
      {"to the station", StationMac, IPV4, true, true, FALSE, FALSE, FALSE},
      {"to another station", Elsewhere, IPV4, false, true, FALSE, FALSE, TRUE},
      {"broadcast", host::BROADCAST_MAC, IPV4, true, true, TRUE, FALSE, FALSE},
      {"to a joined group", Joined, IPV4, true, true, FALSE, TRUE, FALSE},
      {"to a group not joined", NotJoined, IPV4, false, true, FALSE, TRUE, TRUE},
      {"ARP to the station", StationMac, ARP, false, false, FALSE, FALSE, FALSE},
  };
  EFI_MANAGED_NETWORK_PROTOCOL* normalChild = this->MnpChild(Ipv4Config());
  EFI_MANAGED_NETWORK_PROTOCOL* promiscuousChild = this->MnpChild(Ipv4Config(true));
  ASSERT_NE(normalChild, nullptr);
  ASSERT_NE(promiscuousChild, nullptr);
  EFI_MAC_ADDRESS group = host::EfiMac(Joined);
  ASSERT_EQ(normalChild->Groups(normalChild, TRUE, &group), EFI_SUCCESS);
  ASSERT_EQ(promiscuousChild->Groups(promiscuousChild, TRUE, &group), EFI_SUCCESS);
  Receiver& normal = this->Receive(normalChild);
  Receiver& promiscuous = this->Receive(promiscuousChild);

  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    normal.Taken.clear();
    promiscuous.Taken.clear();
    this->Inject(c.Destination, c.Type, Payload(46, 0x10));
    this->Poll();
    EXPECT_EQ(normal.Taken.size(), c.Normal ? 1u : 0u);
    ASSERT_EQ(promiscuous.Taken.size(), c.Promiscuous ? 1u : 0u);
    if (!c.Promiscuous) continue;
    const TAKEN& taken = promiscuous.Taken[0];
    EXPECT_EQ(taken.Payload, Payload(46, 0x10));
    EXPECT_EQ(taken.Broadcast, c.Broadcast);
    EXPECT_EQ(taken.Multicast, c.Multicast);
    EXPECT_EQ(taken.Promiscuous, c.PromiscuousFlag);
  }
}

TYPED_TEST(NetContractTest, GroupsAnswerWithTheirStatusesAndSteerMulticastReception) {
  EFI_MANAGED_NETWORK_PROTOCOL* unconfigured = this->MnpChild(std::nullopt);
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = this->MnpChild(Ipv4Config());
  ASSERT_NE(unconfigured, nullptr);
  ASSERT_NE(mnp, nullptr);
  EFI_MAC_ADDRESS joined = host::EfiMac(Joined);
  EFI_MAC_ADDRESS notJoined = host::EfiMac(NotJoined);
  EFI_MAC_ADDRESS unicast = host::EfiMac(Elsewhere);
  EXPECT_EQ(unconfigured->Groups(unconfigured, TRUE, &joined), EFI_NOT_STARTED);
  EXPECT_EQ(mnp->Groups(mnp, TRUE, &unicast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mnp->Groups(mnp, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mnp->Groups(mnp, TRUE, &joined), EFI_SUCCESS);
  EXPECT_EQ(mnp->Groups(mnp, TRUE, &joined), EFI_ALREADY_STARTED);
  EXPECT_EQ(mnp->Groups(mnp, FALSE, &notJoined), EFI_NOT_FOUND);

  Receiver& receiver = this->Receive(mnp);
  this->Inject(Joined, IPV4, Payload(46, 1));
  this->Poll();
  EXPECT_EQ(receiver.Taken.size(), 1u);
  EXPECT_EQ(mnp->Groups(mnp, FALSE, &joined), EFI_SUCCESS);
  EXPECT_EQ(mnp->Groups(mnp, FALSE, &joined), EFI_NOT_FOUND);
  this->Inject(Joined, IPV4, Payload(46, 2));
  this->Poll();
  EXPECT_EQ(receiver.Taken.size(), 1u);
}

TYPED_TEST(NetContractTest, OneReceiveTokenCompletesPerFrameAndItsDataLivesUntilRecycled) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = this->MnpChild(Ipv4Config());
  ASSERT_NE(mnp, nullptr);
  Completion token;
  ASSERT_EQ(mnp->Receive(mnp, &token.Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Receive(mnp, &token.Token), EFI_ACCESS_DENIED);  // already posted
  this->Inject(StationMac, IPV4, Payload(100, 1));
  this->Inject(StationMac, IPV4, Payload(100, 2));
  this->Poll();

  ASSERT_EQ(token.Runs(), 1);
  ASSERT_EQ(token.Seen, EFI_SUCCESS);
  EFI_MANAGED_NETWORK_RECEIVE_DATA* first = token.Token.Packet.RxData;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->DataLength, 100u);
  EXPECT_EQ(first->HeaderLength, 14u);
  EXPECT_EQ(first->ProtocolType, IPV4);
  ASSERT_NE(first->RecycleEvent, nullptr);

  // The second frame waits for the next token, which takes it.
  ASSERT_EQ(mnp->Receive(mnp, &token.Token), EFI_SUCCESS);
  this->Poll();
  ASSERT_EQ(token.Runs(), 2);
  EFI_MANAGED_NETWORK_RECEIVE_DATA* second = token.Token.Packet.RxData;
  ASSERT_NE(second, nullptr);
  const UINT8* firstBytes = static_cast<const UINT8*>(first->PacketData);
  const UINT8* secondBytes = static_cast<const UINT8*>(second->PacketData);
  // The first frame is still whole while its holder keeps it (AddressSanitizer would catch a freed one).
  EXPECT_EQ(std::vector<UINT8>(firstBytes, firstBytes + 100), Payload(100, 1));
  EXPECT_EQ(std::vector<UINT8>(secondBytes, secondBytes + 100), Payload(100, 2));
  EXPECT_EQ(this->BootServices()->SignalEvent(first->RecycleEvent), EFI_SUCCESS);
  EXPECT_EQ(this->BootServices()->SignalEvent(second->RecycleEvent), EFI_SUCCESS);
}

TYPED_TEST(NetContractTest, CancelCompletesTheTokenAbortedAndHasRunItsDeferredCallBeforeReturning) {
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = this->MnpChild(Ipv4Config());
  ASSERT_NE(mnp, nullptr);
  auto hold = this->HoldPreemption();  // a preempted transmission would complete before the cancel
  for (bool transmit : {false, true}) {
    SCOPED_TRACE(transmit ? "transmit token" : "receive token");
    Sending token(Elsewhere, Payload(46, 1));  // a transmission completes at a later poll: still pending now
    if (transmit) {
      ASSERT_EQ(mnp->Transmit(mnp, &token.Token), EFI_SUCCESS);
    } else {
      token.Token.Packet.RxData = nullptr;
      ASSERT_EQ(mnp->Receive(mnp, &token.Token), EFI_SUCCESS);
    }
    // A driver cancels from TPL_CALLBACK, the TPL of the deferred call itself.
    EFI_TPL old = this->BootServices()->RaiseTPL(TPL_CALLBACK);
    EXPECT_EQ(mnp->Cancel(mnp, &token.Token), EFI_SUCCESS);
    EXPECT_EQ(token.Runs(), 1);
    EXPECT_EQ(token.Seen, transmit ? TypeParam::CancelledTransmit : EFI_ABORTED);
    EXPECT_EQ(mnp->Cancel(mnp, &token.Token), EFI_NOT_FOUND);
    this->BootServices()->RestoreTPL(old);
    this->Poll();
    EXPECT_EQ(token.Runs(), 1);  // completed once only
  }

  // Without a token every pending one goes.
  Completion one, two;
  ASSERT_EQ(mnp->Receive(mnp, &one.Token), EFI_SUCCESS);
  ASSERT_EQ(mnp->Receive(mnp, &two.Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Cancel(mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(one.Seen, EFI_ABORTED);
  EXPECT_EQ(two.Seen, EFI_ABORTED);
}

TYPED_TEST(NetContractTest, ModeDataIsFilledBeforeConfigurationWithTheStationAndAnMtuOf1500) {
  EFI_MANAGED_NETWORK_PROTOCOL* unconfigured = this->MnpChild(std::nullopt);
  ASSERT_NE(unconfigured, nullptr);
  EFI_SIMPLE_NETWORK_MODE mode = {};
  // Not configured yet: the status says so and the mode is filled all the same.
  EXPECT_EQ(unconfigured->GetModeData(unconfigured, nullptr, &mode), EFI_NOT_STARTED);
  // U-Boot's card carries 1522-byte frames; the MTU is still the 1500 the segment carries.
  EXPECT_EQ(mode.MaxPacketSize, 1500u);
  EXPECT_EQ(mode.HwAddressSize, 6u);
  EXPECT_EQ(host::MacFrom(mode.CurrentAddress), StationMac);
  EXPECT_EQ(host::MacFrom(mode.BroadcastAddress), host::BROADCAST_MAC);
  EXPECT_TRUE(mode.MediaPresent);

  EFI_MANAGED_NETWORK_PROTOCOL* mnp = this->MnpChild(Ipv4Config());
  ASSERT_NE(mnp, nullptr);
  EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
  EXPECT_EQ(mnp->GetModeData(mnp, &config, &mode), EFI_SUCCESS);
  EXPECT_EQ(config.ProtocolTypeFilter, IPV4);
  EXPECT_TRUE(config.EnableUnicastReceive);
  EXPECT_FALSE(config.EnablePromiscuousReceive);
}

TYPED_TEST(NetContractTest, McastIpToMacMapsIpv4GroupsAndRefusesOtherAddresses) {
  struct CASE {
    EFI_IPv4_ADDRESS Group;
    EFI_STATUS Status;
    host::MAC_ADDRESS Mac;
  };
  const CASE cases[] = {
      {Ip(224, 0, 0, 1), EFI_SUCCESS, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
      {Ip(239, 129, 2, 3), EFI_SUCCESS, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},  // 23 bits: 129 loses its top bit
      {Ip(224, 255, 255, 255), EFI_SUCCESS, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff}},
      {Ip(10, 0, 0, 1), EFI_INVALID_PARAMETER, {}},
      {Ip(255, 255, 255, 255), EFI_INVALID_PARAMETER, {}},
  };
  EFI_MANAGED_NETWORK_PROTOCOL* unconfigured = this->MnpChild(std::nullopt);
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = this->MnpChild(Ipv4Config());
  ASSERT_NE(unconfigured, nullptr);
  ASSERT_NE(mnp, nullptr);
  for (const CASE& c : cases) {
    EFI_IP_ADDRESS ip = {};
    ip.v4 = c.Group;
    EFI_MAC_ADDRESS mac = {};
    SCOPED_TRACE(std::to_string(c.Group.Addr[0]) + "." + std::to_string(c.Group.Addr[1]) + "." +
                 std::to_string(c.Group.Addr[2]) + "." + std::to_string(c.Group.Addr[3]));
    EXPECT_EQ(mnp->McastIpToMac(mnp, FALSE, &ip, &mac), c.Status);
    if (c.Status == EFI_SUCCESS) EXPECT_EQ(host::MacFrom(mac), c.Mac);
    EXPECT_EQ(unconfigured->McastIpToMac(unconfigured, FALSE, &ip, &mac), EFI_NOT_STARTED);
  }
}

TYPED_TEST(NetContractTest, TransmitRefusesWhatItCannotSend) {
  EFI_MANAGED_NETWORK_PROTOCOL* unconfigured = this->MnpChild(std::nullopt);
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = this->MnpChild(Ipv4Config());
  ASSERT_NE(unconfigured, nullptr);
  ASSERT_NE(mnp, nullptr);
  struct CASE {
    const char* Name;
    void (*Spoil)(Sending& sending);
  };
  const CASE cases[] = {
      {"no destination", [](Sending& s) { s.Data().DestinationAddress = nullptr; }},
      {"no fragment", [](Sending& s) { s.Data().FragmentCount = 0; }},
      {"fragments shorter than the data", [](Sending& s) { s.Data().DataLength += 1; }},
      {"an empty fragment", [](Sending& s) { s.Data().FragmentTable[0].FragmentLength = 0; }},
      {"no event", [](Sending& s) { s.Token.Event = nullptr; }},
      {"a header of the wrong size", [](Sending& s) { s.Data().HeaderLength = 10; }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    Sending sending(Elsewhere, Payload(46, 1));
    c.Spoil(sending);
    EXPECT_EQ(mnp->Transmit(mnp, &sending.Token), EFI_INVALID_PARAMETER);
  }
  {
    // U-Boot's card carries 1522-byte frames, yet the MTU stays at the 1500 a tap carries.
    SCOPED_TRACE("longer than the MTU");
    Sending sending(Elsewhere, Payload(1501, 1));
    EXPECT_EQ(mnp->Transmit(mnp, &sending.Token), EFI_INVALID_PARAMETER);
  }
  Sending sending(Elsewhere, Payload(46, 1));
  EXPECT_EQ(unconfigured->Transmit(unconfigured, &sending.Token), EFI_NOT_STARTED);
  auto hold = this->HoldPreemption();  // the token must still be pending at the second transmit
  EXPECT_EQ(mnp->Transmit(mnp, &sending.Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Transmit(mnp, &sending.Token), EFI_ACCESS_DENIED);  // still pending
  this->Poll();
  EXPECT_EQ(sending.Seen, EFI_SUCCESS);
}

TYPED_TEST(NetContractTest, ArpConfigurationRules) {
  constexpr EFI_IPv4_ADDRESS station = {{10, 0, 0, 1}};
  EFI_ARP_PROTOCOL* unconfigured = this->ArpChild(std::nullopt);
  EFI_ARP_PROTOCOL* arp = this->ArpChild(station);
  ASSERT_NE(unconfigured, nullptr);
  ASSERT_NE(arp, nullptr);
  EFI_IPv4_ADDRESS target = {{10, 0, 0, 2}};
  EFI_MAC_ADDRESS mac = {};
  EXPECT_EQ(unconfigured->Request(unconfigured, &target, nullptr, &mac), EFI_NOT_STARTED);
  EXPECT_EQ(unconfigured->Cancel(unconfigured, &target, nullptr), EFI_NOT_STARTED);

  EFI_IPv4_ADDRESS other = {{10, 0, 0, 7}};
  EFI_ARP_CONFIG_DATA config = {IPV4, 4, &other, 0, 0, 0};
  EXPECT_EQ(arp->Configure(arp, &config), EFI_ACCESS_DENIED);  // the address is kept until a reset
  EXPECT_EQ(arp->Request(arp, &target, nullptr, nullptr), EFI_INVALID_PARAMETER);
  config.StationAddress = nullptr;
  EXPECT_EQ(unconfigured->Configure(unconfigured, &config), EFI_INVALID_PARAMETER);

  // A reset cancels what was pending: its event is signalled with the address left zero.
  auto hold = this->HoldPreemption();  // nothing may answer before the reset
  hostnet_test::Resolution resolution;
  ASSERT_EQ(arp->Request(arp, &target, resolution.Event(), &resolution.Buffer), EFI_NOT_READY);
  EXPECT_EQ(arp->Configure(arp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(resolution.Runs(), 1);
  EXPECT_EQ(resolution.Seen, host::MAC_ADDRESS{});
  EXPECT_EQ(arp->Request(arp, &target, nullptr, &mac), EFI_NOT_STARTED);
  config.StationAddress = &other;
  EXPECT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
}

constexpr EFI_IPv4_ADDRESS StationIp = {{10, 0, 0, 1}};
constexpr EFI_IPv4_ADDRESS PeerIp = {{10, 0, 0, 2}};
constexpr UINT16 ArpRequest = 1, ArpReply = 2;

TYPED_TEST(NetContractTest, ArpRequestsAMissThePeerAnswersAndTheCacheAnswersAtOnceAfter) {
  this->AddPeer(PeerIp);
  this->Watch();
  EFI_ARP_PROTOCOL* arp = this->ArpChild(StationIp);
  ASSERT_NE(arp, nullptr);
  auto hold = this->HoldPreemption();  // our driver sends at once: the answer must not come before the check
  EFI_IPv4_ADDRESS target = PeerIp;
  hostnet_test::Resolution first;
  ASSERT_EQ(arp->Request(arp, &target, first.Event(), &first.Buffer), EFI_NOT_READY);
  EXPECT_EQ(host::MacFrom(first.Buffer), host::MAC_ADDRESS{});
  this->Exchange();
  ASSERT_EQ(first.Runs(), 1);
  EXPECT_EQ(first.Seen, PeerMac);  // written before the event's deferred call ran
  auto wire = this->ArpOnWire();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], std::make_tuple(host::BROADCAST_MAC, ArpRequest, StationMac));
  EXPECT_EQ(wire[1], std::make_tuple(StationMac, ArpReply, PeerMac));

  hostnet_test::Resolution second;
  ASSERT_EQ(arp->Request(arp, &target, second.Event(), &second.Buffer), EFI_SUCCESS);
  EXPECT_EQ(host::MacFrom(second.Buffer), PeerMac);
  this->Exchange();
  EXPECT_EQ(second.Runs(), 1);
  EXPECT_EQ(this->ArpOnWire().size(), 2u);  // nothing more was asked
}

TYPED_TEST(NetContractTest, ArpCancelSignalsTheEventAndHasRunItsDeferredCallBeforeReturning) {
  this->AddPeer(PeerIp);
  EFI_ARP_PROTOCOL* arp = this->ArpChild(StationIp);
  ASSERT_NE(arp, nullptr);
  auto hold = this->HoldPreemption();  // the answer must not come before the cancel
  EFI_IPv4_ADDRESS target = PeerIp;
  hostnet_test::Resolution resolution;
  ASSERT_EQ(arp->Request(arp, &target, resolution.Event(), &resolution.Buffer), EFI_NOT_READY);
  EFI_TPL old = this->BootServices()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(arp->Cancel(arp, &target, resolution.Event()), EFI_SUCCESS);
  EXPECT_EQ(resolution.Runs(), 1);
  EXPECT_EQ(resolution.Seen, host::MAC_ADDRESS{});
  EXPECT_EQ(arp->Cancel(arp, &target, resolution.Event()), EFI_NOT_FOUND);
  this->BootServices()->RestoreTPL(old);

  // The answer still comes and fills the cache, but the cancelled buffer and event are left alone.
  this->Exchange();
  EXPECT_EQ(resolution.Runs(), 1);
  EXPECT_EQ(host::MacFrom(resolution.Buffer), host::MAC_ADDRESS{});
  EFI_MAC_ADDRESS mac = {};
  EXPECT_EQ(arp->Request(arp, &target, nullptr, &mac), EFI_SUCCESS);
  EXPECT_EQ(host::MacFrom(mac), PeerMac);
}

TYPED_TEST(NetContractTest, ArpRequestWithoutAnEventStillGoesOutAndFillsTheCache) {
  this->AddPeer(PeerIp);
  this->Watch();
  EFI_ARP_PROTOCOL* arp = this->ArpChild(StationIp);
  ASSERT_NE(arp, nullptr);
  auto hold = this->HoldPreemption();  // the answer must not come before the second miss
  EFI_IPv4_ADDRESS target = PeerIp;
  EFI_MAC_ADDRESS mac = {};
  ASSERT_EQ(arp->Request(arp, &target, nullptr, &mac), EFI_NOT_READY);
  // A second miss while the first is pending sends nothing more.
  ASSERT_EQ(arp->Request(arp, &target, nullptr, &mac), EFI_NOT_READY);
  this->Exchange();
  EXPECT_EQ(host::MacFrom(mac), host::MAC_ADDRESS{});  // nobody was promised a write
  EXPECT_EQ(this->ArpOnWire().size(), 2u);
  ASSERT_EQ(arp->Request(arp, &target, nullptr, &mac), EFI_SUCCESS);
  EXPECT_EQ(host::MacFrom(mac), PeerMac);
}

VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }
UINT32 HostOf(const EFI_IPv4_ADDRESS& a) {
  return UINT32{a.Addr[0]} << 24 | UINT32{a.Addr[1]} << 16 | UINT32{a.Addr[2]} << 8 | a.Addr[3];
}

TYPED_TEST(NetContractTest, Dhcp4ALeaseWithACompletionEventAndItsModeDataAndOptions) {
  constexpr UINT32 ServerIp = 0x0A000001, LeaseIp = 0x0A000032;
  hostnet_test::ScriptedDhcpServer server(this->Host(), this->Station().Lan(), PeerMac, ServerIp);
  server.Lease = LeaseIp;
  server.Mask = 0xFFFFFF00;
  server.Router = ServerIp;
  server.Dns = {0x0A000035, 0x0A000036};
  int signals = 0;
  EFI_EVENT done = nullptr;
  ASSERT_EQ(this->BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &signals, &done),
            EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  auto* dhcp = this->template Child<EFI_DHCP4_PROTOCOL>(this->Station().Dhcp4(), gEfiDhcp4ProtocolGuid, &handle);
  ASSERT_NE(dhcp, nullptr);
  EXPECT_EQ(dhcp->Start(dhcp, done), EFI_NOT_STARTED);
  this->DestroyDhcp4(handle);
  dhcp = this->Dhcp4Child(&handle);
  ASSERT_EQ(dhcp->Start(dhcp, done), EFI_SUCCESS);
  EXPECT_EQ(dhcp->Start(dhcp, done), EFI_ALREADY_STARTED);
  this->Host().Advance(1);
  EXPECT_EQ(signals, 1);
  EFI_DHCP4_MODE_DATA mode = {};
  EXPECT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.State, Dhcp4Bound);
  EXPECT_EQ(HostOf(mode.ClientAddress), LeaseIp);
  EXPECT_EQ(HostOf(mode.SubnetMask), 0xFFFFFF00u);
  EXPECT_EQ(HostOf(mode.RouterAddress), ServerIp);
  EXPECT_EQ(HostOf(mode.ServerAddress), ServerIp);
  EXPECT_EQ(mode.LeaseTime, 3600u);
  EXPECT_EQ(0, memcmp(mode.ClientMacAddress.Addr, StationMac.data(), 6));
  // What the server saw: a broadcast DISCOVER and a REQUEST for the offer, with our parameter list.
  ASSERT_EQ(server.Seen().size(), 2u);
  EXPECT_EQ(server.Seen()[0].Type, 1);
  EXPECT_TRUE(server.Seen()[0].Broadcast);
  EXPECT_EQ(server.Seen()[0].ParameterList, (std::vector<UINT8>{1, 3, 6}));
  EXPECT_EQ(server.Seen()[1].Type, 3);
  EXPECT_EQ(server.Seen()[1].Requested, LeaseIp);
  EXPECT_EQ(server.Seen()[1].ServerId, ServerIp);

  // Parse: a count of 0 tells the count; then the options in order.
  ASSERT_NE(mode.ReplyPacket, nullptr);
  UINT32 count = 0;
  EXPECT_EQ(dhcp->Parse(dhcp, mode.ReplyPacket, &count, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 6u);  // type, server, lease, mask, router, DNS
  std::vector<EFI_DHCP4_PACKET_OPTION*> options(count);
  EXPECT_EQ(dhcp->Parse(dhcp, mode.ReplyPacket, &count, options.data()), EFI_SUCCESS);
  if (count == 6) {
    EXPECT_EQ(options[5]->OpCode, 6);
    EXPECT_EQ(options[5]->Length, 8);
    EXPECT_EQ(options[5]->Data[3], 0x35);
  }
  // Stop and Configure(NULL) end it; the child goes.
  EXPECT_EQ(dhcp->Stop(dhcp), EFI_SUCCESS);
  EXPECT_EQ(this->State(dhcp), Dhcp4Stopped);
  EXPECT_EQ(dhcp->Configure(dhcp, nullptr), EFI_SUCCESS);
  this->DestroyDhcp4(handle);
  this->BootServices()->CloseEvent(done);
}

TYPED_TEST(NetContractTest, Dhcp4WithoutAnEventStartWaitsForTheOutcome) {
  hostnet_test::ScriptedDhcpServer server(this->Host(), this->Station().Lan(), PeerMac, 0x0A000001);
  server.Lease = 0x0A000032;
  server.Mask = 0xFFFFFF00;
  server.Router = 0x0A000001;
  EFI_HANDLE handle = nullptr;
  EFI_DHCP4_PROTOCOL* dhcp = this->Dhcp4Child(&handle);
  ASSERT_NE(dhcp, nullptr);
  EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(this->State(dhcp), Dhcp4Bound);
  this->DestroyDhcp4(handle);

  server.Script = hostnet_test::DHCP_SCRIPT::Nak;
  dhcp = this->Dhcp4Child(&handle);
  ASSERT_NE(dhcp, nullptr);
  EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_ABORTED);
  EXPECT_EQ(this->State(dhcp), Dhcp4Init);
  this->DestroyDhcp4(handle);
}

}  // namespace
