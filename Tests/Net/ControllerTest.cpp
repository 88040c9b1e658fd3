// The controller behind a handle: MAC address (simple network, else a temporary managed-network child),
// MAC text, VLAN identifier and the BY_DRIVER controller of a child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Net/Controller.h"
#include "Platform/Host/DevicePath.h"
#include "Tests/Net/FakeNetwork.h"
#include "Tests/Net/NetFixture.h"

namespace net_test {
namespace {

// Puts fake or hand-made protocols on fresh handles and checks what the controller helpers read
// from them. The fixture supplies handles with a device path or without one, and the MAC tests add
// a fake simple network or managed network service to steer where the address is found. Two
// different addresses, Mac and OtherMac, tell which source answered. The fakes uninstall
// themselves at the end of their scope, so a fake must live until the helper under test has
// returned.
const std::vector<UINT8> Mac = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
const std::vector<UINT8> OtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

class ControllerTest : public NetTest {
 protected:
  // A handle carrying path (kept alive by the fixture) as its device path.
  EFI_HANDLE HandleWithPath(std::vector<UINT8> path) {
    // The protocol database keeps only the pointer it is given, so the path's bytes must stay in
    // place for as long as the handle carries them.
    paths_.push_back(std::make_unique<std::vector<UINT8>>(std::move(path)));
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(BootServices()->InstallProtocolInterface(&handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                       paths_.back()->data()),
              EFI_SUCCESS);
    return handle;
  }
  // A NIC's path, with a VLAN node when vlan is not 0.
  static std::vector<UINT8> NicPath(UINT8 device, UINT16 vlan = 0) {
    const UINT8 pci[2] = {0, device};
    // The MAC node's address stays all zero, so a test that sees Mac or OtherMac knows it came
    // from a protocol's mode and not from the path.
    UINT8 mac[33] = {};
    host::DevicePathBuilder builder;
    builder.Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, pci, sizeof(pci)).Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac,
                                                                         sizeof(mac));
    if (vlan != 0) builder.Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, &vlan, sizeof(vlan));
    return builder.Build();
  }
  EFI_HANDLE NewHandle() {
    static int marker;
    EFI_HANDLE handle = nullptr;
    // A GUID of the test's own: the handle exists because something is installed on it, yet it has
    // neither a device path nor a network protocol. The null handle passed in is what makes each
    // call create a new one.
    static const EFI_GUID guid = {0x1d3de7f0, 0x0807, 0x424f, {0xaa, 0x69, 0x11, 0xa5, 0x4e, 0x19, 0xa4, 0x6f}};
    EXPECT_EQ(BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
    return handle;
  }

 private:
  std::vector<std::unique_ptr<std::vector<UINT8>>> paths_;
};

TEST_F(ControllerTest, MacAddressComesFromTheSimpleNetworkOnTheControllerOrAlongItsPath) {
  // The device number matters: NicPath(1, 5) below starts with exactly these nodes, which is how
  // the VLAN's path leads back to this handle.
  EFI_HANDLE nic = HandleWithPath(NicPath(1));
  FakeSimpleNetwork simpleNetwork(nic, ModeWithAddress(Mac));
  EXPECT_EQ(MacOf(nic), Mac);

  // A VLAN controller below the NIC has no simple network of its own: the one on its path is used, even
  // with a managed network of its own beside it.
  EFI_HANDLE vlan = HandleWithPath(NicPath(1, 5));
  FakeManagedNetworkService managedNetwork(vlan, ModeWithAddress(OtherMac));
  EXPECT_EQ(MacOf(vlan), Mac);
  EXPECT_EQ(managedNetwork.Created, 0);
}

TEST_F(ControllerTest, MacAddressFallsBackToATemporaryManagedNetworkChild) {
  struct CASE {
    EFI_STATUS ModeStatus;
    EFI_STATUS Expected;
  };
  // EFI_NOT_STARTED is expected to count as success, because a child that was never configured
  // still fills in the mode. Other errors must come back unchanged.
  for (const CASE& c : {CASE{EFI_NOT_STARTED, EFI_SUCCESS}, CASE{EFI_SUCCESS, EFI_SUCCESS},
                        CASE{EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}, CASE{EFI_NO_MEDIA, EFI_NO_MEDIA}}) {
    EFI_HANDLE controller = NewHandle();
    FakeManagedNetworkService managedNetwork(controller, ModeWithAddress(OtherMac));
    managedNetwork.ModeStatus = c.ModeStatus;
    const std::vector<UINT8> mac = MacOf(controller, c.Expected);
    if (!EFI_ERROR(c.Expected)) EXPECT_EQ(mac, OtherMac);
    // The temporary child is gone whatever the outcome.
    EXPECT_EQ(managedNetwork.Created, 1) << c.ModeStatus;
    EXPECT_EQ(managedNetwork.Destroyed, 1) << c.ModeStatus;
  }

  EFI_HANDLE refusing = NewHandle();
  FakeManagedNetworkService managedNetwork(refusing, ModeWithAddress(OtherMac));
  // The fake now refuses before it makes a child, so the creation status itself must be what comes
  // back.
  managedNetwork.CreateStatus = EFI_OUT_OF_RESOURCES;
  MacOf(refusing, EFI_OUT_OF_RESOURCES);

  // Neither service: the status of looking for the service binding.
  MacOf(NewHandle(), EFI_UNSUPPORTED);
}

TEST_F(ControllerTest, MacAddressLongerThanTheAddressRecordIsRefused) {
  EFI_HANDLE nic = HandleWithPath(NicPath(2));
  EFI_SIMPLE_NETWORK_MODE mode = ModeWithAddress(Mac);
  // One byte more than the address array can hold; copying that many would run past its end.
  mode.HwAddressSize = sizeof(EFI_MAC_ADDRESS) + 1;
  FakeSimpleNetwork simpleNetwork(nic, mode);
  MacOf(nic, EFI_DEVICE_ERROR);

  // The exact size of the array is the largest that must still be accepted. The first fake holds
  // its own copy of the mode, so this change does not reach it.
  mode.HwAddressSize = sizeof(EFI_MAC_ADDRESS);
  EFI_HANDLE longest = HandleWithPath(NicPath(3));
  FakeSimpleNetwork full(longest, mode);
  EXPECT_EQ(MacOf(longest).size(), sizeof(EFI_MAC_ADDRESS));
}

TEST_F(ControllerTest, MacTextHasTwoUpperCaseDigitsPerByteAndTheVlan) {
  EFI_HANDLE nic = HandleWithPath(NicPath(1));
  FakeSimpleNetwork simpleNetwork(nic, ModeWithAddress(Mac));
  EXPECT_EQ(MacTextOf(nic), u"001122AABBCC");
  // The identifier follows one backslash as four upper-case hex digits, padded with zeros: 5
  // becomes 0005 and 0xABC becomes 0ABC. Without a VLAN nothing is appended, not even the
  // backslash.
  EXPECT_EQ(MacTextOf(HandleWithPath(NicPath(1, 5))), u"001122AABBCC\\0005");
  EXPECT_EQ(MacTextOf(HandleWithPath(NicPath(1, 0xABC))), u"001122AABBCC\\0ABC");

  // Starts as null so that the checks after each failure can show that no pointer was handed out.
  CHAR16* text = nullptr;
  EXPECT_EQ(NetGetMacText(NewHandle(), ImageHandle(), &text), EFI_UNSUPPORTED);
  EXPECT_EQ(text, nullptr);
  Host().FailAllocation(1);
  EXPECT_EQ(NetGetMacText(nic, ImageHandle(), &text), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(text, nullptr);
}

TEST_F(ControllerTest, VlanIdComesFromTheFirstVlanNodeOfAWellFormedPath) {
  EXPECT_EQ(NetGetVlanId(NewHandle()), 0);                      // no device path
  EXPECT_EQ(NetGetVlanId(HandleWithPath(NicPath(1))), 0);        // no VLAN node
  EXPECT_EQ(NetGetVlanId(HandleWithPath(NicPath(1, 5))), 5);
  // Two different identifiers in one path, so that the result tells which node was used.
  const UINT16 first = 7, second = 9;
  EXPECT_EQ(NetGetVlanId(HandleWithPath(host::DevicePathBuilder()
                                            .Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, &first, sizeof(first))
                                            .Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, &second, sizeof(second))
                                            .Build())),
            7);
  // A VLAN node too short to hold an identifier, and paths that would walk out of bounds or forever.
  EXPECT_EQ(NetGetVlanId(HandleWithPath(host::DevicePathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP).Build())),
            0);
  // The length field is 0, less than the four-byte node header: a walk that trusted it would stay
  // on this node forever.
  EXPECT_EQ(NetGetVlanId(HandleWithPath({MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 0, 0, 5, 0})), 0);
  // The first node is a sound VLAN node for 5, but the next one claims a length of 2. The answer
  // is still 0, so one bad node anywhere spoils the whole path, even after a match.
  EXPECT_EQ(NetGetVlanId(HandleWithPath({MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 5, 0, 0x03, 0x0B, 2, 0})), 0);
}

TEST_F(ControllerTest, ControllerIsTheFirstByDriverOpenersController) {
  static const EFI_GUID protocol = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
  static int interface;
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&child, &protocol, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  EXPECT_EQ(NetFindControllerHandle(child, &protocol), nullptr);  // no opener yet
  EXPECT_EQ(NetFindControllerHandle(child, &gEfiSimpleNetworkProtocolGuid), nullptr);  // not on the handle

  // Agent, controller and other are separate handles, so a mix-up of the roles in an open record
  // would show in the result.
  EFI_HANDLE agent = NewHandle(), controller = NewHandle(), other = NewHandle();
  VOID* opened = nullptr;
  // This open is listed first but is not BY_DRIVER, so it must be passed over and other must not
  // be returned.
  ASSERT_EQ(BootServices()->OpenProtocol(child, &protocol, &opened, agent, other, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(NetFindControllerHandle(child, &protocol), nullptr);
  ASSERT_EQ(BootServices()->OpenProtocol(child, &protocol, &opened, agent, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(NetFindControllerHandle(child, &protocol), controller);
}

TEST(HandleInBufferTest, LinearSearchOfAGivenBuffer) {
  // The addresses of three locals serve as distinct handles; c stays out of the buffer.
  int a, b, c;
  EFI_HANDLE handles[2] = {&a, &b};
  EXPECT_TRUE(NetHandleInBuffer(&b, 2, handles));
  EXPECT_FALSE(NetHandleInBuffer(&c, 2, handles));
  // &a is in the array, but a count of 0 means that no entry may be looked at.
  EXPECT_FALSE(NetHandleInBuffer(&a, 0, handles));
  EXPECT_FALSE(NetHandleInBuffer(&a, 2, nullptr));
}

}  // namespace
}  // namespace net_test
