// The configuration form of one interface: its handle and package list, the config-access protocol the
// browser and the configuration router call (extract, route, callback), and the conversions between the
// form's 608-byte storage and the Config2 data items.
#include "Velinet/Form/Form.h"

#include "Net/Address.h"
#include "Net/Controller.h"
#include "Support/Console.h"
#include "Support/Debug.h"
#include "Support/DevicePath.h"
#include "Support/Hii.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Print.h"
#include "Support/ScopeExit.h"
#include "Support/String.h"
#include "Support/Unaligned.h"
#include "Uefi/ManagedNetwork.h"
#include "Velinet/Config2.h"
#include "Velinet/Form/FormPackage.h"
#include "Velinet/Form/FormText.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Link.h"
#include "Velinet/Service.h"

namespace {

constexpr UINTN FormBytes = sizeof(IP4_CONFIG2_IFR_NVDATA);
constexpr UINTN PopUpAttribute = 0x17;  // light gray on blue
constexpr UINTN MacTextBytes = 128;

const CHAR16* const InvalidAddressText = u"Invalid IP address!";
const CHAR16* const InvalidMaskText = u"Invalid Subnet Mask!";
const CHAR16* const InvalidGatewayText = u"Invalid Gateway!";
const CHAR16* const InvalidDnsText = u"Invalid Dns Server!";

CONFIG2_CONTEXT* InstanceOf(const EFI_HII_CONFIG_ACCESS_PROTOCOL* access) {
  auto* context = RecordOf<CONFIG2_FORM_CONTEXT, &CONFIG2_FORM_CONTEXT::ConfigAccess>(
      const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access));
  return RecordOf<CONFIG2_CONTEXT, &CONFIG2_CONTEXT::FormContext>(context);
}

void PopUp(const CHAR16* message) {
  EFI_INPUT_KEY key;
  ConsolePopUp(PopUpAttribute, &key, message, nullptr);
}


// The browser and the configuration string fill the block as they like: each text field ends at its last
// character at the latest, so no parser reads past it.
void TerminateTextFields(IP4_CONFIG2_IFR_NVDATA* form) {
  form->LocalAddressText[IpTextCharacters - 1] = 0;
  form->NetMaskText[IpTextCharacters - 1] = 0;
  form->GatewayText[IpTextCharacters - 1] = 0;
  form->DnsServersText[IpListTextCharacters - 1] = 0;
}

// The checks of the form's fields, each with its pop-up. They are those Callback makes as the user leaves a
// field, and FormToConfig makes them all again before it applies anything.

EFI_STATUS CheckAddressText(const CHAR16* text, EFI_IPv4_ADDRESS* address) {
  if (EFI_ERROR(ParseIpText(text, address)) || !NetIsUnicast(HostOrderOf(*address), 0)) {
    PopUp(InvalidAddressText);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckMaskText(const CHAR16* text, EFI_IPv4_ADDRESS* mask) {
  if (EFI_ERROR(ParseIpText(text, mask)) || (HostOrderOf(*mask) != 0 && MaskPrefixLength(mask) == 0)) {
    PopUp(InvalidMaskText);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckGatewayText(const CHAR16* text, EFI_IPv4_ADDRESS* gateway) {
  if (EFI_ERROR(ParseIpText(text, gateway)) ||
      (HostOrderOf(*gateway) != 0 && !NetIsUnicast(HostOrderOf(*gateway), 0))) {
    PopUp(InvalidGatewayText);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The parsed list on success (the caller frees it). Each address unicast, and none twice, since the DNS
// item takes no list with a repeated address.
EFI_STATUS CheckDnsText(const CHAR16* text, EFI_IPv4_ADDRESS** list, UINTN* count) {
  EFI_STATUS status = ParseIpListText(text, list, count);
  if (EFI_ERROR(status)) {
    PopUp(InvalidDnsText);
    return status;
  }
  for (UINTN index = 0; index < *count; ++index) {
    bool repeated = false;
    for (UINTN earlier = 0; earlier < index; ++earlier) {
      repeated = repeated || HostOrderOf((*list)[earlier]) == HostOrderOf((*list)[index]);
    }
    if (!NetIsUnicast(HostOrderOf((*list)[index]), 0) || repeated) {
      PoolFree(*list);
      *list = nullptr;
      *count = 0;
      PopUp(InvalidDnsText);
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetItem(CONFIG2_CONTEXT* instance, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN size, VOID* data) {
  EFI_IP4_CONFIG2_PROTOCOL* config2 = &instance->Config2Protocol;
  return config2->SetData(config2, type, size, data);
}

EFI_STATUS GetItem(CONFIG2_CONTEXT* instance, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN* size, VOID* data) {
  EFI_IP4_CONFIG2_PROTOCOL* config2 = &instance->Config2Protocol;
  return config2->GetData(config2, type, size, data);
}

void FreeFormLists(FORM_CONFIG_DATA* config) {
  if (config->AddressList != nullptr) PoolFree(config->AddressList);
  if (config->GatewayList != nullptr) PoolFree(config->GatewayList);
  if (config->DnsList != nullptr) PoolFree(config->DnsList);
  config->AddressList = nullptr;
  config->GatewayList = nullptr;
  config->DnsList = nullptr;
  config->AddressCount = 0;
  config->GatewayCount = 0;
  config->DnsCount = 0;
}

// The first OFFSET/WIDTH pair of a configuration string that reaches past a block of blockSize bytes (a
// pointer to its "&OFFSET="), or nullptr when every pair stays inside. A pair that cannot be read (no digits,
// no WIDTH after its OFFSET, a number too long for 64 bits) counts as past the block: nothing decodes it.
const CHAR16* PairPastBlock(const CHAR16* config, UINTN blockSize) {
  constexpr const CHAR16* OffsetTag = u"&OFFSET=";
  constexpr const CHAR16* WidthTag = u"&WIDTH=";
  auto readHex = [](const CHAR16** at, UINT64* value) {
    UINTN digits = 0;
    *value = 0;
    for (;; ++*at, ++digits) {
      CHAR16 character = **at;
      UINT64 digit = 0;
      if (character >= u'0' && character <= u'9') digit = character - u'0';
      else if (character >= u'a' && character <= u'f') digit = character - u'a' + 10;
      else if (character >= u'A' && character <= u'F') digit = character - u'A' + 10;
      else break;
      if (*value > (~UINT64{0} >> 4)) return false;
      *value = (*value << 4) | digit;
    }
    return digits != 0;
  };
  for (const CHAR16* pair = StrStr(config, OffsetTag); pair != nullptr; pair = StrStr(pair + 1, OffsetTag)) {
    const CHAR16* at = pair + StrLen(OffsetTag);
    UINT64 offset = 0;
    UINT64 width = 0;
    if (!readHex(&at, &offset)) return pair;
    if (StrnCmp(at, WidthTag, StrLen(WidthTag)) != 0) return pair;
    at += StrLen(WidthTag);
    if (!readHex(&at, &width)) return pair;
    if (offset > blockSize || width > blockSize - offset) return pair;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS FormCreate(CONFIG2_CONTEXT* instance) {
  CONFIG2_FORM_CONTEXT& context = instance->FormContext;
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  context.Signature = CONFIG2_FORM_CONTEXT::SIGNATURE;

  EFI_DEVICE_PATH_PROTOCOL* controllerPath = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(service->ControllerHandle, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID**>(&controllerPath));
  if (EFI_ERROR(status)) return status;

  ScopeExit undo([&] { (void)FormDestroy(instance); });
  VENDOR_DEVICE_PATH node = {};
  node.Header.Type = HARDWARE_DEVICE_PATH;
  node.Header.SubType = HW_VENDOR_DP;
  node.Header.Length[0] = sizeof(VENDOR_DEVICE_PATH);
  node.Guid = gVelinetImageGuid;
  context.FormDevicePath = AppendDevicePathNode(controllerPath, &node.Header);
  if (context.FormDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;

  context.ConfigAccess = {FormExtractConfig, FormRouteConfig, FormCallback};
  status = gBS->InstallMultipleProtocolInterfaces(&context.FormHandle, &gEfiDevicePathProtocolGuid,
                                                  context.FormDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                                  &context.ConfigAccess, nullptr);
  if (EFI_ERROR(status)) {
    context.FormHandle = nullptr;
    return status;
  }

  // The form handle becomes a child of the controller.
  VOID* binding = nullptr;
  status = gBS->OpenProtocol(service->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &binding,
                             service->ImageHandle, context.FormHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) return status;

  context.HiiHandle = HiiPackageListAdd(&gIp4Config2FormSetGuid, context.FormHandle, FormStringsArray.Bytes,
                                        FormFormsArray.Bytes, nullptr);
  if (context.HiiHandle == nullptr) return EFI_OUT_OF_RESOURCES;

  CHAR16* macText = nullptr;
  status = NetGetMacText(service->ControllerHandle, service->ImageHandle, &macText);
  if (EFI_ERROR(status)) return status;
  undo.Dismiss();
  ScopeExit releaseMac([&] { PoolFree(macText); });

  // The help of the form set and string 5 name the controller; a failure here leaves the texts as they were.
  CHAR16 text[MacTextBytes / sizeof(CHAR16)];
  CHAR16* help = HiiStringGet(context.HiiHandle, FormSetHelpString, nullptr);
  if (help != nullptr) {
    FormatUnicode(text, MacTextBytes, u"%s (MAC:%s)", help, macText);
    (void)HiiStringSet(context.HiiHandle, FormSetHelpString, text, nullptr);
    PoolFree(help);
  }
  FormatUnicode(text, MacTextBytes, u"MAC:%s", macText);
  (void)HiiStringSet(context.HiiHandle, FormMacString, text, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS FormDestroy(CONFIG2_CONTEXT* instance) {
  CONFIG2_FORM_CONTEXT& context = instance->FormContext;
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  if (context.FormHandle != nullptr) {
    // Closing what was never opened (a failure before the open) changes nothing.
    EFI_STATUS closed = gBS->CloseProtocol(service->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                           service->ImageHandle, context.FormHandle);
    EFI_STATUS status = gBS->UninstallMultipleProtocolInterfaces(context.FormHandle, &gEfiDevicePathProtocolGuid,
                                                                 context.FormDevicePath,
                                                                 &gEfiHiiConfigAccessProtocolGuid,
                                                                 &context.ConfigAccess, nullptr);
    if (EFI_ERROR(status)) {
      // Both protocols are still installed: the handle stays the controller's child, and the path, the
      // package list and the lists stay with it.
      if (!EFI_ERROR(closed)) {
        VOID* binding = nullptr;
        (void)gBS->OpenProtocol(service->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &binding,
                                service->ImageHandle, context.FormHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      }
      DebugMessage(DEBUG_WARN, "Velinet: the configuration form stays installed: %r\n", status);
      return status;
    }
    context.FormHandle = nullptr;
  }
  if (context.FormDevicePath != nullptr) {
    PoolFree(context.FormDevicePath);
    context.FormDevicePath = nullptr;
  }
  if (context.HiiHandle != nullptr) {
    HiiPackageListRemove(context.HiiHandle);
    context.HiiHandle = nullptr;
  }
  FreeFormLists(&instance->FormConfig);
  return EFI_SUCCESS;
}

EFI_STATUS ConfigToForm(CONFIG2_CONTEXT* instance, IP4_CONFIG2_IFR_NVDATA* form) {
  IPV4_SERVICE_CONTEXT* service = Config2Service(instance);
  if (service->PrimaryLink == nullptr || !service->PrimaryLink->Configured) {
    form->ConfiguredFlag = 0;
    return EFI_SUCCESS;
  }
  form->ConfiguredFlag = 1;
  EFI_IP4_CONFIG2_POLICY policy = Ip4Config2PolicyMax;
  UINTN size = sizeof(policy);
  EFI_STATUS status = GetItem(instance, Ip4Config2DataTypePolicy, &size, &policy);
  if (EFI_ERROR(status)) return status;
  if (policy == Ip4Config2PolicyDhcp) {
    form->UseDhcp = 1;
    return EFI_SUCCESS;
  }
  form->UseDhcp = 0;

  size = 0;
  status = GetItem(instance, Ip4Config2DataTypeInterfaceInfo, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  auto* info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(PoolAllocZero(size));
  if (info == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit releaseInfo([&] { PoolFree(info); });
  status = GetItem(instance, Ip4Config2DataTypeInterfaceInfo, &size, info);
  if (EFI_ERROR(status)) return status;

  // The form shows exactly one gateway: with none or several the fields stay empty.
  EFI_IPv4_ADDRESS gateway = {};
  size = sizeof(gateway);
  status = GetItem(instance, Ip4Config2DataTypeGateway, &size, &gateway);
  if (EFI_ERROR(status)) return status;

  EFI_IPv4_ADDRESS* dns = nullptr;
  UINTN dnsCount = 0;
  size = 0;
  status = GetItem(instance, Ip4Config2DataTypeDnsServer, &size, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL || status == EFI_NOT_FOUND) {
    dnsCount = size / sizeof(EFI_IPv4_ADDRESS);
    if (size != 0) {
      dns = static_cast<EFI_IPv4_ADDRESS*>(PoolAllocZero(size));
      if (dns == nullptr) return EFI_OUT_OF_RESOURCES;
      status = GetItem(instance, Ip4Config2DataTypeDnsServer, &size, dns);
      dnsCount = EFI_ERROR(status) ? 0 : size / sizeof(EFI_IPv4_ADDRESS);
    }
  }
  ScopeExit releaseDns([&] {
    if (dns != nullptr) PoolFree(dns);
  });

  FormatIpText(&info->StationAddress, form->LocalAddressText);
  FormatIpText(&info->SubnetMask, form->NetMaskText);
  FormatIpText(&gateway, form->GatewayText);
  FormatIpListText(dns, dnsCount, form->DnsServersText);
  return status;
}

EFI_STATUS FormToConfig(IP4_CONFIG2_IFR_NVDATA* form, CONFIG2_CONTEXT* instance) {
  if (form == nullptr || instance == nullptr) return EFI_INVALID_PARAMETER;
  if (form->ConfiguredFlag != 1) return EFI_SUCCESS;
  FORM_CONFIG_DATA& config = instance->FormConfig;
  if (form->UseDhcp == 1) {
    config.Policy = Ip4Config2PolicyDhcp;
    return SetItem(instance, Ip4Config2DataTypePolicy, sizeof(config.Policy), &config.Policy);
  }

  // Every field is checked, with the item's own rules as well as the form's, before the first SetData: a
  // refused form applies nothing.
  TerminateTextFields(form);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS address = {};
  EFI_STATUS status = CheckAddressText(form->LocalAddressText, &address.Address);
  if (EFI_ERROR(status)) return status;
  status = CheckMaskText(form->NetMaskText, &address.SubnetMask);
  if (EFI_ERROR(status)) return status;
  if (HostOrderOf(address.SubnetMask) == 0) {
    // The form takes 0.0.0.0 while it is edited, but no address is applied without a mask.
    PopUp(InvalidMaskText);
    return EFI_INVALID_PARAMETER;
  }
  if (!Config2ManualAddressValid(address)) {
    // Unicast in its class, but the host part under this mask is all zeros or all ones.
    PopUp(InvalidAddressText);
    return EFI_INVALID_PARAMETER;
  }
  EFI_IPv4_ADDRESS gateway = {};
  status = CheckGatewayText(form->GatewayText, &gateway);
  if (EFI_ERROR(status)) return status;
  EFI_IPv4_ADDRESS* dns = nullptr;
  UINTN dnsCount = 0;
  status = CheckDnsText(form->DnsServersText, &dns, &dnsCount);
  if (EFI_ERROR(status)) return status;
  ScopeExit releaseDns([&] {
    if (dns != nullptr) PoolFree(dns);
  });

  // A gateway of 0.0.0.0 means none: the gateway item is left without a value.
  const bool hasGateway = HostOrderOf(gateway) != 0;
  auto* addressList = PoolAllocCopy(&address);
  auto* gatewayList = hasGateway ? PoolAllocCopy(&gateway) : nullptr;
  if (addressList == nullptr || (hasGateway && gatewayList == nullptr)) {
    if (addressList != nullptr) PoolFree(addressList);
    if (gatewayList != nullptr) PoolFree(gatewayList);
    return EFI_OUT_OF_RESOURCES;
  }
  FreeFormLists(&config);
  config.AddressList = addressList;
  config.AddressCount = 1;
  config.GatewayList = gatewayList;
  config.GatewayCount = hasGateway ? 1 : 0;
  releaseDns.Dismiss();
  config.DnsList = dns;
  config.DnsCount = static_cast<UINT32>(dnsCount);

  config.Policy = Ip4Config2PolicyStatic;
  status = SetItem(instance, Ip4Config2DataTypePolicy, sizeof(config.Policy), &config.Policy);
  if (EFI_ERROR(status)) return status;
  status = SetItem(instance, Ip4Config2DataTypeManualAddress, sizeof(*config.AddressList) * config.AddressCount,
                   config.AddressList);
  if (!EFI_ERROR(status)) {
    status = config.GatewayCount != 0 ? SetItem(instance, Ip4Config2DataTypeGateway,
                                                sizeof(*config.GatewayList) * config.GatewayCount, config.GatewayList)
                                      : Config2ClearGateways(instance);
  }
  if (!EFI_ERROR(status) && config.DnsCount != 0) {
    status = SetItem(instance, Ip4Config2DataTypeDnsServer, sizeof(*config.DnsList) * config.DnsCount, config.DnsList);
  }
  return status;
}

EFI_STATUS EFIAPI FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Request,
                                    EFI_STRING* Progress, EFI_STRING* Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  CONFIG2_CONTEXT* instance = InstanceOf(This);
  if (Request != nullptr && !HiiConfigHeaderMatches(Request, &gIp4Config2FormSetGuid, Ip4Config2VarstoreName)) {
    return EFI_NOT_FOUND;
  }
  const bool wholeBlock = Request == nullptr || StrStr(Request, u"OFFSET") == nullptr;
  if (!wholeBlock) {
    const CHAR16* past = PairPastBlock(Request, FormBytes);
    if (past != nullptr) {
      *Progress = const_cast<EFI_STRING>(past);
      return EFI_INVALID_PARAMETER;
    }
  }

  auto* form = PoolAllocZero<IP4_CONFIG2_IFR_NVDATA>();
  if (form == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit releaseForm([&] { PoolFree(form); });
  (void)ConfigToForm(instance, form);

  // A request for the whole form names no block: it is asked for as one.
  EFI_STRING request = Request;
  CHAR16* built = nullptr;
  ScopeExit releaseBuilt([&] {
    if (built != nullptr) PoolFree(built);
  });
  if (wholeBlock) {
    CHAR16* header = HiiBuildConfigHeader(&gIp4Config2FormSetGuid, Ip4Config2VarstoreName,
                                          instance->FormContext.FormHandle);
    if (header == nullptr) return EFI_OUT_OF_RESOURCES;
    ScopeExit releaseHeader([&] { PoolFree(header); });
    UINTN characters = StrLen(header) + 33;
    built = PoolAllocZeroArray<CHAR16>(characters);
    if (built == nullptr) return EFI_OUT_OF_RESOURCES;
    FormatUnicode(built, characters * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016LX", header, UINT64{FormBytes});
    request = built;
  }

  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = HiiConfigRoutingProtocol();
  EFI_STRING results = nullptr;
  EFI_STRING progress = request;
  EFI_STATUS status = routing->BlockToConfig(routing, request, reinterpret_cast<UINT8*>(form), FormBytes, &results,
                                             &progress);
  if (!EFI_ERROR(status)) *Results = results;
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (wholeBlock) {
    *Progress = Request + StrLen(Request);
  } else {
    *Progress = progress;
  }
  return status;
}

EFI_STATUS EFIAPI FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Configuration,
                                  EFI_STRING* Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  CONFIG2_CONTEXT* instance = InstanceOf(This);
  if (!HiiConfigHeaderMatches(Configuration, &gIp4Config2FormSetGuid, Ip4Config2VarstoreName)) {
    return EFI_NOT_FOUND;
  }
  const CHAR16* past = PairPastBlock(Configuration, FormBytes);
  if (past != nullptr) {
    *Progress = const_cast<EFI_STRING>(past);
    return EFI_INVALID_PARAMETER;
  }

  auto* form = PoolAllocZero<IP4_CONFIG2_IFR_NVDATA>();
  if (form == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit releaseForm([&] { PoolFree(form); });
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = HiiConfigRoutingProtocol();
  auto* block = reinterpret_cast<UINT8*>(form);
  UINTN size = 0;
  EFI_STATUS status = routing->ConfigToBlock(routing, Configuration, block, &size, Progress);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  // The size the router asks for is never more than the block, whatever the string says.
  if (size > FormBytes) return EFI_INVALID_PARAMETER;
  status = routing->ConfigToBlock(routing, Configuration, block, &size, Progress);
  if (EFI_ERROR(status)) return status;
  return FormToConfig(form, instance);
}

EFI_STATUS EFIAPI FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                               EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                               EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  // The new value is read from the browser's data of the whole form, not from Value.
  (void)Type;
  (void)Value;
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  CONFIG2_CONTEXT* instance = InstanceOf(This);
  auto* form = PoolAllocZero<IP4_CONFIG2_IFR_NVDATA>();
  if (form == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit releaseForm([&] { PoolFree(form); });
  if (!HiiReadBrowserData(&gIp4Config2FormSetGuid, Ip4Config2VarstoreName, FormBytes,
                          reinterpret_cast<UINT8*>(form))) {
    return EFI_NOT_FOUND;
  }
  TerminateTextFields(form);

  EFI_IPv4_ADDRESS address = {};
  switch (QuestionId) {
    case QUESTION_LOCAL_ADDRESS:
      return CheckAddressText(form->LocalAddressText, &address);
    case QUESTION_NET_MASK:
      return CheckMaskText(form->NetMaskText, &address);
    case QUESTION_GATEWAY:
      return CheckGatewayText(form->GatewayText, &address);
    case QUESTION_DNS_SERVERS: {
      EFI_IPv4_ADDRESS* list = nullptr;
      UINTN count = 0;
      EFI_STATUS status = CheckDnsText(form->DnsServersText, &list, &count);
      if (list != nullptr) PoolFree(list);
      return status;
    }
    case QUESTION_SAVE: {
      EFI_STATUS status = FormToConfig(form, instance);
      if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      return status;
    }
    default:
      return EFI_SUCCESS;
  }
}
