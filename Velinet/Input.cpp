// Datagram input: every frame of the primary link is checked where it lies, classified for the service,
// reassembled when it is a fragment, passed through the IPsec step and dispatched by protocol; then the next
// receive is posted. A datagram that breaks a rule is released silently: the sender is never told.
#include "Velinet/Input.h"

#include "Net/Checksum.h"
#include "Net/Deferred.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Velinet/Datagram.h"
#include "Velinet/Delivery.h"
#include "Velinet/Icmp.h"
#include "Velinet/Igmp.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Ipsec.h"
#include "Velinet/Link.h"
#include "Velinet/Options.h"
#include "Velinet/Reassembly.h"
#include "Velinet/Service.h"

namespace {

IPV4_LINK* LinkOf(LIST_LINK* entry) { return RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry); }

// Where a datagram's header starts: its first byte, mostly at the head of the first view.
EFI_IP4_HEADER* FirstByte(PACKET_BUFFER* packet) {
  if (packet->BlockOp[0].Size != 0) return reinterpret_cast<EFI_IP4_HEADER*>(packet->BlockOp[0].Head);
  return reinterpret_cast<EFI_IP4_HEADER*>(PacketByteAt(packet, 0, nullptr));
}

bool IsBroadcastClass(INT64 destClass) { return destClass > DEST_MULTICAST; }

}  // namespace

INT64 ClassifyDestination(IPV4_SERVICE_CONTEXT* service, UINT32 destination, UINT32 source) {
  const INT64 base = service->MnpConfig.EnablePromiscuousReceive ? DEST_PROMISCUOUS : DEST_NONE;
  LIST_FOR_EACH(entry, &service->LinkList) {
    IPV4_LINK* link = LinkOf(entry);
    // A link does not class a datagram whose source is one of its broadcasts: no host sends from those.
    if (!link->Configured || IsBroadcastClass(ClassifyForLink(source, link))) continue;
    const INT64 destClass = ClassifyForLink(destination, link);
    if (destClass > base) return destClass;
  }
  if (destination == Ip4LimitedBroadcast) {
    // A limited broadcast is taken only from a neighbour: a source on one of the subnets.
    IPV4_LINK* link = FindLinkForNet(service, source);
    if (link != nullptr && !IsBroadcastClass(ClassifyForLink(source, link))) return DEST_LIMITED_BROADCAST;
    return base;
  }
  if (IsMulticastAddress(destination) && IgmpFindGroup(service, destination) != nullptr) return DEST_MULTICAST;
  return base;
}

EFI_STATUS ValidateInbound(IPV4_SERVICE_CONTEXT* service, PACKET_BUFFER** packetInOut, EFI_IP4_HEADER* header,
                           UINT8* options, UINT32 optionsLength, UINT32 linkFlags) {
  PACKET_BUFFER* packet = *packetInOut;
  if (packet->TotalSize < Ip4MinHeaderLength) return EFI_INVALID_PARAMETER;
  // The header is read where it lies, so all of it must be in the packet's first view with data (a received
  // frame is one view; a rebuilt packet need not be).
  UINT32 firstView = 0;
  if (packet->BlockOp[0].Size == 0 || packet->BlockOp[0].Head != reinterpret_cast<UINT8*>(header)) {
    if (PacketByteAt(packet, 0, &firstView) != reinterpret_cast<UINT8*>(header)) return EFI_INVALID_PARAMETER;
  }
  const UINT32 viewBytes = static_cast<UINT32>(packet->BlockOp[firstView].Tail - reinterpret_cast<UINT8*>(header));
  if (viewBytes < Ip4MinHeaderLength) return EFI_INVALID_PARAMETER;
  const UINT32 headerLength = Ip4HeaderLength(header);
  const UINT32 totalLength = SwapBytes16(header->TotalLength);

  // Bytes the link layer padded the frame with.
  if (totalLength < packet->TotalSize) PacketTrim(packet, packet->TotalSize - totalLength, false);
  if (header->Version != 4 || headerLength < Ip4MinHeaderLength || headerLength > totalLength ||
      packet->TotalSize != totalLength || headerLength > viewBytes) {
    return EFI_INVALID_PARAMETER;
  }
  // A checksum field of zero means the sender did not sum the header.
  if (header->Checksum != 0 && static_cast<UINT16>(~BlockChecksum(reinterpret_cast<UINT8*>(header), headerLength)) != 0) {
    return EFI_INVALID_PARAMETER;
  }

  SwapHeaderOrder(header);
  packet->Ip.Ip4 = header;
  DATAGRAM_INFO* info = DatagramInfoOf(packet);
  info->LinkRxFlags = linkFlags;
  // A later fragment of a datagram being reassembled has the destination and source its datagram's first
  // fragment was classed for, and takes that class; the fragment at offset 0, whose record the datagram
  // keeps, is always classed. (Reassembly finds the same entry again first: the one the last fragment
  // joined, which it tries before any walk.)
  const bool laterFragment = (header->Fragmentation & Ip4OffsetMask) != 0;
  REASSEMBLY_ENTRY* const held = laterFragment ? ReassemblyEntryOf(&service->ReassemblyTable, header) : nullptr;
  info->DestClass = held != nullptr ? held->DestClass : DEST_NONE;
  if (info->DestClass == DEST_NONE) {
    info->DestClass = ClassifyDestination(service, Ip4Destination(header), Ip4Source(header));
  }
  info->Start = static_cast<INT64>(header->Fragmentation & Ip4OffsetMask) * 8;
  info->Length = static_cast<INT64>(totalLength) - headerLength;
  info->End = info->Start + info->Length;
  info->QueueLife = 0;
  info->RxStatus = EFI_SUCCESS;
  // A fragment reaching past 65535 bytes with its header would make a datagram larger than IPv4 allows.
  if (info->DestClass == DEST_NONE || info->End + headerLength > Ip4MaxDatagramLength) return EFI_INVALID_PARAMETER;
  if (optionsLength != 0 && !OptionsValid(options, optionsLength, true)) return EFI_INVALID_PARAMETER;

  // The header stays in the storage before the data, where Ip.Ip4 points. It is all in firstView, before
  // which every view is empty: trimming it moves that view's head alone.
  BLOCK_OP& view = packet->BlockOp[firstView];
  view.Head += headerLength;
  view.Size -= headerLength;
  packet->TotalSize -= headerLength;

  const bool moreFragments = (header->Fragmentation & Ip4MoreFragments) != 0;
  if (moreFragments || info->Start != 0) {
    if ((header->Fragmentation & Ip4DontFragment) != 0) return EFI_INVALID_PARAMETER;
    // Every fragment but the last carries a whole number of 8-byte units.
    if (moreFragments && info->Length % 8 != 0) return EFI_INVALID_PARAMETER;
    PACKET_BUFFER* whole = ReassembleFragment(&service->ReassemblyTable, packet);
    *packetInOut = whole;
    if (whole == nullptr) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

VOID OnLinkFrameReceived(IPV4_CHILD* child, PACKET_BUFFER* packet, EFI_STATUS status, UINT32 linkFlags,
                         VOID* context) {
  (void)child;
  auto* service = static_cast<IPV4_SERVICE_CONTEXT*>(context);
  // An error ends the chain of receives: the link's receive was cancelled or the managed network failed.
  if (EFI_ERROR(status) || service->ServiceState == SERVICE_DESTROYING) {
    if (packet != nullptr) PacketRelease(packet);
    return;
  }

  auto process = [&]() {
    EFI_IP4_HEADER* header = FirstByte(packet);
    if (header == nullptr) return;
    UINT32 headerLength = Ip4HeaderLength(header);
    UINT32 optionsLength = headerLength > Ip4MinHeaderLength ? headerLength - Ip4MinHeaderLength : 0;
    UINT8* options = optionsLength != 0 ? reinterpret_cast<UINT8*>(header) + Ip4MinHeaderLength : nullptr;
    if (EFI_ERROR(ValidateInbound(service, &packet, header, options, optionsLength, linkFlags))) return;

    header = packet->Ip.Ip4;
    // Without an IPsec service the step changes nothing: the datagram goes on as it is.
    if (IpsecIsInstalled()) {
      if (EFI_ERROR(SecurityHook(service, &header, &packet, &options, &optionsLength, SecurityInbound, nullptr))) {
        return;
      }
      if (IpsecHeaderIsZero(header)) {
        // The IPsec service put a whole datagram of its own in the packet: it is checked like a received one,
        // with the options its own header carries.
        header = FirstByte(packet);
        if (header == nullptr) return;
        headerLength = Ip4HeaderLength(header);
        optionsLength = headerLength > Ip4MinHeaderLength ? headerLength - Ip4MinHeaderLength : 0;
        options = optionsLength != 0 ? reinterpret_cast<UINT8*>(header) + Ip4MinHeaderLength : nullptr;
        if (EFI_ERROR(ValidateInbound(service, &packet, header, options, optionsLength, linkFlags))) return;
      }
    }

    header = packet->Ip.Ip4;
    DatagramInfoOf(packet)->RxStatus = EFI_SUCCESS;
    PACKET_BUFFER* datagram = packet;
    packet = nullptr;  // the protocol's input owns it from here on
    switch (header->Protocol) {
      case Ip4ProtocolIcmp:
        (void)IcmpInput(service, header, datagram);
        break;
      case Ip4ProtocolIgmp:
        (void)IgmpInput(service, header, datagram);
        break;
      default:
        (void)DemultiplexInbound(service, header, datagram);
        break;
    }
    (void)DeferredDispatch();
  };
  process();

  if (service->PrimaryLink != nullptr) {
    (void)LinkStartReceiveAtCallback(service->PrimaryLink, nullptr, OnLinkFrameReceived, service);
  }
  if (packet != nullptr) PacketRelease(packet);
}
