// The service record of one controller (IPV4_SERVICE_CONTEXT): its creation and clean-up, its primary link,
// and the identification of the datagrams it sends.
#pragma once

#include "Support/List.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/ServiceBinding.h"
#include "Uefi/SimpleNetwork.h"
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
  REASSEMBLY_TABLE ReassemblyTable;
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

[[nodiscard]] EFI_STATUS ServiceCreate(EFI_HANDLE controller, EFI_HANDLE image, IPV4_SERVICE_CONTEXT** service);
// Takes the service's parts down. It fails, having taken nothing down, only when the form cannot be: the
// record must then stay.
EFI_STATUS ServiceClean(IPV4_SERVICE_CONTEXT* service);
// The service behind its service-binding protocol.
IPV4_SERVICE_CONTEXT* ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL* serviceBinding);

// Makes a primary link (no address yet) and its route table over the service's managed network, and posts
// the link's receive. When either cannot be made, nothing is kept and the service stays without one.
EFI_STATUS BuildPrimaryLink(IPV4_SERVICE_CONTEXT* service);
// The ARP driver is going away from the primary link: a fresh link and route table take over.
EFI_STATUS ReplacePrimaryLink(IPV4_SERVICE_CONTEXT* service);

// The identification of datagrams sent: reseeded at each Start; each take is the next (wrapping at 65536).
VOID DatagramIdReseed();
UINT16 DatagramIdTake();
