// The deferred-procedure-call protocol: queues by TPL and their dispatch.
#include "Platform/Host/Net/Dpc.h"

#include <algorithm>

namespace host {

DpcService::DpcService(Platform& platform) : platform_(platform) {
  live_ = this;
  protocol_.QueueDpc = &QueueDpc;
  protocol_.DispatchDpc = &DispatchDpc;
  platform_.Protocols().InstallProtocolInterface(&handle_, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 &protocol_);
  // After the network's completions (order 0): what they queued runs in the same preemption.
  preemptionSource_ = platform_.Events().AddPreemptionSource(
      1, [this](EFI_TPL interrupted) {
        if (interrupted < TPL_HIGH_LEVEL) DispatchFrom(interrupted + 1);
      });
}

DpcService::~DpcService() {
  if (live_ == this) live_ = nullptr;
  platform_.Events().RemovePreemptionSource(preemptionSource_);
  if (handle_ != nullptr) {
    platform_.Protocols().UninstallProtocolInterface(handle_, &gEfiDpcProtocolGuid, &protocol_);
  }
}

// Twice the room (at first 8 entries), the queued entries moved to its start in order.
void DpcService::QUEUE::Grow() {
  std::vector<ENTRY> larger(Entries.empty() ? 8 : Entries.size() * 2);
  for (size_t i = 0; i < Count; ++i) larger[i] = Entries[(Head + i) & (Entries.size() - 1)];
  Entries = std::move(larger);
  Head = 0;
}

size_t DpcService::Queued() const {
  size_t count = 0;
  for (const auto& queue : queues_) count += queue.Count;
  return count;
}

EFI_STATUS DpcService::Queue(EFI_TPL tpl, EFI_DPC_PROCEDURE procedure, VOID* context) {
  if (procedure == nullptr || tpl < TPL_APPLICATION || tpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  // Nothing runs between these two steps (no notify, no preemption point), so no lock is needed.
  queues_[tpl].Push(ENTRY{procedure, context});
  queuedTpls_ |= 1U << tpl;
  return EFI_SUCCESS;
}

EFI_STATUS DpcService::Dispatch() { return DispatchFrom(platform_.Events().CurrentTpl()); }

EFI_STATUS DpcService::DispatchFrom(EFI_TPL lowest) {
  EventService& events = platform_.Events();
  // Nothing queued at or above where this dispatch may run: done without taking the lock.
  const EFI_TPL from = std::max(lowest, events.CurrentTpl());
  if (from > TPL_HIGH_LEVEL || (queuedTpls_ >> from) == 0) return EFI_NOT_FOUND;
  EFI_TPL caller = events.Lock(TPL_HIGH_LEVEL);
  if (lowest < caller) lowest = caller;
  bool ran = false;
  for (;;) {
    if (queuedTpls_ == 0) break;
    const EFI_TPL tpl = static_cast<EFI_TPL>(31 - __builtin_clz(queuedTpls_));
    if (tpl < lowest) break;
    const ENTRY entry = queues_[tpl].Pop();
    if (queues_[tpl].Count == 0) queuedTpls_ &= ~(1U << tpl);
    // Down from the lock to the procedure's TPL: notifications above it run first, as they would.
    events.Unlock(tpl);
    entry.Procedure(entry.Context);
    if (events.CurrentTpl() != tpl) [[unlikely]] ReportWrongTpl(tpl);
    events.Lock(TPL_HIGH_LEVEL);
    ran = true;
  }
  events.Unlock(caller);
  return ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void DpcService::ReportWrongTpl(EFI_TPL tpl) {
  platform_.RecordViolation("DispatchDpc", "a deferred procedure returned at TPL " +
                                               std::to_string(platform_.Events().CurrentTpl()) +
                                               " instead of its TPL " + std::to_string(tpl));
}

// The service behind a protocol pointer, or nullptr for anything but the live platform's own instance.
DpcService* DpcOwner(EFI_DPC_PROTOCOL* This) {
  DpcService* service = DpcService::live_;
  return service != nullptr && service->Protocol() == This ? service : nullptr;
}

EFI_STATUS EFIAPI DpcService::QueueDpc(EFI_DPC_PROTOCOL* This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure,
                                       VOID* DpcContext) {
  DpcService* self = DpcOwner(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->platform_.EnterBootService("QueueDpc", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  if (DpcProcedure == nullptr || DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  // The entries of real firmware's queue run out; so can ours, on request.
  if (self->platform_.Failures().ShouldFail(RESOURCE_DEFERRED_CALL)) {
    return FailureInjection::StatusFor(RESOURCE_DEFERRED_CALL);
  }
  return self->Queue(DpcTpl, DpcProcedure, DpcContext);
}

EFI_STATUS EFIAPI DpcService::DispatchDpc(EFI_DPC_PROTOCOL* This) {
  DpcService* self = DpcOwner(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (!self->platform_.EnterBootService("DispatchDpc", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return self->Dispatch();
}

DpcService* DpcOf(const Platform& platform) {
  DpcService* service = DpcService::live_;
  return service != nullptr && &service->platform_ == &platform ? service : nullptr;
}

DpcService& InstallDpc(Platform& platform) {
  if (DpcService* existing = platform.FindComponent<DpcService>()) return *existing;
  return platform.AddComponent<DpcService>(platform);
}

}  // namespace host
