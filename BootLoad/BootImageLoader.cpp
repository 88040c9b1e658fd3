// The boot-image row of the loader table: an Android boot image read from its partition, the kernel placed
// where the image asks, the ramdisk and the appended device tree copied out, and the command line
// assembled from the image, the ramdisk's place and the board's serial number.
#include "BootLoad/BootImage.h"
#include "BootLoad/Loaders.h"
#include "Support/Debug.h"
#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Print.h"
#include "Support/ScopeExit.h"
#include "Support/String.h"
#include "Support/Unaligned.h"
#include "Uefi/BlockIo.h"
#include "Uefi/DeviceTree.h"
#include "Uefi/SystemTable.h"

namespace {

constexpr UINT8 BootImageMagic[8] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};
constexpr UINTN CmdlineBytes = sizeof(BOOT_IMG_HDR::Cmdline);
// The kernel's own size: the second PE/COFF section header's VirtualAddress and SizeOfRawData, whose sum
// is an AArch64 Image's file size. The appended tree starts there.
constexpr UINTN OwnSizeFirstWord = 0x12C;
constexpr UINTN OwnSizeSecondWord = 0x130;
// A signed kernel carries its certificate table (the PE optional header's security directory, entry 4)
// right after its own size: the tree appended to such a kernel follows the table. The PE header's offset is
// at byte 0x3C; in it, the optional header (PE32+, magic 0x20B) starts 24 bytes in and its data directories
// 112 bytes after that.
constexpr UINTN PeOffsetField = 0x3C;
constexpr UINT32 PeSignature = 0x00004550;
constexpr UINTN OptionalHeaderOffset = 24;
constexpr UINT16 Pe32PlusMagic = 0x20B;
constexpr UINTN DirectoryCountOffset = 108;
constexpr UINTN DirectoriesOffset = 112;
constexpr UINTN SecurityDirectory = 4;
// A flattened tree's header: the magic, then the big-endian total size; 40 bytes at the least.
constexpr UINT32 TreeMagic = 0xD00DFEED;
constexpr UINTN TreeHeaderSize = 40;
// The header's RamdiskAddress and the initrd argument are 32 bits wide: the ramdisk stays below 4 GiB.
constexpr EFI_PHYSICAL_ADDRESS RamdiskCeiling = 0xFFFFFFFF;
// "SerialNo": 16 characters and a terminator at most.
constexpr UINTN SerialNumberBytes = 34;
constexpr UINTN SerialNumberCharacters = 16;
// The two appended arguments' buffers: " initrd=0x%x,0x%x" (63 characters at most) and
// " androidboot.serialno=%s" (80 bytes).
constexpr UINTN InitrdArgumentCharacters = 64;
constexpr UINTN SerialArgumentCharacters = 40;

// The command line sink: where a load leaves its assembled line, with the ramdisk and the tree that go with
// it. Set only for the length of a boot.
constinit BOOT_IMAGE_SINK* mCommandLineSink = nullptr;

VOID* At(EFI_PHYSICAL_ADDRESS address) { return reinterpret_cast<VOID*>(static_cast<UINTN>(address)); }

UINT32 BigEndian32(const UINT8* bytes) {
  return (static_cast<UINT32>(bytes[0]) << 24) | (static_cast<UINT32>(bytes[1]) << 16) |
         (static_cast<UINT32>(bytes[2]) << 8) | bytes[3];
}

// Whether [offset, offset + length) lies inside size bytes.
bool Inside(UINT64 offset, UINT64 length, UINT64 size) { return offset <= size && length <= size - offset; }

// The header's command line as 16-bit characters: up to its NUL or the field's end.
UINTN HeaderCommandLine(const BOOT_IMG_HDR& header, CHAR16* line) {
  UINTN length = 0;
  while (length < CmdlineBytes && header.Cmdline[length] != 0) {
    line[length] = header.Cmdline[length];
    ++length;
  }
  line[length] = 0;
  return length;
}

// Whether the option's optional data, read as a 16-bit string within its length (and the first 512
// characters), is the header's line. No optional data is an empty line.
bool SameAsOptionalData(const CHAR16* line, UINTN length, const BOOT_OPTION_ENTRY* option) {
  UINTN available = 0;
  if (option != nullptr && option->OptionalData != nullptr) available = option->OptionalDataLength / sizeof(CHAR16);
  if (available > CmdlineBytes) available = CmdlineBytes;
  UINTN index = 0;
  for (; index < available; ++index) {
    const CHAR16 character = static_cast<CHAR16>(ReadUnaligned16(option->OptionalData + index * sizeof(CHAR16)));
    if (character == 0) break;
    if (index >= length || character != line[index]) return false;
  }
  return index == length;
}

// Where the appended tree starts in a kernel of kernelSize bytes whose own size is ownSize: there, or past
// the certificate table of a signed kernel that begins there.
UINT64 AppendedTreeOffset(const UINT8* kernel, UINT32 kernelSize, UINT32 ownSize) {
  const UINT32 pe = ReadUnaligned32(kernel + PeOffsetField);
  const UINT64 directories = static_cast<UINT64>(pe) + OptionalHeaderOffset + DirectoriesOffset;
  if (!Inside(directories, 8 * (SecurityDirectory + 1), kernelSize)) return ownSize;
  if (ReadUnaligned32(kernel + pe) != PeSignature ||
      ReadUnaligned16(kernel + pe + OptionalHeaderOffset) != Pe32PlusMagic ||
      ReadUnaligned32(kernel + pe + OptionalHeaderOffset + DirectoryCountOffset) <= SecurityDirectory) {
    return ownSize;
  }
  const UINT32 tableOffset = ReadUnaligned32(kernel + directories + 8 * SecurityDirectory);
  const UINT32 tableSize = ReadUnaligned32(kernel + directories + 8 * SecurityDirectory + 4);
  if (tableOffset != ownSize || tableSize == 0 || !Inside(tableOffset, tableSize, kernelSize)) return ownSize;
  return static_cast<UINT64>(tableOffset) + tableSize;
}

// The board's serial number, at most 16 characters. A value that ends without a terminator keeps all
// its characters; one of 17 or more is refused. It lands on the kernel's command line, so a character that
// would end the argument or is not printable becomes '_'.
[[nodiscard]] EFI_STATUS ReadSerialNumber(CHAR16* serial) {
  UINT8 data[SerialNumberBytes] = {};
  UINTN size = sizeof(data);
  EFI_STATUS status = gRT->GetVariable(const_cast<CHAR16*>(u"SerialNo"),
                                       const_cast<EFI_GUID*>(&gSerialNumberVariableGuid), nullptr, &size, data);
  if (EFI_ERROR(status)) return status;
  if (size > sizeof(data)) return EFI_BUFFER_TOO_SMALL;
  UINTN count = 0;
  for (; count < size / sizeof(CHAR16); ++count) {
    const CHAR16 character = static_cast<CHAR16>(ReadUnaligned16(data + count * sizeof(CHAR16)));
    if (character == 0) break;
    if (count == SerialNumberCharacters) return EFI_BUFFER_TOO_SMALL;
    serial[count] = (character > 0x20 && character < 0x7F && character != '"') ? character : u'_';
  }
  serial[count] = 0;
  return EFI_SUCCESS;
}

// The image's command line for the kernel: the header's, then the ramdisk's place and the serial number.
// The line, its terminator included, fits BootImageCommandLineCharacters before the two arguments are
// added and after: a missing serial number fails the load before a line too long with the arguments does.
[[nodiscard]] EFI_STATUS AssembleCommandLine(const BOOT_IMG_HDR& header, BOOT_IMAGE_SINK* loaded) {
  CHAR16 headerLine[CmdlineBytes + 1];
  const UINTN headerLength = HeaderCommandLine(header, headerLine);
  if (headerLength >= BootImageCommandLineCharacters) return EFI_BUFFER_TOO_SMALL;
  CHAR16 initrd[InitrdArgumentCharacters];
  const UINTN initrdLength =
      FormatUnicode(initrd, sizeof(initrd), u" initrd=0x%x,0x%x", header.RamdiskAddress, header.RamdiskSize);
  CHAR16 serial[SerialNumberCharacters + 1];
  EFI_STATUS status = ReadSerialNumber(serial);
  if (EFI_ERROR(status)) return status;
  CHAR16 serialArgument[SerialArgumentCharacters] = {};
  const UINTN serialLength =
      FormatUnicode(serialArgument, sizeof(serialArgument), u" androidboot.serialno=%s", serial);
  if (headerLength + initrdLength + serialLength >= BootImageCommandLineCharacters) return EFI_BUFFER_TOO_SMALL;
  CHAR16* line = loaded->CommandLine;
  MemCopy(line, headerLine, headerLength * sizeof(CHAR16));
  MemCopy(line + headerLength, initrd, initrdLength * sizeof(CHAR16));
  MemCopy(line + headerLength + initrdLength, serialArgument, (serialLength + 1) * sizeof(CHAR16));
  loaded->InitrdArgument = headerLength;
  loaded->InitrdArgumentLength = initrdLength;
  return EFI_SUCCESS;
}

}  // namespace

void SetBootImageSink(BOOT_IMAGE_SINK* sink) { mCommandLineSink = sink; }

void ReleaseBootImage(BOOT_IMAGE_SINK* sink) {
  if (sink == nullptr || !sink->Filled) return;
  if (sink->RamdiskSize != 0) LoaderFreePages(sink->RamdiskAddress, sink->RamdiskSize);
  if (sink->TreeSize != 0) {
    // The table goes back to the tree it replaced before its pages do.
    if (ConfigurationTableGet(&gFdtTableGuid) == At(sink->TreeAddress)) {
      (void)gBS->InstallConfigurationTable(const_cast<EFI_GUID*>(&gFdtTableGuid), sink->ReplacedTree);
    }
    LoaderFreePages(sink->TreeAddress, sink->TreeSize);
  }
  MemZero(sink, sizeof(*sink));
}

bool BootImageLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                const EFI_DEVICE_PATH_PROTOCOL* remainingPath) {
  (void)devicePath;
  (void)handle;
  return NodeOfKind(remainingPath, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, END_DEVICE_PATH_LENGTH) !=
         nullptr;
}

EFI_STATUS ParseBootImage(UINTN imageSize, UINT8* image, const BOOT_OPTION_ENTRY* option,
                          EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  if (image == nullptr || imageSize < sizeof(BOOT_IMG_HDR)) return EFI_INVALID_PARAMETER;
  auto* header = reinterpret_cast<BOOT_IMG_HDR*>(image);
  if (!MemEqual(header->Magic, BootImageMagic, sizeof(BootImageMagic))) return EFI_INVALID_PARAMETER;
  if (header->KernelSize == 0) return EFI_NOT_FOUND;
  const UINT64 pageSize = header->PageSize;
  if (pageSize == 0 || (pageSize & (pageSize - 1)) != 0) return EFI_INVALID_PARAMETER;
  // Every part read below lies inside the partition's bytes.
  const UINT64 kernelOffset = pageSize;
  const UINT64 ramdiskOffset = pageSize + (header->KernelSize + pageSize - 1) / pageSize * pageSize;
  // No ramdisk reads nothing past the kernel: the partition may end inside the kernel's last page.
  if (!Inside(kernelOffset, header->KernelSize, imageSize) ||
      (header->RamdiskSize != 0 && !Inside(ramdiskOffset, header->RamdiskSize, imageSize))) {
    return EFI_INVALID_PARAMETER;
  }
  if (header->KernelAddress % EFI_PAGE_SIZE != 0) return EFI_INVALID_PARAMETER;
  const UINT8* kernelBytes = image + kernelOffset;
  if (header->KernelSize < OwnSizeSecondWord + 4) return EFI_NOT_FOUND;
  const UINT32 ownSize = ReadUnaligned32(kernelBytes + OwnSizeFirstWord) + ReadUnaligned32(kernelBytes + OwnSizeSecondWord);
  if (ownSize >= header->KernelSize) return EFI_NOT_FOUND;
  const UINT64 treeOffset = AppendedTreeOffset(kernelBytes, header->KernelSize, ownSize);
  if (!Inside(treeOffset, TreeHeaderSize, header->KernelSize) || BigEndian32(kernelBytes + treeOffset) != TreeMagic) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* treeBytes = kernelBytes + treeOffset;
  const UINT32 treeSize = BigEndian32(treeBytes + 4);
  if (treeSize < TreeHeaderSize || !Inside(treeOffset, treeSize, header->KernelSize)) return EFI_INVALID_PARAMETER;
  BOOT_IMAGE_SINK* sink = mCommandLineSink;
  if (sink != nullptr && sink->Filled) return EFI_ALREADY_STARTED;

  // Each part allocated is undone, in reverse, unless the whole image is taken.
  BOOT_IMAGE_SINK loaded = {};
  EFI_PHYSICAL_ADDRESS kernel = header->KernelAddress;
  EFI_STATUS status = gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, LoaderPageCount(header->KernelSize), &kernel);
  if (EFI_ERROR(status)) return status;
  ScopeExit releaseKernel([&] { LoaderFreePages(kernel, header->KernelSize); });
  MemCopy(At(kernel), kernelBytes, header->KernelSize);
  ScopeExit releaseParts([&] {
    loaded.Filled = true;
    ReleaseBootImage(&loaded);
  });
  if (header->RamdiskSize != 0) {
    EFI_PHYSICAL_ADDRESS ramdisk = RamdiskCeiling;
    status = LoaderAllocatePages(AllocateMaxAddress, header->RamdiskSize, false, &ramdisk);
    if (EFI_ERROR(status)) return status;
    loaded.RamdiskAddress = ramdisk;
    loaded.RamdiskSize = header->RamdiskSize;
    MemCopy(At(ramdisk), image + ramdiskOffset, header->RamdiskSize);
    if (ramdisk != header->RamdiskAddress) header->RamdiskAddress = static_cast<UINT32>(ramdisk);
  }
  // The tree gets pages of its own: the kernel's may move, and a moved kernel's old pages are reused.
  EFI_PHYSICAL_ADDRESS tree = 0;
  status = LoaderAllocatePages(AllocateAnyPages, treeSize, false, &tree);
  if (EFI_ERROR(status)) return status;
  loaded.TreeAddress = tree;
  loaded.TreeSize = treeSize;
  MemCopy(At(tree), treeBytes, treeSize);
  loaded.ReplacedTree = ConfigurationTableGet(&gFdtTableGuid);
  status = gBS->InstallConfigurationTable(const_cast<EFI_GUID*>(&gFdtTableGuid), At(tree));
  if (EFI_ERROR(status)) {
    // Not published: nothing to put back.
    loaded.ReplacedTree = nullptr;
    LoaderFreePages(tree, treeSize);
    loaded.TreeSize = 0;
    return status;
  }
  CHAR16 line[CmdlineBytes + 1];
  const UINTN length = HeaderCommandLine(*header, line);
  if (!SameAsOptionalData(line, length, option)) {
    status = AssembleCommandLine(*header, &loaded);
    if (EFI_ERROR(status)) return status;
    loaded.HasCommandLine = true;
  }
  releaseParts.Dismiss();
  releaseKernel.Dismiss();
  loaded.Filled = true;
  if (sink != nullptr) *sink = loaded;
  *address = kernel;
  *size = header->KernelSize;
  return EFI_SUCCESS;
}

EFI_STATUS BootImageLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                               const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                               EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  (void)remainingPath;
  (void)type;
  // The partition's size comes from the hard-drive node just before the first offset range.
  const EFI_DEVICE_PATH_PROTOCOL* previous = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* node = devicePath;
  while (!IsDevicePathEnd(node) &&
         !(DevicePathType(node) == MEDIA_DEVICE_PATH && DevicePathSubType(node) == MEDIA_RELATIVE_OFFSET_RANGE_DP)) {
    previous = node;
    node = NextDevicePathNode(node);
  }
  if (NodeOfKind(previous, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH)) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 blocks =
      ReadUnaligned64(reinterpret_cast<const UINT8*>(previous) + __builtin_offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize));

  BOOT_OPTION_ENTRY* option = nullptr;
  EFI_STATUS status = FindBootOptionForPath(devicePath, &option);
  if (EFI_ERROR(status)) return status;
  ScopeExit releaseOption([&] { FreeBootOption(option); });

  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  status = gBS->OpenProtocol(handle, const_cast<EFI_GUID*>(&gEfiBlockIoProtocolGuid), reinterpret_cast<VOID**>(&blockIo),
                             gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status) || blockIo == nullptr || blockIo->Media == nullptr) {
    if (!EFI_ERROR(status)) status = EFI_UNSUPPORTED;
    DebugMessage(DEBUG_ERROR, "Can't open BlockIo protocol, Status:%r\n", status);
    return status;
  }
  // The node's block count is outside input: its byte count must be a size the pages can hold.
  UINT64 bytes = 0;
  if (blocks == 0 || __builtin_mul_overflow(blocks, static_cast<UINT64>(blockIo->Media->BlockSize), &bytes) ||
      bytes == 0 || bytes > ~static_cast<UINTN>(0) - EFI_PAGE_SIZE) {
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_PHYSICAL_ADDRESS buffer = 0;
  status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, LoaderPageCount(bytes), &buffer);
  if (EFI_ERROR(status)) return EFI_BUFFER_TOO_SMALL;
  // The partition's copy is only read from: what the boot keeps is copied out of it.
  ScopeExit releaseBuffer([&] { LoaderFreePages(buffer, bytes); });
  status = blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 0, bytes, At(buffer));
  if (EFI_ERROR(status)) {
    DebugMessage(DEBUG_ERROR, "Failed to read blocks: %r\n", status);
    return status;
  }
  return ParseBootImage(bytes, static_cast<UINT8*>(At(buffer)), option, address, size);
}
