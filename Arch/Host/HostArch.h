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
// system registers zero, payload count zero, the hand-off log empty.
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

// The hand-off log: what the processor was made to do, in order, so a test checks a kernel start whole.
// MMIO writes outside the UARTs (the interrupt controller, the platform's release mailboxes) are logged
// with their width; system-register writes with the exception level they were made at. The log keeps the
// first ArchHostEventCapacity events and then counts the rest as lost.
enum ARCH_HOST_EVENT_KIND : UINT32 {
  ArchEventMmioWrite,                 // Target = address, Value = value, Arguments[0] = width in bytes
  ArchEventInterruptMask,             // Value = the DAIF bits set
  ArchEventSystemRegisterWrite,       // Target = ARCH_SYSTEM_REGISTER, Value = value
  ArchEventDataCacheSetWay,           // Target = ARCH_CACHE_OPERATION, Value = operand
  ArchEventInstructionCacheInvalidate,
  ArchEventTlbInvalidate,             // of ExceptionLevel
  ArchEventKernelEntry,               // Target = entry, Arguments = x0-x3
};

struct ARCH_HOST_EVENT {
  ARCH_HOST_EVENT_KIND Kind;
  UINT32 ExceptionLevel;  // CurrentEL's level when the event happened
  UINT64 Target;
  UINT64 Value;
  UINT64 Arguments[4];
};

inline constexpr UINTN ArchHostEventCapacity = 16384;

const ARCH_HOST_EVENT* ArchHostEvents(UINTN* count);
UINTN ArchHostEventsLost();
void ArchHostClearEvents();
// Adds an event (Arch/Host's own pieces use it).
void ArchHostRecordEvent(const ARCH_HOST_EVENT& event);
