// Datagram input on the host platform: header checks and destination classes, driven by crafted frames from
// the peer through the primary link's receive, and what becomes of reception after each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Velinet/ChildFixture.h"
#include "Velinet/Igmp.h"
#include "Velinet/Input.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Reassembly.h"

namespace velinet_test {
namespace {

constexpr host::MAC_ADDRESS AllSystemsMac = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

class InputTest : public VelinetStationTest {
 protected:
  void SetUp() override {
    VelinetStationTest::SetUp();
    if (HasFatalFailure()) return;
    child_ = NewChild(ChildConfig(17));
    ASSERT_NE(child_, nullptr);
    ASSERT_EQ(JoinGroup(child_, IgmpAllSystemsGroup), EFI_SUCCESS);
  }

  IPV4_CHILD* child_ = nullptr;
};

// Datagram is both the input and the expected result: an accepted case must queue exactly its
// Payload. Padding is kept apart because it must not show up there.
struct VALIDATION_CASE {
  const char* Name;
  DATAGRAM Datagram;
  std::vector<UINT8> Padding;  // bytes after the datagram in the frame
  host::MAC_ADDRESS To;
  bool Accepted;
};

TEST_F(InputTest, HeaderChecksDropBadDatagramsSilentlyAndReceptionGoesOn) {
  const std::vector<UINT8> payload = PatternPayload(32);
  // Every case starts from a fresh copy, so a change made for one cannot leak into another.
  auto with = [&](auto change) {
    DATAGRAM datagram = ToStation(payload);
    change(datagram);
    return datagram;
  };
  // The numbers sit close to the limits. 0x44 means a 16-byte header, and 0x4F a 60-byte one in a
  // 40-byte datagram. A fragment with more to follow must carry a multiple of 8 bytes, which 100
  // is not. Offset 8189 starts at byte 65512: 24 more bytes end at 65536, one past the limit,
  // while 16 end at 65528, which fits until the 20-byte header is added. A source route of length
  // 7 is used up once its pointer, 8, lies past its end; pointer 4 still names a hop.
  const VALIDATION_CASE cases[] = {
      {"plain", with([](DATAGRAM&) {}), {}, NicMac, true},
      {"link padding trimmed", with([](DATAGRAM&) {}), std::vector<UINT8>(20, 0xEE), NicMac, true},
      {"frame shorter than TotalLength", with([](DATAGRAM& d) { d.TotalLength = 20 + 32 + 4; }), {}, NicMac, false},
      {"header length below 20", with([](DATAGRAM& d) { d.VersionAndLength = 0x44; }), {}, NicMac, false},
      {"header length above TotalLength", with([](DATAGRAM& d) { d.VersionAndLength = 0x4F; d.Payload.resize(20); }),
       {}, NicMac, false},
      {"version 6", with([](DATAGRAM& d) { d.VersionAndLength = 0x65; }), {}, NicMac, false},
      {"checksum zero turns the check off", with([](DATAGRAM& d) { d.Checksum = 0; }), {}, NicMac, true},
      {"wrong checksum", with([](DATAGRAM& d) { d.Checksum = 0x1234; }), {}, NicMac, false},
      {"fragment with DF", with([](DATAGRAM& d) { d.Fragmentation = 0x4000 | 0x2000; }), {}, NicMac, false},
      {"MF with 100 payload bytes", with([](DATAGRAM& d) { d.Fragmentation = 0x2000; d.Payload.resize(100); }), {},
       NicMac, false},
      {"offset x 8 plus payload past 65535",
       with([](DATAGRAM& d) { d.Fragmentation = 8189; d.Payload.resize(24); }), {}, NicMac, false},
      {"end within 65535 but not with its header",
       with([](DATAGRAM& d) { d.Fragmentation = 8189; d.Payload.resize(16); }), {}, NicMac, false},
      {"for another host", with([](DATAGRAM& d) { d.Destination = 0x0a000009; }), {}, NicMac, false},
      {"limited broadcast from a neighbour", with([](DATAGRAM& d) { d.Destination = 0xffffffff; }), {},
       BroadcastMac, true},
      {"limited broadcast from outside every subnet",
       with([](DATAGRAM& d) { d.Destination = 0xffffffff; d.Source = 0xc0a80505; }), {}, BroadcastMac, false},
      {"subnet broadcast", with([](DATAGRAM& d) { d.Destination = 0x0a0000ff; }), {}, BroadcastMac, true},
      {"from the subnet broadcast", with([](DATAGRAM& d) { d.Source = 0x0a0000ff; }), {}, NicMac, false},
      {"joined group", with([](DATAGRAM& d) { d.Destination = IgmpAllSystemsGroup; }), {}, AllSystemsMac, true},
      {"group not joined", with([](DATAGRAM& d) { d.Destination = 0xe0000009; }), {},
       host::MAC_ADDRESS{0x01, 0x00, 0x5e, 0x00, 0x00, 0x09}, false},
      {"record route option", with([](DATAGRAM& d) { d.Options = {7, 7, 4, 0, 0, 0, 0, 0}; }), {}, NicMac, true},
      {"option list ending in a lone type byte", with([](DATAGRAM& d) { d.Options = {1, 1, 1, 0x44}; }), {}, NicMac,
       false},
      {"used-up source route", with([](DATAGRAM& d) { d.Options = {0x83, 7, 8, 10, 0, 0, 9, 0}; }), {}, NicMac, true},
      {"source route not used up", with([](DATAGRAM& d) { d.Options = {0x83, 7, 4, 10, 0, 0, 9, 0}; }), {}, NicMac,
       false},
  };
  for (const VALIDATION_CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    std::vector<UINT8> bytes = BuildDatagram(test.Datagram);
    // The padding goes in after the datagram is built, so TotalLength does not cover it and the
    // receiver has to trim by that field.
    bytes.insert(bytes.end(), test.Padding.begin(), test.Padding.end());
    InjectBytes(bytes, test.To);
    Poll(2);
    std::vector<std::vector<UINT8>> queued = Queued(child_);
    // Fatal on a mismatch, since the next line indexes the first queued packet.
    ASSERT_EQ(queued.size(), test.Accepted ? 1u : 0u);
    if (test.Accepted) EXPECT_EQ(queued[0], test.Datagram.Payload);
    // Dropped frames went back to the managed network, a queued one is held; the next receive is posted.
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), queued.size());
    EXPECT_NE(Service()->PrimaryLink->PendingReceive, nullptr);
    // Releases the held frame; otherwise the next case would count it among its own.
    DropQueued(child_);
  }
}

TEST_F(InputTest, ClassifiesDestinationsForTheService) {
  struct CASE {
    const char* Destination;
    const char* Source;
    bool Promiscuous;
    INT64 Class;
  } cases[] = {
      {"10.0.0.1", "10.0.0.2", false, DEST_STATION},
      {"10.0.0.255", "10.0.0.2", false, DEST_SUBNET_BROADCAST},
      {"10.255.255.255", "10.0.0.2", false, DEST_CLASS_BROADCAST},
      {"255.255.255.255", "10.0.0.2", false, DEST_LIMITED_BROADCAST},
      {"255.255.255.255", "192.168.0.1", false, DEST_NONE},
      {"255.255.255.255", "192.168.0.1", true, DEST_PROMISCUOUS},
      {"255.255.255.255", "10.0.0.255", false, DEST_NONE},
      {"10.0.0.1", "10.0.0.255", false, DEST_NONE},
      {"224.0.0.1", "10.0.0.2", false, DEST_MULTICAST},
      {"239.1.2.3", "10.0.0.2", false, DEST_NONE},
      {"239.1.2.3", "10.0.0.2", true, DEST_PROMISCUOUS},
      {"10.0.0.9", "10.0.0.2", true, DEST_PROMISCUOUS},
      {"10.0.0.9", "10.0.0.2", false, DEST_NONE},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(std::string(test.Destination) + " from " + test.Source + (test.Promiscuous ? " promiscuous" : ""));
    // The flag is set straight in the service's configuration, so a row changes only the classing
    // and no filter is reprogrammed.
    Service()->MnpConfig.EnablePromiscuousReceive = test.Promiscuous;
    EXPECT_EQ(ClassifyDestination(Service(), Ip(test.Destination), Ip(test.Source)), test.Class);
  }
  Service()->MnpConfig.EnablePromiscuousReceive = FALSE;
}

TEST_F(InputTest, LinksAreFoundByStationSubnetAndExactAddress) {
  IPV4_CHILD* other = NewChild(ChildConfigAt(17, Ip("192.168.7.5"), Ip("255.255.0.0")));
  ASSERT_NE(other, nullptr);
  IPV4_LINK* primary = Service()->PrimaryLink;
  IPV4_LINK* second = other->BoundLink;
  EXPECT_EQ(FindLinkByStation(Service(), Station), primary);
  EXPECT_EQ(FindLinkByStation(Service(), Ip("192.168.7.5")), second);
  EXPECT_EQ(FindLinkByStation(Service(), Ip("10.0.0.2")), nullptr);
  EXPECT_EQ(FindLinkForNet(Service(), Ip("10.0.0.77")), primary);
  EXPECT_EQ(FindLinkForNet(Service(), Ip("192.168.200.1")), second);
  EXPECT_EQ(FindLinkForNet(Service(), Ip("172.16.0.1")), nullptr);
  EXPECT_EQ(FindLinkByAddress(Service(), Ip("192.168.7.5"), Ip("255.255.0.0")), second);
  // The address alone is not enough here; the mask must be equal too.
  EXPECT_EQ(FindLinkByAddress(Service(), Ip("192.168.7.5"), Ip("255.255.255.0")), nullptr);
  // A link that is not configured is never found.
  second->Configured = FALSE;
  EXPECT_EQ(FindLinkByStation(Service(), Ip("192.168.7.5")), nullptr);
  // Put back so that teardown meets the link in the state the service left it in.
  second->Configured = TRUE;
}

TEST_F(InputTest, ReceiveCompletedWithAnErrorEndsReception) {
  LinkStopReceive(Service()->PrimaryLink);
  EXPECT_EQ(Service()->PrimaryLink->PendingReceive, nullptr);
  Inject(ToStation(PatternPayload(32)));
  Poll(2);
  EXPECT_TRUE(Queued(child_).empty());
  // The tick puts a receive back.
  Host().Advance(1);
  EXPECT_NE(Service()->PrimaryLink->PendingReceive, nullptr);
}

TEST_F(InputTest, HeaderOrderSwapsBothWays) {
  std::vector<UINT8> bytes = BuildDatagram(ToStation(PatternPayload(32)));
  auto* header = reinterpret_cast<EFI_IP4_HEADER*>(bytes.data());
  const std::vector<UINT8> original = bytes;
  SwapHeaderOrder(header);
  EXPECT_EQ(header->TotalLength, 52);
  EXPECT_EQ(Ip4Source(header), PeerIp);
  EXPECT_EQ(Ip4Destination(header), Station);
  EXPECT_EQ(SwapHeaderOrder(header), header);
  EXPECT_EQ(bytes, original);
}

// Every resource the receive path asks for with one datagram (a fragmented one, delivered to a waiting
// token) may be refused, allocations, events, deferred calls and the managed network's receive alike: the
// datagram is lost, nothing else is, and the next one is received.
TEST_F(InputTest, EveryRefusedResourceOnTheReceivePathDropsOnlyThatDatagram) {
  const std::vector<UINT8> payload = PatternPayload(48);
  auto inject = [&](UINT16 identification) {
    DATAGRAM first = ToStation(std::vector<UINT8>(payload.begin(), payload.begin() + 24));
    first.Identification = identification;
    first.Fragmentation = 0x2000;
    DATAGRAM second = ToStation(std::vector<UINT8>(payload.begin() + 24, payload.end()));
    second.Identification = identification;
    second.Fragmentation = 3;
    Inject(first);
    Inject(second);
  };
  SweepRefusals([&](REFUSAL& refusal) {
    RECEIVE receive;
    PostReceive(child_, &receive);
    ASSERT_NE(Service()->PrimaryLink->PendingReceive, nullptr);
    const size_t poolBefore = PoolInUse();
    inject(static_cast<UINT16>(refusal.N));
    bool failed = refusal.During([&] { Poll(3); });
    if (!failed) {
      ASSERT_EQ(receive.Signalled, 1) << Queued(child_).size() << " queued, " << Service()->ReassemblyTable.EntryCount
                                      << " reassembling, receive posted " << (Service()->PrimaryLink->PendingReceive != nullptr);
      EXPECT_EQ(ReceivedData(receive.Token.Packet.RxData), payload);
      EndReceive(child_, &receive);
      return;
    }
    // The next tick posts a receive that could not be posted again and runs a completion whose deferred
    // call was refused; the datagram may still arrive whole.
    Host().Advance(1);
    Poll(3);
    EXPECT_NE(Service()->PrimaryLink->PendingReceive, nullptr);
    if (receive.Signalled != 0) {
      EXPECT_EQ(ReceivedData(receive.Token.Packet.RxData), payload);
      EndReceive(child_, &receive);
      return;
    }
    // Lost: whatever is left of it is a fragment waiting in reassembly or a packet on the queue.
    FlushReassembly(Service());
    DropQueued(child_);
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
    EndReceive(child_, &receive);
    EXPECT_LE(PoolInUse(), poolBefore) << Host().Memory().LeakReport();
    // Reception goes on.
    Inject(ToStation(PatternPayload(32)));
    Poll(2);
    EXPECT_EQ(Queued(child_).size(), 1u);
    DropQueued(child_);
  }, host::RESOURCE_ANY);
}

}  // namespace
}  // namespace velinet_test
