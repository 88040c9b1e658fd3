// IPv4 options: the structural check of an option list (received, or one a child asks to send) and the
// choice of the options each fragment of an outgoing datagram repeats.
#pragma once

#include "Uefi/Types.h"

// The longest option list a header can carry.
inline constexpr UINT32 Ip4MaxOptionsLength = 40;

// Whether the list's structure is sound; received says it came from an arriving datagram (a source route
// must then be used up) rather than from a child about to send it (a source route must be unused).
bool OptionsValid(const UINT8* options, UINT32 length, bool received);
// The options a fragment carries (all for the first, those with the copy flag for the others), padded with
// an end-of-list byte and zeros to a multiple of 4. EFI_BUFFER_TOO_SMALL with the size in *bufferLength when
// buffer is nullptr or too short. The list must be valid and at most 40 bytes.
[[nodiscard]] EFI_STATUS OptionsForFragment(const UINT8* options, UINT32 length, bool firstFragment, UINT8* buffer,
                                            UINT32* bufferLength);
