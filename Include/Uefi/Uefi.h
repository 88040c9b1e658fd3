// All of our UEFI and PI definitions: the base types, the firmware tables and the protocol families that
// every image uses. Protocol families used by only one subsystem have their own headers beside these.
#pragma once

#include "Uefi/Types.h"
#include "Uefi/DevicePath.h"
#include "Uefi/SimpleText.h"
#include "Uefi/SystemTable.h"
#include "Uefi/DxeServices.h"
#include "Uefi/Hob.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/DriverBinding.h"
#include "Uefi/ServiceBinding.h"
