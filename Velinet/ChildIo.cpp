// The child's datagram operations: Transmit (the token checked, the header template and a packet built over
// the user's fragments, handed to the output path), Receive (a token queued for delivery), Cancel and Poll;
// the release of a transmission's wrap, and the once-a-second ageing of transmit tokens.
#include "Velinet/ChildIo.h"

#include "Net/Address.h"
#include "Net/Deferred.h"
#include "Net/TokenMap.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/Tpl.h"
#include "Support/Unaligned.h"
#include "Velinet/Child.h"
#include "Velinet/Datagram.h"
#include "Velinet/Delivery.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Link.h"
#include "Velinet/Options.h"
#include "Velinet/Output.h"
#include "Velinet/Service.h"

namespace {

// Room left before the user's data for the header (and what the IPsec step may add).
constexpr UINT32 TransmitHeadRoom = Ip4MaxHeaderLength;

// A source or gateway a datagram may name on this link: unicast (class A, B or C, not the limited broadcast)
// and no broadcast of the link.
bool UnicastForLink(UINT32 address, const IPV4_LINK* link) {
  return NetIpClass(address) <= IP4_ADDR_CLASSC && address != Ip4LimitedBroadcast &&
         ClassifyForLink(address, link) <= DEST_MULTICAST;
}

// The user's header of a raw-data transmission sits at the start of the first fragment; it is taken off the
// fragment while the packet is built, and the fragment descriptor is always put back as it was.
struct RAW_HEADER_CUT {
  EFI_IP4_FRAGMENT_DATA* Fragment = nullptr;
  UINT32 Length = 0;
  ~RAW_HEADER_CUT() {
    if (Fragment == nullptr) return;
    Fragment->FragmentBuffer = static_cast<UINT8*>(Fragment->FragmentBuffer) - Length;
    Fragment->FragmentLength += Length;
  }
};

// What a transmit walk returns when a cancel may have taken other items off the map, the walk's next one
// among them (the link's completions that a cancel runs can end any transmission of the child): the walk
// starts over from the head rather than follow a pointer to an item that is gone.
constexpr EFI_STATUS WalkAgain = EFI_NOT_READY;

EFI_STATUS CancelTxItem(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID* context) {
  auto* token = static_cast<EFI_IP4_COMPLETION_TOKEN*>(context);
  if (token != nullptr && item->Key != token) return EFI_SUCCESS;
  auto* wrap = static_cast<SEND_WRAP*>(item->Value);
  // A given token is cancelled only when it has completed: a transmission that outlived its child's reset
  // has no link to cancel it on (or its frames are on a link the child has left), and a managed network may
  // keep a frame it is asked to cancel; such a token ends when its frames do, and is not found here.
  if (wrap->Child->BoundLink == nullptr) return token != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
  const INTN before = map->Count;
  // Every frame of the datagram completes with EFI_ABORTED; the wrap's release takes the item off the map
  // and signals the token before this returns.
  CancelDatagram(wrap->Child->BoundLink, wrap->Packet, EFI_ABORTED);
  if (token != nullptr) return NetItemInMap(map, item) ? EFI_NOT_FOUND : EFI_ABORTED;
  // Starting over revisits only tokens whose frames the managed network still holds; each new start
  // follows an item gone, so the walks end.
  const INTN gone = before - map->Count;
  return gone > (NetItemInMap(map, item) ? 0 : 1) ? WalkAgain : EFI_SUCCESS;
}

EFI_STATUS CancelRxItem(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID* context) {
  auto* token = static_cast<EFI_IP4_COMPLETION_TOKEN*>(context);
  if (token != nullptr && item->Key != token) return EFI_SUCCESS;
  auto* pending = static_cast<EFI_IP4_COMPLETION_TOKEN*>(TokenMapRemove(map, item, nullptr));
  pending->Status = EFI_ABORTED;
  pending->Packet.RxData = nullptr;
  gBS->SignalEvent(pending->Event);
  return token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// A time-out that ran out this second; the walk that counts down cancels nothing (see WalkAgain).
constexpr INT64 SecondsExpired = -1;

EFI_STATUS AgeTxToken(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID* context) {
  (void)map;
  (void)context;
  auto* wrap = static_cast<SEND_WRAP*>(item->Value);
  if (wrap->SecondsLeft > 0 && --wrap->SecondsLeft == 0) wrap->SecondsLeft = SecondsExpired;
  return EFI_SUCCESS;
}

EFI_STATUS CancelExpiredTxItem(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID* context) {
  (void)map;
  (void)context;
  auto* wrap = static_cast<SEND_WRAP*>(item->Value);
  if (wrap->SecondsLeft != SecondsExpired) return EFI_SUCCESS;
  wrap->SecondsLeft = 0;
  CancelDatagram(wrap->Child->BoundLink, wrap->Packet, EFI_ABORTED);
  return WalkAgain;
}

// The result of a cancelling walk: a given token that was found and cancelled ends the walk with EFI_ABORTED.
bool WalkFailed(EFI_STATUS status, const EFI_IP4_COMPLETION_TOKEN* token, EFI_STATUS* result) {
  if (!EFI_ERROR(status)) return false;
  *result = token != nullptr && status == EFI_ABORTED ? EFI_SUCCESS : status;
  return true;
}

}  // namespace

EFI_STATUS TokenAlreadyQueued(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID* context) {
  (void)map;
  auto* token = static_cast<EFI_IP4_COMPLETION_TOKEN*>(context);
  auto* queued = static_cast<EFI_IP4_COMPLETION_TOKEN*>(item->Key);
  if (queued == token || queued->Event == token->Event) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

EFI_STATUS TxTokenValid(EFI_IP4_COMPLETION_TOKEN* token, IPV4_LINK* link, BOOLEAN rawData) {
  if (token == nullptr || token->Event == nullptr || token->Packet.TxData == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_IP4_TRANSMIT_DATA* txData = token->Packet.TxData;
  if (txData->TotalDataLength == 0 || txData->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (txData->TotalDataLength > Ip4MaxDatagramLength) return EFI_BAD_BUFFER_SIZE;
  // Summed in 64 bits: lengths that wrap a 32-bit sum must not pass for the total.
  UINT64 sum = 0;
  for (UINT32 index = 0; index < txData->FragmentCount; ++index) {
    const EFI_IP4_FRAGMENT_DATA& fragment = txData->FragmentTable[index];
    if (fragment.FragmentBuffer == nullptr || fragment.FragmentLength == 0) return EFI_INVALID_PARAMETER;
    sum += fragment.FragmentLength;
  }
  if (sum != txData->TotalDataLength) return EFI_INVALID_PARAMETER;
  if (rawData) return EFI_SUCCESS;

  if (txData->OptionsLength != 0) {
    if (txData->OptionsLength > Ip4MaxHeaderLength - Ip4MinHeaderLength || txData->OptionsBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!OptionsValid(static_cast<const UINT8*>(txData->OptionsBuffer), txData->OptionsLength, false)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (txData->OverrideData != nullptr) {
    const EFI_IP4_OVERRIDE_DATA* override = txData->OverrideData;
    if (!UnicastForLink(HostOrderOf(override->SourceAddress), link)) return EFI_INVALID_PARAMETER;
    UINT32 gateway = HostOrderOf(override->GatewayAddress);
    if (gateway != 0) {
      if (!UnicastForLink(gateway, link) || ((gateway ^ link->StationIp) & link->StationMask) != 0) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  UINT32 optionRoom = (txData->OptionsLength + 3) & ~3u;
  if (txData->TotalDataLength + optionRoom + Ip4MinHeaderLength > Ip4MaxDatagramLength) return EFI_BAD_BUFFER_SIZE;
  return EFI_SUCCESS;
}

VOID OnChildPacketSent(IPV4_CHILD* child, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 linkFlags,
                       VOID* context) {
  (void)child;
  (void)linkFlags;
  auto* wrap = static_cast<SEND_WRAP*>(context);
  wrap->UserToken->Status = status;
  PacketRelease(packet);
}

VOID EFIAPI OnTxWrapFreed(VOID* context) {
  auto* wrap = static_cast<SEND_WRAP*>(context);
  if (wrap->SecRecycleEvent != nullptr) gBS->SignalEvent(wrap->SecRecycleEvent);
  TOKEN_MAP_ITEM* item = TokenMapFind(&wrap->Child->TxTokenMap, wrap->UserToken);
  if (item != nullptr) TokenMapRemove(&wrap->Child->TxTokenMap, item, nullptr);
  if (wrap->Transmitted) {
    gBS->SignalEvent(wrap->UserToken->Event);
    (void)DeferredDispatch();
  }
  PoolFreeSmall(wrap, sizeof(SEND_WRAP));
}

EFI_STATUS ChildCancel(IPV4_CHILD* child, EFI_IP4_COMPLETION_TOKEN* token) {
  EFI_STATUS result = EFI_SUCCESS;
  EFI_STATUS status;
  do {
    status = TokenMapIterate(&child->TxTokenMap, CancelTxItem, token);
  } while (status == WalkAgain);
  if (WalkFailed(status, token, &result)) return result;
  status = TokenMapIterate(&child->RxTokenMap, CancelRxItem, token);
  (void)DeferredDispatch();
  if (WalkFailed(status, token, &result)) return result;
  if (token != nullptr) return EFI_NOT_FOUND;
  return TokenMapIsEmpty(&child->TxTokenMap) && TokenMapIsEmpty(&child->RxTokenMap) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

void AgeChildTransmits(IPV4_CHILD* child) {
  if (child->ChildState != CHILD_CONFIGURED) return;
  (void)TokenMapIterate(&child->TxTokenMap, AgeTxToken, nullptr);
  while (TokenMapIterate(&child->TxTokenMap, CancelExpiredTxItem, nullptr) == WalkAgain) {
  }
}

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IPV4_CHILD* child = ChildFromProtocol(This);
  if (child->ChildState != CHILD_CONFIGURED) return EFI_NOT_STARTED;
  TplRaise raised(TPL_CALLBACK);
  IPV4_SERVICE_CONTEXT* service = child->Owner;
  IPV4_LINK* link = child->BoundLink;
  const EFI_IP4_CONFIG_DATA& config = child->CurrentConfig;
  if (ChildAwaitsAddress(child)) return EFI_NO_MAPPING;
  EFI_STATUS status = TxTokenValid(Token, link, config.RawData);
  if (EFI_ERROR(status)) return status;
  if (EFI_ERROR(TokenMapIterate(&child->TxTokenMap, TokenAlreadyQueued, Token))) return EFI_ACCESS_DENIED;

  EFI_IP4_TRANSMIT_DATA* txData = Token->Packet.TxData;
  EFI_IP4_HEADER head;
  MemZero(&head, sizeof(head));
  UINT8* options = nullptr;
  UINT32 optionsLength = 0;
  UINT32 optionRoom = 0;
  UINT32 gateway = 0;
  RAW_HEADER_CUT cut;
  if (!config.RawData) {
    Ip4SetDestination(&head, HostOrderOf(txData->DestinationAddress));
    BOOLEAN dontFragment;
    if (txData->OverrideData != nullptr) {
      const EFI_IP4_OVERRIDE_DATA* override = txData->OverrideData;
      Ip4SetSource(&head, HostOrderOf(override->SourceAddress));
      gateway = HostOrderOf(override->GatewayAddress);
      head.Protocol = override->Protocol;
      head.TypeOfService = override->TypeOfService;
      head.TimeToLive = override->TimeToLive;
      dontFragment = override->DoNotFragment;
    } else {
      Ip4SetSource(&head, link->StationIp);
      head.Protocol = config.DefaultProtocol;
      head.TypeOfService = config.TypeOfService;
      head.TimeToLive = config.TimeToLive;
      dontFragment = config.DoNotFragment;
    }
    head.Fragmentation = dontFragment ? Ip4DontFragment : 0;
    options = static_cast<UINT8*>(txData->OptionsBuffer);
    optionsLength = txData->OptionsLength;
    optionRoom = (optionsLength + 3) & ~3u;
  } else {
    // The user's own header starts the first fragment, which must hold all of it.
    EFI_IP4_FRAGMENT_DATA* first = &txData->FragmentTable[0];
    const auto* userHead = static_cast<const UINT8*>(first->FragmentBuffer);
    if (first->FragmentLength < Ip4MinHeaderLength) return EFI_INVALID_PARAMETER;
    MemCopy(&head, userHead, sizeof(head));
    UINT32 headerLength = Ip4HeaderLength(&head);
    if (headerLength < Ip4MinHeaderLength || headerLength > first->FragmentLength) return EFI_INVALID_PARAMETER;
    (void)SwapHeaderOrder(&head);
    // Raw datagrams are never fragmented.
    if ((head.Fragmentation & Ip4DontFragment) == 0) return EFI_INVALID_PARAMETER;
    options = headerLength > Ip4MinHeaderLength ? const_cast<UINT8*>(userHead) + Ip4MinHeaderLength : nullptr;
    optionsLength = headerLength - Ip4MinHeaderLength;
    cut.Fragment = first;
    cut.Length = headerLength;
    first->FragmentBuffer = static_cast<UINT8*>(first->FragmentBuffer) + headerLength;
    first->FragmentLength -= headerLength;
  }

  if ((head.Fragmentation & Ip4DontFragment) != 0 && txData->TotalDataLength + optionRoom > service->MaxIpPacketSize) {
    return EFI_BAD_BUFFER_SIZE;
  }

  // One wrap per transmission, from the library's lists of small blocks rather than a firmware call each.
  auto* wrap = static_cast<SEND_WRAP*>(PoolAllocSmall(sizeof(SEND_WRAP)));
  if (wrap == nullptr) return EFI_OUT_OF_RESOURCES;
  MemZero(wrap, sizeof(SEND_WRAP));
  // A failure returned is the only report: the token leaves the map unsignalled. Once the packet exists its
  // release frees the wrap (and takes the token off the map).
  ScopeExit undo([&] {
    wrap->Transmitted = FALSE;
    if (wrap->Packet != nullptr) {
      PacketRelease(wrap->Packet);
    } else {
      PoolFreeSmall(wrap, sizeof(SEND_WRAP));
    }
  });
  wrap->Child = child;
  wrap->UserToken = Token;
  wrap->Transmitted = FALSE;
  wrap->SecondsLeft = TimeoutSeconds(config.TransmitTimeout);
  // A raw datagram's first fragment may be all header: the payload packet then starts at the next one.
  const auto* fragments = reinterpret_cast<const FRAGMENT_DESC*>(txData->FragmentTable);
  UINT32 count = txData->FragmentCount;
  if (cut.Fragment != nullptr && cut.Fragment->FragmentLength == 0) {
    ++fragments;
    --count;
  }
  if (count == 0) return EFI_INVALID_PARAMETER;
  wrap->Packet = PacketFromFragments(fragments, count, TransmitHeadRoom, 0, OnTxWrapFreed, wrap);
  if (wrap->Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  Token->Status = EFI_NOT_READY;
  if (EFI_ERROR(TokenMapInsertTail(&child->TxTokenMap, Token, wrap))) return EFI_OUT_OF_RESOURCES;
  wrap->Transmitted = TRUE;
  status = SendDatagram(service, child, wrap->Packet, &head, options, optionsLength, gateway, OnChildPacketSent, wrap);
  if (EFI_ERROR(status)) return status;
  undo.Dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  IPV4_CHILD* child = ChildFromProtocol(This);
  TplRaise raised(TPL_CALLBACK);
  // A child of the default address may wait for data before the service has an address.
  if (child->ChildState != CHILD_CONFIGURED) return EFI_NOT_STARTED;
  if (EFI_ERROR(TokenMapIterate(&child->RxTokenMap, TokenAlreadyQueued, Token))) return EFI_ACCESS_DENIED;
  EFI_STATUS status = TokenMapInsertTail(&child->RxTokenMap, Token, nullptr);
  if (EFI_ERROR(status)) return status;
  // Mostly nothing waits: the token stays for the next datagram.
  if (!ListIsEmpty(&child->PendingRx)) status = DeliverToChild(child);
  if (EFI_ERROR(status)) {
    // The failure returned is the only report: the token must not complete later behind it.
    TOKEN_MAP_ITEM* item = TokenMapFind(&child->RxTokenMap, Token);
    if (item != nullptr) TokenMapRemove(&child->RxTokenMap, item, nullptr);
  }
  (void)DeferredDispatch();
  return status;
}

EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IPV4_CHILD* child = ChildFromProtocol(This);
  TplRaise raised(TPL_CALLBACK);
  if (child->ChildState != CHILD_CONFIGURED) return EFI_NOT_STARTED;
  if (ChildAwaitsAddress(child)) return EFI_NO_MAPPING;
  return ChildCancel(child, Token);
}

EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL* This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IPV4_CHILD* child = ChildFromProtocol(This);
  if (child->ChildState == CHILD_UNCONFIGURED) return EFI_NOT_STARTED;
  // Not raised: frames received during the poll are delivered before it returns.
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = child->Owner->MnpProtocol;
  return mnp->Poll(mnp);
}
