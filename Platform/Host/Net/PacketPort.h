// A port that attaches a segment to a real Linux interface through an AF_PACKET raw socket: frames of the
// segment go out on the interface, frames the interface receives come onto the segment. The socket ignores
// the kernel's own outgoing frames and gets VLAN tags back from the auxiliary data (the kernel strips them
// before a packet socket sees the frame); it takes every frame on the wire, so the simulated NICs filter by
// address as hardware does. A frame of the local stack whose transport checksum the kernel left to the
// hardware (checksum offload) is completed before it goes onto the segment, as a NIC would have.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Host/Net/Segment.h"

namespace host {

// Where a checksum left undone lies in a frame: the offset its sum starts at, and the field's offset from
// there (6 for UDP, 16 for TCP).
struct PARTIAL_CHECKSUM {
  size_t Start;
  size_t Offset;
};

// The place of the UDP or TCP checksum of an unfragmented IPv4 datagram in the frame (untagged or with one
// VLAN tag); nothing for any other frame.
std::optional<PARTIAL_CHECKSUM> PartialChecksumOf(const UINT8* frame, size_t length);
// Completes the checksum at place, whose field holds the pseudo-header's sum (what a sender's kernel leaves
// for the hardware): the sum runs from place.Start to the end of the IP datagram. False, the frame
// untouched, when the place does not lie within it.
bool CompletePartialChecksum(UINT8* frame, size_t length, PARTIAL_CHECKSUM place);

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
  // The carrier as the kernel reports it now (true when it cannot be read; false once the interface is gone).
  bool CarrierPresent() const;

  // The interface as the kernel reports it: its carrier up or down, or the interface gone (deleted, or its
  // namespace with it).
  enum class LINK { Up, Down, Gone };
  LINK LinkState() const;
  // observer gets each change of the state seen while input is pumped (not the state now).
  void WatchLink(std::function<void(LINK state)> observer) { linkObserver_ = std::move(observer); }

  int Descriptor() const { return socket_; }
  UINT64 FramesIn() const { return framesIn_; }
  UINT64 FramesOut() const { return framesOut_; }
  UINT64 FramesDropped() const { return dropped_; }  // malformed, oversized or refused by the kernel
  UINT64 ChecksumsCompleted() const { return checksumsCompleted_; }
  // Whether the kernel gives each frame's virtio-net header (else only the auxiliary data's status).
  bool VirtioHeader() const { return virtioHeader_; }

 private:
  PacketPort(Segment& segment, int socket, std::string interface)
      : segment_(segment), socket_(socket), interface_(std::move(interface)) {}
  void CheckCarrier();

  Segment& segment_;
  int socket_;
  std::string interface_;
  std::function<void(bool)> carrierSetter_;
  std::function<void(LINK)> linkObserver_;
  LINK link_ = LINK::Up;
  bool carrier_ = true;
  bool virtioHeader_ = false;
  UINT64 checksumsCompleted_ = 0;
  UINT64 framesIn_ = 0;
  UINT64 framesOut_ = 0;
  UINT64 dropped_ = 0;
};

}  // namespace host
