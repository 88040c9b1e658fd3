// The Config2 instance of an interface: its place among the driver's instances, the protocol it publishes,
// the five data items with their set and get routines, and their notification events.
#include "Velinet/Config2.h"

#include "Net/Address.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Tpl.h"
#include "Support/Unaligned.h"
#include "Velinet/AddressPolicy.h"
#include "Velinet/Config2Data.h"
#include "Velinet/ConfigStore.h"
#include "Velinet/Form/Form.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Link.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"

namespace {

// Every instance of the driver, in ascending InterfaceNumber.
constinit LIST_LINK mConfig2InstanceList = {&mConfig2InstanceList, &mConfig2InstanceList};

constexpr UINTN IfInfoBytes = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);

// The items that hold addresses, and every item a stored configuration can set, in the order they are applied.
constexpr EFI_IP4_CONFIG2_DATA_TYPE AddressItems[] = {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway,
                                                      Ip4Config2DataTypeDnsServer};
constexpr EFI_IP4_CONFIG2_DATA_TYPE StoredItems[] = {Ip4Config2DataTypePolicy, Ip4Config2DataTypeManualAddress,
                                                     Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer};

CONFIG2_ITEM_SLOT& Item(CONFIG2_CONTEXT* instance, EFI_IP4_CONFIG2_DATA_TYPE type) {
  return instance->DataItem[type];
}

EFI_STATUS SignalNotifyEvent(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID* argument) {
  (void)map;
  (void)argument;
  gBS->SignalEvent(static_cast<EFI_EVENT>(item->Key));
  return EFI_SUCCESS;
}

// Walks the primary table's routes from the longest prefix down; each becomes one entry at table.
UINT32 ExportRouteTable(ROUTE_TABLE* routes, EFI_IP4_ROUTE_TABLE* table) {
  UINT32 count = 0;
  for (INTN length = 32; length >= 0; --length) {
    LIST_FOR_EACH(link, &routes->ByPrefix[length]) {
      auto* route = ContainerOf<ROUTE_ENTRY, &ROUTE_ENTRY::ListLink>(link);
      StoreNetworkOrder(&table[count].SubnetAddress, route->Subnet & route->Mask);
      StoreNetworkOrder(&table[count].SubnetMask, route->Mask);
      StoreNetworkOrder(&table[count].GatewayAddress, route->Gateway);
      ++count;
    }
  }
  return count;
}

EFI_STATUS GetIfInfoItem(CONFIG2_CONTEXT* instance, UINTN* dataSize, VOID* data) {
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  ROUTE_TABLE* routes = service->PrimaryRouteTable;
  UINTN needed = IfInfoBytes + (routes != nullptr ? routes->RouteCount * sizeof(EFI_IP4_ROUTE_TABLE) : 0);
  if (*dataSize < needed) {
    *dataSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(data);
  MemCopy(info, &instance->IfInfo, IfInfoBytes);
  if (service->PrimaryLink != nullptr) {
    StoreNetworkOrder(&info->StationAddress, service->PrimaryLink->StationIp);
    StoreNetworkOrder(&info->SubnetMask, service->PrimaryLink->StationMask);
  }
  if (routes != nullptr) {
    auto* table = reinterpret_cast<EFI_IP4_ROUTE_TABLE*>(static_cast<UINT8*>(data) + IfInfoBytes);
    info->RouteTableSize = routes->RouteCount;
    info->RouteTable = routes->RouteCount != 0 ? table : nullptr;
    ExportRouteTable(routes, table);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetPolicyItem(CONFIG2_CONTEXT* instance, UINTN dataSize, VOID* data) {
  if (dataSize != sizeof(EFI_IP4_CONFIG2_POLICY)) return EFI_BAD_BUFFER_SIZE;
  UINT32 policy = ReadUnaligned32(data);
  if (policy >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
  if (policy == instance->CurrentPolicy) return EFI_ABORTED;

  if (policy == Ip4Config2PolicyDhcp) {
    for (EFI_IP4_CONFIG2_DATA_TYPE type : AddressItems) {
      ClearItem(Item(instance, type));
      Config2SignalItem(instance, type);
    }
  } else {
    if (instance->Dhcp4ChildHandle != nullptr && EFI_ERROR(AbortDhcp(instance))) {
      DebugMessage(DEBUG_WARN, "Velinet: the DHCP4 child could not be taken down\n");
    }
    if (instance->Dhcp4DoneEvent != nullptr) {
      gBS->CloseEvent(instance->Dhcp4DoneEvent);
      instance->Dhcp4DoneEvent = nullptr;
    }
    CancelDhcpRetry(instance);
  }
  // The policy is in force before acquisition starts, so that acquisition sees it.
  instance->CurrentPolicy = static_cast<EFI_IP4_CONFIG2_POLICY>(policy);
  ApplyPolicyChange(Config2Service(instance), instance->CurrentPolicy);
  return EFI_SUCCESS;
}

// A manual address the link can carry.
bool ManualAddressValid(const EFI_IP4_CONFIG2_MANUAL_ADDRESS& entry) {
  return UsableHostAddress(HostOrderOf(entry.Address), HostOrderOf(entry.SubnetMask));
}

EFI_STATUS SetManualAddressItem(CONFIG2_CONTEXT* instance, UINTN dataSize, VOID* data) {
  CONFIG2_ITEM_SLOT& item = Item(instance, Ip4Config2DataTypeManualAddress);
  constexpr UINTN EntryBytes = sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS);
  if (dataSize == 0 || dataSize % EntryBytes != 0 || dataSize / EntryBytes > Config2MaximumManualAddresses) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (instance->CurrentPolicy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  // Every address is checked before anything changes: a refused list leaves the link and the item as they were.
  const auto* entries = static_cast<const EFI_IP4_CONFIG2_MANUAL_ADDRESS*>(data);
  for (UINTN index = 0; index < dataSize / EntryBytes; ++index) {
    if (!ManualAddressValid(entries[index])) return EFI_INVALID_PARAMETER;
  }
  auto* copy = static_cast<EFI_IP4_CONFIG2_MANUAL_ADDRESS*>(PoolAllocCopy(dataSize, data));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;

  // The data may be the item's own value (the stored configuration put in force): only the copy is read on.
  if (item.Value != nullptr) PoolFree(item.Value);
  item.Value = copy;
  item.ValueSize = dataSize;
  item.Status = EFI_NOT_READY;
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  service->ReconfigurePending = TRUE;
  EFI_STATUS status = InstallStationAddress(service, HostOrderOf(copy[0].Address), HostOrderOf(copy[0].SubnetMask));
  if (EFI_ERROR(status)) {
    // The address could not be put in force (memory was short, or the ARP child refused): the item holds
    // nothing, so that a later SetData can set it again.
    ClearItem(item);
    return status;
  }
  item.Status = EFI_SUCCESS;
  // A rebuilt route table has lost the gateway routes; the gateway item still names them.
  InstallGatewayRoutes(instance);
  return EFI_SUCCESS;
}

// The default routes of the gateways the item names.
void DeleteGatewayRoutes(CONFIG2_CONTEXT* instance, const CONFIG2_ITEM_SLOT& item) {
  ROUTE_TABLE* routes = Config2Service(instance)->PrimaryRouteTable;
  if (routes == nullptr) return;
  const auto* old = static_cast<const EFI_IPv4_ADDRESS*>(item.Value);
  for (UINTN index = 0; index < item.ValueSize / sizeof(EFI_IPv4_ADDRESS); ++index) {
    (void)RouteDelete(routes, 0, 0, HostOrderOf(old[index]));
  }
}

EFI_STATUS SetGatewayItem(CONFIG2_CONTEXT* instance, UINTN dataSize, VOID* data) {
  CONFIG2_ITEM_SLOT& item = Item(instance, Ip4Config2DataTypeGateway);
  if (dataSize == 0 || dataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  if (instance->CurrentPolicy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  EFI_STATUS status = CheckAddressList(dataSize, data, Config2MaximumGateways);
  if (EFI_ERROR(status)) return status;
  VOID* buffer = nullptr;
  if (dataSize != item.ValueSize) {
    buffer = PoolAlloc(dataSize);
    if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  DeleteGatewayRoutes(instance, item);
  InstallValue(item, buffer, dataSize, data);
  InstallGatewayRoutes(instance);
  return EFI_SUCCESS;
}

EFI_STATUS SetDnsItem(CONFIG2_CONTEXT* instance, UINTN dataSize, VOID* data) {
  if (instance->CurrentPolicy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  return StoreDnsServers(instance, dataSize, data);
}

// The smallest number not in use; the instance goes before the first entry with a larger one.
void InsertByInterfaceNumber(CONFIG2_CONTEXT* instance) {
  UINT16 number = 0;
  LIST_LINK* before = &mConfig2InstanceList;
  LIST_FOR_EACH(entry, &mConfig2InstanceList) {
    auto* listed = RecordOf<CONFIG2_CONTEXT, &CONFIG2_CONTEXT::InstanceLink>(entry);
    if (number < listed->InterfaceNumber) {
      before = entry;
      break;
    }
    ++number;
  }
  instance->InterfaceNumber = number;
  ListInsertBefore(before, &instance->InstanceLink);
}

bool OnInstanceList(const CONFIG2_CONTEXT* instance) {
  const LIST_LINK* link = &instance->InstanceLink;
  return link->ForwardLink != nullptr && link->ForwardLink != link;
}

void FillIfInfo(CONFIG2_CONTEXT* instance) {
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  EFI_IP4_CONFIG2_INTERFACE_INFO& info = instance->IfInfo;
  info.Name[0] = u'e';
  info.Name[1] = u't';
  info.Name[2] = u'h';
  info.Name[3] = static_cast<CHAR16>(u'0' + instance->InterfaceNumber);
  info.Name[4] = 0;
  info.IfType = service->LinkMode.IfType;
  UINT32 size = service->LinkMode.HwAddressSize;
  if (size > sizeof(info.HwAddress)) size = sizeof(info.HwAddress);
  info.HwAddressSize = size;
  MemCopy(&info.HwAddress, &service->LinkMode.CurrentAddress, size);
}

void SetUpItems(CONFIG2_CONTEXT* instance) {
  CONFIG2_ITEM_SLOT* items = instance->DataItem;
  items[Ip4Config2DataTypeInterfaceInfo] = {nullptr, GetIfInfoItem, EFI_SUCCESS, ITEM_FIXED_SIZE | ITEM_VOLATILE,
                                            items[Ip4Config2DataTypeInterfaceInfo].NotifyEvents, &instance->IfInfo,
                                            IfInfoBytes};
  items[Ip4Config2DataTypePolicy] = {SetPolicyItem, nullptr, EFI_SUCCESS, ITEM_FIXED_SIZE,
                                     items[Ip4Config2DataTypePolicy].NotifyEvents, &instance->CurrentPolicy,
                                     sizeof(instance->CurrentPolicy)};
  CONFIG2_SET_ROUTINE lists[] = {SetManualAddressItem, SetGatewayItem, SetDnsItem};
  for (UINTN index = 0; index < 3; ++index) {
    CONFIG2_ITEM_SLOT& item = items[Ip4Config2DataTypeManualAddress + index];
    item = {lists[index], nullptr, EFI_NOT_FOUND, 0, item.NotifyEvents, nullptr, 0};
  }
  instance->CurrentPolicy = Ip4Config2PolicyDhcp;
}

// The protocol's operations: argument checks, then the work at TPL_CALLBACK.

EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize,
                                 VOID* Data) {
  if (This == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  CONFIG2_CONTEXT* instance = Config2FromProtocol(This);
  TplRaise raised(TPL_CALLBACK);
  CONFIG2_ITEM_SLOT& item = Item(instance, DataType);
  if (item.Status == EFI_NOT_READY) return EFI_ACCESS_DENIED;
  if (item.SetRoutine == nullptr) return EFI_WRITE_PROTECTED;
  // A set that comes from a deferred call of another change under way would find the service half built.
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  if (ConfigurationChanging(service)) return EFI_ACCESS_DENIED;
  CONFIGURATION_CHANGE change(service);
  EFI_STATUS status = item.SetRoutine(instance, DataSize, Data);
  if (status == EFI_ABORTED) {
    Config2SignalItem(instance, DataType);
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) return status;
  Config2SignalItem(instance, DataType);
  // The change stays in force when it cannot be stored; the variable keeps what it held.
  EFI_STATUS stored = WriteStoredConfig(Config2Service(instance)->MacString, instance);
  if (EFI_ERROR(stored)) DebugMessage(DEBUG_WARN, "Velinet: the configuration was not stored: %r\n", stored);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                 UINTN* DataSize, VOID* Data) {
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  CONFIG2_CONTEXT* instance = Config2FromProtocol(This);
  TplRaise raised(TPL_CALLBACK);
  CONFIG2_ITEM_SLOT& item = Item(instance, DataType);
  if (EFI_ERROR(item.Status)) return item.Status;
  if (item.GetRoutine != nullptr) return item.GetRoutine(instance, DataSize, Data);
  if (*DataSize < item.ValueSize) {
    *DataSize = item.ValueSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = item.ValueSize;
  MemCopy(Data, item.Value, item.ValueSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                            EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  CONFIG2_CONTEXT* instance = Config2FromProtocol(This);
  TplRaise raised(TPL_CALLBACK);
  TOKEN_MAP& events = Item(instance, DataType).NotifyEvents;
  if (TokenMapFind(&events, Event) != nullptr) return EFI_ACCESS_DENIED;
  return EFI_ERROR(TokenMapInsertTail(&events, Event, nullptr)) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                              EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  CONFIG2_CONTEXT* instance = Config2FromProtocol(This);
  TplRaise raised(TPL_CALLBACK);
  TOKEN_MAP& events = Item(instance, DataType).NotifyEvents;
  TOKEN_MAP_ITEM* found = TokenMapFind(&events, Event);
  if (found == nullptr) return EFI_NOT_FOUND;
  TokenMapRemove(&events, found, nullptr);
  return EFI_SUCCESS;
}

}  // namespace

bool Config2ManualAddressValid(const EFI_IP4_CONFIG2_MANUAL_ADDRESS& entry) { return ManualAddressValid(entry); }

EFI_STATUS Config2ClearGateways(CONFIG2_CONTEXT* instance) {
  TplRaise raised(TPL_CALLBACK);
  if (instance->CurrentPolicy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  CONFIG2_ITEM_SLOT& item = Item(instance, Ip4Config2DataTypeGateway);
  if (item.Status == EFI_NOT_READY) return EFI_ACCESS_DENIED;
  if (item.Value == nullptr) return EFI_SUCCESS;
  DeleteGatewayRoutes(instance, item);
  ClearItem(item);
  Config2SignalItem(instance, Ip4Config2DataTypeGateway);
  EFI_STATUS stored = WriteStoredConfig(Config2Service(instance)->MacString, instance);
  if (EFI_ERROR(stored)) DebugMessage(DEBUG_WARN, "Velinet: the configuration was not stored: %r\n", stored);
  return EFI_SUCCESS;
}

CONFIG2_CONTEXT* Config2FromProtocol(EFI_IP4_CONFIG2_PROTOCOL* protocol) {
  return RecordOf<CONFIG2_CONTEXT, &CONFIG2_CONTEXT::Config2Protocol>(protocol);
}

void Config2SignalItem(CONFIG2_CONTEXT* instance, EFI_IP4_CONFIG2_DATA_TYPE dataType) {
  (void)TokenMapIterate(&Item(instance, dataType).NotifyEvents, SignalNotifyEvent, nullptr);
}


EFI_STATUS Config2Create(CONFIG2_CONTEXT* instance) {
  instance->Signature = CONFIG2_CONTEXT::SIGNATURE;
  InsertByInterfaceNumber(instance);
  for (CONFIG2_ITEM_SLOT& item : instance->DataItem) TokenMapInit(&item.NotifyEvents);
  SetUpItems(instance);
  FillIfInfo(instance);
  instance->Initialized = TRUE;

  const CHAR16* name = Config2Service(instance)->MacString;
  EFI_STATUS status = ReadStoredConfig(name, instance);
  if (status == EFI_NOT_FOUND) {
    // Without stored defaults the interface still runs on them; the next successful change stores them.
    EFI_STATUS stored = WriteStoredConfig(name, instance);
    if (EFI_ERROR(stored)) DebugMessage(DEBUG_ERROR, "Velinet: the default configuration was not stored: %r\n", stored);
  } else if (EFI_ERROR(status)) {
    return status;
  }

  // The loaded values are put in force through their set routines; a value that cannot be (refused, or its
  // address not applicable) is dropped, except the address items under the DHCP policy, which are only
  // reported until a lease replaces them.
  for (EFI_IP4_CONFIG2_DATA_TYPE type : StoredItems) {
    CONFIG2_ITEM_SLOT& item = Item(instance, type);
    if (item.Value == nullptr || EFI_ERROR(item.Status)) continue;
    status = item.SetRoutine(instance, item.ValueSize, item.Value);
    if (EFI_ERROR(status) && status != EFI_ABORTED && status != EFI_WRITE_PROTECTED && type != Ip4Config2DataTypePolicy) {
      DebugMessage(DEBUG_WARN, "Velinet: stored configuration item %u dropped: %r\n", type, status);
      ClearItem(item);
    }
  }

  // Putting a stored address in force rebuilds the primary link; the service starts with one or not at all.
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  if (service->PrimaryLink == nullptr && EFI_ERROR(BuildPrimaryLink(service))) return EFI_OUT_OF_RESOURCES;

  instance->Config2Protocol = {Config2SetData, Config2GetData, Config2RegisterDataNotify, Config2UnregisterDataNotify};
  // The form reads and writes the configuration through the protocol, so it comes last.
  return FormCreate(instance);
}

EFI_STATUS Config2Destroy(CONFIG2_CONTEXT* instance) {
  if (instance->Initialized) {
    EFI_STATUS status = FormDestroy(instance);
    if (EFI_ERROR(status)) return status;
    if (instance->Dhcp4ChildHandle != nullptr && EFI_ERROR(AbortDhcp(instance))) {
      DebugMessage(DEBUG_WARN, "Velinet: the DHCP4 child could not be taken down\n");
    }
    if (instance->Dhcp4DoneEvent != nullptr) {
      gBS->CloseEvent(instance->Dhcp4DoneEvent);
      instance->Dhcp4DoneEvent = nullptr;
    }
    if (instance->Dhcp4BindingWatchEvent != nullptr) {
      gBS->CloseEvent(instance->Dhcp4BindingWatchEvent);
      instance->Dhcp4BindingWatchEvent = nullptr;
    }
    CancelDhcpRetry(instance);
    if (instance->Dhcp4RetryEvent != nullptr) {
      gBS->CloseEvent(instance->Dhcp4RetryEvent);
      instance->Dhcp4RetryEvent = nullptr;
    }
    for (CONFIG2_ITEM_SLOT& item : instance->DataItem) {
      if (!(item.ItemFlags & ITEM_FIXED_SIZE)) {
        if (item.Value != nullptr) PoolFree(item.Value);
        item.Value = nullptr;
        item.ValueSize = 0;
      }
      TokenMapClean(&item.NotifyEvents);
    }
    instance->Initialized = FALSE;
  }
  if (OnInstanceList(instance)) ListRemove(&instance->InstanceLink);
  return EFI_SUCCESS;
}
