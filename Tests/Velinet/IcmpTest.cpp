// ICMP on the host platform: echo requests answered through the output path (only those for this station,
// only toward a unicast source, from the address they were sent to), malformed and unhandled messages
// dropped, errors and other queries handed to the children that want them, and redirects applied to the
// route caches of the children that use the redirecting gateway.
#include <gtest/gtest.h>

#include <map>

#include "Arch/Host/HostArch.h"
#include "Tests/Velinet/OutputFixture.h"
#include "Velinet/Icmp.h"
#include "Velinet/Reassembly.h"
#include "Velinet/Tick.h"

namespace velinet_test {
namespace {

// An ICMP message: type, code, checksum (right unless given), four more head bytes and data.
std::vector<UINT8> IcmpMessage(UINT8 type, UINT8 code, UINT32 fourth, const std::vector<UINT8>& data,
                               int checksum = -1) {
  std::vector<UINT8> bytes(8 + data.size());
  bytes[0] = type;
  bytes[1] = code;
  WriteUnaligned32(&bytes[4], SwapBytes32(fourth));
  std::copy(data.begin(), data.end(), bytes.begin() + 8);
  UINT16 sum = checksum >= 0 ? static_cast<UINT16>(checksum)
                             : static_cast<UINT16>(~BlockChecksum(bytes.data(), static_cast<UINT32>(bytes.size())));
  WriteUnaligned16(&bytes[2], sum);
  return bytes;
}

constexpr UINT32 EchoIdSequence = 0x77010005;  // identifier 0x7701, sequence 5

class IcmpTest : public VelinetSendTest {
 protected:
  // The datagram the wire carried to the peer, put back together from its frames (empty when incomplete).
  std::vector<UINT8> Reassembled(UINT16 identification) {
    std::map<UINT32, std::vector<UINT8>> pieces;
    size_t expected = 0;
    for (const WIRE_DATAGRAM& frame : Wire()) {
      if (frame.Identification != identification) continue;
      pieces[frame.Offset()] = frame.Payload;
      if (!frame.MoreFragments()) expected = frame.Offset() + frame.Payload.size();
    }
    std::vector<UINT8> whole;
    for (auto& [offset, bytes] : pieces) {
      if (offset != whole.size()) return {};
      whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
    return whole.size() == expected ? whole : std::vector<UINT8>{};
  }

  // Injects a datagram cut into fragments of at most 1480 payload bytes, in order.
  void InjectFragmented(DATAGRAM datagram) {
    const std::vector<UINT8> payload = datagram.Payload;
    for (size_t offset = 0; offset < payload.size(); offset += 1480) {
      size_t length = std::min<size_t>(1480, payload.size() - offset);
      datagram.Payload.assign(payload.begin() + offset, payload.begin() + offset + length);
      datagram.Fragmentation =
          static_cast<UINT16>((offset + length < payload.size() ? 0x2000 : 0) | (offset / 8));
      Inject(datagram);
    }
  }
};

struct ECHO_CASE {
  const char* Name;
  const char* Source;
  const char* Destination;
  host::MAC_ADDRESS ToMac;
  UINT8 Type;
  int Checksum;  // -1 right, else the value written
  size_t Data;
  const char* ReplySource;  // nullptr: no reply
};

TEST_F(IcmpTest, EchoRequestsForThisStationFromAUnicastSourceAreAnsweredOnce) {
  const host::MAC_ADDRESS allSystemsMac = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  const ECHO_CASE cases[] = {
      {"56 bytes to the station", "10.0.0.2", "10.0.0.1", NicMac, 8, -1, 56, "10.0.0.1"},
      {"checksum 0 turns the check off", "10.0.0.2", "10.0.0.1", NicMac, 8, 0, 56, "10.0.0.1"},
      {"wrong checksum", "10.0.0.2", "10.0.0.1", NicMac, 8, 0x1234, 56, nullptr},
      {"limited broadcast", "10.0.0.2", "255.255.255.255", BroadcastMac, 8, -1, 56, "10.0.0.1"},
      {"subnet broadcast", "10.0.0.2", "10.0.0.255", BroadcastMac, 8, -1, 56, "10.0.0.1"},
      {"all-systems group", "10.0.0.2", "224.0.0.1", allSystemsMac, 8, -1, 56, "10.0.0.1"},
      {"largest unfragmented", "10.0.0.2", "10.0.0.1", NicMac, 8, -1, 1472, "10.0.0.1"},
      {"no data", "10.0.0.2", "10.0.0.1", NicMac, 8, -1, 0, "10.0.0.1"},
      {"from 0.0.0.0", "0.0.0.0", "10.0.0.1", NicMac, 8, -1, 56, nullptr},
      {"from loopback", "127.0.0.1", "10.0.0.1", NicMac, 8, -1, 56, nullptr},
      {"from the subnet broadcast", "10.0.0.255", "10.0.0.1", NicMac, 8, -1, 56, nullptr},
      {"from a group", "224.0.0.5", "10.0.0.1", NicMac, 8, -1, 56, nullptr},
      {"from class E", "240.0.0.1", "10.0.0.1", NicMac, 8, -1, 56, nullptr},
      {"timestamp request", "10.0.0.2", "10.0.0.1", NicMac, 13, -1, 12, nullptr},
      {"router advertisement", "10.0.0.2", "10.0.0.1", NicMac, 9, -1, 8, nullptr},
      {"router solicitation", "10.0.0.2", "10.0.0.1", NicMac, 10, -1, 8, nullptr},
      {"type 17", "10.0.0.2", "10.0.0.1", NicMac, 17, -1, 8, nullptr},
  };
  UINT16 identification = 100;
  for (const ECHO_CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    Wire().clear();
    std::vector<UINT8> data = PatternPayload(test.Data, 7);
    std::vector<UINT8> request = IcmpMessage(test.Type, 0, EchoIdSequence, data, test.Checksum);
    Inject({.Source = Ip(test.Source), .Destination = Ip(test.Destination), .Protocol = 1,
            .Identification = identification++, .Payload = request},
           test.ToMac);
    Flush();
    if (test.ReplySource == nullptr) {
      EXPECT_TRUE(Wire().empty());
      continue;
    }
    ASSERT_EQ(Wire().size(), 1u);
    const WIRE_DATAGRAM& reply = Wire()[0];
    EXPECT_EQ(reply.Source, Ip(test.ReplySource));
    EXPECT_EQ(reply.Destination, Ip(test.Source));
    EXPECT_EQ(reply.DestinationMac, PeerMac);
    EXPECT_EQ(reply.TimeToLive, 64);
    EXPECT_EQ(reply.Protocol, 1);
    EXPECT_TRUE(reply.ChecksumRight);
    std::vector<UINT8> expected = IcmpMessage(0, 0, EchoIdSequence, data);
    EXPECT_EQ(reply.Payload, expected);
  }
}

TEST_F(IcmpTest, AFragmentedRequestGetsAFragmentedReplyWithTheSameData) {
  std::vector<UINT8> data = PatternPayload(8000, 3);
  Inject({.Source = PeerIp, .Destination = Station, .Protocol = 1, .Identification = 9,
          .Payload = IcmpMessage(8, 0, EchoIdSequence, data)});
  Flush();
  EXPECT_TRUE(Wire().empty());  // one fragment alone is not answered
  DATAGRAM request{.Source = PeerIp, .Destination = Station, .Protocol = 1, .Identification = 10,
                   .Payload = IcmpMessage(8, 0, EchoIdSequence, data)};
  Wire().clear();
  ArchHostResetPayloadBytesCopied();
  InjectFragmented(request);
  Flush();
  EXPECT_EQ(ArchHostPayloadBytesCopied(), 0u) << "the reply shares the reassembled request's storage";
  ASSERT_EQ(Wire().size(), 6u);
  EXPECT_EQ(Wire().front().Offset(), 7400u);  // the last fragment leaves first
  EXPECT_EQ(Wire().back().Offset(), 0u);
  for (const WIRE_DATAGRAM& frame : Wire()) EXPECT_TRUE(frame.ChecksumRight);
  EXPECT_EQ(Reassembled(Wire()[0].Identification), IcmpMessage(0, 0, EchoIdSequence, data));
}

TEST_F(IcmpTest, ARequestToAStationAddressIsAnsweredFromThatAddressAndPromiscuousOnesNotAtAll) {
  // A second station address, 10.0.0.5, on a link of its own; a child that makes reception promiscuous.
  IPV4_CHILD* own = NewChild(ChildConfigAt(17, Ip("10.0.0.5"), Mask));
  ASSERT_NE(own, nullptr);
  EFI_IP4_CONFIG_DATA promiscuous = ChildConfig(17);
  promiscuous.AcceptPromiscuous = TRUE;
  ASSERT_NE(NewChild(promiscuous), nullptr);
  ASSERT_TRUE(Service()->MnpConfig.EnablePromiscuousReceive);

  Inject({.Source = PeerIp, .Destination = Ip("10.0.0.5"), .Protocol = 1,
          .Payload = IcmpMessage(8, 0, EchoIdSequence, PatternPayload(56))});
  Flush();
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0].Source, Ip("10.0.0.5"));

  Wire().clear();
  const host::MAC_ADDRESS elsewhere = {0x00, 0x11, 0x22, 0x33, 0x44, 0x99};
  Inject({.Source = PeerIp, .Destination = Ip("10.0.0.77"), .Protocol = 1,
          .Payload = IcmpMessage(8, 0, EchoIdSequence, PatternPayload(56))},
         elsewhere);
  Flush();
  EXPECT_TRUE(Wire().empty());
}

TEST_F(IcmpTest, EveryRefusedResourceWhileAnsweringLosesOnlyThatRequest) {
  // Answered in place (56 bytes) and copied from a reassembled request (3000 bytes, fragmented both ways).
  for (size_t size : {size_t{56}, size_t{3000}}) {
    SCOPED_TRACE("echo of " + std::to_string(size));
    UINT16 identification = 1;
    auto request = [&] {
      InjectFragmented({.Source = PeerIp, .Destination = Station, .Protocol = 1, .Identification = identification++,
                        .Payload = IcmpMessage(8, 0, EchoIdSequence, PatternPayload(size))});
      Flush();
    };
    Wire().clear();
    request();  // the peer resolved and its route cached before counting
    ASSERT_FALSE(Wire().empty());
    SweepRefusals([&](REFUSAL& refusal) {
      Wire().clear();
      FOOTPRINT before = Footprint();
      bool failed = refusal.During(request);
      // A completion or a receive the refusal cost is made up for as the next tick does it.
      Recover();
      if (!failed) {
        EXPECT_FALSE(Wire().empty());
        EXPECT_GT(refusal.N, 3u) << "the sweep reached no allocation of the path";
        return;
      }
      Wire().clear();
      request();
      EXPECT_EQ(Reassembled(Wire().empty() ? 0 : Wire()[0].Identification),
                IcmpMessage(0, 0, EchoIdSequence, PatternPayload(size)))
          << "the next request is answered";
      // Reassembly may still hold fragments of the request that failed; they age out.
      {
        TplRaise raised(TPL_CALLBACK);
        for (INT64 second = 0; Service()->ReassemblyTable.EntryCount != 0 && second < ReassemblyLifetime; ++second) {
          AgeInbound(Service());
        }
      }
      EXPECT_EQ(Footprint(), before);
    }, host::RESOURCE_ANY);
  }
}

struct TO_CHILD_CASE {
  const char* Name;
  std::vector<UINT8> Message;
  bool Taken;
  EFI_STATUS RxStatus;
};

// The first 20 bytes of a datagram this station sent, as an error message quotes them.
std::vector<UINT8> Quoted(UINT8 protocol) {
  return BuildDatagram({.Source = 0x0a000001, .Destination = 0x0a000002, .Protocol = protocol,
                        .Payload = {}});
}

TEST_F(IcmpTest, ErrorsAndOtherQueriesReachTheChildrenThatWantThem) {
  EFI_IP4_CONFIG_DATA udp = ChildConfig(17);
  udp.AcceptIcmpErrors = TRUE;
  IPV4_CHILD* udpChild = NewChild(udp);
  IPV4_CHILD* icmpChild = NewChild(ChildConfig(1));
  ASSERT_NE(udpChild, nullptr);
  ASSERT_NE(icmpChild, nullptr);
  std::vector<UINT8> shortQuote = Quoted(17);
  shortQuote.pop_back();
  struct CASE {
    const char* Name;
    std::vector<UINT8> Message;
    size_t UdpQueued;
    size_t IcmpQueued;
    EFI_STATUS RxStatus;
  };
  const CASE cases[] = {
      {"unreachable about a UDP datagram", IcmpMessage(3, 3, 0, Quoted(17)), 1, 1, EFI_ICMP_ERROR},
      {"unreachable about a TCP datagram", IcmpMessage(3, 3, 0, Quoted(6)), 0, 1, EFI_ICMP_ERROR},
      {"an error shorter than 28 bytes", IcmpMessage(3, 3, 0, shortQuote), 0, 0, EFI_SUCCESS},
      {"time exceeded", IcmpMessage(11, 0, 0, Quoted(17)), 1, 1, EFI_ICMP_ERROR},
      {"timestamp request", IcmpMessage(13, 0, EchoIdSequence, PatternPayload(12)), 0, 1, EFI_SUCCESS},
      {"echo reply", IcmpMessage(0, 0, EchoIdSequence, PatternPayload(56)), 0, 1, EFI_SUCCESS},
      {"a query shorter than 8 bytes", {13, 0, 0xf2, 0xff}, 0, 0, EFI_SUCCESS},
      {"shorter than 4 bytes", {13, 0, 0xf2}, 0, 0, EFI_SUCCESS},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    Inject({.Source = PeerIp, .Destination = Station, .Protocol = 1, .Payload = test.Message});
    Flush();
    EXPECT_EQ(ListLength(&udpChild->PendingRx), test.UdpQueued);
    EXPECT_EQ(ListLength(&icmpChild->PendingRx), test.IcmpQueued);
    for (IPV4_CHILD* child : {udpChild, icmpChild}) {
      while (LIST_LINK* entry = ListRemoveHead(&child->PendingRx)) {
        auto* packet = RecordOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(entry);
        EXPECT_EQ(DatagramInfoOf(packet)->RxStatus, test.RxStatus);
        PacketRelease(packet);
      }
    }
    EXPECT_TRUE(Wire().empty());  // the service answers none of them
  }
}

TEST_F(IcmpTest, ARedirectFromTheGatewayInUseMovesOnlyThatChildsCachedNextHop) {
  IPV4_CHILD* child = NewChild(ChildConfig(17));
  ASSERT_NE(child, nullptr);
  const UINT32 far = Ip("192.168.9.9");
  SEND_RESULT result;
  ASSERT_EQ(Send({.Destination = far, .Source = Station, .PayloadLength = 8, .Child = child}, &result), EFI_SUCCESS);
  Flush();
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0].DestinationMac, GatewayMac);

  auto nextHop = [&] {
    ROUTE_CACHE_ENTRY* entry = RouteCacheFind(child->ChildRoutes, far, Station);
    EXPECT_NE(entry, nullptr);
    if (entry == nullptr) return 0u;
    UINT32 hop = entry->NextHopAddress;
    RouteCacheRelease(entry);
    return hop;
  };
  // The quoted header: the datagram sent from the station to the far host.
  std::vector<UINT8> quoted = BuildDatagram({.Source = Station, .Destination = far, .Protocol = 17});
  struct CASE {
    const char* Name;
    const char* Sender;
    const char* NewGateway;
    const char* NextHopAfter;
  };
  const CASE cases[] = {
      {"from another sender", "10.0.0.2", "10.0.0.253", "10.0.0.254"},
      {"to a gateway outside the subnet", "10.0.0.254", "10.0.1.253", "10.0.0.254"},
      {"to the station itself", "10.0.0.254", "10.0.0.1", "10.0.0.254"},
      {"to the subnet broadcast", "10.0.0.254", "10.0.0.255", "10.0.0.254"},
      {"to the subnet's network address", "10.0.0.254", "10.0.0.0", "10.0.0.254"},
      {"from the gateway in use", "10.0.0.254", "10.0.0.253", "10.0.0.253"},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    Inject({.Source = Ip(test.Sender), .Destination = Station, .Protocol = 1,
            .Payload = IcmpMessage(5, 1, Ip(test.NewGateway), quoted)});
    Flush();
    EXPECT_EQ(Text(nextHop()), test.NextHopAfter);
  }
  // The service's own cache is not changed: its own datagrams still go to the gateway.
  Wire().clear();
  ASSERT_EQ(Send({.Destination = far, .PayloadLength = 8}, &result), EFI_SUCCESS);
  Flush();
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0].DestinationMac, GatewayMac);
}

}  // namespace
}  // namespace velinet_test
