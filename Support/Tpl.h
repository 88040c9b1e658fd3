// The TPL guard: raises the task priority level for the scope of a critical section.
//
//   TplRaise raised(TPL_CALLBACK);
//
// Where an operation must drop back mid-way, Restore() does it early and the destructor then does nothing.
// Inline: every frame takes several, and a call costs about what the guard does.
#pragma once

#include "Support/Debug.h"
#include "Support/Library.h"
#include "Uefi/Types.h"

class TplRaise {
 public:
  explicit TplRaise(EFI_TPL newTpl) : mPrevious(TPL_APPLICATION), mRaised(false) {
    ASSERT(gBS != nullptr);
    if (gBS == nullptr) return;
    mPrevious = gBS->RaiseTPL(newTpl);
    mRaised = true;
  }
  ~TplRaise() { Restore(); }
  TplRaise(const TplRaise&) = delete;
  TplRaise& operator=(const TplRaise&) = delete;

  void Restore() {
    if (!mRaised) return;
    mRaised = false;
    gBS->RestoreTPL(mPrevious);
  }
  EFI_TPL Previous() const { return mPrevious; }

 private:
  EFI_TPL mPrevious;
  bool mRaised;
};
