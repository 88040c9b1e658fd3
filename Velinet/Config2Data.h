// The Config2 instance of one interface: its record (the five data items with their values and
// notification events, its DHCP state and its form), the bounds of the items' lists, and the routines that
// put a value into an item.
#pragma once

#include "Net/TokenMap.h"
#include "Support/List.h"
#include "Uefi/Dhcp4.h"
#include "Uefi/Ip4Config2.h"
#include "Uefi/Types.h"
#include "Velinet/Form/FormData.h"

struct CONFIG2_CONTEXT;

typedef EFI_STATUS (*CONFIG2_SET_ROUTINE)(CONFIG2_CONTEXT* instance, UINTN dataSize, VOID* data);
typedef EFI_STATUS (*CONFIG2_GET_ROUTINE)(CONFIG2_CONTEXT* instance, UINTN* dataSize, VOID* data);

// ItemFlags.
inline constexpr UINT8 ITEM_FIXED_SIZE = 0x01;  // Value points into the instance; its size never changes
inline constexpr UINT8 ITEM_VOLATILE = 0x02;    // never stored in the variable

inline constexpr UINTN Config2ItemCount = 5;  // one per EFI_IP4_CONFIG2_DATA_TYPE value 0-4

// The most entries an item's list takes. The stored variable addresses its values with 16-bit offsets; these
// bounds keep the whole configuration far below that.
inline constexpr UINTN Config2MaximumManualAddresses = 64;
inline constexpr UINTN Config2MaximumGateways = 64;
inline constexpr UINTN Config2MaximumDnsServers = 64;

// The back-off of a failed DHCP acquisition, in seconds: the first retry, and the longest wait.
inline constexpr UINT32 Config2DhcpRetryFirst = 4;
inline constexpr UINT32 Config2DhcpRetryMaximum = 64;

struct CONFIG2_ITEM_SLOT {
  CONFIG2_SET_ROUTINE SetRoutine;  // nullptr: read-only
  CONFIG2_GET_ROUTINE GetRoutine;  // nullptr: GetData copies Value
  EFI_STATUS Status;               // EFI_SUCCESS (a value), EFI_NOT_FOUND (none), EFI_NOT_READY (being applied)
  UINT8 ItemFlags;
  TOKEN_MAP NotifyEvents;  // key: the EFI_EVENT, value nullptr; in registration order
  VOID* Value;
  UINTN ValueSize;
};

struct CONFIG2_CONTEXT {
  static constexpr UINT32 SIGNATURE = Signature32('I', 'P', 'C', '2');

  UINT32 Signature;
  BOOLEAN Initialized;    // the data items are set up; Config2Destroy does nothing without it
  LIST_LINK InstanceLink;  // in the module-wide instance list, by InterfaceNumber
  UINT16 InterfaceNumber;
  EFI_IP4_CONFIG2_PROTOCOL Config2Protocol;
  EFI_IP4_CONFIG2_INTERFACE_INFO IfInfo;
  EFI_IP4_CONFIG2_POLICY CurrentPolicy;
  CONFIG2_ITEM_SLOT DataItem[Config2ItemCount];
  EFI_EVENT Dhcp4BindingWatchEvent;
  VOID* Dhcp4BindingRegistration;
  EFI_HANDLE Dhcp4ChildHandle;
  EFI_DHCP4_PROTOCOL* Dhcp4;
  EFI_EVENT Dhcp4DoneEvent;
  EFI_EVENT Dhcp4RetryEvent;  // a timer: a failed acquisition is tried again after DhcpRetryDelay
  UINT32 DhcpRetryDelay;      // seconds; doubles after each failure up to Config2DhcpRetryMaximum
  CONFIG2_FORM_CONTEXT FormContext;
  FORM_CONFIG_DATA FormConfig;
};

// The item gives up its value and holds none.
void ClearItem(CONFIG2_ITEM_SLOT& item);
// Puts a copy of dataSize bytes into the item: in place when the size stays, else in a buffer made first
// (newBuffer, already allocated by the caller, or nullptr when the size stays).
void InstallValue(CONFIG2_ITEM_SLOT& item, VOID* newBuffer, UINTN dataSize, const VOID* data);
// A list of addresses (network order) that a gateway or DNS item takes: 1 to maximum addresses, each class
// A, B or C with a host part under its natural mask, none twice.
[[nodiscard]] EFI_STATUS CheckAddressList(UINTN dataSize, const VOID* data, UINTN maximum);
// Replaces the DNS-server list with dataSize bytes of addresses (network order) without the policy check,
// without signalling and without writing the variable. EFI_ABORTED when the list holds the same addresses.
[[nodiscard]] EFI_STATUS StoreDnsServers(CONFIG2_CONTEXT* instance, UINTN dataSize, VOID* data);
