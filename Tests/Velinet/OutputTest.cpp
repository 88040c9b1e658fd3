// Datagram output on the host platform: the link and source chosen, the identification, the next hop
// (broadcast, group, route, the caller's gateway), the header written with its checksum, fragments cut at
// multiples of 8 with the right options, handed to the link last first and sharing the datagram's storage,
// and every failure leaving nothing behind.
#include <gtest/gtest.h>

#include "Arch/Host/HostArch.h"
#include "Platform/Host/Net/Ipsec.h"
#include "Tests/Velinet/OutputFixture.h"
#include "Velinet/Ipsec.h"

namespace velinet_test {
namespace {

class OutputTest : public VelinetSendTest {};

// One frame as the wire should carry it: offset, payload bytes, MF, header length.
struct EXPECTED_FRAME {
  UINT32 Offset;
  UINT32 Length;
  bool MoreFragments;
  UINT8 HeaderLength;
};

struct FRAGMENT_CASE {
  const char* Name;
  UINT32 MaxIpPacketSize;
  std::vector<UINT8> Options;
  size_t Payload;
  std::vector<EXPECTED_FRAME> Frames;  // in the order they leave
};

TEST_F(OutputTest, FragmentsLeaveLastFirstAtMultiplesOfEightWithTheOptionsEachCarries) {
  // Router alert carries the copy flag; 0x44 (a timestamp-like option) does not.
  const std::vector<UINT8> copied = {0x94, 0x04, 0x00, 0x00};
  const std::vector<UINT8> firstOnly = {0x44, 0x04, 0x05, 0x00};
  const std::vector<FRAGMENT_CASE> cases = {
      {"4000 bytes", 1480, {}, 4000, {{2960, 1040, false, 20}, {1480, 1480, true, 20}, {0, 1480, true, 20}}},
      {"copied option", 1480, copied, 4000, {{2944, 1056, false, 24}, {1472, 1472, true, 24}, {0, 1472, true, 24}}},
      {"first-only option", 1480, firstOnly, 4000, {{2944, 1056, false, 20}, {1472, 1472, true, 20}, {0, 1472, true, 24}}},
      {"exactly the link's size", 1480, {}, 1480, {{0, 1480, false, 20}}},
      {"one byte more", 1480, {}, 1481, {{1480, 1, false, 20}, {0, 1480, true, 20}}},
      {"small link", 8, {}, 20, {{16, 4, false, 20}, {8, 8, true, 20}, {0, 8, true, 20}}},
      {"empty payload", 1480, {}, 0, {{0, 0, false, 20}}},
  };
  for (const FRAGMENT_CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    Wire().clear();
    Service()->MaxIpPacketSize = test.MaxIpPacketSize;
    SEND_RESULT result;
    ASSERT_EQ(Send({.Destination = PeerIp, .Options = test.Options, .PayloadLength = test.Payload}, &result),
              EFI_SUCCESS);
    Flush();
    EXPECT_EQ(result.Calls, 1);
    EXPECT_EQ(result.Status, EFI_SUCCESS);
    ASSERT_EQ(Wire().size(), test.Frames.size());
    std::vector<UINT8> whole(test.Payload);
    for (size_t index = 0; index < Wire().size(); ++index) {
      const WIRE_DATAGRAM& frame = Wire()[index];
      const EXPECTED_FRAME& expected = test.Frames[index];
      SCOPED_TRACE("frame " + std::to_string(index));
      EXPECT_EQ(frame.Offset(), expected.Offset);
      EXPECT_EQ(frame.Payload.size(), expected.Length);
      EXPECT_EQ(frame.MoreFragments(), expected.MoreFragments);
      EXPECT_EQ(frame.HeaderLength, expected.HeaderLength);
      EXPECT_TRUE(frame.ChecksumRight);
      EXPECT_EQ(frame.Identification, Wire()[0].Identification);
      EXPECT_EQ(frame.Source, Station);
      EXPECT_EQ(frame.Destination, PeerIp);
      EXPECT_EQ(frame.DestinationMac, PeerMac);
      EXPECT_LE(frame.TotalLength, test.MaxIpPacketSize + 20);
      if (expected.HeaderLength == 24) {
        EXPECT_EQ(frame.Options, frame.Offset() == 0 || test.Options == copied ? test.Options : std::vector<UINT8>{});
      }
      ASSERT_LE(frame.Offset() + frame.Payload.size(), whole.size());
      std::copy(frame.Payload.begin(), frame.Payload.end(), whole.begin() + frame.Offset());
    }
    EXPECT_EQ(whole, PatternPayload(test.Payload));
  }
}

// The later fragments' header is written once and stamped per fragment: every length and fragment field
// gives the bytes, checksum included, that a header summed whole gives (the checksum field never all ones).
TEST_F(OutputTest, AStampedFragmentHeaderIsTheHeaderWrittenWhole) {
  const std::vector<UINT8> copied = {0x94, 0x04, 0x00, 0x00};
  struct CASE {
    const char* Name;
    std::vector<UINT8> Options;
    UINT32 Source;
    UINT16 Identification;
  };
  const std::vector<CASE> cases = {
      {"no options", {}, Station, 0x1234},
      {"a copied option", copied, Ip("192.168.200.17"), 0xFFFF},
      {"sums near all ones", {}, 0xFFFFFFFF, 0xFFFF},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    EFI_IP4_HEADER head = {};
    head.TimeToLive = 255;
    head.Protocol = 17;
    head.TypeOfService = 0xB8;
    head.Identification = test.Identification;
    Ip4SetSource(&head, test.Source);
    Ip4SetDestination(&head, 0xFFFFFFFE);
    FRAGMENT_HEADER stamped;
    ASSERT_EQ(FragmentHeaderPrepare(&stamped, &head, test.Options.empty() ? nullptr : test.Options.data(),
                                    static_cast<UINT32>(test.Options.size())),
              EFI_SUCCESS);
    for (UINT32 payload : {1u, 8u, 1472u, 65000u}) {
      PACKET_BUFFER* packet = PacketAllocate(HeaderRoom + payload);
      ASSERT_NE(packet, nullptr);
      PacketReserveHead(packet, HeaderRoom);
      ASSERT_NE(PacketExtend(packet, payload, false), nullptr);
      int mismatches = 0;
      for (UINT32 field = 1; field < 0x4000 && mismatches < 3; ++field) {
        if ((field & Ip4OffsetMask) == 0) continue;  // a first fragment carries a header of its own
        head.Fragmentation = static_cast<UINT16>(field);
        ASSERT_EQ(PrependHeader(packet, &head, test.Options.empty() ? nullptr : test.Options.data(),
                                static_cast<UINT32>(test.Options.size())),
                  EFI_SUCCESS);
        FragmentHeaderStamp(&stamped, payload, static_cast<UINT16>(field));
        const std::vector<UINT8> whole(packet->Ip.Bytes, packet->Ip.Bytes + Ip4HeaderLength(packet->Ip.Ip4));
        const std::vector<UINT8> built(stamped.Bytes, stamped.Bytes + stamped.Length);
        if (whole != built) ++mismatches;
        EXPECT_EQ(whole, built) << "payload " << payload << " field " << field;
        PacketTrim(packet, stamped.Length, true);
      }
      PacketRelease(packet);
    }
  }
}

TEST_F(OutputTest, NextHopIsTheLinkBroadcastTheGroupTheRouteOrTheGivenGateway) {
  struct CASE {
    const char* Destination;
    UINT32 Gateway;
    host::MAC_ADDRESS Mac;
  };
  const CASE cases[] = {
      {"255.255.255.255", 0, BroadcastMac},
      {"10.0.0.255", 0, BroadcastMac},                              // the subnet broadcast, no ARP
      {"224.0.0.9", 0, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x09}},       // the group's address
      {"10.0.0.2", 0, PeerMac},                                     // on the link: ARP for the destination
      {"192.168.7.7", 0, GatewayMac},                               // the default route's gateway
      {"10.0.0.2", GatewayIp, GatewayMac},                          // the caller's gateway beats the route
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Destination);
    Wire().clear();
    SEND_RESULT result;
    ASSERT_EQ(Send({.Destination = Ip(test.Destination), .PayloadLength = 10, .Gateway = test.Gateway}, &result),
              EFI_SUCCESS);
    Flush();
    ASSERT_EQ(Wire().size(), 1u);
    EXPECT_EQ(Wire()[0].DestinationMac, test.Mac);
    EXPECT_EQ(Wire()[0].Destination, Ip(test.Destination));
    EXPECT_EQ(result.Status, EFI_SUCCESS);
  }
}

TEST_F(OutputTest, SourceIdentificationAndRouteFailures) {
  // Source 0 becomes the station address; identifications count up and wrap after 65535.
  SEND_RESULT first, second;
  ASSERT_EQ(Send({.Destination = PeerIp, .PayloadLength = 8}, &first), EFI_SUCCESS);
  ASSERT_EQ(Send({.Destination = PeerIp, .Source = Ip("10.0.0.9"), .PayloadLength = 8}, &second), EFI_SUCCESS);
  Flush();
  ASSERT_EQ(Wire().size(), 2u);
  EXPECT_EQ(Wire()[0].Source, Station);
  EXPECT_EQ(Wire()[1].Source, Ip("10.0.0.9"));  // a source the caller chose is kept
  EXPECT_EQ(static_cast<UINT16>(Wire()[0].Identification + 1), Wire()[1].Identification);
  while (DatagramIdTake() != 0xFFFF) {
  }
  EXPECT_EQ(DatagramIdTake(), 0);

  // No route: the default gateway is removed.
  {
    TplRaise raised(TPL_CALLBACK);
    ASSERT_EQ(RouteDelete(Service()->PrimaryRouteTable, 0, 0, GatewayIp), EFI_SUCCESS);
  }
  SEND_RESULT none;
  FOOTPRINT before = Footprint();
  EXPECT_EQ(Send({.Destination = Ip("192.168.7.8"), .PayloadLength = 8}, &none), EFI_NOT_FOUND);
  EXPECT_EQ(none.Calls, 0);
  EXPECT_EQ(Footprint(), before);
}

class OutputWithoutAddressTest : public VelinetSendTest {
 protected:
  void SetUp() override {
    configureStation_ = false;
    VelinetSendTest::SetUp();
  }
};

TEST_F(OutputWithoutAddressTest, AServiceDatagramWithoutAConfiguredLinkHasNoMapping) {
  SEND_RESULT result;
  EXPECT_EQ(Send({.Destination = Ip("255.255.255.255"), .PayloadLength = 8}, &result), EFI_NO_MAPPING);
  Flush();
  EXPECT_TRUE(Wire().empty());
  EXPECT_EQ(result.Calls, 0);
}

TEST_F(OutputTest, RefusedSizesSendNothingAndLeaveNothing) {
  struct CASE {
    const char* Name;
    UINT32 MaxIpPacketSize;
    size_t Payload;
    bool RawData;
  };
  const CASE cases[] = {
      {"raw-data datagram larger than the frame", 1480, 1481, true},
      {"no room for 8 payload bytes", 7, 100, false},
      {"a link of size 0", 0, 100, false},
      {"more than IPv4 carries", 1480, 65516, false},
  };
  // The route cache keeps the peer's next hop from the first send on: make it before counting.
  SEND_RESULT warm;
  ASSERT_EQ(Send({.Destination = PeerIp, .PayloadLength = 8}, &warm), EFI_SUCCESS);
  Flush();
  Wire().clear();
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    IPV4_CHILD* child = nullptr;
    if (test.RawData) {
      EFI_IP4_CONFIG_DATA config = ChildConfig(17);
      config.RawData = TRUE;
      child = NewChild(config);
      ASSERT_NE(child, nullptr);
      ASSERT_EQ(Send({.Destination = PeerIp, .PayloadLength = 8, .Child = child}, &warm), EFI_SUCCESS);
      Flush();
      Wire().clear();
    }
    Service()->MaxIpPacketSize = test.MaxIpPacketSize;
    FOOTPRINT before = Footprint();
    SEND_RESULT result;
    EXPECT_EQ(Send({.Destination = PeerIp, .PayloadLength = test.Payload, .Child = child}, &result),
              EFI_BAD_BUFFER_SIZE);
    Flush();
    EXPECT_TRUE(Wire().empty());
    EXPECT_EQ(result.Calls, 0);
    EXPECT_EQ(Footprint(), before);
    Service()->MaxIpPacketSize = 1480;
    if (child != nullptr) DestroyChild(child);
  }
}

TEST_F(OutputTest, FragmentsShareTheDatagramsStorage) {
  ArchHostResetPayloadBytesCopied();
  SEND_RESULT result;
  ASSERT_EQ(Send({.Destination = PeerIp, .PayloadLength = 65515}, &result), EFI_SUCCESS);
  EXPECT_EQ(ArchHostPayloadBytesCopied(), 0u);
  Flush();
  EXPECT_EQ(Wire().size(), 45u);
  EXPECT_EQ(result.Status, EFI_SUCCESS);
}

TEST_F(OutputTest, A64KiBDatagramIsFragmentedAndReassembledWithoutCopyingItsPayload) {
  IPV4_CHILD* child = NewChild(ChildConfig(17));
  ASSERT_NE(child, nullptr);
  // Sent to the station's own address through the peer, whose frames come back to the station as they left.
  ArchHostResetPayloadBytesCopied();
  SEND_RESULT result;
  ASSERT_EQ(Send({.Destination = Station, .PayloadLength = 65515, .Gateway = PeerIp}, &result), EFI_SUCCESS);
  Flush();
  ASSERT_EQ(Wire().size(), 45u);
  for (const WIRE_DATAGRAM& datagram : Wire()) {
    DATAGRAM copy{.Source = datagram.Source, .Destination = datagram.Destination, .Protocol = datagram.Protocol,
                  .Identification = datagram.Identification, .Fragmentation = datagram.Fragmentation,
                  .TimeToLive = datagram.TimeToLive, .Payload = datagram.Payload};
    InjectBytes(BuildDatagram(copy));
  }
  Flush();
  EXPECT_EQ(ArchHostPayloadBytesCopied(), 0u);
  ASSERT_EQ(ListLength(&child->PendingRx), 1u);
  auto* packet = RecordOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(ListFirst(&child->PendingRx));
  EXPECT_EQ(packet->TotalSize, 65515u);
  std::vector<UINT8> received;
  for (UINT32 view = 0; view < packet->BlockOpNum; ++view) {
    received.insert(received.end(), packet->BlockOp[view].Head, packet->BlockOp[view].Head + packet->BlockOp[view].Size);
  }
  EXPECT_EQ(received, PatternPayload(65515));
}

TEST_F(OutputTest, ARefusedFrameCancelsTheFramesAlreadyHandedOverAndLosesNothing) {
  // The peer resolved first, so every frame goes to the managed network within SendDatagram.
  SEND_RESULT warm;
  ASSERT_EQ(Send({.Destination = PeerIp, .PayloadLength = 8}, &warm), EFI_SUCCESS);
  Flush();
  ASSERT_EQ(warm.Status, EFI_SUCCESS);
  // The managed network refuses the first frame handed to it (the last fragment).
  Nic().Mnp().FailNext(host::MNP_OPERATION::Transmit, EFI_DEVICE_ERROR);
  FOOTPRINT before = Footprint();
  SEND_RESULT refused;
  EXPECT_EQ(Send({.Destination = PeerIp, .PayloadLength = 4000}, &refused), EFI_DEVICE_ERROR);
  Flush();
  EXPECT_EQ(refused.Calls, 0);
  EXPECT_EQ(Footprint(), before);

  // Every resource the send path asks for, in turn (pool, events, deferred calls of the completions, the
  // managed network's and ARP's requests): the datagram is refused whole (no frame of it left with the link)
  // or sent with its callback called once, and nothing is left allocated either way.
  SweepRefusals([&](REFUSAL& refusal) {
    Wire().clear();
    before = Footprint();
    SEND_RESULT result;
    EFI_STATUS status = EFI_SUCCESS;
    bool failed = refusal.During([&] {
          status = Send({.Destination = PeerIp, .PayloadLength = 4000}, &result);
          Flush();
        });
    Recover();
    if (!failed) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(Wire().size(), 3u);
      EXPECT_EQ(result.Calls, 1);
      return;
    }
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(result.Calls, 1);
    } else {
      EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_DEVICE_ERROR) << status;
      EXPECT_EQ(result.Calls, 0);
    }
    EXPECT_TRUE(ListIsEmpty(&Service()->PrimaryLink->SentFrames));
    EXPECT_EQ(Footprint(), before);
  }, host::RESOURCE_ANY);
}

TEST_F(OutputTest, AServiceDatagramTheIpsecServiceRebuildsIsSentOrRefusedWithoutLosingOrFreeingTwice) {
  host::IpsecService& ipsec = Host().AddComponent<host::IpsecService>(Host());
  ASSERT_TRUE(IpsecIsInstalled());
  ipsec.SetMode(host::IPSEC_MODE::Rebuild);
  ipsec.SetKey(0);  // the rebuilt data is the datagram's own

  // Sent: the rebuilt packet leaves, with room kept for security headers, and goes back to the service.
  SEND_RESULT sent;
  ASSERT_EQ(Send({.Destination = PeerIp, .PayloadLength = 4000}, &sent), EFI_SUCCESS);
  Flush();
  EXPECT_EQ(sent.Status, EFI_SUCCESS);
  EXPECT_EQ(Service()->MaxIpPacketSize, Service()->PrevMaxIpPacketSize - 54);
  ASSERT_EQ(Wire().size(), 3u);
  EXPECT_EQ(Wire()[2].Payload.size(), (Service()->MaxIpPacketSize + 20 - 20) & ~7u);
  std::vector<UINT8> whole;
  for (auto frame = Wire().rbegin(); frame != Wire().rend(); ++frame) {
    whole.insert(whole.end(), frame->Payload.begin(), frame->Payload.end());
  }
  EXPECT_EQ(whole, PatternPayload(4000));
  EXPECT_EQ(ipsec.Rebuilt(), 1u);
  EXPECT_EQ(ipsec.Recycled(), 1u);

  // Refused after the rebuild (no route), and refused by the service itself: the caller's packet is its
  // own to release, once, and the rebuilt one has gone back.
  {
    TplRaise raised(TPL_CALLBACK);
    ASSERT_EQ(RouteDelete(Service()->PrimaryRouteTable, 0, 0, GatewayIp), EFI_SUCCESS);
  }
  FOOTPRINT before = Footprint();
  SEND_RESULT refused;
  EXPECT_EQ(Send({.Destination = Ip("192.168.7.7"), .PayloadLength = 100}, &refused), EFI_NOT_FOUND);
  EXPECT_EQ(ipsec.Rebuilt(), 2u);
  EXPECT_EQ(ipsec.Recycled(), 2u);
  ipsec.SetMode(host::IPSEC_MODE::Fail);
  ipsec.SetFailure(EFI_ACCESS_DENIED);
  EXPECT_EQ(Send({.Destination = PeerIp, .PayloadLength = 100}, &refused), EFI_ACCESS_DENIED);
  Flush();
  EXPECT_EQ(refused.Calls, 0);
  EXPECT_EQ(Footprint(), before);
}

}  // namespace
}  // namespace velinet_test
