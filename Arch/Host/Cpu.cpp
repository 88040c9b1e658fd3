// The host's processor: the dead loop ends the process (or returns through a test's hook), system
// registers are settable, cache operations and kernel jumps go to hooks, payload copies are counted.
#include "Arch/Cpu.h"

#include "Arch/Host/Machine.h"

namespace {

using arch_host::gHooks;

// Simulates the processor in plain variables: register reads come from arrays a test fills
// beforehand, while register writes, cache maintenance and kernel jumps are appended to an event
// log the test reads afterwards. Cache and kernel-entry hooks in gHooks run after their event is
// recorded. A reset clears registers, log and hooks together, so a test resets first and sets up
// its machine after that. The state has no locking.
constexpr UINTN CcsidrSelections = 16;

constinit UINT64 mSystemRegisters[ArchRegisterCount] = {};
// Indexed by the raw CSSELR value: three level bits and the instruction bit make 16 selections.
constinit UINT64 mCcsidr[CcsidrSelections] = {};
constinit UINTN mBreakpoints = 0;
constinit UINTN mInstructionCacheInvalidations = 0;
constinit UINT64 mPayloadBytesCopied = 0;
constinit ARCH_HOST_EVENT mEvents[ArchHostEventCapacity] = {};
constinit UINTN mEventCount = 0;
constinit UINTN mEventsLost = 0;

// A CurrentEL value of 8 gives level 2; after a reset the level is 0.
UINT32 CurrentLevel() { return static_cast<UINT32>((mSystemRegisters[ArchRegisterCurrentEl] >> 2) & 3); }

void Record(ARCH_HOST_EVENT_KIND kind, UINT64 target = 0, UINT64 value = 0) {
  ARCH_HOST_EVENT event = {};
  event.Kind = kind;
  event.Target = target;
  event.Value = value;
  ArchHostRecordEvent(event);
}

// Level 0, as a reset leaves it, falls through to the EL1 register along with level 1.
ARCH_SYSTEM_REGISTER SctlrOf(UINT32 level) {
  if (level == 3) return ArchRegisterSctlrEl3;
  if (level == 2) return ArchRegisterSctlrEl2;
  return ArchRegisterSctlrEl1;
}

// Logs the write, unlike ArchHostSetSystemRegister, so a test's own setup stays out of the log.
void WriteSystemRegister(ARCH_SYSTEM_REGISTER reg, UINT64 value) {
  mSystemRegisters[reg] = value;
  Record(ArchEventSystemRegisterWrite, reg, value);
}

}  // namespace

namespace arch_host {

void ResetCpu() {
  for (UINT64& value : mSystemRegisters) value = 0;
  // A machine's architectural timer runs: QEMU virt's counts at 62.5 MHz.
  mSystemRegisters[ArchRegisterCntfrq] = 62500000;
  for (UINT64& value : mCcsidr) value = 0;
  mBreakpoints = 0;
  mInstructionCacheInvalidations = 0;
  mPayloadBytesCopied = 0;
  // Zeroing the count is enough to empty the log; old entries stay in mEvents until overwritten.
  mEventCount = 0;
  mEventsLost = 0;
  gHooks.DeadLoop = nullptr;
  gHooks.DeadLoopContext = nullptr;
  gHooks.CacheObserver = nullptr;
  gHooks.CacheContext = nullptr;
  gHooks.KernelEntry = nullptr;
  gHooks.KernelEntryContext = nullptr;
}

}  // namespace arch_host

void CpuDeadLoop() {
  if (gHooks.DeadLoop != nullptr) {
    // With a hook set, the caller continues past the dead loop, so code after a failed assertion
    // does run.
    gHooks.DeadLoop(gHooks.DeadLoopContext);
    return;
  }
  // The report is already on standard error (the UART model echoes it); nothing is left to flush.
  _exit(ArchHostDeadLoopExitCode);
}

void CpuBreakpoint() { ++mBreakpoints; }

void ArchDataSynchronizationBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void ArchInstructionSynchronizationBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

UINT64 ArchReadSystemRegister(ARCH_SYSTEM_REGISTER reg) {
  return reg < ArchRegisterCount ? mSystemRegisters[reg] : 0;
}

UINT64 ArchReadCcsidr(UINT32 csselr) { return csselr < CcsidrSelections ? mCcsidr[csselr] : 0; }

void ArchDataCacheSetWay(ARCH_CACHE_OPERATION operation, UINT64 operand) {
  // Recorded before the observer runs, so an observer that reads the log finds this operation in
  // it, unless the log is full.
  Record(ArchEventDataCacheSetWay, operation, operand);
  if (gHooks.CacheObserver != nullptr) gHooks.CacheObserver(gHooks.CacheContext, operation, operand);
}

void ArchInstructionCacheInvalidateAll() {
  ++mInstructionCacheInvalidations;
  Record(ArchEventInstructionCacheInvalidate);
}

VOID* ArchPayloadCopy(VOID* destination, const VOID* source, UINTN length) {
  mPayloadBytesCopied += length;
  return __builtin_memmove(destination, source, length);
}

void ArchJumpToKernel(UINTN entry, UINT64 x0, UINT64 x1, UINT64 x2, UINT64 x3) {
  // Built by hand because Record carries no arguments.
  ARCH_HOST_EVENT event = {};
  event.Kind = ArchEventKernelEntry;
  event.Target = entry;
  event.Arguments[0] = x0;
  event.Arguments[1] = x1;
  event.Arguments[2] = x2;
  event.Arguments[3] = x3;
  ArchHostRecordEvent(event);
  if (gHooks.KernelEntry != nullptr) gHooks.KernelEntry(gHooks.KernelEntryContext, entry, x0, x1, x2, x3);
}

// The steps of Arch/AArch64/KernelStart.S, in its order and with its operand arithmetic (the ways walked
// down from the last, the sets likewise), each recorded.
void ArchDisableCachesAndMmuAndEnter(UINTN entry, UINT64 deviceTree) {
  constexpr UINT64 DaifMask = 0xF << 6;
  constexpr UINT64 SctlrC = 1 << 2;
  constexpr UINT64 SctlrI = 1 << 12;
  constexpr UINT64 SctlrM = 1;
  // Interrupts are masked first, so no handler runs while the caches are being turned off.
  mSystemRegisters[ArchRegisterDaif] |= DaifMask;
  Record(ArchEventInterruptMask, 0, DaifMask);
  const ARCH_SYSTEM_REGISTER sctlr = SctlrOf(CurrentLevel());
  WriteSystemRegister(sctlr, mSystemRegisters[sctlr] & ~SctlrC);
  const UINT64 clidr = mSystemRegisters[ArchRegisterClidr];
  // The level of coherency; with a value of 2, the loop visits levels 0 and 1, which are L1 and
  // L2.
  const UINT64 coherency = (clidr >> 24) & 7;
  for (UINT64 level = 0; level < coherency; ++level) {
    // Each level has a three-bit type: 0 is no cache and 1 is instruction only, so neither has
    // data to clean.
    if (((clidr >> (3 * level)) & 7) < 2) continue;
    // The level sits in bits 3:1 both of CSSELR and of the DC operand, so one value serves both.
    const UINT64 select = level << 1;
    const UINT64 ccsidr = ArchReadCcsidr(static_cast<UINT32>(select));
    // The field holds log2 of the line's bytes minus 4: a value of 2 gives a shift of 6, for
    // 64-byte lines.
    const UINT64 lineShift = (ccsidr & 7) + 4;
    const UINT64 lastWay = (ccsidr >> 3) & 0x3FF;
    const UINT64 lastSet = (ccsidr >> 13) & 0x7FFF;
    // The way number is left-aligned in 32 bits: with 4 ways lastWay is 3 and the shift 30. A
    // count of leading zeros is undefined for 0, so a single-way cache takes 32, which shifts only
    // way 0.
    const UINT64 wayShift = lastWay == 0 ? 32 : static_cast<UINT64>(__builtin_clz(static_cast<UINT32>(lastWay)));
    for (INT64 way = static_cast<INT64>(lastWay); way >= 0; --way) {
      for (INT64 set = static_cast<INT64>(lastSet); set >= 0; --set) {
        // Way 1, set 5 of a 4-way L1 with 64-byte lines gives 0x40000000 | 0 | 0x140 = 0x40000140.
        const UINT64 operand =
            (static_cast<UINT64>(way) << wayShift) | select | (static_cast<UINT64>(set) << lineShift);
        ArchDataCacheSetWay(ArchCacheCleanInvalidateBySetWay, operand);
      }
    }
  }
  // Comes after the clean; the stored value already has C cleared, so this write keeps the data
  // cache off.
  WriteSystemRegister(sctlr, mSystemRegisters[sctlr] & ~(SctlrI | SctlrM));
  ArchInstructionCacheInvalidateAll();
  Record(ArchEventTlbInvalidate);
  ArchJumpToKernel(entry, deviceTree, 0, 0, 0);
}

void ArchHostSetDeadLoopHook(ARCH_HOST_DEAD_LOOP hook, VOID* context) {
  gHooks.DeadLoop = hook;
  gHooks.DeadLoopContext = context;
}

UINTN ArchHostBreakpointCount() { return mBreakpoints; }

void ArchHostSetSystemRegister(ARCH_SYSTEM_REGISTER reg, UINT64 value) {
  if (reg < ArchRegisterCount) mSystemRegisters[reg] = value;
}

void ArchHostSetCcsidr(UINT32 csselr, UINT64 value) {
  if (csselr < CcsidrSelections) mCcsidr[csselr] = value;
}

void ArchHostSetCacheObserver(ARCH_HOST_CACHE_OPERATION observer, VOID* context) {
  gHooks.CacheObserver = observer;
  gHooks.CacheContext = context;
}

UINTN ArchHostInstructionCacheInvalidations() { return mInstructionCacheInvalidations; }

UINT64 ArchHostPayloadBytesCopied() { return mPayloadBytesCopied; }

void ArchHostResetPayloadBytesCopied() { mPayloadBytesCopied = 0; }

// Stamps the current exception level over whatever the caller put there. A full log keeps its
// earliest events and only counts the new one.
void ArchHostRecordEvent(const ARCH_HOST_EVENT& event) {
  if (mEventCount == ArchHostEventCapacity) {
    ++mEventsLost;
    return;
  }
  mEvents[mEventCount] = event;
  mEvents[mEventCount].ExceptionLevel = CurrentLevel();
  ++mEventCount;
}

// The array belongs to this code and only the first count entries are valid; clearing and
// recording again overwrites them in place.
const ARCH_HOST_EVENT* ArchHostEvents(UINTN* count) {
  *count = mEventCount;
  return mEvents;
}

UINTN ArchHostEventsLost() { return mEventsLost; }

// Registers, hooks and the other counters keep their values, so a test can log a second run on the
// same machine.
void ArchHostClearEvents() {
  mEventCount = 0;
  mEventsLost = 0;
}

void ArchHostSetKernelEntryHook(ARCH_HOST_KERNEL_ENTRY hook, VOID* context) {
  gHooks.KernelEntry = hook;
  gHooks.KernelEntryContext = context;
}
