// Our U-Boot platform image's network driver on the host platform: a card that carries only the simple
// network protocol (a simulated NIC whose frames are as long as U-Boot's, 1522 bytes), on a segment of its
// own, with our driver bound to it, as U-Boot's card is once VelinetEcho connects it. Tests and the fuzzer
// reach the managed-network, ARP and DHCP4 service bindings the driver puts on the card's handle.
#pragma once

#include <memory>
#include <vector>

#include "Platform/Host/Net/Network.h"
#include "Platform/Qemu/Net/NetDriver.h"

namespace qemu_net {

inline constexpr UINT32 UBootFrameSize = 1522;  // U-Boot's MaxPacketSize

class Card {
 public:
  Card(host::Platform& platform, EFI_HANDLE image, const host::MAC_ADDRESS& mac) : platform_(platform) {
    gQemuBootServices = platform.BootServices();
    network_ = &host::Network::Of(platform);
    segment_ = &network_->AddSegment();
    nic_ = std::make_unique<host::SimulatedNic>(platform, *segment_, mac, UBootFrameSize);
    MAC_ADDR_DEVICE_PATH node = {};
    node.MacAddress = host::EfiMac(mac);
    node.IfType = NET_IFTYPE_ETHERNET;
    path_ = host::DevicePathBuilder()
                .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, reinterpret_cast<const UINT8*>(&node) + sizeof(node.Header),
                      sizeof(node) - sizeof(node.Header))
                .Build();
    platform.Protocols().InstallMultipleProtocolInterfaces(
        &handle_, {{&gEfiDevicePathProtocolGuid, path_.data()}, {&gEfiSimpleNetworkProtocolGuid, nic_->Protocol()}});
    installed_ = QnetInstall(image, platform.SystemTable(), &binding_) == EFI_SUCCESS;
    connected_ = installed_ && platform.BootServices()->ConnectController(handle_, nullptr, nullptr, TRUE) == EFI_SUCCESS;
  }
  ~Card() {
    Stop();
    if (installed_) (void)QnetUninstall();
    platform_.Protocols().UninstallMultipleProtocolInterfaces(
        handle_, {{&gEfiDevicePathProtocolGuid, path_.data()}, {&gEfiSimpleNetworkProtocolGuid, nic_->Protocol()}});
    nic_.reset();
  }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Stops the driver on the card (its children go first); the status of the disconnect.
  EFI_STATUS Stop() {
    if (!connected_) return EFI_SUCCESS;
    EFI_STATUS status = platform_.BootServices()->DisconnectController(handle_, nullptr, nullptr);
    if (status == EFI_SUCCESS) connected_ = false;
    return status;
  }

  bool Bound() const { return connected_; }
  EFI_HANDLE Handle() const { return handle_; }
  host::Segment& Wire() { return *segment_; }
  host::SimulatedNic& Nic() { return *nic_; }
  template <typename PROTOCOL>
  PROTOCOL* Binding(const EFI_GUID& guid) {
    VOID* interface = nullptr;
    platform_.BootServices()->HandleProtocol(handle_, const_cast<EFI_GUID*>(&guid), &interface);
    return static_cast<PROTOCOL*>(interface);
  }
  EFI_SERVICE_BINDING_PROTOCOL* Mnp() { return Binding<EFI_SERVICE_BINDING_PROTOCOL>(gEfiManagedNetworkServiceBindingProtocolGuid); }
  EFI_SERVICE_BINDING_PROTOCOL* Arp() { return Binding<EFI_SERVICE_BINDING_PROTOCOL>(gEfiArpServiceBindingProtocolGuid); }
  EFI_SERVICE_BINDING_PROTOCOL* Dhcp4() { return Binding<EFI_SERVICE_BINDING_PROTOCOL>(gEfiDhcp4ServiceBindingProtocolGuid); }

  // A child of a service binding and its protocol.
  template <typename PROTOCOL>
  PROTOCOL* Child(EFI_SERVICE_BINDING_PROTOCOL* binding, const EFI_GUID& guid, EFI_HANDLE* handle = nullptr) {
    EFI_HANDLE child = nullptr;
    if (binding == nullptr || binding->CreateChild(binding, &child) != EFI_SUCCESS) return nullptr;
    VOID* interface = nullptr;
    platform_.BootServices()->HandleProtocol(child, const_cast<EFI_GUID*>(&guid), &interface);
    if (handle != nullptr) *handle = child;
    return static_cast<PROTOCOL*>(interface);
  }

 private:
  host::Platform& platform_;
  host::Network* network_ = nullptr;
  host::Segment* segment_ = nullptr;
  std::unique_ptr<host::SimulatedNic> nic_;
  std::vector<UINT8> path_;
  EFI_HANDLE handle_ = nullptr;
  EFI_HANDLE binding_ = nullptr;
  bool installed_ = false;
  bool connected_ = false;
};

}  // namespace qemu_net
