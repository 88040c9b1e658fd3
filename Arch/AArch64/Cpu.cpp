// The AArch64 processor: dead loop, breakpoint, barriers, system registers and set/way cache operations.
#include "Arch/Cpu.h"

// Gives C++ callers the AArch64 instructions the language cannot express, one small function per
// instruction or fixed sequence, with no state kept between calls. The barriers and cache
// operations name memory as clobbered, so the compiler does not carry memory values in registers
// across them. Set/way operations issue no barrier of their own, while the instruction cache
// invalidation brings its barriers with it.
void CpuDeadLoop() {
  // A debugger releases the loop by writing a non-zero value into index.
  volatile UINTN index = 0;
  while (index == 0) {
  }
}

void CpuBreakpoint() { __asm__ volatile("brk #0xf000"); }

void ArchDataSynchronizationBarrier() { __asm__ volatile("dsb sy" ::: "memory"); }

void ArchInstructionSynchronizationBarrier() { __asm__ volatile("isb" ::: "memory"); }

// MRS encodes its register in the instruction, so a run-time choice needs one case per register;
// ArchRegisterCount or an unknown value reads as 0.
UINT64 ArchReadSystemRegister(ARCH_SYSTEM_REGISTER reg) {
  UINT64 value = 0;
  switch (reg) {
    case ArchRegisterCurrentEl:
      __asm__ volatile("mrs %0, CurrentEL" : "=r"(value));
      break;
    case ArchRegisterClidr:
      __asm__ volatile("mrs %0, clidr_el1" : "=r"(value));
      break;
    case ArchRegisterCtr:
      __asm__ volatile("mrs %0, ctr_el0" : "=r"(value));
      break;
    case ArchRegisterMpidr:
      __asm__ volatile("mrs %0, mpidr_el1" : "=r"(value));
      break;
    case ArchRegisterSctlrEl1:
      __asm__ volatile("mrs %0, sctlr_el1" : "=r"(value));
      break;
    case ArchRegisterSctlrEl2:
      // Readable at EL2 only; callers check CurrentEL first.
      __asm__ volatile("mrs %0, sctlr_el2" : "=r"(value));
      break;
    case ArchRegisterSctlrEl3:
      // Readable at EL3 only.
      __asm__ volatile("mrs %0, sctlr_el3" : "=r"(value));
      break;
    case ArchRegisterDaif:
      __asm__ volatile("mrs %0, daif" : "=r"(value));
      break;
    case ArchRegisterCntfrq:
      __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(value));
      break;
    case ArchRegisterIdAa64pfr0:
      __asm__ volatile("mrs %0, id_aa64pfr0_el1" : "=r"(value));
      break;
    case ArchRegisterCount:
      break;
  }
  return value;
}

// One asm statement keeps the compiler from placing anything between the selection and the read. A
// csselr of 2, for example, selects the level 2 data or unified cache.
UINT64 ArchReadCcsidr(UINT32 csselr) {
  UINT64 value;
  UINT64 select = csselr;
  // The selection must take effect before CCSIDR_EL1 is read.
  __asm__ volatile("msr csselr_el1, %1\n\tisb\n\tmrs %0, ccsidr_el1" : "=r"(value) : "r"(select) : "memory");
  return value;
}

void ArchDataCacheSetWay(ARCH_CACHE_OPERATION operation, UINT64 operand) {
  switch (operation) {
    case ArchCacheCleanBySetWay:
      __asm__ volatile("dc csw, %0" ::"r"(operand) : "memory");
      break;
    case ArchCacheInvalidateBySetWay:
      __asm__ volatile("dc isw, %0" ::"r"(operand) : "memory");
      break;
    case ArchCacheCleanInvalidateBySetWay:
      __asm__ volatile("dc cisw, %0" ::"r"(operand) : "memory");
      break;
  }
}

// The first DSB completes earlier stores so that refetches see them, the second waits for the
// invalidation, and the ISB discards instructions already fetched.
void ArchInstructionCacheInvalidateAll() { __asm__ volatile("dsb sy\n\tic iallu\n\tdsb sy\n\tisb" ::: "memory"); }

VOID* ArchPayloadCopy(VOID* destination, const VOID* source, UINTN length) {
  return __builtin_memmove(destination, source, length);
}

void ArchJumpToKernel(UINTN entry, UINT64 x0, UINT64 x1, UINT64 x2, UINT64 x3) {
  using KERNEL_ENTRY = void (*)(UINT64, UINT64, UINT64, UINT64);
  reinterpret_cast<KERNEL_ENTRY>(entry)(x0, x1, x2, x3);
  // Catches a kernel that returns.
  CpuDeadLoop();
}
