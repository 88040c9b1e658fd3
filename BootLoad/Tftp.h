// The network download: a file from a TFTP server named by network controller / IPv4 node / file path,
// fetched through the firmware's DHCP4 and MTFTP4 services with a progress display on the console.
#pragma once

#include "Uefi/Mtftp4.h"
#include "Uefi/Types.h"

// The progress of one download, the check-packet callback's context.
struct TFTP_PROGRESS {
  UINT64 AnnouncedSize;      // the server's "tsize", 0 when unknown
  UINT64 DownloadedBytes;    // data bytes received so far
  UINT64 LastReportedBytes;  // DownloadedBytes at the last redraw
};

static_assert(sizeof(TFTP_PROGRESS) == 24);

// The size the server announces for fileName ("tsize" in its option acknowledgement). EFI_UNSUPPORTED when
// it announces none, or one that is 0 or not a decimal number: the size is then unknown.
[[nodiscard]] EFI_STATUS TftpQueryFileSize(EFI_MTFTP4_PROTOCOL* mtftp, const CHAR8* fileName, UINT64* size);

// The token's check-packet function: counts the data of every DATA packet and redraws the display (a bar
// with a known size, a bare count every 50 KiB without). Never ends the download: always EFI_SUCCESS.
EFI_STATUS EFIAPI TftpProgressCallback(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token, UINT16 PacketLen,
                                       EFI_MTFTP4_PACKET* Packet);
