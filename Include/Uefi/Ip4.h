// The IPv4 protocol family: the header record the IPv4 protocol hands to its users and the fragment
// descriptors of its transmit and receive data.
#pragma once

#include "Uefi/Types.h"

// The IPv4 header as the protocol presents it: 20 bytes, packed, the version and header length sharing the
// first byte (header length in the low nibble).
#pragma pack(push, 1)
struct EFI_IP4_HEADER {
  UINT8 HeaderLength : 4;
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
};
#pragma pack(pop)

static_assert(sizeof(EFI_IP4_HEADER) == 20 && alignof(EFI_IP4_HEADER) == 1);
static_assert(__builtin_offsetof(EFI_IP4_HEADER, TypeOfService) == 1);
static_assert(__builtin_offsetof(EFI_IP4_HEADER, TotalLength) == 2);
static_assert(__builtin_offsetof(EFI_IP4_HEADER, Identification) == 4);
static_assert(__builtin_offsetof(EFI_IP4_HEADER, Fragmentation) == 6);
static_assert(__builtin_offsetof(EFI_IP4_HEADER, TimeToLive) == 8);
static_assert(__builtin_offsetof(EFI_IP4_HEADER, Protocol) == 9);
static_assert(__builtin_offsetof(EFI_IP4_HEADER, Checksum) == 10);
static_assert(__builtin_offsetof(EFI_IP4_HEADER, SourceAddress) == 12);
static_assert(__builtin_offsetof(EFI_IP4_HEADER, DestinationAddress) == 16);

// One piece of a datagram's data in the protocol's transmit and receive records.
struct EFI_IP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
};

static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == 16);
static_assert(__builtin_offsetof(EFI_IP4_FRAGMENT_DATA, FragmentLength) == 0);
static_assert(__builtin_offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer) == 8);
