// The default driver unload, and the random seed from the time and the monotonic count.
#include <gtest/gtest.h>

#include <vector>

#include "Net/DriverUnload.h"
#include "Net/Random.h"
#include "Tests/Net/NetFixture.h"
#include "Uefi/ComponentName.h"
#include "Uefi/DriverBinding.h"

namespace net_test {
namespace {

// Runs the unload helper against a small driver whose Supported, Start and Stop work through opens
// and closes of DeviceProtocol, and recomputes the random seed by hand. Publish installs a
// driver's binding on an image and Device makes a handle it can manage. Connecting a device leads
// to Start, whose BY_DRIVER open is what lets a later disconnect reach Stop. Stop records the
// controller, so a test can read which driver let go of what, and in which order.
const EFI_GUID DeviceProtocol = {0x2a4dbf17, 0x7c31, 0x4f0e, {0x8a, 0x3b, 0x61, 0x0c, 0x4e, 0x77, 0x29, 0x15}};

// A driver that manages every handle carrying DeviceProtocol, remembering what it stopped.
struct TEST_DRIVER {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: the protocol pointer is the record's address
  std::vector<EFI_HANDLE> Stopped;
};

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  // A TEST_PROTOCOL open only asks whether the protocol is on the handle. It needs no interface
  // pointer and leaves no open to close.
  return host::Platform::Current().BootServices()->OpenProtocol(Controller, &DeviceProtocol, nullptr,
                                                                This->DriverBindingHandle, Controller,
                                                                EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* interface = nullptr;
  return host::Platform::Current().BootServices()->OpenProtocol(Controller, &DeviceProtocol, &interface,
                                                                This->DriverBindingHandle, Controller,
                                                                EFI_OPEN_PROTOCOL_BY_DRIVER);
}
// Recording relies on Binding being the first member of TEST_DRIVER, since This is cast straight
// to the record. The close must name the same agent and controller as the open in Start, or it
// would not match that open.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  reinterpret_cast<TEST_DRIVER*>(This)->Stopped.push_back(Controller);
  return host::Platform::Current().BootServices()->CloseProtocol(Controller, &DeviceProtocol,
                                                                 This->DriverBindingHandle, Controller);
}

class DriverUnloadTest : public NetTest {
 protected:
  // Image serves both as the owning image and as the handle that carries the binding. The database
  // keeps a pointer into driver, so the record must stay alive while its binding is installed.
  void Publish(TEST_DRIVER* driver, EFI_HANDLE image, bool names) {
    driver->Binding = {Supported, Start, Stop, 0x10, image, image};
    EXPECT_EQ(BootServices()->InstallProtocolInterface(&driver->Binding.DriverBindingHandle,
                                                       &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                                       &driver->Binding),
              EFI_SUCCESS);
    if (!names) return;
    EXPECT_EQ(BootServices()->InstallProtocolInterface(&driver->Binding.DriverBindingHandle,
                                                       &gEfiComponentNameProtocolGuid, EFI_NATIVE_INTERFACE, &name_),
              EFI_SUCCESS);
    EXPECT_EQ(BootServices()->InstallProtocolInterface(&driver->Binding.DriverBindingHandle,
                                                       &gEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE, &name2_),
              EFI_SUCCESS);
  }
  EFI_HANDLE Device() {
    static int interface;
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(BootServices()->InstallProtocolInterface(&handle, &DeviceProtocol, EFI_NATIVE_INTERFACE, &interface),
              EFI_SUCCESS);
    return handle;
  }
  bool Has(EFI_HANDLE handle, const EFI_GUID& guid) { return Host().Protocols().Interface(handle, guid) != nullptr; }

  // Both name protocols stay zeroed: the tests check only whether they are present on the handle,
  // and call nothing in them.
  EFI_COMPONENT_NAME_PROTOCOL name_ = {};
  EFI_COMPONENT_NAME2_PROTOCOL name2_ = {};
};

TEST_F(DriverUnloadTest, StopsWhatTheImagesBindingsManageAndRemovesTheirProtocols) {
  TEST_DRIVER ours, theirs;
  Publish(&ours, ImageHandle(), true);
  host::IMAGE_OPTIONS other;
  other.Name = "other driver";
  Publish(&theirs, Host().Images().Create(other), false);
  EFI_HANDLE first = Device(), second = Device();
  // Ours has the higher version, so the connect logic gives it both devices.
  ASSERT_EQ(BootServices()->ConnectController(first, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->ConnectController(second, nullptr, nullptr, FALSE), EFI_SUCCESS);

  EXPECT_EQ(NetDriverUnload(ImageHandle()), EFI_SUCCESS);
  // Both devices must have been stopped, once each and in the order in which they were created.
  EXPECT_EQ(ours.Stopped, (std::vector<EFI_HANDLE>{first, second}));
  EXPECT_FALSE(Has(ImageHandle(), gEfiDriverBindingProtocolGuid));
  EXPECT_FALSE(Has(ImageHandle(), gEfiComponentNameProtocolGuid));
  EXPECT_FALSE(Has(ImageHandle(), gEfiComponentName2ProtocolGuid));
  // This binding belongs to another image, so the unload has to select by image and not take every
  // driver binding it finds.
  EXPECT_TRUE(Has(theirs.Binding.DriverBindingHandle, gEfiDriverBindingProtocolGuid));
  EXPECT_TRUE(theirs.Stopped.empty());
}

TEST_F(DriverUnloadTest, AHandleListThatCannotBeMadeIsReturned) {
  TEST_DRIVER ours;
  Publish(&ours, ImageHandle(), false);
  // Makes the allocation for the handle list fail. The unload must then give up before it changes
  // anything, which is why the binding is still expected below.
  Host().FailAllocation(1);
  EXPECT_EQ(NetDriverUnload(ImageHandle()), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Has(ImageHandle(), gEfiDriverBindingProtocolGuid));
  // The failed unload left the binding in place, so it is removed here, before ours goes out of
  // scope.
  BootServices()->UninstallProtocolInterface(ImageHandle(), &gEfiDriverBindingProtocolGuid, &ours.Binding);
}

using RandomSeedTest = NetTest;

TEST_F(RandomSeedTest, SeedMixesTheTimeOfDayAndTheMonotonicCount) {
  auto hold = HoldPreemption();  // the clock must stand still between the two reads of the time
  for (const EFI_TIME& time : {EFI_TIME{2025, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0},
                               EFI_TIME{2031, 7, 19, 23, 45, 12, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}}) {
    Host().SetTime(time);
    EFI_TIME now = {};
    // Expected values are built from the clock as read back, not from the time that was set, so
    // whatever the clock reports, nanoseconds included, is counted.
    ASSERT_EQ(RuntimeServices()->GetTime(&now, nullptr), EFI_SUCCESS);
    UINT64 count = 0;
    ASSERT_EQ(BootServices()->GetNextMonotonicCount(&count), EFI_SUCCESS);
    // Hour, day, minute and second each get a byte of their own. For the first time this is
    // 0xFF010000; with zero nanoseconds, the XOR with 2025 << 7, or 0x3F480, makes it 0xFF02F480.
    UINT32 expected = (static_cast<UINT32>(255 - now.Hour) << 24) | (static_cast<UINT32>(now.Day) << 16) |
                      (static_cast<UINT32>(now.Minute) << 8) | now.Second;
    expected ^= now.Nanosecond;
    expected ^= static_cast<UINT32>(now.Year) << 7;
    // The seed takes a monotonic count of its own, one after the count read here, so nothing may
    // draw another in between. The sum wraps at 32 bits.
    expected += static_cast<UINT32>(count + 1);
    EXPECT_EQ(NetRandomSeed(), expected) << time.Year;
  }
}

}  // namespace
}  // namespace net_test
