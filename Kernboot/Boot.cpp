// The boot's orchestration: the kernel, the initrd and the device tree loaded and placed, the tree
// prepared, the secondary cores parked when built in, then the hand-off to the kernel.
#include "Kernboot/Boot.h"

#include "Arch/Cpu.h"
#include "Arch/Mmio.h"
#include "BootLoad/BootImage.h"
#include "BootLoad/Loader.h"
#include "Kernboot/BootTimes.h"
#include "Kernboot/DeviceTree.h"
#include "Kernboot/MemoryMap.h"
#include "Kernboot/Placement.h"
#include "Kernboot/SecondaryCores.h"
#include "Kernboot/Settings.h"
#include "Support/Console.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/ScopeExit.h"
#include "Uefi/DeviceTree.h"
#include "Uefi/Uefi.h"

namespace {

constexpr UINTN LegacyHeaderSize = 0x40;

// The software-generated interrupt to every core but this one (target-list filter 1), CPU targets 0x0E.
constexpr UINTN DistributorSoftwareInterruptRegister = 0xF00;
constexpr UINT32 WakeInterruptValue = (1u << 24) | (0x0Eu << 16) | WakeInterruptId;

// The command line an Android boot image assembled, narrowed to the 8 bits the tree's bootargs take (a
// character above 0xFF, which the image's own 8-bit line cannot hold, becomes '?'). Without its initrd
// argument when the boot hands the kernel an initrd of its own: the kernel takes "initrd=" over /chosen.
void NarrowImageCommandLine(const BOOT_IMAGE_SINK& image, bool ownInitrd, CHAR8* narrow) {
  UINTN length = 0;
  for (UINTN index = 0; index + 1 < BootImageCommandLineCharacters && image.CommandLine[index] != 0; ++index) {
    if (ownInitrd && index >= image.InitrdArgument && index - image.InitrdArgument < image.InitrdArgumentLength) {
      continue;
    }
    const CHAR16 character = image.CommandLine[index];
    narrow[length++] = character <= 0xFF ? static_cast<CHAR8>(character) : '?';
  }
  narrow[length] = 0;
}

UINT64 PagesFor(UINT64 bytes) { return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0 ? 1 : 0); }

// Records a successful load: the pages the loader allocated for size bytes at address.
LOADED_FILE Loaded(EFI_PHYSICAL_ADDRESS address, UINTN size) {
  return LOADED_FILE{{address, LoaderPageCount(size)}, {}, address, size};
}

[[nodiscard]] EFI_STATUS LoadInitrd(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* path,
                                    LOADED_FILE* initrd) {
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
[[nodiscard]] EFI_STATUS LoadDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* path,
                                        LOADED_FILE* tree) {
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

}  // namespace

EFI_STATUS BootWithDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* kernelPath,
                              EFI_DEVICE_PATH_PROTOCOL* initrdPath, EFI_DEVICE_PATH_PROTOCOL* fdtPath,
                              const CHAR8* commandLine) {
  // The placement rules need a memory base from which the kernel's address and the load window are found.
  if (ramBase > ~0ULL - LoadWindowSize || kernelPath == nullptr) return EFI_INVALID_PARAMETER;
  ResetBootServicesExit();
  LOADED_FILE kernel = {};
  LOADED_FILE initrd = {};
  LOADED_FILE tree = {};
  PAGES parking = {};
  // An Android boot image's kernel brings its ramdisk, tree and command line here.
  BOOT_IMAGE_SINK bootImage = {};
  CHAR8 imageCommandLine[BootImageCommandLineCharacters];
  SetBootImageSink(&bootImage);
  // Whatever this boot allocated goes back when it returns with the boot services whole; once
  // ExitBootServices was called nothing of the firmware may be touched, not even to free.
  ScopeExit release([&] {
    SetBootImageSink(nullptr);
    if (BootServicesExitCalled()) return;
    ReleaseBootImage(&bootImage);
    ReleaseMemoryMap();
    ReleasePages(&parking);
    ReleaseFile(&tree);  // nothing for a configuration-table tree, which has no pages of ours
    ReleaseFile(&initrd);
    ReleaseFile(&kernel);
  });
  EFI_STATUS status = LoadKernel(ramBase, kernelPath, &kernel);
  if (EFI_ERROR(status)) return status;
  // The image's ramdisk is the initrd and its line the command line unless the arguments name their own;
  // its tree is the device-tree table it published, which the boot takes without a tree path.
  if (bootImage.Filled) {
    if (bootImage.RamdiskSize != 0) {
      // Kernboot's own initrd replaces the image's ramdisk, which then goes back at once.
      if (initrdPath == nullptr) {
        initrd = Loaded(bootImage.RamdiskAddress, bootImage.RamdiskSize);
      } else {
        (void)gBS->FreePages(bootImage.RamdiskAddress, LoaderPageCount(bootImage.RamdiskSize));
      }
      bootImage.RamdiskSize = 0;
    }
    if (commandLine == nullptr && bootImage.HasCommandLine) {
      NarrowImageCommandLine(bootImage, initrdPath != nullptr, imageCommandLine);
      commandLine = imageCommandLine;
    }
  }
  if (initrdPath != nullptr) {
    status = LoadInitrd(ramBase, initrdPath, &initrd);
    if (EFI_ERROR(status)) return status;
  }
  status = LoadDeviceTree(ramBase, fdtPath, &tree);
  if (EFI_ERROR(status)) return status;
  // The memory map's buffer is reserved now, while a failure can still be unwound.
  status = ReserveMemoryMap();
  if (EFI_ERROR(status)) return status;
  if constexpr (UseSpinTableForSecondaryCores) ParkSecondaryCores(kernel.Address, &parking.Address, &parking.Count);
  EFI_PHYSICAL_ADDRESS fdtAddress = tree.Address;
  UINTN fdtSize = tree.Size;
  status = PrepareDeviceTree(ramBase, commandLine, initrd.Address, initrd.Size, &fdtAddress, &fdtSize,
                             fdtPath != nullptr);
  if (EFI_ERROR(status)) {
    ConsolePrint(u"ERROR: Can not load Linux kernel with Device Tree. Status=0x%lX\n", status);
    return status;
  }
  // The edited copy (or the tree as given, when no copy could be made) is what the kernel gets. A copy
  // fills exactly its pages, and the preparation released a loaded tree it replaced: the copy is the
  // tree this boot now holds.
  if (fdtAddress != tree.Address) tree = LOADED_FILE{{fdtAddress, PagesFor(fdtSize)}, {}, fdtAddress, fdtSize};
  DebugMessage(DEBUG_LOAD, "Kernboot: kernel at 0x%lx, initrd [0x%lx, 0x%lx), device tree at 0x%lx\n", kernel.Address,
               initrd.Address, initrd.Address + initrd.Size, fdtAddress);
  // Returns only when the memory map could not be had before any ExitBootServices call, or (on the
  // host) when a test's hooks return from the kernel or the stop.
  return JumpToKernel(kernel.Address, kernel.Size, fdtAddress, fdtSize);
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
