// ICMP: echo requests answered by the service through the output path, redirects applied to the route
// caches of the children that use the redirecting gateway, and errors and other queries handed to the
// children that want them. The service never originates an error message.
#include "Velinet/Icmp.h"

#include "Net/Address.h"
#include "Net/Checksum.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"
#include "Velinet/Child.h"
#include "Velinet/Datagram.h"
#include "Velinet/Delivery.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Link.h"
#include "Velinet/Output.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"

namespace {

constexpr UINT8 EchoReplyTimeToLive = 64;

[[nodiscard]] EFI_STATUS Drop(PACKET_BUFFER* packet) {
  PacketRelease(packet);
  return EFI_INVALID_PARAMETER;
}

// Whether an address can be the source of a request worth answering: a unicast address, not 0.0.0.0, not
// loopback, not class D or E, and no broadcast of a link. A reply to anything else would go to many hosts
// or none, and a spoofed source would make the station a reflector.
bool IsAnswerableSource(IPV4_SERVICE_CONTEXT* service, UINT32 source) {
  if (source == 0 || source == Ip4LimitedBroadcast) return false;
  if ((source >> 24) == 127 || NetIpClass(source) >= IP4_ADDR_CLASSD) return false;
  LIST_FOR_EACH(entry, &service->LinkList) {
    auto* link = RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry);
    if (link->Configured && link->StationIp != 0 && ClassifyForLink(source, link) > DEST_MULTICAST) return false;
  }
  return true;
}

// The reply to an echo request, sharing the request's storage when this is its only holder: the request
// itself when its one view has room before it for the reply's header (the request's own header is there),
// else a view of it with head room of its own (a reassembled request); a contiguous copy only when the
// storage is shared. The type and checksum change where they lie. nullptr when no reply can be made.
PACKET_BUFFER* EchoReplyPacket(PACKET_BUFFER* request) {
  PACKET_BUFFER* reply = nullptr;
  if (!PacketIsShared(request)) {
    const BLOCK_OP& view = request->BlockOp[0];
    UINT32 first = 0;
    if (request->BlockOpNum == 1 && static_cast<UINTN>(view.Head - view.BlockHead) >= Ip4MinHeaderLength) {
      reply = request;
    } else if (PacketByteAt(request, 0, &first) != nullptr && request->BlockOp[first].Size >= sizeof(ICMP_HEAD)) {
      reply = PacketSlice(request, 0, request->TotalSize, HeaderRoom);
      if (reply == nullptr) return nullptr;
    }
  }
  if (reply == nullptr) reply = PacketDuplicate(request, nullptr, HeaderRoom);
  if (reply == nullptr) return nullptr;
  // The type and checksum lie in the first data view (checked above, or a copy's one block).
  UINT8* message = PacketByteAt(reply, 0, nullptr);
  auto* head = reinterpret_cast<ICMP_HEAD*>(message);
  const UINT16 oldChecksum = ReadUnaligned16(&head->Checksum);
  const UINT16 oldWord = ReadUnaligned16(message);
  head->Type = ICMP_ECHO_REPLY;
  if (oldChecksum != 0) {
    // Only the type changed: the checksum follows by the difference of that one word (RFC 1624).
    const UINT16 newWord = ReadUnaligned16(message);
    WriteUnaligned16(&head->Checksum, static_cast<UINT16>(~ChecksumAdd(
                                          ChecksumAdd(static_cast<UINT16>(~oldChecksum), static_cast<UINT16>(~oldWord)),
                                          newWord)));
  } else {
    // The request carried none; the reply carries a checksum all the same.
    WriteUnaligned16(&head->Checksum, 0);
    WriteUnaligned16(&head->Checksum, static_cast<UINT16>(~PacketChecksum(reply)));
  }
  return reply;
}

}  // namespace

EFI_STATUS IcmpInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet) {
  if (packet->TotalSize < sizeof(ICMP_HEAD)) return Drop(packet);
  ICMP_HEAD head;
  if (packet->BlockOp[0].Size >= sizeof(head)) {
    // The head mostly lies in the first view: it is read where it is.
    const UINT8* bytes = packet->BlockOp[0].Head;
    head.Type = bytes[0];
    head.Code = bytes[1];
    head.Checksum = ReadUnaligned16(bytes + 2);
  } else {
    PacketPeek(packet, &head, sizeof(head));
  }
  if (head.Type > ICMP_TYPE_MAX) return Drop(packet);
  // A checksum field of zero turns the check off.
  if (head.Checksum != 0 && PacketChecksum(packet) != 0xFFFF) return Drop(packet);
  switch (IcmpClassOf(head.Type)) {
    case ICMP_QUERY_MESSAGE:
      // An echo request (the query nearly every one is) is answered without reading its head again.
      if (head.Type == ICMP_ECHO_REQUEST && packet->TotalSize >= sizeof(ICMP_QUERY_HEAD)) {
        return IcmpEchoReply(service, header, packet);
      }
      return IcmpQueryInput(service, header, packet);
    case ICMP_ERROR_MESSAGE:
      return IcmpErrorInput(service, header, packet);
    default:
      return Drop(packet);
  }
}

EFI_STATUS IcmpQueryInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet) {
  if (packet->TotalSize < sizeof(ICMP_QUERY_HEAD)) return Drop(packet);
  ICMP_HEAD head;
  PacketPeek(packet, &head, sizeof(head));
  if (head.Type == ICMP_ECHO_REQUEST) return IcmpEchoReply(service, header, packet);
  return DemultiplexInbound(service, header, packet);
}

EFI_STATUS IcmpEchoReply(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* request) {
  // Only requests for this station are answered: to a station address, a joined group or a broadcast, not
  // those that promiscuous reception brought in for other hosts; and only toward a unicast source.
  const INT64 destClass = DatagramInfoOf(request)->DestClass;
  if (destClass < DEST_STATION || !IsAnswerableSource(service, Ip4Source(header))) return Drop(request);

  PACKET_BUFFER* reply = EchoReplyPacket(request);
  if (reply == nullptr) {
    PacketRelease(request);
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_IP4_HEADER reply4;
  MemZero(&reply4, sizeof(reply4));
  reply4.TimeToLive = EchoReplyTimeToLive;
  reply4.Protocol = header->Protocol;
  // A request to one of the station addresses is answered from that address; one to a group or a broadcast
  // from the address of the link the reply leaves by.
  Ip4SetSource(&reply4, destClass == DEST_STATION ? Ip4Destination(header) : 0);
  Ip4SetDestination(&reply4, Ip4Source(header));
  if (reply != request) PacketRelease(request);
  EFI_STATUS status = SendDatagram(service, nullptr, reply, &reply4, nullptr, 0, 0, OnSystemPacketSent, nullptr);
  if (EFI_ERROR(status)) PacketRelease(reply);
  return status;
}

EFI_STATUS IcmpErrorInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet) {
  if (packet->TotalSize < sizeof(ICMP_ERROR_HEAD)) return Drop(packet);
  ICMP_ERROR_HEAD errorHead;
  PacketPeek(packet, &errorHead, sizeof(errorHead));
  if (errorHead.Head.Type == ICMP_REDIRECT) return IcmpRedirectInput(service, header, packet, &errorHead);
  DatagramInfoOf(packet)->RxStatus = EFI_ICMP_ERROR;
  return DemultiplexInbound(service, header, packet);
}

EFI_STATUS IcmpRedirectInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet,
                             const ICMP_ERROR_HEAD* errorHead) {
  // The redirect concerns a datagram this station sent: the link is the one of its source address.
  const UINT32 source = HostOrderOf(errorHead->IpHead.SourceAddress);
  const UINT32 destination = HostOrderOf(errorHead->IpHead.DestinationAddress);
  const UINT32 gateway = SwapBytes32(ReadUnaligned32(&errorHead->Fourth));
  IPV4_LINK* link = FindLinkByStation(service, source);
  // The new gateway must be another host of that subnet: not the station itself, not the subnet's network
  // or broadcast address.
  if (link == nullptr || link->StationIp == 0 || ((gateway ^ link->StationIp) & link->StationMask) != 0 ||
      gateway == link->StationIp || !NetIsUnicast(gateway, link->StationMask)) {
    return Drop(packet);
  }
  const UINT32 sender = Ip4Source(header);
  LIST_FOR_EACH(entry, &link->IpInstances) {
    IPV4_CHILD* child = ChildOfMember(entry);
    if (child->ChildRoutes == nullptr) continue;
    ROUTE_CACHE_ENTRY* cached = RouteCacheFind(child->ChildRoutes, destination, source);
    if (cached == nullptr) continue;
    // Only the gateway in use may move its traffic elsewhere.
    if (cached->NextHopAddress == sender) cached->NextHopAddress = gateway;
    RouteCacheRelease(cached);
  }
  PacketRelease(packet);
  return EFI_SUCCESS;
}
