// Datagram output: the link and the source, the identification, the IPsec step, the next hop, the header
// written into the packet's head room, and fragments cut as views of the datagram, handed to the link last
// first so that the frame carrying the caller's callback (the first fragment) goes last.
#include "Velinet/Output.h"

#include "Net/Checksum.h"
#include "Support/Memory.h"
#include "Support/Tpl.h"
#include "Support/Unaligned.h"
#include "Velinet/Child.h"
#include "Velinet/Datagram.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Ipsec.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"

namespace {

// The next hop of a datagram to destination: the link broadcast, the group itself, the route's next hop, or
// the caller's gateway. EFI_NOT_FOUND without a route.
[[nodiscard]] EFI_STATUS NextHopFor(IPV4_SERVICE_CONTEXT* service, IPV4_CHILD* child, IPV4_LINK* link,
                                    UINT32 destination, UINT32 source, UINT32 gateway, UINT32* nextHop) {
  if (destination == Ip4LimitedBroadcast || ClassifyForLink(destination, link) > DEST_MULTICAST) {
    *nextHop = Ip4LimitedBroadcast;
    return EFI_SUCCESS;
  }
  if (IsMulticastAddress(destination)) {
    *nextHop = destination;
    return EFI_SUCCESS;
  }
  if (gateway != 0) {
    *nextHop = gateway;
    return EFI_SUCCESS;
  }
  ROUTE_CACHE_ENTRY* entry = nullptr;
  if (child != nullptr && child->ChildRoutes != nullptr) entry = RouteLookup(child->ChildRoutes, destination, source);
  if (entry == nullptr && service->PrimaryRouteTable != nullptr) {
    entry = RouteLookup(service->PrimaryRouteTable, destination, source);
  }
  if (entry == nullptr) {
    // The service's own datagrams (echo replies) may leave by a child's link whose network is in that child's
    // table, not the service's: the link's own subnet is always directly attached.
    if (child == nullptr && link->StationIp != 0 && ((destination ^ link->StationIp) & link->StationMask) == 0) {
      *nextHop = destination;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  *nextHop = entry->NextHopAddress;
  RouteCacheRelease(entry);
  return EFI_SUCCESS;
}

// Cuts the datagram into fragments of payload bytes each (a multiple of 8) and hands every one but the first
// to the link, last first; the packet itself is left as the first fragment. A later fragment is no packet of
// its own: its frame is the fragments' header, kept in the link's token, and the datagram's bytes where they
// lie, and it holds a reference on the datagram until it is done (OnSystemPacketSent lets go of it). On failure
// the fragments already handed over are still the link's (the caller cancels them); the one that failed has
// given its reference back.
[[nodiscard]] EFI_STATUS SendLaterFragments(IPV4_LINK* link, IPV4_CHILD* child, PACKET_BUFFER* packet,
                                            EFI_IP4_HEADER* head, const UINT8* options, UINT32 optionsLength,
                                            UINT32 payload, UINT32 nextHop) {
  FRAGMENT_HEADER header;
  EFI_STATUS status = FragmentHeaderPrepare(&header, head, options, optionsLength);
  if (EFI_ERROR(status)) return status;
  const UINT32 size = packet->TotalSize;
  const UINT32 count = (size + payload - 1) / payload;
  UINT32 offset = (count - 1) * payload;
  UINT32 length = size - offset;
  for (UINT32 index = 0; index + 1 < count; ++index) {
    FragmentHeaderStamp(&header, length,
                        static_cast<UINT16>((index == 0 ? 0 : Ip4MoreFragments) | ((offset / 8) & Ip4OffsetMask)));
    ++packet->RefCnt;
    status = LinkSendFragmentAtCallback(link, child, header.Bytes, header.Length, packet, offset, length, nextHop,
                                        OnSystemPacketSent, packet);
    if (EFI_ERROR(status)) {
      PacketRelease(packet);
      return status;
    }
    length = payload;
    offset -= payload;
  }
  PacketTrim(packet, size - payload, false);
  head->Fragmentation = Ip4MoreFragments;
  return EFI_SUCCESS;
}

}  // namespace

IPV4_LINK* PickLinkForSend(IPV4_SERVICE_CONTEXT* service, UINT32 destination, UINT32 source) {
  IPV4_LINK* link = FindLinkForNet(service, destination);
  if (link != nullptr && link->StationIp != 0) return link;
  link = FindLinkByStation(service, source);
  if (link != nullptr && link->StationIp != 0) return link;
  IPV4_LINK* kept = nullptr;
  LIST_FOR_EACH(entry, &service->LinkList) {
    auto* candidate = RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry);
    if (!candidate->Configured) continue;
    if (kept == nullptr || kept->StationIp == 0) kept = candidate;
  }
  return kept;
}

VOID OnSystemPacketSent(IPV4_CHILD*, PACKET_BUFFER* packet, EFI_STATUS, UINT32, VOID*) {
  if (packet != nullptr) PacketRelease(packet);
}

void PacketPeek(const PACKET_BUFFER* packet, VOID* head, UINT32 length) {
  UINT8* bytes = static_cast<UINT8*>(head);
  UINT32 done = 0;
  for (UINT32 view = 0; view < packet->BlockOpNum && done < length; ++view) {
    const BLOCK_OP& op = packet->BlockOp[view];
    const UINT32 part = op.Size < length - done ? op.Size : length - done;
    MemCopy(bytes + done, op.Head, part);
    done += part;
  }
}

bool FrameOfDatagram(FRAME_SEND_TOKEN* token, VOID* context) {
  return token->Packet == context || token->Context == context;
}

void CancelDatagram(IPV4_LINK* link, PACKET_BUFFER* packet, EFI_STATUS status) {
  LinkCancelFrames(link, status, FrameOfDatagram, packet);
}

EFI_STATUS SendDatagram(IPV4_SERVICE_CONTEXT* service, IPV4_CHILD* child, PACKET_BUFFER* packet,
                        EFI_IP4_HEADER* head, UINT8* options, UINT32 optionsLength, UINT32 gateway,
                        LINK_FRAME_CALLBACK callback, VOID* context) {
  // The identification counter, the route caches and the link's lists are changed only at TPL_CALLBACK.
  TplRaise raised(TPL_CALLBACK);
  IPV4_LINK* link = child != nullptr ? child->BoundLink : PickLinkForSend(service, Ip4Destination(head), Ip4Source(head));
  if (link == nullptr || !link->Configured) return EFI_NO_MAPPING;
  if (child == nullptr && Ip4Source(head) == 0) Ip4SetSource(head, link->StationIp);

  const bool rawData = child != nullptr && child->CurrentConfig.RawData;
  if (!rawData) {
    const UINT32 headerLength = ((optionsLength + 3) & ~3u) + Ip4MinHeaderLength;
    head->Version = 4;
    head->HeaderLength = static_cast<UINT8>(headerLength / 4);
    head->Identification = DatagramIdTake();
  }

  // The IPsec step may hand back a new packet over the old one. A service datagram's caller keeps its own
  // reference through it (it releases the packet on failure); a child's send wrap follows the new packet.
  PACKET_BUFFER* original = packet;
  if (child == nullptr) ++original->RefCnt;
  EFI_STATUS status = SecurityHook(service, &head, &packet, &options, &optionsLength, SecurityOutbound,
                                   child != nullptr ? static_cast<SEND_WRAP*>(context) : nullptr);
  const bool replaced = child == nullptr && packet != original;
  if (child == nullptr && (EFI_ERROR(status) || !replaced)) PacketRelease(original);
  if (EFI_ERROR(status)) return status;
  // What the caller owns from here on: a service datagram whose packet was rebuilt gives its own reference
  // back only once the rebuilt one is with the link.
  auto failed = [&](EFI_STATUS failure) {
    CancelDatagram(link, packet, failure);
    if (replaced) PacketRelease(packet);
    return failure;
  };

  UINT32 nextHop = 0;
  status = NextHopFor(service, child, link, Ip4Destination(head), Ip4Source(head), gateway, &nextHop);
  if (EFI_ERROR(status)) return failed(status);

  // The header length of the first fragment, which carries every option.
  const UINT32 headerLength = ((optionsLength + 3) & ~3u) + Ip4MinHeaderLength;
  const UINT64 frameLimit = static_cast<UINT64>(service->MaxIpPacketSize) + Ip4MinHeaderLength;
  if (packet->TotalSize + headerLength > frameLimit) {
    if (rawData) return failed(EFI_BAD_BUFFER_SIZE);
    // A link too small for 8 payload bytes past the header cannot carry the datagram at all (and a size
    // of 0 must neither wrap nor divide by zero); neither can IPv4 carry more than 65535 bytes.
    if (frameLimit < headerLength + 8 || packet->TotalSize > Ip4MaxDatagramLength - headerLength) {
      return failed(EFI_BAD_BUFFER_SIZE);
    }
    const UINT32 payload = static_cast<UINT32>((frameLimit - headerLength) & ~static_cast<UINT64>(7));
    status = SendLaterFragments(link, child, packet, head, options, optionsLength, payload, nextHop);
    if (EFI_ERROR(status)) return failed(status);
  }

  status = PrependHeader(packet, head, options, optionsLength);
  if (!EFI_ERROR(status)) status = LinkSendFrameAtCallback(link, child, packet, nextHop, callback, context);
  if (EFI_ERROR(status)) return failed(status);
  if (replaced) PacketRelease(original);
  return EFI_SUCCESS;
}
