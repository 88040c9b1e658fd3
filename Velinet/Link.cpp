// The link: one station address on the managed network, its ARP child, its frame tokens, its receive, and the
// ties of the children bound to it.
#include "Velinet/Link.h"

#include "Net/Address.h"
#include "Net/Deferred.h"
#include "Net/ServiceChild.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/Tpl.h"
#include "Support/Unaligned.h"
#include "Velinet/Datagram.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Settings.h"

namespace {

// A node on some list is unlinked; a node linked to itself is left alone.
void ListRemoveIfLinked(LIST_LINK* node) {
  if (node->ForwardLink != node) ListRemove(node);
}

// ---------------------------------------------------------------------------------------------------------------
// Send tokens.

void EFIAPI LinkTxDone(VOID* context);

// The completions' notify functions. A refused deferred call leaves the record marked: the TPL_NOTIFY side
// may touch nothing the TPL_CALLBACK side walks, so the record waits on its list for LinkRecoverCompletions.
VOID EFIAPI OnFrameSent(EFI_EVENT, VOID* context) {
  auto* token = static_cast<FRAME_SEND_TOKEN*>(context);
  if (EFI_ERROR(DeferredQueue(TPL_CALLBACK, LinkTxDone, token))) token->Stranded = TRUE;
}

// Gives a frame token, fresh or kept, what every frame starts from: its signature, its link, child and
// callback, not stranded, and its managed-network token not ready.
template <typename TOKEN, EFI_MANAGED_NETWORK_COMPLETION_TOKEN TOKEN::*COMPLETION>
void FrameTokenReady(TOKEN* token, IPV4_LINK* link, IPV4_CHILD* child, LINK_FRAME_CALLBACK callback,
                     VOID* context) {
  token->Stranded = FALSE;
  token->Signature = TOKEN::SIGNATURE;
  token->Interface = link;
  token->IpInstance = child;
  token->CallBack = callback;
  token->Context = context;
  (token->*COMPLETION).Status = EFI_NOT_READY;
}

// What a send and a receive token start with: a zeroed record of size bytes with its signature, owners and
// callback, and its managed-network token not ready, with an event that calls notify with the record.
// nullptr when the pool or the event is refused.
template <typename TOKEN, EFI_MANAGED_NETWORK_COMPLETION_TOKEN TOKEN::*COMPLETION>
TOKEN* FrameTokenCreate(UINTN size, EFI_EVENT_NOTIFY notify, IPV4_LINK* link, IPV4_CHILD* child,
                        LINK_FRAME_CALLBACK callback, VOID* context) {
  auto* token = static_cast<TOKEN*>(PoolAllocZero(size));
  if (token == nullptr) return nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN& completion = token->*COMPLETION;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, notify, token, &completion.Event);
  if (EFI_ERROR(status)) {
    PoolFree(token);
    return nullptr;
  }
  FrameTokenReady<TOKEN, COMPLETION>(token, link, child, callback, context);
  return token;
}

// TxData carries one fragment entry inside the record; the rest of the packet's views follow it.
constexpr UINTN SendTokenBytes(UINT32 views) {
  return sizeof(FRAME_SEND_TOKEN) + (views > 1 ? views - 1 : 0) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
}

// A kept token of the link's, made ready as a fresh one (its event kept); nullptr when none is kept.
FRAME_SEND_TOKEN* SpareSendTokenTake(IPV4_LINK* link, IPV4_CHILD* child, LINK_FRAME_CALLBACK callback,
                                     VOID* context) {
  FRAME_SEND_TOKEN* token = link->SpareSendTokens;
  if (token == nullptr) return nullptr;
  link->SpareSendTokens = token->NextSpare;
  --link->SpareSendCount;
  // Not zeroed whole: FrameSendTokenTake sets the list entry, the packet, the source address and TxData again
  // for every frame, and its sender writes the fragment entries; what they leave is reset here as a fresh
  // token has it.
  __builtin_memset(&token->DestMac, 0, sizeof(token->DestMac));
  FrameTokenReady<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::TxToken>(token, link, child, callback, context);
  return token;
}

// A send token for a frame of packet with room for views fragment entries, kept or fresh, its transmit data
// addressed from the link's station but its fragments and length not yet written; nullptr when the pool or
// the event is refused.
FRAME_SEND_TOKEN* FrameSendTokenTake(IPV4_LINK* link, IPV4_CHILD* child, UINT32 views, PACKET_BUFFER* packet,
                                     LINK_FRAME_CALLBACK callback, VOID* context) {
  // Frames of a few views (nearly all) take a token of the standard size, which the link keeps for reuse.
  const UINT32 capacity = views <= LinkStandardSendViews ? LinkStandardSendViews : views;
  FRAME_SEND_TOKEN* token =
      capacity == LinkStandardSendViews ? SpareSendTokenTake(link, child, callback, context) : nullptr;
  if (token == nullptr) {
    token = FrameTokenCreate<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::TxToken>(SendTokenBytes(capacity), OnFrameSent,
                                                                           link, child, callback, context);
  }
  if (token == nullptr) return nullptr;
  token->ViewCapacity = capacity;
  ListInit(&token->ListEntry);
  token->Packet = packet;
  __builtin_memcpy(&token->SourceMac, &link->StationMac, sizeof(EFI_MAC_ADDRESS));
  token->TxToken.Packet.TxData = &token->TxData;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA& data = token->TxData;
  data.DestinationAddress = &token->DestMac;
  data.SourceAddress = &token->SourceMac;
  data.ProtocolType = Ipv4EtherType;
  data.HeaderLength = 0;
  return token;
}

// The token's fragment table, as the packet code writes it.
FRAGMENT_DESC* FrameFragments(FRAME_SEND_TOKEN* token) {
  return reinterpret_cast<FRAGMENT_DESC*>(token->TxData.FragmentTable);
}

// The token of a frame that is packet as it stands: one fragment entry per non-empty view.
FRAME_SEND_TOKEN* FrameSendTokenCreate(IPV4_LINK* link, IPV4_CHILD* child, PACKET_BUFFER* packet,
                                       LINK_FRAME_CALLBACK callback, VOID* context) {
  UINT32 views = packet->BlockOpNum;
  FRAME_SEND_TOKEN* token = FrameSendTokenTake(link, child, views, packet, callback, context);
  if (token == nullptr) return nullptr;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA& data = token->TxData;
  data.DataLength = packet->TotalSize;
  EFI_STATUS status = PacketFragmentTable(packet, FrameFragments(token), &views);
  ASSERT(!EFI_ERROR(status));
  data.FragmentCount = static_cast<UINT16>(views);
  return token;
}

// The token of a frame that is done (its event signalled and its notify run, or never handed out): kept by
// the link for its next frame while it keeps fewer than LinkSpareSendTokens, else closed and freed.
void FrameSendTokenRelease(FRAME_SEND_TOKEN* token) {
  IPV4_LINK* link = token->Interface;
  if (token->ViewCapacity == LinkStandardSendViews && link->SpareSendCount < LinkSpareSendTokens) {
    token->Signature = 0;  // a kept token is no frame: a stale use of it fails its signature check
    token->NextSpare = link->SpareSendTokens;
    link->SpareSendTokens = token;
    ++link->SpareSendCount;
    return;
  }
  gBS->CloseEvent(token->TxToken.Event);
  PoolFree(token);
}

// Releases a sent frame's token and runs its callback; the token is on no list. The token goes first: the
// callback may release the link, and the tokens it keeps with it.
void FrameComplete(FRAME_SEND_TOKEN* token, EFI_STATUS status) {
  IPV4_CHILD* child = token->IpInstance;
  PACKET_BUFFER* packet = token->Packet;
  LINK_FRAME_CALLBACK callback = token->CallBack;
  VOID* context = token->Context;
  FrameSendTokenRelease(token);
  callback(child, packet, status, 0, context);
}

// Hands a token to the managed network, or puts it on the Backlog: behind frames already there (send order),
// or when the managed network's queue is full while a frame of ours is in its hands, whose completion will
// hand the Backlog on. On failure the token is on no list and still the caller's.
[[nodiscard]] EFI_STATUS FrameTransmit(IPV4_LINK* link, FRAME_SEND_TOKEN* token) {
  if (!ListIsEmpty(&link->Backlog)) {
    ListInsertTail(&link->Backlog, &token->ListEntry);
    return EFI_SUCCESS;
  }
  ListInsertTail(&link->SentFrames, &token->ListEntry);
  EFI_STATUS status = link->MnpProtocol->Transmit(link->MnpProtocol, &token->TxToken);
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  ListRemove(&token->ListEntry);
  if (status != EFI_NOT_READY || ListIsEmpty(&link->SentFrames)) return status;
  ListInsertTail(&link->Backlog, &token->ListEntry);
  return EFI_SUCCESS;
}

// After a completion made room: hands the Backlog to the managed network in order while it takes frames. A
// frame refused for good completes with the failure; one refused for a full queue waits for the next
// completion, or fails too when nothing of ours is left in flight to bring one. The failed frames' callbacks
// run after the walk, which they could otherwise end under it (a callback may release the link).
void FrameBacklogSend(IPV4_LINK* link) {
  if (ListIsEmpty(&link->Backlog)) return;  // nearly always: the managed network took every frame
  LIST_LINK failed;
  ListInit(&failed);
  while (LIST_LINK* entry = ListRemoveHead(&link->Backlog)) {
    auto* token = RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(entry);
    ListInsertTail(&link->SentFrames, &token->ListEntry);
    EFI_STATUS status = link->MnpProtocol->Transmit(link->MnpProtocol, &token->TxToken);
    if (!EFI_ERROR(status)) continue;
    ListRemove(&token->ListEntry);
    if (status == EFI_NOT_READY && !ListIsEmpty(&link->SentFrames)) {
      ListInsertHead(&link->Backlog, &token->ListEntry);
      break;
    }
    token->TxToken.Status = status;  // refused: the token is ours again, and carries its failure
    ListInsertTail(&failed, &token->ListEntry);
  }
  while (LIST_LINK* entry = ListRemoveHead(&failed)) {
    auto* token = RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(entry);
    FrameComplete(token, token->TxToken.Status);
  }
}

// Completes with status the frames of a list of waiting frames that match selects (all when it is nullptr).
// They are taken aside first, so a callback that sends or cancels other frames cannot pull the walk's next
// frame from under it.
void FramesCompleteSelected(LIST_LINK* frames, EFI_STATUS status, LINK_FRAME_MATCH match, VOID* context) {
  LIST_LINK selected;
  ListInit(&selected);
  LIST_FOR_EACH_SAFE(frame, next, frames) {
    auto* token = RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(frame);
    if (match != nullptr && !match(token, context)) continue;
    ListRemove(&token->ListEntry);
    ListInsertTail(&selected, &token->ListEntry);
  }
  while (LIST_LINK* entry = ListRemoveHead(&selected)) {
    FrameComplete(RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(entry), status);
  }
}

void EFIAPI LinkTxDone(VOID* context) {
  auto* token = static_cast<FRAME_SEND_TOKEN*>(context);
  ASSERT(token->Signature == FRAME_SEND_TOKEN::SIGNATURE);
  ListRemove(&token->ListEntry);
  // The waiting frames go before the callback runs: its owner may release the link.
  FrameBacklogSend(token->Interface);
  FrameComplete(token, token->TxToken.Status);
}

// ---------------------------------------------------------------------------------------------------------------
// ARP wait queues.

void EFIAPI LinkArpResolved(VOID* context);

VOID EFIAPI OnArpResolved(EFI_EVENT, VOID* context) {
  auto* queue = static_cast<ARP_WAIT_QUEUE*>(context);
  if (EFI_ERROR(DeferredQueue(TPL_CALLBACK, LinkArpResolved, queue))) queue->Stranded = TRUE;
}

ARP_WAIT_QUEUE* ArpWaitQueueCreate(IPV4_LINK* link, UINT32 nextHopNetworkOrder) {
  auto* queue = PoolAllocZero<ARP_WAIT_QUEUE>();
  if (queue == nullptr) return nullptr;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnArpResolved, queue, &queue->ResolvedEvent);
  if (EFI_ERROR(status)) {
    PoolFree(queue);
    return nullptr;
  }
  queue->Signature = ARP_WAIT_QUEUE::SIGNATURE;
  ListInit(&queue->ListEntry);
  ListInit(&queue->WaitingFrames);
  queue->Interface = link;
  queue->NextHop = nextHopNetworkOrder;
  return queue;
}

// Completes every waiting frame with status, then frees the queue; the queue is on no list.
void ArpWaitQueueRelease(ARP_WAIT_QUEUE* queue, EFI_STATUS status) {
  while (LIST_LINK* entry = ListRemoveHead(&queue->WaitingFrames)) {
    FrameComplete(RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(entry), status);
  }
  gBS->CloseEvent(queue->ResolvedEvent);
  PoolFree(queue);
}

ARP_WAIT_QUEUE* ArpWaitQueueFind(IPV4_LINK* link, UINT32 nextHopNetworkOrder) {
  LIST_FOR_EACH(entry, &link->ArpQues) {
    auto* queue = RecordOf<ARP_WAIT_QUEUE, &ARP_WAIT_QUEUE::ListEntry>(entry);
    if (queue->NextHop == nextHopNetworkOrder) return queue;
  }
  return nullptr;
}

void EFIAPI LinkArpResolved(VOID* context) {
  auto* queue = static_cast<ARP_WAIT_QUEUE*>(context);
  ASSERT(queue->Signature == ARP_WAIT_QUEUE::SIGNATURE);
  IPV4_LINK* link = queue->Interface;
  ListRemoveIfLinked(&queue->ListEntry);
  // ARP leaves the address zero when resolution failed or was cancelled.
  if (MemIsZero(&queue->ResolvedMac, link->MacLength)) {
    ArpWaitQueueRelease(queue, EFI_NO_MAPPING);
    return;
  }
  while (LIST_LINK* entry = ListRemoveHead(&queue->WaitingFrames)) {
    auto* token = RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(entry);
    MemCopy(&token->DestMac, &queue->ResolvedMac, sizeof(EFI_MAC_ADDRESS));
    EFI_STATUS status = FrameTransmit(link, token);
    if (EFI_ERROR(status)) FrameComplete(token, status);
  }
  ArpWaitQueueRelease(queue, EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------------------
// Completions whose deferred calls were refused: each runs here, at TPL_CALLBACK, as its deferred call would
// have. False when the record's completion is not stranded.

bool FrameRecover(FRAME_SEND_TOKEN* token) {
  if (!token->Stranded) return false;
  token->Stranded = FALSE;
  LinkTxDone(token);
  return true;
}

bool ArpWaitQueueRecover(ARP_WAIT_QUEUE* queue) {
  if (!queue->Stranded) return false;
  queue->Stranded = FALSE;
  LinkArpResolved(queue);
  return true;
}

// Walks the link's ARP wait queues to cancel them: visit may complete some of a queue's frames and says
// whether the queue's request is to be cancelled now (ARP then signals the event with the address left zero,
// and LinkArpResolved completes what is left with EFI_NO_MAPPING and frees the queue, before Cancel returns;
// or here, when that deferred call was refused or ARP had answered already and its deferred call was).
// The deferred calls that a cancel runs may complete and free other queues and frames, so the walk never
// holds a pointer across a cancel: the queues are taken aside first, and each goes back on ArpQues, where
// LinkArpResolved expects it, before it is visited; one still found there after its cancel is alive.
template <typename VISIT>
void ArpWaitQueuesCancel(IPV4_LINK* link, VISIT visit) {
  LIST_LINK queues;
  ListInit(&queues);
  ListSplice(&queues, &link->ArpQues);
  while (LIST_LINK* entry = ListRemoveHead(&queues)) {
    auto* queue = RecordOf<ARP_WAIT_QUEUE, &ARP_WAIT_QUEUE::ListEntry>(entry);
    ListInsertTail(&link->ArpQues, &queue->ListEntry);
    if (!visit(queue) || ArpWaitQueueRecover(queue) || link->ArpProtocol == nullptr) continue;
    link->ArpProtocol->Cancel(link->ArpProtocol, &queue->NextHop, queue->ResolvedEvent);
    if (ListContains(&link->ArpQues, entry)) (void)ArpWaitQueueRecover(queue);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Receive tokens.

void EFIAPI LinkRxDone(VOID* context);

VOID EFIAPI OnFrameReceived(EFI_EVENT, VOID* context) {
  auto* token = static_cast<FRAME_RECEIVE_TOKEN*>(context);
  if (token->Interface == nullptr) {
    // A receive its link gave up on when the managed network kept it through a cancel.
    EFI_MANAGED_NETWORK_RECEIVE_DATA* data = token->RxToken.Packet.RxData;
    if (token->RxToken.Status == EFI_SUCCESS && data != nullptr) gBS->SignalEvent(data->RecycleEvent);
    gBS->CloseEvent(token->RxToken.Event);
    PoolFree(token);
    return;
  }
  // The managed network holds the frame from here until the token goes back. FramesHeld changes at
  // TPL_NOTIFY, the level this runs at, so the token joins it here rather than under a raise in LinkRxDone;
  // a completion that brings no frame leaves it again when its token is released.
  ListInsertTail(&token->Interface->FramesHeld, &token->ListEntry);
  if (EFI_ERROR(DeferredQueue(TPL_CALLBACK, LinkRxDone, token))) token->Stranded = TRUE;
}

// Set while LinkReleaseAtNotify runs: the code below it is at TPL_NOTIFY already.
bool mReleasingAtNotify = false;

// Takes a done token off FramesHeld and keeps it when the link has room; false when it is not kept. Runs at
// TPL_NOTIFY, the level both lists change at.
__attribute__((always_inline)) inline bool FrameReceiveTokenKeep(FRAME_RECEIVE_TOKEN* token) {
  ListRemoveIfLinked(&token->ListEntry);
  IPV4_LINK* link = token->Interface;
  // A take that this release interrupts is changing the list: the token goes to the firmware instead.
  if (link == nullptr || link->SpareReceiveBusy || link->SpareReceiveCount >= LinkSpareReceiveTokens) return false;
  token->Signature = 0;  // a kept token is no receive: a stale use of it fails its signature check
  link->SpareReceiveTokens[link->SpareReceiveCount++] = token;
  return true;
}

// A receive token that is done (its event's notify has run, or it was never handed out; its frame, if any,
// went back): kept by its link for the next receive while the link keeps fewer than LinkSpareReceiveTokens,
// else closed and freed.
void FrameReceiveTokenRelease(FRAME_RECEIVE_TOKEN* token) {
  bool kept = false;
  if (mReleasingAtNotify) {
    kept = FrameReceiveTokenKeep(token);
  } else {
    TplRaise raised(TPL_NOTIFY);
    kept = FrameReceiveTokenKeep(token);
  }
  if (kept) return;
  gBS->CloseEvent(token->RxToken.Event);
  PoolFree(token);
}

// A kept receive token of the link's, made ready as a fresh one (its event kept); nullptr when none is kept.
FRAME_RECEIVE_TOKEN* SpareReceiveTokenTake(IPV4_LINK* link, IPV4_CHILD* child, LINK_FRAME_CALLBACK callback,
                                           VOID* context) {
  // Taken at TPL_CALLBACK without a TPL call: the only other change of the list while the link receives is a
  // release at TPL_NOTIFY, which runs to its end before this goes on and keeps nothing while the flag is
  // set. The signal fences keep the compiler from moving the list accesses across the flag's stores.
  link->SpareReceiveBusy = TRUE;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  FRAME_RECEIVE_TOKEN* token = nullptr;
  if (link->SpareReceiveCount != 0) token = link->SpareReceiveTokens[--link->SpareReceiveCount];
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  link->SpareReceiveBusy = FALSE;
  if (token == nullptr) return nullptr;
  // Not zeroed whole: LinkStartReceive sets the list entry and the receive data again; what it leaves is
  // reset here as a fresh token has it.
  FrameTokenReady<FRAME_RECEIVE_TOKEN, &FRAME_RECEIVE_TOKEN::RxToken>(token, link, child, callback, context);
  return token;
}

// Releases a receive token that brought no frame and reports status; the token goes first, since the
// callback may release the link.
void ReceiveFailed(FRAME_RECEIVE_TOKEN* token, EFI_STATUS status) {
  IPV4_CHILD* child = token->IpInstance;
  LINK_FRAME_CALLBACK callback = token->CallBack;
  VOID* context = token->Context;
  FrameReceiveTokenRelease(token);
  callback(child, nullptr, status, 0, context);
}

// The release function of a received frame's packet: the managed network takes the frame back.
VOID EFIAPI LinkRecycleFrame(VOID* context) {
  auto* token = static_cast<FRAME_RECEIVE_TOKEN*>(context);
  ASSERT(token->Signature == FRAME_RECEIVE_TOKEN::SIGNATURE);
  gBS->SignalEvent(token->RxToken.Packet.RxData->RecycleEvent);
  FrameReceiveTokenRelease(token);
}

void EFIAPI LinkRxDone(VOID* context) {
  auto* token = static_cast<FRAME_RECEIVE_TOKEN*>(context);
  ASSERT(token->Signature == FRAME_RECEIVE_TOKEN::SIGNATURE);
  IPV4_LINK* link = token->Interface;
  if (link->PendingReceive == token) link->PendingReceive = nullptr;
  EFI_MANAGED_NETWORK_RECEIVE_DATA* rxData = token->RxToken.Packet.RxData;
  EFI_STATUS status = token->RxToken.Status;
  if (EFI_ERROR(status) || rxData == nullptr) {
    ReceiveFailed(token, status);
    return;
  }
  // The frame is wrapped where the managed network keeps it, in a packet whose record lies in the token; the
  // token goes with the packet.
  FRAGMENT_DESC fragment = {rxData->DataLength, static_cast<UINT8*>(rxData->PacketData)};
  PACKET_BUFFER* packet = PacketWrapInPlace(token->FramePacket, fragment, LinkRecycleFrame, token);
  UINT32 flags = (rxData->BroadcastFlag ? LINK_BROADCAST : 0) | (rxData->MulticastFlag ? LINK_MULTICAST : 0) |
                 (rxData->PromiscuousFlag ? LINK_PROMISC : 0);
  token->CallBack(token->IpInstance, packet, EFI_SUCCESS, flags, token->Context);
}

bool ReceiveRecover(FRAME_RECEIVE_TOKEN* token) {
  if (!token->Stranded) return false;
  token->Stranded = FALSE;
  LinkRxDone(token);
  return true;
}

}  // namespace

void LinkReleaseAtNotify(PACKET_BUFFER* packet) {
  ASSERT(!mReleasingAtNotify);  // notify functions at one level do not interrupt each other
  mReleasingAtNotify = true;
  PacketRelease(packet);
  mReleasingAtNotify = false;
}

void LinkRecoverCompletions(IPV4_LINK* link) {
  TplRaise raised(TPL_CALLBACK);
  if (link->PendingReceive != nullptr) (void)ReceiveRecover(link->PendingReceive);
  // The stranded records are taken aside first: the callbacks may send and cancel frames.
  LIST_LINK stranded;
  ListInit(&stranded);
  LIST_FOR_EACH_SAFE(frame, next, &link->SentFrames) {
    auto* token = RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(frame);
    if (!token->Stranded) continue;
    ListRemove(&token->ListEntry);
    ListInsertTail(&stranded, &token->ListEntry);
  }
  while (!ListIsEmpty(&stranded)) {
    (void)FrameRecover(RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(ListFirst(&stranded)));
  }
  LIST_FOR_EACH_SAFE(entry, next, &link->ArpQues) {
    auto* queue = RecordOf<ARP_WAIT_QUEUE, &ARP_WAIT_QUEUE::ListEntry>(entry);
    if (!queue->Stranded) continue;
    ListRemove(&queue->ListEntry);
    ListInsertTail(&stranded, &queue->ListEntry);
  }
  while (!ListIsEmpty(&stranded)) {
    (void)ArpWaitQueueRecover(RecordOf<ARP_WAIT_QUEUE, &ARP_WAIT_QUEUE::ListEntry>(ListFirst(&stranded)));
  }
}

// ---------------------------------------------------------------------------------------------------------------

IPV4_LINK* LinkCreate(EFI_MANAGED_NETWORK_PROTOCOL* mnp, EFI_HANDLE controller, EFI_HANDLE image) {
  auto* link = static_cast<IPV4_LINK*>(PoolAlloc(sizeof(IPV4_LINK)));
  if (link == nullptr) return nullptr;
  EFI_SIMPLE_NETWORK_MODE mode;
  MemZero(&mode, sizeof(mode));
  // An unconfigured managed network answers EFI_NOT_STARTED and fills the mode all the same.
  EFI_STATUS status = mnp->GetModeData(mnp, nullptr, &mode);
  if (EFI_ERROR(status) && status != EFI_NOT_STARTED) {
    PoolFree(link);
    return nullptr;
  }
  link->Signature = IPV4_LINK::SIGNATURE;
  ListInit(&link->ServiceLink);
  link->RefCnt = 1;
  link->StationIp = 0;
  link->StationMask = 0;
  link->SubnetBroadcast = 0;
  link->ClassBroadcast = 0;
  link->Configured = FALSE;
  link->ControllerHandle = controller;
  link->ImageHandle = image;
  link->MnpProtocol = mnp;
  link->ArpProtocol = nullptr;
  link->ArpChild = nullptr;
  ListInit(&link->ArpQues);
  ListInit(&link->SentFrames);
  ListInit(&link->Backlog);
  link->PendingReceive = nullptr;
  MemCopy(&link->StationMac, &mode.CurrentAddress, sizeof(EFI_MAC_ADDRESS));
  MemCopy(&link->LinkBroadcastMac, &mode.BroadcastAddress, sizeof(EFI_MAC_ADDRESS));
  link->MacLength = mode.HwAddressSize;
  ListInit(&link->IpInstances);
  link->Promiscuous = FALSE;
  link->SpareSendTokens = nullptr;
  link->SpareSendCount = 0;
  ListInit(&link->FramesHeld);
  link->SpareReceiveCount = 0;
  link->SpareReceiveBusy = FALSE;
  link->ReceivesPosted = 0;
  return link;
}

// ---------------------------------------------------------------------------------------------------------------
// The children's ties.

namespace {

// One child's open of an ARP child, BY_CHILD_CONTROLLER: the child handle becomes the ARP child's child in
// the handle database.
[[nodiscard]] EFI_STATUS MemberArpOpen(IPV4_LINK* link, EFI_HANDLE arpChild, LINK_MEMBERSHIP* member) {
  EFI_ARP_PROTOCOL* arp = nullptr;
  return gBS->OpenProtocol(arpChild, &gEfiArpProtocolGuid, reinterpret_cast<VOID**>(&arp), link->ImageHandle,
                           member->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

void MemberArpClose(IPV4_LINK* link, EFI_HANDLE arpChild, LINK_MEMBERSHIP* member) {
  gBS->CloseProtocol(arpChild, &gEfiArpProtocolGuid, link->ImageHandle, member->ChildHandle);
}

// The link's ARP child is being replaced (its address changes; either may be nullptr, for no address): each
// child tied to the link moves its open from the old ARP child to the new one, so that the old one can go
// (an open would keep it, answering for the old address) and the new one is the children's parent.
void MembersMoveArpOpens(IPV4_LINK* link, EFI_HANDLE oldArpChild, EFI_HANDLE newArpChild) {
  LIST_FOR_EACH(entry, &link->IpInstances) {
    auto* member = ContainerOf<LINK_MEMBERSHIP, &LINK_MEMBERSHIP::Entry>(entry);
    if (oldArpChild != nullptr) MemberArpClose(link, oldArpChild, member);
    if (newArpChild == nullptr) continue;
    // Only the handle database's record of the relationship depends on this open: a refusal loses that and
    // nothing else (the child's reset then finds nothing to close).
    EFI_STATUS status = MemberArpOpen(link, newArpChild, member);
    if (EFI_ERROR(status)) DebugMessage(DEBUG_WARN, "Velinet: a child's ARP open did not move: %r\n", status);
  }
}

}  // namespace

EFI_STATUS LinkAttachChild(IPV4_LINK* link, LINK_MEMBERSHIP* member, EFI_HANDLE childHandle) {
  member->ChildHandle = childHandle;
  if (link->ArpProtocol != nullptr) {
    EFI_STATUS status = MemberArpOpen(link, link->ArpChild, member);
    if (EFI_ERROR(status)) return status;
  }
  ListInsertTail(&link->IpInstances, &member->Entry);
  ++link->RefCnt;
  return EFI_SUCCESS;
}

void LinkDetachChild(IPV4_LINK* link, LINK_MEMBERSHIP* member) {
  if (!ListIsEmpty(&member->Entry)) {
    ListRemove(&member->Entry);
    ListInit(&member->Entry);
  }
  if (link->ArpProtocol != nullptr) MemberArpClose(link, link->ArpChild, member);
  LinkRelease(link, member->Child);
}

void LinkMoveChild(IPV4_LINK* from, IPV4_LINK* to, LINK_MEMBERSHIP* member) {
  ASSERT(from->RefCnt > 1);
  ListRemove(&member->Entry);
  if (from->ArpProtocol != nullptr) MemberArpClose(from, from->ArpChild, member);
  --from->RefCnt;
  if (to->ArpProtocol != nullptr) {
    EFI_STATUS status = MemberArpOpen(to, to->ArpChild, member);
    if (EFI_ERROR(status)) DebugMessage(DEBUG_WARN, "Velinet: a child's ARP open did not move: %r\n", status);
  }
  ListInsertTail(&to->IpInstances, &member->Entry);
  ++to->RefCnt;
}

void LinkChildArpClose(IPV4_LINK* link, LINK_MEMBERSHIP* member) {
  if (link->ArpProtocol != nullptr) MemberArpClose(link, link->ArpChild, member);
}

void LinkChildArpReopen(IPV4_LINK* link, LINK_MEMBERSHIP* member) {
  if (link->ArpProtocol != nullptr) (void)MemberArpOpen(link, link->ArpChild, member);
}

namespace {

// Closes an ARP child's protocol (when open) and destroys the child (when made).
void ArpChildDestroy(IPV4_LINK* link, EFI_HANDLE child, EFI_ARP_PROTOCOL* protocol) {
  if (protocol != nullptr) gBS->CloseProtocol(child, &gEfiArpProtocolGuid, link->ImageHandle, link->ControllerHandle);
  if (child == nullptr) return;
  // The ARP driver keeps a child it cannot destroy; the link lets go of it all the same.
  EFI_STATUS status = NetDestroyChild(link->ControllerHandle, link->ImageHandle, &gEfiArpServiceBindingProtocolGuid, child);
  if (EFI_ERROR(status)) DebugMessage(DEBUG_WARN, "Velinet: the ARP child stays: %r\n", status);
}

// An ARP child for station address (host order, not 0), opened and configured; on failure nothing is left.
[[nodiscard]] EFI_STATUS ArpChildCreate(IPV4_LINK* link, UINT32 address, EFI_HANDLE* child,
                                        EFI_ARP_PROTOCOL** protocol) {
  *child = nullptr;
  *protocol = nullptr;
  ScopeExit undo([&] {
    ArpChildDestroy(link, *child, *protocol);
    *child = nullptr;
    *protocol = nullptr;
  });
  EFI_STATUS status =
      NetCreateChild(link->ControllerHandle, link->ImageHandle, &gEfiArpServiceBindingProtocolGuid, child);
  if (EFI_ERROR(status)) {
    *child = nullptr;
    return status;
  }
  status = gBS->OpenProtocol(*child, &gEfiArpProtocolGuid, reinterpret_cast<VOID**>(protocol), link->ImageHandle,
                             link->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) {
    *protocol = nullptr;
    return status;
  }
  UINT32 station = SwapBytes32(address);
  EFI_ARP_CONFIG_DATA config = {};
  config.SwAddressType = Ipv4EtherType;
  config.SwAddressLength = 4;
  config.StationAddress = &station;
  // Time-outs and retries of 0 select the ARP driver's defaults.
  status = (*protocol)->Configure(*protocol, &config);
  if (EFI_ERROR(status)) return status;
  undo.Dismiss();
  return EFI_SUCCESS;
}

// Ends the link's ARP: frames still waiting for a next hop can no longer be resolved (each queue's request is
// cancelled and its frames complete with EFI_NO_MAPPING), then the child goes.
void LinkArpDestroy(IPV4_LINK* link) {
  {
    TplRaise raised(TPL_CALLBACK);
    ArpWaitQueuesCancel(link, [](ARP_WAIT_QUEUE*) { return true; });
  }
  ArpChildDestroy(link, link->ArpChild, link->ArpProtocol);
  link->ArpProtocol = nullptr;
  link->ArpChild = nullptr;
}

}  // namespace

EFI_STATUS LinkSetAddress(IPV4_LINK* link, UINT32 address, UINT32 mask) {
  // An address of class A, B or C (0 counts as class A) and a contiguous mask. The address may come from a
  // stored configuration, so anything else is refused rather than trusted.
  INTN addressClass = NetIpClass(address);
  INTN prefix = NetMaskLength(mask);
  if (addressClass > IP4_ADDR_CLASSC || prefix > 32) return EFI_INVALID_PARAMETER;

  // The new address's ARP child is made whole before anything of the old setting goes, so a change that
  // fails leaves the link as it was, its address and its ARP child still in force. No ARP is used while the
  // address is 0.
  EFI_HANDLE arpChild = nullptr;
  EFI_ARP_PROTOCOL* arpProtocol = nullptr;
  if (address != 0) {
    EFI_STATUS status = ArpChildCreate(link, address, &arpChild, &arpProtocol);
    if (EFI_ERROR(status)) return status;
  }
  // Frames are sent and completed from TPL_CALLBACK: none may find the address changed and the ARP child not,
  // or the link between two ARP children.
  TplRaise raised(TPL_CALLBACK);
  // The children bound to the link hold the old ARP child open, which would keep it (answering for the old
  // address) when it is destroyed; their opens move to the new one first.
  MembersMoveArpOpens(link, link->ArpChild, arpChild);
  LinkArpDestroy(link);
  link->ArpChild = arpChild;
  link->ArpProtocol = arpProtocol;

  link->StationIp = address;
  link->StationMask = mask;
  link->SubnetBroadcast = address | ~mask;
  // The natural class broadcast, but never for a network longer than the subnet.
  INTN classPrefix = 8 * addressClass;
  link->ClassBroadcast = address | ~MaskTable[prefix < classPrefix ? prefix : classPrefix];
  link->Configured = TRUE;
  return EFI_SUCCESS;
}

namespace {

// Resolves nextHop (host order) for a token of the caller's and hands it on: to the managed network, to the
// Backlog, or to the next hop's ARP wait queue. On failure the token has gone back.
[[nodiscard]] EFI_STATUS FrameSend(IPV4_LINK* link, FRAME_SEND_TOKEN* token, UINT32 nextHop) {
  // Until a list (the link's, or an ARP queue's) holds the token, a failure gives it back.
  ScopeExit release([&] { FrameSendTokenRelease(token); });

  UINT32 nextHopNetworkOrder = SwapBytes32(nextHop);
  if (nextHop == Ip4LimitedBroadcast) {
    MemCopy(&token->DestMac, &link->LinkBroadcastMac, sizeof(EFI_MAC_ADDRESS));
  } else if (IsMulticastAddress(nextHop)) {
    EFI_IP_ADDRESS group = {};
    MemCopy(&group.v4, &nextHopNetworkOrder, sizeof(group.v4));
    EFI_STATUS status = link->MnpProtocol->McastIpToMac(link->MnpProtocol, FALSE, &group, &token->DestMac);
    if (EFI_ERROR(status)) return status;
  } else {
    if (link->ArpProtocol == nullptr) return EFI_NO_MAPPING;
    EFI_STATUS status = link->ArpProtocol->Request(link->ArpProtocol, &nextHopNetworkOrder, nullptr, &token->DestMac);
    if (EFI_ERROR(status) && status != EFI_NOT_READY) return status;
    if (status == EFI_NOT_READY) {
      // One queue per next hop keeps the frames to it in send order while ARP resolves it.
      ARP_WAIT_QUEUE* queue = ArpWaitQueueFind(link, nextHopNetworkOrder);
      if (queue == nullptr) {
        queue = ArpWaitQueueCreate(link, nextHopNetworkOrder);
        if (queue == nullptr) return EFI_OUT_OF_RESOURCES;
        // When this request reports EFI_SUCCESS ARP signals the event too, so the queue is served either way.
        status = link->ArpProtocol->Request(link->ArpProtocol, &queue->NextHop, queue->ResolvedEvent,
                                            &queue->ResolvedMac);
        if (EFI_ERROR(status) && status != EFI_NOT_READY) {
          ArpWaitQueueRelease(queue, EFI_NO_MAPPING);
          return status;
        }
        ListInsertHead(&link->ArpQues, &queue->ListEntry);
      }
      ListInsertTail(&queue->WaitingFrames, &token->ListEntry);
      release.Dismiss();
      return EFI_SUCCESS;
    }
  }

  EFI_STATUS status = FrameTransmit(link, token);
  if (EFI_ERROR(status)) return status;
  release.Dismiss();
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LinkSendFrame(IPV4_LINK* link, IPV4_CHILD* child, PACKET_BUFFER* packet, UINT32 nextHop,
                         LINK_FRAME_CALLBACK callback, VOID* context) {
  TplRaise raised(TPL_CALLBACK);
  return LinkSendFrameAtCallback(link, child, packet, nextHop, callback, context);
}

EFI_STATUS LinkSendFrameAtCallback(IPV4_LINK* link, IPV4_CHILD* child, PACKET_BUFFER* packet, UINT32 nextHop,
                                   LINK_FRAME_CALLBACK callback, VOID* context) {
  ASSERT(link->Configured);
  FRAME_SEND_TOKEN* token = FrameSendTokenCreate(link, child, packet, callback, context);
  if (token == nullptr) return EFI_OUT_OF_RESOURCES;
  return FrameSend(link, token, nextHop);
}

EFI_STATUS LinkSendFragmentAtCallback(IPV4_LINK* link, IPV4_CHILD* child, const UINT8* header, UINT32 headerLength,
                                      PACKET_BUFFER* packet, UINT32 offset, UINT32 length, UINT32 nextHop,
                                      LINK_FRAME_CALLBACK callback, VOID* context) {
  ASSERT(link->Configured);
  ASSERT(header != nullptr && headerLength != 0 && headerLength <= LinkFragmentHeaderRoom);
  // The header's entry, then the range's: nearly every range lies in a view or two, which a token of the
  // standard size holds; only a range over more views takes a token made to its size.
  FRAME_SEND_TOKEN* token = FrameSendTokenTake(link, child, LinkStandardSendViews, packet, callback, context);
  if (token == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 entries = token->ViewCapacity - 1;
  EFI_STATUS status = PacketRangeTable(packet, offset, length, FrameFragments(token) + 1, &entries);
  if (status == EFI_BUFFER_TOO_SMALL) {
    FrameSendTokenRelease(token);
    token = FrameSendTokenTake(link, child, entries + 1, packet, callback, context);
    if (token == nullptr) return EFI_OUT_OF_RESOURCES;
    status = PacketRangeTable(packet, offset, length, FrameFragments(token) + 1, &entries);
  }
  if (EFI_ERROR(status)) {
    FrameSendTokenRelease(token);
    return status;
  }
  // Nearly every header has no options (20 bytes): a copy of fixed size is a few moves, not a call.
  constexpr UINT32 PlainHeaderLength = 20;
  if (headerLength == PlainHeaderLength) {
    __builtin_memcpy(token->FragmentHeader, header, PlainHeaderLength);
  } else {
    __builtin_memcpy(token->FragmentHeader, header, headerLength);
  }
  FRAGMENT_DESC* table = FrameFragments(token);
  table[0].Len = headerLength;
  table[0].Bulk = token->FragmentHeader;
  token->TxData.DataLength = headerLength + length;
  token->TxData.FragmentCount = static_cast<UINT16>(entries + 1);
  return FrameSend(link, token, nextHop);
}

bool LinkFrameOfChild(FRAME_SEND_TOKEN* token, VOID* context) {
  return token->IpInstance == static_cast<IPV4_CHILD*>(context);
}

void LinkCancelFrames(IPV4_LINK* link, EFI_STATUS status, LINK_FRAME_MATCH match, VOID* context) {
  TplRaise raised(TPL_CALLBACK);
  // The selected waiting frames complete with status; a queue left empty has its request cancelled.
  ArpWaitQueuesCancel(link, [&](ARP_WAIT_QUEUE* queue) {
    FramesCompleteSelected(&queue->WaitingFrames, status, match, context);
    return ListIsEmpty(&queue->WaitingFrames);
  });
  FramesCompleteSelected(&link->Backlog, status, match, context);

  // The same for the frames in the managed network's hands: each Cancel completes its token with
  // EFI_ABORTED and runs LinkTxDone, which takes the token off whichever list holds it (or, when that
  // deferred call was refused, the token is still first here and completes now). A token that a Cancel did
  // not complete goes back to SentFrames and completes later.
  LIST_LINK cancelling;
  ListInit(&cancelling);
  LIST_FOR_EACH_SAFE(frame, next, &link->SentFrames) {
    auto* token = RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(frame);
    if (match != nullptr && !match(token, context)) continue;
    ListRemove(&token->ListEntry);
    ListInsertTail(&cancelling, &token->ListEntry);
  }
  while (!ListIsEmpty(&cancelling)) {
    auto* token = RecordOf<FRAME_SEND_TOKEN, &FRAME_SEND_TOKEN::ListEntry>(ListFirst(&cancelling));
    if (FrameRecover(token)) continue;  // completed already
    link->MnpProtocol->Cancel(link->MnpProtocol, &token->TxToken);
    if (!ListIsEmpty(&cancelling) && ListFirst(&cancelling) == &token->ListEntry && !FrameRecover(token)) {
      ListRemove(&token->ListEntry);
      ListInsertTail(&link->SentFrames, &token->ListEntry);
    }
  }
}

void LinkRelease(IPV4_LINK* link, IPV4_CHILD* child) {
  ASSERT(link->RefCnt > 0);
  LinkCancelFrames(link, EFI_ABORTED, LinkFrameOfChild, child);
  if (--link->RefCnt > 0) return;

  // The frames of children that moved to another link (LinkMoveChild) end here too.
  LinkCancelFrames(link, EFI_ABORTED, nullptr, nullptr);
  // The receive callback may post a new receive while the cancelled (or an already completed) one is
  // reported; none may outlive the link.
  while (link->PendingReceive != nullptr) LinkStopReceive(link);
  ASSERT(ListIsEmpty(&link->IpInstances));
  ASSERT(ListIsEmpty(&link->ArpQues));
  ASSERT(ListIsEmpty(&link->SentFrames));
  ASSERT(ListIsEmpty(&link->Backlog));
  LinkArpDestroy(link);
  ListRemoveIfLinked(&link->ServiceLink);
  {
    // Frames a user still holds go back to the managed network when the user lets go, without the link.
    TplRaise raised(TPL_NOTIFY);
    while (!ListIsEmpty(&link->FramesHeld)) {
      LIST_LINK* entry = ListRemoveHead(&link->FramesHeld);
      ListInit(entry);
      ContainerOf<FRAME_RECEIVE_TOKEN, &FRAME_RECEIVE_TOKEN::ListEntry>(entry)->Interface = nullptr;
    }
  }
  LinkDropSpareTokens(link);
  PoolFree(link);
}

void LinkDropSpareTokens(IPV4_LINK* link) {
  {
    TplRaise raised(TPL_CALLBACK);
    while (FRAME_SEND_TOKEN* token = link->SpareSendTokens) {
      link->SpareSendTokens = token->NextSpare;
      --link->SpareSendCount;
      gBS->CloseEvent(token->TxToken.Event);
      PoolFree(token);
    }
  }
  for (;;) {
    FRAME_RECEIVE_TOKEN* token = nullptr;
    {
      TplRaise raised(TPL_NOTIFY);
      if (link->SpareReceiveCount == 0) break;
      token = link->SpareReceiveTokens[--link->SpareReceiveCount];
    }
    gBS->CloseEvent(token->RxToken.Event);
    PoolFree(token);
  }
}

UINT32 LinkSpareTokenCount(const IPV4_LINK* link) { return link->SpareSendCount + link->SpareReceiveCount; }

EFI_STATUS LinkStartReceive(IPV4_LINK* link, IPV4_CHILD* child, LINK_FRAME_CALLBACK callback, VOID* context) {
  TplRaise raised(TPL_CALLBACK);
  return LinkStartReceiveAtCallback(link, child, callback, context);
}

EFI_STATUS LinkStartReceiveAtCallback(IPV4_LINK* link, IPV4_CHILD* child, LINK_FRAME_CALLBACK callback,
                                      VOID* context) {
  if (link->PendingReceive != nullptr) return EFI_ALREADY_STARTED;
  FRAME_RECEIVE_TOKEN* token = SpareReceiveTokenTake(link, child, callback, context);
  if (token == nullptr) {
    token = FrameTokenCreate<FRAME_RECEIVE_TOKEN, &FRAME_RECEIVE_TOKEN::RxToken>(
        sizeof(FRAME_RECEIVE_TOKEN), OnFrameReceived, link, child, callback, context);
  }
  if (token == nullptr) return EFI_OUT_OF_RESOURCES;
  ListInit(&token->ListEntry);
  token->RxToken.Packet.RxData = nullptr;
  link->PendingReceive = token;
  ++link->ReceivesPosted;
  EFI_STATUS status = link->MnpProtocol->Receive(link->MnpProtocol, &token->RxToken);
  if (EFI_ERROR(status)) {
    link->PendingReceive = nullptr;
    FrameReceiveTokenRelease(token);
    return status;
  }
  return EFI_SUCCESS;
}

void LinkStopReceive(IPV4_LINK* link) {
  TplRaise raised(TPL_CALLBACK);
  FRAME_RECEIVE_TOKEN* token = link->PendingReceive;
  if (token == nullptr) return;
  // The cancelled receive (or a completion that was already queued) reaches LinkRxDone, which clears
  // PendingReceive, before the caller can free the link. The token stays pending until then, so one whose
  // deferred call was refused is still found (a pending token is alive) and completed here. A receive that
  // the completion's callback posts may reuse the very token, so the count of posts tells it apart.
  const UINT32 posted = link->ReceivesPosted;
  if (!ReceiveRecover(token)) {
    link->MnpProtocol->Cancel(link->MnpProtocol, &token->RxToken);
    (void)DeferredDispatch();  // EFI_NOT_FOUND: the managed network's own dispatch ran it
  }
  if (link->PendingReceive == token && link->ReceivesPosted == posted && !ReceiveRecover(token)) {
    // The managed network kept the token: it is not ours to complete, and the link may go before it comes
    // back, so the token is left without one (OnFrameReceived then gives the frame back and frees it).
    link->PendingReceive = nullptr;
    token->Interface = nullptr;
  }
}
