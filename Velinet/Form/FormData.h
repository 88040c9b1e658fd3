// The configuration form's records, kept inside the Config2 instance: the HII handles and config-access
// protocol, the lists of the last static submission, and the form's storage layout.
#pragma once

#include "Support/List.h"
#include "Uefi/DevicePath.h"
#include "Uefi/Hii.h"
#include "Uefi/HiiConfigAccess.h"
#include "Uefi/Ip4Config2.h"
#include "Uefi/Types.h"

struct CONFIG2_FORM_CONTEXT {
  static constexpr UINT32 SIGNATURE = Signature32('I', 'F', 'C', 'I');

  UINT32 Signature;
  EFI_HANDLE FormHandle;  // carries FormDevicePath and ConfigAccess
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_DEVICE_PATH_PROTOCOL* FormDevicePath;  // owned
  EFI_HII_HANDLE HiiHandle;                  // the registered package list
};

// The last static settings submitted through the form, as the buffers handed to SetData (network order).
struct FORM_CONFIG_DATA {
  EFI_IP4_CONFIG2_POLICY Policy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS* AddressList;  // owned
  UINT32 AddressCount;
  EFI_IPv4_ADDRESS* GatewayList;  // owned
  UINT32 GatewayCount;
  EFI_IPv4_ADDRESS* DnsList;  // owned
  UINT32 DnsCount;
};

// The form's varstore "IP4_CONFIG2_IFR_NVDATA": 608 bytes, no gaps.
#pragma pack(push, 1)
struct IP4_CONFIG2_IFR_NVDATA {
  UINT8 ConfiguredFlag;  // 1 when the primary link is configured
  UINT8 UseDhcp;         // 1 for the DHCP policy
  CHAR16 LocalAddressText[16];
  CHAR16 NetMaskText[16];
  CHAR16 GatewayText[16];
  CHAR16 DnsServersText[255];  // addresses separated by single spaces
};
#pragma pack(pop)

static_assert(sizeof(IP4_CONFIG2_IFR_NVDATA) == 608);
static_assert(__builtin_offsetof(IP4_CONFIG2_IFR_NVDATA, UseDhcp) == 1);
static_assert(__builtin_offsetof(IP4_CONFIG2_IFR_NVDATA, LocalAddressText) == 2);
static_assert(__builtin_offsetof(IP4_CONFIG2_IFR_NVDATA, NetMaskText) == 34);
static_assert(__builtin_offsetof(IP4_CONFIG2_IFR_NVDATA, GatewayText) == 66);
static_assert(__builtin_offsetof(IP4_CONFIG2_IFR_NVDATA, DnsServersText) == 98);
