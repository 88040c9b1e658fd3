// TPL locks.
#include "Support/Lock.h"

#include "Support/Debug.h"
#include "Support/Library.h"

EFI_LOCK* LockInit(EFI_LOCK* lock, EFI_TPL priority) {
  ASSERT(lock != nullptr);
  ASSERT(priority <= TPL_HIGH_LEVEL);
  if (lock == nullptr) return nullptr;
  lock->Tpl = priority;
  lock->OwnerTpl = TPL_APPLICATION;
  lock->Lock = EfiLockReleased;
  return lock;
}

EFI_STATUS LockTryAcquire(EFI_LOCK* lock) {
  ASSERT(lock != nullptr && lock->Lock != EfiLockUninitialized);
  if (lock == nullptr || lock->Lock == EfiLockUninitialized) return EFI_INVALID_PARAMETER;
  // Raise first, then look: a notify function that runs before the raise cannot take the lock between the
  // test and the claim.
  EFI_TPL previous = gBS->RaiseTPL(lock->Tpl);
  if (lock->Lock == EfiLockAcquired) {
    gBS->RestoreTPL(previous);
    return EFI_ACCESS_DENIED;
  }
  lock->OwnerTpl = previous;
  lock->Lock = EfiLockAcquired;
  return EFI_SUCCESS;
}

void LockRelease(EFI_LOCK* lock) {
  ASSERT(lock != nullptr && lock->Lock == EfiLockAcquired);
  if (lock == nullptr || lock->Lock != EfiLockAcquired) return;
  EFI_TPL tpl = lock->OwnerTpl;
  lock->Lock = EfiLockReleased;
  gBS->RestoreTPL(tpl);
}
