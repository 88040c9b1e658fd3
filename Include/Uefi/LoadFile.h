// EFI_LOAD_FILE_PROTOCOL and the parts of EFI_PXE_BASE_CODE_PROTOCOL that a load over the network uses.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiLoadFileProtocolGuid = {
    0x56ec3091, 0x954c, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiPxeBaseCodeProtocolGuid = {
    0x03c4e603, 0xac28, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

struct EFI_LOAD_FILE_PROTOCOL;

// Buffer NULL (or *BufferSize too small): EFI_BUFFER_TOO_SMALL with the size needed in *BufferSize.
typedef EFI_STATUS(EFIAPI* EFI_LOAD_FILE)(IN EFI_LOAD_FILE_PROTOCOL* This, IN EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                          IN BOOLEAN BootPolicy, IN OUT UINTN* BufferSize, IN VOID* Buffer OPTIONAL);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};

static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);

inline constexpr UINT64 EFI_PXE_BASE_CODE_PROTOCOL_REVISION = 0x00010000;

struct EFI_PXE_BASE_CODE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_PXE_BASE_CODE_START)(IN EFI_PXE_BASE_CODE_PROTOCOL* This, IN BOOLEAN UseIpv6);
typedef EFI_STATUS(EFIAPI* EFI_PXE_BASE_CODE_STOP)(IN EFI_PXE_BASE_CODE_PROTOCOL* This);
// The slots between Stop and Mode (Dhcp, Discover, Mtftp, UdpWrite, UdpRead, SetIpFilter, Arp, SetParameters,
// SetStationIp, SetPackets) are never called by this project; they keep their places as plain pointers.
typedef VOID* EFI_PXE_BASE_CODE_UNUSED_SLOT;

struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  EFI_PXE_BASE_CODE_START Start;
  EFI_PXE_BASE_CODE_STOP Stop;
  EFI_PXE_BASE_CODE_UNUSED_SLOT Dhcp;
  EFI_PXE_BASE_CODE_UNUSED_SLOT Discover;
  EFI_PXE_BASE_CODE_UNUSED_SLOT Mtftp;
  EFI_PXE_BASE_CODE_UNUSED_SLOT UdpWrite;
  EFI_PXE_BASE_CODE_UNUSED_SLOT UdpRead;
  EFI_PXE_BASE_CODE_UNUSED_SLOT SetIpFilter;
  EFI_PXE_BASE_CODE_UNUSED_SLOT Arp;
  EFI_PXE_BASE_CODE_UNUSED_SLOT SetParameters;
  EFI_PXE_BASE_CODE_UNUSED_SLOT SetStationIp;
  EFI_PXE_BASE_CODE_UNUSED_SLOT SetPackets;
  VOID* Mode;  // EFI_PXE_BASE_CODE_MODE, not read here
};

static_assert(sizeof(EFI_PXE_BASE_CODE_PROTOCOL) == 112);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Start) == 8);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Stop) == 16);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mtftp) == 40);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, SetPackets) == 96);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mode) == 104);
