// IGMP: the multicast groups the service belongs to, shared by its children, and the version-2 protocol
// (with version-1 fallback) that keeps routers informed.
#pragma once

#include "Net/Packet.h"
#include "Support/List.h"
#include "Uefi/Ip4.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/Types.h"

struct IPV4_SERVICE_CONTEXT;
struct IPV4_CHILD;

// The all-systems group every service joins at creation (host order).
inline constexpr UINT32 IgmpAllSystemsGroup = 0xE0000001;
// Where leave messages go (host order).
inline constexpr UINT32 IgmpAllRoutersGroup = 0xE0000002;

// Message types.
inline constexpr UINT8 IGMP_MEMBERSHIP_QUERY = 0x11;
inline constexpr UINT8 IGMP_V1_MEMBERSHIP_REPORT = 0x12;
inline constexpr UINT8 IGMP_V2_MEMBERSHIP_REPORT = 0x16;
inline constexpr UINT8 IGMP_LEAVE_GROUP = 0x17;

// Seconds between a new group's immediate report and its repeat.
inline constexpr INTN IgmpUnsolicitedReportInterval = 10;
// Seconds a version-1 querier is assumed present after a query with MaxRespTime 0.
inline constexpr INTN IgmpV1RouterPresentTimeout = 400;
// MaxRespTime (tenths of a second) assumed for a version-1 query.
inline constexpr UINT8 IgmpV1MaxRespTime = 100;
// TimeToLive of every IGMP datagram.
inline constexpr UINT8 IgmpTimeToLive = 1;

#pragma pack(push, 1)
struct IGMP_HEAD {
  UINT8 Type;
  UINT8 MaxRespTime;  // tenths of a second
  UINT16 Checksum;
  UINT32 Group;  // network order
};
#pragma pack(pop)

static_assert(sizeof(IGMP_HEAD) == 8);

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
// Called by the service tick once a second: sends the reports that fall due.
void IgmpTick(IPV4_SERVICE_CONTEXT* service);

// A child's join of a group (host order) for its service: the first join programs the managed network's
// filter and reports the group at once and again after 10 seconds; later joins only count.
[[nodiscard]] EFI_STATUS IgmpJoin(IPV4_CHILD* child, UINT32 group);
// A child's leave: the last one takes the group out of the filter (unless another group shares its MAC)
// and, when this station reported it last, says so to the routers. EFI_NOT_FOUND when not joined.
[[nodiscard]] EFI_STATUS IgmpLeave(IPV4_CHILD* child, UINT32 group);
// Groups whose GroupMac is mac (all 32 bytes compared).
UINTN IgmpCountMac(IPV4_SERVICE_CONTEXT* service, const EFI_MAC_ADDRESS* mac);
// Sends one IGMP message of type about group to destination (host order), with TTL 1 and router alert.
[[nodiscard]] EFI_STATUS IgmpSend(IPV4_SERVICE_CONTEXT* service, UINT32 destination, UINT8 type, UINT32 group);
// A membership report for the group: version 1 while a version-1 querier is assumed, else version 2.
[[nodiscard]] EFI_STATUS IgmpSendReport(IPV4_SERVICE_CONTEXT* service, UINT32 group);
// Every received IGMP datagram (header in host order, packet its payload); owns the packet.
[[nodiscard]] EFI_STATUS IgmpInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet);
