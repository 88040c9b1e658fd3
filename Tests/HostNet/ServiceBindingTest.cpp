// The managed-network and ARP service bindings: DestroyChild entered again for the child it is destroying
// (uninstalling the child disconnects its driver, whose Stop destroys that same child) succeeds, as firmware
// drivers answer; and DestroyChild refuses handles that are not its children.
#include "Tests/HostNet/HostNetFixture.h"
#include "Uefi/DriverBinding.h"

namespace hostnet_test {
namespace {

// A driver that, like an IPv4 driver, makes one child of a service binding on each controller it starts on,
// holds the child's protocol BY_DRIVER, and in Stop closes it and destroys the child.
struct CHILD_HOLDER {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: the record is found from it
  const EFI_GUID* ServiceBinding;
  const EFI_GUID* Protocol;
  EFI_HANDLE Controller = nullptr;
  // Stop leaves this set, so the test can still name the destroyed handle; it also makes Supported
  // refuse a second start, so one record serves one child.
  EFI_HANDLE Child = nullptr;
  int Stops = 0;
  // What DestroyChild returned inside Stop. The initial value is not a success, so a Stop that
  // never ran cannot pass the test's check.
  EFI_STATUS InnerDestroy = EFI_NOT_READY;

  // The cast holds only while Binding is the first member of a standard-layout struct.
  static CHILD_HOLDER* From(EFI_DRIVER_BINDING_PROTOCOL* binding) { return reinterpret_cast<CHILD_HOLDER*>(binding); }
  static EFI_BOOT_SERVICES* Boot() { return host::Platform::Current().BootServices(); }
  // Returns null where the controller lacks the service, which is how Supported tells the
  // controllers it can start on.
  EFI_SERVICE_BINDING_PROTOCOL* ServiceOn(EFI_HANDLE controller) {
    VOID* interface = nullptr;
    if (EFI_ERROR(Boot()->HandleProtocol(controller, ServiceBinding, &interface))) return nullptr;
    return static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(interface);
  }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL*) {
    CHILD_HOLDER* self = From(This);
    if (self->Child != nullptr) return EFI_ALREADY_STARTED;
    return self->ServiceOn(controller) != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    CHILD_HOLDER* self = From(This);
    EFI_SERVICE_BINDING_PROTOCOL* service = self->ServiceOn(controller);
    // Child is still null here, which asks the service to create a new handle rather than add its
    // protocol to an existing one.
    EFI_STATUS status = service->CreateChild(service, &self->Child);
    if (EFI_ERROR(status)) return status;
    VOID* interface = nullptr;
    self->Controller = controller;
    // The BY_DRIVER open ties this driver to the child's protocol: uninstalling that protocol
    // makes the firmware disconnect the driver, which calls Stop. Without it the test would never
    // enter DestroyChild a second time.
    return Boot()->OpenProtocol(self->Child, self->Protocol, &interface, This->DriverBindingHandle, controller,
                                EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  // Works from the controller saved by Start. It reports success whatever the inner DestroyChild
  // returned, leaving that status in InnerDestroy for the test to judge.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE, UINTN, EFI_HANDLE*) {
    CHILD_HOLDER* self = From(This);
    ++self->Stops;
    // The open is closed before the child is destroyed, so the inner call does not meet this
    // driver's own BY_DRIVER hold.
    Boot()->CloseProtocol(self->Child, self->Protocol, This->DriverBindingHandle, self->Controller);
    EFI_SERVICE_BINDING_PROTOCOL* service = self->ServiceOn(self->Controller);
    self->InnerDestroy = service->DestroyChild(service, self->Child);
    return EFI_SUCCESS;
  }
};

class ServiceBindingTest : public HostNetTest {};

// Connects the driver so that it holds a child, then destroys that child from outside. The outer
// call uninstalls the protocol, that runs Stop, and Stop calls DestroyChild for the same handle;
// both calls must succeed.
TEST_F(ServiceBindingTest, DestroyChildEnteredAgainByTheStoppingDriverSucceeds) {
  struct CASE {
    const char* Name;
    const EFI_GUID* ServiceBinding;
    const EFI_GUID* Protocol;
  };
  const CASE cases[] = {
      {"managed network", &gEfiManagedNetworkServiceBindingProtocolGuid, &gEfiManagedNetworkProtocolGuid},
      {"ARP", &gEfiArpServiceBindingProtocolGuid, &gEfiArpProtocolGuid},
  };
  host::Segment& lan = Net().AddSegment();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh controller for each case, so one service's children cannot affect the other's.
    host::NetworkController& controller = Net().AddController(lan);
    CHILD_HOLDER driver = {{&CHILD_HOLDER::Supported, &CHILD_HOLDER::Start, &CHILD_HOLDER::Stop, 0x10, nullptr,
                            nullptr},
                           c.ServiceBinding,
                           c.Protocol};
    host::IMAGE_OPTIONS image;
    image.Name = "child holder";
    image.Driver = true;
    EFI_HANDLE driverHandle = Host().Images().Create(image);
    // Both handles must be set before connecting: Start and Stop pass DriverBindingHandle as the
    // agent that opens and closes the child's protocol.
    driver.Binding.ImageHandle = driverHandle;
    driver.Binding.DriverBindingHandle = driverHandle;
    ASSERT_EQ(BootServices()->InstallProtocolInterface(&driverHandle, &gEfiDriverBindingProtocolGuid,
                                                       EFI_NATIVE_INTERFACE, &driver.Binding),
              EFI_SUCCESS);
    ASSERT_EQ(BootServices()->ConnectController(controller.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    ASSERT_NE(driver.Child, nullptr);

    EFI_SERVICE_BINDING_PROTOCOL* service = driver.ServiceOn(controller.Handle());
    // Stop has run by the time this returns, so the counters can be checked at once. Exactly one
    // stop shows that the nested call did not start another disconnect.
    EXPECT_EQ(service->DestroyChild(service, driver.Child), EFI_SUCCESS);
    EXPECT_EQ(driver.Stops, 1);
    EXPECT_EQ(driver.InnerDestroy, EFI_SUCCESS);
    VOID* interface = nullptr;
    // EFI_INVALID_PARAMETER means the handle itself is no longer known; a live handle that merely
    // lacked the protocol would give EFI_UNSUPPORTED.
    EXPECT_EQ(BootServices()->HandleProtocol(driver.Child, c.Protocol, &interface), EFI_INVALID_PARAMETER)
        << "the child's handle is gone with its only protocol";
    std::vector<EFI_HANDLE> left = c.Protocol == &gEfiArpProtocolGuid ? controller.Arp().Children()
                                                                        : controller.Mnp().Children();
    // The service's own list must drop the child too, not just the handle database.
    EXPECT_EQ(std::count(left.begin(), left.end(), driver.Child), 0);

    // The driver record is local to this pass of the loop, so its binding has to leave the handle
    // database before the record goes out of scope; the next case's connect would otherwise find
    // it.
    ASSERT_EQ(BootServices()->UninstallProtocolInterface(driverHandle, &gEfiDriverBindingProtocolGuid, &driver.Binding),
              EFI_SUCCESS);
  }
}

TEST_F(ServiceBindingTest, DestroyChildRefusesWhatIsNotItsChild) {
  host::Segment& lan = Net().AddSegment();
  host::NetworkController& one = Net().AddController(lan);
  host::NetworkController& two = Net().AddController(lan);
  // Children of the second controller: they carry the right protocol but belong to another service
  // instance.
  EFI_HANDLE mnpOfTwo = nullptr;
  EFI_HANDLE arpOfTwo = nullptr;
  MnpChild(two, std::nullopt, &mnpOfTwo);
  ArpChild(two, std::nullopt, &arpOfTwo);
  struct CASE {
    const char* Name;
    EFI_SERVICE_BINDING_PROTOCOL* Binding;
    EFI_HANDLE Handle;
    EFI_STATUS Status;
  };
  // The statuses separate two kinds of refusal: EFI_UNSUPPORTED for a valid handle without the
  // child protocol, EFI_INVALID_PARAMETER for no handle or for a child this binding did not
  // create.
  const CASE cases[] = {
      {"managed network, no handle", one.Mnp().Binding(), nullptr, EFI_INVALID_PARAMETER},
      {"managed network, a handle without the protocol", one.Mnp().Binding(), ImageHandle(), EFI_UNSUPPORTED},
      {"managed network, another controller's child", one.Mnp().Binding(), mnpOfTwo, EFI_INVALID_PARAMETER},
      {"ARP, no handle", one.Arp().Binding(), nullptr, EFI_INVALID_PARAMETER},
      {"ARP, a handle without the protocol", one.Arp().Binding(), ImageHandle(), EFI_UNSUPPORTED},
      {"ARP, another controller's child", one.Arp().Binding(), arpOfTwo, EFI_INVALID_PARAMETER},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(c.Binding->DestroyChild(c.Binding, c.Handle), c.Status) << c.Name;
  }
  // The owner can still destroy both children, which shows that the refused calls left them
  // intact.
  EXPECT_EQ(two.Mnp().Binding()->DestroyChild(two.Mnp().Binding(), mnpOfTwo), EFI_SUCCESS);
  EXPECT_EQ(two.Arp().Binding()->DestroyChild(two.Arp().Binding(), arpOfTwo), EFI_SUCCESS);
}

}  // namespace
}  // namespace hostnet_test
