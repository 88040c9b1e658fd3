// Failure injection across the platform's resources: one count of requests per kind (pool, pages, events,
// timers, deferred calls, managed-network and ARP operations), and a failure set for the n-th request of
// the kinds it watches, so one sweep can refuse every resource a piece of image code asks for in turn.
//
// Only image code's requests are counted: those made through the boot services and the protocols the
// platform provides. What the platform asks of itself (its own timers and events, the ARP service's
// managed-network child) is never refused.
#pragma once

#include "Uefi/Types.h"

namespace host {

enum RESOURCE_KIND : UINT32 {
  RESOURCE_POOL = 0x01,           // AllocatePool, and buffers the firmware allocates for the caller
  RESOURCE_PAGES = 0x02,          // AllocatePages
  RESOURCE_EVENT = 0x04,          // CreateEvent, CreateEventEx
  RESOURCE_TIMER = 0x08,          // SetTimer arming a timer (a cancel is never refused)
  RESOURCE_DEFERRED_CALL = 0x10,  // QueueDpc of the deferred-procedure-call protocol
  RESOURCE_MNP = 0x20,            // a managed network's Configure, GetModeData, Groups, McastIpToMac, Transmit, Receive
  RESOURCE_ARP = 0x40,            // ARP's Configure and Request
  RESOURCE_ANY = 0x7F,
};

class FailureInjection {
 public:
  // Fails the n-th request of the given kinds from now (1 = the next one), then no more.
  void FailAt(UINT64 n, UINT32 kinds);
  // Lets n more requests of the given kinds succeed and fails every one after them.
  void FailAfter(UINT64 n, UINT32 kinds);
  void Clear();

  // Counts one request of a kind and says whether an injected failure refuses it (inline while none is
  // armed, as in most runs).
  bool ShouldFail(RESOURCE_KIND kind) {
    // A kind is one bit: its count is found from the bit, not by a walk of every kind.
    const UINT32 bit = static_cast<UINT32>(kind);
    if (bit != 0 && (bit & (bit - 1)) == 0 && __builtin_ctz(bit) < Kinds) ++requests_[__builtin_ctz(bit)];
    if (failAtLeft_ == 0 && !failAfterSet_) return false;
    return ShouldFailArmed(kind);
  }
  // The status a refused request of a kind answers: EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR for the
  // managed network and ARP.
  static EFI_STATUS StatusFor(RESOURCE_KIND kind);

  UINT64 Requests(UINT32 kinds) const;  // requests of these kinds counted so far
  UINT64 Injected() const { return injected_; }

 private:
  bool ShouldFailArmed(RESOURCE_KIND kind);
  static constexpr int Kinds = 7;
  UINT64 requests_[Kinds] = {};
  UINT64 failAtLeft_ = 0;  // requests of failAtKinds_ until the one to fail; 0: none armed
  UINT32 failAtKinds_ = 0;
  UINT64 failAfterLeft_ = 0;
  bool failAfterSet_ = false;
  UINT32 failAfterKinds_ = 0;
  UINT64 injected_ = 0;
};

}  // namespace host
