// The HII configuration routing of our platforms, in the image dialect so that the host platform and the
// U-Boot platform image share it: configuration strings ("GUID=..&NAME=..&PATH=.." headers, then
// "&OFFSET=..&WIDTH=..[&VALUE=..]" elements) converted to and from binary blocks, and requests and
// responses routed by their PATH to the EFI_HII_CONFIG_ACCESS_PROTOCOL on the handle with that device path.
// Every string it returns comes from the boot services' pool: the caller frees it with FreePool.
#pragma once

#include "Uefi/HiiConfigRouting.h"
#include "Uefi/SystemTable.h"

// The boot services the routing allocates from and finds drivers through (nullptr forgets them; every
// operation then answers EFI_NOT_READY).
void RoutingStart(EFI_BOOT_SERVICES* bootServices);

// The protocol's operations, each with exactly its slot's type.
EFI_STATUS EFIAPI RoutingExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING Request,
                                       EFI_STRING* Progress, EFI_STRING* Results);
EFI_STATUS EFIAPI RoutingExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, EFI_STRING* Results);
EFI_STATUS EFIAPI RoutingRouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING Configuration,
                                     EFI_STRING* Progress);
// A width that reaches past BlockSize is refused as the block being too small (EFI_DEVICE_ERROR, *Progress
// at its "&OFFSET"): a request never reads outside the block.
EFI_STATUS EFIAPI RoutingBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING ConfigRequest,
                                       const UINT8* Block, const UINTN BlockSize, EFI_STRING* Config,
                                       EFI_STRING* Progress);
// Validates the whole response before writing a byte: a response that reaches past *BlockSize answers
// EFI_BUFFER_TOO_SMALL with the size it needs and leaves the block untouched.
EFI_STATUS EFIAPI RoutingConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING ConfigResp,
                                       UINT8* Block, UINTN* BlockSize, EFI_STRING* Progress);
// Alternative configurations are not kept: EFI_NOT_FOUND.
EFI_STATUS EFIAPI RoutingGetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING ConfigResp,
                                      const EFI_GUID* Guid, const EFI_STRING Name,
                                      const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const UINT16* AltCfgId,
                                      EFI_STRING* AltCfgResp);

// The parts of a configuration header, pointers into the string it was read from.
struct CONFIG_HEADER {
  const CHAR16* Guid;  // the hexadecimal digits after "GUID="
  UINTN GuidDigits;    // 0 or 32
  const CHAR16* Name;
  UINTN NameDigits;  // 4 per character
  const CHAR16* Path;
  UINTN PathDigits;   // 2 per byte
  const CHAR16* End;  // the character after the path's digits: '\0' or '&'
};

// Reads the header at the start of text; false when it is not one.
bool ConfigHeaderParse(const CHAR16* text, CONFIG_HEADER* header);
// The value of two hexadecimal digits at text (either case); -1 when they are not.
int HexByte(const CHAR16* text);
// Pool helpers of the routing's boot services, shared with the browser.
VOID* RoutingAllocate(UINTN size);  // zero-filled, or nullptr
void RoutingFree(VOID* buffer);     // nullptr is ignored
