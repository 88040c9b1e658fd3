// The processor: the assertion dead loop and breakpoint, barriers, the system registers the images read,
// set/way cache operations, the instrumented payload copy and the jump to a kernel.
//
// Everything here is an AArch64 instruction or two on the target; Arch/Host/HostArch.h says what each does
// on the host.
#pragma once

#include "Uefi/Types.h"

// Spins on a local that holds 0 and that the program never changes; returns only when a debugger clears the
// way. On the host it ends the process (or calls the test's hook and returns).
void CpuDeadLoop();
// A processor breakpoint (brk on AArch64).
void CpuBreakpoint();

void ArchDataSynchronizationBarrier();
void ArchInstructionSynchronizationBarrier();

// System registers read by the images.
enum ARCH_SYSTEM_REGISTER : UINT32 {
  ArchRegisterCurrentEl,  // CurrentEL (EL in bits 3:2)
  ArchRegisterClidr,      // CLIDR_EL1
  ArchRegisterCtr,        // CTR_EL0
  ArchRegisterMpidr,      // MPIDR_EL1
  ArchRegisterSctlrEl1,   // SCTLR_EL1
  ArchRegisterSctlrEl2,   // SCTLR_EL2
  ArchRegisterSctlrEl3,   // SCTLR_EL3
  ArchRegisterDaif,       // DAIF (the D, A, I and F masks in bits 9:6)
  ArchRegisterCntfrq,     // CNTFRQ_EL0
  ArchRegisterIdAa64pfr0,  // ID_AA64PFR0_EL1 (bits 27:24: the interrupt controller's system-register interface)
  ArchRegisterCount
};
UINT64 ArchReadSystemRegister(ARCH_SYSTEM_REGISTER reg);
// CCSIDR_EL1 of the cache that CSSELR_EL1 = csselr selects (level - 1 in bits 3:1, bit 0 for the
// instruction cache).
UINT64 ArchReadCcsidr(UINT32 csselr);

enum ARCH_CACHE_OPERATION : UINT32 {
  ArchCacheCleanBySetWay,            // DC CSW
  ArchCacheInvalidateBySetWay,       // DC ISW
  ArchCacheCleanInvalidateBySetWay,  // DC CISW
};
void ArchDataCacheSetWay(ARCH_CACHE_OPERATION operation, UINT64 operand);
// IC IALLU with the barriers around it.
void ArchInstructionCacheInvalidateAll();

// The copy of datagram payload bytes; the host counts the bytes (Arch/Host/HostArch.h), so tests can tell
// a zero-copy path from one that copies.
VOID* ArchPayloadCopy(VOID* destination, const VOID* source, UINTN length);

// Jumps to entry with x0-x3 = the arguments (caches and MMU are the caller's business). Does not return on
// AArch64; on the host it calls the test's hook and returns.
void ArchJumpToKernel(UINTN entry, UINT64 x0, UINT64 x1, UINT64 x2, UINT64 x3);

// Enters a kernel under the AArch64 boot protocol, at the current exception level (EL1, EL2 or EL3 by
// CurrentEL): masks PSTATE.DAIF; clears SCTLR_ELn.C (data cache off); cleans and invalidates the data cache
// by set/way (DC CISW) at every data or unified level below the level of coherency; clears SCTLR_ELn.I and
// SCTLR_ELn.M (instruction cache and MMU off); invalidates the instruction cache (IC IALLU) and the TLBs
// of the level; then branches to entry with x0 = deviceTree and x1 = x2 = x3 = 0.
//
// It is one assembly routine that touches no memory from the moment the data cache goes off: a store
// then would reach memory beside a dirty line that the clean writes back over it, and with the MMU off
// every data access is Device memory, where an unaligned access faults. Memory is mapped 1:1, so turning
// the MMU off under the running code is safe. Does not return on AArch64; on the host it records each step
// (Arch/Host/HostArch.h), calls the kernel-entry hook and returns.
extern "C" void ArchDisableCachesAndMmuAndEnter(UINTN entry, UINT64 deviceTree);
