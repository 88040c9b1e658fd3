// The address policy: static addresses put on the primary link, and DHCP acquisition through a DHCP4 child
// of the controller's DHCP4 service binding.
#pragma once

#include "Uefi/Ip4Config2.h"
#include "Uefi/Types.h"

struct CONFIG2_CONTEXT;
struct IPV4_SERVICE_CONTEXT;

// The policy becomes newPolicy: the primary link and route table start over without an address (children
// of the default address follow), reassembly is flushed, and under DHCP acquisition starts.
void ApplyPolicyChange(IPV4_SERVICE_CONTEXT* service, EFI_IP4_CONFIG2_POLICY newPolicy);
// Puts stationAddress and subnetMask (host order) on the primary link, rebuilding the link first when
// ReconfigurePending is set, and adds the connected route.
[[nodiscard]] EFI_STATUS InstallStationAddress(IPV4_SERVICE_CONTEXT* service, UINT32 stationAddress,
                                               UINT32 subnetMask);
// InstallStationAddress, then a default route through gateway (host order) unless it is 0.
[[nodiscard]] EFI_STATUS InstallAddressAndGateway(CONFIG2_CONTEXT* instance, UINT32 stationAddress,
                                                  UINT32 subnetMask, UINT32 gateway);
// Adds a default route for every address of the gateway item to the primary route table.
void InstallGatewayRoutes(CONFIG2_CONTEXT* instance);

// Starts address acquisition by DHCP for the instance's service while it is unstarted and has no DHCP4 child.
// Under the static policy the manual address is put in force again instead.
[[nodiscard]] EFI_STATUS StartDhcp(CONFIG2_CONTEXT* instance);
// Stops, unconfigures and destroys the instance's DHCP4 child (nothing to do without one).
[[nodiscard]] EFI_STATUS AbortDhcp(CONFIG2_CONTEXT* instance);
// Releases the instance's DHCP4 child and its completion event, whether or not a lease was obtained.
void FinishDhcp(CONFIG2_CONTEXT* instance);
// Stops the retry timer of a failed acquisition and forgets its back-off.
void CancelDhcpRetry(CONFIG2_CONTEXT* instance);

// The completion of an acquisition (context: the instance): a valid lease is applied, the child released.
VOID EFIAPI DhcpDone(EFI_EVENT event, VOID* context);
// A DHCP4 service binding was installed somewhere (context: the instance).
VOID EFIAPI Dhcp4BindingAppeared(EFI_EVENT event, VOID* context);
