// DHCP4 over the card: a client (RFC 2131/2132) per child. Start broadcasts DISCOVER with the broadcast flag
// (servers then broadcast their answers, before we have an address), takes the first OFFER, REQUESTs it and is
// bound at the ACK; DISCOVERs and REQUESTs go again after the configured time-outs (by default 4, 8, 16 and
// 32 seconds, and 4, 8 and 16), and a NAK or silence ends the attempt back in Dhcp4Init. A bound child
// renews at T1 (a REQUEST to its server), rebinds at T2 (broadcast) and loses its address when the lease
// runs out. The service hands every IPv4 frame to DHCP4Input; messages leave as broadcast frames.
//
// Start with a completion event returns at once and signals it when the attempt ends, bound or not; without
// one it waits (at TPL_APPLICATION, in boot services) and returns EFI_SUCCESS, EFI_TIMEOUT or EFI_ABORTED.
// RenewRebind, Release, Build and TransmitReceive answer EFI_UNSUPPORTED.
#include "Platform/Qemu/Net/ServiceChildren.h"

namespace {

constexpr UINT16 ClientPort = 68;
constexpr UINT16 ServerPort = 67;
constexpr UINT32 BootpFixed = 236;
constexpr UINT32 MessageOptions = BootpFixed + 4;
constexpr UINT32 MinimumMessage = 300;
constexpr UINT32 MaximumMessage = 1500 - 20 - 8;
constexpr UINT32 MagicCookie = 0x63825363;
constexpr UINT32 InfiniteLease = 0xFFFFFFFF;
constexpr UINT64 Second = 10000000;
constexpr UINT32 MaximumTries = 8;
constexpr UINT32 MaximumOptionBytes = 512;  // the options a user configures, kept with the child
constexpr UINT8 BootRequest = 1, BootReply = 2;
constexpr UINT8 Discover = 1, Offer = 2, Request = 3, Ack = 5, Nak = 6;
constexpr UINT8 OptionPad = 0, OptionSubnetMask = 1, OptionRouter = 3, OptionRequestedAddress = 50,
                OptionLeaseTime = 51, OptionMessageType = 53, OptionServerId = 54, OptionRenewalTime = 58,
                OptionRebindingTime = 59, OptionClientId = 61, OptionEnd = 255;
constexpr UINT32 DefaultDiscoverTimeouts[] = {4, 8, 16, 32};
constexpr UINT32 DefaultRequestTimeouts[] = {4, 8, 16};

}  // namespace

struct QNET_DHCP4_CHILD {
  static constexpr UINT32 SIGNATURE = 0x50434844;  // "DHCP"
  UINT32 Signature;
  QNET_DHCP4_CHILD* Next;
  QNET_SERVICE* Service;
  EFI_HANDLE Handle;
  BOOLEAN Destroying;
  EFI_DHCP4_PROTOCOL Protocol;
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA Config;  // its lists point into the child
  UINT32 DiscoverTimeouts[MaximumTries];
  UINT32 RequestTimeouts[MaximumTries];
  UINT32 OptionCount;
  EFI_DHCP4_PACKET_OPTION* OptionPointers[64];
  UINT8 OptionBytes[MaximumOptionBytes];
  // The attempt.
  UINT32 Xid;
  UINT32 Attempt;
  UINT64 Deadline;  // the service clock; 0 = no timer
  EFI_STATUS Result;
  EFI_EVENT Completion;
  // The lease.
  UINT32 OfferedAddress, OfferServer;
  UINT32 ClientAddress, ServerAddress, Mask, Router;
  UINT32 LeaseTime, Renewal, Rebinding;
  EFI_DHCP4_PACKET* Reply;  // pool, Size bytes
};

namespace {

constinit UINT32 mNextXid = 0x51A70001;

QNET_DHCP4_CHILD* ChildOf(EFI_DHCP4_PROTOCOL* This) {
  return QnetRecordOf<QNET_DHCP4_CHILD>(This, &QNET_DHCP4_CHILD::Protocol);
}

UINT16 Fold(UINT64 sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(~sum);
}

UINT64 SumWords(const UINT8* bytes, UINT32 length, UINT64 sum = 0) {
  for (UINT32 at = 0; at + 1 < length; at += 2) sum += QnetRead16(bytes + at);
  if (length & 1) sum += static_cast<UINT32>(bytes[length - 1]) << 8;
  return sum;
}

// Walks the options of a message (length bytes from its start): visit(code, data, length, option) for each;
// false when an option runs past the end.
template <typename VISIT>
bool WalkOptions(const UINT8* message, UINT32 length, VISIT&& visit) {
  UINT32 at = MessageOptions;
  while (at < length) {
    UINT8 code = message[at];
    if (code == OptionPad) {
      ++at;
      continue;
    }
    if (code == OptionEnd) return true;
    if (at + 2 > length || at + 2 + message[at + 1] > length) return false;
    visit(code, message + at + 2, message[at + 1], message + at);
    at += 2 + message[at + 1];
  }
  return true;
}

void Arm(QNET_DHCP4_CHILD* child, UINT64 seconds) { child->Deadline = child->Service->Clock + seconds * Second; }

void Finish(QNET_DHCP4_CHILD* child, EFI_STATUS status) {
  child->Result = status;
  EFI_EVENT completion = child->Completion;
  child->Completion = nullptr;
  if (completion != nullptr) gQemuBootServices->SignalEvent(completion);
}

void Forget(QNET_DHCP4_CHILD* child) {
  child->ClientAddress = 0;
  QnetFree(child->Reply);
  child->Reply = nullptr;
}

// A DHCP message in UDP from 68 to 67 in IPv4 to destination, in a broadcast frame (no ARP is done: the
// server's unicast address is reached through the same broadcast frame).
void Send(QNET_DHCP4_CHILD* child, UINT8 type, UINT32 destination) {
  QNET_SERVICE* service = child->Service;
  bool leased = child->State == Dhcp4Renewing || child->State == Dhcp4Rebinding;
  UINT8* frame = service->TxFrame;
  UINT8* ip = frame + QnetEthernetHeader;
  UINT8* udp = ip + 20;
  UINT8* message = udp + 8;
  QnetZero(frame, QnetEthernetHeader + 28 + MessageOptions);
  message[0] = BootRequest;
  message[1] = 1;
  message[2] = 6;
  QnetWrite32(message + 4, child->Xid);
  if (!leased) message[10] = 0x80;  // the broadcast flag
  if (leased) QnetWrite32(message + 12, child->ClientAddress);
  const UINT8* mac = service->Mode.CurrentAddress.Addr;
  QnetCopy(message + 28, mac, 6);
  QnetWrite32(message + BootpFixed, MagicCookie);
  UINT32 at = MessageOptions;
  auto option = [&](UINT8 code, const UINT8* data, UINT8 length) {
    message[at++] = code;
    message[at++] = length;
    QnetCopy(message + at, data, length);
    at += length;
  };
  auto address = [&](UINT8 code, UINT32 value) {
    UINT8 bytes[4];
    QnetWrite32(bytes, value);
    option(code, bytes, 4);
  };
  option(OptionMessageType, &type, 1);
  const UINT8 clientId[7] = {1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
  option(OptionClientId, clientId, 7);
  if (type == Request && child->State == Dhcp4Requesting) {
    address(OptionRequestedAddress, child->OfferedAddress);
    address(OptionServerId, child->OfferServer);
  } else if (type == Discover) {
    UINT32 wanted = QnetRead32(child->Config.ClientAddress.Addr);
    if (wanted != 0) address(OptionRequestedAddress, wanted);
  }
  for (UINT32 index = 0; index < child->OptionCount; ++index) {
    const EFI_DHCP4_PACKET_OPTION* configured = child->OptionPointers[index];
    UINT8 code = configured->OpCode;
    if (code == OptionMessageType || code == OptionClientId || code == OptionRequestedAddress ||
        code == OptionServerId || code == OptionEnd || code == OptionPad) {
      continue;
    }
    if (at + 2 + configured->Length + 1 > MaximumMessage) break;
    option(code, configured->Data, configured->Length);
  }
  message[at++] = OptionEnd;
  if (at < MinimumMessage) {
    QnetZero(message + at, MinimumMessage - at);
    at = MinimumMessage;
  }
  UINT16 udpLength = static_cast<UINT16>(8 + at);
  UINT16 total = static_cast<UINT16>(20 + udpLength);
  ip[0] = 0x45;
  QnetWrite16(ip + 2, total);
  QnetWrite16(ip + 4, static_cast<UINT16>(child->Xid));
  ip[8] = 64;
  ip[9] = 17;
  QnetWrite32(ip + 12, leased ? child->ClientAddress : 0);
  QnetWrite32(ip + 16, destination);
  QnetWrite16(ip + 10, Fold(SumWords(ip, 20)));
  QnetWrite16(udp, ClientPort);
  QnetWrite16(udp + 2, ServerPort);
  QnetWrite16(udp + 4, udpLength);
  UINT16 checksum = Fold(SumWords(udp, udpLength, SumWords(ip + 12, 8) + 17 + udpLength));
  QnetWrite16(udp + 6, checksum == 0 ? 0xFFFF : checksum);
  QnetCopy(frame, service->Mode.BroadcastAddress.Addr, 6);
  QnetCopy(frame + 6, mac, 6);
  QnetWrite16(frame + 12, QnetIpv4Type);
  // A message lost here is sent again at the next time-out.
  (void)ServiceSendFrame(service, QnetEthernetHeader + total);
}

struct REPLY {
  UINT8 Type;
  UINT32 YourAddress, ServerId, Mask, Router, Lease, Renewal, Rebinding;
  bool HasServerId;
};

// One DHCP message to port 68 for this child: checked against its bounds, then the state machine.
void Process(QNET_DHCP4_CHILD* child, const UINT8* message, UINT32 size) {
  QNET_SERVICE* service = child->Service;
  if (size < MessageOptions || message[0] != BootReply || QnetRead32(message + 4) != child->Xid) return;
  if (!QnetEqual(message + 28, service->Mode.CurrentAddress.Addr, 6)) return;
  if (QnetRead32(message + BootpFixed) != MagicCookie) return;
  REPLY reply = {};
  reply.YourAddress = QnetRead32(message + 16);
  bool whole = WalkOptions(message, size, [&](UINT8 code, const UINT8* data, UINT8 length, const UINT8*) {
    if (code == OptionMessageType && length == 1) reply.Type = data[0];
    if (length < 4) return;
    UINT32 value = QnetRead32(data);
    if (code == OptionServerId) {
      reply.ServerId = value;
      reply.HasServerId = true;
    } else if (code == OptionSubnetMask) {
      reply.Mask = value;
    } else if (code == OptionRouter) {
      reply.Router = value;
    } else if (code == OptionLeaseTime) {
      reply.Lease = value;
    } else if (code == OptionRenewalTime) {
      reply.Renewal = value;
    } else if (code == OptionRebindingTime) {
      reply.Rebinding = value;
    }
  });
  if (!whole || reply.Type == 0) return;

  if (child->State == Dhcp4Selecting) {
    if (reply.Type != Offer || !reply.HasServerId || reply.YourAddress == 0) return;
    child->OfferedAddress = reply.YourAddress;
    child->OfferServer = reply.ServerId;
    child->State = Dhcp4Requesting;
    child->Attempt = 0;
    Send(child, Request, 0xFFFFFFFF);
    Arm(child, child->RequestTimeouts[0]);
    return;
  }
  bool awaiting = child->State == Dhcp4Requesting || child->State == Dhcp4Renewing || child->State == Dhcp4Rebinding;
  if (!awaiting) return;
  UINT32 server = child->State == Dhcp4Requesting ? child->OfferServer : child->ServerAddress;
  if (reply.HasServerId && reply.ServerId != server && child->State != Dhcp4Rebinding) return;
  bool first = child->State == Dhcp4Requesting;
  if (reply.Type == Nak) {
    child->State = Dhcp4Init;
    Forget(child);
    child->Deadline = 0;
    if (first) Finish(child, EFI_ABORTED);
    return;
  }
  if (reply.Type != Ack || reply.YourAddress == 0) return;
  // The reply is kept as the packet GetModeData shows.
  auto* packet = QnetAllocZero<EFI_DHCP4_PACKET>(8 + size);
  if (packet == nullptr) return;  // the server repeats itself at our next REQUEST
  packet->Size = 8 + size;
  packet->Length = size;
  QnetCopy(&packet->Dhcp4, message, size);
  QnetFree(child->Reply);
  child->Reply = packet;
  child->ClientAddress = reply.YourAddress;
  child->ServerAddress = reply.HasServerId ? reply.ServerId : server;
  child->Mask = reply.Mask;
  child->Router = reply.Router;
  UINT32 lease = reply.Lease == 0 ? 1 : reply.Lease;
  child->LeaseTime = lease;
  // T1 and T2 that are missing or out of order take their defaults (half and seven eighths of the lease).
  UINT32 renewal = reply.Renewal, rebinding = reply.Rebinding;
  if (rebinding == 0 || rebinding >= lease) rebinding = static_cast<UINT32>(static_cast<UINT64>(lease) * 7 / 8);
  if (renewal == 0 || renewal >= rebinding) renewal = lease / 2 < rebinding ? lease / 2 : rebinding;
  child->Renewal = renewal;
  child->Rebinding = rebinding;
  child->State = Dhcp4Bound;
  if (lease == InfiniteLease) {
    child->Deadline = 0;
  } else {
    Arm(child, renewal);
  }
  if (first) Finish(child, EFI_SUCCESS);
}

void OnDeadline(QNET_DHCP4_CHILD* child) {
  child->Deadline = 0;
  switch (child->State) {
    case Dhcp4Selecting:
      if (++child->Attempt < child->Config.DiscoverTryCount) {
        Send(child, Discover, 0xFFFFFFFF);
        Arm(child, child->DiscoverTimeouts[child->Attempt]);
        return;
      }
      child->State = Dhcp4Init;
      Finish(child, EFI_TIMEOUT);
      return;
    case Dhcp4Requesting:
      if (++child->Attempt < child->Config.RequestTryCount) {
        Send(child, Request, 0xFFFFFFFF);
        Arm(child, child->RequestTimeouts[child->Attempt]);
        return;
      }
      child->State = Dhcp4Init;
      Finish(child, EFI_TIMEOUT);
      return;
    case Dhcp4Bound:
      // T1: renew with the server that gave the lease; T2 comes next.
      child->State = Dhcp4Renewing;
      child->Xid = mNextXid++;
      Send(child, Request, child->ServerAddress);
      Arm(child, child->Rebinding - child->Renewal);
      return;
    case Dhcp4Renewing:
      child->State = Dhcp4Rebinding;
      Send(child, Request, 0xFFFFFFFF);
      Arm(child, child->LeaseTime - child->Rebinding);
      return;
    case Dhcp4Rebinding:
      child->State = Dhcp4Init;  // the lease ran out
      Forget(child);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The protocol.

EFI_IPv4_ADDRESS AddressOf(UINT32 value) {
  EFI_IPv4_ADDRESS address;
  QnetWrite32(address.Addr, value);
  return address;
}

EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_MODE_DATA* Dhcp4ModeData) {
  QNET_DHCP4_CHILD* child = ChildOf(This);
  if (child == nullptr || Dhcp4ModeData == nullptr) return EFI_INVALID_PARAMETER;
  QnetTpl raised(TPL_CALLBACK);
  QnetZero(Dhcp4ModeData, sizeof(*Dhcp4ModeData));
  Dhcp4ModeData->State = child->State;
  QnetAssign(Dhcp4ModeData->ConfigData, child->Config);
  QnetCopy(Dhcp4ModeData->ClientMacAddress.Addr, child->Service->Mode.CurrentAddress.Addr, 6);
  bool leased = child->State == Dhcp4Bound || child->State == Dhcp4Renewing || child->State == Dhcp4Rebinding;
  if (leased) {
    Dhcp4ModeData->ClientAddress = AddressOf(child->ClientAddress);
    Dhcp4ModeData->ServerAddress = AddressOf(child->ServerAddress);
    Dhcp4ModeData->RouterAddress = AddressOf(child->Router);
    Dhcp4ModeData->SubnetMask = AddressOf(child->Mask);
    Dhcp4ModeData->LeaseTime = child->LeaseTime;
    Dhcp4ModeData->ReplyPacket = child->Reply;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL* This) {
  QNET_DHCP4_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  QnetTpl raised(TPL_CALLBACK);
  child->Deadline = 0;
  child->Completion = nullptr;
  if (child->Result == EFI_NOT_READY) child->Result = EFI_ABORTED;
  child->State = Dhcp4Stopped;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_CONFIG_DATA* Config) {
  QNET_DHCP4_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  QnetTpl raised(TPL_CALLBACK);
  EFI_DHCP4_STATE state = child->State;
  if (Config == nullptr) {
    (void)Stop(This);
    QnetZero(&child->Config, sizeof(child->Config));
    child->OptionCount = 0;
    child->State = Dhcp4Stopped;
    return EFI_SUCCESS;
  }
  if (state != Dhcp4Stopped && state != Dhcp4Init && state != Dhcp4InitReboot && state != Dhcp4Bound) {
    return EFI_ACCESS_DENIED;
  }
  if ((Config->DiscoverTryCount != 0 && Config->DiscoverTimeout == nullptr) ||
      (Config->RequestTryCount != 0 && Config->RequestTimeout == nullptr) ||
      (Config->OptionCount != 0 && Config->OptionList == nullptr) || Config->DiscoverTryCount > MaximumTries ||
      Config->RequestTryCount > MaximumTries || Config->OptionCount > 64) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 bytes = 0;
  for (UINT32 index = 0; index < Config->OptionCount; ++index) {
    if (Config->OptionList[index] == nullptr) return EFI_INVALID_PARAMETER;
    bytes += 2 + Config->OptionList[index]->Length;
  }
  if (bytes > MaximumOptionBytes) return EFI_INVALID_PARAMETER;
  UINT32 at = 0;
  for (UINT32 index = 0; index < Config->OptionCount; ++index) {
    const EFI_DHCP4_PACKET_OPTION* option = Config->OptionList[index];
    QnetCopy(child->OptionBytes + at, option, 2u + option->Length);
    child->OptionPointers[index] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(child->OptionBytes + at);
    at += 2 + option->Length;
  }
  child->OptionCount = Config->OptionCount;
  UINT32 discoverTries = Config->DiscoverTryCount;
  for (UINT32 index = 0; index < discoverTries; ++index) child->DiscoverTimeouts[index] = Config->DiscoverTimeout[index];
  if (discoverTries == 0) {
    for (UINT32 timeout : DefaultDiscoverTimeouts) child->DiscoverTimeouts[discoverTries++] = timeout;
  }
  UINT32 requestTries = Config->RequestTryCount;
  for (UINT32 index = 0; index < requestTries; ++index) child->RequestTimeouts[index] = Config->RequestTimeout[index];
  if (requestTries == 0) {
    for (UINT32 timeout : DefaultRequestTimeouts) child->RequestTimeouts[requestTries++] = timeout;
  }
  QnetAssign(child->Config, *Config);
  child->Config.DiscoverTryCount = discoverTries;
  child->Config.DiscoverTimeout = child->DiscoverTimeouts;
  child->Config.RequestTryCount = requestTries;
  child->Config.RequestTimeout = child->RequestTimeouts;
  child->Config.OptionList = child->OptionCount != 0 ? child->OptionPointers : nullptr;
  if (state != Dhcp4Bound) child->State = Dhcp4Init;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL* This, EFI_EVENT CompletionEvent) {
  QNET_DHCP4_CHILD* child = ChildOf(This);
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  {
    QnetTpl raised(TPL_CALLBACK);
    if (child->State == Dhcp4Stopped) return EFI_NOT_STARTED;
    if (child->State != Dhcp4Init && child->State != Dhcp4InitReboot) return EFI_ALREADY_STARTED;
    if (!child->Service->Mode.MediaPresent) return EFI_NO_MEDIA;
    child->Xid = mNextXid++;
    child->Attempt = 0;
    child->Result = EFI_NOT_READY;
    child->Completion = CompletionEvent;
    child->State = Dhcp4Selecting;
    Send(child, Discover, 0xFFFFFFFF);
    Arm(child, child->DiscoverTimeouts[0]);
  }
  if (CompletionEvent != nullptr) return EFI_SUCCESS;
  // Without an event the caller waits for the end of the attempt, in boot services (where timers run).
  EFI_TPL current = gQemuBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  gQemuBootServices->RestoreTPL(current);
  if (current != TPL_APPLICATION) {
    (void)Stop(This);
    return EFI_UNSUPPORTED;
  }
  while (child->Result == EFI_NOT_READY) {
    ServicePoll(child->Service);
    gQemuBootServices->Stall(1000);
  }
  return child->Result;
}

EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL*, BOOLEAN, EFI_EVENT) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Release(EFI_DHCP4_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_PACKET*, UINT32, UINT8*, UINT32, EFI_DHCP4_PACKET_OPTION**,
                        EFI_DHCP4_PACKET**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TransmitReceive(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* Packet, UINT32* OptionCount,
                        EFI_DHCP4_PACKET_OPTION** PacketOptionList) {
  if (ChildOf(This) == nullptr || Packet == nullptr || OptionCount == nullptr) return EFI_INVALID_PARAMETER;
  if (Packet->Length < MessageOptions || Packet->Size < Packet->Length + 8 ||
      QnetRead32(reinterpret_cast<const UINT8*>(&Packet->Dhcp4.Magik)) != MagicCookie) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* message = reinterpret_cast<const UINT8*>(&Packet->Dhcp4);
  UINT32 found = 0;
  bool whole = WalkOptions(message, Packet->Length, [&](UINT8, const UINT8*, UINT8, const UINT8* option) {
    if (PacketOptionList != nullptr && found < *OptionCount) {
      PacketOptionList[found] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(const_cast<UINT8*>(option));
    }
    ++found;
  });
  if (!whole) return EFI_INVALID_PARAMETER;
  bool small = PacketOptionList == nullptr || *OptionCount < found;
  *OptionCount = found;
  return small ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

constexpr EFI_DHCP4_PROTOCOL Dhcp4Template = {GetModeData, Configure, Start, RenewRebind, Release,
                                              Stop,        Build,     TransmitReceive, Parse};

void ChildMade(QNET_DHCP4_CHILD* child) { child->State = Dhcp4Stopped; }

void ChildGoing(QNET_DHCP4_CHILD* child) {
  (void)Stop(&child->Protocol);
  Forget(child);
}

constexpr QNET_CHILD_KIND<QNET_DHCP4_CHILD> Dhcp4Kind = {&QNET_SERVICE::Dhcp4Binding, &QNET_SERVICE::Dhcp4Children,
                                                         &gEfiDhcp4ProtocolGuid, &Dhcp4Template, ChildMade,
                                                         ChildGoing};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The service's side.

void Dhcp4Input(QNET_SERVICE* service, const UINT8* frame, UINT32 length) {
  if (service->Dhcp4Children == nullptr || length < QnetEthernetHeader + 20) return;
  const UINT8* ip = frame + QnetEthernetHeader;
  UINT32 available = length - QnetEthernetHeader;
  if ((ip[0] >> 4) != 4) return;
  UINT32 headerLength = static_cast<UINT32>(ip[0] & 0x0F) * 4;
  UINT32 total = QnetRead16(ip + 2);
  if (headerLength < 20 || total < headerLength + 8 || total > available) return;
  if (ip[9] != 17 || (QnetRead16(ip + 6) & 0x3FFF) != 0) return;  // UDP, and not a fragment
  const UINT8* udp = ip + headerLength;
  UINT32 udpLength = QnetRead16(udp + 4);
  if (QnetRead16(udp + 2) != ClientPort || udpLength < 8 || udpLength > total - headerLength) return;
  for (QNET_DHCP4_CHILD* child = service->Dhcp4Children; child != nullptr; child = child->Next) {
    if (!child->Destroying) Process(child, udp + 8, udpLength - 8);
  }
}

void Dhcp4Tick(QNET_SERVICE* service) {
  for (QNET_DHCP4_CHILD* child = service->Dhcp4Children; child != nullptr; child = child->Next) {
    if (child->Deadline != 0 && child->Deadline <= service->Clock) OnDeadline(child);
  }
}

constinit const QNET_CHILD_ENTRIES gQnetDhcp4Entries = QnetEntriesOf<Dhcp4Kind>;
