// The managed network over one simple-network card: its children, each with its configuration, groups,
// receive tokens and queue of waiting frames; the receive filters in software; transmission.
#include "Platform/Qemu/Net/ServiceChildren.h"

namespace {

QNET_MNP_CHILD* ChildOf(EFI_MANAGED_NETWORK_PROTOCOL* This) {
  return QnetRecordOf<QNET_MNP_CHILD>(This, &QNET_MNP_CHILD::Protocol);
}

bool IsMulticast(const UINT8* mac) { return (mac[0] & 1) != 0; }

// Returns a child's queued frames to the free list and ends its receive tokens with status.
void ChildFlush(QNET_MNP_CHILD* child, EFI_STATUS status) {
  while (QNET_RX_BUFFER* buffer = child->QueueHead) {
    child->QueueHead = buffer->Next;
    ServiceReturnBuffer(buffer);
  }
  child->QueueTail = nullptr;
  child->QueueLength = 0;
  // The tokens are taken off first: a user's notify may post again.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN* tokens[QnetMaximumReceives];
  UINT32 count = child->ReceiveCount;
  for (UINT32 index = 0; index < count; ++index) tokens[index] = child->Receives[index];
  child->ReceiveCount = 0;
  for (UINT32 index = 0; index < count; ++index) {
    tokens[index]->Status = status;
    tokens[index]->Packet.RxData = nullptr;
    gQemuBootServices->SignalEvent(tokens[index]->Event);
  }
  // Sent frames whose tokens still wait for the poll are told now.
  QNET_SERVICE* service = child->Service;
  UINT32 kept = 0;
  QNET_DONE mine[QnetMaximumDone];
  UINT32 mineCount = 0;
  for (UINT32 index = 0; index < service->DoneCount; ++index) {
    if (service->Done[index].Child == child) {
      mine[mineCount++] = service->Done[index];
    } else {
      service->Done[kept++] = service->Done[index];
    }
  }
  service->DoneCount = kept;
  for (UINT32 index = 0; index < mineCount; ++index) gQemuBootServices->SignalEvent(mine[index].Token->Event);
}

// Lends a buffer to a token and signals it.
void Complete(QNET_MNP_CHILD* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token, QNET_RX_BUFFER* buffer) {
  QNET_SERVICE* service = child->Service;
  {
    QnetTpl raised(TPL_NOTIFY);
    buffer->Lent = TRUE;
    ++service->LentCount;
  }
  ++service->Counters.Delivered;
  token->Status = EFI_SUCCESS;
  token->Packet.RxData = &buffer->RxData;
  gQemuBootServices->SignalEvent(token->Event);
}

EFI_MANAGED_NETWORK_COMPLETION_TOKEN* TakeReceive(QNET_MNP_CHILD* child) {
  if (child->ReceiveCount == 0) return nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token = child->Receives[0];
  for (UINT32 index = 1; index < child->ReceiveCount; ++index) child->Receives[index - 1] = child->Receives[index];
  --child->ReceiveCount;
  return token;
}

// Which of the child's receive switches let this frame in; false when none does.
bool Accepts(const QNET_MNP_CHILD* child, const QNET_SERVICE* service, const UINT8* frame,
             EFI_MANAGED_NETWORK_RECEIVE_DATA* flags) {
  const EFI_MANAGED_NETWORK_CONFIG_DATA& config = child->Config;
  UINT16 type = QnetRead16(frame + 12);
  if (config.ProtocolTypeFilter != 0 && config.ProtocolTypeFilter != type) return false;
  bool broadcast = QnetIsBroadcast(*reinterpret_cast<const EFI_MAC_ADDRESS*>(frame));
  bool multicast = !broadcast && IsMulticast(frame);
  bool ours = !broadcast && !multicast && QnetEqual(frame, service->Mode.CurrentAddress.Addr, 6);
  bool joined = false;
  if (multicast) {
    for (UINT32 index = 0; index < child->GroupCount; ++index) {
      if (QnetEqual(frame, child->Groups[index].Addr, 6)) joined = true;
    }
  }
  bool wanted = (broadcast && config.EnableBroadcastReceive) || (multicast && joined && config.EnableMulticastReceive) ||
                (ours && config.EnableUnicastReceive);
  if (!wanted && !config.EnablePromiscuousReceive) return false;
  flags->BroadcastFlag = broadcast ? TRUE : FALSE;
  flags->MulticastFlag = multicast ? TRUE : FALSE;
  flags->PromiscuousFlag = wanted ? FALSE : TRUE;
  return true;
}

void FillReceiveData(QNET_RX_BUFFER* buffer, const EFI_MANAGED_NETWORK_RECEIVE_DATA& flags) {
  EFI_MANAGED_NETWORK_RECEIVE_DATA& data = buffer->RxData;
  QnetZero(&data, sizeof(data));
  data.RecycleEvent = buffer->RecycleEvent;
  data.PacketLength = buffer->Length;
  data.HeaderLength = QnetEthernetHeader;
  data.AddressLength = 6;
  data.DataLength = buffer->Length - QnetEthernetHeader;
  data.BroadcastFlag = flags.BroadcastFlag;
  data.MulticastFlag = flags.MulticastFlag;
  data.PromiscuousFlag = flags.PromiscuousFlag;
  data.ProtocolType = QnetRead16(buffer->Frame + 12);
  data.DestinationAddress = buffer->Frame;
  data.SourceAddress = buffer->Frame + 6;
  data.MediaHeader = buffer->Frame;
  data.PacketData = buffer->Frame + QnetEthernetHeader;
}

// Gives one frame to one child: to its oldest token, or to the end of its queue (the oldest waiting frame
// makes room when the queue is full).
void Give(QNET_MNP_CHILD* child, QNET_RX_BUFFER* buffer) {
  if (EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token = TakeReceive(child)) {
    Complete(child, token, buffer);
    return;
  }
  if (child->QueueLength >= QnetMaximumQueued) {
    QNET_RX_BUFFER* oldest = child->QueueHead;
    child->QueueHead = oldest->Next;
    if (child->QueueHead == nullptr) child->QueueTail = nullptr;
    --child->QueueLength;
    ++child->Service->Counters.Dropped;
    ServiceReturnBuffer(oldest);
  }
  buffer->Next = nullptr;
  if (child->QueueTail == nullptr) {
    child->QueueHead = buffer;
  } else {
    child->QueueTail->Next = buffer;
  }
  child->QueueTail = buffer;
  ++child->QueueLength;
}

// ---------------------------------------------------------------------------------------------------------------
// The protocol.

EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                              EFI_SIMPLE_NETWORK_MODE* SnpModeData) {
  QNET_MNP_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  QNET_SERVICE* service = child->Service;
  if (MnpConfigData != nullptr) {
    if (child->Configured) {
      QnetAssign(*MnpConfigData, child->Config);
    } else {
      QnetZero(MnpConfigData, sizeof(*MnpConfigData));
    }
  }
  if (SnpModeData != nullptr) {
    // The media as the card reports it now, where it can tell.
    if (service->Mode.MediaPresentSupported) service->Mode.MediaPresent = service->Snp->Mode->MediaPresent;
    QnetAssign(*SnpModeData, service->Mode);
  }
  return child->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI Configure(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData) {
  QNET_MNP_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  QnetTpl raised(TPL_CALLBACK);
  if (MnpConfigData == nullptr) {
    // A reset: the child goes back to its state after creation.
    ChildFlush(child, EFI_ABORTED);
    child->GroupCount = 0;
    child->Configured = FALSE;
    QnetZero(&child->Config, sizeof(child->Config));
    return EFI_SUCCESS;
  }
  if (child->Configured && MnpConfigData->FlushQueuesOnReset) ChildFlush(child, EFI_ABORTED);
  QnetAssign(child->Config, *MnpConfigData);
  child->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI McastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS* IpAddress,
                               EFI_MAC_ADDRESS* MacAddress) {
  QNET_MNP_CHILD* child = ChildOf(This);
  if (child == nullptr || IpAddress == nullptr || MacAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  EFI_MAC_ADDRESS mac;
  QnetZero(&mac, sizeof(mac));
  if (Ipv6Flag) {
    mac.Addr[0] = 0x33;
    mac.Addr[1] = 0x33;
    QnetCopy(mac.Addr + 2, IpAddress->v6.Addr + 12, 4);
  } else {
    if ((IpAddress->v4.Addr[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
    mac.Addr[0] = 0x01;
    mac.Addr[1] = 0x00;
    mac.Addr[2] = 0x5E;
    mac.Addr[3] = IpAddress->v4.Addr[1] & 0x7F;
    mac.Addr[4] = IpAddress->v4.Addr[2];
    mac.Addr[5] = IpAddress->v4.Addr[3];
  }
  QnetAssign(*MacAddress, mac);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Groups(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS* MacAddress) {
  QNET_MNP_CHILD* child = ChildOf(This);
  if (child == nullptr || (JoinFlag && MacAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (MacAddress != nullptr && !IsMulticast(MacAddress->Addr)) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  QnetTpl raised(TPL_CALLBACK);
  if (!JoinFlag && MacAddress == nullptr) {
    if (child->GroupCount == 0) return EFI_NOT_FOUND;
    child->GroupCount = 0;
    return EFI_SUCCESS;
  }
  for (UINT32 index = 0; index < child->GroupCount; ++index) {
    if (!QnetEqual(child->Groups[index].Addr, MacAddress->Addr, 6)) continue;
    if (JoinFlag) return EFI_ALREADY_STARTED;
    --child->GroupCount;
    QnetAssign(child->Groups[index], child->Groups[child->GroupCount]);
    return EFI_SUCCESS;
  }
  if (!JoinFlag) return EFI_NOT_FOUND;
  if (child->GroupCount == QnetMaximumGroups) return EFI_OUT_OF_RESOURCES;
  QnetZero(&child->Groups[child->GroupCount], sizeof(EFI_MAC_ADDRESS));
  QnetCopy(child->Groups[child->GroupCount].Addr, MacAddress->Addr, 6);
  ++child->GroupCount;
  return EFI_SUCCESS;
}

// Checks the transmit data against the fragments it names and the MTU; the frame's length, header
// included, in *frameLength.
EFI_STATUS CheckTransmit(const QNET_SERVICE* service, const EFI_MANAGED_NETWORK_TRANSMIT_DATA* data,
                         UINT32* frameLength) {
  if (data->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  UINT64 total = 0;
  for (UINT16 index = 0; index < data->FragmentCount; ++index) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA& fragment = data->FragmentTable[index];
    if (fragment.FragmentLength == 0 || fragment.FragmentBuffer == nullptr) return EFI_INVALID_PARAMETER;
    total += fragment.FragmentLength;
  }
  if (total != static_cast<UINT64>(data->HeaderLength) + data->DataLength) return EFI_INVALID_PARAMETER;
  if (data->DataLength > service->Mode.MaxPacketSize) return EFI_INVALID_PARAMETER;
  if (data->HeaderLength == 0) {
    if (data->DestinationAddress == nullptr) return EFI_INVALID_PARAMETER;
    *frameLength = QnetEthernetHeader + data->DataLength;
    return EFI_SUCCESS;
  }
  if (data->HeaderLength != QnetEthernetHeader) return EFI_INVALID_PARAMETER;
  *frameLength = static_cast<UINT32>(total);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Transmit(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
  QNET_MNP_CHILD* child = ChildOf(This);
  if (child == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!child->Configured) return EFI_NOT_STARTED;
  QNET_SERVICE* service = child->Service;
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA* data = Token->Packet.TxData;
  UINT32 length = 0;
  EFI_STATUS status = CheckTransmit(service, data, &length);
  if (EFI_ERROR(status)) return status;
  QnetTpl raised(TPL_CALLBACK);
  for (UINT32 index = 0; index < service->DoneCount; ++index) {
    if (service->Done[index].Token == Token) return EFI_ACCESS_DENIED;
  }
  if (service->DoneCount == QnetMaximumDone) return EFI_NOT_READY;
  UINT8* frame = service->TxFrame;
  UINT32 at = 0;
  if (data->HeaderLength == 0) {
    QnetCopy(frame, data->DestinationAddress->Addr, 6);
    const EFI_MAC_ADDRESS* source = data->SourceAddress != nullptr ? data->SourceAddress : &service->Mode.CurrentAddress;
    QnetCopy(frame + 6, source->Addr, 6);
    QnetWrite16(frame + 12, data->ProtocolType);
    at = QnetEthernetHeader;
  }
  for (UINT16 index = 0; index < data->FragmentCount; ++index) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA& fragment = data->FragmentTable[index];
    QnetCopy(frame + at, fragment.FragmentBuffer, fragment.FragmentLength);
    at += fragment.FragmentLength;
  }
  status = ServiceSendFrame(service, length);
  // A card that is busy takes the frame later: the caller keeps it.
  if (status == EFI_NOT_READY) return EFI_NOT_READY;
  Token->Status = status;
  service->Done[service->DoneCount++] = {child, Token};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Receive(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
  QNET_MNP_CHILD* child = ChildOf(This);
  if (child == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  QnetTpl raised(TPL_CALLBACK);
  for (UINT32 index = 0; index < child->ReceiveCount; ++index) {
    if (child->Receives[index] == Token) return EFI_ACCESS_DENIED;
  }
  if (child->ReceiveCount == QnetMaximumReceives) return EFI_OUT_OF_RESOURCES;
  child->Receives[child->ReceiveCount++] = Token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Cancel(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
  QNET_MNP_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  QnetTpl raised(TPL_CALLBACK);
  QNET_SERVICE* service = child->Service;
  if (Token == nullptr) {
    // Every token of the child; its queued frames stay for the next receive.
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN* tokens[QnetMaximumReceives];
    UINT32 count = child->ReceiveCount;
    for (UINT32 index = 0; index < count; ++index) tokens[index] = child->Receives[index];
    child->ReceiveCount = 0;
    for (UINT32 index = 0; index < count; ++index) {
      tokens[index]->Status = EFI_ABORTED;
      gQemuBootServices->SignalEvent(tokens[index]->Event);
    }
    return QnetDispatched(service, EFI_SUCCESS);
  }
  for (UINT32 index = 0; index < child->ReceiveCount; ++index) {
    if (child->Receives[index] != Token) continue;
    for (UINT32 next = index + 1; next < child->ReceiveCount; ++next) child->Receives[next - 1] = child->Receives[next];
    --child->ReceiveCount;
    Token->Status = EFI_ABORTED;
    gQemuBootServices->SignalEvent(Token->Event);
    return QnetDispatched(service, EFI_SUCCESS);
  }
  // A sent frame's token is signalled now, with the card's status: the frame has left.
  for (UINT32 index = 0; index < service->DoneCount; ++index) {
    if (service->Done[index].Token != Token) continue;
    for (UINT32 next = index + 1; next < service->DoneCount; ++next) service->Done[next - 1] = service->Done[next];
    --service->DoneCount;
    gQemuBootServices->SignalEvent(Token->Event);
    return QnetDispatched(service, EFI_SUCCESS);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Poll(EFI_MANAGED_NETWORK_PROTOCOL* This) {
  QNET_MNP_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  if (!child->Configured) return EFI_NOT_STARTED;
  UINT64 before = child->Service->Counters.Received + child->Service->Counters.Delivered;
  ServicePoll(child->Service);
  UINT64 after = child->Service->Counters.Received + child->Service->Counters.Delivered;
  return after != before ? EFI_SUCCESS : EFI_NOT_READY;
}

constexpr EFI_MANAGED_NETWORK_PROTOCOL MnpTemplate = {GetModeData, Configure, McastIpToMac, Groups,
                                                      Transmit,    Receive,   Cancel,       Poll};

void ChildGoing(QNET_MNP_CHILD* child) { ChildFlush(child, EFI_ABORTED); }

constexpr QNET_CHILD_KIND<QNET_MNP_CHILD> MnpKind = {&QNET_SERVICE::MnpBinding, &QNET_SERVICE::MnpChildren,
                                                     &gEfiManagedNetworkProtocolGuid, &MnpTemplate, nullptr,
                                                     ChildGoing};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The service's side.

bool MnpDeliver(QNET_SERVICE* service, QNET_RX_BUFFER* buffer) {
  bool taken = false;
  for (QNET_MNP_CHILD* child = service->MnpChildren; child != nullptr; child = child->Next) {
    if (!child->Configured || child->Destroying) continue;
    EFI_MANAGED_NETWORK_RECEIVE_DATA flags = {};
    if (!Accepts(child, service, buffer->Frame, &flags)) continue;
    QNET_RX_BUFFER* copy = buffer;
    if (taken) {
      // A second child gets a copy of its own: each recycles when it is done.
      copy = ServiceTakeBuffer(service);
      if (copy == nullptr) {
        ++service->Counters.Dropped;
        continue;
      }
      copy->Length = buffer->Length;
      QnetCopy(copy->Frame, buffer->Frame, buffer->Length);
    }
    FillReceiveData(copy, flags);
    taken = true;
    Give(child, copy);
  }
  return taken;
}

bool MnpServeQueues(QNET_SERVICE* service) {
  bool moved = false;
  for (QNET_MNP_CHILD* child = service->MnpChildren; child != nullptr; child = child->Next) {
    while (child->QueueHead != nullptr && child->ReceiveCount != 0) {
      QNET_RX_BUFFER* buffer = child->QueueHead;
      child->QueueHead = buffer->Next;
      if (child->QueueHead == nullptr) child->QueueTail = nullptr;
      --child->QueueLength;
      Complete(child, TakeReceive(child), buffer);
      moved = true;
    }
  }
  return moved;
}

void MnpCompleteSent(QNET_SERVICE* service) {
  QNET_DONE done[QnetMaximumDone];
  UINT32 count = service->DoneCount;
  for (UINT32 index = 0; index < count; ++index) done[index] = service->Done[index];
  service->DoneCount = 0;
  for (UINT32 index = 0; index < count; ++index) gQemuBootServices->SignalEvent(done[index].Token->Event);
}

constinit const QNET_CHILD_ENTRIES gQnetMnpEntries = QnetEntriesOf<MnpKind>;
