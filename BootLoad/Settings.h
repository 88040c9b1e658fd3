// The build settings of the boot image loading library.
#pragma once

#include "Uefi/Types.h"

// Connecting along a path: each round either reaches a deeper node or runs the dispatcher once; a path
// cannot have more nodes than this many rounds could need, so a driver that reports success without
// making progress cannot keep the walk going.
inline constexpr UINTN MaximumConnectRounds = 64;
// Connecting everything: a dispatcher that keeps finding drivers ends after this many rounds.
inline constexpr UINTN MaximumConnectEverythingRounds = 16;
