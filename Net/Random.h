// A 32-bit seed for the drivers' pseudo-random values, from the time of day and the monotonic count.
#pragma once

#include "Uefi/Types.h"

UINT32 NetRandomSeed();
