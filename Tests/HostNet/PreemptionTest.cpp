// The network under the preemption mode: a preemption completes what a managed network has in hand only
// where its TPL_CALLBACK poll timer could run, and runs the deferred calls only above the interrupted TPL.
#include "Tests/HostNet/HostNetFixture.h"

namespace hostnet_test {
namespace {

// Every point preempts.
class NetworkPreemptionTest : public HostNetTest {
 protected:
  host::PLATFORM_OPTIONS Options() const override {
    host::PLATFORM_OPTIONS options;
    options.PreemptSeed = 11;
    options.PreemptOneIn = 1;
    return options;
  }
};

VOID EFIAPI CountRun(VOID* context) { ++*static_cast<int*>(context); }

TEST_F(NetworkPreemptionTest, CompletionsWaitWhileTheCallerHoldsTplCallbackAndRunWhenItDrops) {
  host::Segment& lan = Net().AddSegment();
  host::NetworkController& station = Net().AddController(lan);
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(station, Ipv4Config());
  Sending sending(Mac("02:00:00:00:00:42"), Payload(46, 1));
  EFI_BOOT_SERVICES* bs = BootServices();
  int deferredRuns = 0;

  sending.Token.Status = EFI_NOT_READY;
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(mnp->Transmit(mnp, &sending.Token), EFI_SUCCESS);
  ASSERT_EQ(Net().Dpc().Queue(TPL_CALLBACK, CountRun, &deferredRuns), EFI_SUCCESS);
  // Points at TPL_CALLBACK: the managed network's poll (its timer's work, at TPL_CALLBACK) and the deferred
  // call both wait.
  UINT64 count = 0;
  for (int call = 0; call < 3; ++call) ASSERT_EQ(bs->GetNextMonotonicCount(&count), EFI_SUCCESS);
  EXPECT_EQ(sending.Token.Status, EFI_NOT_READY);
  EXPECT_EQ(deferredRuns, 0);
  // The TPL drops: the point after it completes the transmission, whose TPL_NOTIFY event queues its deferred
  // call, and runs the deferred calls.
  bs->RestoreTPL(old);
  EXPECT_EQ(sending.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(sending.Runs(), 1);
  EXPECT_EQ(sending.Seen, EFI_SUCCESS);
  EXPECT_EQ(deferredRuns, 1);
}

}  // namespace
}  // namespace hostnet_test
