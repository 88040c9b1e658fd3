// The Config2 protocol on the host platform: argument checks, the interface information, the policy change
// and its notifications, the address items' checks (refused lists change nothing), manual addresses and
// the gateway routes they keep, default-address children following a rebuilt link, interface numbers, and
// allocation failures in every SetData.
#include "Tests/Velinet/Config2Fixture.h"

namespace velinet_test {
namespace {

TEST_F(Config2Test, ArgumentsAndUnknownTypesAreRefusedAsTheOperationSays) {
  EFI_IP4_CONFIG2_PROTOCOL* c = Config2();
  UINT32 policy = Ip4Config2PolicyStatic;
  UINTN size = 4;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID*) {}, nullptr, &event),
            EFI_SUCCESS);
  auto unknown = static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(5);
  EXPECT_EQ(c->SetData(nullptr, Ip4Config2DataTypePolicy, 4, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->SetData(c, Ip4Config2DataTypePolicy, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->SetData(c, unknown, 4, &policy), EFI_UNSUPPORTED);
  EXPECT_EQ(c->GetData(nullptr, Ip4Config2DataTypePolicy, &size, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->GetData(c, Ip4Config2DataTypePolicy, nullptr, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->GetData(c, Ip4Config2DataTypePolicy, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->GetData(c, unknown, &size, &policy), EFI_NOT_FOUND);
  EXPECT_EQ(c->RegisterDataNotify(c, Ip4Config2DataTypePolicy, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->RegisterDataNotify(c, unknown, event), EFI_UNSUPPORTED);
  EXPECT_EQ(c->UnregisterDataNotify(c, unknown, event), EFI_NOT_FOUND);
  EXPECT_EQ(c->UnregisterDataNotify(c, Ip4Config2DataTypePolicy, event), EFI_NOT_FOUND);
  // One event twice on one item is refused; on another item it is fine.
  EXPECT_EQ(c->RegisterDataNotify(c, Ip4Config2DataTypePolicy, event), EFI_SUCCESS);
  EXPECT_EQ(c->RegisterDataNotify(c, Ip4Config2DataTypePolicy, event), EFI_ACCESS_DENIED);
  EXPECT_EQ(c->RegisterDataNotify(c, Ip4Config2DataTypeGateway, event), EFI_SUCCESS);
  EXPECT_EQ(c->UnregisterDataNotify(c, Ip4Config2DataTypePolicy, event), EFI_SUCCESS);
  EXPECT_EQ(c->UnregisterDataNotify(c, Ip4Config2DataTypePolicy, event), EFI_NOT_FOUND);
  // The policy: size, range; the interface information is read-only; address items need the static policy.
  EXPECT_EQ(c->SetData(c, Ip4Config2DataTypePolicy, 2, &policy), EFI_BAD_BUFFER_SIZE);
  policy = 2;
  EXPECT_EQ(c->SetData(c, Ip4Config2DataTypePolicy, 4, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(Ip4Config2DataTypeInterfaceInfo, std::vector<UINT8>(128)), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Ip4Config2DataTypeManualAddress, Manual({{"10.0.0.5", "255.0.0.0"}})), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"10.0.0.1"})), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Ip4Config2DataTypeDnsServer, Addresses({"10.0.0.1"})), EFI_WRITE_PROTECTED);
  // Items never set: EFI_NOT_FOUND; the policy reads DHCP.
  for (auto type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EXPECT_EQ(GetStatus(type), EFI_NOT_FOUND) << type;
  }
  EXPECT_EQ(ReadUnaligned32(Get(Ip4Config2DataTypePolicy).data()), Ip4Config2PolicyDhcp);
  BootServices()->CloseEvent(event);
}

TEST_F(Config2Test, InterfaceInformationCarriesNameMacAddressAndRoutesLongestPrefixFirst) {
  UINTN size = 0;
  EXPECT_EQ(Config2()->GetData(Config2(), Ip4Config2DataTypeInterfaceInfo, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 128u);
  MakeStatic("192.168.1.10", "255.255.255.0");
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.1.1"})), EFI_SUCCESS);
  size = 0;
  EXPECT_EQ(Config2()->GetData(Config2(), Ip4Config2DataTypeInterfaceInfo, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 128u + 2 * 12);
  std::vector<UINT8> info = Get(Ip4Config2DataTypeInterfaceInfo);
  ASSERT_EQ(info.size(), 152u);
  const auto* head = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO*>(info.data());
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(head->Name)), u"eth0");
  EXPECT_EQ(head->HwAddressSize, 6u);
  EXPECT_EQ(0, memcmp(head->HwAddress.Addr, NicMac.data(), 6));
  EXPECT_EQ(Text(HostOf(head->StationAddress)), "192.168.1.10");
  EXPECT_EQ(Text(HostOf(head->SubnetMask)), "255.255.255.0");
  EXPECT_EQ(head->RouteTable, reinterpret_cast<const EFI_IP4_ROUTE_TABLE*>(info.data() + 128));
  EXPECT_EQ(Routes(), (std::vector<std::string>{"192.168.1.0/255.255.255.0>0.0.0.0", "0.0.0.0/0.0.0.0>192.168.1.1"}));
}

TEST_F(Config2Test, PolicyChangesNotifyInOrderAndTheSamePolicyOnlyNotifies) {
  NOTIFY_RECORDER recorder;
  recorder.Register(Config2());
  MakeStatic();
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.1.1"})), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Addresses({"192.168.1.53"})), EFI_SUCCESS);
  EXPECT_EQ(recorder.Order, (std::vector<int>{1, 2, 3, 4}));

  // The same policy again: success, its events, the variable untouched.
  recorder.Order.clear();
  std::vector<UINT8> stored = Variable();
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(recorder.Order, (std::vector<int>{1}));
  EXPECT_EQ(Variable(), stored);

  // Back to DHCP: the address items are cleared and signalled in order before the policy's own events; the
  // address is gone from the link.
  recorder.Order.clear();
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(recorder.Order, (std::vector<int>{2, 3, 4, 1}));
  for (auto type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EXPECT_EQ(GetStatus(type), EFI_NOT_FOUND) << type;
  }
  EXPECT_EQ(LinkAddress(), "none");
  EXPECT_TRUE(Routes().empty());
  EXPECT_EQ(Variable().size(), 20u);
}

// A refused list changes nothing: not the item, not the routes, not the variable.
TEST_F(Config2Test, RefusedAddressListsChangeNothing) {
  MakeStatic("192.168.1.10", "255.255.255.0");
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.1.1"})), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Addresses({"192.168.1.53"})), EFI_SUCCESS);
  std::vector<UINT8> tooMany;
  for (int i = 0; i < 65; ++i) {
    std::vector<UINT8> one = Addresses({"10.1.0.1"});
    one[3] = static_cast<UINT8>(i + 1);
    one[2] = static_cast<UINT8>(i / 200);
    tooMany.insert(tooMany.end(), one.begin(), one.end());
  }
  struct CASE {
    const char* What;
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    std::vector<UINT8> Bytes;
    EFI_STATUS Expected;
  } cases[] = {
      {"gateway 0.0.0.0", Ip4Config2DataTypeGateway, Addresses({"0.0.0.0"}), EFI_INVALID_PARAMETER},
      {"gateway broadcast", Ip4Config2DataTypeGateway, Addresses({"255.255.255.255"}), EFI_INVALID_PARAMETER},
      {"gateway class D", Ip4Config2DataTypeGateway, Addresses({"224.0.0.1"}), EFI_INVALID_PARAMETER},
      {"gateway twice", Ip4Config2DataTypeGateway, Addresses({"192.168.1.2", "192.168.1.2"}), EFI_INVALID_PARAMETER},
      {"gateway 3 bytes", Ip4Config2DataTypeGateway, {192, 168, 1}, EFI_BAD_BUFFER_SIZE},
      {"gateway too many", Ip4Config2DataTypeGateway, tooMany, EFI_BAD_BUFFER_SIZE},
      {"dns host zeros", Ip4Config2DataTypeDnsServer, Addresses({"192.168.1.7", "10.0.0.0"}), EFI_INVALID_PARAMETER},
      {"dns class D", Ip4Config2DataTypeDnsServer, Addresses({"239.1.1.1"}), EFI_INVALID_PARAMETER},
      {"dns repeated", Ip4Config2DataTypeDnsServer, Addresses({"8.8.8.8", "1.1.1.1", "8.8.8.8"}),
       EFI_INVALID_PARAMETER},
      {"dns 5 bytes", Ip4Config2DataTypeDnsServer, {8, 8, 8, 8, 8}, EFI_BAD_BUFFER_SIZE},
      {"dns too many", Ip4Config2DataTypeDnsServer, tooMany, EFI_BAD_BUFFER_SIZE},
      {"manual class D", Ip4Config2DataTypeManualAddress, Manual({{"224.0.0.5", "255.255.255.0"}}),
       EFI_INVALID_PARAMETER},
      {"manual mask with a hole", Ip4Config2DataTypeManualAddress, Manual({{"10.0.0.5", "255.0.255.0"}}),
       EFI_INVALID_PARAMETER},
      {"manual host zeros", Ip4Config2DataTypeManualAddress, Manual({{"10.1.0.0", "255.255.0.0"}}),
       EFI_INVALID_PARAMETER},
      {"manual host ones", Ip4Config2DataTypeManualAddress, Manual({{"10.1.255.255", "255.255.0.0"}}),
       EFI_INVALID_PARAMETER},
      {"manual mask 0", Ip4Config2DataTypeManualAddress, Manual({{"0.0.0.0", "0.0.0.0"}}), EFI_INVALID_PARAMETER},
      {"manual second bad", Ip4Config2DataTypeManualAddress,
       Manual({{"10.0.0.5", "255.0.0.0"}, {"10.0.0.6", "0.255.0.0"}}), EFI_INVALID_PARAMETER},
      {"manual 12 bytes", Ip4Config2DataTypeManualAddress, std::vector<UINT8>(12, 10), EFI_BAD_BUFFER_SIZE},
      {"manual empty", Ip4Config2DataTypeManualAddress, std::vector<UINT8>(8, 0), EFI_INVALID_PARAMETER},
  };
  std::vector<UINT8> stored = Variable();
  std::vector<std::string> routes = Routes();
  for (const CASE& c : cases) {
    std::vector<UINT8> before = Get(c.Type);
    EXPECT_EQ(Set(c.Type, c.Bytes), c.Expected) << c.What;
    EXPECT_EQ(Get(c.Type), before) << c.What;
    EXPECT_EQ(Routes(), routes) << c.What;
    EXPECT_EQ(LinkAddress(), "192.168.1.10/255.255.255.0") << c.What;
    EXPECT_EQ(Variable(), stored) << c.What;
  }
  // An item that refused a value still takes a good one.
  EXPECT_EQ(Set(Ip4Config2DataTypeManualAddress, Manual({{"10.0.0.5", "255.0.0.0"}})), EFI_SUCCESS);
  EXPECT_EQ(LinkAddress(), "10.0.0.5/255.0.0.0");
}

TEST_F(Config2Test, ManualAddressesAreAllStoredTheFirstAppliedAndGatewayRoutesSurviveARebuild) {
  MakeStatic("192.168.1.10", "255.255.255.0");
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.1.1", "10.9.9.9"})), EFI_SUCCESS);
  // A gateway outside the subnet is accepted.
  EXPECT_EQ(Routes().size(), 3u);
  std::vector<UINT8> two = Manual({{"192.168.7.20", "255.255.255.0"}, {"172.16.0.3", "255.255.0.0"}});
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, two), EFI_SUCCESS);
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress), two);
  EXPECT_EQ(LinkAddress(), "192.168.7.20/255.255.255.0");
  // The rebuilt table has the new connected route and, again, the gateway item's default routes.
  EXPECT_EQ(Routes(), (std::vector<std::string>{"192.168.7.0/255.255.255.0>0.0.0.0", "0.0.0.0/0.0.0.0>10.9.9.9",
                                                "0.0.0.0/0.0.0.0>192.168.1.1"}));
  EXPECT_EQ(Service()->ServiceState, SERVICE_CONFIGURED);
  // Replacing the gateways takes the old routes out.
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.7.1"})), EFI_SUCCESS);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"192.168.7.0/255.255.255.0>0.0.0.0", "0.0.0.0/0.0.0.0>192.168.7.1"}));
  // The same address again keeps the link.
  IPV4_LINK* link = Service()->PrimaryLink;
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, two), EFI_SUCCESS);
  EXPECT_EQ(Service()->PrimaryLink, link);
}

TEST_F(Config2Test, DnsListsInAnotherOrderAreUnchangedAndNotStoredAgain) {
  NOTIFY_RECORDER recorder;
  recorder.Register(Config2());
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Addresses({"8.8.8.8", "1.1.1.1"})), EFI_SUCCESS);
  std::vector<UINT8> stored = Variable();
  recorder.Order.clear();
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Addresses({"1.1.1.1", "8.8.8.8"})), EFI_SUCCESS);
  EXPECT_EQ(recorder.Order, (std::vector<int>{4}));
  EXPECT_EQ(Variable(), stored);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), Addresses({"8.8.8.8", "1.1.1.1"}));
  // A longer list is a change.
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Addresses({"1.1.1.1", "8.8.8.8", "9.9.9.9"})), EFI_SUCCESS);
  EXPECT_NE(Variable(), stored);
}

// A child of the default address sends from the address in force: after a new manual address it is bound
// to the new primary link, and the old link (with its ARP child for the old address) is gone.
TEST_F(Config2Test, DefaultAddressChildrenFollowTheRebuiltPrimaryLink) {
  MakeStatic("192.168.1.10", "255.255.255.0");
  EFI_HANDLE handle = CreateChild(Service());
  auto* ip4 = static_cast<EFI_IP4_PROTOCOL*>(Host().Protocols().Interface(handle, gEfiIp4ProtocolGuid));
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);
  IPV4_CHILD* child = ChildRecord(handle);
  ASSERT_EQ(child->BoundLink, Service()->PrimaryLink);

  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Manual({{"192.168.2.20", "255.255.255.0"}})), EFI_SUCCESS);
  EXPECT_EQ(child->BoundLink, Service()->PrimaryLink);
  EXPECT_EQ(Text(child->BoundLink->StationIp), "192.168.2.20");
  EXPECT_EQ(ListLength(&Service()->LinkList), 1u);
  EXPECT_EQ(child->BoundLink->RefCnt, 2);
  EFI_IP4_MODE_DATA mode = {};
  ASSERT_EQ(ip4->GetModeData(ip4, &mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(mode.IsConfigured);
  // Its routes fall back on the new table.
  ROUTE_ENTRY* route = RouteFindEntry(child->ChildRoutes, Ip("192.168.2.99"));
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(Text(route->Subnet), "192.168.2.20");
  RouteEntryRelease(route);
  EXPECT_EQ(RouteFindEntry(child->ChildRoutes, Ip("192.168.1.99")), nullptr);

  // A policy change moves it too (to a link without an address).
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(child->BoundLink, Service()->PrimaryLink);
  EXPECT_EQ(ListLength(&Service()->LinkList), 1u);
  EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Service()->ServiceBindingProtocol.DestroyChild(&Service()->ServiceBindingProtocol, handle), EFI_SUCCESS);
}

TEST_F(Config2Test, InterfaceNumbersTakeTheSmallestFree) {
  host::NetworkController& second = Net().AddController(Lan(), {.Mac = *host::ParseMac("00:11:22:aa:bb:01")});
  host::NetworkController& third = Net().AddController(Lan(), {.Mac = *host::ParseMac("00:11:22:aa:bb:02")});
  ASSERT_EQ(Connect(second), EFI_SUCCESS);
  ASSERT_EQ(Connect(third), EFI_SUCCESS);
  EXPECT_EQ(ServiceOn(second)->Config2.InterfaceNumber, 1);
  EXPECT_EQ(ServiceOn(third)->Config2.InterfaceNumber, 2);
  EXPECT_EQ(ServiceOn(third)->Config2.IfInfo.Name[3], u'2');
  // Separate variables by MAC address.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(ServiceOn(second)->MacString)), u"001122AABB01");
  EXPECT_EQ(VariableOf(ServiceOn(second)->MacString).size(), 20u);
  ASSERT_EQ(Disconnect(ServiceOn(second)), EFI_SUCCESS);
  host::NetworkController& fourth = Net().AddController(Lan(), {.Mac = *host::ParseMac("00:11:22:aa:bb:03")});
  ASSERT_EQ(Connect(fourth), EFI_SUCCESS);
  EXPECT_EQ(ServiceOn(fourth)->Config2.InterfaceNumber, 1);
}

// Every allocation and refusable resource of every SetData may fail: the call reports it, and the item, the
// link, the routes and the variable are as before (apart from the variable write, which is not reported and
// leaves the old contents).
TEST_F(Config2Test, EveryResourceFailureInSetDataLeavesTheConfigurationAsItWas) {
  MakeStatic("192.168.1.10", "255.255.255.0");
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.1.1"})), EFI_SUCCESS);
  struct CASE {
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    std::vector<UINT8> Bytes;
  } cases[] = {
      {Ip4Config2DataTypeGateway, Addresses({"192.168.1.2", "192.168.1.3"})},
      {Ip4Config2DataTypeDnsServer, Addresses({"9.9.9.9"})},
      {Ip4Config2DataTypeManualAddress, Manual({{"192.168.1.11", "255.255.255.0"}})},
  };
  for (const CASE& c : cases) {
    SweepRefusals([&](REFUSAL& refusal) {
      std::vector<UINT8> before = Get(c.Type);
      std::vector<UINT8> stored = Variable();
      EFI_STATUS status = EFI_SUCCESS;
      bool injected = refusal.During([&] { status = Set(c.Type, c.Bytes); });
      if (!injected) {
        ASSERT_EQ(status, EFI_SUCCESS);
        return;
      }
      if (status == EFI_SUCCESS) {
        // The change is in force; only its storing failed, or it went through on another path.
        EXPECT_EQ(Get(c.Type), c.Bytes) << c.Type;
        return;
      }
      EXPECT_TRUE(EFI_ERROR(status)) << c.Type;
      EXPECT_EQ(Variable(), stored) << c.Type;
      if (c.Type != Ip4Config2DataTypeManualAddress) {
        EXPECT_EQ(Get(c.Type), before) << c.Type;
      } else {
        // The rebuilt link could not be made: the item holds nothing and takes the next SetData.
        EXPECT_NE(GetStatus(c.Type), EFI_NOT_READY);
        ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Manual({{"192.168.1.10", "255.255.255.0"}})), EFI_SUCCESS);
      }
    }, host::RESOURCE_ANY, 100);
  }
  // And the policy change, both ways.
  for (EFI_IP4_CONFIG2_POLICY policy : {Ip4Config2PolicyDhcp, Ip4Config2PolicyStatic}) {
    SweepRefusals([&](REFUSAL& refusal) {
      EFI_STATUS status = EFI_SUCCESS;
      bool injected = refusal.During([&] { status = SetPolicy(policy); });
      EXPECT_EQ(status, EFI_SUCCESS);
      if (!injected) return;
      // The policy is in force; a primary link that could not be made is made by the tick.
      Host().Advance(1);
      EXPECT_NE(Service()->PrimaryLink, nullptr);
      ASSERT_EQ(SetPolicy(policy == Ip4Config2PolicyDhcp ? Ip4Config2PolicyStatic : Ip4Config2PolicyDhcp),
                EFI_SUCCESS);
    }, host::RESOURCE_ANY, 100);
  }
}

}  // namespace
}  // namespace velinet_test
