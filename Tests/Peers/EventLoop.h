// Velinet against real peers: the fixture that starts the host platform on the monotonic clock (Linux does
// not wait for a virtual one) and runs its event loop while a peer does its part: timers, the port's input
// and the deferred calls they queue go on until the condition holds or the time is up.
#pragma once

#include <chrono>
#include <functional>

#include "Tests/Velinet/VelinetFixture.h"

namespace peers {

class RealTimeVelinetTest : public velinet_test::VelinetImageTest {
 protected:
  host::PLATFORM_OPTIONS Options() const override {
    host::PLATFORM_OPTIONS options;
    options.RealTime = true;
    return options;
  }

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      BootServices()->Stall(1000);
    }
    return true;
  }
};

}  // namespace peers
