// The HII configuration-routing protocol that U-Boot lacks, present so that drivers which must find it
// start; until the configuration form's support arrives every operation answers EFI_UNSUPPORTED.
#pragma once

#include "Uefi/HiiConfigRouting.h"

EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiRoutingProtocol();
