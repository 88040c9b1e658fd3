// Our platform image's device-path-from-text (for U-Boot) against Kernboot's device-path-to-text: the
// firmware's own paths survive bytes -> text -> bytes unchanged, typed texts survive text -> bytes -> text,
// and a known form with a malformed argument gives no path.
//
// The conversion's source is compiled into this test (not linked as the platform image's library), so it
// can meet Kernboot's text routines in one executable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DevicePathText/DevicePathText.h"
#include "Platform/Host/Text.h"
#include "Platform/Qemu/Services/DevicePathFromText.h"
#include "Support/Memory.h"
#include "Tests/BootLoad/LoaderFixture.h"

// Checks two conversions against each other: text to path bytes, and path bytes to text. The
// fixture wraps both as helpers that return plain vectors and strings and free the pool block they
// were given, so the tests compare values. One test starts from bytes and one from text, a third
// compares with nodes built apart from the parser, and the last expects refusals. The global below
// is filled by SetUp before the protocol is fetched, and cleared by TearDown.
EFI_BOOT_SERVICES* gQemuBootServices = nullptr;

namespace bootload_test {
namespace {

class FromTextTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    // Has to follow the base SetUp, which creates the platform these boot services belong to.
    gQemuBootServices = BootServices();
    fromText_ = DevicePathFromTextProtocol();
  }
  void TearDown() override {
    // Cleared before the base class takes the platform down, so the global does not outlive the
    // services it points to.
    gQemuBootServices = nullptr;
    LoaderTest::TearDown();
  }

  // An empty vector stands for "no path". It cannot be mistaken for a result, since even the
  // shortest path has an end node.
  std::vector<UINT8> FromText(const std::u16string& text) {
    EFI_DEVICE_PATH_PROTOCOL* path = fromText_->ConvertTextToDevicePath(text.c_str());
    if (path == nullptr) return {};
    const auto* bytes = reinterpret_cast<const UINT8*>(path);
    // The size counts the end node, and the copy is made before the pool block is freed.
    std::vector<UINT8> result(bytes, bytes + host::DevicePathSize(path));
    PoolFree(path);
    return result;
  }
  std::u16string ToText(const std::vector<UINT8>& path) {
    CHAR16* text = DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), false, false);
    // A path without a text gives a readable string, so a comparison fails with a message instead
    // of reading through null.
    if (text == nullptr) return u"(none)";
    std::u16string result(text);
    PoolFree(text);
    return result;
  }

  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* fromText_ = nullptr;
};

TEST_F(FromTextTest, FirmwarePathsSurviveTheirTextUnchanged) {
  // Disks with partitions of both kinds, as the storage makes them.
  std::vector<std::vector<UINT8>> paths;
  for (int kind = 0; kind < 2; ++kind) {
    // 64 KiB is 128 blocks of 512 bytes, which holds both layouts: the MBR partition ends at block
    // 93 (34 + 60 - 1), the GPT one at block 99.
    std::vector<UINT8> image(1 << 16);
    auto* mbr = reinterpret_cast<MASTER_BOOT_RECORD*>(image.data());
    mbr->Signature = MBR_SIGNATURE;
    UINT32 start = 34, size = 60, signature = 0xCAFE0042;
    // These MBR fields are byte arrays without the alignment of a UINT32, so the values are copied
    // in, not assigned.
    std::memcpy(mbr->UniqueMbrSignature, &signature, 4);
    std::memcpy(mbr->Partition[0].StartingLba, &start, 4);
    std::memcpy(mbr->Partition[0].SizeInLba, &size, 4);
    mbr->Partition[0].OsIndicator = 0x0C;
    if (kind == 1) {
      // The protective type replaces the one set above and marks a GPT disk. The header goes to
      // block 1 (byte 512) and names block 2 for its single entry, hence byte 1024 below.
      mbr->Partition[0].OsIndicator = PMBR_GPT_PARTITION;
      auto* header = reinterpret_cast<EFI_PARTITION_TABLE_HEADER*>(image.data() + 512);
      header->Signature = EFI_PTAB_HEADER_ID;
      header->PartitionEntryLBA = 2;
      header->NumberOfPartitionEntries = 1;
      header->SizeOfPartitionEntry = sizeof(EFI_PARTITION_ENTRY);
      EFI_PARTITION_ENTRY entry = {};
      entry.PartitionTypeGUID = OtherGuid;
      entry.UniquePartitionGUID = VolumeGuid;
      entry.StartingLBA = 40;
      // The last block is inclusive: 40 to 99 is 60 blocks, as long as the MBR partition.
      entry.EndingLBA = 99;
      std::memcpy(image.data() + 1024, &entry, sizeof(entry));
    }
    std::string file = folder_.string() + "/disk" + std::to_string(kind) + ".img";
    WriteFile(file, image);
    // Both disks stay in one storage, so the first vendor node differs by kind to keep their paths
    // apart.
    host::Disk& disk =
        storage_->AddDisk(file, Join(VendorPath(kind == 0 ? DiskGuid : VolumeGuid),
                                     host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, OtherGuid).Build()));
    ASSERT_EQ(disk.Partitions().size(), 1u);
    paths.push_back(Join(disk.Partitions()[0].DevicePath, FilePath(u"\\EFI\\Image")));
  }
  paths.push_back(MacPath(0x42));
  paths.push_back(MemoryMappedNode(0x40000000, 0x40100000));
  paths.push_back(FvFilePath(VolumeGuid));
  for (const std::vector<UINT8>& path : paths) {
    std::u16string text = ToText(path);
    SCOPED_TRACE(host::Utf8(text));
    EXPECT_EQ(FromText(text), path);
  }
}

TEST_F(FromTextTest, TypedTextsConvertAndPrintTheSame) {
  const char16_t* texts[] = {
      u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image",
      u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/dir/Image",
      u"VenHw(E61D73B9-A384-4ACC-AEAB-82E828F3628B)/VenHw(63293792-ADF5-9325-B99F-4E0E455C1B1E,00)/"
      u"HD(1,MBR,0x12345678,0x800,0x3F800)/\\Image",
      u"PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)/IPv4(192.168.1.2,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
      u"PciRoot(0x0)/Pci(0x2,0x1)/MAC(525400123456,0x1)/IPv4(10.0.0.1,TCP,Static,10.0.0.2,10.0.0.254,255.255.255.0)",
      u"MemoryMapped(0xB,0x40000000,0x40100000)",
      u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/HD(2,GPT,9E0B1D2C-3A4F-4B5E-8C7D-6E5F40312213,0x40,0x40)/"
      u"Offset(0x0,0x1000)",
      u"VenMsg(E7223039-5836-41E1-B542-D7EC736C5E59,0102AB)",
      u"Fv(E7223039-5836-41E1-B542-D7EC736C5E59)/FvFile(61AC1B6C-2F30-4BCE-A1B4-4D2B1F1D1E11)",
      u"PciRoot(0x1)/Pci(0x1F,0x7)/Ctrl(0x0)/Sata(0x0,0xFFFF,0x0)",
      u"PciRoot(0x0)/Pci(0x3,0x0)/USB(0x1,0x0)/Scsi(0x0,0x1)",
      u"PciRoot(0x0)/Pci(0x4,0x0)/MAC(525400123456,0x1)/Vlan(5)",
      u"VenHw(E61D73B9-A384-4ACC-AEAB-82E828F3628B)/Uart(DEFAULT,DEFAULT,D,D)",
      u"VenHw(E61D73B9-A384-4ACC-AEAB-82E828F3628B)/Uart(115200,8,N,1.5)",
      u"PciRoot(0x0)/Pci(0x5,0x0)/USB(0x2,0x0)/UsbMassStorage(0xFFFF,0xFFFF,0x6,0x50)/\\EFI\\Image",
      u"UsbClass(0x1234,0x5678,0x5,0x1,0x2)",
      u"UsbTestAndMeasurement(0x1,0x2,0x3)",
      u"PcieRoot(0x2)/Serial(0x1)",
  };
  for (const char16_t* text : texts) {
    SCOPED_TRACE(host::Utf8(text));
    std::vector<UINT8> path = FromText(text);
    // Stops here on a refusal, because an empty vector has no bytes for ToText to read.
    ASSERT_FALSE(path.empty());
    std::u16string printed = ToText(path);
    // The formatter prints hexadecimal digits in either case; compare without regard to it.
    std::u16string expected = text;
    for (auto* s : {&printed, &expected}) {
      // Raises a to z in both strings, so 0xb and 0xB agree.
      for (char16_t& c : *s) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
    }
    EXPECT_EQ(host::Utf8(printed), host::Utf8(expected));
  }
}

// A mistake shared by both directions would survive a round trip, so the parser is held here to
// nodes from the fixture's builders and to literal bytes.
TEST_F(FromTextTest, NodesAndFieldsMatchTheFirmwareLayouts) {
  // A leading slash, as U-Boot prints its paths, and the node conversion.
  EXPECT_EQ(FromText(u"/VenHw(11111111-2222-3333-4444-555555555501)/\\Image"),
            Join(VendorPath(VolumeGuid), FilePath(u"\\Image")));
  EFI_DEVICE_PATH_PROTOCOL* node = fromText_->ConvertTextToDeviceNode(u"MemoryMapped(0x3,0x1000,0x2000)");
  ASSERT_NE(node, nullptr);
  // The size walk needs an end node after the converted node. The expected bytes have one too: 24
  // bytes of node and 4 of end.
  std::vector<UINT8> nodeBytes(reinterpret_cast<UINT8*>(node),
                               reinterpret_cast<UINT8*>(node) + host::DevicePathSize(node));
  PoolFree(node);
  std::vector<UINT8> expected = MemoryMappedNode(0x1000, 0x2000);
  // Byte 4 follows the node header and is the low byte of the memory type. The builder writes
  // EfiBootServicesData (4), while the text asks for 3.
  expected[4] = 3;
  EXPECT_EQ(nodeBytes, expected);
  // The USB class form: absent fields are wildcards.
  std::vector<UINT8> usb = FromText(u"UsbClass(0x1234,,0x8)");
  // 11 bytes of node and 4 of end; checked first because the iterators below reach into the node.
  ASSERT_EQ(usb.size(), 15u);
  // After the header come the vendor 0x1234 with its low byte first, the absent product as FF FF,
  // the class 08, then the absent subclass and protocol as FF each.
  EXPECT_EQ(std::vector<UINT8>(usb.begin() + 4, usb.begin() + 11),
            (std::vector<UINT8>{0x34, 0x12, 0xFF, 0xFF, 0x08, 0xFF, 0xFF}));
}

// One bad argument must refuse the whole text. Some cases sit just past a limit: 0x123456789 needs
// 33 bits where the signature has 32, PCI device 0x20 is one above the highest, 256 does not fit
// an address byte, and the last MemoryMapped value is 2 to the 64th. A single digit of vendor data
// is half a byte. The last two texts hold no node at all.
TEST_F(FromTextTest, MalformedKnownFormsGiveNoPath) {
  const char16_t* texts[] = {
      u"HD(1,MBR)",
      u"HD(1,MBR,0x123456789,0x1,0x2)",
      u"HD(1,GPT,not-a-guid,0x1,0x2)",
      u"Pci(0x20,0x0)",
      u"Pci(0x1)",
      u"MAC(12345)",
      u"MAC(zz)",
      u"IPv4(1.2.3)",
      u"IPv4(1.2.3.256)",
      u"IPv4(1.2.3.4,UDP,Maybe,0.0.0.0)",
      u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E5)",
      u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,0)",
      u"MemoryMapped(0x1,0x2)",
      u"MemoryMapped(0x1,0x2,0x10000000000000000)",
      u"Offset(0x1)",
      u"Uart(115200,8,X,1)",
      u"UsbMassStorage(0x1,0x2,0x3,0x4,0x5)",
      u"",
      u"/",
  };
  for (const char16_t* text : texts) {
    SCOPED_TRACE(host::Utf8(text));
    EXPECT_TRUE(FromText(text).empty());
  }
  // Asked of the protocol directly, since FromText takes a string and cannot pass null.
  EXPECT_EQ(fromText_->ConvertTextToDevicePath(nullptr), nullptr);
  // The node conversion takes exactly one node; a second one after the slash refuses the text
  // instead of being dropped.
  EXPECT_EQ(fromText_->ConvertTextToDeviceNode(u"Pci(0x1,0x0)/Pci(0x2,0x0)"), nullptr);
}

}  // namespace
}  // namespace bootload_test
