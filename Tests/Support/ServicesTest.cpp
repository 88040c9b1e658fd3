// The firmware-service wrappers on the host platform: start-up and the cached tables, pool memory, the TPL
// guard and locks, protocol notifications, the child/controller check, name tables, console print and
// pop-up, and the device-path routines that allocate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Support/Console.h"
#include "Support/DevicePath.h"
#include "Support/Hob.h"
#include "Support/Library.h"
#include "Support/Lock.h"
#include "Support/Memory.h"
#include "Support/NameTable.h"
#include "Support/Protocol.h"
#include "Support/Tpl.h"
#include "Tests/Support/SerialCapture.h"
#include "Tests/Support/SupportFixture.h"

namespace {

using support_test::AssertionCatcher;
using support_test::SerialCapture;

// Runs the support library's wrappers against a simulated firmware and compares what they return
// with what the platform itself reports: allocation counts, live pool blocks, the current TPL,
// console output and screen cells. Each test starts on a reset host with the library already
// started, so gBS and gST can be used from its first line. The tests undo what they set up,
// closing events, uninstalling protocols and clearing injected allocation failures, before
// TearDown stops the library. Where a test breaks a rule on purpose, an AssertionCatcher has to be
// alive first, or the failed assertion would end the process.
class Services : public support_test::SupportTest {
 protected:
  // The reset comes before the base SetUp because that call already starts the library on the
  // host.
  void SetUp() override {
    ArchHostReset();
    support_test::SupportTest::SetUp();
  }
  // Mirrors SetUp: the library stops and the platform makes its end-of-test checks before the host
  // state is reset beneath them.
  void TearDown() override {
    support_test::SupportTest::TearDown();
    ArchHostReset();
  }
  // Reads the level from the platform's event model, so a check raises and restores nothing
  // itself.
  EFI_TPL CurrentTpl() { return Host().Events().CurrentTpl(); }
};

TEST_F(Services, StartCachesTheTablesAndStopClearsThem) {
  EXPECT_EQ(gImageHandle, ImageHandle());
  EXPECT_EQ(gST, SystemTable());
  EXPECT_EQ(gBS, BootServices());
  EXPECT_EQ(gRT, RuntimeServices());
  EXPECT_EQ(gDS, nullptr);  // this platform publishes no DXE services table
  EXPECT_EQ(HobListGet(), nullptr);

  EFI_DXE_SERVICES dxe = {};
  // Each header gives its own length of 8 bytes, so a walk steps from the CPU entry at offset 0 to
  // the end entry at offset 8.
  alignas(8) EFI_HOB_GENERIC_HEADER hobs[2] = {{EFI_HOB_TYPE_CPU, 8, 0}, {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0}};
  ASSERT_EQ(BootServices()->InstallConfigurationTable(&gEfiDxeServicesTableGuid, &dxe), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->InstallConfigurationTable(&gEfiHobListGuid, hobs), EFI_SUCCESS);
  // The fixture started the library before these two tables were installed, so a stop and a new
  // start are needed before gDS and the HOB list can show them.
  SupportLibraryStop();
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(gBS, nullptr);
  ASSERT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gDS, &dxe);
  EXPECT_EQ(HobListGet(), hobs);
  // The result points into the installed list itself, not into a copy.
  EXPECT_EQ(HobFirstOfType(EFI_HOB_TYPE_CPU), &hobs[0]);
  EXPECT_EQ(HobFirstOfType(EFI_HOB_TYPE_MEMORY_POOL), nullptr);
  // The HOB list is cached: a later change of the table is seen only after the next start-up.
  alignas(8) EFI_HOB_GENERIC_HEADER other[1] = {{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0}};
  ASSERT_EQ(BootServices()->InstallConfigurationTable(&gEfiHobListGuid, other), EFI_SUCCESS);
  EXPECT_EQ(HobListGet(), hobs);
  SupportLibraryStop();
  ASSERT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(HobListGet(), other);
  // Installing a null table removes the entry. Both tables live on this test's stack, so the
  // configuration table must not keep pointing at them once the test returns.
  ASSERT_EQ(BootServices()->InstallConfigurationTable(&gEfiHobListGuid, nullptr), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->InstallConfigurationTable(&gEfiDxeServicesTableGuid, nullptr), EFI_SUCCESS);

  // A copy is damaged, not the platform's own table, which the last start below still needs.
  EFI_SYSTEM_TABLE broken = *SystemTable();
  broken.BootServices = nullptr;
  SupportLibraryStop();
  EXPECT_EQ(SupportLibraryStart(ImageHandle(), &broken), EFI_INVALID_PARAMETER);
  // A refused start leaves the globals null, just as the stop before it did.
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
}

TEST_F(Services, PoolWrappersZeroCopyAndReportFailureAsNull) {
  auto* zeroed = static_cast<UINT8*>(PoolAllocZero(64));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(MemIsZero(zeroed, 64));  // the platform fills fresh pool with 0xAF
  const char text[] = "copied";
  // sizeof(text) is 7, six letters and the terminator, so the copy can be compared as a C string.
  auto* copy = static_cast<char*>(PoolAllocCopy(sizeof(text), text));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, text);
  struct RECORD {
    UINT64 A;
    UINT32 B;
  };
  RECORD* record = PoolAllocZero<RECORD>();
  ASSERT_NE(record, nullptr);
  // With the 0xAF fill left in place the sum would not be zero, so one comparison covers both
  // fields.
  EXPECT_EQ(record->A + record->B, 0u);
  PoolFree(zeroed);
  PoolFree(copy);
  PoolFree(record);
  // Freeing null is accepted: no catcher is alive here, so an assertion would end the process.
  PoolFree(nullptr);

  UINT64 requests = Host().Memory().AllocationCount();
  // RECORD takes 16 bytes with its padding, and the count is 0x1FFFFFFFFFFFFFFF. The product needs
  // more than 64 bits and would wrap to 0xFFFFFFFFFFFFFFF0, a size the firmware could well refuse
  // by itself. Null alone therefore proves little, and the unchanged request count is what shows
  // that the multiplication was checked.
  EXPECT_EQ(PoolAllocZeroArray<RECORD>(~static_cast<UINTN>(0) / 8), nullptr);
  EXPECT_EQ(Host().Memory().AllocationCount(), requests);  // an overflowing size is never requested

  for (int which = 0; which < 3; ++which) {
    // Armed again on each pass, so that each of the three wrappers meets the refusal at its own
    // allocation. The zeroing and copying ones must notice the null before they write.
    Host().FailAllocation(1);
    VOID* buffer = which == 0 ? PoolAlloc(8) : which == 1 ? PoolAllocZero(8) : PoolAllocCopy(sizeof(text), text);
    EXPECT_EQ(buffer, nullptr) << which;
  }
  Host().ClearAllocationFailures();
}

// Small blocks: a freed one serves the next allocation of its class without the firmware, each class keeps at
// most PoolKeptPerClass, a refusal reaches the caller whenever the list is empty, and the release gives
// every kept block back.
TEST_F(Services, SmallBlocksAreReusedWithinTheirClassBoundedAndGivenBack) {
  struct CASE {
    // Again is the upper end of a class and Asked a smaller size in it: 1 and 64 share the first
    // class, 65 already belongs to the one that ends at 128, and 1025 to the last, which ends at
    // 2048.
    UINTN Asked, Again;  // two sizes of one class
  } cases[] = {{1, 64}, {65, 128}, {200, 256}, {300, 512}, {1000, 1024}, {1025, 2048}};
  for (const CASE& c : cases) {
    VOID* block = PoolAllocSmall(c.Asked);
    ASSERT_NE(block, nullptr) << c.Asked;
    MemFill(block, c.Asked, 0x5A);
    PoolFreeSmall(block, c.Asked);
    // Counted after the first block was allocated and freed, so an unchanged count means the
    // second one came from the kept list.
    const UINT64 requests = Host().Memory().AllocationCount();
    VOID* again = PoolAllocSmall(c.Again);
    EXPECT_EQ(again, block) << c.Asked << " and " << c.Again << " share a class";
    EXPECT_EQ(Host().Memory().AllocationCount(), requests) << c.Asked;
    MemFill(again, c.Again, 0xA5);  // the whole class size is usable (AddressSanitizer checks the bounds)
    PoolFreeSmall(again, c.Again);
  }
  // Each pass gave its block back to a different class, which leaves one kept block in each of the
  // six.
  EXPECT_EQ(PoolKeptBlocks(), 6u);
  // A size above the limit is an ordinary pool block.
  VOID* large = PoolAllocSmall(PoolSmallLimit + 1);
  ASSERT_NE(large, nullptr);
  PoolFreeSmall(large, PoolSmallLimit + 1);
  EXPECT_EQ(PoolKeptBlocks(), 6u);

  // The lists have to be emptied before the refusal below. A kept block of the class for 65 to 128
  // bytes would otherwise serve the request for 100 bytes, and the injected failure would never be
  // met.
  EXPECT_EQ(PoolReleaseKept(), 6u);
  EXPECT_EQ(PoolKeptBlocks(), 0u);
  // With the list empty the firmware is asked, and its refusal is the caller's.
  Host().FailAllocation(1);
  EXPECT_EQ(PoolAllocSmall(100), nullptr);
  Host().ClearAllocationFailures();

  // Beyond the bound a freed block goes back to the firmware.
  std::vector<VOID*> blocks;
  // The <= allocates one block more than a class may keep. All of them are held at once, so none
  // is a reuse of another.
  for (UINT32 index = 0; index <= PoolKeptPerClass; ++index) blocks.push_back(PoolAllocSmall(100));
  const size_t live = Host().Memory().LivePool().size();
  for (VOID* block : blocks) PoolFreeSmall(block, 100);
  EXPECT_EQ(PoolKeptBlocks(), PoolKeptPerClass);
  // Kept blocks still count as live pool for the platform, so after all the frees only the one
  // block beyond the bound has left it.
  EXPECT_EQ(Host().Memory().LivePool().size(), live - 1);
  EXPECT_EQ(PoolReleaseKept(), PoolKeptPerClass);
}

TEST_F(Services, FreeingWhatWasNotAllocatedIsAnInvariantViolation) {
  AssertionCatcher catcher;
  SerialCapture serial;
  UINT8 notPool[16];
  // A stack address was never handed out by the pool, so the firmware answers with an invalid
  // parameter status and the wrapper asserts on it.
  PoolFree(notPool);
  EXPECT_EQ(catcher.Count(), 1u);
  EXPECT_NE(serial.Text().find("ASSERT_EFI_ERROR (Status = Invalid Parameter)"), std::string::npos);
  // The platform lists the bad free among its own violations too, independently of the library's
  // assertion.
  EXPECT_FALSE(Host().TakeViolations().empty());
}

// Passed as the event's context and written by RecordNotify, so it has to outlive the event.
struct NOTIFY_RECORD {
  int Runs = 0;
  EFI_TPL TplSeen = 0;
};

VOID EFIAPI RecordNotify(EFI_EVENT event, VOID* context) {
  (void)event;
  auto* record = static_cast<NOTIFY_RECORD*>(context);
  ++record->Runs;
  // Boot services have no call that just reads the TPL, but RaiseTPL returns the previous one.
  // TPL_HIGH_LEVEL is used because raising to a level below the current one is not allowed. The
  // next line drops back at once.
  record->TplSeen = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(record->TplSeen);
}

TEST_F(Services, TplGuardHoldsNotificationsUntilItsScopeEnds) {
  NOTIFY_RECORD record;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &RecordNotify, &record, &event), EFI_SUCCESS);
  {
    // A notification runs only while the current TPL is below its own, so raising to the same
    // level, TPL_CALLBACK, is enough to hold it back.
    TplRaise raised(TPL_CALLBACK);
    EXPECT_EQ(CurrentTpl(), TPL_CALLBACK);
    EXPECT_EQ(raised.Previous(), TPL_APPLICATION);
    BootServices()->SignalEvent(event);
    EXPECT_EQ(record.Runs, 0);
  }
  // The guard's destructor lowered the TPL to TPL_APPLICATION, and the pending notification ran
  // inside that restore, at the event's own level as TplSeen shows.
  EXPECT_EQ(record.Runs, 1);
  EXPECT_EQ(record.TplSeen, TPL_CALLBACK);
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  {
    TplRaise raised(TPL_NOTIFY);
    raised.Restore();  // dropped early: the destructor restores nothing more
    EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  }
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  BootServices()->CloseEvent(event);
}

TEST_F(Services, LockIsTakenOnceAndRestoresTheTplOfItsAcquire) {
  EFI_LOCK lock = {};
  ASSERT_EQ(LockInit(&lock, TPL_NOTIFY), &lock);
  EXPECT_EQ(lock.Lock, EfiLockReleased);
  {
    // The outer raise makes the level before the acquire differ from TPL_APPLICATION. The release
    // must therefore come back to TPL_CALLBACK, the level saved by the acquire, and not simply to
    // the lowest one.
    TplRaise raised(TPL_CALLBACK);
    ASSERT_EQ(LockTryAcquire(&lock), EFI_SUCCESS);
    EXPECT_EQ(CurrentTpl(), TPL_NOTIFY);
    EXPECT_EQ(LockTryAcquire(&lock), EFI_ACCESS_DENIED);
    EXPECT_EQ(CurrentTpl(), TPL_NOTIFY);  // the refused acquire left the TPL as it was
    LockRelease(&lock);
    EXPECT_EQ(CurrentTpl(), TPL_CALLBACK);
  }
  EXPECT_EQ(lock.Lock, EfiLockReleased);

  AssertionCatcher catcher;
  SerialCapture serial;
  // Releasing a free lock asserts, and so does acquiring one that LockInit never set up, which
  // makes the count of 2 below. Neither may move the TPL.
  LockRelease(&lock);  // not held
  EFI_LOCK uninitialised = {};
  EXPECT_EQ(LockTryAcquire(&uninitialised), EFI_INVALID_PARAMETER);
  EXPECT_EQ(catcher.Count(), 2u);
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
}

// The notification test relies on no handle carrying this protocol when it starts. The child test
// also uses it, merely to create handles, so both uninstall it at the end.
constexpr EFI_GUID WatchedGuid = {0x6d3c1e2a, 0x11aa, 0x4b7e, {0x9c, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

struct WATCH {
  // Must be filled in before the first run of WatchNotify. With a null registration LocateProtocol
  // would return any installed instance instead of the ones that are new since the last look.
  VOID* Registration = nullptr;
  std::vector<VOID*> Found;  // what each run located through the registration
};

VOID EFIAPI WatchNotify(EFI_EVENT event, VOID* context) {
  (void)event;
  auto* watch = static_cast<WATCH*>(context);
  VOID* interface = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&WatchedGuid, watch->Registration, &interface);
  // A failed search is stored as null, so each run adds exactly one entry and the size of Found
  // counts the runs.
  watch->Found.push_back(EFI_ERROR(status) ? nullptr : interface);
}

TEST_F(Services, ProtocolNotifyRunsOnceAtCreationAndOnEachLaterInstall) {
  WATCH watch;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(ProtocolNotifyCreate(&WatchedGuid, TPL_CALLBACK, &WatchNotify, &watch, &event, &watch.Registration),
            EFI_SUCCESS);
  ASSERT_NE(event, nullptr);
  // The run at creation already had the registration key: it found nothing installed yet.
  ASSERT_EQ(watch.Found.size(), 1u);
  EXPECT_EQ(watch.Found[0], nullptr);

  UINT32 instance = 7;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&handle, &WatchedGuid, EFI_NATIVE_INTERFACE, &instance),
            EFI_SUCCESS);
  // The test runs at TPL_APPLICATION, below the event's TPL_CALLBACK, so the notification has
  // already run when the install returns.
  ASSERT_EQ(watch.Found.size(), 2u);
  EXPECT_EQ(watch.Found[1], &instance);
  // Closed while watch is still in scope, since the event holds a pointer to it.
  BootServices()->CloseEvent(event);
  BootServices()->UninstallProtocolInterface(handle, &WatchedGuid, &instance);

  // A value other than null, never dereferenced, which shows that a refused call still clears the
  // caller's event.
  EFI_EVENT untouched = reinterpret_cast<EFI_EVENT>(1);
  EXPECT_EQ(ProtocolNotifyCreate(nullptr, TPL_CALLBACK, &WatchNotify, &watch, &untouched, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(untouched, nullptr);
}

TEST_F(Services, ChildOpenedByControllerLooksForAChildControllerOpen) {
  constexpr EFI_GUID serviceGuid = {0x1c0a2f00, 0x2222, 0x4444, {1, 2, 3, 4, 5, 6, 7, 8}};
  UINT32 service = 1;
  UINT32 childMark = 2;
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE child = nullptr;
  EFI_HANDLE stranger = nullptr;
  // Installing on a null handle creates a new one. The child and the stranger get the same marker
  // protocol and differ only in how they open the controller's service.
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&controller, &serviceGuid, EFI_NATIVE_INTERFACE, &service),
            EFI_SUCCESS);
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&child, &WatchedGuid, EFI_NATIVE_INTERFACE, &childMark),
            EFI_SUCCESS);
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&stranger, &WatchedGuid, EFI_NATIVE_INTERFACE, &childMark),
            EFI_SUCCESS);
  VOID* opened = nullptr;
  // Records the child as the controller of a BY_CHILD_CONTROLLER open, which is the entry
  // ChildOpenedByController looks for.
  ASSERT_EQ(BootServices()->OpenProtocol(controller, &serviceGuid, &opened, ImageHandle(), child,
                                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  EXPECT_EQ(ChildOpenedByController(controller, child, &serviceGuid), EFI_SUCCESS);
  EXPECT_EQ(ChildOpenedByController(controller, stranger, &serviceGuid), EFI_UNSUPPORTED);
  EXPECT_EQ(ChildOpenedByController(controller, child, &WatchedGuid), EFI_UNSUPPORTED);
  // A plain GET_PROTOCOL open by the stranger does not make it a child.
  ASSERT_EQ(BootServices()->OpenProtocol(controller, &serviceGuid, &opened, ImageHandle(), stranger,
                                         EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(ChildOpenedByController(controller, stranger, &serviceGuid), EFI_UNSUPPORTED);
  // The opens go before the protocol does: an open by a child controller makes the firmware refuse
  // the uninstall. The check that follows shows that the answer comes from the present state of
  // the handle database.
  BootServices()->CloseProtocol(controller, &serviceGuid, ImageHandle(), child);
  BootServices()->CloseProtocol(controller, &serviceGuid, ImageHandle(), stranger);
  EXPECT_EQ(ChildOpenedByController(controller, child, &serviceGuid), EFI_UNSUPPORTED);
  BootServices()->UninstallProtocolInterface(controller, &serviceGuid, &service);
  BootServices()->UninstallProtocolInterface(child, &WatchedGuid, &childMark);
  BootServices()->UninstallProtocolInterface(stranger, &WatchedGuid, &childMark);
}

TEST_F(Services, NameTablesMatchIso639AndRfc4646Languages) {
  // One entry can serve both language forms. The last argument of the lookup chooses: true reads
  // the supported list as three-letter codes run together, as in "engfra", and false as tags
  // separated by semicolons. The null pair ends the table.
  const NAME_TABLE_ENTRY driverNames[] = {{"eng;en", u"IP4 Network Service Driver"}, {nullptr, nullptr}};
  CHAR16* name = nullptr;
  EXPECT_EQ(NameTableLookup("eng", "eng", driverNames, &name, true), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"IP4 Network Service Driver");
  EXPECT_EQ(NameTableLookup("en", "en", driverNames, &name, false), EFI_SUCCESS);
  EXPECT_EQ(NameTableLookup("EN", "en", driverNames, &name, false), EFI_SUCCESS);  // tags ignore case
  // A supported language is not enough, as the table must also have an entry for it.
  EXPECT_EQ(NameTableLookup("fra", "engfra", driverNames, &name, true), EFI_UNSUPPORTED);
  // Tags match as a whole: "en-US" does not fall back to "en", and "e" does not match as its
  // prefix.
  EXPECT_EQ(NameTableLookup("en-US", "en", driverNames, &name, false), EFI_UNSUPPORTED);
  EXPECT_EQ(NameTableLookup("e", "en", driverNames, &name, false), EFI_UNSUPPORTED);
  EXPECT_EQ(NameTableLookup("en", "en", nullptr, &name, false), EFI_UNSUPPORTED);
  EXPECT_EQ(NameTableLookup(nullptr, "en", driverNames, &name, false), EFI_INVALID_PARAMETER);

  NAME_TABLE_ENTRY* table = nullptr;
  // The table pointer starts as null and is replaced as entries are added, so callers must use its
  // latest value.
  ASSERT_EQ(NameTableAdd("eng", "engfra", &table, u"IP4 (MAC 00-11-22)", true), EFI_SUCCESS);
  ASSERT_EQ(NameTableAdd("fr", "en;fr", &table, u"IP4 (MAC 00-11-22) fr", false), EFI_SUCCESS);
  EXPECT_EQ(NameTableAdd("eng", "eng", &table, u"again", true), EFI_ALREADY_STARTED);
  EXPECT_EQ(NameTableAdd("deu", "engfra", &table, u"nope", true), EFI_UNSUPPORTED);
  // The entry was added under "fr", and the lookup does not translate between "fra" and "fr".
  EXPECT_EQ(NameTableLookup("fra", "engfra", table, &name, true), EFI_UNSUPPORTED);
  EXPECT_EQ(NameTableLookup("eng", "engfra", table, &name, true), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"IP4 (MAC 00-11-22)");
  EXPECT_EQ(NameTableLookup("fr", "en;fr", table, &name, false), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"IP4 (MAC 00-11-22) fr");

  // Any failed allocation leaves the table as it was, and nothing behind.
  size_t livePool = Host().Memory().LivePool().size();
  UINT64 refusals = 0;
  SweepRefusals([&](REFUSAL& refusal) {
    EFI_STATUS status = EFI_SUCCESS;
    // During returns false once the run meets no refusal, and then the add must have worked. The
    // same add can be repeated in each step because a failed one leaves no "en" entry behind,
    // which would otherwise give EFI_ALREADY_STARTED.
    if (!refusal.During([&] { status = NameTableAdd("en", "en;fr", &table, u"IP4 en", false); })) {
      ASSERT_EQ(status, EFI_SUCCESS);
      return;
    }
    ++refusals;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Host().Memory().LivePool().size(), livePool);
    // The old table must still be readable after a failed growth, so it cannot be freed before its
    // replacement is complete.
    EXPECT_EQ(NameTableLookup("fr", "en;fr", table, &name, false), EFI_SUCCESS);
  }, host::ALLOCATION_ANY, 10);
  EXPECT_EQ(refusals, 3u);  // the grown table, the language's copy, the name's copy
  EXPECT_EQ(NameTableFree(table), EFI_SUCCESS);
  EXPECT_EQ(NameTableFree(nullptr), EFI_SUCCESS);
}

TEST_F(Services, ConsolePrintFormatsCutsAt320AndFreesItsBuffer) {
  // 24 characters of text and the CR LF that the line feed becomes.
  EXPECT_EQ(ConsolePrint(u"Kernboot: %a %r\n", "load", EFI_NOT_FOUND), 26u);
  EXPECT_EQ(Host().Console().TakeOutput(), "Kernboot: load Not Found\r\n");
  std::u16string longText(400, u'k');
  // The return value counts the characters written, not the 400 that were asked for.
  EXPECT_EQ(ConsolePrint(u"%s", longText.c_str()), 320u);
  EXPECT_EQ(Host().Console().TakeOutput(), std::string(320, 'k'));
  EXPECT_EQ(ConsolePrint(u""), 0u);
  EXPECT_EQ(Host().Console().TakeOutput(), "");

  // A console that refuses the text: the count becomes 0; an empty text is never handed to it.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = SystemTable()->ConOut;
  const EFI_TEXT_STRING working = out->OutputString;
  // Static because a lambda converted to a plain function pointer cannot capture a local. It is
  // set to 0 separately, since a static keeps its value if the test is run again in the same
  // process.
  static int refusals;
  refusals = 0;
  out->OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*) -> EFI_STATUS {
    ++refusals;
    return EFI_DEVICE_ERROR;
  };
  EXPECT_EQ(ConsolePrint(u"refused"), 0u);
  EXPECT_EQ(ConsolePrint(u""), 0u);
  // The working function goes back before anything else uses the console.
  out->OutputString = working;
  EXPECT_EQ(refusals, 1);

  AssertionCatcher catcher;
  SerialCapture serial;
  // Without memory for its buffer, ConsolePrint returns 0 and asserts once, and SerialCapture
  // takes the assertion's text.
  Host().FailAllocation(1);
  EXPECT_EQ(ConsolePrint(u"lost"), 0u);
  Host().ClearAllocationFailures();
  EXPECT_EQ(catcher.Count(), 1u);
}

TEST_F(Services, PopUpDrawsACentredBoxRestoresTheConsoleAndReturnsTheKey) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = SystemTable()->ConOut;
  // Colours and a cursor position set by the test, so that the checks after the pop-up can tell
  // restored values from leftovers of the box.
  out->SetAttribute(out, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK));
  out->SetCursorPosition(out, 3, 4);
  Host().Console().QueueKey(0, u'y', 10000000);  // a second later

  // Longer than the 78 columns inside the box, so it is cut to 75 characters and three dots.
  std::u16string tooLong(100, u'L');
  EFI_INPUT_KEY key = {};
  // The null pointer ends the variable list of lines, and leaving it out would make the function
  // read past its arguments.
  ConsolePopUp(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE), &key, u"Invalid IP address!", tooLong.c_str(), nullptr);
  EXPECT_EQ(key.UnicodeChar, u'y');
  EXPECT_EQ(out->Mode->Attribute, static_cast<INT32>(EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK)));
  EXPECT_EQ(out->Mode->CursorColumn, 3);
  EXPECT_EQ(out->Mode->CursorRow, 4);

  // 80 x 25: the box is 80 wide (78 inside), 4 rows high, from row 10.
  std::vector<std::string> screen = Host().Console().Screen();
  ASSERT_GE(screen.size(), 14u);
  EXPECT_EQ(screen[10], "\u250C" + [] {
    std::string line;
    for (int i = 0; i < 78; ++i) line += "\u2500";
    return line;
  }() + "\u2510");
  std::string first = screen[11];
  // The text has 19 characters and 78 - 19 = 59 columns remain, split into 29 on the left and 30
  // on the right, so the odd space goes to the right.
  EXPECT_NE(first.find(std::string(29, ' ') + "Invalid IP address!" + std::string(30, ' ')), std::string::npos) << first;
  EXPECT_NE(screen[12].find(std::string(75, 'L') + "..."), std::string::npos) << screen[12];
  EXPECT_EQ(screen[13].rfind("\u2514", 0), 0u);
  // Column 40 lies within the text of the first line, which covers columns 30 to 48.
  EXPECT_EQ(Host().Console().Out().AttributeAt(40, 11), EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE));
}

TEST_F(Services, DevicePathsAreDuplicatedAndAppendedIntoPool) {
  // Raw node bytes: type, subtype, then a little-endian 16-bit length that includes this 4-byte
  // header. The path is a 6-byte node and the 4-byte end node, 10 bytes in all.
  const UINT8 pci[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 1, 2, END_DEVICE_PATH_TYPE, 0xFF, 4, 0};
  const UINT8 mac[] = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 8, 0, 0xAA, 0xBB, 0xCC, 0xDD, END_DEVICE_PATH_TYPE,
                       0xFF, 4, 0};
  auto* first = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(pci);
  auto* second = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(mac);

  EFI_DEVICE_PATH_PROTOCOL* copy = DuplicateDevicePath(first);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, pci, sizeof(pci)), 0);
  EFI_DEVICE_PATH_PROTOCOL* joined = AppendDevicePath(first, second);
  ASSERT_NE(joined, nullptr);
  // The end node of the first path is dropped, so the joined path has only one, and the second
  // path starts at offset 6.
  EXPECT_EQ(DevicePathSize(joined), 6u + 8u + 4u);
  EXPECT_EQ(std::memcmp(joined, pci, 6), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<UINT8*>(joined) + 6, mac, sizeof(mac)), 0);
  // Only the first node of the second argument is appended, followed by a new end node. As that
  // path has just one node, the result equals the joined one, 18 bytes.
  EFI_DEVICE_PATH_PROTOCOL* withNode = AppendDevicePathNode(first, second);
  ASSERT_NE(withNode, nullptr);
  EXPECT_EQ(std::memcmp(withNode, joined, 18), 0);
  // Two null paths still give an allocated path, a lone end node, so null is left to mean failure.
  EFI_DEVICE_PATH_PROTOCOL* endOnly = AppendDevicePath(nullptr, nullptr);
  ASSERT_NE(endOnly, nullptr);
  EXPECT_TRUE(IsDevicePathEnd(endOnly));
  EFI_DEVICE_PATH_PROTOCOL* nodeOnly = AppendDevicePathNode(nullptr, second);
  ASSERT_NE(nodeOnly, nullptr);
  EXPECT_EQ(DevicePathSize(nodeOnly), sizeof(mac));
  for (VOID* buffer : {static_cast<VOID*>(copy), static_cast<VOID*>(joined), static_cast<VOID*>(withNode),
                       static_cast<VOID*>(endOnly), static_cast<VOID*>(nodeOnly)}) {
    PoolFree(buffer);
  }

  // The length 2 is smaller than the node's own 4-byte header, so the path cannot be walked and
  // the routines return null.
  const UINT8 broken[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, END_DEVICE_PATH_TYPE, 0xFF, 4, 0};
  EXPECT_EQ(DuplicateDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(broken)), nullptr);
  EXPECT_EQ(AppendDevicePath(first, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(broken)), nullptr);
  Host().FailAllocation(1);
  EXPECT_EQ(AppendDevicePath(first, second), nullptr);
  Host().ClearAllocationFailures();

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     const_cast<UINT8*>(pci)),
            EFI_SUCCESS);
  // The installed pointer itself comes back, not a copy, so the caller must not free it.
  EXPECT_EQ(DevicePathFromHandle(handle), first);
  EXPECT_EQ(DevicePathFromHandle(nullptr), nullptr);
  BootServices()->UninstallProtocolInterface(handle, &gEfiDevicePathProtocolGuid, const_cast<UINT8*>(pci));
}

}  // namespace
