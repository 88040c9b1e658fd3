// The network component: segments, controllers with their handles and services, ports.
#include "Platform/Host/Net/Network.h"

#include <algorithm>
#include <cstring>

#include "Uefi/Arp.h"
#include "Uefi/ManagedNetwork.h"

namespace host {

// One NIC: the simulated hardware, its handle (device path, simple network) and the controllers over it.
struct NetworkController::NIC_RECORD {
  std::unique_ptr<SimulatedNic> Nic;
  // Filled in AddController when the NIC starts with a VLAN, otherwise by MakeController from the
  // first untagged controller. RemoveController compares against it to learn whether a controller
  // carries the NIC's protocols.
  EFI_HANDLE Handle = nullptr;
  // Its buffer is itself the installed device-path interface, so it must not be changed or
  // reallocated while the protocol is installed.
  std::vector<UINT8> DevicePath;
  bool SimpleNetwork = true;
  // Declared after Nic and therefore destroyed before it: the controllers and their services hold
  // references to the NIC.
  std::list<std::unique_ptr<NetworkController>> Controllers;
};

EFI_HANDLE NetworkController::NicHandle() const { return record_.Handle; }

namespace {

// The builder is given type and subtype as arguments, so the node goes in without its own header.
std::vector<UINT8> MacPath(const MAC_ADDRESS& mac) {
  MAC_ADDR_DEVICE_PATH node = {};
  node.MacAddress = EfiMac(mac);
  node.IfType = NET_IFTYPE_ETHERNET;
  return DevicePathBuilder()
      .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, reinterpret_cast<const UINT8*>(&node) + sizeof(node.Header),
            sizeof(node) - sizeof(node.Header))
      .Build();
}

std::vector<UINT8> VlanPath(const std::vector<UINT8>& nicPath, UINT16 vlanId) {
  // The VLAN ID is stored low byte first, as device paths are little-endian: 0x0123 becomes 23 01.
  UINT8 id[2] = {static_cast<UINT8>(vlanId), static_cast<UINT8>(vlanId >> 8)};
  return DevicePathBuilder()
      .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(nicPath.data()))
      .Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, id, sizeof(id))
      .Build();
}

}  // namespace

Network::Network(Platform& platform) : platform_(platform), dpc_(InstallDpc(platform)), hii_(InstallHii(platform)) {
  // A preemption completes what the managed networks have in hand, as their TPL_CALLBACK poll timers would,
  // so only where those may run; the deferred calls the completions queue run after (DpcService).
  preemptionSource_ = platform_.Events().AddPreemptionSource(0, [this](EFI_TPL interrupted) {
    if (interrupted >= TPL_CALLBACK) return;
    for (NetworkController* controller : Controllers()) controller->Mnp().Preempt();
  });
}

Network::~Network() {
  // This goes first because the callback captures this and walks the controllers that are about to
  // be freed.
  platform_.Events().RemovePreemptionSource(preemptionSource_);
  // The platform is going away: whatever is still bound keeps its bindings, and nothing calls the users'
  // code (which may be shut down already). Everything of ours is freed.
  for (auto& record : nics_) {
    for (auto& controller : record->Controllers) {
      controller->arp_->Abandon();
      controller->mnp_->Abandon();
      // ARP is built over the managed network, so it is released before it.
      controller->arp_.reset();
      controller->mnp_.reset();
    }
    record->Controllers.clear();
    record->Nic.reset();
  }
  // The NICs go before the segments: a NIC's destructor detaches from its segment, which must
  // still exist.
  nics_.clear();
  ports_.clear();
  segments_.clear();
}

Network& Network::Of(Platform& platform) {
  if (Network* existing = platform.FindComponent<Network>()) return *existing;
  return platform.AddComponent<Network>(platform);
}

Segment& Network::AddSegment() {
  // Each segment has its own heap allocation, so the returned reference stays valid when more
  // segments are added.
  segments_.push_back(std::make_unique<Segment>(platform_));
  return *segments_.back();
}

NetworkController& Network::AddController(Segment& segment, const CONTROLLER_OPTIONS& options) {
  MAC_ADDRESS mac = options.Mac;
  // An all-zero address asks for a generated one: the first such NIC gets 02:00:00:00:00:01, the
  // next ends in 02.
  if (mac == MAC_ADDRESS{}) mac = {0x02, 0x00, 0x00, 0x00, 0x00, nextMac_++};
  auto record = std::make_unique<NIC_RECORD>();
  record->Nic = std::make_unique<SimulatedNic>(platform_, segment, mac, options.MaxPacketSize);
  record->DevicePath = MacPath(mac);
  record->SimpleNetwork = options.SimpleNetwork;
  // Taken before the move: the record stays at the same heap address once the list owns it.
  NIC_RECORD& nic = *record;
  nics_.push_back(std::move(record));
  if (options.VlanId != 0) {
    // The NIC's handle stands alone, with the VLAN controller below it.
    std::vector<INTERFACE_PAIR> pairs = {{&gEfiDevicePathProtocolGuid, nic.DevicePath.data()}};
    if (nic.SimpleNetwork) pairs.push_back({&gEfiSimpleNetworkProtocolGuid, nic.Nic->Protocol()});
    platform_.Protocols().InstallMultipleProtocolInterfaces(&nic.Handle, pairs);
  }
  // For VLAN 0 no NIC handle exists yet; MakeController puts the NIC's protocols on the
  // controller's own handle and records that one.
  return MakeController(nic, options.VlanId);
}

NetworkController& Network::AddVlan(NetworkController& parent, UINT16 vlanId) {
  // Over an untagged controller, the NIC's handle is that controller's.
  return MakeController(parent.record_, vlanId);
}

// Builds the services bottom up, managed network first and ARP over it, then publishes everything
// on a new handle in one call. RemoveController has to undo exactly this set of interfaces.
NetworkController& Network::MakeController(NIC_RECORD& record, UINT16 vlanId) {
  // The constructor is private and Network is a friend, which std::make_unique is not, hence the
  // plain new.
  auto controller = std::unique_ptr<NetworkController>(new NetworkController(record, *record.Nic, vlanId));
  controller->mnp_ = std::make_unique<ManagedNetworkService>(platform_, *record.Nic, vlanId);
  controller->arp_ = std::make_unique<ArpService>(platform_, *controller->mnp_);
  std::vector<INTERFACE_PAIR> pairs;
  if (vlanId == 0) {
    controller->devicePath_ = record.DevicePath;
    pairs.push_back({&gEfiDevicePathProtocolGuid, controller->devicePath_.data()});
    if (record.SimpleNetwork) pairs.push_back({&gEfiSimpleNetworkProtocolGuid, record.Nic->Protocol()});
  } else {
    controller->devicePath_ = VlanPath(record.DevicePath, vlanId);
    pairs.push_back({&gEfiDevicePathProtocolGuid, controller->devicePath_.data()});
  }
  pairs.push_back({&gEfiManagedNetworkServiceBindingProtocolGuid, controller->mnp_->Binding()});
  pairs.push_back({&gEfiArpServiceBindingProtocolGuid, controller->arp_->Binding()});
  // handle_ is still null here, which asks for a new handle and has it written back.
  platform_.Protocols().InstallMultipleProtocolInterfaces(&controller->handle_, pairs);
  if (vlanId == 0 && record.Handle == nullptr) record.Handle = controller->handle_;
  NetworkController& made = *controller;
  record.Controllers.push_back(std::move(controller));
  return made;
}

// Returns a fresh list of borrowed pointers, grouped by NIC in order of creation. A pointer is
// good until its controller is removed or the network goes.
std::vector<NetworkController*> Network::Controllers() const {
  std::vector<NetworkController*> all;
  for (const auto& record : nics_) {
    for (const auto& controller : record->Controllers) all.push_back(controller.get());
  }
  return all;
}

EFI_STATUS Network::RemoveController(NetworkController& controller) {
  NIC_RECORD& record = controller.record_;
  // Worked out now because it is needed again after the controller has been freed.
  bool carriesNic = controller.handle_ == record.Handle;
  if (carriesNic && record.Controllers.size() > 1) return EFI_ACCESS_DENIED;  // its VLANs go first
  // ARP children first (their users bind over both services), then the other managed-network children.
  if (!controller.arp_->DestroyAllChildren()) return EFI_ACCESS_DENIED;
  ManagedNetworkService& mnp = *controller.mnp_;
  for (EFI_HANDLE child : mnp.Children()) {
    // The ARP service's own child is passed over: that service stays alive until the uninstall
    // below has succeeded.
    if (child == controller.arp_->MnpChild()) continue;
    EFI_STATUS status = mnp.DestroyChild(child);
    if (EFI_ERROR(status)) return status;
  }
  std::vector<INTERFACE_PAIR> pairs;
  pairs.push_back({&gEfiManagedNetworkServiceBindingProtocolGuid, controller.mnp_->Binding()});
  pairs.push_back({&gEfiArpServiceBindingProtocolGuid, controller.arp_->Binding()});
  pairs.push_back({&gEfiDevicePathProtocolGuid, controller.devicePath_.data()});
  if (carriesNic && record.SimpleNetwork) pairs.push_back({&gEfiSimpleNetworkProtocolGuid, record.Nic->Protocol()});
  // The same interface pointers that MakeController installed are named here. If this fails, the
  // services are still alive behind the protocols that drivers can reach.
  EFI_STATUS status = platform_.Protocols().UninstallMultipleProtocolInterfaces(controller.handle_, pairs);
  if (EFI_ERROR(status)) return status;
  controller.arp_.reset();
  controller.mnp_.reset();
  // This frees the controller, so the reference must not be used from here on.
  record.Controllers.remove_if([&](const std::unique_ptr<NetworkController>& entry) { return entry.get() == &controller; });
  // With VLANs 10 and 20 on a standalone NIC handle, removing 10 ends here and removing 20 goes on
  // to take the NIC away.
  if (!record.Controllers.empty()) return EFI_SUCCESS;
  // A controller that carried the NIC had these protocols uninstalled with its own; a standalone
  // NIC handle still has them.
  if (!carriesNic) {
    std::vector<INTERFACE_PAIR> nicPairs = {{&gEfiDevicePathProtocolGuid, record.DevicePath.data()}};
    if (record.SimpleNetwork) nicPairs.push_back({&gEfiSimpleNetworkProtocolGuid, record.Nic->Protocol()});
    status = platform_.Protocols().UninstallMultipleProtocolInterfaces(record.Handle, nicPairs);
    if (EFI_ERROR(status)) return status;
  }
  nics_.remove_if([&](const std::unique_ptr<NIC_RECORD>& entry) { return entry.get() == &record; });
  return EFI_SUCCESS;
}

PacketPort* Network::AttachPort(Segment& segment, const std::string& interface, const std::string& netns,
                                std::string* error) {
  std::unique_ptr<PacketPort> port = PacketPort::Open(segment, interface, netns, error);
  if (port == nullptr) return nullptr;
  ports_.push_back(std::move(port));
  return ports_.back().get();
}

void Network::DetachPort(PacketPort* port) {
  // Dropping the entry destroys the port. A null or unknown pointer matches nothing and is
  // ignored.
  ports_.remove_if([port](const std::unique_ptr<PacketPort>& entry) { return entry.get() == port; });
}

}  // namespace host
