// The IPsec step: the watch that finds the platform's IPsec protocol, and SecurityHook, which hands a
// datagram to it in either direction and takes back the packet it rebuilt.
#include "Velinet/Ipsec.h"

#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Protocol.h"
#include "Support/ScopeExit.h"
#include "Support/Tpl.h"
#include "Uefi/Ipsec.h"
#include "Velinet/Child.h"
#include "Velinet/Datagram.h"
#include "Velinet/Ip4Header.h"
#include "Velinet/Service.h"

namespace {

// Room the IPsec step leaves before a packet it rebuilds: the largest header.
constexpr UINT32 RebuiltHeadRoom = Ip4MaxHeaderLength;

// The platform's IPsec service, located on first use while it is installed.
constinit EFI_IPSEC2_PROTOCOL* mIpsecProtocol = nullptr;

constinit bool mIpsecInstalled = false;
// The IPsec watch, open until the protocol appears or the image is unloaded.
constinit EFI_EVENT mIpsecWatch = nullptr;

// The watch's first run comes from its creation, with or without an IPsec protocol: only a protocol that is
// really there ends the watch, so IpsecInstalled never claims a service the firmware does not have.
VOID EFIAPI IpsecNotify(EFI_EVENT event, VOID* context) {
  (void)context;
  VOID* ipsec = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, &ipsec)) || ipsec == nullptr) return;
  gBS->CloseEvent(event);
  mIpsecWatch = nullptr;
  mIpsecInstalled = true;
}

}  // namespace

EFI_STATUS IpsecWatchStart() {
  mIpsecInstalled = false;
  mIpsecProtocol = nullptr;
  mIpsecWatch = nullptr;
  EFI_EVENT ipsecWatch = nullptr;
  EFI_STATUS status =
      ProtocolNotifyCreate(&gEfiIpSec2ProtocolGuid, TPL_CALLBACK, IpsecNotify, nullptr, &ipsecWatch, nullptr);
  // The first run at creation may already have found the protocol and closed the event.
  if (!EFI_ERROR(status) && !mIpsecInstalled) mIpsecWatch = ipsecWatch;
  return status;
}

void IpsecWatchStop() {
  // IpsecNotify closes the watch itself when the protocol appears, so it must not run between the look and
  // the close: that would close the event twice.
  TplRaise raised(TPL_CALLBACK);
  if (mIpsecWatch != nullptr) {
    gBS->CloseEvent(mIpsecWatch);
    mIpsecWatch = nullptr;
  }
}

bool IpsecIsInstalled() { return mIpsecInstalled; }

VOID EFIAPI OnSecuredPacketFreed(VOID* context) {
  auto* wrap = static_cast<SECURED_PACKET_WRAP*>(context);
  if (wrap->SecRecycleEvent != nullptr) gBS->SignalEvent(wrap->SecRecycleEvent);
  if (wrap->ReplacedPacket != nullptr) PacketRelease(wrap->ReplacedPacket);
  PoolFree(wrap);
}

EFI_STATUS SecurityHook(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER** header, PACKET_BUFFER** packetInOut,
                        UINT8** options, UINT32* optionsLength, UINT32 direction, SEND_WRAP* context) {
  if (!IpsecIsInstalled()) return EFI_SUCCESS;
  if (mIpsecProtocol == nullptr) {
    VOID* ipsec = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, &ipsec)) || ipsec == nullptr) {
      return EFI_SUCCESS;
    }
    mIpsecProtocol = static_cast<EFI_IPSEC2_PROTOCOL*>(ipsec);
  }
  if (mIpsecProtocol->DisabledFlag) {
    service->MaxIpPacketSize = service->PrevMaxIpPacketSize;
    return EFI_SUCCESS;
  }
  // Room for the security headers the service may add, kept in both directions (on a link too small for
  // them nothing is left, rather than a size that wrapped).
  service->MaxIpPacketSize =
      service->PrevMaxIpPacketSize > IpsecHeaderReserve ? service->PrevMaxIpPacketSize - IpsecHeaderReserve : 0;

  PACKET_BUFFER* packet = *packetInOut;
  UINT32 count = packet->BlockOpNum;
  auto* table = PoolAllocZeroArray<FRAGMENT_DESC>(count);
  if (table == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit freeTable([&] { PoolFree(table); });
  EFI_STATUS status = PacketFragmentTable(packet, table, &count);
  if (EFI_ERROR(status)) return status;

  auto* passedTable = reinterpret_cast<EFI_IPSEC_FRAGMENT_DATA*>(table);
  EFI_IPSEC_FRAGMENT_DATA* newTable = passedTable;
  UINT32 newCount = count;
  EFI_EVENT recycleEvent = nullptr;
  EFI_IP4_HEADER* head = *header;
  SwapHeaderOrder(head);
  status = mIpsecProtocol->ProcessExt(mIpsecProtocol, service->ControllerHandle, 4, head, &head->Protocol,
                                      reinterpret_cast<VOID**>(options), optionsLength, &newTable, &newCount,
                                      direction == SecurityInbound ? EfiIPsecInBound : EfiIPsecOutBound,
                                      &recycleEvent);
  SwapHeaderOrder(head);
  if (EFI_ERROR(status)) return status;
  if (newTable == passedTable && newCount == count) return EFI_SUCCESS;
  // The service's buffers go back to it at once unless a rebuilt packet (or the child's wrap) takes them.
  ScopeExit giveBack([&] {
    if (recycleEvent != nullptr) gBS->SignalEvent(recycleEvent);
  });
  // A table of nothing cannot make a packet.
  if (newTable == nullptr || newCount == 0) return EFI_INVALID_PARAMETER;
  const auto* fragments = reinterpret_cast<const FRAGMENT_DESC*>(newTable);

  if (direction == SecurityOutbound && context != nullptr) {
    context->SecRecycleEvent = recycleEvent;
    giveBack.Dismiss();
    // The rebuilt packet takes over the wrap's release from the user's (its vector's Free and Arg).
    ASSERT(packet->Vector->Arg == context);
    PACKET_BUFFER* rebuilt =
        PacketFromFragments(fragments, newCount, RebuiltHeadRoom, 0, packet->Vector->Free, packet->Vector->Arg);
    if (rebuilt == nullptr) return EFI_OUT_OF_RESOURCES;
    // The user's storage is no longer sent; the wrap now goes with the rebuilt packet.
    PacketReleaseShared(packet);
    context->Packet = rebuilt;
    *packetInOut = rebuilt;
    return EFI_SUCCESS;
  }

  auto* wrap = PoolAllocZero<SECURED_PACKET_WRAP>();
  if (wrap == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit freeWrap([&] { PoolFree(wrap); });
  wrap->SecRecycleEvent = recycleEvent;
  wrap->ReplacedPacket = packet;
  PACKET_BUFFER* rebuilt = PacketFromFragments(fragments, newCount, RebuiltHeadRoom, 0, OnSecuredPacketFreed, wrap);
  if (rebuilt == nullptr) return EFI_OUT_OF_RESOURCES;
  // The rebuilt packet's release gives back the wrap, the service's buffers and the replaced packet.
  freeWrap.Dismiss();
  giveBack.Dismiss();
  if (direction == SecurityInbound && !IpsecHeaderIsZero(head)) {
    // The rebuilt datagram gets its header back in front, in host order and trimmed off as input leaves it.
    // Options the service says it left but did not hand back are none.
    if (*options == nullptr) *optionsLength = 0;
    if (EFI_ERROR(PrependHeader(rebuilt, head, *options, *optionsLength))) {
      // Without its header the datagram cannot be processed. The old packet stays the caller's; the
      // service's buffers go back with the rebuilt one.
      wrap->ReplacedPacket = nullptr;
      PacketRelease(rebuilt);
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_IP4_HEADER* rebuiltHead = rebuilt->Ip.Ip4;
    SwapHeaderOrder(rebuiltHead);
    PacketTrim(rebuilt, Ip4HeaderLength(rebuiltHead), true);
    MemCopy(DatagramInfoOf(rebuilt), DatagramInfoOf(packet), sizeof(DATAGRAM_INFO));
    *header = rebuiltHead;
  }
  *packetInOut = rebuilt;
  return EFI_SUCCESS;
}
