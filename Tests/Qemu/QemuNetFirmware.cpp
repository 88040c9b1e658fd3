// The boot-services pointer of the platform image's network driver when it is linked alone, as the host's
// firmware for Velinet's tests (in the platform image, its entry defines it).
#include "Uefi/SystemTable.h"

constinit EFI_BOOT_SERVICES* gQemuBootServices = nullptr;
