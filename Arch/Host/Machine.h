// The host machine's state shared by the host halves of Arch (internal to Arch/Host).
#pragma once

#include "Arch/Host/HostArch.h"

// The few C library routines the host machine needs; image code has no C headers, so they are declared
// here with the types of the host's C library.
extern "C" long write(int fileDescriptor, const void* buffer, unsigned long count);
extern "C" [[noreturn]] void _exit(int status);

namespace arch_host {

struct HOOK_STATE {
  ARCH_HOST_MMIO_WRITE MmioObserver;
  VOID* MmioContext;
  ARCH_HOST_DEAD_LOOP DeadLoop;
  VOID* DeadLoopContext;
  ARCH_HOST_CACHE_OPERATION CacheObserver;
  VOID* CacheContext;
  ARCH_HOST_KERNEL_ENTRY KernelEntry;
  VOID* KernelEntryContext;
};

extern HOOK_STATE gHooks;

void ResetMmio();
void ResetCpu();

}  // namespace arch_host
