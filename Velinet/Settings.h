// Velinet's build settings: the driver's version, the protocols it publishes and the service's fixed periods.
#pragma once

#include "Uefi/Types.h"

// The driver binding's Version.
inline constexpr UINT32 DriverBindingVersion = 0x0a;

// Whether the driver entry installs the component-name protocols beside the binding. This system publishes
// neither: the binding is installed alone.
inline constexpr bool InstallComponentName = false;
inline constexpr bool InstallComponentName2 = false;

// The service tick: once a second, in 100 ns units.
inline constexpr UINT64 ServiceTickPeriod = 10000000;

// IPv4 over Ethernet: the EtherType the service's managed-network child receives.
inline constexpr UINT16 Ipv4EtherType = 0x0800;
// Bytes of a VLAN tag, taken from the link's packet size.
inline constexpr UINT32 VlanTagBytes = 4;
