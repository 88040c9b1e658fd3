// The address policy: one configuration change at a time, a new policy or address put in force (the primary
// link rebuilt by the service), the static address with its connected and gateway routes, DHCP acquisition
// through a DHCP4 child with its completion, its clean-up and the back-off of a failed attempt, and the
// restart when the medium comes back.
#include "Velinet/AddressPolicy.h"

#include "Net/Address.h"
#include "Net/Deferred.h"
#include "Net/ServiceChild.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Protocol.h"
#include "Support/Unaligned.h"
#include "Uefi/Arp.h"
#include "Uefi/Dhcp4.h"
#include "Velinet/Config2Data.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Link.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"

namespace {

[[nodiscard]] EFI_STATUS PolicyStart(CONFIG2_CONTEXT* instance);

// The one option the DHCP4 child is configured with: the parameter-request list (subnet mask, router, domain
// name servers).
constexpr UINT8 ParameterRequestOption[] = {55, 3, 1, 3, 6};
constexpr UINT8 DnsServersOption = 6;

// Address configuration starts over: the service unstarted, its primary link to be rebuilt, the policy put in
// force again. Held while a change is under way, and run when it ends.
void RestartPolicy(IPV4_SERVICE_CONTEXT* service) {
  if (ConfigurationChanging(service)) {
    service->RestartHeld = TRUE;
    return;
  }
  if (service->ServiceState > SERVICE_UNSTARTED) service->ServiceState = SERVICE_UNSTARTED;
  service->ReconfigurePending = TRUE;
  EFI_STATUS status = StartAddressPolicy(&service->Config2);
  if (EFI_ERROR(status)) DebugMessage(DEBUG_WARN, "Velinet: address configuration did not restart: %r\n", status);
}

VOID EFIAPI DhcpRetry(EFI_EVENT event, VOID* context) {
  (void)event;
  auto* instance = static_cast<CONFIG2_CONTEXT*>(context);
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  if (instance->CurrentPolicy != Ip4Config2PolicyDhcp || instance->Dhcp4ChildHandle != nullptr) return;
  if (service->ServiceState != SERVICE_UNSTARTED && service->ServiceState != SERVICE_STARTED) return;
  RestartPolicy(service);
}

// The deferred call that the ReconfigureEvent queues: address configuration starts over at TPL_CALLBACK,
// where the rest of the service's state is changed.
VOID EFIAPI ReconfigureDeferred(VOID* context) { RestartPolicy(static_cast<IPV4_SERVICE_CONTEXT*>(context)); }

VOID EFIAPI OnReconfigureSignal(EFI_EVENT event, VOID* context) {
  (void)event;
  // A refused queueing loses only this restart: the next medium return signals again.
  if (EFI_ERROR(DeferredQueue(TPL_CALLBACK, ReconfigureDeferred, context))) {
    DebugMessage(DEBUG_WARN, "Velinet: the address policy could not be restarted\n");
  }
}

// A failed acquisition leaves the service unstarted (so that a child asking for the default address, or a
// medium return, starts another) and is tried again after a back-off that doubles up to its maximum.
void ScheduleDhcpRetry(CONFIG2_CONTEXT* instance) {
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  if (service->ServiceState == SERVICE_STARTED) service->ServiceState = SERVICE_UNSTARTED;
  if (instance->CurrentPolicy != Ip4Config2PolicyDhcp || service->ServiceState == SERVICE_DESTROYING) return;
  if (instance->Dhcp4RetryEvent == nullptr) {
    EFI_STATUS status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DhcpRetry, instance,
                                         &instance->Dhcp4RetryEvent);
    if (EFI_ERROR(status)) {
      instance->Dhcp4RetryEvent = nullptr;
      DebugMessage(DEBUG_WARN, "Velinet: no DHCP retry timer: %r\n", status);
      return;
    }
  }
  UINT32 delay = instance->DhcpRetryDelay == 0 ? Config2DhcpRetryFirst : instance->DhcpRetryDelay * 2;
  if (delay > Config2DhcpRetryMaximum) delay = Config2DhcpRetryMaximum;
  instance->DhcpRetryDelay = delay;
  (void)gBS->SetTimer(instance->Dhcp4RetryEvent, TimerRelative, UINT64{delay} * 10000000u);
}

// A DHCP4 child that failed after its creation is taken down again, so that the next attempt makes a new one.
[[nodiscard]] EFI_STATUS FailAcquisition(CONFIG2_CONTEXT* instance, EFI_STATUS status) {
  if (EFI_ERROR(AbortDhcp(instance))) FinishDhcp(instance);
  if (instance->Dhcp4DoneEvent != nullptr) {
    gBS->CloseEvent(instance->Dhcp4DoneEvent);
    instance->Dhcp4DoneEvent = nullptr;
  }
  ScheduleDhcpRetry(instance);
  return status;
}

// The DNS servers of the lease (the first domain-name-server option of a length that holds whole addresses).
void StoreLeaseDnsServers(CONFIG2_CONTEXT* instance, EFI_DHCP4_PACKET* reply) {
  if (reply == nullptr) return;
  UINT32 count = 0;
  EFI_STATUS status = instance->Dhcp4->Parse(instance->Dhcp4, reply, &count, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || count == 0) return;
  auto* options = PoolAllocZeroArray<EFI_DHCP4_PACKET_OPTION*>(count);
  if (options == nullptr) return;
  UINT32 parsed = count;
  status = instance->Dhcp4->Parse(instance->Dhcp4, reply, &parsed, options);
  if (!EFI_ERROR(status)) {
    for (UINT32 index = 0; index < parsed && index < count; ++index) {
      EFI_DHCP4_PACKET_OPTION* option = options[index];
      if (option == nullptr || option->OpCode != DnsServersOption) continue;
      if (option->Length != 0 && option->Length % sizeof(EFI_IPv4_ADDRESS) == 0) {
        (void)StoreDnsServers(instance, option->Length, option->Data);
      }
      break;
    }
  }
  PoolFree(options);
}

}  // namespace

CONFIGURATION_CHANGE::CONFIGURATION_CHANGE(IPV4_SERVICE_CONTEXT* service) : Service(service) {
  ++service->ConfigurationChanges;
}

CONFIGURATION_CHANGE::~CONFIGURATION_CHANGE() {
  if (--Service->ConfigurationChanges != 0 || !Service->RestartHeld) return;
  Service->RestartHeld = FALSE;
  if (Service->ServiceState != SERVICE_DESTROYING) RestartPolicy(Service);
}

bool ConfigurationChanging(const IPV4_SERVICE_CONTEXT* service) { return service->ConfigurationChanges != 0; }

EFI_STATUS ReconfigureEventCreate(IPV4_SERVICE_CONTEXT* service) {
  if (service->ReconfigureEvent != nullptr) return EFI_SUCCESS;
  EFI_STATUS status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnReconfigureSignal, service, &service->ReconfigureEvent);
  if (EFI_ERROR(status)) service->ReconfigureEvent = nullptr;
  return status;
}

void ApplyPolicyChange(IPV4_SERVICE_CONTEXT* service, EFI_IP4_CONFIG2_POLICY newPolicy) {
  CONFIGURATION_CHANGE change(service);
  FlushReassemblyTable(&service->ReassemblyTable);
  EFI_STATUS status = RebuildPrimaryLink(service);
  if (EFI_ERROR(status)) DebugMessage(DEBUG_ERROR, "Velinet: no primary link for the new policy: %r\n", status);
  if (service->ServiceState == SERVICE_CONFIGURED) service->ServiceState = SERVICE_UNSTARTED;
  if (newPolicy == Ip4Config2PolicyDhcp) {
    service->ReconfigurePending = TRUE;
    (void)PolicyStart(&service->Config2);
  }
}

EFI_STATUS InstallStationAddress(IPV4_SERVICE_CONTEXT* service, UINT32 stationAddress, UINT32 subnetMask) {
  CONFIGURATION_CHANGE change(service);
  IPV4_LINK* link = service->PrimaryLink;
  if (link != nullptr && link->Configured && link->StationIp == stationAddress && link->StationMask == subnetMask) {
    service->ServiceState = SERVICE_CONFIGURED;
    return EFI_SUCCESS;
  }
  if (service->ReconfigurePending || link == nullptr || service->PrimaryRouteTable == nullptr) {
    if (EFI_ERROR(RebuildPrimaryLink(service))) return EFI_OUT_OF_RESOURCES;
    link = service->PrimaryLink;
  }
  if (service->ServiceState == SERVICE_CONFIGURED) service->ServiceState = SERVICE_UNSTARTED;
  // The link moves its children's ARP opens to the new ARP child itself.
  EFI_STATUS status = LinkSetAddress(link, stationAddress, subnetMask);
  if (EFI_ERROR(status)) return status;
  (void)RouteAdd(service->PrimaryRouteTable, stationAddress, subnetMask, 0);
  service->ServiceState = SERVICE_CONFIGURED;
  service->ReconfigurePending = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS InstallAddressAndGateway(CONFIG2_CONTEXT* instance, UINT32 stationAddress, UINT32 subnetMask,
                                    UINT32 gateway) {
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  EFI_STATUS status = InstallStationAddress(service, stationAddress, subnetMask);
  if (EFI_ERROR(status)) return status;
  if (gateway != 0) (void)RouteAdd(service->PrimaryRouteTable, 0, 0, gateway);
  return EFI_SUCCESS;
}

void InstallGatewayRoutes(CONFIG2_CONTEXT* instance) {
  ROUTE_TABLE* routes = Config2Service(instance)->PrimaryRouteTable;
  const CONFIG2_ITEM_SLOT& item = instance->DataItem[Ip4Config2DataTypeGateway];
  if (routes == nullptr || EFI_ERROR(item.Status)) return;
  const auto* gateways = static_cast<const EFI_IPv4_ADDRESS*>(item.Value);
  for (UINTN index = 0; index < item.ValueSize / sizeof(EFI_IPv4_ADDRESS); ++index) {
    (void)RouteAdd(routes, 0, 0, HostOrderOf(gateways[index]));
  }
}

EFI_STATUS StartAddressPolicy(CONFIG2_CONTEXT* instance) {
  if (ConfigurationChanging(Config2Service(instance))) return EFI_SUCCESS;
  return PolicyStart(instance);
}

namespace {

[[nodiscard]] EFI_STATUS PolicyStart(CONFIG2_CONTEXT* instance) {
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  CONFIGURATION_CHANGE change(service);
  if (service->ServiceState != SERVICE_UNSTARTED || instance->Dhcp4ChildHandle != nullptr) return EFI_SUCCESS;
  if (instance->CurrentPolicy == Ip4Config2PolicyStatic) {
    // The static policy's address is put in force again (the medium came back, or a child asks for it).
    const CONFIG2_ITEM_SLOT& item = instance->DataItem[Ip4Config2DataTypeManualAddress];
    if (EFI_ERROR(item.Status) || item.Value == nullptr) return EFI_SUCCESS;
    const auto* entry = static_cast<const EFI_IP4_CONFIG2_MANUAL_ADDRESS*>(item.Value);
    EFI_STATUS status = InstallStationAddress(service, HostOrderOf(entry->Address), HostOrderOf(entry->SubnetMask));
    if (EFI_ERROR(status)) return status;
    InstallGatewayRoutes(instance);
    return EFI_SUCCESS;
  }

  EFI_STATUS status = NetCreateChild(service->ControllerHandle, service->ImageHandle,
                                     &gEfiDhcp4ServiceBindingProtocolGuid, &instance->Dhcp4ChildHandle);
  if (EFI_ERROR(status)) {
    instance->Dhcp4ChildHandle = nullptr;
    if (status == EFI_UNSUPPORTED) {
      // No DHCP4 service on the controller yet: acquisition starts when one is installed.
      if (instance->Dhcp4BindingWatchEvent == nullptr) {
        EFI_STATUS watched = ProtocolNotifyCreate(&gEfiDhcp4ServiceBindingProtocolGuid, TPL_CALLBACK,
                                                  Dhcp4BindingAppeared, instance, &instance->Dhcp4BindingWatchEvent,
                                                  &instance->Dhcp4BindingRegistration);
        if (EFI_ERROR(watched)) {
          instance->Dhcp4BindingWatchEvent = nullptr;
          ScheduleDhcpRetry(instance);
        }
      }
    } else {
      ScheduleDhcpRetry(instance);
    }
    return status;
  }
  if (instance->Dhcp4BindingWatchEvent != nullptr) {
    gBS->CloseEvent(instance->Dhcp4BindingWatchEvent);
    instance->Dhcp4BindingWatchEvent = nullptr;
  }

  status = gBS->OpenProtocol(instance->Dhcp4ChildHandle, &gEfiDhcp4ProtocolGuid,
                             reinterpret_cast<VOID**>(&instance->Dhcp4), service->ImageHandle,
                             service->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) {
    instance->Dhcp4 = nullptr;
    return FailAcquisition(instance, status);
  }

  EFI_DHCP4_MODE_DATA mode;
  MemZero(&mode, sizeof(mode));
  status = instance->Dhcp4->GetModeData(instance->Dhcp4, &mode);
  if (EFI_ERROR(status)) return FailAcquisition(instance, status);
  if (mode.State == Dhcp4Bound) {
    DhcpDone(nullptr, instance);
    return EFI_SUCCESS;
  }

  EFI_DHCP4_PACKET_OPTION* options[] = {
      reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(const_cast<UINT8*>(ParameterRequestOption))};
  EFI_DHCP4_CONFIG_DATA config = mode.ConfigData;
  config.OptionCount = 1;
  config.OptionList = options;
  status = instance->Dhcp4->Configure(instance->Dhcp4, &config);
  if (EFI_ERROR(status)) return FailAcquisition(instance, status);

  status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DhcpDone, instance, &instance->Dhcp4DoneEvent);
  if (EFI_ERROR(status)) {
    instance->Dhcp4DoneEvent = nullptr;
    return FailAcquisition(instance, status);
  }
  status = instance->Dhcp4->Start(instance->Dhcp4, instance->Dhcp4DoneEvent);
  if (EFI_ERROR(status)) return FailAcquisition(instance, status);

  service->ServiceState = SERVICE_STARTED;
  (void)DeferredDispatch();
  return EFI_SUCCESS;
}

}  // namespace

VOID EFIAPI Dhcp4BindingAppeared(EFI_EVENT event, VOID* context) {
  (void)event;
  auto* instance = static_cast<CONFIG2_CONTEXT*>(context);
  if (instance->Dhcp4ChildHandle != nullptr || instance->CurrentPolicy != Ip4Config2PolicyDhcp) return;
  (void)StartAddressPolicy(instance);
}

VOID EFIAPI DhcpDone(EFI_EVENT event, VOID* context) {
  (void)event;
  auto* instance = static_cast<CONFIG2_CONTEXT*>(context);
  CONFIGURATION_CHANGE change(Config2Service(instance));
  bool leased = false;
  EFI_DHCP4_MODE_DATA mode;
  MemZero(&mode, sizeof(mode));
  if (instance->Dhcp4 != nullptr && !EFI_ERROR(instance->Dhcp4->GetModeData(instance->Dhcp4, &mode)) &&
      mode.State == Dhcp4Bound) {
    UINT32 address = HostOrderOf(mode.ClientAddress);
    UINT32 mask = HostOrderOf(mode.SubnetMask);
    UINT32 router = HostOrderOf(mode.RouterAddress);
    // A lease is checked before anything is torn down: one the station cannot use is a failed acquisition.
    // A router the station cannot reach directly is ignored and the address kept.
    if (UsableHostAddress(address, mask)) {
      if ((router & mask) != (address & mask) || !NetIsUnicast(router, mask) || router == address) router = 0;
      EFI_STATUS status = InstallAddressAndGateway(instance, address, mask, router);
      if (!EFI_ERROR(status)) {
        leased = true;
        StoreLeaseDnsServers(instance, mode.ReplyPacket);
      } else {
        DebugMessage(DEBUG_WARN, "Velinet: the lease could not be put in force: %r\n", status);
      }
    } else {
      DebugMessage(DEBUG_WARN, "Velinet: unusable lease refused\n");
    }
  }
  FinishDhcp(instance);
  if (leased) {
    CancelDhcpRetry(instance);
  } else {
    ScheduleDhcpRetry(instance);
  }
  (void)DeferredDispatch();
}

void FinishDhcp(CONFIG2_CONTEXT* instance) {
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  if (instance->Dhcp4 != nullptr) {
    (void)instance->Dhcp4->Stop(instance->Dhcp4);
    gBS->CloseProtocol(instance->Dhcp4ChildHandle, &gEfiDhcp4ProtocolGuid, service->ImageHandle,
                       service->ControllerHandle);
    instance->Dhcp4 = nullptr;
  }
  if (instance->Dhcp4ChildHandle != nullptr) {
    EFI_HANDLE child = instance->Dhcp4ChildHandle;
    instance->Dhcp4ChildHandle = nullptr;
    (void)NetDestroyChild(service->ControllerHandle, service->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                          child);
  }
  if (instance->Dhcp4DoneEvent != nullptr) {
    gBS->CloseEvent(instance->Dhcp4DoneEvent);
    instance->Dhcp4DoneEvent = nullptr;
  }
}

EFI_STATUS AbortDhcp(CONFIG2_CONTEXT* instance) {
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  if (instance->Dhcp4 != nullptr) {
    (void)instance->Dhcp4->Stop(instance->Dhcp4);
    (void)instance->Dhcp4->Configure(instance->Dhcp4, nullptr);
    instance->Dhcp4 = nullptr;
  }
  if (instance->Dhcp4ChildHandle == nullptr) return EFI_SUCCESS;
  EFI_STATUS status = gBS->CloseProtocol(instance->Dhcp4ChildHandle, &gEfiDhcp4ProtocolGuid, service->ImageHandle,
                                         service->ControllerHandle);
  // A child whose open is already gone (its driver took it back) is destroyed all the same.
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
  EFI_HANDLE child = instance->Dhcp4ChildHandle;
  instance->Dhcp4ChildHandle = nullptr;
  status = NetDestroyChild(service->ControllerHandle, service->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                           child);
  // No acquisition runs any more: another may start (the caller cancels the retry when the policy leaves DHCP).
  if (service->ServiceState == SERVICE_STARTED) service->ServiceState = SERVICE_UNSTARTED;
  return status;
}

EFI_STATUS Dhcp4DriverStopped(CONFIG2_CONTEXT* instance) {
  EFI_STATUS stopped = AbortDhcp(instance);
  if (instance->Dhcp4DoneEvent != nullptr) {
    gBS->CloseEvent(instance->Dhcp4DoneEvent);
    instance->Dhcp4DoneEvent = nullptr;
  }
  if (instance->CurrentPolicy != Ip4Config2PolicyDhcp || instance->Dhcp4BindingWatchEvent != nullptr) {
    return stopped;
  }
  // The watch is not signalled now: the binding that is going away is still installed while its driver
  // stops, and a child made on it now would go with it. Its next installation starts acquisition again.
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Dhcp4BindingAppeared, instance,
                                       &instance->Dhcp4BindingWatchEvent);
  if (!EFI_ERROR(status)) {
    status = gBS->RegisterProtocolNotify(&gEfiDhcp4ServiceBindingProtocolGuid, instance->Dhcp4BindingWatchEvent,
                                         &instance->Dhcp4BindingRegistration);
    if (EFI_ERROR(status)) gBS->CloseEvent(instance->Dhcp4BindingWatchEvent);
  }
  if (EFI_ERROR(status)) {
    // Without a watch the back-off retry looks for the service instead.
    instance->Dhcp4BindingWatchEvent = nullptr;
    ScheduleDhcpRetry(instance);
  }
  return stopped;
}

void CancelDhcpRetry(CONFIG2_CONTEXT* instance) {
  if (instance->Dhcp4RetryEvent != nullptr) (void)gBS->SetTimer(instance->Dhcp4RetryEvent, TimerCancel, 0);
  instance->DhcpRetryDelay = 0;
}
