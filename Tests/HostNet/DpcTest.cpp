// The deferred-procedure-call service: procedures run once each, highest TPL first and in queue order within
// a TPL, also when a queue grows past the room it had and wraps around it, and one queued below the caller's
// TPL waits for a dispatch from low enough.
#include <string>
#include <vector>

#include "Tests/HostNet/HostNetFixture.h"

namespace hostnet_test {
namespace {

class DpcTest : public HostNetTest {
 protected:
  struct CALL {
    DpcTest* Test;
    std::string Name;
  };
  static VOID EFIAPI Record(VOID* context) {
    auto* call = static_cast<CALL*>(context);
    EFI_BOOT_SERVICES* bs = host::Platform::Current().BootServices();
    EFI_TPL tpl = bs->RaiseTPL(TPL_HIGH_LEVEL);
    bs->RestoreTPL(tpl);
    call->Test->ran.push_back(call->Name + "@" + std::to_string(tpl));
  }
  void Queue(EFI_TPL tpl, const std::string& name) {
    calls.push_back(std::make_unique<CALL>(CALL{this, name}));
    EFI_DPC_PROTOCOL* dpc = Net().Dpc().Protocol();
    ASSERT_EQ(dpc->QueueDpc(dpc, tpl, Record, calls.back().get()), EFI_SUCCESS) << name;
  }
  EFI_STATUS Dispatch() {
    EFI_DPC_PROTOCOL* dpc = Net().Dpc().Protocol();
    return dpc->DispatchDpc(dpc);
  }
  std::vector<std::string> ran;
  std::vector<std::unique_ptr<CALL>> calls;
};

TEST_F(DpcTest, ProceduresRunHighestTplFirstInQueueOrderAcrossAGrowingQueue) {
  auto hold = HoldPreemption();  // a preemption would dispatch between the steps
  std::vector<std::string> expected;
  // Five taken off the front first, so the queue's start has moved when it grows past its room.
  for (int i = 0; i < 5; ++i) Queue(TPL_CALLBACK, "early" + std::to_string(i));
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  for (int i = 0; i < 5; ++i) expected.push_back("early" + std::to_string(i) + "@8");
  for (int i = 0; i < 30; ++i) Queue(TPL_CALLBACK, "callback" + std::to_string(i));
  Queue(TPL_NOTIFY, "notify");
  expected.push_back("notify@16");
  for (int i = 0; i < 30; ++i) expected.push_back("callback" + std::to_string(i) + "@8");
  // From TPL_NOTIFY only the notify one can run; the rest waits for a dispatch from lower.
  EFI_TPL old = BootServices()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  BootServices()->RestoreTPL(old);
  EXPECT_EQ(ran.size(), 6u);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND) << "each ran once";
  EXPECT_EQ(Net().Dpc().Queued(), 0u);
}

}  // namespace
}  // namespace hostnet_test
