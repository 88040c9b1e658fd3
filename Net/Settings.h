// The network library's build settings: the sizes its records and recycling use.
#pragma once

#include "Uefi/Types.h"

// Bytes of the private area every packet carries for the layer that owns it.
inline constexpr UINTN PacketProtoDataSize = 64;
// Token-map items are allocated this many at a time when the spare list runs dry.
inline constexpr UINTN TokenMapBatchSize = 64;
