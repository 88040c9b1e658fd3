// Kernboot's TFTP row against real servers over a veth pair, through the host platform's DHCP4 and MTFTP4
// services on the AF_PACKET port: dnsmasq in the peer's namespace leases an address and serves an initrd and
// a device tree (made by dtc), loaded with a DHCP address and with a static IPv4 node, the bar drawn on the
// console; a small server of the test's own that knows no options gives the bare count; with a share of the
// UDP packets dropped by nftables the download still completes; a server that stops answering ends the load
// with an error, not a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BootLoad/Loader.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Net/Dhcp4.h"
#include "Platform/Host/Net/Mtftp4.h"
#include "Platform/Host/Net/Network.h"
#include "Tests/Peers/Dnsmasq.h"
#include "Tests/Peers/Namespaces.h"
#include "Tests/Support/SupportFixture.h"

namespace {

constexpr const char* OurMac = "02:00:00:00:7a:01";

// The files a test serves: random bytes, and a tree compiled by dtc.
void WriteBytes(const std::string& path, size_t size, unsigned seed) {
  std::vector<char> bytes(size);
  unsigned state = seed;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The server of the test's own: it knows no options (it answers a request with the file at once), retries
// each block five times a second apart, and falls silent for good after stopAfter DATA packets.
constexpr const char* ScriptedServer = R"(
import os, socket, sys, time
root, stop_after, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('10.79.0.1', 69))
open(ready, 'w').write('ready')
sent = 0
def transfer(client, data):
    global sent
    t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t.bind(('10.79.0.1', 0))
    block, tries = 1, 0
    while tries <= 5 and sent < stop_after:
        chunk = data[(block - 1) * 512:block * 512]
        t.sendto(b'\0\3' + (block & 0xffff).to_bytes(2, 'big') + chunk, client)
        sent += 1
        deadline, acked = time.time() + 1, False
        while time.time() < deadline:
            t.settimeout(max(0.01, deadline - time.time()))
            try:
                answer, who = t.recvfrom(2048)
            except socket.timeout:
                break
            if who != client:
                continue
            if answer[:2] == b'\0\5':
                return
            if answer[:2] == b'\0\4' and int.from_bytes(answer[2:4], 'big') == block & 0xffff:
                acked = True
                break
        if not acked:
            tries += 1
            continue
        tries = 0
        if len(chunk) < 512:
            return
        block += 1
while True:
    request, client = server.recvfrom(2048)
    if request[:2] != b'\0\1':
        continue
    name = request[2:].split(b'\0')[0].decode()
    try:
        data = open(os.path.join(root, os.path.basename(name)), 'rb').read()
    except OSError:
        server.sendto(b'\0\5\0\1not found\0', client)
        continue
    transfer(client, data)
)";

struct SCRIPTED_SERVER {
  pid_t Pid = -1;
  bool Start(const peers::VethPair& pair, const std::string& dir, const std::string& root, int stopAfter,
             std::string* error) {
    std::ofstream(dir + "/server.py") << ScriptedServer;
    std::string ready = dir + "/server.ready";
    std::string out = peers::Run("ip netns exec " + pair.PeerNamespace() + " /usr/bin/python3 " + dir + "/server.py " +
                                 root + " " + std::to_string(stopAfter) + " " + ready + " >" + dir +
                                 "/server.log 2>&1 & echo $!");
    Pid = static_cast<pid_t>(std::atoi(out.c_str()));
    for (int i = 0; i < 200 && Pid > 0; ++i) {
      if (!peers::ReadFile(ready).empty()) return true;
      usleep(20000);
    }
    *error = "the scripted TFTP server did not start: " + peers::ReadFile(dir + "/server.log");
    return false;
  }
  ~SCRIPTED_SERVER() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      for (int i = 0; i < 100 && kill(Pid, 0) == 0; ++i) usleep(20000);
    }
  }
};

class TftpPeerTest : public support_test::SupportTest {
 protected:
  host::PLATFORM_OPTIONS Options() const override {
    host::PLATFORM_OPTIONS options;
    options.RealTime = true;
    return options;
  }

  // The host side: our NIC on the veth's end, with the DHCP4 and MTFTP4 services.
  bool Attach(const peers::VethPair& pair, std::string* error) {
    host::Network& network = host::Network::Of(Host());
    host::Segment& lan = network.AddSegment();
    nic_ = &network.AddController(lan, {.Mac = *host::ParseMac(OurMac)});
    port_ = network.AttachPort(lan, pair.OurDevice(), pair.OurNamespace(), error);
    if (port_ == nullptr) return false;
    dhcp_ = std::make_unique<host::Dhcp4Service>(Host(), *nic_);
    mtftp_ = std::make_unique<host::Mtftp4Service>(Host(), *nic_);
    return dhcp_->Install() == EFI_SUCCESS && mtftp_->Install() == EFI_SUCCESS;
  }
  void TearDown() override {
    mtftp_.reset();
    dhcp_.reset();
    if (port_ != nullptr) host::Network::Of(Host()).DetachPort(port_);
    support_test::SupportTest::TearDown();
  }

  // nic / IPv4 (DHCP, or static 10.79.0.9/24) / file, the server at 10.79.0.1.
  std::vector<UINT8> PathTo(const std::u16string& file, bool isStatic) {
    UINT8 body[23] = {10, 79, 0, 9, 10, 79, 0, 1, 0, 0, 0, 0, 17, 0, 1, 0, 0, 0, 0, 255, 255, 255, 0};
    if (!isStatic) {
      std::fill(body, body + 4, 0);
      body[14] = 0;
      std::fill(body + 19, body + 23, 0);
    }
    return host::DevicePathBuilder()
        .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(nic_->DevicePath().data()))
        .Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, body, sizeof(body))
        .FilePath(file)
        .Build();
  }

  struct LOADED {
    EFI_STATUS Status;
    std::string Bytes;
    double Seconds;
  };
  LOADED Load(const std::vector<UINT8>& path) {
    LOADED loaded = {};
    EFI_PHYSICAL_ADDRESS address = 0;
    UINTN size = 0;
    auto start = std::chrono::steady_clock::now();
    loaded.Status = LoadFileByDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                         AllocateAnyPages, &address, &size);
    loaded.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!EFI_ERROR(loaded.Status)) {
      loaded.Bytes.assign(reinterpret_cast<const char*>(static_cast<UINTN>(address)), size);
      EXPECT_EQ(BootServices()->FreePages(address, LoaderPageCount(size)), EFI_SUCCESS);
    }
    return loaded;
  }

  // The last screen row that shows a count.
  std::string ProgressRow() {
    std::vector<std::string> screen = Host().Console().Screen();
    for (auto row = screen.rbegin(); row != screen.rend(); ++row) {
      if (row->find(" Kb") != std::string::npos) return *row;
    }
    return "";
  }

  host::NetworkController* nic_ = nullptr;
  host::PacketPort* port_ = nullptr;
  std::unique_ptr<host::Dhcp4Service> dhcp_;
  std::unique_ptr<host::Mtftp4Service> mtftp_;
};

std::string Bar(size_t size) {
  return "[" + std::string(39, '=') + ">] " + std::string(7 - std::to_string(size / 1024).size(), ' ') +
         std::to_string(size / 1024) + " Kb";
}

TEST_F(TftpPeerTest, DnsmasqServesAnInitrdAndATreeWithADhcpAddressAndAStaticOne) {
  peers::Scratch scratch("tftp");
  std::string root = scratch.Path + "/root";
  peers::Run("mkdir -p " + root);
  WriteBytes(root + "/initrd.img", 300000, 1);
  std::ofstream(scratch.Path + "/tree.dts") << "/dts-v1/;\n/ { model = \"tftp peer\"; compatible = \"linux,dummy-virt\";\n"
                                               "  chosen { bootargs = \"console=ttyAMA0\"; }; };\n";
  int status = 0;
  std::string dtc = peers::Run("dtc -I dts -O dtb -o " + root + "/tree.dtb " + scratch.Path + "/tree.dts", &status);
  ASSERT_EQ(status, 0) << dtc;
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.79.0.1/24", &error)) << error;
  peers::Dnsmasq dnsmasq;
  dnsmasq.TftpRoot = root;
  ASSERT_TRUE(dnsmasq.Start(pair, scratch.Path, &error)) << error;
  ASSERT_TRUE(Attach(pair, &error)) << error;

  LOADED initrd = Load(PathTo(u"initrd.img", false));
  ASSERT_EQ(initrd.Status, EFI_SUCCESS) << Host().Console().Output() << peers::ReadFile(dnsmasq.Log);
  EXPECT_EQ(initrd.Bytes, peers::ReadFile(root + "/initrd.img"));
  EXPECT_EQ(ProgressRow(), Bar(300000)) << Host().Console().Output();
  EXPECT_NE(peers::ReadFile(dnsmasq.Log).find("DHCPACK"), std::string::npos);

  (void)Host().Console().TakeOutput();
  std::string treeBytes = peers::ReadFile(root + "/tree.dtb");
  LOADED tree = Load(PathTo(u"tree.dtb", true));
  ASSERT_EQ(tree.Status, EFI_SUCCESS) << Host().Console().Output() << peers::ReadFile(dnsmasq.Log);
  EXPECT_EQ(tree.Bytes, treeBytes);
  EXPECT_EQ(ProgressRow(), Bar(treeBytes.size())) << Host().Console().Output();
  EXPECT_NE(peers::ReadFile(dnsmasq.Log).find("sent " + root + "/tree.dtb to 10.79.0.9"), std::string::npos)
      << peers::ReadFile(dnsmasq.Log);
  EXPECT_EQ(dhcp_->Children(), 0u);
  EXPECT_EQ(mtftp_->Children(), 0u);
}

TEST_F(TftpPeerTest, AServerWithoutOptionsGivesTheBareCountAndOneThatStopsEndsTheLoad) {
  peers::Scratch scratch("tftp-scripted");
  std::string root = scratch.Path + "/root";
  peers::Run("mkdir -p " + root);
  WriteBytes(root + "/initrd.img", 120000, 2);
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.79.0.1/24", &error)) << error;
  {
    // Knows no options: the size query gets the file at once and is told to stop; the count runs bare.
    SCRIPTED_SERVER server;
    ASSERT_TRUE(server.Start(pair, scratch.Path, root, 1000000, &error)) << error;
    ASSERT_TRUE(Attach(pair, &error)) << error;
    LOADED initrd = Load(PathTo(u"initrd.img", true));
    ASSERT_EQ(initrd.Status, EFI_SUCCESS) << Host().Console().Output();
    EXPECT_EQ(initrd.Bytes, peers::ReadFile(root + "/initrd.img"));
    EXPECT_EQ(ProgressRow(), "    100 Kb") << Host().Console().Output();
  }
  // Silent after its 60th packet: the size query's and 59 of the file's; the load ends with the time-out.
  (void)Host().Console().TakeOutput();
  SCRIPTED_SERVER stopping;
  ASSERT_TRUE(stopping.Start(pair, scratch.Path, root, 60, &error)) << error;
  LOADED cut = Load(PathTo(u"initrd.img", true));
  EXPECT_EQ(cut.Status, EFI_TIMEOUT) << Host().Console().Output();
  EXPECT_LT(cut.Seconds, 40.0);
  EXPECT_NE(Host().Console().Output().find("Failed to download the file - Error="), std::string::npos);
  EXPECT_EQ(mtftp_->Children(), 0u);
}

TEST_F(TftpPeerTest, ADownloadCompletesWhileNftablesDropsAShareOfThePackets) {
  peers::Scratch scratch("tftp-loss");
  std::string root = scratch.Path + "/root";
  peers::Run("mkdir -p " + root);
  WriteBytes(root + "/initrd.img", 40000, 3);
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.79.0.1/24", &error)) << error;
  // One UDP packet in 20, either way, is lost in the peer's namespace.
  int status = 0;
  std::string nft = pair.InPeer(
      "sh -c \"nft add table inet loss && "
      "nft add chain inet loss out '{ type filter hook output priority 0 ; }' && "
      "nft add chain inet loss in '{ type filter hook input priority 0 ; }' && "
      "nft add rule inet loss out meta l4proto udp numgen random mod 20 == 0 counter drop && "
      "nft add rule inet loss in meta l4proto udp numgen random mod 20 == 0 counter drop\"",
      &status);
  ASSERT_EQ(status, 0) << nft;
  peers::Dnsmasq dnsmasq;
  dnsmasq.TftpRoot = root;
  ASSERT_TRUE(dnsmasq.Start(pair, scratch.Path, &error)) << error;
  ASSERT_TRUE(Attach(pair, &error)) << error;

  LOADED initrd = Load(PathTo(u"initrd.img", true));
  ASSERT_EQ(initrd.Status, EFI_SUCCESS) << Host().Console().Output() << peers::ReadFile(dnsmasq.Log);
  EXPECT_EQ(initrd.Bytes, peers::ReadFile(root + "/initrd.img"));
  EXPECT_EQ(ProgressRow(), Bar(40000));
  // Something was lost on the way, one way or the other.
  std::string counters = pair.InPeer("nft list table inet loss");
  unsigned long dropped = 0;
  for (size_t at = counters.find("counter packets "); at != std::string::npos;
       at = counters.find("counter packets ", at + 1)) {
    dropped += std::strtoul(counters.c_str() + at + 16, nullptr, 10);
  }
  EXPECT_GT(dropped, 0u) << counters;
}

}  // namespace
