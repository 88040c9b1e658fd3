// The deferred-procedure-call queue: a procedure queued at a TPL runs once, at that TPL, at the next
// dispatch, highest TPL first and in queue order within one TPL.
//
// Network drivers queue from their TPL_NOTIFY completion events, so queueing must not allocate at high
// TPL: entries come from a free list that is refilled (a batch at a time) only while the caller's TPL
// allows pool allocation.
#include "Platform/Qemu/Services/Dpc.h"

#include "Uefi/SystemTable.h"

extern EFI_BOOT_SERVICES* gQemuBootServices;

namespace {

struct DPC_ENTRY {
  DPC_ENTRY* Next;
  EFI_DPC_PROCEDURE Procedure;
  VOID* Context;
};

struct DPC_QUEUE {
  DPC_ENTRY* Head;
  DPC_ENTRY* Tail;
};

constexpr UINTN DpcBatchEntries = 64;

// One pool allocation of free entries; the batches stay until DpcStop.
struct DPC_BATCH {
  DPC_BATCH* Next;
  DPC_ENTRY Entries[DpcBatchEntries];
};

constinit DPC_QUEUE mQueues[TPL_HIGH_LEVEL + 1] = {};
constinit DPC_ENTRY* mFreeEntries = nullptr;
constinit DPC_BATCH* mBatches = nullptr;
constinit UINTN mQueuedCount = 0;

// Adds a batch of entries to the free list; the caller's TPL must allow pool allocation.
EFI_STATUS GrowFreeList() {
  VOID* memory = nullptr;
  EFI_STATUS status = gQemuBootServices->AllocatePool(EfiBootServicesData, sizeof(DPC_BATCH), &memory);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto* batch = static_cast<DPC_BATCH*>(memory);
  EFI_TPL old = gQemuBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  batch->Next = mBatches;
  mBatches = batch;
  for (DPC_ENTRY& entry : batch->Entries) {
    entry.Next = mFreeEntries;
    mFreeEntries = &entry;
  }
  gQemuBootServices->RestoreTPL(old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL* This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID* DpcContext) {
  if (This == nullptr || DpcProcedure == nullptr || DpcTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  EFI_TPL old = gQemuBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  if (mFreeEntries == nullptr) {
    gQemuBootServices->RestoreTPL(old);
    // Pool allocation is allowed up to TPL_NOTIFY; above it the queue cannot grow.
    if (old > TPL_NOTIFY || EFI_ERROR(GrowFreeList())) return EFI_OUT_OF_RESOURCES;
    old = gQemuBootServices->RaiseTPL(TPL_HIGH_LEVEL);
    if (mFreeEntries == nullptr) {
      gQemuBootServices->RestoreTPL(old);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  DPC_ENTRY* entry = mFreeEntries;
  mFreeEntries = entry->Next;
  entry->Next = nullptr;
  entry->Procedure = DpcProcedure;
  entry->Context = DpcContext;
  DPC_QUEUE& queue = mQueues[DpcTpl];
  if (queue.Tail == nullptr) {
    queue.Head = entry;
  } else {
    queue.Tail->Next = entry;
  }
  queue.Tail = entry;
  ++mQueuedCount;
  gQemuBootServices->RestoreTPL(old);
  return EFI_SUCCESS;
}

// The highest TPL at or above floor with a procedure queued, or false when there is none.
bool HighestQueued(EFI_TPL floor, EFI_TPL* found) {
  if (mQueuedCount == 0) return false;
  for (EFI_TPL tpl = TPL_HIGH_LEVEL + 1; tpl > floor; --tpl) {
    if (mQueues[tpl - 1].Head != nullptr) {
      *found = tpl - 1;
      return true;
    }
  }
  return false;
}

// Runs every procedure queued at the caller's TPL or above, each at its own TPL, highest TPL first. The
// queues are looked at again after every procedure, so what a procedure queues, at any of those TPLs, runs
// in the same dispatch and in TPL order.
EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL* This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_NOT_FOUND;
  EFI_TPL old = gQemuBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  EFI_TPL tpl = 0;
  while (HighestQueued(old, &tpl)) {
    DPC_QUEUE& queue = mQueues[tpl];
    DPC_ENTRY* entry = queue.Head;
    queue.Head = entry->Next;
    if (queue.Head == nullptr) queue.Tail = nullptr;
    --mQueuedCount;
    EFI_DPC_PROCEDURE procedure = entry->Procedure;
    VOID* context = entry->Context;
    entry->Next = mFreeEntries;
    mFreeEntries = entry;
    // Drop from TPL_HIGH_LEVEL to the procedure's own TPL for the call, then back.
    gQemuBootServices->RestoreTPL(tpl);
    procedure(context);
    status = EFI_SUCCESS;
    gQemuBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  }
  gQemuBootServices->RestoreTPL(old);
  return status;
}

constinit EFI_DPC_PROTOCOL mDpcProtocol = {QueueDpc, DispatchDpc};

}  // namespace

EFI_DPC_PROTOCOL* DpcProtocol() { return &mDpcProtocol; }

EFI_STATUS DpcStart() {
  for (DPC_QUEUE& queue : mQueues) queue = {};
  mFreeEntries = nullptr;
  mBatches = nullptr;
  mQueuedCount = 0;
  return GrowFreeList();
}

void DpcStop() {
  while (mBatches != nullptr) {
    DPC_BATCH* batch = mBatches;
    mBatches = batch->Next;
    gQemuBootServices->FreePool(batch);
  }
  for (DPC_QUEUE& queue : mQueues) queue = {};
  mFreeEntries = nullptr;
  mQueuedCount = 0;
}
