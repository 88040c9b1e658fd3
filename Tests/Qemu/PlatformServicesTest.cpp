// Our U-Boot platform image on the host platform: the deferred-procedure-call queue's dispatch order and
// growth, and an entry that finds the firmware already offering what it would install.
#include <string>
#include <vector>

#include "Tests/Harness/PlatformTest.h"
#include "Platform/Host/Hii.h"
#include "Tests/Harness/HiiPackages.h"
#include "Platform/Qemu/Services/Dpc.h"
#include "Platform/Qemu/Services/HiiDatabase.h"
#include <cstring>
#include "Uefi/HiiConfigRouting.h"
#include "Uefi/Uefi.h"

// Exercises the platform image's procedure queue, its entry point and its HII database against
// simulated boot services. The queue tests call DpcStart directly and log what a dispatch ran, in
// order and with the TPL of each run. The entry tests run QemuPlatformEntry, then judge it by
// console lines and by what can be located through boot services. The database tests first put a
// forms-refusing database in the firmware's place, so the entry has a reason to install its own in
// front. The queue outlives a single call, so tests that leave one running must call DpcStop
// before the base fixture checks for live pool memory.
extern EFI_BOOT_SERVICES* gQemuBootServices;
extern "C" EFI_STATUS EFIAPI QemuPlatformEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

namespace {

// One executed procedure. The defaulted comparison lets a test check names, TPLs and order at once
// by comparing whole vectors.
struct RAN {
  std::string Name;
  EFI_TPL Tpl;
  bool operator==(const RAN&) const = default;
};

class QemuDpcTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    // The entry point does not run in this fixture, so the boot services pointer is set by hand,
    // ahead of DpcStart.
    gQemuBootServices = BootServices();
    ASSERT_EQ(DpcStart(), EFI_SUCCESS);
    dpc_ = DpcProtocol();
  }
  void TearDown() override {
    // The queue has to be released while the simulated platform still exists, and before the base
    // class looks for pool memory left behind.
    DpcStop();
    host::PlatformTest::TearDown();
  }

  // UEFI has no call that reads the TPL, but RaiseTPL returns the previous one. Raising to
  // TPL_HIGH_LEVEL is legal from any level, because RaiseTPL may not be given a lower level than
  // the current one; the restore then undoes it.
  EFI_TPL CurrentTpl() {
    EFI_TPL tpl = BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
    BootServices()->RestoreTPL(tpl);
    return tpl;
  }

  // A procedure that records its name and the TPL it ran at, then runs its follow-up (if any).
  struct STEP {
    // Record is a plain callback with one context pointer, so the step itself has to carry the way
    // back to the fixture.
    QemuDpcTest* Test;
    std::string Name;
    // Follow-ups in the order they are queued. The pointers are not owned: every step named here
    // must outlive the dispatch.
    std::vector<std::pair<EFI_TPL, STEP*>> Queues;
  };
  static VOID EFIAPI Record(VOID* context) {
    auto* step = static_cast<STEP*>(context);
    // Logged before the follow-ups are queued, so the position in ran_ is the order in which
    // procedures started.
    step->Test->ran_.push_back({step->Name, step->Test->CurrentTpl()});
    for (auto& [tpl, next] : step->Queues) {
      // Queues from inside a running dispatch, which is what the same-dispatch test relies on. A
      // refused follow-up fails the test here instead of just going missing from the log.
      EXPECT_EQ(step->Test->dpc_->QueueDpc(step->Test->dpc_, tpl, Record, next), EFI_SUCCESS);
    }
  }
  EFI_STATUS Queue(EFI_TPL tpl, STEP* step) { return dpc_->QueueDpc(dpc_, tpl, Record, step); }

  EFI_DPC_PROTOCOL* dpc_ = nullptr;
  std::vector<RAN> ran_;
};

// Queued as a, b, c, d, e at TPLs 8, 4, 16, 8 and 31, the procedures must run as e, c, a, d, b:
// highest TPL first, and a before d because they share TPL_CALLBACK and a was queued first.
TEST_F(QemuDpcTest, DispatchRunsHighestTplFirstInQueueOrderEachAtItsOwnTpl) {
  STEP a{this, "a"}, b{this, "b"}, c{this, "c"}, d{this, "d"}, e{this, "e"};
  ASSERT_EQ(Queue(TPL_CALLBACK, &a), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_APPLICATION, &b), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_NOTIFY, &c), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_CALLBACK, &d), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_HIGH_LEVEL, &e), EFI_SUCCESS);
  EXPECT_EQ(dpc_->DispatchDpc(dpc_), EFI_SUCCESS);
  EXPECT_EQ(ran_, (std::vector<RAN>{{"e", TPL_HIGH_LEVEL}, {"c", TPL_NOTIFY}, {"a", TPL_CALLBACK},
                                    {"d", TPL_CALLBACK}, {"b", TPL_APPLICATION}}));
  // The dispatch moved through several TPLs; the caller must get its own back.
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(dpc_->DispatchDpc(dpc_), EFI_NOT_FOUND) << "each procedure runs once";
}

TEST_F(QemuDpcTest, DispatchLeavesWhatIsQueuedBelowTheCallersTpl) {
  STEP low{this, "low"}, high{this, "high"};
  ASSERT_EQ(Queue(TPL_APPLICATION, &low), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_NOTIFY, &high), EFI_SUCCESS);
  // With the caller at TPL_CALLBACK (8), "high" at 16 may run, but "low" at 4 may not: running it
  // would mean dropping below the level the caller holds.
  EFI_TPL old = BootServices()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(dpc_->DispatchDpc(dpc_), EFI_SUCCESS);
  EXPECT_EQ(CurrentTpl(), TPL_CALLBACK);
  // EFI_NOT_FOUND means nothing eligible at this TPL, not an empty queue: "low" is still waiting
  // and runs once the TPL is restored.
  EXPECT_EQ(dpc_->DispatchDpc(dpc_), EFI_NOT_FOUND);
  BootServices()->RestoreTPL(old);
  EXPECT_EQ(dpc_->DispatchDpc(dpc_), EFI_SUCCESS);
  EXPECT_EQ(ran_, (std::vector<RAN>{{"high", TPL_NOTIFY}, {"low", TPL_APPLICATION}}));
}

TEST_F(QemuDpcTest, WhatAProcedureQueuesRunsInTheSameDispatchInTplOrder) {
  // A completion handled at TPL_CALLBACK may queue work at TPL_NOTIFY: it must not wait for a later dispatch.
  STEP notify{this, "notify"}, again{this, "again"}, application{this, "application"};
  // The follow-ups are queued lowest TPL first, the reverse of the expected run order, so plain
  // first-in, first-out handling would fail the comparison.
  STEP first{this, "first", {{TPL_APPLICATION, &application}, {TPL_CALLBACK, &again}, {TPL_NOTIFY, &notify}}};
  ASSERT_EQ(Queue(TPL_CALLBACK, &first), EFI_SUCCESS);
  EXPECT_EQ(dpc_->DispatchDpc(dpc_), EFI_SUCCESS);
  EXPECT_EQ(ran_, (std::vector<RAN>{{"first", TPL_CALLBACK}, {"notify", TPL_NOTIFY}, {"again", TPL_CALLBACK},
                                    {"application", TPL_APPLICATION}}));
}

TEST_F(QemuDpcTest, QueueRefusesBadArguments) {
  STEP step{this, "step"};
  EXPECT_EQ(dpc_->QueueDpc(nullptr, TPL_CALLBACK, Record, &step), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dpc_->QueueDpc(dpc_, TPL_CALLBACK, nullptr, &step), EFI_INVALID_PARAMETER);
  // TPL_HIGH_LEVEL is the highest valid TPL and is accepted in the order test, so one above it is
  // the nearest value to refuse.
  EXPECT_EQ(dpc_->QueueDpc(dpc_, TPL_HIGH_LEVEL + 1, Record, &step), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dpc_->DispatchDpc(nullptr), EFI_INVALID_PARAMETER);
  // The refused calls must also have left nothing behind: an entry queued despite its error status
  // would run here.
  EXPECT_EQ(dpc_->DispatchDpc(dpc_), EFI_NOT_FOUND);
}

// Of 66 steps, 0 to 63 fill the prepared entries. Step 64 is refused twice, first for the TPL and
// then for a failed allocation, and is accepted on the third try; step 65 follows it. All 66 must
// then run in queue order, so neither refusal may drop, repeat or reorder an entry.
TEST_F(QemuDpcTest, QueueGrowsOnlyWhereItMayAllocateAndAFailedGrowthLosesNothing) {
  // Has to match the real batch exactly: if set too high, the filling loop fails at
  // TPL_HIGH_LEVEL; if set too low, the extra entry is accepted where a full queue is expected.
  constexpr int FirstBatch = 64;  // what DpcStart prepares
  std::vector<STEP> steps;
  // The vector is filled completely before any address is taken, since a later push_back could
  // move the steps while the queue points at them.
  for (int index = 0; index < FirstBatch + 2; ++index) steps.push_back({this, std::to_string(index)});
  EFI_TPL old = BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  for (int index = 0; index < FirstBatch; ++index) {
    ASSERT_EQ(Queue(TPL_CALLBACK, &steps[index]), EFI_SUCCESS) << "entry " << index;
  }
  // Above TPL_NOTIFY the pool may not be used: the queue is full.
  EFI_STATUS full = Queue(TPL_CALLBACK, &steps[FirstBatch]);
  BootServices()->RestoreTPL(old);
  EXPECT_EQ(full, EFI_OUT_OF_RESOURCES);
  // Back at the original TPL the queue may allocate, so this refusal comes from the failed
  // allocation and not from the TPL.
  Host().FailAllocation(1);
  EXPECT_EQ(Queue(TPL_CALLBACK, &steps[FirstBatch]), EFI_OUT_OF_RESOURCES);
  old = BootServices()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Queue(TPL_CALLBACK, &steps[FirstBatch]), EFI_SUCCESS) << "at TPL_NOTIFY the queue grows";
  BootServices()->RestoreTPL(old);
  EXPECT_EQ(Queue(TPL_CALLBACK, &steps[FirstBatch + 1]), EFI_SUCCESS);
  EXPECT_EQ(dpc_->DispatchDpc(dpc_), EFI_SUCCESS);
  ASSERT_EQ(ran_.size(), steps.size());
  for (size_t index = 0; index < steps.size(); ++index) EXPECT_EQ(ran_[index].Name, steps[index].Name);
}

class QemuPlatformEntryTest : public host::PlatformTest {
 protected:
  std::string Output() { return Host().Console().Output(); }
  // The appended line ending makes the match reach the end of a console line, so a message with
  // extra text after it does not pass. The start is not anchored.
  void ExpectLine(const std::string& line) {
    EXPECT_NE(Output().find(line + "\r\n"), std::string::npos) << line << " missing from:\n" << Output();
  }
};

// Counts its runs through the context, which shows both that the procedure ran and that its
// context pointer arrived intact.
VOID EFIAPI CountRun(VOID* context) { ++*static_cast<int*>(context); }

TEST_F(QemuPlatformEntryTest, InstallsWhatTheFirmwareLacksOnOneHandle) {
  ASSERT_EQ(QemuPlatformEntry(ImageHandle(), SystemTable()), EFI_SUCCESS);
  ExpectLine("QemuPlatform: the firmware lacks HII string");
  ExpectLine("QemuPlatform: the firmware lacks HII database");
  ExpectLine("QemuPlatform: the deferred-procedure-call protocol installed");
  ExpectLine("QemuPlatform: HII configuration routing installed");
  ExpectLine("QemuPlatform: the form browser installed");

  // What a driver locates is the working queue.
  EFI_DPC_PROTOCOL* dpc = nullptr;
  ASSERT_EQ(BootServices()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID**>(&dpc)),
            EFI_SUCCESS);
  int runs = 0;
  ASSERT_EQ(dpc->QueueDpc(dpc, TPL_CALLBACK, CountRun, &runs), EFI_SUCCESS);
  EXPECT_EQ(dpc->DispatchDpc(dpc), EFI_SUCCESS);
  EXPECT_EQ(runs, 1);
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = nullptr;
  ASSERT_EQ(BootServices()->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr,
                                           reinterpret_cast<VOID**>(&routing)),
            EFI_SUCCESS);
  // The routing is a working one: with no driver configuration to export, it says so.
  EFI_STRING results = nullptr;
  EXPECT_EQ(routing->ExportConfig(routing, &results), EFI_NOT_FOUND);

  // Both on one handle of the image's own.
  EFI_HANDLE handles[2] = {};
  // Room for exactly one handle: a second handle carrying the protocol would give
  // EFI_BUFFER_TOO_SMALL, so success also proves there is just one. LocateHandle writes the size
  // back, hence the reset before the next call.
  UINTN size = sizeof(EFI_HANDLE);
  ASSERT_EQ(BootServices()->LocateHandle(ByProtocol, &gEfiDpcProtocolGuid, nullptr, &size, &handles[0]), EFI_SUCCESS);
  size = sizeof(EFI_HANDLE);
  ASSERT_EQ(BootServices()->LocateHandle(ByProtocol, &gEfiHiiConfigRoutingProtocolGuid, nullptr, &size, &handles[1]),
            EFI_SUCCESS);
  EXPECT_EQ(handles[0], handles[1]);
  EXPECT_NE(handles[0], ImageHandle());
  // The entry left its queue running and this fixture has no TearDown of its own, so the test
  // stops it.
  DpcStop();
}

TEST_F(QemuPlatformEntryTest, LeavesTheFirmwaresQueueAndKeepsNothingOfItsOwn) {
  // The fixture fails the test on live pool memory: the image's own queue must be freed when unused.
  EFI_DPC_PROTOCOL firmwareDpc = {};
  // A null handle asks InstallProtocolInterface to create a new one.
  EFI_HANDLE firmwareHandle = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&firmwareHandle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &firmwareDpc),
            EFI_SUCCESS);
  ASSERT_EQ(QemuPlatformEntry(ImageHandle(), SystemTable()), EFI_SUCCESS);
  ExpectLine("QemuPlatform: the firmware has the deferred-procedure-call protocol, left as it is");
  // A zero size turns LocateHandle into a count: it fails with EFI_BUFFER_TOO_SMALL and reports
  // the bytes needed, one EFI_HANDLE for each match.
  UINTN size = 0;
  EXPECT_EQ(BootServices()->LocateHandle(ByProtocol, &gEfiDpcProtocolGuid, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE)) << "one deferred-procedure-call protocol, the firmware's";
}

// When the first allocation fails, the entry must return the error with neither protocol
// published. There is no DpcStop here, so a partly started queue would show up as live pool
// memory.
TEST_F(QemuPlatformEntryTest, AFailedQueueStartInstallsNothing) {
  Host().FailAllocation(1);
  EXPECT_EQ(QemuPlatformEntry(ImageHandle(), SystemTable()), EFI_OUT_OF_RESOURCES);
  VOID* located = nullptr;
  EXPECT_EQ(BootServices()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &located), EFI_NOT_FOUND);
  EXPECT_EQ(BootServices()->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, &located), EFI_NOT_FOUND);
}

// A firmware database that behaves as U-Boot 2023.01's: any list holding a forms package is refused; the
// rest is the host platform's database.
struct UBOOT_DATABASE {
  // Protocol functions are plain function pointers, so the state they need is static. It outlives
  // a single test and is set afresh in SetUp.
  static inline EFI_HII_DATABASE_PROTOCOL* Real = nullptr;
  static inline int FormsRefused = 0;
  static EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* list,
                                          EFI_HANDLE driver, EFI_HII_HANDLE* handle) {
    const auto* bytes = reinterpret_cast<const UINT8*>(list);
    // Packages start after the 20-byte list header (a 16-byte GUID and a 4-byte length). Each
    // begins with a 32-bit word holding its length in the low 24 bits and its type in the top 8:
    // bytes 10, 0, 0, 2 read as 0x0200000A, length 10 and type 2, forms. The bound keeps the
    // 4-byte read inside the list.
    for (UINT32 at = 20; at + 4 <= list->PackageLength;) {
      UINT32 word = 0;
      // Copied because packages follow one another without padding, so the word may be unaligned.
      std::memcpy(&word, bytes + at, 4);
      if (word >> 24 == EFI_HII_PACKAGE_FORMS) {
        ++FormsRefused;
        return EFI_INVALID_PARAMETER;
      }
      // A length below the 4-byte header would stall or misalign the walk. The list is then left
      // for the real database to judge.
      if ((word & 0xFFFFFF) < 4) break;
      at += word & 0xFFFFFF;
    }
    // Passes the real protocol as the instance, not the altered copy the caller used.
    return Real->NewPackageList(Real, list, driver, handle);
  }
};

class QemuHiiDatabaseTest : public QemuPlatformEntryTest {
 protected:
  // Order matters: the host database is copied and its copy altered, the copy replaces the
  // original on the handle, and only then does the entry run, so that it meets the refusing
  // database. Locating db_ comes last, to pick up what drivers would now find.
  void SetUp() override {
    QemuPlatformEntryTest::SetUp();
    hii_ = &host::InstallHii(Host());
    uboot_ = *hii_->Database();
    // The original stays usable through this pointer although it is no longer the installed
    // interface.
    UBOOT_DATABASE::Real = hii_->Database();
    UBOOT_DATABASE::FormsRefused = 0;
    uboot_.NewPackageList = &UBOOT_DATABASE::NewPackageList;
    ASSERT_EQ(BootServices()->ReinstallProtocolInterface(hii_->Handle(), &gEfiHiiDatabaseProtocolGuid,
                                                         hii_->Database(), &uboot_),
              EFI_SUCCESS);
    ASSERT_EQ(QemuPlatformEntry(ImageHandle(), SystemTable()), EFI_SUCCESS);
    ExpectLine("QemuPlatform: HII database for forms in front of the firmware's");
    ASSERT_EQ(BootServices()->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID**>(&db_)),
              EFI_SUCCESS);
  }
  // Undoes the entry's work in front of the firmware while uboot_ and the simulated platform are
  // still there.
  void TearDown() override {
    HiiDatabaseStepBack();
    DpcStop();
    QemuPlatformEntryTest::TearDown();
  }

  // A list of a strings package (one string) and, with forms, a forms package of a bare form set.
  static std::vector<UINT8> List(bool forms) {
    std::vector<std::vector<UINT8>> packages = {host::HiiStringsPackage("en-US", {u"Hi"})};
    // The first three bytes are the package length, least significant first: 10 bytes, of which 4
    // are the header.
    if (forms) packages.push_back({10, 0, 0, EFI_HII_PACKAGE_FORMS, 0x0E, 0x97, 1, 2, 0x29, 0x02});
    return host::HiiPackageList(EFI_GUID{0x42, 0, 0, {}}, packages);
  }

  host::HiiService* hii_ = nullptr;
  EFI_HII_DATABASE_PROTOCOL uboot_ = {};
  EFI_HII_DATABASE_PROTOCOL* db_ = nullptr;
};

TEST_F(QemuHiiDatabaseTest, AListWithFormsRegistersItsStringsInTheFirmwareAndIsKeptWholeHere) {
  ASSERT_EQ(db_, QemuHiiDatabase());
  const std::vector<UINT8> list = List(true);
  const auto* header = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data());
  // An arbitrary value, used just to be compared when the owner is read back.
  EFI_HANDLE driver = reinterpret_cast<EFI_HANDLE>(0x77);
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(db_->NewPackageList(db_, header, driver, &handle), EFI_SUCCESS);
  // Zero shows the forms were removed before the firmware was asked, not after a first attempt was
  // refused.
  EXPECT_EQ(UBOOT_DATABASE::FormsRefused, 0);

  // The firmware's list is the same but for the forms package; its string protocol serves the strings.
  const host::HiiService::PACKAGE_LIST* firmware = hii_->Find(handle);
  ASSERT_NE(firmware, nullptr);
  ASSERT_EQ(firmware->Packages.size(), 1u);
  EXPECT_EQ(firmware->Packages[0].Type, EFI_HII_PACKAGE_STRINGS);
  CHAR16 text[8] = {};
  UINTN size = sizeof(text);
  ASSERT_EQ(hii_->String()->GetString(hii_->String(), "en-US", handle, 1, text, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"Hi");

  // Here: exported whole, listed by the forms type, its driver known.
  size = 0;
  // The usual two calls: the first reports the size needed, the second fills a buffer of that
  // size.
  ASSERT_EQ(db_->ExportPackageLists(db_, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> exported(size);
  ASSERT_EQ(db_->ExportPackageLists(db_, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported.data())),
            EFI_SUCCESS);
  EXPECT_EQ(exported, list);
  // Room for two handles, so a list that should not appear would show in the returned length
  // instead of causing an error.
  EFI_HII_HANDLE listed[2] = {};
  UINTN length = sizeof(listed);
  ASSERT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_FORMS, nullptr, &length, listed), EFI_SUCCESS);
  EXPECT_EQ(length, sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(listed[0], handle);
  EFI_HANDLE owner = nullptr;
  ASSERT_EQ(db_->GetPackageListHandle(db_, handle, &owner), EFI_SUCCESS);
  EXPECT_EQ(owner, driver);

  // A list without forms is the firmware's alone; a malformed one is refused before the firmware sees it.
  EFI_HII_HANDLE plain = nullptr;
  const std::vector<UINT8> strings = List(false);
  ASSERT_EQ(db_->NewPackageList(db_, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(strings.data()), nullptr,
                                &plain),
            EFI_SUCCESS);
  length = sizeof(listed);
  ASSERT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_FORMS, nullptr, &length, listed), EFI_SUCCESS);
  EXPECT_EQ(length, sizeof(EFI_HII_HANDLE));
  std::vector<UINT8> broken = list;
  // Offset 20 is the low byte of the first package's length, right after the list header.
  broken[20] = 0xFF;  // the strings package claims more than the list holds
  EFI_HII_HANDLE refused = nullptr;
  EXPECT_EQ(db_->NewPackageList(db_, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(broken.data()), nullptr,
                                &refused),
            EFI_INVALID_PARAMETER);
  // The list with forms and the plain one; the malformed list added nothing.
  EXPECT_EQ(hii_->PackageListCount(), 2u);

  // Removal takes the list from both.
  ASSERT_EQ(db_->RemovePackageList(db_, handle), EFI_SUCCESS);
  ASSERT_EQ(db_->RemovePackageList(db_, plain), EFI_SUCCESS);
  EXPECT_EQ(hii_->PackageListCount(), 0u);
  length = sizeof(listed);
  EXPECT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_FORMS, nullptr, &length, listed), EFI_NOT_FOUND);
}

// Fails the first allocation inside NewPackageList, then the second, and so on until a call
// finishes without reaching the chosen one. If the call made three allocations, n = 1 to 3 would
// fail and n = 4 would succeed and end the loop. This covers each failure point without fixing
// their number in the test.
TEST_F(QemuHiiDatabaseTest, EveryAllocationFailureRegistersNothing) {
  const std::vector<UINT8> list = List(true);
  // Taken after SetUp, so pool memory the entry already holds belongs to the baseline and only
  // what the call leaves behind counts.
  const size_t before = Host().Memory().LivePool().size();
  for (UINT64 n = 1;; ++n) {
    EFI_HII_HANDLE handle = nullptr;
    EFI_STATUS status = EFI_SUCCESS;
    const bool failed = FailAllocationDuring(n, [&] {
      status = db_->NewPackageList(db_, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr,
                                   &handle);
    });
    if (!failed) {
      ASSERT_EQ(status, EFI_SUCCESS);
      // The one successful registration is removed again, so that it is not left for TearDown.
      ASSERT_EQ(db_->RemovePackageList(db_, handle), EFI_SUCCESS);
      break;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << n;
    // A failure after the firmware accepted the strings must take that registration back as well,
    // or a list would remain there that the caller has no handle to remove.
    EXPECT_EQ(hii_->PackageListCount(), 0u) << "allocation " << n;
    EXPECT_EQ(Host().Memory().LivePool().size(), before) << "allocation " << n;
  }
}

}  // namespace
