// The frame-send record and the receiving link of the host platform's network services.
#include "Platform/Host/Net/ServiceChildren.h"

#include "Platform/Host/Net/Dpc.h"
#include "Platform/Host/Net/ManagedNetwork.h"

namespace host {

// Sends frames through a managed-network child and receives them through another, tying each
// token's life to its event. Send builds a heap record that stays in sending_ until OnSent runs
// for its event, Transmit refuses it, or CloseAll drops it. On the receiving side CreateEvent must
// come before Open, which configures a child and starts the first receive. Each completion then
// goes from OnReceiveSignal to OnReceiveDeferred, which hands the frame on and reuses the same
// rxToken_ for the next receive.
struct FrameSender::SENDING {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx = {};
  EFI_MAC_ADDRESS Destination = {};
  std::vector<UINT8> Bytes;
  FrameSender* Sender = nullptr;
};

bool FrameSender::Send(EFI_MANAGED_NETWORK_PROTOCOL* mnp, const MAC_ADDRESS& destination, UINT16 protocolType,
                       std::vector<UINT8> bytes) {
  if (mnp == nullptr) return false;
  auto sending = std::make_unique<SENDING>();
  sending->Sender = this;
  sending->Bytes = std::move(bytes);
  sending->Destination = EfiMac(destination);
  // The token points into the record itself, so the record must not move or be freed while the
  // transmission is pending.
  sending->Tx.DestinationAddress = &sending->Destination;
  sending->Tx.SourceAddress = nullptr;
  sending->Tx.ProtocolType = protocolType;
  sending->Tx.DataLength = static_cast<UINT32>(sending->Bytes.size());
  // No media header is in the buffer, so DataLength equals the single fragment: 28 bytes of
  // payload give DataLength 28 and FragmentLength 28.
  sending->Tx.HeaderLength = 0;
  sending->Tx.FragmentCount = 1;
  sending->Tx.FragmentTable[0].FragmentLength = static_cast<UINT32>(sending->Bytes.size());
  sending->Tx.FragmentTable[0].FragmentBuffer = sending->Bytes.data();
  sending->Token.Packet.TxData = &sending->Tx;
  sending->Token.Status = EFI_NOT_READY;
  if (EFI_ERROR(platform_.Events().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &OnSent, sending.get(), nullptr,
                                               &sending->Token.Event))) {
    return false;
  }
  SENDING* record = sending.get();
  // Listed before Transmit, so that OnSent finds the record even if the event fires inside that
  // call. After a successful Transmit the record may already be freed, hence it is touched again
  // only on failure.
  sending_.push_back(std::move(sending));
  if (EFI_ERROR(mnp->Transmit(mnp, &record->Token))) {
    platform_.Events().CloseEvent(record->Token.Event);
    sending_.remove_if([record](const std::unique_ptr<SENDING>& entry) { return entry.get() == record; });
    return false;
  }
  return true;
}

VOID EFIAPI FrameSender::OnSent(EFI_EVENT event, VOID* context) {
  auto* record = static_cast<SENDING*>(context);
  FrameSender* sender = record->Sender;
  sender->platform_.Events().CloseEvent(event);
  // This frees the record, so sender was read from it beforehand and nothing may use record
  // afterwards.
  sender->sending_.remove_if([record](const std::unique_ptr<SENDING>& entry) { return entry.get() == record; });
}

FrameSender::FrameSender(Platform& platform) : platform_(platform) {}

FrameSender::~FrameSender() { CloseAll(); }

void FrameSender::CloseAll() {
  // Events are closed before the records go, since each event's context is a record.
  for (auto& sending : sending_) platform_.Events().CloseEvent(sending->Token.Event);
  sending_.clear();
}

bool ReceivingLink::CreateEvent(Platform& platform, RECEIVER receiver, VOID* context) {
  platform_ = &platform;
  receiver_ = receiver;
  context_ = context;
  if (EFI_ERROR(platform.Events().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &OnReceiveSignal, this, nullptr,
                                              &rxToken_.Event))) {
    rxToken_.Event = nullptr;
    return false;
  }
  return true;
}

bool ReceivingLink::Open(ManagedNetworkService& mnp, const EFI_MANAGED_NETWORK_CONFIG_DATA& config) {
  if (EFI_ERROR(mnp.CreateChild(&child_))) {
    child_ = nullptr;
    return false;
  }
  mnp_ = static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(
      platform_->Protocols().Interface(child_, gEfiManagedNetworkProtocolGuid));
  EFI_MANAGED_NETWORK_CONFIG_DATA copy = config;
  // A failure here leaves child_ set, which is how Close knows to destroy it.
  if (mnp_ == nullptr || EFI_ERROR(mnp_->Configure(mnp_, &copy))) return false;
  StartReceive();
  return true;
}

void ReceivingLink::Close(ManagedNetworkService& mnp) {
  // The pending receive is cancelled while the child still exists. The pointers cleared below make
  // a second Close do nothing.
  if (mnp_ != nullptr && receiving_) mnp_->Cancel(mnp_, &rxToken_);
  if (child_ != nullptr) mnp.DestroyChild(child_);
  mnp_ = nullptr;
  child_ = nullptr;
  if (rxToken_.Event != nullptr) platform_->Events().CloseEvent(rxToken_.Event);
  rxToken_.Event = nullptr;
}

void ReceivingLink::StartReceive() {
  // There is one token, so it must not be submitted again while a receive is pending.
  if (mnp_ == nullptr || receiving_) return;
  rxToken_.Status = EFI_NOT_READY;
  rxToken_.Packet.RxData = nullptr;
  if (mnp_->Receive(mnp_, &rxToken_) == EFI_SUCCESS) receiving_ = true;
}

// The receive completes at TPL_NOTIFY; the frame is handed on in a deferred call at TPL_CALLBACK.
VOID EFIAPI ReceivingLink::OnReceiveSignal(EFI_EVENT, VOID* context) {
  auto* link = static_cast<ReceivingLink*>(context);
  if (DpcService* dpc = DpcOf(*link->platform_)) {
    dpc->Queue(TPL_CALLBACK, &OnReceiveDeferred, link);
  } else {
    OnReceiveDeferred(link);
  }
}

VOID EFIAPI ReceivingLink::OnReceiveDeferred(VOID* context) {
  auto* link = static_cast<ReceivingLink*>(context);
  // Cleared first, or StartReceive below would return without submitting the token.
  link->receiving_ = false;
  if (link->rxToken_.Status == EFI_ABORTED) return;  // the link is closing
  EFI_MANAGED_NETWORK_RECEIVE_DATA* data = link->rxToken_.Packet.RxData;
  if (link->rxToken_.Status == EFI_SUCCESS && data != nullptr) {
    link->receiver_(link->context_, static_cast<const UINT8*>(data->PacketData), data->DataLength);
    // Recycling gives the buffer back, so the receiver must copy whatever it keeps before it
    // returns.
    link->platform_->Events().SignalEvent(data->RecycleEvent);
  }
  link->StartReceive();
}

}  // namespace host
