// The TPL guard: raises the task priority level for the scope of a critical section.
//
//   TplRaise raised(TPL_CALLBACK);
//
// Where an operation must drop back mid-way, Restore() does it early and the destructor then does nothing.
#pragma once

#include "Uefi/Types.h"

class TplRaise {
 public:
  explicit TplRaise(EFI_TPL newTpl);
  ~TplRaise();
  TplRaise(const TplRaise&) = delete;
  TplRaise& operator=(const TplRaise&) = delete;

  void Restore();
  EFI_TPL Previous() const { return mPrevious; }

 private:
  EFI_TPL mPrevious;
  bool mRaised;
};
