// velinet-soak: a long run of the IPv4 service on the host platform's virtual clock. A generator on the
// segment sends UDP datagrams to the echo child of a station (10.90.0.1) as fast as the service takes them,
// the child answers each through Transmit, and a tap counts the answers. At the end the driver is stopped:
// every datagram must have been answered, every token completed exactly once, and no allocation left.
//
//   velinet-soak [datagrams]     (1000000 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Apps/VelinetHost/ChildParts.h"
#include "Net/Deferred.h"
#include "Net/ServiceChild.h"
#include "Platform/Host/Net/Network.h"
#include "Platform/Host/Platform.h"
#include "Support/Hii.h"
#include "Support/Library.h"
#include "Uefi/Arp.h"
#include "Velinet/Entry.h"

namespace {

constexpr UINT32 Station = 0x0a5a0001;  // 10.90.0.1
constexpr UINT32 Peer = 0x0a5a0002;     // 10.90.0.2
constexpr host::MAC_ADDRESS StationMac = {0x02, 0x00, 0x00, 0x00, 0x90, 0x01};
constexpr host::MAC_ADDRESS PeerMac = {0x02, 0x00, 0x00, 0x00, 0x90, 0x02};
// Datagrams the generator offers at a time: fewer than one child keeps waiting for its receive tokens (the
// oldest beyond that are dropped), so every datagram of the run is answered.
constexpr int Batch = 12;

int Fail(const char* what) {
  std::fprintf(stderr, "velinet-soak: %s\n", what);
  return 1;
}

// One UDP datagram from the peer's port 5000 to the station's echo port, as the wire carries it.
std::vector<UINT8> EchoRequestFrame(UINT32 sequence) {
  std::vector<UINT8> udp(8 + 64);
  udp[0] = 5000 >> 8;
  udp[1] = 5000 & 0xFF;
  udp[3] = 7;
  udp[4] = static_cast<UINT8>(udp.size() >> 8);
  udp[5] = static_cast<UINT8>(udp.size());
  for (size_t i = 8; i < udp.size(); ++i) udp[i] = static_cast<UINT8>(sequence + i);
  UINT16 checksum = apps::UdpChecksum(Peer, Station, udp);
  udp[6] = static_cast<UINT8>(checksum >> 8);
  udp[7] = static_cast<UINT8>(checksum);
  std::vector<UINT8> ip(20);
  ip[0] = 0x45;
  ip[2] = static_cast<UINT8>((20 + udp.size()) >> 8);
  ip[3] = static_cast<UINT8>(20 + udp.size());
  ip[4] = static_cast<UINT8>(sequence >> 8);
  ip[5] = static_cast<UINT8>(sequence);
  ip[8] = 64;
  ip[9] = 17;
  for (int i = 0; i < 4; ++i) {
    ip[12 + i] = static_cast<UINT8>(Peer >> (24 - 8 * i));
    ip[16 + i] = static_cast<UINT8>(Station >> (24 - 8 * i));
  }
  UINT16 headerChecksum = apps::InternetChecksum(ip.data(), ip.size());
  ip[10] = static_cast<UINT8>(headerChecksum >> 8);
  ip[11] = static_cast<UINT8>(headerChecksum);
  // The Ethernet header is the generator's own work too (the platform's frame helpers would count as the
  // platform's in the soak's shares); a 92-byte frame needs no padding.
  std::vector<UINT8> frame(host::ETHERNET_HEADER_SIZE + ip.size() + udp.size());
  std::copy(StationMac.begin(), StationMac.end(), frame.begin());
  std::copy(PeerMac.begin(), PeerMac.end(), frame.begin() + 6);
  frame[12] = host::ETHERTYPE_IPV4 >> 8;
  frame[13] = host::ETHERTYPE_IPV4 & 0xFF;
  std::copy(ip.begin(), ip.end(), frame.begin() + host::ETHERNET_HEADER_SIZE);
  std::copy(udp.begin(), udp.end(), frame.begin() + host::ETHERNET_HEADER_SIZE + ip.size());
  return frame;
}

// Whether a frame on the wire is an untagged IPv4 frame from the station: an answer.
bool IsAnswer(const host::FRAME& frame) {
  return frame.size() >= host::ETHERNET_HEADER_SIZE && std::equal(StationMac.begin(), StationMac.end(), frame.begin() + 6) &&
         frame[12] == (host::ETHERTYPE_IPV4 >> 8) && frame[13] == (host::ETHERTYPE_IPV4 & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  UINT64 total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  if (total == 0) return Fail("usage: velinet-soak [datagrams]");

  // The run is deterministic: a leak report names each block's allocation number, and a run with
  // HOST_PLATFORM_ALLOCATION_BACKTRACES=1 shows where that allocation is made.
  host::Platform platform({.AllocationBacktraces = false});
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  host::Network& network = host::Network::Of(platform);
  host::Segment& lan = network.AddSegment();
  host::NetworkController& nic = network.AddController(lan, {.Mac = StationMac});
  host::NetworkController& peer = network.AddController(lan, {.Mac = PeerMac});
  host::IMAGE_OPTIONS application;
  application.Name = "velinet-soak";
  EFI_HANDLE self = platform.Images().Create(application);
  const size_t poolBefore = platform.Memory().LivePool().size();

  // The peer's ARP answers for its address, so the echoes find it.
  EFI_HANDLE arpChild = nullptr;
  EFI_ARP_PROTOCOL* arp = nullptr;
  static UINT32 peerAddress = htonl(Peer);
  EFI_ARP_CONFIG_DATA arpConfig = {};
  arpConfig.SwAddressType = host::ETHERTYPE_IPV4;
  arpConfig.SwAddressLength = 4;
  arpConfig.StationAddress = &peerAddress;

  host::IMAGE_OPTIONS image;
  image.Entry = VelinetEntry;
  image.Name = "Velinet";
  image.Driver = true;
  EFI_HANDLE driver = platform.Images().Create(image);
  if (platform.StartImage(driver) != EFI_SUCCESS) return Fail("Velinet did not start");
  if (NetCreateChild(peer.Handle(), self, &gEfiArpServiceBindingProtocolGuid, &arpChild) != EFI_SUCCESS ||
      bs->HandleProtocol(arpChild, const_cast<EFI_GUID*>(&gEfiArpProtocolGuid), reinterpret_cast<VOID**>(&arp)) !=
          EFI_SUCCESS ||
      arp->Configure(arp, &arpConfig) != EFI_SUCCESS) {
    return Fail("the peer has no ARP");
  }
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  if (bs->ConnectController(nic.Handle(), nullptr, nullptr, TRUE) != EFI_SUCCESS ||
      bs->HandleProtocol(nic.Handle(), const_cast<EFI_GUID*>(&gEfiIp4ServiceBindingProtocolGuid),
                         reinterpret_cast<VOID**>(&binding)) != EFI_SUCCESS) {
    return Fail("Velinet did not bind");
  }
  EFI_HANDLE child = nullptr;
  EFI_IP4_PROTOCOL* ip4 = nullptr;
  if (binding->CreateChild(binding, &child) != EFI_SUCCESS ||
      bs->HandleProtocol(child, const_cast<EFI_GUID*>(&gEfiIp4ProtocolGuid), reinterpret_cast<VOID**>(&ip4)) !=
          EFI_SUCCESS) {
    return Fail("no child");
  }
  EFI_IP4_CONFIG_DATA config = {};
  config.DefaultProtocol = 17;
  config.StationAddress = apps::NetworkOrder(Station);
  config.SubnetMask = apps::NetworkOrder(0xffffff00);
  config.TimeToLive = 64;
  if (ip4->Configure(ip4, &config) != EFI_SUCCESS) return Fail("the child was not configured");

  UINT64 received = 0, echoesSent = 0, echoesDone = 0, echoesFailed = 0, echoesSeen = 0;
  auto echo = std::make_unique<apps::Receiver>(bs, ip4, [&](const EFI_IP4_RECEIVE_DATA* data, EFI_STATUS status) {
    if (status != EFI_SUCCESS) return;
    ++received;
    std::vector<UINT8> udp = apps::DataOf(data);
    if (udp.size() < 8) return;
    std::swap(udp[0], udp[2]);
    std::swap(udp[1], udp[3]);
    udp[6] = udp[7] = 0;
    UINT16 checksum = apps::UdpChecksum(Station, Peer, udp);
    udp[6] = static_cast<UINT8>(checksum >> 8);
    udp[7] = static_cast<UINT8>(checksum);
    ++echoesSent;
    if (apps::SendThrough(bs, ip4, Peer, std::move(udp), [&](EFI_STATUS sent) {
          ++echoesDone;
          if (sent != EFI_SUCCESS) ++echoesFailed;
        }) != EFI_SUCCESS) {
      ++echoesDone;
      ++echoesFailed;
    }
  });
  if (!echo->Start("echo")) return Fail("the echo child cannot receive");
  UINT64 tap = lan.AddTap([&](const host::FRAME& frame) {
    if (IsAnswer(frame)) ++echoesSeen;
  });

  auto start = std::chrono::steady_clock::now();
  UINT64 offered = 0;
  UINT64 idle = 0;
  while ((echoesSeen < total || echoesDone < echoesSent) && idle < 1000) {
    // Offer a batch when the service has taken the last one, so nothing waits long enough to be dropped.
    if (offered < total && offered - received < static_cast<UINT64>(Batch)) {
      for (int i = 0; i < Batch && offered < total; ++i) lan.Inject(EchoRequestFrame(static_cast<UINT32>(offered++)));
    }
    UINT64 seenBefore = echoesSeen, receivedBefore = received;
    platform.Advance100ns(host::ManagedNetworkService::PollPeriod);
    // A run that stops moving (nothing received or answered for a thousand polls) ends and fails below.
    idle = echoesSeen == seenBefore && received == receivedBefore ? idle + 1 : 0;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("velinet-soak: the managed network dropped %llu frames and holds %zu unrecycled\n",
              static_cast<unsigned long long>(nic.Mnp().FramesDropped()), nic.Mnp().FramesAwaitingRecycle());
  lan.RemoveTap(tap);

  (void)ip4->Configure(ip4, nullptr);
  echo.reset();
  (void)binding->DestroyChild(binding, child);
  (void)NetDestroyChild(peer.Handle(), self, &gEfiArpServiceBindingProtocolGuid, arpChild);
  (void)bs->UnloadImage(driver);
  HiiServicesForget();
  NetLibraryStop();
  SupportLibraryStop();
  const size_t poolAfter = platform.Memory().LivePool().size();

  std::printf("velinet-soak: %llu datagrams offered, %llu received, %llu echoed (%llu failed), %llu seen on the wire\n",
              static_cast<unsigned long long>(offered), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(echoesDone), static_cast<unsigned long long>(echoesFailed),
              static_cast<unsigned long long>(echoesSeen));
  std::printf("velinet-soak: %.0f datagrams per second (each received and echoed), %.2f s\n",
              static_cast<double>(received) / seconds, seconds);
  std::printf("velinet-soak: %zu pool allocations live after the stop (%zu before the start)\n", poolAfter,
              poolBefore);
  bool clean = received == total && echoesSent == received && echoesDone == echoesSent && echoesFailed == 0 &&
               echoesSeen == total && poolAfter == poolBefore;
  if (!clean) {
    std::fprintf(stderr, "velinet-soak: FAILED%s\n", poolAfter != poolBefore ? "; leaked:" : "");
    if (poolAfter != poolBefore) std::fprintf(stderr, "%s\n", platform.Memory().LeakReport().c_str());
    return 1;
  }
  std::printf("velinet-soak: every datagram answered, every token completed once, nothing left allocated\n");
  return 0;
}
