// The Ethernet segment: carries frames between stations in order, captures and taps them.
#include "Platform/Host/Net/Segment.h"

#include <time.h>

#include <algorithm>

#include "Platform/Host/Platform.h"

namespace host {

Segment::Segment(Platform& platform) : platform_(platform) {
  // Frames from outside (ports) are read whenever the platform has nothing else to do.
  idleHandler_ = platform_.Events().AddIdleHandler([this] { return Pump(); });
}

Segment::~Segment() {
  platform_.Events().RemoveIdleHandler(idleHandler_);
  StopCapture();
}

bool Segment::Attached(const SegmentStation* station) const {
  return std::find(stations_.begin(), stations_.end(), station) != stations_.end();
}

void Segment::TakeSnapshot(std::vector<SegmentStation*>* snapshot, UINT64* generation) const {
  if (*generation == stationsGeneration_) return;
  snapshot->assign(stations_.begin(), stations_.end());
  *generation = stationsGeneration_;
}

void Segment::Attach(SegmentStation* station) {
  if (Attached(station)) return;
  stations_.push_back(station);
  ++stationsGeneration_;
  if (int descriptor = station->InputDescriptor(); descriptor >= 0) platform_.Events().AddWaitDescriptor(descriptor);
}

void Segment::Detach(SegmentStation* station) {
  if (!Attached(station)) return;
  ++stationsGeneration_;
  if (int descriptor = station->InputDescriptor(); descriptor >= 0) {
    platform_.Events().RemoveWaitDescriptor(descriptor);
  }
  stations_.erase(std::remove(stations_.begin(), stations_.end(), station), stations_.end());
  for (PENDING& pending : queue_) {
    if (pending.From == station) pending.From = nullptr;
  }
}

void Segment::Transmit(SegmentStation* from, const UINT8* frame, size_t length) {
  if (frame == nullptr || length == 0) return;
  if (carrying_) {
    queue_.push_back(PENDING{from, FRAME(frame, frame + length)});
    return;
  }
  Transmit(from, FRAME(frame, frame + length));
}

// An idle segment carries the sender's frame as it is; only a frame sent while another is being carried is
// copied, to wait its turn.
void Segment::Transmit(SegmentStation* from, const FRAME& frame) {
  if (frame.empty()) return;
  if (carrying_) {
    queue_.push_back(PENDING{from, frame});
    return;
  }
  carrying_ = true;
  Carry(from, frame);
  CarryQueued();
  carrying_ = false;
}

void Segment::CarryQueued() {
  while (!queue_.empty()) {
    PENDING pending = std::move(queue_.front());
    queue_.pop_front();
    Carry(pending.From, pending.Frame);
  }
}

void Segment::Carry(SegmentStation* from, const FRAME& frame) {
  ++carried_;
  if (capture_.IsOpen()) capture_.Write(CaptureTime(), frame.data(), frame.size());
  if (!taps_.empty()) {
    walkingTaps_ = true;
    // By index: a tap added meanwhile joins this walk at the end, as it joins the list.
    for (size_t i = 0; i < taps_.size(); ++i) {
      TAP& tap = *taps_[i];
      if (!tap.Removed) tap.Watch(frame);
    }
    walkingTaps_ = false;
    if (tapsRemoved_) {
      tapsRemoved_ = false;
      std::erase_if(taps_, [](const auto& tap) { return tap->Removed; });
    }
  }
  // A station may detach while a frame is carried (a port closing): once the stations changed during the
  // walk, each is checked before it is handed the frame.
  TakeSnapshot(&carrySnapshot_, &carryGeneration_);
  const UINT64 walk = stationsGeneration_;
  for (SegmentStation* station : carrySnapshot_) {
    if (station == from) continue;
    if (stationsGeneration_ != walk && !Attached(station)) continue;
    station->FrameArrived(frame);
  }
}

// Real-time runs stamp frames with the time of day, so a capture lines up with one Linux took beside it;
// the virtual clock stamps them from 0 (the epoch), in the test's own time.
UINT64 Segment::CaptureTime() const {
  if (!platform_.Events().RealTime()) return platform_.Events().Now();
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<UINT64>(now.tv_sec) * 10000000ULL + static_cast<UINT64>(now.tv_nsec) / 100;
}

bool Segment::Pump() {
  if (pumping_) return false;
  pumping_ = true;
  bool arrived = false;
  TakeSnapshot(&pumpSnapshot_, &pumpGeneration_);
  const UINT64 walk = stationsGeneration_;
  for (SegmentStation* station : pumpSnapshot_) {
    if (stationsGeneration_ != walk && !Attached(station)) continue;
    if (station->PumpInput()) arrived = true;
  }
  pumping_ = false;
  return arrived;
}

bool Segment::StartCapture(const std::string& path, std::string* error) { return capture_.Open(path, error); }

void Segment::StopCapture() { capture_.Close(); }

UINT64 Segment::AddTap(std::function<void(const FRAME&)> tap) {
  UINT64 id = nextTap_++;
  taps_.push_back(std::make_unique<TAP>(TAP{id, std::move(tap)}));
  return id;
}

void Segment::RemoveTap(UINT64 id) {
  auto found = std::find_if(taps_.begin(), taps_.end(), [id](const auto& tap) { return tap->Id == id; });
  if (found == taps_.end() || (*found)->Removed) return;
  if (!walkingTaps_) {
    taps_.erase(found);
    return;
  }
  (*found)->Removed = true;
  tapsRemoved_ = true;
}

}  // namespace host
