// The host platform's network, as tests and host programs see it: segments, network controllers on them
// (each a simulated NIC with its simple-network protocol and device path, carrying the managed-network and
// ARP service bindings, untagged or over a VLAN), ports to real Linux interfaces, and with them the
// deferred-procedure-call protocol and the HII protocols that network drivers locate at start-up.
//
//   host::Network& network = host::Network::Of(platform);      // installs DPC and HII on first use
//   host::Segment& lan = network.AddSegment();
//   host::NetworkController& nic = network.AddController(lan, {.Mac = *host::ParseMac("00:11:22:aa:bb:cc")});
//   // nic.Handle() carries MNP and ARP service bindings: ConnectController(nic.Handle(), ...) binds a driver.
//   lan.StartCapture("/tmp/test.pcap");
//   nic.SetMediaPresent(false);
//   platform.Advance100ns(ManagedNetworkService::PollPeriod);  // one poll: frames move
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Host/Net/Arp.h"
#include "Platform/Host/Net/Dpc.h"
#include "Platform/Host/Hii.h"
#include "Platform/Host/Net/ManagedNetwork.h"
#include "Platform/Host/Net/Nic.h"
#include "Platform/Host/Net/PacketPort.h"
#include "Platform/Host/Net/Segment.h"

namespace host {

struct CONTROLLER_OPTIONS {
  MAC_ADDRESS Mac = {};      // all zero: the network picks a locally administered 02:00:00:00:00:nn
  UINT16 VlanId = 0;         // not 0: the controller is a VLAN over the NIC, its device path ends in Vlan(id)
  bool SimpleNetwork = true; // the NIC's handle carries the simple-network protocol
  UINT32 MaxPacketSize = ETHERNET_MTU;
};

class Network;

class NetworkController {
 public:
  // The controller a network driver binds to: its device path and the MNP and ARP service bindings (and,
  // untagged, the NIC's simple-network protocol).
  EFI_HANDLE Handle() const { return handle_; }
  // The NIC's handle: its device path and simple-network protocol. Handle() itself for an untagged one; for a
  // VLAN, the handle whose device path is the controller's without the VLAN node.
  EFI_HANDLE NicHandle() const;
  const MAC_ADDRESS& Mac() const { return nic_.Mac(); }
  UINT16 VlanId() const { return vlanId_; }
  const std::vector<UINT8>& DevicePath() const { return devicePath_; }

  SimulatedNic& Nic() { return nic_; }
  ManagedNetworkService& Mnp() { return *mnp_; }
  ArpService& Arp() { return *arp_; }
  // The cable: frames neither leave nor arrive without it, and the mode reports it.
  void SetMediaPresent(bool present) { nic_.SetMediaPresent(present); }

 private:
  friend class Network;
  struct NIC_RECORD;
  NetworkController(NIC_RECORD& record, SimulatedNic& nic, UINT16 vlanId) : record_(record), nic_(nic), vlanId_(vlanId) {}

  NIC_RECORD& record_;
  SimulatedNic& nic_;
  UINT16 vlanId_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<UINT8> devicePath_;
  std::unique_ptr<ManagedNetworkService> mnp_;
  std::unique_ptr<ArpService> arp_;
};

class Network : public Component {
 public:
  explicit Network(Platform& platform);
  ~Network() override;

  // The platform's network, made (with the DPC and HII protocols) on first use.
  static Network& Of(Platform& platform);

  Segment& AddSegment();
  NetworkController& AddController(Segment& segment, const CONTROLLER_OPTIONS& options = {});
  // Another controller over the same NIC, for a VLAN.
  NetworkController& AddVlan(NetworkController& parent, UINT16 vlanId);
  // Takes a controller away as firmware does: its ARP and managed-network children are destroyed (their
  // drivers are disconnected first), then its protocols are uninstalled. On failure (a driver refused to
  // stop) the controller stays, with what could not go.
  EFI_STATUS RemoveController(NetworkController& controller);
  std::vector<NetworkController*> Controllers() const;

  // A port to a real Linux interface (inside a network namespace when netns is not empty); nullptr with the
  // reason in *error. The network owns it until DetachPort or the end of the platform.
  PacketPort* AttachPort(Segment& segment, const std::string& interface, const std::string& netns = "",
                         std::string* error = nullptr);
  void DetachPort(PacketPort* port);

  DpcService& Dpc() { return dpc_; }
  HiiService& Hii() { return hii_; }

 private:
  using NIC_RECORD = NetworkController::NIC_RECORD;
  NetworkController& MakeController(NIC_RECORD& record, UINT16 vlanId);
  EFI_STATUS UninstallNic(NIC_RECORD& record);

  Platform& platform_;
  DpcService& dpc_;
  HiiService& hii_;
  std::list<std::unique_ptr<Segment>> segments_;
  std::list<std::unique_ptr<PacketPort>> ports_;
  std::list<std::unique_ptr<NIC_RECORD>> nics_;
  UINT8 nextMac_ = 1;
  UINT64 preemptionSource_ = 0;
};

}  // namespace host
