// The fixture of the loader tests: the support library on a fresh host platform with its storage, a
// folder of the test's own for file systems and disk images (removed at the end), path builders, and a
// load that copies out what it loaded and releases its pages.
#pragma once

#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BootLoad/Loader.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Storage/Storage.h"
#include "Support/Library.h"
#include "Tests/Support/SupportFixture.h"

namespace bootload_test {

// Takes a test from a described device to the bytes loaded from it. The free functions build
// device paths as byte vectors, and a test hands the same path to the storage when it adds a
// device and to Load when it asks for it. LoaderTest puts a fresh platform and folder around each
// test, and Load runs the loader, copies the result and gives the pages back. A derived fixture
// calls this SetUp before its own work and this TearDown after it, since both need the platform
// alive.
inline constexpr EFI_GUID VolumeGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
// Differs from its neighbours only in the last byte, so a comparison that stops short would
// confuse them.
inline constexpr EFI_GUID OtherGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
inline constexpr EFI_GUID DiskGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

// Distinct, position-dependent bytes, so a copy from the wrong place shows.
inline std::vector<UINT8> Pattern(size_t size, UINT8 seed) {
  std::vector<UINT8> bytes(size);
  // index * 7 alone repeats every 256 bytes; index / 251 breaks that. Byte 0 is seed, and byte 256
  // is seed + 1 (1792 wraps to 0, plus 1).
  for (size_t index = 0; index < size; ++index) bytes[index] = static_cast<UINT8>(seed + index * 7 + index / 251);
  return bytes;
}

inline std::vector<UINT8> VendorPath(const EFI_GUID& guid) {
  return host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, guid).Build();
}

// The body is packed: type at 0, start at 4, end at 12, 20 bytes in all. end is the first address
// past the range and is not checked against start, so tests can build empty and reversed ranges.
inline std::vector<UINT8> MemoryMappedNode(UINT64 start, UINT64 end) {
  UINT8 body[20] = {};
  UINT32 type = EfiBootServicesData;
  std::memcpy(body, &type, 4);
  std::memcpy(body + 4, &start, 8);
  std::memcpy(body + 12, &end, 8);
  return host::DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, body, sizeof(body)).Build();
}

// Only pointers reach the builder, not sizes, so each vector must hold a well-formed path with its
// end node.
inline std::vector<UINT8> Join(const std::vector<UINT8>& first, const std::vector<UINT8>& second) {
  return host::DevicePathBuilder()
      .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(first.data()))
      .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(second.data()))
      .Build();
}

inline std::vector<UINT8> FilePath(std::u16string_view name) {
  return host::DevicePathBuilder().FilePath(name).Build();
}

inline std::vector<UINT8> MacPath(UINT8 last) {
  // The struct serves only for its layout. Its 4-byte header stays zero and is skipped below, as
  // Node is given the type and subtype. last alone tells one controller from another.
  MAC_ADDR_DEVICE_PATH node = {};
  node.MacAddress.Addr[0] = 0x02;
  node.MacAddress.Addr[5] = last;
  node.IfType = 1;
  return host::DevicePathBuilder()
      .Vendor(HARDWARE_DEVICE_PATH, OtherGuid)
      .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, reinterpret_cast<UINT8*>(&node) + 4, sizeof(node) - 4)
      .Build();
}

// The volume part is fixed, so a firmware volume must be added at VendorPath(OtherGuid) for this
// path to reach it.
inline std::vector<UINT8> FvFilePath(const EFI_GUID& name) {
  return host::DevicePathBuilder()
      .Vendor(HARDWARE_DEVICE_PATH, OtherGuid)
      .Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &name, sizeof(name))
      .Build();
}

// Data stays empty when the load fails. After a success Address names pages already released:
// compare it, do not read through it.
struct LOADED {
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<UINT8> Data;
  EFI_PHYSICAL_ADDRESS Address = 0;
};

class LoaderTest : public support_test::SupportTest {
 protected:
  void SetUp() override {
    support_test::SupportTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so this one must stop by
    // itself before it uses the platform.
    if (HasFatalFailure()) return;
    // The process id and test name keep runs at the same time apart; a folder left under the same
    // name is removed first.
    folder_ = std::filesystem::temp_directory_path() /
              ("bootload-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    storage_ = &host::Storage::Of(Host());
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    support_test::SupportTest::TearDown();
  }

  // Restarts the support library, so it sees tables installed since (the DXE services).
  void RestartLibrary() {
    SupportLibraryStop();
    ASSERT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  }

  std::string Folder(const std::string& name) {
    std::filesystem::path path = folder_ / name;
    std::filesystem::create_directories(path);
    return path.string();
  }
  void WriteFile(const std::string& path, const std::vector<UINT8>& bytes) {
    // Lets a test write "dir/Image" without making the folder first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream stream(path, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  UINT64 CodePages() { return Host().Memory().PagesOfType(EfiBootServicesCode); }

  // Loads path; on success copies the bytes out and releases exactly the pages the loader promises.
  LOADED Load(const std::vector<UINT8>& path, EFI_ALLOCATE_TYPE type = AllocateAnyPages,
              EFI_PHYSICAL_ADDRESS address = 0) {
    LOADED loaded;
    UINTN size = 0;
    // Goes in as the exact or highest address, depending on type, and comes out as the place
    // loaded to.
    loaded.Address = address;
    loaded.Status = LoadFileByDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), type,
                                         &loaded.Address, &size);
    if (!EFI_ERROR(loaded.Status)) {
      const auto* bytes = reinterpret_cast<const UINT8*>(static_cast<UINTN>(loaded.Address));
      // Copied before the pages are freed on the next line.
      loaded.Data.assign(bytes, bytes + size);
      // Frees only the pages that size calls for, so pages the loader kept beyond them show up in
      // CodePages.
      EXPECT_EQ(BootServices()->FreePages(loaded.Address, LoaderPageCount(size)), EFI_SUCCESS);
    }
    return loaded;
  }

  std::filesystem::path folder_;
  host::Storage* storage_ = nullptr;
};

}  // namespace bootload_test
