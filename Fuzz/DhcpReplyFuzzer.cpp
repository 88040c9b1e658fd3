// Fuzzes DHCP replies handed to the acquisition path: a default-address child starts an acquisition through
// the host platform's DHCP4 service, a server on the segment answers the DISCOVER with a sound OFFER and the
// REQUEST with an ACK built from the input (its address field, its options, its length), and Velinet's
// completion applies or refuses the lease. Nothing may crash or leak; after the input the primary link either
// carries a usable address under a contiguous mask, with the connected route and at most a default route
// through a router on that subnet, or carries none and the service can try again (or still waits for an ACK
// the DHCP4 client could read).
//
// Input: 4 bytes of the leased address, then the ACK's options as they go on the wire (no end option added),
// each byte as given; a first byte above 0xF0 also cuts the message to that many bytes from its end.
#include <cstddef>
#include <cstdint>

#include "Fuzz/Config2Service.h"
#include "Net/Address.h"
#include "Platform/Host/Net/Dhcp4.h"
#include "Tests/HostNet/ScriptedDhcpServer.h"
#include "Velinet/Link.h"
#include "Velinet/Route.h"

namespace {

UINT32 Read32(const uint8_t* b) { return UINT32{b[0]} << 24 | UINT32{b[1]} << 16 | UINT32{b[2]} << 8 | b[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 4 || size > 600) return 0;
  fuzz::Config2Service& service = fuzz::Config2Service::Get();
  host::Platform& host = fuzz::Platform().Host();
  size_t poolBefore = fuzz::Platform().LivePool();
  fuzz::Config2Service::DeleteVariable();
  {
    host::Dhcp4Service dhcp(host, service.Nic());
    hostnet_test::ScriptedDhcpServer server(host, service.Lan(), {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x0a000001);
    server.Lease = 0x0a000032;
    server.Mask = 0xffffff00;
    std::vector<UINT8> options(bytes + 4, bytes + size);
    UINT32 address = Read32(bytes);
    size_t cut = bytes[0] > 0xF0 ? bytes[0] - 0xF0 : 0;
    server.Edit = [&](std::vector<UINT8>& message) {
      if (message.size() < 243 || message[242] != 5) return;  // only the ACK
      message.resize(240);
      for (int i = 0; i < 4; ++i) message[16 + i] = static_cast<UINT8>(address >> (24 - 8 * i));
      message.insert(message.end(), {53, 1, 5, 54, 4, 10, 0, 0, 1});
      message.insert(message.end(), options.begin(), options.end());
      if (cut != 0 && cut < message.size()) message.resize(message.size() - cut);
    };
    fuzz::ChildService::Check(dhcp.Install() == EFI_SUCCESS, "no DHCP4 service");
    IPV4_SERVICE_CONTEXT* ip = service.Connect();
    fuzz::ChildService::Check(ip != nullptr, "no service");
    EFI_SERVICE_BINDING_PROTOCOL* binding = service.Binding();
    EFI_HANDLE child = nullptr;
    fuzz::ChildService::Check(binding->CreateChild(binding, &child) == EFI_SUCCESS, "no child");
    EFI_IP4_PROTOCOL* ip4 = &velinet_test::ChildRecord(child)->Ip4Protocol;
    EFI_IP4_CONFIG_DATA config = velinet_test::ChildConfig(17);
    (void)ip4->Configure(ip4, &config);
    for (int i = 0; i < 10 && dhcp.Children() != 0; ++i) service.Poll(1);

    IPV4_LINK* link = ip->PrimaryLink;
    if (link != nullptr && link->Configured && link->StationIp != 0) {
      UINT32 station = link->StationIp, mask = link->StationMask;
      fuzz::ChildService::Check(NetMaskLength(mask) != 33 && mask != 0, "a lease with an unusable mask");
      fuzz::ChildService::Check(NetIpClass(station) <= IP4_ADDR_CLASSC, "a lease outside classes A to C");
      fuzz::ChildService::Check((station & ~mask) != 0 && (station & ~mask) != ~mask, "a lease of no host");
      ROUTE_TABLE* routes = ip->PrimaryRouteTable;
      fuzz::ChildService::Check(routes != nullptr && routes->RouteCount >= 1 && routes->RouteCount <= 2,
                                "the lease's routes");
      LIST_FOR_EACH(entry, &routes->ByPrefix[0]) {
        auto* route = ContainerOf<ROUTE_ENTRY, &ROUTE_ENTRY::ListLink>(entry);
        fuzz::ChildService::Check((route->Gateway & mask) == (station & mask), "a router off the subnet");
      }
    } else if (dhcp.Children() != 0) {
      // An ACK the DHCP4 client could not read leaves it waiting for a sound one.
      fuzz::ChildService::Check(ip->ServiceState == SERVICE_STARTED, "an acquisition under way, not started");
    } else {
      fuzz::ChildService::Check(ip->ServiceState == SERVICE_UNSTARTED, "a failed lease left the service stuck");
    }
    (void)ip4->Configure(ip4, nullptr);
    fuzz::ChildService::Check(binding->DestroyChild(binding, child) == EFI_SUCCESS, "the child was not destroyed");
    service.Disconnect();
  }
  service.Poll(2);
  fuzz::Config2Service::DeleteVariable();
  fuzz::Platform().CheckClean(poolBefore);
  return 0;
}
