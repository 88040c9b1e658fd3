// Test helpers: what the debug UART received (through the host machine's MMIO observer) and the failed
// assertions that reached the dead loop (through its hook, which lets the code carry on).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Arch/Host/HostArch.h"
#include "Support/Pl011.h"
#include "Support/Settings.h"

namespace support_test {

class SerialCapture {
 public:
  explicit SerialCapture(UINTN base = UartRegisterBase, bool echo = false) : base_(base) {
    ArchHostPl011SetEcho(echo);
    ArchHostSetMmioObserver(&Observe, this);
  }
  ~SerialCapture() {
    ArchHostSetMmioObserver(nullptr, nullptr);
    ArchHostPl011SetEcho(true);
  }
  SerialCapture(const SerialCapture&) = delete;
  SerialCapture& operator=(const SerialCapture&) = delete;

  // The bytes sent through UARTDR, in order.
  const std::string& Text() const { return text_; }
  std::string TakeText() { return std::exchange(text_, {}); }
  // Every register write of the UART: (offset, value).
  const std::vector<std::pair<UINTN, UINT32>>& Writes() const { return writes_; }

 private:
  static void Observe(VOID* context, UINTN address, UINT32 value, UINTN width) {
    auto* self = static_cast<SerialCapture*>(context);
    if (address < self->base_ || address - self->base_ >= 0x1000) return;
    UINTN offset = address - self->base_;
    self->writes_.emplace_back(offset, value);
    if (offset == PL011_UARTDR) self->text_.push_back(static_cast<char>(value & 0xFF));
    (void)width;
  }

  UINTN base_;
  std::string text_;
  std::vector<std::pair<UINTN, UINT32>> writes_;
};

// While alive, a failed assertion returns from the dead loop and is counted instead of ending the process.
class AssertionCatcher {
 public:
  AssertionCatcher() { ArchHostSetDeadLoopHook(&Caught, this); }
  ~AssertionCatcher() { ArchHostSetDeadLoopHook(nullptr, nullptr); }
  AssertionCatcher(const AssertionCatcher&) = delete;
  AssertionCatcher& operator=(const AssertionCatcher&) = delete;

  UINTN Count() const { return count_; }

 private:
  static void Caught(VOID* context) { ++static_cast<AssertionCatcher*>(context)->count_; }
  UINTN count_ = 0;
};

}  // namespace support_test
