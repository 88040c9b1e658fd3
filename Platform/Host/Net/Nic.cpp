// The simulated NIC and its simple-network protocol.
#include "Platform/Host/Net/Nic.h"

#include <algorithm>
#include <cstring>

#include "Platform/Host/Net/ServiceChildren.h"
#include "Platform/Host/Platform.h"

namespace host {

namespace {

// Implements the simulated NIC as a small state machine around one receive ring. Frames from the
// segment pass the media, state, size and address checks in FrameArrived and wait in the ring,
// from which either the protocol's Receive or DeliverRing takes them, so a frame goes to whichever
// asks first. Both transmit paths meet in Send, which puts the frame on the segment. The protocol
// thunks and the managed-network side share mode_, whose state must be initialized before frames
// move either way and whose filter setting decides what is let in.
constexpr UINT32 ALL_FILTERS = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                               EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                               EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;

using NicOwners = ProtocolOwners<EFI_SIMPLE_NETWORK_PROTOCOL, SimulatedNic>;

}  // namespace

// The result is built in a local and copied out at the end, so a refused address leaves the
// caller's MAC untouched.
EFI_STATUS MulticastMac(BOOLEAN ipv6, const EFI_IP_ADDRESS& ip, EFI_MAC_ADDRESS* mac) {
  if (mac == nullptr) return EFI_INVALID_PARAMETER;
  EFI_MAC_ADDRESS out = {};
  if (ipv6) {
    out.Addr[0] = 0x33;
    out.Addr[1] = 0x33;
    // Bytes 12 to 15 are the low 32 bits: ff02::1:ff12:3456 becomes 33:33:ff:12:34:56.
    memcpy(out.Addr + 2, ip.v6.Addr + 12, 4);
  } else {
    if ((ip.v4.Addr[0] & 0xf0) != 0xe0) return EFI_INVALID_PARAMETER;
    out.Addr[0] = 0x01;
    out.Addr[1] = 0x00;
    out.Addr[2] = 0x5e;
    out.Addr[3] = ip.v4.Addr[1] & 0x7f;
    out.Addr[4] = ip.v4.Addr[2];
    out.Addr[5] = ip.v4.Addr[3];
  }
  *mac = out;
  return EFI_SUCCESS;
}

// The simple-network protocol's entry points: each finds its NIC and checks when it may be called.
struct SnpThunks {
  // Finds the NIC from the protocol pointer the constructor registered. Each entry point turns a
  // null result into EFI_INVALID_PARAMETER before it touches any NIC state.
  static SimulatedNic* Enter(EFI_SIMPLE_NETWORK_PROTOCOL* This, const char* service) {
    return NicOwners::Enter(This, service);
  }

  static EFI_STATUS EFIAPI Start(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.Start");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    if (nic->mode_.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
    nic->mode_.State = EfiSimpleNetworkStarted;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Stop(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.Stop");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    if (nic->mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
    // An initialized interface has to go through Shutdown first, which takes it back to started
    // and empties its queues.
    if (nic->mode_.State == EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
    nic->mode_.State = EfiSimpleNetworkStopped;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Initialize(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN, UINTN) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.Initialize");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    if (nic->mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
    // A repeated call succeeds and leaves the ring alone, so frames already waiting survive it.
    // The extra buffer sizes are ignored, because the ring's size is fixed at construction.
    if (nic->mode_.State == EfiSimpleNetworkInitialized) return EFI_SUCCESS;
    nic->mode_.State = EfiSimpleNetworkInitialized;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.Reset");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    // The same test guards the other services that need a running interface: stopped gives
    // EFI_NOT_STARTED, while started but not initialized gives EFI_DEVICE_ERROR.
    if (!nic->Initialized()) return nic->mode_.State == EfiSimpleNetworkStopped ? EFI_NOT_STARTED : EFI_DEVICE_ERROR;
    // Clearing resets only the ring's indices, so the slots keep their buffers for later frames.
    // The receive filters are not touched.
    nic->RingClear();
    nic->transmitted_.clear();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.Shutdown");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    if (!nic->Initialized()) return nic->mode_.State == EfiSimpleNetworkStopped ? EFI_NOT_STARTED : EFI_DEVICE_ERROR;
    nic->mode_.State = EfiSimpleNetworkStarted;
    nic->RingClear();
    // Buffers still queued here are forgotten, so a later GetStatus does not hand them back.
    nic->transmitted_.clear();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32 Enable, UINT32 Disable,
                                          BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt,
                                          EFI_MAC_ADDRESS* MCastFilter) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.ReceiveFilters");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    return nic->ReceiveFilters(Enable, Disable, ResetMCastFilter, MCastFilterCnt, MCastFilter);
  }

  static EFI_STATUS EFIAPI StationAddress(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN, EFI_MAC_ADDRESS*) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.StationAddress");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_UNSUPPORTED;  // MacAddressChangeable is FALSE
  }

  static EFI_STATUS EFIAPI Statistics(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN, UINTN*, EFI_NETWORK_STATISTICS*) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.Statistics");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI MCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN IPv6, EFI_IP_ADDRESS* IP,
                                        EFI_MAC_ADDRESS* MAC) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.MCastIpToMac");
    if (nic == nullptr || IP == nullptr || MAC == nullptr) return EFI_INVALID_PARAMETER;
    // Parameters are checked before the state, so a null pointer gives EFI_INVALID_PARAMETER even
    // on a stopped interface.
    if (!nic->Initialized()) return nic->mode_.State == EfiSimpleNetworkStopped ? EFI_NOT_STARTED : EFI_DEVICE_ERROR;
    return MulticastMac(IPv6, *IP, MAC);
  }

  static EFI_STATUS EFIAPI NvData(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN, UINTN, UINTN, VOID*) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.NvData");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_UNSUPPORTED;  // NvRamSize is 0
  }

  static EFI_STATUS EFIAPI GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32* InterruptStatus, VOID** TxBuf) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.GetStatus");
    if (nic == nullptr) return EFI_INVALID_PARAMETER;
    if (!nic->Initialized()) return nic->mode_.State == EfiSimpleNetworkStopped ? EFI_NOT_STARTED : EFI_DEVICE_ERROR;
    // Frames may still be waiting at the segment's ports; pumping first brings them into the ring
    // so that the receive bit counts them.
    nic->segment_.Pump();
    if (InterruptStatus != nullptr) {
      *InterruptStatus = 0;
      if (nic->ringCount_ != 0) *InterruptStatus |= EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
      // Worked out before the buffer is popped below. With one buffer queued, a call asking for
      // both gets the transmit bit and the buffer together, and the next call gets neither.
      if (!nic->transmitted_.empty()) *InterruptStatus |= EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT;
    }
    if (TxBuf != nullptr) {
      *TxBuf = nullptr;
      // One buffer is handed back per call, oldest first, so a caller with several outstanding
      // must call until it gets null.
      if (!nic->transmitted_.empty()) {
        *TxBuf = nic->transmitted_.front();
        nic->transmitted_.pop_front();
      }
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Transmit(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN HeaderSize, UINTN BufferSize,
                                    VOID* Buffer, EFI_MAC_ADDRESS* SrcAddr, EFI_MAC_ADDRESS* DestAddr,
                                    UINT16* Protocol) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.Transmit");
    if (nic == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (!nic->Initialized()) return nic->mode_.State == EfiSimpleNetworkStopped ? EFI_NOT_STARTED : EFI_DEVICE_ERROR;
    // The size counts the header: with a MaxPacketSize of 1500, 14 to 1514 bytes are accepted.
    if (BufferSize < ETHERNET_HEADER_SIZE || BufferSize > nic->mode_.MaxPacketSize + ETHERNET_HEADER_SIZE) {
      return EFI_BUFFER_TOO_SMALL;
    }
    UINT8* bytes = static_cast<UINT8*>(Buffer);
    // With a HeaderSize of 0 the caller has already written the whole header, and the address and
    // protocol arguments are ignored.
    if (HeaderSize != 0) {
      // The caller leaves the header to us and gives its fields.
      if (HeaderSize != nic->mode_.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // The header is written into the caller's own buffer, so the payload must already start
      // right after it. Destination fills bytes 0 to 5, source 6 to 11 and the type 12 and 13,
      // high byte first: 0x0800 is stored as 08 00.
      memcpy(bytes, DestAddr->Addr, ETHERNET_ADDRESS_SIZE);
      const UINT8* source = SrcAddr != nullptr ? SrcAddr->Addr : nic->mode_.CurrentAddress.Addr;
      memcpy(bytes + ETHERNET_ADDRESS_SIZE, source, ETHERNET_ADDRESS_SIZE);
      WriteBigEndian16(bytes + 12, *Protocol);
    }
    // Works on a copy, because padding a short frame in place would write past the end of the
    // caller's buffer.
    FRAME frame(bytes, bytes + BufferSize);
    if (frame.size() < ETHERNET_MINIMUM_FRAME) frame.resize(ETHERNET_MINIMUM_FRAME, 0);
    EFI_STATUS status = nic->Send(frame);
    // The protocol's callers see a missing cable as a passing condition, not as the EFI_NO_MEDIA
    // that Send gives its direct callers.
    if (status == EFI_NO_MEDIA) return EFI_NOT_READY;
    if (EFI_ERROR(status)) return status;
    // Queued only once the frame has gone out: after an error the buffer is still the caller's and
    // never appears in GetStatus.
    nic->transmitted_.push_back(Buffer);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Receive(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN* HeaderSize, UINTN* BufferSize,
                                   VOID* Buffer, EFI_MAC_ADDRESS* SrcAddr, EFI_MAC_ADDRESS* DestAddr,
                                   UINT16* Protocol) {
    SimulatedNic* nic = Enter(This, "SimpleNetwork.Receive");
    if (nic == nullptr || BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (!nic->Initialized()) return nic->mode_.State == EfiSimpleNetworkStopped ? EFI_NOT_STARTED : EFI_DEVICE_ERROR;
    nic->segment_.Pump();
    if (nic->ringCount_ == 0) return EFI_NOT_READY;
    const FRAME& frame = nic->RingSlot(0).Bytes;
    // The frame stays at the head of the ring when the buffer is too small, so the caller can
    // retry with the size reported here.
    if (*BufferSize < frame.size()) {
      *BufferSize = frame.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    // The bytes go out as they came, a VLAN tag included; only DeliverRing removes tags.
    memcpy(Buffer, frame.data(), frame.size());
    *BufferSize = frame.size();
    if (HeaderSize != nullptr) *HeaderSize = ETHERNET_HEADER_SIZE;
    if (DestAddr != nullptr) *DestAddr = EfiMac(MacFrom(frame.data()));
    if (SrcAddr != nullptr) *SrcAddr = EfiMac(MacFrom(frame.data() + ETHERNET_ADDRESS_SIZE));
    if (Protocol != nullptr) *Protocol = ReadBigEndian16(frame.data() + 12);
    // Popped last, since the frame reference points into the slot and everything above still reads
    // from it.
    nic->RingPop();
    return EFI_SUCCESS;
  }

  // WaitForPacket: a wait event that is signalled while a frame waits in the ring.
  static VOID EFIAPI CheckForPacket(EFI_EVENT Event, VOID* Context) {
    SimulatedNic* nic = static_cast<SimulatedNic*>(Context);
    // Without the pump, a caller that only waits on the event would not see a frame still held at
    // a port.
    nic->segment_.Pump();
    if (nic->ringCount_ != 0) nic->platform_.Events().SignalEvent(Event);
  }
};

// Builds the mode and the protocol table before anything outside can reach the NIC.
SimulatedNic::SimulatedNic(Platform& platform, Segment& segment, const MAC_ADDRESS& mac, UINT32 maxPacketSize,
                           size_t ringSize)
    : platform_(platform), segment_(segment), mac_(mac), ringSize_(ringSize), ring_(ringSize) {
  mode_.State = EfiSimpleNetworkInitialized;  // the managed network has brought it up
  mode_.HwAddressSize = ETHERNET_ADDRESS_SIZE;
  mode_.MediaHeaderSize = ETHERNET_HEADER_SIZE;
  mode_.MaxPacketSize = maxPacketSize;
  // This is what may be enabled, not what is. ReceiveFilterSetting stays 0 from its initializer,
  // so no frame is accepted until a filter is set through the protocol or a contribution.
  mode_.ReceiveFilterMask = ALL_FILTERS;
  mode_.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  mode_.CurrentAddress = EfiMac(mac);
  mode_.PermanentAddress = EfiMac(mac);
  mode_.BroadcastAddress = EfiMac(BROADCAST_MAC);
  mode_.IfType = NET_IFTYPE_ETHERNET;
  mode_.MacAddressChangeable = FALSE;
  mode_.MultipleTxSupported = TRUE;
  mode_.MediaPresentSupported = TRUE;
  mode_.MediaPresent = TRUE;

  protocol_.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  protocol_.Start = &SnpThunks::Start;
  protocol_.Stop = &SnpThunks::Stop;
  protocol_.Initialize = &SnpThunks::Initialize;
  protocol_.Reset = &SnpThunks::Reset;
  protocol_.Shutdown = &SnpThunks::Shutdown;
  protocol_.ReceiveFilters = &SnpThunks::ReceiveFilters;
  protocol_.StationAddress = &SnpThunks::StationAddress;
  protocol_.Statistics = &SnpThunks::Statistics;
  protocol_.MCastIpToMac = &SnpThunks::MCastIpToMac;
  protocol_.NvData = &SnpThunks::NvData;
  protocol_.GetStatus = &SnpThunks::GetStatus;
  protocol_.Transmit = &SnpThunks::Transmit;
  protocol_.Receive = &SnpThunks::Receive;
  protocol_.Mode = &mode_;
  platform_.Events().CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, &SnpThunks::CheckForPacket, this, nullptr,
                                 &protocol_.WaitForPacket);
  NicOwners::Add(&protocol_, this, platform_);
  // Attached last: from here on the segment can call FrameArrived, which needs the mode and the
  // ring ready.
  segment_.Attach(this);
}

SimulatedNic::~SimulatedNic() {
  // Detached first, so no frame arrives while the rest is taken down.
  segment_.Detach(this);
  NicOwners::Remove(&protocol_);
  if (protocol_.WaitForPacket != nullptr) platform_.Events().CloseEvent(protocol_.WaitForPacket);
}

// Decides the cases the inline Accepts does not settle, from the widest filter to the narrowest.
bool SimulatedNic::AcceptsOther(const MAC_ADDRESS& destination) const {
  UINT32 filters = mode_.ReceiveFilterSetting;
  if (filters & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) return true;
  // Must come before the multicast test, because the broadcast address also has the group bit set.
  // With only broadcast reception on, the multicast branch would refuse it.
  if (IsBroadcast(destination)) return (filters & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0;
  if (IsMulticast(destination)) {
    if (filters & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) return true;
    if (!(filters & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST)) return false;
    for (UINT32 i = 0; i < mode_.MCastFilterCount; ++i) {
      if (MacFrom(mode_.MCastFilter[i]) == destination) return true;
    }
    return false;
  }
  return (filters & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) != 0 && destination == mac_;
}

void SimulatedNic::FrameArrived(const FRAME& frame) {
  // No carrier, no frames; a stopped interface takes nothing in either.
  if (!MediaPresent() || !Initialized()) return;
  // The longest frame the NIC takes in: its MTU, the header and one VLAN tag. The address filter reads the
  // destination alone; the rest of the header is read only for a frame it lets in.
  size_t longest = mode_.MaxPacketSize + ETHERNET_HEADER_SIZE + VLAN_TAG_SIZE;
  // With a MaxPacketSize of 1500 the limit is 1500 + 14 + 4 = 1518 bytes. The length is tested
  // first, so the destination is read only from a frame long enough to hold a header. Frames of a
  // wrong size count as filtered too.
  if (frame.size() < ETHERNET_HEADER_SIZE || frame.size() > longest || !Accepts(MacFrom(frame.data()))) {
    ++filtered_;
    return;
  }
  if (ringCount_ >= ringSize_) {
    FRAME_HEADER header;
    // With the ring full, the header is still parsed to pick the counter: a frame that would have
    // been queued is an overrun, while a malformed one is filtered, as it would be with room to
    // spare.
    ++(ParseFrameInto(frame.data(), frame.size(), &header) ? overrun_ : filtered_);
    return;
  }
  // Read straight into the slot that takes the frame; a tagged frame cut short is filtered out.
  RING_FRAME& slot = RingSlot(ringCount_);
  // The slot is not yet counted in ringCount_, so a failed parse leaves it free and the next frame
  // overwrites it.
  if (!ParseFrameInto(frame.data(), frame.size(), &slot.Header)) {
    ++filtered_;
    return;
  }
  CopyFrame(&slot.Bytes, frame);
  // Counted only when header and bytes are both in place.
  ++ringCount_;
}

// Keeps a buffer for a later DeliverRing. One without capacity saves no allocation, as when a
// receiver swapped in an empty vector, and the cap bounds the memory held.
void SimulatedNic::KeepBuffer(FRAME&& buffer) {
  if (buffer.capacity() == 0 || spareBuffers_.size() >= MaximumSpareBuffers) return;
  spareBuffers_.push_back(std::move(buffer));
}

EFI_STATUS SimulatedNic::Send(const FRAME& frame) {
  // The state is tested before the cable, so a stopped NIC with no media reports EFI_NOT_STARTED.
  if (!Initialized()) return mode_.State == EfiSimpleNetworkStopped ? EFI_NOT_STARTED : EFI_DEVICE_ERROR;
  if (!MediaPresent()) return EFI_NO_MEDIA;
  ++sent_;
  // The NIC names itself as the sender.
  segment_.Transmit(this, frame);
  return EFI_SUCCESS;
}

void SimulatedNic::SetReceiver(UINT16 vlanId, RECEIVER receiver) {
  std::unique_ptr<const RECEIVER>& slot = receivers_[vlanId];
  // The old receiver may be the very function now running, so during a delivery it is moved aside
  // rather than destroyed by the assignment below.
  if (slot != nullptr && delivering_ != 0) retired_.push_back(std::move(slot));
  slot = std::make_unique<const RECEIVER>(std::move(receiver));
  // The shortcut has to follow each change of entry 0, or DeliverRing would call a receiver that
  // is gone.
  if (vlanId == 0) untagged_ = slot.get();
}

void SimulatedNic::RemoveReceiver(UINT16 vlanId) {
  auto found = receivers_.find(vlanId);
  if (found == receivers_.end()) return;
  // Moved out before the erase, which would otherwise destroy a receiver that may be running.
  if (delivering_ != 0) retired_.push_back(std::move(found->second));
  receivers_.erase(found);
  if (vlanId == 0) untagged_ = nullptr;
}

bool SimulatedNic::DeliverRing() {
  bool delivered = false;
  // Each frame is swapped out of its slot for this buffer, so the slot keeps one for the next frame.
  FRAME frame;
  // Taking the spare out of the list gives a nested delivery a different buffer from the one in
  // use here.
  if (!spareBuffers_.empty()) {
    frame.swap(spareBuffers_.back());
    spareBuffers_.pop_back();
  }
  // The frames waiting now, the port's input read once: frames that keep arriving (a flood from Linux)
  // wait for the next poll instead of holding this one, and with it the event loop, forever.
  segment_.Pump();
  // A count rather than a flag, because a receiver may call DeliverRing again; only the outermost
  // call may free the retired receivers.
  ++delivering_;
  // The count is taken once: if 3 frames wait and their receivers cause 2 more to arrive, 3 are
  // delivered and 2 stay. State and ring are tested again each round, since a receiver may shut
  // the NIC down, reset it or drain the ring itself.
  for (size_t waiting = ringCount_; waiting != 0 && Initialized() && ringCount_ != 0; --waiting) {
    RING_FRAME& slot = RingSlot(0);
    frame.swap(slot.Bytes);
    // Copied before the pop, which frees the slot for a frame that arrives while the receiver
    // runs.
    FRAME_HEADER header = slot.Header;
    RingPop();
    // A priority tag (VLAN 0) belongs to the untagged interface.
    const UINT16 vlanId = header.Tagged ? header.VlanId : 0;
    const RECEIVER* receiver = untagged_;
    // Looked up afresh for each frame, so a receiver changed by one delivery takes effect from the
    // next frame.
    if (vlanId != 0) {
      auto found = receivers_.find(vlanId);
      receiver = found == receivers_.end() ? nullptr : found->second.get();
    }
    // A frame nobody receives is dropped without being counted; its buffer goes into the next slot
    // by the swap.
    if (receiver == nullptr) continue;
    if (header.Tagged) {
      // Removes the tag after the two addresses, bytes 12 to 15, so the inner type moves up to
      // byte 12. The header length is set to match, and receivers see the same layout for tagged
      // and untagged frames.
      frame.erase(frame.begin() + 12, frame.begin() + 12 + VLAN_TAG_SIZE);
      header.HeaderLength = ETHERNET_HEADER_SIZE;
    }
    (*receiver)(frame, header);
    delivered = true;
  }
  if (--delivering_ == 0) retired_.clear();
  // The buffer may now be one the last receiver swapped in.
  KeepBuffer(std::move(frame));
  return delivered;
}

void SimulatedNic::SetMediaPresent(bool present) {
  // Send and FrameArrived both read this flag, so it stops traffic both ways without changing the
  // interface's state.
  mode_.MediaPresent = present ? TRUE : FALSE;
  // Frames in the ring when the cable goes are kept: they were received.
}

// Shared by the protocol and ApplyContributions. The checks come before the first write, so a
// refused call leaves the setting and the group list as they were.
EFI_STATUS SimulatedNic::ReceiveFilters(UINT32 enable, UINT32 disable, BOOLEAN resetFilter, UINTN count,
                                        const EFI_MAC_ADDRESS* filter) {
  if (!Initialized()) return mode_.State == EfiSimpleNetworkStopped ? EFI_NOT_STARTED : EFI_DEVICE_ERROR;
  if ((enable | disable) & ~mode_.ReceiveFilterMask) return EFI_INVALID_PARAMETER;
  if (!resetFilter && (enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0) {
    if (count > mode_.MaxMCastFilterCount || (count != 0 && filter == nullptr)) return EFI_INVALID_PARAMETER;
    for (UINTN i = 0; i < count; ++i) {
      // The low bit of the first octet marks a group address: 01:00:5e:00:00:01 passes,
      // 02:00:00:00:00:01 does not.
      if ((filter[i].Addr[0] & 1) == 0) return EFI_INVALID_PARAMETER;
    }
  }
  // Disable is applied last, so it wins for a bit named in both: setting 0001, enable 0110 and
  // disable 0100 give 0011.
  mode_.ReceiveFilterSetting = (mode_.ReceiveFilterSetting | enable) & ~disable;
  // A reset ignores any list passed with it. Otherwise a given list replaces the old one rather
  // than adding to it, and an empty one leaves it standing.
  if (resetFilter) {
    mode_.MCastFilterCount = 0;
  } else if (count != 0) {
    mode_.MCastFilterCount = static_cast<UINT32>(count);
    for (UINTN i = 0; i < count; ++i) mode_.MCastFilter[i] = filter[i];
  }
  return EFI_SUCCESS;
}

// The owner pointer serves only as a key. A second call by the same owner replaces its whole
// contribution, so it must pass all its groups each time.
void SimulatedNic::SetFilterContribution(const void* owner, UINT32 filters, const std::vector<MAC_ADDRESS>& groups) {
  contributions_[owner] = CONTRIBUTION{filters, groups};
  ApplyContributions();
}

void SimulatedNic::RemoveFilterContribution(const void* owner) {
  if (contributions_.erase(owner) != 0) ApplyContributions();
}

// Rebuilds the union from nothing on each change, so a filter or group disappears only when the
// last owner that wants it has gone.
void SimulatedNic::ApplyContributions() {
  UINT32 filters = 0;
  std::vector<MAC_ADDRESS> groups;
  for (const auto& [owner, contribution] : contributions_) {
    filters |= contribution.Filters;
    for (const MAC_ADDRESS& group : contribution.Groups) {
      // A group joined by several owners takes one entry of the limited table.
      if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    }
  }
  // More groups than the hardware filter holds: take every multicast frame and let software sort them.
  if (groups.size() > mode_.MaxMCastFilterCount) filters |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  // With every multicast frame let in, a list would change nothing, so it is dropped. This also
  // keeps the table below within MaxMCastFilterCount.
  if (groups.empty() || (filters & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST)) {
    groups.clear();
  } else {
    filters |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  }
  std::vector<EFI_MAC_ADDRESS> table;
  for (const MAC_ADDRESS& group : groups) table.push_back(EfiMac(group));
  // Whatever is not in the union is disabled, so the setting ends up as exactly the union and
  // replaces filters set earlier through the protocol. An empty table asks for a reset, because a
  // count of 0 alone would leave the old groups in place.
  ReceiveFilters(filters, ALL_FILTERS & ~filters, groups.empty(), table.size(), table.data());
}

}  // namespace host
