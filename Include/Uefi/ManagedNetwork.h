// The managed-network protocol and its service binding: shared, filtered access to one network interface for
// several clients (children), each with its own EtherType filter, receive queue and multicast groups.
#pragma once

#include "Uefi/SimpleNetwork.h"
#include "Uefi/Types.h"

// Lets several clients send and receive raw frames over one interface without taking it from each
// other. A client creates a child through the service binding, opens the protocol on it by the
// second GUID and calls Configure before moving data. Transmit and Receive then queue completion
// tokens whose events report the result, and Cancel withdraws them. Received frames stay on loan
// until the client signals their recycle event.
inline constexpr EFI_GUID gEfiManagedNetworkServiceBindingProtocolGuid = {
    0xf36ff770, 0xa7e1, 0x42cf, {0x9e, 0xd2, 0x56, 0xf0, 0xf2, 0x71, 0xf4, 0x4c}};
inline constexpr EFI_GUID gEfiManagedNetworkProtocolGuid = {
    0x7ab33a91, 0xace5, 0x4326, {0xb5, 0x72, 0xe7, 0xee, 0x33, 0xd3, 0x9f, 0x16}};

// Filters and queue behaviour of one child. Other children on the same interface keep their own.
typedef struct {
  UINT32 ReceivedQueueTimeoutValue; // microseconds a received frame may wait for a receive token; 0 = no limit
  UINT32 TransmitQueueTimeoutValue; // microseconds a frame may wait for the interface; 0 = no limit
  // 0x0800, for example, passes IPv4 frames and leaves ARP, 0x0806, to another child.
  UINT16 ProtocolTypeFilter;        // EtherType received; 0 = every type
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  // Asks for received frames to be stamped; without it the Timestamp of the receive record carries
  // no useful time.
  BOOLEAN EnableReceiveTimestamps;
  // When TRUE, no timer moves frames for this child, so the client has to call Poll itself or its
  // tokens may not complete.
  BOOLEAN DisableBackgroundPolling;
} EFI_MANAGED_NETWORK_CONFIG_DATA;

// The last member ends at byte 17, and the 4-byte alignment of the timeouts rounds the size up to
// 20.
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, ReceivedQueueTimeoutValue) == 0);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, TransmitQueueTimeoutValue) == 4);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, ProtocolTypeFilter) == 8);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableUnicastReceive) == 10);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableMulticastReceive) == 11);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableBroadcastReceive) == 12);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnablePromiscuousReceive) == 13);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, FlushQueuesOnReset) == 14);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableReceiveTimestamps) == 15);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling) == 16);

// Describes one received frame, with pointers into it rather than copies.
typedef struct {
  EFI_TIME Timestamp;
  EFI_EVENT RecycleEvent; // signalled by the receiver when it no longer needs the frame
  // An Ethernet frame with 1500 bytes of data has HeaderLength 14, DataLength 1500 and
  // PacketLength 1514.
  UINT32 PacketLength;    // media header plus data
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  // The three flags end at byte 43, so one byte of padding precedes this.
  UINT16 ProtocolType;
  // This and the next pointer lead into the media header, AddressLength bytes each. Like the other
  // two, they must not be used after RecycleEvent is signalled.
  VOID* DestinationAddress;
  VOID* SourceAddress;
  VOID* MediaHeader;
  VOID* PacketData;
} EFI_MANAGED_NETWORK_RECEIVE_DATA;

static_assert(sizeof(EFI_MANAGED_NETWORK_RECEIVE_DATA) == 80);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, Timestamp) == 0);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, RecycleEvent) == 16);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketLength) == 24);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, HeaderLength) == 28);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, AddressLength) == 32);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, DataLength) == 36);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, BroadcastFlag) == 40);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, MulticastFlag) == 41);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PromiscuousFlag) == 42);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType) == 44);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, DestinationAddress) == 48);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, SourceAddress) == 56);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, MediaHeader) == 64);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketData) == 72);

// Same layout as the IPv4 fragment descriptor: the pointer at offset 8 and 16 bytes per entry, so
// entry i starts at 16 * i.
typedef struct {
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
} EFI_MANAGED_NETWORK_FRAGMENT_DATA;

static_assert(sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) == 16);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentLength) == 0);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentBuffer) == 8);

// A frame to send. HeaderLength chooses between two forms, a header built from the first three
// members or one already present in the fragments.
typedef struct {
  EFI_MAC_ADDRESS* DestinationAddress; // used when HeaderLength is 0
  EFI_MAC_ADDRESS* SourceAddress;      // used when HeaderLength is 0; NULL = the station address
  UINT16 ProtocolType;                 // used when HeaderLength is 0
  UINT32 DataLength;                   // bytes after the media header
  // If not zero, the fragments begin with the media header and their lengths add up to
  // HeaderLength + DataLength: 14 + 1500 = 1514. With 0 they add up to DataLength alone, and
  // DestinationAddress must be given.
  UINT16 HeaderLength;                 // 0: the managed network builds the media header
  // Only 16 bits wide, unlike the UINT32 count in the IPv4 records, so a count taken from there is
  // narrowed.
  UINT16 FragmentCount;
  // The table continues past the declared element: n fragments need 32 + 16 * n bytes, 80 for
  // three.
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];
} EFI_MANAGED_NETWORK_TRANSMIT_DATA;

static_assert(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) == 48);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DestinationAddress) == 0);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, SourceAddress) == 8);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, ProtocolType) == 16);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DataLength) == 20);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, HeaderLength) == 24);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentCount) == 26);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) == 32);

// Works like the IPv4 token: it stays with the protocol from a successful Transmit or Receive
// until Event is signalled, and Status is valid from then on.
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // Receive fills in RxData on completion; Transmit expects TxData set beforehand. The frame data
  // behind TxData must stay unchanged until the token completes.
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA* RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA* TxData;
  } Packet;
} EFI_MANAGED_NETWORK_COMPLETION_TOKEN;

static_assert(sizeof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN) == 24);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Event) == 0);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Status) == 8);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Packet) == 16);

struct EFI_MANAGED_NETWORK_PROTOCOL;

// Either output may be null when the caller does not want it.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_GET_MODE_DATA)(IN EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                              OUT EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData
                                                                  OPTIONAL,
                                                              OUT EFI_SIMPLE_NETWORK_MODE* SnpModeData OPTIONAL);
// A null MnpConfigData resets the child, which also ends its pending requests.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_CONFIGURE)(IN EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                          IN EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData
                                                              OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(IN EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                                IN BOOLEAN Ipv6Flag, IN EFI_IP_ADDRESS* IpAddress,
                                                                OUT EFI_MAC_ADDRESS* MacAddress);
// Leaving with JoinFlag FALSE and a null MacAddress drops every group of this child.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_GROUPS)(IN EFI_MANAGED_NETWORK_PROTOCOL* This, IN BOOLEAN JoinFlag,
                                                       IN EFI_MAC_ADDRESS* MacAddress OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_TRANSMIT)(IN EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                         IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_RECEIVE)(IN EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                        IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
// A null Token cancels all pending requests of the child. Cancelled tokens are still signalled,
// with EFI_ABORTED as their status.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_CANCEL)(IN EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                       IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token OPTIONAL);
// Gives the interface a chance to move frames now, for a client that waits in a loop.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_POLL)(IN EFI_MANAGED_NETWORK_PROTOCOL* This);

// The slot order is the binary contract with the firmware's driver, so members cannot be moved.
struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS Groups;
  EFI_MANAGED_NETWORK_TRANSMIT Transmit;
  EFI_MANAGED_NETWORK_RECEIVE Receive;
  EFI_MANAGED_NETWORK_CANCEL Cancel;
  EFI_MANAGED_NETWORK_POLL Poll;
};

// Eight pointers of 8 bytes. The offsets that follow catch two swapped slots, which the size alone
// would not.
static_assert(sizeof(EFI_MANAGED_NETWORK_PROTOCOL) == 64);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_PROTOCOL, GetModeData) == 0);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Configure) == 8);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_PROTOCOL, McastIpToMac) == 16);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Groups) == 24);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Transmit) == 32);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Receive) == 40);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Cancel) == 48);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Poll) == 56);
