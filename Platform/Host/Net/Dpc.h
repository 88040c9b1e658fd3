// The deferred-procedure-call protocol of the host platform: network drivers queue a procedure at a TPL from
// their TPL_NOTIFY completions, and whoever dispatches next runs it, once, at that TPL.
//
// Dispatch runs every queued procedure whose TPL is at or above the caller's, highest TPL first and in queue
// order within one TPL, each at its own TPL; procedures they queue meanwhile join in their place. A procedure
// queued below the caller's TPL waits for a dispatch from a TPL low enough to run it, since running it higher
// would break what it may assume (and a dispatch can never lower the TPL below its caller's).
//
// Queueing can be refused as real firmware refuses it when its entries run out: a failure injected for
// RESOURCE_DEFERRED_CALL (see FailureInjection) makes QueueDpc answer EFI_OUT_OF_RESOURCES. In the
// preemption mode the service is a preemption source: after the network it runs the procedures queued above
// the interrupted TPL, as the managed network's poll timer would.
#pragma once

#include <array>
#include <vector>

#include "Platform/Host/Platform.h"
#include "Uefi/Dpc.h"

namespace host {

class DpcService : public Component {
 public:
  explicit DpcService(Platform& platform);
  ~DpcService() override;

  // The protocol's two operations, also for the platform's own drivers.
  EFI_STATUS Queue(EFI_TPL tpl, EFI_DPC_PROCEDURE procedure, VOID* context);
  EFI_STATUS Dispatch();
  // Runs the procedures queued at lowest or above (Dispatch: lowest is the caller's TPL).
  EFI_STATUS DispatchFrom(EFI_TPL lowest);

  EFI_DPC_PROTOCOL* Protocol() { return &protocol_; }
  EFI_HANDLE Handle() const { return handle_; }
  size_t Queued() const;

 private:
  struct ENTRY {
    EFI_DPC_PROCEDURE Procedure;
    VOID* Context;
  };
  static EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL* This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure,
                                    VOID* DpcContext);
  static EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL* This);
  [[gnu::cold, gnu::noinline]] void ReportWrongTpl(EFI_TPL tpl);

  // The platform's live instance (one platform lives at a time): a protocol call finds its service without
  // a component lookup.
  static inline DpcService* live_ = nullptr;
  friend DpcService* DpcOwner(EFI_DPC_PROTOCOL* This);
  friend DpcService* DpcOf(const Platform& platform);

  Platform& platform_;
  EFI_DPC_PROTOCOL protocol_ = {};
  EFI_HANDLE handle_ = nullptr;
  UINT64 preemptionSource_ = 0;
  // One TPL's queue: a ring over entries kept with their capacity (a power of two), so queueing and taking
  // a procedure allocate nothing once the run is going.
  struct QUEUE {
    std::vector<ENTRY> Entries;
    size_t Head = 0;
    size_t Count = 0;
    void Push(const ENTRY& entry) {
      if (Count == Entries.size()) Grow();
      Entries[(Head + Count) & (Entries.size() - 1)] = entry;
      ++Count;
    }
    ENTRY Pop() {
      const ENTRY entry = Entries[Head];
      Head = (Head + 1) & (Entries.size() - 1);
      --Count;
      return entry;
    }
    void Grow();
  };
  std::array<QUEUE, TPL_HIGH_LEVEL + 1> queues_;
  UINT32 queuedTpls_ = 0;  // bit t set while queues_[t] holds an entry: a dispatch finds the highest at once
  static_assert(TPL_HIGH_LEVEL < 32);
};

// The platform's deferred-procedure-call service, installed on first use.
DpcService& InstallDpc(Platform& platform);
// The platform's deferred-procedure-call service, or nullptr when it has none (without a component lookup:
// the network asks at every poll).
DpcService* DpcOf(const Platform& platform);

}  // namespace host
