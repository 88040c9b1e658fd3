// The fixture of the send-side tests (output, ICMP, IGMP): a service with station address 10.0.0.1/24 and
// a default gateway 10.0.0.254 on its primary link, a peer controller on the segment whose ARP answers for
// the peer's addresses, a tap that keeps every IPv4 frame the service sends, parsed, and a helper that
// sends a datagram of the service (or of a child) through SendDatagram.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Net/ServiceChild.h"
#include "Tests/Velinet/ChildFixture.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Output.h"

namespace velinet_test {

// One IPv4 frame as it left the service.
struct WIRE_DATAGRAM {
  host::MAC_ADDRESS DestinationMac = {};
  host::MAC_ADDRESS SourceMac = {};
  UINT8 HeaderLength = 0;  // bytes
  UINT8 TypeOfService = 0;
  UINT16 TotalLength = 0;
  UINT16 Identification = 0;
  UINT16 Fragmentation = 0;
  UINT8 TimeToLive = 0;
  UINT8 Protocol = 0;
  bool ChecksumRight = false;
  UINT32 Source = 0;       // host order
  UINT32 Destination = 0;  // host order
  std::vector<UINT8> Options;
  std::vector<UINT8> Payload;

  UINT32 Offset() const { return (Fragmentation & 0x1FFF) * 8u; }
  bool MoreFragments() const { return (Fragmentation & 0x2000) != 0; }
};

inline std::optional<WIRE_DATAGRAM> ParseWire(const host::FRAME& frame) {
  std::optional<host::FRAME_HEADER> header = host::ParseFrame(frame.data(), frame.size());
  if (!header || header->EtherType != host::ETHERTYPE_IPV4) return std::nullopt;
  const UINT8* ip = frame.data() + header->HeaderLength;
  size_t left = frame.size() - header->HeaderLength;
  if (left < 20) return std::nullopt;
  WIRE_DATAGRAM datagram;
  datagram.DestinationMac = header->Destination;
  datagram.SourceMac = header->Source;
  datagram.HeaderLength = static_cast<UINT8>((ip[0] & 0x0F) * 4);
  datagram.TypeOfService = ip[1];
  datagram.TotalLength = host::ReadBigEndian16(ip + 2);
  datagram.Identification = host::ReadBigEndian16(ip + 4);
  datagram.Fragmentation = host::ReadBigEndian16(ip + 6);
  datagram.TimeToLive = ip[8];
  datagram.Protocol = ip[9];
  datagram.Source = static_cast<UINT32>(host::ReadBigEndian16(ip + 12)) << 16 | host::ReadBigEndian16(ip + 14);
  datagram.Destination = static_cast<UINT32>(host::ReadBigEndian16(ip + 16)) << 16 | host::ReadBigEndian16(ip + 18);
  if ((ip[0] >> 4) != 4 || datagram.HeaderLength < 20 || datagram.TotalLength > left ||
      datagram.TotalLength < datagram.HeaderLength) {
    return std::nullopt;
  }
  datagram.ChecksumRight = BlockChecksum(ip, datagram.HeaderLength) == 0xFFFF;
  datagram.Options.assign(ip + 20, ip + datagram.HeaderLength);
  datagram.Payload.assign(ip + datagram.HeaderLength, ip + datagram.TotalLength);
  return datagram;
}

// The Internet checksum of a message is right when its sum is all ones.
inline bool MessageChecksumRight(const std::vector<UINT8>& bytes) {
  return BlockChecksum(bytes.data(), static_cast<UINT32>(bytes.size())) == 0xFFFF;
}

// What a send's callback saw.
struct SEND_RESULT {
  int Calls = 0;
  EFI_STATUS Status = EFI_NOT_READY;
};

inline VOID RecordSend(IPV4_CHILD*, PACKET_BUFFER* packet, EFI_STATUS status, UINT32, VOID* context) {
  auto* result = static_cast<SEND_RESULT*>(context);
  ++result->Calls;
  result->Status = status;
  PacketRelease(packet);
}

// A datagram to send: the template's fields in host order.
struct SEND {
  UINT32 Destination = 0;
  UINT32 Source = 0;
  UINT8 Protocol = 17;
  UINT8 TimeToLive = 64;
  UINT16 Fragmentation = 0;
  std::vector<UINT8> Options;
  size_t PayloadLength = 0;
  UINT32 Gateway = 0;
  IPV4_CHILD* Child = nullptr;
};

inline constexpr host::MAC_ADDRESS GatewayMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0xfe};

class VelinetSendTest : public VelinetDatagramTest {
 protected:
  static constexpr UINT32 Station = 0x0a000001;  // 10.0.0.1
  static constexpr UINT32 PeerIp = 0x0a000002;   // 10.0.0.2
  static constexpr UINT32 GatewayIp = 0x0a0000fe;  // 10.0.0.254
  static constexpr UINT32 Mask = 0xffffff00;

  void SetUp() override {
    VelinetDatagramTest::SetUp();
    if (HasFatalFailure()) return;
    peer_ = &Net().AddController(Lan(), {.Mac = PeerMac});
    gateway_ = &Net().AddController(Lan(), {.Mac = GatewayMac});
    tap_ = Lan().AddTap([this](const host::FRAME& frame) {
      std::optional<host::FRAME_HEADER> header = host::ParseFrame(frame.data(), frame.size());
      if (!header || header->Source != NicMac) return;
      if (std::optional<WIRE_DATAGRAM> datagram = ParseWire(frame)) wire_.push_back(*datagram);
    });
    if (configureStation_) {
      ASSERT_EQ(SetStationAddress(Service(), Station, Mask, GatewayIp), EFI_SUCCESS);
      Answer(*peer_, PeerIp);
      Answer(*gateway_, GatewayIp);
    }
  }

  void TearDown() override {
    Lan().RemoveTap(tap_);
    for (auto& [controller, child] : answering_) {
      EXPECT_EQ(NetDestroyChild(controller->Handle(), ImageHandle(), &gEfiArpServiceBindingProtocolGuid, child),
                EFI_SUCCESS);
    }
    answering_.clear();
    VelinetDatagramTest::TearDown();
  }

  // The controller's ARP answers requests for address (host order).
  void Answer(host::NetworkController& controller, UINT32 address) {
    EFI_HANDLE child = nullptr;
    ASSERT_EQ(NetCreateChild(controller.Handle(), ImageHandle(), &gEfiArpServiceBindingProtocolGuid, &child),
              EFI_SUCCESS);
    answering_.push_back({&controller, child});
    EFI_ARP_PROTOCOL* arp = nullptr;
    ASSERT_EQ(BootServices()->HandleProtocol(child, &gEfiArpProtocolGuid, reinterpret_cast<VOID**>(&arp)),
              EFI_SUCCESS);
    UINT32 station = SwapBytes32(address);
    EFI_ARP_CONFIG_DATA config = {};
    config.SwAddressType = host::ETHERTYPE_IPV4;
    config.SwAddressLength = 4;
    config.StationAddress = &station;
    ASSERT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
  }

  // Sends a datagram of PatternPayload bytes through SendDatagram as its caller would (at TPL_CALLBACK, the
  // packet released when refused); result sees the callback.
  EFI_STATUS Send(const SEND& send, SEND_RESULT* result) {
    TplRaise raised(TPL_CALLBACK);
    PACKET_BUFFER* packet = PacketAllocate(static_cast<UINT32>(HeaderRoom + send.PayloadLength));
    if (packet == nullptr) return EFI_OUT_OF_RESOURCES;
    PacketReserveHead(packet, HeaderRoom);
    std::vector<UINT8> payload = PatternPayload(send.PayloadLength);
    if (!payload.empty()) {
      memcpy(PacketExtend(packet, static_cast<UINT32>(payload.size()), false), payload.data(), payload.size());
    }
    EFI_IP4_HEADER head = {};
    head.TimeToLive = send.TimeToLive;
    head.Protocol = send.Protocol;
    head.Fragmentation = send.Fragmentation;
    Ip4SetSource(&head, send.Source);
    Ip4SetDestination(&head, send.Destination);
    std::vector<UINT8> options = send.Options;
    EFI_STATUS status = SendDatagram(Service(), send.Child, packet, &head, options.empty() ? nullptr : options.data(),
                                     static_cast<UINT32>(options.size()), send.Gateway, RecordSend, result);
    if (EFI_ERROR(status)) PacketRelease(packet);
    return status;
  }

  // Frames move and complete; the tap has them.
  void Flush() { Poll(5); }

  // What the service tick does for completions whose deferred call was refused, and for a receive a
  // refusal cost: the links run them and post the receive again.
  void Recover() {
    {
      TplRaise raised(TPL_CALLBACK);
      LIST_FOR_EACH(entry, &Service()->LinkList) {
        LinkRecoverCompletions(RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry));
      }
      if (Service()->PrimaryLink != nullptr) {
        (void)LinkStartReceive(Service()->PrimaryLink, nullptr, OnLinkFrameReceived, Service());
      }
    }
    Flush();
  }

  std::vector<WIRE_DATAGRAM>& Wire() { return wire_; }
  host::NetworkController& Peer() { return *peer_; }

  // Set before SetUp runs to start without a station address.
  bool configureStation_ = true;

 private:
  host::NetworkController* peer_ = nullptr;
  host::NetworkController* gateway_ = nullptr;
  UINT64 tap_ = 0;
  std::vector<WIRE_DATAGRAM> wire_;
  std::vector<std::pair<host::NetworkController*, EFI_HANDLE>> answering_;
};

}  // namespace velinet_test
