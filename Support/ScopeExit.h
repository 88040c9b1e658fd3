// The scope-exit guard: runs a cleanup when the scope ends, unless dismissed. One cleanup path for a
// partly built record:
//
//   ScopeExit undo([&] { ServiceClean(service); PoolFree(service); });
//   ... each step returns its status on failure; undo runs
//   undo.Dismiss();
#pragma once

template <typename CLEANUP>
class ScopeExit {
 public:
  explicit ScopeExit(CLEANUP cleanup) : mCleanup(static_cast<CLEANUP&&>(cleanup)) {}
  ~ScopeExit() {
    if (mActive) mCleanup();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  void Dismiss() { mActive = false; }

 private:
  CLEANUP mCleanup;
  bool mActive = true;
};

template <typename CLEANUP>
ScopeExit(CLEANUP) -> ScopeExit<CLEANUP>;
