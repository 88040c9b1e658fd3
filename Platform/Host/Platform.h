// The host platform: our own UEFI firmware for the host, on which image code runs unchanged in tests,
// benchmarks, fuzzers and host programs. One platform exists at a time; every test makes a fresh one.
//
//   host::Platform platform;                          // or a test fixture derived from host::PlatformTest
//   EFI_HANDLE image = platform.Images().Create({.Entry = KernbootEntry, .LoadOptions = Ucs2Bytes(u"...")});
//   EFI_STATUS status = platform.StartImage(image);
//   platform.Advance(1);                              // one second of virtual time: due timers fire
//   platform.Console().Output();                      // what ConOut received, in UTF-8
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "Platform/Host/Console.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Events.h"
#include "Platform/Host/Failures.h"
#include "Platform/Host/Images.h"
#include "Platform/Host/Memory.h"
#include "Platform/Host/Protocols.h"
#include "Platform/Host/Text.h"
#include "Platform/Host/Variables.h"
#include "Uefi/Uefi.h"

namespace host {

struct PLATFORM_OPTIONS {
  // The physical memory window; a size of 0 takes HOST_PLATFORM_MEMORY_MIB from the environment, else
  // 256 MiB (which stays below valgrind's code at 0x58000000).
  UINT64 MemoryBase = MemoryService::WindowLowest;
  UINT64 MemorySize = 0;
  // Timers on the host's monotonic clock instead of the virtual clock (host programs).
  bool RealTime = false;
  // When set, non-volatile variables are kept in this file across runs.
  std::string VariableFile;
  // The time of day at which the platform starts (the real-time mode uses the host's clock).
  EFI_TIME StartTime = {2025, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  // Echo ConOut to the host's standard error.
  bool EchoConsole = false;
  // The seeded preemption mode (EventService::PreemptionPoint): the seed, 0 for off; unset, the seed comes
  // from HOST_PREEMPT_SEED (absent or 0: off), so a whole test run can be preempted.
  std::optional<UINT64> PreemptSeed;
  // One preemption point in this many preempts; 0 lets the seed choose 2, 4 or 8 (seed % 3).
  UINT32 PreemptOneIn = 0;
  // After a failed ExitBootServices a firmware may have shut part of itself down, so a loader may call only
  // GetMemoryMap and ExitBootServices again; when set, any other boot service called then is a violation.
  bool OnlyMemoryMapAfterFailedExit = false;
  // Whether pool allocations record a backtrace for the leak report (MemoryService::SetBacktraces); the
  // environment's HOST_PLATFORM_ALLOCATION_BACKTRACES (1 or 0), when set, decides instead.
  bool AllocationBacktraces = true;
};

// A misuse of the firmware that real firmware would not forgive (a boot service after ExitBootServices,
// a TPL rule broken, a pointer freed that was not allocated). Each is also printed to standard error.
struct VIOLATION {
  std::string Service;
  std::string Message;
};

// A piece that later parts add to the platform (network, HII, storage, shell): made once per platform,
// destroyed before the core, told of ExitBootServices.
class Component {
 public:
  virtual ~Component() = default;
  virtual void OnExitBootServices() {}
};

class Platform {
 public:
  explicit Platform(const PLATFORM_OPTIONS& options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The platform that the boot services of this process reach.
  static Platform& Current() {
    if (current_ == nullptr) NoPlatform();
    return *current_;
  }
  static Platform* CurrentOrNull() { return current_; }

  // The tables image code receives.
  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtimeServices_; }
  // The firmware's own image handle: the agent of HandleProtocol opens, the parent of started images.
  EFI_HANDLE FirmwareHandle() const { return firmwareHandle_; }

  // The pieces.
  EventService& Events() { return *events_; }
  MemoryService& Memory() { return *memory_; }
  ProtocolDatabase& Protocols() { return *protocols_; }
  ConsoleService& Console() { return *console_; }
  VariableService& Variables() { return *variables_; }
  ImageService& Images() { return *images_; }
  FailureInjection& Failures() { return failures_; }

  // Time: the virtual clock moves only here, in Stall, and when WaitForEvent idles to the next timer.
  void Advance(UINT64 seconds) { events_->Advance(seconds * 10000000ULL); }
  void Advance100ns(UINT64 ticks) { events_->Advance(ticks); }
  UINT64 Now100ns() const { return events_->Now(); }
  void SetTime(const EFI_TIME& time);  // the time of day GetTime reports now
  EFI_TIME CurrentTime() const;

  // Failures injected into image code's requests (see FailureInjection): allocations by default, any
  // RESOURCE_KIND mask on the same counts.
  void FailAllocation(UINT64 n, UINT32 kinds = ALLOCATION_ANY) { memory_->FailAllocation(n, kinds); }
  void FailAllocationsAfter(UINT64 n, UINT32 kinds = ALLOCATION_ANY) { memory_->FailAllocationsAfter(n, kinds); }
  void ClearAllocationFailures() { memory_->ClearAllocationFailures(); }

  // Configuration tables.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table);
  VOID* ConfigurationTable(const EFI_GUID& guid) const;

  // Images: starts an image the way firmware does and returns its entry's (or Exit's) status.
  EFI_STATUS StartImage(EFI_HANDLE image, UINTN* exitDataSize = nullptr, CHAR16** exitData = nullptr);
  EFI_STATUS RunImage(const IMAGE_OPTIONS& options);  // Create, then StartImage

  // ExitBootServices and reset.
  bool BootServicesExited() const { return exited_; }
  // The next count calls of ExitBootServices that hold the current map key fail with status (~0ULL: every
  // later call) and change the key, as on a firmware whose own work during the exit changed the memory map:
  // the caller must get the map again.
  void FailExitBootServices(UINT64 count, EFI_STATUS status = EFI_INVALID_PARAMETER);
  UINT64 ExitBootServicesCalls() const { return exitCalls_; }
  bool ExitBootServicesFailed() const { return exitFailed_; }
  bool ResetRequested() const { return resetRequested_; }
  EFI_RESET_TYPE ResetType() const { return resetType_; }
  EFI_STATUS ResetStatus() const { return resetStatus_; }

  // Violations.
  void RecordViolation(std::string service, std::string message);
  const std::vector<VIOLATION>& Violations() const { return violations_; }
  std::vector<VIOLATION> TakeViolations();
  std::string ViolationReport() const;  // empty when none

  // Components, one per type.
  template <class T, class... ARGUMENTS>
  T& AddComponent(ARGUMENTS&&... arguments) {
    auto made = std::make_unique<T>(std::forward<ARGUMENTS>(arguments)...);
    T& result = *made;
    componentIndex_[std::type_index(typeid(T))] = made.get();
    components_.push_back(std::move(made));
    return result;
  }
  template <class T>
  T* FindComponent() const {
    auto found = componentIndex_.find(std::type_index(typeid(T)));
    return found == componentIndex_.end() ? nullptr : static_cast<T*>(found->second);
  }

  // Called by every boot service first: false (and a violation) after ExitBootServices; a violation when
  // called above the TPL the service allows.
  bool EnterBootService(const char* service, EFI_TPL maximumTpl) {
    // The common case inline (every boot service of every datagram passes here): before the exit, within
    // the TPL the service allows, no preemption mode.
    if (events_->QuickEntry() && events_->CurrentTpl() <= maximumTpl) {
      return true;
    }
    return EnterBootServiceChecked(service, maximumTpl);
  }
  // Called by every runtime service first: a violation when called above the TPL it allows.
  void CheckTpl(const char* service, EFI_TPL maximumTpl);
  // The boot service ExitBootServices.
  EFI_STATUS ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey);
  // The runtime service ResetSystem.
  void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status);
  // The time services.
  EFI_STATUS GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
  EFI_STATUS SetTimeService(EFI_TIME* time);
  UINT64 NextMonotonicCount();
  UINT32 NextHighMonotonicCount();

  // Recomputes the CRC32 of the three table headers after a change.
  void UpdateTableChecksums();

 private:
  void FillBootServices();
  EFI_STATUS ExitBootServicesOnce(EFI_HANDLE imageHandle, UINTN mapKey);
  void FillRuntimeServices();

  PLATFORM_OPTIONS options_;
  EFI_SYSTEM_TABLE systemTable_ = {};
  EFI_BOOT_SERVICES bootServices_ = {};
  EFI_RUNTIME_SERVICES runtimeServices_ = {};
  std::u16string firmwareVendor_ = u"Velinet host platform";
  std::vector<EFI_CONFIGURATION_TABLE> configurationTables_;
  FailureInjection failures_;
  std::unique_ptr<MemoryService> memory_;
  std::unique_ptr<EventService> events_;
  std::unique_ptr<ProtocolDatabase> protocols_;
  std::unique_ptr<VariableService> variables_;
  std::unique_ptr<ImageService> images_;
  std::unique_ptr<ConsoleService> console_;
  std::vector<std::unique_ptr<Component>> components_;
  std::unordered_map<std::type_index, Component*> componentIndex_;
  EFI_HANDLE firmwareHandle_ = nullptr;
  bool EnterBootServiceChecked(const char* service, EFI_TPL maximumTpl);
  [[noreturn]] static void NoPlatform();
  static inline Platform* current_ = nullptr;  // the one live platform of the process
  bool exited_ = false;
  bool exitRequested_ = false;
  bool exitFailed_ = false;  // an ExitBootServices call failed and none has succeeded yet
  UINT64 exitCalls_ = 0;
  UINT64 exitFailuresLeft_ = 0;
  EFI_STATUS exitFailureStatus_ = EFI_INVALID_PARAMETER;
  bool resetRequested_ = false;
  EFI_RESET_TYPE resetType_ = EfiResetCold;
  EFI_STATUS resetStatus_ = EFI_SUCCESS;
  std::vector<VIOLATION> violations_;
  INT64 timeOffsetSeconds_ = 0;  // SetTime's shift of the time of day
  UINT64 monotonicCount_ = 0;
  UINT32 monotonicHigh_ = 1;
};

// The preemption point of a protocol entry that has no EnterBootService check of its own (HII, the shells,
// unicode collation): every call into a protocol the platform provides is one.
inline void ProtocolCallPoint() {
  if (Platform* platform = Platform::CurrentOrNull()) platform->Events().PreemptionPoint();
}

// Start-up hooks: what a library's host start-up registers so that every PlatformTest (and any host
// program that asks) sets the library's cached firmware pointers from the fresh platform, and clears them
// at the end. Declare one as a static object: `static host::StartHook hook(&Start, &Stop);`.
class StartHook {
 public:
  using START = void (*)(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
  using STOP = void (*)();
  StartHook(START start, STOP stop);
  ~StartHook();
  StartHook(const StartHook&) = delete;
  StartHook& operator=(const StartHook&) = delete;

  static void RunStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);  // in registration order
  static void RunStop();                                                        // in reverse order

 private:
  START start_;
  STOP stop_;
};

}  // namespace host
