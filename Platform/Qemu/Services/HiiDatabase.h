// The HII database our U-Boot platform image puts in front of U-Boot's: U-Boot's refuses any package list
// that holds a forms package, so ours hands it each list without its forms packages (the strings still
// register there, and U-Boot's string protocol serves them by U-Boot's own handle) and keeps the whole list
// itself, for the form browser to export, list by the forms type and find the driver of.
#pragma once

#include "Uefi/HiiDatabase.h"
#include "Uefi/SystemTable.h"

// Replaces the firmware's database protocol on its handle with ours, which calls the firmware's for the
// rest. EFI_NOT_FOUND when the firmware has none (nothing is installed then).
EFI_STATUS HiiDatabaseStandInFront();
// Puts the firmware's interface back and forgets every list kept (a failing entry, and tests).
void HiiDatabaseStepBack();
EFI_HII_DATABASE_PROTOCOL* QemuHiiDatabase();
