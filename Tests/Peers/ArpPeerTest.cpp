// Velinet against the Linux kernel over a veth pair: the host platform's segment is attached to our end in
// real-time mode, Velinet binds to the controller on it, and its primary link, given a station address,
// resolves the Linux peer by ARP and sends to it; then the peer resolves ours. A tcpdump capture on the
// peer's end and the peer's neighbour table show both.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "Net/Packet.h"
#include "Platform/Host/Net/Network.h"
#include "Support/List.h"
#include "Support/Tpl.h"
#include "Tests/Peers/EventLoop.h"
#include "Tests/Peers/Namespaces.h"
#include "Tests/Velinet/VelinetFixture.h"
#include "Uefi/Ip4.h"
#include "Velinet/Binding.h"
#include "Velinet/Entry.h"
#include "Velinet/Service.h"
#include "Velinet/ServiceBinding.h"
#include "Velinet/Tick.h"
#include "Velinet/Link.h"

extern char** environ;

namespace {

constexpr const char* OurMac = "02:00:00:00:77:01";
constexpr UINT32 OurIp = 0x0a4d0001;   // 10.77.0.1, host order
constexpr UINT32 PeerIp = 0x0a4d0002;  // 10.77.0.2
constexpr UINT32 Mask = 0xffffff00;

UINT16 Checksum(const UINT8* bytes, size_t length) {
  UINT32 sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<UINT32>(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2 != 0) sum += static_cast<UINT32>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<UINT16>(~sum);
}

void Put16(UINT8* at, UINT16 value) {
  at[0] = static_cast<UINT8>(value >> 8);
  at[1] = static_cast<UINT8>(value);
}

void Put32(UINT8* at, UINT32 value) {
  Put16(at, static_cast<UINT16>(value >> 16));
  Put16(at + 2, static_cast<UINT16>(value));
}

// An ICMP echo request from us to the peer, as the wire carries it: a datagram the peer's stack checks.
std::vector<UINT8> EchoRequest() {
  std::vector<UINT8> datagram(20 + 8 + 32, 0);
  UINT8* ip = datagram.data();
  ip[0] = 0x45;
  Put16(ip + 2, static_cast<UINT16>(datagram.size()));
  Put16(ip + 4, 0x1234);
  ip[8] = 64;  // time to live
  ip[9] = 1;   // ICMP
  Put32(ip + 12, OurIp);
  Put32(ip + 16, PeerIp);
  Put16(ip + 10, Checksum(ip, 20));
  UINT8* icmp = ip + 20;
  icmp[0] = 8;  // echo request
  Put16(icmp + 4, 0x7701);
  Put16(icmp + 6, 1);
  for (size_t i = 8; i < 40; ++i) icmp[i] = static_cast<UINT8>(i);
  Put16(icmp + 2, Checksum(icmp, 40));
  return datagram;
}

struct SENT {
  bool Done = false;
  EFI_STATUS Status = EFI_NOT_READY;
};

VOID FrameSent(IPV4_CHILD*, PACKET_BUFFER* packet, EFI_STATUS status, UINT32, VOID* context) {
  auto* sent = static_cast<SENT*>(context);
  sent->Done = true;
  sent->Status = status;
  PacketRelease(packet);
}

// A port that goes before the namespaces it lives in.
struct PORT_HOLD {
  host::Network& Network;
  host::PacketPort* Port;
  ~PORT_HOLD() {
    if (Port != nullptr) Network.DetachPort(Port);
  }
};

class ArpPeerTest : public peers::RealTimeVelinetTest {};

TEST_F(ArpPeerTest, VelinetResolvesTheLinuxPeerAndTheLinuxPeerResolvesVelinet) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.77.0.2/24", &error)) << error;
  peers::Capture capture;
  ASSERT_TRUE(capture.Start(pair.PeerNamespace(), pair.PeerDevice(), "arp or icmp", &error)) << error;
  const std::string peerMac = pair.PeerMac();

  host::Network& network = host::Network::Of(Host());
  host::Segment& lan = network.AddSegment();
  host::NetworkController& nic = network.AddController(lan, {.Mac = *host::ParseMac(OurMac)});
  PORT_HOLD port{network, network.AttachPort(lan, pair.OurDevice(), pair.OurNamespace(), &error)};
  ASSERT_NE(port.Port, nullptr) << error;
  StartVelinet();
  ASSERT_EQ(BootServices()->ConnectController(nic.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(
      Host().Protocols().Interface(nic.Handle(), gEfiIp4ServiceBindingProtocolGuid));
  ASSERT_NE(binding, nullptr) << "Velinet did not bind to the controller";
  IPV4_SERVICE_CONTEXT* service = RecordOf<IPV4_SERVICE_CONTEXT, &IPV4_SERVICE_CONTEXT::ServiceBindingProtocol>(binding);

  // Our station address, as the address policy will set it; then one datagram to the peer.
  SENT sent;
  {
    TplRaise raised(TPL_CALLBACK);
    ASSERT_EQ(LinkSetAddress(service->PrimaryLink, OurIp, Mask), EFI_SUCCESS);
    std::vector<UINT8> datagram = EchoRequest();
    PACKET_BUFFER* packet = PacketAllocate(static_cast<UINT32>(datagram.size()));
    ASSERT_NE(packet, nullptr);
    memcpy(PacketExtend(packet, static_cast<UINT32>(datagram.size()), false), datagram.data(), datagram.size());
    EFI_STATUS status = LinkSendFrame(service->PrimaryLink, nullptr, packet, PeerIp, FrameSent, &sent);
    if (EFI_ERROR(status)) PacketRelease(packet);
    ASSERT_EQ(status, EFI_SUCCESS);
  }
  ASSERT_TRUE(RunUntil([&] { return sent.Done; }, std::chrono::seconds(10))) << "the frame never left";
  EXPECT_EQ(sent.Status, EFI_SUCCESS);

  // The peer forgets what our request taught it, then asks for us itself: ping sends its own ARP request.
  int status = 0;
  std::string flushed = pair.InPeer("ip neigh flush dev " + pair.PeerDevice(), &status);
  ASSERT_EQ(status, 0) << flushed;
  std::string command = "ip netns exec " + pair.PeerNamespace() + " ping -c 1 -W 2 10.77.0.1 >/dev/null 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t ping = -1;
  ASSERT_EQ(posix_spawnp(&ping, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int pingStatus = 0;
  bool ended = RunUntil([&] { return waitpid(ping, &pingStatus, WNOHANG) == ping; }, std::chrono::seconds(10));
  if (!ended) {
    kill(ping, SIGKILL);
    waitpid(ping, &pingStatus, 0);
  }
  EXPECT_TRUE(ended) << "ping did not end";
  std::string neighbour = pair.InPeer("ip neigh show 10.77.0.1 dev " + pair.PeerDevice());
  EXPECT_NE(neighbour.find(OurMac), std::string::npos) << "the peer's neighbour table: " << neighbour;
  EXPECT_EQ(neighbour.find("FAILED"), std::string::npos) << neighbour;
  EXPECT_EQ(neighbour.find("INCOMPLETE"), std::string::npos) << neighbour;

  capture.Stop();
  std::string text = capture.Text();
  // In order: our broadcast request and the peer's reply; our datagram to the peer's MAC, which the peer
  // took (it answers); the peer's broadcast request for us and our reply to it.
  const std::vector<std::string> expected = {
      std::string(OurMac) + " > ff:ff:ff:ff:ff:ff, ethertype ARP (0x0806)",
      "Request who-has 10.77.0.2 tell 10.77.0.1",
      peerMac + " > " + OurMac + ", ethertype ARP (0x0806)",
      "Reply 10.77.0.2 is-at " + peerMac,
      std::string(OurMac) + " > " + peerMac + ", ethertype IPv4 (0x0800)",
      "10.77.0.1 > 10.77.0.2: ICMP echo request",
      "10.77.0.2 > 10.77.0.1: ICMP echo reply",
      peerMac + " > ff:ff:ff:ff:ff:ff, ethertype ARP (0x0806)",
      "Request who-has 10.77.0.1 tell 10.77.0.2",
      std::string(OurMac) + " > " + peerMac + ", ethertype ARP (0x0806)",
      "Reply 10.77.0.1 is-at " + std::string(OurMac),
  };
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "not in the capture (after what came before): " << line << "\n" << text;
    at = found + line.size();
  }
}

}  // namespace
