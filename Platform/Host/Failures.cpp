// Failure injection: the per-kind request counts and the armed failures.
#include "Platform/Host/Failures.h"

namespace host {

void FailureInjection::FailAt(UINT64 n, UINT32 kinds) {
  // An n of 0 is taken as 1, since a zero counter means that no failure is armed.
  failAtLeft_ = n == 0 ? 1 : n;
  failAtKinds_ = kinds;
}

void FailureInjection::FailAfter(UINT64 n, UINT32 kinds) {
  failAfterLeft_ = n;
  failAfterSet_ = true;
  failAfterKinds_ = kinds;
}

// Only disarms: the request counts and injected_ keep their values.
void FailureInjection::Clear() {
  failAtLeft_ = 0;
  failAfterSet_ = false;
}

// A request when a failure is armed (already counted).
bool FailureInjection::ShouldFailArmed(RESOURCE_KIND kind) {
  bool fail = false;
  // The counter reaching 0 fails this request and disarms itself, so after FailAt(3) two watched
  // requests pass and the third fails.
  if (failAtLeft_ != 0 && (failAtKinds_ & kind) && --failAtLeft_ == 0) fail = true;
  if (failAfterSet_ && (failAfterKinds_ & kind)) {
    if (failAfterLeft_ == 0) {
      fail = true;
    } else {
      --failAfterLeft_;
    }
  }
  // Both failures may hit the same request, which still counts as one injection.
  if (fail) ++injected_;
  return fail;
}

EFI_STATUS FailureInjection::StatusFor(RESOURCE_KIND kind) {
  return kind == RESOURCE_MNP || kind == RESOURCE_ARP ? EFI_DEVICE_ERROR : EFI_OUT_OF_RESOURCES;
}

UINT64 FailureInjection::Requests(UINT32 kinds) const {
  UINT64 total = 0;
  for (int index = 0; index < Kinds; ++index) {
    if (kinds & (1U << index)) total += requests_[index];
  }
  return total;
}

}  // namespace host
