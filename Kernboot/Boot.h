// The boot: loads the kernel, the initrd and the device tree by device path, places them relative to the
// base of system memory, prepares the tree, parks the secondary cores when that is built in, leaves the
// boot services and starts the kernel under the AArch64 Linux boot protocol.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// The platform's multi-processor core table (configuration table). Only CoreCount and Cores are read; the
// platform firmware that builds it owns the rest.
inline constexpr EFI_GUID gMpCoreTableGuid = {
    0xa4ee0728, 0xe5d7, 0x4ac5, {0xb2, 0x1e, 0x65, 0x8e, 0xd8, 0x57, 0xe8, 0x34}};

struct MP_CORE_ENTRY {
  UINT32 Cluster;           // MPIDR affinity level 1
  UINT32 Core;              // MPIDR affinity level 0
  UINT64 ReleaseMailbox;    // where the core waits for its entry address
  UINT64 Unused[3];
};
static_assert(sizeof(MP_CORE_ENTRY) == 40);
static_assert(__builtin_offsetof(MP_CORE_ENTRY, Core) == 4);
static_assert(__builtin_offsetof(MP_CORE_ENTRY, ReleaseMailbox) == 8);

struct MP_CORE_TABLE {
  UINT8 Unused[0x50];
  UINT64 CoreCount;
  MP_CORE_ENTRY* Cores;
};
static_assert(__builtin_offsetof(MP_CORE_TABLE, CoreCount) == 0x50);
static_assert(__builtin_offsetof(MP_CORE_TABLE, Cores) == 0x58);

// A run of pages as it was allocated: what FreePages is given back, whatever was handed on from inside it.
struct PAGES {
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Count;
};

// A file the boot loaded: its allocations, and the bytes handed on (after a move or a header skip).
struct LOADED_FILE {
  PAGES File;   // what the loader allocated, or the region the kernel was moved into
  PAGES Extra;  // the kernel's BSS reserved past the file in place
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Size;
};

// Releases every allocation of file and empties it.
void ReleaseFile(LOADED_FILE* file);
void ReleasePages(PAGES* pages);

// The bytes the kernel at address (size bytes of file) occupies once running, from its first byte: its
// file, or more when its arm64 Image header's image_size says so (the BSS lies past the file). A legacy
// 64-byte header before the Image header counts. 0 when that does not fit the address space.
UINT64 KernelFootprint(EFI_PHYSICAL_ADDRESS address, UINTN size);

// Loads the kernel at RamBase + 0x80000, or below RamBase + LoadWindowSize, then makes it sit at a 2 MiB
// boundary plus 0x80000 with its whole footprint reserved: in place, or moved into an allocation made with
// room for the move. Prints "ERROR: Did not find Linux kernel (%r)." on failure, with nothing left allocated.
[[nodiscard]] EFI_STATUS LoadKernel(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* path, LOADED_FILE* kernel);

// Boots the kernel with a device tree: the tree at fdtPath, or the firmware's device-tree configuration
// table when fdtPath is nullptr. initrdPath and commandLine are optional. Returns only on failure, with
// everything it loaded released and the reason printed on the console; on success the kernel runs.
// (On the host the jump goes to the test's hooks; when they return, so does this, with EFI_SUCCESS and
// the boot services gone.)
EFI_STATUS BootWithDeviceTree(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* kernelPath,
                              EFI_DEVICE_PATH_PROTOCOL* initrdPath, EFI_DEVICE_PATH_PROTOCOL* fdtPath,
                              const CHAR8* commandLine);

// The ATAG protocol does not exist on AArch64: EFI_UNSUPPORTED.
EFI_STATUS BootWithAtags(EFI_PHYSICAL_ADDRESS ramBase, EFI_DEVICE_PATH_PROTOCOL* kernelPath,
                         EFI_DEVICE_PATH_PROTOCOL* initrdPath, const CHAR8* commandLine, UINTN machineType);

// Wakes the other cores, leaves the boot services, prints the boot times, turns caches and the MMU off and
// enters the kernel with x0 = the tree. Returns the status when the memory map could not be had before
// any ExitBootServices call (the boot services are intact: the caller reports and releases). When
// ExitBootServices itself kept failing, the serial port says so and the processor stops. (On the host the
// jump and the stop go to the test's hooks; when they return, so does this.)
EFI_STATUS JumpToKernel(EFI_PHYSICAL_ADDRESS kernelAddress, UINTN kernelSize, EFI_PHYSICAL_ADDRESS fdtAddress,
                        UINTN fdtSize);

// ExitBootServices with a fresh memory map, tried a bounded number of times. *exitCalled says whether
// ExitBootServices was called at all: after it failed once, only GetMemoryMap and ExitBootServices are
// called (the map's buffer is allocated before, with room to grow), and a permanent failure is reported on
// the serial port and returned.
[[nodiscard]] EFI_STATUS LeaveBootServices(bool* exitCalled);
// The buffer LeaveBootServices gets the memory map into, allocated ahead (with a page of room to grow) so
// that nothing needs allocating once a failure can no longer be unwound; ReleaseMemoryMap gives it back.
[[nodiscard]] EFI_STATUS ReserveMemoryMap();
void ReleaseMemoryMap();

// Parks the secondary cores for a kernel at kernelAddress: one page (or more, by the highest affinity in
// the multi-processor core tables) at kernelAddress - 0x80000 of runtime code, so the kernel keeps it,
// holding the parking code and one mailbox per core; every table entry's ReleaseMailbox then names the
// core's mailbox. A warning on the console, and nothing changed, when it cannot be done; *parking then
// has no pages.
void ParkSecondaryCores(EFI_PHYSICAL_ADDRESS kernelAddress, EFI_PHYSICAL_ADDRESS* parkingAddress,
                        UINTN* parkingPages);

// The "PEI", "DXE" and "BDS" measurements and their total, written straight to the serial port (the boot
// services are gone when it runs). The measurement library of this build keeps no records.
void PrintBootTimes();

// One measurement: its token and the generic timer's count (CNTFRQ per second) at its start and end.
struct PERFORMANCE_RECORD {
  const CHAR8* Token;
  UINT64 Start;
  UINT64 End;
};
// What PrintBootTimes prints for these records: "%6a %6ld ms" per record whose token is PEI, DXE or BDS
// (any case), then "Total Time = %ld ms" and an empty line.
void PrintBootTimesOf(const PERFORMANCE_RECORD* records, UINTN count);
