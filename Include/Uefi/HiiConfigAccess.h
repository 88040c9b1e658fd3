// The HII configuration-access protocol: a driver's answer to the browser and the configuration router for
// the forms it owns (extract the current settings, apply new ones, react to a changed question).
#pragma once

#include "Uefi/Hii.h"
#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiHiiConfigAccessProtocolGuid = {
    0x330d4706, 0xf2a0, 0x4e4f, {0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85}};

typedef UINTN EFI_BROWSER_ACTION;
typedef UINTN EFI_BROWSER_ACTION_REQUEST;
typedef UINT16 EFI_QUESTION_ID;

inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGING = 0;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGED = 1;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_RETRIEVE = 2;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_OPEN = 3;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_CLOSE = 4;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_SUBMITTED = 5;

inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_NONE = 0;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RESET = 1;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_SUBMIT = 2;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_EXIT = 3;

// The value of a question as the browser hands it to Callback: the scalar kinds the forms here use, or the
// first byte of a larger value.
typedef union {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_STRING_ID string;
  UINT8 buffer[1];
} EFI_IFR_TYPE_VALUE;

struct EFI_HII_CONFIG_ACCESS_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_HII_ACCESS_EXTRACT_CONFIG)(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                          IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                                          OUT EFI_STRING* Results);
typedef EFI_STATUS(EFIAPI* EFI_HII_ACCESS_ROUTE_CONFIG)(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                        IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress);
typedef EFI_STATUS(EFIAPI* EFI_HII_ACCESS_FORM_CALLBACK)(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                         IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
                                                         IN UINT8 Type, IN OUT EFI_IFR_TYPE_VALUE* Value,
                                                         OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);

struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};

static_assert(sizeof(EFI_HII_CONFIG_ACCESS_PROTOCOL) == 24);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ACCESS_PROTOCOL, ExtractConfig) == 0);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ACCESS_PROTOCOL, RouteConfig) == 8);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ACCESS_PROTOCOL, Callback) == 16);
