// The IPv4 configuration protocol (second version): the interface information, the address policy (static or
// DHCP), the manual addresses, the gateways and the DNS servers of one network interface.
#pragma once

#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

// Reads and changes the IPv4 settings of an interface through one pair of generic calls, where a
// data type value tells how the untyped buffer is laid out. SetData and GetData carry the records
// declared here, and the notify calls tie an event to one data type so that a client learns when
// that setting changes. Settings belong to the interface, unlike the per-child configuration in
// Ip4.h.
inline constexpr EFI_GUID gEfiIp4Config2ProtocolGuid = {
    0x5b446ed1, 0xe30b, 0x4faa, {0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80}};

// The value selects what Data points to in the calls below, and the fixed UINT32 base keeps it 4
// bytes wide. The final enumerator is 5, the number of real types, and is a bound rather than a
// setting.
typedef enum : UINT32 {
  // Can be read but not set.
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
} EFI_IP4_CONFIG2_DATA_TYPE;

static_assert(sizeof(EFI_IP4_CONFIG2_DATA_TYPE) == 4);

inline constexpr UINTN EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE = 32;

typedef struct {
  // 32 CHAR16 units take 64 bytes, which is why IfType lies at offset 64.
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  // Counts the bytes in use of the 32-byte HwAddress, 6 for Ethernet.
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE* RouteTable;
} EFI_IP4_CONFIG2_INTERFACE_INFO;

static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize) == 68);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, SubnetMask) == 108);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize) == 112);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120);

// Manual addresses, gateways and DNS servers can be set under the static policy; under DHCP they
// are refused, so set the policy first.
typedef enum : UINT32 {
  Ip4Config2PolicyStatic,
  Ip4Config2PolicyDhcp,
  Ip4Config2PolicyMax
} EFI_IP4_CONFIG2_POLICY;

static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4);

// Data for the manual address type is an array of these, so a DataSize of 16 means two addresses.
typedef struct {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
} EFI_IP4_CONFIG2_MANUAL_ADDRESS;

static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_MANUAL_ADDRESS, SubnetMask) == 4);

struct EFI_IP4_CONFIG2_PROTOCOL;

// A new manual address may still be under checking when this returns EFI_NOT_READY; a registered
// event tells when the outcome can be read.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG2_SET_DATA)(IN EFI_IP4_CONFIG2_PROTOCOL* This,
                                                     IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN UINTN DataSize,
                                                     IN VOID* Data);
// Call with *DataSize 0 to get EFI_BUFFER_TOO_SMALL and the needed size, then again with a buffer
// that large.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG2_GET_DATA)(IN EFI_IP4_CONFIG2_PROTOCOL* This,
                                                     IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN OUT UINTN* DataSize,
                                                     IN VOID* Data OPTIONAL);
// Unregister the event with the same data type before closing it.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG2_REGISTER_NOTIFY)(IN EFI_IP4_CONFIG2_PROTOCOL* This,
                                                            IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG2_UNREGISTER_NOTIFY)(IN EFI_IP4_CONFIG2_PROTOCOL* This,
                                                              IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                              IN EFI_EVENT Event);

struct EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  EFI_IP4_CONFIG2_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP4_CONFIG2_UNREGISTER_NOTIFY UnregisterDataNotify;
};

static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_PROTOCOL, SetData) == 0);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_PROTOCOL, GetData) == 8);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_PROTOCOL, RegisterDataNotify) == 16);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_PROTOCOL, UnregisterDataNotify) == 24);
