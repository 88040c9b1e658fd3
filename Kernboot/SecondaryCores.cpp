// The secondary cores' parking: the parking code and one mailbox per core below the kernel, and each core
// table entry pointed at its mailbox.
#include "Kernboot/SecondaryCores.h"

#include "Arch/Mmio.h"
#include "Kernboot/AArch64/SecondaryCoreParking.h"
#include "Support/Cache.h"
#include "Support/Console.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"
#include "Uefi/Uefi.h"

namespace {

// The parking area lies this far below the kernel (the protocol's usual text_offset).
constexpr UINT64 ParkingDistance = 0x80000;

VOID* At(EFI_PHYSICAL_ADDRESS address) { return reinterpret_cast<VOID*>(static_cast<UINTN>(address)); }

UINT64 PagesFor(UINT64 bytes) { return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0 ? 1 : 0); }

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

}  // namespace

// The mailbox of a core is indexed by its affinity exactly as the parking code computes it on that core, so
// any core order and any cluster layout works. Refused (nothing written) when a core's affinity has no
// mailbox, when the mailboxes would reach the kernel, or when the parking address does not fit the
// platform's 32-bit mailbox registers.
void ParkSecondaryCores(EFI_PHYSICAL_ADDRESS kernelAddress, EFI_PHYSICAL_ADDRESS* parkingAddress,
                        UINTN* parkingPages) {
  *parkingAddress = 0;
  *parkingPages = 0;
  EFI_PHYSICAL_ADDRESS address = kernelAddress - ParkingDistance;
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
  if (!representable || areaBytes > ParkingDistance || kernelAddress < ParkingDistance || address > 0xFFFFFFFFULL) {
    status = EFI_UNSUPPORTED;
  } else {
    status = gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesCode, PagesFor(areaBytes), &address);
  }
  if (EFI_ERROR(status)) {
    ConsolePrint(u"Warning: Failed to reserve the memory required for the secondary cores at 0x%lX, Status = %r\n",
                 kernelAddress - ParkingDistance, status);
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
