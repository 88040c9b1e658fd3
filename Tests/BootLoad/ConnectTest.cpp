// Connecting along a path and short-form paths on the host platform: hard-drive short forms over MBR and GPT
// disks, USB class (with wildcards) and WWID short forms, a full path that cannot connect (never expanded),
// and the bounds of connecting along a path and connecting everything with dispatchers that keep going.
#include <gtest/gtest.h>

#include <cstring>

#include "BootLoad/Connect.h"
#include "BootLoad/Settings.h"
#include "Support/Memory.h"
#include "Tests/BootLoad/LoaderFixture.h"
#include "Uefi/DriverBinding.h"

namespace bootload_test {
namespace {

constexpr UINT32 BlockSize = 512;
// Goes into the disk image and into the short forms alike; the lookups succeed because both carry
// the same bytes.
constexpr UINT32 MbrSignature = 0x5eed1234;
constexpr EFI_GUID PartitionGuid = {0x9e0b1d2c, 0x3a4f, 0x4b5e, {0x8c, 0x7d, 0x6e, 0x5f, 0x40, 0x31, 0x22, 0x13}};
constexpr EFI_GUID LinuxDataGuid = {0x0fc63daf, 0x8483, 0x4772, {0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}};

// A 1 MiB disk whose second partition record (number 2) spans blocks 64 to 127.
std::vector<UINT8> MbrDisk() {
  // The vector starts zero-filled, so everything not set below, including the other partition
  // records, is empty. The image has 2048 blocks of 512 bytes.
  std::vector<UINT8> disk(1 << 20);
  auto* mbr = reinterpret_cast<MASTER_BOOT_RECORD*>(disk.data());
  std::memcpy(mbr->UniqueMbrSignature, &MbrSignature, 4);
  // Index 1 is partition number 2, as numbers start at 1. Leaving the first record empty shows
  // that the number follows the record's position and not a count of the partitions in use.
  mbr->Partition[1].OsIndicator = 0x83;
  UINT32 start = 64, size = 64;
  std::memcpy(mbr->Partition[1].StartingLba, &start, 4);
  std::memcpy(mbr->Partition[1].SizeInLba, &size, 4);
  mbr->Signature = MBR_SIGNATURE;
  return disk;
}

// A 1 MiB disk with a protective MBR and a GPT whose first entry spans blocks 64 to 127.
std::vector<UINT8> GptDisk() {
  std::vector<UINT8> disk(1 << 20);
  auto* mbr = reinterpret_cast<MASTER_BOOT_RECORD*>(disk.data());
  mbr->Partition[0].OsIndicator = PMBR_GPT_PARTITION;
  mbr->Signature = MBR_SIGNATURE;
  // The header belongs in block 1, at byte 512, directly behind the protective MBR.
  auto* header = reinterpret_cast<EFI_PARTITION_TABLE_HEADER*>(disk.data() + BlockSize);
  header->Signature = EFI_PTAB_HEADER_ID;
  header->Revision = 0x10000;
  header->HeaderSize = sizeof(EFI_PARTITION_TABLE_HEADER);
  header->MyLBA = 1;
  header->PartitionEntryLBA = 2;
  // Four entries of 128 bytes fill just block 2, well before the partition at block 64.
  header->NumberOfPartitionEntries = 4;
  header->SizeOfPartitionEntry = sizeof(EFI_PARTITION_ENTRY);
  EFI_PARTITION_ENTRY entry = {};
  entry.PartitionTypeGUID = LinuxDataGuid;
  entry.UniquePartitionGUID = PartitionGuid;
  entry.StartingLBA = 64;
  // The last block is inclusive: 127 - 64 + 1 = 64 blocks, the same size as in MbrDisk, so one
  // test can check both.
  entry.EndingLBA = 127;
  std::memcpy(disk.data() + 2 * BlockSize, &entry, sizeof(entry));
  return disk;
}

// Builds a path that begins at the hard-drive node, with no device in front of it. Start and size
// stay zero, which leaves the partition number, the signature and the two type fields to identify
// the partition.
std::vector<UINT8> HardDriveShortForm(UINT32 partition, const void* signature, UINTN signatureBytes,
                                      UINT8 signatureType) {
  HARDDRIVE_DEVICE_PATH node = {};
  node.PartitionNumber = partition;
  // An MBR signature fills 4 bytes of the field and the rest stays zero; a GUID fills all 16.
  std::memcpy(node.Signature, signature, signatureBytes);
  node.MBRType = signatureType == SIGNATURE_TYPE_MBR ? MBR_TYPE_PCAT : MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  node.SignatureType = signatureType;
  // Type and subtype are passed on their own, so the body starts behind the node's 4-byte header.
  return host::DevicePathBuilder()
      .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<UINT8*>(&node) + 4, sizeof(node) - 4)
      .FilePath(u"\\Image")
      .Build();
}

// The body is packed by hand: vendor in bytes 0-1, product in 2-3, then one byte each for class,
// subclass and protocol.
std::vector<UINT8> UsbClassNode(UINT16 vendor, UINT16 product, UINT8 deviceClass, UINT8 subClass, UINT8 protocol) {
  UINT8 body[7];
  std::memcpy(body, &vendor, 2);
  std::memcpy(body + 2, &product, 2);
  body[4] = deviceClass;
  body[5] = subClass;
  body[6] = protocol;
  return host::DevicePathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, body, sizeof(body)).Build();
}

// The serial number follows three 16-bit fields and has no terminator unless the caller includes
// one. "SN0042" gives a body of 6 + 12 = 18 bytes.
std::vector<UINT8> UsbWwidNode(UINT16 vendor, UINT16 product, std::u16string serial) {
  std::vector<UINT8> body(6 + serial.size() * 2);
  UINT16 interface = 0;
  std::memcpy(body.data(), &interface, 2);
  std::memcpy(body.data() + 2, &vendor, 2);
  std::memcpy(body.data() + 4, &product, 2);
  std::memcpy(body.data() + 6, serial.data(), serial.size() * 2);
  return host::DevicePathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, body.data(), body.size()).Build();
}

// The helpers attach a device whose volume holds a file named Image with a known pattern. The
// tests then load that file through a shortened path and compare bytes and status.
class ConnectTest : public LoaderTest {
 protected:
  // A disk image file with a file system on its partition (blocks 64 to 127), holding Image.
  host::Disk& DiskWithVolume(const std::vector<UINT8>& image) {
    std::string file = folder_.string() + "/disk.img";
    WriteFile(file, image);
    host::Disk& disk = storage_->AddDisk(file, VendorPath(DiskGuid));
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
    // that returns one. The test for an empty list below is therefore still needed.
    EXPECT_EQ(disk.Partitions().size(), 1u);
    std::string volume = Folder("partition");
    WriteFile(volume + "/Image", Pattern(7000, 11));
    // The file system goes on the partition's handle, not the disk's, so Image is reached only
    // through the partition's path.
    if (!disk.Partitions().empty()) storage_->AddFileSystem(volume, {}, disk.Partitions()[0].Handle);
    return disk;
  }
  // A USB device: VenHw(Other)/UsbClass(0x1234,0x5678,8,6,0x50)/UsbWwid(0x1234,0x5678,0,"SN0042") with a file
  // system holding Image.
  EFI_HANDLE UsbStick() {
    // The device path contains both a class and a WWID node, so either kind of short form can lead
    // to the same device.
    std::vector<UINT8> path = Join(Join(VendorPath(OtherGuid), UsbClassNode(0x1234, 0x5678, 8, 6, 0x50)),
                                   UsbWwidNode(0x1234, 0x5678, u"SN0042"));
    EFI_HANDLE handle = storage_->AddUsb(path);
    std::string volume = Folder("usb");
    WriteFile(volume + "/Image", Pattern(3000, 12));
    storage_->AddFileSystem(volume, {}, handle);
    return handle;
  }

  // LoadFileAndUpdatePath on a pool copy of path: the status, the bytes and the path it ended with.
  struct UPDATED {
    EFI_STATUS Status;
    std::vector<UINT8> Data;
    std::vector<UINT8> Path;
  };
  UPDATED LoadAndUpdate(const std::vector<UINT8>& path) {
    // The path must come from the pool because the call may replace it. The original pointer is
    // kept aside to tell afterwards whether that happened.
    auto* original = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocCopy(path.size(), path.data()));
    EFI_DEVICE_PATH_PROTOCOL* current = original;
    EFI_PHYSICAL_ADDRESS address = 0;
    UINTN size = 0;
    UPDATED result{LoadFileAndUpdatePath(&current, AllocateAnyPages, &address, &size), {}, {}};
    // The final path is copied before either pool block is freed, and on failure as well as on
    // success.
    const auto* bytes = reinterpret_cast<const UINT8*>(current);
    result.Path.assign(bytes, bytes + host::DevicePathSize(current));
    if (!EFI_ERROR(result.Status)) {
      const auto* data = reinterpret_cast<const UINT8*>(static_cast<UINTN>(address));
      result.Data.assign(data, data + size);
      // The pages belong to the caller only after a successful load, so they are released here
      // once the bytes are copied.
      BootServices()->FreePages(address, LoaderPageCount(size));
    }
    // A replaced path is a second allocation and is freed separately; if the pointer is unchanged,
    // freeing it here too would free the block twice.
    if (current != original) PoolFree(current);
    PoolFree(original);
    return result;
  }
};

TEST_F(ConnectTest, HardDriveShortFormExpandsToThePartitionsFullPath) {
  struct CASE {
    const char* Name;
    std::vector<UINT8> Disk;
    std::vector<UINT8> ShortForm;
  } cases[] = {
      {"MBR", MbrDisk(), HardDriveShortForm(2, &MbrSignature, 4, SIGNATURE_TYPE_MBR)},
      {"GPT", GptDisk(), HardDriveShortForm(1, &PartitionGuid, 16, SIGNATURE_TYPE_GUID)},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    // Gives each case a fresh platform, so the disk of the first is gone when the second runs. The
    // test framework has already called SetUp once and will call TearDown at the end, so the calls
    // stay paired.
    TearDown();
    SetUp();
    host::Disk& disk = DiskWithVolume(test.Disk);
    ASSERT_FALSE(disk.Partitions().empty());
    UPDATED loaded = LoadAndUpdate(test.ShortForm);
    EXPECT_EQ(loaded.Status, EFI_SUCCESS);
    EXPECT_EQ(loaded.Data, Pattern(7000, 11));
    // The short node is replaced by the full path of the partition, while the file path behind it
    // is kept.
    EXPECT_EQ(loaded.Path, Join(disk.Partitions()[0].DevicePath, FilePath(u"\\Image")));
    // The partition's own node carries where it lies and its signature.
    const HARDDRIVE_DEVICE_PATH& node = disk.Partitions()[0].Node;
    EXPECT_EQ(node.PartitionStart, 64u);
    EXPECT_EQ(node.PartitionSize, 64u);
    // LoadFileByDevicePath leaves the caller's path alone and frees the expanded one (the fixture's end
    // checks the pool).
    EXPECT_EQ(Load(test.ShortForm).Data, Pattern(7000, 11));
  }
}

// Starting from a short form that would match, each lookup goes wrong in one respect: the
// signature, the partition number (record 1 is empty), or the signature type, with which the
// helper also changes MBRType.
TEST_F(ConnectTest, HardDriveShortFormOfAnotherSignatureOrPartitionIsNotFound) {
  DiskWithVolume(MbrDisk());
  UINT32 otherSignature = MbrSignature + 1;
  EXPECT_EQ(Load(HardDriveShortForm(2, &otherSignature, 4, SIGNATURE_TYPE_MBR)).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Load(HardDriveShortForm(1, &MbrSignature, 4, SIGNATURE_TYPE_MBR)).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Load(HardDriveShortForm(2, &MbrSignature, 4, SIGNATURE_TYPE_GUID)).Status, EFI_NOT_FOUND);
}

// One device serves the whole table. A field of all ones matches any value, but the remaining
// fields must still agree: vendor 0x1235 fails although its product is a wildcard. Serial numbers
// must match in full, neither shorter nor longer, except for an optional terminator.
TEST_F(ConnectTest, UsbShortFormsMatchByClassWithWildcardsOrByWwid) {
  struct CASE {
    const char* Name;
    std::vector<UINT8> Node;
    EFI_STATUS Status;
  } cases[] = {
      {"any vendor and product of the class", UsbClassNode(0xFFFF, 0xFFFF, 8, 6, 0x50), EFI_SUCCESS},
      {"every field a wildcard", UsbClassNode(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF), EFI_SUCCESS},
      {"the exact device", UsbClassNode(0x1234, 0x5678, 8, 6, 0x50), EFI_SUCCESS},
      {"another protocol", UsbClassNode(0xFFFF, 0xFFFF, 8, 6, 0x62), EFI_NOT_FOUND},
      {"another vendor", UsbClassNode(0x1235, 0xFFFF, 8, 6, 0x50), EFI_NOT_FOUND},
      {"the WWID", UsbWwidNode(0x1234, 0x5678, u"SN0042"), EFI_SUCCESS},
      {"another serial number", UsbWwidNode(0x1234, 0x5678, u"SN0043"), EFI_NOT_FOUND},
      {"a serial number longer than the device's", UsbWwidNode(0x1234, 0x5678, u"SN00420"), EFI_NOT_FOUND},
      {"the beginning of the device's serial number", UsbWwidNode(0x1234, 0x5678, u"SN004"), EFI_NOT_FOUND},
      {"the serial number with its terminator", UsbWwidNode(0x1234, 0x5678, std::u16string(u"SN0042") + u'\0'),
       EFI_SUCCESS},
      {"another product", UsbWwidNode(0x1234, 0x5679, u"SN0042"), EFI_NOT_FOUND},
  };
  UsbStick();
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    LOADED loaded = Load(Join(test.Node, FilePath(u"\\Image")));
    EXPECT_EQ(loaded.Status, test.Status);
    if (test.Status == EFI_SUCCESS) EXPECT_EQ(loaded.Data, Pattern(3000, 12));
  }
}

// The dispatcher finds something three times and nothing the fourth time, which ends the loop: 4
// calls. A second pass of connecting everything would raise that count.
TEST_F(ConnectTest, ShortFormNotFoundConnectsEverythingOnceAndDispatchesUntilNothingIsLeft) {
  storage_->InstallDxeServices(3);
  // Follows the installation so that the library can pick up the new services.
  RestartLibrary();
  EXPECT_EQ(Load(HardDriveShortForm(1, &MbrSignature, 4, SIGNATURE_TYPE_MBR)).Status, EFI_NOT_FOUND);
  EXPECT_EQ(storage_->DispatchCalls(), 4u);
}

TEST_F(ConnectTest, WithoutDxeServicesNothingIsDispatched) {
  // The test means nothing if services are present, so it stops here in that case.
  ASSERT_EQ(gDS, nullptr);
  EXPECT_EQ(DxeDispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(Load(HardDriveShortForm(1, &MbrSignature, 4, SIGNATURE_TYPE_MBR)).Status, EFI_NOT_FOUND);
  EXPECT_EQ(ConnectEverything(), EFI_SUCCESS);
}

// A full partition path whose file system is missing does not connect; as it is no short form it is never
// expanded (to itself, again and again).
TEST_F(ConnectTest, FullPathThatCannotConnectIsNotExpanded) {
  std::string file = folder_.string() + "/disk.img";
  WriteFile(file, MbrDisk());
  host::Disk& disk = storage_->AddDisk(file, VendorPath(DiskGuid));
  // A million successful dispatches make an unbounded loop show up clearly against
  // MaximumConnectRounds.
  storage_->InstallDxeServices(1000000);
  RestartLibrary();
  // The disk has a partition but no file system was added to it. The status differs from the
  // EFI_NOT_FOUND of an unmatched short form.
  EXPECT_EQ(Load(Join(disk.Partitions()[0].DevicePath, FilePath(u"\\Image"))).Status, EFI_UNSUPPORTED);
  EXPECT_LE(storage_->DispatchCalls(), MaximumConnectRounds);
}

// A driver that starts on a controller every time it is asked, and so makes no progress.
struct ENDLESS_DRIVER {
  // Must stay the first member: the callbacks receive a pointer to it and cast that to the whole
  // structure.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_HANDLE Controller;
  UINTN Starts;
};

// Accepts a single controller, so Starts is not raised by other handles in the system.
EFI_STATUS EFIAPI EndlessSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL*) {
  return reinterpret_cast<ENDLESS_DRIVER*>(This)->Controller == Controller ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EndlessStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  // Reports success without opening anything on the controller, so the next round finds the driver
  // just as ready to start as before.
  ++reinterpret_cast<ENDLESS_DRIVER*>(This)->Starts;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI EndlessStop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_SUCCESS; }

TEST_F(ConnectTest, ConnectingAlongAPathAndConnectingEverythingAreBounded) {
  EFI_HANDLE controller = storage_->AddFirmwareVolume(VendorPath(OtherGuid), {});
  ENDLESS_DRIVER driver = {{EndlessSupported, EndlessStart, EndlessStop, 0x10, ImageHandle(), nullptr}, controller, 0};
  EFI_HANDLE driverHandle = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&driverHandle, &gEfiDriverBindingProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, &driver.Binding),
            EFI_SUCCESS);
  // The handle exists only after the installation above, so it cannot be part of the initializer.
  driver.Binding.DriverBindingHandle = driverHandle;
  // A dispatcher that always finds something: only the bounds end the walks.
  storage_->InstallDxeServices(~static_cast<UINTN>(0));
  RestartLibrary();

  std::vector<UINT8> bytes = Join(VendorPath(OtherGuid), FilePath(u"\\Image"));
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
  EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(ConnectAlongPath(&path, &handle, &remaining), EFI_SUCCESS);
  EXPECT_EQ(handle, controller);
  // The vendor node takes 20 bytes, 4 of header and 16 of GUID, so what remains starts at the file
  // path node.
  EXPECT_EQ(reinterpret_cast<UINT8*>(remaining), bytes.data() + 20);
  // One start per round: the count shows that the walk ended at its limit and not for lack of
  // work.
  EXPECT_EQ(driver.Starts, MaximumConnectRounds);

  // Connecting along the path may already have dispatched, so only the difference belongs to
  // ConnectEverything.
  UINTN dispatchesBefore = storage_->DispatchCalls();
  EXPECT_EQ(ConnectEverything(), EFI_SUCCESS);
  EXPECT_EQ(storage_->DispatchCalls() - dispatchesBefore, MaximumConnectEverythingRounds);
  // The driver structure lives on the stack; it has to leave the handle database before this
  // function returns, or a dangling pointer would stay behind.
  ASSERT_EQ(BootServices()->UninstallProtocolInterface(driverHandle, &gEfiDriverBindingProtocolGuid, &driver.Binding),
            EFI_SUCCESS);
}

// Covers a missing path argument, a path argument that points to null, and a missing place for the
// handle. The remaining path is passed as null throughout.
TEST_F(ConnectTest, ConnectAlongPathRefusesMissingArguments) {
  std::vector<UINT8> bytes = VendorPath(OtherGuid);
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
  EFI_DEVICE_PATH_PROTOCOL* nullPath = nullptr;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(ConnectAlongPath(nullptr, &handle, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConnectAlongPath(&nullPath, &handle, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConnectAlongPath(&path, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A vendor node names a device outright and is no short form, whereas a path that begins with a
  // hard-drive node is one.
  EXPECT_FALSE(HasShortFormNode(path));
  std::vector<UINT8> shortForm = HardDriveShortForm(1, &MbrSignature, 4, SIGNATURE_TYPE_MBR);
  EXPECT_TRUE(HasShortFormNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(shortForm.data())));
}

}  // namespace
}  // namespace bootload_test
