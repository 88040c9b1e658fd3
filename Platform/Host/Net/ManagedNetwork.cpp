// The managed-network service and its children.
#include "Platform/Host/Net/ManagedNetwork.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>

#include "Platform/Host/Net/Dpc.h"
#include "Platform/Host/Net/ServiceChildrenImpl.h"
#include "Platform/Host/Platform.h"

namespace host {

// A received frame as one child holds it: children get copies, since a receiver may edit its frame in place.
// Queued for the child first, then handed to it, alive until the child signals its recycle event.
struct ManagedNetworkService::RECEIVED {
  EFI_MANAGED_NETWORK_RECEIVE_DATA Data = {};
  FRAME Bytes;
  FRAME_HEADER Header;
  EFI_TIME Timestamp;
  ManagedNetworkService* Service = nullptr;
  CHILD* Child = nullptr;  // once handed over: the holder, counted in its FramesHeld; nullptr once it is destroyed
  RECEIVED* Previous = nullptr;  // in the service's delivered list
  RECEIVED* Next = nullptr;
  // While it waits in a child's queue.
  RECEIVED* QueueNext = nullptr;
  BOOLEAN Broadcast = FALSE;
  BOOLEAN Multicast = FALSE;
  BOOLEAN Promiscuous = FALSE;
  UINT64 Arrival = 0;
};

void ManagedNetworkService::RX_QUEUE::PushBack(RECEIVED* frame) {
  frame->QueueNext = nullptr;
  if (Last != nullptr) Last->QueueNext = frame; else First = frame;
  Last = frame;
  ++Count;
}

ManagedNetworkService::RECEIVED* ManagedNetworkService::RX_QUEUE::PopFront() {
  RECEIVED* frame = First;
  First = frame->QueueNext;
  if (First == nullptr) Last = nullptr;
  frame->QueueNext = nullptr;
  --Count;
  return frame;
}

void ManagedNetworkService::RX_QUEUE::Clear() {
  while (!Empty()) {
    RECEIVED* frame = PopFront();
    frame->Service->Spare(frame);
  }
}

// A record for a new frame: a spare when there is one.
ManagedNetworkService::RECEIVED* ManagedNetworkService::NewReceived() {
  RECEIVED* frame;
  if (spares_.empty()) {
    frame = new RECEIVED;
  } else {
    frame = spares_.back();
    spares_.pop_back();
    ASAN_UNPOISON_MEMORY_REGION(&frame->Data, sizeof(frame->Data));
    ASAN_UNPOISON_MEMORY_REGION(frame->Bytes.data(), frame->Bytes.capacity());
    frame->Data = {};
  }
  frame->Service = this;
  frame->Child = nullptr;
  frame->Previous = frame->Next = nullptr;
  return frame;
}

void ManagedNetworkService::Spare(RECEIVED* frame) {
  if (spares_.size() >= MaximumSpareFrames) {
    delete frame;
    return;
  }
  spares_.push_back(frame);
  ASAN_POISON_MEMORY_REGION(&frame->Data, sizeof(frame->Data));
  ASAN_POISON_MEMORY_REGION(frame->Bytes.data(), frame->Bytes.capacity());
}

void ManagedNetworkService::Unlink(RECEIVED* frame) {
  if (frame->Previous != nullptr) frame->Previous->Next = frame->Next; else deliveredHead_ = frame->Next;
  if (frame->Next != nullptr) frame->Next->Previous = frame->Previous;
  frame->Previous = frame->Next = nullptr;
  --delivered_;
}

struct MNP_CHILD : CHILD_RECORD<ManagedNetworkService, EFI_MANAGED_NETWORK_PROTOCOL> {
  bool Configured = false;
  bool Exempt = false;  // the platform's own child: failure injection leaves it alone
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  std::vector<MAC_ADDRESS> Groups;
  std::vector<EFI_MANAGED_NETWORK_COMPLETION_TOKEN*> RxTokens;  // few: a vector is the quickest to search
  ManagedNetworkService::RX_QUEUE RxQueue;
  size_t FramesHeld = 0;     // delivered to the child and not yet recycled
  size_t TxOutstanding = 0;  // its entries in the service's outgoing_
};

namespace {

// Checks what Transmit was given, as far as it can be checked without reading the data itself.
EFI_STATUS CheckTransmitData(const EFI_MANAGED_NETWORK_TRANSMIT_DATA* tx, const EFI_SIMPLE_NETWORK_MODE& mode) {
  if (tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  UINT64 total = 0;
  for (UINT16 i = 0; i < tx->FragmentCount; ++i) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA& fragment = tx->FragmentTable[i];
    if (fragment.FragmentLength == 0 || fragment.FragmentBuffer == nullptr) return EFI_INVALID_PARAMETER;
    total += fragment.FragmentLength;
  }
  if (tx->HeaderLength == 0) {
    if (tx->DestinationAddress == nullptr) return EFI_INVALID_PARAMETER;
  } else if (tx->HeaderLength != mode.MediaHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (total != static_cast<UINT64>(tx->HeaderLength) + tx->DataLength) return EFI_INVALID_PARAMETER;
  if (tx->DataLength > mode.MaxPacketSize) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Copies the caller's fragments, in order, to to (as many bytes as CheckTransmitData found them to hold).
void GatherFragments(const EFI_MANAGED_NETWORK_TRANSMIT_DATA* tx, UINT8* to) {
  for (UINT16 i = 0; i < tx->FragmentCount; ++i) {
    memcpy(to, tx->FragmentTable[i].FragmentBuffer, tx->FragmentTable[i].FragmentLength);
    to += tx->FragmentTable[i].FragmentLength;
  }
}

}  // namespace

// The protocol entry points: each finds its child, checks when it may be called and hands over.
struct MnpThunks {
  using CHILD = ManagedNetworkService::CHILD;

  static CHILD* Enter(EFI_MANAGED_NETWORK_PROTOCOL* This, const char* service) {
    return ManagedNetworkService::EnterChild(This, service);
  }

  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                                       EFI_SIMPLE_NETWORK_MODE* SnpModeData) {
    CHILD* child = Enter(This, "ManagedNetwork.GetModeData");
    if (child == nullptr) return EFI_INVALID_PARAMETER;
    return child->Service->GetModeData(child, MnpConfigData, SnpModeData);
  }
  static EFI_STATUS EFIAPI Configure(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData) {
    CHILD* child = Enter(This, "ManagedNetwork.Configure");
    if (child == nullptr) return EFI_INVALID_PARAMETER;
    return child->Service->Configure(child, MnpConfigData);
  }
  static EFI_STATUS EFIAPI McastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS* IpAddress,
                                        EFI_MAC_ADDRESS* MacAddress) {
    CHILD* child = Enter(This, "ManagedNetwork.McastIpToMac");
    if (child == nullptr) return EFI_INVALID_PARAMETER;
    return child->Service->McastIpToMac(child, Ipv6Flag, IpAddress, MacAddress);
  }
  static EFI_STATUS EFIAPI Groups(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS* MacAddress) {
    CHILD* child = Enter(This, "ManagedNetwork.Groups");
    if (child == nullptr) return EFI_INVALID_PARAMETER;
    return child->Service->Groups(child, JoinFlag, MacAddress);
  }
  static EFI_STATUS EFIAPI Transmit(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
    CHILD* child = Enter(This, "ManagedNetwork.Transmit");
    if (child == nullptr) return EFI_INVALID_PARAMETER;
    return child->Service->Transmit(child, Token);
  }
  static EFI_STATUS EFIAPI Receive(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
    CHILD* child = Enter(This, "ManagedNetwork.Receive");
    if (child == nullptr) return EFI_INVALID_PARAMETER;
    return child->Service->Receive(child, Token);
  }
  static EFI_STATUS EFIAPI Cancel(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
    CHILD* child = Enter(This, "ManagedNetwork.Cancel");
    if (child == nullptr) return EFI_INVALID_PARAMETER;
    return child->Service->Cancel(child, Token);
  }
  static EFI_STATUS EFIAPI Poll(EFI_MANAGED_NETWORK_PROTOCOL* This) {
    CHILD* child = Enter(This, "ManagedNetwork.Poll");
    if (child == nullptr) return EFI_INVALID_PARAMETER;
    return child->Service->Poll(child);
  }
};

// ---------------------------------------------------------------------------------------------------------------
// The service.

MNP_LIMITS ManagedNetworkService::DefaultLimits(UINT32 maxPacketSize) {
  // An IPv4 fragment carries a multiple of 8 bytes after its 20-byte header.
  constexpr UINT32 LargestPayload = 65535 - 20;
  UINT32 perFragment = maxPacketSize > 28 ? (maxPacketSize - 20) & ~7u : 8;
  size_t fragments = (LargestPayload + perFragment - 1) / perFragment;
  MNP_LIMITS limits;
  limits.Transmits = std::max<size_t>(limits.Transmits, fragments + 16);
  limits.Receives = std::max<size_t>(limits.Receives, fragments + 16);
  return limits;
}

ManagedNetworkService::ManagedNetworkService(Platform& platform, SimulatedNic& nic, UINT16 vlanId)
    : ServiceWithChildren(platform, gEfiManagedNetworkProtocolGuid, "ManagedNetwork"), nic_(nic), vlanId_(vlanId),
      limits_(DefaultLimits(nic.Mode().MaxPacketSize)) {
  nic_.SetReceiver(vlanId_, [this](FRAME& frame, const FRAME_HEADER& header) { Deliver(frame, header); });
  EventService& events = platform_.Events();
  if (events.CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnPollTimer, this, nullptr, &pollTimer_) ==
      EFI_SUCCESS) {
    events.SetTimer(pollTimer_, TimerPeriodic, PollPeriod);
  }
}

ManagedNetworkService::~ManagedNetworkService() {
  if (!abandoned_) DestroyAllChildren();
  // Children whose users refused to let go: the platform is going away, so they go too.
  ForgetChildren();
  while (deliveredHead_ != nullptr) {
    RECEIVED* frame = deliveredHead_;
    Unlink(frame);
    platform_.Events().CloseEvent(frame->Data.RecycleEvent);
    delete frame;
  }
  for (RECEIVED* spare : spares_) {
    ASAN_UNPOISON_MEMORY_REGION(&spare->Data, sizeof(spare->Data));
    ASAN_UNPOISON_MEMORY_REGION(spare->Bytes.data(), spare->Bytes.capacity());
    delete spare;
  }
  spares_.clear();
  outgoing_.clear();
  if (pollTimer_ != nullptr) platform_.Events().CloseEvent(pollTimer_);
  nic_.RemoveReceiver(vlanId_);
  nic_.RemoveFilterContribution(this);
}

// A failure FailNext armed for the operation, or one the platform's failure injection puts on this request
// (never on a child of the platform's own).
bool ManagedNetworkService::TakeFailure(CHILD* child, MNP_OPERATION operation, EFI_STATUS* status) {
  auto found = failures_.find(operation);
  if (found != failures_.end()) {
    *status = found->second;
    failures_.erase(found);
    return true;
  }
  if (child->Exempt || !platform_.Failures().ShouldFail(RESOURCE_MNP)) return false;
  *status = FailureInjection::StatusFor(RESOURCE_MNP);
  return true;
}

void ManagedNetworkService::ExemptFromFailures(EFI_HANDLE childHandle) {
  if (CHILD* child = FindByHandle(childHandle)) child->Exempt = true;
}

bool ManagedNetworkService::TokenInUse(const EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) const {
  if (tokensInSlot_[TokenSlot(token)] == 0) return false;
  for (const auto& child : children_) {
    for (const EFI_MANAGED_NETWORK_COMPLETION_TOKEN* posted : child->RxTokens) {
      if (posted == token) return true;
    }
  }
  if (outgoing_.empty()) return false;
  for (const OUTGOING& outgoing : outgoing_) {
    if (outgoing.Token == token) return true;
  }
  return false;
}

void ManagedNetworkService::DispatchDeferred() {
  if (DpcService* dpc = DpcOf(platform_)) dpc->Dispatch();
}

// The hardware filter this service needs: the union of what its configured children receive.
void ManagedNetworkService::UpdateNicFilters() {
  UINT32 filters = 0;
  std::vector<MAC_ADDRESS> groups;
  for (const auto& child : children_) {
    if (!child->Configured) continue;
    const EFI_MANAGED_NETWORK_CONFIG_DATA& config = child->Config;
    if (config.EnableUnicastReceive) filters |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
    if (config.EnableBroadcastReceive) filters |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    if (config.EnablePromiscuousReceive) filters |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
    if (!config.EnableMulticastReceive) continue;
    for (const MAC_ADDRESS& group : child->Groups) {
      if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    }
  }
  nic_.SetFilterContribution(this, filters, groups);
}

// Takes the child's transmissions that have not left (all of them when token is nullptr) out of outgoing_,
// appending their tokens to taken.
void ManagedNetworkService::TakeOutgoing(CHILD* child, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token,
                                         std::vector<EFI_MANAGED_NETWORK_COMPLETION_TOKEN*>* taken) {
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    if (it->Child != child || (token != nullptr && it->Token != token)) {
      ++it;
      continue;
    }
    taken->push_back(it->Token);
    --child->TxOutstanding;
    TokenLeft(it->Token);
    it = outgoing_.erase(it);
  }
}

// Takes a child back to unconfigured: its tokens complete with EFI_ABORTED (and their deferred calls run),
// its queue and groups go.
void ManagedNetworkService::ResetChild(CHILD* child) {
  std::vector<EFI_MANAGED_NETWORK_COMPLETION_TOKEN*> aborted(child->RxTokens.begin(), child->RxTokens.end());
  for (const EFI_MANAGED_NETWORK_COMPLETION_TOKEN* posted : child->RxTokens) TokenLeft(posted);
  TakeOutgoing(child, nullptr, &aborted);
  child->RxTokens.clear();
  child->RxQueue.Clear();
  child->Groups.clear();
  child->Configured = false;
  child->Config = {};
  UpdateNicFilters();
  EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
  for (EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token : aborted) {
    token->Status = EFI_ABORTED;
    platform_.Events().SignalEvent(token->Event);
  }
  platform_.Events().Unlock(saved);
  if (!aborted.empty()) DispatchDeferred();
}

EFI_STATUS ManagedNetworkService::MakeChild(CHILD* child) {
  child->Protocol.GetModeData = &MnpThunks::GetModeData;
  child->Protocol.Configure = &MnpThunks::Configure;
  child->Protocol.McastIpToMac = &MnpThunks::McastIpToMac;
  child->Protocol.Groups = &MnpThunks::Groups;
  child->Protocol.Transmit = &MnpThunks::Transmit;
  child->Protocol.Receive = &MnpThunks::Receive;
  child->Protocol.Cancel = &MnpThunks::Cancel;
  child->Protocol.Poll = &MnpThunks::Poll;
  return EFI_SUCCESS;
}

void ManagedNetworkService::EndChild(CHILD* child) {
  ResetChild(child);
  // Frames it still holds stay valid until recycled; they no longer count for anyone.
  for (RECEIVED* frame = deliveredHead_; frame != nullptr; frame = frame->Next) {
    if (frame->Child == child) frame->Child = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Reception.

void ManagedNetworkService::Deliver(FRAME& frame, const FRAME_HEADER& header) {
  UINT64 now = platform_.Events().Now();
  bool broadcast = IsBroadcast(header.Destination);
  bool multicast = IsMulticast(header.Destination);
  bool ours = header.Destination == nic_.Mac();
  // First the children that take the frame, as they are now (on the stack for the usual few), so the last of
  // them can be given the frame's bytes.
  struct TAKER {
    CHILD* Child;
    bool Wanted;  // by its filters; otherwise its promiscuous reception takes it
  };
  constexpr size_t Few = 8;
  TAKER few[Few];
  std::vector<TAKER> many;
  size_t count = 0;
  auto take = [&](const TAKER& taker) {
    if (count < Few) {
      few[count] = taker;
    } else {
      if (count == Few) many.assign(few, few + Few);
      many.push_back(taker);
    }
    ++count;
  };
  for (const auto& entry : children_) {
    CHILD* child = entry.get();
    if (!child->Configured) continue;
    const EFI_MANAGED_NETWORK_CONFIG_DATA& config = child->Config;
    if (config.ProtocolTypeFilter != 0 && config.ProtocolTypeFilter != header.EtherType) continue;
    bool wanted;
    if (broadcast) {
      wanted = config.EnableBroadcastReceive;
    } else if (multicast) {
      wanted = config.EnableMulticastReceive &&
               std::find(child->Groups.begin(), child->Groups.end(), header.Destination) != child->Groups.end();
    } else {
      wanted = ours && config.EnableUnicastReceive;
    }
    if (!wanted && !config.EnablePromiscuousReceive) continue;
    take(TAKER{child, wanted});
  }
  const TAKER* takers = count <= Few ? few : many.data();
  // Completions run notify functions: a child freed meanwhile (by a misbehaving one) is not looked at, nor
  // one taken down.
  const UINT64 changes = childrenChanges_;
  for (size_t i = 0; i < count; ++i) {
    CHILD* child = takers[i].Child;
    if (childrenChanges_ != changes && Find(&child->Protocol) != child) continue;
    if (!child->Configured) continue;
    RECEIVED* received = NewReceived();
    if (i + 1 == count) {
      received->Bytes.swap(frame);
    } else {
      CopyFrame(&received->Bytes, frame);
    }
    received->Header = header;
    received->Timestamp = {};
    if (child->Config.EnableReceiveTimestamps) received->Timestamp = platform_.CurrentTime();
    received->Broadcast = broadcast;
    received->Multicast = multicast;
    received->Promiscuous = static_cast<BOOLEAN>(!takers[i].Wanted);
    received->Arrival = now;
    if (child->RxQueue.Empty() && !child->RxTokens.empty() && child->FramesHeld < limits_.Receives) {
      // Nothing waits ahead of it and a token does: it completes at once.
      EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token = child->RxTokens.front();
      child->RxTokens.erase(child->RxTokens.begin());
      TokenLeft(token);
      CompleteReceive(child, token, received);
      continue;
    }
    // Behind what already waits, so a child takes its frames in order.
    child->RxQueue.PushBack(received);
    if (child->RxQueue.Count > MaximumQueuedFrames) {
      Spare(child->RxQueue.PopFront());
      ++dropped_;
    }
    ServeReceives(child);
  }
}

// Hands queued frames to the child's posted tokens while it holds fewer than its bound; true when any went.
bool ManagedNetworkService::ServeReceives(CHILD* child) {
  bool served = false;
  while (!child->RxTokens.empty() && !child->RxQueue.Empty() && child->FramesHeld < limits_.Receives) {
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token = child->RxTokens.front();
    child->RxTokens.erase(child->RxTokens.begin());
    TokenLeft(token);
    CompleteReceive(child, token, child->RxQueue.PopFront());
    served = true;
  }
  return served;
}

void ManagedNetworkService::CompleteReceive(CHILD* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token,
                                            RECEIVED* wrap) {
  wrap->Child = child;
  FRAME& bytes = wrap->Bytes;
  EFI_MANAGED_NETWORK_RECEIVE_DATA& data = wrap->Data;
  data.Timestamp = wrap->Timestamp;
  data.PacketLength = static_cast<UINT32>(bytes.size());
  data.HeaderLength = ETHERNET_HEADER_SIZE;
  data.AddressLength = ETHERNET_ADDRESS_SIZE;
  data.DataLength = static_cast<UINT32>(bytes.size() - ETHERNET_HEADER_SIZE);
  data.BroadcastFlag = wrap->Broadcast;
  data.MulticastFlag = wrap->Multicast;
  data.PromiscuousFlag = wrap->Promiscuous;
  data.ProtocolType = wrap->Header.EtherType;
  data.DestinationAddress = bytes.data();
  data.SourceAddress = bytes.data() + ETHERNET_ADDRESS_SIZE;
  data.MediaHeader = bytes.data();
  data.PacketData = bytes.data() + ETHERNET_HEADER_SIZE;
  EFI_EVENT recycle = nullptr;
  EFI_STATUS status =
      platform_.Events().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &OnRecycle, wrap, nullptr, &recycle);
  if (EFI_ERROR(status)) {
    token->Status = EFI_OUT_OF_RESOURCES;
    token->Packet.RxData = nullptr;
    Spare(wrap);  // the frame is lost, as a NIC without a buffer loses it
  } else {
    data.RecycleEvent = recycle;
    token->Packet.RxData = &wrap->Data;
    token->Status = EFI_SUCCESS;
    RECEIVED* held = wrap;
    held->Next = deliveredHead_;
    if (deliveredHead_ != nullptr) deliveredHead_->Previous = held;
    deliveredHead_ = held;
    ++delivered_;
    ++child->FramesHeld;
  }
  platform_.Events().SignalEvent(token->Event);
}

VOID EFIAPI ManagedNetworkService::OnRecycle(EFI_EVENT event, VOID* context) {
  RECEIVED* frame = static_cast<RECEIVED*>(context);
  ManagedNetworkService* service = frame->Service;
  // Frames waiting for this child are handed over at the next poll.
  if (frame->Child != nullptr) --frame->Child->FramesHeld;
  service->Unlink(frame);
  service->Spare(frame);  // the frame's memory is the holder's no longer
  service->platform_.Events().CloseEvent(event);
}

// Puts on the wire, in the order they were accepted, the transmissions that are due, and completes them: this is
// when the caller's transmit data and fragments are read. True when any left.
bool ManagedNetworkService::SendDue() {
  UINT64 now = platform_.Events().Now();
  std::vector<OUTGOING>& leaving = leaving_;
  leaving.clear();
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    if (it->Due > now) {
      ++it;
      continue;
    }
    --it->Child->TxOutstanding;
    TokenLeft(it->Token);
    leaving.push_back(*it);
    if (it == outgoing_.begin()) {
      outgoing_.pop_front();  // the usual case: the oldest leaves first
      it = outgoing_.begin();
    } else {
      it = outgoing_.erase(it);
    }
  }
  for (const OUTGOING& outgoing : leaving) {
    outgoing.Token->Status = SendNow(outgoing.Token->Packet.TxData);
    platform_.Events().SignalEvent(outgoing.Token->Event);
  }
  return !leaving.empty();
}

// Gathers the frame from the caller's fragments (checked again: they are the caller's until now) and sends it.
EFI_STATUS ManagedNetworkService::SendNow(const EFI_MANAGED_NETWORK_TRANSMIT_DATA* tx) {
  EFI_STATUS status = CheckTransmitData(tx, nic_.Mode());
  if (EFI_ERROR(status)) return status;
  FRAME& frame = sending_;
  UINT8* at = nullptr;
  if (tx->HeaderLength == 0) {
    MAC_ADDRESS source = tx->SourceAddress != nullptr ? MacFrom(*tx->SourceAddress) : nic_.Mac();
    at = PrepareFrame(&frame, MacFrom(*tx->DestinationAddress), source, tx->ProtocolType, tx->DataLength, vlanId_);
  } else if (vlanId_ == 0) {
    // The caller built the media header: the frame is its fragments as they are.
    const size_t used = static_cast<size_t>(tx->HeaderLength) + tx->DataLength;
    const size_t length = std::max(used, ETHERNET_MINIMUM_FRAME);
    frame.resize(length);
    if (used < length) memset(frame.data() + used, 0, length - used);
    at = frame.data();
  } else {
    // The caller built the media header and a VLAN still gets its tag: gathered first, then taken apart.
    FRAME& gathered = gathered_;
    gathered.resize(static_cast<size_t>(tx->HeaderLength) + tx->DataLength);
    GatherFragments(tx, gathered.data());
    BuildFrameInto(&frame, MacFrom(gathered.data()), MacFrom(gathered.data() + ETHERNET_ADDRESS_SIZE),
                   ReadBigEndian16(gathered.data() + 12), gathered.data() + ETHERNET_HEADER_SIZE,
                   gathered.size() - ETHERNET_HEADER_SIZE, vlanId_);
    return nic_.Send(frame);
  }
  GatherFragments(tx, at);
  return nic_.Send(frame);
}

void ManagedNetworkService::AgeQueues() {
  UINT64 now = platform_.Events().Now();
  for (const auto& child : children_) {
    UINT64 limit = static_cast<UINT64>(child->Config.ReceivedQueueTimeoutValue) * 10;  // microseconds
    if (limit == 0) continue;
    while (!child->RxQueue.Empty() && now - child->RxQueue.First->Arrival > limit) {
      Spare(child->RxQueue.PopFront());
      ++dropped_;
    }
  }
}

bool ManagedNetworkService::PollOnce() {
  if (polling_) return false;
  polling_ = true;
  EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
  bool moved = false;
  // Frames that waited for their child to recycle some go first, ahead of newer ones.
  for (const auto& child : children_) {
    if (ServeReceives(child.get())) moved = true;
  }
  if (nic_.DeliverRing()) moved = true;
  if (SendDue()) moved = true;
  AgeQueues();
  platform_.Events().Unlock(saved);
  polling_ = false;
  return moved;
}

bool ManagedNetworkService::BackgroundPolling() const {
  for (const auto& child : children_) {
    if (child->Configured && !child->Config.DisableBackgroundPolling) return true;
  }
  return false;
}

VOID EFIAPI ManagedNetworkService::OnPollTimer(EFI_EVENT, VOID* context) {
  ManagedNetworkService* service = static_cast<ManagedNetworkService*>(context);
  if (!service->BackgroundPolling()) return;
  service->PollOnce();
  service->DispatchDeferred();
}

// ---------------------------------------------------------------------------------------------------------------
// The protocol.

EFI_STATUS ManagedNetworkService::GetModeData(CHILD* child, EFI_MANAGED_NETWORK_CONFIG_DATA* config,
                                              EFI_SIMPLE_NETWORK_MODE* mode) {
  EFI_STATUS failure;
  if (TakeFailure(child, MNP_OPERATION::GetModeData, &failure)) return failure;
  if (config != nullptr) *config = child->Configured ? child->Config : EFI_MANAGED_NETWORK_CONFIG_DATA{};
  if (mode != nullptr) *mode = nic_.Mode();
  // An unconfigured child still gets the interface's mode.
  return child->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS ManagedNetworkService::Configure(CHILD* child, const EFI_MANAGED_NETWORK_CONFIG_DATA* config) {
  if (config == nullptr) {
    ResetChild(child);
    return EFI_SUCCESS;
  }
  EFI_STATUS failure;
  if (TakeFailure(child, MNP_OPERATION::Configure, &failure)) return failure;  // the old setting stays in force
  EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
  // A changed configuration drops what was queued under the old one, when the child asked for that; pending
  // tokens and joined groups stay.
  if (child->Configured && child->Config.FlushQueuesOnReset &&
      memcmp(&child->Config, config, sizeof(*config)) != 0) {
    child->RxQueue.Clear();
  }
  child->Config = *config;
  child->Configured = true;
  UpdateNicFilters();
  platform_.Events().Unlock(saved);
  return EFI_SUCCESS;
}

EFI_STATUS ManagedNetworkService::McastIpToMac(CHILD* child, BOOLEAN ipv6, EFI_IP_ADDRESS* ip, EFI_MAC_ADDRESS* mac) {
  if (ip == nullptr || mac == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  EFI_STATUS failure;
  if (TakeFailure(child, MNP_OPERATION::McastIpToMac, &failure)) return failure;
  return MulticastMac(ipv6, *ip, mac);
}

EFI_STATUS ManagedNetworkService::Groups(CHILD* child, BOOLEAN join, EFI_MAC_ADDRESS* mac) {
  if (join && mac == nullptr) return EFI_INVALID_PARAMETER;
  if (mac != nullptr && !IsMulticast(MacFrom(*mac))) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  EFI_STATUS failure;
  if (TakeFailure(child, MNP_OPERATION::Groups, &failure)) return failure;
  EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
  EFI_STATUS status = EFI_SUCCESS;
  if (mac == nullptr) {
    child->Groups.clear();  // leave every group
  } else {
    MAC_ADDRESS group = MacFrom(*mac);
    auto found = std::find(child->Groups.begin(), child->Groups.end(), group);
    if (join) {
      if (found != child->Groups.end()) {
        status = EFI_ALREADY_STARTED;
      } else {
        child->Groups.push_back(group);
      }
    } else if (found == child->Groups.end()) {
      status = EFI_NOT_FOUND;
    } else {
      child->Groups.erase(found);
    }
  }
  if (status == EFI_SUCCESS) UpdateNicFilters();
  platform_.Events().Unlock(saved);
  return status;
}

EFI_STATUS ManagedNetworkService::Transmit(CHILD* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) {
  if (token == nullptr || token->Event == nullptr || token->Packet.TxData == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  EFI_STATUS status = CheckTransmitData(token->Packet.TxData, nic_.Mode());
  if (EFI_ERROR(status)) return status;
  if (TokenInUse(token)) return EFI_ACCESS_DENIED;
  EFI_STATUS failure;
  if (TakeFailure(child, MNP_OPERATION::Transmit, &failure)) return failure;
  if (child->TxOutstanding >= limits_.Transmits) return EFI_NOT_READY;  // the transmit queue is full
  // Nothing of the data is read now: it leaves, and is read, at a later poll.
  EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
  outgoing_.push_back(OUTGOING{child, token, platform_.Events().Now() + limits_.TransmitLatency});
  TokenTaken(token);
  ++child->TxOutstanding;
  platform_.Events().Unlock(saved);
  return EFI_SUCCESS;
}

EFI_STATUS ManagedNetworkService::Receive(CHILD* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) {
  if (token == nullptr || token->Event == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  if (TokenInUse(token)) return EFI_ACCESS_DENIED;
  EFI_STATUS failure;
  if (TakeFailure(child, MNP_OPERATION::Receive, &failure)) return failure;
  EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
  child->RxTokens.push_back(token);
  TokenTaken(token);
  ServeReceives(child);  // a queued frame completes the token at once
  platform_.Events().Unlock(saved);
  return EFI_SUCCESS;
}

EFI_STATUS ManagedNetworkService::Cancel(CHILD* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) {
  if (!child->Configured) return EFI_NOT_STARTED;
  EFI_TPL saved = platform_.Events().Lock(TPL_CALLBACK);
  std::vector<EFI_MANAGED_NETWORK_COMPLETION_TOKEN*> aborted;
  for (auto it = child->RxTokens.begin(); it != child->RxTokens.end();) {
    if (token == nullptr || *it == token) {
      aborted.push_back(*it);
      TokenLeft(*it);
      it = child->RxTokens.erase(it);
    } else {
      ++it;
    }
  }
  TakeOutgoing(child, token, &aborted);
  for (EFI_MANAGED_NETWORK_COMPLETION_TOKEN* cancelled : aborted) {
    cancelled->Status = EFI_ABORTED;
    platform_.Events().SignalEvent(cancelled->Event);
  }
  platform_.Events().Unlock(saved);
  // What the completions queued runs before the caller goes on; also for a token that had already completed
  // and whose deferred call still waits.
  DispatchDeferred();
  return token != nullptr && aborted.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ManagedNetworkService::Poll(CHILD* child) {
  if (!child->Configured) return EFI_NOT_STARTED;
  bool moved = PollOnce();
  DispatchDeferred();
  return moved ? EFI_SUCCESS : EFI_NOT_READY;
}

// The service binding and children of this service, with its child record complete here.
template class ServiceWithChildren<ManagedNetworkService, MNP_CHILD, EFI_MANAGED_NETWORK_PROTOCOL>;

}  // namespace host
