// Velinet over the managed network, ARP and DHCP4 that ship in our U-Boot platform image, on the host
// platform's simulated card with U-Boot's frame size: Velinet binds through them, takes a static address or
// a lease, and answers pings whole and in fragments, as it does on U-Boot.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Tests/HostNet/ScriptedDhcpServer.h"
#include "Tests/Qemu/QemuNetHarness.h"
#include "Tests/Velinet/VelinetFixture.h"
#include "Uefi/Ip4Config2.h"

namespace {

const host::MAC_ADDRESS CardMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const host::MAC_ADDRESS PeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// The Internet checksum over big-endian 16-bit words, with an odd last byte padded by a zero.
// Carries are folded back in, so 0x1FFFE becomes 0xFFFF and the result is 0. The checksum field
// itself must still be zero when this is called.
UINT16 Checksum(const UINT8* bytes, size_t length) {
  UINT32 sum = 0;
  for (size_t at = 0; at + 1 < length; at += 2) sum += static_cast<UINT32>(bytes[at] << 8 | bytes[at + 1]);
  if (length & 1) sum += static_cast<UINT32>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(~sum);
}

// IPv4 fragments of an ICMP echo request of payload bytes from 10.0.0.1 to target, each at most mtu bytes.
std::vector<std::vector<UINT8>> EchoRequest(UINT32 target, size_t payload, size_t mtu, UINT16 id) {
  std::vector<UINT8> icmp(8 + payload);
  icmp[0] = 8;
  icmp[5] = 1;
  for (size_t at = 0; at < payload; ++at) icmp[8 + at] = static_cast<UINT8>(at * 3);
  UINT16 sum = Checksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<UINT8>(sum >> 8);
  icmp[3] = static_cast<UINT8>(sum);
  std::vector<std::vector<UINT8>> fragments;
  // Fragment offsets count in units of 8 bytes, so the data of each fragment but the last must be
  // a multiple of 8. An mtu of 1500 gives 1480.
  size_t per = (mtu - 20) & ~size_t{7};
  for (size_t offset = 0; offset < icmp.size(); offset += per) {
    size_t length = std::min(per, icmp.size() - offset);
    std::vector<UINT8> ip(20 + length);
    ip[0] = 0x45;
    ip[2] = static_cast<UINT8>(ip.size() >> 8);
    ip[3] = static_cast<UINT8>(ip.size());
    ip[4] = static_cast<UINT8>(id >> 8);
    ip[5] = static_cast<UINT8>(id);
    // 0x2000 is the more-fragments bit. With 8000 bytes of payload the ICMP message is 8008 long:
    // the second fragment carries 0x2000 | 185, and the sixth, at offset 7400, carries 925 without
    // the bit and ends the datagram.
    UINT16 flags = static_cast<UINT16>((offset / 8) | (offset + length < icmp.size() ? 0x2000 : 0));
    ip[6] = static_cast<UINT8>(flags >> 8);
    ip[7] = static_cast<UINT8>(flags);
    ip[8] = 64;
    ip[9] = 1;
    ip[12] = 10, ip[15] = 1;
    for (int i = 0; i < 4; ++i) ip[16 + i] = static_cast<UINT8>(target >> (24 - 8 * i));
    // Comes after every other header field is set and while bytes 10 and 11 are still zero, as the
    // sum covers the whole header.
    UINT16 headerSum = Checksum(ip.data(), 20);
    ip[10] = static_cast<UINT8>(headerSum >> 8);
    ip[11] = static_cast<UINT8>(headerSum);
    std::copy(icmp.begin() + offset, icmp.begin() + offset + length, ip.begin() + 20);
    fragments.push_back(std::move(ip));
  }
  return fragments;
}

class VelinetOverQemuNetTest : public velinet_test::VelinetImageTest {
 protected:
  void SetUp() override {
    velinet_test::VelinetImageTest::SetUp();
    card_ = std::make_unique<qemu_net::Card>(Host(), ImageHandle(), CardMac);
    ASSERT_TRUE(card_->Bound());
    card_->Wire().AddTap([this](const host::FRAME& frame) { wire_.push_back(frame); });
    StartVelinet();
    // As VelinetEcho connects U-Boot's card: our driver is already on it, Velinet binds above it.
    ASSERT_EQ(BootServices()->ConnectController(card_->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    // Velinet puts this protocol on the card's own handle, so finding it there shows that it
    // bound. The pointer is good only until Velinet leaves the card.
    config2_ = card_->Binding<EFI_IP4_CONFIG2_PROTOCOL>(gEfiIp4Config2ProtocolGuid);
    ASSERT_NE(config2_, nullptr) << "Velinet did not bind over our managed network and ARP";
  }
  void TearDown() override {
    // Velinet leaves first, so that the stop below finds no user above the driver and no buffer
    // still lent. In a test that already stopped the card, Stop has nothing left to do and returns
    // success.
    UnloadVelinet();
    EXPECT_EQ(card_->Stop(), EFI_SUCCESS);
    EXPECT_EQ(QnetLastStop().Lent, 0u);
    card_.reset();
    velinet_test::VelinetImageTest::TearDown();
  }

  // The card's station address in force (host order), 0 while there is none.
  UINT32 Station() {
    std::vector<UINT8> info(1024);
    UINTN size = info.size();
    if (config2_->GetData(config2_, Ip4Config2DataTypeInterfaceInfo, &size, info.data()) != EFI_SUCCESS) return 0;
    const auto* head = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO*>(info.data());
    const UINT8* a = head->StationAddress.Addr;
    return UINT32{a[0]} << 24 | UINT32{a[1]} << 16 | UINT32{a[2]} << 8 | a[3];
  }
  // Pings the station with payload bytes in fragments of at most mtu; the echo replies' ICMP bytes, reassembled
  // by offset.
  std::vector<UINT8> Ping(UINT32 station, size_t payload, size_t mtu, UINT16 id) {
    // Replies to an earlier ping would otherwise be merged into this one, since they are placed by
    // offset alone.
    wire_.clear();
    for (auto& fragment : EchoRequest(station, payload, mtu, id)) {
      card_->Wire().Inject(host::BuildFrame(CardMac, PeerMac, 0x0800, fragment.data(), fragment.size()));
    }
    Host().Advance(1);
    std::vector<UINT8> reply;
    for (const host::FRAME& frame : wire_) {
      // 34 bytes are the Ethernet header and an IPv4 header without options. Byte 23 is the IPv4
      // protocol, where 1 is ICMP.
      if (frame.size() < 34 || frame[12] != 0x08 || frame[13] != 0x00 || frame[23] != 1) continue;
      // The length comes from the IPv4 header and not from the frame, so padding behind a short
      // packet is not taken for data.
      size_t total = static_cast<size_t>(frame[16] << 8 | frame[17]);
      size_t offset = static_cast<size_t>((frame[20] << 8 | frame[21]) & 0x1FFF) * 8;
      // Grows to the furthest end seen, so the fragments may come in any order. One at offset 1480
      // with a total length of 1500 needs 1480 + 1500 - 20 = 2960 bytes.
      if (reply.size() < offset + total - 20) reply.resize(offset + total - 20);
      std::copy(frame.begin() + 34, frame.begin() + 14 + total, reply.begin() + offset);
    }
    return reply;
  }
  void ExpectPingsAnswered(UINT32 station) {
    // The peer makes itself known first, as Linux's ARP request does.
    std::vector<UINT8> arp = {0, 1, 8, 0, 6, 4, 0, 1};
    arp.insert(arp.end(), PeerMac.begin(), PeerMac.end());
    arp.insert(arp.end(), {10, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 4; ++i) arp.push_back(static_cast<UINT8>(station >> (24 - 8 * i)));
    card_->Wire().Inject(host::BuildFrame(host::BROADCAST_MAC, PeerMac, 0x0806, arp.data(), arp.size()));
    Host().Advance(1);
    // 56 is a small ping, and 1472 with its 8-byte header just fills one packet of 1500. 8000
    // takes 6 fragments, and 65507 takes 45 and reaches 65535, the longest IPv4 datagram. The size
    // also serves as the datagram's id, so fragments of different pings cannot be mixed.
    for (size_t payload : {56, 1472, 8000, 65507}) {
      std::vector<UINT8> reply = Ping(station, payload, 1500, static_cast<UINT16>(payload));
      ASSERT_EQ(reply.size(), 8 + payload) << "no whole echo reply to a ping of " << payload << " bytes";
      EXPECT_EQ(reply[0], 0);
      // The last byte follows the pattern of the request, for 56 bytes 55 * 3 = 165, which shows
      // that the tail came back in its place.
      EXPECT_EQ(reply[8 + payload - 1], static_cast<UINT8>((payload - 1) * 3));
    }
  }

  std::unique_ptr<qemu_net::Card> card_;
  EFI_IP4_CONFIG2_PROTOCOL* config2_ = nullptr;
  std::vector<host::FRAME> wire_;
};

TEST_F(VelinetOverQemuNetTest, AStaticAddressAnswersPingsOfEverySize) {
  EFI_IP4_CONFIG2_POLICY policy = Ip4Config2PolicyStatic;
  // The policy has to be static first, as a manual address is refused under the DHCP policy.
  ASSERT_EQ(config2_->SetData(config2_, Ip4Config2DataTypePolicy, sizeof(policy), &policy), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS manual = {{{10, 0, 0, 2}}, {{255, 255, 255, 0}}};
  EFI_STATUS status = config2_->SetData(config2_, Ip4Config2DataTypeManualAddress, sizeof(manual), &manual);
  // EFI_NOT_READY means the address was accepted and is still being set up; the 3 s below let that
  // finish before Station is read.
  ASSERT_TRUE(status == EFI_SUCCESS || status == EFI_NOT_READY) << status;
  Host().Advance(3);
  ASSERT_EQ(Station(), 0x0a000002u);
  ExpectPingsAnswered(0x0a000002);
}

TEST_F(VelinetOverQemuNetTest, DisconnectingTheCardStopsVelinetAboveUsFirstAndBringsEveryBufferBack) {
  // VelinetEcho's end on U-Boot: the card is disconnected while Velinet still runs on it.
  EFI_IP4_CONFIG2_POLICY policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(config2_->SetData(config2_, Ip4Config2DataTypePolicy, sizeof(policy), &policy), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS manual = {{{10, 0, 0, 2}}, {{255, 255, 255, 0}}};
  (void)config2_->SetData(config2_, Ip4Config2DataTypeManualAddress, sizeof(manual), &manual);
  Host().Advance(3);
  ExpectPingsAnswered(0x0a000002);
  ASSERT_EQ(card_->Stop(), EFI_SUCCESS);
  // Binding returns null when the handle no longer carries the protocol. From here config2_ points
  // at an interface that has been taken away and must not be used.
  EXPECT_EQ(card_->Binding<EFI_IP4_CONFIG2_PROTOCOL>(gEfiIp4Config2ProtocolGuid), nullptr);
  EXPECT_EQ(card_->Mnp(), nullptr);
  EXPECT_TRUE(QnetLastStop().Stopped);
  EXPECT_EQ(QnetLastStop().Lent, 0u);
}

TEST_F(VelinetOverQemuNetTest, TheDhcpPolicyTakesALeaseThroughOurDhcp4) {
  hostnet_test::ScriptedDhcpServer server(Host(), card_->Wire(), PeerMac, 0x0a000001);
  server.Lease = 0x0a000032;
  server.Mask = 0xffffff00;
  server.Router = 0x0a000001;
  EFI_IP4_CONFIG2_POLICY policy = Ip4Config2PolicyDhcp;
  ASSERT_EQ(config2_->SetData(config2_, Ip4Config2DataTypePolicy, sizeof(policy), &policy), EFI_SUCCESS);
  // A child asking for the default address starts the acquisition.
  auto* binding = card_->Binding<EFI_SERVICE_BINDING_PROTOCOL>(gEfiIp4ServiceBindingProtocolGuid);
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
  auto* ip4 = static_cast<EFI_IP4_PROTOCOL*>(Host().Protocols().Interface(child, gEfiIp4ProtocolGuid));
  EFI_IP4_CONFIG_DATA config = {};
  config.DefaultProtocol = 17;
  // The child brings no address of its own and relies on the one the DHCP policy obtains.
  config.UseDefaultAddress = TRUE;
  config.TimeToLive = 64;
  EFI_STATUS status = ip4->Configure(ip4, &config);
  // EFI_NO_MAPPING is expected while there is no lease yet: the configuration stands and the
  // address follows.
  EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_NO_MAPPING) << status;
  Host().Advance(5);
  EXPECT_EQ(Station(), 0x0a000032u);
  EXPECT_TRUE(server.Seen().at(0).Broadcast);
  ExpectPingsAnswered(0x0a000032);
  EXPECT_EQ(binding->DestroyChild(binding, child), EFI_SUCCESS);
}

}  // namespace
