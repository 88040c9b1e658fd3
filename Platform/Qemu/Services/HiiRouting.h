// The HII configuration routing and the form browser that U-Boot lacks: the shared ones of Platform/Hii,
// working on this image's boot services and console.
#pragma once

#include "Uefi/FormBrowser.h"
#include "Uefi/HiiConfigRouting.h"
#include "Uefi/SystemTable.h"

// Starts both on the firmware's tables (nullptr stops them).
void HiiRoutingStart(EFI_SYSTEM_TABLE* systemTable);
EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiRoutingProtocol();
EFI_FORM_BROWSER2_PROTOCOL* FormBrowserProtocol();
