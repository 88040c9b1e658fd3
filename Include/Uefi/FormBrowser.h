// EFI_FORM_BROWSER2_PROTOCOL: the setup browser, which shows forms and holds the values being edited.
#pragma once

#include "Uefi/Hii.h"
#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiFormBrowser2ProtocolGuid = {
    0xb9d4c360, 0xbcfb, 0x4f9b, {0x92, 0x98, 0x53, 0xc1, 0x36, 0x98, 0x22, 0x58}};

typedef UINT16 EFI_FORM_ID;
typedef UINTN EFI_BROWSER_ACTION_REQUEST;

typedef struct {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
} EFI_SCREEN_DESCRIPTOR;

struct EFI_FORM_BROWSER2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SEND_FORM2)(IN CONST EFI_FORM_BROWSER2_PROTOCOL* This, IN EFI_HII_HANDLE* Handle,
                                           IN UINTN HandleCount, IN EFI_GUID* FormSetGuid OPTIONAL,
                                           IN EFI_FORM_ID FormId OPTIONAL,
                                           IN CONST EFI_SCREEN_DESCRIPTOR* ScreenDimensions OPTIONAL,
                                           OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest OPTIONAL);
// With RetrieveData, the browser's current results for the varstore (a <ConfigResp> body without its
// header) into ResultsData, *ResultsDataSize in bytes; otherwise the results are given to it.
typedef EFI_STATUS(EFIAPI* EFI_BROWSER_CALLBACK2)(IN CONST EFI_FORM_BROWSER2_PROTOCOL* This,
                                                  IN OUT UINTN* ResultsDataSize, IN OUT EFI_STRING ResultsData,
                                                  IN BOOLEAN RetrieveData, IN CONST EFI_GUID* VariableGuid OPTIONAL,
                                                  IN CONST CHAR16* VariableName OPTIONAL);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};

static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_FORM_BROWSER2_PROTOCOL, BrowserCallback) == 8);
