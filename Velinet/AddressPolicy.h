// The address policy: static addresses and DHCP acquisition through a DHCP4 child.
#pragma once

#include "Uefi/Types.h"

struct CONFIG2_CONTEXT;

// Takes the instance's DHCP4 child down (nothing to do without one).
[[nodiscard]] EFI_STATUS AbortDhcp(CONFIG2_CONTEXT* instance);
