// An Ethernet segment: a shared medium (a hub) joining the host platform's simulated NICs and ports to real
// Linux interfaces. Every frame put on it reaches every other station, in the order sent; each station's
// NIC filters by address, as hardware does. Frames can be captured to a pcap file and watched by taps.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Host/Net/Ethernet.h"
#include "Platform/Host/Net/Pcap.h"

namespace host {

class Platform;

// Anything attached to a segment.
class SegmentStation {
 public:
  virtual ~SegmentStation() = default;
  // A frame another station sent; called in the order the segment carries them.
  virtual void FrameArrived(const FRAME& frame) = 0;
  // Reads frames waiting outside the simulation (a port's socket) onto the segment; true when any arrived.
  virtual bool PumpInput() { return false; }
  // The descriptor that has input when PumpInput would find some (a port's socket), or -1: the platform
  // sleeps on it while idle.
  virtual int InputDescriptor() const { return -1; }
};

class Segment {
 public:
  explicit Segment(Platform& platform);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  void Attach(SegmentStation* station);
  void Detach(SegmentStation* station);

  // Carries a frame from a station (nullptr: from outside every station, as a test injecting a frame) to
  // every other station. A frame sent while another is being carried follows it.
  void Transmit(SegmentStation* from, const UINT8* frame, size_t length);
  void Transmit(SegmentStation* from, const FRAME& frame);
  void Inject(const FRAME& frame) { Transmit(nullptr, frame); }

  // Reads every station's outside input (ports); true when a frame arrived. The platform's idle loop and
  // every NIC poll call it, so real-time runs take frames from Linux as they come.
  bool Pump();

  // Writes every frame carried from now on to a pcap file, stamped with the virtual clock (from the epoch)
  // or, in real-time mode, with the time of day.
  bool StartCapture(const std::string& path, std::string* error = nullptr);
  void StopCapture();

  // Taps see every frame carried (after the capture, before the stations); a tap must not send.
  UINT64 AddTap(std::function<void(const FRAME&)> tap);
  void RemoveTap(UINT64 id);

  UINT64 FramesCarried() const { return carried_; }
  Platform& Owner() const { return platform_; }

 private:
  struct PENDING {
    SegmentStation* From;
    FRAME Frame;
  };
  struct TAP {
    UINT64 Id;
    std::function<void(const FRAME&)> Watch;
    bool Removed = false;  // removed while the taps were being walked: erased once the walk ends
  };
  void Carry(SegmentStation* from, const FRAME& frame);
  void CarryQueued();
  UINT64 CaptureTime() const;
  bool Attached(const SegmentStation* station) const;
  // The stations as they are now, into snapshot, unless it already holds them (taken at generation).
  void TakeSnapshot(std::vector<SegmentStation*>* snapshot, UINT64* generation) const;

  Platform& platform_;
  std::vector<SegmentStation*> stations_;
  UINT64 stationsGeneration_ = 1;  // moves with every Attach and Detach
  // The stations Carry and Pump walk (neither runs inside itself; Pump's stations may carry frames), taken
  // again only when the stations changed since; a walk during which they change checks each station again.
  std::vector<SegmentStation*> carrySnapshot_;
  UINT64 carryGeneration_ = 0;
  std::vector<SegmentStation*> pumpSnapshot_;
  UINT64 pumpGeneration_ = 0;
  std::deque<PENDING> queue_;
  bool carrying_ = false;
  bool pumping_ = false;
  UINT64 carried_ = 0;
  PcapWriter capture_;
  // A tap removed while Carry walks them (itself, or another) stays until the walk is over.
  std::vector<std::unique_ptr<TAP>> taps_;  // in the order they were added (records that stay where they are)
  bool walkingTaps_ = false;
  bool tapsRemoved_ = false;
  UINT64 nextTap_ = 1;
  UINT64 idleHandler_ = 0;
};

}  // namespace host
