// The TFTP row of the loader table on the host platform's DHCP4 and MTFTP4 services, against scripted DHCP
// and TFTP servers on the segment: the progress display on the console's screen with a known and an unknown
// size, what the server announces (nothing, 0, not a number, too little, too much, an empty file), static
// IPv4 nodes of both lengths, the row's test and IPv6 nodes, the failures of each step (a DHCP4 service of
// the test's own for the answers a real one rarely gives), and failure injection at every allocation and
// every MTFTP4 call, with nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "BootLoad/Loaders.h"
#include "BootLoad/Tftp.h"
#include "Platform/Host/Net/Dhcp4.h"
#include "Platform/Host/Net/Mtftp4.h"
#include "Tests/BootLoad/LoaderFixture.h"
#include "Tests/HostNet/ScriptedDhcpServer.h"
#include "Tests/HostNet/ScriptedTftpServer.h"

namespace bootload_test {
namespace {

constexpr UINT32 ServerIp = 0x0A000001;  // 10.0.0.1
constexpr UINT32 LeaseIp = 0x0A000032;   // 10.0.0.50
constexpr UINT32 StaticIp = 0x0A000009;  // 10.0.0.9

void Put32(UINT8* at, UINT32 value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<UINT8>(value >> (24 - 8 * i));
}

// The body of an IPv4 node (after its 4-byte header): 15 bytes in the short form, 23 in the full one.
std::vector<UINT8> Ipv4Body(bool isStatic, UINT32 local, UINT32 mask, UINT32 gateway, bool shortForm) {
  std::vector<UINT8> body(shortForm ? 15 : 23, 0);
  Put32(&body[0], local);
  Put32(&body[4], ServerIp);
  body[12] = 17;  // UDP
  body[14] = isStatic ? 1 : 0;
  if (!shortForm) {
    Put32(&body[15], gateway);
    Put32(&body[19], mask);
  }
  return body;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class TftpTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    if (HasFatalFailure()) return;
    host::Network& network = host::Network::Of(Host());
    lan_ = &network.AddSegment();
    nic_ = &network.AddController(*lan_, {.Mac = *host::ParseMac("00:11:22:aa:bb:cc")});
    dhcp_ = std::make_unique<host::Dhcp4Service>(Host(), *nic_);
    ASSERT_EQ(dhcp_->Install(), EFI_SUCCESS);
    mtftp_ = std::make_unique<host::Mtftp4Service>(Host(), *nic_);
    ASSERT_EQ(mtftp_->Install(), EFI_SUCCESS);
    dhcpServer_ = std::make_unique<hostnet_test::ScriptedDhcpServer>(Host(), *lan_, *host::ParseMac("00:11:22:33:44:55"),
                                                                      ServerIp);
    dhcpServer_->Lease = LeaseIp;
    dhcpServer_->Mask = 0xFFFFFF00;
    dhcpServer_->Router = ServerIp;
    tftpServer_ = std::make_unique<hostnet_test::ScriptedTftpServer>(Host(), *lan_,
                                                                      *host::ParseMac("00:11:22:33:44:55"), ServerIp);
    tftpServer_->Files["boot/initrd.img"] = Pattern(100000, 3);
  }
  void TearDown() override {
    tftpServer_.reset();
    dhcpServer_.reset();
    mtftp_.reset();
    dhcp_.reset();
    LoaderTest::TearDown();
  }

  std::vector<UINT8> PathTo(std::u16string_view file, const std::vector<UINT8>& ipv4Body) {
    std::vector<UINT8> ipv4 =
        host::DevicePathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, ipv4Body.data(), ipv4Body.size()).Build();
    return Join(Join(nic_->DevicePath(), ipv4), FilePath(file));
  }
  std::vector<UINT8> DhcpPath(std::u16string_view file = u"boot/initrd.img") {
    return PathTo(file, Ipv4Body(false, 0, 0, 0, false));
  }
  std::vector<UINT8> StaticPath(std::u16string_view file = u"boot/initrd.img") {
    return PathTo(file, Ipv4Body(true, StaticIp, 0xFFFFFF00, 0, false));
  }

  // The last screen row that shows a count.
  std::string ProgressRow() {
    std::vector<std::string> screen = Host().Console().Screen();
    for (auto row = screen.rbegin(); row != screen.rend(); ++row) {
      if (row->find(" Kb") != std::string::npos) return *row;
    }
    return "";
  }

  // Nothing of a load stays: no pages beyond those given back, no children, no events, no pool (the
  // fixture checks).
  struct BEFORE {
    UINT64 Pages;
    size_t Events;
  };
  BEFORE Now() { return {CodePages(), Host().Events().LiveEvents()}; }
  void ExpectNothingLeft(const BEFORE& before) {
    EXPECT_EQ(CodePages(), before.Pages) << "pages left allocated";
    EXPECT_EQ(Host().Events().LiveEvents(), before.Events) << "events left open";
    EXPECT_EQ(dhcp_->Children(), 0u);
    EXPECT_EQ(mtftp_->Children(), 0u);
  }

  host::Segment* lan_ = nullptr;
  host::NetworkController* nic_ = nullptr;
  std::unique_ptr<host::Dhcp4Service> dhcp_;
  std::unique_ptr<host::Mtftp4Service> mtftp_;
  std::unique_ptr<hostnet_test::ScriptedDhcpServer> dhcpServer_;
  std::unique_ptr<hostnet_test::ScriptedTftpServer> tftpServer_;
};

TEST_F(TftpTest, AKnownSizeDrawsTheBarCellByCellToItsEnd) {
  BEFORE before = Now();
  LOADED loaded = Load(DhcpPath());
  ASSERT_EQ(loaded.Status, EFI_SUCCESS) << Host().Console().Output();
  EXPECT_EQ(loaded.Data, Pattern(100000, 3));
  ExpectNothingLeft(before);
  const std::string& output = Host().Console().Output();
  EXPECT_NE(output.find("Downloading the file <boot/initrd.img> from the TFTP server\r\n"), std::string::npos);
  // One cell per 2500 bytes: forty redraws, each erasing the 53 characters of bar and count; the first
  // draw, the empty bar and its count, is as long.
  EXPECT_EQ(Count(output, std::string(53, '\b')), 40u) << output;
  EXPECT_NE(output.find("[" + std::string(40, ' ') + "]       0 Kb" + std::string(53, '\b') + "[>" +
                        std::string(39, ' ') + "]       2 Kb"),
            std::string::npos)
      << output;
  EXPECT_EQ(ProgressRow(), "[" + std::string(39, '=') + ">]      97 Kb");
  // The size was asked for first; the read itself asks for nothing, and the address came by DHCP.
  ASSERT_EQ(tftpServer_->Requests().size(), 2u);
  EXPECT_EQ(tftpServer_->Requests()[0].Options.at("tsize"), "0");
  EXPECT_TRUE(tftpServer_->Requests()[1].Options.empty());
  EXPECT_EQ(dhcpServer_->Count(3), 1u);
}

TEST_F(TftpTest, WhatTheServerAnnouncesDecidesTheBufferAndTheDisplay) {
  struct CASE {
    const char* Name;
    bool Options;
    const char* Announced;  // nullptr: the true size
    size_t FileSize;
    EFI_STATUS Status;
    std::string Row;        // the last count on the screen
    bool Retried;           // "Downloading failed, file larger than expected."
  } cases[] = {
      {"no options: a bare count every 50 KiB", false, nullptr, 100000, EFI_SUCCESS, "     50 Kb", false},
      {"a size of 0 is no size", true, "0", 160000, EFI_SUCCESS, "    150 Kb", false},
      {"a size with letters is no size", true, "12ab", 100000, EFI_SUCCESS, "     50 Kb", false},
      {"a size of digits then a sign is no size", true, "100000-", 100000, EFI_SUCCESS, "     50 Kb", false},
      {"too little: again with 16 MiB", true, "1000", 3000, EFI_SUCCESS, "[" + std::string(39, '=') + ">]       1 Kb",
       true},
      {"above 16 MiB: refused at once", true, "16777217", 100, EFI_BUFFER_TOO_SMALL, "", false},
      {"no options and above 16 MiB: the one attempt fails", false, nullptr, 16777217, EFI_BUFFER_TOO_SMALL, "",
       true},
      {"an empty file loads nothing", true, nullptr, 0, EFI_INVALID_PARAMETER, "", false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    (void)Host().Console().TakeOutput();
    tftpServer_->Options = c.Options;
    tftpServer_->AnnouncedSize = c.Announced ? std::optional<std::string>(c.Announced) : std::nullopt;
    tftpServer_->Files["file"] = Pattern(c.FileSize, 9);
    BEFORE before = Now();
    LOADED loaded = Load(StaticPath(u"file"));
    ASSERT_EQ(loaded.Status, c.Status) << Host().Console().Output();
    ExpectNothingLeft(before);
    const std::string& output = Host().Console().Output();
    EXPECT_EQ(output.find("Downloading failed, file larger than expected.") != std::string::npos, c.Retried);
    if (EFI_ERROR(c.Status)) {
      EXPECT_EQ(loaded.Address, 0u);
      EXPECT_NE(output.find("Failed to download the file - Error="), std::string::npos) << output;
      continue;
    }
    EXPECT_EQ(loaded.Data, Pattern(c.FileSize, 9));
    EXPECT_EQ(ProgressRow(), c.Row) << output;
  }
}

TEST_F(TftpTest, StaticNodesOfEitherLengthNeedNoDhcp) {
  // The short node ends before gateway and mask: the file-path node after it must not be read as them
  // (its bytes would name a gateway off the subnet, which the service refuses).
  for (bool shortForm : {false, true}) {
    SCOPED_TRACE(shortForm ? "19-byte node" : "27-byte node");
    BEFORE before = Now();
    LOADED loaded = Load(PathTo(u"boot/initrd.img", Ipv4Body(true, StaticIp, 0xFFFFFF00, 0, shortForm)));
    ASSERT_EQ(loaded.Status, EFI_SUCCESS) << Host().Console().Output();
    EXPECT_EQ(loaded.Data, Pattern(100000, 3));
    ExpectNothingLeft(before);
  }
  EXPECT_TRUE(dhcpServer_->Seen().empty());
}

TEST_F(TftpTest, EachFailingStepEndsTheLoadWithItsMessageAndLeavesNothing) {
  struct CASE {
    const char* Name;
    std::function<void()> Arrange;
    bool Dhcp;
    const char* File;
    EFI_STATUS Status;
    const char* Message;
  } cases[] = {
      {"no such file", [] {}, true, "absent", EFI_TFTP_ERROR, "Failed to download the file - Error="},
      {"the TFTP server is silent", [this] { tftpServer_->SilentAfter = 0; }, false, "boot/initrd.img", EFI_TIMEOUT,
       "Failed to download the file - Error="},
      {"the server stops answering mid-file", [this] { tftpServer_->SilentAfter = tftpServer_->PacketsSent() + 40; },
       false, "boot/initrd.img", EFI_TIMEOUT, "Failed to download the file - Error="},
      {"no DHCP answer", [this] { dhcpServer_->Script = hostnet_test::DHCP_SCRIPT::Silent; }, true,
       "boot/initrd.img", EFI_TIMEOUT, "DHCP configuration failed\r\n"},
      {"no DHCP4 service", [this] { ASSERT_EQ(dhcp_->Uninstall(), EFI_SUCCESS); }, true, "boot/initrd.img",
       EFI_UNSUPPORTED, "Unable to open DHCP4 protocol\r\n"},
      {"the MTFTP4 service refuses a child", [this] { mtftp_->FailCall(1); }, false, "boot/initrd.img",
       EFI_OUT_OF_RESOURCES, "Unable to open MTFTP4 protocol\r\n"},
      {"the MTFTP4 service refuses the configuration", [this] { mtftp_->FailCall(2, EFI_DEVICE_ERROR); }, false,
       "boot/initrd.img", EFI_DEVICE_ERROR, "Error while configuring the MTFTP4 protocol\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    (void)Host().Console().TakeOutput();
    c.Arrange();
    BEFORE before = Now();
    std::u16string file(c.File, c.File + std::char_traits<char>::length(c.File));
    LOADED loaded = Load(c.Dhcp ? DhcpPath(file) : StaticPath(file), AllocateAnyPages, 0x1234000);
    EXPECT_EQ(loaded.Status, c.Status) << Host().Console().Output();
    EXPECT_EQ(loaded.Address, 0u);
    EXPECT_NE(Host().Console().Output().find(c.Message), std::string::npos) << Host().Console().Output();
    ExpectNothingLeft(before);
    tftpServer_->SilentAfter = ~0ull;
    mtftp_->FailCall(0);
  }
  // No pages for the buffer: the first page allocation of the load is the buffer's.
  (void)Host().Console().TakeOutput();
  BEFORE before = Now();
  LOADED loaded;
  EXPECT_TRUE(FailAllocationDuring(1, [&] { loaded = Load(StaticPath()); }, host::RESOURCE_PAGES));
  EXPECT_EQ(loaded.Status, EFI_OUT_OF_RESOURCES);
  const std::string& output = Host().Console().Output();
  EXPECT_NE(output.find("Failed to allocate space for image\r\nFailed to download the file - Error="),
            std::string::npos)
      << output;
  ExpectNothingLeft(before);
}

// A DHCP4 service of the test's own, whose child answers Configure, Start and GetModeData as the case says
// and counts its stops: what the load does with each answer.
struct FAKE_DHCP4 {
  EFI_STATUS ConfigureStatus = EFI_SUCCESS;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  EFI_STATUS ModeStatus = EFI_SUCCESS;
  EFI_DHCP4_STATE State = Dhcp4Bound;
  bool NoProtocol = false;  // children carry something else, so opening the protocol fails
  std::vector<UINT8> Requested;  // the configuration's one option, as given
  int Stops = 0;
  int Children = 0;
  EFI_DHCP4_PROTOCOL Protocol = {};
  EFI_SERVICE_BINDING_PROTOCOL Binding = {};
};
FAKE_DHCP4* gFakeDhcp4 = nullptr;
constexpr EFI_GUID NotDhcp4Guid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x09}};

const EFI_GUID* FakeChildGuid() { return gFakeDhcp4->NoProtocol ? &NotDhcp4Guid : &gEfiDhcp4ProtocolGuid; }

EFI_STATUS EFIAPI FakeDhcp4Configure(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_CONFIG_DATA* config) {
  if (config != nullptr && config->OptionCount == 1) {
    const auto* option = reinterpret_cast<const UINT8*>(config->OptionList[0]);
    gFakeDhcp4->Requested.assign(option, option + 2 + option[1]);
  }
  return gFakeDhcp4->ConfigureStatus;
}
EFI_STATUS EFIAPI FakeDhcp4Start(EFI_DHCP4_PROTOCOL*, EFI_EVENT) { return gFakeDhcp4->StartStatus; }
EFI_STATUS EFIAPI FakeDhcp4Stop(EFI_DHCP4_PROTOCOL*) {
  ++gFakeDhcp4->Stops;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeDhcp4GetModeData(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_MODE_DATA* mode) {
  *mode = {};
  mode->State = gFakeDhcp4->State;
  mode->ClientAddress = {{10, 0, 0, 50}};
  mode->SubnetMask = {{255, 255, 255, 0}};
  return gFakeDhcp4->ModeStatus;
}
EFI_STATUS EFIAPI FakeDhcp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE* child) {
  *child = nullptr;
  EFI_STATUS status = host::Platform::Current().BootServices()->InstallProtocolInterface(
      child, const_cast<EFI_GUID*>(FakeChildGuid()), EFI_NATIVE_INTERFACE, &gFakeDhcp4->Protocol);
  if (!EFI_ERROR(status)) ++gFakeDhcp4->Children;
  return status;
}
EFI_STATUS EFIAPI FakeDhcp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE child) {
  EFI_STATUS status = host::Platform::Current().BootServices()->UninstallProtocolInterface(
      child, const_cast<EFI_GUID*>(FakeChildGuid()), &gFakeDhcp4->Protocol);
  if (!EFI_ERROR(status)) --gFakeDhcp4->Children;
  return status;
}

TEST_F(TftpTest, TheDhcp4AnswersDecideTheLoadAndOnlyADhcpItStartedIsStopped) {
  ASSERT_EQ(dhcp_->Uninstall(), EFI_SUCCESS);
  struct CASE {
    const char* Name;
    EFI_STATUS Configure, Start, Mode;
    EFI_DHCP4_STATE State;
    EFI_STATUS Status;
    const char* Message;  // nullptr: none but the download's
    int Stops;
    bool NoProtocol = false;
  } cases[] = {
      {"a child without the protocol", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, Dhcp4Bound, EFI_UNSUPPORTED,
       "Unable to open DHCP4 protocol\r\n", 0, true},
      {"configured and started by another: used as it is", EFI_ACCESS_DENIED, EFI_ALREADY_STARTED, EFI_SUCCESS,
       Dhcp4Bound, EFI_SUCCESS, nullptr, 0},
      {"started by the load: stopped at its end", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, Dhcp4Bound, EFI_SUCCESS,
       nullptr, 1},
      {"Configure refused", EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS, Dhcp4Bound, EFI_DEVICE_ERROR,
       "Error while configuring the DHCP4 protocol\r\n", 0},
      {"Start refused", EFI_SUCCESS, EFI_NO_RESPONSE, EFI_SUCCESS, Dhcp4Bound, EFI_NO_RESPONSE,
       "DHCP configuration failed\r\n", 0},
      {"no mode data", EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR, Dhcp4Bound, EFI_DEVICE_ERROR, nullptr, 1},
      {"not bound after Start", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, Dhcp4Init, EFI_TIMEOUT,
       "DHCP configuration failed\r\n", 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    FAKE_DHCP4 fake;
    fake.ConfigureStatus = c.Configure;
    fake.StartStatus = c.Start;
    fake.ModeStatus = c.Mode;
    fake.State = c.State;
    fake.NoProtocol = c.NoProtocol;
    fake.Protocol.Configure = FakeDhcp4Configure;
    fake.Protocol.Start = FakeDhcp4Start;
    fake.Protocol.Stop = FakeDhcp4Stop;
    fake.Protocol.GetModeData = FakeDhcp4GetModeData;
    fake.Binding = {FakeDhcp4CreateChild, FakeDhcp4DestroyChild};
    gFakeDhcp4 = &fake;
    EFI_HANDLE controller = nic_->Handle();
    ASSERT_EQ(BootServices()->InstallProtocolInterface(&controller,
                                                       const_cast<EFI_GUID*>(&gEfiDhcp4ServiceBindingProtocolGuid),
                                                       EFI_NATIVE_INTERFACE, &fake.Binding),
              EFI_SUCCESS);
    (void)Host().Console().TakeOutput();
    BEFORE before = Now();
    LOADED loaded = Load(DhcpPath());
    EXPECT_EQ(loaded.Status, c.Status) << Host().Console().Output();
    if (!EFI_ERROR(c.Status)) EXPECT_EQ(loaded.Data, Pattern(100000, 3));
    if (!c.NoProtocol) EXPECT_EQ(fake.Requested, (std::vector<UINT8>{55, 2, 1, 3}));
    EXPECT_EQ(fake.Stops, c.Stops);
    EXPECT_EQ(fake.Children, 0);
    if (c.Message != nullptr) {
      EXPECT_NE(Host().Console().Output().find(c.Message), std::string::npos) << Host().Console().Output();
    }
    ExpectNothingLeft(before);
    ASSERT_EQ(BootServices()->UninstallProtocolInterface(
                  controller, const_cast<EFI_GUID*>(&gEfiDhcp4ServiceBindingProtocolGuid), &fake.Binding),
              EFI_SUCCESS);
    gFakeDhcp4 = nullptr;
  }
}

// The row takes an IPv4 or IPv6 node followed by a file path, on a controller with the MTFTP4 service; an
// IPv6 node is not downloaded and fails as any load does.
TEST_F(TftpTest, TheRowTakesANetworkNodeBeforeAFilePathAndRefusesIpv6) {
  auto node = [](UINT8 subType, const std::vector<UINT8>& body, size_t length) {
    return host::DevicePathBuilder().Node(MESSAGING_DEVICE_PATH, subType, body.data(), length).Build();
  };
  std::vector<UINT8> ipv4 = node(MSG_IPv4_DP, Ipv4Body(true, StaticIp, 0, 0, false), 23);
  std::vector<UINT8> ipv4Cut = node(MSG_IPv4_DP, Ipv4Body(true, StaticIp, 0, 0, true), 14);  // 18 bytes
  std::vector<UINT8> ipv6 = node(MSG_IPv6_DP, std::vector<UINT8>(56, 0), 56);
  std::vector<UINT8> file = FilePath(u"boot/initrd.img");
  struct CASE {
    const char* Name;
    std::vector<UINT8> Remaining;
    bool OnController;
    bool Supported;
  } cases[] = {
      {"IPv4, file path", Join(ipv4, file), true, true},
      {"IPv6, file path", Join(ipv6, file), true, true},
      {"IPv4 at the end", ipv4, true, false},
      {"IPv4, then no file path", Join(ipv4, ipv4), true, false},
      {"an IPv4 node too short for its fields", Join(ipv4Cut, file), true, false},
      {"a handle without the MTFTP4 service", Join(ipv4, file), false, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TftpLoaderIsSupported(nullptr, c.OnController ? nic_->Handle() : ImageHandle(),
                                    reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(c.Remaining.data())),
              c.Supported);
  }
  (void)Host().Console().TakeOutput();
  BEFORE before = Now();
  LOADED loaded = Load(Join(nic_->DevicePath(), Join(ipv6, file)), AllocateAnyPages, 0x1234000);
  EXPECT_EQ(loaded.Status, EFI_UNSUPPORTED);
  EXPECT_EQ(loaded.Address, 0u);
  EXPECT_NE(Host().Console().Output().find("Failed to download the file - Error="), std::string::npos);
  ExpectNothingLeft(before);
}

TEST_F(TftpTest, EveryAllocationAndEveryMtftp4CallRefusedLeavesNothingBehind) {
  tftpServer_->Files["small"] = Pattern(3000, 5);
  struct SWEEP {
    const char* Name;
    bool Dhcp;
    bool Calls;  // the MTFTP4 calls refused in turn, else every allocation
  } sweeps[] = {{"allocations, static", false, false}, {"allocations, DHCP", true, false}, {"MTFTP4 calls", false, true}};
  for (const SWEEP& sweep : sweeps) {
    SCOPED_TRACE(sweep.Name);
    for (UINT64 n = 1;; ++n) {
      SCOPED_TRACE(n);
      BEFORE before = Now();
      size_t poolBefore = Host().Memory().LivePool().size();
      LOADED loaded;
      std::vector<UINT8> path = sweep.Dhcp ? DhcpPath(u"small") : StaticPath(u"small");
      bool failed = false;
      if (sweep.Calls) {
        UINT64 refusalsBefore = mtftp_->Refusals();
        mtftp_->FailCall(n);
        loaded = Load(path);
        mtftp_->FailCall(0);
        failed = mtftp_->Refusals() != refusalsBefore;
      } else {
        failed = FailAllocationDuring(n, [&] { loaded = Load(path); }, host::RESOURCE_ANY);
      }
      ExpectNothingLeft(before);
      EXPECT_EQ(Host().Memory().LivePool().size(), poolBefore) << Host().Memory().LeakReport();
      if (!EFI_ERROR(loaded.Status)) EXPECT_EQ(loaded.Data, Pattern(3000, 5));
      if (!failed) {
        EXPECT_EQ(loaded.Status, EFI_SUCCESS);
        break;
      }
      ASSERT_LT(n, 200u) << "no end to the refusals";
    }
  }
}

// The display on its own, as the service calls it: packets too short for a data header count nothing,
// other packets are not data, and a count past the announced size stops at the bar's end.
TEST_F(TftpTest, TheProgressCallbackCountsOnlyTheDataOfDataPackets) {
  TFTP_PROGRESS progress = {};
  EFI_MTFTP4_TOKEN token = {};
  token.Context = &progress;
  UINT8 data[516] = {0, 3, 0, 1};
  UINT8 shortData[] = {0, 3, 0};
  UINT8 oack[] = {0, 6, 't', 0, '1', 0};
  struct CASE {
    UINT8* Packet;
    UINT16 Length;
    UINT64 Expected;
  } cases[] = {
      {shortData, 3, 0}, {shortData, 2, 0}, {oack, sizeof(oack), 0}, {data, 516, 512}, {data, 4, 512}, {data, 516, 1024},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(TftpProgressCallback(nullptr, &token, c.Length, reinterpret_cast<EFI_MTFTP4_PACKET*>(c.Packet)),
              EFI_SUCCESS);
    EXPECT_EQ(progress.DownloadedBytes, c.Expected);
  }
  EXPECT_EQ(TftpProgressCallback(nullptr, &token, 1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(TftpProgressCallback(nullptr, nullptr, 516, reinterpret_cast<EFI_MTFTP4_PACKET*>(data)), EFI_SUCCESS);
}

}  // namespace
}  // namespace bootload_test
