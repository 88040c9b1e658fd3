// Android boot images for the host tests, made by Debian's mkbootimg from a kernel of the test's own (an
// arm64 Image header, the PE/COFF words that give its own size, then an appended tree made with libfdt),
// written to the first partition of an MBR disk image; the paths that name it and the load options that
// carry them.
#pragma once

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Storage/Storage.h"
#include "Uefi/BlockIo.h"
#include "Uefi/DevicePath.h"

namespace bootimage_test {

inline constexpr UINT32 DiskSignature = 0x414e4452;
inline constexpr UINT32 PartitionStart = 64;
inline constexpr UINT64 ImageBssBytes = 0x10000;

// A tree the kernel finds appended to it: a memory node, /chosen and a property that names it.
inline std::vector<UINT8> AppendedTree() {
  std::vector<UINT8> tree(4096);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  fdt_setprop_u32(tree.data(), 0, "#address-cells", 2);
  fdt_setprop_u32(tree.data(), 0, "#size-cells", 2);
  fdt_setprop_string(tree.data(), 0, "model", "appended to the kernel");
  int memory = fdt_add_subnode(tree.data(), 0, "memory@40000000");
  fdt_setprop_string(tree.data(), memory, "device_type", "memory");
  fdt_setprop_u64(tree.data(), memory, "reg", 0x40000000);
  fdt_appendprop_u64(tree.data(), memory, "reg", 0x10000000);
  fdt_add_subnode(tree.data(), 0, "chosen");
  fdt_pack(tree.data());
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// An arm64 Image of ownSize bytes (its second section header's VirtualAddress and SizeOfRawData at 0x12C
// and 0x130 sum to it) followed by tree.
inline std::vector<UINT8> KernelWithTree(UINT32 ownSize, UINT64 textOffset, const std::vector<UINT8>& tree) {
  std::vector<UINT8> kernel(ownSize);
  for (size_t index = 0; index < kernel.size(); ++index) kernel[index] = static_cast<UINT8>(index * 13 + 5);
  const UINT64 imageSize = ownSize + ImageBssBytes;
  std::memcpy(&kernel[8], &textOffset, 8);
  std::memcpy(&kernel[16], &imageSize, 8);
  std::memcpy(&kernel[0x38], "ARM\x64", 4);
  const UINT32 virtualAddress = 0x1000, rawSize = ownSize - 0x1000;
  std::memcpy(&kernel[0x12C], &virtualAddress, 4);
  std::memcpy(&kernel[0x130], &rawSize, 4);
  kernel.insert(kernel.end(), tree.begin(), tree.end());
  return kernel;
}

// As KernelWithTree, but signed: its PE header's security directory names a certificate table of
// tableSize bytes at its own size, and the tree follows the table.
inline std::vector<UINT8> SignedKernelWithTree(UINT32 ownSize, UINT32 tableSize, const std::vector<UINT8>& tree) {
  std::vector<UINT8> kernel = KernelWithTree(ownSize, 0x80000, {});
  const UINT32 pe = 0x40, signature = 0x4550, directories = 6;
  const UINT16 magic = 0x20B;
  std::memcpy(&kernel[0x3C], &pe, 4);
  std::memcpy(&kernel[pe], &signature, 4);
  std::memcpy(&kernel[pe + 24], &magic, 2);
  std::memcpy(&kernel[pe + 24 + 108], &directories, 4);
  std::memcpy(&kernel[pe + 24 + 112 + 32], &ownSize, 4);
  std::memcpy(&kernel[pe + 24 + 112 + 36], &tableSize, 4);
  kernel.insert(kernel.end(), tableSize, 0xCE);
  kernel.insert(kernel.end(), tree.begin(), tree.end());
  return kernel;
}

inline void WriteBytes(const std::string& path, const std::vector<UINT8>& bytes) {
  std::ofstream stream(path, std::ios::binary);
  stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<UINT8> ReadBytes(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// mkbootimg's version-0 image of kernel and ramdisk (none when empty) with cmdline, the kernel at base +
// kernelOffset, in folder. Fails the test when mkbootimg does.
inline std::vector<UINT8> Mkbootimg(const std::string& folder, const std::vector<UINT8>& kernel,
                                    const std::vector<UINT8>& ramdisk, const std::string& cmdline,
                                    const std::string& base = "0x40000000",
                                    const std::string& kernelOffset = "0x00080000") {
  WriteBytes(folder + "/kernel", kernel);
  std::string command = "mkbootimg --header_version 0 --pagesize 2048 --base " + base + " --kernel_offset " +
                        kernelOffset + " --kernel " + folder + "/kernel --cmdline '" + cmdline + "' -o " + folder +
                        "/boot.img";
  if (!ramdisk.empty()) {
    WriteBytes(folder + "/ramdisk", ramdisk);
    command += " --ramdisk " + folder + "/ramdisk";
  }
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadBytes(folder + "/boot.img");
}

// An MBR disk whose first partition (from block 64) holds image, padded to whole blocks.
inline std::vector<UINT8> DiskWith(const std::vector<UINT8>& image) {
  const UINT32 blocks = static_cast<UINT32>((image.size() + 511) / 512);
  std::vector<UINT8> disk((PartitionStart + blocks) * 512);
  auto* mbr = reinterpret_cast<MASTER_BOOT_RECORD*>(disk.data());
  std::memcpy(mbr->UniqueMbrSignature, &DiskSignature, 4);
  mbr->Partition[0].OsIndicator = 0x83;
  const UINT32 start = PartitionStart;
  std::memcpy(mbr->Partition[0].StartingLba, &start, 4);
  std::memcpy(mbr->Partition[0].SizeInLba, &blocks, 4);
  mbr->Signature = MBR_SIGNATURE;
  std::memcpy(disk.data() + PartitionStart * 512, image.data(), image.size());
  return disk;
}

// The offset-range node over the image's bytes, and the end.
inline std::vector<UINT8> OffsetRange(UINT64 bytes) {
  MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH node = {};
  node.StartingOffset = 0;
  node.EndingOffset = bytes - 1;
  return host::DevicePathBuilder()
      .Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, reinterpret_cast<UINT8*>(&node) + 4, sizeof(node) - 4)
      .Build();
}

inline std::vector<UINT8> Joined(const std::vector<std::vector<UINT8>>& paths) {
  host::DevicePathBuilder builder;
  for (const std::vector<UINT8>& path : paths) builder.Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()));
  return builder.Build();
}

inline std::vector<UINT8> NodePath(const HARDDRIVE_DEVICE_PATH& node) {
  return host::DevicePathBuilder()
      .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<const UINT8*>(&node) + 4, sizeof(node) - 4)
      .Build();
}

// An EFI_LOAD_OPTION: active, a description, the path, then the optional data (absent when nullptr).
inline std::vector<UINT8> LoadOption(const std::vector<UINT8>& path, const std::u16string* optionalData,
                                     std::u16string description = u"Android") {
  std::vector<UINT8> option(6);
  const UINT32 attributes = 1;
  const UINT16 length = static_cast<UINT16>(path.size());
  std::memcpy(option.data(), &attributes, 4);
  std::memcpy(option.data() + 4, &length, 2);
  description.push_back(0);
  const auto* text = reinterpret_cast<const UINT8*>(description.data());
  option.insert(option.end(), text, text + description.size() * 2);
  option.insert(option.end(), path.begin(), path.end());
  if (optionalData != nullptr) {
    const auto* data = reinterpret_cast<const UINT8*>(optionalData->data());
    option.insert(option.end(), data, data + optionalData->size() * 2);
  }
  return option;
}

}  // namespace bootimage_test
