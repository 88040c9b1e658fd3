// Device-tree preparation: the tree checked, copied with room for the edits, and given the command line,
// the initrd range, a memory node, the reserved regions and the processor nodes.
#include "Kernboot/DeviceTree.h"

#include <libfdt.h>

#include "Arch/Cpu.h"
#include "Kernboot/SecondaryCores.h"
#include "Kernboot/MemoryResource.h"
#include "Kernboot/Messages.h"
#include "Kernboot/Settings.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/List.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/String.h"

namespace {

constexpr UINTN PageSize = 4096;
// Room beyond what the edits are known to need.
constexpr UINTN ExtraRoom = 0x300;
// A cpu node's name: "cpu@" and at most 8 hexadecimal digits.
constexpr UINTN CpuNodeNameSize = 10 + 3;
// The longest value of a cell list written here (address and size, each at most 4 cells).
constexpr UINT32 MaximumCells = 4;

constexpr UINTN PagesOf(UINTN size) { return size / PageSize + (size % PageSize != 0 ? 1 : 0); }
constexpr UINTN Align4(UINTN size) { return (size + 3) & ~static_cast<UINTN>(3); }

// What a new property takes in the structure and strings blocks, and a new node in the structure block.
constexpr UINTN PropertyRoom(UINTN nameLength, UINTN valueLength) {
  return 12 + Align4(valueLength) + nameLength + 1;
}
constexpr UINTN NodeRoom(UINTN nameLength) { return 8 + Align4(nameLength + 1); }

// A failed property write fails the preparation: out of room, or a tree libfdt found malformed.
[[nodiscard]] EFI_STATUS FdtStatus(int error) { return error == -FDT_ERR_NOSPACE ? EFI_BUFFER_TOO_SMALL : EFI_INVALID_PARAMETER; }

bool IsReservedDescriptor(const EFI_MEMORY_DESCRIPTOR* descriptor) { return IsKernelReservedType(descriptor->Type); }

// The firmware's memory map in pages of its own (released with MemoryMapFree), and how many of its
// descriptors the kernel must keep out of.
struct MEMORY_MAP {
  EFI_PHYSICAL_ADDRESS Pages;
  UINTN PageCount;
  UINTN Size;
  UINTN DescriptorSize;
  UINTN ReservedCount;

  const EFI_MEMORY_DESCRIPTOR* At(UINTN offset) const {
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(static_cast<UINTN>(Pages) + offset);
  }
};

// EFI_OUT_OF_RESOURCES when no pages hold the map; EFI_NOT_FOUND (an empty map) when the firmware gives none.
[[nodiscard]] EFI_STATUS MemoryMapGet(MEMORY_MAP* map) {
  *map = {};
  UINTN size = 0;
  UINTN key = 0;
  UINT32 version = 0;
  EFI_STATUS status = gBS->GetMemoryMap(&size, nullptr, &key, &map->DescriptorSize, &version);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;
  map->PageCount = PagesOf(size) + 1;
  status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, map->PageCount, &map->Pages);
  if (EFI_ERROR(status)) {
    map->PageCount = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  size = map->PageCount * PageSize;
  status = gBS->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(static_cast<UINTN>(map->Pages)), &key,
                             &map->DescriptorSize, &version);
  if (EFI_ERROR(status) || map->DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    (void)gBS->FreePages(map->Pages, map->PageCount);
    *map = {};
    return EFI_NOT_FOUND;
  }
  map->Size = size;
  for (UINTN offset = 0; offset + map->DescriptorSize <= map->Size; offset += map->DescriptorSize) {
    if (IsReservedDescriptor(map->At(offset))) ++map->ReservedCount;
  }
  return EFI_SUCCESS;
}

void MemoryMapFree(MEMORY_MAP* map) {
  if (map->PageCount != 0) (void)gBS->FreePages(map->Pages, map->PageCount);
  *map = {};
}

// Big-endian 32-bit word of the tree at offset (the caller keeps offset + 4 inside it).
UINT32 TreeWord(const UINT8* tree, UINTN offset) {
  fdt32_t word;
  MemCopy(&word, tree + offset, sizeof(word));
  return fdt32_to_cpu(word);
}

// Whether the tree has a version 17 header, its reserve map ends inside it and the structure block is one root node of nested nodes and
// properties, every tag, name and value inside the block and every property name inside the strings block. libfdt's own full check trusts part
// of this (a property before the root node makes it read through a null pointer), so it runs only on a
// structure that passed here. The header has been checked (its blocks lie inside totalSize).
bool StructureWalkable(const VOID* fdt, UINTN totalSize) {
  const auto* tree = static_cast<const UINT8*>(fdt);
  // Version 17 headers give both blocks' sizes; the older layouts, which leave libfdt guessing (and which
  // no current tool writes), are not taken.
  if (fdt_version(fdt) < 17) return false;
  const UINTN structOffset = fdt_off_dt_struct(fdt);
  const UINTN stringsOffset = fdt_off_dt_strings(fdt);
  if (structOffset > totalSize || stringsOffset > totalSize) return false;
  const UINTN structEnd = structOffset + fdt_size_dt_struct(fdt);
  const UINTN stringsSize = fdt_size_dt_strings(fdt);
  if (structEnd > totalSize || stringsSize > totalSize - stringsOffset) return false;
  // The reserve map: 16-byte entries up to one of size 0, all inside the tree.
  for (UINTN entry = fdt_off_mem_rsvmap(fdt);; entry += sizeof(fdt_reserve_entry)) {
    if (entry > totalSize || totalSize - entry < sizeof(fdt_reserve_entry)) return false;
    if (TreeWord(tree, entry + 8) == 0 && TreeWord(tree, entry + 12) == 0) break;
  }
  UINTN offset = structOffset;
  UINTN depth = 0;
  bool rootSeen = false;
  for (;;) {
    if (structEnd - offset < 4) return false;
    const UINT32 tag = TreeWord(tree, offset);
    offset += 4;
    switch (tag) {
      case FDT_BEGIN_NODE: {
        // One root: a node at depth 0 only once.
        if (depth == 0 && rootSeen) return false;
        rootSeen = true;
        ++depth;
        const UINTN nameLength = AsciiStrnLenS(reinterpret_cast<const CHAR8*>(tree + offset), structEnd - offset);
        if (nameLength == structEnd - offset) return false;
        offset += Align4(nameLength + 1);
        break;
      }
      case FDT_END_NODE:
        if (depth == 0) return false;
        --depth;
        break;
      case FDT_PROP: {
        if (depth == 0 || structEnd - offset < 8) return false;
        const UINTN length = TreeWord(tree, offset);
        const UINTN nameOffset = TreeWord(tree, offset + 4);
        offset += 8;
        if (length > structEnd - offset || nameOffset >= stringsSize) return false;
        const CHAR8* name = reinterpret_cast<const CHAR8*>(tree + stringsOffset + nameOffset);
        if (AsciiStrnLenS(name, stringsSize - nameOffset) == stringsSize - nameOffset) return false;
        offset += Align4(length);
        break;
      }
      case FDT_NOP:
        break;
      case FDT_END:
        return depth == 0 && rootSeen;
      default:
        return false;
    }
    if (offset > structEnd) return false;
  }
}

// A 32-bit cell count property of node, or fallback when it is absent or malformed.
UINT32 CellCount(const VOID* fdt, int node, const CHAR8* name, UINT32 fallback) {
  int length = 0;
  const auto* value = static_cast<const fdt32_t*>(fdt_getprop(fdt, node, name, &length));
  if (value == nullptr || length != sizeof(fdt32_t)) return fallback;
  return fdt32_to_cpu(*value);
}

// value as a big-endian list of cells at out; false when it does not fit.
bool PutCells(UINT8* out, UINT32 cells, UINT64 value) {
  for (UINT32 index = 0; index < cells; ++index) {
    const UINT32 shift = 32 * (cells - 1 - index);
    const UINT32 word = shift < 64 ? static_cast<UINT32>(value >> shift) : 0;
    const fdt32_t big = cpu_to_fdt32(word);
    MemCopy(out + 4 * index, &big, sizeof(big));
  }
  return cells >= 2 || value <= 0xFFFFFFFF;
}

// "cpu@" and the unit address in lower-case hexadecimal without leading zeros (device-tree names are lower
// case).
void CpuNodeName(UINT32 unit, CHAR8 (&name)[CpuNodeNameSize]) {
  constexpr CHAR8 Digits[] = "0123456789abcdef";
  CHAR8 reversed[8];
  UINTN count = 0;
  do {
    reversed[count++] = Digits[unit & 0xF];
    unit >>= 4;
  } while (unit != 0);
  MemCopy(name, "cpu@", 4);
  for (UINTN index = 0; index < count; ++index) name[4 + index] = reversed[count - 1 - index];
  name[4 + count] = '\0';
}

bool IsSpinTable(const VOID* fdt, int node) {
  int length = 0;
  const VOID* method = fdt_getprop(fdt, node, "enable-method", &length);
  return method != nullptr && length == sizeof("spin-table") && MemEqual(method, "spin-table", sizeof("spin-table"));
}

const MP_CORE_TABLE* CoreTable() { return static_cast<const MP_CORE_TABLE*>(ConfigurationTableGet(&gMpCoreTableGuid)); }

// What the edits can add to the tree: the command line, the initrd range, a memory node, the reserve
// entries and, for each core, its node and properties. False when the sum overflows.
bool EditRoom(const CHAR8* commandLine, UINTN reservedCount, UINTN* room) {
  UINTN total = ExtraRoom;
  const auto add = [&](UINTN more) { return !__builtin_add_overflow(total, more, &total); };
  bool fits = true;
  if (commandLine != nullptr) fits &= add(PropertyRoom(8, AsciiStrLen(commandLine) + 1));
  fits &= add(2 * PropertyRoom(17, 8));
  fits &= add(NodeRoom(6) + 2 * PropertyRoom(11, 7) + PropertyRoom(3, 8 * MaximumCells));
  UINTN reserveRoom = 0;
  fits &= !__builtin_mul_overflow(reservedCount, sizeof(fdt_reserve_entry), &reserveRoom) && add(reserveRoom);
  if (const MP_CORE_TABLE* table = CoreTable(); table != nullptr) {
    constexpr UINTN PerCore = NodeRoom(CpuNodeNameSize) + PropertyRoom(11, 4) + PropertyRoom(3, 8) +
                              PropertyRoom(16, 8) + PropertyRoom(6, 9);
    UINTN coreRoom = 0;
    fits &= add(NodeRoom(4) + PropertyRoom(4, 5) + 2 * PropertyRoom(14, 4));
    fits &= table->CoreCount <= ~static_cast<UINTN>(0) &&
            !__builtin_mul_overflow(static_cast<UINTN>(table->CoreCount), PerCore, &coreRoom) && add(coreRoom);
  }
  *room = total;
  return fits;
}

// How an edit step ended: done, the tree as loaded (a node that could not be added), or failed.
enum EDIT_RESULT { EditDone, EditUseLoadedTree, EditFailed };

struct EDIT {
  VOID* Fdt;
  EFI_STATUS Status;

  // Sets a property; a failure is the preparation's failure, reported with what was being written.
  bool Set(int node, const CHAR8* name, const VOID* value, UINTN length, const CHAR8* report = nullptr) {
    int error = fdt_setprop(Fdt, node, name, value, static_cast<int>(length));
    if (error == 0) return true;
    if (report != nullptr) DebugMessage(DEBUG_ERROR, report, error);
    Status = FdtStatus(error);
    return false;
  }
  bool SetString(int node, const CHAR8* name, const CHAR8* value) {
    return Set(node, name, value, AsciiStrLen(value) + 1);
  }
  bool Set64(int node, const CHAR8* name, UINT64 value, const CHAR8* report = nullptr) {
    const fdt64_t big = cpu_to_fdt64(value);
    return Set(node, name, &big, sizeof(big), report);
  }
  bool Set32(int node, const CHAR8* name, UINT32 value) {
    const fdt32_t big = cpu_to_fdt32(value);
    return Set(node, name, &big, sizeof(big));
  }
};

EDIT_RESULT EditChosen(EDIT* edit, const CHAR8* commandLine, EFI_PHYSICAL_ADDRESS initrdBase, UINTN initrdSize) {
  int chosen = fdt_subnode_offset(edit->Fdt, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(edit->Fdt, 0, "chosen");
  if (chosen < 0) {
    DebugMessage(DEBUG_ERROR, "Error on finding 'chosen' node\n");
    return EditUseLoadedTree;
  }
  if constexpr (DebugCodeEnabled()) {
    int length = 0;
    const auto* bootArgs = static_cast<const CHAR8*>(fdt_getprop(edit->Fdt, chosen, "bootargs", &length));
    // Only a terminated value is printed: the tree is outside input.
    if (bootArgs != nullptr && length > 0 && AsciiStrnLenS(bootArgs, static_cast<UINTN>(length)) < static_cast<UINTN>(length)) {
      DebugMessage(DEBUG_ERROR, "BootArg: %a\n", bootArgs);
    }
  }
  if (commandLine != nullptr && commandLine[0] != '\0' &&
      !edit->Set(chosen, "bootargs", commandLine, AsciiStrLen(commandLine) + 1, "Fail to set new 'bootarg' (err:%d)\n")) {
    return EditFailed;
  }
  if (initrdSize != 0) {
    if (!edit->Set64(chosen, "linux,initrd-start", initrdBase, "Fail to set new 'linux,initrd-start' (err:%d)\n") ||
        !edit->Set64(chosen, "linux,initrd-end", initrdBase + initrdSize,
                     "Fail to set new 'linux,initrd-end' (err:%d)\n")) {
      return EditFailed;
    }
  }
  return EditDone;
}

// A memory node from the first system-memory range, only when the tree has none; its "reg" in the root's
// cells (2 and 1 when the root does not say).
EDIT_RESULT EditMemory(EDIT* edit) {
  if (fdt_subnode_offset(edit->Fdt, 0, "memory") >= 0) return EditDone;
  const UINT32 addressCells = CellCount(edit->Fdt, 0, "#address-cells", 2);
  const UINT32 sizeCells = CellCount(edit->Fdt, 0, "#size-cells", 1);
  if (addressCells == 0 || addressCells > MaximumCells || sizeCells == 0 || sizeCells > MaximumCells) {
    DebugMessage(DEBUG_ERROR, "Fail to set new 'memory region' (err:%d)\n", -FDT_ERR_BADNCELLS);
    edit->Status = EFI_INVALID_PARAMETER;
    return EditFailed;
  }
  LIST_LINK resources;
  EFI_STATUS status = CollectMemoryResources(&resources);
  if (status == EFI_NOT_FOUND) return EditDone;  // nothing to describe
  if (EFI_ERROR(status)) {
    edit->Status = status;
    return EditFailed;
  }
  const MEMORY_RESOURCE* first = ContainerOf<MEMORY_RESOURCE, &MEMORY_RESOURCE::Link>(resources.ForwardLink);
  UINT8 reg[8 * MaximumCells] = {};
  const bool fits = PutCells(reg, addressCells, first->PhysicalStart) &&
                    PutCells(reg + 4 * addressCells, sizeCells, first->ResourceLength);
  FreeMemoryResources(&resources);
  if (!fits) {
    DebugMessage(DEBUG_ERROR, "Fail to set new 'memory region' (err:%d)\n", -FDT_ERR_BADVALUE);
    edit->Status = EFI_INVALID_PARAMETER;
    return EditFailed;
  }
  int memory = fdt_add_subnode(edit->Fdt, 0, "memory");
  if (memory < 0) {
    edit->Status = FdtStatus(memory);
    return EditFailed;
  }
  if (!edit->SetString(memory, "name", "memory") || !edit->SetString(memory, "device_type", "memory") ||
      !edit->Set(memory, "reg", reg, 4 * (addressCells + sizeCells), "Fail to set new 'memory region' (err:%d)\n")) {
    return EditFailed;
  }
  return EditDone;
}

void EditReserved(EDIT* edit, const MEMORY_MAP& map) {
  // No map (the firmware gave none) has no descriptor size: nothing to walk.
  if (map.DescriptorSize == 0) return;
  for (UINTN offset = 0; offset + map.DescriptorSize <= map.Size; offset += map.DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR* descriptor = map.At(offset);
    if (!IsReservedDescriptor(descriptor)) continue;
    const UINT64 size = descriptor->NumberOfPages * PageSize;
    DebugMessage(DEBUG_VERBOSE, "Reserved region of type %d [0x%lX, 0x%lX]\n", descriptor->Type,
                 descriptor->PhysicalStart, descriptor->PhysicalStart + size);
    int error = fdt_add_mem_rsv(edit->Fdt, descriptor->PhysicalStart, size);
    if (error != 0) PrintConsole(u"Warning: Fail to add 'memreserve' (err:%d)\n", error);
  }
}

EDIT_RESULT EditCores(EDIT* edit, bool spinTable) {
  const MP_CORE_TABLE* table = CoreTable();
  if (table == nullptr || table->Cores == nullptr) return EditDone;
  const UINT64 mpidr = ArchReadSystemRegister(ArchRegisterMpidr);
  const UINT32 bootCluster = static_cast<UINT32>((mpidr >> 8) & 0xFF);
  const UINT32 bootCore = static_cast<UINT32>(mpidr & 0xFF);

  int cpus = fdt_subnode_offset(edit->Fdt, 0, "cpus");
  const bool created = cpus < 0;
  if (created) {
    cpus = fdt_add_subnode(edit->Fdt, 0, "cpus");
    if (cpus < 0) {
      DebugMessage(DEBUG_ERROR, "Error on creating '%a' node\n", "cpus");
      return EditUseLoadedTree;
    }
    if (!edit->SetString(cpus, "name", "cpus") || !edit->Set32(cpus, "#address-cells", 2) ||
        !edit->Set32(cpus, "#size-cells", 0)) {
      return EditFailed;
    }
  }
  for (UINT64 index = 0; index < table->CoreCount; ++index) {
    const MP_CORE_ENTRY& entry = table->Cores[index];
    const UINT32 unit = (entry.Cluster << 8) | entry.Core;
    CHAR8 name[CpuNodeNameSize];
    CpuNodeName(unit, name);
    int cpu = -FDT_ERR_NOTFOUND;
    if (created) {
      cpu = fdt_add_subnode(edit->Fdt, cpus, name);
      if (cpu < 0) {
        DebugMessage(DEBUG_ERROR, "Error on creating '%a' node\n", name);
        return EditUseLoadedTree;
      }
      if (!edit->SetString(cpu, "device_type", "cpu") || !edit->Set64(cpu, "reg", unit)) return EditFailed;
    } else {
      cpu = FindCpuNode(edit->Fdt, cpus, unit);
      if (cpu < 0) continue;
    }
    if (spinTable && IsSpinTable(edit->Fdt, cpu)) {
      if (!edit->Set64(cpu, "cpu-release-addr", entry.ReleaseMailbox)) return EditFailed;
      if ((entry.Cluster != bootCluster || entry.Core != bootCore) && !edit->SetString(cpu, "status", "disabled")) {
        return EditFailed;
      }
    }
  }
  return EditDone;
}

}  // namespace

int FindCpuNode(const VOID* fdt, int cpus, UINT32 unit) {
  const UINT32 addressCells = CellCount(fdt, cpus, "#address-cells", 2);
  int node = 0;
  fdt_for_each_subnode(node, fdt, cpus) {
    int nameLength = 0;
    const CHAR8* nodeName = fdt_get_name(fdt, node, &nameLength);
    if (nodeName == nullptr || nameLength < 3 || AsciiStrnCmp(nodeName, "cpu", 3) != 0) continue;
    if (nameLength > 3 && nodeName[3] != '@') continue;
    int length = 0;
    const auto* reg = static_cast<const UINT8*>(fdt_getprop(fdt, node, "reg", &length));
    if (reg == nullptr || addressCells == 0 || addressCells > MaximumCells ||
        length < static_cast<int>(4 * addressCells)) {
      continue;
    }
    UINT64 value = 0;
    for (UINT32 index = 0; index < addressCells; ++index) {
      fdt32_t cell;
      MemCopy(&cell, reg + 4 * index, sizeof(cell));
      value = (value << 32) | fdt32_to_cpu(cell);
    }
    if (value == unit) return node;
  }
  // A node named for the unit is taken only when it has no reg of its own to say otherwise.
  CHAR8 name[CpuNodeNameSize];
  CpuNodeName(unit, name);
  const int named = fdt_subnode_offset(fdt, cpus, name);
  if (named >= 0 && fdt_getprop(fdt, named, "reg", nullptr) != nullptr) return -FDT_ERR_NOTFOUND;
  return named;
}

EFI_STATUS UpdateCpuNodes(VOID* fdt, bool spinTable) {
  EDIT edit = {fdt, EFI_SUCCESS};
  switch (EditCores(&edit, spinTable)) {
    case EditDone:
      return EFI_SUCCESS;
    case EditUseLoadedTree:
      return EFI_ABORTED;
    default:
      return edit.Status;
  }
}

bool IsKernelReservedType(UINT32 memoryType) {
  switch (memoryType) {
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiUnusableMemory:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      return true;
    default:
      return false;
  }
}

EFI_STATUS RelocateDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, const VOID* tree, UINTN treeSize, UINTN room,
                              EFI_PHYSICAL_ADDRESS* copy, UINTN* bufferSize, EFI_PHYSICAL_ADDRESS* allocation,
                              UINTN* pages) {
  UINTN size = 0;
  if (__builtin_add_overflow(treeSize, room, &size) || __builtin_add_overflow(size, DeviceTreeAlignment, &size)) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINTN pageCount = PagesOf(size);
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS limit = 0;
  if (DeviceTreeWindowSize != 0 && !__builtin_add_overflow(ramBase, DeviceTreeWindowSize, &limit)) {
    address = limit;
    status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, pageCount, &address);
    if (EFI_ERROR(status)) {
      DebugMessage(DEBUG_WARN,
                   "Warning: Failed to load FDT below address 0x%lX (%r). Will try again at a random address "
                   "anywhere.\n",
                   limit, status);
    }
  }
  if (EFI_ERROR(status)) {
    status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, pageCount, &address);
    if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
    DebugMessage(DEBUG_WARN,
                 "WARNING: Loaded FDT at random address 0x%lX.\nWARNING: There is a risk of accidental overwriting "
                 "by other code/data.\n",
                 address);
  }
  EFI_PHYSICAL_ADDRESS aligned = address;
  if (DeviceTreeAlignment != 0) aligned = (address + DeviceTreeAlignment - 1) & ~(DeviceTreeAlignment - 1);
  UINTN available = static_cast<UINTN>(address + pageCount * PageSize - aligned);
  // libfdt sizes are int: a buffer beyond that is not used past it.
  if (available > 0x7FFFFFFF) available = 0x7FFFFFFF;
  int error = fdt_open_into(tree, reinterpret_cast<VOID*>(static_cast<UINTN>(aligned)), static_cast<int>(available));
  if (error != 0) {
    DebugMessage(DEBUG_ERROR, "fdt_open_into(): %a\n", fdt_strerror(error));
    (void)gBS->FreePages(address, pageCount);
    return EFI_INVALID_PARAMETER;
  }
  *copy = aligned;
  *bufferSize = available;
  *allocation = address;
  *pages = pageCount;
  return EFI_SUCCESS;
}

EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, const CHAR8* commandLine, EFI_PHYSICAL_ADDRESS initrdBase,
                             UINTN initrdSize, EFI_PHYSICAL_ADDRESS* deviceTree, UINTN* deviceTreeSize,
                             bool ownsTree) {
  const VOID* tree = reinterpret_cast<const VOID*>(static_cast<UINTN>(*deviceTree));
  // The header is read only once enough bytes are known to be there.
  int error = *deviceTreeSize < sizeof(fdt_header) ? -FDT_ERR_TRUNCATED : fdt_check_header(tree);
  if (error != 0) {
    PrintConsole(u"ERROR: Device Tree header not valid (err:%d)\n", error);
    return EFI_INVALID_PARAMETER;
  }
  const UINTN totalSize = fdt_totalsize(tree);
  if (*deviceTreeSize < totalSize) {
    PrintConsole(u"ERROR: Incomplete FDT. Only %d/%d bytes have been loaded.\n", static_cast<UINT32>(*deviceTreeSize),
                 static_cast<UINT32>(totalSize));
    return EFI_INVALID_PARAMETER;
  }
  // The header alone does not make a tree libfdt can copy: a structure whose blocks disagree with it would
  // be moved with negative lengths. The whole tree is checked before anything is done with it.
  error = StructureWalkable(tree, totalSize) ? fdt_check_full(tree, totalSize) : -FDT_ERR_BADSTRUCTURE;
  if (error != 0) {
    PrintConsole(u"ERROR: Device Tree not valid (err:%d)\n", error);
    return EFI_INVALID_PARAMETER;
  }
  const UINTN loadedSize = *deviceTreeSize;
  const auto useLoadedTree = [&] {
    *deviceTreeSize = totalSize;
    return EFI_SUCCESS;
  };

  // The memory map first, so that the room for its reserve entries is known before the copy is made.
  MEMORY_MAP map;
  EFI_STATUS status = MemoryMapGet(&map);
  if (status == EFI_OUT_OF_RESOURCES) return useLoadedTree();
  ScopeExit releaseMap([&] { MemoryMapFree(&map); });
  UINTN room = 0;
  if (!EditRoom(commandLine, map.ReservedCount, &room)) return useLoadedTree();

  EFI_PHYSICAL_ADDRESS copy = 0;
  EFI_PHYSICAL_ADDRESS allocation = 0;
  UINTN bufferSize = 0;
  UINTN pages = 0;
  if (EFI_ERROR(RelocateDeviceTree(ramBase, tree, totalSize, room, &copy, &bufferSize, &allocation, &pages))) {
    return useLoadedTree();
  }
  ScopeExit releaseCopy([&] { (void)gBS->FreePages(allocation, pages); });

  EDIT edit = {reinterpret_cast<VOID*>(static_cast<UINTN>(copy)), EFI_SUCCESS};
  EDIT_RESULT result = EditChosen(&edit, commandLine, initrdBase, initrdSize);
  if (result == EditDone) result = EditMemory(&edit);
  if (result == EditDone) EditReserved(&edit, map);
  if (result == EditDone) result = EditCores(&edit, UseSpinTableForSecondaryCores);
  if (result == EditUseLoadedTree) return useLoadedTree();
  if (result == EditFailed) return edit.Status;

  releaseCopy.Dismiss();
  if (ownsTree) (void)gBS->FreePages(*deviceTree, PagesOf(loadedSize));
  (void)fdt_pack(edit.Fdt);
  *deviceTree = copy;
  *deviceTreeSize = fdt_totalsize(edit.Fdt);
  // The copy keeps exactly the pages it fills: the alignment's slack before it and the room left after it
  // go back, so whoever releases the tree releases the pages at its address.
  const UINTN head = static_cast<UINTN>(copy - allocation) / PageSize;
  const UINTN used = PagesOf(*deviceTreeSize);
  if (head != 0) (void)gBS->FreePages(allocation, head);
  if (pages > head + used) (void)gBS->FreePages(copy + used * PageSize, pages - head - used);
  return EFI_SUCCESS;
}
