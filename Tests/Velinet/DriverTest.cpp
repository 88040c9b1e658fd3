// Velinet's driver binding and service lifecycle on the host platform, reached the way firmware reaches it:
// the image entry, ConnectController and DisconnectController, the managed-network and ARP drivers taking
// their children away, and the service binding's CreateChild and DestroyChild.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Net/Deferred.h"
#include "Net/Packet.h"
#include "Platform/Host/Net/Network.h"
#include "Support/Memory.h"
#include "Tests/Velinet/VelinetFixture.h"
#include "Uefi/Arp.h"
#include "Uefi/ComponentName.h"
#include "Uefi/DriverBinding.h"
#include "Uefi/Ip4Config2.h"
#include "Uefi/Ipsec.h"
#include "Uefi/LoadedImage.h"
#include "Velinet/Child.h"
#include "Velinet/Config2.h"
#include "Velinet/Igmp.h"
#include "Velinet/Ipsec.h"
#include "Velinet/Link.h"
#include "Velinet/Reassembly.h"
#include "Velinet/Route.h"
#include "Velinet/Settings.h"

namespace velinet_test {
namespace {

std::string Text(const CHAR16* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

// An IPv4 frame from the peer to the controller; the driver does not look inside it yet.
host::FRAME Ipv4Frame() {
  UINT8 datagram[20] = {0x45, 0, 0, 20};
  return host::BuildFrame(NicMac, PeerMac, host::ETHERTYPE_IPV4, datagram, sizeof(datagram));
}

// Counts the receives the service posts on its managed-network child, passing each on.
EFI_MANAGED_NETWORK_RECEIVE gMnpReceive = nullptr;
int gReceivesPosted = 0;
EFI_STATUS EFIAPI CountingReceive(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
  ++gReceivesPosted;
  return gMnpReceive(This, Token);
}

class VelinetDriverTest : public VelinetTest {
 protected:
  void TearDown() override {
    if (countedMnp_ != nullptr) countedMnp_->Receive = gMnpReceive;
    VelinetTest::TearDown();
  }

  void CountReceives(IPV4_SERVICE_CONTEXT* service) {
    countedMnp_ = service->MnpProtocol;
    gMnpReceive = countedMnp_->Receive;
    gReceivesPosted = 0;
    countedMnp_->Receive = CountingReceive;
  }

  // Frames sent to the controller each complete the posted receive, go back to the managed network and are
  // followed by a new receive: none waits for a recycle, none is dropped, one receive stays posted.
  void ExpectFramesFlow(IPV4_SERVICE_CONTEXT* service, int frames) {
    int postedBefore = gReceivesPosted;
    for (int i = 0; i < frames; ++i) Lan().Inject(Ipv4Frame());
    Poll(3);
    EXPECT_EQ(gReceivesPosted - postedBefore, frames);
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
    EXPECT_EQ(Nic().Mnp().FramesDropped(), 0u);
    ASSERT_NE(service->PrimaryLink, nullptr);
    EXPECT_NE(service->PrimaryLink->PendingReceive, nullptr);
  }

  int reconfigureSignals_ = 0;

 private:
  EFI_MANAGED_NETWORK_PROTOCOL* countedMnp_ = nullptr;
};

TEST_F(VelinetDriverTest, EntryPublishesTheBindingAloneAndWatchesForIpsec) {
  EFI_DRIVER_BINDING_PROTOCOL* binding = Binding();
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->Version, 0x0au);
  EXPECT_EQ(binding->ImageHandle, DriverImage());
  EXPECT_EQ(binding->DriverBindingHandle, DriverImage());
  EXPECT_EQ(Host().Protocols().Interface(DriverImage(), gEfiComponentNameProtocolGuid), nullptr);
  EXPECT_EQ(Host().Protocols().Interface(DriverImage(), gEfiComponentName2ProtocolGuid), nullptr);
  EXPECT_EQ(Host().Images().LoadedImage(DriverImage())->Unload, VelinetUnload);

  // The watch's first run, at its creation, finds no IPsec service; a later installation is noticed.
  EXPECT_FALSE(IpsecIsInstalled());
  static int ipsec;
  EFI_HANDLE ipsecHandle = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&ipsecHandle, &gEfiIpSec2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &ipsec),
            EFI_SUCCESS);
  EXPECT_TRUE(IpsecIsInstalled());
  EXPECT_EQ(BootServices()->UninstallProtocolInterface(ipsecHandle, &gEfiIpSec2ProtocolGuid, &ipsec), EFI_SUCCESS);

  // Started again, the driver watches again; unloaded, it watches no more.
  UnloadVelinet();
  StartVelinet();
  EXPECT_FALSE(IpsecIsInstalled());
  UnloadVelinet();
  ipsecHandle = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&ipsecHandle, &gEfiIpSec2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &ipsec),
            EFI_SUCCESS);
  EXPECT_FALSE(IpsecIsInstalled());
  EXPECT_EQ(BootServices()->UninstallProtocolInterface(ipsecHandle, &gEfiIpSec2ProtocolGuid, &ipsec), EFI_SUCCESS);
}

// CloseEvent with the IPsec service appearing at its entry, as a notify that a preemption runs there could
// install it; and what each close answered.
EFI_CLOSE_EVENT gRealCloseEvent = nullptr;
EFI_HANDLE gArrivingIpsec = nullptr;
int gIpsecInterface = 0;
std::vector<EFI_STATUS> gCloseStatuses;
EFI_STATUS EFIAPI CloseEventWithIpsecArriving(EFI_EVENT event) {
  if (gArrivingIpsec == nullptr) {
    EXPECT_EQ(host::Platform::Current().BootServices()->InstallProtocolInterface(
                  &gArrivingIpsec, &gEfiIpSec2ProtocolGuid, EFI_NATIVE_INTERFACE, &gIpsecInterface),
              EFI_SUCCESS);
  }
  EFI_STATUS status = gRealCloseEvent(event);
  gCloseStatuses.push_back(status);
  return status;
}

TEST_F(VelinetDriverTest, IpsecArrivingWhileTheDriverUnloadsClosesTheWatchOnce) {
  EFI_BOOT_SERVICES* bs = BootServices();
  gRealCloseEvent = bs->CloseEvent;
  gArrivingIpsec = nullptr;
  gCloseStatuses.clear();
  bs->CloseEvent = CloseEventWithIpsecArriving;
  UnloadVelinet();
  bs->CloseEvent = gRealCloseEvent;
  ASSERT_NE(gArrivingIpsec, nullptr);
  EXPECT_FALSE(gCloseStatuses.empty());
  for (EFI_STATUS status : gCloseStatuses) EXPECT_EQ(status, EFI_SUCCESS);  // no event closed twice
  EXPECT_EQ(bs->UninstallProtocolInterface(gArrivingIpsec, &gEfiIpSec2ProtocolGuid, &gIpsecInterface), EFI_SUCCESS);
}

TEST_F(VelinetDriverTest, BindsToAControllerWithBothServiceBindingsOnly) {
  // The managed-network service binding alone does not make a controller Velinet can serve.
  EFI_HANDLE withoutArp = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&withoutArp, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, Nic().Mnp().Binding()),
            EFI_SUCCESS);
  EXPECT_EQ(Binding()->Supported(Binding(), withoutArp, nullptr), EFI_UNSUPPORTED);
  EXPECT_NE(BootServices()->ConnectController(withoutArp, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Host().Protocols().Interface(withoutArp, gEfiIp4ServiceBindingProtocolGuid), nullptr);
  EXPECT_EQ(BootServices()->UninstallProtocolInterface(withoutArp, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                       Nic().Mnp().Binding()),
            EFI_SUCCESS);

  EXPECT_EQ(Binding()->Supported(Binding(), Nic().Handle(), nullptr), EFI_SUCCESS);
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(Host().Protocols().Interface(Nic().Handle(), gEfiIp4Config2ProtocolGuid),
            &service->Config2.Config2Protocol);
  EXPECT_EQ(service->ServiceState, SERVICE_UNSTARTED);
  EXPECT_EQ(service->ControllerHandle, Nic().Handle());
  EXPECT_EQ(Text(service->MacString), "001122AABBCC");

  // Its managed-network child takes IPv4 only, without promiscuous reception.
  EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
  EFI_SIMPLE_NETWORK_MODE mode = {};
  ASSERT_EQ(service->MnpProtocol->GetModeData(service->MnpProtocol, &config, &mode), EFI_SUCCESS);
  EXPECT_EQ(config.ProtocolTypeFilter, 0x0800);
  EXPECT_TRUE(config.EnableUnicastReceive && config.EnableMulticastReceive && config.EnableBroadcastReceive);
  EXPECT_FALSE(config.EnablePromiscuousReceive);

  // The all-systems group is joined, with no report scheduled.
  IGMP_MEMBERSHIP* allSystems = IgmpFindGroup(service, 0xE0000001);
  ASSERT_NE(allSystems, nullptr);
  EXPECT_EQ(allSystems->RefCnt, 1);
  EXPECT_EQ(allSystems->DelayTime, 0);
  const UINT8 allSystemsMac[] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  EXPECT_EQ(0, memcmp(allSystems->GroupMac.Addr, allSystemsMac, sizeof(allSystemsMac)));

  // The primary link heads the link list and keeps the one receive posted.
  ASSERT_NE(service->PrimaryLink, nullptr);
  EXPECT_EQ(ListFirst(&service->LinkList), &service->PrimaryLink->ServiceLink);
  EXPECT_NE(service->PrimaryLink->PendingReceive, nullptr);
  EXPECT_NE(service->PrimaryRouteTable, nullptr);

  // Config2 is there with its interface number and the DHCP policy.
  EXPECT_EQ(service->Config2.Signature, CONFIG2_CONTEXT::SIGNATURE);
  EXPECT_EQ(service->Config2.InterfaceNumber, 0);
  EXPECT_TRUE(service->Config2.Initialized);
  UINTN size = 0;
  EXPECT_EQ(service->Config2.Config2Protocol.GetData(&service->Config2.Config2Protocol,
                                                     Ip4Config2DataTypePolicy, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_IP4_CONFIG2_POLICY));

  // Unloading the driver takes the service and the binding away.
  UnloadVelinet();
  EXPECT_EQ(Host().Protocols().Interface(Nic().Handle(), gEfiIp4ServiceBindingProtocolGuid), nullptr);
  EXPECT_EQ(Host().Protocols().Interface(Nic().Handle(), gEfiIp4Config2ProtocolGuid), nullptr);
  EXPECT_TRUE(Host().Protocols().HandlesWith(gEfiDriverBindingProtocolGuid).empty());
}

TEST_F(VelinetDriverTest, StartOnAServedControllerCreatesNothing) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  FOOTPRINT before = Footprint();
  EXPECT_EQ(Binding()->Start(Binding(), Nic().Handle(), nullptr), EFI_ALREADY_STARTED);
  Connect(Nic());
  EXPECT_EQ(Footprint(), before);
  EXPECT_EQ(ServiceOn(Nic()), service);
}

TEST_F(VelinetDriverTest, MaxIpPacketSizeLeavesRoomForTheHeaderAndAVlanTag) {
  struct CASE {
    UINT16 VlanId;
    UINT32 MaxIpPacketSize;
    const char* MacText;
  };
  const CASE cases[] = {{0, 1480, "001122AABBCC"}, {5, 1476, "001122AABBCC\\0005"}};
  for (const CASE& c : cases) {
    host::NetworkController& controller = c.VlanId == 0 ? Nic() : Net().AddVlan(Nic(), c.VlanId);
    ASSERT_EQ(Connect(controller), EFI_SUCCESS) << "VLAN " << c.VlanId;
    IPV4_SERVICE_CONTEXT* service = ServiceOn(controller);
    ASSERT_NE(service, nullptr) << "VLAN " << c.VlanId;
    EXPECT_EQ(service->MaxIpPacketSize, c.MaxIpPacketSize) << "VLAN " << c.VlanId;
    EXPECT_EQ(service->PrevMaxIpPacketSize, c.MaxIpPacketSize) << "VLAN " << c.VlanId;
    EXPECT_EQ(Text(service->MacString), c.MacText);
  }
}

TEST_F(VelinetDriverTest, StopDestroysTheNamedChildrenThenTheServiceOnceNoneIsLeft) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  EFI_HANDLE mnpChild = service->MnpChild;
  EFI_HANDLE children[3] = {CreateChild(service), CreateChild(service), CreateChild(service)};
  EXPECT_EQ(service->ChildCount, 3);

  // The firmware names one child at a time: those go, the others and the service stay.
  EXPECT_EQ(Disconnect(service, children[0]), EFI_SUCCESS);
  EXPECT_EQ(Disconnect(service, children[2]), EFI_SUCCESS);
  EXPECT_FALSE(HasIp4(children[0]));
  EXPECT_FALSE(HasIp4(children[2]));
  EXPECT_TRUE(HasIp4(children[1]));
  ASSERT_EQ(ServiceOn(Nic()), service);
  EXPECT_EQ(service->ChildCount, 1);

  // Without a child named, the last child goes first, then the service with its managed-network child.
  EXPECT_EQ(Disconnect(service), EFI_SUCCESS);
  EXPECT_FALSE(HasIp4(children[1]));
  EXPECT_EQ(ServiceOn(Nic()), nullptr);
  EXPECT_EQ(Host().Protocols().Interface(Nic().Handle(), gEfiIp4Config2ProtocolGuid), nullptr);
  EXPECT_FALSE(Host().Protocols().IsHandle(mnpChild));
  EXPECT_TRUE(Host().Memory().LivePool().empty()) << Host().Memory().LeakReport();

  // The controller can be served again.
  ASSERT_NE(ConnectedService(), nullptr);
  EXPECT_EQ(ServiceOn(Nic())->Config2.InterfaceNumber, 0);
}

TEST_F(VelinetDriverTest, ManagedNetworkDriverTakingItsChildAwayStopsTheService) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  EFI_HANDLE children[2] = {CreateChild(service), CreateChild(service)};
  // Uninstalling the child disconnects Velinet, whose Stop destroys that same child again.
  EXPECT_EQ(Nic().Mnp().DestroyChild(service->MnpChild), EFI_SUCCESS);
  EXPECT_FALSE(HasIp4(children[0]));
  EXPECT_FALSE(HasIp4(children[1]));
  EXPECT_EQ(ServiceOn(Nic()), nullptr);
  EXPECT_TRUE(Host().Memory().LivePool().empty()) << Host().Memory().LeakReport();
}

TEST_F(VelinetDriverTest, StoppingTheServiceFreesDatagramsBeingReassembled) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  // Two datagrams waiting for more fragments, in two buckets, one of them with two fragments.
  for (UINT16 identification : {UINT16{1}, UINT16{2}}) {
    REASSEMBLY_ENTRY* entry = NewReassemblyEntry(0x0a000001, 0x0a000002, identification, 17);
    ASSERT_NE(entry, nullptr);
    for (UINTN fragments = identification; fragments > 0; --fragments) {
      PACKET_BUFFER* fragment = PacketAllocate(64);
      ASSERT_NE(fragment, nullptr);
      ListInsertTail(&entry->FragmentList, &fragment->ListEntry);
    }
    ReassemblyInsertEntry(&service->ReassemblyTable, entry);
  }
  EXPECT_EQ(Disconnect(service), EFI_SUCCESS);
  EXPECT_EQ(ServiceOn(Nic()), nullptr);
  EXPECT_TRUE(Host().Memory().LivePool().empty()) << Host().Memory().LeakReport();
}

TEST_F(VelinetDriverTest, ArpDriverTakingThePrimaryLinksChildAwayLeavesAFreshLink) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  CountReceives(service);
  EFI_HANDLE child = CreateChild(service);
  // What the address policy does once an address is in force.
  ASSERT_EQ(LinkSetAddress(service->PrimaryLink, 0xC0A80002, 0xFFFFFF00), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(service->PrimaryRouteTable, 0xC0A80000, 0xFFFFFF00, 0), EFI_SUCCESS);
  service->ServiceState = SERVICE_CONFIGURED;
  EFI_HANDLE arpChild = service->PrimaryLink->ArpChild;
  ASSERT_NE(arpChild, nullptr);

  EXPECT_EQ(Nic().Arp().DestroyChild(arpChild), EFI_SUCCESS);
  EXPECT_FALSE(Host().Protocols().IsHandle(arpChild));
  ASSERT_EQ(ServiceOn(Nic()), service);
  EXPECT_EQ(service->ServiceState, SERVICE_UNSTARTED);
  IPV4_LINK* link = service->PrimaryLink;
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(link->Configured);
  EXPECT_EQ(link->StationIp, 0u);
  EXPECT_EQ(link->ArpChild, nullptr);
  EXPECT_EQ(ListFirst(&service->LinkList), &link->ServiceLink);
  ASSERT_NE(service->PrimaryRouteTable, nullptr);
  EXPECT_EQ(service->PrimaryRouteTable->RouteCount, 0u);
  // The new link took over the receive, and the service's children stayed.
  EXPECT_EQ(gReceivesPosted, 1);
  EXPECT_NE(link->PendingReceive, nullptr);
  ExpectFramesFlow(service, 2);
  EXPECT_TRUE(HasIp4(child));
  EXPECT_EQ(service->ChildCount, 1);
}

// A notify function at TPL_CALLBACK that became due during the primary link's replacement (signalled from a
// deferred call the replacement dispatches) runs when the replacement ends, and finds the change over: its
// Config2 SetData is taken, not refused as if the change were still under way.
struct POLICY_SWITCH_AT_CALLBACK {
  IPV4_SERVICE_CONTEXT* Service = nullptr;
  EFI_EVENT Event = nullptr;
  bool Ran = false;
  EFI_STATUS Status = EFI_NOT_READY;

  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    auto* self = static_cast<POLICY_SWITCH_AT_CALLBACK*>(context);
    self->Ran = true;
    EFI_IP4_CONFIG2_POLICY policy = Ip4Config2PolicyStatic;
    EFI_IP4_CONFIG2_PROTOCOL* config2 = &self->Service->Config2.Config2Protocol;
    self->Status = config2->SetData(config2, Ip4Config2DataTypePolicy, sizeof(policy), &policy);
  }
  static VOID EFIAPI Signal(VOID* context) { gBS->SignalEvent(static_cast<POLICY_SWITCH_AT_CALLBACK*>(context)->Event); }
};

TEST_F(VelinetDriverTest, ANotifyDueWhenThePrimaryLinkIsReplacedFindsTheChangeOver) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(LinkSetAddress(service->PrimaryLink, 0xC0A80002, 0xFFFFFF00), EFI_SUCCESS);
  EFI_HANDLE arpChild = service->PrimaryLink->ArpChild;
  ASSERT_NE(arpChild, nullptr);
  POLICY_SWITCH_AT_CALLBACK policySwitch;
  policySwitch.Service = service;
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, POLICY_SWITCH_AT_CALLBACK::Notify, &policySwitch,
                             &policySwitch.Event),
            EFI_SUCCESS);
  {
    // The deferred call must meet the replacement, not run before it.
    auto hold = HoldPreemption();
    ASSERT_EQ(DeferredQueue(TPL_CALLBACK, POLICY_SWITCH_AT_CALLBACK::Signal, &policySwitch), EFI_SUCCESS);
    EXPECT_EQ(Nic().Arp().DestroyChild(arpChild), EFI_SUCCESS);
  }
  ASSERT_TRUE(policySwitch.Ran);
  EXPECT_EQ(policySwitch.Status, EFI_SUCCESS);
  EXPECT_EQ(service->Config2.CurrentPolicy, Ip4Config2PolicyStatic);
  EXPECT_EQ(ListLength(&service->LinkList), 1u);
  EXPECT_EQ(gBS->CloseEvent(policySwitch.Event), EFI_SUCCESS);
}

// Lets one second pass inside the managed network's next GetModeData.
EFI_MANAGED_NETWORK_GET_MODE_DATA gMnpGetModeData = nullptr;
bool gTickInsideGetModeData = false;
EFI_STATUS EFIAPI TickingGetModeData(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* Config,
                                     EFI_SIMPLE_NETWORK_MODE* Mode) {
  if (gTickInsideGetModeData) {
    gTickInsideGetModeData = false;
    host::Platform::Current().Advance(1);
  }
  return gMnpGetModeData(This, Config, Mode);
}

TEST_F(VelinetDriverTest, TickFallingDueWhileTheArpChildStopReplacesTheLinkFindsOneLinkOrTheOther) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  CountReceives(service);
  ASSERT_EQ(LinkSetAddress(service->PrimaryLink, 0xC0A80002, 0xFFFFFF00), EFI_SUCCESS);
  // The stop runs at the caller's TPL, where the one-second timer may fire at any moment; here it does so
  // while the new link reads the managed network's mode.
  gMnpGetModeData = service->MnpProtocol->GetModeData;
  service->MnpProtocol->GetModeData = TickingGetModeData;
  gTickInsideGetModeData = true;
  EXPECT_EQ(Nic().Arp().DestroyChild(service->PrimaryLink->ArpChild), EFI_SUCCESS);
  service->MnpProtocol->GetModeData = gMnpGetModeData;
  EXPECT_FALSE(gTickInsideGetModeData);

  // One primary link with one receive, and one route table: the tick made no link of its own.
  ASSERT_NE(service->PrimaryLink, nullptr);
  EXPECT_EQ(ListLength(&service->LinkList), 1u);
  EXPECT_EQ(gReceivesPosted, 1);
  EXPECT_NE(service->PrimaryLink->PendingReceive, nullptr);
  ExpectFramesFlow(service, 2);
}

TEST_F(VelinetDriverTest, ReceivedFramesGoBackToTheManagedNetworkAndReceptionGoesOn) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  CountReceives(service);
  ExpectFramesFlow(service, 3);

  // A receive the managed network ends with an error is not posted again at once; the next tick posts one,
  // so reception never ends for good.
  service->PrimaryLink->MnpProtocol->Cancel(service->PrimaryLink->MnpProtocol,
                                            &service->PrimaryLink->PendingReceive->RxToken);
  EXPECT_EQ(service->PrimaryLink->PendingReceive, nullptr);
  EXPECT_EQ(gReceivesPosted, 3);
  Host().Advance(1);
  EXPECT_EQ(gReceivesPosted, 4);
  ExpectFramesFlow(service, 1);

  // Nor when the memory for the next receive runs short (with no kept token to take instead).
  LinkDropSpareTokens(service->PrimaryLink);
  Host().FailAllocation(1);
  Lan().Inject(Ipv4Frame());
  Poll(3);
  Host().ClearAllocationFailures();
  EXPECT_EQ(service->PrimaryLink->PendingReceive, nullptr);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  Host().Advance(1);
  ExpectFramesFlow(service, 2);

  // Nor when the firmware refuses the deferred call of a received frame: the frame waits with the link
  // until the tick hands it over and posts the next receive.
  Host().FailAllocation(1, host::RESOURCE_DEFERRED_CALL);
  Lan().Inject(Ipv4Frame());
  Poll(3);
  Host().ClearAllocationFailures();
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 1u);
  ASSERT_NE(service->PrimaryLink->PendingReceive, nullptr);
  EXPECT_TRUE(service->PrimaryLink->PendingReceive->Stranded);
  Host().Advance(1);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  ExpectFramesFlow(service, 2);
}

TEST_F(VelinetDriverTest, MediumReturnSeenByTwoTicksSignalsReconfigurationOnce) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &reconfigureSignals_,
                                        &service->ReconfigureEvent),
            EFI_SUCCESS);
  Host().Advance(1);
  EXPECT_EQ(reconfigureSignals_, 0);
  Nic().SetMediaPresent(false);
  Host().Advance(2);
  EXPECT_FALSE(service->LinkMediaPresent);
  EXPECT_EQ(reconfigureSignals_, 0);
  Nic().SetMediaPresent(true);
  Host().Advance(1);
  EXPECT_EQ(reconfigureSignals_, 1);
  Host().Advance(3);
  EXPECT_EQ(reconfigureSignals_, 1);

  // A drop and return between two ticks goes unnoticed.
  Nic().SetMediaPresent(false);
  Host().Advance100ns(1000);
  Nic().SetMediaPresent(true);
  Host().Advance(2);
  EXPECT_EQ(reconfigureSignals_, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Children.

// A driver using an IPv4 child: it holds the child's EFI_IP4_PROTOCOL BY_DRIVER and, when stopped, records the
// TPL it was stopped at, may destroy the child itself (as users that made it do), and may refuse to stop.
struct IP4_USER {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_SERVICE_BINDING_PROTOCOL* ServiceBinding = nullptr;
  EFI_HANDLE Child = nullptr;
  bool DestroyInStop = false;
  EFI_STATUS StopStatus = EFI_SUCCESS;
  std::vector<EFI_TPL> StopTpls;
  std::vector<EFI_STATUS> DestroyInStopResults;
};
IP4_USER* gUser = nullptr;

EFI_STATUS EFIAPI UserSupported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_UNSUPPORTED;  // it holds the child it was given, and nothing else
}
EFI_STATUS EFIAPI UserStart(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UserStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  host::Platform& platform = host::Platform::Current();
  gUser->StopTpls.push_back(platform.Events().CurrentTpl());
  if (gUser->DestroyInStop) {
    gUser->DestroyInStopResults.push_back(
        gUser->ServiceBinding->DestroyChild(gUser->ServiceBinding, gUser->Child));
  }
  if (EFI_ERROR(gUser->StopStatus)) return gUser->StopStatus;
  return platform.BootServices()->CloseProtocol(Controller, &gEfiIp4ProtocolGuid, This->DriverBindingHandle,
                                                Controller);
}

class VelinetChildTest : public VelinetTest {
 protected:
  void SetUp() override {
    VelinetTest::SetUp();
    gUser = &user_;
    user_.Binding = {UserSupported, UserStart, UserStop, 0x01, nullptr, nullptr};
    ASSERT_EQ(BootServices()->InstallProtocolInterface(&user_.Binding.DriverBindingHandle,
                                                       &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                                       &user_.Binding),
              EFI_SUCCESS);
    user_.Binding.ImageHandle = user_.Binding.DriverBindingHandle;
  }
  void TearDown() override {
    user_.StopStatus = EFI_SUCCESS;
    if (driverLoaded_) UnloadVelinet();
    BootServices()->UninstallProtocolInterface(user_.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                               &user_.Binding);
    gUser = nullptr;
    VelinetTest::TearDown();
  }

  // The user takes the child.
  void Hold(IPV4_SERVICE_CONTEXT* service, EFI_HANDLE child) {
    user_.ServiceBinding = &service->ServiceBindingProtocol;
    user_.Child = child;
    VOID* ip4 = nullptr;
    ASSERT_EQ(BootServices()->OpenProtocol(child, &gEfiIp4ProtocolGuid, &ip4, user_.Binding.DriverBindingHandle,
                                           child, EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
  }

  IPV4_CHILD* ChildRecord(EFI_HANDLE child) {
    auto* ip4 = static_cast<EFI_IP4_PROTOCOL*>(Host().Protocols().Interface(child, gEfiIp4ProtocolGuid));
    return ip4 == nullptr ? nullptr : RecordOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(ip4);
  }

  // The child handle is a child controller of the service's managed-network child.
  bool IsChildController(IPV4_SERVICE_CONTEXT* service, EFI_HANDLE child) {
    for (const host::OPEN_ENTRY& open : Host().Protocols().Opens(service->MnpChild, gEfiManagedNetworkProtocolGuid)) {
      if (open.Controller == child && (open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) return true;
    }
    return false;
  }

  void UnloadVelinet() {
    VelinetTest::UnloadVelinet();
    driverLoaded_ = false;
  }

  IP4_USER user_;

 private:
  bool driverLoaded_ = true;
};

TEST_F(VelinetChildTest, CreateChildMakesAListedChildControllerOfTheService) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  EFI_HANDLE fresh = CreateChild(service);
  ASSERT_NE(fresh, nullptr);
  // A handle the caller already has gets the protocol too.
  EFI_HANDLE existing = nullptr;
  static int marker;
  const EFI_GUID markerGuid = {0x5d0e3c51, 0x2b7e, 0x4a44, {0x9c, 0x61, 0x0f, 0x3a, 0x8e, 0x21, 0x47, 0xd2}};
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&existing, &markerGuid, EFI_NATIVE_INTERFACE, &marker),
            EFI_SUCCESS);
  EFI_HANDLE given = existing;
  ASSERT_EQ(service->ServiceBindingProtocol.CreateChild(&service->ServiceBindingProtocol, &given), EFI_SUCCESS);
  EXPECT_EQ(given, existing);
  EXPECT_EQ(Host().Events().CurrentTpl(), TPL_APPLICATION);

  EXPECT_EQ(service->ChildCount, 2);
  for (EFI_HANDLE handle : {fresh, existing}) {
    IPV4_CHILD* child = ChildRecord(handle);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->ChildHandle, handle);
    EXPECT_EQ(child->Owner, service);
    EXPECT_EQ(child->ChildState, CHILD_UNCONFIGURED);
    EXPECT_EQ(child->BoundLink, nullptr);
    EXPECT_TRUE(IsChildController(service, handle));
  }
  // Children are appended in creation order.
  EXPECT_EQ(ListFirst(&service->ChildList), &ChildRecord(fresh)->ChildListEntry);

  EXPECT_EQ(service->ServiceBindingProtocol.DestroyChild(&service->ServiceBindingProtocol, existing), EFI_SUCCESS);
  EXPECT_FALSE(HasIp4(existing));
  EXPECT_TRUE(Host().Protocols().IsHandle(existing));  // the caller's own protocol stays
  EXPECT_EQ(service->ChildCount, 1);
  EXPECT_EQ(BootServices()->UninstallProtocolInterface(existing, &markerGuid, &marker), EFI_SUCCESS);
}

TEST_F(VelinetChildTest, ServiceBindingRefusesBadArguments) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  host::NetworkController& other = Net().AddController(Lan(), {.Mac = PeerMac});
  ASSERT_EQ(Connect(other), EFI_SUCCESS);
  ASSERT_NE(service, nullptr);
  IPV4_SERVICE_CONTEXT* otherService = ServiceOn(other);
  ASSERT_NE(otherService, nullptr);
  EFI_HANDLE otherChild = CreateChild(otherService);
  EFI_SERVICE_BINDING_PROTOCOL* binding = &service->ServiceBindingProtocol;
  EFI_HANDLE handle = nullptr;

  EXPECT_EQ(binding->CreateChild(nullptr, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(binding->CreateChild(binding, nullptr), EFI_INVALID_PARAMETER);
  struct CASE {
    const char* What;
    EFI_SERVICE_BINDING_PROTOCOL* This;
    EFI_HANDLE Child;
    EFI_STATUS Expected;
  };
  const CASE cases[] = {
      {"no binding", nullptr, otherChild, EFI_INVALID_PARAMETER},
      {"no handle", binding, nullptr, EFI_INVALID_PARAMETER},
      {"a handle without EFI_IP4_PROTOCOL", binding, Nic().Handle(), EFI_UNSUPPORTED},
      {"another controller's child", binding, otherChild, EFI_INVALID_PARAMETER},
  };
  for (const CASE& c : cases) EXPECT_EQ(binding->DestroyChild(c.This, c.Child), c.Expected) << c.What;
  EXPECT_TRUE(HasIp4(otherChild));
  EXPECT_EQ(otherService->ChildCount, 1);
  EXPECT_EQ(service->ChildCount, 0);
}

TEST_F(VelinetChildTest, DestroyChildStopsTheChildsUsersAtTheCallersTpl) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  EFI_HANDLE child = CreateChild(service);
  Hold(service, child);
  // The user destroys the child again from its Stop, which finds it on its way out.
  user_.DestroyInStop = true;

  EXPECT_EQ(service->ServiceBindingProtocol.DestroyChild(&service->ServiceBindingProtocol, child), EFI_SUCCESS);
  EXPECT_EQ(user_.StopTpls, std::vector<EFI_TPL>{TPL_APPLICATION});
  EXPECT_EQ(user_.DestroyInStopResults, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(Host().Events().CurrentTpl(), TPL_APPLICATION);
  EXPECT_FALSE(Host().Protocols().IsHandle(child));
  EXPECT_EQ(service->ChildCount, 0);
  EXPECT_TRUE(ListIsEmpty(&service->ChildList));
}

TEST_F(VelinetChildTest, DestroyChildThatCannotUninstallLeavesTheChildAsItWas) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  EFI_HANDLE child = CreateChild(service);
  Hold(service, child);
  IPV4_CHILD* record = ChildRecord(child);
  record->ChildState = CHILD_CONFIGURED;  // as if configured: the state it had is the one it gets back
  user_.StopStatus = EFI_DEVICE_ERROR;

  EXPECT_TRUE(EFI_ERROR(service->ServiceBindingProtocol.DestroyChild(&service->ServiceBindingProtocol, child)));
  EXPECT_EQ(Host().Events().CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(ChildRecord(child), record);
  EXPECT_EQ(record->ChildState, CHILD_CONFIGURED);
  EXPECT_EQ(service->ChildCount, 1);
  EXPECT_EQ(ListFirst(&service->ChildList), &record->ChildListEntry);
  // Still the service's child controller, so the firmware finds it when it stops the service.
  EXPECT_TRUE(IsChildController(service, child));

  user_.StopStatus = EFI_SUCCESS;
  EXPECT_EQ(Disconnect(service), EFI_SUCCESS);
  EXPECT_FALSE(Host().Protocols().IsHandle(child));
  EXPECT_EQ(ServiceOn(Nic()), nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Failures while a service or a child is built.

// Start's status, as the firmware's ConnectController receives it.
EFI_DRIVER_BINDING_START gVelinetStart = nullptr;
EFI_STATUS gStartStatus = EFI_SUCCESS;
EFI_STATUS EFIAPI RecordingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  gStartStatus = gVelinetStart(This, Controller, RemainingDevicePath);
  return gStartStatus;
}

class VelinetFailureTest : public VelinetTest {
 protected:
  void SetUp() override {
    VelinetTest::SetUp();
    gVelinetStart = Binding()->Start;
    Binding()->Start = RecordingStart;
  }
  void TearDown() override {
    if (DriverImage() != nullptr) Binding()->Start = gVelinetStart;
    VelinetTest::TearDown();
  }
};

TEST_F(VelinetFailureTest, EveryAllocationFailureInStartLeavesNothingBehind) {
  FOOTPRINT before = Footprint();
  UINT64 failed = 0;
  SweepRefusals([&](REFUSAL& refusal) {
    gStartStatus = EFI_NOT_STARTED;
    bool injected = refusal.During([&] { Connect(Nic()); });
    if (!injected) return;
    if (IPV4_SERVICE_CONTEXT* service = ServiceOn(Nic())) {
      // Only the stored defaults' write may fail without costing the controller its service.
      ASSERT_EQ(Disconnect(service), EFI_SUCCESS);
      return;
    }
    ++failed;
    EXPECT_EQ(gStartStatus, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Footprint(), before);
    EXPECT_EQ(Host().Protocols().Interface(Nic().Handle(), gEfiIp4Config2ProtocolGuid), nullptr);
  }, host::ALLOCATION_ANY, 200);
  // The record, its route table, the all-systems group, the MAC text, the primary link and its receive token.
  EXPECT_GE(failed, 6u);
  // Nothing of the failed attempts stayed on the instance list either.
  EXPECT_EQ(ServiceOn(Nic())->Config2.InterfaceNumber, 0);
}

TEST_F(VelinetFailureTest, EveryRefusalInStartLeavesNothingBehindOrAServiceThatWorks) {
  // Every resource in turn: memory, events, timers, deferred calls, the managed network's and ARP's
  // operations.
  FOOTPRINT before = Footprint();
  UINT64 failed = 0;
  SweepRefusals([&](REFUSAL& refusal) {
    gStartStatus = EFI_NOT_STARTED;
    bool refused = refusal.During([&] { Connect(Nic()); });
    IPV4_SERVICE_CONTEXT* service = ServiceOn(Nic());
    if (!refused) {
      ASSERT_NE(service, nullptr);
      return;
    }
    if (service != nullptr) {
      // A refusal the service rides out: within a tick it receives, and it stops cleanly.
      Host().Advance(1);
      ASSERT_NE(service->PrimaryLink, nullptr);
      EXPECT_NE(service->PrimaryLink->PendingReceive, nullptr);
      EXPECT_EQ(Disconnect(service), EFI_SUCCESS);
      EXPECT_EQ(ServiceOn(Nic()), nullptr);
    } else {
      ++failed;
      EXPECT_TRUE(gStartStatus == EFI_OUT_OF_RESOURCES || gStartStatus == EFI_DEVICE_ERROR) << gStartStatus;
      EXPECT_EQ(Host().Protocols().Interface(Nic().Handle(), gEfiIp4Config2ProtocolGuid), nullptr);
    }
    EXPECT_EQ(Footprint(), before);
  }, host::RESOURCE_ANY, 300);
  // The allocations, the tick's event and timer, the managed network's Configure, GetModeData, Groups and
  // Receive.
  EXPECT_GE(failed, 12u);
}

TEST_F(VelinetFailureTest, ManagedNetworkFailuresInStartAreReturnedAndUndone) {
  struct CASE {
    host::MNP_OPERATION Operation;
    const char* What;
  };
  const CASE cases[] = {
      {host::MNP_OPERATION::Configure, "Configure"},
      {host::MNP_OPERATION::GetModeData, "GetModeData"},
      {host::MNP_OPERATION::McastIpToMac, "McastIpToMac"},
      {host::MNP_OPERATION::Groups, "Groups"},
      {host::MNP_OPERATION::Receive, "Receive"},
  };
  FOOTPRINT before = Footprint();
  for (const CASE& c : cases) {
    Nic().Mnp().FailNext(c.Operation, EFI_DEVICE_ERROR);
    EXPECT_NE(Connect(Nic()), EFI_SUCCESS) << c.What;
    EXPECT_EQ(gStartStatus, EFI_DEVICE_ERROR) << c.What;
    EXPECT_EQ(ServiceOn(Nic()), nullptr) << c.What;
    EXPECT_EQ(Host().Protocols().Interface(Nic().Handle(), gEfiIp4Config2ProtocolGuid), nullptr) << c.What;
    EXPECT_EQ(Footprint(), before) << c.What;
  }
  EXPECT_NE(ConnectedService(), nullptr);
}

TEST_F(VelinetFailureTest, EveryAllocationFailureInCreateChildLeavesNothingBehind) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  FOOTPRINT before = Footprint();
  EFI_HANDLE child = nullptr;
  SweepRefusals([&](REFUSAL& refusal) {
    child = nullptr;
    EFI_STATUS status = EFI_SUCCESS;
    refusal.During(
        [&] { status = service->ServiceBindingProtocol.CreateChild(&service->ServiceBindingProtocol, &child); });
    if (!EFI_ERROR(status)) return;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Footprint(), before);
    EXPECT_EQ(service->ChildCount, 0);
  }, host::ALLOCATION_ANY, 50);
  EXPECT_TRUE(HasIp4(child));
  EXPECT_EQ(service->ChildCount, 1);
}

TEST_F(VelinetFailureTest, ArpChildStopLeavesAWorkingServiceWhateverAllocationFails) {
  IPV4_SERVICE_CONTEXT* service = ConnectedService();
  ASSERT_NE(service, nullptr);
  // How many allocations a stop that fails none of them makes.
  ASSERT_EQ(LinkSetAddress(service->PrimaryLink, 0xC0A80002, 0xFFFFFF00), EFI_SUCCESS);
  UINT64 start = Host().Memory().AllocationCount();
  ASSERT_EQ(Nic().Arp().DestroyChild(service->PrimaryLink->ArpChild), EFI_SUCCESS);
  UINT64 allocations = Host().Memory().AllocationCount() - start;
  ASSERT_GE(allocations, 3u);  // the new link, its route table, its receive token

  SweepRefusals([&](REFUSAL& refusal) {
    ASSERT_EQ(LinkSetAddress(service->PrimaryLink, 0xC0A80002, 0xFFFFFF00), EFI_SUCCESS);
    EFI_HANDLE arpChild = service->PrimaryLink->ArpChild;
    EFI_STATUS status = EFI_SUCCESS;
    refusal.During([&] { status = Nic().Arp().DestroyChild(arpChild); });
    ASSERT_EQ(ServiceOn(Nic()), service);
    if (EFI_ERROR(status)) {
      // The stop could not find its controller: the ARP child stays with the link that holds it.
      EXPECT_TRUE(Host().Protocols().IsHandle(arpChild));
      EXPECT_EQ(service->PrimaryLink->ArpChild, arpChild);
    } else {
      EXPECT_FALSE(Host().Protocols().IsHandle(arpChild));
    }
    // Within a tick the service has its primary link, its route table and a receive posted.
    Host().Advance(1);
    ASSERT_NE(service->PrimaryLink, nullptr);
    EXPECT_NE(service->PrimaryRouteTable, nullptr);
    EXPECT_NE(service->PrimaryLink->PendingReceive, nullptr);
    EXPECT_EQ(ListFirst(&service->LinkList), &service->PrimaryLink->ServiceLink);
    if (!refusal.Refused()) EXPECT_GT(refusal.N, allocations) << "a stop refused nothing before its last allocation";
  }, host::ALLOCATION_ANY, allocations + 1);
}

// ---------------------------------------------------------------------------------------------------------------
// The entry on firmware without what the driver cannot run without.

class VelinetEntryDeathTest : public host::PlatformTest {
 protected:
  void TearDown() override {
    HiiServicesForget();
    NetLibraryStop();
    SupportLibraryStop();
    host::PlatformTest::TearDown();
  }
};

TEST_F(VelinetEntryDeathTest, HaltsWithoutTheHiiServicesOrDeferredCalls) {
  host::IMAGE_OPTIONS options;
  options.Entry = VelinetEntry;
  options.Driver = true;
  // No HII at all, then the HII services without the deferred-procedure-call protocol.
  EXPECT_DEATH(Host().RunImage(options), "ASSERT_EFI_ERROR");
  host::InstallHii(Host());
  EXPECT_DEATH(Host().RunImage(options), "ASSERT_EFI_ERROR");
}

}  // namespace
}  // namespace velinet_test
