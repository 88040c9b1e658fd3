// TPL and events on the host platform: when notify functions run, in which order, at which TPL.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Tests/Harness/PlatformTest.h"

namespace {

// Checks event and timer dispatch by letting notify functions write a log and comparing it with
// the expected order. Make creates an event whose context is a PROBE; when the event's function
// runs, Record appends the probe's name and the TPL to the shared log, then signals the chained
// event if there is one. Tests hold notifications back by raising the TPL, signal or advance the
// virtual clock, and release them with RestoreTPL. TearDown closes whatever is still listed in
// events, so a test that closes such an event itself also takes it off the list.
class EventsTest : public host::PlatformTest {
 protected:
  struct PROBE {
    EventsTest* Test;
    std::string Name;
    EFI_EVENT Chain = nullptr;  // signalled from the notify function when set
  };

  // Records "<name>@<TPL it ran at>".
  static VOID EFIAPI Record(EFI_EVENT, VOID* context) {
    auto* probe = static_cast<PROBE*>(context);
    EFI_BOOT_SERVICES* bs = probe->Test->BootServices();
    // RaiseTPL returns the level that was in force before it, so raising to the top and restoring
    // at once reads the current TPL without changing it.
    EFI_TPL current = bs->RaiseTPL(TPL_HIGH_LEVEL);
    bs->RestoreTPL(current);
    probe->Test->log.push_back(probe->Name + "@" + std::to_string(current));
    // The entry is already in the log when the chained event is signalled. A higher TPL event that
    // runs inside this call is therefore logged after the one that signalled it.
    if (probe->Chain != nullptr) bs->SignalEvent(probe->Chain);
  }

  EFI_EVENT Make(UINT32 type, EFI_TPL tpl, const std::string& name) {
    // The event keeps a raw pointer to its PROBE, so each probe is allocated on its own and stays
    // put when the vector grows. Probes sit in creation order, which lets a test reach the third
    // one made as probes[2].
    probes.push_back(std::make_unique<PROBE>(PROBE{this, name}));
    EFI_EVENT event = nullptr;
    EXPECT_EQ(BootServices()->CreateEvent(type, tpl, Record, probes.back().get(), &event), EFI_SUCCESS);
    events.push_back(event);
    return event;
  }

  void TearDown() override {
    // Events are closed before the base class tears down, while the probes their contexts point to
    // still exist.
    for (EFI_EVENT event : events) BootServices()->CloseEvent(event);
    PlatformTest::TearDown();
  }

  std::vector<std::string> log;
  std::vector<std::unique_ptr<PROBE>> probes;
  std::vector<EFI_EVENT> events;
};

TEST_F(EventsTest, PendingNotificationsRunHighestTplFirstInSignalOrder) {
  EFI_EVENT callbackA = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callbackA");
  EFI_EVENT notifyA = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notifyA");
  EFI_EVENT callbackB = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callbackB");
  EFI_EVENT notifyB = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notifyB");
  // TPL_HIGH_LEVEL holds back both TPL_CALLBACK and TPL_NOTIFY functions, so all four signals are
  // pending together and only the dispatcher decides their order.
  EFI_TPL old = BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT event : {callbackA, notifyA, callbackB, notifyB}) BootServices()->SignalEvent(event);
  EXPECT_TRUE(log.empty());
  BootServices()->RestoreTPL(old);
  // The signals came as callbackA, notifyA, callbackB, notifyB. Level 16 is emptied before level
  // 8, and within a level the first one signalled runs first.
  EXPECT_EQ(log, (std::vector<std::string>{"notifyA@16", "notifyB@16", "callbackA@8", "callbackB@8"}));
}

TEST_F(EventsTest, SignalWhileCallbackIsHeldRunsAtRestore) {
  EFI_EVENT callback = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback");
  EFI_EVENT notify = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  // A notification runs only when its TPL is above the current one. At level 8 the callback event
  // has to wait, while the notify event at 16 does not.
  EFI_TPL old = BootServices()->RaiseTPL(TPL_CALLBACK);
  BootServices()->SignalEvent(callback);
  EXPECT_TRUE(log.empty()) << "a TPL_CALLBACK notification must wait while TPL_CALLBACK is held";
  BootServices()->SignalEvent(notify);
  EXPECT_EQ(log, (std::vector<std::string>{"notify@16"})) << "a higher TPL notification runs at once";
  BootServices()->RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"notify@16", "callback@8"}));
  // Signalling a signal event twice before it runs delivers one notification.
  old = BootServices()->RaiseTPL(TPL_NOTIFY);
  BootServices()->SignalEvent(callback);
  BootServices()->SignalEvent(callback);
  BootServices()->RestoreTPL(old);
  // Two entries were there before, and the two signals add one more, which makes 3 and not 4.
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(EventsTest, NotifySignallingItsOwnTplRunsAfterItAndHigherRunsInside) {
  EFI_EVENT inner = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "inner");
  EFI_EVENT high = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "high");
  EFI_EVENT outer = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "outer");
  EFI_EVENT first = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "first");
  // Chain can be set after creation because the event's context is this same PROBE. Index 2 is
  // outer and index 3 is first, after the order of the Make calls.
  probes[2]->Chain = inner;  // outer signals inner (same TPL): it runs after outer returns
  probes[3]->Chain = high;   // first signals high (above): it runs inside first, so before outer
  // Holding TPL_NOTIFY queues first and outer together, so that both are pending when the restore
  // starts to dispatch.
  EFI_TPL old = BootServices()->RaiseTPL(TPL_NOTIFY);
  BootServices()->SignalEvent(first);
  BootServices()->SignalEvent(outer);
  BootServices()->RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"first@8", "high@16", "outer@8", "inner@8"}));
}

TEST_F(EventsTest, ClosedEventLosesItsPendingNotification) {
  EFI_EVENT callback = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback");
  EFI_TPL old = BootServices()->RaiseTPL(TPL_CALLBACK);
  BootServices()->SignalEvent(callback);
  // The event is closed while its notification is still queued, so the close has to take it out of
  // the queue as well.
  EXPECT_EQ(BootServices()->CloseEvent(callback), EFI_SUCCESS);
  // The handle is dead from here on, so TearDown must not close it again.
  events.clear();
  BootServices()->RestoreTPL(old);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(BootServices()->SignalEvent(callback), EFI_INVALID_PARAMETER);
}

// Every event call checks its handle before it reads anything at it: a closed event, an address inside a
// live one, one past every event made, one on the stack and NULL are all refused, and the live event beside
// them is left as it was.
TEST_F(EventsTest, AHandleThatIsNoLiveEventIsRefusedByEveryCall) {
  EFI_BOOT_SERVICES* bs = BootServices();
  EFI_EVENT live = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "live");
  EFI_EVENT closed = nullptr;
  // This event and the later one bypass Make because the test closes them itself, and TearDown
  // must not see them.
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &closed), EFI_SUCCESS);
  ASSERT_EQ(bs->CloseEvent(closed), EFI_SUCCESS);
  EFI_EVENT later = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &later), EFI_SUCCESS);
  // The array starts with the signature of a real event, so a check that looked only at the
  // signature would accept it.
  UINT64 onStack[16] = {host::EVENT_SIGNATURE};
  const std::vector<std::pair<const char*, EFI_EVENT>> handles = {
      {"closed", closed},
      {"inside a live event", static_cast<UINT8*>(live) + 8},
      {"past every event", static_cast<host::EVENT*>(later) + 1},
      {"on the stack", onStack},
      {"NULL", nullptr},
  };
  for (const auto& [name, handle] : handles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bs->SignalEvent(handle), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->CheckEvent(handle), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->SetTimer(handle, TimerRelative, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->CloseEvent(handle), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(bs->CloseEvent(later), EFI_SUCCESS);
  // The live event still takes a timer and fires once. A stray signal from the refused calls would
  // have left a second entry in the log.
  EXPECT_EQ(bs->SetTimer(live, TimerRelative, 1), EFI_SUCCESS);
  Host().Advance100ns(1);
  EXPECT_EQ(log, (std::vector<std::string>{"live@8"}));
}

TEST_F(EventsTest, TimerDueDuringAdvanceRunsAtItsTplInOrder) {
  EFI_EVENT tick = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "tick");
  EFI_EVENT once = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "once");
  // Timer values count units of 100 ns, so 10000000 is one second.
  ASSERT_EQ(BootServices()->SetTimer(tick, TimerPeriodic, 10000000), EFI_SUCCESS);   // every second
  ASSERT_EQ(BootServices()->SetTimer(once, TimerRelative, 15000000), EFI_SUCCESS);   // at 1.5 s
  Host().Advance100ns(9999999);
  EXPECT_TRUE(log.empty()) << "nothing is due before one second";
  // The clock goes from 0.9999999 s to 2.9999999 s. It passes tick at 1 s, once at 1.5 s and tick
  // again at 2 s, but not the tick at 3 s.
  Host().Advance(2);
  EXPECT_EQ(log, (std::vector<std::string>{"tick@8", "once@16", "tick@8"}));
  // While TPL_CALLBACK is held, a due TPL_CALLBACK timer waits for the restore.
  EFI_TPL old = BootServices()->RaiseTPL(TPL_CALLBACK);
  // The clock passes 3 s here, so one tick becomes due and stays queued until the restore.
  Host().Advance(1);
  EXPECT_EQ(log.size(), 3u);
  BootServices()->RestoreTPL(old);
  EXPECT_EQ(log.size(), 4u);
  ASSERT_EQ(BootServices()->SetTimer(tick, TimerCancel, 0), EFI_SUCCESS);
  // Five more periods pass, and a timer that was still armed would add to the log.
  Host().Advance(5);
  EXPECT_EQ(log.size(), 4u);
}

TEST_F(EventsTest, WaitEventsAndWaitForEvent) {
  EFI_EVENT wait = Make(EVT_NOTIFY_WAIT, TPL_CALLBACK, "wait");
  EFI_EVENT signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  // CheckEvent on a wait event queues its notify function; it does not signal the event.
  EXPECT_EQ(BootServices()->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(log, (std::vector<std::string>{"wait@8"}));
  // An event of type EVT_NOTIFY_SIGNAL can be neither polled nor awaited, so this is an error and
  // not EFI_NOT_READY.
  EXPECT_EQ(BootServices()->CheckEvent(signal), EFI_INVALID_PARAMETER);
  BootServices()->SignalEvent(wait);
  EXPECT_EQ(BootServices()->CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(BootServices()->CheckEvent(wait), EFI_NOT_READY) << "CheckEvent clears the signal";

  // WaitForEvent idles the virtual clock to the next timer.
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(BootServices()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  events.push_back(timer);
  ASSERT_EQ(BootServices()->SetTimer(timer, TimerRelative, 30000000), EFI_SUCCESS);
  EFI_EVENT list[] = {signal, timer};
  // The start value 99 is no valid index, so reading 0 afterwards proves that the call wrote it.
  UINTN index = 99;
  EXPECT_EQ(BootServices()->WaitForEvent(1, &list[1], &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // No one advances the clock in this test. The wait itself moved it from 0 to the timer's due
  // time, 3 s.
  EXPECT_EQ(Host().Now100ns(), 30000000u);
  EXPECT_EQ(BootServices()->WaitForEvent(2, list, &index), EFI_INVALID_PARAMETER) << "a signal event cannot be awaited";
  EXPECT_EQ(index, 0u);
  // Waiting is allowed only at TPL_APPLICATION, so the same list that worked before is now
  // refused.
  EFI_TPL old = BootServices()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(BootServices()->WaitForEvent(1, &list[1], &index), EFI_UNSUPPORTED);
  BootServices()->RestoreTPL(old);
}

TEST_F(EventsTest, CreateEventRefusesBadCombinations) {
  EFI_EVENT event = nullptr;
  struct CASE {
    UINT32 Type;
    EFI_TPL Tpl;
    bool WithNotify;
  };
  // In order: both notify kinds at once, a notify type without a function, a TPL at the lower
  // bound, a TPL at the upper bound, and a type that is refused although its TPL and function are
  // acceptable.
  const CASE cases[] = {
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
      {EVT_NOTIFY_WAIT, TPL_HIGH_LEVEL, true},
      {0x12345678, TPL_CALLBACK, true},
  };
  for (const CASE& c : cases) {
    // The context is null, which Record would dereference. That does no harm because a refused
    // event never runs its function.
    EXPECT_EQ(BootServices()->CreateEvent(c.Type, c.Tpl, c.WithNotify ? Record : nullptr, nullptr, &event),
              EFI_INVALID_PARAMETER)
        << "type 0x" << std::hex << c.Type << " TPL " << std::dec << c.Tpl;
  }
}

TEST_F(EventsTest, TplMisuseIsRecordedAsViolation) {
  EFI_TPL old = BootServices()->RaiseTPL(TPL_NOTIFY);
  BootServices()->RaiseTPL(TPL_CALLBACK);  // lowering through RaiseTPL is a fault
  BootServices()->RestoreTPL(old);
  auto violations = Host().TakeViolations();
  // This has to be an ASSERT, since the next line reads the first element.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].Service, "RaiseTPL");
}

}  // namespace
