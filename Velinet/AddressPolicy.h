// The address policy: one configuration change at a time, static addresses put on the primary link, and
// DHCP acquisition through a DHCP4 child of the controller's DHCP4 service binding.
#pragma once

#include "Uefi/Ip4Config2.h"
#include "Uefi/Types.h"

struct CONFIG2_CONTEXT;
struct IPV4_SERVICE_CONTEXT;

// One change of the address configuration at a time. A change (a Config2 SetData, a lease put in force, the
// policy started again) replaces the primary link and its ARP child, and doing so dispatches the deferred
// calls (the old link's receive, frames and ARP requests are cancelled). A deferred call that then tries
// another change would find the service half built, so while one is under way Config2's SetData answers
// EFI_ACCESS_DENIED, a child asking for the default address waits for the change's outcome, and a restart
// of the policy (the medium came back) is held and runs when the change ends. The record lives on the
// stack of the operation that makes the change; changes made from inside it nest.
class CONFIGURATION_CHANGE {
 public:
  explicit CONFIGURATION_CHANGE(IPV4_SERVICE_CONTEXT* service);
  ~CONFIGURATION_CHANGE();
  CONFIGURATION_CHANGE(const CONFIGURATION_CHANGE&) = delete;
  CONFIGURATION_CHANGE& operator=(const CONFIGURATION_CHANGE&) = delete;

 private:
  IPV4_SERVICE_CONTEXT* Service;
};
// Whether a change of the service's address configuration is under way.
bool ConfigurationChanging(const IPV4_SERVICE_CONTEXT* service);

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

// Puts the policy in force while the service is unstarted: under DHCP, acquisition starts (unless a DHCP4
// child is at work); under the static policy, the manual address goes on the primary link again. Nothing
// while a change is under way: its outcome decides.
[[nodiscard]] EFI_STATUS StartAddressPolicy(CONFIG2_CONTEXT* instance);
// The service's ReconfigureEvent (TPL_NOTIFY), made for the first child of the default address: the tick
// signals it when the medium comes back, and the address policy starts over.
[[nodiscard]] EFI_STATUS ReconfigureEventCreate(IPV4_SERVICE_CONTEXT* service);
// Stops, unconfigures and destroys the instance's DHCP4 child (nothing to do without one).
[[nodiscard]] EFI_STATUS AbortDhcp(CONFIG2_CONTEXT* instance);
// Releases the instance's DHCP4 child and its completion event, whether or not a lease was obtained.
void FinishDhcp(CONFIG2_CONTEXT* instance);
// The DHCP4 driver is being stopped on the instance's DHCP4 child: the child is let go of, and acquisition
// starts again (under DHCP) when a DHCP4 service binding is installed again. The status of the child's
// release.
[[nodiscard]] EFI_STATUS Dhcp4DriverStopped(CONFIG2_CONTEXT* instance);
// Stops the retry timer of a failed acquisition and forgets its back-off.
void CancelDhcpRetry(CONFIG2_CONTEXT* instance);

// The completion of an acquisition (context: the instance): a valid lease is applied, the child released.
VOID EFIAPI DhcpDone(EFI_EVENT event, VOID* context);
// A DHCP4 service binding was installed somewhere (context: the instance).
VOID EFIAPI Dhcp4BindingAppeared(EFI_EVENT event, VOID* context);
