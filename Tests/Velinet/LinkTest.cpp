// The link over the host platform's managed network and a real ARP on a segment: station addresses and
// their broadcasts, frames by broadcast, multicast and ARP (queued per next hop while ARP resolves it),
// every failure and cancel path of a sent frame, and the one receive, wrapped without copying and handed
// back to the managed network only by the packet's last holder.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Arch/Host/HostArch.h"
#include "Net/Deferred.h"
#include "Net/Packet.h"
#include "Net/ServiceChild.h"
#include "Platform/Host/Net/Network.h"
#include "Tests/Support/SupportFixture.h"
#include "Tests/Harness/PlatformTest.h"
#include "Support/Library.h"
#include "Support/List.h"
#include "Tests/Velinet/Addresses.h"
#include "Uefi/Arp.h"
#include "Uefi/ManagedNetwork.h"
#include "Velinet/Link.h"

namespace {

using host::MAC_ADDRESS;

constexpr MAC_ADDRESS OurMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr MAC_ADDRESS PeerMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr MAC_ADDRESS ElsewhereMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x77};

using velinet_test::Ip;
using velinet_test::Text;

std::vector<UINT8> PacketBytes(const PACKET_BUFFER* packet) {
  std::vector<UINT8> bytes;
  for (UINT32 index = 0; index < packet->BlockOpNum; ++index) {
    bytes.insert(bytes.end(), packet->BlockOp[index].Head, packet->BlockOp[index].Head + packet->BlockOp[index].Size);
  }
  return bytes;
}

// The payload of frame id: the id, then a pattern.
std::vector<UINT8> Payload(int id, size_t length) {
  std::vector<UINT8> bytes(length);
  for (size_t index = 0; index < length; ++index) bytes[index] = static_cast<UINT8>(id * 37 + index);
  bytes[0] = static_cast<UINT8>(id);
  return bytes;
}

VOID EFIAPI KeepFragments(VOID*) {}

// One frame handed to LinkSendFrame and what its callback saw.
struct SENT_FRAME {
  int Id = 0;
  int Calls = 0;
  EFI_STATUS Status = EFI_NOT_READY;
  IPV4_CHILD* Child = nullptr;
  UINT32 Flags = 0xFF;
  std::vector<UINT8> Bytes;  // the payload (the memory of a two-view packet)
  std::vector<int>* Completed = nullptr;
};

VOID OnFrameSent(IPV4_CHILD* child, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 flags, VOID* context) {
  auto* sent = static_cast<SENT_FRAME*>(context);
  ++sent->Calls;
  sent->Status = status;
  sent->Child = child;
  sent->Flags = flags;
  sent->Completed->push_back(sent->Id);
  PacketRelease(packet);  // the sender owns the packet
}

// What the receive callback saw.
struct RECEIVED_FRAMES {
  IPV4_LINK* Link = nullptr;
  int Calls = 0;
  std::vector<EFI_STATUS> Statuses;
  UINT32 Flags = 0;
  PACKET_BUFFER* Kept = nullptr;  // the last packet, when Keep is set
  bool Keep = false;
  bool Repost = false;  // post the next receive after each frame, as the service does
};

VOID OnFrameReceived(IPV4_CHILD*, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 flags, VOID* context) {
  auto* received = static_cast<RECEIVED_FRAMES*>(context);
  ++received->Calls;
  received->Statuses.push_back(status);
  received->Flags = flags;
  if (packet != nullptr) {
    if (received->Keep) {
      received->Kept = packet;
    } else {
      PacketRelease(packet);
    }
  }
  if (received->Repost && !EFI_ERROR(status)) {
    EXPECT_EQ(LinkStartReceive(received->Link, nullptr, OnFrameReceived, received), EFI_SUCCESS);
  }
}

// Our controller with a configured managed-network child and a link over it, and a peer controller on the
// same segment whose ARP children answer for the addresses the test gives it.
class LinkTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    host::Network& network = host::Network::Of(Host());
    ASSERT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(NetLibraryStart(), EFI_SUCCESS);
    segment_ = &network.AddSegment();
    ours_ = &network.AddController(*segment_, {.Mac = OurMac});
    peer_ = &network.AddController(*segment_, {.Mac = PeerMac});
    tap_ = segment_->AddTap([this](const host::FRAME& frame) {
      std::optional<host::FRAME_HEADER> header = host::ParseFrame(frame.data(), frame.size());
      if (header && header->EtherType == host::ETHERTYPE_IPV4) wire_.push_back(frame);
    });

    ASSERT_EQ(NetCreateChild(ours_->Handle(), ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &mnpChild_),
              EFI_SUCCESS);
    ASSERT_EQ(BootServices()->HandleProtocol(mnpChild_, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID**>(&mnp_)),
              EFI_SUCCESS);
    mnpConfig_.ProtocolTypeFilter = host::ETHERTYPE_IPV4;
    mnpConfig_.EnableUnicastReceive = TRUE;
    mnpConfig_.EnableMulticastReceive = TRUE;
    mnpConfig_.EnableBroadcastReceive = TRUE;
    mnpConfig_.FlushQueuesOnReset = TRUE;
    ASSERT_EQ(mnp_->Configure(mnp_, &mnpConfig_), EFI_SUCCESS);
    link_ = LinkCreate(mnp_, ours_->Handle(), ImageHandle());
    ASSERT_NE(link_, nullptr);
    received_.Link = link_;
  }

  void TearDown() override {
    if (link_ != nullptr) LinkRelease(link_, nullptr);
    for (EFI_HANDLE child : peerArp_) {
      EXPECT_EQ(NetDestroyChild(peer_->Handle(), ImageHandle(), &gEfiArpServiceBindingProtocolGuid, child), EFI_SUCCESS);
    }
    if (mnpChild_ != nullptr) {
      EXPECT_EQ(NetDestroyChild(ours_->Handle(), ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, mnpChild_),
                EFI_SUCCESS);
    }
    if (segment_ != nullptr) segment_->RemoveTap(tap_);
    NetLibraryStop();
    SupportLibraryStop();
    host::PlatformTest::TearDown();
  }

  // The peer answers ARP requests for address.
  void PeerAnswers(const char* address) {
    EFI_HANDLE child = nullptr;
    ASSERT_EQ(NetCreateChild(peer_->Handle(), ImageHandle(), &gEfiArpServiceBindingProtocolGuid, &child), EFI_SUCCESS);
    peerArp_.push_back(child);
    EFI_ARP_PROTOCOL* arp = nullptr;
    ASSERT_EQ(BootServices()->HandleProtocol(child, &gEfiArpProtocolGuid, reinterpret_cast<VOID**>(&arp)), EFI_SUCCESS);
    UINT32 station = htonl(Ip(address));
    EFI_ARP_CONFIG_DATA config = {};
    config.SwAddressType = host::ETHERTYPE_IPV4;
    config.SwAddressLength = 4;
    config.StationAddress = &station;
    ASSERT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
  }

  // Sends frame id (length bytes, in two views when asked) to nextHop for child.
  EFI_STATUS Send(int id, const char* nextHop, IPV4_CHILD* child = nullptr, size_t length = 64, bool twoViews = false) {
    sent_.push_back(SENT_FRAME{});
    SENT_FRAME& sent = sent_.back();
    sent.Id = id;
    sent.Completed = &completed_;
    sent.Bytes = Payload(id, length);
    PACKET_BUFFER* packet = nullptr;
    if (twoViews) {
      FRAGMENT_DESC fragments[2] = {{20, sent.Bytes.data()},
                                    {static_cast<UINT32>(length - 20), sent.Bytes.data() + 20}};
      packet = PacketFromFragments(fragments, 2, 0, 0, KeepFragments, nullptr);
    } else {
      packet = PacketAllocate(static_cast<UINT32>(length));
      if (packet != nullptr) memcpy(PacketExtend(packet, static_cast<UINT32>(length), false), sent.Bytes.data(), length);
    }
    if (packet == nullptr) return EFI_OUT_OF_RESOURCES;
    if (beforeSend_) {
      beforeSend_();
      beforeSend_ = nullptr;
    }
    EFI_STATUS status = LinkSendFrame(link_, child, packet, Ip(nextHop), OnFrameSent, &sent);
    if (EFI_ERROR(status)) PacketRelease(packet);  // a refused frame stays the sender's
    return status;
  }

  SENT_FRAME& Sent(int id) {
    for (SENT_FRAME& sent : sent_) {
      if (sent.Id == id) return sent;
    }
    ADD_FAILURE() << "frame " << id << " was never sent";
    return sent_.front();
  }

  // The ids of the IPv4 frames on the wire, in order.
  std::vector<int> WireIds() const {
    std::vector<int> ids;
    for (const host::FRAME& frame : wire_) ids.push_back(frame[host::ETHERNET_HEADER_SIZE]);
    return ids;
  }

  void Poll(int times = 5) {
    for (int index = 0; index < times; ++index) Host().Advance100ns(host::ManagedNetworkService::PollPeriod);
  }

  void Inject(const MAC_ADDRESS& destination, const std::vector<UINT8>& payload) {
    segment_->Inject(host::BuildFrame(destination, PeerMac, host::ETHERTYPE_IPV4, payload.data(), payload.size()));
  }

  static UINTN QueuedFrames(IPV4_LINK* link) {
    UINTN frames = 0;
    LIST_FOR_EACH(entry, &link->ArpQues) {
      frames += ListLength(&RecordOf<ARP_WAIT_QUEUE, &ARP_WAIT_QUEUE::ListEntry>(entry)->WaitingFrames);
    }
    return frames;
  }

  host::Segment* segment_ = nullptr;
  host::NetworkController* ours_ = nullptr;
  host::NetworkController* peer_ = nullptr;
  UINT64 tap_ = 0;
  std::vector<host::FRAME> wire_;
  EFI_HANDLE mnpChild_ = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL* mnp_ = nullptr;
  EFI_MANAGED_NETWORK_CONFIG_DATA mnpConfig_ = {};
  std::vector<EFI_HANDLE> peerArp_;
  IPV4_LINK* link_ = nullptr;
  std::deque<SENT_FRAME> sent_;
  std::vector<int> completed_;
  RECEIVED_FRAMES received_;
  std::function<void()> beforeSend_;  // runs once, between making the next packet and sending it
};

// ---------------------------------------------------------------------------------------------------------------
// Creation and addresses.

TEST_F(LinkTest, CreateTakesTheMacsFromTheModeEvenOfAnUnconfiguredManagedNetwork) {
  EXPECT_EQ(host::MacFrom(link_->StationMac), OurMac);
  EXPECT_EQ(host::MacFrom(link_->LinkBroadcastMac), host::BROADCAST_MAC);
  EXPECT_EQ(link_->MacLength, 6u);
  EXPECT_EQ(link_->RefCnt, 1);
  EXPECT_FALSE(link_->Configured);
  EXPECT_EQ(link_->PendingReceive, nullptr);

  // An unconfigured managed network answers EFI_NOT_STARTED and still fills the mode.
  ASSERT_EQ(mnp_->Configure(mnp_, nullptr), EFI_SUCCESS);
  IPV4_LINK* unconfigured = LinkCreate(mnp_, ours_->Handle(), ImageHandle());
  ASSERT_NE(unconfigured, nullptr);
  EXPECT_EQ(host::MacFrom(unconfigured->StationMac), OurMac);
  LinkRelease(unconfigured, nullptr);

  // No mode, or no memory: no link, and nothing left behind.
  ours_->Mnp().FailNext(host::MNP_OPERATION::GetModeData, EFI_DEVICE_ERROR);
  EXPECT_EQ(LinkCreate(mnp_, ours_->Handle(), ImageHandle()), nullptr);
  Host().FailAllocation(1);
  EXPECT_EQ(LinkCreate(mnp_, ours_->Handle(), ImageHandle()), nullptr);
}

TEST_F(LinkTest, SetAddressComputesBroadcastsAndReplacesTheArpChild) {
  struct ADDRESS_CASE {
    const char* Address;
    const char* Mask;
    const char* SubnetBroadcast;
    const char* ClassBroadcast;
  };
  const ADDRESS_CASE cases[] = {
      {"0.0.0.0", "0.0.0.0", "255.255.255.255", "255.255.255.255"},
      {"10.1.2.3", "255.255.0.0", "10.1.255.255", "10.255.255.255"},
      {"10.1.2.3", "255.0.0.0", "10.255.255.255", "10.255.255.255"},
      {"192.168.1.5", "255.255.0.0", "192.168.255.255", "192.168.255.255"},
      {"172.16.5.4", "255.255.255.240", "172.16.5.15", "172.16.255.255"},
      {"0.0.0.0", "0.0.0.0", "255.255.255.255", "255.255.255.255"},
  };
  for (const ADDRESS_CASE& entry : cases) {
    SCOPED_TRACE(std::string(entry.Address) + "/" + entry.Mask);
    ASSERT_EQ(LinkSetAddress(link_, Ip(entry.Address), Ip(entry.Mask)), EFI_SUCCESS);
    EXPECT_TRUE(link_->Configured);
    EXPECT_EQ(Text(link_->StationIp), entry.Address);
    EXPECT_EQ(Text(link_->StationMask), entry.Mask);
    EXPECT_EQ(Text(link_->SubnetBroadcast), entry.SubnetBroadcast);
    EXPECT_EQ(Text(link_->ClassBroadcast), entry.ClassBroadcast);
    if (link_->StationIp == 0) {
      // No ARP while the address is 0.
      EXPECT_EQ(link_->ArpChild, nullptr);
      EXPECT_EQ(link_->ArpProtocol, nullptr);
      EXPECT_TRUE(ours_->Arp().Children().empty());
    } else {
      // Each address gets a child of its own (a configured ARP child keeps its address); the previous one
      // is gone.
      EXPECT_NE(link_->ArpProtocol, nullptr);
      EXPECT_EQ(ours_->Arp().Children(), std::vector<EFI_HANDLE>{link_->ArpChild});
    }
  }

  // What a stored configuration could carry but no link can take: refused, and the link left as it was.
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  EFI_HANDLE arpChild = link_->ArpChild;
  const char* refused[][2] = {{"224.0.0.5", "255.255.255.0"}, {"240.0.0.1", "255.0.0.0"}, {"10.0.0.2", "255.0.255.0"}};
  for (const auto& entry : refused) {
    EXPECT_EQ(LinkSetAddress(link_, Ip(entry[0]), Ip(entry[1])), EFI_INVALID_PARAMETER) << entry[0] << "/" << entry[1];
    EXPECT_EQ(Text(link_->StationIp), "10.0.0.1");
    EXPECT_EQ(Text(link_->StationMask), "255.255.255.0");
    EXPECT_EQ(link_->ArpChild, arpChild);
  }
}

TEST_F(LinkTest, ArpThatCannotBeConfiguredLeavesNoChildAndTheLinkAsItWas) {
  ours_->Arp().FailNext(host::ARP_OPERATION::Configure, EFI_DEVICE_ERROR);
  EXPECT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_DEVICE_ERROR);
  EXPECT_FALSE(link_->Configured);
  EXPECT_EQ(link_->ArpChild, nullptr);
  EXPECT_EQ(link_->ArpProtocol, nullptr);
  EXPECT_TRUE(ours_->Arp().Children().empty());
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  EXPECT_TRUE(link_->Configured);
  EXPECT_EQ(ours_->Arp().Children(), std::vector<EFI_HANDLE>{link_->ArpChild});
}

TEST_F(LinkTest, RefusedAddressChangeLeavesTheOldAddressAndItsArpInForce) {
  auto hold = HoldPreemption();  // the waiting frame must still wait when the change is refused
  PeerAnswers("10.0.0.2");
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  EFI_HANDLE arpChild = link_->ArpChild;
  EFI_ARP_PROTOCOL* arpProtocol = link_->ArpProtocol;
  ASSERT_EQ(Send(1, "10.0.0.2"), EFI_SUCCESS);  // waits for ARP
  size_t pool = support_test::PoolBlocksInUse(Host());

  ours_->Arp().FailNext(host::ARP_OPERATION::Configure, EFI_DEVICE_ERROR);
  EXPECT_EQ(LinkSetAddress(link_, Ip("172.16.0.5"), Ip("255.255.0.0")), EFI_DEVICE_ERROR);
  EXPECT_TRUE(link_->Configured);
  EXPECT_EQ(Text(link_->StationIp), "10.0.0.1");
  EXPECT_EQ(Text(link_->StationMask), "255.255.255.0");
  EXPECT_EQ(Text(link_->SubnetBroadcast), "10.0.0.255");
  EXPECT_EQ(Text(link_->ClassBroadcast), "10.255.255.255");
  EXPECT_EQ(link_->ArpChild, arpChild);
  EXPECT_EQ(link_->ArpProtocol, arpProtocol);
  EXPECT_EQ(ours_->Arp().Children(), std::vector<EFI_HANDLE>{arpChild});
  EXPECT_EQ(support_test::PoolBlocksInUse(Host()), pool);

  // The old ARP still serves the frame that was waiting, and the link goes on sending.
  EXPECT_EQ(Sent(1).Calls, 0);
  Poll();
  EXPECT_EQ(Sent(1).Status, EFI_SUCCESS);
  ASSERT_EQ(Send(2, "10.0.0.2"), EFI_SUCCESS);
  Poll(1);
  EXPECT_EQ(WireIds(), (std::vector<int>{1, 2}));
  EXPECT_EQ(Sent(2).Status, EFI_SUCCESS);

  // From address 0 too: a refused address leaves the link at 0, configured, without ARP.
  ASSERT_EQ(LinkSetAddress(link_, 0, 0), EFI_SUCCESS);
  ours_->Arp().FailNext(host::ARP_OPERATION::Configure, EFI_DEVICE_ERROR);
  EXPECT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_DEVICE_ERROR);
  EXPECT_TRUE(link_->Configured);
  EXPECT_EQ(link_->StationIp, 0u);
  EXPECT_EQ(Text(link_->SubnetBroadcast), "255.255.255.255");
  EXPECT_EQ(link_->ArpProtocol, nullptr);
  EXPECT_TRUE(ours_->Arp().Children().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Sending.

TEST_F(LinkTest, FramesToAnUnresolvedNextHopShareOneQueueAndLeaveInOrder) {
  PeerAnswers("10.0.0.2");
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  {
    auto hold = HoldPreemption();  // the peer's answer must not come before the third frame
    ASSERT_EQ(Send(1, "10.0.0.2"), EFI_SUCCESS);
    ASSERT_EQ(Send(2, "10.0.0.2", nullptr, 300, true), EFI_SUCCESS);
    ASSERT_EQ(Send(3, "10.0.0.2"), EFI_SUCCESS);
    EXPECT_EQ(ListLength(&link_->ArpQues), 1u);
    EXPECT_EQ(QueuedFrames(link_), 3u);
    EXPECT_EQ(ours_->Arp().RequestsSent(), 1u);
    EXPECT_TRUE(wire_.empty());
  }

  Poll();
  EXPECT_EQ(WireIds(), (std::vector<int>{1, 2, 3}));
  for (const host::FRAME& frame : wire_) {
    std::optional<host::FRAME_HEADER> header = host::ParseFrame(frame.data(), frame.size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->Destination, PeerMac);
    EXPECT_EQ(header->Source, OurMac);
    int id = frame[host::ETHERNET_HEADER_SIZE];
    const std::vector<UINT8>& bytes = Sent(id).Bytes;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), frame.begin() + host::ETHERNET_HEADER_SIZE)) << "frame " << id;
  }
  EXPECT_EQ(completed_, (std::vector<int>{1, 2, 3}));
  for (int id : {1, 2, 3}) {
    EXPECT_EQ(Sent(id).Calls, 1) << id;
    EXPECT_EQ(Sent(id).Status, EFI_SUCCESS) << id;
    EXPECT_EQ(Sent(id).Flags, 0u) << id;
  }
  EXPECT_TRUE(ListIsEmpty(&link_->ArpQues));
  EXPECT_TRUE(ListIsEmpty(&link_->SentFrames));
  // Our requests carried our station address: the peer learnt it.
  EXPECT_EQ(peer_->Arp().Cached({{10, 0, 0, 1}}), OurMac);

  // Resolved now: the next frame goes straight to the managed network, and leaves at its next poll.
  auto hold = HoldPreemption();  // a preemption would poll
  ASSERT_EQ(Send(4, "10.0.0.2"), EFI_SUCCESS);
  EXPECT_TRUE(ListIsEmpty(&link_->ArpQues));
  EXPECT_EQ(ListLength(&link_->SentFrames), 1u);
  Poll(1);
  EXPECT_EQ(WireIds(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(Sent(4).Status, EFI_SUCCESS);
  EXPECT_EQ(ours_->Arp().RequestsSent(), 1u);
}

TEST_F(LinkTest, ArpFailureCompletesEveryWaitingFrameWithNoMapping) {
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  for (int id : {1, 2, 3}) ASSERT_EQ(Send(id, "10.0.0.9"), EFI_SUCCESS);
  ASSERT_EQ(Send(4, "10.0.0.8"), EFI_SUCCESS);
  EXPECT_EQ(ListLength(&link_->ArpQues), 2u);

  Host().Advance(5);  // the first request, the retries and the time-out after the last
  EXPECT_EQ(completed_, (std::vector<int>{1, 2, 3, 4}));
  for (int id : {1, 2, 3, 4}) {
    EXPECT_EQ(Sent(id).Calls, 1) << id;
    EXPECT_EQ(Sent(id).Status, EFI_NO_MAPPING) << id;
  }
  EXPECT_TRUE(ListIsEmpty(&link_->ArpQues));
  EXPECT_TRUE(wire_.empty());

  // Frames still waiting when the address changes cannot be resolved any more either.
  ASSERT_EQ(Send(5, "10.0.0.9"), EFI_SUCCESS);
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.5"), Ip("255.255.255.0")), EFI_SUCCESS);
  EXPECT_EQ(Sent(5).Calls, 1);
  EXPECT_EQ(Sent(5).Status, EFI_NO_MAPPING);
  EXPECT_TRUE(ListIsEmpty(&link_->ArpQues));
  EXPECT_EQ(ours_->Arp().PendingResolutions(), 0u);
}

TEST_F(LinkTest, BroadcastAndMulticastNeverAskArpAndUnicastWithoutAddressIsNoMapping) {
  ASSERT_EQ(LinkSetAddress(link_, 0, 0), EFI_SUCCESS);
  struct GROUP_CASE {
    const char* NextHop;
    MAC_ADDRESS Mac;
  };
  const GROUP_CASE cases[] = {
      {"255.255.255.255", host::BROADCAST_MAC},
      {"224.0.0.1", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
      {"239.129.2.3", {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
  };
  int id = 0;
  for (const GROUP_CASE& entry : cases) {
    SCOPED_TRACE(entry.NextHop);
    ASSERT_EQ(Send(++id, entry.NextHop), EFI_SUCCESS);
    Poll(1);
    ASSERT_EQ(wire_.size(), static_cast<size_t>(id));
    EXPECT_EQ(host::ParseFrame(wire_.back().data(), wire_.back().size())->Destination, entry.Mac);
    EXPECT_EQ(Sent(id).Calls, 1);
    EXPECT_EQ(Sent(id).Status, EFI_SUCCESS);
  }
  EXPECT_EQ(Send(++id, "10.0.0.2"), EFI_NO_MAPPING);
  Poll(1);
  EXPECT_EQ(Sent(id).Calls, 0);
  EXPECT_EQ(ours_->Arp().RequestsSent(), 0u);
}

TEST_F(LinkTest, SendFailuresAreReturnedAndTheCallbackNeverRuns) {
  PeerAnswers("10.0.0.2");
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  ASSERT_EQ(Send(1, "10.0.0.2"), EFI_SUCCESS);  // resolves the peer
  Poll();
  ASSERT_EQ(Sent(1).Status, EFI_SUCCESS);
  size_t onWire = wire_.size();

  struct FAILURE_CASE {
    const char* Name;
    const char* NextHop;
    EFI_STATUS Expected;
    std::function<void()> Arm;
  };
  const FAILURE_CASE cases[] = {
      // Without a kept token the token is the first allocation, the wait queue the second.
      {"no memory for the token", "10.0.0.2", EFI_OUT_OF_RESOURCES,
       [this] {
         LinkDropSpareTokens(link_);
         Host().FailAllocation(1);
       }},
      {"no memory for the wait queue", "10.0.0.77", EFI_OUT_OF_RESOURCES,
       [this] {
         LinkDropSpareTokens(link_);
         Host().FailAllocation(2);
       }},
      {"transmit refused", "10.0.0.2", EFI_DEVICE_ERROR,
       [this] { ours_->Mnp().FailNext(host::MNP_OPERATION::Transmit, EFI_DEVICE_ERROR); }},
      {"no multicast address", "224.0.0.22", EFI_UNSUPPORTED,
       [this] { ours_->Mnp().FailNext(host::MNP_OPERATION::McastIpToMac, EFI_UNSUPPORTED); }},
      {"ARP refuses the next hop", "10.0.0.66", EFI_ACCESS_DENIED,
       [this] { ours_->Arp().FailNext(host::ARP_OPERATION::Request, EFI_ACCESS_DENIED); }},
  };
  int id = 10;
  for (const FAILURE_CASE& entry : cases) {
    SCOPED_TRACE(entry.Name);
    beforeSend_ = entry.Arm;
    EXPECT_EQ(Send(++id, entry.NextHop), entry.Expected);
    Host().ClearAllocationFailures();
    Poll(1);
    EXPECT_EQ(Sent(id).Calls, 0);
    EXPECT_TRUE(ListIsEmpty(&link_->ArpQues));
    EXPECT_TRUE(ListIsEmpty(&link_->SentFrames));
    EXPECT_EQ(wire_.size(), onWire);
  }
  // 10.0.0.77 was asked for: its token was made and the wait queue was what could not be.
  EXPECT_EQ(ours_->Arp().PendingResolutions(), 1u);

  // A frame already accepted that fails once ARP has answered reports the failure through its callback;
  // the frame behind it still goes.
  auto hold = HoldPreemption();  // ARP must answer after the failure is armed
  PeerAnswers("10.0.0.3");
  ASSERT_EQ(Send(20, "10.0.0.3"), EFI_SUCCESS);
  ASSERT_EQ(Send(21, "10.0.0.3"), EFI_SUCCESS);
  ours_->Mnp().FailNext(host::MNP_OPERATION::Transmit, EFI_DEVICE_ERROR);
  Poll();
  EXPECT_EQ(Sent(20).Calls, 1);
  EXPECT_EQ(Sent(20).Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Sent(21).Calls, 1);
  EXPECT_EQ(Sent(21).Status, EFI_SUCCESS);
  EXPECT_EQ(WireIds().back(), 21);
}

// The managed network takes a bounded number of transmissions per child and pushes back beyond it. Two
// 65535-byte datagrams (90 frames) waiting for one next hop go to it at once when ARP answers: what it cannot
// take yet waits on the link, in order, and goes as earlier frames complete; none is lost to the push-back.
TEST_F(LinkTest, FramesTheManagedNetworkCannotTakeYetWaitOnTheLinkAndLeaveInOrder) {
  auto hold = HoldPreemption();  // the managed network's queue must fill before a poll empties it
  PeerAnswers("10.0.0.2");
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  ASSERT_LT(ours_->Mnp().Limits().Transmits, 90u);
  std::vector<int> ids;
  for (int id = 1; id <= 90; ++id) {
    ASSERT_EQ(Send(id, "10.0.0.2"), EFI_SUCCESS) << id;
    ids.push_back(id);
  }
  Poll(6);
  EXPECT_EQ(WireIds(), ids);
  EXPECT_EQ(completed_, ids);
  for (int id : ids) ASSERT_EQ(Sent(id).Status, EFI_SUCCESS) << id;
  EXPECT_TRUE(ListIsEmpty(&link_->SentFrames));
  EXPECT_TRUE(ListIsEmpty(&link_->Backlog));

  // To a resolved next hop too: the frames behind a full queue are accepted and follow in order.
  host::MNP_LIMITS limits;
  limits.Transmits = 2;
  ours_->Mnp().SetLimits(limits);
  for (int id = 101; id <= 105; ++id) ASSERT_EQ(Send(id, "10.0.0.2"), EFI_SUCCESS) << id;
  EXPECT_EQ(ListLength(&link_->SentFrames), 2u);
  EXPECT_EQ(ListLength(&link_->Backlog), 3u);
  Poll(4);
  EXPECT_EQ(std::vector<int>(completed_.end() - 5, completed_.end()), (std::vector<int>{101, 102, 103, 104, 105}));
  EXPECT_EQ(WireIds().back(), 105);

  // Waiting frames are cancelled with the caller's status, those in the managed network's hands aborted.
  IPV4_CHILD* child = reinterpret_cast<IPV4_CHILD*>(0x1000);  // compared only
  for (int id = 111; id <= 114; ++id) ASSERT_EQ(Send(id, "10.0.0.2", child), EFI_SUCCESS) << id;
  LinkCancelFrames(link_, EFI_NO_MEDIA, LinkFrameOfChild, child);
  EXPECT_EQ(Sent(111).Status, EFI_ABORTED);
  EXPECT_EQ(Sent(112).Status, EFI_ABORTED);
  EXPECT_EQ(Sent(113).Status, EFI_NO_MEDIA);
  EXPECT_EQ(Sent(114).Status, EFI_NO_MEDIA);
  EXPECT_TRUE(ListIsEmpty(&link_->Backlog));

  // With nothing of its own in flight no completion would ever send a waiting frame: the push-back is the
  // caller's.
  ours_->Mnp().FailNext(host::MNP_OPERATION::Transmit, EFI_NOT_READY);
  EXPECT_EQ(Send(120, "10.0.0.2"), EFI_NOT_READY);
  EXPECT_TRUE(ListIsEmpty(&link_->Backlog));

  // A waiting frame refused for good when its turn comes fails alone; the one behind it still goes.
  for (int id = 121; id <= 124; ++id) ASSERT_EQ(Send(id, "10.0.0.2"), EFI_SUCCESS) << id;
  ours_->Mnp().FailNext(host::MNP_OPERATION::Transmit, EFI_DEVICE_ERROR);
  Poll(3);
  EXPECT_EQ(Sent(121).Status, EFI_SUCCESS);
  EXPECT_EQ(Sent(122).Status, EFI_SUCCESS);
  EXPECT_EQ(Sent(123).Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Sent(124).Status, EFI_SUCCESS);
  EXPECT_EQ(WireIds().back(), 124);

  // The last release takes the waiting frames too.
  for (int id = 131; id <= 134; ++id) ASSERT_EQ(Send(id, "10.0.0.2"), EFI_SUCCESS) << id;
  LinkRelease(link_, nullptr);
  link_ = nullptr;
  for (int id = 131; id <= 134; ++id) {
    EXPECT_EQ(Sent(id).Calls, 1) << id;
    EXPECT_EQ(Sent(id).Status, EFI_ABORTED) << id;
  }
}

// A done frame's token (with its event) waits on the link for the next frame, up to the bound; every frame
// still completes once, and the kept tokens go with the link.
TEST_F(LinkTest, SendTokensAreKeptForTheNextFramesUpToTheBoundAndGoWithTheLink) {
  auto hold = HoldPreemption();  // the frames must all be in flight before a poll completes them
  PeerAnswers("10.0.0.2");
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  ASSERT_EQ(Send(1, "10.0.0.2"), EFI_SUCCESS);
  Poll();
  ASSERT_EQ(Sent(1).Status, EFI_SUCCESS);
  EXPECT_EQ(link_->SpareSendCount, 1u);
  const size_t events = Host().Events().LiveEvents();
  const size_t pool = Host().Memory().LivePool().size();
  ASSERT_EQ(Send(2, "10.0.0.2"), EFI_SUCCESS);
  EXPECT_EQ(link_->SpareSendCount, 0u);
  EXPECT_EQ(Host().Events().LiveEvents(), events) << "the kept token's event serves the next frame";
  Poll();
  EXPECT_EQ(Sent(2).Status, EFI_SUCCESS);
  EXPECT_EQ(Host().Memory().LivePool().size(), pool);

  const int burst = static_cast<int>(LinkSpareSendTokens) + 4;
  for (int id = 10; id < 10 + burst; ++id) ASSERT_EQ(Send(id, "10.0.0.2"), EFI_SUCCESS) << id;
  Poll(8);
  for (int id = 10; id < 10 + burst; ++id) {
    EXPECT_EQ(Sent(id).Calls, 1) << id;
    EXPECT_EQ(Sent(id).Status, EFI_SUCCESS) << id;
  }
  EXPECT_EQ(link_->SpareSendCount, LinkSpareSendTokens);
  const size_t eventsKept = Host().Events().LiveEvents();
  LinkRelease(link_, nullptr);
  link_ = nullptr;
  EXPECT_EQ(Host().Events().LiveEvents(), eventsKept - LinkSpareSendTokens) << "the kept tokens' events go";
}

TEST_F(LinkTest, ReleaseByOneChildCancelsOnlyItsFramesAndTheLastReleaseFreesTheLink) {
  auto hold = HoldPreemption();  // which frames are still in hand when each release comes
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  IPV4_CHILD* first = reinterpret_cast<IPV4_CHILD*>(0x1000);  // compared only
  IPV4_CHILD* second = reinterpret_cast<IPV4_CHILD*>(0x2000);
  // The two children tied to the link, each on a handle of its own that opens the ARP child.
  static constexpr EFI_GUID ChildGuid = {0x5a1c0de1, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  UINT8 marker = 0;
  LINK_MEMBERSHIP firstMember = {{&firstMember.Entry, &firstMember.Entry}, first, nullptr};
  LINK_MEMBERSHIP secondMember = {{&secondMember.Entry, &secondMember.Entry}, second, nullptr};
  EFI_HANDLE handles[2] = {};
  for (EFI_HANDLE& handle : handles) {
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&ChildGuid), EFI_NATIVE_INTERFACE, &marker),
              EFI_SUCCESS);
  }
  ASSERT_EQ(LinkAttachChild(link_, &firstMember, handles[0]), EFI_SUCCESS);
  ASSERT_EQ(LinkAttachChild(link_, &secondMember, handles[1]), EFI_SUCCESS);
  EXPECT_EQ(link_->RefCnt, 3);
  // Each sender has a frame waiting for ARP and one in the managed network's hands (completed at the
  // next poll).
  ASSERT_EQ(Send(1, "10.0.0.9", first), EFI_SUCCESS);
  ASSERT_EQ(Send(2, "10.0.0.9", second), EFI_SUCCESS);
  ASSERT_EQ(Send(3, "10.0.0.8"), EFI_SUCCESS);
  ASSERT_EQ(Send(4, "255.255.255.255", first), EFI_SUCCESS);
  ASSERT_EQ(Send(5, "255.255.255.255", second), EFI_SUCCESS);
  ASSERT_EQ(Send(6, "255.255.255.255"), EFI_SUCCESS);
  EXPECT_EQ(ListLength(&link_->SentFrames), 3u);

  LinkDetachChild(link_, &firstMember);
  EXPECT_EQ(completed_, (std::vector<int>{1, 4}));
  EXPECT_EQ(Sent(1).Status, EFI_ABORTED);
  EXPECT_EQ(Sent(1).Child, first);
  EXPECT_EQ(Sent(4).Status, EFI_ABORTED);
  EXPECT_EQ(ListLength(&link_->ArpQues), 2u);

  LinkDetachChild(link_, &secondMember);
  EXPECT_EQ(completed_, (std::vector<int>{1, 4, 2, 5}));
  EXPECT_EQ(ListLength(&link_->ArpQues), 1u);  // the emptied queue's request was cancelled
  EXPECT_EQ(ours_->Arp().PendingResolutions(), 1u);
  EXPECT_EQ(received_.Calls, 0);

  EXPECT_EQ(link_->RefCnt, 1);
  LinkRelease(link_, nullptr);
  link_ = nullptr;
  for (EFI_HANDLE handle : handles) {
    EXPECT_EQ(gBS->UninstallProtocolInterface(handle, const_cast<EFI_GUID*>(&ChildGuid), &marker), EFI_SUCCESS);
  }
  EXPECT_EQ(completed_, (std::vector<int>{1, 4, 2, 5, 3, 6}));
  for (int id = 1; id <= 6; ++id) {
    EXPECT_EQ(Sent(id).Calls, 1) << id;
    EXPECT_EQ(Sent(id).Status, EFI_ABORTED) << id;
  }
  EXPECT_EQ(received_.Statuses, std::vector<EFI_STATUS>{EFI_ABORTED});
  EXPECT_TRUE(ours_->Arp().Children().empty());
  EXPECT_EQ(ours_->Arp().PendingResolutions(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Receiving.

TEST_F(LinkTest, ReceivedFrameIsWrappedWithoutCopyAndRecycledOnLastRelease) {
  received_.Keep = true;
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  EXPECT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_ALREADY_STARTED);
  std::vector<UINT8> payload = Payload(7, 200);
  ArchHostResetPayloadBytesCopied();
  Inject(OurMac, payload);
  Poll(1);

  ASSERT_EQ(received_.Calls, 1);
  EXPECT_EQ(received_.Statuses[0], EFI_SUCCESS);
  EXPECT_EQ(received_.Flags, 0u);
  EXPECT_EQ(link_->PendingReceive, nullptr);  // the link does not post the next receive by itself
  PACKET_BUFFER* packet = received_.Kept;
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(PacketBytes(packet), payload);
  // The packet's one view is the managed network's own buffer.
  auto* token = static_cast<FRAME_RECEIVE_TOKEN*>(packet->Vector->Arg);
  ASSERT_EQ(token->Signature, FRAME_RECEIVE_TOKEN::SIGNATURE);
  EXPECT_EQ(packet->BlockOpNum, 1u);
  EXPECT_EQ(packet->BlockOp[0].Head, token->RxToken.Packet.RxData->PacketData);
  EXPECT_EQ(ArchHostPayloadBytesCopied(), 0u);

  // The frame goes back to the managed network with its last holder only.
  PACKET_BUFFER* clone = PacketClone(packet);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 1u);
  PacketRelease(packet);
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 1u);
  PacketRelease(clone);
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
}

// A recycled frame's receive token (with its event) serves the link's next receive; a frame a holder keeps
// past the link's release still goes back to the managed network when it is let go, without the link.
TEST_F(LinkTest, ReceiveTokensAreReusedAndAFrameHeldPastTheLinkGoesBackWithoutIt) {
  received_.Keep = true;
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  FRAME_RECEIVE_TOKEN* first = link_->PendingReceive;
  Inject(OurMac, Payload(1, 100));
  Poll(1);
  ASSERT_EQ(received_.Calls, 1);
  PacketRelease(received_.Kept);
  EXPECT_EQ(link_->SpareReceiveCount, 1u);
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
  const size_t events = Host().Events().LiveEvents();
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  EXPECT_EQ(link_->PendingReceive, first);
  EXPECT_EQ(link_->SpareReceiveCount, 0u);
  EXPECT_EQ(Host().Events().LiveEvents(), events);

  Inject(OurMac, Payload(2, 100));
  Poll(1);
  ASSERT_EQ(received_.Calls, 2);
  PACKET_BUFFER* held = received_.Kept;
  EXPECT_EQ(PacketBytes(held), Payload(2, 100));
  LinkRelease(link_, nullptr);
  link_ = nullptr;
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 1u);
  EXPECT_EQ(PacketBytes(held), Payload(2, 100));  // the managed network's buffer is still the holder's
  PacketRelease(held);
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
}

TEST_F(LinkTest, ReceivedFramesCarryTheirLinkFlags) {
  EFI_MAC_ADDRESS group = host::EfiMac({0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
  ASSERT_EQ(mnp_->Groups(mnp_, TRUE, &group), EFI_SUCCESS);
  struct FLAG_CASE {
    const char* Name;
    MAC_ADDRESS Destination;
    bool Promiscuous;
    UINT32 Flags;
  };
  const FLAG_CASE cases[] = {
      {"unicast", OurMac, false, 0},
      {"broadcast", host::BROADCAST_MAC, false, LINK_BROADCAST},
      {"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, false, LINK_MULTICAST},
      {"another station's", ElsewhereMac, true, LINK_PROMISC},
  };
  for (const FLAG_CASE& entry : cases) {
    SCOPED_TRACE(entry.Name);
    if (entry.Promiscuous) {
      mnpConfig_.EnablePromiscuousReceive = TRUE;
      ASSERT_EQ(mnp_->Configure(mnp_, &mnpConfig_), EFI_SUCCESS);
    }
    int before = received_.Calls;
    ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
    Inject(entry.Destination, Payload(1, 100));
    Poll(1);
    ASSERT_EQ(received_.Calls, before + 1);
    EXPECT_EQ(received_.Statuses.back(), EFI_SUCCESS);
    EXPECT_EQ(received_.Flags, entry.Flags);
  }
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
}

// A received frame is wrapped in a packet whose record lies in its receive token: with every allocation
// refused it still reaches the callback whole, and goes back when its packet is released.
TEST_F(LinkTest, FrameIsWrappedWithoutAnAllocationOfItsOwn) {
  const int before = received_.Calls;
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  Inject(OurMac, Payload(2, 100));
  received_.Keep = true;
  Host().FailAllocationsAfter(0);
  Poll(1);
  Host().ClearAllocationFailures();
  ASSERT_EQ(received_.Calls, before + 1);
  EXPECT_EQ(received_.Statuses.back(), EFI_SUCCESS);
  ASSERT_NE(received_.Kept, nullptr);
  EXPECT_EQ(received_.Kept->TotalSize, 100u);
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 1u);
  PacketRelease(received_.Kept);
  received_.Kept = nullptr;
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
}

// A frame's release that interrupts the take of a kept receive token (made to happen here by setting the
// flag the take holds meanwhile) leaves the kept tokens alone: its token goes to the firmware, and the frame
// goes back; released otherwise, the token is kept.
TEST_F(LinkTest, ReleaseThatInterruptsATokenTakeGivesItsTokenToTheFirmware) {
  for (bool interrupting : {true, false}) {
    SCOPED_TRACE(interrupting ? "during a take" : "alone");
    LinkDropSpareTokens(link_);
    ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
    Inject(OurMac, Payload(4, 60));
    received_.Keep = true;
    Poll(1);
    ASSERT_NE(received_.Kept, nullptr);
    const size_t pool = support_test::PoolBlocksInUse(Host());
    link_->SpareReceiveBusy = interrupting;
    PacketRelease(received_.Kept);
    link_->SpareReceiveBusy = FALSE;
    received_.Kept = nullptr;
    EXPECT_EQ(LinkSpareTokenCount(link_), interrupting ? 0u : 1u);
    EXPECT_EQ(support_test::PoolBlocksInUse(Host()), interrupting ? pool - 1 : pool);
    EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
  }
}

TEST_F(LinkTest, StopReceiveReportsTheReceiveAbortedOnce) {
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  LinkStopReceive(link_);
  EXPECT_EQ(received_.Statuses, std::vector<EFI_STATUS>{EFI_ABORTED});
  EXPECT_EQ(link_->PendingReceive, nullptr);
  LinkStopReceive(link_);
  EXPECT_EQ(received_.Calls, 1);
  // A failed post leaves nothing behind and the link free to post again.
  ours_->Mnp().FailNext(host::MNP_OPERATION::Receive, EFI_DEVICE_ERROR);
  EXPECT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_DEVICE_ERROR);
  EXPECT_EQ(link_->PendingReceive, nullptr);
  EXPECT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
}

// A managed network that keeps a receive through its Cancel completes it whenever it likes: after the link
// went, its frame still goes back and its token is freed, and nothing of the freed link is touched.
EFI_STATUS EFIAPI KeepCancelledReceive(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_COMPLETION_TOKEN*) {
  return EFI_NOT_FOUND;
}

TEST_F(LinkTest, AReceiveTheManagedNetworkKeepsPastTheLinkEndsWithoutIt) {
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  auto cancel = mnp_->Cancel;
  mnp_->Cancel = KeepCancelledReceive;
  LinkRelease(link_, nullptr);
  link_ = nullptr;
  mnp_->Cancel = cancel;
  EXPECT_EQ(received_.Calls, 0);
  // The receive is still posted: the next frame completes it.
  Inject(OurMac, Payload(1, 80));
  Poll(1);
  EXPECT_EQ(received_.Calls, 0);
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
}

TEST_F(LinkTest, LastReleaseLeavesNoReceivePostedWhenTheCallbackPostsAgain) {
  // The service posts the next receive after every frame. Frames that completed but were not yet handed
  // over when the link goes (their deferred calls still queued) are handed over during the release, and the
  // receives their callbacks post must not outlive the link.
  received_.Repost = true;
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  for (int id = 1; id <= 3; ++id) Inject(OurMac, Payload(id, 80));
  ours_->Mnp().PollOnce();  // the frames reach the managed network; nothing is dispatched yet
  LinkRelease(link_, nullptr);
  link_ = nullptr;
  EXPECT_EQ(received_.Statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_ABORTED}));
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
  // Later frames find no receive of ours.
  Inject(OurMac, Payload(4, 80));
  Poll(1);
  EXPECT_EQ(received_.Calls, 4);
}

// ---------------------------------------------------------------------------------------------------------------
// Refusals at every point: memory, events, timers, deferred calls, the managed network's and ARP's operations.

TEST_F(LinkTest, EveryRefusalInTheSendCycleLosesNoFrameAndTheLinkStillSends) {
  PeerAnswers("10.0.0.2");
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  const size_t poolBefore = support_test::PoolBlocksInUse(Host());
  int id = 0;
  SweepRefusals([&](REFUSAL& refusal) {
    // The next hop is resolved afresh each time, so the cycle goes through a wait queue; the token is made
    // afresh too, so the refusal can meet its allocation.
    link_->ArpProtocol->Delete(link_->ArpProtocol, TRUE, nullptr);
    LinkDropSpareTokens(link_);
    const int frame = ++id;
    EFI_STATUS status = EFI_SUCCESS;
    bool failed = refusal.During([&] {
          status = Send(frame, "10.0.0.2");
          Poll();
          LinkRecoverCompletions(link_);  // what the service tick does
        });
    Poll();
    LinkRecoverCompletions(link_);
    // A refused frame never reaches its callback; an accepted one does, once, whatever failed after.
    EXPECT_EQ(Sent(frame).Calls, EFI_ERROR(status) ? 0 : 1) << "send status " << status;
    EXPECT_TRUE(ListIsEmpty(&link_->ArpQues));
    EXPECT_TRUE(ListIsEmpty(&link_->SentFrames));
    EXPECT_EQ(support_test::PoolBlocksInUse(Host()) - LinkSpareTokenCount(link_), poolBefore);
    if (!failed) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(Sent(frame).Status, EFI_SUCCESS);
      return;
    }
  }, host::RESOURCE_ANY, 60);
  // The link sends as ever.
  ASSERT_EQ(Send(++id, "10.0.0.2"), EFI_SUCCESS);
  Poll();
  EXPECT_EQ(Sent(id).Status, EFI_SUCCESS);
  EXPECT_EQ(WireIds().back(), id);
}

TEST_F(LinkTest, EveryRefusalInTheReceiveCycleLosesNoFrameAndTheLinkStillReceives) {
  const size_t poolBefore = support_test::PoolBlocksInUse(Host());
  SweepRefusals([&](REFUSAL& refusal) {
    LinkDropSpareTokens(link_);  // the receive token is made afresh, so the refusal can meet its allocation
    const int before = received_.Calls;
    EFI_STATUS posted = EFI_SUCCESS;
    bool failed = refusal.During([&] {
          posted = LinkStartReceive(link_, nullptr, OnFrameReceived, &received_);
          Inject(OurMac, Payload(3, 100));
          Poll(1);
          LinkRecoverCompletions(link_);  // what the service tick does
        });
    Poll(1);
    LinkRecoverCompletions(link_);
    if (EFI_ERROR(posted)) {
      EXPECT_EQ(received_.Calls, before);  // a refused receive reports nothing
    } else {
      ASSERT_EQ(received_.Calls, before + 1);
      EXPECT_TRUE(received_.Statuses.back() == EFI_SUCCESS || received_.Statuses.back() == EFI_OUT_OF_RESOURCES)
          << received_.Statuses.back();
    }
    EXPECT_EQ(link_->PendingReceive, nullptr);
    EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
    EXPECT_EQ(support_test::PoolBlocksInUse(Host()) - LinkSpareTokenCount(link_), poolBefore);
    if (!failed) {
      EXPECT_EQ(received_.Statuses.back(), EFI_SUCCESS);
      return;
    }
  }, host::RESOURCE_ANY, 30);
  // The link receives as ever (frames a refused receive left waiting come first).
  received_.Keep = true;
  const int before = received_.Calls;
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  Poll(1);
  ASSERT_EQ(received_.Calls, before + 1);
  ASSERT_NE(received_.Kept, nullptr);
  EXPECT_EQ(PacketBytes(received_.Kept), Payload(3, 100));
  PacketRelease(received_.Kept);
}

TEST_F(LinkTest, CompletionsWhoseDeferredCallsAreRefusedStillCompleteOnceWhenTheLinkGoes) {
  auto hold = HoldPreemption();  // which completions are stranded when the link goes
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  ASSERT_EQ(Send(1, "10.0.0.9"), EFI_SUCCESS);         // waits for ARP
  ASSERT_EQ(Send(2, "255.255.255.255"), EFI_SUCCESS);  // in the managed network's hands
  Host().FailAllocationsAfter(0, host::RESOURCE_DEFERRED_CALL);  // the firmware queues no deferred call
  Inject(OurMac, Payload(3, 80));
  ours_->Mnp().PollOnce();  // frame 2 is sent and the frame received: both completions are stranded
  ASSERT_NE(link_->PendingReceive, nullptr);
  EXPECT_TRUE(link_->PendingReceive->Stranded);
  EXPECT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_ALREADY_STARTED);
  EXPECT_EQ(Sent(2).Calls, 0);

  LinkRelease(link_, nullptr);
  link_ = nullptr;
  Host().ClearAllocationFailures();
  EXPECT_EQ(completed_, (std::vector<int>{1, 2}));
  EXPECT_EQ(Sent(1).Status, EFI_ABORTED);
  EXPECT_EQ(Sent(2).Status, EFI_SUCCESS);  // it was sent
  EXPECT_EQ(received_.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(ours_->Mnp().FramesAwaitingRecycle(), 0u);
  EXPECT_EQ(ours_->Arp().PendingResolutions(), 0u);
}

TEST_F(LinkTest, StrandedCompletionsRunWhenTheLinkNextLooks) {
  auto hold = HoldPreemption();
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  ASSERT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
  ASSERT_EQ(Send(1, "255.255.255.255"), EFI_SUCCESS);
  ASSERT_EQ(Send(2, "10.0.0.9"), EFI_SUCCESS);
  Host().FailAllocationsAfter(0, host::RESOURCE_DEFERRED_CALL);
  Inject(OurMac, Payload(3, 80));
  Host().Advance(5);  // frame 1 sent, the frame received, ARP given up on 10.0.0.9: all stranded
  Host().ClearAllocationFailures();
  EXPECT_TRUE(completed_.empty());
  EXPECT_EQ(received_.Calls, 0);

  LinkRecoverCompletions(link_);
  EXPECT_EQ(received_.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(link_->PendingReceive, nullptr);
  EXPECT_EQ(completed_, (std::vector<int>{1, 2}));
  EXPECT_EQ(Sent(1).Status, EFI_SUCCESS);
  EXPECT_EQ(Sent(2).Status, EFI_NO_MAPPING);
  EXPECT_TRUE(ListIsEmpty(&link_->ArpQues));
  EXPECT_TRUE(ListIsEmpty(&link_->SentFrames));
  LinkRecoverCompletions(link_);  // nothing twice
  EXPECT_EQ(completed_.size(), 2u);
  EXPECT_EQ(received_.Calls, 1);
  EXPECT_EQ(LinkStartReceive(link_, nullptr, OnFrameReceived, &received_), EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------------------
// Under preemption at every point.

class LinkPreemptionTest : public LinkTest {
 protected:
  host::PLATFORM_OPTIONS Options() const override {
    host::PLATFORM_OPTIONS options;
    options.PreemptSeed = 3;
    options.PreemptOneIn = 1;
    return options;
  }
};

// Frames sent one after another from each one's completion, as a busy child's traffic goes on while the
// service works.
struct STREAM {
  IPV4_LINK* Link = nullptr;
  UINT32 NextHop = 0;
  bool Going = true;
  std::vector<EFI_STATUS> Completions;
  std::vector<EFI_STATUS> Refusals;
};

VOID OnStreamFrameSent(IPV4_CHILD*, PACKET_BUFFER* packet, EFI_STATUS status, UINT32, VOID* context) {
  auto* stream = static_cast<STREAM*>(context);
  stream->Completions.push_back(status);
  EFI_STATUS sent = EFI_ABORTED;
  if (stream->Going) sent = LinkSendFrame(stream->Link, nullptr, packet, stream->NextHop, OnStreamFrameSent, stream);
  if (!EFI_ERROR(sent)) return;
  if (stream->Going) stream->Refusals.push_back(sent);
  PacketRelease(packet);
}

TEST_F(LinkPreemptionTest, TrafficAcrossAnAddressChangeNeverFindsTheLinkHalfChanged) {
  PeerAnswers("10.0.0.2");
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  STREAM stream;
  stream.Link = link_;
  stream.NextHop = Ip("10.0.0.2");
  PACKET_BUFFER* packet = PacketAllocate(64);
  ASSERT_NE(packet, nullptr);
  memset(PacketExtend(packet, 64, false), 0x45, 64);
  ASSERT_EQ(LinkSendFrame(link_, nullptr, packet, stream.NextHop, OnStreamFrameSent, &stream), EFI_SUCCESS);
  Poll();
  ASSERT_GT(stream.Completions.size(), 1u);  // the stream flows

  // Deferred calls and completions run at every point of the change that allows them: none may find the
  // new address with the old ARP child, or no ARP child at all.
  const size_t before = stream.Completions.size();
  ASSERT_EQ(LinkSetAddress(link_, Ip("10.0.0.3"), Ip("255.255.255.0")), EFI_SUCCESS);
  Poll();
  EXPECT_GT(stream.Completions.size(), before);
  stream.Going = false;
  Poll();
  EXPECT_TRUE(stream.Refusals.empty()) << "first refusal: " << stream.Refusals.front();
  for (EFI_STATUS status : stream.Completions) EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(ListIsEmpty(&link_->SentFrames));
}

}  // namespace
