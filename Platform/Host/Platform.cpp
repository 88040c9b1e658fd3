// The platform object: it owns the tables and the services behind them, configuration tables, time,
// ExitBootServices, violations and the components later parts add.
#include "Platform/Host/Platform.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <stdexcept>

namespace host {

namespace {

// Runs UEFI firmware inside a host process: it builds the core services in a fixed order, fills
// the tables that image code receives, and takes everything down in reverse. Boot service calls
// that miss the inline check come to EnterBootServiceChecked, which records misuse as violations
// and refuses a call only after ExitBootServices. Changes to the configuration tables end in new
// header checksums and an event signal. The time of day is worked out from a start time, the event
// service's clock and an offset. The start-up hooks live in a process-wide list, apart from any
// one platform.
UINT32 Crc32(const void* data, size_t size) {
  static UINT32 table[256];
  static bool ready = false;
  // The table is built on the first call and kept. Entry 1, for example, starts as 1, becomes
  // 0xEDB88320 in the first round and ends as 0x77073096 after the eighth.
  if (!ready) {
    for (UINT32 i = 0; i < 256; ++i) {
      UINT32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  // Starting from all ones makes leading zero bytes count. With size 0 the final inversion gives
  // 0.
  UINT32 crc = 0xFFFFFFFFU;
  const UINT8* bytes = static_cast<const UINT8*>(data);
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFU;
}

UINT64 MemorySizeFromEnvironment() {
  const char* text = std::getenv("HOST_PLATFORM_MEMORY_MIB");
  if (text == nullptr || *text == '\0') return MemoryService::DefaultSize;
  char* end = nullptr;
  unsigned long long mib = std::strtoull(text, &end, 10);
  // Refuses text without digits, trailing characters, 0 and anything above 1023; a number too
  // large for strtoull comes back as its maximum and fails the range test too. "64" gives 64 << 20
  // = 67108864 bytes.
  if (end == text || *end != '\0' || mib == 0 || mib > 1023) {
    throw std::runtime_error(std::string("host platform: HOST_PLATFORM_MEMORY_MIB must be a number of MiB from 1 "
                                         "to 1023, not \"") + text + "\"");
  }
  return static_cast<UINT64>(mib) << 20;
}

UINT64 PreemptSeedFromEnvironment() {
  const char* text = std::getenv("HOST_PREEMPT_SEED");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  unsigned long long seed = std::strtoull(text, &end, 10);
  // "12x" leaves end at the x and throws, so a mistyped seed does not quietly become another one.
  if (end == text || *end != '\0') {
    throw std::runtime_error(std::string("host platform: HOST_PREEMPT_SEED must be a decimal number, not \"") + text +
                             "\"");
  }
  return seed;
}

// The environment wins over the option passed in chosen; unset or empty text keeps chosen.
bool BacktracesFromEnvironment(bool chosen) {
  const char* text = std::getenv("HOST_PLATFORM_ALLOCATION_BACKTRACES");
  if (text == nullptr || *text == '\0') return chosen;
  if (std::strcmp(text, "1") == 0) return true;
  if (std::strcmp(text, "0") == 0) return false;
  throw std::runtime_error(std::string("host platform: HOST_PLATFORM_ALLOCATION_BACKTRACES must be 1 or 0, not \"") +
                           text + "\"");
}

// 2024 and 2000 are leap years, 1900 is not: a century counts only when 400 divides it.
bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month indexes the table, so it must be 1 to 12; ValidTime tests that before it calls.
  return month == 2 && LeapYear(year) ? 29 : days[month - 1];
}

bool ValidTime(const EFI_TIME& time) {
  if (time.Year < 1900 || time.Year > 9999 || time.Month < 1 || time.Month > 12) return false;
  if (time.Day < 1 || time.Day > DaysInMonth(time.Year, time.Month)) return false;
  if (time.Hour > 23 || time.Minute > 59 || time.Second > 59 || time.Nanosecond > 999999999) return false;
  // The zone is in minutes, up to a day either way, or the special value for none given.
  if (time.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (time.TimeZone < -1440 || time.TimeZone > 1440)) return false;
  return (time.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

// Reads the fields as if they were UTC and ignores TimeZone and Daylight. FromSeconds converts
// back the same way and only copies the zone fields, so a local time passes through both
// unshifted.
INT64 Seconds(const EFI_TIME& time) {
  tm broken = {};
  broken.tm_year = time.Year - 1900;
  broken.tm_mon = time.Month - 1;
  broken.tm_mday = time.Day;
  broken.tm_hour = time.Hour;
  broken.tm_min = time.Minute;
  broken.tm_sec = time.Second;
  return static_cast<INT64>(timegm(&broken));
}

EFI_TIME FromSeconds(INT64 seconds, UINT32 nanoseconds, const EFI_TIME& zone) {
  time_t value = static_cast<time_t>(seconds);
  tm broken = {};
  gmtime_r(&value, &broken);
  EFI_TIME out = {};
  out.Year = static_cast<UINT16>(broken.tm_year + 1900);
  out.Month = static_cast<UINT8>(broken.tm_mon + 1);
  out.Day = static_cast<UINT8>(broken.tm_mday);
  out.Hour = static_cast<UINT8>(broken.tm_hour);
  out.Minute = static_cast<UINT8>(broken.tm_min);
  out.Second = static_cast<UINT8>(broken.tm_sec);
  out.Nanosecond = nanoseconds;
  out.TimeZone = zone.TimeZone;
  out.Daylight = zone.Daylight;
  return out;
}

// A function-local static is built on first use, so hooks declared as static objects in different
// source files can register in whatever order their initialisers run. It is also destroyed after
// them, so their destructors still find the list.
std::vector<StartHook*>& Hooks() {
  static std::vector<StartHook*> hooks;
  return hooks;
}

}  // namespace

Platform::Platform(const PLATFORM_OPTIONS& options) : options_(options) {
  if (current_ != nullptr) {
    throw std::logic_error("host platform: a platform already exists in this process; destroy it first");
  }
  // Set before the services are built, so their constructors can already reach
  // Platform::Current().
  current_ = this;
  try {
    UINT64 size = options.MemorySize != 0 ? options.MemorySize : MemorySizeFromEnvironment();
    memory_ = std::make_unique<MemoryService>(*this, options.MemoryBase, size);
    memory_->SetBacktraces(BacktracesFromEnvironment(options.AllocationBacktraces));
    events_ = std::make_unique<EventService>(*this, options.RealTime);
    protocols_ = std::make_unique<ProtocolDatabase>(*this);
    variables_ = std::make_unique<VariableService>(*this, options.VariableFile);
    images_ = std::make_unique<ImageService>(*this);
    console_ = std::make_unique<ConsoleService>(*this);
    UINT64 seed = options.PreemptSeed ? *options.PreemptSeed : PreemptSeedFromEnvironment();
    // Seed 7, for example, gives 7 % 3 = 1 and 2 << 1 = 4: one point in 4 preempts.
    UINT32 oneIn = options.PreemptOneIn != 0 ? options.PreemptOneIn : 2U << (seed % 3);
    events_->SetPreemption(seed, oneIn);
  } catch (...) {
    // A constructor that throws does not get its destructor run, so the slot is freed here;
    // otherwise no later platform could be made in this process.
    current_ = nullptr;
    throw;
  }
  FillBootServices();
  FillRuntimeServices();
  systemTable_.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE),
                                      0, 0};
  systemTable_.FirmwareVendor = firmwareVendor_.data();
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.NumberOfTableEntries = 0;
  systemTable_.ConfigurationTable = nullptr;

  IMAGE_OPTIONS firmware;
  firmware.Name = "firmware";
  firmware.Driver = true;
  firmwareHandle_ = images_->Create(firmware);
  console_->Install(&systemTable_);
  console_->Out().SetEcho(options.EchoConsole);
  if (options.RealTime) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The host's clock replaces the start time from the options, but their zone and daylight
    // fields are kept.
    options_.StartTime = FromSeconds(now.tv_sec, static_cast<UINT32>(now.tv_nsec), options_.StartTime);
  }
  // Comes last, because the checksums cover table fields filled in above.
  UpdateTableChecksums();
}

Platform::~Platform() {
  // Components first (they sit on the core), latest first.
  componentIndex_.clear();
  while (!components_.empty()) components_.pop_back();
  // The reverse of the construction order, so each service goes before those built ahead of it.
  // current_ is cleared after them all, which lets their destructors still reach the platform.
  console_.reset();
  images_.reset();
  variables_.reset();
  protocols_.reset();
  events_.reset();
  memory_.reset();
  current_ = nullptr;
}

void Platform::NoPlatform() {
  fprintf(stderr, "host platform: a firmware service was called with no platform alive\n");
  abort();
}

void Platform::UpdateTableChecksums() {
  for (EFI_TABLE_HEADER* header : {&systemTable_.Hdr, &bootServices_.Hdr, &runtimeServices_.Hdr}) {
    // The CRC field lies inside the bytes being summed, so it has to be 0 during the calculation.
    header->CRC32 = 0;
    header->CRC32 = Crc32(header, header->HeaderSize);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Violations and service entry.

void Platform::RecordViolation(std::string service, std::string message) {
  // Printed first, as the next line moves both strings away.
  fprintf(stderr, "host platform: %s: %s\n", service.c_str(), message.c_str());
  violations_.push_back(VIOLATION{std::move(service), std::move(message)});
}

std::vector<VIOLATION> Platform::TakeViolations() {
  std::vector<VIOLATION> taken;
  // The swap hands the list over and leaves violations_ empty, so the next call returns only what
  // was recorded since this one.
  taken.swap(violations_);
  return taken;
}

std::string Platform::ViolationReport() const {
  std::string report;
  for (const VIOLATION& violation : violations_) report += "  " + violation.Service + ": " + violation.Message + "\n";
  return report;
}

bool Platform::EnterBootServiceChecked(const char* service, EFI_TPL maximumTpl) {
  if (exited_) {
    RecordViolation(service, "boot service called after ExitBootServices");
    return false;
  }
  // The string_view compares the names as text; comparing the pointers would compare addresses.
  // This case is recorded but not refused, and the call goes ahead, as it does after a TPL
  // violation.
  if (exitFailed_ && options_.OnlyMemoryMapAfterFailedExit && std::string_view(service) != "GetMemoryMap" &&
      std::string_view(service) != "ExitBootServices") {
    RecordViolation(service, "boot service other than GetMemoryMap called after a failed ExitBootServices");
  }
  CheckTpl(service, maximumTpl);
  events_->PreemptionPoint();
  return true;
}

void Platform::CheckTpl(const char* service, EFI_TPL maximumTpl) {
  EFI_TPL current = events_->CurrentTpl();
  if (current > maximumTpl) {
    RecordViolation(service, "called at TPL " + std::to_string(current) + ", above the TPL " +
                                 std::to_string(maximumTpl) + " it allows");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Configuration tables.

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto found = configurationTables_.begin();
  for (; found != configurationTables_.end(); ++found) {
    if (found->VendorGuid == *guid) break;
  }
  // One entry per GUID: a table pointer replaces the entry found or adds a new one, while a null
  // pointer removes it, or gives EFI_NOT_FOUND when there is nothing to remove.
  if (found != configurationTables_.end()) {
    if (table == nullptr) {
      configurationTables_.erase(found);
    } else {
      found->VendorTable = table;
    }
  } else {
    if (table == nullptr) return EFI_NOT_FOUND;
    configurationTables_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  }
  // push_back may move the vector's storage and erase changes its size, so the count and pointer
  // that image code sees are refreshed on each change, followed by the checksum that covers them.
  // The signal comes after, so notify functions find the new state.
  systemTable_.NumberOfTableEntries = configurationTables_.size();
  systemTable_.ConfigurationTable = configurationTables_.empty() ? nullptr : configurationTables_.data();
  UpdateTableChecksums();
  // Events in the group of the table's GUID hear of every change.
  events_->SignalGroup(*guid);
  return EFI_SUCCESS;
}

VOID* Platform::ConfigurationTable(const EFI_GUID& guid) const {
  for (const EFI_CONFIGURATION_TABLE& table : configurationTables_) {
    if (table.VendorGuid == guid) return table.VendorTable;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Images, ExitBootServices, reset.

EFI_STATUS Platform::StartImage(EFI_HANDLE image, UINTN* exitDataSize, CHAR16** exitData) {
  // Locals receive the exit data, so it is known, and can be freed, even when the caller passes no
  // pointers.
  UINTN size = 0;
  CHAR16* data = nullptr;
  EFI_STATUS status = bootServices_.StartImage(image, &size, &data);
  if (exitDataSize != nullptr) *exitDataSize = size;
  if (exitData != nullptr) {
    *exitData = data;
  } else if (data != nullptr && !exited_) {
    // The caller did not ask for the data, so it is freed here; once boot services have exited,
    // the pool is left alone.
    memory_->FreePool(data);
  }
  return status;
}

EFI_STATUS Platform::RunImage(const IMAGE_OPTIONS& options) { return StartImage(images_->Create(options)); }

void Platform::FailExitBootServices(UINT64 count, EFI_STATUS status) {
  exitFailuresLeft_ = count;
  exitFailureStatus_ = status;
}

EFI_STATUS Platform::ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey) {
  ++exitCalls_;
  EFI_STATUS status = ExitBootServicesOnce(imageHandle, mapKey);
  // Follows the latest call, so a success after failures clears it. The next line tells the event
  // service of both states, because the inline path of EnterBootService looks at neither flag
  // itself.
  exitFailed_ = EFI_ERROR(status);
  events_->SetEntryChecks(exited_ || exitFailed_);
  return status;
}

EFI_STATUS Platform::ExitBootServicesOnce(EFI_HANDLE imageHandle, UINTN mapKey) {
  if (!images_->IsImage(imageHandle)) return EFI_INVALID_PARAMETER;
  // Signalled once, however often the exit is retried. It comes before the key test, so a notify
  // function that allocates makes this attempt fail; the caller fetches the map again and the
  // retry skips the signal.
  if (!exitRequested_) {
    exitRequested_ = true;
    events_->SignalGroup(gEfiEventBeforeExitBootServicesGuid);
  }
  // The caller must hold the current memory map: any allocation since GetMemoryMap changed the key.
  if (mapKey != memory_->MapKey()) return EFI_INVALID_PARAMETER;
  // Reached only with the right key, so calls with a stale key do not use up the count. With a
  // count of 2, two such calls fail and the third goes through; ~0 is not counted down and keeps
  // failing.
  if (exitFailuresLeft_ != 0) {
    if (exitFailuresLeft_ != ~0ULL) --exitFailuresLeft_;
    memory_->ChangeMapKey();
    return exitFailureStatus_;
  }
  events_->SignalGroup(gEfiEventExitBootServicesGuid);
  // Recorded only: the exit still completes, although the caller's map no longer matches.
  if (mapKey != memory_->MapKey()) {
    RecordViolation("ExitBootServices", "an exit-boot-services notify function changed the memory map");
  }
  events_->StopTimers();
  // Runs before exited_ is set, so boot services that a component calls here are not yet refused.
  for (auto& component : components_) component->OnExitBootServices();
  exited_ = true;
  UpdateTableChecksums();
  return EFI_SUCCESS;
}

// Keeps the request for ResetRequested, ResetType and ResetStatus. With no image running, that and
// the printed line are its whole effect.
void Platform::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status) {
  resetRequested_ = true;
  resetType_ = type;
  resetStatus_ = status;
  fprintf(stderr, "host platform: ResetSystem(type %u, status 0x%llx)\n", static_cast<unsigned>(type),
          static_cast<unsigned long long>(status));
  // The machine would restart here: the running image ends, and StartImage returns the reset's status.
  if (images_->Running() != nullptr) images_->AbandonRunning(status);
}

// ---------------------------------------------------------------------------------------------------------------
// Time and the monotonic count.

EFI_TIME Platform::CurrentTime() const {
  UINT64 elapsed = events_->Now();
  // The clock counts 100 ns ticks. With 25000000 elapsed and a start at 700000000 ns, this adds 2
  // whole seconds; the other 5000000 ticks make 500000000 ns, 1200000000 in total, of which 1
  // second is carried and 200000000 ns remain.
  INT64 seconds = Seconds(options_.StartTime) + timeOffsetSeconds_ + static_cast<INT64>(elapsed / 10000000ULL);
  UINT64 nanoseconds = options_.StartTime.Nanosecond + (elapsed % 10000000ULL) * 100;
  seconds += static_cast<INT64>(nanoseconds / 1000000000ULL);
  return FromSeconds(seconds, static_cast<UINT32>(nanoseconds % 1000000000ULL), options_.StartTime);
}

void Platform::SetTime(const EFI_TIME& time) {
  EFI_TIME now = CurrentTime();
  // Shifts the time of day and leaves the event clock alone, so timers are not disturbed. Setting
  // 12:01:30 when it is 12:00:00 adds 90 to the offset.
  timeOffsetSeconds_ += Seconds(time) - Seconds(now);
  options_.StartTime.TimeZone = time.TimeZone;
  options_.StartTime.Daylight = time.Daylight;
}

EFI_STATUS Platform::GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  *time = CurrentTime();
  if (capabilities != nullptr) *capabilities = EFI_TIME_CAPABILITIES{1, 50000000, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SetTimeService(EFI_TIME* time) {
  // The check comes first because the conversion in SetTime does not test its fields.
  if (time == nullptr || !ValidTime(*time)) return EFI_INVALID_PARAMETER;
  SetTime(*time);
  return EFI_SUCCESS;
}

UINT64 Platform::NextMonotonicCount() {
  // The low half wraps into the high one by hand: after 0x1FFFFFFFF comes 0x200000000. As the high
  // half starts at 1, the first count of a new platform is 0x100000001.
  if (monotonicCount_ == 0xFFFFFFFFULL) {
    monotonicCount_ = 0;
    ++monotonicHigh_;
  } else {
    ++monotonicCount_;
  }
  return (static_cast<UINT64>(monotonicHigh_) << 32) | monotonicCount_;
}

UINT32 Platform::NextHighMonotonicCount() {
  // Clearing the low half while raising the high one keeps later counts above the earlier ones:
  // after 0x100000005 this returns 2, and the next count is 0x200000001.
  monotonicCount_ = 0;
  return ++monotonicHigh_;
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up hooks.

StartHook::StartHook(START start, STOP stop) : start_(start), stop_(stop) { Hooks().push_back(this); }

// Takes the hook off the list, so RunStart and RunStop do not follow a pointer to a destroyed
// object. The loop ends at the erase, which invalidates the iterator.
StartHook::~StartHook() {
  auto& hooks = Hooks();
  for (auto it = hooks.begin(); it != hooks.end(); ++it) {
    if (*it == this) {
      hooks.erase(it);
      break;
    }
  }
}

void StartHook::RunStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  for (StartHook* hook : Hooks()) {
    if (hook->start_ != nullptr) hook->start_(imageHandle, systemTable);
  }
}

void StartHook::RunStop() {
  auto& hooks = Hooks();
  // Walks backwards, so a hook that relies on an earlier one is stopped before it. Either function
  // of a hook may be null and is then skipped.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    if ((*it)->stop_ != nullptr) (*it)->stop_();
  }
}

}  // namespace host
