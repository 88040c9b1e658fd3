// The frame-send record of the host platform's network services.
#include "Platform/Host/Net/ServiceChildren.h"

namespace host {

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
  sending->Tx.DestinationAddress = &sending->Destination;
  sending->Tx.SourceAddress = nullptr;
  sending->Tx.ProtocolType = protocolType;
  sending->Tx.DataLength = static_cast<UINT32>(sending->Bytes.size());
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
  sender->sending_.remove_if([record](const std::unique_ptr<SENDING>& entry) { return entry.get() == record; });
}

FrameSender::FrameSender(Platform& platform) : platform_(platform) {}

FrameSender::~FrameSender() { CloseAll(); }

void FrameSender::CloseAll() {
  for (auto& sending : sending_) platform_.Events().CloseEvent(sending->Token.Event);
  sending_.clear();
}

}  // namespace host
