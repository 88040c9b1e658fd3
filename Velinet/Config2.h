// The Config2 protocol of one interface: the EFI_IP4_CONFIG2_PROTOCOL it publishes over its instance
// (Config2Data.h), the set and get routines of the five data items, their notification events, and the
// instance's place among the driver's instances.
#pragma once

#include "Uefi/Ip4Config2.h"
#include "Uefi/Types.h"
#include "Velinet/Config2Data.h"

// Sets up a zero-filled instance of the service it is embedded in (the service's MacString and PrimaryLink
// exist) and puts it on the instance list.
[[nodiscard]] EFI_STATUS Config2Create(CONFIG2_CONTEXT* instance);
// Takes everything of the instance down and takes it off the instance list. When its form cannot be taken
// down, nothing is: the failure is returned and the instance stays whole for a later call.
[[nodiscard]] EFI_STATUS Config2Destroy(CONFIG2_CONTEXT* instance);

// The instance behind an EFI_IP4_CONFIG2_PROTOCOL of ours (checked by its signature).
CONFIG2_CONTEXT* Config2FromProtocol(EFI_IP4_CONFIG2_PROTOCOL* protocol);

// Whether the manual-address item takes the entry (network order): class A, B or C, a contiguous mask other
// than 0.0.0.0, a host part neither all zeros nor all ones.
bool Config2ManualAddressValid(const EFI_IP4_CONFIG2_MANUAL_ADDRESS& entry);
// Under the static policy, takes every gateway away (their routes with them), signals the item and stores
// the configuration; the item then holds no value, which SetData cannot give it.
[[nodiscard]] EFI_STATUS Config2ClearGateways(CONFIG2_CONTEXT* instance);
// Signals every event registered for an item, in registration order.
void Config2SignalItem(CONFIG2_CONTEXT* instance, EFI_IP4_CONFIG2_DATA_TYPE dataType);
