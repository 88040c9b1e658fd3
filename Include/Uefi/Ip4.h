// The IPv4 protocol family: the header record the IPv4 protocol hands to its users and the fragment
// descriptors of its transmit and receive data.
#pragma once

#include "Uefi/ManagedNetwork.h"
#include "Uefi/SimpleNetwork.h"
#include "Uefi/Types.h"

// The IPv4 header as the protocol presents it: 20 bytes, packed, the version and header length sharing the
// first byte (header length in the low nibble).
#pragma pack(push, 1)
struct EFI_IP4_HEADER {
  // Bit-fields fill from the low bit on this platform, so the order of these two members puts
  // HeaderLength in the low nibble. A first byte of 0x45 reads as Version 4 and HeaderLength 5,
  // and 5 words of 4 bytes make the 20-byte header without options. offsetof cannot name a
  // bit-field, so swapping the two would pass the asserts below.
  UINT8 HeaderLength : 4;
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  // Three flag bits above a 13-bit offset counted in units of 8 bytes. In host order 0x20B9 has
  // the more-fragments flag set and offset 185, so this piece starts at byte 1480 of the original
  // data.
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
};
#pragma pack(pop)

// Packing brings the alignment down from the 2 of the UINT16 members to 1, so a header may be
// overlaid on a packet buffer at an odd address.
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

// 4 bytes of length, 4 of padding and an 8-byte pointer. This holds with 64-bit pointers; a 32-bit
// build stops here.
static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == 16);
static_assert(__builtin_offsetof(EFI_IP4_FRAGMENT_DATA, FragmentLength) == 0);
static_assert(__builtin_offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer) == 8);

// ---------------------------------------------------------------------------------------------------------------
// The IPv4 protocol and its service binding: one instance per child that a driver or application makes through
// the service binding on a network controller.

inline constexpr EFI_GUID gEfiIp4ServiceBindingProtocolGuid = {
    0xc51711e7, 0xb4bf, 0x404a, {0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4}};
// Names the protocol on a child handle. The service binding found by the GUID above has to create
// that child first.
inline constexpr EFI_GUID gEfiIp4ProtocolGuid = {
    0x41d94cd2, 0x35b6, 0x455a, {0x82, 0x58, 0xd4, 0xe5, 0x13, 0x34, 0xaa, 0xdd}};

// The settings of one child, given to Configure and reported back inside EFI_IP4_MODE_DATA.
typedef struct {
  // An IP protocol number such as 17 for UDP. As a receive filter it gives way when
  // AcceptAnyProtocol is TRUE.
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  // When TRUE, the child takes the interface's default address, and StationAddress and SubnetMask
  // below are not used as input.
  BOOLEAN UseDefaultAddress;
  // Six one-byte members precede this and the address type is byte-aligned, so it sits at offset
  // 6. Retyping the address as a UINT32 would move it to 8 and break the layout.
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  // RawData ends at byte 18, so two bytes of padding bring this to offset 20.
  UINT32 ReceiveTimeout;   // microseconds; 0 = no limit
  UINT32 TransmitTimeout;  // microseconds; 0 = no limit
} EFI_IP4_CONFIG_DATA;

// EFI_IP4_MODE_DATA embeds this record at offset 8, so its size also fixes IsConfigured there: 8 +
// 28 = 36.
static_assert(sizeof(EFI_IP4_CONFIG_DATA) == 28);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, DefaultProtocol) == 0);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, AcceptAnyProtocol) == 1);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, AcceptIcmpErrors) == 2);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, AcceptBroadcast) == 3);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, AcceptPromiscuous) == 4);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, UseDefaultAddress) == 5);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, StationAddress) == 6);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, SubnetMask) == 10);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, TypeOfService) == 14);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, TimeToLive) == 15);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, DoNotFragment) == 16);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, RawData) == 17);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, ReceiveTimeout) == 20);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, TransmitTimeout) == 24);

// One route as the protocol reports it (network byte order).
typedef struct {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
} EFI_IP4_ROUTE_TABLE;

static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12 && alignof(EFI_IP4_ROUTE_TABLE) == 1);
static_assert(__builtin_offsetof(EFI_IP4_ROUTE_TABLE, SubnetAddress) == 0);
static_assert(__builtin_offsetof(EFI_IP4_ROUTE_TABLE, SubnetMask) == 4);
static_assert(__builtin_offsetof(EFI_IP4_ROUTE_TABLE, GatewayAddress) == 8);

// An ICMP message kind as the pair of both bytes: type 3 with code 1 is host unreachable, type 3
// with code 3 port unreachable.
typedef struct {
  UINT8 Type;
  UINT8 Code;
} EFI_IP4_ICMP_TYPE;

static_assert(sizeof(EFI_IP4_ICMP_TYPE) == 2);

// The snapshot GetModeData fills in. Its three tables are count and pointer pairs, and under the
// UEFI standard the caller frees the returned tables.
typedef struct {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  // While this is FALSE the contents of ConfigData are undefined, so test it before reading them.
  BOOLEAN IsConfigured;
  // Each count is followed by 4 bytes of padding before its pointer, so the three pairs start at
  // 40, 56 and 72 and the record ends at 88.
  UINT32 GroupCount;
  EFI_IPv4_ADDRESS* GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE* RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE* IcmpTypeList;
} EFI_IP4_MODE_DATA;

static_assert(sizeof(EFI_IP4_MODE_DATA) == 88);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, IsStarted) == 0);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, MaxPacketSize) == 4);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, ConfigData) == 8);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, IsConfigured) == 36);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, GroupCount) == 40);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, GroupTable) == 48);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, RouteCount) == 56);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, RouteTable) == 64);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, IcmpTypeCount) == 72);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, IcmpTypeList) == 80);

// A received datagram, reached through RxData of a completed token. The protocol owns the memory
// behind it until RecycleSignal is signalled, so copy what must outlive that.
typedef struct {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;  // signalled by the receiver when it no longer needs the data
  UINT32 HeaderLength;
  EFI_IP4_HEADER* Header;
  UINT32 OptionsLength;
  VOID* Options;
  // The sum of the fragment lengths: pieces of 1000 and 480 bytes give DataLength 1480 and
  // FragmentCount 2.
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Declared with one element but holding FragmentCount of them, so the record spans 64 + 16 * n
  // bytes: 112 for three fragments. sizeof covers the case of one.
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
} EFI_IP4_RECEIVE_DATA;

static_assert(sizeof(EFI_IP4_RECEIVE_DATA) == 80);
static_assert(__builtin_offsetof(EFI_IP4_RECEIVE_DATA, TimeStamp) == 0);
static_assert(__builtin_offsetof(EFI_IP4_RECEIVE_DATA, RecycleSignal) == 16);
static_assert(__builtin_offsetof(EFI_IP4_RECEIVE_DATA, HeaderLength) == 24);
static_assert(__builtin_offsetof(EFI_IP4_RECEIVE_DATA, Header) == 32);
static_assert(__builtin_offsetof(EFI_IP4_RECEIVE_DATA, OptionsLength) == 40);
static_assert(__builtin_offsetof(EFI_IP4_RECEIVE_DATA, Options) == 48);
static_assert(__builtin_offsetof(EFI_IP4_RECEIVE_DATA, DataLength) == 56);
static_assert(__builtin_offsetof(EFI_IP4_RECEIVE_DATA, FragmentCount) == 60);
static_assert(__builtin_offsetof(EFI_IP4_RECEIVE_DATA, FragmentTable) == 64);

// Per-datagram replacements for settings made in Configure. The members are byte-aligned, so the
// 12 bytes have no padding.
typedef struct {
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT8 Protocol;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
} EFI_IP4_OVERRIDE_DATA;

static_assert(sizeof(EFI_IP4_OVERRIDE_DATA) == 12);
static_assert(__builtin_offsetof(EFI_IP4_OVERRIDE_DATA, GatewayAddress) == 4);
static_assert(__builtin_offsetof(EFI_IP4_OVERRIDE_DATA, Protocol) == 8);
static_assert(__builtin_offsetof(EFI_IP4_OVERRIDE_DATA, DoNotFragment) == 11);

typedef struct {
  EFI_IPv4_ADDRESS DestinationAddress;
  // Null keeps the child's configured settings for this datagram.
  EFI_IP4_OVERRIDE_DATA* OverrideData;
  UINT32 OptionsLength;
  VOID* OptionsBuffer;
  // Must equal the sum of the FragmentLength values; the options are counted separately in
  // OptionsLength.
  UINT32 TotalDataLength;
  UINT32 FragmentCount;
  // Variable-length tail as in the receive record, here from offset 40. Three fragments need 40 +
  // 48 = 88 bytes, more than sizeof, so allocate by count.
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
} EFI_IP4_TRANSMIT_DATA;

static_assert(sizeof(EFI_IP4_TRANSMIT_DATA) == 56);
static_assert(__builtin_offsetof(EFI_IP4_TRANSMIT_DATA, OverrideData) == 8);
static_assert(__builtin_offsetof(EFI_IP4_TRANSMIT_DATA, OptionsLength) == 16);
static_assert(__builtin_offsetof(EFI_IP4_TRANSMIT_DATA, OptionsBuffer) == 24);
static_assert(__builtin_offsetof(EFI_IP4_TRANSMIT_DATA, TotalDataLength) == 32);
static_assert(__builtin_offsetof(EFI_IP4_TRANSMIT_DATA, FragmentCount) == 36);
static_assert(__builtin_offsetof(EFI_IP4_TRANSMIT_DATA, FragmentTable) == 40);

// One asynchronous request. The caller creates Event and keeps the token in place until it is
// signalled, then reads Status before touching Packet.
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // Both members share one pointer slot, and the method the token goes to decides which is valid:
  // Receive sets RxData for the caller, while Transmit takes TxData from the caller.
  union {
    EFI_IP4_RECEIVE_DATA* RxData;
    EFI_IP4_TRANSMIT_DATA* TxData;
  } Packet;
} EFI_IP4_COMPLETION_TOKEN;

static_assert(sizeof(EFI_IP4_COMPLETION_TOKEN) == 24);
static_assert(__builtin_offsetof(EFI_IP4_COMPLETION_TOKEN, Status) == 8);
static_assert(__builtin_offsetof(EFI_IP4_COMPLETION_TOKEN, Packet) == 16);

// Declared ahead because the method types take a pointer to it, while its definition needs those
// types.
struct EFI_IP4_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_IP4_GET_MODE_DATA)(IN EFI_IP4_PROTOCOL* This, OUT EFI_IP4_MODE_DATA* Ip4ModeData OPTIONAL,
                                                  OUT EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData OPTIONAL,
                                                  OUT EFI_SIMPLE_NETWORK_MODE* SnpModeData OPTIONAL);
// A null IpConfigData resets the child to its unconfigured state instead of changing single
// settings.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIGURE)(IN EFI_IP4_PROTOCOL* This, IN EFI_IP4_CONFIG_DATA* IpConfigData OPTIONAL);
// JoinFlag FALSE leaves a group; with a null GroupAddress it leaves every joined group.
typedef EFI_STATUS(EFIAPI* EFI_IP4_GROUPS)(IN EFI_IP4_PROTOCOL* This, IN BOOLEAN JoinFlag,
                                           IN EFI_IPv4_ADDRESS* GroupAddress OPTIONAL);
// The flag runs opposite to JoinFlag above: TRUE removes the route and FALSE adds it.
typedef EFI_STATUS(EFIAPI* EFI_IP4_ROUTES)(IN EFI_IP4_PROTOCOL* This, IN BOOLEAN DeleteRoute,
                                           IN EFI_IPv4_ADDRESS* SubnetAddress, IN EFI_IPv4_ADDRESS* SubnetMask,
                                           IN EFI_IPv4_ADDRESS* GatewayAddress);
typedef EFI_STATUS(EFIAPI* EFI_IP4_TRANSMIT)(IN EFI_IP4_PROTOCOL* This, IN EFI_IP4_COMPLETION_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_IP4_RECEIVE)(IN EFI_IP4_PROTOCOL* This, IN EFI_IP4_COMPLETION_TOKEN* Token);
// A null Token aborts every pending request of this child; otherwise the one request is identified
// by its token pointer.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CANCEL)(IN EFI_IP4_PROTOCOL* This, IN EFI_IP4_COMPLETION_TOKEN* Token OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_IP4_POLL)(IN EFI_IP4_PROTOCOL* This);

// A table of function pointers supplied by the firmware. A call goes through the slot's offset, so
// reordering or inserting a member would call the wrong function.
struct EFI_IP4_PROTOCOL {
  EFI_IP4_GET_MODE_DATA GetModeData;
  EFI_IP4_CONFIGURE Configure;
  EFI_IP4_GROUPS Groups;
  EFI_IP4_ROUTES Routes;
  EFI_IP4_TRANSMIT Transmit;
  EFI_IP4_RECEIVE Receive;
  EFI_IP4_CANCEL Cancel;
  EFI_IP4_POLL Poll;
};

static_assert(sizeof(EFI_IP4_PROTOCOL) == 64);
static_assert(__builtin_offsetof(EFI_IP4_PROTOCOL, GetModeData) == 0);
static_assert(__builtin_offsetof(EFI_IP4_PROTOCOL, Configure) == 8);
static_assert(__builtin_offsetof(EFI_IP4_PROTOCOL, Groups) == 16);
static_assert(__builtin_offsetof(EFI_IP4_PROTOCOL, Routes) == 24);
static_assert(__builtin_offsetof(EFI_IP4_PROTOCOL, Transmit) == 32);
static_assert(__builtin_offsetof(EFI_IP4_PROTOCOL, Receive) == 40);
static_assert(__builtin_offsetof(EFI_IP4_PROTOCOL, Cancel) == 48);
static_assert(__builtin_offsetof(EFI_IP4_PROTOCOL, Poll) == 56);
