// The helpers against the host firmware's own network: MAC address, MAC text and VLAN identifier of real
// controllers (a NIC with its simple network, a VLAN over it, a NIC whose handle has no simple network),
// service children of the managed network, and deferred calls through the firmware's protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Net/Controller.h"
#include "Net/Deferred.h"
#include "Net/ServiceChild.h"
#include "Platform/Host/Net/Network.h"
#include "Tests/Net/NetFixture.h"
#include "Uefi/ManagedNetwork.h"

namespace net_test {
namespace {

const host::MAC_ADDRESS NicMac = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};

class HostNetworkTest : public NetTest {
 protected:
  host::Network& Network() { return host::Network::Of(Host()); }
  host::NetworkController& AddNic(bool simpleNetwork = true) {
    return Network().AddController(lan(), {.Mac = NicMac, .SimpleNetwork = simpleNetwork});
  }
  static std::vector<UINT8> Bytes(const host::MAC_ADDRESS& mac) { return {mac.begin(), mac.end()}; }

 private:
  host::Segment& lan() {
    if (segment_ == nullptr) segment_ = &Network().AddSegment();
    return *segment_;
  }
  host::Segment* segment_ = nullptr;
};

TEST_F(HostNetworkTest, ControllersGiveTheirMacTextAndVlan) {
  host::NetworkController& nic = AddNic();
  host::NetworkController& vlan = Network().AddVlan(nic, 5);
  const size_t vlanChildren = vlan.Mnp().Children().size();

  EXPECT_EQ(MacOf(nic.Handle()), Bytes(NicMac));
  EXPECT_EQ(NetGetVlanId(nic.Handle()), 0);
  EXPECT_EQ(MacTextOf(nic.Handle()), u"001122AABBCC");

  // The VLAN's handle has no simple network: the NIC's is found along its path, and no managed-network
  // child is made for it.
  EXPECT_EQ(MacOf(vlan.Handle()), Bytes(NicMac));
  EXPECT_EQ(vlan.Mnp().Children().size(), vlanChildren);
  EXPECT_EQ(NetGetVlanId(vlan.Handle()), 5);
  EXPECT_EQ(MacTextOf(vlan.Handle()), u"001122AABBCC\\0005");
}

TEST_F(HostNetworkTest, WithoutASimpleNetworkTheModeComesFromATemporaryManagedNetworkChild) {
  host::NetworkController& nic = AddNic(false);
  host::NetworkController& vlan = Network().AddVlan(nic, 0x123);
  const size_t childrenBefore = nic.Mnp().Children().size();  // the ARP service keeps one of its own

  // The child is never configured: its EFI_NOT_STARTED still carries the mode.
  EXPECT_EQ(MacOf(nic.Handle()), Bytes(NicMac));
  EXPECT_EQ(nic.Mnp().Children().size(), childrenBefore);
  EXPECT_EQ(MacTextOf(vlan.Handle()), u"001122AABBCC\\0123");

  // Any other failure is returned, and the temporary child is still destroyed.
  nic.Mnp().FailNext(host::MNP_OPERATION::GetModeData, EFI_DEVICE_ERROR);
  MacOf(nic.Handle(), EFI_DEVICE_ERROR);
  EXPECT_EQ(nic.Mnp().Children().size(), childrenBefore);
  CHAR16* text = nullptr;
  nic.Mnp().FailNext(host::MNP_OPERATION::GetModeData, EFI_NO_MEDIA);
  EXPECT_EQ(NetGetMacText(nic.Handle(), ImageHandle(), &text), EFI_NO_MEDIA);
  EXPECT_EQ(text, nullptr);
}

TEST_F(HostNetworkTest, ServiceChildrenOfTheManagedNetwork) {
  host::NetworkController& nic = AddNic();
  const size_t childrenBefore = nic.Mnp().Children().size();
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(NetCreateChild(nic.Handle(), ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &child),
            EFI_SUCCESS);
  EXPECT_EQ(nic.Mnp().Children().size(), childrenBefore + 1);
  EFI_MANAGED_NETWORK_PROTOCOL* managedNetwork = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(child, &gEfiManagedNetworkProtocolGuid,
                                           reinterpret_cast<VOID**>(&managedNetwork)),
            EFI_SUCCESS);
  EFI_SIMPLE_NETWORK_MODE mode = {};
  EXPECT_EQ(managedNetwork->GetModeData(managedNetwork, nullptr, &mode), EFI_NOT_STARTED);
  EXPECT_EQ(mode.HwAddressSize, 6u);

  // A driver that opens the child's protocol BY_DRIVER for the controller is how the controller is found.
  VOID* opened = nullptr;
  ASSERT_EQ(BootServices()->OpenProtocol(child, &gEfiManagedNetworkProtocolGuid, &opened, ImageHandle(),
                                         nic.Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(NetFindControllerHandle(child, &gEfiManagedNetworkProtocolGuid), nic.Handle());
  ASSERT_EQ(BootServices()->CloseProtocol(child, &gEfiManagedNetworkProtocolGuid, ImageHandle(), nic.Handle()),
            EFI_SUCCESS);

  ASSERT_EQ(NetDestroyChild(nic.Handle(), ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, child),
            EFI_SUCCESS);
  EXPECT_EQ(nic.Mnp().Children().size(), childrenBefore);
  // A service the controller does not carry: the open's status.
  static const EFI_GUID absent = {0x0d1e2f3a, 0x4b5c, 0x4d6e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};
  EXPECT_EQ(NetCreateChild(nic.Handle(), ImageHandle(), &absent, &child), EFI_UNSUPPORTED);
}

// A deferred procedure that records the TPL it ran at.
struct DEFERRED_RUN {
  std::vector<EFI_TPL> Tpls;
};
VOID EFIAPI RecordRun(VOID* context) {
  EFI_BOOT_SERVICES* bootServices = host::Platform::Current().BootServices();
  const EFI_TPL tpl = bootServices->RaiseTPL(TPL_HIGH_LEVEL);
  bootServices->RestoreTPL(tpl);
  static_cast<DEFERRED_RUN*>(context)->Tpls.push_back(tpl);
}

// A TPL_NOTIFY completion that, like the link's, only queues its work at TPL_CALLBACK.
VOID EFIAPI QueueFromNotify(EFI_EVENT, VOID* context) {
  EXPECT_EQ(DeferredQueue(TPL_CALLBACK, RecordRun, context), EFI_SUCCESS);
}

TEST_F(HostNetworkTest, DeferredCallsRunOnceAtTheirTplAtTheNextDispatch) {
  EXPECT_EQ(NetLibraryStart(), EFI_NOT_FOUND);  // no network yet, so no deferred-procedure-call protocol
  Network();
  ASSERT_EQ(NetLibraryStart(), EFI_SUCCESS);

  DEFERRED_RUN run;
  auto hold = HoldPreemption();  // a preemption would dispatch them
  EFI_EVENT completion = nullptr;
  ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueFromNotify, &run, &completion),
            EFI_SUCCESS);
  ASSERT_EQ(BootServices()->SignalEvent(completion), EFI_SUCCESS);
  ASSERT_EQ(DeferredQueue(TPL_NOTIFY, RecordRun, &run), EFI_SUCCESS);
  EXPECT_TRUE(run.Tpls.empty());  // nothing runs until someone dispatches

  EXPECT_EQ(DeferredDispatch(), EFI_SUCCESS);
  EXPECT_EQ(run.Tpls, (std::vector<EFI_TPL>{TPL_NOTIFY, TPL_CALLBACK}));  // the higher TPL first
  EXPECT_EQ(DeferredDispatch(), EFI_NOT_FOUND);  // nothing left to run
  EXPECT_EQ(run.Tpls.size(), 2u);  // once each
  BootServices()->CloseEvent(completion);
}

}  // namespace
}  // namespace net_test
