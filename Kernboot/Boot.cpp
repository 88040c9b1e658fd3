// The boot: loading and placing the kernel, the initrd and the device tree, parking the secondary cores,
// leaving the boot services and entering the kernel.
#include "Kernboot/Boot.h"

#include "Arch/Cpu.h"
#include "Arch/Mmio.h"
#include "BootLoad/Loader.h"
#include "Kernboot/AArch64/SecondaryCoreParking.h"
#include "Kernboot/DeviceTree.h"
#include "Kernboot/Settings.h"
#include "Support/Cache.h"
#include "Support/Console.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Print.h"
#include "Support/Serial.h"
#include "Support/String.h"
#include "Support/Unaligned.h"
#include "Uefi/DeviceTree.h"
#include "Uefi/Uefi.h"

namespace {

// The AArch64 boot protocol's placement: the kernel at a 2 MiB boundary plus 0x80000, preferably at
// RamBase + 0x80000.
constexpr UINT64 KernelOffset = 0x80000;
constexpr UINT64 KernelAlignment = 0x200000;
// A legacy image header (64 bytes, magic 0x56190527 in its first eight bytes) is skipped on the kernel and
// the initrd.
constexpr UINT64 LegacyHeaderMagic = 0x56190527;
constexpr UINTN LegacyHeaderSize = 0x40;
// The arm64 Image header: image_size (the bytes the kernel occupies once running, its BSS included) at
// byte 16, the magic "ARM\x64" at byte 0x38.
constexpr UINTN ImageHeaderSize = 0x40;
constexpr UINTN ImageSizeOffset = 16;
constexpr UINTN ImageMagicOffset = 0x38;
constexpr UINT32 ImageMagic = 0x644D5241;

// The software-generated interrupt to every core but this one (target-list filter 1), CPU targets 0x0E.
constexpr UINTN DistributorSoftwareInterruptRegister = 0xF00;
constexpr UINT32 WakeInterruptValue = (1u << 24) | (0x0Eu << 16) | WakeInterruptId;

// ExitBootServices fails when the map changed since GetMemoryMap; a few tries cover a firmware whose own
// work during the exit changes it. More failures than this is a firmware that will not let go.
constexpr UINTN ExitBootServicesAttempts = 8;

// The memory map's buffer for leaving the boot services, allocated while a failure can still be unwound.
constinit PAGES mMemoryMap = {};
// Set once ExitBootServices has been called: from then on nothing of the firmware may be used, whatever
// the call answered.
constinit bool mExitCalled = false;

VOID* At(EFI_PHYSICAL_ADDRESS address) { return reinterpret_cast<VOID*>(static_cast<UINTN>(address)); }

bool HasLegacyHeader(EFI_PHYSICAL_ADDRESS address, UINTN size) {
  return size >= LegacyHeaderSize && ReadUnaligned64(At(address)) == LegacyHeaderMagic;
}

UINT64 PagesFor(UINT64 bytes) { return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0 ? 1 : 0); }

bool IsKernelPlaced(EFI_PHYSICAL_ADDRESS address) { return address % KernelAlignment == KernelOffset; }

// Loaded where the protocol wants it: reserve the rest of the kernel's footprint in place.
bool ReserveInPlace(LOADED_FILE* kernel, UINT64 footprintPages) {
  if (!IsKernelPlaced(kernel->Address)) return false;
  if (footprintPages <= kernel->File.Count) return true;
  EFI_PHYSICAL_ADDRESS tail = kernel->File.Address + kernel->File.Count * EFI_PAGE_SIZE;
  UINTN count = footprintPages - kernel->File.Count;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, count, &tail))) return false;
  kernel->Extra = {tail, count};
  return true;
}

// Loaded elsewhere (or with no room for its BSS): allocate the footprint plus one alignment of room, place
// the kernel at the first 2 MiB boundary plus 0x80000 inside, copy it there and give back the rest, so the
// destination is memory reserved for it before a byte moves.
EFI_STATUS MoveKernel(EFI_PHYSICAL_ADDRESS ramBase, LOADED_FILE* kernel, UINT64 footprintPages) {
  if (footprintPages > (~0ULL - KernelAlignment) / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  UINT64 count = footprintPages + KernelAlignment / EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS region = ramBase + LoadWindowSize;
  EFI_STATUS status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, count, &region);
  if (EFI_ERROR(status)) status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, count, &region);
  if (EFI_ERROR(status)) return status;
  EFI_PHYSICAL_ADDRESS place = (region & ~(KernelAlignment - 1)) + KernelOffset;
  if (place < region) place += KernelAlignment;
  MemCopy(At(place), At(kernel->Address), kernel->Size);
  UINTN size = kernel->Size;
  ReleaseFile(kernel);
  EFI_PHYSICAL_ADDRESS end = place + footprintPages * EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS regionEnd = region + count * EFI_PAGE_SIZE;
  if (place > region) (void)gBS->FreePages(region, (place - region) / EFI_PAGE_SIZE);
  if (regionEnd > end) (void)gBS->FreePages(end, (regionEnd - end) / EFI_PAGE_SIZE);
  kernel->File = {place, footprintPages};
  kernel->Address = place;
  kernel->Size = size;
  return EFI_SUCCESS;
}

// Records a successful load: the pages the loader allocated for size bytes at address.
LOADED_FILE Loaded(EFI_PHYSICAL_ADDRESS address, UINTN size) {
  return LOADED_FILE{{address, LoaderPageCount(size)}, {}, address, size};
}

EFI_STATUS LoadInitrd(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* path, LOADED_FILE* initrd) {
  EFI_PHYSICAL_ADDRESS address = ramBase + LoadWindowSize;
  UINTN size = 0;
  EFI_STATUS status = LoadFileByDevicePath(path, AllocateMaxAddress, &address, &size);
  // A full window answers EFI_OUT_OF_RESOURCES on some firmware and EFI_NOT_FOUND on others.
  if (status == EFI_OUT_OF_RESOURCES || status == EFI_NOT_FOUND) {
    status = LoadFileByDevicePath(path, AllocateAnyPages, &address, &size);
  }
  if (EFI_ERROR(status)) {
    ConsolePrint(u"ERROR: Did not find initrd image (%r).\n", status);
    return status;
  }
  *initrd = Loaded(address, size);
  if (HasLegacyHeader(address, size)) {
    initrd->Address += LegacyHeaderSize;
    initrd->Size -= LegacyHeaderSize;
  }
  return EFI_SUCCESS;
}

// The tree from its path (owned: its pages are ours) or the firmware's configuration table (not owned).
EFI_STATUS LoadDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* path, LOADED_FILE* tree) {
  if (path == nullptr) {
    VOID* table = ConfigurationTableGet(&gFdtTableGuid);
    if (table == nullptr) {
      ConsolePrint(u"ERROR: Did not get the Device Tree blob (%r).\n", EFI_NOT_FOUND);
      return EFI_NOT_FOUND;
    }
    const UINT8* header = static_cast<const UINT8*>(table);
    UINT32 totalSize = (static_cast<UINT32>(header[4]) << 24) | (static_cast<UINT32>(header[5]) << 16) |
                       (static_cast<UINT32>(header[6]) << 8) | header[7];
    *tree = LOADED_FILE{{}, {}, reinterpret_cast<UINTN>(table), totalSize};
    return EFI_SUCCESS;
  }
  EFI_PHYSICAL_ADDRESS address = ramBase + LoadWindowSize;
  UINTN size = 0;
  EFI_STATUS status = LoadFileByDevicePath(path, AllocateMaxAddress, &address, &size);
  if (EFI_ERROR(status)) {
    ConsolePrint(u"ERROR: Did not find Device Tree blob (%r).\n", status);
    return status;
  }
  *tree = Loaded(address, size);
  return EFI_SUCCESS;
}

// Every configuration-table entry with the multi-processor core table's GUID, in table order.
template <typename VISIT>
void ForEachCoreTable(VISIT visit) {
  for (UINTN index = 0; index < gST->NumberOfTableEntries; ++index) {
    const EFI_CONFIGURATION_TABLE& entry = gST->ConfigurationTable[index];
    if (entry.VendorGuid == gMpCoreTableGuid && entry.VendorTable != nullptr) {
      visit(*static_cast<MP_CORE_TABLE*>(entry.VendorTable));
    }
  }
}

// Writes an 8-bit formatted line straight to the serial port (no boot service is used).
void SerialPrint(const CHAR8* format, ...) {
  CHAR8 buffer[100];
  VA_LIST arguments;
  VA_START(arguments, format);
  UINTN length = FormatAsciiList(buffer, sizeof(buffer), format, arguments);
  VA_END(arguments);
  SerialWrite(reinterpret_cast<const UINT8*>(buffer), length);
}

}  // namespace

void ReleasePages(PAGES* pages) {
  if (pages->Count != 0) (void)gBS->FreePages(pages->Address, pages->Count);
  *pages = {};
}

void ReleaseFile(LOADED_FILE* file) {
  ReleasePages(&file->File);
  ReleasePages(&file->Extra);
  *file = {};
}

UINT64 KernelFootprint(EFI_PHYSICAL_ADDRESS address, UINTN size) {
  UINT64 header = HasLegacyHeader(address, size) ? LegacyHeaderSize : 0;
  if (size - header < ImageHeaderSize) return size;
  const UINT8* image = static_cast<const UINT8*>(At(address + header));
  if (ReadUnaligned32(image + ImageMagicOffset) != ImageMagic) return size;
  UINT64 imageSize = ReadUnaligned64(image + ImageSizeOffset);
  UINT64 footprint = 0;
  if (__builtin_add_overflow(imageSize, header, &footprint)) return 0;
  return footprint > size ? footprint : size;
}

EFI_STATUS LoadKernel(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* path, LOADED_FILE* kernel) {
  EFI_PHYSICAL_ADDRESS address = ramBase + KernelOffset;
  UINTN size = 0;
  EFI_STATUS status = LoadFileByDevicePath(path, AllocateAddress, &address, &size);
  if (EFI_ERROR(status)) {
    address = ramBase + LoadWindowSize;
    status = LoadFileByDevicePath(path, AllocateMaxAddress, &address, &size);
  }
  if (EFI_ERROR(status)) {
    ConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", status);
    return status;
  }
  *kernel = Loaded(address, size);
  UINT64 footprint = KernelFootprint(address, size);
  if (footprint == 0) {
    ReleaseFile(kernel);
    ConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", EFI_LOAD_ERROR);
    return EFI_LOAD_ERROR;
  }
  UINT64 footprintPages = PagesFor(footprint);
  if (ReserveInPlace(kernel, footprintPages)) return EFI_SUCCESS;
  status = MoveKernel(ramBase, kernel, footprintPages);
  if (EFI_ERROR(status)) {
    ReleaseFile(kernel);
    ConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", status);
  }
  return status;
}

// The mailbox of a core is indexed by its affinity exactly as the parking code computes it on that core, so
// any core order and any cluster layout works. Refused (nothing written) when a core's affinity has no
// mailbox, when the mailboxes would reach the kernel, or when the parking address does not fit the
// platform's 32-bit mailbox registers.
void ParkSecondaryCores(EFI_PHYSICAL_ADDRESS kernelAddress, EFI_PHYSICAL_ADDRESS* parkingAddress,
                        UINTN* parkingPages) {
  *parkingAddress = 0;
  *parkingPages = 0;
  EFI_PHYSICAL_ADDRESS address = kernelAddress - KernelOffset;
  UINT64 highestIndex = 0;
  bool representable = true;
  ForEachCoreTable([&](const MP_CORE_TABLE& table) {
    for (UINT64 index = 0; table.Cores != nullptr && index < table.CoreCount; ++index) {
      const MP_CORE_ENTRY& core = table.Cores[index];
      if (core.Cluster > SecondaryCoreMaximumAffinity || core.Core > SecondaryCoreMaximumAffinity) {
        representable = false;
        return;
      }
      UINT64 mailbox = SecondaryCoreMailboxIndex(core.Cluster, core.Core);
      if (mailbox > highestIndex) highestIndex = mailbox;
    }
  });
  const EFI_PHYSICAL_ADDRESS mailboxBase = address + SecondaryCoreParkingCodeSize;
  const UINT64 areaBytes = SecondaryCoreParkingCodeSize + 8 * (highestIndex + 1);
  EFI_STATUS status = EFI_SUCCESS;
  if (!representable || areaBytes > KernelOffset || address > 0xFFFFFFFFULL) {
    status = EFI_UNSUPPORTED;
  } else {
    status = gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesCode, PagesFor(areaBytes), &address);
  }
  if (EFI_ERROR(status)) {
    ConsolePrint(u"Warning: Failed to reserve the memory required for the secondary cores at 0x%lX, Status = %r\n",
                 kernelAddress - KernelOffset, status);
    return;
  }
  *parkingAddress = address;
  *parkingPages = PagesFor(areaBytes);
  MemZero(At(address), areaBytes);
  MemCopy(At(address), SecondaryCoreParkingCode, SecondaryCoreParkingCodeSize);
  WriteUnaligned64(static_cast<UINT8*>(At(address)) + SecondaryCoreParkingLiteralOffset, mailboxBase);
  ForEachCoreTable([&](MP_CORE_TABLE& table) {
    for (UINT64 index = 0; table.Cores != nullptr && index < table.CoreCount; ++index) {
      MP_CORE_ENTRY& core = table.Cores[index];
      // The platform's holding mechanism releases the core into the parking code.
      MmioWrite32(static_cast<UINTN>(core.ReleaseMailbox), static_cast<UINT32>(address));
      core.ReleaseMailbox = mailboxBase + 8 * SecondaryCoreMailboxIndex(core.Cluster, core.Core);
      *static_cast<volatile UINT64*>(At(core.ReleaseMailbox)) = 0;
    }
  });
  // The cores run the code with their caches off: it and the mailboxes must be in memory.
  DataCacheCleanBySetWay();
}

EFI_STATUS BootWithDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* kernelPath,
                              EFI_DEVICE_PATH_PROTOCOL* initrdPath, EFI_DEVICE_PATH_PROTOCOL* fdtPath,
                              const CHAR8* commandLine) {
  // The placement rules need a memory base from which the kernel's address and the load window are found.
  if (ramBase > ~0ULL - LoadWindowSize || kernelPath == nullptr) return EFI_INVALID_PARAMETER;
  mExitCalled = false;
  LOADED_FILE kernel = {};
  LOADED_FILE initrd = {};
  LOADED_FILE tree = {};
  PAGES parking = {};
  EFI_STATUS status = LoadKernel(ramBase, kernelPath, &kernel);
  if (EFI_ERROR(status)) return status;
  if (initrdPath != nullptr) {
    status = LoadInitrd(ramBase, initrdPath, &initrd);
    if (EFI_ERROR(status)) {
      ReleaseFile(&kernel);
      return status;
    }
  }
  status = LoadDeviceTree(ramBase, fdtPath, &tree);
  if (EFI_ERROR(status)) {
    ReleaseFile(&initrd);
    ReleaseFile(&kernel);
    return status;
  }
  // The memory map's buffer is reserved now, while a failure can still be unwound: once the tree is
  // prepared its copy is the kernel's.
  status = ReserveMemoryMap();
  if (EFI_ERROR(status)) {
    ReleaseFile(&tree);
    ReleaseFile(&initrd);
    ReleaseFile(&kernel);
    return status;
  }
  if constexpr (UseSpinTableForSecondaryCores) ParkSecondaryCores(kernel.Address, &parking.Address, &parking.Count);
  EFI_PHYSICAL_ADDRESS fdtAddress = tree.Address;
  UINTN fdtSize = tree.Size;
  status = PrepareDeviceTree(ramBase, commandLine, initrd.Address, initrd.Size, &fdtAddress, &fdtSize,
                             fdtPath != nullptr);
  if (EFI_ERROR(status)) {
    ConsolePrint(u"ERROR: Can not load Linux kernel with Device Tree. Status=0x%lX\n", status);
    ReleaseMemoryMap();
    ReleasePages(&parking);
    ReleaseFile(&tree);  // nothing for a configuration-table tree, which has no pages of ours
    ReleaseFile(&initrd);
    ReleaseFile(&kernel);
    return status;
  }
  // From here on the edited copy (or the loaded tree, when the edits failed) is what the kernel gets; the
  // preparation released a loaded tree it replaced.
  DebugMessage(DEBUG_LOAD, "Kernboot: kernel at 0x%lx, initrd [0x%lx, 0x%lx), device tree at 0x%lx\n", kernel.Address,
               initrd.Address, initrd.Address + initrd.Size, fdtAddress);
  status = JumpToKernel(kernel.Address, kernel.Size, fdtAddress, fdtSize);
  // On the host a test's hooks may return from the kernel or from the stop: the firmware is gone then.
  if (mExitCalled) return status;
  // Back because the memory map could not be had before any ExitBootServices call: the boot services are
  // whole. What this boot allocated goes back; the tree's copy, whose pages the preparation made, is the
  // kernel's and stays.
  ReleaseMemoryMap();
  ReleasePages(&parking);
  if (fdtAddress == tree.Address) ReleaseFile(&tree);
  ReleaseFile(&initrd);
  ReleaseFile(&kernel);
  return status;
}

EFI_STATUS BootWithAtags(EFI_PHYSICAL_ADDRESS, EFI_DEVICE_PATH_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, const CHAR8*,
                         UINTN) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS JumpToKernel(EFI_PHYSICAL_ADDRESS kernelAddress, UINTN kernelSize, EFI_PHYSICAL_ADDRESS fdtAddress,
                        UINTN fdtSize) {
  (void)fdtSize;
  MmioWrite32(InterruptDistributorBase + DistributorSoftwareInterruptRegister, WakeInterruptValue);
  UINTN entry = static_cast<UINTN>(kernelAddress);
  if (HasLegacyHeader(kernelAddress, kernelSize)) {
    entry += LegacyHeaderSize;
    kernelSize -= LegacyHeaderSize;
  }
  bool exitCalled = false;
  EFI_STATUS status = LeaveBootServices(&exitCalled);
  if (EFI_ERROR(status)) {
    if (!exitCalled) return status;
    // The firmware may have shut part of itself down: nothing of it may be used again, not even to
    // report. The serial port has the reason; stop here.
    CpuDeadLoop();
    return status;
  }
  // The serial output of the time report makes unaligned accesses, so it runs while the MMU is still on.
  if constexpr (PerformanceMeasurementEnabled) PrintBootTimes();
  ArchDisableCachesAndMmuAndEnter(entry, fdtAddress);
  // The kernel never returns; on the host the test's hooks did.
  CpuDeadLoop();
  return EFI_SUCCESS;
}

EFI_STATUS ReserveMemoryMap() {
  UINTN size = 0;
  UINTN mapKey = 0;
  UINTN descriptorSize = 0;
  UINT32 descriptorVersion = 0;
  EFI_STATUS status = gBS->GetMemoryMap(&size, nullptr, &mapKey, &descriptorSize, &descriptorVersion);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  ReleaseMemoryMap();
  // A page of room for what the later allocations of the boot and a failed exit may add.
  UINTN count = PagesFor(size) + 1;
  EFI_PHYSICAL_ADDRESS address = 0;
  status = gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, count, &address);
  if (EFI_ERROR(status)) return status;
  mMemoryMap = PAGES{address, count};
  return EFI_SUCCESS;
}

void ReleaseMemoryMap() {
  if (mMemoryMap.Count != 0) (void)gBS->FreePages(mMemoryMap.Address, mMemoryMap.Count);
  mMemoryMap = {};
}

EFI_STATUS LeaveBootServices(bool* exitCalled) {
  *exitCalled = false;
  PAGES map = mMemoryMap;
  mMemoryMap = {};
  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN attempt = 0; attempt < ExitBootServicesAttempts; ++attempt) {
    UINTN size = map.Count * EFI_PAGE_SIZE;
    UINTN mapKey = 0;
    UINTN descriptorSize = 0;
    UINT32 descriptorVersion = 0;
    status = gBS->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR*>(map.Count != 0 ? At(map.Address) : nullptr),
                               &mapKey, &descriptorSize, &descriptorVersion);
    if (status == EFI_BUFFER_TOO_SMALL && !*exitCalled) {
      // Until ExitBootServices is first called the buffer may still be allocated, with a page of room for
      // the descriptors its own allocation and a later failed exit may add.
      ReleasePages(&map);
      UINTN count = PagesFor(size) + 1;
      status = gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, count, &map.Address);
      if (EFI_ERROR(status)) return status;
      map.Count = count;
      continue;
    }
    if (EFI_ERROR(status)) {
      if (!*exitCalled) {
        ReleasePages(&map);
        return status;
      }
      continue;
    }
    *exitCalled = true;
    mExitCalled = true;
    status = gBS->ExitBootServices(gImageHandle, mapKey);
    if (!EFI_ERROR(status)) return EFI_SUCCESS;
  }
  // Only the serial port is left to say so.
  SerialPrint("ERROR: ExitBootServices failed %d times (last status: %r); the kernel was not started.\n",
              static_cast<INT32>(ExitBootServicesAttempts), status);
  return status;
}

void PrintBootTimes() {
  // The measurement library of this build keeps no records: the total alone is printed.
  PrintBootTimesOf(nullptr, 0);
}

void PrintBootTimesOf(const PERFORMANCE_RECORD* records, UINTN count) {
  static constexpr const CHAR8* Phases[] = {"PEI", "DXE", "BDS"};
  const UINT64 frequency = ArchReadSystemRegister(ArchRegisterCntfrq);
  UINT64 total = 0;
  for (UINTN index = 0; index < count; ++index) {
    const PERFORMANCE_RECORD& record = records[index];
    bool phase = false;
    for (const CHAR8* name : Phases) phase = phase || (record.Token != nullptr && AsciiStriCmp(record.Token, name) == 0);
    // A counter without a frequency, or a record that ends before it starts, measures nothing.
    if (!phase || frequency == 0 || record.End < record.Start) continue;
    const UINT64 ticks = record.End - record.Start;
    const UINT64 milliseconds = ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
    SerialPrint("%6a %6ld ms\n", record.Token, milliseconds);
    total += milliseconds;
  }
  SerialPrint("Total Time = %ld ms\n\n", total);
}
