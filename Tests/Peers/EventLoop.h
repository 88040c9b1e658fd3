// The host platform's event loop, run while a Linux peer does its part: timers, the port's input and the
// deferred calls they queue go on until the condition holds or the time is up.
#pragma once

#include <chrono>
#include <functional>

#include "Uefi/SystemTable.h"

namespace peers {

inline bool RunUntil(EFI_BOOT_SERVICES* bootServices, const std::function<bool()>& done,
                     std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    bootServices->Stall(1000);
  }
  return true;
}

}  // namespace peers
