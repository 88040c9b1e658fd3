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
// Takes everything of the instance down and takes it off the instance list.
void Config2Destroy(CONFIG2_CONTEXT* instance);

// The instance behind an EFI_IP4_CONFIG2_PROTOCOL of ours (checked by its signature).
CONFIG2_CONTEXT* Config2FromProtocol(EFI_IP4_CONFIG2_PROTOCOL* protocol);

// Signals every event registered for an item, in registration order.
void Config2SignalItem(CONFIG2_CONTEXT* instance, EFI_IP4_CONFIG2_DATA_TYPE dataType);
