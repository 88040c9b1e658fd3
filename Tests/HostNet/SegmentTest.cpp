// The Ethernet segment: frames from one station reach the others whole and in order, a capture holds them
// as a pcap file, and a VLAN controller tags what it sends and takes only its own VLAN.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include <unistd.h>

#include "Tests/HostNet/HostNetFixture.h"

namespace hostnet_test {
namespace {

class SegmentTest : public HostNetTest {};

struct PCAP_RECORD {
  UINT32 IncludedLength;
  UINT32 OriginalLength;
  std::vector<UINT8> Bytes;
};

// Reads a classic pcap file written in this host's byte order; ADD_FAILURE on anything else.
std::vector<PCAP_RECORD> ReadPcap(const std::string& path, UINT32* linkType) {
  std::ifstream file(path, std::ios::binary);
  std::vector<UINT8> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<PCAP_RECORD> records;
  if (bytes.size() < 24) {
    ADD_FAILURE() << path << " has no pcap header (" << bytes.size() << " bytes)";
    return records;
  }
  auto read32 = [&](size_t offset) {
    UINT32 value;
    memcpy(&value, &bytes[offset], 4);
    return value;
  };
  EXPECT_EQ(read32(0), 0xa1b2c3d4u);
  *linkType = read32(20);
  for (size_t offset = 24; offset < bytes.size();) {
    if (offset + 16 > bytes.size()) {
      ADD_FAILURE() << "a record header is cut at offset " << offset;
      break;
    }
    PCAP_RECORD record{read32(offset + 8), read32(offset + 12), {}};
    offset += 16;
    if (offset + record.IncludedLength > bytes.size()) {
      ADD_FAILURE() << "a record is cut at offset " << offset;
      break;
    }
    record.Bytes.assign(bytes.begin() + offset, bytes.begin() + offset + record.IncludedLength);
    offset += record.IncludedLength;
    records.push_back(std::move(record));
  }
  return records;
}

TEST_F(SegmentTest, FramesReachTheOtherStationInOrderWithTheHeaderBuiltAndAreCaptured) {
  host::Segment& lan = Net().AddSegment();
  host::NetworkController& a = Net().AddController(lan, {.Mac = Mac("02:00:00:00:0a:01")});
  host::NetworkController& b = Net().AddController(lan, {.Mac = Mac("02:00:00:00:0b:01")});
  // The same test runs at once under several preemption seeds: one file per process.
  std::string path = ::testing::TempDir() + "hostnet-segment-" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(lan.StartCapture(path));
  std::vector<host::FRAME>& wire = Watch(lan);
  EFI_MANAGED_NETWORK_PROTOCOL* sender = MnpChild(a, Ipv4Config());
  Receiver receiver(MnpChild(b, Ipv4Config()));

  // A short payload is padded to the Ethernet minimum; a full one goes as it is.
  std::vector<std::vector<UINT8>> payloads = {Payload(20, 1), Payload(1500, 2), Payload(46, 3)};
  std::vector<std::unique_ptr<Sending>> sent;
  for (const auto& payload : payloads) {
    sent.push_back(std::make_unique<Sending>(b.Mac(), payload));
    ASSERT_EQ(sender->Transmit(sender, &sent.back()->Token), EFI_SUCCESS);
  }
  // The sender's poll sends them, the receiver's takes them: two periods, as the two services' timers need
  // not fall at the same moment (a preempted start moves them apart).
  Poll(2);

  ASSERT_EQ(wire.size(), 3u);
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    std::optional<host::FRAME_HEADER> header = host::ParseFrame(wire[i].data(), wire[i].size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->Destination, b.Mac());
    EXPECT_EQ(header->Source, a.Mac());
    EXPECT_EQ(header->EtherType, IPV4);
    EXPECT_FALSE(header->Tagged);
    EXPECT_EQ(wire[i].size(), std::max<size_t>(60, 14 + payloads[i].size()));
    EXPECT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(), wire[i].begin() + 14));
    EXPECT_EQ(sent[i]->Runs(), 1);
    EXPECT_EQ(sent[i]->Seen, EFI_SUCCESS);
  }
  // The receiver re-posts from its deferred call; all three arrive in one poll, in the order sent.
  ASSERT_EQ(receiver.Taken.size(), 3u);
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::vector<UINT8>& got = receiver.Taken[i].Payload;
    ASSERT_GE(got.size(), payloads[i].size()) << "frame " << i;
    EXPECT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(), got.begin())) << "frame " << i;
  }

  lan.StopCapture();
  UINT32 linkType = 0;
  std::vector<PCAP_RECORD> records = ReadPcap(path, &linkType);
  EXPECT_EQ(linkType, 1u);  // Ethernet
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].IncludedLength, wire[i].size());
    EXPECT_EQ(records[i].OriginalLength, wire[i].size());
    EXPECT_EQ(records[i].Bytes, wire[i]) << "record " << i;
  }
  std::remove(path.c_str());
}

TEST_F(SegmentTest, VlanControllerTagsWhatItSendsAndTakesOnlyItsOwnVlan) {
  host::Segment& lan = Net().AddSegment();
  host::NetworkController& tagged = Net().AddController(lan, {.Mac = Mac("02:00:00:00:0a:02"), .VlanId = 5});
  host::NetworkController& plain = Net().AddController(lan, {.Mac = Mac("02:00:00:00:0b:02")});
  host::NetworkController& vlan5 = Net().AddVlan(plain, 5);
  host::NetworkController& vlan6 = Net().AddVlan(plain, 6);
  std::vector<host::FRAME>& wire = Watch(lan);
  EFI_MANAGED_NETWORK_PROTOCOL* sender = MnpChild(tagged, Ipv4Config());
  Receiver untagged(MnpChild(plain, Ipv4Config()));
  Receiver five(MnpChild(vlan5, Ipv4Config()));
  Receiver six(MnpChild(vlan6, Ipv4Config()));

  // The VLAN's mode is the NIC's: the IPv4 driver takes the tag's 4 bytes off the packet size itself.
  EFI_SIMPLE_NETWORK_MODE mode = {};
  EXPECT_EQ(sender->GetModeData(sender, nullptr, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.MaxPacketSize, 1500u);

  std::vector<UINT8> payload = Payload(1500, 7);
  Sending frame(plain.Mac(), payload);
  ASSERT_EQ(sender->Transmit(sender, &frame.Token), EFI_SUCCESS);
  Poll(2);  // the sender's poll, then the receivers'

  ASSERT_EQ(wire.size(), 1u);
  std::optional<host::FRAME_HEADER> header = host::ParseFrame(wire[0].data(), wire[0].size());
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->Tagged);
  EXPECT_EQ(header->VlanId, 5);
  EXPECT_EQ(header->EtherType, IPV4);
  EXPECT_EQ(wire[0].size(), 18u + payload.size());
  EXPECT_TRUE(untagged.Taken.empty());
  EXPECT_TRUE(six.Taken.empty());
  ASSERT_EQ(five.Taken.size(), 1u);
  EXPECT_EQ(five.Taken[0].ProtocolType, IPV4);
  EXPECT_EQ(five.Taken[0].Payload, payload);  // the tag is gone, nothing else
}

// Outside input that never runs dry, as a flood from Linux through a port: each read brings one more frame.
class EndlessSource : public host::SegmentStation {
 public:
  EndlessSource(host::Segment& segment, host::FRAME frame) : segment_(segment), frame_(std::move(frame)) {
    segment_.Attach(this);
  }
  ~EndlessSource() override { segment_.Detach(this); }
  void FrameArrived(const host::FRAME&) override {}
  bool PumpInput() override {
    segment_.Transmit(this, frame_);
    return true;
  }

 private:
  host::Segment& segment_;
  host::FRAME frame_;
};

TEST_F(SegmentTest, InputThatNeverStopsCannotHoldAPollForever) {
  host::Segment& lan = Net().AddSegment();
  host::NetworkController& station = Net().AddController(lan);
  Receiver receiver(MnpChild(station, Ipv4Config()));
  std::vector<UINT8> payload = Payload(46, 1);
  EndlessSource source(lan, host::BuildFrame(station.Mac(), Mac("02:00:00:00:00:99"), IPV4, payload.data(),
                                             payload.size()));
  // Each poll delivers what was waiting when it began, then the clock (and everything else) goes on.
  auto hold = HoldPreemption();  // a preemption polls too
  Poll(3);
  EXPECT_GE(receiver.Taken.size(), 3u);
  EXPECT_LE(receiver.Taken.size(), 3 * host::SimulatedNic::DefaultRingSize);
}

// A NIC's receive ring holds what arrives until it is read, in order, around its end and back: a frame that
// finds it full is lost and counted, and reading it empty answers EFI_NOT_READY.
TEST_F(SegmentTest, TheReceiveRingKeepsArrivalOrderAcrossItsEndAndCountsWhatItCannotHold) {
  host::Segment& lan = Net().AddSegment();
  const host::MAC_ADDRESS mac = Mac("02:00:00:00:0d:01");
  host::SimulatedNic nic(Host(), lan, mac, host::ETHERNET_MTU, 3);
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nic.Protocol();
  ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  auto inject = [&](UINT8 number) {
    std::vector<UINT8> payload = Payload(46 + number, number);
    lan.Inject(host::BuildFrame(mac, Mac("02:00:00:00:00:99"), IPV4, payload.data(), payload.size()));
  };
  auto read = [&]() -> int {
    UINT8 buffer[1600];
    UINTN size = sizeof(buffer);
    EFI_STATUS status = snp->Receive(snp, nullptr, &size, buffer, nullptr, nullptr, nullptr);
    if (status == EFI_NOT_READY) return -1;
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(size, 14u + 46 + buffer[14]) << "frame " << int(buffer[14]);
    return buffer[14];
  };
  for (UINT8 n = 1; n <= 5; ++n) inject(n);
  EXPECT_EQ(nic.RingFrames(), 3u);
  EXPECT_EQ(nic.FramesOverrun(), 2u);
  EXPECT_EQ(read(), 1);
  EXPECT_EQ(read(), 2);
  for (UINT8 n = 6; n <= 8; ++n) inject(n);
  EXPECT_EQ(nic.FramesOverrun(), 3u);
  EXPECT_EQ(read(), 3);
  EXPECT_EQ(read(), 6);
  EXPECT_EQ(read(), 7);
  EXPECT_EQ(read(), -1);
  EXPECT_EQ(nic.RingFrames(), 0u);
}

// A station that counts what reaches it and, on its first frame, runs what it was given (detaching another).
class CountingStation : public host::SegmentStation {
 public:
  explicit CountingStation(host::Segment& segment) : segment_(segment) { segment_.Attach(this); }
  ~CountingStation() override { segment_.Detach(this); }
  void FrameArrived(const host::FRAME&) override {
    if (++frames_ == 1 && onFirst_) onFirst_();
  }
  int Frames() const { return frames_; }
  std::function<void()> onFirst_;

 private:
  host::Segment& segment_;
  int frames_ = 0;
};

// Taps and stations that change while a frame is carried: a tap that removes itself or a later one, a
// station that detaches a later one or attaches a new one. What was removed before its turn does not see the
// frame, nothing is seen twice, and the next frame reaches exactly what is left.
TEST_F(SegmentTest, TapsAndStationsChangedWhileAFrameIsCarriedSeeItAtMostOnce) {
  host::Segment& lan = Net().AddSegment();
  int firstSeen = 0, secondSeen = 0, lastSeen = 0;
  UINT64 second = 0, first = 0;
  first = lan.AddTap([&](const host::FRAME&) {
    ++firstSeen;
    lan.RemoveTap(first);
    lan.RemoveTap(second);
  });
  second = lan.AddTap([&](const host::FRAME&) { ++secondSeen; });
  lan.AddTap([&](const host::FRAME&) { ++lastSeen; });
  CountingStation detacher(lan);
  auto detached = std::make_unique<CountingStation>(lan);
  std::unique_ptr<CountingStation> attached;
  detacher.onFirst_ = [&] {
    detached.reset();
    attached = std::make_unique<CountingStation>(lan);
  };
  CountingStation after(lan);

  const host::FRAME frame = host::BuildFrame(host::BROADCAST_MAC, Mac("02:00:00:00:00:99"), IPV4, nullptr, 0);
  lan.Inject(frame);
  EXPECT_EQ(firstSeen, 1);
  EXPECT_EQ(secondSeen, 0) << "removed before its turn";
  EXPECT_EQ(lastSeen, 1);
  EXPECT_EQ(detacher.Frames(), 1);
  EXPECT_EQ(after.Frames(), 1);
  EXPECT_EQ(attached->Frames(), 0) << "attached while the frame was carried";

  lan.Inject(frame);
  EXPECT_EQ(firstSeen, 1);
  EXPECT_EQ(secondSeen, 0);
  EXPECT_EQ(lastSeen, 2);
  EXPECT_EQ(detacher.Frames(), 2);
  EXPECT_EQ(after.Frames(), 2);
  EXPECT_EQ(attached->Frames(), 1);
}

}  // namespace
}  // namespace hostnet_test
