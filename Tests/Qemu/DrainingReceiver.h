// A receiver of the host network's tests for a managed network that signals a cancelled token at once (ours
// for U-Boot does): it cancels its token and runs the deferred calls before it goes, so a preemption cannot
// run the token's deferred call after the receiver is gone.
#pragma once

#include "Platform/Host/Net/Dpc.h"
#include "Platform/Host/Platform.h"
#include "Tests/HostNet/HostNetFixture.h"

namespace qemu_net {

class Receiver : public hostnet_test::Receiver {
 public:
  explicit Receiver(EFI_MANAGED_NETWORK_PROTOCOL* mnp) : hostnet_test::Receiver(mnp), mnp_(mnp) {}
  ~Receiver() override {
    mnp_->Cancel(mnp_, nullptr);
    host::Platform::Current().FindComponent<host::DpcService>()->Dispatch();
  }

 private:
  EFI_MANAGED_NETWORK_PROTOCOL* mnp_;
};

}  // namespace qemu_net
