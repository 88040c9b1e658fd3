// The ARP protocol and its service binding: resolution of protocol (software) addresses to hardware addresses
// on one network interface, with a cache shared by the children of the service.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiArpServiceBindingProtocolGuid = {
    0xf44c00ee, 0x1f2c, 0x4a00, {0xaa, 0x09, 0x1c, 0x9f, 0x3e, 0x08, 0x00, 0xa3}};
inline constexpr EFI_GUID gEfiArpProtocolGuid = {
    0xf4b427bb, 0xba21, 0x4f16, {0xbc, 0x4e, 0x43, 0xe4, 0x16, 0xab, 0x61, 0x9c}};

typedef struct {
  UINT16 SwAddressType;  // EtherType of the protocol whose addresses are resolved (0x0800 for IPv4)
  UINT8 SwAddressLength; // bytes of one such address
  VOID* StationAddress;  // this station's protocol address, SwAddressLength bytes
  UINT32 EntryTimeOut;   // 100 ns units a dynamic cache entry lives; 0 = the driver's default
  UINT32 RetryCount;     // requests repeated before a resolution fails; 0 = the driver's default
  UINT32 RetryTimeOut;   // 100 ns units between two requests; 0 = the driver's default
} EFI_ARP_CONFIG_DATA;

static_assert(sizeof(EFI_ARP_CONFIG_DATA) == 32);
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, SwAddressType) == 0);
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, SwAddressLength) == 2);
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, StationAddress) == 8);
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, EntryTimeOut) == 16);
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, RetryCount) == 20);
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, RetryTimeOut) == 24);

// One cache entry as Find returns it; the software address and then the hardware address follow the record.
typedef struct {
  UINT32 Size; // bytes of the record plus the two addresses
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
} EFI_ARP_FIND_DATA;

static_assert(sizeof(EFI_ARP_FIND_DATA) == 12);
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, Size) == 0);
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, DenyFlag) == 4);
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, StaticFlag) == 5);
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, HwAddressType) == 6);
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, SwAddressType) == 8);
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, HwAddressLength) == 10);
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, SwAddressLength) == 11);

struct EFI_ARP_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_ARP_CONFIGURE)(IN EFI_ARP_PROTOCOL* This, IN EFI_ARP_CONFIG_DATA* ConfigData OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_ARP_ADD)(IN EFI_ARP_PROTOCOL* This, IN BOOLEAN DenyFlag,
                                        IN VOID* TargetSwAddress OPTIONAL, IN VOID* TargetHwAddress OPTIONAL,
                                        IN UINT32 TimeoutValue, IN BOOLEAN Overwrite);
typedef EFI_STATUS(EFIAPI* EFI_ARP_FIND)(IN EFI_ARP_PROTOCOL* This, IN BOOLEAN BySwAddress,
                                         IN VOID* AddressBuffer OPTIONAL, OUT UINT32* EntryLength OPTIONAL,
                                         OUT UINT32* EntryCount OPTIONAL, OUT EFI_ARP_FIND_DATA** Entries OPTIONAL,
                                         IN BOOLEAN Refresh);
typedef EFI_STATUS(EFIAPI* EFI_ARP_DELETE)(IN EFI_ARP_PROTOCOL* This, IN BOOLEAN BySwAddress,
                                           IN VOID* AddressBuffer OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_ARP_FLUSH)(IN EFI_ARP_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_ARP_REQUEST)(IN EFI_ARP_PROTOCOL* This, IN VOID* TargetSwAddress OPTIONAL,
                                            IN EFI_EVENT ResolvedEvent OPTIONAL, OUT VOID* TargetHwAddress);
typedef EFI_STATUS(EFIAPI* EFI_ARP_CANCEL)(IN EFI_ARP_PROTOCOL* This, IN VOID* TargetSwAddress OPTIONAL,
                                           IN EFI_EVENT ResolvedEvent OPTIONAL);

struct EFI_ARP_PROTOCOL {
  EFI_ARP_CONFIGURE Configure;
  EFI_ARP_ADD Add;
  EFI_ARP_FIND Find;
  EFI_ARP_DELETE Delete;
  EFI_ARP_FLUSH Flush;
  EFI_ARP_REQUEST Request;
  EFI_ARP_CANCEL Cancel;
};

static_assert(sizeof(EFI_ARP_PROTOCOL) == 56);
static_assert(__builtin_offsetof(EFI_ARP_PROTOCOL, Configure) == 0);
static_assert(__builtin_offsetof(EFI_ARP_PROTOCOL, Add) == 8);
static_assert(__builtin_offsetof(EFI_ARP_PROTOCOL, Find) == 16);
static_assert(__builtin_offsetof(EFI_ARP_PROTOCOL, Delete) == 24);
static_assert(__builtin_offsetof(EFI_ARP_PROTOCOL, Flush) == 32);
static_assert(__builtin_offsetof(EFI_ARP_PROTOCOL, Request) == 40);
static_assert(__builtin_offsetof(EFI_ARP_PROTOCOL, Cancel) == 48);
