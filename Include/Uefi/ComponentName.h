// The component-name protocols: a driver's name and its controllers' names, by ISO 639-2 language codes
// (the older protocol) or RFC 4646 language tags (the second one).
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiComponentNameProtocolGuid = {
    0x107a772c, 0xd5e1, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID gEfiComponentName2ProtocolGuid = {
    0x6a7a5cff, 0xe8d9, 0x4f70, {0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14}};

struct EFI_COMPONENT_NAME_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_DRIVER_NAME)(IN EFI_COMPONENT_NAME_PROTOCOL* This,
                                                               IN CHAR8* Language, OUT CHAR16** DriverName);
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(IN EFI_COMPONENT_NAME_PROTOCOL* This,
                                                                   IN EFI_HANDLE ControllerHandle,
                                                                   IN EFI_HANDLE ChildHandle OPTIONAL,
                                                                   IN CHAR8* Language, OUT CHAR16** ControllerName);

// Both protocols have this layout; only the form of SupportedLanguages differs ("engfra" against
// "en;fr").
struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  CHAR8* SupportedLanguages;
};

typedef EFI_COMPONENT_NAME_PROTOCOL EFI_COMPONENT_NAME2_PROTOCOL;

static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);
static_assert(__builtin_offsetof(EFI_COMPONENT_NAME_PROTOCOL, GetDriverName) == 0);
static_assert(__builtin_offsetof(EFI_COMPONENT_NAME_PROTOCOL, GetControllerName) == 8);
static_assert(__builtin_offsetof(EFI_COMPONENT_NAME_PROTOCOL, SupportedLanguages) == 16);
