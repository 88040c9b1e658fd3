// The address policy with a scripted DHCP4 service: a lease applied (address, routes, DNS) and its child
// released, leases checked before anything is torn down, the binding installed late, failures that take the
// child down and are retried on a back-off and on the medium's return, a switch to static mid-acquisition,
// a child bound at once, and allocation failures on the way.
#include <functional>

#include "Net/Deferred.h"
#include "Platform/Host/Net/Dhcp4.h"
#include "Tests/HostNet/ScriptedDhcpServer.h"
#include "Tests/Velinet/Config2Fixture.h"

namespace velinet_test {
namespace {

// A default-address child that the test configures, and a DHCP4 service the subclass makes; at the end the
// child goes first, then the driver, then the DHCP4 service.
class DefaultChildTest : public Config2Test {
 protected:
  void TearDown() override {
    if (child_ != nullptr) {
      (void)child_->Configure(child_, nullptr);
      (void)Service()->ServiceBindingProtocol.DestroyChild(&Service()->ServiceBindingProtocol, childHandle_);
    }
    if (DriverImage() != nullptr) UnloadVelinet();
    DropDhcp4();
    Config2Test::TearDown();
  }
  virtual void DropDhcp4() = 0;

  // A child asks for the default address, which starts acquisition.
  EFI_STATUS ConfigureDefaultChild() {
    childHandle_ = CreateChild(Service());
    child_ = static_cast<EFI_IP4_PROTOCOL*>(Host().Protocols().Interface(childHandle_, gEfiIp4ProtocolGuid));
    EFI_IP4_CONFIG_DATA config = ChildConfig(17);
    return child_->Configure(child_, &config);
  }

  EFI_HANDLE childHandle_ = nullptr;
  EFI_IP4_PROTOCOL* child_ = nullptr;
};

class AddressPolicyTest : public DefaultChildTest {
 protected:
  void SetUp() override {
    DefaultChildTest::SetUp();
    if (HasFatalFailure()) return;
    dhcp_ = std::make_unique<ScriptedDhcp4>(Nic().Handle());
    dhcp_->Install();
    dhcp_->Lease = {Ip("10.1.2.50"), Ip("255.255.255.0"), Ip("10.1.2.1"), {6, 8, 10, 1, 2, 53, 10, 1, 2, 54}};
  }
  void DropDhcp4() override { dhcp_.reset(); }

  ScriptedDhcp4& Dhcp() { return *dhcp_; }

  std::unique_ptr<ScriptedDhcp4> dhcp_;
};

TEST_F(AddressPolicyTest, ALeaseInstallsAddressRoutesAndDnsServersAndReleasesTheChild) {
  NOTIFY_RECORDER recorder;
  recorder.Register(Config2());
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp().LiveChildren(), 1u);
  EXPECT_EQ(Service()->ServiceState, SERVICE_STARTED);
  // Configured with the parameter-request list only, and started with a completion event.
  EXPECT_EQ(Dhcp().Child()->ConfiguredOptions, (std::vector<UINT8>{55, 3, 1, 3, 6}));
  EXPECT_EQ(Dhcp().Child()->Starts, 1);
  std::vector<UINT8> stored = Variable();

  Dhcp().Complete(true);
  EXPECT_EQ(LinkAddress(), "10.1.2.50/255.255.255.0");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"10.1.2.0/255.255.255.0>0.0.0.0", "0.0.0.0/0.0.0.0>10.1.2.1"}));
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), Addresses({"10.1.2.53", "10.1.2.54"}));
  EXPECT_EQ(Service()->ServiceState, SERVICE_CONFIGURED);
  EXPECT_EQ(Dhcp().LiveChildren(), 0u);
  EXPECT_EQ(Service()->Config2.Dhcp4DoneEvent, nullptr);
  // The DNS list is neither signalled nor stored until the next change of any item.
  EXPECT_TRUE(recorder.Order.empty());
  EXPECT_EQ(Variable(), stored);
  EFI_IP4_MODE_DATA mode = {};
  ASSERT_EQ(child_->GetModeData(child_, &mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(mode.IsConfigured);
}

// The lease's values are outside input: a lease the station cannot use fails the acquisition and leaves the
// address in force as it was; a router it cannot reach directly is ignored; DNS options of a bad length
// leave the list alone.
TEST_F(AddressPolicyTest, LeasesAreCheckedBeforeAnythingChanges) {
  struct CASE {
    const char* What;
    SCRIPTED_LEASE Lease;
    const char* Link;
    std::vector<std::string> Routes;
    bool Dns;
  } cases[] = {
      {"no router", {Ip("10.1.3.5"), Ip("255.255.255.0"), 0, {}}, "10.1.3.5/255.255.255.0",
       {"10.1.3.0/255.255.255.0>0.0.0.0"}, false},
      {"router outside the subnet", {Ip("10.1.3.5"), Ip("255.255.255.0"), Ip("10.9.0.1"), {}},
       "10.1.3.5/255.255.255.0", {"10.1.3.0/255.255.255.0>0.0.0.0"}, false},
      {"router is the broadcast", {Ip("10.1.3.5"), Ip("255.255.255.0"), Ip("10.1.3.255"), {}},
       "10.1.3.5/255.255.255.0", {"10.1.3.0/255.255.255.0>0.0.0.0"}, false},
      {"dns of length 0", {Ip("10.1.3.5"), Ip("255.255.255.0"), 0, {6, 0}}, "10.1.3.5/255.255.255.0",
       {"10.1.3.0/255.255.255.0>0.0.0.0"}, false},
      {"dns of length 6", {Ip("10.1.3.5"), Ip("255.255.255.0"), 0, {6, 6, 10, 1, 3, 53, 10, 1}},
       "10.1.3.5/255.255.255.0", {"10.1.3.0/255.255.255.0>0.0.0.0"}, false},
      {"dns of class D", {Ip("10.1.3.5"), Ip("255.255.255.0"), 0, {6, 4, 224, 0, 0, 1}}, "10.1.3.5/255.255.255.0",
       {"10.1.3.0/255.255.255.0>0.0.0.0"}, false},
      {"host part zeros", {Ip("10.1.3.0"), Ip("255.255.255.0"), 0, {}}, "none", {}, false},
      {"host part ones", {Ip("10.1.3.255"), Ip("255.255.255.0"), 0, {}}, "none", {}, false},
      {"mask zero", {Ip("10.1.3.5"), 0, 0, {}}, "none", {}, false},
      {"mask with a hole", {Ip("10.1.3.5"), Ip("255.0.255.0"), 0, {}}, "none", {}, false},
      {"class D address", {Ip("225.1.3.5"), Ip("255.255.255.0"), 0, {}}, "none", {}, false},
      {"address 0", {0, Ip("255.255.255.0"), 0, {}}, "none", {}, false},
  };
  ASSERT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  for (const CASE& c : cases) {
    Dhcp().Lease = c.Lease;
    Dhcp().Complete(true);
    EXPECT_EQ(LinkAddress(), c.Link) << c.What;
    EXPECT_EQ(Routes(), c.Routes) << c.What;
    EXPECT_EQ(GetStatus(Ip4Config2DataTypeDnsServer) == EFI_SUCCESS, c.Dns) << c.What;
    EXPECT_EQ(Dhcp().LiveChildren(), 0u) << c.What;
    // The next acquisition: after a good lease the medium's return, after a refused one the retry.
    if (std::string(c.Link) != "none") {
      Nic().SetMediaPresent(false);
      Host().Advance(1);
      Nic().SetMediaPresent(true);
      Host().Advance(1);
    } else {
      Host().Advance(Config2DhcpRetryMaximum);
    }
    ASSERT_EQ(Dhcp().LiveChildren(), 1u) << c.What;
    // A refused lease while another is in force keeps that one.
    Dhcp().Lease = {Ip("10.1.3.5"), Ip("255.255.255.0"), 0, {}};
    Dhcp().Complete(true);
    ASSERT_EQ(LinkAddress(), "10.1.3.5/255.255.255.0");
    Dhcp().Lease = {Ip("10.1.3.0"), Ip("255.255.255.0"), 0, {}};
    Nic().SetMediaPresent(false);
    Host().Advance(1);
    Nic().SetMediaPresent(true);
    Host().Advance(1);
    Dhcp().Complete(true);
    EXPECT_EQ(LinkAddress(), "10.1.3.5/255.255.255.0") << c.What;
    // Back to no address for the next case.
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    ASSERT_EQ(Dhcp().LiveChildren(), 1u) << c.What;
  }
}

TEST_F(AddressPolicyTest, WithoutABindingAcquisitionStartsWhenOneIsInstalled) {
  Dhcp().Uninstall();
  // The child waits for the address while the watch waits for the binding.
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  EXPECT_NE(Service()->Config2.Dhcp4BindingWatchEvent, nullptr);
  EXPECT_EQ(Service()->Config2.Dhcp4ChildHandle, nullptr);
  Dhcp().Install();
  EXPECT_EQ(Dhcp().LiveChildren(), 1u);
  EXPECT_EQ(Service()->Config2.Dhcp4BindingWatchEvent, nullptr);
  Dhcp().Complete(true);
  EXPECT_EQ(LinkAddress(), "10.1.2.50/255.255.255.0");
}

// A DHCP4 child that fails after its creation is taken down, and acquisition is tried again: after a
// back-off that doubles up to its maximum, and when a child asks for the default address.
TEST_F(AddressPolicyTest, FailedAcquisitionsTakeTheChildDownAndAreRetried) {
  struct CASE {
    const char* What;
    EFI_STATUS* Knob;
  } cases[] = {
      {"Configure", &Dhcp().ConfigureStatus},
      {"Start", &Dhcp().StartStatus},
      {"CreateChild", &Dhcp().CreateStatus},
  };
  for (const CASE& c : cases) {
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    *c.Knob = EFI_NO_MEDIA;
    int created = Dhcp().Created;
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    if (c.Knob != &Dhcp().CreateStatus) EXPECT_EQ(Dhcp().Created, ++created) << c.What;
    EXPECT_EQ(Dhcp().LiveChildren(), 0u) << c.What;
    EXPECT_EQ(Service()->Config2.Dhcp4ChildHandle, nullptr) << c.What;
    EXPECT_EQ(Service()->ServiceState, SERVICE_UNSTARTED) << c.What;
    // Retries 4, then 8 and 16 seconds later, each failing again.
    for (UINT32 wait : {Config2DhcpRetryFirst, Config2DhcpRetryFirst * 2, Config2DhcpRetryFirst * 4}) {
      EXPECT_EQ(Service()->Config2.DhcpRetryDelay, wait) << c.What;
      Host().Advance(wait - 1);
      if (c.Knob != &Dhcp().CreateStatus) EXPECT_EQ(Dhcp().Created, created) << c.What << " before " << wait;
      Host().Advance(1);
      if (c.Knob != &Dhcp().CreateStatus) EXPECT_EQ(Dhcp().Created, ++created) << c.What << " after " << wait;
      EXPECT_EQ(Dhcp().LiveChildren(), 0u) << c.What;
    }
    *c.Knob = EFI_SUCCESS;
    Host().Advance(Config2DhcpRetryFirst * 8);
    ASSERT_EQ(Dhcp().LiveChildren(), 1u) << c.What;
    Dhcp().Complete(true);
    EXPECT_EQ(LinkAddress(), "10.1.2.50/255.255.255.0") << c.What;
    EXPECT_EQ(Service()->Config2.DhcpRetryDelay, 0u) << c.What;
  }
  // A default-address child whose acquisition fails at once waits for the retry.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  Dhcp().Complete(false);
  Dhcp().StartStatus = EFI_NO_MEDIA;
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  EXPECT_EQ(Dhcp().LiveChildren(), 0u);
  Dhcp().StartStatus = EFI_SUCCESS;
  Host().Advance(Config2DhcpRetryMaximum);
  Dhcp().Complete(true);
  EFI_IP4_MODE_DATA mode = {};
  ASSERT_EQ(child_->GetModeData(child_, &mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(mode.IsConfigured);
}

// A failed lease (the server never answered) leaves the service able to try again: a child asking for the
// default address starts another acquisition at once.
TEST_F(AddressPolicyTest, AFailedLeaseLetsTheNextChildStartAnother) {
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  Dhcp().Complete(false);
  EXPECT_EQ(Dhcp().LiveChildren(), 0u);
  EXPECT_EQ(LinkAddress(), "none");
  EXPECT_EQ(Service()->ServiceState, SERVICE_UNSTARTED);
  EFI_HANDLE other = CreateChild(Service());
  auto* ip4 = static_cast<EFI_IP4_PROTOCOL*>(Host().Protocols().Interface(other, gEfiIp4ProtocolGuid));
  EFI_IP4_CONFIG_DATA config = ChildConfig(6);
  EXPECT_EQ(ip4->Configure(ip4, &config), EFI_NO_MAPPING);
  EXPECT_EQ(Dhcp().LiveChildren(), 1u);
  Dhcp().Complete(true);
  EXPECT_EQ(LinkAddress(), "10.1.2.50/255.255.255.0");
  EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Service()->ServiceBindingProtocol.DestroyChild(&Service()->ServiceBindingProtocol, other), EFI_SUCCESS);
}

TEST_F(AddressPolicyTest, SwitchingToStaticMidAcquisitionTakesTheChildDownForGood) {
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Dhcp().LiveChildren(), 0u);
  EXPECT_EQ(Dhcp().Destroyed, 1);
  EXPECT_EQ(Service()->Config2.Dhcp4DoneEvent, nullptr);
  // No retry under the static policy.
  Host().Advance(Config2DhcpRetryMaximum * 2);
  EXPECT_EQ(Dhcp().Created, 1);
  EXPECT_EQ(LinkAddress(), "none");
}

TEST_F(AddressPolicyTest, AChildBoundAtOnceIsAppliedWithoutConfigureOrStart) {
  Dhcp().BoundAtCreation = true;
  EXPECT_EQ(ConfigureDefaultChild(), EFI_SUCCESS);
  EXPECT_EQ(LinkAddress(), "10.1.2.50/255.255.255.0");
  EXPECT_EQ(Dhcp().Created, 1);
  EXPECT_EQ(Dhcp().LiveChildren(), 0u);
}

// The medium's return restarts acquisition under DHCP and puts the manual address in force again under the
// static policy (never a lease).
TEST_F(AddressPolicyTest, TheMediumsReturnReappliesThePolicy) {
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  Dhcp().Complete(true);
  Nic().SetMediaPresent(false);
  Host().Advance(1);
  Nic().SetMediaPresent(true);
  Host().Advance(1);
  ASSERT_EQ(Dhcp().LiveChildren(), 1u);
  Dhcp().Lease.Address = Ip("10.1.2.77");
  Dhcp().Complete(true);
  EXPECT_EQ(LinkAddress(), "10.1.2.77/255.255.255.0");
  // The default-address child moved with the link.
  EXPECT_EQ(ChildRecord(childHandle_)->BoundLink, Service()->PrimaryLink);
  EXPECT_EQ(ListLength(&Service()->LinkList), 1u);

  MakeStatic("192.168.5.5", "255.255.255.0");
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.5.1"})), EFI_SUCCESS);
  Nic().SetMediaPresent(false);
  Host().Advance(1);
  Nic().SetMediaPresent(true);
  Host().Advance(1);
  EXPECT_EQ(Dhcp().LiveChildren(), 0u);
  EXPECT_EQ(LinkAddress(), "192.168.5.5/255.255.255.0");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"192.168.5.0/255.255.255.0>0.0.0.0", "0.0.0.0/0.0.0.0>192.168.5.1"}));
  EXPECT_EQ(Service()->ServiceState, SERVICE_CONFIGURED);
}

// Every allocation and refusable resource of an acquisition may fail, from the child's Configure that starts it to the completion
// that applies the lease: nothing leaks, no DHCP4 child is left, and the service can acquire afterwards.
TEST_F(AddressPolicyTest, EveryResourceFailureInAnAcquisitionIsClean) {
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  Dhcp().Complete(false);
  SweepRefusals([&](REFUSAL& refusal) {
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    bool injected = refusal.During([&] {
      (void)SetPolicy(Ip4Config2PolicyDhcp);
      if (Dhcp().Child() != nullptr && Dhcp().Child()->Completion != nullptr) Dhcp().Complete(true);
    });
    EXPECT_EQ(Dhcp().LiveChildren(), 0u);
    if (!injected) {
      EXPECT_EQ(LinkAddress(), "10.1.2.50/255.255.255.0");
      return;
    }
  }, host::RESOURCE_ANY, 100);
}

// The opens of a child on the primary link's ARP child, as the handle database records them (each open of
// the same agent and controller counts).
UINT32 ArpOpensOf(IPV4_SERVICE_CONTEXT* service, EFI_HANDLE child) {
  IPV4_LINK* link = service->PrimaryLink;
  if (link == nullptr || link->ArpChild == nullptr) return 0;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  if (gBS->OpenProtocolInformation(link->ArpChild, const_cast<EFI_GUID*>(&gEfiArpProtocolGuid), &entries,
                                   &count) != EFI_SUCCESS) {
    return 0;
  }
  UINT32 opens = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (entries[i].ControllerHandle == child && (entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) {
      opens += entries[i].OpenCount;
    }
  }
  gBS->FreePool(entries);
  return opens;
}

// A child of the default address opens the ARP child of each address put in force once, however the address
// came (a lease, a manual address, another one after it).
TEST_F(AddressPolicyTest, TheDefaultChildOpensEachNewArpChildOnce) {
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  Dhcp().Complete(true);
  ASSERT_EQ(LinkAddress(), "10.1.2.50/255.255.255.0");
  EXPECT_EQ(ArpOpensOf(Service(), childHandle_), 1u) << "a lease";
  MakeStatic("192.168.5.5", "255.255.255.0");
  ASSERT_EQ(LinkAddress(), "192.168.5.5/255.255.255.0");
  EXPECT_EQ(ArpOpensOf(Service(), childHandle_), 1u) << "a manual address";
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Manual({{"192.168.6.6", "255.255.255.0"}})), EFI_SUCCESS);
  EXPECT_EQ(ArpOpensOf(Service(), childHandle_), 1u) << "another manual address";
}

// A configuration change that a deferred call makes while another change rebuilds the primary link (the
// rebuild dispatches the deferred calls when it stops the old link's receive): it sees the service before
// the first change or after it, never the half-built one, and nothing is left over.
struct DEFERRED_CHANGE {
  std::function<EFI_STATUS()> Change;
  EFI_STATUS Status = EFI_NOT_READY;
  bool Ran = false;

  static VOID EFIAPI Run(VOID* context) {
    auto* self = static_cast<DEFERRED_CHANGE*>(context);
    self->Ran = true;
    self->Status = self->Change();
  }
  void Queue() { ASSERT_EQ(DeferredQueue(TPL_CALLBACK, Run, this), EFI_SUCCESS); }
};

TEST_F(AddressPolicyTest, AChangeDeferredIntoARebuildSeesTheServiceBeforeOrAfterIt) {
  const std::vector<UINT8> manual = Manual({{"192.168.5.5", "255.255.255.0"}});
  // The service under the policy the last change that took effect left, with one link.
  auto consistent = [&](const char* what, bool dhcp) {
    EXPECT_EQ(ListLength(&Service()->LinkList), 1u) << what;
    EXPECT_EQ(Service()->Config2.CurrentPolicy, dhcp ? Ip4Config2PolicyDhcp : Ip4Config2PolicyStatic) << what;
    if (dhcp) {
      EXPECT_EQ(GetStatus(Ip4Config2DataTypeManualAddress), EFI_NOT_FOUND) << what;
      EXPECT_NE(LinkAddress(), "192.168.5.5/255.255.255.0") << what;
    } else {
      EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress), manual) << what;
      EXPECT_EQ(LinkAddress(), "192.168.5.5/255.255.255.0") << what;
      EXPECT_EQ(Dhcp().LiveChildren(), 0u) << what;
    }
  };

  // A switch to DHCP deferred into a manual address being put in force.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  DEFERRED_CHANGE toDhcp{[&] { return SetPolicy(Ip4Config2PolicyDhcp); }};
  {
    // A preemption would run the deferred call before the change it is meant to meet.
    auto hold = HoldPreemption();
    toDhcp.Queue();
    EXPECT_EQ(Set(Ip4Config2DataTypeManualAddress, manual), EFI_SUCCESS);
  }
  ASSERT_TRUE(toDhcp.Ran);
  // The rebuild dispatches the deferred call inside the change, which refuses it and says so.
  EXPECT_EQ(toDhcp.Status, EFI_ACCESS_DENIED);
  consistent("a switch to DHCP in a manual address", toDhcp.Status == EFI_SUCCESS);
  if (toDhcp.Status == EFI_ACCESS_DENIED) {
    // The refusal left nothing in the way: the caller told so makes the change again once the first is over.
    EXPECT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    consistent("the refused switch made again", true);
  }

  // A manual address deferred into the switch to static.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  DEFERRED_CHANGE address{[&] { return Set(Ip4Config2DataTypeManualAddress, manual); }};
  {
    auto hold = HoldPreemption();
    address.Queue();
    EXPECT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  }
  ASSERT_TRUE(address.Ran);
  EXPECT_EQ(address.Status, EFI_ACCESS_DENIED);
  if (address.Status == EFI_SUCCESS) {
    consistent("a manual address in the switch to static", false);
  } else {
    EXPECT_EQ(LinkAddress(), "none");
    EXPECT_EQ(ListLength(&Service()->LinkList), 1u);
  }

  // A switch to static deferred into a lease being put in force.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp().LiveChildren(), 1u);
  DEFERRED_CHANGE toStatic{[&] { return SetPolicy(Ip4Config2PolicyStatic); }};
  {
    auto hold = HoldPreemption();
    toStatic.Queue();
    Dhcp().Complete(true);
  }
  ASSERT_TRUE(toStatic.Ran);
  EXPECT_EQ(toStatic.Status, EFI_ACCESS_DENIED);
  EXPECT_EQ(ListLength(&Service()->LinkList), 1u);
  EXPECT_EQ(Dhcp().LiveChildren(), 0u);
  if (toStatic.Status == EFI_SUCCESS) {
    EXPECT_EQ(LinkAddress(), "none");
    EXPECT_EQ(Service()->Config2.CurrentPolicy, Ip4Config2PolicyStatic);
  } else {
    EXPECT_EQ(LinkAddress(), "10.1.2.50/255.255.255.0");
    EXPECT_EQ(Service()->Config2.CurrentPolicy, Ip4Config2PolicyDhcp);
  }
  EXPECT_EQ(ChildRecord(childHandle_)->BoundLink, Service()->PrimaryLink);
}

// The driver stopped with an acquisition under way: the child and the completion go with the service.
TEST_F(AddressPolicyTest, StoppingTheDriverMidAcquisitionLeavesNothing) {
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp().LiveChildren(), 1u);
  child_ = nullptr;
  UnloadVelinet();
  EXPECT_EQ(Dhcp().LiveChildren(), 0u);
}


// With the host platform's DHCP4 service speaking DHCP to a scripted server on the segment.
class AddressPolicyWireTest : public DefaultChildTest {
 protected:
  void SetUp() override {
    DefaultChildTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<hostnet_test::ScriptedDhcpServer>(Host(), Lan(), PeerMac, Ip("10.7.0.1"));
    server_->Lease = Ip("10.7.0.60");
    server_->Mask = Ip("255.255.0.0");
    server_->Router = Ip("10.7.0.1");
    server_->Dns = {Ip("10.7.0.53")};
    dhcp_ = std::make_unique<host::Dhcp4Service>(Host(), Nic());
  }
  void DropDhcp4() override {
    dhcp_.reset();
    server_.reset();
  }

  std::unique_ptr<hostnet_test::ScriptedDhcpServer> server_;
  std::unique_ptr<host::Dhcp4Service> dhcp_;
};

// The DHCP4 service arrives after Velinet has bound; the lease is applied; the medium's loss and return
// bring a new acquisition and the address back.
TEST_F(AddressPolicyWireTest, ALeaseFromTheWireIsAppliedAndComesBackAfterTheMediumReturns) {
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  ASSERT_EQ(dhcp_->Install(), EFI_SUCCESS);
  Host().Advance(1);
  EXPECT_EQ(LinkAddress(), "10.7.0.60/255.255.0.0");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"10.7.0.0/255.255.0.0>0.0.0.0", "0.0.0.0/0.0.0.0>10.7.0.1"}));
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), Addresses({"10.7.0.53"}));
  EXPECT_EQ(dhcp_->Children(), 0u);
  EXPECT_EQ(server_->Seen()[0].ParameterList, (std::vector<UINT8>{1, 3, 6}));

  server_->Lease = Ip("10.7.0.61");
  Nic().SetMediaPresent(false);
  Host().Advance(2);
  Nic().SetMediaPresent(true);
  Host().Advance(2);
  EXPECT_EQ(LinkAddress(), "10.7.0.61/255.255.0.0");
  EXPECT_EQ(ChildRecord(childHandle_)->BoundLink, Service()->PrimaryLink);
  EXPECT_EQ(dhcp_->Children(), 0u);
}

// A server that never answers: the attempt fails after its retransmissions, the child goes, and the back-off
// retry obtains the lease once the server answers.
TEST_F(AddressPolicyWireTest, ASilentServerIsTriedAgainLater) {
  ASSERT_EQ(dhcp_->Install(), EFI_SUCCESS);
  server_->Script = hostnet_test::DHCP_SCRIPT::Silent;
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  Host().Advance(61);
  EXPECT_EQ(dhcp_->Children(), 0u);
  EXPECT_EQ(LinkAddress(), "none");
  server_->Script = hostnet_test::DHCP_SCRIPT::Lease;
  Host().Advance(Config2DhcpRetryFirst + 1);
  EXPECT_EQ(LinkAddress(), "10.7.0.60/255.255.0.0");
}

// Lease values from the wire that the station cannot use: the acquisition fails with nothing torn down, and the
// retry takes the server's corrected lease.
TEST_F(AddressPolicyWireTest, UnusableLeaseValuesFromTheWireAreRefused) {
  ASSERT_EQ(dhcp_->Install(), EFI_SUCCESS);
  struct CASE {
    const char* What;
    UINT32 Lease, Mask;
  } cases[] = {
      {"host part zeros", Ip("10.7.0.0"), Ip("255.255.0.0")},
      {"host part ones", Ip("10.7.255.255"), Ip("255.255.0.0")},
      {"no mask", Ip("10.7.0.60"), 0},
      {"mask with a hole", Ip("10.7.0.60"), Ip("255.0.255.0")},
      {"class E", Ip("250.7.0.60"), Ip("255.255.0.0")},
  };
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  for (const CASE& c : cases) {
    server_->Lease = c.Lease;
    server_->Mask = c.Mask;
    Host().Advance(Config2DhcpRetryMaximum + 1);
    EXPECT_EQ(LinkAddress(), "none") << c.What;
    EXPECT_EQ(dhcp_->Children(), 0u) << c.What;
  }
  server_->Lease = Ip("10.7.0.60");
  server_->Mask = Ip("255.255.0.0");
  Host().Advance(Config2DhcpRetryMaximum + 1);
  EXPECT_EQ(LinkAddress(), "10.7.0.60/255.255.0.0");
}

// The DHCP4 service withdrawn mid-acquisition: Velinet is stopped on its child and lets it go. When the
// DHCP4 driver comes back, acquisition starts again.
TEST_F(AddressPolicyWireTest, TheServiceWithdrawnMidAcquisitionTakesItsChildAlongAndItsReturnAcquiresAgain) {
  ASSERT_EQ(dhcp_->Install(), EFI_SUCCESS);
  server_->Script = hostnet_test::DHCP_SCRIPT::Silent;
  EXPECT_EQ(ConfigureDefaultChild(), EFI_NO_MAPPING);
  ASSERT_EQ(dhcp_->Children(), 1u);
  EXPECT_EQ(dhcp_->Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(dhcp_->Children(), 0u);
  EXPECT_EQ(Service()->Config2.Dhcp4ChildHandle, nullptr);
  EXPECT_EQ(Service()->Config2.Dhcp4DoneEvent, nullptr);
  Host().Advance(100);
  EXPECT_EQ(LinkAddress(), "none");

  server_->Script = hostnet_test::DHCP_SCRIPT::Lease;
  ASSERT_EQ(dhcp_->Install(), EFI_SUCCESS);
  Host().Advance(2);
  EXPECT_EQ(LinkAddress(), "10.7.0.60/255.255.0.0");
  EXPECT_EQ(dhcp_->Children(), 0u);
}
}  // namespace
}  // namespace velinet_test
