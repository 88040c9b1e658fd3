// IGMP on the host platform: the reports a join sends (at once and 10 seconds later, TTL 1, router alert),
// shared memberships, queries that schedule reports after their maximum response time, the version-1
// fall-back, other members' reports that suppress ours, leaves and the managed network's filter, and every
// failure of a join or a leave leaving the memberships as they were.
#include <gtest/gtest.h>

#include "Tests/Velinet/OutputFixture.h"
#include "Velinet/Igmp.h"

namespace velinet_test {
namespace {

constexpr UINT32 AllSystems = 0xE0000001;
constexpr UINT32 AllRouters = 0xE0000002;
const std::vector<UINT8> RouterAlert = {0x94, 0x04, 0x00, 0x00};

// One IGMP message the service sent.
struct SENT_IGMP {
  UINT8 Type;
  UINT32 Group;
  UINT32 Destination;
  bool operator==(const SENT_IGMP&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SENT_IGMP& sent) {
  return out << "{type 0x" << std::hex << int(sent.Type) << std::dec << ", group " << Text(sent.Group) << " to "
             << Text(sent.Destination) << "}";
}

std::vector<UINT8> IgmpMessage(UINT8 type, UINT8 maxRespTime, UINT32 group, bool rightChecksum = true) {
  std::vector<UINT8> bytes = {type, maxRespTime, 0, 0, 0, 0, 0, 0};
  WriteUnaligned32(&bytes[4], SwapBytes32(group));
  UINT16 sum = static_cast<UINT16>(~BlockChecksum(bytes.data(), 8));
  if (!rightChecksum) sum ^= 0x0101;
  WriteUnaligned16(&bytes[2], sum);
  return bytes;
}

host::MAC_ADDRESS GroupMac(UINT32 group) {
  return {0x01, 0x00, 0x5e, static_cast<UINT8>((group >> 16) & 0x7f), static_cast<UINT8>(group >> 8),
          static_cast<UINT8>(group)};
}

class IgmpTest : public VelinetSendTest {
 protected:
  void SetUp() override {
    VelinetSendTest::SetUp();
    if (HasFatalFailure()) return;
    // The test runs the IGMP timers itself, one second at a time: the service's own tick would fire by the
    // clock, which preemption moves at its own pace.
    ASSERT_EQ(BootServices()->SetTimer(Service()->TickTimer, TimerCancel, 0), EFI_SUCCESS);
    first_ = NewChild(ChildConfig(17));
    second_ = NewChild(ChildConfig(17));
    ASSERT_NE(first_, nullptr);
    ASSERT_NE(second_, nullptr);
  }

  EFI_STATUS Join(IPV4_CHILD* child, const char* group) {
    TplRaise raised(TPL_CALLBACK);
    return IgmpJoin(child, Ip(group));
  }
  EFI_STATUS Leave(IPV4_CHILD* child, const char* group) {
    TplRaise raised(TPL_CALLBACK);
    return IgmpLeave(child, Ip(group));
  }

  // The IGMP messages sent since the last call, each checked for what every IGMP datagram carries.
  std::vector<SENT_IGMP> Sent() {
    Flush();
    std::vector<SENT_IGMP> sent;
    for (const WIRE_DATAGRAM& datagram : Wire()) {
      if (datagram.Protocol != 2) continue;
      EXPECT_EQ(datagram.TimeToLive, 1);
      EXPECT_EQ(datagram.Options, RouterAlert);
      EXPECT_TRUE(datagram.ChecksumRight);
      EXPECT_EQ(datagram.Source, Station);
      EXPECT_EQ(datagram.DestinationMac, GroupMac(datagram.Destination));
      EXPECT_EQ(datagram.Payload.size(), 8u);
      if (datagram.Payload.size() < 8) continue;
      EXPECT_TRUE(MessageChecksumRight(datagram.Payload));
      EXPECT_EQ(datagram.Payload[1], 0);  // MaxRespTime
      sent.push_back({datagram.Payload[0], SwapBytes32(ReadUnaligned32(&datagram.Payload[4])), datagram.Destination});
    }
    Wire().clear();
    return sent;
  }

  // Seconds pass: the IGMP timers run once a second as the service tick runs them; the reports that fell
  // due are on the wire.
  std::vector<SENT_IGMP> Ticks(int seconds) {
    std::vector<SENT_IGMP> sent;
    for (int second = 0; second < seconds; ++second) {
      {
        TplRaise raised(TPL_CALLBACK);
        IgmpTick(Service());
      }
      std::vector<SENT_IGMP> now = Sent();
      sent.insert(sent.end(), now.begin(), now.end());
    }
    return sent;
  }

  // An IGMP datagram from another host (the router 10.0.0.254 by default), with router alert and TTL 1.
  void InjectIgmp(const std::vector<UINT8>& message, UINT32 destination, UINT32 source = 0x0a0000fe) {
    Inject({.Source = source, .Destination = destination, .Protocol = 2, .TimeToLive = 1, .Options = RouterAlert,
            .Payload = message},
           GroupMac(destination));
    Flush();
  }

  // Whether the controller's filter takes frames to the group's MAC.
  bool FilterTakes(UINT32 group) {
    UINT64 before = Nic().Nic().FramesFiltered();
    std::vector<UINT8> payload(20, 0);
    Lan().Inject(host::BuildFrame(GroupMac(group), PeerMac, host::ETHERTYPE_IPV4, payload.data(), payload.size()));
    Flush();
    return Nic().Nic().FramesFiltered() == before;
  }

  IGMP_MEMBERSHIP* Group(const char* group) { return IgmpFindGroup(Service(), Ip(group)); }

  IPV4_CHILD* first_ = nullptr;
  IPV4_CHILD* second_ = nullptr;
};

TEST_F(IgmpTest, AJoinReportsAtOnceAndAgainTenSecondsLaterAndTheLastLeaveSaysSo) {
  const UINT32 group = Ip("239.1.2.3");
  ASSERT_EQ(Join(first_, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(Sent(), (std::vector<SENT_IGMP>{{0x16, group, group}}));
  EXPECT_TRUE(FilterTakes(group));
  ASSERT_EQ(Join(second_, "239.1.2.3"), EFI_SUCCESS);  // counted, not reported
  EXPECT_EQ(Group("239.1.2.3")->RefCnt, 2);
  EXPECT_TRUE(Ticks(9).empty());
  EXPECT_EQ(Ticks(1), (std::vector<SENT_IGMP>{{0x16, group, group}}));
  EXPECT_TRUE(Ticks(20).empty());

  ASSERT_EQ(Leave(first_, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_TRUE(Sent().empty());
  EXPECT_NE(Group("239.1.2.3"), nullptr);
  ASSERT_EQ(Leave(second_, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(Sent(), (std::vector<SENT_IGMP>{{0x17, group, AllRouters}}));
  EXPECT_EQ(Group("239.1.2.3"), nullptr);
  EXPECT_FALSE(FilterTakes(group));
  EXPECT_EQ(Leave(second_, "239.1.2.3"), EFI_NOT_FOUND);
}

struct QUERY_CASE {
  const char* Name;
  UINT8 MaxRespTime;
  const char* Group;  // the query's Group field
  int Seconds;        // until the reports are due
  std::vector<const char*> Reported;
};

TEST_F(IgmpTest, QueriesScheduleReportsAfterTheirMaximumResponseTime) {
  ASSERT_EQ(Join(first_, "239.1.2.3"), EFI_SUCCESS);
  ASSERT_EQ(Join(first_, "239.4.5.6"), EFI_SUCCESS);
  Ticks(10);  // both repeats are out; nothing is pending
  const QUERY_CASE cases[] = {
      {"general, 10 s", 100, "0.0.0.0", 10, {"239.4.5.6", "239.1.2.3", "224.0.0.1"}},
      {"general, half a second", 5, "0.0.0.0", 1, {"239.4.5.6", "239.1.2.3", "224.0.0.1"}},
      {"one group", 30, "239.1.2.3", 3, {"239.1.2.3"}},
      {"the all-systems group", 100, "224.0.0.1", 0, {}},
  };
  for (const QUERY_CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    InjectIgmp(IgmpMessage(0x11, test.MaxRespTime, Ip(test.Group)), AllSystems);
    EXPECT_TRUE(Sent().empty());
    if (test.Seconds > 1) EXPECT_TRUE(Ticks(test.Seconds - 1).empty());
    std::vector<SENT_IGMP> expected;
    for (const char* group : test.Reported) expected.push_back({0x16, Ip(group), Ip(group)});
    EXPECT_EQ(test.Seconds > 0 ? Ticks(1) : std::vector<SENT_IGMP>{}, expected);
    EXPECT_TRUE(Ticks(12).empty());
  }
  // A query with a wrong checksum schedules nothing.
  InjectIgmp(IgmpMessage(0x11, 10, 0, false), AllSystems);
  EXPECT_TRUE(Ticks(2).empty());
}

TEST_F(IgmpTest, AVersionOneQuerySwitchesToVersionOneReportsAndNoLeavesFor400Seconds) {
  ASSERT_EQ(Join(first_, "239.1.2.3"), EFI_SUCCESS);
  Ticks(10);
  InjectIgmp(IgmpMessage(0x11, 0, 0), AllSystems);
  std::vector<SENT_IGMP> reports = Ticks(10);  // a version-1 query means 10 seconds
  EXPECT_EQ(reports, (std::vector<SENT_IGMP>{{0x12, Ip("239.1.2.3"), Ip("239.1.2.3")},
                                             {0x12, AllSystems, AllSystems}}));
  ASSERT_EQ(Join(first_, "239.7.7.7"), EFI_SUCCESS);
  EXPECT_EQ(Sent(), (std::vector<SENT_IGMP>{{0x12, Ip("239.7.7.7"), Ip("239.7.7.7")}}));
  ASSERT_EQ(Leave(first_, "239.7.7.7"), EFI_SUCCESS);
  EXPECT_TRUE(Sent().empty());  // a version-1 querier knows no leaves

  Ticks(400 - 10);
  ASSERT_EQ(Join(first_, "239.8.8.8"), EFI_SUCCESS);
  EXPECT_EQ(Sent(), (std::vector<SENT_IGMP>{{0x16, Ip("239.8.8.8"), Ip("239.8.8.8")}}));
}

TEST_F(IgmpTest, AnotherMembersReportSuppressesOursAndItsLeave) {
  const UINT32 group = Ip("239.1.2.3");
  ASSERT_EQ(Join(first_, "239.1.2.3"), EFI_SUCCESS);
  Sent();
  for (UINT8 type : {UINT8{0x16}, UINT8{0x12}}) {
    InjectIgmp(IgmpMessage(type, 0, group), group, PeerIp);
    EXPECT_TRUE(Ticks(11).empty()) << "report type " << int(type);
    InjectIgmp(IgmpMessage(0x11, 20, group), AllSystems);
  }
  Ticks(2);
  InjectIgmp(IgmpMessage(0x16, 0, group), group, PeerIp);  // nothing pending: changes nothing
  ASSERT_EQ(Leave(first_, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(Sent(), (std::vector<SENT_IGMP>{{0x17, group, AllRouters}}));  // our report was the last

  ASSERT_EQ(Join(first_, "239.1.2.3"), EFI_SUCCESS);
  InjectIgmp(IgmpMessage(0x16, 0, group), group, PeerIp);
  ASSERT_EQ(Leave(first_, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(Sent(), (std::vector<SENT_IGMP>{{0x16, group, group}}));  // the join's report, no leave
}

TEST_F(IgmpTest, GroupsSharingAMacKeepTheFilterUntilTheLastLeaves) {
  ASSERT_EQ(Join(first_, "224.1.1.1"), EFI_SUCCESS);
  ASSERT_EQ(Join(second_, "225.1.1.1"), EFI_SUCCESS);
  EXPECT_EQ(IgmpCountMac(Service(), &Group("224.1.1.1")->GroupMac), 2u);
  ASSERT_EQ(Leave(first_, "224.1.1.1"), EFI_SUCCESS);
  EXPECT_TRUE(FilterTakes(Ip("225.1.1.1")));
  ASSERT_EQ(Leave(second_, "225.1.1.1"), EFI_SUCCESS);
  EXPECT_FALSE(FilterTakes(Ip("225.1.1.1")));
}

TEST_F(IgmpTest, ARefusedLeaveKeepsTheMembershipWholeAndARefusedJoinLeavesNone) {
  ASSERT_EQ(Join(first_, "239.1.2.3"), EFI_SUCCESS);
  Nic().Mnp().FailNext(host::MNP_OPERATION::Groups, EFI_DEVICE_ERROR);
  EXPECT_EQ(Leave(first_, "239.1.2.3"), EFI_DEVICE_ERROR);
  ASSERT_NE(Group("239.1.2.3"), nullptr);
  EXPECT_EQ(Group("239.1.2.3")->RefCnt, 1);
  ASSERT_EQ(Leave(first_, "239.1.2.3"), EFI_SUCCESS);
  EXPECT_EQ(Group("239.1.2.3"), nullptr);
  Sent();

  // The managed network refuses the MAC, the filter or the report's frame.
  for (host::MNP_OPERATION operation :
       {host::MNP_OPERATION::McastIpToMac, host::MNP_OPERATION::Groups, host::MNP_OPERATION::Transmit}) {
    FOOTPRINT before = Footprint();
    Nic().Mnp().FailNext(operation, EFI_DEVICE_ERROR);
    EXPECT_EQ(Join(first_, "239.5.5.5"), EFI_DEVICE_ERROR);
    EXPECT_EQ(Group("239.5.5.5"), nullptr);
    Sent();
    EXPECT_EQ(Footprint(), before);
  }
  // Every resource a join asks for in turn (pool, events, the managed network's requests, the deferred call
  // of its report's completion).
  SweepRefusals([&](REFUSAL& refusal) {
    FOOTPRINT before = Footprint();
    EFI_STATUS status = EFI_SUCCESS;
    bool failed = refusal.During([&] {
          status = Join(first_, "239.6.6.6");
          Flush();
        });
    Recover();
    Sent();
    if (!failed) {
      EXPECT_EQ(status, EFI_SUCCESS);
      return;
    }
    if (status == EFI_SUCCESS) {
      // Refused after the join was whole: its report's frame (a loss the repeat makes up for).
      ASSERT_EQ(Leave(first_, "239.6.6.6"), EFI_SUCCESS);
      Sent();
      EXPECT_EQ(Footprint(), before);
      return;
    }
    EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_DEVICE_ERROR) << status;
    EXPECT_EQ(Group("239.6.6.6"), nullptr);
    EXPECT_EQ(Footprint(), before);
  }, host::RESOURCE_ANY);
}

}  // namespace
}  // namespace velinet_test
