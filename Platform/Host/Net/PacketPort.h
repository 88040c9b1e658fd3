// A port that attaches a segment to a real Linux interface through an AF_PACKET raw socket: frames of the
// segment go out on the interface, frames the interface receives come onto the segment. The socket ignores
// the kernel's own outgoing frames and gets VLAN tags back from the auxiliary data (the kernel strips them
// before a packet socket sees the frame); it takes every frame on the wire, so the simulated NICs filter by
// address as hardware does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/Host/Net/Segment.h"

namespace host {

class PacketPort : public SegmentStation {
 public:
  // Frames read from the socket per PumpInput at most.
  static constexpr size_t MaximumBatch = 64;

  // Opens the socket on the interface, inside the named network namespace when netns is not empty (the
  // socket stays in that namespace; the process does not), and attaches the port to the segment. nullptr
  // with the reason in *error when it cannot.
  static std::unique_ptr<PacketPort> Open(Segment& segment, const std::string& interface,
                                          const std::string& netns = "", std::string* error = nullptr);
  ~PacketPort() override;
  PacketPort(const PacketPort&) = delete;
  PacketPort& operator=(const PacketPort&) = delete;

  void FrameArrived(const FRAME& frame) override;  // to Linux
  bool PumpInput() override;                      // from Linux
  int InputDescriptor() const override { return socket_; }

  // The interface's carrier (IFF_RUNNING), copied to setter now and at every change seen while input is
  // pumped: a NIC follows it as its MediaPresent, so taking the Linux link down and up is a media loss and
  // return for the firmware.
  void FollowCarrier(std::function<void(bool present)> setter);
  // The carrier as the kernel reports it now (true when it cannot be read).
  bool CarrierPresent() const;

  int Descriptor() const { return socket_; }
  UINT64 FramesIn() const { return framesIn_; }
  UINT64 FramesOut() const { return framesOut_; }
  UINT64 FramesDropped() const { return dropped_; }  // malformed, oversized or refused by the kernel

 private:
  PacketPort(Segment& segment, int socket, std::string interface)
      : segment_(segment), socket_(socket), interface_(std::move(interface)) {}
  void CheckCarrier();

  Segment& segment_;
  int socket_;
  std::string interface_;
  std::function<void(bool)> carrierSetter_;
  bool carrier_ = true;
  UINT64 framesIn_ = 0;
  UINT64 framesOut_ = 0;
  UINT64 dropped_ = 0;
};

}  // namespace host
