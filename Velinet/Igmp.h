// IGMP: the multicast groups the service belongs to, shared by its children, and the version-2 protocol
// (with version-1 fallback) that keeps routers informed.
#pragma once

#include "Support/List.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/Types.h"

struct IPV4_SERVICE_CONTEXT;

// The all-systems group every service joins at creation (host order).
inline constexpr UINT32 IgmpAllSystemsGroup = 0xE0000001;

struct IGMP_MEMBERSHIP {
  LIST_LINK ListLink;  // in the service's IgmpGroupList, newest first
  INTN RefCnt;         // joins not yet matched by leaves
  UINT32 GroupIp;      // host order
  INTN DelayTime;      // seconds until this station reports the group; 0 = none pending
  BOOLEAN WeReported;  // the last report for the group on the link was this station's
  EFI_MAC_ADDRESS GroupMac;
};

// Joins 224.0.0.1 for the service (no report is scheduled for it).
[[nodiscard]] EFI_STATUS IgmpStart(IPV4_SERVICE_CONTEXT* service);
// Frees every membership of the service (its teardown; the managed-network child goes with it).
void IgmpFreeGroups(IPV4_SERVICE_CONTEXT* service);
// The group's membership, or nullptr.
IGMP_MEMBERSHIP* IgmpFindGroup(IPV4_SERVICE_CONTEXT* service, UINT32 group);
// The group's link-layer multicast address from the managed network (group in host order).
[[nodiscard]] EFI_STATUS McastMacOf(EFI_MANAGED_NETWORK_PROTOCOL* mnp, UINT32 group, EFI_MAC_ADDRESS* mac);
// Called by the service tick once a second.
void IgmpTick(IPV4_SERVICE_CONTEXT* service);
