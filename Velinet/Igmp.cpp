// IGMP: the service's multicast memberships (the all-systems group from creation, the children's groups on
// top), version-2 reports and leaves with the fall-back to version 1 while a version-1 querier is heard, the
// queries that schedule reports and the other members' reports that suppress them.
#include "Velinet/Igmp.h"

#include "Net/Checksum.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"
#include "Velinet/Child.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Output.h"
#include "Velinet/Service.h"

namespace {

// Router alert (RFC 2113), length 4, value 0: routers look at every IGMP datagram, whatever its group.
constexpr UINT8 RouterAlertOption[4] = {0x94, 0x04, 0x00, 0x00};

IGMP_MEMBERSHIP* MembershipOf(LIST_LINK* link) { return ContainerOf<IGMP_MEMBERSHIP, &IGMP_MEMBERSHIP::ListLink>(link); }

// Joins or leaves the group's MAC at the managed network; a second join and a leave of a MAC not joined are
// no failures.
[[nodiscard]] EFI_STATUS ProgramFilter(IPV4_SERVICE_CONTEXT* service, IGMP_MEMBERSHIP* group, bool join) {
  EFI_STATUS status = service->MnpProtocol->Groups(service->MnpProtocol, join ? TRUE : FALSE, &group->GroupMac);
  if (join && status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (!join && status == EFI_NOT_FOUND) return EFI_SUCCESS;
  return status;
}

// A membership record for the group with the given count and pending delay, its MAC looked up.
[[nodiscard]] EFI_STATUS NewMembership(IPV4_SERVICE_CONTEXT* service, UINT32 groupIp, INTN delay, BOOLEAN weReported,
                         IGMP_MEMBERSHIP** out) {
  auto* group = PoolAllocZero<IGMP_MEMBERSHIP>();
  if (group == nullptr) return EFI_OUT_OF_RESOURCES;
  ListInit(&group->ListLink);
  group->RefCnt = 1;
  group->GroupIp = groupIp;
  group->DelayTime = delay;
  group->WeReported = weReported;
  EFI_STATUS status = McastMacOf(service->MnpProtocol, groupIp, &group->GroupMac);
  if (EFI_ERROR(status)) {
    PoolFree(group);
    return status;
  }
  *out = group;
  return EFI_SUCCESS;
}

// Schedules the group's report no later than delay seconds from now (at least one tick away).
void ScheduleReport(IGMP_MEMBERSHIP* group, INTN delay) {
  if (group->DelayTime == 0 || group->DelayTime > delay) group->DelayTime = delay != 0 ? delay : 1;
}

}  // namespace

[[nodiscard]] EFI_STATUS McastMacOf(EFI_MANAGED_NETWORK_PROTOCOL* mnp, UINT32 group, EFI_MAC_ADDRESS* mac) {
  EFI_IP_ADDRESS address = {};
  StoreNetworkOrder(&address.v4, group);
  return mnp->McastIpToMac(mnp, FALSE, &address, mac);
}

EFI_STATUS IgmpStart(IPV4_SERVICE_CONTEXT* service) {
  // No report is ever scheduled by this join: every member of 224.0.0.1 is known to be one.
  IGMP_MEMBERSHIP* group = nullptr;
  EFI_STATUS status = NewMembership(service, IgmpAllSystemsGroup, 0, FALSE, &group);
  if (EFI_ERROR(status)) return status;
  status = ProgramFilter(service, group, true);
  if (EFI_ERROR(status)) {
    PoolFree(group);
    return status;
  }
  ListInsertHead(&service->IgmpGroupList, &group->ListLink);
  return EFI_SUCCESS;
}

void IgmpFreeGroups(IPV4_SERVICE_CONTEXT* service) {
  while (LIST_LINK* link = ListRemoveHead(&service->IgmpGroupList)) PoolFree(MembershipOf(link));
}

IGMP_MEMBERSHIP* IgmpFindGroup(IPV4_SERVICE_CONTEXT* service, UINT32 group) {
  LIST_FOR_EACH(link, &service->IgmpGroupList) {
    IGMP_MEMBERSHIP* membership = MembershipOf(link);
    if (membership->GroupIp == group) return membership;
  }
  return nullptr;
}

UINTN IgmpCountMac(IPV4_SERVICE_CONTEXT* service, const EFI_MAC_ADDRESS* mac) {
  UINTN count = 0;
  LIST_FOR_EACH(link, &service->IgmpGroupList) {
    if (MemCompare(&MembershipOf(link)->GroupMac, mac, sizeof(EFI_MAC_ADDRESS)) == 0) ++count;
  }
  return count;
}

[[nodiscard]] EFI_STATUS IgmpSend(IPV4_SERVICE_CONTEXT* service, UINT32 destination, UINT8 type, UINT32 group) {
  PACKET_BUFFER* packet = PacketAllocate(HeaderRoom + sizeof(IGMP_HEAD));
  if (packet == nullptr) return EFI_OUT_OF_RESOURCES;
  PacketReserveHead(packet, HeaderRoom);
  auto* message = reinterpret_cast<IGMP_HEAD*>(PacketExtend(packet, sizeof(IGMP_HEAD), false));
  message->Type = type;
  message->MaxRespTime = 0;
  WriteUnaligned16(&message->Checksum, 0);
  WriteUnaligned32(&message->Group, SwapBytes32(group));
  WriteUnaligned16(&message->Checksum,
                   static_cast<UINT16>(~BlockChecksum(reinterpret_cast<UINT8*>(message), sizeof(IGMP_HEAD))));

  EFI_IP4_HEADER head;
  MemZero(&head, sizeof(head));
  head.TimeToLive = IgmpTimeToLive;
  head.Protocol = Ip4ProtocolIgmp;
  Ip4SetDestination(&head, destination);
  UINT8 options[sizeof(RouterAlertOption)];
  MemCopy(options, RouterAlertOption, sizeof(options));
  EFI_STATUS status =
      SendDatagram(service, nullptr, packet, &head, options, sizeof(options), 0, OnSystemPacketSent, nullptr);
  if (EFI_ERROR(status)) PacketRelease(packet);
  return status;
}

[[nodiscard]] EFI_STATUS IgmpSendReport(IPV4_SERVICE_CONTEXT* service, UINT32 group) {
  return IgmpSend(service, group, service->IgmpQuerierV1Timer != 0 ? IGMP_V1_MEMBERSHIP_REPORT : IGMP_V2_MEMBERSHIP_REPORT,
                  group);
}

EFI_STATUS IgmpJoin(IPV4_CHILD* child, UINT32 groupIp) {
  IPV4_SERVICE_CONTEXT* service = child->Owner;
  if (IGMP_MEMBERSHIP* joined = IgmpFindGroup(service, groupIp)) {
    ++joined->RefCnt;
    return EFI_SUCCESS;
  }
  // Reported at once and again after the interval, unless another member's report comes first.
  IGMP_MEMBERSHIP* group = nullptr;
  EFI_STATUS status = NewMembership(service, groupIp, IgmpUnsolicitedReportInterval, TRUE, &group);
  if (EFI_ERROR(status)) return status;
  status = IgmpSendReport(service, groupIp);
  if (!EFI_ERROR(status)) status = ProgramFilter(service, group, true);
  if (EFI_ERROR(status)) {
    PoolFree(group);
    return status;
  }
  ListInsertHead(&service->IgmpGroupList, &group->ListLink);
  return EFI_SUCCESS;
}

EFI_STATUS IgmpLeave(IPV4_CHILD* child, UINT32 groupIp) {
  IPV4_SERVICE_CONTEXT* service = child->Owner;
  IGMP_MEMBERSHIP* group = IgmpFindGroup(service, groupIp);
  if (group == nullptr) return EFI_NOT_FOUND;
  if (group->RefCnt > 1) {
    --group->RefCnt;
    return EFI_SUCCESS;
  }
  // The filter keeps a MAC that another group maps to. A refused leave keeps the membership whole, count
  // included, so a retry finds it as it was.
  if (IgmpCountMac(service, &group->GroupMac) == 1) {
    EFI_STATUS status = ProgramFilter(service, group, false);
    if (EFI_ERROR(status)) return status;
  }
  // Routers hear of the leave only from the member that reported last, and a version-1 querier knows none.
  if (group->WeReported && service->IgmpQuerierV1Timer == 0) {
    (void)IgmpSend(service, IgmpAllRoutersGroup, IGMP_LEAVE_GROUP, groupIp);
  }
  ListRemove(&group->ListLink);
  PoolFree(group);
  return EFI_SUCCESS;
}

EFI_STATUS IgmpInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet) {
  (void)header;
  if (packet->TotalSize < sizeof(IGMP_HEAD) || PacketChecksum(packet) != 0xFFFF) {
    PacketRelease(packet);
    return EFI_INVALID_PARAMETER;
  }
  IGMP_HEAD message;
  PacketPeek(packet, &message, sizeof(message));
  PacketRelease(packet);
  const UINT32 groupIp = SwapBytes32(ReadUnaligned32(&message.Group));

  if (message.Type == IGMP_MEMBERSHIP_QUERY) {
    UINT8 maxRespTime = message.MaxRespTime;
    if (maxRespTime == 0) {
      // Only a version-1 querier leaves the field zero: answer it in its own version for a while.
      service->IgmpQuerierV1Timer = IgmpV1RouterPresentTimeout;
      maxRespTime = IgmpV1MaxRespTime;
    }
    const INTN delay = maxRespTime / 10;
    if (groupIp == IgmpAllSystemsGroup) return EFI_SUCCESS;
    LIST_FOR_EACH(link, &service->IgmpGroupList) {
      IGMP_MEMBERSHIP* group = MembershipOf(link);
      if (groupIp == 0 || group->GroupIp == groupIp) ScheduleReport(group, delay);
    }
    return EFI_SUCCESS;
  }
  if (message.Type == IGMP_V1_MEMBERSHIP_REPORT || message.Type == IGMP_V2_MEMBERSHIP_REPORT) {
    // Another member answered: this station's report would say nothing new.
    IGMP_MEMBERSHIP* group = IgmpFindGroup(service, groupIp);
    if (group != nullptr && group->DelayTime > 0) {
      group->DelayTime = 0;
      group->WeReported = FALSE;
    }
  }
  return EFI_SUCCESS;
}

void IgmpTick(IPV4_SERVICE_CONTEXT* service) {
  if (service->IgmpQuerierV1Timer > 0) --service->IgmpQuerierV1Timer;
  LIST_FOR_EACH(link, &service->IgmpGroupList) {
    IGMP_MEMBERSHIP* group = MembershipOf(link);
    if (group->DelayTime == 0 || --group->DelayTime > 0) continue;
    (void)IgmpSendReport(service, group->GroupIp);
    group->WeReported = TRUE;
  }
}
