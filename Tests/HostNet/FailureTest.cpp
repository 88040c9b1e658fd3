// Failure injection across the platform's resources, as image code meets it: the n-th request of the watched
// kinds is refused, each kind with its status, requests of other kinds pass uncounted, a timer's cancel and
// the platform's own requests are never refused.
#include <functional>

#include "Tests/HostNet/HostNetFixture.h"

namespace hostnet_test {
namespace {

// Arms the host's failure injection, then asks for resources through the boot services, the
// deferred-call protocol, a managed-network child and an ARP child, and checks which request is
// turned back. The fixture sets up one station on one segment, with a configured child of each
// network protocol and a timer event. The first test runs a table of request closures, arming one
// kind at a time; the second watches the wire to see that ARP still gets its frame out. Injection
// is cleared before the clean-up, whose calls should run unhindered.
VOID EFIAPI Nothing(VOID*) {}
VOID EFIAPI NothingNotify(EFI_EVENT, VOID*) {}

class FailureTest : public HostNetTest {
 protected:
  void SetUp() override {
    HostNetTest::SetUp();
    lan_ = &Net().AddSegment();
    station_ = &Net().AddController(*lan_, {.Mac = Mac("02:00:00:00:00:01")});
    mnp_ = MnpChild(*station_, Ipv4Config());
    arp_ = ArpChild(*station_, EFI_IPv4_ADDRESS{{10, 0, 0, 1}});
    ASSERT_EQ(BootServices()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer_), EFI_SUCCESS);
  }
  void TearDown() override {
    BootServices()->CloseEvent(timer_);
    HostNetTest::TearDown();
  }

  host::Segment* lan_ = nullptr;
  host::NetworkController* station_ = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL* mnp_ = nullptr;
  EFI_ARP_PROTOCOL* arp_ = nullptr;
  EFI_EVENT timer_ = nullptr;
};

TEST_F(FailureTest, EachResourceKindIsRefusedWithItsStatusAndGrantedAgainAfterwards) {
  auto hold = HoldPreemption();  // a preemption's deferred calls would count too
  EFI_BOOT_SERVICES* bs = BootServices();
  std::vector<VOID*> blocks;
  std::vector<EFI_EVENT> events;
  // Made first: each makes an event, which would count.
  std::deque<Sending> sendings;
  // Nine are used: one in each of the six other kinds' rounds and three in the managed network's
  // own, where the refused one is spent too. A deque, because a Sending cannot be copied and its
  // token points into the object itself.
  for (int i = 0; i < 12; ++i) sendings.emplace_back(Mac("02:00:00:00:00:42"), Payload(46, 1));
  size_t nextSending = 0;
  EFI_IPv4_ADDRESS target = {{10, 0, 0, 2}};
  EFI_MAC_ADDRESS resolved = {};
  struct CASE {
    const char* Name;
    host::RESOURCE_KIND Kind;
    // The status of a request that was let through, which need not be a success: ARP answers
    // EFI_NOT_READY while the address is unresolved.
    EFI_STATUS Granted;
    EFI_STATUS Refused;
    std::function<EFI_STATUS()> Request;
  };
  const CASE cases[] = {
      {"pool", host::RESOURCE_POOL, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
       [&] {
         VOID* block = nullptr;
         EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, 8, &block);
         if (block != nullptr) blocks.push_back(block);
         return status;
       }},
      {"pages", host::RESOURCE_PAGES, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
       [&] {
         EFI_PHYSICAL_ADDRESS pages = 0;
         EFI_STATUS status = bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages);
         if (!EFI_ERROR(status)) bs->FreePages(pages, 1);
         return status;
       }},
      {"event", host::RESOURCE_EVENT, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
       [&] {
         // Starts non-null, so the check below proves that a refused CreateEvent clears the
         // handle.
         EFI_EVENT event = reinterpret_cast<EFI_EVENT>(1);
         EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NothingNotify, nullptr, &event);
         if (EFI_ERROR(status)) {
           EXPECT_EQ(event, nullptr);
         } else {
           events.push_back(event);
         }
         return status;
       }},
      {"timer", host::RESOURCE_TIMER, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
       [&] { return bs->SetTimer(timer_, TimerRelative, 1000); }},
      {"deferred call", host::RESOURCE_DEFERRED_CALL, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
       [&] {
         EFI_DPC_PROTOCOL* dpc = Net().Dpc().Protocol();
         return dpc->QueueDpc(dpc, TPL_CALLBACK, Nothing, nullptr);
       }},
      {"managed network", host::RESOURCE_MNP, EFI_SUCCESS, EFI_DEVICE_ERROR,
       [&] { return mnp_->Transmit(mnp_, &sendings.at(nextSending++).Token); }},
      {"ARP", host::RESOURCE_ARP, EFI_NOT_READY, EFI_DEVICE_ERROR,
       [&] { return arp_->Request(arp_, &target, nullptr, &resolved); }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    // The count carries over from case to case, so each case compares against its own start.
    UINT64 injected = Host().Memory().InjectedFailures();
    Host().FailAllocation(2, c.Kind);  // the second request of this kind
    // Every other kind passes, uncounted.
    for (const CASE& other : cases) {
      // These six requests fall between the arming and the first counted one; if they counted, the
      // second of them would be refused.
      if (other.Kind != c.Kind) EXPECT_EQ(other.Request(), other.Granted) << other.Name;
    }
    // With n = 2 the first request is granted, the second refused, and the third granted again
    // without clearing.
    EXPECT_EQ(c.Request(), c.Granted);
    EXPECT_EQ(c.Request(), c.Refused);
    EXPECT_EQ(Host().Memory().InjectedFailures(), injected + 1);
    EXPECT_EQ(c.Request(), c.Granted);
    Host().ClearAllocationFailures();
  }
  // A timer's cancel is never refused.
  Host().FailAllocationsAfter(0, host::RESOURCE_ANY);
  EXPECT_EQ(bs->SetTimer(timer_, TimerCancel, 0), EFI_SUCCESS);
  Host().ClearAllocationFailures();

  // Lets the queued calls and transmissions finish while the sendings and their events still
  // exist.
  Poll();
  for (VOID* block : blocks) bs->FreePool(block);
  for (EFI_EVENT event : events) bs->CloseEvent(event);
}

TEST_F(FailureTest, ThePlatformsOwnRequestsAreNeverRefused) {
  // A reference to the fixture's own list, which keeps filling as frames pass.
  std::vector<host::FRAME>& wire = Watch(*lan_);
  // Every managed-network request refused: ARP's own child still sends the request.
  Host().FailAllocationsAfter(0, host::RESOURCE_MNP | host::RESOURCE_DEFERRED_CALL | host::RESOURCE_EVENT);
  EFI_IPv4_ADDRESS target = {{10, 0, 0, 2}};
  EFI_MAC_ADDRESS resolved = {};
  // RESOURCE_ARP is left out of the mask, since it would refuse this very request with
  // EFI_DEVICE_ERROR.
  EXPECT_EQ(arp_->Request(arp_, &target, nullptr, &resolved), EFI_NOT_READY);
  Poll();
  Host().ClearAllocationFailures();
  // Stops the test here on an empty wire, as front() below needs a frame.
  ASSERT_GE(wire.size(), 1u);
  EXPECT_EQ(host::ParseFrame(wire.front().data(), wire.front().size())->EtherType, ARP);
  // Compared with ARP's own counter, so the test does not depend on how many requests went out
  // during the poll.
  EXPECT_EQ(station_->Arp().RequestsSent(), wire.size());
}

}  // namespace
}  // namespace hostnet_test
