// The HOB list built from U-Boot's device tree, and the DXE services table with its empty dispatcher.
#include "Platform/Qemu/Services/PiTables.h"

#include "Uefi/DeviceTree.h"
#include "Uefi/Hob.h"

// Publishes two configuration tables. For the HOB list, the device tree is found among the
// firmware's tables, its memory nodes are decoded into an array of ranges, and the ranges are
// written as resource descriptors into one pool block. The DXE services table is a static object
// whose checksum is filled in just before it is installed. gQemuBootServices must be set before
// either installation.
extern EFI_BOOT_SERVICES* gQemuBootServices;

namespace {

constexpr UINT32 FdtMagic = 0xd00dfeed;
constexpr UINT32 FdtBeginNode = 1;
constexpr UINT32 FdtEndNode = 2;
constexpr UINT32 FdtProp = 3;
constexpr UINT32 FdtNop = 4;
constexpr UINT32 FdtEnd = 9;
constexpr UINTN FdtHeaderSize = 40;

// Device tree numbers are big-endian. Reading byte by byte also works at any alignment: 00 00 01
// 00 gives 256.
UINT32 Big32(const UINT8* at) {
  return static_cast<UINT32>(at[0]) << 24 | static_cast<UINT32>(at[1]) << 16 | static_cast<UINT32>(at[2]) << 8 | at[3];
}

// Joins 32-bit cells, most significant first: cells 1 and 0x80000000 give 0x180000000. More than
// two cells would push the high ones out of the result, so the caller admits only one or two.
UINT64 Cells(const UINT8* at, UINT32 cells) {
  UINT64 value = 0;
  for (UINT32 index = 0; index < cells; ++index) value = value << 32 | Big32(at + 4 * index);
  return value;
}

// Bounded string compare of a NUL-terminated name inside [name, limit) with word.
bool NameIs(const UINT8* name, const UINT8* limit, const char* word, bool orUnitAddress) {
  // With orUnitAddress, "memory" matches both "memory" and "memory@40000000", but not
  // "memory-map".
  UINTN index = 0;
  for (; word[index] != 0; ++index) {
    if (name + index >= limit || name[index] != static_cast<UINT8>(word[index])) return false;
  }
  if (name + index >= limit) return false;
  return name[index] == 0 || (orUnitAddress && name[index] == '@');
}

// Start and End are offsets from Base, End exclusive. OpenTree fills this only once both blocks
// are known to lie within Size.
struct TREE {
  const UINT8* Base;
  UINTN Size;
  UINTN StructStart;
  UINTN StructEnd;
  UINTN StringsStart;
  UINTN StringsEnd;
};

// The property name at nameOffset, or nullptr when it lies outside the strings block.
const UINT8* PropertyName(const TREE& tree, UINT32 nameOffset) {
  if (nameOffset >= tree.StringsEnd - tree.StringsStart) return nullptr;
  return tree.Base + tree.StringsStart + nameOffset;
}

EFI_STATUS OpenTree(const VOID* fdt, UINTN maximumSize, TREE* tree) {
  const auto* base = static_cast<const UINT8*>(fdt);
  // The size test must precede the magic test, because Big32 already reads from the header.
  if (base == nullptr || maximumSize < FdtHeaderSize || Big32(base) != FdtMagic) return EFI_INVALID_PARAMETER;
  UINTN size = Big32(base + 4);
  UINTN structStart = Big32(base + 8);
  UINTN stringsStart = Big32(base + 12);
  UINTN stringsSize = Big32(base + 32);
  UINTN structSize = Big32(base + 36);
  if (size < FdtHeaderSize || size > maximumSize) return EFI_INVALID_PARAMETER;
  // Each start is checked first so that the subtraction cannot go below zero. With size 1000, a
  // block at 900 of 200 bytes is refused, as only 100 remain.
  if (structStart > size || structSize > size - structStart || stringsStart > size ||
      stringsSize > size - stringsStart) {
    return EFI_INVALID_PARAMETER;
  }
  *tree = {base, size, structStart, structStart + structSize, stringsStart, stringsStart + stringsSize};
  return EFI_SUCCESS;
}

constexpr EFI_RESOURCE_ATTRIBUTE_TYPE SystemMemoryAttributes =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED |
    EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

// The volatile writes keep the compiler from replacing the loop with a call to memset.
void Zero(VOID* memory, UINTN size) {
  auto* bytes = static_cast<volatile UINT8*>(memory);
  for (UINTN index = 0; index < size; ++index) bytes[index] = 0;
}

// The parameter types are deduced from the slot each use initializes, so one body fits every
// signature in the table.
template <typename RESULT, typename... ARGUMENTS>
RESULT EFIAPI Unsupported(ARGUMENTS...) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI NothingToDispatch() { return EFI_NOT_FOUND; }

// Slots are filled by position, and NothingToDispatch must stay in the Dispatch slot. The last
// header zeros are the checksum, set by DxeServicesInstall, and the reserved field.
constinit EFI_DXE_SERVICES mDxeServices = {
    {DXE_SERVICES_SIGNATURE, DXE_SERVICES_REVISION, sizeof(EFI_DXE_SERVICES), 0, 0},
    Unsupported, Unsupported, Unsupported, Unsupported, Unsupported, Unsupported, Unsupported,
    Unsupported, Unsupported, Unsupported, Unsupported, Unsupported, Unsupported,
    NothingToDispatch, Unsupported, Unsupported, Unsupported, Unsupported,
};

}  // namespace

// Walks the structure block token by token. The root is depth 1 and its children depth 2, where
// memory nodes are looked for. *count is untouched if the tree does not open; after a later error
// it may already count some ranges.
EFI_STATUS DeviceTreeMemoryRanges(const VOID* fdt, UINTN maximumSize, MEMORY_RANGE* ranges, UINTN capacity,
                                  UINTN* count) {
  TREE tree;
  EFI_STATUS status = OpenTree(fdt, maximumSize, &tree);
  if (EFI_ERROR(status)) return status;
  *count = 0;
  // Two address cells and one size cell are the Devicetree defaults when the root does not state
  // them.
  UINT32 addressCells = 2;
  UINT32 sizeCells = 1;
  UINTN depth = 0;
  bool memoryNode = false;
  const UINT8* reg = nullptr;
  UINTN regLength = 0;
  const UINT8* limit = tree.Base + tree.StructEnd;
  for (UINTN offset = tree.StructStart;;) {
    if (offset + 4 > tree.StructEnd) return EFI_INVALID_PARAMETER;
    UINT32 token = Big32(tree.Base + offset);
    offset += 4;
    // An end token inside an open node means a truncated or unbalanced tree.
    if (token == FdtEnd) return depth == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    if (token == FdtNop) continue;
    if (token == FdtBeginNode) {
      const UINT8* name = tree.Base + offset;
      UINTN nameLength = 0;
      while (name + nameLength < limit && name[nameLength] != 0) ++nameLength;
      if (name + nameLength >= limit) return EFI_INVALID_PARAMETER;
      ++depth;
      // Each child of the root starts afresh, so a reg from one node cannot be taken for the next
      // one's.
      if (depth == 2) {
        memoryNode = NameIs(name, limit, "memory", true);
        reg = nullptr;
        regLength = 0;
      }
      // Skips the name, its NUL and padding to 4 bytes: "memory" takes 6 + 1, rounded up to 8.
      offset += (nameLength + 1 + 3) & ~static_cast<UINTN>(3);
      continue;
    }
    if (token == FdtEndNode) {
      if (depth == 0) return EFI_INVALID_PARAMETER;
      // reg is decoded when the node closes because device_type, which may mark it as memory, can
      // come after reg.
      if (depth == 2 && memoryNode && reg != nullptr) {
        UINTN entry = 4 * (addressCells + sizeCells);
        // With two address and two size cells an entry is 16 bytes, so a 32-byte reg gives two
        // ranges. A trailing partial entry is ignored, and entries beyond capacity are dropped
        // without an error.
        for (UINTN at = 0; at + entry <= regLength && *count < capacity; at += entry) {
          UINT64 start = Cells(reg + at, addressCells);
          UINT64 length = Cells(reg + at + 4 * addressCells, sizeCells);
          if (length != 0) ranges[(*count)++] = {start, length};
        }
      }
      --depth;
      continue;
    }
    if (token != FdtProp || offset + 8 > tree.StructEnd) return EFI_INVALID_PARAMETER;
    UINTN length = Big32(tree.Base + offset);
    const UINT8* name = PropertyName(tree, Big32(tree.Base + offset + 4));
    offset += 8;
    if (name == nullptr || length > tree.StructEnd - offset) return EFI_INVALID_PARAMETER;
    const UINT8* value = tree.Base + offset;
    const UINT8* stringsLimit = tree.Base + tree.StringsEnd;
    if (depth == 1 && length == 4 && NameIs(name, stringsLimit, "#address-cells", false)) addressCells = Big32(value);
    if (depth == 1 && length == 4 && NameIs(name, stringsLimit, "#size-cells", false)) sizeCells = Big32(value);
    if (depth == 2 && NameIs(name, stringsLimit, "reg", false)) {
      reg = value;
      regLength = length;
    }
    // Length 7 is "memory" with its NUL.
    if (depth == 2 && NameIs(name, stringsLimit, "device_type", false) && length == 7 &&
        NameIs(value, value + length, "memory", false)) {
      memoryNode = true;
    }
    // Checked after each property, so unusable cell counts are refused before an entry is decoded
    // with them.
    if (addressCells == 0 || addressCells > 2 || sizeCells == 0 || sizeCells > 2) return EFI_INVALID_PARAMETER;
    offset += (length + 3) & ~static_cast<UINTN>(3);
  }
}

// Lays out the handoff block, one descriptor per range and the end marker back to back in a single
// allocation, since a HOB list is walked by adding header lengths.
EFI_STATUS HobListInstall(const MEMORY_RANGE* ranges, UINTN count) {
  if (count == 0) return EFI_NOT_FOUND;
  UINTN size = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + count * sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) +
               sizeof(EFI_HOB_GENERIC_HEADER);
  VOID* memory = nullptr;
  EFI_STATUS status = gQemuBootServices->AllocatePool(EfiBootServicesData, size, &memory);
  if (EFI_ERROR(status)) return status;
  // Fields not assigned below must read as zero, and pool memory comes with arbitrary contents.
  Zero(memory, size);
  auto* handoff = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(memory);
  handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  // Starting from the opposite extremes lets the first range set both. Ranges 0x40000000 +
  // 0x10000000 and 0x80000000 + 0x10000000 give bottom 0x40000000 and top 0x90000000; the gap
  // between them does not show in these fields.
  UINT64 bottom = ~0ULL;
  UINT64 top = 0;
  auto* descriptor = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(handoff + 1);
  for (UINTN index = 0; index < count; ++index, ++descriptor) {
    descriptor->Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), 0};
    descriptor->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    descriptor->ResourceAttribute = SystemMemoryAttributes;
    descriptor->PhysicalStart = ranges[index].Start;
    descriptor->ResourceLength = ranges[index].Length;
    if (ranges[index].Start < bottom) bottom = ranges[index].Start;
    UINT64 end = ranges[index].Start + ranges[index].Length;
    // A sum that wrapped past 64 bits is held at the highest address, or it would be lost as a
    // small top.
    if (end < ranges[index].Start) end = ~0ULL;
    if (end > top) top = end;
  }
  // The loop left descriptor just past the last range, where space for the end marker was
  // reserved.
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(descriptor);
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  handoff->EfiMemoryBottom = bottom;
  handoff->EfiMemoryTop = top;
  handoff->EfiFreeMemoryBottom = bottom;
  handoff->EfiFreeMemoryTop = top;
  handoff->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(end);
  status = gQemuBootServices->InstallConfigurationTable(&gEfiHobListGuid, memory);
  // Once installed, the table refers to this memory, so it is freed only on failure.
  if (EFI_ERROR(status)) gQemuBootServices->FreePool(memory);
  return status;
}

// Returns the first table whose GUID matches byte for byte, or nullptr when there is none.
VOID* ConfigurationTableOf(EFI_SYSTEM_TABLE* systemTable, const EFI_GUID& guid) {
  for (UINTN index = 0; index < systemTable->NumberOfTableEntries; ++index) {
    const EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[index];
    const UINT8* a = reinterpret_cast<const UINT8*>(&entry.VendorGuid);
    const UINT8* b = reinterpret_cast<const UINT8*>(&guid);
    bool same = true;
    for (UINTN byte = 0; byte < sizeof(EFI_GUID); ++byte) same = same && a[byte] == b[byte];
    if (same) return entry.VendorTable;
  }
  return nullptr;
}

EFI_STATUS HobListInstallFromDeviceTree(EFI_SYSTEM_TABLE* systemTable) {
  const VOID* fdt = ConfigurationTableOf(systemTable, gFdtTableGuid);
  if (fdt == nullptr) return EFI_NOT_FOUND;
  MEMORY_RANGE ranges[MaximumMemoryRanges];
  UINTN count = 0;
  // The tree's own header bounds the walk; U-Boot's copy is at most a few megabytes.
  EFI_STATUS status = DeviceTreeMemoryRanges(fdt, 0x1000000, ranges, MaximumMemoryRanges, &count);
  if (EFI_ERROR(status)) return status;
  // HobListInstall copies the ranges, so the array may live on this stack. A tree without usable
  // memory ends here as EFI_NOT_FOUND.
  return HobListInstall(ranges, count);
}

EFI_DXE_SERVICES* DxeServicesTable() { return &mDxeServices; }

EFI_STATUS DxeServicesInstall() {
  UINT32 crc = 0;
  // The checksum is defined over the table with its own field zero, so a value from an earlier
  // call must be cleared first. If the calculation fails, the field stays 0 and the table is
  // installed all the same.
  mDxeServices.Hdr.CRC32 = 0;
  if (!EFI_ERROR(gQemuBootServices->CalculateCrc32(&mDxeServices, sizeof(mDxeServices), &crc))) {
    mDxeServices.Hdr.CRC32 = crc;
  }
  return gQemuBootServices->InstallConfigurationTable(&gEfiDxeServicesTableGuid, &mDxeServices);
}
