// The stored configuration on the host platform: the variable byte for byte (the 20-byte default, a static
// configuration with gateway and DNS items), a restart that brings the configuration back, and damaged,
// foreign or crafted variables that cost the interface nothing but their contents.
#include <unistd.h>

#include <cstdio>

#include "Net/Checksum.h"
#include "Tests/Velinet/Config2Fixture.h"

namespace velinet_test {
namespace {

constexpr const CHAR16* NicVariable = u"001122AABBCC";

void Put16(std::vector<UINT8>& bytes, size_t at, UINT16 value) {
  bytes[at] = static_cast<UINT8>(value);
  bytes[at + 1] = static_cast<UINT8>(value >> 8);
}
void Put32(std::vector<UINT8>& bytes, size_t at, UINT32 value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<UINT8>(value >> (8 * i));
}

// A variable from records (type, value) laid out as the writer lays them out, with a valid checksum.
struct RECORD {
  UINT32 Type;
  std::vector<UINT8> Value;
};
std::vector<UINT8> BuildVariable(const std::vector<RECORD>& records) {
  size_t size = 4;
  for (const RECORD& record : records) size += 12 + record.Value.size();
  std::vector<UINT8> bytes(size, 0);
  Put16(bytes, 2, static_cast<UINT16>(records.size()));
  size_t position = size;
  for (size_t i = 0; i < records.size(); ++i) {
    position -= records[i].Value.size();
    std::copy(records[i].Value.begin(), records[i].Value.end(), bytes.begin() + position);
    Put16(bytes, 4 + 12 * i, static_cast<UINT16>(position));
    Put32(bytes, 4 + 12 * i + 4, static_cast<UINT32>(records[i].Value.size()));
    Put32(bytes, 4 + 12 * i + 8, records[i].Type);
  }
  return bytes;
}
void Seal(std::vector<UINT8>& bytes) {
  Put16(bytes, 0, 0);
  Put16(bytes, 0, static_cast<UINT16>(~BlockChecksum(bytes.data(), static_cast<UINT32>(bytes.size()))));
}
std::vector<UINT8> Sealed(std::vector<UINT8> bytes) {
  Seal(bytes);
  return bytes;
}
std::vector<UINT8> U32(UINT32 value) {
  std::vector<UINT8> bytes(4);
  Put32(bytes, 0, value);
  return bytes;
}

// The controller not connected yet, so that a test can put a variable in place first.
class ConfigStoreTest : public Config2Test {
 protected:
  void SetUp() override { VelinetTest::SetUp(); }
  void Start() {
    service_ = ConnectedService();
    ASSERT_NE(service_, nullptr);
  }
  void Restart() {
    ASSERT_EQ(Disconnect(service_), EFI_SUCCESS);
    Start();
  }
};

TEST_F(ConfigStoreTest, WithoutAVariableTheTwentyByteDefaultIsWritten) {
  Start();
  UINT32 attributes = 0;
  std::vector<UINT8> expected = Sealed({0, 0, 1, 0, 16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(Variable(&attributes), expected);
  EXPECT_EQ(attributes, 3u);
  EXPECT_EQ(BlockChecksum(expected.data(), 20), 0xFFFF);
}

TEST_F(ConfigStoreTest, AStaticConfigurationIsStoredByteForByteAndComesBackAfterARestart) {
  Start();
  MakeStatic("192.168.1.10", "255.255.255.0");
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({"192.168.1.1"})), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Addresses({"8.8.8.8", "1.1.1.1"})), EFI_SUCCESS);
  std::vector<UINT8> expected(76, 0);
  Put16(expected, 2, 4);
  // Records in type order; values from the end backwards: policy, manual address, gateway, DNS.
  const UINT32 offsets[] = {72, 64, 60, 52}, sizes[] = {4, 8, 4, 8};
  for (int i = 0; i < 4; ++i) {
    Put16(expected, 4 + 12 * i, static_cast<UINT16>(offsets[i]));
    Put32(expected, 8 + 12 * i, sizes[i]);
    Put32(expected, 12 + 12 * i, static_cast<UINT32>(i + 1));
  }
  std::vector<UINT8> values = Addresses({"8.8.8.8", "1.1.1.1", "192.168.1.1", "192.168.1.10", "255.255.255.0"});
  std::copy(values.begin(), values.end(), expected.begin() + 52);
  Seal(expected);
  EXPECT_EQ(Variable(), expected);

  // The driver unloaded and started again (as after a reset): the same configuration is in force.
  UnloadVelinet();
  StartVelinet();
  Start();
  EXPECT_EQ(LinkAddress(), "192.168.1.10/255.255.255.0");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"192.168.1.0/255.255.255.0>0.0.0.0", "0.0.0.0/0.0.0.0>192.168.1.1"}));
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), Addresses({"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(ReadUnaligned32(Get(Ip4Config2DataTypePolicy).data()), Ip4Config2PolicyStatic);
  EXPECT_EQ(Variable(), expected);
  EXPECT_EQ(Service()->ServiceState, SERVICE_CONFIGURED);
}

// A variable that is not a sound one of ours is deleted and the defaults take its place; the interface keeps
// its service.
TEST_F(ConfigStoreTest, DamagedForeignAndCraftedVariablesAreReplacedByTheDefaults) {
  std::vector<UINT8> good = Sealed(BuildVariable({{1, U32(0)}, {2, Manual({{"10.0.0.5", "255.0.0.0"}})}}));
  std::vector<UINT8> flipped = good;
  flipped[17] ^= 0x04;
  std::vector<UINT8> manyRecords = good;
  Put16(manyRecords, 2, 400);
  std::vector<UINT8> offsetOutside = good;
  Put16(offsetOutside, 4, 200);
  std::vector<UINT8> sizeOutside = good;
  Put32(sizeOutside, 8, 0xFFFFFFF0u);
  std::vector<UINT8> intoRecords = good;
  Put16(intoRecords, 4 + 12, 6);
  struct CASE {
    const char* What;
    std::vector<UINT8> Bytes;
    UINT32 Attributes;
  } cases[] = {
      {"one bit flipped", flipped, 3},
      {"record count past the end", Sealed(manyRecords), 3},
      {"value offset outside", Sealed(offsetOutside), 3},
      {"value size outside", Sealed(sizeOutside), 3},
      {"value inside the record table", Sealed(intoRecords), 3},
      {"runtime access", good, 7},
      {"volatile", good, 2},
      {"too short", {0xff, 0xff, 0}, 3},
  };
  std::vector<UINT8> defaults = Sealed({0, 0, 1, 0, 16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  for (const CASE& c : cases) {
    ASSERT_EQ(PutVariable(NicVariable, c.Bytes, c.Attributes), EFI_SUCCESS) << c.What;
    Start();
    UINT32 attributes = 0;
    EXPECT_EQ(VariableOf(NicVariable, &attributes), defaults) << c.What;
    EXPECT_EQ(attributes, 3u) << c.What;
    EXPECT_EQ(LinkAddress(), "none") << c.What;
    EXPECT_NE(Host().Protocols().Interface(Nic().Handle(), gEfiIp4Config2ProtocolGuid), nullptr) << c.What;
    ASSERT_EQ(Disconnect(Service()), EFI_SUCCESS);
    ASSERT_EQ(RuntimeServices()->SetVariable(const_cast<CHAR16*>(NicVariable),
                                             const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid), 0, 0, nullptr),
              EFI_SUCCESS);
  }
  // A foreign variable made after the start is replaced at the next write.
  Start();
  ASSERT_EQ(RuntimeServices()->SetVariable(const_cast<CHAR16*>(NicVariable),
                                           const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid), 0, 0, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(PutVariable(NicVariable, {1, 2, 3}, 7), EFI_SUCCESS);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(VariableOf(NicVariable, &attributes).size(), 20u);
  EXPECT_EQ(attributes, 3u);
}

// Records that do not fit their item are skipped; the other records still load.
TEST_F(ConfigStoreTest, RecordsThatDoNotFitTheirItemAreSkipped) {
  struct CASE {
    const char* What;
    std::vector<RECORD> Records;
    const char* Link;
    EFI_STATUS Dns;
  } cases[] = {
      {"a 2-byte policy", {{1, {0, 0}}, {2, Manual({{"10.0.0.5", "255.0.0.0"}})}}, "none", EFI_NOT_FOUND},
      {"policy 7", {{1, U32(7)}, {4, Addresses({"8.8.8.8"})}}, "none", EFI_SUCCESS},
      {"an unknown type", {{9, U32(0)}, {1, U32(0)}, {2, Manual({{"10.0.0.5", "255.0.0.0"}})}}, "10.0.0.5/255.0.0.0",
       EFI_NOT_FOUND},
      {"a 6-byte manual address", {{1, U32(0)}, {2, {10, 0, 0, 5, 255, 0}}}, "none", EFI_NOT_FOUND},
      {"an unusable manual address", {{1, U32(0)}, {2, Manual({{"224.0.0.5", "255.0.0.0"}})}}, "none",
       EFI_NOT_FOUND},
      {"a class D DNS server", {{1, U32(0)}, {4, Addresses({"224.0.0.9"})}}, "none", EFI_NOT_FOUND},
      {"the interface information", {{0, std::vector<UINT8>(128, 0x41)}, {1, U32(0)}}, "none", EFI_NOT_FOUND},
      {"a manual address twice",
       {{1, U32(0)}, {2, Manual({{"10.0.0.5", "255.0.0.0"}})}, {2, Manual({{"10.0.0.6", "255.0.0.0"}})}},
       "10.0.0.6/255.0.0.0", EFI_NOT_FOUND},
  };
  for (const CASE& c : cases) {
    ASSERT_EQ(PutVariable(NicVariable, Sealed(BuildVariable(c.Records))), EFI_SUCCESS) << c.What;
    Start();
    EXPECT_EQ(LinkAddress(), c.Link) << c.What;
    EXPECT_EQ(GetStatus(Ip4Config2DataTypeDnsServer), c.Dns) << c.What;
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(Service()->Config2.IfInfo.Name)), u"eth0") << c.What;
    ASSERT_EQ(Disconnect(Service()), EFI_SUCCESS);
    (void)RuntimeServices()->SetVariable(const_cast<CHAR16*>(NicVariable),
                                         const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid), 0, 0, nullptr);
  }
}

// The records address their values with 16 bits: a configuration whose values would lie past 65535 is refused
// before anything is stored (the items' bounds keep SetData far from it).
TEST_F(ConfigStoreTest, AConfigurationBeyondSixteenBitOffsetsIsRefusedAndNothingIsStored) {
  Start();
  std::vector<UINT8> stored = Variable();
  CONFIG2_CONTEXT instance = {};
  UINT32 policy = Ip4Config2PolicyStatic;
  // The policy's value is stored first, at the end: its offset is 4 + 2 records + the manual address.
  std::vector<UINT8> big(65536 - 4 - 24, 8);
  for (CONFIG2_ITEM_SLOT& item : instance.DataItem) item.Status = EFI_NOT_FOUND;
  instance.DataItem[Ip4Config2DataTypePolicy] = {nullptr, nullptr, EFI_SUCCESS, ITEM_FIXED_SIZE, {}, &policy, 4};
  instance.DataItem[Ip4Config2DataTypeManualAddress] = {nullptr, nullptr, EFI_SUCCESS, 0, {}, big.data(), big.size()};
  // Refused before the variable is even built: nothing allocated, nothing written.
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(FailAllocationDuring(1, [&] { status = WriteStoredConfig(NicVariable, &instance); }));
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Variable(), stored);
  // One byte less and the first value stored starts at offset 65535: the writer builds it (the platform's
  // variable store then refuses a variable that large).
  big.resize(big.size() - 1);
  instance.DataItem[Ip4Config2DataTypeManualAddress].ValueSize = big.size();
  EXPECT_TRUE(FailAllocationDuring(1, [&] { (void)WriteStoredConfig(NicVariable, &instance); }));
}

// Under DHCP the stored address items are only reported: a DNS list from an earlier lease reads back, the
// manual address is not applied.
TEST_F(ConfigStoreTest, UnderDhcpStoredAddressItemsAreReportedButNotApplied) {
  ASSERT_EQ(PutVariable(NicVariable, Sealed(BuildVariable({{1, U32(1)},
                                                          {2, Manual({{"10.0.0.5", "255.0.0.0"}})},
                                                          {4, Addresses({"8.8.8.8"})}}))),
            EFI_SUCCESS);
  Start();
  EXPECT_EQ(LinkAddress(), "none");
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), Addresses({"8.8.8.8"}));
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress), Manual({{"10.0.0.5", "255.0.0.0"}}));
}

// Allocation and resource failures while the stored configuration is read and applied: the service either comes up
// without leaving anything behind or fails with nothing left behind.
TEST_F(ConfigStoreTest, EveryResourceFailureWhileLoadingIsClean) {
  ASSERT_EQ(PutVariable(NicVariable, Sealed(BuildVariable({{1, U32(0)},
                                                          {2, Manual({{"10.0.0.5", "255.0.0.0"}})},
                                                          {3, Addresses({"10.0.0.1"})},
                                                          {4, Addresses({"8.8.8.8"})}}))),
            EFI_SUCCESS);
  FOOTPRINT before = Footprint();
  SweepRefusals([&](REFUSAL& refusal) {
    bool injected = refusal.During([&] { (void)Connect(Nic()); });
    IPV4_SERVICE_CONTEXT* service = ServiceOn(Nic());
    if (!injected) {
      ASSERT_NE(service, nullptr);
      service_ = service;
      return;
    }
    if (service != nullptr) ASSERT_EQ(Disconnect(service), EFI_SUCCESS);
    EXPECT_EQ(Footprint(), before);
  }, host::RESOURCE_ANY, 300);
  EXPECT_EQ(LinkAddress(), "10.0.0.5/255.0.0.0");
}

// A platform of its own around body: the variables kept in file, one controller, Velinet started and
// connected; afterwards Velinet unloaded and nothing left.
template <typename BODY>
void OnPlatformWith(const std::string& file, BODY&& body) {
  host::PLATFORM_OPTIONS options;
  options.VariableFile = file;
  host::Platform platform(options);
  host::IMAGE_OPTIONS test;
  test.Name = "restart";
  host::StartHook::RunStart(platform.Images().Create(test), platform.SystemTable());
  host::Network& network = host::Network::Of(platform);
  host::Segment& lan = network.AddSegment();
  host::NetworkController& nic = network.AddController(lan, {.Mac = NicMac});
  host::IMAGE_OPTIONS driver;
  driver.Entry = VelinetEntry;
  driver.Name = "Velinet";
  driver.Driver = true;
  EFI_HANDLE image = platform.Images().Create(driver);
  ASSERT_EQ(platform.StartImage(image), EFI_SUCCESS);
  ASSERT_EQ(platform.BootServices()->ConnectController(nic.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  auto* config2 = static_cast<EFI_IP4_CONFIG2_PROTOCOL*>(
      platform.Protocols().Interface(nic.Handle(), gEfiIp4Config2ProtocolGuid));
  ASSERT_NE(config2, nullptr);
  body(config2, Config2FromProtocol(config2));
  EXPECT_EQ(platform.BootServices()->UnloadImage(image), EFI_SUCCESS);
  HiiServicesForget();
  NetLibraryStop();
  SupportLibraryStop();
  host::StartHook::RunStop();
  EXPECT_EQ(platform.Memory().LeakReport(), "");
  EXPECT_EQ(platform.ViolationReport(), "");
}

// The host platform made again over the same variables file: the configuration set on the first is in force
// on the second.
TEST(ConfigStoreFileTest, ARestartOfThePlatformWithTheSameVariablesFileBringsTheConfigurationBack) {
  const std::string file = "/tmp/velinet-config-store-" + std::to_string(getpid()) + ".vars";
  std::remove(file.c_str());
  std::vector<UINT8> stored;
  OnPlatformWith(file, [&](EFI_IP4_CONFIG2_PROTOCOL* c, CONFIG2_CONTEXT*) {
    EFI_IP4_CONFIG2_POLICY policy = Ip4Config2PolicyStatic;
    ASSERT_EQ(c->SetData(c, Ip4Config2DataTypePolicy, 4, &policy), EFI_SUCCESS);
    std::vector<UINT8> manual = Manual({{"172.20.0.7", "255.255.0.0"}});
    ASSERT_EQ(c->SetData(c, Ip4Config2DataTypeManualAddress, manual.size(), manual.data()), EFI_SUCCESS);
    std::vector<UINT8> gateway = Addresses({"172.20.0.1"}), dns = Addresses({"172.20.0.53"});
    ASSERT_EQ(c->SetData(c, Ip4Config2DataTypeGateway, gateway.size(), gateway.data()), EFI_SUCCESS);
    ASSERT_EQ(c->SetData(c, Ip4Config2DataTypeDnsServer, dns.size(), dns.data()), EFI_SUCCESS);
  });
  OnPlatformWith(file, [&](EFI_IP4_CONFIG2_PROTOCOL* c, CONFIG2_CONTEXT* instance) {
    IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
    ASSERT_NE(service->PrimaryLink, nullptr);
    EXPECT_EQ(Text(service->PrimaryLink->StationIp), "172.20.0.7");
    EXPECT_EQ(Text(service->PrimaryLink->StationMask), "255.255.0.0");
    ROUTE_ENTRY* route = RouteFindEntry(service->PrimaryRouteTable, Ip("8.8.8.8"));
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(Text(route->Gateway), "172.20.0.1");
    RouteEntryRelease(route);
    UINT8 dns[4] = {};
    UINTN size = sizeof(dns);
    ASSERT_EQ(c->GetData(c, Ip4Config2DataTypeDnsServer, &size, dns), EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(dns, dns + 4), Addresses({"172.20.0.53"}));
  });
  std::remove(file.c_str());
}

}  // namespace
}  // namespace velinet_test
