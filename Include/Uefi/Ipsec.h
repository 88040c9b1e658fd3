// The IPsec protocol (second version): the platform's security processing of IP datagrams on their way in and
// out, given the header, the options and the fragment table, which it may replace.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiIpSec2ProtocolGuid = {
    0xa3979e64, 0xace8, 0x4ddc, {0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77}};

typedef enum : UINT32 {
  EfiIPsecInBound,
  EfiIPsecOutBound
} EFI_IPSEC_TRAFFIC_DIR;

typedef struct {
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
} EFI_IPSEC_FRAGMENT_DATA;

static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == 16);
static_assert(__builtin_offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer) == 8);

struct EFI_IPSEC2_PROTOCOL;

// IpHead is the IP header (network order); LastHead the header's next-protocol byte, which the service may
// rewrite. The options and the fragment table may be replaced; RecycleSignal is signalled by the caller when
// it no longer needs a replaced table.
typedef EFI_STATUS(EFIAPI* EFI_IPSEC_PROCESSEXT)(IN EFI_IPSEC2_PROTOCOL* This, IN EFI_HANDLE NicHandle,
                                                 IN UINT8 IpVersion, IN OUT VOID* IpHead, IN OUT UINT8* LastHead,
                                                 IN OUT VOID** OptionsBuffer, IN OUT UINT32* OptionsLength,
                                                 IN OUT EFI_IPSEC_FRAGMENT_DATA** FragmentTable,
                                                 IN OUT UINT32* FragmentCount,
                                                 IN EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                                 OUT EFI_EVENT* RecycleSignal);
typedef EFI_STATUS(EFIAPI* EFI_IPSEC_PROCESS)(IN EFI_IPSEC2_PROTOCOL* This, IN EFI_HANDLE NicHandle,
                                              IN UINT8 IpVersion, IN OUT VOID* IpHead, IN OUT UINT8* LastHead,
                                              IN OUT VOID* OptionsBuffer, IN OUT UINT32 OptionsLength,
                                              IN OUT EFI_IPSEC_FRAGMENT_DATA** FragmentTable,
                                              IN OUT UINT32* FragmentCount, IN EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                              OUT EFI_EVENT* RecycleSignal);

struct EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_IPSEC_PROCESS Process;
  EFI_EVENT DisabledEvent;
  BOOLEAN DisabledFlag;
};

static_assert(sizeof(EFI_IPSEC2_PROTOCOL) == 32);
static_assert(__builtin_offsetof(EFI_IPSEC2_PROTOCOL, ProcessExt) == 0);
static_assert(__builtin_offsetof(EFI_IPSEC2_PROTOCOL, Process) == 8);
static_assert(__builtin_offsetof(EFI_IPSEC2_PROTOCOL, DisabledEvent) == 16);
static_assert(__builtin_offsetof(EFI_IPSEC2_PROTOCOL, DisabledFlag) == 24);
