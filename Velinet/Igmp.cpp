// IGMP: the service's multicast memberships, starting with the all-systems group joined at creation.
#include "Velinet/Igmp.h"

#include "Support/Memory.h"
#include "Support/Unaligned.h"
#include "Velinet/Service.h"

EFI_STATUS McastMacOf(EFI_MANAGED_NETWORK_PROTOCOL* mnp, UINT32 group, EFI_MAC_ADDRESS* mac) {
  EFI_IP_ADDRESS address = {};
  WriteUnaligned32(&address.v4, SwapBytes32(group));
  return mnp->McastIpToMac(mnp, FALSE, &address, mac);
}

EFI_STATUS IgmpStart(IPV4_SERVICE_CONTEXT* service) {
  auto* group = PoolAllocZero<IGMP_MEMBERSHIP>();
  if (group == nullptr) return EFI_OUT_OF_RESOURCES;
  ListInit(&group->ListLink);
  group->RefCnt = 1;
  group->GroupIp = IgmpAllSystemsGroup;
  group->DelayTime = 0;
  group->WeReported = FALSE;
  EFI_STATUS status = McastMacOf(service->MnpProtocol, group->GroupIp, &group->GroupMac);
  if (!EFI_ERROR(status)) {
    status = service->MnpProtocol->Groups(service->MnpProtocol, TRUE, &group->GroupMac);
    if (status == EFI_ALREADY_STARTED) status = EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    PoolFree(group);
    return status;
  }
  ListInsertHead(&service->IgmpGroupList, &group->ListLink);
  return EFI_SUCCESS;
}

void IgmpFreeGroups(IPV4_SERVICE_CONTEXT* service) {
  while (LIST_LINK* link = ListRemoveHead(&service->IgmpGroupList)) {
    PoolFree(ContainerOf<IGMP_MEMBERSHIP, &IGMP_MEMBERSHIP::ListLink>(link));
  }
}

IGMP_MEMBERSHIP* IgmpFindGroup(IPV4_SERVICE_CONTEXT* service, UINT32 group) {
  LIST_FOR_EACH(link, &service->IgmpGroupList) {
    auto* membership = ContainerOf<IGMP_MEMBERSHIP, &IGMP_MEMBERSHIP::ListLink>(link);
    if (membership->GroupIp == group) return membership;
  }
  return nullptr;
}

void IgmpTick(IPV4_SERVICE_CONTEXT* service) {
  // Reports fall due only for groups that children join and queries schedule, which arrive with the
  // datagram path; the all-systems group never has one pending.
  (void)service;
}
