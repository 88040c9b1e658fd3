// The fixtures of Velinet's tests on the host platform. VelinetImageTest starts Velinet's image as a
// boot-service driver and at the end unloads it (which stops every service it runs), so the pool check of
// host::PlatformTest sees everything it allocated. VelinetTest adds one segment with a network controller that
// carries the managed-network and ARP service bindings, starts the driver, and has helpers that connect and
// disconnect controllers the way a boot manager does.
#pragma once

#include <gtest/gtest.h>

#include "Net/Deferred.h"
#include "Platform/Host/Net/Network.h"
#include "Support/Hii.h"
#include "Support/Library.h"
#include "Support/List.h"
#include "Tests/Harness/PlatformTest.h"
#include "Tests/Support/SupportFixture.h"
#include "Uefi/Ip4.h"
#include "Uefi/ManagedNetwork.h"
#include "Velinet/Binding.h"
#include "Velinet/Child.h"
#include "Velinet/Delivery.h"
#include "Velinet/Entry.h"
#include "Velinet/Link.h"
#include "Velinet/Service.h"
#include "Velinet/ServiceBinding.h"
#include "Velinet/Tick.h"

namespace velinet_test {

inline constexpr host::MAC_ADDRESS NicMac = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
inline constexpr host::MAC_ADDRESS PeerMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// What a failed operation must leave as it found: pool blocks, handles, events and managed-network children.
struct FOOTPRINT {
  size_t Pool;
  size_t Handles;
  size_t Events;
  size_t MnpChildren;
  bool operator==(const FOOTPRINT&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FOOTPRINT& footprint) {
  return out << "{pool " << footprint.Pool << ", handles " << footprint.Handles << ", events " << footprint.Events
             << ", managed-network children " << footprint.MnpChildren << "}";
}

// Before each step of an allocation sweep every link of every service drops the frame tokens it keeps, and
// every child the receive wraps it keeps, so the step's refusal can meet a frame's token or a datagram's
// wrap as it is made.
inline void DropSpareTokensOfEveryLink() {
  if (gBS == nullptr) return;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&gEfiIp4ServiceBindingProtocolGuid), nullptr, &count,
                              &handles) != EFI_SUCCESS) {
    return;
  }
  for (UINTN index = 0; index < count; ++index) {
    EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
    if (gBS->HandleProtocol(handles[index], const_cast<EFI_GUID*>(&gEfiIp4ServiceBindingProtocolGuid),
                            reinterpret_cast<VOID**>(&binding)) != EFI_SUCCESS) {
      continue;
    }
    IPV4_SERVICE_CONTEXT* service = ServiceFromBinding(binding);
    LIST_FOR_EACH(entry, &service->LinkList) LinkDropSpareTokens(ContainerOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry));
    LIST_FOR_EACH(entry, &service->ChildList) {
      ChildDropSpareWraps(ContainerOf<IPV4_CHILD, &IPV4_CHILD::ChildListEntry>(entry));
    }
  }
  gBS->FreePool(handles);
}
inline const host::SWEEP_STEP_HOOK DropSpareTokensBeforeEachSweepStep(DropSpareTokensOfEveryLink);

// Velinet's image, started when the test says so and unloaded (if still loaded) at the end.
class VelinetImageTest : public host::PlatformTest {
 protected:
  void TearDown() override {
    if (driverImage_ != nullptr) UnloadVelinet();
    HiiServicesForget();
    NetLibraryStop();
    SupportLibraryStop();
    host::PlatformTest::TearDown();
  }

  // Runs Velinet's image entry as the firmware starts a driver image.
  void StartVelinet() {
    host::IMAGE_OPTIONS options;
    options.Entry = VelinetEntry;
    options.Name = "Velinet";
    options.Driver = true;
    driverImage_ = Host().Images().Create(options);
    ASSERT_EQ(Host().StartImage(driverImage_), EFI_SUCCESS);
  }

  // Unloads the driver through its Unload, which disconnects every controller it manages.
  void UnloadVelinet() {
    EXPECT_EQ(BootServices()->UnloadImage(driverImage_), EFI_SUCCESS);
    driverImage_ = nullptr;
  }

  EFI_HANDLE DriverImage() const { return driverImage_; }

 private:
  EFI_HANDLE driverImage_ = nullptr;
};

// Velinet started on a platform with one segment and one network controller on it.
class VelinetTest : public VelinetImageTest {
 protected:
  void SetUp() override {
    VelinetImageTest::SetUp();
    network_ = &host::Network::Of(Host());
    lan_ = &network_->AddSegment();
    nic_ = &network_->AddController(*lan_, {.Mac = NicMac});
    StartVelinet();
  }

  host::Network& Net() { return *network_; }
  host::Segment& Lan() { return *lan_; }
  host::NetworkController& Nic() { return *nic_; }

  EFI_DRIVER_BINDING_PROTOCOL* Binding() {
    return static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(
        Host().Protocols().Interface(DriverImage(), gEfiDriverBindingProtocolGuid));
  }

  // ConnectController as the boot manager calls it for a controller.
  EFI_STATUS Connect(host::NetworkController& controller) {
    return BootServices()->ConnectController(controller.Handle(), nullptr, nullptr, TRUE);
  }

  // The service Velinet runs on a controller, found from its service binding; nullptr when there is none.
  IPV4_SERVICE_CONTEXT* ServiceOn(host::NetworkController& controller) {
    auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(
        Host().Protocols().Interface(controller.Handle(), gEfiIp4ServiceBindingProtocolGuid));
    if (binding == nullptr) return nullptr;
    return RecordOf<IPV4_SERVICE_CONTEXT, &IPV4_SERVICE_CONTEXT::ServiceBindingProtocol>(binding);
  }

  // Connects the fixture's controller and hands out its service.
  IPV4_SERVICE_CONTEXT* ConnectedService() {
    EXPECT_EQ(Connect(*nic_), EFI_SUCCESS);
    IPV4_SERVICE_CONTEXT* service = ServiceOn(*nic_);
    EXPECT_NE(service, nullptr);
    return service;
  }

  // Stops Velinet on a service the way the firmware does: through the managed-network child it manages, with
  // the given child only (its other children stay), or with all of them and then the service.
  EFI_STATUS Disconnect(IPV4_SERVICE_CONTEXT* service, EFI_HANDLE child = nullptr) {
    return BootServices()->DisconnectController(service->MnpChild, DriverImage(), child);
  }

  EFI_HANDLE CreateChild(IPV4_SERVICE_CONTEXT* service) {
    EFI_HANDLE child = nullptr;
    EXPECT_EQ(service->ServiceBindingProtocol.CreateChild(&service->ServiceBindingProtocol, &child), EFI_SUCCESS);
    return child;
  }

  bool HasIp4(EFI_HANDLE handle) { return Host().Protocols().Interface(handle, gEfiIp4ProtocolGuid) != nullptr; }

  // One poll period of the managed network: frames move and their deferred calls run.
  void Poll(int periods = 1) {
    for (int i = 0; i < periods; ++i) Host().Advance100ns(host::ManagedNetworkService::PollPeriod);
  }

  // What a failed operation must leave as it found it.
  // The send tokens the service's links keep for reuse (a pool block and an event each) are their bounded
  // stock, not frames, and are left out like the library's kept blocks.
  FOOTPRINT Footprint() {
    const size_t keptTokens = KeptTokens();
    return {support_test::PoolBlocksInUse(Host()) - keptTokens, Host().Protocols().HandleCount(),
            Host().Events().LiveEvents() - keptTokens, nic_->Mnp().Children().size()};
  }
  // The pool blocks in use, the kept ones (the library's, the links' and the children's) left out.
  size_t PoolInUse() { return support_test::PoolBlocksInUse(Host()) - KeptTokens(); }
  size_t KeptTokens() {
    size_t kept = 0;
    if (IPV4_SERVICE_CONTEXT* service = ServiceOn(*nic_)) {
      LIST_FOR_EACH(entry, &service->LinkList) {
        kept += LinkSpareTokenCount(ContainerOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry));
      }
      // A child's kept receive wraps: a pool block and an event each.
      LIST_FOR_EACH(entry, &service->ChildList) {
        kept += ContainerOf<IPV4_CHILD, &IPV4_CHILD::ChildListEntry>(entry)->SpareWrapCount;
      }
    }
    return kept;
  }

 private:
  host::Network* network_ = nullptr;
  host::Segment* lan_ = nullptr;
  host::NetworkController* nic_ = nullptr;
};

}  // namespace velinet_test
