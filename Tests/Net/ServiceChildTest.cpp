// Children through a controller's service binding: the open it makes and the statuses it passes up.
#include <gtest/gtest.h>

#include "Net/ServiceChild.h"
#include "Tests/Net/FakeNetwork.h"
#include "Tests/Net/NetFixture.h"

namespace net_test {
namespace {

using ServiceChildTest = NetTest;

// Runs NetCreateChild and NetDestroyChild against a fake managed network service placed on a bare
// controller handle. NewController gets that handle by installing a marker protocol on a null
// handle, which makes the boot services create one. The controller has no service binding until a
// test constructs the fake on it, and the tests use both states to check the child, the recorded
// open and the returned statuses.
EFI_HANDLE NewController(EFI_BOOT_SERVICES* bootServices) {
  // Static, because the handle keeps pointing at this interface after the function has returned.
  static int marker;
  static const EFI_GUID guid = {0x6f0b4d2c, 0x3c4e, 0x4b8a, {0x91, 0x0d, 0x5e, 0x6a, 0x2f, 0x11, 0x73, 0xc4}};
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
  return handle;
}

TEST_F(ServiceChildTest, CreateAndDestroyGoThroughTheControllersServiceBinding) {
  EFI_HANDLE controller = NewController(BootServices());
  FakeManagedNetworkService service(controller, ModeWithAddress({1, 2, 3, 4, 5, 6}));
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(NetCreateChild(controller, ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &child),
            EFI_SUCCESS);
  EXPECT_NE(child, nullptr);
  EXPECT_EQ(child, service.LastChild());
  VOID* protocol = nullptr;
  EXPECT_EQ(BootServices()->HandleProtocol(child, &gEfiManagedNetworkProtocolGuid, &protocol), EFI_SUCCESS);

  // The service binding was opened GET_PROTOCOL by the image, with the controller as its own controller.
  bool found = false;
  // The binding may have other opens, so the loop looks for one entry where agent, controller and
  // attributes all match.
  for (const host::OPEN_ENTRY& open : Host().Protocols().Opens(controller, gEfiManagedNetworkServiceBindingProtocolGuid)) {
    if (open.Agent == ImageHandle() && open.Controller == controller &&
        open.Attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL) {
      found = true;
    }
  }
  EXPECT_TRUE(found);

  ASSERT_EQ(NetDestroyChild(controller, ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, child),
            EFI_SUCCESS);
  EXPECT_EQ(service.LiveChildren(), 0u);
  // The child is already gone, so a second destroy is refused instead of passing as a success.
  EXPECT_EQ(NetDestroyChild(controller, ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, child),
            EFI_INVALID_PARAMETER);
}

TEST_F(ServiceChildTest, TheFirstFailingStepsStatusIsReturned) {
  EFI_HANDLE controller = NewController(BootServices());
  EFI_HANDLE child = nullptr;
  // No service binding on the controller.
  EXPECT_EQ(NetCreateChild(controller, ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &child),
            EFI_UNSUPPORTED);
  EXPECT_EQ(NetDestroyChild(controller, ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, child),
            EFI_UNSUPPORTED);
  // The binding's own refusal.
  FakeManagedNetworkService service(controller, ModeWithAddress({1, 2, 3, 4, 5, 6}));
  // From here the binding is found but its own create fails, so the status must come from the
  // service, not from the lookup.
  service.CreateStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(NetCreateChild(controller, ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &child),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(child, nullptr);
  // CreateStatus is still set to fail, so EFI_INVALID_PARAMETER shows that the null child pointer
  // decides the result, not the binding's status.
  EXPECT_EQ(NetCreateChild(controller, ImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetCreateChild(controller, ImageHandle(), nullptr, &child), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace net_test
