// The host's processor: the dead loop ends the process (or returns through a test's hook), system
// registers are settable, cache operations and kernel jumps go to hooks, payload copies are counted.
#include "Arch/Cpu.h"

#include "Arch/Host/Machine.h"

namespace {

using arch_host::gHooks;

constexpr UINTN CcsidrSelections = 16;

constinit UINT64 mSystemRegisters[ArchRegisterCount] = {};
constinit UINT64 mCcsidr[CcsidrSelections] = {};
constinit UINTN mBreakpoints = 0;
constinit UINTN mInstructionCacheInvalidations = 0;
constinit UINT64 mPayloadBytesCopied = 0;

}  // namespace

namespace arch_host {

void ResetCpu() {
  for (UINT64& value : mSystemRegisters) value = 0;
  for (UINT64& value : mCcsidr) value = 0;
  mBreakpoints = 0;
  mInstructionCacheInvalidations = 0;
  mPayloadBytesCopied = 0;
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
  if (gHooks.CacheObserver != nullptr) gHooks.CacheObserver(gHooks.CacheContext, operation, operand);
}

void ArchInstructionCacheInvalidateAll() { ++mInstructionCacheInvalidations; }

VOID* ArchPayloadCopy(VOID* destination, const VOID* source, UINTN length) {
  mPayloadBytesCopied += length;
  return __builtin_memmove(destination, source, length);
}

void ArchJumpToKernel(UINTN entry, UINT64 x0, UINT64 x1, UINT64 x2, UINT64 x3) {
  if (gHooks.KernelEntry != nullptr) gHooks.KernelEntry(gHooks.KernelEntryContext, entry, x0, x1, x2, x3);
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

void ArchHostSetKernelEntryHook(ARCH_HOST_KERNEL_ENTRY hook, VOID* context) {
  gHooks.KernelEntry = hook;
  gHooks.KernelEntryContext = context;
}
