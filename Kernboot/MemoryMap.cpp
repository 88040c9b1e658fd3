// The memory map and leaving the boot services: the map's buffer reserved while a failure can be unwound,
// and the bounded retries of ExitBootServices.
#include "Kernboot/MemoryMap.h"

#include "Kernboot/BootTimes.h"
#include "Kernboot/Placement.h"
#include "Support/Library.h"
#include "Uefi/Uefi.h"

namespace {

// ExitBootServices fails when the map changed since GetMemoryMap; a few tries cover a firmware whose own
// work during the exit changes it. More failures than this is a firmware that will not let go.
constexpr UINTN ExitBootServicesAttempts = 8;

// The memory map's buffer for leaving the boot services, allocated while a failure can still be unwound.
constinit PAGES mMemoryMap = {};
// Set once ExitBootServices has been called: from then on nothing of the firmware may be used, whatever
// the call answered.
constinit bool mExitCalled = false;

UINT64 PagesFor(UINT64 bytes) { return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0 ? 1 : 0); }

}  // namespace

bool BootServicesExitCalled() { return mExitCalled; }

void ResetBootServicesExit() { mExitCalled = false; }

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
    auto* buffer = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.Count != 0 ? static_cast<UINTN>(map.Address) : 0);
    status = gBS->GetMemoryMap(&size, buffer, &mapKey, &descriptorSize, &descriptorVersion);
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
  BootSerialPrint("ERROR: ExitBootServices failed %d times (last status: %r); the kernel was not started.\n",
                  static_cast<INT32>(ExitBootServicesAttempts), status);
  return status;
}
