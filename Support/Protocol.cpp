// Protocol installation watches and the child/controller open check.
#include "Support/Protocol.h"

#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"

// Two independent helpers over the boot services that share no state: one creates an event,
// registers it for a protocol and signals it once, the other scans a protocol's open records on a
// controller for one child.
EFI_STATUS ProtocolNotifyCreate(const EFI_GUID* protocolGuid, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                VOID* notifyContext, EFI_EVENT* event, VOID** registration) {
  // Cleared before the argument checks, so a null GUID or notify function also leaves the caller a
  // null event.
  if (event != nullptr) *event = nullptr;
  if (protocolGuid == nullptr || notifyFunction == nullptr || event == nullptr) return EFI_INVALID_PARAMETER;
  EFI_EVENT created = nullptr;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, notifyTpl, notifyFunction, notifyContext, &created);
  if (EFI_ERROR(status)) return status;
  VOID* key = nullptr;
  status = gBS->RegisterProtocolNotify(protocolGuid, created, &key);
  if (EFI_ERROR(status)) {
    // The caller has not been given the event yet, so it must be closed here or it would leak.
    gBS->CloseEvent(created);
    return status;
  }
  // The caller's copies are set before the signal: the notify function may run inside SignalEvent and use
  // them (the registration key in particular).
  *event = created;
  if (registration != nullptr) *registration = key;
  gBS->SignalEvent(created);
  return EFI_SUCCESS;
}

EFI_STATUS ChildOpenedByController(EFI_HANDLE controllerHandle, EFI_HANDLE childHandle, const EFI_GUID* protocolGuid) {
  if (protocolGuid == nullptr || controllerHandle == nullptr || childHandle == nullptr) return EFI_UNSUPPORTED;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  EFI_STATUS status = gBS->OpenProtocolInformation(controllerHandle, protocolGuid, &entries, &count);
  if (EFI_ERROR(status)) return EFI_UNSUPPORTED;
  status = EFI_UNSUPPORTED;
  for (UINTN index = 0; index < count; ++index) {
    // One handle can appear in several entries, so a match without the child attribute does not
    // end the search.
    if (entries[index].ControllerHandle == childHandle &&
        (entries[index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      status = EFI_SUCCESS;
      break;
    }
  }
  // The boot service allocates the array from pool for the caller to free; the loop breaks instead
  // of returning so both outcomes get here.
  PoolFree(entries);
  return status;
}
