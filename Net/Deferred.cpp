// Deferred procedure calls through the firmware's protocol.
#include "Net/Deferred.h"

#include "Support/Debug.h"
#include "Support/Library.h"
#include "Uefi/SystemTable.h"

namespace {

// Null until NetLibraryStart succeeds and again after NetLibraryStop; DeferredQueue and
// DeferredDispatch test it before each use.
constinit EFI_DPC_PROTOCOL* mDpc = nullptr;

}  // namespace

EFI_STATUS NetLibraryStart() {
  // Clearing first makes a failed lookup leave null behind, so later calls answer EFI_NOT_STARTED
  // instead of using a pointer kept from an earlier start.
  mDpc = nullptr;
  EFI_DPC_PROTOCOL* dpc = nullptr;
  const EFI_STATUS status = gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID**>(&dpc));
  if (EFI_ERROR(status)) return status;
  if (dpc == nullptr) return EFI_NOT_FOUND;
  mDpc = dpc;
  return EFI_SUCCESS;
}

void NetLibraryStop() { mDpc = nullptr; }

EFI_STATUS DeferredQueue(EFI_TPL tpl, EFI_DPC_PROCEDURE procedure, VOID* context) {
  ASSERT(mDpc != nullptr);  // NetLibraryStart runs before any driver code
  if (mDpc == nullptr) return EFI_NOT_STARTED;
  return mDpc->QueueDpc(mDpc, tpl, procedure, context);
}

EFI_STATUS DeferredDispatch() {
  ASSERT(mDpc != nullptr);
  if (mDpc == nullptr) return EFI_NOT_STARTED;
  return mDpc->DispatchDpc(mDpc);
}
