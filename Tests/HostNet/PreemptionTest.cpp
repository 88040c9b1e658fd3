// The network under the preemption mode: a preemption completes what a managed network has in hand, the
// completion's TPL_NOTIFY event runs only above the interrupted TPL, and the deferred call it queued waits
// until the TPL drops below TPL_CALLBACK.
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

TEST_F(NetworkPreemptionTest, CompletionRunsItsNotifyAboveTheInterruptedTplAndItsDeferredCallWhenTheTplDrops) {
  host::Segment& lan = Net().AddSegment();
  host::NetworkController& station = Net().AddController(lan);
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = MnpChild(station, Ipv4Config());
  Sending sending(Mac("02:00:00:00:00:42"), Payload(46, 1));
  EFI_BOOT_SERVICES* bs = BootServices();

  sending.Token.Status = EFI_NOT_READY;
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(mnp->Transmit(mnp, &sending.Token), EFI_SUCCESS);
  EXPECT_EQ(sending.Token.Status, EFI_NOT_READY);
  // The next call is interrupted at TPL_CALLBACK: the transmission completes and its TPL_NOTIFY event runs,
  // but the deferred call it queued is at TPL_CALLBACK and waits.
  UINT64 count = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&count), EFI_SUCCESS);
  EXPECT_EQ(sending.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(sending.Runs(), 0);
  EXPECT_EQ(Net().Dpc().Queued(), 1u);
  // The TPL drops: the point after it runs the deferred call.
  bs->RestoreTPL(old);
  EXPECT_EQ(sending.Runs(), 1);
  EXPECT_EQ(sending.Seen, EFI_SUCCESS);
}

}  // namespace
}  // namespace hostnet_test
