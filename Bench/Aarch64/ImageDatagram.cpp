// The datagram paths of Bench/Datagram.cpp for the AArch64 counts: Velinet's image code on the least
// stand-in firmware that runs it (pool, events and TPL, deferred calls, a managed network that takes
// frames and completes their tokens, an ARP that knows the peer), set up as on the host. This file is
// outside the driver's section, so the stand-in's work inside a counted call is counted, as callgrind
// counts the host's; each case switches counting off (BenchToggle) around what the host leaves out of
// its count. The pool is a set of power-of-two free lists over an arena of the driver's own, cheaper than
// the host's malloc.
#include "Net/Checksum.h"
#include "Net/Deferred.h"
#include "Net/Packet.h"
#include "Support/Libc/MemoryRoutines.h"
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

#include "Bench/Aarch64/Case.h"
#include "Bench/Aarch64/DatagramFrames.h"
#include "Bench/Aarch64/DatagramCases.h"

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Pool: blocks of 2^n bytes (a 16-byte head before each holds n), kept on a free list per n when freed.

constexpr unsigned long ArenaBytes = 16ul << 20;
alignas(16) unsigned char Arena[ArenaBytes];
unsigned long ArenaUsed = 0;
struct FREE_BLOCK {
  FREE_BLOCK* Next;
};
FREE_BLOCK* FreeLists[32];

EFI_STATUS EFIAPI PoolAllocate(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  unsigned order = 4;
  while ((1ul << order) < size + 16) ++order;
  unsigned char* block;
  if (FreeLists[order] != nullptr) {
    block = reinterpret_cast<unsigned char*>(FreeLists[order]);
    FreeLists[order] = FreeLists[order]->Next;
  } else {
    if ((1ul << order) > ArenaBytes - ArenaUsed) return EFI_OUT_OF_RESOURCES;
    block = Arena + ArenaUsed;
    ArenaUsed += 1ul << order;
  }
  *reinterpret_cast<unsigned long*>(block) = order;
  *buffer = block + 16;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PoolFree(VOID* buffer) {
  unsigned char* block = static_cast<unsigned char*>(buffer) - 16;
  const unsigned long order = *reinterpret_cast<unsigned long*>(block);
  auto* free = reinterpret_cast<FREE_BLOCK*>(block);
  free->Next = FreeLists[order];
  FreeLists[order] = free;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Events and TPL: notifications of a TPL above the caller's run at once, the others when the TPL drops.

struct BENCH_EVENT {
  UINT32 Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  VOID* Context;
  bool Pending;
  BENCH_EVENT* Next;  // on the free list
};
constexpr unsigned EventCount = 1024;
BENCH_EVENT Events[EventCount];
BENCH_EVENT* FreeEvents = nullptr;

EFI_TPL Tpl = TPL_APPLICATION;
constexpr unsigned MostPending = 256;
BENCH_EVENT* Pending[MostPending];
unsigned PendingCount = 0;

void RunNotify(BENCH_EVENT* event) {
  const EFI_TPL saved = Tpl;
  Tpl = event->Tpl;
  event->Notify(event, event->Context);
  Tpl = saved;
}

void RunPending() {
  for (unsigned index = 0; index < PendingCount;) {
    BENCH_EVENT* event = Pending[index];
    if (event->Tpl <= Tpl) {
      ++index;
      continue;
    }
    for (unsigned next = index + 1; next < PendingCount; ++next) Pending[next - 1] = Pending[next];
    --PendingCount;
    event->Pending = false;
    RunNotify(event);
    index = 0;
  }
}

EFI_TPL EFIAPI RaiseTpl(EFI_TPL tpl) {
  const EFI_TPL old = Tpl;
  Tpl = tpl;
  return old;
}
VOID EFIAPI RestoreTpl(EFI_TPL tpl) {
  Tpl = tpl;
  if (PendingCount != 0) RunPending();
}
EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* handle) {
  BENCH_EVENT* event = FreeEvents;
  if (event == nullptr) return EFI_OUT_OF_RESOURCES;
  FreeEvents = event->Next;
  *event = {type, tpl, notify, context, false, nullptr};
  *handle = event;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT handle) {
  auto* event = static_cast<BENCH_EVENT*>(handle);
  if ((event->Type & EVT_NOTIFY_SIGNAL) == 0 || event->Notify == nullptr || event->Pending) return EFI_SUCCESS;
  if (event->Tpl > Tpl) {
    RunNotify(event);
  } else {
    if (PendingCount == MostPending) return EFI_OUT_OF_RESOURCES;
    event->Pending = true;
    Pending[PendingCount++] = event;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT handle) {
  auto* event = static_cast<BENCH_EVENT*>(handle);
  if (event->Pending) {
    unsigned kept = 0;
    for (unsigned index = 0; index < PendingCount; ++index) {
      if (Pending[index] != event) Pending[kept++] = Pending[index];
    }
    PendingCount = kept;
  }
  event->Next = FreeEvents;
  FreeEvents = event;
  return EFI_SUCCESS;
}

// Deferred calls: a queue run in order at dispatch.
struct DEFERRED {
  EFI_TPL Tpl;
  EFI_DPC_PROCEDURE Procedure;
  VOID* Context;
};
constexpr unsigned MostDeferred = 1024;
DEFERRED Deferred[MostDeferred];
unsigned DeferredCount = 0;
unsigned DeferredNext = 0;  // the first not yet run

EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL*, EFI_TPL tpl, EFI_DPC_PROCEDURE procedure, VOID* context) {
  if (DeferredCount == MostDeferred) return EFI_OUT_OF_RESOURCES;
  Deferred[DeferredCount++] = {tpl, procedure, context};
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL*) {
  if (DeferredNext == DeferredCount) return EFI_NOT_FOUND;
  while (DeferredNext < DeferredCount) {
    const DEFERRED call = Deferred[DeferredNext++];
    const EFI_TPL saved = Tpl;
    Tpl = call.Tpl;
    call.Procedure(call.Context);
    // As RestoreTPL would: notifications the call signalled for a TPL above the dispatcher's run now.
    Tpl = saved;
    if (PendingCount != 0) RunPending();
  }
  DeferredCount = DeferredNext = 0;
  return EFI_SUCCESS;
}
EFI_DPC_PROTOCOL Dpc = {QueueDpc, DispatchDpc};

EFI_STATUS EFIAPI GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  memset(time, 0, sizeof(*time));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MonotonicCount(UINT64* count) {
  static UINT64 next = 0;
  *count = next++;
  return EFI_SUCCESS;
}

// The child's open of the link's ARP protocol on its own handle.
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE, const EFI_GUID*, VOID** interface, EFI_HANDLE, EFI_HANDLE, UINT32) {
  if (interface != nullptr) *interface = nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* guid, VOID*, VOID** protocol) {
  if (memcmp(guid, &gEfiDpcProtocolGuid, sizeof(EFI_GUID)) == 0) {
    *protocol = &Dpc;
    return EFI_SUCCESS;
  }
  *protocol = nullptr;
  return EFI_NOT_FOUND;
}

// ---------------------------------------------------------------------------------------------------------------
// The managed network: one posted receive, transmissions kept until the case completes them.

EFI_MANAGED_NETWORK_COMPLETION_TOKEN* PostedReceive = nullptr;
constexpr unsigned MostSent = 64;
EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Sent[MostSent];
unsigned SentCount = 0;
EFI_EVENT Recycle = nullptr;
unsigned long Recycled = 0;

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_CONFIG_DATA*,
                                 EFI_SIMPLE_NETWORK_MODE* mode) {
  if (mode != nullptr) {
    memset(mode, 0, sizeof(*mode));
    memcpy(mode->CurrentAddress.Addr, frames::OurMac, 6);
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
  if (SentCount == MostSent) return EFI_OUT_OF_RESOURCES;
  Sent[SentCount++] = token;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token) {
  PostedReceive = token;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_COMPLETION_TOKEN*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL*) { return EFI_SUCCESS; }
EFI_MANAGED_NETWORK_PROTOCOL Mnp = {MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
                                    MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll};

EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL*, VOID*, EFI_EVENT, VOID* mac) {
  memcpy(mac, frames::PeerMac, 6);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL*, VOID*, EFI_EVENT) { return EFI_NOT_FOUND; }
EFI_ARP_PROTOCOL Arp = {nullptr, nullptr, nullptr, nullptr, nullptr, ArpRequest, ArpCancel};

VOID EFIAPI FrameRecycled(EFI_EVENT, VOID*) { ++Recycled; }

EFI_BOOT_SERVICES BootServices;
EFI_RUNTIME_SERVICES RuntimeServices;
EFI_SYSTEM_TABLE SystemTable;
IPV4_SERVICE_CONTEXT* Service = nullptr;

// The UDP child: configured and its receive token posted for each UDP call only, so the other paths run
// with no child, as on the host. The user gives each datagram back and posts the token again.
IPV4_CHILD* Child = nullptr;
EFI_IP4_COMPLETION_TOKEN ChildToken = {};
unsigned long ChildReceived = 0;
bool ChildReposts = false;

VOID EFIAPI ChildTokenDone(EFI_EVENT, VOID*) {
  if (ChildToken.Status == EFI_SUCCESS && ChildToken.Packet.RxData != nullptr) {
    ++ChildReceived;
    gBS->SignalEvent(ChildToken.Packet.RxData->RecycleSignal);
  }
  if (ChildReposts && EFI_ERROR(Child->Ip4Protocol.Receive(&Child->Ip4Protocol, &ChildToken))) ChildReposts = false;
}

bool ChildUp() {
  EFI_IP4_CONFIG_DATA config = {};
  config.DefaultProtocol = 17;
  config.UseDefaultAddress = TRUE;
  config.TimeToLive = 64;
  if (EFI_ERROR(Child->Ip4Protocol.Configure(&Child->Ip4Protocol, &config))) return false;
  ChildReposts = true;
  return !EFI_ERROR(Child->Ip4Protocol.Receive(&Child->Ip4Protocol, &ChildToken));
}

void ChildDown() {
  ChildReposts = false;
  (void)Child->Ip4Protocol.Configure(&Child->Ip4Protocol, nullptr);
  (void)DeferredDispatch();
}

// Hands the frames to the posted receive one at a time, as the managed network completes it.
EFI_MANAGED_NETWORK_RECEIVE_DATA RxData[frames::MostFrames];

void Receive(frames::FRAMES& received) {
  for (unsigned index = 0; index < received.Count; ++index) {
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token = PostedReceive;
    PostedReceive = nullptr;
    EFI_MANAGED_NETWORK_RECEIVE_DATA& data = RxData[index];
    memset(&data, 0, sizeof(data));
    data.PacketData = received.Bytes[index] + 14;
    data.DataLength = received.Length[index] - 14;
    data.HeaderLength = 14;
    data.PacketLength = received.Length[index];
    data.RecycleEvent = Recycle;
    token->Packet.RxData = &data;
    token->Status = EFI_SUCCESS;
    gBS->SignalEvent(token->Event);
    (void)DeferredDispatch();  // EFI_NOT_FOUND only when nothing was queued
  }
}

// The managed network reports every transmission done; returns how many there were.
unsigned CompleteSent() {
  const unsigned count = SentCount;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN* sent[MostSent];
  for (unsigned index = 0; index < count; ++index) sent[index] = Sent[index];
  SentCount = 0;
  for (unsigned index = 0; index < count; ++index) {
    sent[index]->Status = EFI_SUCCESS;
    gBS->SignalEvent(sent[index]->Event);
  }
  (void)DeferredDispatch();
  return count;
}

frames::FRAMES EchoFrames, UdpFrames, Udp0Frames, FragmentFrames;
frames::FRAMES Received;
unsigned NextId = 0x300;

// Argument: the frames. One datagram's frames received and what they send out sent; returns the frames out,
// or for a UDP path the datagrams the child took.
unsigned long ReceiveCase(const driver::CASE& entry) {
  const auto& pristine = *reinterpret_cast<const frames::FRAMES*>(entry.Argument);
  const bool udp = &pristine == &UdpFrames || &pristine == &Udp0Frames;
  BenchToggle();
  gBS = &BootServices;  // the route cases have their own
  frames::Renumber(pristine, Received, NextId++);
  if (udp && !ChildUp()) return ~0ul;
  const unsigned long taken = ChildReceived;
  BenchToggle();
  Receive(Received);
  const unsigned out = CompleteSent();
  BenchToggle();
  if (udp) ChildDown();
  BenchToggle();
  return udp ? ChildReceived - taken : out;
}

// Bytes: the datagram's payload; sent from the service; returns the frames out.
unsigned long SendCase(const driver::CASE& entry) {
  BenchToggle();
  gBS = &BootServices;
  PACKET_BUFFER* packet = PacketAllocate(static_cast<UINT32>(HeaderRoom + entry.Bytes));
  if (packet == nullptr) return ~0ul;
  PacketReserveHead(packet, HeaderRoom);
  memset(PacketExtend(packet, static_cast<UINT32>(entry.Bytes), false), 0x5a, entry.Bytes);
  EFI_IP4_HEADER head = {};
  head.TimeToLive = 64;
  head.Protocol = 17;
  Ip4SetDestination(&head, frames::PeerIp);
  BenchToggle();
  EFI_STATUS status;
  {
    TplRaise raised(TPL_CALLBACK);
    status = SendDatagram(Service, nullptr, packet, &head, nullptr, 0, 0, OnSystemPacketSent, nullptr);
  }
  const unsigned out = CompleteSent();
  return EFI_ERROR(status) ? ~0ul : out;
}

}  // namespace

// A service with station address 10.0.0.1/24 on its primary link and the connected route, built the way the
// driver builds one, over the stand-ins; and the child the UDP paths deliver to.
bool DatagramStart() {
  for (unsigned index = 0; index < EventCount; ++index) {
    Events[index].Next = FreeEvents;
    FreeEvents = &Events[index];
  }
  BootServices.RaiseTPL = RaiseTpl;
  BootServices.RestoreTPL = RestoreTpl;
  BootServices.AllocatePool = PoolAllocate;
  BootServices.FreePool = PoolFree;
  BootServices.CreateEvent = CreateEvent;
  BootServices.SetTimer = SetTimer;
  BootServices.SignalEvent = SignalEvent;
  BootServices.CloseEvent = CloseEvent;
  BootServices.LocateProtocol = LocateProtocol;
  BootServices.OpenProtocol = OpenProtocol;
  BootServices.CloseProtocol = CloseProtocol;
  BootServices.GetNextMonotonicCount = MonotonicCount;
  RuntimeServices.GetTime = GetTime;
  SystemTable.BootServices = &BootServices;
  SystemTable.RuntimeServices = &RuntimeServices;
  // The tables as the library's start sets them, without the serial port it opens first (no UART here).
  gST = &SystemTable;
  gBS = &BootServices;
  gRT = &RuntimeServices;
  if (EFI_ERROR(NetLibraryStart())) return false;
  if (EFI_ERROR(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FrameRecycled, nullptr, &Recycle))) return false;

  auto* service = PoolAllocZero<IPV4_SERVICE_CONTEXT>();
  if (service == nullptr) return false;
  service->Signature = IPV4_SERVICE_CONTEXT::SIGNATURE;
  ListInit(&service->ChildList);
  ListInit(&service->LinkList);
  InitReassemblyTable(&service->ReassemblyTable);
  ListInit(&service->IgmpGroupList);
  service->MnpProtocol = &Mnp;
  service->MaxIpPacketSize = service->PrevMaxIpPacketSize = 1480;
  service->ServiceState = SERVICE_CONFIGURED;
  IPV4_LINK* link = LinkCreate(&Mnp, nullptr, nullptr);
  if (link == nullptr) return false;
  link->StationIp = frames::OurIp;
  link->StationMask = 0xffffff00;
  link->SubnetBroadcast = frames::OurIp | 0xff;
  link->ClassBroadcast = frames::OurIp | 0xffffff;
  link->Configured = TRUE;
  link->ArpProtocol = &Arp;
  ListInsertHead(&service->LinkList, &link->ServiceLink);
  service->PrimaryLink = link;
  service->PrimaryRouteTable = RouteTableCreate();
  if (service->PrimaryRouteTable == nullptr ||
      EFI_ERROR(RouteAdd(service->PrimaryRouteTable, frames::OurIp & 0xffffff00, 0xffffff00, 0))) {
    return false;
  }
  DatagramIdReseed();
  if (EFI_ERROR(LinkStartReceive(link, nullptr, OnLinkFrameReceived, service))) return false;
  Service = service;

  Child = PoolAllocZero<IPV4_CHILD>();
  if (Child == nullptr) return false;
  ChildInit(Service, Child);
  ListInsertTail(&Service->ChildList, &Child->ChildListEntry);
  if (EFI_ERROR(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChildTokenDone, nullptr, &ChildToken.Event))) return false;

  frames::Echo(EchoFrames);
  frames::Udp(UdpFrames, true);
  frames::Udp(Udp0Frames, false);
  frames::Fragments(FragmentFrames, 14800);
  return true;
}

unsigned long DatagramCases(driver::CASE* cases) {
  unsigned long count = 0;
  cases[count++] = {"datagram", "echo", "Velinet", 1000, ReceiveCase, reinterpret_cast<unsigned long>(&EchoFrames)};
  cases[count++] = {"datagram", "udp0", "Velinet", 1000, ReceiveCase, reinterpret_cast<unsigned long>(&Udp0Frames)};
  cases[count++] = {"datagram", "udp", "Velinet", 1000, ReceiveCase, reinterpret_cast<unsigned long>(&UdpFrames)};
  cases[count++] = {"datagram", "reassemble10", "Velinet", 14800, ReceiveCase,
                    reinterpret_cast<unsigned long>(&FragmentFrames)};
  cases[count++] = {"datagram", "send10", "Velinet", 14800, SendCase, 0};
  cases[count++] = {"datagram", "send64k", "Velinet", 65515, SendCase, 0};
  return count;
}
