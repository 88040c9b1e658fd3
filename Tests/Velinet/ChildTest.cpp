// The IPv4 child's configuration on the host platform: station addresses, binding to links and route tables,
// reconfiguration, the promiscuous setting, groups, routes and mode data, through the child's own protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Tests/Velinet/ChildFixture.h"
#include "Velinet/Child.h"
#include "Velinet/ChildConfig.h"
#include "Velinet/ChildIo.h"
#include "Velinet/Icmp.h"
#include "Velinet/Igmp.h"
#include "Velinet/Ip4Address.h"

namespace velinet_test {
namespace {

EFI_IPv4_ADDRESS Address(const char* text) {
  EFI_IPv4_ADDRESS address;
  WriteUnaligned32(&address, SwapBytes32(Ip(text)));
  return address;
}

// Whether some route of the table (or its fallback) reaches the destination, and through which gateway.
bool Reaches(ROUTE_TABLE* table, UINT32 destination, UINT32* gateway = nullptr) {
  // The lookup hands back an entry that is held until RouteEntryRelease, so the gateway is copied
  // out before the release. When no route matches, *gateway is left as the caller had it.
  ROUTE_ENTRY* route = RouteFindEntry(table, destination);
  if (route == nullptr) return false;
  if (gateway != nullptr) *gateway = route->Gateway;
  RouteEntryRelease(route);
  return true;
}

// Tests get a child's protocol from NewProtocol and drive it through its function pointers, as a
// driver would. ChildOf leads back to the record behind it where a test must see the link, the
// routes or the state, and Mode and MnpPromiscuous read back what took effect.
class ChildConfigurationTest : public VelinetDatagramTest {
 protected:
  EFI_IP4_PROTOCOL* NewProtocol() {
    EFI_HANDLE handle = CreateChild(Service());
    return &ChildRecord(handle)->Ip4Protocol;
  }

  // Works by the offset of Ip4Protocol inside the record, so it fits just those protocol pointers
  // that are embedded in an IPV4_CHILD that still exists.
  static IPV4_CHILD* ChildOf(EFI_IP4_PROTOCOL* ip4) { return RecordOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(ip4); }

  // Gives a snapshot: after a change to the child or the service the tests call it again instead
  // of reading the old copy.
  static EFI_IP4_MODE_DATA Mode(EFI_IP4_PROTOCOL* ip4) {
    EFI_IP4_MODE_DATA mode = {};
    EXPECT_EQ(ip4->GetModeData(ip4, &mode, nullptr, nullptr), EFI_SUCCESS);
    return mode;
  }

  // Counts whatever links the service holds at the moment, so the tests compare it with a count
  // taken earlier and not with a fixed number.
  UINTN LinkCount() {
    UINTN count = 0;
    LIST_FOR_EACH(entry, &Service()->LinkList) ++count;
    return count;
  }

  // Asks the managed network itself, not the service's MnpConfig record; the two can be compared
  // after a refused change.
  bool MnpPromiscuous() {
    EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
    EXPECT_EQ(Service()->MnpProtocol->GetModeData(Service()->MnpProtocol, &config, nullptr), EFI_SUCCESS);
    return config.EnablePromiscuousReceive;
  }

  // A receive token whose event only records that it was signalled.
  struct PENDING_RECEIVE {
    // PostReceive creates the token's event and the test closes it; the token's Status tells how
    // the receive ended.
    EFI_IP4_COMPLETION_TOKEN Token = {};
    int Signalled = 0;
  };
  static VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) { ++static_cast<PENDING_RECEIVE*>(context)->Signalled; }
  // Both the event and the child are given pointers into *pending, so the record must stay where
  // it is until the token has been completed. The ASSERTs end just this helper, not the test that
  // calls it.
  void PostReceive(EFI_IP4_PROTOCOL* ip4, PENDING_RECEIVE* pending) {
    ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, pending, &pending->Token.Event),
              EFI_SUCCESS);
    ASSERT_EQ(ip4->Receive(ip4, &pending->Token), EFI_SUCCESS);
  }
};

TEST(StationAddressValidTest, AcceptsOnlyUnicastHostsUnderContiguousMasks) {
  struct CASE {
    const char* Address;
    const char* Mask;
    bool Valid;
  } cases[] = {
      {"10.0.0.1", "255.0.0.0", true},         {"10.0.0.0", "255.0.0.0", false},
      {"10.255.255.255", "255.0.0.0", false},  {"0.0.0.0", "0.0.0.0", true},
      {"1.2.3.4", "0.0.0.0", false},           {"224.0.0.1", "255.255.255.0", false},
      {"10.0.0.1", "255.0.255.0", false},      {"192.168.1.255", "255.255.254.0", false},
      {"192.168.1.254", "255.255.254.0", true}, {"240.0.0.1", "255.0.0.0", false},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(StationAddressValid(Ip(c.Address), Ip(c.Mask)), c.Valid) << c.Address << " / " << c.Mask;
  }
}

// Follows one child through its whole life: configured with nothing to map to, given an address by
// the service without another Configure, then reset. The receive posted in the first stage stays
// pending until the reset.
TEST_F(ChildConfigurationTest, DefaultAddressChildIsConfiguredWithoutMappingUntilTheServiceHasAnAddress) {
  EFI_IP4_PROTOCOL* ip4 = NewProtocol();
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  // EFI_NO_MAPPING is not a refusal here: the configuration has been taken, which the mode data
  // shows as started but not yet configured.
  EXPECT_EQ(ip4->Configure(ip4, &config), EFI_NO_MAPPING);
  EFI_IP4_MODE_DATA mode = Mode(ip4);
  EXPECT_TRUE(mode.IsStarted);
  EXPECT_FALSE(mode.IsConfigured);
  EXPECT_EQ(mode.IcmpTypeCount, 23u);
  EXPECT_EQ(mode.MaxPacketSize, Service()->MaxIpPacketSize);
  // Operations that need an address wait for one; a receive may be posted.
  EFI_IPv4_ADDRESS group = Address("239.1.1.1");
  // The group itself is fine, since the group test joins the same address once the service has a
  // station; the missing address is what is refused.
  EXPECT_EQ(ip4->Groups(ip4, TRUE, &group), EFI_NO_MAPPING);
  EFI_IPv4_ADDRESS subnet = Address("172.16.0.0"), mask = Address("255.255.0.0"), gateway = Address("0.0.0.0");
  EXPECT_EQ(ip4->Routes(ip4, FALSE, &subnet, &mask, &gateway), EFI_NO_MAPPING);
  PENDING_RECEIVE pending;
  PostReceive(ip4, &pending);
  // The same configuration again still waits for the address, and cancels nothing.
  EXPECT_EQ(ip4->Configure(ip4, &config), EFI_NO_MAPPING);
  // A count of zero shows that the repeated Configure left the token alone. Compare the
  // reconfiguration test, where a child with an address has its token aborted.
  EXPECT_EQ(pending.Signalled, 0);
  // The managed network's data come with the mode data, also without the child's.
  EFI_MANAGED_NETWORK_CONFIG_DATA mnpConfig = {};
  EFI_SIMPLE_NETWORK_MODE snpMode = {};
  EXPECT_EQ(ip4->GetModeData(ip4, nullptr, &mnpConfig, &snpMode), EFI_SUCCESS);
  // 0x0800 is the EtherType of IPv4, so the data come from the managed network as the service
  // configured it.
  EXPECT_EQ(mnpConfig.ProtocolTypeFilter, 0x0800);
  EXPECT_EQ(std::memcmp(&snpMode.CurrentAddress, NicMac.data(), NicMac.size()), 0);

  // The address is put on the primary link behind the child's back. That the next mode data
  // reports the child as configured shows it follows the service's state, with no call on the
  // child in between.
  ASSERT_EQ(SetStationAddress(Service(), Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  mode = Mode(ip4);
  EXPECT_TRUE(mode.IsConfigured);
  // The address in force, not the zeros the child was configured with.
  EXPECT_EQ(HostOrderOf(mode.ConfigData.StationAddress), Ip("10.0.0.1"));
  EXPECT_EQ(HostOrderOf(mode.ConfigData.SubnetMask), Ip("255.255.255.0"));
  ASSERT_EQ(mode.RouteCount, 1u);
  EXPECT_EQ(HostOrderOf(mode.RouteTable[0].SubnetAddress), Ip("10.0.0.0"));

  // A null configuration resets the child. It ends the pending receive with EFI_ABORTED and
  // signals its event exactly once.
  EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(pending.Signalled, 1);
  EXPECT_EQ(pending.Token.Status, EFI_ABORTED);
  mode = Mode(ip4);
  EXPECT_FALSE(mode.IsStarted);
  // The copy of the last configuration is kept.
  EXPECT_EQ(mode.ConfigData.DefaultProtocol, 17);
  BootServices()->CloseEvent(pending.Token.Event);
}

// Links are matched by address and mask together: the first two children agree in both and share,
// while the third has the same address under a wider mask and gets a link of its own.
TEST_F(ChildConfigurationTest, ChildrenOfOneAddressAndMaskShareALink) {
  EFI_IP4_CONFIG_DATA shared = ChildConfigAt(17, Ip("192.168.0.5"), Ip("255.255.255.0"));
  EFI_IP4_CONFIG_DATA wider = ChildConfigAt(17, Ip("192.168.0.5"), Ip("255.255.0.0"));
  EFI_IP4_PROTOCOL* first = NewProtocol();
  EFI_IP4_PROTOCOL* second = NewProtocol();
  EFI_IP4_PROTOCOL* third = NewProtocol();
  // Taken after the children exist, so that the differences below come from Configure alone.
  UINTN before = LinkCount();
  ASSERT_EQ(first->Configure(first, &shared), EFI_SUCCESS);
  ASSERT_EQ(second->Configure(second, &shared), EFI_SUCCESS);
  EXPECT_EQ(ChildOf(first)->BoundLink, ChildOf(second)->BoundLink);
  EXPECT_EQ(LinkCount(), before + 1);
  ASSERT_EQ(third->Configure(third, &wider), EFI_SUCCESS);
  EXPECT_NE(ChildOf(third)->BoundLink, ChildOf(first)->BoundLink);
  EXPECT_EQ(LinkCount(), before + 2);
  // Each child's own network is directly attached in its own table.
  EFI_IP4_MODE_DATA mode = Mode(third);
  ASSERT_EQ(mode.RouteCount, 1u);
  EXPECT_EQ(HostOrderOf(mode.RouteTable[0].SubnetMask), Ip("255.255.0.0"));
  EXPECT_EQ(first->Configure(first, nullptr), EFI_SUCCESS);
  EXPECT_EQ(second->Configure(second, nullptr), EFI_SUCCESS);
  // With both sharers reset their link is gone, and what remains above the starting count is the
  // third child's link: before + 2 becomes before + 1.
  EXPECT_EQ(LinkCount(), before + 1);
}

// Distinguishes what a configured child may change in place from what needs a reset first. Another
// protocol on the same address is accepted at the cost of the pending tokens; another station
// address, or a switch to the default address, is answered with EFI_ALREADY_STARTED.
TEST_F(ChildConfigurationTest, ReconfiguringKeepsTheAddressesAndAbortsPendingTokens) {
  EFI_IP4_PROTOCOL* ip4 = NewProtocol();
  EFI_IP4_CONFIG_DATA config = ChildConfigAt(17, Ip("10.1.0.2"), Ip("255.255.0.0"));
  EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);  // an unconfigured child resets without complaint
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  PENDING_RECEIVE pending;
  PostReceive(ip4, &pending);

  // Address and mask stay the same, so the call goes through, but the receive posted under the old
  // settings is aborted and does not carry over.
  config.DefaultProtocol = 6;
  EXPECT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  EXPECT_EQ(pending.Token.Status, EFI_ABORTED);
  EXPECT_EQ(pending.Signalled, 1);
  EXPECT_EQ(Mode(ip4).ConfigData.DefaultProtocol, 6);

  EFI_IP4_CONFIG_DATA moved = ChildConfigAt(17, Ip("10.1.0.3"), Ip("255.255.0.0"));
  EXPECT_EQ(ip4->Configure(ip4, &moved), EFI_ALREADY_STARTED);
  EFI_IP4_CONFIG_DATA byDefault = ChildConfig(17);
  EXPECT_EQ(ip4->Configure(ip4, &byDefault), EFI_ALREADY_STARTED);
  EFI_IP4_CONFIG_DATA invalid = ChildConfigAt(17, Ip("10.1.255.255"), Ip("255.255.0.0"));
  EXPECT_EQ(ip4->Configure(ip4, &invalid), EFI_INVALID_PARAMETER);
  BootServices()->CloseEvent(pending.Token.Event);
}

// Checks the setting at the managed network after a refused change, a repeated one, a reset and a
// destroy. The first ASSERT_FALSE sets the baseline: without it the later checks could pass on a
// setting that was already on.
TEST_F(ChildConfigurationTest, PromiscuousReceptionFollowsTheChildThatAsksForIt) {
  EFI_IP4_PROTOCOL* ip4 = NewProtocol();
  EFI_IP4_CONFIG_DATA config = ChildConfigAt(17, Ip("10.2.0.2"), Ip("255.255.255.0"));
  config.AcceptPromiscuous = TRUE;
  ASSERT_FALSE(MnpPromiscuous());
  // A managed network that refuses the change keeps the old setting, and the configuration stands.
  Nic().Mnp().FailNext(host::MNP_OPERATION::Configure, EFI_DEVICE_ERROR);
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  EXPECT_FALSE(MnpPromiscuous());
  // The service's own record must agree with what the managed network really has. If it said TRUE
  // after the refusal, the two would differ while the change was still outstanding.
  EXPECT_FALSE(Service()->MnpConfig.EnablePromiscuousReceive);
  // The next configuration tries again.
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  EXPECT_TRUE(ChildOf(ip4)->BoundLink->Promiscuous);
  EXPECT_TRUE(MnpPromiscuous());
  ASSERT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(MnpPromiscuous());
  // A child destroyed while it asks for it takes it away too.
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  ASSERT_TRUE(MnpPromiscuous());
  EFI_SERVICE_BINDING_PROTOCOL* binding = &Service()->ServiceBindingProtocol;
  // Destroyed without a reset before it, so the destroy path itself has to take the setting back.
  ASSERT_EQ(binding->DestroyChild(binding, ChildOf(ip4)->ChildHandle), EFI_SUCCESS);
  EXPECT_FALSE(MnpPromiscuous());
}

// Walks the join and leave rules in an order that matters: a join before Configure, bad arguments,
// a duplicate, a leave of a group that was not joined, then a single leave and the leave of all.
TEST_F(ChildConfigurationTest, GroupsAreJoinedOnceAndLeftOneByOneOrAllAtOnce) {
  ASSERT_EQ(SetStationAddress(Service(), Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  EFI_IP4_PROTOCOL* ip4 = NewProtocol();
  EFI_IPv4_ADDRESS first = Address("239.1.1.1");
  EFI_IPv4_ADDRESS second = Address("239.3.3.3");
  EFI_IPv4_ADDRESS never = Address("239.2.2.2");
  EFI_IPv4_ADDRESS unicast = Address("10.0.0.1");
  EXPECT_EQ(ip4->Groups(ip4, TRUE, &first), EFI_NOT_STARTED);
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);

  // A null address is an error when joining, but on a leave, further down, it means all groups at
  // once.
  EXPECT_EQ(ip4->Groups(ip4, TRUE, nullptr), EFI_INVALID_PARAMETER);
  // The child's own station address is a unicast address and cannot be joined as a group.
  EXPECT_EQ(ip4->Groups(ip4, TRUE, &unicast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ip4->Groups(ip4, TRUE, &first), EFI_SUCCESS);
  EXPECT_EQ(ip4->Groups(ip4, TRUE, &first), EFI_ALREADY_STARTED);
  EXPECT_EQ(ip4->Groups(ip4, TRUE, &second), EFI_SUCCESS);
  EXPECT_EQ(ip4->Groups(ip4, FALSE, &never), EFI_NOT_FOUND);
  EFI_IP4_MODE_DATA mode = Mode(ip4);
  ASSERT_EQ(mode.GroupCount, 2u);
  EXPECT_EQ(HostOrderOf(mode.GroupTable[0]), Ip("239.1.1.1"));
  EXPECT_EQ(HostOrderOf(mode.GroupTable[1]), Ip("239.3.3.3"));

  EXPECT_EQ(ip4->Groups(ip4, FALSE, &first), EFI_SUCCESS);
  mode = Mode(ip4);
  ASSERT_EQ(mode.GroupCount, 1u);
  EXPECT_EQ(HostOrderOf(mode.GroupTable[0]), Ip("239.3.3.3"));
  EXPECT_EQ(ip4->Groups(ip4, FALSE, nullptr), EFI_SUCCESS);
  // The last leave must drop the array along with the count, so that no empty table stays behind.
  EXPECT_EQ(ChildOf(ip4)->JoinedGroups, nullptr);
  EXPECT_EQ(ChildOf(ip4)->JoinedGroupCount, 0u);
}

TEST_F(ChildConfigurationTest, RoutesAreCheckedAndKeptInTheChildsOwnTable) {
  ASSERT_EQ(SetStationAddress(Service(), Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  EFI_IP4_PROTOCOL* ip4 = NewProtocol();
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  struct CASE {
    BOOLEAN Delete;
    const char* Subnet;
    const char* Mask;
    const char* Gateway;
    EFI_STATUS Expected;
  } cases[] = {
      {FALSE, "172.16.0.0", "255.255.0.0", "10.9.0.1", EFI_INVALID_PARAMETER},   // gateway off the subnet
      {FALSE, "172.16.0.0", "255.0.255.0", "10.0.0.254", EFI_INVALID_PARAMETER},  // mask not contiguous
      {FALSE, "172.16.0.0", "255.255.0.0", "10.0.0.255", EFI_INVALID_PARAMETER},  // the link's broadcast
      {TRUE, "172.16.0.0", "255.255.0.0", "10.0.0.254", EFI_NOT_FOUND},
      {FALSE, "172.16.0.0", "255.255.0.0", "10.0.0.254", EFI_SUCCESS},
      {FALSE, "172.16.0.0", "255.255.0.0", "10.0.0.254", EFI_ACCESS_DENIED},
  };
  // The cases run on one child and build on each other. The delete comes before the add and so
  // finds nothing; the last case repeats the successful add and is refused as a duplicate.
  // Reordering them changes the expected results.
  for (const CASE& c : cases) {
    EFI_IPv4_ADDRESS subnet = Address(c.Subnet), mask = Address(c.Mask), gateway = Address(c.Gateway);
    EXPECT_EQ(ip4->Routes(ip4, c.Delete, &subnet, &mask, &gateway), c.Expected)
        << (c.Delete ? "delete " : "add ") << c.Subnet << "/" << c.Mask << " via " << c.Gateway;
  }
  // The mode data shows the child's route beside the service's connected route.
  EFI_IP4_MODE_DATA mode = Mode(ip4);
  ASSERT_EQ(mode.RouteCount, 2u);
  bool shown = false;
  // Searches for the gateway instead of indexing, so the check does not depend on the order in
  // which the two tables are exported.
  for (UINT32 i = 0; i < mode.RouteCount; ++i) {
    shown = shown || HostOrderOf(mode.RouteTable[i].GatewayAddress) == Ip("10.0.0.254");
  }
  EXPECT_TRUE(shown);
  EXPECT_FALSE(Reaches(Service()->PrimaryRouteTable, Ip("172.16.1.1"))) << "the service's table is never changed";
}

// A reset has to run to its end even when one step fails: the error is returned, yet the state,
// the routes and the link reference must be gone. The second Configure would expose a leftover as
// an extra reference or membership.
TEST_F(ChildConfigurationTest, AResetWhoseGroupLeaveFailsStillLeavesTheChildUnbound) {
  ASSERT_EQ(SetStationAddress(Service(), Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  EFI_IP4_PROTOCOL* ip4 = NewProtocol();
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  EFI_IPv4_ADDRESS earlier = Address("239.4.4.4");
  ASSERT_EQ(ip4->Groups(ip4, TRUE, &earlier), EFI_SUCCESS);
  EFI_IPv4_ADDRESS group = Address("239.1.1.1");
  ASSERT_EQ(ip4->Groups(ip4, TRUE, &group), EFI_SUCCESS);
  // Counted while the child is bound, so its reference is included. After the reset one fewer is
  // expected, and after the new Configure this same number again.
  INTN linkReferences = Service()->PrimaryLink->RefCnt;

  // The last group's leave is refused; the groups joined before it are left all the same.
  Nic().Mnp().FailNext(host::MNP_OPERATION::Groups, EFI_DEVICE_ERROR);
  EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_DEVICE_ERROR);
  // Asks the service's group list rather than the child, since a group lost from the child's table
  // could still be held there.
  EXPECT_EQ(IgmpFindGroup(Service(), Ip("239.4.4.4")), nullptr);
  IPV4_CHILD* child = ChildOf(ip4);
  EXPECT_EQ(child->ChildState, CHILD_UNCONFIGURED);
  EXPECT_EQ(child->BoundLink, nullptr);
  EXPECT_EQ(child->ChildRoutes, nullptr);
  EXPECT_EQ(Service()->PrimaryLink->RefCnt, linkReferences - 1);

  // Configured again, the child holds exactly one membership and one reference.
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  EXPECT_EQ(Service()->PrimaryLink->RefCnt, linkReferences);
  UINTN memberships = 0;
  LIST_FOR_EACH(entry, &Service()->PrimaryLink->IpInstances) ++memberships;
  EXPECT_EQ(memberships, 1u);
}

// The counterpart of the failed reset for DestroyChild. The status tells of the refused leave, but
// the caller has no child left to try again with, so the child and its link must be gone
// regardless.
TEST_F(ChildConfigurationTest, ADestroyWhoseGroupLeaveFailsStillEndsTheChildAndItsLink) {
  EFI_HANDLE handle = CreateChild(Service());
  EFI_IP4_PROTOCOL* ip4 = &ChildRecord(handle)->Ip4Protocol;
  // Its own address: the link is the child's alone and goes with the failed destroy's clean.
  EFI_IP4_CONFIG_DATA config = ChildConfigAt(17, Ip("10.8.0.2"), Ip("255.255.0.0"));
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  EFI_IPv4_ADDRESS group = Address("239.1.1.1");
  ASSERT_EQ(ip4->Groups(ip4, TRUE, &group), EFI_SUCCESS);
  // Both counts include this child and its link, so one fewer of each is expected once it is gone.
  UINTN links = LinkCount();
  UINTN children = Service()->ChildCount;

  // The refusal is reported, but the handle went with its only protocol: the child cannot stay behind it.
  Nic().Mnp().FailNext(host::MNP_OPERATION::Groups, EFI_DEVICE_ERROR);
  EFI_SERVICE_BINDING_PROTOCOL* binding = &Service()->ServiceBindingProtocol;
  EXPECT_EQ(binding->DestroyChild(binding, handle), EFI_DEVICE_ERROR);
  // The null record shows that the handle no longer carries the IP4 protocol. From here on ip4
  // points into a record that has ended and must not be used.
  EXPECT_EQ(ChildRecord(handle), nullptr);
  EXPECT_EQ(Service()->ChildCount, children - 1);
  EXPECT_EQ(LinkCount(), links - 1);
}

TEST_F(ChildConfigurationTest, EveryRefusalInConfigureLeavesNothingBoundOrAWorkingChild) {
  for (bool byDefault : {true, false}) {
    SCOPED_TRACE(byDefault ? "default address" : "own address");
    // Another child's reconfiguration event must survive this child's failures.
    EFI_IP4_PROTOCOL* other = NewProtocol();
    EFI_IP4_CONFIG_DATA otherConfig = ChildConfig(6);
    ASSERT_EQ(other->Configure(other, &otherConfig), EFI_NO_MAPPING);
    EFI_EVENT reconfigure = Service()->ReconfigureEvent;
    ASSERT_NE(reconfigure, nullptr);

    EFI_IP4_PROTOCOL* ip4 = NewProtocol();
    EFI_IP4_CONFIG_DATA config = byDefault ? ChildConfig(17) : ChildConfigAt(17, Ip("10.7.0.2"), Ip("255.255.0.0"));
    SweepRefusals([&](REFUSAL& refusal) {
      FOOTPRINT before = Footprint();
      EFI_STATUS status = EFI_SUCCESS;
      bool failed = refusal.During([&] { status = ip4->Configure(ip4, &config); });
      EXPECT_EQ(Service()->ReconfigureEvent, reconfigure);
      if (!failed) {
        EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_NO_MAPPING);
        EXPECT_GT(refusal.N, 1u) << "the configuration allocates";
        return;
      }
      if (status == EFI_SUCCESS || status == EFI_NO_MAPPING) {
        // A configuration that succeeded despite the failure must be whole: its own network reachable.
        EXPECT_NE(ChildOf(ip4)->BoundLink, nullptr);
        if (!byDefault) EXPECT_TRUE(Reaches(ChildOf(ip4)->ChildRoutes, Ip("10.7.1.1")));
        ASSERT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
        return;
      }
      EXPECT_EQ(ChildOf(ip4)->ChildState, CHILD_UNCONFIGURED);
      EXPECT_EQ(Footprint(), before);
    }, host::RESOURCE_ANY);
    ASSERT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
    ASSERT_EQ(other->Configure(other, nullptr), EFI_SUCCESS);
  }
}

TEST_F(ChildConfigurationTest, EveryRefusalInGroupsAndRoutesIsReturnedAndLosesNothing) {
  ASSERT_EQ(SetStationAddress(Service(), Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  EFI_IP4_PROTOCOL* ip4 = NewProtocol();
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  IPV4_CHILD* child = ChildOf(ip4);
  EFI_IPv4_ADDRESS group = Address("239.5.5.5");
  EFI_IPv4_ADDRESS subnet = Address("172.16.0.0"), mask = Address("255.255.0.0"), gateway = Address("10.0.0.254");
  struct CASE {
    const char* What;
    std::function<EFI_STATUS()> Run;   // the operation swept
    std::function<bool()> Done;        // whether it took effect
    std::function<void()> Undo;        // puts things back after it did
  } cases[] = {
      {"join", [&] { return ip4->Groups(ip4, TRUE, &group); },
       [&] { return child->JoinedGroupCount == 1 && IgmpFindGroup(Service(), Ip("239.5.5.5")) != nullptr; },
       [&] { ASSERT_EQ(ip4->Groups(ip4, FALSE, &group), EFI_SUCCESS); }},
      {"route", [&] { return ip4->Routes(ip4, FALSE, &subnet, &mask, &gateway); },
       [&] { return Reaches(child->ChildRoutes, Ip("172.16.1.1")); },
       [&] { ASSERT_EQ(ip4->Routes(ip4, TRUE, &subnet, &mask, &gateway), EFI_SUCCESS); }},
  };
  for (const CASE& c : cases) {
    SweepRefusals([&](REFUSAL& refusal) {
      Poll(5);
      FOOTPRINT before = Footprint();
      EFI_STATUS status = EFI_SUCCESS;
      bool failed = refusal.During([&] { status = c.Run(); });
      if (!EFI_ERROR(status)) {
        EXPECT_TRUE(c.Done()) << c.What;
        c.Undo();
        if (!failed) EXPECT_GT(refusal.N, 1u) << c.What << " refuses nothing";
        return;
      }
      EXPECT_TRUE(failed) << c.What;
      EXPECT_FALSE(c.Done()) << c.What;
      Poll(5);
      EXPECT_EQ(Footprint(), before) << c.What;
    }, host::RESOURCE_ANY);
  }
  // The leave, swept the same way: a refused one keeps the group joined for a retry.
  SweepRefusals([&](REFUSAL& refusal) {
    ASSERT_EQ(ip4->Groups(ip4, TRUE, &group), EFI_SUCCESS);
    EFI_STATUS status = EFI_SUCCESS;
    bool failed = refusal.During([&] { status = ip4->Groups(ip4, FALSE, &group); });
    if (EFI_ERROR(status)) {
      EXPECT_EQ(child->JoinedGroupCount, 1u);
      ASSERT_EQ(ip4->Groups(ip4, FALSE, &group), EFI_SUCCESS);
    }
    EXPECT_EQ(IgmpFindGroup(Service(), Ip("239.5.5.5")), nullptr);
  }, host::RESOURCE_ANY);
  ASSERT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
}

// An ARP child can go once nobody holds its protocol open any more. One child is configured before
// the link has an ARP child and one after, so both ways of coming to such an open are covered when
// the address changes.
TEST_F(ChildConfigurationTest, AnAddressChangeMovesTheChildrensArpOpensSoTheOldArpChildGoes) {
  EFI_IP4_PROTOCOL* early = NewProtocol();
  EFI_IP4_PROTOCOL* late = NewProtocol();
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  ASSERT_EQ(early->Configure(early, &config), EFI_NO_MAPPING);  // bound while the link has no ARP child
  ASSERT_EQ(SetStationAddress(Service(), Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  ASSERT_EQ(late->Configure(late, &config), EFI_SUCCESS);
  // Kept in a local, because the link's ArpChild refers to another handle after the next address
  // change.
  EFI_HANDLE first = Service()->PrimaryLink->ArpChild;
  ASSERT_EQ(SetStationAddress(Service(), Ip("10.0.1.7"), Ip("255.255.255.0")), EFI_SUCCESS);
  // A null interface means that the ARP protocol is gone from the old handle, and the old ARP
  // child with it.
  EXPECT_EQ(Host().Protocols().Interface(first, gEfiArpProtocolGuid), nullptr)
      << "the ARP child of the old address stays, answering for it";
  // The resets close what moved: the next change finds the ARP child of 10.0.1.7 free to go.
  ASSERT_EQ(early->Configure(early, nullptr), EFI_SUCCESS);
  ASSERT_EQ(late->Configure(late, nullptr), EFI_SUCCESS);
  // Belongs to 10.0.1.7. Had the resets left an open behind, this child would survive the change
  // to 10.0.2.9.
  EFI_HANDLE second = Service()->PrimaryLink->ArpChild;
  ASSERT_EQ(SetStationAddress(Service(), Ip("10.0.2.9"), Ip("255.255.255.0")), EFI_SUCCESS);
  EXPECT_EQ(Host().Protocols().Interface(second, gEfiArpProtocolGuid), nullptr);
}

}  // namespace
}  // namespace velinet_test
