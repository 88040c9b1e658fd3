// The GoogleTest fixture of every test that runs image code on the host platform: a fresh platform per
// test, the test's own image handle, the libraries' start-up hooks, and at the end a failure for every
// pool allocation still live (naming where it was made) and every recorded violation.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Host/Platform.h"
#include "Platform/Host/Storage/Storage.h"

namespace host {

// Work done before each step of an allocation sweep (PlatformTest::FailAllocationDuring): a library that
// keeps freed blocks for reuse registers one that gives them back, so the step's refusal can meet every
// allocation of the run rather than only those its kept blocks cannot serve.
inline std::vector<void (*)()>& SweepStepHooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}
struct SWEEP_STEP_HOOK {
  explicit SWEEP_STEP_HOOK(void (*run)()) { SweepStepHooks().push_back(run); }
};

// What a refusal sweep refuses: refuse(n, run) runs run with the n-th resource from now refused, clears the
// refusal, and says whether run came to that one.
using REFUSE = std::function<bool(UINT64 n, const std::function<void()>& run)>;

// One run of a refusal sweep (SweepRefusals): the operation run inside During has the N-th resource of the
// sweep refused; Refused says whether it came to that one.
class REFUSAL {
 public:
  REFUSAL(const REFUSE& refuse, UINT64 n) : N(n), refuse_(refuse) {}
  const UINT64 N;
  template <typename RUN>
  bool During(RUN&& run) {
    refused_ = refuse_(N, [&run] { run(); });
    return refused_;
  }
  bool Refused() const { return refused_; }

 private:
  const REFUSE& refuse_;
  bool refused_ = false;
};

// The refusal sweep: runs oneCase(refusal) with the first resource refused inside its refusal.During(...),
// then the second, and so on, until a run in which nothing was refused (the operation got through whole),
// which is the last. A fatal failure ends it, and so do more than limit runs (a failure: the operation
// never got through). Each run's messages name the refused resource. A fixture derived from PlatformTest
// sweeps its platform's resources with the member SweepRefusals(oneCase, kinds, limit), its storage's
// reads with SweepRefusals(RefuseReads(), ...); other resources come with a refuse of their own.
template <typename CASE>
void SweepRefusals(const REFUSE& refuse, CASE&& oneCase, UINT64 limit = 1000) {
  for (UINT64 n = 1;; ++n) {
    SCOPED_TRACE("resource " + std::to_string(n) + " refused");
    REFUSAL refusal(refuse, n);
    oneCase(refusal);
    if (::testing::Test::HasFatalFailure() || !refusal.Refused()) return;
    if (n >= limit) {
      ADD_FAILURE() << "still refusing after " << limit << " runs";
      return;
    }
  }
}

class PlatformTest : public ::testing::Test {
 public:
  Platform& Host() { return *platform_; }
  EFI_HANDLE ImageHandle() const { return imageHandle_; }
  EFI_SYSTEM_TABLE* SystemTable() { return platform_->SystemTable(); }
  EFI_BOOT_SERVICES* BootServices() { return platform_->BootServices(); }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return platform_->RuntimeServices(); }

  // Holds the preemption mode off while it lives: for a stretch whose exact order of events is what the test
  // checks (`auto hold = HoldPreemption();`).
  [[nodiscard]] PreemptionHold HoldPreemption() { return PreemptionHold(platform_->Events()); }

  // One step of a sweep over allocation failures: runs run with the n-th allocation from now failing, then
  // clears the injection. True when run made that allocation and saw it fail; false when it got through
  // with fewer, which ends the sweep. With kinds (a RESOURCE_KIND mask, RESOURCE_ANY for all), the n-th
  // request of those kinds fails instead.
  template <typename RUN>
  bool FailAllocationDuring(UINT64 n, RUN&& run, UINT32 kinds = ALLOCATION_ANY) {
    for (void (*hook)() : SweepStepHooks()) hook();
    const UINT64 failuresBefore = platform_->Memory().InjectedFailures();
    platform_->FailAllocation(n, kinds);
    run();
    const bool failed = platform_->Memory().InjectedFailures() != failuresBefore;
    platform_->ClearAllocationFailures();
    return failed;
  }

  // The refusal sweep over this platform's resources of the kinds (a RESOURCE_KIND mask): see
  // host::SweepRefusals, whose n-th resource is the n-th request of those kinds.
  using REFUSAL = host::REFUSAL;
  template <typename CASE>
  void SweepRefusals(CASE&& oneCase, UINT32 kinds = ALLOCATION_ANY, UINT64 limit = 1000) {
    host::SweepRefusals([this, kinds](UINT64 n, const std::function<void()>& run) {
      return FailAllocationDuring(n, run, kinds);
    }, oneCase, limit);
  }

  // The reads of this platform's storage (Storage::FailRead), as a sweep's resource. The storage is the
  // one of the platform at each run, so a run may give the test a fresh platform for the next.
  REFUSE RefuseReads() {
    return [this](UINT64 n, const std::function<void()>& run) {
      Storage& storage = Storage::Of(Host());
      const UINT64 before = storage.ReadCount();
      storage.FailRead(n);
      run();
      storage.FailRead(0);
      return storage.ReadCount() - before >= n;
    };
  }

 protected:
  // Options of the platform each test gets; a fixture overrides this to change them.
  virtual PLATFORM_OPTIONS Options() const { return {}; }

  void SetUp() override {
    platform_ = std::make_unique<Platform>(Options());
    IMAGE_OPTIONS image;
    image.Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    imageHandle_ = platform_->Images().Create(image);
    // Every failure of a preempted test names its seed, so the run can be replayed exactly.
    if (UINT64 seed = platform_->Events().PreemptionSeed(); seed != 0) {
      seedTrace_.emplace(__FILE__, __LINE__,
                         "preemption seed " + std::to_string(seed) + " (replay: HOST_PREEMPT_SEED=" +
                             std::to_string(seed) + " --gtest_filter=" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                             image.Name + ")");
    }
    StartHook::RunStart(imageHandle_, platform_->SystemTable());
  }

  void TearDown() override {
    StartHook::RunStop();
    if (!platform_->BootServicesExited()) {
      std::string leaks = platform_->Memory().LeakReport();
      if (!leaks.empty()) ADD_FAILURE() << "the test ends with live pool memory: " << leaks;
    }
    std::string violations = platform_->ViolationReport();
    if (!violations.empty()) ADD_FAILURE() << "the test broke firmware rules:\n" << violations;
    platform_.reset();
    seedTrace_.reset();
  }

 private:
  std::unique_ptr<Platform> platform_;
  std::optional<::testing::ScopedTrace> seedTrace_;
  EFI_HANDLE imageHandle_ = nullptr;
};

}  // namespace host
