// The seeded preemption mode: a preemption point fires the timers due within its step, each notify running
// at its own TPL and only above the interrupted TPL; a RestoreTPL that lowers the TPL is a point too; one seed
// replays one sequence; the seed comes from the platform options or from HOST_PREEMPT_SEED.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tests/Harness/PlatformTest.h"

namespace {

// Every point preempts, so a test knows where preemption happens.
class PreemptionTest : public host::PlatformTest {
 protected:
  host::PLATFORM_OPTIONS Options() const override {
    host::PLATFORM_OPTIONS options;
    options.PreemptSeed = 7;
    options.PreemptOneIn = 1;
    return options;
  }

  struct PROBE {
    PreemptionTest* Test;
    const char* Name;
  };

  // Records "<name>@<TPL it ran at>".
  static VOID EFIAPI Record(EFI_EVENT, VOID* context) {
    auto* probe = static_cast<PROBE*>(context);
    probe->Test->log.push_back(std::string(probe->Name) + "@" +
                               std::to_string(probe->Test->Host().Events().CurrentTpl()));
  }

  // A timer at tpl that falls due one tick from now, within the next preemption's step. Armed through the
  // platform's side, which is no preemption point.
  void Timer(EFI_TPL tpl, PROBE* probe) {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(Host().Events().CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, Record, probe, nullptr, &event),
              EFI_SUCCESS);
    ASSERT_EQ(Host().Events().SetTimer(event, TimerRelative, 1), EFI_SUCCESS);
    events.push_back(event);
  }

  // One boot-service call: a preemption point.
  void Call() {
    UINT64 count = 0;
    ASSERT_EQ(BootServices()->GetNextMonotonicCount(&count), EFI_SUCCESS);
  }

  void TearDown() override {
    for (EFI_EVENT event : events) Host().Events().CloseEvent(event);
    PlatformTest::TearDown();
  }

  std::vector<std::string> log;
  std::vector<EFI_EVENT> events;
};

TEST_F(PreemptionTest, NotifyRunsAtItsTplAndOnlyWhenTheInterruptedTplIsBelowIt) {
  PROBE callback = {this, "callback"};
  PROBE notify = {this, "notify"};
  EFI_BOOT_SERVICES* bs = BootServices();

  // At TPL_HIGH_LEVEL nothing comes in, not even the clock.
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);  // its entry is a point still below
  const UINT64 before = Host().Now100ns();
  Timer(TPL_NOTIFY, &notify);
  Call();
  EXPECT_EQ(Host().Now100ns(), before);
  bs->RestoreTPL(old);  // the point after the drop fires it
  EXPECT_EQ(log, std::vector<std::string>{"notify@16"});

  // Interrupted at TPL_NOTIFY, neither may run; each runs as the TPL drops below its own.
  log.clear();
  old = bs->RaiseTPL(TPL_NOTIFY);
  Timer(TPL_CALLBACK, &callback);
  Timer(TPL_NOTIFY, &notify);
  Call();
  EXPECT_TRUE(log.empty());
  bs->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(log, std::vector<std::string>{"notify@16"});
  bs->RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"notify@16", "callback@8"}));

  // Interrupted at TPL_CALLBACK, the notify runs inside the call and the callback waits for the restore.
  log.clear();
  old = bs->RaiseTPL(TPL_CALLBACK);
  Timer(TPL_CALLBACK, &callback);
  Timer(TPL_NOTIFY, &notify);
  Call();
  EXPECT_EQ(log, std::vector<std::string>{"notify@16"});
  bs->RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"notify@16", "callback@8"}));

  // Interrupted at the application's TPL, both run inside the call, as each falls due (same time: in the
  // order they were armed).
  log.clear();
  Timer(TPL_CALLBACK, &callback);
  Timer(TPL_NOTIFY, &notify);
  Call();
  EXPECT_EQ(log, (std::vector<std::string>{"callback@8", "notify@16"}));
  EXPECT_GT(Host().Events().Preemptions(), 0u);
}

TEST_F(PreemptionTest, HoldKeepsThePointsStillAndAStepIsSmall) {
  PROBE probe = {this, "timer"};
  Timer(TPL_CALLBACK, &probe);
  const UINT64 before = Host().Now100ns();
  {
    auto hold = HoldPreemption();
    Call();
    EXPECT_EQ(Host().Now100ns(), before);
    EXPECT_TRUE(log.empty());
  }
  Call();
  EXPECT_GT(Host().Now100ns(), before);
  EXPECT_LE(Host().Now100ns(), before + host::EventService::MaximumPreemptStep);
  EXPECT_EQ(log, std::vector<std::string>{"timer@8"});
}

// What one platform does under a seed: the clock after each of a run of boot-service calls.
std::vector<UINT64> ClockAlongCalls(std::optional<UINT64> seed) {
  host::PLATFORM_OPTIONS options;
  options.PreemptSeed = seed;
  host::Platform platform(options);
  std::vector<UINT64> clock;
  for (int call = 0; call < 200; ++call) {
    UINT64 count = 0;
    platform.BootServices()->GetNextMonotonicCount(&count);
    clock.push_back(platform.Now100ns());
  }
  return clock;
}

TEST(PreemptionSeedTest, TheSameSeedReplaysTheSameSequenceAndAnotherSeedDiffers) {
  std::vector<UINT64> first = ClockAlongCalls(12345);
  EXPECT_EQ(ClockAlongCalls(12345), first);
  EXPECT_NE(ClockAlongCalls(12346), first);
  EXPECT_GT(first.back(), 0u);
  EXPECT_EQ(ClockAlongCalls(0).back(), 0u);  // 0 is off: the clock stands still
}

// Sets an environment variable for its scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PreemptionSeedTest, TheSeedComesFromTheOptionsElseFromTheEnvironment) {
  ScopedEnvironment environment("HOST_PREEMPT_SEED", "41");
  {
    host::Platform platform;
    EXPECT_EQ(platform.Events().PreemptionSeed(), 41u);
    EXPECT_EQ(platform.Events().PreemptionOneIn(), 8u);  // 41 % 3 = 2 picks one point in 8
  }
  {
    host::PLATFORM_OPTIONS options;
    options.PreemptSeed = 0;  // an explicit seed wins, and 0 is off
    host::Platform platform(options);
    EXPECT_EQ(platform.Events().PreemptionSeed(), 0u);
  }
  ScopedEnvironment bad("HOST_PREEMPT_SEED", "12abc");
  EXPECT_THROW(host::Platform platform, std::runtime_error);
}

}  // namespace
