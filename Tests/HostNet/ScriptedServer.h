// What the scripted servers of the host network's tests share: a station of their own on a host segment that
// sees every frame on it, and answers that go out later on the platform's clock (alarms cancelled when the
// server goes).
#pragma once

#include <functional>
#include <vector>

#include "Platform/Host/Net/Network.h"
#include "Platform/Host/Platform.h"

namespace hostnet_test {

class ScriptedServer {
 public:
  ScriptedServer(host::Platform& platform, host::Segment& segment, host::MAC_ADDRESS mac, UINT32 address)
      : platform_(platform), segment_(segment), mac_(mac), address_(address) {
    tap_ = segment_.AddTap([this](const host::FRAME& frame) { OnFrame(frame); });
  }
  virtual ~ScriptedServer() {
    segment_.RemoveTap(tap_);
    for (UINT64 alarm : alarms_) platform_.Events().CancelAlarm(alarm);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

 protected:

  // Every frame on the segment, the server's own included.
  virtual void OnFrame(const host::FRAME& frame) = 0;
  // Runs action delay clock ticks from now.
  void Later(std::function<void()> action, UINT64 delay = 1) {
    alarms_.push_back(platform_.Events().ScheduleAlarm(platform_.Events().Now() + delay, std::move(action)));
  }

  host::Platform& platform_;
  host::Segment& segment_;
  host::MAC_ADDRESS mac_;
  UINT32 address_;

 private:
  UINT64 tap_ = 0;
  std::vector<UINT64> alarms_;
};

}  // namespace hostnet_test
