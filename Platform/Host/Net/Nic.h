// A simulated Ethernet NIC on a segment: its receive ring with the hardware address filter, its transmit
// path, its media state, and the simple-network protocol over them. The managed-network services of the
// NIC's controllers (the untagged one and any VLANs) share it, as they share one NIC in real firmware.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Platform/Host/Net/Segment.h"
#include "Uefi/SimpleNetwork.h"

namespace host {

class SimulatedNic : public SegmentStation {
 public:
  static constexpr size_t DefaultRingSize = 256;

  SimulatedNic(Platform& platform, Segment& segment, const MAC_ADDRESS& mac, UINT32 maxPacketSize = ETHERNET_MTU,
               size_t ringSize = DefaultRingSize);
  ~SimulatedNic() override;
  SimulatedNic(const SimulatedNic&) = delete;
  SimulatedNic& operator=(const SimulatedNic&) = delete;

  // The wire.
  void FrameArrived(const FRAME& frame) override;
  Segment& Wire() const { return segment_; }

  // The driver's side, for the managed-network services of this NIC. Send puts a whole frame on the wire:
  // EFI_NO_MEDIA with the cable out, EFI_NOT_STARTED unless the interface is initialized.
  EFI_STATUS Send(const FRAME& frame);
  // The managed-network service of each VLAN (0: untagged) takes its frames, tag removed, from DeliverRing,
  // which delivers in order the frames waiting when it starts (the port's input read first); true when any
  // frame was delivered.
  // The receiver may take the frame's bytes (swap them for a buffer of its own): the NIC keeps whatever
  // buffer it is left with for the frames that arrive next.
  using RECEIVER = std::function<void(FRAME& frame, const FRAME_HEADER& header)>;
  void SetReceiver(UINT16 vlanId, RECEIVER receiver);
  void RemoveReceiver(UINT16 vlanId);
  bool DeliverRing();
  // Each user of the NIC says what it wants received; the hardware filter is their union.
  void SetFilterContribution(const void* owner, UINT32 filters, const std::vector<MAC_ADDRESS>& groups);
  void RemoveFilterContribution(const void* owner);

  // The test's side.
  const MAC_ADDRESS& Mac() const { return mac_; }
  void SetMediaPresent(bool present);
  bool MediaPresent() const { return mode_.MediaPresent != 0; }
  const EFI_SIMPLE_NETWORK_MODE& Mode() const { return mode_; }
  EFI_SIMPLE_NETWORK_PROTOCOL* Protocol() { return &protocol_; }
  size_t RingFrames() const { return ringCount_; }
  UINT64 FramesFiltered() const { return filtered_; }  // refused by the address filter
  UINT64 FramesOverrun() const { return overrun_; }    // lost to a full ring
  UINT64 FramesSent() const { return sent_; }

 private:
  friend struct SnpThunks;
  bool Accepts(const MAC_ADDRESS& destination) const {
    // The usual case inline: a frame to our own address with unicast reception on.
    if (destination == mac_ && (mode_.ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) != 0) return true;
    return AcceptsOther(destination);
  }
  bool AcceptsOther(const MAC_ADDRESS& destination) const;
  void ApplyContributions();
  EFI_STATUS ReceiveFilters(UINT32 enable, UINT32 disable, BOOLEAN resetFilter, UINTN count,
                            const EFI_MAC_ADDRESS* filter);
  bool Initialized() const { return mode_.State == EfiSimpleNetworkInitialized; }

  struct CONTRIBUTION {
    UINT32 Filters;
    std::vector<MAC_ADDRESS> Groups;
  };

  Platform& platform_;
  Segment& segment_;
  MAC_ADDRESS mac_;
  size_t ringSize_;
  EFI_SIMPLE_NETWORK_MODE mode_ = {};
  EFI_SIMPLE_NETWORK_PROTOCOL protocol_ = {};
  // A frame waiting in the receive ring, with the header its filter read, so delivery reads it only once.
  struct RING_FRAME {
    FRAME Bytes;
    FRAME_HEADER Header;
  };
  // The receive ring: ringSize_ slots in a circle, each keeping its buffer's capacity for the frames that
  // arrive next, ringCount_ of them from ringHead_ on holding frames.
  std::vector<RING_FRAME> ring_;
  size_t ringHead_ = 0;
  size_t ringCount_ = 0;
  RING_FRAME& RingSlot(size_t index) {
    size_t at = ringHead_ + index;
    return ring_[at >= ringSize_ ? at - ringSize_ : at];
  }
  void RingPop() {
    ringHead_ = ringHead_ + 1 == ringSize_ ? 0 : ringHead_ + 1;
    --ringCount_;
  }
  void RingClear() {
    ringHead_ = 0;
    ringCount_ = 0;
  }
  // Buffers DeliverRing hands out in place of the ring's (a delivery inside another takes its own), kept
  // with their capacity.
  static constexpr size_t MaximumSpareBuffers = 4;
  std::vector<FRAME> spareBuffers_;
  void KeepBuffer(FRAME&& buffer);
  std::deque<VOID*> transmitted_;  // buffers given to the protocol's Transmit, for GetStatus to hand back
  std::map<const void*, CONTRIBUTION> contributions_;
  // A receiver replaced or removed while DeliverRing runs (delivery may change the receivers) is retired
  // instead, and freed once no delivery is under way, so the one being called stays whole.
  std::map<UINT16, std::unique_ptr<const RECEIVER>> receivers_;
  const RECEIVER* untagged_ = nullptr;  // receivers_[0], found without the map
  std::vector<std::unique_ptr<const RECEIVER>> retired_;
  int delivering_ = 0;
  UINT64 filtered_ = 0;
  UINT64 overrun_ = 0;
  UINT64 sent_ = 0;
};

// The multicast MAC of an IPv4 group (01:00:5e and its low 23 bits) or an IPv6 one (33:33 and its low 32
// bits); EFI_INVALID_PARAMETER for an IPv4 address outside 224.0.0.0/4.
EFI_STATUS MulticastMac(BOOLEAN ipv6, const EFI_IP_ADDRESS& ip, EFI_MAC_ADDRESS* mac);

}  // namespace host
