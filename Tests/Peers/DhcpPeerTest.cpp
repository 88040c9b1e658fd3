// Address configuration against Linux over a veth pair: dnsmasq in the peer's namespace leases an address
// to Velinet through the host platform's DHCP4 service; the lease's address, subnet and default routes and DNS
// servers are in force and Linux pings the address; the veth taken down and up restarts acquisition and the
// address comes back; a static address set through Config2 answers arping and the old one falls silent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform/Host/Net/Dhcp4.h"
#include "Platform/Host/Net/Network.h"
#include "Support/Library.h"
#include "Support/Unaligned.h"
#include "Tests/Peers/EventLoop.h"
#include "Tests/Peers/Dnsmasq.h"
#include "Tests/Peers/Namespaces.h"
#include "Uefi/Ip4.h"
#include "Uefi/Ip4Config2.h"
#include "Velinet/Link.h"
#include "Velinet/Service.h"

namespace {

constexpr const char* OurMac = "02:00:00:00:79:01";

std::string Dotted(UINT32 hostOrder) {
  return std::to_string(hostOrder >> 24) + "." + std::to_string((hostOrder >> 16) & 0xff) + "." +
         std::to_string((hostOrder >> 8) & 0xff) + "." + std::to_string(hostOrder & 0xff);
}

EFI_IPv4_ADDRESS Net(UINT8 a, UINT8 b, UINT8 c, UINT8 d) { return EFI_IPv4_ADDRESS{{a, b, c, d}}; }

// A port that goes before the namespaces it lives in.
struct PORT_HOLD {
  host::Network& Network;
  host::PacketPort* Port;
  ~PORT_HOLD() {
    if (Port != nullptr) Network.DetachPort(Port);
  }
};

class DhcpPeerTest : public peers::RealTimeVelinetTest {
 protected:
  // A command in the peer's namespace run in the background while the event loop answers for us; its
  // output once it ended.
  std::string WhileRunning(const peers::VethPair& pair, const std::string& dir, const std::string& command,
                           std::chrono::milliseconds limit, int* status) {
    static int serial = 0;
    std::string base = dir + "/command" + std::to_string(++serial);
    peers::Run("(ip netns exec " + pair.PeerNamespace() + " " + command + " >" + base + ".out 2>&1; echo $? >" +
               base + ".status) >/dev/null 2>&1 &");
    bool ended = RunUntil([&] { return !peers::ReadFile(base + ".status").empty(); }, limit);
    *status = ended ? std::atoi(peers::ReadFile(base + ".status").c_str()) : -1;
    return peers::ReadFile(base + ".out");
  }
};

TEST_F(DhcpPeerTest, DnsmasqsLeaseIsAppliedComesBackAfterTheLinkReturnsAndAStaticAddressTakesOver) {
  peers::Scratch scratch("dhcp");
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.79.0.1/24", &error)) << error;
  peers::Dnsmasq dnsmasq;
  ASSERT_TRUE(dnsmasq.Start(pair, scratch.Path, &error)) << error;

  host::Network& network = host::Network::Of(Host());
  host::Segment& lan = network.AddSegment();
  host::NetworkController& nic = network.AddController(lan, {.Mac = *host::ParseMac(OurMac)});
  PORT_HOLD port{network, network.AttachPort(lan, pair.OurDevice(), pair.OurNamespace(), &error)};
  ASSERT_NE(port.Port, nullptr) << error;
  port.Port->FollowCarrier([&nic](bool present) { nic.SetMediaPresent(present); });
  host::Dhcp4Service dhcp(Host(), nic);
  ASSERT_EQ(dhcp.Install(), EFI_SUCCESS);
  StartVelinet();
  ASSERT_EQ(BootServices()->ConnectController(nic.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(
      Host().Protocols().Interface(nic.Handle(), gEfiIp4ServiceBindingProtocolGuid));
  ASSERT_NE(binding, nullptr);
  IPV4_SERVICE_CONTEXT* service = RecordOf<IPV4_SERVICE_CONTEXT, &IPV4_SERVICE_CONTEXT::ServiceBindingProtocol>(binding);
  EFI_IP4_CONFIG2_PROTOCOL* config2 = &service->Config2.Config2Protocol;

  // A child of the default address starts the acquisition.
  EFI_HANDLE childHandle = nullptr;
  ASSERT_EQ(binding->CreateChild(binding, &childHandle), EFI_SUCCESS);
  auto* ip4 = static_cast<EFI_IP4_PROTOCOL*>(Host().Protocols().Interface(childHandle, gEfiIp4ProtocolGuid));
  EFI_IP4_CONFIG_DATA config = {};
  config.DefaultProtocol = 17;
  config.UseDefaultAddress = TRUE;
  config.TimeToLive = 64;
  EXPECT_EQ(ip4->Configure(ip4, &config), EFI_NO_MAPPING);
  auto configured = [&] { return service->ServiceState == SERVICE_CONFIGURED && service->PrimaryLink->Configured; };
  ASSERT_TRUE(RunUntil(configured, std::chrono::seconds(30))) << peers::ReadFile(dnsmasq.Log);

  UINT32 leased = service->PrimaryLink->StationIp;
  EXPECT_EQ(leased >> 8, 0x0a4f00u) << Dotted(leased);
  EXPECT_GE(leased & 0xff, 50u);
  EXPECT_EQ(service->PrimaryLink->StationMask, 0xffffff00u);
  // The interface information shows the subnet and default routes, the DNS item dnsmasq's servers.
  UINTN size = 0;
  EXPECT_EQ(config2->GetData(config2, Ip4Config2DataTypeInterfaceInfo, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> info(size);
  ASSERT_EQ(config2->GetData(config2, Ip4Config2DataTypeInterfaceInfo, &size, info.data()), EFI_SUCCESS);
  const auto* head = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO*>(info.data());
  ASSERT_EQ(head->RouteTableSize, 2u);
  EXPECT_EQ(0, memcmp(head->RouteTable[0].SubnetAddress.Addr, Net(10, 79, 0, 0).Addr, 4));
  EXPECT_EQ(0, memcmp(head->RouteTable[1].GatewayAddress.Addr, Net(10, 79, 0, 1).Addr, 4));
  UINT8 dns[8] = {};
  size = sizeof(dns);
  ASSERT_EQ(config2->GetData(config2, Ip4Config2DataTypeDnsServer, &size, dns), EFI_SUCCESS);
  EXPECT_EQ(size, 8u);
  const UINT8 expectedDns[] = {10, 79, 0, 53, 10, 79, 0, 54};
  EXPECT_EQ(0, memcmp(dns, expectedDns, 8));

  int status = 0;
  std::string ping = WhileRunning(pair, scratch.Path, "ping -c 3 -i 0.3 -W 2 " + Dotted(leased),
                                  std::chrono::seconds(20), &status);
  EXPECT_EQ(status, 0) << ping;

  // The peer's end taken down: our carrier goes, the medium is gone; up again: a new acquisition.
  UINT64 sentBefore = dhcp.MessagesSent();
  pair.InPeer("ip link set dev " + pair.PeerDevice() + " down");
  ASSERT_TRUE(RunUntil([&] { return !service->LinkMediaPresent; }, std::chrono::seconds(10)));
  pair.InPeer("ip link set dev " + pair.PeerDevice() + " up");
  ASSERT_TRUE(RunUntil([&] { return service->LinkMediaPresent && dhcp.MessagesSent() > sentBefore; },
                       std::chrono::seconds(15)));
  ASSERT_TRUE(RunUntil(configured, std::chrono::seconds(30))) << peers::ReadFile(dnsmasq.Log);
  EXPECT_EQ(service->PrimaryLink->StationIp, leased) << Dotted(service->PrimaryLink->StationIp);
  ping = WhileRunning(pair, scratch.Path, "ping -c 2 -i 0.3 -W 2 " + Dotted(leased), std::chrono::seconds(20),
                      &status);
  EXPECT_EQ(status, 0) << ping;

  // A static address: it answers ARP, the leased one falls silent.
  EFI_IP4_CONFIG2_POLICY policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(config2->SetData(config2, Ip4Config2DataTypePolicy, sizeof(policy), &policy), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS manual = {Net(10, 79, 0, 9), Net(255, 255, 255, 0)};
  ASSERT_EQ(config2->SetData(config2, Ip4Config2DataTypeManualAddress, sizeof(manual), &manual), EFI_SUCCESS);
  std::string arping = WhileRunning(pair, scratch.Path, "arping -c 2 -w 4 -I " + pair.PeerDevice() + " 10.79.0.9",
                                    std::chrono::seconds(20), &status);
  EXPECT_EQ(status, 0) << arping;
  arping = WhileRunning(pair, scratch.Path, "arping -c 2 -w 3 -I " + pair.PeerDevice() + " " + Dotted(leased),
                        std::chrono::seconds(20), &status);
  EXPECT_NE(status, 0) << arping;
  // The default-address child moved to the new link.
  EFI_IP4_MODE_DATA mode = {};
  ASSERT_EQ(ip4->GetModeData(ip4, &mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(mode.IsConfigured);

  EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(binding->DestroyChild(binding, childHandle), EFI_SUCCESS);
  UnloadVelinet();
}

}  // namespace
