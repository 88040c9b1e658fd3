// The IPv4 child's configuration: the EFI_IP4_PROTOCOL table of a child, binding to a link and a route table
// and undoing it, its mode data, groups and routes, and the service-wide promiscuous setting that follows
// what the children accept.
#include "Velinet/ChildConfig.h"

#include "Net/Address.h"
#include "Net/Deferred.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/Tpl.h"
#include "Support/Unaligned.h"
#include "Velinet/AddressPolicy.h"
#include "Velinet/ChildIo.h"
#include "Velinet/Datagram.h"
#include "Velinet/Delivery.h"
#include "Velinet/IcmpMessage.h"
#include "Velinet/Igmp.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Link.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"

namespace {

constexpr EFI_IP4_PROTOCOL Ip4ProtocolTemplate = {Ip4GetModeData, Ip4Configure, Ip4Groups,  Ip4Routes,
                                                  Ip4Transmit,    Ip4Receive,   Ip4Cancel,  Ip4Poll};

bool SameAddresses(const EFI_IP4_CONFIG_DATA& current, const EFI_IP4_CONFIG_DATA& wanted) {
  if (current.UseDefaultAddress != wanted.UseDefaultAddress) return false;
  if (wanted.UseDefaultAddress) return true;
  return HostOrderOf(current.StationAddress) == HostOrderOf(wanted.StationAddress) &&
         HostOrderOf(current.SubnetMask) == HostOrderOf(wanted.SubnetMask);
}

// The child's link and route table given back (what ChildBind took, or a binding undone): it is left with
// nothing bound.
void ChildBindUndo(IPV4_CHILD* child) {
  if (child->BoundLink != nullptr) {
    LinkDetachChild(child->BoundLink, &child->LinkMembership);
    child->BoundLink = nullptr;
  }
  if (child->ChildRoutes != nullptr) {
    RouteTableSetFallback(child->ChildRoutes, nullptr);
    RouteTableRelease(child->ChildRoutes);
    child->ChildRoutes = nullptr;
  }
}

// Binds the child to the service's primary link and, behind its own table, the service's route table.
[[nodiscard]] EFI_STATUS BindDefaultAddress(IPV4_CHILD* child) {
  IPV4_SERVICE_CONTEXT* service = child->Owner;
  if (service->ServiceState == SERVICE_UNSTARTED) {
    EFI_STATUS status = ReconfigureEventCreate(service);
    if (EFI_ERROR(status)) return status;
    // An acquisition that cannot start now (no DHCP4 service yet, memory short) is tried again by the
    // address policy (the DHCP4 watch, the medium's return): the child waits for the address all the same,
    // as it would for one that is still being acquired.
    status = StartAddressPolicy(&service->Config2);
    if (EFI_ERROR(status)) DebugMessage(DEBUG_WARN, "Velinet: address acquisition did not start: %r\n", status);
  }
  // A primary link that could not be made again after the ARP child's stop (memory was short) is missing
  // until the tick makes it.
  if (service->PrimaryLink == nullptr || service->PrimaryRouteTable == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = LinkAttachChild(service->PrimaryLink, &child->LinkMembership, child->ChildHandle);
  if (EFI_ERROR(status)) return status;
  RouteTableSetFallback(child->ChildRoutes, service->PrimaryRouteTable);
  child->BoundLink = service->PrimaryLink;
  return EFI_SUCCESS;
}

// Binds the child to the link of its own address (shared with the children of the same address and mask, or
// made for it), with its network directly attached in its own table.
[[nodiscard]] EFI_STATUS BindOwnAddress(IPV4_CHILD* child, const EFI_IP4_CONFIG_DATA& config) {
  IPV4_SERVICE_CONTEXT* service = child->Owner;
  UINT32 station = HostOrderOf(config.StationAddress);
  UINT32 mask = HostOrderOf(config.SubnetMask);
  IPV4_LINK* link = FindLinkByAddress(service, station, mask);
  if (link != nullptr) {
    EFI_STATUS status = LinkAttachChild(link, &child->LinkMembership, child->ChildHandle);
    if (EFI_ERROR(status)) return status;
  } else {
    link = LinkCreate(service->MnpProtocol, service->ControllerHandle, service->ImageHandle);
    if (link == nullptr) return EFI_OUT_OF_RESOURCES;
    // The link lives as long as its children: the creator's hold goes once the child holds it.
    EFI_STATUS status = LinkSetAddress(link, station, mask);
    if (!EFI_ERROR(status)) status = LinkAttachChild(link, &child->LinkMembership, child->ChildHandle);
    LinkRelease(link, nullptr);
    if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
    ListInsertTail(&service->LinkList, &link->ServiceLink);
  }
  child->BoundLink = link;
  // A child that cannot reach its own network is no use: a failed route is a failed configuration.
  return RouteAdd(child->ChildRoutes, station, mask, 0);
}

}  // namespace

void ChildInit(IPV4_SERVICE_CONTEXT* service, IPV4_CHILD* child) {
  MemZero(child, sizeof(*child));
  child->Signature = IPV4_CHILD::SIGNATURE;
  child->Ip4Protocol = Ip4ProtocolTemplate;
  child->ChildState = CHILD_UNCONFIGURED;
  child->Owner = service;
  ListInit(&child->ChildListEntry);
  ListInit(&child->LinkMembership.Entry);
  child->LinkMembership.Child = child;
  ListInit(&child->PendingRx);
  ListInit(&child->HandedOut);
  TokenMapInit(&child->RxTokenMap);
  TokenMapInit(&child->TxTokenMap);
  LockInit(&child->HandOutLock, TPL_NOTIFY);
}

bool StationAddressValid(UINT32 address, UINT32 mask) {
  // A child of 0.0.0.0 with mask 0 receives everything and has no address of its own.
  if (mask == 0) return address == 0;
  return UsableHostAddress(address, mask);
}

EFI_STATUS ChildBind(IPV4_CHILD* child, const EFI_IP4_CONFIG_DATA* config) {
  IPV4_SERVICE_CONTEXT* service = child->Owner;
  if (child->ChildState == CHILD_CONFIGURED) {
    // The same addresses again: every pending token ends, and the other settings take effect.
    if (EFI_ERROR(ChildCancel(child, nullptr))) return EFI_DEVICE_ERROR;
    child->CurrentConfig = *config;
    return EFI_SUCCESS;
  }

  child->ChildRoutes = RouteTableCreate();
  if (child->ChildRoutes == nullptr) return EFI_OUT_OF_RESOURCES;
  // The reconfiguration event is the service's: only the call that made it closes it on failure, since
  // another child may already rely on it to restart acquisition when the medium returns.
  bool madeReconfigureEvent = config->UseDefaultAddress && service->ReconfigureEvent == nullptr;
  ScopeExit undo([&] {
    if (madeReconfigureEvent && service->ReconfigureEvent != nullptr) {
      gBS->CloseEvent(service->ReconfigureEvent);
      service->ReconfigureEvent = nullptr;
    }
    ChildBindUndo(child);
  });

  EFI_STATUS status = config->UseDefaultAddress ? BindDefaultAddress(child) : BindOwnAddress(child, *config);
  if (EFI_ERROR(status)) return status;

  IPV4_LINK* link = child->BoundLink;
  undo.Dismiss();
  child->CurrentConfig = *config;
  child->ChildState = CHILD_CONFIGURED;
  // Configured all the same: the child can send once the address policy puts an address in force.
  return config->UseDefaultAddress && !link->Configured ? EFI_NO_MAPPING : EFI_SUCCESS;
}

EFI_STATUS ChildUnbind(IPV4_CHILD* child) {
  // Everything the child holds is given back whatever fails on the way, so that the child is truly unbound
  // afterwards (a later Configure must not find half of an old binding); the first failure is reported.
  EFI_STATUS result = EFI_SUCCESS;
  if (EFI_ERROR(ChildCancel(child, nullptr))) result = EFI_DEVICE_ERROR;
  // Every group is left, last joined first, also past one whose leave is refused.
  for (UINT32 index = child->JoinedGroupCount; index > 0; --index) {
    EFI_IPv4_ADDRESS group;
    WriteUnaligned32(&group, child->JoinedGroups[index - 1]);
    if (EFI_ERROR(ChildGroups(child, FALSE, &group)) && !EFI_ERROR(result)) result = EFI_DEVICE_ERROR;
  }
  // Wraps still handed out stay with the user, who recycles them later; the kept ones go.
  ChildDropSpareWraps(child);
  ChildBindUndo(child);
  if (child->RouteSnapshot != nullptr) PoolFree(child->RouteSnapshot);
  child->RouteSnapshot = nullptr;
  child->RouteSnapshotCount = 0;
  if (child->JoinedGroups != nullptr) PoolFree(child->JoinedGroups);
  child->JoinedGroups = nullptr;
  child->JoinedGroupCount = 0;
  TokenMapClean(&child->RxTokenMap);
  // A transmission whose frames the managed network would not give back still ends later, through its item.
  if (TokenMapIsEmpty(&child->TxTokenMap)) TokenMapClean(&child->TxTokenMap);
  return result;
}

EFI_STATUS SyncPromiscuous(IPV4_SERVICE_CONTEXT* service, bool force) {
  BOOLEAN previous = service->MnpConfig.EnablePromiscuousReceive;
  if (!force) {
    BOOLEAN wanted = FALSE;
    LIST_FOR_EACH(linkEntry, &service->LinkList) {
      auto* link = RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(linkEntry);
      link->Promiscuous = FALSE;
      LIST_FOR_EACH(childEntry, &link->IpInstances) {
        IPV4_CHILD* child = ChildOfMember(childEntry);
        if (child->CurrentConfig.AcceptPromiscuous) link->Promiscuous = TRUE;
      }
      if (link->Promiscuous) wanted = TRUE;
    }
    if (wanted == previous) return EFI_SUCCESS;
    service->MnpConfig.EnablePromiscuousReceive = wanted;
  }
  // A failed configuration leaves the managed network as it was, and so the recorded setting.
  EFI_STATUS status = service->MnpProtocol->Configure(service->MnpProtocol, &service->MnpConfig);
  if (EFI_ERROR(status) && !force) service->MnpConfig.EnablePromiscuousReceive = previous;
  return status;
}

UINT32* GroupListAppend(const UINT32* groups, UINT32 count, UINT32 group) {
  auto* grown = static_cast<UINT32*>(PoolAlloc((static_cast<UINTN>(count) + 1) * sizeof(UINT32)));
  if (grown == nullptr) return nullptr;
  if (count != 0) MemCopy(grown, groups, count * sizeof(UINT32));
  grown[count] = group;
  return grown;
}

UINT32 GroupListRemove(UINT32* groups, UINT32 count, UINT32 group) {
  UINT32 index = 0;
  while (index < count && groups[index] != group) ++index;
  for (UINT32 later = index + 1; later < count; ++later) groups[later - 1] = groups[later];
  return index;
}

EFI_STATUS ChildGroups(IPV4_CHILD* child, BOOLEAN join, const EFI_IPv4_ADDRESS* group) {
  if (join) {
    UINT32 wanted = ReadUnaligned32(group);
    for (UINT32 index = 0; index < child->JoinedGroupCount; ++index) {
      if (child->JoinedGroups[index] == wanted) return EFI_ALREADY_STARTED;
    }
    UINT32* grown = GroupListAppend(child->JoinedGroups, child->JoinedGroupCount, wanted);
    if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (EFI_ERROR(IgmpJoin(child, SwapBytes32(wanted)))) {
      PoolFree(grown);
      return EFI_DEVICE_ERROR;
    }
    if (child->JoinedGroups != nullptr) PoolFree(child->JoinedGroups);
    child->JoinedGroups = grown;
    ++child->JoinedGroupCount;
    return EFI_SUCCESS;
  }

  UINT32 wanted = group != nullptr ? ReadUnaligned32(group) : 0;
  for (UINT32 index = child->JoinedGroupCount; index > 0; --index) {
    UINT32 joined = child->JoinedGroups[index - 1];
    if (group != nullptr && joined != wanted) continue;
    if (EFI_ERROR(IgmpLeave(child, SwapBytes32(joined)))) return EFI_DEVICE_ERROR;
    (void)GroupListRemove(child->JoinedGroups, child->JoinedGroupCount, joined);
    if (--child->JoinedGroupCount == 0) {
      PoolFree(child->JoinedGroups);
      child->JoinedGroups = nullptr;
    }
    if (group != nullptr) return EFI_SUCCESS;
  }
  return group != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4GetModeData(EFI_IP4_PROTOCOL* This, EFI_IP4_MODE_DATA* Ip4ModeData,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData, EFI_SIMPLE_NETWORK_MODE* SnpModeData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IPV4_CHILD* child = ChildFromProtocol(This);
  IPV4_SERVICE_CONTEXT* service = child->Owner;
  TplRaise raised(TPL_CALLBACK);
  if (Ip4ModeData != nullptr) {
    MemZero(Ip4ModeData, sizeof(*Ip4ModeData));
    Ip4ModeData->IsStarted = child->ChildState == CHILD_CONFIGURED;
    Ip4ModeData->MaxPacketSize = service->MaxIpPacketSize;
    Ip4ModeData->ConfigData = child->CurrentConfig;
    Ip4ModeData->IsConfigured = FALSE;
    Ip4ModeData->GroupCount = child->JoinedGroupCount;
    Ip4ModeData->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS*>(child->JoinedGroups);
    Ip4ModeData->IcmpTypeCount = SupportedIcmpTypeCount;
    Ip4ModeData->IcmpTypeList = const_cast<EFI_IP4_ICMP_TYPE*>(SupportedIcmpTypes);
    Ip4ModeData->RouteTable = nullptr;
    Ip4ModeData->RouteCount = 0;
    if (Ip4ModeData->IsStarted) {
      // The address in force, also for a child of the default address.
      IPV4_LINK* link = child->BoundLink;
      StoreNetworkOrder(&Ip4ModeData->ConfigData.StationAddress, link->StationIp);
      StoreNetworkOrder(&Ip4ModeData->ConfigData.SubnetMask, link->StationMask);
      Ip4ModeData->IsConfigured = link->Configured;
      EFI_STATUS status = RouteSnapshotBuild(child->ChildRoutes, &child->RouteSnapshot, &child->RouteSnapshotCount);
      if (EFI_ERROR(status)) return status;
      Ip4ModeData->RouteTable = child->RouteSnapshot;
      Ip4ModeData->RouteCount = child->RouteSnapshotCount;
    }
  }
  // Asked also without mode data, so that the link's data are fresh.
  return service->MnpProtocol->GetModeData(service->MnpProtocol, MnpConfigData, SnpModeData);
}

EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL* This, EFI_IP4_CONFIG_DATA* IpConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IPV4_CHILD* child = ChildFromProtocol(This);
  TplRaise raised(TPL_CALLBACK);
  EFI_STATUS status;
  if (IpConfigData != nullptr) {
    const EFI_IP4_CONFIG_DATA& config = *IpConfigData;
    if (!config.UseDefaultAddress &&
        !StationAddressValid(HostOrderOf(config.StationAddress), HostOrderOf(config.SubnetMask))) {
      return EFI_INVALID_PARAMETER;
    }
    if (child->ChildState == CHILD_CONFIGURED) {
      if (!SameAddresses(child->CurrentConfig, config)) return EFI_ALREADY_STARTED;
      if (config.UseDefaultAddress && !child->BoundLink->Configured) return EFI_NO_MAPPING;
    }
    status = ChildBind(child, &config);
  } else {
    status = ChildUnbind(child);
    if (child->ChildState == CHILD_CONFIGURED) child->ChildState = CHILD_UNCONFIGURED;
  }
  (void)SyncPromiscuous(child->Owner, false);
  return status;
}

EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL* This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS* GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (GroupAddress != nullptr && !IsMulticastAddress(HostOrderOf(*GroupAddress))) {
    return EFI_INVALID_PARAMETER;
  }
  IPV4_CHILD* child = ChildFromProtocol(This);
  TplRaise raised(TPL_CALLBACK);
  if (child->ChildState != CHILD_CONFIGURED) return EFI_NOT_STARTED;
  if (ChildAwaitsAddress(child)) return EFI_NO_MAPPING;
  return ChildGroups(child, JoinFlag, GroupAddress);
}

EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL* This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS* SubnetAddress,
                            EFI_IPv4_ADDRESS* SubnetMask, EFI_IPv4_ADDRESS* GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IPV4_CHILD* child = ChildFromProtocol(This);
  TplRaise raised(TPL_CALLBACK);
  if (child->ChildState != CHILD_CONFIGURED) return EFI_NOT_STARTED;
  if (ChildAwaitsAddress(child)) return EFI_NO_MAPPING;
  UINT32 subnet = HostOrderOf(*SubnetAddress);
  UINT32 mask = HostOrderOf(*SubnetMask);
  UINT32 gateway = HostOrderOf(*GatewayAddress);
  if (MaskHasHoles(mask)) return EFI_INVALID_PARAMETER;
  IPV4_LINK* link = child->BoundLink;
  if (gateway != 0) {
    if (((gateway ^ link->StationIp) & link->StationMask) != 0) return EFI_INVALID_PARAMETER;
    if (ClassifyForLink(gateway, link) > DEST_MULTICAST) return EFI_INVALID_PARAMETER;
  }
  // The service's table is never changed through a child.
  return DeleteRoute ? RouteDelete(child->ChildRoutes, subnet, mask, gateway)
                     : RouteAdd(child->ChildRoutes, subnet, mask, gateway);
}
