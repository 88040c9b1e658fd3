// The DHCPv4 protocol and its service binding: the GUIDs by which drivers find a DHCP4 child and its service,
// the packet and option records, and the protocol's operations.
#pragma once

#include "Uefi/Types.h"

// Lays out the binary interface of the DHCPv4 protocol. A caller finds the service binding by the
// first GUID, creates a child and opens the second GUID on it. It then calls Configure and Start,
// and reads the resulting lease with GetModeData. The callback in the configuration sees the
// events on the way, and the same packet and option records pass through it, Build, Parse and
// TransmitReceive.
inline constexpr EFI_GUID gEfiDhcp4ServiceBindingProtocolGuid = {
    0x9d9a39d8, 0xbd42, 0x4a73, {0xa4, 0xd5, 0x8e, 0xe9, 0x4b, 0xe1, 0x13, 0x80}};
inline constexpr EFI_GUID gEfiDhcp4ProtocolGuid = {
    0x8a219718, 0x4ef5, 0x4761, {0x91, 0xc8, 0xc0, 0xf0, 0x4b, 0xda, 0x9e, 0x56}};

// Declared early because the function types take a pointer to it, while its own definition needs
// those function types.
struct EFI_DHCP4_PROTOCOL;

// The fixed underlying type keeps the enum at 4 bytes. In EFI_DHCP4_MODE_DATA another 4 bytes of
// padding follow it, which puts ConfigData at 8.
typedef enum : UINT32 {
  Dhcp4Stopped = 0,
  Dhcp4Init = 1,
  Dhcp4Selecting = 2,
  Dhcp4Requesting = 3,
  Dhcp4Bound = 4,
  Dhcp4Renewing = 5,
  Dhcp4Rebinding = 6,
  Dhcp4InitReboot = 7,
  Dhcp4Rebooting = 8
} EFI_DHCP4_STATE;

typedef enum : UINT32 {
  Dhcp4SendDiscover = 1,
  Dhcp4RcvdOffer = 2,
  Dhcp4SelectOffer = 3,
  Dhcp4SendRequest = 4,
  Dhcp4RcvdAck = 5,
  Dhcp4RcvdNak = 6,
  Dhcp4SendDecline = 7,
  Dhcp4BoundCompleted = 8,
  Dhcp4EnterRenewing = 9,
  Dhcp4EnterRebinding = 10,
  Dhcp4AddressLost = 11,
  Dhcp4Fail = 12
} EFI_DHCP4_EVENT;

#pragma pack(push, 1)
// One option of a DHCP packet: its code, the length of its data and the data (Length bytes).
struct EFI_DHCP4_PACKET_OPTION {
  UINT8 OpCode;
  UINT8 Length;
  // Declared with one byte but holds Length of them, so the next option is 2 + Length bytes on,
  // not sizeof: a Length of 4 makes a step of 6. Pad (0) and end (255) are a lone code byte on the
  // wire, without a Length.
  UINT8 Data[1];
};

// The fixed part of a DHCP message (RFC 2131), in network byte order.
struct EFI_DHCP4_HEADER {
  UINT8 OpCode;
  UINT8 HwType;
  // How many bytes of ClientHwAddr are in use, 6 for Ethernet.
  UINT8 HwAddrLen;
  UINT8 Hops;
  UINT32 Xid;
  UINT16 Seconds;
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  CHAR8 BootFileName[128];
};

// A DHCP packet: Size bytes of storage, of which Length (from Dhcp4 on) hold the message.
struct EFI_DHCP4_PACKET {
  // Counts the whole buffer, including these two 8-byte leading fields together, so Length can be
  // at most Size - 8.
  UINT32 Size;
  UINT32 Length;
  struct {
    EFI_DHCP4_HEADER Header;
    UINT32 Magik;
    // Options start 236 + 4 = 240 bytes into the message, so they take Length - 240 bytes: a
    // Length of 300 leaves 60.
    UINT8 Option[1];
  } Dhcp4;
};
#pragma pack(pop)

static_assert(sizeof(EFI_DHCP4_HEADER) == 236);
static_assert(__builtin_offsetof(EFI_DHCP4_PACKET, Dhcp4) == 8);
static_assert(__builtin_offsetof(EFI_DHCP4_PACKET, Dhcp4.Magik) == 8 + 236);
static_assert(__builtin_offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) == 8 + 240);

typedef EFI_STATUS(EFIAPI* EFI_DHCP4_CALLBACK)(IN EFI_DHCP4_PROTOCOL* This, IN VOID* Context,
                                               IN EFI_DHCP4_STATE CurrentState, IN EFI_DHCP4_EVENT Dhcp4Event,
                                               IN EFI_DHCP4_PACKET* Packet OPTIONAL,
                                               OUT EFI_DHCP4_PACKET** NewPacket OPTIONAL);

struct EFI_DHCP4_CONFIG_DATA {
  UINT32 DiscoverTryCount;
  // Points to an array with one timeout in seconds for each of the DiscoverTryCount tries, so
  // count and array must agree. RequestTimeout pairs with RequestTryCount likewise.
  UINT32* DiscoverTimeout;
  UINT32 RequestTryCount;
  UINT32* RequestTimeout;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID* CallbackContext;
  UINT32 OptionCount;
  EFI_DHCP4_PACKET_OPTION** OptionList;
};

static_assert(sizeof(EFI_DHCP4_CONFIG_DATA) == 72);
// Each 4-byte count is padded to 8 before its 8-byte pointer, so the two pairs take 2 * 16 = 32
// bytes.
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, ClientAddress) == 32);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, OptionCount) == 56);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, OptionList) == 64);

struct EFI_DHCP4_MODE_DATA {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;
  EFI_DHCP4_PACKET* ReplyPacket;
};

static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ConfigData) == 8);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ClientAddress) == 80);
// LeaseTime ends at 132, and 4 bytes of padding align the pointer.
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ReplyPacket) == 136);
static_assert(sizeof(EFI_DHCP4_MODE_DATA) == 144);

struct EFI_DHCP4_LISTEN_POINT {
  EFI_IPv4_ADDRESS ListenAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 ListenPort;
};

struct EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT CompletionEvent;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT32 ListenPointCount;
  EFI_DHCP4_LISTEN_POINT* ListenPoints;
  UINT32 TimeoutValue;
  EFI_DHCP4_PACKET* Packet;
  UINT32 ResponseCount;
  EFI_DHCP4_PACKET* ResponseList;
};

typedef EFI_STATUS(EFIAPI* EFI_DHCP4_GET_MODE_DATA)(IN EFI_DHCP4_PROTOCOL* This,
                                                    OUT EFI_DHCP4_MODE_DATA* Dhcp4ModeData);
// A NULL configuration resets the instance.
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_CONFIGURE)(IN EFI_DHCP4_PROTOCOL* This,
                                                IN EFI_DHCP4_CONFIG_DATA* Dhcp4CfgData OPTIONAL);
// Without an event the call blocks until the exchange ends; with one it returns at once and
// signals later.
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_START)(IN EFI_DHCP4_PROTOCOL* This, IN EFI_EVENT CompletionEvent OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_RENEW_REBIND)(IN EFI_DHCP4_PROTOCOL* This, IN BOOLEAN RebindRequest,
                                                   IN EFI_EVENT CompletionEvent OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_RELEASE)(IN EFI_DHCP4_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_STOP)(IN EFI_DHCP4_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_BUILD)(IN EFI_DHCP4_PROTOCOL* This, IN EFI_DHCP4_PACKET* SeedPacket,
                                            IN UINT32 DeleteCount, IN UINT8* DeleteList OPTIONAL,
                                            IN UINT32 AppendCount, IN EFI_DHCP4_PACKET_OPTION** AppendList OPTIONAL,
                                            OUT EFI_DHCP4_PACKET** NewPacket);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_TRANSMIT_RECEIVE)(IN EFI_DHCP4_PROTOCOL* This,
                                                       IN EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN* Token);
// Usually called twice: first with a count of 0 to learn the number of options, then with an array
// that large. The returned pointers point into Packet, which must outlive them.
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_PARSE)(IN EFI_DHCP4_PROTOCOL* This, IN EFI_DHCP4_PACKET* Packet,
                                            IN OUT UINT32* OptionCount,
                                            OUT EFI_DHCP4_PACKET_OPTION** PacketOptionList OPTIONAL);

struct EFI_DHCP4_PROTOCOL {
  EFI_DHCP4_GET_MODE_DATA GetModeData;
  EFI_DHCP4_CONFIGURE Configure;
  EFI_DHCP4_START Start;
  EFI_DHCP4_RENEW_REBIND RenewRebind;
  EFI_DHCP4_RELEASE Release;
  EFI_DHCP4_STOP Stop;
  EFI_DHCP4_BUILD Build;
  EFI_DHCP4_TRANSMIT_RECEIVE TransmitReceive;
  EFI_DHCP4_PARSE Parse;
};

// Nine pointers of 8 bytes; their order is part of the interface.
static_assert(sizeof(EFI_DHCP4_PROTOCOL) == 72);
