// Android boot images on a partition: the header mkbootimg writes (version 0 layout), the loader row that
// takes an image apart, and the record through which the image's ramdisk, command line and device tree
// reach the boot.
#pragma once

#include "BootLoad/BootOption.h"
#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// BOOT_IMG_HDR at byte 0 of the partition; all integers little-endian.
struct BOOT_IMG_HDR {
  UINT8 Magic[8];  // "ANDROID!"
  UINT32 KernelSize;     // bytes, the appended device tree included
  UINT32 KernelAddress;  // where the kernel is placed
  UINT32 RamdiskSize;    // 0 for none
  UINT32 RamdiskAddress; // requested; rewritten with the actual address
  UINT32 SecondSize;
  UINT32 SecondAddress;
  UINT32 TagsAddress;
  UINT32 PageSize;       // the image's layout unit: a power of two
  UINT32 Reserved[2];
  UINT8 BoardName[16];
  UINT8 Cmdline[512];    // 8-bit; a NUL ends it within the field, or the field does (512 characters)
  UINT32 ImageId[8];
};
static_assert(sizeof(BOOT_IMG_HDR) == 608);
static_assert(__builtin_offsetof(BOOT_IMG_HDR, KernelSize) == 8);
static_assert(__builtin_offsetof(BOOT_IMG_HDR, RamdiskAddress) == 20);
static_assert(__builtin_offsetof(BOOT_IMG_HDR, PageSize) == 36);
static_assert(__builtin_offsetof(BOOT_IMG_HDR, BoardName) == 48);
static_assert(__builtin_offsetof(BOOT_IMG_HDR, Cmdline) == 64);
static_assert(__builtin_offsetof(BOOT_IMG_HDR, ImageId) == 576);

// The "SerialNo" variable's vendor.
inline constexpr EFI_GUID gSerialNumberVariableGuid = {
    0x66b8d063, 0x1daa, 0x4c60, {0xb9, 0xf2, 0x55, 0x0d, 0x7e, 0xe1, 0x2f, 0x38}};

// The assembled command line, its terminator included, fits 512 bytes.
inline constexpr UINTN BootImageCommandLineCharacters = 256;

// What an image load leaves for the boot besides the kernel: the ramdisk's pages, the device tree's copy
// (pages of its own, published as the device-tree configuration table in place of ReplacedTree) and the
// assembled command line. The boot takes what it uses and releases the rest with ReleaseBootImage.
struct BOOT_IMAGE_SINK {
  bool Filled;
  bool HasCommandLine;  // false when the image's line equals its boot option's optional data
  CHAR16 CommandLine[BootImageCommandLineCharacters];
  // Where in CommandLine the " initrd=0x...,0x..." argument lies: a boot that hands the kernel an initrd
  // of its own leaves it out, or the kernel would take the image's ramdisk (or none) in its place.
  UINTN InitrdArgument;
  UINTN InitrdArgumentLength;
  EFI_PHYSICAL_ADDRESS RamdiskAddress;  // LoaderPageCount(RamdiskSize) pages; none when RamdiskSize is 0
  UINTN RamdiskSize;
  EFI_PHYSICAL_ADDRESS TreeAddress;     // LoaderPageCount(TreeSize) pages
  UINTN TreeSize;
  VOID* ReplacedTree;                   // the device-tree table before the load (nullptr: there was none)
};

// Where the next image load leaves its ramdisk, tree and command line (nullptr: nowhere, and they stay
// allocated). A sink already filled refuses a second image with EFI_ALREADY_STARTED.
void SetBootImageSink(BOOT_IMAGE_SINK* sink);
// Gives back what the sink still holds: the ramdisk's pages, the tree's pages with the configuration
// table put back as it was before the load. The sink is emptied.
void ReleaseBootImage(BOOT_IMAGE_SINK* sink);

// The loader row (BootImageLoaderIsSupported, BootImageLoaderLoad in BootLoad/Loaders.h) serves a path whose
// remaining part begins with a relative-offset-range node after a hard-drive node: it reads the partition
// whole (its size from that node), finds the boot option naming the path and takes the image apart with
// ParseBootImage. The allocation type is not used: the kernel goes where the image asks. A node before the
// offset range that is no hard-drive node: EFI_INVALID_PARAMETER. Nothing stays allocated when it fails,
// and the partition's buffer goes back when it succeeds too.

// Takes apart the imageSize bytes of a boot image (the header in it may be changed): the kernel at its
// KernelAddress, the ramdisk below 4 GiB, the tree appended to the kernel copied and published, the
// command line assembled when it differs from option's optional data (option may be nullptr). Returns the
// kernel's address and KernelSize. Wrong magic: EFI_INVALID_PARAMETER; KernelSize 0 or no appended tree:
// EFI_NOT_FOUND; a page size that is no power of two, parts outside the image, a kernel address inside a
// page or a tree header that does not fit: EFI_INVALID_PARAMETER; an assembled line over 255 characters:
// EFI_BUFFER_TOO_SMALL; no "SerialNo" or one over 16 characters: the variable's status. Nothing stays
// allocated and the configuration table is as before when it fails.
[[nodiscard]] EFI_STATUS ParseBootImage(UINTN imageSize, UINT8* image, const BOOT_OPTION_ENTRY* option,
                                        EFI_PHYSICAL_ADDRESS* address, UINTN* size);
