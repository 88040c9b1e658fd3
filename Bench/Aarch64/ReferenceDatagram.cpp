// The datagram paths of Bench/Datagram.cpp for the AArch64 counts, lwIP's side: Debian's arm64 lwIP
// (liblwip0, built threaded with core locking) started by tcpip_init and called from the driver's main
// thread holding the core lock, on an Ethernet netif whose link output does nothing and whose ARP table
// learnt the peer, as on the host. Outside the driver's section, so the netif's callbacks are counted as
// callgrind counts them; each case switches counting off (BenchToggle) around what the host leaves out.
// lwIP's headers come from Debian's liblwip-dev with the few C library declarations they need from
// LwipHeaders (the layouts they give are checked below against the host's).
extern "C" {
#include <lwip/etharp.h>
#include <lwip/ip4.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/raw.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
#include <netif/ethernet.h>
}

#include "Bench/Aarch64/Case.h"
#include "Bench/Aarch64/DatagramFrames.h"
#include "Bench/Aarch64/DatagramCases.h"

// What the host's headers give for Debian's lwIP 2.1.3 on x86-64 and AArch64 alike.
static_assert(sizeof(struct netif) == 400 && __builtin_offsetof(struct netif, input) == 280 &&
              __builtin_offsetof(struct netif, flags) == 347 && sizeof(struct pbuf) == 24);

namespace {

struct netif Netif;
unsigned long FramesOut = 0;

err_t LinkOutput(struct netif*, struct pbuf*) {
  ++FramesOut;
  return ERR_OK;
}

err_t NetifInit(struct netif* netif) {
  netif->hwaddr_len = 6;
  frames::Copy(netif->hwaddr, frames::OurMac, 6);
  netif->mtu = 1500;
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
  netif->output = etharp_output;
  netif->linkoutput = LinkOutput;
  return ERR_OK;
}

// The reassembled datagrams go to a raw handler that takes them (without it lwIP answers with an ICMP
// error); the UDP datagrams to a receive callback that gives them back at once. As on the host, the raw
// pcb is there for every path but UDP, the UDP pcb for UDP alone.
unsigned long Delivered = 0;
u8_t RawTake(void*, struct raw_pcb*, struct pbuf* p, const ip_addr_t*) {
  ++Delivered;
  pbuf_free(p);
  return 1;
}
unsigned long UdpReceived = 0;
void UdpTake(void*, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
  ++UdpReceived;
  pbuf_free(p);
}

struct raw_pcb* Raw = nullptr;
struct udp_pcb* Udp = nullptr;

bool RawUp() {
  Raw = raw_new(17);
  if (Raw == nullptr) return false;
  raw_recv(Raw, RawTake, nullptr);
  return true;
}

bool UdpUp() {
  raw_remove(Raw);
  Raw = nullptr;
  Udp = udp_new();
  if (Udp == nullptr || udp_bind(Udp, IP4_ADDR_ANY, 7) != ERR_OK) return false;
  udp_recv(Udp, UdpTake, nullptr);
  return true;
}

bool UdpDown() {
  udp_remove(Udp);
  Udp = nullptr;
  return RawUp();
}

frames::FRAMES EchoFrames, UdpFrames, Udp0Frames, FragmentFrames;
frames::FRAMES Received;
unsigned NextId = 0x300;

// The frames handed to lwIP as its drivers do: each in a pbuf that lwIP allocates (counted) and the
// driver fills (not counted: Velinet's frames are filled by the managed network).
// Argument: the frames; returns the frames out, or for a UDP path the datagrams the callback took.
unsigned long ReceiveCase(const driver::CASE& entry) {
  const auto& pristine = *reinterpret_cast<const frames::FRAMES*>(entry.Argument);
  const bool udp = &pristine == &UdpFrames || &pristine == &Udp0Frames;
  BenchToggle();
  frames::Renumber(pristine, Received, NextId++);
  if (udp && !UdpUp()) return ~0ul;
  const unsigned long before = FramesOut, taken = UdpReceived;
  BenchToggle();
  for (unsigned index = 0; index < Received.Count; ++index) {
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(Received.Length[index]), PBUF_RAM);
    if (p == nullptr) return ~0ul;
    BenchToggle();
    frames::Copy(static_cast<unsigned char*>(p->payload), Received.Bytes[index], Received.Length[index]);
    BenchToggle();
    Netif.input(p, &Netif);
  }
  BenchToggle();
  if (udp && !UdpDown()) return ~0ul;
  BenchToggle();
  return udp ? UdpReceived - taken : FramesOut - before;
}

// Bytes: the payload, in a pbuf of its own behind an empty one with room for the headers (one pbuf of
// 65,515 bytes and the headers' room is more than a pbuf's 16-bit length holds); returns the frames out.
unsigned long SendCase(const driver::CASE& entry) {
  BenchToggle();
  struct pbuf* p = pbuf_alloc(PBUF_IP, 0, PBUF_RAM);
  struct pbuf* payload = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(entry.Bytes), PBUF_RAM);
  if (p == nullptr || payload == nullptr) return ~0ul;
  auto* bytes = static_cast<unsigned char*>(payload->payload);
  for (unsigned long index = 0; index < entry.Bytes; ++index) bytes[index] = 0x5a;
  pbuf_cat(p, payload);
  ip4_addr_t source, destination;
  IP4_ADDR(&source, 10, 0, 0, 1);
  IP4_ADDR(&destination, 10, 0, 0, 2);
  const unsigned long before = FramesOut;
  BenchToggle();
  ip4_output_if(p, &source, &destination, 64, 0, 17, &Netif);
  pbuf_free(p);
  return FramesOut - before;
}

}  // namespace

bool DatagramStart() {
  tcpip_init(nullptr, nullptr);
  LOCK_TCPIP_CORE();  // held from here on: the tcpip thread and its timers never run lwIP under the counts
  ip4_addr_t address, mask, gateway;
  IP4_ADDR(&address, 10, 0, 0, 1);
  IP4_ADDR(&mask, 255, 255, 255, 0);
  IP4_ADDR(&gateway, 0, 0, 0, 0);
  if (netif_add(&Netif, &address, &mask, &gateway, nullptr, NetifInit, ethernet_input) == nullptr) return false;
  netif_set_up(&Netif);
  netif_set_link_up(&Netif);
  if (!RawUp()) return false;
  // The peer asks for us: lwIP learns its address as any stack would.
  unsigned char arp[42] = {};
  for (unsigned index = 0; index < 6; ++index) arp[index] = 0xff;
  frames::Copy(arp + 6, frames::PeerMac, 6);
  frames::Put16(arp + 12, 0x0806);
  unsigned char* body = arp + 14;
  frames::Put16(body, 1);
  frames::Put16(body + 2, 0x0800);
  body[4] = 6;
  body[5] = 4;
  frames::Put16(body + 6, 1);
  frames::Copy(body + 8, frames::PeerMac, 6);
  frames::Put32(body + 14, frames::PeerIp);
  frames::Put32(body + 24, frames::OurIp);
  struct pbuf* p = pbuf_alloc(PBUF_RAW, sizeof(arp), PBUF_RAM);
  if (p == nullptr) return false;
  frames::Copy(static_cast<unsigned char*>(p->payload), arp, sizeof(arp));
  Netif.input(p, &Netif);

  frames::Echo(EchoFrames);
  frames::Udp(UdpFrames, true);
  frames::Udp(Udp0Frames, false);
  frames::Fragments(FragmentFrames, 14800);
  return true;
}

unsigned long DatagramCases(driver::CASE* cases) {
  unsigned long count = 0;
  cases[count++] = {"datagram", "echo", "lwIP", 1000, ReceiveCase, reinterpret_cast<unsigned long>(&EchoFrames)};
  cases[count++] = {"datagram", "udp0", "lwIP", 1000, ReceiveCase, reinterpret_cast<unsigned long>(&Udp0Frames)};
  cases[count++] = {"datagram", "udp", "lwIP", 1000, ReceiveCase, reinterpret_cast<unsigned long>(&UdpFrames)};
  cases[count++] = {"datagram", "reassemble10", "lwIP", 14800, ReceiveCase,
                    reinterpret_cast<unsigned long>(&FragmentFrames)};
  cases[count++] = {"datagram", "send10", "lwIP", 14800, SendCase, 0};
  cases[count++] = {"datagram", "send64k", "lwIP", 65515, SendCase, 0};
  return count;
}
