// The HII configuration-routing protocol: routes configuration strings (<ConfigRequest>, <ConfigResp>) to the
// drivers that own the configuration, and converts between configuration strings and binary blocks.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Hii.h"
#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = {
    0x587e72d7, 0xcc50, 0x4f79, {0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f}};

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_HII_EXTRACT_CONFIG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                   IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                                   OUT EFI_STRING* Results);
typedef EFI_STATUS(EFIAPI* EFI_HII_EXPORT_CONFIG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                  OUT EFI_STRING* Results);
typedef EFI_STATUS(EFIAPI* EFI_HII_ROUTE_CONFIG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                 IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress);
typedef EFI_STATUS(EFIAPI* EFI_HII_BLOCK_TO_CONFIG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                    IN CONST EFI_STRING ConfigRequest, IN CONST UINT8* Block,
                                                    IN CONST UINTN BlockSize, OUT EFI_STRING* Config,
                                                    OUT EFI_STRING* Progress);
typedef EFI_STATUS(EFIAPI* EFI_HII_CONFIG_TO_BLOCK)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                    IN CONST EFI_STRING ConfigResp, IN OUT UINT8* Block,
                                                    IN OUT UINTN* BlockSize, OUT EFI_STRING* Progress);
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_ALT_CFG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                IN CONST EFI_STRING ConfigResp, IN CONST EFI_GUID* Guid,
                                                IN CONST EFI_STRING Name,
                                                IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                IN CONST UINT16* AltCfgId, OUT EFI_STRING* AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};

static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ExtractConfig) == 0);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ExportConfig) == 8);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, RouteConfig) == 16);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig) == 24);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock) == 32);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, GetAltConfig) == 40);
