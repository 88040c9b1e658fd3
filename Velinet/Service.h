// The service record of one controller (IPV4_SERVICE_CONTEXT; the driver binding creates and cleans it): its
// primary link, the lookups of its links, and the identification of the datagrams it sends.
#pragma once

#include "Support/List.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/ServiceBinding.h"
#include "Uefi/SimpleNetwork.h"
#include "Uefi/Types.h"
#include "Velinet/Config2Data.h"
#include "Velinet/Link.h"
#include "Velinet/Reassembly.h"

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
  // Where the primary link's frames go: input's OnLinkFrameReceived, set at creation (the service posts the
  // receive; input processes what comes).
  LINK_FRAME_CALLBACK ReceiveFrame;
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
  // One change of the address configuration at a time (AddressPolicy.h, CONFIGURATION_CHANGE): the depth of
  // the change under way, and a restart of the address policy held until it ends.
  UINT32 ConfigurationChanges;
  BOOLEAN RestartHeld;
  BOOLEAN LinkMediaPresent;  // the medium as the last tick saw it
  CONFIG2_CONTEXT Config2;
  CHAR16* MacString;  // owned: the MAC (and VLAN) text of the controller
  UINT32 MaxIpPacketSize;
  UINT32 PrevMaxIpPacketSize;  // the value computed at creation
};

// The service behind its service-binding protocol.
IPV4_SERVICE_CONTEXT* ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL* serviceBinding);

// The service a Config2 instance is embedded in.
inline IPV4_SERVICE_CONTEXT* Config2Service(CONFIG2_CONTEXT* instance) {
  return RecordOf<IPV4_SERVICE_CONTEXT, &IPV4_SERVICE_CONTEXT::Config2>(instance);
}

// Makes a primary link (no address yet) and its route table over the service's managed network, and posts
// the link's receive. When either cannot be made, nothing is kept and the service stays without one.
[[nodiscard]] EFI_STATUS BuildPrimaryLink(IPV4_SERVICE_CONTEXT* service);
// The primary link and route table start over (no address): the children of the default address follow the
// new link, and the old one goes once they have let go of it. The new link is in place before the old one
// stops (which dispatches deferred calls). When the new link or table cannot be made the service has no
// primary link (the tick tries again) and EFI_OUT_OF_RESOURCES; the children stay where they were.
[[nodiscard]] EFI_STATUS RebuildPrimaryLink(IPV4_SERVICE_CONTEXT* service);
// Posts the primary link's receive (ReceiveFrame); EFI_ALREADY_STARTED when one is outstanding.
[[nodiscard]] EFI_STATUS PrimaryLinkStartReceive(IPV4_SERVICE_CONTEXT* service);
// The ARP driver is going away from the primary link: a fresh link and route table take over.
[[nodiscard]] EFI_STATUS ReplacePrimaryLink(IPV4_SERVICE_CONTEXT* service);

// The first configured link with that station address; with that address in its subnet; with exactly that
// address and mask. nullptr when none.
IPV4_LINK* FindLinkByStation(IPV4_SERVICE_CONTEXT* service, UINT32 address);
IPV4_LINK* FindLinkForNet(IPV4_SERVICE_CONTEXT* service, UINT32 address);
IPV4_LINK* FindLinkByAddress(IPV4_SERVICE_CONTEXT* service, UINT32 address, UINT32 mask);

// The identification of datagrams sent: reseeded at each Start; each take is the next (wrapping at 65536).
VOID DatagramIdReseed();
UINT16 DatagramIdTake();
