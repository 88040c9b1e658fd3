// The network service of one simple-network card: the records that the managed network, ARP and DHCP4 of our
// U-Boot platform image share, and the card's receive and transmit paths they all use.
//
// U-Boot offers a NIC only as the simple-network protocol: no receive filters (every frame arrives, so the
// destination is sorted here), no media detection, and timer events only while an application waits in boot
// services. A frame travels: card -> ServicePoll -> ArpInput (ARP frames) and MnpDeliver (each child whose
// configuration accepts it) -> the child's receive token -> the user's recycle signal -> the free list.
#pragma once

#include "Uefi/Arp.h"
#include "Uefi/Dhcp4.h"
#include "Uefi/Dpc.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/ServiceBinding.h"
#include "Uefi/SimpleNetwork.h"
#include "Uefi/SystemTable.h"

extern EFI_BOOT_SERVICES* gQemuBootServices;

inline constexpr UINT32 QnetEthernetHeader = 14;
inline constexpr UINT32 QnetLargestMtu = 1500;       // what a tap (and an untagged Ethernet) carries
inline constexpr UINT32 QnetFrameCapacity = 1536;    // a frame buffer: header, 1500 bytes, a VLAN tag, slack
inline constexpr UINT32 QnetMaximumRxBuffers = 1024; // frames lent to users or waiting at once, per card
inline constexpr UINT32 QnetMaximumQueued = 128;     // frames waiting for one child's receive token
inline constexpr UINT32 QnetMaximumReceives = 64;    // receive tokens one child may post
inline constexpr UINT32 QnetMaximumGroups = 32;      // multicast groups of one child
inline constexpr UINT32 QnetMaximumDone = 256;       // sent frames whose tokens wait for the next poll
inline constexpr UINT32 QnetFramesPerPoll = 256;     // a flood cannot hold one poll (and the caller) forever
inline constexpr UINT64 QnetPollPeriod = 10000;      // 1 ms, in 100 ns units: U-Boot holds few frames
// The service's clock (ARP's retries and ageing, DHCP4's time-outs and lease) moves by this step from a timer
// of its own: a periodic timer's signals coalesce while its notify waits, which a long period makes rare.
inline constexpr UINT64 QnetClockPeriod = 1000000;   // 100 ms
inline constexpr UINT16 QnetIpv4Type = 0x0800;
inline constexpr UINT16 QnetArpType = 0x0806;

// Byte helpers of our own (the platform image carries no support library).
inline void QnetCopy(void* to, const void* from, UINTN length) {
  auto* out = static_cast<UINT8*>(to);
  const auto* in = static_cast<const UINT8*>(from);
  for (UINTN index = 0; index < length; ++index) out[index] = in[index];
}
inline void QnetZero(void* to, UINTN length) {
  auto* out = static_cast<UINT8*>(to);
  for (UINTN index = 0; index < length; ++index) out[index] = 0;
}
inline bool QnetEqual(const void* left, const void* right, UINTN length) {
  const auto* a = static_cast<const UINT8*>(left);
  const auto* b = static_cast<const UINT8*>(right);
  for (UINTN index = 0; index < length; ++index) {
    if (a[index] != b[index]) return false;
  }
  return true;
}
inline UINT16 QnetRead16(const UINT8* at) { return static_cast<UINT16>(at[0] << 8 | at[1]); }
inline UINT32 QnetRead32(const UINT8* at) {
  return static_cast<UINT32>(at[0]) << 24 | static_cast<UINT32>(at[1]) << 16 | static_cast<UINT32>(at[2]) << 8 | at[3];
}
inline void QnetWrite16(UINT8* at, UINT16 value) {
  at[0] = static_cast<UINT8>(value >> 8);
  at[1] = static_cast<UINT8>(value);
}
inline void QnetWrite32(UINT8* at, UINT32 value) {
  for (int index = 0; index < 4; ++index) at[index] = static_cast<UINT8>(value >> (24 - 8 * index));
}
// Copies a record (a plain assignment of a large record would call memcpy, which this image lacks).
template <typename T>
void QnetAssign(T& to, const T& from) {
  QnetCopy(&to, &from, sizeof(T));
}
template <typename T>
T* QnetAllocZero(UINTN size = sizeof(T)) {
  VOID* memory = nullptr;
  if (EFI_ERROR(gQemuBootServices->AllocatePool(EfiBootServicesData, size, &memory))) return nullptr;
  QnetZero(memory, size);
  return static_cast<T*>(memory);
}
inline void QnetFree(void* memory) {
  if (memory != nullptr) gQemuBootServices->FreePool(memory);
}

// The TPL guard of this image.
class QnetTpl {
 public:
  explicit QnetTpl(EFI_TPL tpl) : mOld(gQemuBootServices->RaiseTPL(tpl)) {}
  ~QnetTpl() { gQemuBootServices->RestoreTPL(mOld); }
  QnetTpl(const QnetTpl&) = delete;
  QnetTpl& operator=(const QnetTpl&) = delete;

 private:
  EFI_TPL mOld;
};

// Records reached from an embedded member, with the signature checked.
template <typename RECORD, typename MEMBER>
RECORD* QnetRecordOf(MEMBER* member, MEMBER RECORD::*field) {
  if (member == nullptr) return nullptr;
  const auto offset = reinterpret_cast<UINTN>(&(static_cast<RECORD*>(nullptr)->*field));
  auto* record = reinterpret_cast<RECORD*>(reinterpret_cast<UINT8*>(member) - offset);
  return record->Signature == RECORD::SIGNATURE ? record : nullptr;
}

struct QNET_SERVICE;
struct QNET_MNP_CHILD;

// One received frame: in the free list, queued for a child, or lent to a child's user until it signals
// RecycleEvent.
struct QNET_RX_BUFFER {
  QNET_RX_BUFFER* Next;     // the free list or a child's queue
  QNET_RX_BUFFER* AllNext;  // every buffer of the service, freed when it stops
  QNET_SERVICE* Service;
  EFI_EVENT RecycleEvent;
  BOOLEAN Lent;
  UINT32 Length;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
  UINT8 Frame[QnetFrameCapacity];
};

struct QNET_MNP_CHILD {
  static constexpr UINT32 SIGNATURE = 0x43504e4d;  // "MNPC"
  UINT32 Signature;
  QNET_MNP_CHILD* Next;
  QNET_SERVICE* Service;
  EFI_HANDLE Handle;
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  BOOLEAN Configured;
  BOOLEAN Destroying;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  UINT32 GroupCount;
  EFI_MAC_ADDRESS Groups[QnetMaximumGroups];
  UINT32 ReceiveCount;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Receives[QnetMaximumReceives];
  QNET_RX_BUFFER* QueueHead;
  QNET_RX_BUFFER* QueueTail;
  UINT32 QueueLength;
};

struct QNET_ARP_CHILD {
  static constexpr UINT32 SIGNATURE = 0x43505241;  // "ARPC"
  UINT32 Signature;
  QNET_ARP_CHILD* Next;
  QNET_SERVICE* Service;
  EFI_HANDLE Handle;
  EFI_ARP_PROTOCOL Protocol;
  BOOLEAN Configured;
  UINT8 Station[4];
  UINT64 EntryTimeOut;  // 100 ns units
  UINT64 RetryTimeOut;
  UINT32 RetryCount;
};

struct QNET_ARP_ENTRY {
  QNET_ARP_ENTRY* Next;
  UINT8 Ip[4];
  EFI_MAC_ADDRESS Mac;
  BOOLEAN Static;  // added by a user, not learned
  BOOLEAN Deny;
  UINT64 Expires;  // the service clock, 0 = never
};

// A user waiting for one address: its event is signalled when the address resolves, fails or is cancelled.
struct QNET_ARP_WAITER {
  QNET_ARP_WAITER* Next;
  QNET_ARP_CHILD* Child;
  EFI_EVENT Event;
  VOID* HwBuffer;
};

struct QNET_ARP_REQUEST {
  QNET_ARP_REQUEST* Next;
  QNET_ARP_CHILD* Child;  // whose station address asks and whose retries apply
  UINT8 Ip[4];
  UINT32 SendsLeft;
  UINT64 NextSend;
  QNET_ARP_WAITER* Waiters;
};

struct QNET_DHCP4_CHILD;

// A sent frame whose token is signalled at the next poll, as the card's completions come in.
struct QNET_DONE {
  QNET_MNP_CHILD* Child;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token;
};

struct QNET_COUNTERS {
  UINT64 Received;   // frames the card gave us
  UINT64 Delivered;  // frames handed to a child's token
  UINT64 Dropped;    // frames no child took, or that found no room
  UINT64 Malformed;  // shorter than a media header
  UINT64 Sent;
};

struct QNET_SERVICE {
  static constexpr UINT32 SIGNATURE = 0x54454e51;  // "QNET"
  UINT32 Signature;
  EFI_HANDLE Controller;
  EFI_HANDLE DriverHandle;
  EFI_SIMPLE_NETWORK_PROTOCOL* Snp;
  EFI_DPC_PROTOCOL* Dpc;  // dispatched after each poll's completions, when the firmware has one
  EFI_SERVICE_BINDING_PROTOCOL MnpBinding;
  EFI_SERVICE_BINDING_PROTOCOL ArpBinding;
  EFI_SERVICE_BINDING_PROTOCOL Dhcp4Binding;
  EFI_SIMPLE_NETWORK_MODE Mode;  // the card's, with our MTU and media state
  EFI_EVENT PollTimer;
  EFI_EVENT ClockTimer;
  BOOLEAN Polling;
  UINT64 Clock;  // 100 ns units, moved by each clock timer tick
  QNET_MNP_CHILD* MnpChildren;
  QNET_ARP_CHILD* ArpChildren;
  QNET_DHCP4_CHILD* Dhcp4Children;
  QNET_RX_BUFFER* FreeBuffers;
  QNET_RX_BUFFER* AllBuffers;
  UINT32 BufferCount;
  UINT32 LentCount;
  UINT8* TxFrame;     // the frame being handed to the card
  UINT8* Scratch;     // a frame no buffer was left for, read only to be dropped
  UINT32 DoneCount;
  QNET_DONE Done[QnetMaximumDone];
  QNET_ARP_ENTRY* ArpCache;
  UINT32 ArpLearned;
  QNET_ARP_REQUEST* ArpRequests;
  QNET_COUNTERS Counters;
};

// What the driver needs of each child kind: the service binding's entry points and the walk over the
// children (the index-th child's handle, of those not on their way out; nullptr past the last).
struct QNET_CHILD_ENTRIES {
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  EFI_HANDLE (*HandleAt)(QNET_SERVICE* service, UINT32 index);
};
extern const QNET_CHILD_ENTRIES gQnetMnpEntries;
extern const QNET_CHILD_ENTRIES gQnetArpEntries;
extern const QNET_CHILD_ENTRIES gQnetDhcp4Entries;

// Runs the deferred calls that the completions just signalled queued, when the firmware has a DPC protocol,
// so that an operation that completes a token (Cancel, a reset) has run its user's deferred call before it
// returns, as the managed network and ARP promise; the status given is returned.
inline EFI_STATUS QnetDispatched(QNET_SERVICE* service, EFI_STATUS status) {
  if (service->Dpc != nullptr) service->Dpc->DispatchDpc(service->Dpc);
  return status;
}

// Service.cpp: the card.
// Sends one frame of length bytes (media header included) from service->TxFrame.
[[nodiscard]] EFI_STATUS ServiceSendFrame(QNET_SERVICE* service, UINT32 length);
// Takes in what the card has received and completes what it sent; the deferred calls run after.
void ServicePoll(QNET_SERVICE* service);
bool QnetIsBroadcast(const EFI_MAC_ADDRESS& mac);

// ManagedNetwork.cpp.
// Offers a received frame to every configured child; true when one took the buffer (it is theirs now).
bool MnpDeliver(QNET_SERVICE* service, QNET_RX_BUFFER* buffer);
// Gives queued frames to posted tokens.
bool MnpServeQueues(QNET_SERVICE* service);
// Signals the tokens of frames sent since the last poll.
void MnpCompleteSent(QNET_SERVICE* service);
QNET_RX_BUFFER* ServiceTakeBuffer(QNET_SERVICE* service);
void ServiceReturnBuffer(QNET_RX_BUFFER* buffer);

// Arp.cpp.
void ArpInput(QNET_SERVICE* service, const UINT8* frame, UINT32 length);
void ArpTick(QNET_SERVICE* service);
void ArpServiceClean(QNET_SERVICE* service);

// Dhcp4.cpp.
void Dhcp4Tick(QNET_SERVICE* service);
// Hands a received IPv4 frame to the DHCP4 children (a reply to port 68 is theirs).
void Dhcp4Input(QNET_SERVICE* service, const UINT8* frame, UINT32 length);
