// The driver and its services: the image entry and unload, the driver binding, the per-controller service
// record (IPV4_SERVICE_CONTEXT) with its creation, teardown and tick, and the service binding's children.
#pragma once

#include "Support/List.h"
#include "Uefi/DriverBinding.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/ServiceBinding.h"
#include "Uefi/SimpleNetwork.h"
#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"
#include "Velinet/Config2.h"
#include "Velinet/Reassembly.h"

struct IPV4_LINK;
struct ROUTE_TABLE;

// ServiceState.
inline constexpr INTN SERVICE_UNSTARTED = 0;   // at creation, and whenever address configuration starts over
inline constexpr INTN SERVICE_STARTED = 1;     // DHCP is acquiring an address
inline constexpr INTN SERVICE_CONFIGURED = 2;  // an address is in force
inline constexpr INTN SERVICE_DESTROYING = 3;  // Stop is tearing the service down

// One per controller; zero-filled at creation.
struct IPV4_SERVICE_CONTEXT {
  static constexpr UINT32 SIGNATURE = Signature32('I', 'P', '4', 'S');

  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBindingProtocol;
  INTN ServiceState;
  INTN ChildCount;
  LIST_LINK ChildList;  // IPV4_CHILD records, appended at the tail
  LIST_LINK LinkList;   // IPV4_LINK records, through their ServiceLink
  IPV4_LINK* PrimaryLink;  // carries the only outstanding receive
  ROUTE_TABLE* PrimaryRouteTable;
  LIST_LINK ReassemblyTable[ReassemblyBuckets];
  INTN IgmpQuerierV1Timer;
  LIST_LINK IgmpGroupList;  // IGMP_MEMBERSHIP records
  EFI_HANDLE ImageHandle;   // the agent of every protocol open
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL* MnpProtocol;
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig;
  EFI_SIMPLE_NETWORK_MODE LinkMode;  // read from the managed network at creation
  EFI_EVENT TickTimer;
  EFI_EVENT ReconfigureEvent;  // signalled by the tick when the medium comes back
  BOOLEAN ReconfigurePending;
  BOOLEAN LinkMediaPresent;  // the medium as the last tick saw it
  CONFIG2_CONTEXT Config2;
  CHAR16* MacString;  // owned: the MAC (and VLAN) text of the controller
  UINT32 MaxIpPacketSize;
  UINT32 PrevMaxIpPacketSize;  // the value computed at creation
};

// The image entry and unload.
extern "C" EFI_STATUS EFIAPI VelinetEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
EFI_STATUS EFIAPI VelinetUnload(EFI_HANDLE imageHandle);

// The driver binding.
EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                       UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer);
// The handle the binding is installed on: the agent of the opens made for children.
EFI_HANDLE DriverBindingHandle();

// The service binding.
EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle);
EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle);

// The service record.
[[nodiscard]] EFI_STATUS ServiceCreate(EFI_HANDLE controller, EFI_HANDLE image, IPV4_SERVICE_CONTEXT** service);
EFI_STATUS ServiceClean(IPV4_SERVICE_CONTEXT* service);
VOID EFIAPI ServiceTick(EFI_EVENT event, VOID* context);

// Module-wide state read by the datagram paths.
bool IpsecIsInstalled();
// The identification of the next datagram sent; each call takes one (wrapping at 65536).
UINT16 DatagramIdTake();
