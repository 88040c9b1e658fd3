// TPL locks: a lock is held by raising to its TPL; a second acquire while held is refused, not waited for.
#pragma once

#include "Uefi/Types.h"

enum EFI_LOCK_STATE : UINT32 {
  EfiLockUninitialized = 0,
  EfiLockReleased = 1,
  EfiLockAcquired = 2,
};

struct EFI_LOCK {
  EFI_TPL Tpl;       // the level the lock raises to
  EFI_TPL OwnerTpl;  // the level to restore on release
  EFI_LOCK_STATE Lock;
};

// Sets the lock's TPL and marks it released; returns lock.
EFI_LOCK* LockInit(EFI_LOCK* lock, EFI_TPL priority);
// Raises to the lock's TPL and takes it, or EFI_ACCESS_DENIED when it is already held.
[[nodiscard]] EFI_STATUS LockTryAcquire(EFI_LOCK* lock);
// Releases a held lock and restores the TPL of its acquire.
void LockRelease(EFI_LOCK* lock);
