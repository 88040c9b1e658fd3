// The TPL guard.
#include "Support/Tpl.h"

#include "Support/Debug.h"
#include "Support/Library.h"

// Raises the priority level on construction and restores it at most once, through Restore or the
// destructor, with mRaised marking a restore still due.
TplRaise::TplRaise(EFI_TPL newTpl) : mPrevious(TPL_APPLICATION), mRaised(false) {
  ASSERT(gBS != nullptr);
  if (gBS == nullptr) return;
  mPrevious = gBS->RaiseTPL(newTpl);
  mRaised = true;
}

TplRaise::~TplRaise() { Restore(); }

void TplRaise::Restore() {
  if (!mRaised) return;
  mRaised = false;
  gBS->RestoreTPL(mPrevious);
}
