// Events, task priority levels, timers and the clock of the host platform.
//
// The rules are those of UEFI firmware: a notify function runs at its event's TPL; a signalled event whose
// TPL is not above the current one waits until the TPL drops below it; pending notifications run highest
// TPL first and in signal order within a TPL. Time is a virtual clock in 100 ns units that only tests move
// (Advance, Stall, or WaitForEvent idling until the next timer), or the host's monotonic clock in the
// real-time mode of host programs.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Uefi/SystemTable.h"

namespace host {

class Platform;

inline constexpr UINT64 EVENT_SIGNATURE = 0x544e455645545348ULL;  // "HSTEVENT"

// One event. Its address is the EFI_EVENT that image code holds.
struct EVENT {
  UINT64 Signature = EVENT_SIGNATURE;
  UINT64 Sequence = 0;  // creation order, used for group signal order
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY NotifyFunction = nullptr;
  VOID* NotifyContext = nullptr;
  bool HasGroup = false;
  EFI_GUID Group = {};
  bool Signaled = false;
  bool Queued = false;
  // Timer state.
  bool TimerArmed = false;
  UINT64 TriggerTime = 0;
  UINT64 Period = 0;
  UINT64 ArmSequence = 0;
  // The service's bookkeeping: the live events of a group in creation order, the free slots in the order
  // they were freed, and whether the event is in the list of armed timers.
  EVENT* Older = nullptr;
  EVENT* Newer = nullptr;
  bool InArmed = false;
  bool Registered = false;  // has been given to RegisterProtocolNotify: closing it forgets its registrations
  EVENT* QueueNext = nullptr;  // behind it in its TPL's queue of pending notifications
};

class EventService {
 public:
  // The period of a periodic timer set with a trigger time of 0: one tick of our timer.
  static constexpr UINT64 TimerTick = 10000;  // 1 ms
  // Events live at once at most (CreateEvent answers EFI_OUT_OF_RESOURCES beyond).
  static constexpr size_t MaximumEvents = size_t{1} << 20;

  EventService(Platform& platform, bool realTime);
  ~EventService();

  // Boot services.
  // The calls that are right and find nothing to dispatch are made here, inline; the rest out of line.
  EFI_TPL RaiseTpl(EFI_TPL newTpl) {
    if (newTpl < current_ || newTpl > TPL_HIGH_LEVEL) [[unlikely]] return RaiseTplChecked(newTpl);
    const EFI_TPL old = current_;
    current_ = newTpl;
    return old;
  }
  VOID RestoreTpl(EFI_TPL oldTpl) {
    if (realTime_ || oldTpl > current_ || oldTpl < TPL_APPLICATION || PendingAbove(oldTpl)) {
      RestoreTplChecked(oldTpl);
      return;
    }
    const bool lowered = oldTpl < current_;
    current_ = oldTpl;
    // The moment after a TPL drops is where an interrupt held off by it would land.
    if (lowered) PreemptionPoint();
  }
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const VOID* notifyContext,
                         const EFI_GUID* eventGroup, EFI_EVENT* event);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS WaitForEvent(UINTN numberOfEvents, EFI_EVENT* events, UINTN* index);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);

  // The platform's side.
  EFI_TPL CurrentTpl() const { return current_; }
  // 100 ns units since the platform started.
  UINT64 Now() const { return realTime_ ? RealTimeNow() : now_; }
  // Whether a boot-service entry needs nothing checked but its TPL: before ExitBootServices (and not after a
  // failed one: the platform says so with SetEntryChecks) and outside the preemption mode.
  bool QuickEntry() const { return quickEntry_; }
  void SetEntryChecks(bool needed) {
    entryChecks_ = needed;
    UpdateQuickEntry();
  }
  // RaiseTPL and RestoreTPL as their entries make them when nothing but the TPL needs checking and nothing
  // waits to run: true when done; false leaves everything to the full call.
  bool TryRaiseTpl(EFI_TPL newTpl, EFI_TPL* old) {
    if (!quickEntry_ || newTpl < current_ || newTpl > TPL_HIGH_LEVEL) return false;
    *old = current_;
    current_ = newTpl;
    return true;
  }
  bool TryRestoreTpl(EFI_TPL oldTpl) {
    // Outside the preemption mode and real time, a drop with nothing pending above is only the store.
    if (!quickRestore_ || oldTpl > current_ || oldTpl < TPL_APPLICATION || PendingAbove(oldTpl)) return false;
    current_ = oldTpl;
    return true;
  }
  void Advance(UINT64 ticks);           // virtual clock: fires every timer due on the way, in order
  void SignalGroup(const EFI_GUID& group);
  EVENT* Find(EFI_EVENT event) const;   // nullptr when not a live event
  size_t LiveEvents() const { return live_; }
  bool RealTime() const { return realTime_; }

  // A firmware-internal lock: raises to tpl (never lowers) and returns the TPL to restore.
  EFI_TPL Lock(EFI_TPL tpl) {
    const EFI_TPL saved = current_;
    if (current_ < tpl) current_ = tpl;
    return saved;
  }
  void Unlock(EFI_TPL saved) {
    if (PendingAbove(saved)) {
      DispatchAbove(saved);
    } else {
      current_ = saved;
    }
  }

  // Alarms: platform-internal callbacks at a time on the clock, run like a timer interrupt (at
  // TPL_HIGH_LEVEL, so they can signal events but not call services above it). They order with timers.
  UINT64 ScheduleAlarm(UINT64 due, std::function<void()> callback);
  void CancelAlarm(UINT64 id);

  // Idle handlers run when WaitForEvent finds nothing signalled; one returns true when it made progress
  // (delivered input, signalled an event). With none making progress, a virtual clock moves to the next
  // timer or alarm.
  UINT64 AddIdleHandler(std::function<bool()> handler);
  void RemoveIdleHandler(UINT64 id);

  // Real-time mode: fires the timers that are due now. Also called at RestoreTPL, CheckEvent and Stall.
  void Poll();
  // Descriptors of outside input (a port's socket). With any registered, an idle real-time platform sleeps
  // in poll() until one has input or the next timer or alarm is due, instead of waking every millisecond.
  void AddWaitDescriptor(int descriptor);
  void RemoveWaitDescriptor(int descriptor);
  // Real-time mode: sleeps until a wait descriptor has input, the next timer or alarm is due, or limit
  // (100 ns units) has passed, then fires what is due. True when input is waiting. A host program's main
  // loop calls it between polls of its children; on the virtual clock it returns false at once.
  bool WaitForActivity(UINT64 limit);
  // Stall: a busy wait during which timers keep firing.
  void Stall(UINT64 ticks);
  // ExitBootServices: timers and alarms stop.
  void StopTimers() { timersStopped_ = true; }

  // The seeded preemption mode. Every boot-service and protocol call of image code (and every RestoreTPL
  // that lowers the TPL) is a preemption point; with a seed set, one point in oneIn preempts, chosen by a
  // generator seeded with it: the virtual clock moves a step of 1 to MaximumPreemptStep, the timers due on
  // the way fire, and the preemption sources run (below TPL_CALLBACK the network completes what it has in
  // hand, as its poll timers would; then the deferred calls above the interrupted TPL run). Every notify function runs at its own TPL and only when
  // that is above the interrupted TPL. A seed of 0 turns the mode off.
  static constexpr UINT64 MaximumPreemptStep = TimerTick;  // 1 ms
  void SetPreemption(UINT64 seed, UINT32 oneIn);
  UINT64 PreemptionSeed() const { return preemptSeed_; }
  UINT32 PreemptionOneIn() const { return preemptOneIn_; }
  UINT64 Preemptions() const { return preemptions_; }  // points that preempted so far
  void PreemptionPoint() {
    if (preemptSeed_ != 0) PreemptionPointChecked();
  }
  // While held (a count), no point preempts: a test holds it around a sequence whose exact order it checks.
  void HoldPreemption() { ++preemptHolds_; }
  void ReleasePreemption() { --preemptHolds_; }
  // What a preemption does besides the clock, called with the interrupted TPL, lowest order first.
  UINT64 AddPreemptionSource(UINT32 order, std::function<void(EFI_TPL interrupted)> source);
  void RemovePreemptionSource(UINT64 id);

 private:
  struct ALARM {
    UINT64 Due;
    std::function<void()> Callback;
  };

  [[gnu::cold, gnu::noinline]] void ReportTpl(const char* service, const char* before, EFI_TPL first,
                                              const char* after, EFI_TPL second);
  UINT64 RealTimeNow() const;
  void SignalOne(EVENT* event);
  void Queue(EVENT* event);
  void DispatchAbove(EFI_TPL floor);
  EFI_TPL RaiseTplChecked(EFI_TPL newTpl);
  VOID RestoreTplChecked(EFI_TPL oldTpl);
  void PreemptionPointChecked();
  // Whether a notification waits above tpl (at most TPL_HIGH_LEVEL); two shifts, as tpl + 1 may be 32.
  bool PendingAbove(EFI_TPL tpl) const { return ((pendingTpls_ & ~1U) >> tpl >> 1) != 0; }
  EFI_TPL HighestPending() const;
  void RemoveFromQueue(EVENT* event);
  bool FireNextDue(UINT64 limit);
  bool NextDue(UINT64* due) const;
  bool Idle();
  EVENT* NewSlot();
  void FreeSlot(EVENT* event);
  void Arm(EVENT* event);
  void Disarm(EVENT* event);

  Platform& platform_;
  bool realTime_;
  UINT64 startNanoseconds_ = 0;
  UINT64 now_ = 0;
  EFI_TPL current_ = TPL_APPLICATION;
  UINT64 nextSequence_ = 1;
  UINT64 nextArm_ = 1;
  bool timersStopped_ = false;
  bool polling_ = false;
  // Events live in one region the service maps at its start (room for MaximumEvents, whose pages are only
  // touched as slots are handed out), so a handle is checked by its address alone (inside the part handed
  // out, on a slot, the slot live) and creating or closing one allocates nothing. A closed slot waits behind
  // Quarantine others before it is reused, so a stale handle stays refused for a while.
  static constexpr size_t Quarantine = 64;
  EVENT* region_ = nullptr;
  size_t regionUsed_ = 0;  // slots handed out from the start of the region
  EVENT* freeHead_ = nullptr;  // freed slots, oldest first, linked through Newer
  EVENT* freeTail_ = nullptr;
  size_t freeCount_ = 0;
  EVENT* oldest_ = nullptr;  // the live events of a group, in creation order (group signal order)
  EVENT* newest_ = nullptr;
  size_t live_ = 0;
  std::vector<EVENT*> armed_;  // the armed timers, in no order
  // Each TPL's pending notifications in signal order: a list through the events, first and last.
  struct PENDING_QUEUE {
    EVENT* First = nullptr;
    EVENT* Last = nullptr;
  };
  std::array<PENDING_QUEUE, TPL_HIGH_LEVEL + 1> pending_;
  UINT32 pendingTpls_ = 0;  // bit t set while pending_[t] holds an event
  static_assert(TPL_HIGH_LEVEL < 32);
  std::map<UINT64, ALARM> alarms_;  // by id
  UINT64 nextAlarm_ = 1;
  std::map<UINT64, std::function<bool()>> idleHandlers_;
  std::vector<int> waitDescriptors_;
  UINT64 nextIdle_ = 1;
  // The preemption mode.
  UINT64 NextRandom();
  UINT64 preemptSeed_ = 0;
  bool entryChecks_ = false;
  bool quickEntry_ = true;
  bool quickRestore_ = true;
  void UpdateQuickEntry() {
    quickEntry_ = !entryChecks_ && preemptSeed_ == 0;
    quickRestore_ = quickEntry_ && !realTime_;
  }
  UINT64 preemptState_ = 0;
  UINT32 preemptOneIn_ = 0;
  UINT64 preemptions_ = 0;
  int preemptHolds_ = 0;
  int preemptDepth_ = 0;
  std::map<UINT64, std::function<void(EFI_TPL)>> preemptionSources_;  // by order, then as added
  UINT64 nextPreemptionSource_ = 1;
};

// Holds the preemption mode off for its scope.
class PreemptionHold {
 public:
  explicit PreemptionHold(EventService& events) : events_(events) { events_.HoldPreemption(); }
  ~PreemptionHold() { events_.ReleasePreemption(); }
  PreemptionHold(const PreemptionHold&) = delete;
  PreemptionHold& operator=(const PreemptionHold&) = delete;

 private:
  EventService& events_;
};

}  // namespace host
