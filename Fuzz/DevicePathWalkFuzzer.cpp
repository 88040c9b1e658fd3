// Fuzzes the device-path walk of a load (connecting along the path, short-form expansion, the loader table
// and each row's reading of its nodes) over paths that pass the support library's validity check, on a
// platform with one device of each kind: a file system, a disk with an MBR partition holding a file
// system, a USB device (class and WWID nodes) with a file system, a firmware volume and a PXE base code. A load must end with a
// status, never read outside its nodes, and leave no pool block, page or open file behind; a successful
// one hands out the pages it promises.
//
// Input: byte 0 bit 0 chooses AllocateMaxAddress (else AllocateAnyPages), bits 1-7 (when not 0) fail that
// allocation of the load; the rest is the path, copied into a buffer of exactly its size. Memory-mapped
// nodes name raw memory, which the loader copies as it stands: inputs whose memory-mapped ranges lie
// outside the platform's window (or span more than 1 MiB) are skipped.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BootLoad/Loader.h"
#include "Fuzz/FuzzPlatform.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Storage/Storage.h"
#include "Support/DevicePath.h"
#include "Support/Unaligned.h"

namespace {

// The GUIDs the seeds use (Fuzz/corpus/DevicePathWalk).
constexpr EFI_GUID VolumeGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID OtherGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID DiskGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};
constexpr EFI_GUID KernelFile = {0xaaaa0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr UINT32 MbrSignature = 0x5eed1234;
constexpr UINT64 MaximumMappedRange = 1 << 20;

std::string gFolder;

void RemoveFolder() { std::filesystem::remove_all(gFolder); }

void WriteFile(const std::string& path, size_t size, UINT8 seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream stream(path, std::ios::binary);
  for (size_t index = 0; index < size; ++index) stream.put(static_cast<char>(seed + index));
}

std::vector<UINT8> Vendor(const EFI_GUID& guid) {
  return host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, guid).Build();
}

void MakeDevices(host::Platform& platform) {
  gFolder = (std::filesystem::temp_directory_path() / ("device-path-walk-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(gFolder);
  std::atexit(RemoveFolder);
  host::Storage& storage = host::Storage::Of(platform);
  WriteFile(gFolder + "/volume/Image", 5000, 1);
  WriteFile(gFolder + "/volume/dir/Image", 300, 2);
  WriteFile(gFolder + "/volume/empty", 0, 0);
  storage.AddFileSystem(gFolder + "/volume", Vendor(VolumeGuid), nullptr, {.MaximumReadBytes = 1000});

  std::vector<UINT8> image(256 * 512);
  auto* mbr = reinterpret_cast<MASTER_BOOT_RECORD*>(image.data());
  std::memcpy(mbr->UniqueMbrSignature, &MbrSignature, 4);
  mbr->Partition[0].OsIndicator = 0x83;
  UINT32 start = 64, size = 64;
  std::memcpy(mbr->Partition[0].StartingLba, &start, 4);
  std::memcpy(mbr->Partition[0].SizeInLba, &size, 4);
  mbr->Signature = MBR_SIGNATURE;
  {
    std::ofstream stream(gFolder + "/disk.img", std::ios::binary);
    stream.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  host::Disk& disk = storage.AddDisk(gFolder + "/disk.img", Vendor(DiskGuid));
  WriteFile(gFolder + "/partition/Image", 2000, 3);
  storage.AddFileSystem(gFolder + "/partition", {}, disk.Partitions().at(0).Handle);

  UINT8 usbClass[7] = {0x34, 0x12, 0x78, 0x56, 8, 6, 0x50};
  // Interface 0, vendor 0x1234, product 0x5678, serial number "SN1".
  UINT8 usbWwid[12] = {0, 0, 0x34, 0x12, 0x78, 0x56, 'S', 0, 'N', 0, '1', 0};
  std::vector<UINT8> usbPath = host::DevicePathBuilder()
                                   .Vendor(HARDWARE_DEVICE_PATH, OtherGuid)
                                   .Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, usbClass, sizeof(usbClass))
                                   .Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, usbWwid, sizeof(usbWwid))
                                   .Build();
  EFI_HANDLE usb = storage.AddUsb(usbPath);
  WriteFile(gFolder + "/usb/Image", 1000, 4);
  storage.AddFileSystem(gFolder + "/usb", {}, usb);

  std::vector<UINT8> section(3000, 0x5A);
  storage.AddFirmwareVolume(Vendor(OtherGuid),
                            {{KernelFile, EFI_FV_FILETYPE_APPLICATION, std::vector<UINT8>(900, 0xA5), true, section}});
  MAC_ADDR_DEVICE_PATH mac = {};
  mac.MacAddress.Addr[0] = 2;
  mac.IfType = 1;
  storage.AddPxe(host::DevicePathBuilder()
                     .Vendor(HARDWARE_DEVICE_PATH, VolumeGuid)
                     .Vendor(HARDWARE_DEVICE_PATH, DiskGuid)
                     .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, reinterpret_cast<UINT8*>(&mac) + 4, sizeof(mac) - 4)
                     .Build(),
                 {.Busy = host::PXE_BUSY::Never, .File = std::vector<UINT8>(4000, 0x33)});
}

// Every memory-mapped node names memory of the platform's window, at most MaximumMappedRange of it.
bool MappedRangesInWindow(const EFI_DEVICE_PATH_PROTOCOL* path, const host::MemoryService& memory) {
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) != HARDWARE_DEVICE_PATH || DevicePathSubType(node) != HW_MEMMAP_DP) continue;
    if (DevicePathNodeLength(node) < sizeof(MEMMAP_DEVICE_PATH)) continue;
    const auto* range = reinterpret_cast<const MEMMAP_DEVICE_PATH*>(node);
    UINT64 start = ReadUnaligned64(&range->StartingAddress);
    UINT64 end = ReadUnaligned64(&range->EndingAddress);
    if (end <= start) continue;
    if (end - start > MaximumMappedRange || !memory.Contains(start, end - start)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzPlatform& platform = fuzz::Platform();
  static bool made = false;
  if (!made) {
    MakeDevices(platform.Host());
    made = true;
  }
  if (size < 1 + END_DEVICE_PATH_LENGTH) return 0;
  const EFI_ALLOCATE_TYPE type = (data[0] & 1) != 0 ? AllocateMaxAddress : AllocateAnyPages;
  const UINT64 failAt = data[0] >> 1;
  const size_t pathSize = size - 1;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[pathSize]);
  std::memcpy(bytes.get(), data + 1, pathSize);
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.get());
  if (!IsDevicePathValid(path, pathSize)) return 0;
  host::Platform& host = platform.Host();
  if (!MappedRangesInWindow(path, host.Memory())) return 0;

  size_t livePoolBefore = platform.LivePool();
  UINT64 codePagesBefore = host.Memory().PagesOfType(EfiBootServicesCode);
  if (failAt != 0) host.FailAllocation(failAt);
  EFI_PHYSICAL_ADDRESS address = host.Memory().Base() + 0x4000000;
  UINTN loaded = 0;
  EFI_STATUS status = LoadFileByDevicePath(path, type, &address, &loaded);
  host.ClearAllocationFailures();
  if (!EFI_ERROR(status)) {
    if (loaded == 0) fuzz::FuzzPlatform::Fail("a load succeeded with no bytes");
    if (EFI_ERROR(host.BootServices()->FreePages(address, LoaderPageCount(loaded)))) {
      fuzz::FuzzPlatform::Fail("a successful load did not hold the pages it promised");
    }
  }
  if (host.Memory().PagesOfType(EfiBootServicesCode) != codePagesBefore) fuzz::FuzzPlatform::Fail("pages left behind");
  host::Storage* storage = host.FindComponent<host::Storage>();
  if (storage->OpenFiles() != 0) fuzz::FuzzPlatform::Fail("files left open");
  platform.CheckClean(livePoolBefore);
  return 0;
}
