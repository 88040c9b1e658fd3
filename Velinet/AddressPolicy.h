// The address policy: static addresses and DHCP acquisition through a DHCP4 child.
#pragma once

#include "Uefi/Types.h"

struct CONFIG2_CONTEXT;

// Starts address acquisition by DHCP for the instance's service. The DHCP client is not built yet: nothing
// is acquired, and the service stays without an address until one is set.
[[nodiscard]] EFI_STATUS StartDhcp(CONFIG2_CONTEXT* instance);
// Takes the instance's DHCP4 child down (nothing to do without one).
[[nodiscard]] EFI_STATUS AbortDhcp(CONFIG2_CONTEXT* instance);
