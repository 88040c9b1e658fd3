// The host half of Arch, as tests see it: the simulated register files, the PL011 model, the hooks that let
// a test watch register writes, cache operations, payload copies and kernel jumps, and the dead loop.
//
// The host machine has PL011 UARTs at 0x09000000 and 0xF7113000 (the debug ports of both platform
// profiles); more can be attached. A PL011 model records nothing itself: it stores register values, sends
// UARTDR bytes to standard error (unless echo is off) and reports each write to the observer. MMIO outside
// the UARTs goes to a generic register file (reads return the last value written, else 0).
#pragma once

#include "Arch/Cpu.h"
#include "Uefi/Types.h"

// What ends the process when a failed assertion reaches the dead loop (the report is already on stderr).
inline constexpr int ArchHostDeadLoopExitCode = 86;

typedef void (*ARCH_HOST_MMIO_WRITE)(VOID* context, UINTN address, UINT32 value, UINTN width);
typedef void (*ARCH_HOST_DEAD_LOOP)(VOID* context);
typedef void (*ARCH_HOST_CACHE_OPERATION)(VOID* context, ARCH_CACHE_OPERATION operation, UINT64 operand);
typedef void (*ARCH_HOST_KERNEL_ENTRY)(VOID* context, UINTN entry, UINT64 x0, UINT64 x1, UINT64 x2, UINT64 x3);

// Puts the machine back in its initial state: default UARTs with empty registers, echo on, no hooks,
// system registers zero, payload count zero.
void ArchHostReset();

// Every MMIO write (width 1 or 4 bytes), after the model applied it. nullptr removes the observer.
void ArchHostSetMmioObserver(ARCH_HOST_MMIO_WRITE observer, VOID* context);
// Adds a PL011 model at base (page aligned); false when the table of models is full.
bool ArchHostPl011Attach(UINTN base);
// UARTPeriphID2 of the models (default 0x34: revision 3, 32-deep FIFOs).
void ArchHostPl011SetPeriphId2(UINT32 value);
// UARTFR reads show TXFF set this many times before room appears (default 0), per UART.
void ArchHostPl011SetBusyReads(UINTN reads);
// Echo of transmitted bytes to standard error (default on).
void ArchHostPl011SetEcho(bool echo);

// A hook makes the dead loop return after calling it (as a debugger releasing it would); nullptr restores
// the default, which ends the process with ArchHostDeadLoopExitCode.
void ArchHostSetDeadLoopHook(ARCH_HOST_DEAD_LOOP hook, VOID* context);
// Breakpoints count on the host; nothing else happens.
UINTN ArchHostBreakpointCount();

void ArchHostSetSystemRegister(ARCH_SYSTEM_REGISTER reg, UINT64 value);
void ArchHostSetCcsidr(UINT32 csselr, UINT64 value);
void ArchHostSetCacheObserver(ARCH_HOST_CACHE_OPERATION observer, VOID* context);
// Instruction-cache invalidations so far.
UINTN ArchHostInstructionCacheInvalidations();

// Bytes copied by ArchPayloadCopy since the last reset.
UINT64 ArchHostPayloadBytesCopied();
void ArchHostResetPayloadBytesCopied();

void ArchHostSetKernelEntryHook(ARCH_HOST_KERNEL_ENTRY hook, VOID* context);
