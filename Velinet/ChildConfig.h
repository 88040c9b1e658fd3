// The IPv4 child's configuration: binding to a link and a route table and undoing it, its groups and routes,
// its mode data, the EFI_IP4_PROTOCOL operations of all that, and the service-wide promiscuous setting that
// follows what the children accept.
#pragma once

#include "Uefi/Ip4.h"
#include "Uefi/Types.h"
#include "Velinet/Child.h"

struct IPV4_SERVICE_CONTEXT;

// Zeroes child and makes it an unconfigured child of service.
void ChildInit(IPV4_SERVICE_CONTEXT* service, IPV4_CHILD* child);
// Whether a host-order station address and mask can be a child's own: 0.0.0.0 with mask 0, or a class A, B
// or C address under a contiguous mask whose host part is neither all zeros nor all ones.
bool StationAddressValid(UINT32 address, UINT32 mask);
// Binds the child to a link and a route table as config asks (or, already configured with the same
// addresses, cancels its tokens and takes the new settings). EFI_NO_MAPPING: configured, but the default
// address is not there yet. A failure leaves the child unconfigured with nothing bound.
[[nodiscard]] EFI_STATUS ChildBind(IPV4_CHILD* child, const EFI_IP4_CONFIG_DATA* config);
// Undoes a child's configuration: tokens cancelled, groups left, links, routes and memory given back. All
// of it is given back even when a step fails (the child is unbound afterwards); the first failure is
// reported as EFI_DEVICE_ERROR.
[[nodiscard]] EFI_STATUS ChildUnbind(IPV4_CHILD* child);
// Joins or leaves a group (network order; leaving with nullptr leaves every group).
[[nodiscard]] EFI_STATUS ChildGroups(IPV4_CHILD* child, BOOLEAN join, const EFI_IPv4_ADDRESS* group);
// A new pool array of count + 1 groups: the old ones, then group; nullptr when out of memory.
UINT32* GroupListAppend(const UINT32* groups, UINT32 count, UINT32 group);
// Removes the first entry equal to group, moving the later ones down; returns its index.
UINT32 GroupListRemove(UINT32* groups, UINT32 count, UINT32 group);
// Brings the managed network's promiscuous reception in line with the children (force: configure it with
// the service's MnpConfig without looking at them). A failure leaves the previous setting in force.
[[nodiscard]] EFI_STATUS SyncPromiscuous(IPV4_SERVICE_CONTEXT* service, bool force);

// The EFI_IP4_PROTOCOL operations of a child's configuration.
EFI_STATUS EFIAPI Ip4GetModeData(EFI_IP4_PROTOCOL* This, EFI_IP4_MODE_DATA* Ip4ModeData,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData, EFI_SIMPLE_NETWORK_MODE* SnpModeData);
EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL* This, EFI_IP4_CONFIG_DATA* IpConfigData);
EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL* This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS* GroupAddress);
EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL* This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS* SubnetAddress,
                            EFI_IPv4_ADDRESS* SubnetMask, EFI_IPv4_ADDRESS* GatewayAddress);
