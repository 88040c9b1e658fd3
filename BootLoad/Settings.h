// The build settings of the boot image loading library.
#pragma once

#include "Uefi/Types.h"

// Connecting along a path: each round either reaches a deeper node or runs the dispatcher once; a path
// cannot have more nodes than this many rounds could need, so a driver that reports success without
// making progress cannot keep the walk going.
inline constexpr UINTN MaximumConnectRounds = 64;
// Connecting everything: a dispatcher that keeps finding drivers ends after this many rounds.
inline constexpr UINTN MaximumConnectEverythingRounds = 16;

// The network download: the largest buffer a download may take (and the step its buffer grows by when the
// file is larger than announced), and its progress display: cells of the bar, and without a known size the
// bytes between two redraws of the count.
inline constexpr UINTN TftpMaximumBufferSize = 0x1000000;
inline constexpr UINTN TftpBufferGrowthStep = 0x1000000;
inline constexpr UINTN TftpProgressBarCells = 40;
inline constexpr UINTN TftpUnknownSizeRedrawStep = 51200;
// The DHCP4 and MTFTP4 settings of a download: tries and the seconds between them.
inline constexpr UINT16 TftpTryCount = 6;
inline constexpr UINT16 TftpTimeoutSeconds = 4;
