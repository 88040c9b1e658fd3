// The firmware's HII services that the driver relies on, located once at start-up.
#pragma once

#include "Uefi/HiiConfigRouting.h"
#include "Uefi/HiiDatabase.h"
#include "Uefi/HiiFont.h"
#include "Uefi/HiiImage.h"
#include "Uefi/HiiString.h"
#include "Uefi/Types.h"

// Locates the HII string, database and configuration-routing protocols (each must be found: a missing one
// fails the status check) and the optional font and image protocols, in that order.
void HiiServicesLocate();
// Forgets them (the library shut-down).
void HiiServicesForget();

EFI_HII_STRING_PROTOCOL* HiiStringProtocol();
EFI_HII_DATABASE_PROTOCOL* HiiDatabaseProtocol();
EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiConfigRoutingProtocol();
EFI_HII_FONT_PROTOCOL* HiiFontProtocol();    // nullptr when the firmware has none
EFI_HII_IMAGE_PROTOCOL* HiiImageProtocol();  // nullptr when the firmware has none
