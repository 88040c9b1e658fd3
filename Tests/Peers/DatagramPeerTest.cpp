// Velinet's datagram path against the Linux stack over a veth pair (real-time mode): Linux pings the station
// with payloads up to the largest datagram, fragmented both ways, and our fragments leave last first with
// the right offsets, MF bits and checksums while Linux's counters show it reassembled them; a broadcast ping
// is answered; scapy's crafted fragments (out of order, overlapping, duplicated) get one reply each and its
// malformed datagrams none, with reception going on and the reassembly memory returning after ageing; and
// IGMPv2 and v1 queries with router alert bring our reports, which another member's report suppresses.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "Net/Packet.h"
#include "Platform/Host/Net/Network.h"
#include "Support/Tpl.h"
#include "Tests/Peers/EventLoop.h"
#include "Tests/Peers/Namespaces.h"
#include "Tests/Velinet/OutputFixture.h"
#include "Velinet/Igmp.h"
#include "Velinet/Reassembly.h"
#include "Velinet/Tick.h"

extern char** environ;

namespace {

constexpr const char* OurMac = "02:00:00:00:77:01";
constexpr UINT32 OurIp = 0x0a4d0001;  // 10.77.0.1, host order
constexpr UINT32 Mask = 0xffffff00;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string TempPath(const std::string& name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velinet-datagram-" +
         std::to_string(getpid()) + "-" + name;
}

using velinet_test::WIRE_DATAGRAM;

// The IPv4 frames of a pcap capture.
std::vector<WIRE_DATAGRAM> ReadCapture(const std::string& path) {
  std::string file = ReadFile(path);
  std::vector<WIRE_DATAGRAM> frames;
  size_t at = 24;  // the global header
  while (at + 16 <= file.size()) {
    UINT32 length = 0;
    memcpy(&length, file.data() + at + 8, 4);
    at += 16;
    if (at + length > file.size()) break;
    const UINT8* bytes = reinterpret_cast<const UINT8*>(file.data()) + at;
    at += length;
    if (std::optional<WIRE_DATAGRAM> datagram = velinet_test::ParseWire(host::FRAME(bytes, bytes + length))) {
      frames.push_back(std::move(*datagram));
    }
  }
  return frames;
}

// The datagrams of a capture from one source, put back together by identification and protocol, with the
// frames of each in the order they were seen.
struct DATAGRAM_SEEN {
  std::vector<const WIRE_DATAGRAM*> Frames;
  std::vector<UINT8> Whole;  // empty unless every byte arrived
};

std::map<UINT32, DATAGRAM_SEEN> Datagrams(const std::vector<WIRE_DATAGRAM>& frames, UINT32 source, UINT8 protocol) {
  std::map<UINT32, DATAGRAM_SEEN> datagrams;
  for (const WIRE_DATAGRAM& frame : frames) {
    if (frame.Source == source && frame.Protocol == protocol) datagrams[frame.Identification].Frames.push_back(&frame);
  }
  for (auto& [id, seen] : datagrams) {
    std::map<UINT32, const WIRE_DATAGRAM*> byOffset;
    UINT32 end = 0;
    for (const WIRE_DATAGRAM* frame : seen.Frames) {
      byOffset[frame->Offset()] = frame;
      if (!frame->MoreFragments()) end = frame->Offset() + static_cast<UINT32>(frame->Payload.size());
    }
    std::vector<UINT8> whole;
    for (auto& [offset, frame] : byOffset) {
      if (offset != whole.size()) break;
      whole.insert(whole.end(), frame->Payload.begin(), frame->Payload.end());
    }
    if (end != 0 && whole.size() == end) seen.Whole = std::move(whole);
  }
  return datagrams;
}

class DatagramPeerTest : public peers::RealTimeVelinetTest {
 protected:
  void SetUp() override {
    peers::RealTimeVelinetTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(pair_.Make("10.77.0.2/24", &error)) << error;
    host::Network& network = host::Network::Of(Host());
    host::Segment& lan = network.AddSegment();
    nic_ = &network.AddController(lan, {.Mac = *host::ParseMac(OurMac)});
    ASSERT_NE(network.AttachPort(lan, pair_.OurDevice(), pair_.OurNamespace(), &error), nullptr) << error;
    StartVelinet();
    ASSERT_EQ(BootServices()->ConnectController(nic_->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(
        Host().Protocols().Interface(nic_->Handle(), gEfiIp4ServiceBindingProtocolGuid));
    ASSERT_NE(binding, nullptr) << "Velinet did not bind to the controller";
    service_ = RecordOf<IPV4_SERVICE_CONTEXT, &IPV4_SERVICE_CONTEXT::ServiceBindingProtocol>(binding);
    ASSERT_EQ(velinet_test::SetStationAddress(service_, OurIp, Mask), EFI_SUCCESS);
  }

  void TearDown() override {
    for (const std::string& file : files_) unlink(file.c_str());
    peers::RealTimeVelinetTest::TearDown();
  }


  // Runs a shell command in the peer's namespace while the event loop runs; its exit status (-1 when it had to
  // be killed) and its output.
  int InPeer(const std::string& command, std::string* output, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string log = TempPath(std::to_string(files_.size()) + ".log");
    files_.push_back(log);
    std::string shell = "ip netns exec " + pair_.PeerNamespace() + " sh -c '" + command + "' >" + log + " 2>&1";
    const char* argv[] = {"sh", "-c", shell.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      *output = "cannot start: " + command;
      return -1;
    }
    int status = 0;
    bool ended = RunUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    *output = ReadFile(log);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A Python script of the test, written out for scapy to run in the peer's namespace with our MAC.
  int Scapy(const std::string& script, std::string* output, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::string path = TempPath(std::to_string(files_.size()) + ".py");
    files_.push_back(path);
    std::ofstream(path) << script;
    return InPeer("/usr/bin/python3 " + path + " " + pair_.PeerDevice() + " " + OurMac, output, limit);
  }

  // The peer's IP counter of /proc/net/snmp by name.
  long SnmpCounter(const std::string& name) {
    std::string snmp = pair_.InPeer("cat /proc/net/snmp");
    std::istringstream lines(snmp);
    std::string names, values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
      if (names.rfind("Ip:", 0) != 0) continue;
      std::istringstream n(names), v(values);
      std::string key, value;
      while (n >> key && v >> value) {
        if (key == name) return std::stol(value);
      }
    }
    return -1;
  }

  // A child of protocol 17 on the default address that joins group (host order).
  void JoinGroup(UINT32 group) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(service_->ServiceBindingProtocol.CreateChild(&service_->ServiceBindingProtocol, &handle), EFI_SUCCESS);
    IPV4_CHILD* child = velinet_test::ChildRecord(handle);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(velinet_test::ConfigureChild(child, velinet_test::ChildConfig(17)), EFI_SUCCESS);
    TplRaise raised(TPL_CALLBACK);
    ASSERT_EQ(IgmpJoin(child, group), EFI_SUCCESS);
  }

  peers::VethPair pair_;
  host::NetworkController* nic_ = nullptr;
  IPV4_SERVICE_CONTEXT* service_ = nullptr;
  std::vector<std::string> files_;
};

TEST_F(DatagramPeerTest, LinuxPingsTheStationWithFragmentsBothWays) {
  std::string error;
  peers::Capture capture;
  ASSERT_TRUE(capture.Start(pair_.PeerNamespace(), pair_.PeerDevice(), "icmp", &error)) << error;
  long reassembledBefore = SnmpCounter("ReasmOKs");
  ASSERT_GE(reassembledBefore, 0);
  const int sizes[] = {56, 1472, 8000, 65507};
  for (int size : sizes) {
    SCOPED_TRACE("ping -s " + std::to_string(size));
    std::string output;
    int status = InPeer("ping -c 1 -W 10 -p a5c3 -s " + std::to_string(size) + " 10.77.0.1", &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("1 received"), std::string::npos) << output;
    EXPECT_EQ(output.find("wrong data"), std::string::npos) << output;
    EXPECT_EQ(output.find("DUP"), std::string::npos) << output;
  }
  // Linux put our fragmented replies (8000 and 65507 bytes) back together.
  EXPECT_GE(SnmpCounter("ReasmOKs") - reassembledBefore, 2);
  capture.Stop();

  // Linux's requests, and our replies: each reply carries the request's identifier, sequence and data.
  std::vector<WIRE_DATAGRAM> frames = ReadCapture(capture.File());
  std::map<UINT32, DATAGRAM_SEEN> requests = Datagrams(frames, 0x0a4d0002, 1);
  std::map<UINT32, DATAGRAM_SEEN> replies = Datagrams(frames, OurIp, 1);
  std::map<size_t, std::vector<UINT8>> requestBySize;
  for (auto& [id, request] : requests) {
    if (request.Whole.size() >= 8 && request.Whole[0] == 8) requestBySize[request.Whole.size()] = request.Whole;
  }
  size_t fragmentedBothWays = 0;
  for (int size : sizes) {
    SCOPED_TRACE("reply of " + std::to_string(size));
    const size_t message = static_cast<size_t>(size) + 8;
    ASSERT_EQ(requestBySize.count(message), 1u);
    const std::vector<UINT8>& request = requestBySize[message];
    const DATAGRAM_SEEN* reply = nullptr;
    for (auto& [id, seen] : replies) {
      if (seen.Whole.size() == message) reply = &seen;
    }
    ASSERT_NE(reply, nullptr) << "no whole reply of " << message << " bytes in the capture";
    EXPECT_EQ(reply->Whole[0], 0);  // echo reply
    EXPECT_TRUE(velinet_test::MessageChecksumRight(reply->Whole));
    EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), reply->Whole.begin() + 4))
        << "identifier, sequence or data differ";
    // Our fragments: last first, offsets falling to 0, MF on every one but the last of the datagram.
    UINT32 previous = 0x10000;
    for (size_t index = 0; index < reply->Frames.size(); ++index) {
      const WIRE_DATAGRAM* frame = reply->Frames[index];
      EXPECT_EQ(host::MacText(frame->SourceMac), OurMac);
      EXPECT_TRUE(frame->ChecksumRight) << "offset " << frame->Offset();
      EXPECT_LT(frame->Offset(), previous);
      EXPECT_EQ(frame->MoreFragments(), index != 0) << "offset " << frame->Offset();
      previous = frame->Offset();
    }
    EXPECT_EQ(reply->Frames.back()->Offset(), 0u);
    for (auto& [id, seen] : requests) {
      if (seen.Whole == request && seen.Frames.size() > 1 && reply->Frames.size() > 1) ++fragmentedBothWays;
    }
  }
  EXPECT_EQ(fragmentedBothWays, 2u);  // 8000 and 65507
}

TEST_F(DatagramPeerTest, ABroadcastPingOnTheSubnetIsAnswered) {
  std::string output;
  int status = InPeer("ping -b -c 1 -W 10 10.77.0.255", &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("1 received"), std::string::npos) << output;
  EXPECT_NE(output.find("from 10.77.0.1"), std::string::npos) << output;
}

// Each case sends its frames and counts the echo replies with its identifier, printing
// "<case> <replies> <data-matches>".
constexpr const char* CraftedScript = R"PY(
import sys, time, socket, struct
from scapy.all import Ether, IP, ICMP, Raw, AsyncSniffer, sendp, get_if_hwaddr, conf, checksum
conf.verb = 0
iface, ourmac = sys.argv[1], sys.argv[2]
peermac = get_if_hwaddr(iface)
OUR, PEER = "10.77.0.1", "10.77.0.2"

def eth():
    return Ether(src=peermac, dst=ourmac, type=0x0800)

def raw_ip(options, message, ident):
    # A header written byte by byte, so its option list stays as malformed as given.
    length = 20 + len(options)
    header = bytearray(struct.pack("!BBHHHBBH4s4s", 0x40 | length // 4, 0, length + len(message), ident, 0, 64, 1, 0,
                                   socket.inet_aton(PEER), socket.inet_aton(OUR)) + options)
    header[10:12] = struct.pack("!H", checksum(bytes(header)))
    return Raw(bytes(header) + message)

def echo(ident, size=600):
    data = bytes((i * 7 + ident) % 256 for i in range(size))
    return bytes(ICMP(type=8, id=ident, seq=1) / Raw(data)), data

def frag(ident, message, start, end, more):
    return IP(src=PEER, dst=OUR, id=ident, proto=1, flags="MF" if more else 0, frag=start // 8) / Raw(message[start:end])

def run(name, ident, frames, data, expect):
    # A case that expects a reply waits for it (5 s at most) and then a little longer for any duplicate;
    # one that expects none waits a second.
    got = []
    sniffer = AsyncSniffer(iface=iface, filter="icmp and src host " + OUR, store=False,
                           prn=lambda p: got.append(p) if ICMP in p and p[ICMP].type == 0 and p[ICMP].id == ident else None)
    sniffer.start()
    time.sleep(0.3)
    sendp([eth() / f for f in frames], iface=iface)
    deadline = time.time() + (5.0 if expect else 1.0)
    while time.time() < deadline and not (expect and got):
        time.sleep(0.05)
    if got:
        time.sleep(0.5)
    sniffer.stop()
    matches = sum(1 for p in got if bytes(p[ICMP].payload) == data)
    print(name, len(got), matches, flush=True)

m, d = echo(1)
run("in-order", 1, [frag(1, m, 0, 200, True), frag(1, m, 200, 400, True), frag(1, m, 400, len(m), False)], d, True)
m, d = echo(2)
run("out-of-order", 2, [frag(2, m, 400, len(m), False), frag(2, m, 0, 200, True), frag(2, m, 200, 400, True)], d, True)
m, d = echo(3)
run("overlapping", 3, [frag(3, m, 0, 208, True), frag(3, m, 104, 400, True), frag(3, m, 304, len(m), False),
                       frag(3, m, 200, 304, True)], d, True)
m, d = echo(4)
parts = [frag(4, m, 0, 200, True), frag(4, m, 200, 400, True), frag(4, m, 400, len(m), False)]
run("duplicated", 4, [parts[0], parts[0], parts[1], parts[2], parts[1], parts[2]], d, True)
m, d = echo(5, 56)
run("bad-checksum", 5, [IP(src=PEER, dst=OUR, proto=1, chksum=0x1234) / Raw(m)], d, False)
m, d = echo(6, 56)
bad = bytearray(bytes(IP(src=PEER, dst=OUR, proto=1) / Raw(m)))
bad[0] = 0x65
run("bad-version", 6, [Raw(bytes(bad))], d, False)
m, d = echo(7, 56)
run("bad-header-length", 7, [IP(src=PEER, dst=OUR, ihl=4, proto=1) / Raw(m)], d, False)
m, d = echo(8, 56)
run("bad-options", 8, [raw_ip(b"\x44\x01\x00\x00", m, 8)], d, False)
m, d = echo(9)
run("incomplete", 9, [frag(9, m, 0, 200, True), frag(9, m, 400, len(m), False)], d, False)
m, d = echo(10, 56)
run("after", 10, [IP(src=PEER, dst=OUR, proto=1) / Raw(m)], d, True)
)PY";

TEST_F(DatagramPeerTest, CraftedFragmentsGetOneReplyEachAndMalformedDatagramsNone) {
  std::string output;
  ASSERT_EQ(Scapy(CraftedScript, &output), 0) << output;
  const std::map<std::string, int> expected = {
      {"in-order", 1},    {"out-of-order", 1},      {"overlapping", 1}, {"duplicated", 1},
      {"bad-checksum", 0}, {"bad-version", 0},      {"bad-header-length", 0},
      {"bad-options", 0},  {"incomplete", 0},       {"after", 1},
  };
  std::istringstream lines(output);
  std::map<std::string, int> seen;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    int replies = 0, matches = 0;
    if (!(fields >> name >> replies >> matches) || expected.count(name) == 0) continue;  // scapy's own warnings
    seen[name] = replies;
    EXPECT_EQ(matches, replies) << name << ": a reply with other data";
  }
  EXPECT_EQ(seen, expected) << output;

  // The incomplete datagram is still held (and so are the duplicates that came after their datagram was
  // whole, which start datagrams of their own); ageing gives their memory back.
  EXPECT_GE(service_->ReassemblyTable.EntryCount, 1u);
  size_t poolHeld = support_test::PoolBlocksInUse(Host());
  {
    TplRaise raised(TPL_CALLBACK);
    for (INT64 second = 0; second < ReassemblyLifetime; ++second) AgeInbound(service_);
  }
  EXPECT_EQ(service_->ReassemblyTable.EntryCount, 0u);
  EXPECT_EQ(service_->ReassemblyTable.HeldBytes, 0u);
  EXPECT_LT(support_test::PoolBlocksInUse(Host()), poolHeld);
}

// Prints one line per IGMP report of ours seen in each phase: "<phase> <type> <group> <ttl> <options-hex>
// <seconds-after-the-query>".
constexpr const char* IgmpScript = R"PY(
import sys, time, socket, struct
from scapy.all import Ether, IP, Raw, IPOption_Router_Alert, AsyncSniffer, sendp, get_if_hwaddr, conf, checksum
conf.verb = 0
iface, ourmac = sys.argv[1], sys.argv[2]
peermac = get_if_hwaddr(iface)
OUR, PEER = "10.77.0.1", "10.77.0.2"

def igmp(kind, maxresp, group):
    body = struct.pack("!BBH4s", kind, maxresp, 0, socket.inet_aton(group))
    return struct.pack("!BBH4s", kind, maxresp, checksum(body), socket.inet_aton(group))

def mac_of(group):
    b = socket.inet_aton(group)
    return "01:00:5e:%02x:%02x:%02x" % (b[1] & 0x7f, b[2], b[3])

def send(kind, maxresp, group, dst, src=PEER):
    sendp(Ether(src=peermac, dst=mac_of(dst)) /
          IP(src=src, dst=dst, ttl=1, proto=2, options=[IPOption_Router_Alert()]) / Raw(igmp(kind, maxresp, group)),
          iface=iface)

def phase(name, steps, wait):
    sniffer = AsyncSniffer(iface=iface, filter="igmp and src host " + OUR, store=True)
    sniffer.start()
    time.sleep(0.3)
    start = time.time()
    for step in steps:
        step()
    time.sleep(wait)
    sniffer.stop()
    for p in sniffer.results:
        payload = bytes(p[IP].payload)
        options = b"".join(bytes(o) for o in p[IP].options).hex() or "-"
        print(name, payload[0], socket.inet_ntoa(payload[4:8]), p[IP].ttl, options, "%.2f" % (p.time - start),
              flush=True)

phase("query", [lambda: send(0x11, 20, "0.0.0.0", "224.0.0.1")], 3.5)
phase("suppressed", [lambda: send(0x11, 30, "0.0.0.0", "224.0.0.1"),
                     lambda: send(0x16, 0, "239.1.2.3", "239.1.2.3", src="10.77.0.3")], 4.5)
phase("v1", [lambda: send(0x11, 0, "0.0.0.0", "224.0.0.1"), lambda: send(0x11, 10, "0.0.0.0", "224.0.0.1")], 3.0)
)PY";

TEST_F(DatagramPeerTest, IgmpQueriesBringOurReportsAndAnotherMembersReportSuppressesThem) {
  JoinGroup(0xEF010203);  // 239.1.2.3
  std::string output;
  ASSERT_EQ(Scapy(IgmpScript, &output), 0) << output;
  struct REPORT {
    int Type;
    std::string Group;
    int Ttl;
    std::string Options;
    double After;
  };
  std::map<std::string, std::vector<REPORT>> phases;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string phase;
    REPORT report;
    if (fields >> phase >> report.Type >> report.Group >> report.Ttl >> report.Options >> report.After) {
      phases[phase].push_back(report);
    }
  }
  auto groups = [&](const std::string& name, int type, double within) {
    std::vector<std::string> reported;
    for (const REPORT& seen : phases[name]) {
      EXPECT_EQ(seen.Type, type) << name << " " << seen.Group;
      EXPECT_EQ(seen.Ttl, 1) << name << " " << seen.Group;
      EXPECT_EQ(seen.Options, "94040000") << name << " " << seen.Group;  // router alert
      EXPECT_LE(seen.After, within) << name << " " << seen.Group;
      reported.push_back(seen.Group);
    }
    std::sort(reported.begin(), reported.end());
    return reported;
  };
  // A general query with 2 s to answer: every group, 224.0.0.1 included, is reported within it (the bounds
  // below leave 0.75 s for a loaded machine to carry the frames).
  EXPECT_EQ(groups("query", 0x16, 2.75), (std::vector<std::string>{"224.0.0.1", "239.1.2.3"})) << output;
  // Another member reported 239.1.2.3 first: ours is suppressed.
  EXPECT_EQ(groups("suppressed", 0x16, 3.75), (std::vector<std::string>{"224.0.0.1"})) << output;
  // A version-1 querier: version-1 reports, and the fall-back lasts 400 s from its query.
  EXPECT_EQ(groups("v1", 0x12, 1.75), (std::vector<std::string>{"224.0.0.1", "239.1.2.3"})) << output;
  EXPECT_GT(service_->IgmpQuerierV1Timer, 390);
  EXPECT_LE(service_->IgmpQuerierV1Timer, 400);
}

}  // namespace
