// The service tick: once a second it keeps reception going, ages what waits (reassembly, the children's
// queues and transmissions), runs the IGMP timers and watches the medium.
#include "Velinet/Tick.h"

#include "Net/Deferred.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Velinet/Child.h"
#include "Velinet/ChildIo.h"
#include "Velinet/Delivery.h"
#include "Velinet/Igmp.h"
#include "Velinet/Link.h"
#include "Velinet/Reassembly.h"
#include "Velinet/Service.h"

void AgeInbound(IPV4_SERVICE_CONTEXT* service) {
  AgeReassemblyTable(&service->ReassemblyTable);
  LIST_FOR_EACH(entry, &service->ChildList) {
    AgeChildQueue(RecordOf<IPV4_CHILD, &IPV4_CHILD::ChildListEntry>(entry));
  }
}

VOID EFIAPI ServiceTick(EFI_EVENT event, VOID* context) {
  (void)event;
  auto* service = static_cast<IPV4_SERVICE_CONTEXT*>(context);
  // A service being torn down may still see a tick that was due (real-time clocks fire in RestoreTPL): its
  // parts are going, so there is nothing to age or poll.
  if (service->ServiceState == SERVICE_DESTROYING || service->MnpProtocol == nullptr) return;
  // Completions whose deferred calls the firmware refused run now; the primary link's receive among them, so
  // it can be posted again below.
  LIST_FOR_EACH_SAFE(entry, next, &service->LinkList) {
    LinkRecoverCompletions(RecordOf<IPV4_LINK, &IPV4_LINK::ServiceLink>(entry));
  }
  // Reception must not end for good because a receive could not be posted again (memory short, a managed
  // network that failed one): the tick posts one whenever none is outstanding, and makes the primary link
  // when the ARP child's stop could not.
  if (service->PrimaryLink == nullptr) {
    (void)BuildPrimaryLink(service);
  } else {
    (void)PrimaryLinkStartReceive(service);
  }
  BOOLEAN mediaWasPresent = service->LinkMediaPresent;
  AgeInbound(service);
  LIST_FOR_EACH(entry, &service->ChildList) {
    AgeChildTransmits(RecordOf<IPV4_CHILD, &IPV4_CHILD::ChildListEntry>(entry));
  }
  IgmpTick(service);

  EFI_SIMPLE_NETWORK_MODE mode;
  MemZero(&mode, sizeof(mode));
  EFI_STATUS status = service->MnpProtocol->GetModeData(service->MnpProtocol, nullptr, &mode);
  if (EFI_ERROR(status) && status != EFI_NOT_STARTED) return;
  service->LinkMediaPresent = mode.MediaPresent;
  // Only a return seen by two ticks counts: a drop and return between them goes unnoticed.
  if (!mediaWasPresent && service->LinkMediaPresent && service->ReconfigureEvent != nullptr) {
    gBS->SignalEvent(service->ReconfigureEvent);
    (void)DeferredDispatch();  // whatever ran or did not, the tick is done
  }
}
