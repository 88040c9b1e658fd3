// The managed-network service of one controller (a NIC, or one VLAN over it) and its children: each child
// has its own configuration (EtherType filter, unicast, broadcast, multicast and promiscuous reception), its
// multicast groups, its receive tokens and queue of received frames, and its transmissions.
//
// Frames come in through the NIC's receive ring, which the service polls every 10 ms on a TPL_CALLBACK
// timer (unless every configured child disabled background polling) and whenever a child calls Poll. A
// transmission is strict about the caller's memory, as a NIC that reads it by DMA is: Transmit keeps the
// caller's transmit data and fragment table, and the bytes are read only when the frame leaves, at the
// first poll after the transmit latency, which is also when the token completes. A driver that frees or
// reuses a frame before its completion is caught there (by AddressSanitizer, or in the bytes on the wire).
// Both polls end with a dispatch of the deferred procedure calls, so the work that the completions'
// TPL_NOTIFY events queued runs then. A received frame is shared by the children that take it and stays
// valid until each of them has signalled its RecycleEvent.
//
// Each child has bounds, as a real managed network's queues have: at most Limits().Transmits transmissions
// outstanding (beyond that Transmit answers EFI_NOT_READY, the transmit queue is full), and at most
// Limits().Receives received frames held, delivered and not yet recycled; further frames wait in the
// child's queue (MaximumQueuedFrames, the oldest dropped and counted) until the child recycles some.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "Platform/Host/Net/Nic.h"
#include "Platform/Host/Net/ServiceChildren.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/ServiceBinding.h"

namespace host {

class DpcService;

// The operations a test can make fail once, with a status of its choosing.
enum class MNP_OPERATION { Configure, GetModeData, Groups, McastIpToMac, Transmit, Receive };

// The per-child bounds and the transmit latency of one managed-network service. By default
// (ManagedNetworkService::DefaultLimits) both bounds exceed the frames of a 65535-byte IPv4 datagram cut for
// the NIC's MTU (45 at 1500 bytes), which an IPv4 driver hands to Transmit at once and holds, received, until
// it has reassembled them all.
struct MNP_LIMITS {
  size_t Transmits = 64;        // outstanding transmissions per child
  size_t Receives = 64;         // received frames a child holds before further ones wait in its queue
  UINT64 TransmitLatency = 0;   // 100 ns units from Transmit before the frame may leave (at a poll)
};

struct MNP_CHILD;

class ManagedNetworkService : public ServiceWithChildren<ManagedNetworkService, MNP_CHILD, EFI_MANAGED_NETWORK_PROTOCOL> {
 public:
  static constexpr UINT64 PollPeriod = 100000;   // 10 ms, in 100 ns units
  static constexpr size_t MaximumQueuedFrames = 128;  // per child; the oldest goes first
  // 64 each, or the fragments of a 65535-byte datagram at this MTU and 16 more when that is larger.
  static MNP_LIMITS DefaultLimits(UINT32 maxPacketSize);

  ManagedNetworkService(Platform& platform, SimulatedNic& nic, UINT16 vlanId);
  ~ManagedNetworkService();
  ManagedNetworkService(const ManagedNetworkService&) = delete;
  ManagedNetworkService& operator=(const ManagedNetworkService&) = delete;

  UINT16 VlanId() const { return vlanId_; }
  SimulatedNic& Nic() { return nic_; }

  // The platform's side (the ARP service makes its child here with the binding's CreateChild; tests look in).
  std::vector<EFI_HANDLE> Children() const { return ChildHandles(); }
  size_t FramesAwaitingRecycle() const { return delivered_; }
  UINT64 FramesDropped() const { return dropped_; }  // lost to a full child queue or its time-out
  void FailNext(MNP_OPERATION operation, EFI_STATUS status) { failures_[operation] = status; }
  // A child the platform made for itself (the ARP service's): injected failures (RESOURCE_MNP) pass it by.
  void ExemptFromFailures(EFI_HANDLE childHandle);
  const MNP_LIMITS& Limits() const { return limits_; }
  void SetLimits(const MNP_LIMITS& limits) { limits_ = limits; }
  size_t TransmitsOutstanding() const { return outgoing_.size(); }  // accepted and not yet left
  // One poll, as the timer runs it: hand waiting frames to receivers with room, receive, send (and complete)
  // the transmissions that are due, age queues. True when something moved.
  bool PollOnce();
  // A preemption point of the seeded mode below TPL_CALLBACK: the poll the timer would make, when background
  // polling is on.
  void Preempt() {
    if (BackgroundPolling()) PollOnce();
  }
  // The platform is being torn down: the destructor frees everything without calling anyone (no uninstall,
  // no signal), since the users' code may already be shut down.
  void Abandon() { abandoned_ = true; }

  // Frames the NIC hands to this service (the tag already taken off); from PollOnce of any service on it.
  // The last child that takes a frame takes its bytes; the others get copies.
  void Deliver(FRAME& frame, const FRAME_HEADER& header);

 private:
  using CHILD = MNP_CHILD;
  struct RECEIVED;
  // A child's received frames waiting for its tokens, in arrival order: a list through the records. Frames
  // left in it when it goes (or is cleared) go back to their service's spares.
  struct RX_QUEUE {
    RECEIVED* First = nullptr;
    RECEIVED* Last = nullptr;
    size_t Count = 0;
    RX_QUEUE() = default;
    RX_QUEUE(const RX_QUEUE&) = delete;
    RX_QUEUE& operator=(const RX_QUEUE&) = delete;
    ~RX_QUEUE() { Clear(); }
    bool Empty() const { return First == nullptr; }
    void PushBack(RECEIVED* frame);
    RECEIVED* PopFront();
    void Clear();
  };
  // A transmission accepted and not yet on the wire: the caller's token, with its transmit data and
  // fragments untouched until Due.
  struct OUTGOING {
    CHILD* Child;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token;
    UINT64 Due;  // the earliest time it may leave
  };
  friend struct MnpThunks;
  friend struct MNP_CHILD;
  friend class ServiceWithChildren<ManagedNetworkService, MNP_CHILD, EFI_MANAGED_NETWORK_PROTOCOL>;

  // The steps of CreateChild and DestroyChild of its own.
  EFI_STATUS MakeChild(CHILD* child);
  void EndChild(CHILD* child);
  bool TokenInUse(const EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) const;
  // How many of the tokens in use (posted receives, accepted transmissions) fall in each slot by their
  // address: a token whose slot counts none is not in use, without a walk. Every token counted in is
  // counted out when it leaves its list.
  static constexpr size_t TokenSlots = 64;
  static size_t TokenSlot(const EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(token) * 0x9E3779B97F4A7C15ULL) >> 58);
  }
  void TokenTaken(const EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) { ++tokensInSlot_[TokenSlot(token)]; }
  void TokenLeft(const EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) { --tokensInSlot_[TokenSlot(token)]; }
  UINT32 tokensInSlot_[TokenSlots] = {};
  bool TakeFailure(CHILD* child, MNP_OPERATION operation, EFI_STATUS* status);
  void UpdateNicFilters();
  void ResetChild(CHILD* child);
  void TakeOutgoing(CHILD* child, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token,
                    std::vector<EFI_MANAGED_NETWORK_COMPLETION_TOKEN*>* taken);
  void CompleteReceive(CHILD* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token, RECEIVED* frame);
  bool ServeReceives(CHILD* child);
  bool SendDue();
  EFI_STATUS SendNow(const EFI_MANAGED_NETWORK_TRANSMIT_DATA* tx);
  void AgeQueues();
  bool BackgroundPolling() const;
  void DispatchDeferred();
  static VOID EFIAPI OnPollTimer(EFI_EVENT event, VOID* context);
  static VOID EFIAPI OnRecycle(EFI_EVENT event, VOID* context);
  RECEIVED* NewReceived();
  void Spare(RECEIVED* frame);
  void Unlink(RECEIVED* frame);

  // The protocol operations, once the child is known.
  EFI_STATUS GetModeData(CHILD* child, EFI_MANAGED_NETWORK_CONFIG_DATA* config, EFI_SIMPLE_NETWORK_MODE* mode);
  EFI_STATUS Configure(CHILD* child, const EFI_MANAGED_NETWORK_CONFIG_DATA* config);
  EFI_STATUS McastIpToMac(CHILD* child, BOOLEAN ipv6, EFI_IP_ADDRESS* ip, EFI_MAC_ADDRESS* mac);
  EFI_STATUS Groups(CHILD* child, BOOLEAN join, EFI_MAC_ADDRESS* mac);
  EFI_STATUS Transmit(CHILD* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token);
  EFI_STATUS Receive(CHILD* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token);
  EFI_STATUS Cancel(CHILD* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token);
  EFI_STATUS Poll(CHILD* child);

  SimulatedNic& nic_;
  UINT16 vlanId_;
  // Delivered frames, until their recycle event: a list through the records, and its length.
  RECEIVED* deliveredHead_ = nullptr;
  size_t delivered_ = 0;
  // Records of frames recycled or dropped, kept with their buffers for the next frames (at most
  // MaximumSpareFrames). Under AddressSanitizer a spare's bytes and receive data are poisoned, so a driver
  // that reads a frame after recycling it is still caught.
  static constexpr size_t MaximumSpareFrames = 64;
  std::vector<RECEIVED*> spares_;
  std::deque<OUTGOING> outgoing_;  // accepted transmissions, in the order of their Transmit
  MNP_LIMITS limits_;
  EFI_EVENT pollTimer_ = nullptr;
  // SendDue's transmissions and SendNow's frame, kept with their capacity (SendDue never runs inside itself:
  // it runs in PollOnce, which does not).
  std::vector<OUTGOING> leaving_;
  FRAME gathered_;
  FRAME sending_;
  std::map<MNP_OPERATION, EFI_STATUS> failures_;
  UINT64 dropped_ = 0;
  bool polling_ = false;
  bool abandoned_ = false;
};

// Instantiated in the service's own source, where its child record is complete.
extern template class ServiceWithChildren<ManagedNetworkService, MNP_CHILD, EFI_MANAGED_NETWORK_PROTOCOL>;

}  // namespace host
