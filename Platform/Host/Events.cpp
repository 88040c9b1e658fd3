// Events, TPL, timers and the clock: the dispatcher that decides when each notify function runs.
#include "Platform/Host/Events.h"

#include <poll.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "Platform/Host/Platform.h"

namespace host {

namespace {

UINT64 MonotonicNanoseconds() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<UINT64>(now.tv_sec) * 1000000000ULL + static_cast<UINT64>(now.tv_nsec);
}

// The event types firmware accepts, after an event group has been folded into the type.
bool ValidEventType(UINT32 type) {
  switch (type) {
    case 0:
    case EVT_TIMER:
    case EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
    case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE:
      return true;
    default:
      return false;
  }
}

}  // namespace

EventService::EventService(Platform& platform, bool realTime) : platform_(platform), realTime_(realTime) {
  startNanoseconds_ = MonotonicNanoseconds();
  UpdateQuickEntry();
  void* region = mmap(nullptr, MaximumEvents * sizeof(EVENT), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) throw std::runtime_error("host platform: no room for the events");
  region_ = static_cast<EVENT*>(region);
}

EventService::~EventService() { munmap(region_, MaximumEvents * sizeof(EVENT)); }

UINT64 EventService::RealTimeNow() const { return (MonotonicNanoseconds() - startNanoseconds_) / 100; }

// ---------------------------------------------------------------------------------------------------------------
// TPL.

// The message of a TPL misuse, built out of the way of the calls that are right: "<before><first><after>"
// and, unless second is ~0, <second>.
void EventService::ReportTpl(const char* service, const char* before, EFI_TPL first, const char* after,
                             EFI_TPL second) {
  std::string message = before + std::to_string(first) + after;
  if (second != ~static_cast<EFI_TPL>(0)) message += std::to_string(second);
  platform_.RecordViolation(service, message);
}

EFI_TPL EventService::RaiseTplChecked(EFI_TPL newTpl) {
  EFI_TPL old = current_;
  if (newTpl < current_) [[unlikely]] {
    ReportTpl("RaiseTPL", "raise to TPL ", newTpl, " below the current TPL ", current_);
    return old;
  }
  if (newTpl > TPL_HIGH_LEVEL) [[unlikely]] {
    ReportTpl("RaiseTPL", "raise to TPL ", newTpl, " above TPL_HIGH_LEVEL", ~static_cast<EFI_TPL>(0));
    newTpl = TPL_HIGH_LEVEL;
  }
  current_ = newTpl;
  return old;
}

VOID EventService::RestoreTplChecked(EFI_TPL oldTpl) {
  if (oldTpl > current_) [[unlikely]] {
    ReportTpl("RestoreTPL", "restore to TPL ", oldTpl, " above the current TPL ", current_);
    return;
  }
  if (oldTpl < TPL_APPLICATION) [[unlikely]] {
    ReportTpl("RestoreTPL", "restore to TPL ", oldTpl, " below TPL_APPLICATION", ~static_cast<EFI_TPL>(0));
    oldTpl = TPL_APPLICATION;
  }
  const bool lowered = oldTpl < current_;
  DispatchAbove(oldTpl);
  if (realTime_) Poll();
  // The moment after a TPL drops is where an interrupt held off by it would land.
  if (lowered) PreemptionPoint();
}



// From the mask of non-empty queues, not a walk of every TPL's queue: RestoreTPL asks at every call.
EFI_TPL EventService::HighestPending() const {
  const UINT32 above0 = pendingTpls_ & ~1U;  // TPL 0 is never a notify TPL
  return above0 == 0 ? 0 : static_cast<EFI_TPL>(31 - __builtin_clz(above0));
}

// Runs every pending notification above floor, highest TPL first, each at its own TPL, and leaves the
// current TPL at floor. Notifications queued meanwhile join in their place in that order.
void EventService::DispatchAbove(EFI_TPL floor) {
  for (;;) {
    EFI_TPL tpl = HighestPending();
    if (tpl <= floor) break;
    current_ = tpl;
    while (pending_[tpl].First != nullptr) {
      EVENT* event = pending_[tpl].First;
      pending_[tpl].First = event->QueueNext;
      event->QueueNext = nullptr;
      if (pending_[tpl].First == nullptr) {
        pending_[tpl].Last = nullptr;
        pendingTpls_ &= ~(1U << tpl);
      }
      event->Queued = false;
      // A signal event becomes unsignalled as its notification is delivered.
      if (event->Type & EVT_NOTIFY_SIGNAL) event->Signaled = false;
      EFI_EVENT_NOTIFY notify = event->NotifyFunction;
      VOID* context = event->NotifyContext;
      current_ = tpl;
      notify(event, context);  // may close the event: nothing of it is touched afterwards
      if (current_ != tpl) [[unlikely]] {
        ReportTpl("notify function", "returned at TPL ", current_, " instead of its TPL ", tpl);
        current_ = tpl;
      }
    }
  }
  current_ = floor;
}

// ---------------------------------------------------------------------------------------------------------------
// Events.

EVENT* EventService::Find(EFI_EVENT event) const {
  // Only a live event's handle is looked into: a closed or made-up one is not found. The address is checked
  // against the slots handed out before anything at it is read.
  const uintptr_t offset = reinterpret_cast<uintptr_t>(event) - reinterpret_cast<uintptr_t>(region_);
  if (offset >= regionUsed_ * sizeof(EVENT) || offset % sizeof(EVENT) != 0) return nullptr;
  EVENT* record = static_cast<EVENT*>(event);
  return record->Signature == EVENT_SIGNATURE ? record : nullptr;
}

// A slot for a new event: a freed one once enough wait behind it, else the next of the region (or, with the
// region all handed out, any freed one); nullptr when every slot holds a live event.
EVENT* EventService::NewSlot() {
  if (freeCount_ > Quarantine || (regionUsed_ == MaximumEvents && freeCount_ != 0)) {
    EVENT* slot = freeHead_;
    freeHead_ = slot->Newer;
    if (freeHead_ == nullptr) freeTail_ = nullptr;
    --freeCount_;
    return slot;
  }
  if (regionUsed_ == MaximumEvents) return nullptr;
  return new (&region_[regionUsed_++]) EVENT{};
}

void EventService::FreeSlot(EVENT* event) {
  if (event->HasGroup) {
    if (event->Older != nullptr) event->Older->Newer = event->Newer; else oldest_ = event->Newer;
    if (event->Newer != nullptr) event->Newer->Older = event->Older; else newest_ = event->Older;
  }
  --live_;
  event->Signature = 0;  // no longer a live handle; CreateEvent sets every field again
  event->Newer = nullptr;
  if (freeTail_ != nullptr) freeTail_->Newer = event; else freeHead_ = event;
  freeTail_ = event;
  ++freeCount_;
}

void EventService::Arm(EVENT* event) {
  event->TimerArmed = true;
  if (!event->InArmed) {
    event->InArmed = true;
    armed_.push_back(event);
  }
}

void EventService::Disarm(EVENT* event) {
  event->TimerArmed = false;
  if (!event->InArmed) return;
  event->InArmed = false;
  auto found = std::find(armed_.begin(), armed_.end(), event);
  *found = armed_.back();
  armed_.pop_back();
}

EFI_STATUS EventService::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                     const VOID* notifyContext, const EFI_GUID* eventGroup, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // The two firmware groups are also reachable by type; a group and such a type together are refused. The
  // group is read once the event is made (most events have none).
  const EFI_GUID* group = eventGroup;
  if (eventGroup != nullptr) {
    if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
      return EFI_INVALID_PARAMETER;
    }
    if (*eventGroup == gEfiEventExitBootServicesGuid) type = EVT_SIGNAL_EXIT_BOOT_SERVICES;
    if (*eventGroup == gEfiEventVirtualAddressChangeGuid) type = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  } else if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    group = &gEfiEventExitBootServicesGuid;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    group = &gEfiEventVirtualAddressChangeGuid;
  }
  const bool hasGroup = group != nullptr;
  if (!ValidEventType(type)) return EFI_INVALID_PARAMETER;
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (notifyFunction == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    notifyTpl = 0;
    notifyFunction = nullptr;
    notifyContext = nullptr;
  }
  EVENT* record = NewSlot();
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINT64 sequence = nextSequence_++;
  *record = EVENT{};  // the one initialisation of a slot's fields: FreeSlot leaves them
  record->Sequence = sequence;
  record->Type = type;
  record->NotifyTpl = notifyTpl;
  record->NotifyFunction = notifyFunction;
  record->NotifyContext = const_cast<VOID*>(notifyContext);
  record->HasGroup = hasGroup;
  if (hasGroup) record->Group = *group;  // EVENT{} left it zero
  if (hasGroup) {
    record->Older = newest_;
    if (newest_ != nullptr) newest_->Newer = record; else oldest_ = record;
    newest_ = record;
  }
  ++live_;
  *event = record;
  return EFI_SUCCESS;
}

void EventService::Queue(EVENT* event) {
  if (event->Queued) return;
  event->Queued = true;
  PENDING_QUEUE& queue = pending_[event->NotifyTpl];
  event->QueueNext = nullptr;
  if (queue.Last != nullptr) queue.Last->QueueNext = event; else queue.First = event;
  queue.Last = event;
  pendingTpls_ |= 1U << event->NotifyTpl;
}

void EventService::SignalOne(EVENT* event) {
  if (event->Signaled) return;
  event->Signaled = true;
  if (event->Type & EVT_NOTIFY_SIGNAL) Queue(event);
}

EFI_STATUS EventService::SignalEvent(EFI_EVENT event) {
  EVENT* record = Find(event);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (!record->HasGroup) {
    // One event: its notification, if it is one to queue, runs now when its TPL is above the current one
    // (nothing else waits above it: what did has run), else when the TPL drops.
    SignalOne(record);
    if (record->Queued && record->NotifyTpl > current_) DispatchAbove(current_);
    return EFI_SUCCESS;
  }
  // A group is signalled whole, under the highest TPL, before any notify runs.
  EFI_TPL saved = Lock(TPL_HIGH_LEVEL);
  for (EVENT* member = oldest_; member != nullptr; member = member->Newer) {
    if (member->Group == record->Group) SignalOne(member);
  }
  Unlock(saved);
  return EFI_SUCCESS;
}

void EventService::SignalGroup(const EFI_GUID& group) {
  EFI_TPL saved = Lock(TPL_HIGH_LEVEL);
  for (EVENT* member = oldest_; member != nullptr; member = member->Newer) {
    if (member->Group == group) SignalOne(member);
  }
  Unlock(saved);
}

void EventService::RemoveFromQueue(EVENT* event) {
  if (!event->Queued) return;
  PENDING_QUEUE& queue = pending_[event->NotifyTpl];
  EVENT* before = nullptr;
  for (EVENT* at = queue.First; at != nullptr; before = at, at = at->QueueNext) {
    if (at != event) continue;
    if (before != nullptr) before->QueueNext = at->QueueNext; else queue.First = at->QueueNext;
    if (queue.Last == at) queue.Last = before;
    if (queue.First == nullptr) pendingTpls_ &= ~(1U << event->NotifyTpl);
    break;
  }
  event->QueueNext = nullptr;
  event->Queued = false;
}

EFI_STATUS EventService::CloseEvent(EFI_EVENT event) {
  EVENT* record = Find(event);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // A pending notification of a closed event is dropped, and its protocol registrations go with it.
  RemoveFromQueue(record);
  if (record->Registered) platform_.Protocols().ForgetEvent(record);
  Disarm(record);
  FreeSlot(record);
  return EFI_SUCCESS;
}

EFI_STATUS EventService::CheckEvent(EFI_EVENT event) {
  EVENT* record = Find(event);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (record->Type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (realTime_) Poll();
  if (!record->Signaled && (record->Type & EVT_NOTIFY_WAIT)) {
    // A wait event's notify function is what finds out whether it should be signalled.
    EFI_TPL saved = Lock(TPL_HIGH_LEVEL);
    Queue(record);
    Unlock(saved);
    record = Find(event);  // the notify function may have closed it
    if (record == nullptr) return EFI_NOT_READY;
  }
  if (record->Signaled) {
    record->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventService::WaitForEvent(UINTN numberOfEvents, EFI_EVENT* events, UINTN* index) {
  if (current_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (numberOfEvents == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  for (;;) {
    for (UINTN i = 0; i < numberOfEvents; ++i) {
      EFI_STATUS status = CheckEvent(events[i]);
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
    }
    if (!Idle()) {
      platform_.RecordViolation("WaitForEvent",
                                "nothing can signal the awaited events (no timer, alarm or input pending): it "
                                "would wait forever");
      return EFI_DEVICE_ERROR;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Timers, alarms and the clock.

EFI_STATUS EventService::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  EVENT* record = Find(event);
  if (record == nullptr || !(record->Type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  if (type != TimerCancel && type != TimerPeriodic && type != TimerRelative) return EFI_INVALID_PARAMETER;
  if (type == TimerCancel) {
    Disarm(record);
    return EFI_SUCCESS;
  }
  record->Period = 0;
  if (type == TimerPeriodic) {
    record->Period = triggerTime == 0 ? TimerTick : triggerTime;
    triggerTime = record->Period;
  }
  record->TriggerTime = Now() + triggerTime;
  record->ArmSequence = nextArm_++;
  Arm(record);
  return EFI_SUCCESS;
}

UINT64 EventService::ScheduleAlarm(UINT64 due, std::function<void()> callback) {
  UINT64 id = nextAlarm_++;
  alarms_[id] = ALARM{due, std::move(callback)};
  return id;
}

void EventService::CancelAlarm(UINT64 id) { alarms_.erase(id); }

UINT64 EventService::AddIdleHandler(std::function<bool()> handler) {
  UINT64 id = nextIdle_++;
  idleHandlers_[id] = std::move(handler);
  return id;
}

void EventService::RemoveIdleHandler(UINT64 id) { idleHandlers_.erase(id); }

bool EventService::NextDue(UINT64* due) const {
  if (timersStopped_) return false;
  bool found = false;
  for (const EVENT* event : armed_) {
    if (!found || event->TriggerTime < *due) {
      *due = event->TriggerTime;
      found = true;
    }
  }
  for (const auto& [id, alarm] : alarms_) {
    if (!found || alarm.Due < *due) {
      *due = alarm.Due;
      found = true;
    }
  }
  return found;
}

// Fires the earliest timer or alarm due at or before limit (timers before alarms at the same time, timers
// in the order they were armed). Returns false when none is due.
bool EventService::FireNextDue(UINT64 limit) {
  if (timersStopped_) return false;
  EVENT* timer = nullptr;
  for (EVENT* event : armed_) {
    if (event->TriggerTime > limit) continue;
    if (timer == nullptr || event->TriggerTime < timer->TriggerTime ||
        (event->TriggerTime == timer->TriggerTime && event->ArmSequence < timer->ArmSequence)) {
      timer = event;
    }
  }
  UINT64 alarmId = 0;
  UINT64 alarmDue = 0;
  for (const auto& [id, alarm] : alarms_) {
    if (alarm.Due <= limit && (alarmId == 0 || alarm.Due < alarmDue)) {
      alarmId = id;
      alarmDue = alarm.Due;
    }
  }
  if (timer == nullptr && alarmId == 0) return false;
  if (timer != nullptr && (alarmId == 0 || timer->TriggerTime <= alarmDue)) {
    if (!realTime_ && timer->TriggerTime > now_) now_ = timer->TriggerTime;
    EFI_TPL saved = Lock(TPL_HIGH_LEVEL);
    if (timer->Period != 0) {
      timer->TriggerTime += timer->Period;
      timer->ArmSequence = nextArm_++;
    } else {
      Disarm(timer);
    }
    SignalOne(timer);
    Unlock(saved);
    return true;
  }
  if (!realTime_ && alarmDue > now_) now_ = alarmDue;
  std::function<void()> callback = std::move(alarms_.at(alarmId).Callback);
  alarms_.erase(alarmId);
  EFI_TPL saved = Lock(TPL_HIGH_LEVEL);
  callback();
  Unlock(saved);
  return true;
}

void EventService::Advance(UINT64 ticks) {
  if (realTime_) {
    platform_.RecordViolation("Advance", "the clock of a real-time platform cannot be advanced");
    return;
  }
  UINT64 target = now_ + ticks;
  while (FireNextDue(target)) {
  }
  if (target > now_) now_ = target;
}

void EventService::Stall(UINT64 ticks) {
  if (!realTime_) {
    Advance(ticks);
    return;
  }
  UINT64 until = Now() + ticks;
  while (Now() < until) {
    Poll();
    UINT64 left = until - Now();
    if (left > 10000) left = 10000;
    timespec pause = {0, static_cast<long>(left * 100)};
    nanosleep(&pause, nullptr);
  }
  Poll();
}

void EventService::Poll() {
  if (!realTime_ || polling_) return;
  polling_ = true;
  UINT64 now = Now();
  while (FireNextDue(now)) {
  }
  polling_ = false;
}

void EventService::AddWaitDescriptor(int descriptor) {
  if (std::find(waitDescriptors_.begin(), waitDescriptors_.end(), descriptor) == waitDescriptors_.end()) {
    waitDescriptors_.push_back(descriptor);
  }
}

void EventService::RemoveWaitDescriptor(int descriptor) {
  waitDescriptors_.erase(std::remove(waitDescriptors_.begin(), waitDescriptors_.end(), descriptor),
                         waitDescriptors_.end());
}

bool EventService::WaitForActivity(UINT64 limit) {
  if (!realTime_) return false;
  Poll();
  UINT64 wait = limit;
  UINT64 due = 0;
  if (NextDue(&due)) wait = due > Now() ? std::min(wait, due - Now()) : 0;
  // poll() counts whole milliseconds: round up, so a timer is never woken for before it is due.
  int milliseconds = static_cast<int>(std::min<UINT64>((wait + 9999) / 10000, 1000000));
  std::vector<pollfd> watched;
  watched.reserve(waitDescriptors_.size());
  for (int descriptor : waitDescriptors_) watched.push_back(pollfd{descriptor, POLLIN, 0});
  bool input = false;
  if (watched.empty()) {
    timespec pause = {static_cast<time_t>(wait / 10000000), static_cast<long>(wait % 10000000) * 100};
    nanosleep(&pause, nullptr);
  } else {
    // A signal ends the wait early (EINTR), so the caller sees its flag at once.
    input = poll(watched.data(), watched.size(), milliseconds) > 0;
  }
  Poll();
  return input;
}

bool EventService::Idle() {
  for (auto it = idleHandlers_.begin(); it != idleHandlers_.end();) {
    UINT64 id = it->first;
    std::function<bool()> handler = it->second;  // a copy: the handler may remove itself
    if (handler()) return true;
    it = idleHandlers_.upper_bound(id);
  }
  if (realTime_ && !waitDescriptors_.empty()) {
    // Every outside input has a descriptor: nothing can happen before one has input or a timer is due.
    WaitForActivity(~0ULL);
    return true;
  }
  if (realTime_) {
    // Sleep until the next timer, at most a millisecond, so that idle handlers are polled often.
    UINT64 due = 0;
    UINT64 sleep = 10000;
    if (NextDue(&due) && due > Now() && due - Now() < sleep) sleep = due - Now();
    if (!NextDue(&due) || due > Now()) {
      timespec pause = {0, static_cast<long>(sleep * 100)};
      nanosleep(&pause, nullptr);
    }
    Poll();
    return true;
  }
  UINT64 due = 0;
  if (!NextDue(&due)) return false;
  if (due < now_) due = now_;
  return FireNextDue(due);
}

// ---------------------------------------------------------------------------------------------------------------
// The preemption mode.

void EventService::SetPreemption(UINT64 seed, UINT32 oneIn) {
  preemptSeed_ = seed;
  UpdateQuickEntry();
  preemptState_ = seed;
  preemptOneIn_ = oneIn == 0 ? 1 : oneIn;
  preemptions_ = 0;
}

// splitmix64: one seed gives one sequence, on every host.
UINT64 EventService::NextRandom() {
  UINT64 z = (preemptState_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void EventService::PreemptionPointChecked() {
  // Image code run by a preemption may preempt again, but only so deep: each level runs above the last.
  constexpr int MaximumDepth = 4;
  if (preemptSeed_ == 0 || preemptHolds_ > 0 || timersStopped_ || preemptDepth_ >= MaximumDepth) return;
  // At TPL_HIGH_LEVEL interrupts are off: nothing can come in, not even the clock.
  if (current_ >= TPL_HIGH_LEVEL) return;
  if (NextRandom() % preemptOneIn_ != 0) return;
  const UINT64 step = 1 + NextRandom() % MaximumPreemptStep;
  ++preemptions_;
  ++preemptDepth_;
  const EFI_TPL interrupted = current_;
  // The timer interrupt: each due timer is signalled at TPL_HIGH_LEVEL and its notify runs on the way back
  // down to the interrupted TPL, when its own TPL is above it.
  if (realTime_) {
    Poll();
  } else {
    const UINT64 target = now_ + step;
    while (FireNextDue(target)) {
    }
    if (target > now_) now_ = target;
  }
  // The sources, in order; a source may remove itself or another.
  for (auto it = preemptionSources_.begin(); it != preemptionSources_.end();) {
    const UINT64 id = it->first;
    std::function<void(EFI_TPL)> source = it->second;  // a copy: the source may remove itself
    source(interrupted);
    it = preemptionSources_.upper_bound(id);
  }
  --preemptDepth_;
}

UINT64 EventService::AddPreemptionSource(UINT32 order, std::function<void(EFI_TPL)> source) {
  // Ids follow the order, so the map runs sources lowest order first and, within one, as added.
  UINT64 id = (static_cast<UINT64>(order) << 48) | nextPreemptionSource_++;
  preemptionSources_[id] = std::move(source);
  return id;
}

void EventService::RemovePreemptionSource(UINT64 id) { preemptionSources_.erase(id); }

}  // namespace host
