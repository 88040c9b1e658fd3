// The child's datagram operations. Transmit, receive, cancel and poll arrive with the child's operations;
// until then they answer EFI_UNSUPPORTED. The release of a transmission's storage is here already, since
// the IPsec step rebuilds a child's packet with it.
#include "Velinet/ChildIo.h"

#include "Net/Deferred.h"
#include "Net/TokenMap.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Velinet/Child.h"

VOID EFIAPI OnTxWrapFreed(VOID* context) {
  auto* wrap = static_cast<SEND_WRAP*>(context);
  if (wrap->SecRecycleEvent != nullptr) gBS->SignalEvent(wrap->SecRecycleEvent);
  TOKEN_MAP_ITEM* item = TokenMapFind(&wrap->Child->TxTokenMap, wrap->UserToken);
  if (item != nullptr) TokenMapRemove(&wrap->Child->TxTokenMap, item, nullptr);
  if (wrap->Transmitted) {
    gBS->SignalEvent(wrap->UserToken->Event);
    (void)DeferredDispatch();
  }
  PoolFree(wrap);
}

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL*, EFI_IP4_COMPLETION_TOKEN*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL*, EFI_IP4_COMPLETION_TOKEN*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL*, EFI_IP4_COMPLETION_TOKEN*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL*) { return EFI_UNSUPPORTED; }
