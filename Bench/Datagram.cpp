// The datagram path in instructions per datagram, counted by callgrind, side by side in one run with lwIP
// 2.1.3 (Debian's liblwip) fed the same frames: a 1000-byte echo request received and its reply sent; a
// 14,800-byte datagram received in 10 fragments and reassembled (and ours alone for the largest datagram in
// 45 fragments, beyond Debian's lwIP's 10 buffers per datagram); datagrams of 14,800 and 65,535 bytes sent in
// 10 and 45 fragments; and a 1000-byte UDP datagram from its frame to a child's completed receive token (lwIP:
// to a UDP receive callback), the user giving the data back and posting the token again, once with the UDP
// checksum field 0 (neither stack sums the payload: like for like) and once checksummed (lwIP checks it,
// Velinet leaves it to the layer above). The table says for each reference what it counts and leaves out,
// and marks each path against the goal of at most lwIP's instructions.
//
// Run plainly, the program runs itself under callgrind once per case and side, with collection switched on
// only around the measured work, and prints the table (and, given --benchmark_out=<file> as ./run bench gives
// every program, writes the counts there for the AArch64 table). With --run <case> <side> it is that one
// measured run.
//
// Both stacks run on stand-ins for what lies below them, each as cheap as it can be: ours on a minimal
// firmware (pool from malloc, events, TPL, deferred calls) with a managed network that takes frames and
// completes them and an ARP that knows the peer; lwIP with an Ethernet netif whose link output does nothing
// and whose ARP table learnt the peer. lwIP allocates each received frame's pbuf inside the count and its
// driver fills it outside; ours are filled by the managed network and wrapped by the driver inside it.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include "Bench/Table.h"
#include "Net/Checksum.h"
#include "Net/Deferred.h"
#include "Net/Packet.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Tpl.h"
#include "Uefi/Dpc.h"
#include "Velinet/Child.h"
#include "Velinet/ChildConfig.h"
#include "Velinet/ChildIo.h"
#include "Velinet/Input.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Link.h"
#include "Velinet/Output.h"
#include "Velinet/Reassembly.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"

extern "C" {
#include <lwip/etharp.h>
#include <lwip/ip4.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/raw.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
#include <netif/ethernet.h>
}

namespace {

constexpr UINT8 OurMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr UINT8 PeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr UINT32 OurIp = 0x0a000001;   // 10.0.0.1
constexpr UINT32 PeerIp = 0x0a000002;  // 10.0.0.2
constexpr int Iterations = 20;
constexpr int WarmUp = 3;

// ---------------------------------------------------------------------------------------------------------------
// Frames: Ethernet header, IPv4 header, payload; every checksum right.

UINT16 Sum(const UINT8* bytes, size_t length) { return BlockChecksum(bytes, static_cast<UINT32>(length)); }

void Put16(UINT8* at, UINT16 value) {
  at[0] = static_cast<UINT8>(value >> 8);
  at[1] = static_cast<UINT8>(value);
}
void Put32(UINT8* at, UINT32 value) {
  Put16(at, static_cast<UINT16>(value >> 16));
  Put16(at + 2, static_cast<UINT16>(value));
}

std::vector<UINT8> Frame(UINT8 protocol, UINT16 id, UINT16 fragmentation, const UINT8* payload, size_t length) {
  std::vector<UINT8> frame(14 + 20 + length);
  memcpy(frame.data(), OurMac, 6);
  memcpy(frame.data() + 6, PeerMac, 6);
  Put16(frame.data() + 12, 0x0800);
  UINT8* ip = frame.data() + 14;
  ip[0] = 0x45;
  Put16(ip + 2, static_cast<UINT16>(20 + length));
  Put16(ip + 4, id);
  Put16(ip + 6, fragmentation);
  ip[8] = 64;
  ip[9] = protocol;
  Put32(ip + 12, PeerIp);
  Put32(ip + 16, OurIp);
  UINT16 checksum = static_cast<UINT16>(~Sum(ip, 20));
  memcpy(ip + 10, &checksum, 2);
  memcpy(ip + 20, payload, length);
  return frame;
}

std::vector<UINT8> Pattern(size_t length) {
  std::vector<UINT8> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<UINT8>(i * 7 + 3);
  return bytes;
}

std::vector<std::vector<UINT8>> EchoFrames() {
  std::vector<UINT8> message(8 + 1000);
  message[0] = 8;
  Put16(message.data() + 4, 0x7701);
  Put16(message.data() + 6, 1);
  std::vector<UINT8> data = Pattern(1000);
  memcpy(message.data() + 8, data.data(), data.size());
  UINT16 checksum = static_cast<UINT16>(~Sum(message.data(), message.size()));
  memcpy(message.data() + 2, &checksum, 2);
  return {Frame(1, 0x100, 0, message.data(), message.size())};
}

// One UDP datagram of 1000 bytes from the peer's port 5000 to port 7, its checksum right (or, with
// withChecksum false, the checksum field 0: the sender computed none, which UDP over IPv4 allows).
std::vector<std::vector<UINT8>> UdpFrames(bool withChecksum) {
  std::vector<UINT8> udp(8 + 1000);
  Put16(udp.data(), 5000);
  Put16(udp.data() + 2, 7);
  Put16(udp.data() + 4, static_cast<UINT16>(udp.size()));
  std::vector<UINT8> data = Pattern(1000);
  memcpy(udp.data() + 8, data.data(), data.size());
  std::vector<UINT8> pseudo(12);
  Put32(pseudo.data(), PeerIp);
  Put32(pseudo.data() + 4, OurIp);
  pseudo[9] = 17;
  Put16(pseudo.data() + 10, static_cast<UINT16>(udp.size()));
  pseudo.insert(pseudo.end(), udp.begin(), udp.end());
  UINT16 checksum = static_cast<UINT16>(~Sum(pseudo.data(), pseudo.size()));
  if (withChecksum) memcpy(udp.data() + 6, &checksum, 2);
  return {Frame(17, 0x400, 0, udp.data(), udp.size())};
}

// A UDP-numbered datagram of length payload bytes cut into 1480-byte fragments, in order.
std::vector<std::vector<UINT8>> FragmentFrames(size_t length) {
  std::vector<UINT8> payload = Pattern(length);
  std::vector<std::vector<UINT8>> frames;
  for (size_t offset = 0; offset < length; offset += 1480) {
    size_t part = length - offset < 1480 ? length - offset : 1480;
    UINT16 fragmentation = static_cast<UINT16>((offset + part < length ? 0x2000 : 0) | (offset / 8));
    frames.push_back(Frame(17, 0x200, fragmentation, payload.data() + offset, part));
  }
  return frames;
}

// ---------------------------------------------------------------------------------------------------------------
// The minimal firmware under our stack.

struct BENCH_EVENT {
  UINT32 Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  VOID* Context;
  bool Pending;
};

EFI_TPL mTpl = TPL_APPLICATION;
std::vector<BENCH_EVENT*> mPendingEvents;

// The firmware calls made in the measured part (by our stack, the managed network and the child's user): what
// the interface asks of the firmware per datagram. Counted by wrappers put in the tables only in a run of
// their own (--calls, outside callgrind), so the counted runs go through the stand-ins alone.
struct FIRMWARE_CALLS {
  size_t Signal = 0;
  size_t Raise = 0;
  size_t Events = 0;  // CreateEvent and CloseEvent
  size_t Pool = 0;    // AllocatePool and FreePool
  size_t Deferred = 0;  // QueueDpc
  size_t Dispatch = 0;  // DispatchDpc
  size_t Mnp = 0;     // Receive and Transmit of the managed network
};
FIRMWARE_CALLS mCalls;
bool mCollecting = false;

bool mCountCalls = false;

// Switch callgrind's collection and the call counts together, the flag outside the collected part.
#define CollectStart()        \
  do {                        \
    mCollecting = true;       \
    CALLGRIND_TOGGLE_COLLECT; \
  } while (0)
#define CollectStop()         \
  do {                        \
    CALLGRIND_TOGGLE_COLLECT; \
    mCollecting = false;      \
  } while (0)

void RunNotify(BENCH_EVENT* event) {
  EFI_TPL saved = mTpl;
  mTpl = event->Tpl;
  event->Notify(event, event->Context);
  mTpl = saved;
}

void RunPending() {
  for (size_t index = 0; index < mPendingEvents.size();) {
    BENCH_EVENT* event = mPendingEvents[index];
    if (event->Tpl <= mTpl) {
      ++index;
      continue;
    }
    mPendingEvents.erase(mPendingEvents.begin() + static_cast<long>(index));
    event->Pending = false;
    RunNotify(event);
    index = 0;
  }
}

EFI_TPL EFIAPI BenchRaiseTpl(EFI_TPL tpl) {
  EFI_TPL old = mTpl;
  mTpl = tpl;
  return old;
}
VOID EFIAPI BenchRestoreTpl(EFI_TPL tpl) {
  mTpl = tpl;
  if (!mPendingEvents.empty()) RunPending();
}
EFI_STATUS EFIAPI BenchAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  *buffer = malloc(size != 0 ? size : 1);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI BenchFreePool(VOID* buffer) {
  free(buffer);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BenchCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* event) {
  *event = new BENCH_EVENT{type, tpl, notify, context, false};
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BenchSetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BenchSignalEvent(EFI_EVENT handle) {
  auto* event = static_cast<BENCH_EVENT*>(handle);
  if ((event->Type & EVT_NOTIFY_SIGNAL) == 0 || event->Notify == nullptr || event->Pending) return EFI_SUCCESS;
  if (event->Tpl > mTpl) {
    RunNotify(event);
  } else {
    event->Pending = true;
    mPendingEvents.push_back(event);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BenchCloseEvent(EFI_EVENT handle) {
  auto* event = static_cast<BENCH_EVENT*>(handle);
  if (event->Pending) {
    for (size_t index = 0; index < mPendingEvents.size(); ++index) {
      if (mPendingEvents[index] == event) mPendingEvents.erase(mPendingEvents.begin() + static_cast<long>(index));
    }
  }
  delete event;
  return EFI_SUCCESS;
}

// Deferred calls: a queue run in order at dispatch.
struct DEFERRED {
  EFI_TPL Tpl;
  EFI_DPC_PROCEDURE Procedure;
  VOID* Context;
};
std::vector<DEFERRED> mDeferred;
size_t mDeferredNext = 0;  // the first not yet run

EFI_STATUS EFIAPI BenchQueueDpc(EFI_DPC_PROTOCOL*, EFI_TPL tpl, EFI_DPC_PROCEDURE procedure, VOID* context) {
  mDeferred.push_back({tpl, procedure, context});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BenchDispatchDpc(EFI_DPC_PROTOCOL*) {
  if (mDeferredNext == mDeferred.size()) return EFI_NOT_FOUND;
  while (mDeferredNext < mDeferred.size()) {
    DEFERRED call = mDeferred[mDeferredNext++];
    EFI_TPL saved = mTpl;
    mTpl = call.Tpl;
    call.Procedure(call.Context);
    // As RestoreTPL would: notifications the call signalled for a TPL above the dispatcher's run now.
    mTpl = saved;
    if (!mPendingEvents.empty()) RunPending();
  }
  mDeferred.clear();
  mDeferredNext = 0;
  return EFI_SUCCESS;
}
EFI_DPC_PROTOCOL mDpc = {BenchQueueDpc, BenchDispatchDpc};

EFI_STATUS EFIAPI BenchGetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  memset(time, 0, sizeof(*time));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BenchMonotonicCount(UINT64* count) {
  static UINT64 next = 0;
  *count = next++;
  return EFI_SUCCESS;
}

// The child's open of the link's ARP protocol on its own handle.
EFI_STATUS EFIAPI BenchOpenProtocol(EFI_HANDLE, const EFI_GUID*, VOID** interface, EFI_HANDLE, EFI_HANDLE, UINT32) {
  if (interface != nullptr) *interface = nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BenchCloseProtocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI BenchLocateProtocol(const EFI_GUID* guid, VOID*, VOID** protocol) {
  if (memcmp(guid, &gEfiDpcProtocolGuid, sizeof(EFI_GUID)) == 0) {
    *protocol = &mDpc;
    return EFI_SUCCESS;
  }
  *protocol = nullptr;
  return EFI_NOT_FOUND;
}

// The managed network: one posted receive, transmissions kept until the test completes them.
EFI_MANAGED_NETWORK_COMPLETION_TOKEN* mReceive = nullptr;
std::vector<EFI_MANAGED_NETWORK_COMPLETION_TOKEN*> mSent;
EFI_EVENT mRecycle = nullptr;

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_CONFIG_DATA*,
                                 EFI_SIMPLE_NETWORK_MODE* mode) {
  if (mode != nullptr) {
    memset(mode, 0, sizeof(*mode));
    memcpy(mode->CurrentAddress.Addr, OurMac, 6);
    memset(mode->BroadcastAddress.Addr, 0xff, 6);
    mode->HwAddressSize = 6;
    mode->MaxPacketSize = 1500;
    mode->MediaPresent = TRUE;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_CONFIG_DATA*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL*, BOOLEAN, EFI_IP_ADDRESS* ip, EFI_MAC_ADDRESS* mac) {
  memset(mac, 0, sizeof(*mac));
  mac->Addr[0] = 0x01;
  mac->Addr[2] = 0x5e;
  mac->Addr[3] = ip->v4.Addr[1] & 0x7f;
  mac->Addr[4] = ip->v4.Addr[2];
  mac->Addr[5] = ip->v4.Addr[3];
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL*, BOOLEAN, EFI_MAC_ADDRESS*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) {
  mSent.push_back(token);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) {
  mReceive = token;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_COMPLETION_TOKEN*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL*) { return EFI_SUCCESS; }
EFI_MANAGED_NETWORK_PROTOCOL mMnp = {MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
                                     MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll};

EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL*, VOID*, EFI_EVENT, VOID* mac) {
  memcpy(mac, PeerMac, 6);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL*, VOID*, EFI_EVENT) { return EFI_NOT_FOUND; }
EFI_ARP_PROTOCOL mArp = {nullptr, nullptr, nullptr, nullptr, nullptr, ArpRequest, ArpCancel};

size_t mRecycled = 0;
VOID EFIAPI FrameRecycled(EFI_EVENT, VOID*) { ++mRecycled; }

EFI_BOOT_SERVICES mBootServices;
EFI_RUNTIME_SERVICES mRuntimeServices;
EFI_SYSTEM_TABLE mSystemTable;

IPV4_SERVICE_CONTEXT* mService = nullptr;

// The counting wrappers of a --calls run.
EFI_TPL EFIAPI CountRaiseTpl(EFI_TPL tpl) {
  mCalls.Raise += mCollecting;
  return BenchRaiseTpl(tpl);
}
EFI_STATUS EFIAPI CountAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  mCalls.Pool += mCollecting;
  return BenchAllocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI CountFreePool(VOID* buffer) {
  mCalls.Pool += mCollecting;
  return BenchFreePool(buffer);
}
EFI_STATUS EFIAPI CountCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* event) {
  mCalls.Events += mCollecting;
  return BenchCreateEvent(type, tpl, notify, context, event);
}
EFI_STATUS EFIAPI CountSignalEvent(EFI_EVENT event) {
  mCalls.Signal += mCollecting;
  return BenchSignalEvent(event);
}
EFI_STATUS EFIAPI CountCloseEvent(EFI_EVENT event) {
  mCalls.Events += mCollecting;
  return BenchCloseEvent(event);
}
EFI_STATUS EFIAPI CountQueueDpc(EFI_DPC_PROTOCOL* dpc, EFI_TPL tpl, EFI_DPC_PROCEDURE procedure, VOID* context) {
  mCalls.Deferred += mCollecting;
  return BenchQueueDpc(dpc, tpl, procedure, context);
}
EFI_STATUS EFIAPI CountDispatchDpc(EFI_DPC_PROTOCOL* dpc) {
  mCalls.Dispatch += mCollecting;
  return BenchDispatchDpc(dpc);
}
EFI_STATUS EFIAPI CountMnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL* mnp, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) {
  mCalls.Mnp += mCollecting;
  return MnpTransmit(mnp, token);
}
EFI_STATUS EFIAPI CountMnpReceive(EFI_MANAGED_NETWORK_PROTOCOL* mnp, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) {
  mCalls.Mnp += mCollecting;
  return MnpReceive(mnp, token);
}

// A service with station address 10.0.0.1/24 on its primary link and the connected route, built the way
// the driver builds one, over the stand-ins.
void StartOurs() {
  mBootServices.RaiseTPL = BenchRaiseTpl;
  mBootServices.RestoreTPL = BenchRestoreTpl;
  mBootServices.AllocatePool = BenchAllocatePool;
  mBootServices.FreePool = BenchFreePool;
  mBootServices.CreateEvent = BenchCreateEvent;
  mBootServices.SetTimer = BenchSetTimer;
  mBootServices.SignalEvent = BenchSignalEvent;
  mBootServices.CloseEvent = BenchCloseEvent;
  mBootServices.LocateProtocol = BenchLocateProtocol;
  mBootServices.OpenProtocol = BenchOpenProtocol;
  mBootServices.CloseProtocol = BenchCloseProtocol;
  mBootServices.GetNextMonotonicCount = BenchMonotonicCount;
  mRuntimeServices.GetTime = BenchGetTime;
  if (mCountCalls) {
    mBootServices.RaiseTPL = CountRaiseTpl;
    mBootServices.AllocatePool = CountAllocatePool;
    mBootServices.FreePool = CountFreePool;
    mBootServices.CreateEvent = CountCreateEvent;
    mBootServices.SignalEvent = CountSignalEvent;
    mBootServices.CloseEvent = CountCloseEvent;
    mDpc.QueueDpc = CountQueueDpc;
    mDpc.DispatchDpc = CountDispatchDpc;
    mMnp.Transmit = CountMnpTransmit;
    mMnp.Receive = CountMnpReceive;
  }
  mSystemTable.BootServices = &mBootServices;
  mSystemTable.RuntimeServices = &mRuntimeServices;
  if (EFI_ERROR(SupportLibraryStart(nullptr, &mSystemTable)) || EFI_ERROR(NetLibraryStart())) {
    fprintf(stderr, "bench: the libraries did not start\n");
    exit(1);
  }
  BenchCreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FrameRecycled, nullptr, &mRecycle);

  auto* service = PoolAllocZero<IPV4_SERVICE_CONTEXT>();
  service->Signature = IPV4_SERVICE_CONTEXT::SIGNATURE;
  ListInit(&service->ChildList);
  ListInit(&service->LinkList);
  InitReassemblyTable(&service->ReassemblyTable);
  ListInit(&service->IgmpGroupList);
  service->MnpProtocol = &mMnp;
  service->MaxIpPacketSize = service->PrevMaxIpPacketSize = 1480;
  service->ServiceState = SERVICE_CONFIGURED;
  IPV4_LINK* link = LinkCreate(&mMnp, nullptr, nullptr);
  link->StationIp = OurIp;
  link->StationMask = 0xffffff00;
  link->SubnetBroadcast = OurIp | 0xff;
  link->ClassBroadcast = OurIp | 0xffffff;
  link->Configured = TRUE;
  link->ArpProtocol = &mArp;
  ListInsertHead(&service->LinkList, &link->ServiceLink);
  service->PrimaryLink = link;
  service->PrimaryRouteTable = RouteTableCreate();
  if (EFI_ERROR(RouteAdd(service->PrimaryRouteTable, OurIp & 0xffffff00, 0xffffff00, 0))) exit(1);
  DatagramIdReseed();
  if (EFI_ERROR(LinkStartReceive(link, nullptr, OnLinkFrameReceived, service))) exit(1);
  mService = service;
}

// A UDP child of the default address with one receive token, which the user gives back and posts again as
// soon as it completes, as an application reading a socket does.
IPV4_CHILD* mChild = nullptr;
EFI_IP4_COMPLETION_TOKEN mChildToken = {};
size_t mChildReceived = 0;

VOID EFIAPI ChildReceived(EFI_EVENT, VOID*) {
  if (mChildToken.Status == EFI_SUCCESS && mChildToken.Packet.RxData != nullptr) {
    ++mChildReceived;
    gBS->SignalEvent(mChildToken.Packet.RxData->RecycleSignal);
  }
  if (EFI_ERROR(mChild->Ip4Protocol.Receive(&mChild->Ip4Protocol, &mChildToken))) exit(1);
}

void StartChild() {
  mChild = PoolAllocZero<IPV4_CHILD>();
  ChildInit(mService, mChild);
  ListInsertTail(&mService->ChildList, &mChild->ChildListEntry);
  EFI_IP4_CONFIG_DATA config = {};
  config.DefaultProtocol = 17;
  config.UseDefaultAddress = TRUE;
  config.TimeToLive = 64;
  if (EFI_ERROR(mChild->Ip4Protocol.Configure(&mChild->Ip4Protocol, &config))) exit(1);
  BenchCreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChildReceived, nullptr, &mChildToken.Event);
  if (EFI_ERROR(mChild->Ip4Protocol.Receive(&mChild->Ip4Protocol, &mChildToken))) exit(1);
}

// Hands frames to the posted receive one at a time, as the managed network completes it. Kept out of line, as
// a part of the stand-in managed network, so the count of the stand-ins finds it.
std::vector<EFI_MANAGED_NETWORK_RECEIVE_DATA> mRxData(64);

__attribute__((noinline)) void MnpCompleteReceive(std::vector<std::vector<UINT8>>& frames) {
  for (size_t index = 0; index < frames.size(); ++index) {
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token = mReceive;
    mReceive = nullptr;
    EFI_MANAGED_NETWORK_RECEIVE_DATA& data = mRxData[index];
    memset(&data, 0, sizeof(data));
    data.PacketData = frames[index].data() + 14;
    data.DataLength = static_cast<UINT32>(frames[index].size() - 14);
    data.HeaderLength = 14;
    data.PacketLength = static_cast<UINT32>(frames[index].size());
    data.RecycleEvent = mRecycle;
    token->Packet.RxData = &data;
    token->Status = EFI_SUCCESS;
    gBS->SignalEvent(token->Event);
    (void)DeferredDispatch();  // EFI_NOT_FOUND only when nothing was queued
  }
}

// The managed network reports every transmission done.
__attribute__((noinline)) void MnpCompleteSent() {
  if (mSent.empty()) return;
  // The completions only queue deferred calls; what those send is for the next round.
  for (EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token : mSent) {
    token->Status = EFI_SUCCESS;
    gBS->SignalEvent(token->Event);
  }
  mSent.clear();
  (void)DeferredDispatch();
}

size_t OursSend(size_t length, bool counting) {
  PACKET_BUFFER* packet = PacketAllocate(static_cast<UINT32>(HeaderRoom + length));
  PacketReserveHead(packet, HeaderRoom);
  memset(PacketExtend(packet, static_cast<UINT32>(length), false), 0x5a, length);
  EFI_IP4_HEADER head = {};
  head.TimeToLive = 64;
  head.Protocol = 17;
  Ip4SetDestination(&head, PeerIp);
  if (counting) CollectStart();
  {
    TplRaise raised(TPL_CALLBACK);
    if (EFI_ERROR(SendDatagram(mService, nullptr, packet, &head, nullptr, 0, 0, OnSystemPacketSent, nullptr))) exit(1);
  }
  size_t frames = mSent.size();
  MnpCompleteSent();
  if (counting) CollectStop();
  return frames;
}

// ---------------------------------------------------------------------------------------------------------------
// lwIP: an Ethernet netif whose link output does nothing.

struct netif mNetif;
size_t mLwipFramesOut = 0;

err_t LinkOutput(struct netif*, struct pbuf*) {
  ++mLwipFramesOut;
  return ERR_OK;
}

err_t NetifInit(struct netif* netif) {
  netif->hwaddr_len = 6;
  memcpy(netif->hwaddr, OurMac, 6);
  netif->mtu = 1500;
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
  netif->output = etharp_output;
  netif->linkoutput = LinkOutput;
  return ERR_OK;
}

// The reassembled datagrams go to a raw handler that takes them (without it lwIP answers with an ICMP error).
size_t mLwipDelivered = 0;
u8_t RawTake(void*, struct raw_pcb*, struct pbuf* p, const ip_addr_t*) {
  ++mLwipDelivered;
  pbuf_free(p);
  return 1;
}

// The UDP datagrams go to a receive callback that gives them back at once.
size_t mLwipUdpReceived = 0;
void UdpTake(void*, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
  ++mLwipUdpReceived;
  pbuf_free(p);
}

void StartLwip(bool udp) {
  tcpip_init(nullptr, nullptr);
  LOCK_TCPIP_CORE();
  ip4_addr_t address, mask, gateway;
  IP4_ADDR(&address, 10, 0, 0, 1);
  IP4_ADDR(&mask, 255, 255, 255, 0);
  IP4_ADDR(&gateway, 0, 0, 0, 0);
  netif_add(&mNetif, &address, &mask, &gateway, nullptr, NetifInit, ethernet_input);
  netif_set_up(&mNetif);
  netif_set_link_up(&mNetif);
  if (udp) {
    struct udp_pcb* pcb = udp_new();
    udp_bind(pcb, IP4_ADDR_ANY, 7);
    udp_recv(pcb, UdpTake, nullptr);
  } else {
    struct raw_pcb* raw = raw_new(17);
    raw_recv(raw, RawTake, nullptr);
  }
  // The peer asks for us: lwIP learns its address as any stack would.
  std::vector<UINT8> arp(42, 0);
  memset(arp.data(), 0xff, 6);
  memcpy(arp.data() + 6, PeerMac, 6);
  Put16(arp.data() + 12, 0x0806);
  UINT8* body = arp.data() + 14;
  Put16(body, 1);
  Put16(body + 2, 0x0800);
  body[4] = 6;
  body[5] = 4;
  Put16(body + 6, 1);
  memcpy(body + 8, PeerMac, 6);
  Put32(body + 14, PeerIp);
  Put32(body + 24, OurIp);
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(arp.size()), PBUF_RAM);
  memcpy(p->payload, arp.data(), arp.size());
  mNetif.input(p, &mNetif);
}

// The frames handed to lwIP as its drivers do: each in a pbuf that lwIP allocates (counted) and the driver
// fills (not counted: our stack's frames are filled by the managed network).
void LwipReceive(const std::vector<std::vector<UINT8>>& frames, bool counting) {
  for (const std::vector<UINT8>& frame : frames) {
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(frame.size()), PBUF_RAM);
    if (counting) CollectStop();
    memcpy(p->payload, frame.data(), frame.size());
    if (counting) CollectStart();
    mNetif.input(p, &mNetif);
  }
}

// The payload in a pbuf of its own behind an empty one with room for the headers: one pbuf of 65,515 bytes
// and the headers' room is more than a pbuf's 16-bit length holds.
size_t LwipSend(size_t length, bool counting) {
  struct pbuf* p = pbuf_alloc(PBUF_IP, 0, PBUF_RAM);
  struct pbuf* payload = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM);
  memset(payload->payload, 0x5a, length);
  pbuf_cat(p, payload);
  ip4_addr_t source, destination;
  IP4_ADDR(&source, 10, 0, 0, 1);
  IP4_ADDR(&destination, 10, 0, 0, 2);
  size_t before = mLwipFramesOut;
  if (counting) CollectStart();
  ip4_output_if(p, &source, &destination, 64, 0, 17, &mNetif);
  pbuf_free(p);
  if (counting) CollectStop();
  return mLwipFramesOut - before;
}

// ---------------------------------------------------------------------------------------------------------------
// One measured run: Iterations datagrams after a few uncounted ones.

int MeasuredRun(const std::string& which, const std::string& side) {
  const bool ours = side == "ours";
  const bool udp = which == "udp" || which == "udp0";
  if (ours) {
    StartOurs();
    if (udp) StartChild();
  } else {
    StartLwip(udp);
  }
  std::vector<std::vector<UINT8>> frames;
  if (which == "echo") frames = EchoFrames();
  if (which == "reassemble10") frames = FragmentFrames(14800);
  if (which == "reassemble45") frames = FragmentFrames(65515);
  if (which == "udp") frames = UdpFrames(true);
  if (which == "udp0") frames = UdpFrames(false);
  const size_t sendLength = which == "send64k" ? 65515 : which == "send10" ? 14800 : 0;
  size_t out = 0;
  for (int iteration = 0; iteration < WarmUp + Iterations; ++iteration) {
    const bool counting = iteration >= WarmUp;
    if (iteration == WarmUp) out = 0;
    if (sendLength != 0) {
      out += ours ? OursSend(sendLength, counting) : LwipSend(sendLength, counting);
      continue;
    }
    // Every datagram with its own identification, so reassembly never finds the last one's entry; the
    // frames are written afresh each time, as the managed network's buffers are (our stack turns each
    // header to host order where it lies).
    std::vector<std::vector<UINT8>> received = frames;
    for (std::vector<UINT8>& frame : received) {
      UINT8* ip = frame.data() + 14;
      Put16(ip + 4, static_cast<UINT16>(0x300 + iteration));
      ip[10] = ip[11] = 0;
      UINT16 checksum = static_cast<UINT16>(~Sum(ip, 20));
      memcpy(ip + 10, &checksum, 2);
    }
    if (ours) {
      if (counting) CollectStart();
      MnpCompleteReceive(received);
      out += mSent.size();
      MnpCompleteSent();
      if (counting) CollectStop();
    } else {
      size_t before = mLwipFramesOut;
      if (counting) CollectStart();
      LwipReceive(received, counting);
      if (counting) CollectStop();
      out += mLwipFramesOut - before;
    }
  }
  // What left per datagram, and that every frame went back (and lwIP's datagrams arrived whole): a check that
  // both sides did the work.
  printf("frames-out %zu\n", out / Iterations);
  if (ours) {
    printf("frames-recycled %zu of %zu, reassembly-entries-left %zu\n", mRecycled,
           (WarmUp + Iterations) * frames.size(), static_cast<size_t>(mService->ReassemblyTable.EntryCount));
  } else {
    printf("datagrams-delivered %zu\n", mLwipDelivered);
  }
  if (udp) printf("udp-received %zu\n", ours ? mChildReceived : mLwipUdpReceived);
  if (ours && mCountCalls) {
    const double n = Iterations;
    printf("firmware-calls %.1f SignalEvent, %.1f RaiseTPL/RestoreTPL pairs, %.1f Create/CloseEvent, %.1f "
           "Allocate/FreePool, %.1f QueueDpc, %.1f DispatchDpc, %.1f managed-network Receive/Transmit\n",
           mCalls.Signal / n, mCalls.Raise / n, mCalls.Events / n, mCalls.Pool / n, mCalls.Deferred / n,
           mCalls.Dispatch / n, mCalls.Mnp / n);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The table: every case and side under callgrind.

struct MEASURE {
  double Instructions = 0;  // per datagram
  double Firmware = 0;      // of those, the stand-in firmware's (ours only)
  long FramesOut = -1;
  std::string FirmwareCalls;  // what the stand-in firmware was asked per datagram (ours only)
};

// The stand-ins for the firmware and the managed network under our stack: the functions above named so.
bool IsStandIn(const std::string& function) {
  static const char* const prefixes[] = {"Bench", "Mnp", "Arp", "RunNotify", "RunPending", "FrameRecycled"};
  const std::string scope = "(anonymous namespace)::";
  if (function.compare(0, scope.size(), scope) != 0) return false;
  for (const char* prefix : prefixes) {
    if (function.compare(scope.size(), strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

// The instructions of a callgrind profile that are the stand-in firmware's: the stand-ins' own, and those of
// the C library called from them (malloc, free, memset and the like). What a stand-in calls back into (a
// notify function, a deferred procedure) stays with its callee. Names and objects in the profile are
// compressed: "(id) name" the first time, "(id)" after.
double StandInInstructions(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  std::vector<std::string> functions(1);
  std::vector<std::string> objects(1);
  auto name = [](std::vector<std::string>& table, const char* text) -> size_t {
    size_t id = 0;
    int used = 0;
    if (sscanf(text, "(%zu)%n", &id, &used) != 1) return 0;
    if (id >= table.size()) table.resize(id + 1);
    const char* rest = text + used;
    while (*rest == ' ') ++rest;
    std::string given(rest);
    while (!given.empty() && (given.back() == '\n' || given.back() == '\r')) given.pop_back();
    if (!given.empty()) table[id] = given;
    return id;
  };
  double total = 0;
  bool inStandIn = false;
  size_t object = 0;
  size_t calleeObject = 0;
  bool callCost = false;  // the next cost line is a call's inclusive cost
  char line[4096];
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, "ob=", 3) == 0) {
      object = calleeObject = name(objects, line + 3);
    } else if (strncmp(line, "cob=", 4) == 0) {
      calleeObject = name(objects, line + 4);
    } else if (strncmp(line, "fn=", 3) == 0) {
      inStandIn = IsStandIn(functions[name(functions, line + 3)]);
    } else if (strncmp(line, "cfn=", 4) == 0) {
      (void)name(functions, line + 4);
    } else if (strncmp(line, "calls=", 6) == 0) {
      callCost = true;
    } else if ((line[0] >= '0' && line[0] <= '9') || line[0] == '+' || line[0] == '-' || line[0] == '*') {
      double cost = 0;
      char position[64];
      const int fields = sscanf(line, "%63s %lf", position, &cost);
      if (fields == 2 && inStandIn) {
        const bool library = objects[calleeObject].find(".so") != std::string::npos;
        if (!callCost || library) total += cost;
      }
      if (callCost) calleeObject = object;
      callCost = false;
    }
  }
  fclose(file);
  return total;
}

MEASURE Measure(const std::string& self, const std::string& which, const std::string& side) {
  std::string out = "/tmp/velinet-bench-" + std::to_string(getpid()) + "-" + which + "-" + side;
  std::string command = "valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=" + out + ".cg " +
                        self + " --run " + which + " " + side + " >" + out + ".log 2>&1";
  MEASURE measure;
  int status = system(command.c_str());
  FILE* log = fopen((out + ".log").c_str(), "r");
  char line[512];
  while (log != nullptr && fgets(line, sizeof(line), log) != nullptr) {
    long frames = 0;
    if (sscanf(line, "frames-out %ld", &frames) == 1) measure.FramesOut = frames;
  }
  if (log != nullptr) fclose(log);
  // The firmware calls, counted in a plain run of their own.
  FILE* calls = side == "ours" ? popen((self + " --run " + which + " ours --calls").c_str(), "r") : nullptr;
  while (calls != nullptr && fgets(line, sizeof(line), calls) != nullptr) {
    if (strncmp(line, "firmware-calls ", 15) != 0) continue;
    measure.FirmwareCalls = line + 15;
    while (!measure.FirmwareCalls.empty() && measure.FirmwareCalls.back() == '\n') measure.FirmwareCalls.pop_back();
  }
  if (calls != nullptr) pclose(calls);
  FILE* counts = fopen((out + ".cg").c_str(), "r");
  while (counts != nullptr && fgets(line, sizeof(line), counts) != nullptr) {
    double total = 0;
    if (sscanf(line, "summary: %lf", &total) == 1 || sscanf(line, "totals: %lf", &total) == 1) {
      measure.Instructions = total / Iterations;
    }
  }
  if (counts != nullptr) fclose(counts);
  if (side == "ours") measure.Firmware = StandInInstructions(out + ".cg") / Iterations;
  if (status != 0 || measure.Instructions == 0) {
    fprintf(stderr, "bench: callgrind run of %s/%s failed (see %s.log)\n", which.c_str(), side.c_str(), out.c_str());
    return measure;
  }
  unlink((out + ".cg").c_str());
  unlink((out + ".log").c_str());
  return measure;
}

// The counts as Google Benchmark's JSON writes runs ("<case>/<side>", counter "instructions"), in the file
// --benchmark_out= names, for the AArch64 table (Bench/Aarch64/count.py) to print beside its own.
void WriteResults(const char* path, const std::vector<std::pair<std::string, double>>& counts) {
  FILE* out = path != nullptr ? fopen(path, "w") : nullptr;
  if (out == nullptr) return;
  fprintf(out, "{\"benchmarks\": [\n");
  for (size_t index = 0; index < counts.size(); ++index) {
    fprintf(out, "  {\"name\": \"%s\", \"run_type\": \"iteration\", \"instructions\": %.1f}%s\n",
            counts[index].first.c_str(), counts[index].second, index + 1 < counts.size() ? "," : "");
  }
  fprintf(out, "]}\n");
  fclose(out);
}

int Table(const char* argv0, const char* resultsPath) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  (void)argv0;
  // Each path with what lwIP's count takes in and what it leaves out, so the ratio compares like for like.
  struct CASE {
    const char* Name;
    const char* Text;
    bool Lwip;
    const char* Reference;
  };
  const CASE cases[] = {
      {"echo", "1000-byte echo request in, reply out", true,
       "lwIP: ethernet_input to icmp's reply through etharp_output to a link output that does nothing; the "
       "frame's pbuf_alloc counted, its fill by the driver not"},
      {"udp0", "1000-byte UDP frame to a child, checksum 0", true,
       "lwIP: ethernet_input to a udp_recv callback that frees the pbuf, the UDP checksum field 0 so neither "
       "stack sums the payload (Velinet leaves UDP checksums to the layer above): like for like"},
      {"udp", "1000-byte UDP frame to a child, checksummed", true,
       "lwIP: the same with the UDP checksum set, which lwIP checks (what its user pays) and Velinet does not"},
      {"reassemble10", "14,800 bytes in 10 fragments, reassembled", true,
       "lwIP: ip4_reass of the same 10 frames to a raw pcb that takes the datagram; each frame's pbuf_alloc "
       "counted"},
      {"send10", "14,800 bytes sent in 10 fragments", true,
       "lwIP: ip4_output_if of a header pbuf chained to the payload's, ip4_frag cutting it, etharp_output to "
       "a link output that does nothing; the payload's allocation and fill not counted on either side"},
      {"send64k", "65,535 bytes sent in 45 fragments", true, "lwIP: as for 10 fragments"},
      {"reassemble45", "65,535 bytes in 45 fragments, reassembled", false,
       "no reference: Debian's lwIP reassembles at most 10 fragments a datagram (IP_REASS_MAX_PBUFS)"},
  };
  printf("\nDatagram path, callgrind instructions per datagram (deterministic; %d datagrams per run)\n", Iterations);
  printf("%-46s %10s %9s %12s %7s %10s  %s\n", "case", "Velinet", "firmware", "lwIP 2.1.3", "ratio", "frames out",
         "goal <= 1.00");
  int met = 0;
  int compared = 0;
  std::vector<std::pair<std::string, double>> counts;
  MEASURE udp0;
  double udp0Lwip = 0;
  for (const CASE& test : cases) {
    MEASURE ours = Measure(self, test.Name, "ours");
    MEASURE lwip = test.Lwip ? Measure(self, test.Name, "lwip") : MEASURE{};
    if (ours.Instructions > 0) {
      counts.emplace_back(std::string(test.Name) + "/Velinet", ours.Instructions);
      counts.emplace_back(std::string(test.Name) + "/VelinetFirmware", ours.Firmware);
    }
    if (lwip.Instructions > 0) counts.emplace_back(std::string(test.Name) + "/lwIP", lwip.Instructions);
    if (std::string(test.Name) == "udp0") {
      udp0 = ours;
      udp0Lwip = lwip.Instructions;
    }
    if (test.Lwip) {
      const double ratio = lwip.Instructions > 0 ? ours.Instructions / lwip.Instructions : 0.0;
      const bool goal = lwip.Instructions > 0 && ratio <= 1.0;
      ++compared;
      met += goal ? 1 : 0;
      printf("%-46s %10.0f %9.0f %12.0f %7.2f %5ld/%-4ld  %s\n", test.Text, ours.Instructions, ours.Firmware,
             lwip.Instructions, ratio, ours.FramesOut, lwip.FramesOut, goal ? "met" : "missed");
      bench::Goal(std::string("Velinet/lwIP ") + test.Name, ratio, 1.0, false);
    } else {
      printf("%-46s %10.0f %9.0f %12s %7s %5ld       %s\n", test.Text, ours.Instructions, ours.Firmware, "-", "-",
             ours.FramesOut, "-");
    }
  }
  printf("\nfirmware: of Velinet's count, the stand-in firmware's own instructions (its services, the managed "
         "network's completions and the C library's malloc, free and memset called from them): what Velinet pays "
         "the firmware through the interface, not itself.\n");
  if (udp0.Instructions > 0 && udp0Lwip > 0) {
    const double own = udp0.Instructions - udp0.Firmware;
    printf("udp0 floor: per datagram the path makes %s. The interface's own are the four signals (the managed "
           "network's completion, the child's token, the user's recycle, the frame's recycle), the raise of the "
           "user's Receive and the managed-network Receive that posts the next frame; the deferred call and its "
           "dispatches are the driver's. The stand-in firmware spends %.0f of Velinet's %.0f on them; Velinet's "
           "own %.0f beside lwIP's %.0f: %.2fx.\n",
           udp0.FirmwareCalls.c_str(), udp0.Firmware, udp0.Instructions, own, udp0Lwip, own / udp0Lwip);
  }
  printf("\nWhat each reference counts:\n");
  for (const CASE& test : cases) printf("  %-13s %s\n", test.Name, test.Reference);
  printf("Both stacks run on stand-ins for the layers below (ours: a minimal firmware whose pool is malloc, and "
         "a managed network that completes every token;\nlwIP: a netif whose link output does nothing). Velinet's "
         "count includes every managed-network token it completes and every frame it recycles.\n");
  printf("goal: every path at or below 1.00x lwIP's instructions: %s (%d of %d paths met)\n",
         met == compared ? "met" : "missed", met, compared);
  bench::ReportGoals("Datagram");
  WriteResults(resultsPath, counts);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(BENCH_SANITIZED)
  fprintf(stderr, "warning: built with sanitizers; the numbers below mean nothing (use ./run bench)\n");
#endif
  if (argc >= 4 && std::string(argv[1]) == "--run") {
    mCountCalls = argc >= 5 && std::string(argv[4]) == "--calls";
    return MeasuredRun(argv[2], argv[3]);
  }
  const char* results = nullptr;
  for (int index = 1; index < argc; ++index) {
    if (strncmp(argv[index], "--benchmark_out=", 16) == 0) results = argv[index] + 16;
  }
  return Table(argv[0], results);
}
