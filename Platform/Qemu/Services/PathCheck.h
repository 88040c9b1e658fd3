// A check of our device-path-from-text against the firmware's own paths, run on U-Boot at start.
#pragma once

#include "Uefi/SystemTable.h"

// For every handle with a device path: the firmware's text of it (EFI_DEVICE_PATH_TO_TEXT_PROTOCOL), our
// conversion of that text, and whether the bytes are the firmware's. Prints one line with the count
// ("QemuPlatform: device path from text gives the firmware's bytes for N of M paths") and one line per path
// that differs. Nothing is printed when the firmware has no text protocol.
void CheckDevicePathsAgainstFirmware(EFI_SYSTEM_TABLE* systemTable);
