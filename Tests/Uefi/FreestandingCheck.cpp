// Compiles every UEFI definition in the freestanding image dialect; the layout checks run at compile time.
#include "Uefi/Uefi.h"
