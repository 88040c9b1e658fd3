// The protocol database on the host platform: opens and their attribute rules, notifications, and the
// connect logic over driver bindings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Harness/PlatformTest.h"

namespace {

// Installs protocols on handles, opens them for different agents and checks the statuses, the open
// records and the handles that remain. SetUp puts the parent protocol on one controller handle,
// and AddDriver registers a BUS_DRIVER whose binding ConnectController finds. Connecting runs
// BusSupported and BusStart; disconnecting, or uninstalling the parent protocol, runs BusStop,
// first with the children and then without. The three functions write to the fixture's log, so a
// test can compare the order of calls.
constexpr EFI_GUID ParentProtocolGuid = {0x1c0e1a57, 0x0001, 0x4e5f, {0x9a, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};
// Differs from the parent GUID only in its second field, 2 instead of 1, which is enough to make
// it another protocol.
constexpr EFI_GUID ChildProtocolGuid = {0x1c0e1a57, 0x0002, 0x4e5f, {0x9a, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};

// A bus driver: it takes the parent protocol BY_DRIVER and makes one child handle per Start, whose child
// protocol opens the parent protocol BY_CHILD_CONTROLLER.
struct BUS_DRIVER {
  // Must stay the first member: Driver turns a pointer to it back into a pointer to the whole
  // BUS_DRIVER.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_BOOT_SERVICES* BootServices;
  // Points to the fixture's log, shared by its drivers, so calls to different drivers land in one
  // sequence.
  std::vector<std::string>* Log;
  std::string Name;
  // Set by BusStart and not cleared by BusStop, so a test can still ask about the handle after it
  // is gone.
  EFI_HANDLE Child = nullptr;
  // Its address is the child protocol's interface; the value plays no part.
  UINT32 ChildInterface = 0;
  // Makes BusStop fail before it releases anything.
  bool RefuseStop = false;
};

// The firmware passes only the binding pointer. The cast works because Binding sits at offset
// zero.
BUS_DRIVER* Driver(EFI_DRIVER_BINDING_PROTOCOL* This) { return reinterpret_cast<BUS_DRIVER*>(This); }

EFI_STATUS EFIAPI BusSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  BUS_DRIVER* driver = Driver(This);
  // A test open returns no interface, hence the null pointer. It does not compete with a BY_DRIVER
  // open, so it succeeds even when another driver holds the controller, and it leaves a record of
  // its own.
  EFI_STATUS status = driver->BootServices->OpenProtocol(Controller, &ParentProtocolGuid, nullptr,
                                                         This->DriverBindingHandle, Controller,
                                                         EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  driver->Log->push_back(driver->Name + ".Supported");
  return status;
}

EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  BUS_DRIVER* driver = Driver(This);
  EFI_BOOT_SERVICES* bs = driver->BootServices;
  VOID* parent = nullptr;
  // This open claims the controller. It is exclusive among drivers, so it is what fails for the
  // second driver.
  EFI_STATUS status = bs->OpenProtocol(Controller, &ParentProtocolGuid, &parent, This->DriverBindingHandle,
                                       Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Logged before the status is looked at, so a refused start appears in the log as well.
  driver->Log->push_back(driver->Name + ".Start");
  if (EFI_ERROR(status)) return status;
  // A null handle makes the install below create a new one; a leftover from an earlier start would
  // be reused instead.
  driver->Child = nullptr;
  bs->InstallProtocolInterface(&driver->Child, &ChildProtocolGuid, EFI_NATIVE_INTERFACE, &driver->ChildInterface);
  // Records the child as a user of the parent protocol. DisconnectController finds the children
  // from such records; without this one BusStop would not be given the child.
  bs->OpenProtocol(Controller, &ParentProtocolGuid, &parent, This->DriverBindingHandle, driver->Child,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return EFI_SUCCESS;
}

// Runs twice in a full disconnect: once with the child handles, which it tears down, and once with
// a count of zero, which releases the controller itself.
EFI_STATUS EFIAPI BusStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                          EFI_HANDLE* ChildHandleBuffer) {
  BUS_DRIVER* driver = Driver(This);
  EFI_BOOT_SERVICES* bs = driver->BootServices;
  driver->Log->push_back(driver->Name + ".Stop(" + std::to_string(NumberOfChildren) + ")");
  // Returns with the opens and the child intact, so the driver goes on holding the controller.
  if (driver->RefuseStop) return EFI_DEVICE_ERROR;
  for (UINTN i = 0; i < NumberOfChildren; ++i) {
    // The close comes first because it names the child handle, and that handle ceases to exist
    // when its only protocol is uninstalled on the next line.
    bs->CloseProtocol(Controller, &ParentProtocolGuid, This->DriverBindingHandle, ChildHandleBuffer[i]);
    bs->UninstallProtocolInterface(ChildHandleBuffer[i], &ChildProtocolGuid, &driver->ChildInterface);
  }
  // The BY_DRIVER open is kept until the last child is gone; closing it earlier would let another
  // driver claim the controller too soon.
  if (NumberOfChildren == 0) bs->CloseProtocol(Controller, &ParentProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

class ProtocolsTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, as the install below already needs its boot services.
    PlatformTest::SetUp();
    // controller is null here, so the install creates the handle. The address of parentInterface
    // serves as the interface that later checks compare with.
    ASSERT_EQ(BootServices()->InstallProtocolInterface(&controller, &ParentProtocolGuid, EFI_NATIVE_INTERFACE,
                                                       &parentInterface),
              EFI_SUCCESS);
  }

  BUS_DRIVER& AddDriver(const std::string& name, UINT32 version) {
    // The protocol database keeps the address of Binding, so each driver has its own heap block
    // and does not move when the vector grows.
    drivers.push_back(std::make_unique<BUS_DRIVER>(
        BUS_DRIVER{{BusSupported, BusStart, BusStop, version, nullptr, nullptr}, BootServices(), &log, name}));
    BUS_DRIVER& driver = *drivers.back();
    // The new image handle stands for the driver as the agent in its opens, and the binding
    // protocol is installed on that same handle.
    driver.Binding.ImageHandle = Host().Images().Create({});
    driver.Binding.DriverBindingHandle = driver.Binding.ImageHandle;
    EXPECT_EQ(BootServices()->InstallProtocolInterface(&driver.Binding.DriverBindingHandle,
                                                       &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                                       &driver.Binding),
              EFI_SUCCESS);
    return driver;
  }

  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Information(EFI_HANDLE handle, const EFI_GUID& guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(BootServices()->OpenProtocolInformation(handle, &guid, &entries, &count), EFI_SUCCESS);
    // The entries are copied out before the buffer is freed. The service allocates it from pool
    // for the caller, and keeping it would make the fixture report a leak.
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> out(entries, entries + count);
    BootServices()->FreePool(entries);
    return out;
  }

  EFI_HANDLE controller = nullptr;
  UINT32 parentInterface = 0;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<BUS_DRIVER>> drivers;
};

TEST_F(ProtocolsTest, ByDriverIsExclusiveAndRecorded) {
  // Two image handles act as two independent agents, so the checks can separate a repeated open
  // from a competing one.
  EFI_HANDLE agentA = Host().Images().Create({});
  EFI_HANDLE agentB = Host().Images().Create({});
  VOID* interface = nullptr;
  EFI_BOOT_SERVICES* bs = BootServices();
  ASSERT_EQ(bs->OpenProtocol(controller, &ParentProtocolGuid, &interface, agentA, controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &parentInterface);
  // The same agent and controller again: reported as already started, with no second record.
  EXPECT_EQ(bs->OpenProtocol(controller, &ParentProtocolGuid, &interface, agentA, controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(interface, &parentInterface) << "ALREADY_STARTED still hands out the interface";
  // Another agent wants the same exclusive open and is refused while agentA holds it.
  EXPECT_EQ(bs->OpenProtocol(controller, &ParentProtocolGuid, &interface, agentB, controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // Non-exclusive opens still work next to it, and repeated identical ones are counted.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bs->OpenProtocol(controller, &ParentProtocolGuid, &interface, agentB, controller,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
  }
  EXPECT_EQ(bs->OpenProtocol(controller, &ParentProtocolGuid, nullptr, agentB, controller,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(controller, &ParentProtocolGuid, &interface, agentB, controller,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_INVALID_PARAMETER)
      << "a controller cannot be its own child";
  auto entries = Information(controller, ParentProtocolGuid);
  // Seven opens leave three records: the three refused ones add nothing, and the two identical
  // GET_PROTOCOL opens share one record with a count of 2.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].AgentHandle, agentA);
  EXPECT_EQ(entries[0].ControllerHandle, controller);
  EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(entries[0].OpenCount, 1u);
  EXPECT_EQ(entries[1].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(entries[1].OpenCount, 2u);
  EXPECT_EQ(entries[2].Attributes, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);

  // Closing removes every record of the agent and controller.
  EXPECT_EQ(bs->CloseProtocol(controller, &ParentProtocolGuid, agentB, controller), EFI_SUCCESS);
  // The single close before this took both the GET_PROTOCOL record, in spite of its count of 2,
  // and the TEST_PROTOCOL record, so nothing is left to close.
  EXPECT_EQ(bs->CloseProtocol(controller, &ParentProtocolGuid, agentB, controller), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(controller, &ParentProtocolGuid, agentA, controller), EFI_SUCCESS);
  // With agentA's record gone, the open refused to agentB earlier now succeeds.
  EXPECT_EQ(bs->OpenProtocol(controller, &ParentProtocolGuid, &interface, agentB, controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  bs->CloseProtocol(controller, &ParentProtocolGuid, agentB, controller);
}

TEST_F(ProtocolsTest, ConnectTriesDriversByVersionAndDisconnectStopsChildrenFirst) {
  // The lower version is added first, so the order in the log can only come from the version
  // numbers.
  BUS_DRIVER& low = AddDriver("low", 0x10);
  BUS_DRIVER& high = AddDriver("high", 0x20);
  EFI_BOOT_SERVICES* bs = BootServices();
  // One driver that starts is enough for success, even though the other one's start fails.
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The higher version is tried first and takes the controller; the other then cannot open it BY_DRIVER.
  EXPECT_EQ(log, (std::vector<std::string>{"high.Supported", "high.Start", "low.Supported", "low.Start"}));
  ASSERT_NE(high.Child, nullptr);
  // The child handle carries its protocol, so the start ran to its end.
  EXPECT_NE(Host().Protocols().Interface(high.Child, ChildProtocolGuid), nullptr);
  (void)low;

  log.clear();
  ASSERT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  // Only the driver that holds the controller is stopped. The number is the count of children
  // passed: 1 for the child handle, then 0 for the controller.
  EXPECT_EQ(log, (std::vector<std::string>{"high.Stop(1)", "high.Stop(0)"}));
  EXPECT_FALSE(Host().Protocols().IsHandle(high.Child)) << "the child handle went with its last protocol";
  // The final close of high removed its own test record too, since it clears whatever that agent
  // and controller had open.
  for (const auto& entry : Information(controller, ParentProtocolGuid)) {
    EXPECT_EQ(entry.Attributes, EFI_OPEN_PROTOCOL_TEST_PROTOCOL) << "only the Supported tests stay recorded";
  }
}

TEST_F(ProtocolsTest, UninstallIsRefusedWhileADriverHoldsItAndCannotStop) {
  BUS_DRIVER& driver = AddDriver("bus", 1);
  EFI_BOOT_SERVICES* bs = BootServices();
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  driver.RefuseStop = true;
  // Uninstalling first tries to disconnect the driver. BusStop fails, so the interface has to stay
  // installed for the driver still using it.
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &ParentProtocolGuid, &parentInterface), EFI_ACCESS_DENIED);
  EXPECT_EQ(Host().Protocols().Interface(controller, ParentProtocolGuid), &parentInterface);
  driver.RefuseStop = false;
  log.clear();
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &ParentProtocolGuid, &parentInterface), EFI_SUCCESS);
  // The uninstall runs the same two-step stop as an explicit disconnect.
  EXPECT_EQ(log, (std::vector<std::string>{"bus.Stop(1)", "bus.Stop(0)"}));
  // The parent protocol was the handle's only one, so the handle disappears with it.
  EXPECT_FALSE(Host().Protocols().IsHandle(controller));
}

TEST_F(ProtocolsTest, InstallMultipleIsAllOrNothingAndRefusesAGuidTwice) {
  EFI_BOOT_SERVICES* bs = BootServices();
  // Only the addresses of a and b matter; they serve as two distinct interfaces.
  UINT32 a = 0;
  UINT32 b = 0;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &ChildProtocolGuid, &a, &ChildProtocolGuid, &b, nullptr),
            EFI_INVALID_PARAMETER);
  // The first pair alone would have created a handle, so a null here shows that it was undone too.
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(Host().Protocols().HandlesWith(ChildProtocolGuid).empty());
  // On an existing handle a GUID it already carries is refused, and nothing of the call stays.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&controller, &ChildProtocolGuid, &a, &ParentProtocolGuid, &b,
                                                  nullptr),
            EFI_INVALID_PARAMETER);
  // The child pair came first and was valid by itself; it was taken back when the parent pair
  // failed.
  EXPECT_EQ(Host().Protocols().Interface(controller, ChildProtocolGuid), nullptr);
  // Uninstalling a pair that is not there puts back the ones already taken.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&controller, &ChildProtocolGuid, &a, nullptr), EFI_SUCCESS);
  // The controller does carry the parent protocol, but with parentInterface. The address of b does
  // not match it, so this pair counts as absent.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(controller, &ChildProtocolGuid, &a, &ParentProtocolGuid, &b,
                                                    nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Host().Protocols().Interface(controller, ChildProtocolGuid), &a);
  // With the right interface both pairs go, and the handle goes with its last protocol.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(controller, &ChildProtocolGuid, &a, &ParentProtocolGuid,
                                                    &parentInterface, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(Host().Protocols().IsHandle(controller));
}

struct NOTIFY_COUNT {
  int Count = 0;
};

// The test runs below TPL_CALLBACK, so this runs before the signalling install returns and the
// count can be read right after it.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) { ++static_cast<NOTIFY_COUNT*>(context)->Count; }

TEST_F(ProtocolsTest, ProtocolNotifyIsSignalledOnEachInstallAndNeverAtRegistration) {
  EFI_BOOT_SERVICES* bs = BootServices();
  NOTIFY_COUNT count;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count, &event), EFI_SUCCESS);
  VOID* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&ParentProtocolGuid, event, &registration), EFI_SUCCESS);
  EXPECT_EQ(count.Count, 0) << "an interface installed before registration is not announced";
  EFI_HANDLE located[2] = {};
  UINTN size = sizeof(located);
  // The registration is valid but has no new handle to report, hence EFI_NOT_FOUND rather than a
  // parameter error.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, located), EFI_NOT_FOUND);

  UINT32 first = 0;
  UINT32 second = 0;
  EFI_HANDLE handle1 = nullptr;
  EFI_HANDLE handle2 = nullptr;
  bs->InstallProtocolInterface(&handle1, &ParentProtocolGuid, EFI_NATIVE_INTERFACE, &first);
  EXPECT_EQ(count.Count, 1);
  bs->InstallProtocolInterface(&handle2, &ParentProtocolGuid, EFI_NATIVE_INTERFACE, &second);
  EXPECT_EQ(count.Count, 2);
  // Each new handle is handed out once, in install order.
  size = sizeof(located);
  // The size goes in as room for two handles and comes back as one: a search by registration
  // yields one handle per call although two are waiting.
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, located), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(located[0], handle1);
  VOID* interface = nullptr;
  // LocateProtocol draws on the same registration, so it continues after handle1 and returns the
  // interface on handle2.
  ASSERT_EQ(bs->LocateProtocol(&ParentProtocolGuid, registration, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &second);
  // Both handles have been handed out, so the registration has nothing more to give.
  EXPECT_EQ(bs->LocateProtocol(&ParentProtocolGuid, registration, &interface), EFI_NOT_FOUND);
  // Without a registration LocateProtocol finds the first interface installed.
  ASSERT_EQ(bs->LocateProtocol(&ParentProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &parentInterface);
  // A reinstall is announced too; a closed event's registration goes with it.
  UINT32 replacement = 0;
  ASSERT_EQ(bs->ReinstallProtocolInterface(handle1, &ParentProtocolGuid, &first, &replacement), EFI_SUCCESS);
  EXPECT_EQ(count.Count, 3);
  // Closed before the uninstalls and before count goes out of scope, since the event holds a
  // pointer to it.
  bs->CloseEvent(event);
  bs->UninstallProtocolInterface(handle1, &ParentProtocolGuid, &replacement);
  bs->UninstallProtocolInterface(handle2, &ParentProtocolGuid, &second);
  // The registration itself is now unknown, which is a parameter error, unlike the empty but valid
  // one at the start.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, located), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolsTest, LocateDevicePathFindsTheLongestWholeNodePrefix) {
  constexpr EFI_GUID Vendor = {0x7e57da7a, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  std::vector<UINT8> bus = host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, Vendor).Build();
  // The three paths build on each other: disk is bus plus one node, and file is disk plus a file
  // path node. Both bus and disk are thus prefixes of file.
  std::vector<UINT8> disk = host::DevicePathBuilder()
                                .Vendor(HARDWARE_DEVICE_PATH, Vendor)
                                .Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, "\x01\x00\x00\x00\x00\x00", 6)
                                .Build();
  std::vector<UINT8> file = host::DevicePathBuilder()
                                .Vendor(HARDWARE_DEVICE_PATH, Vendor)
                                .Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, "\x01\x00\x00\x00\x00\x00", 6)
                                .FilePath(u"\\EFI\\BOOT\\BOOTAA64.EFI")
                                .Build();
  EFI_BOOT_SERVICES* bs = BootServices();
  EFI_HANDLE busHandle = nullptr;
  EFI_HANDLE diskHandle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&busHandle, &gEfiDevicePathProtocolGuid, bus.data(), nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&diskHandle, &gEfiDevicePathProtocolGuid, disk.data(), nullptr),
            EFI_SUCCESS);
  // LocateDevicePath moves this pointer, not the bytes, so the vector must outlive its use.
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(file.data());
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &path, &found), EFI_SUCCESS);
  // busHandle matches as well, but disk covers two nodes of the path instead of one.
  EXPECT_EQ(found, diskHandle);
  // path now points past the matched nodes, at the file path node that the found handle does not
  // cover.
  EXPECT_EQ(path->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(path->SubType, MEDIA_FILEPATH_DP);
  // The same device path twice is refused.
  EFI_HANDLE again = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&again, &gEfiDevicePathProtocolGuid, disk.data(), nullptr),
            EFI_ALREADY_STARTED);
  // A malformed path (a node shorter than its header) is refused, not walked.
  UINT8 bad[8] = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 2, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bad);
  EXPECT_EQ(bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &path, &found), EFI_INVALID_PARAMETER);
}

}  // namespace
