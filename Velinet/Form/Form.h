// The configuration form of one interface: its creation and destruction with the Config2 instance, the
// conversions between the configuration and the form's storage, and the config-access protocol's operations
// (the records are in FormData.h).
#pragma once

#include "Uefi/HiiConfigAccess.h"
#include "Uefi/Types.h"
#include "Velinet/Form/FormData.h"

struct CONFIG2_CONTEXT;

// Publishes the instance's form: a handle under the controller carrying the form's device path and the
// config-access protocol, and the registered package list with the MAC address in its help text. The last
// step of Config2Create; a failure takes down whatever it made.
[[nodiscard]] EFI_STATUS FormCreate(CONFIG2_CONTEXT* instance);
// Takes the form down and frees the lists of the last submission; a second call does nothing. When the
// form's protocols cannot be uninstalled (a user that holds them will not let go) they still point into the
// instance and the form's path: the form is left whole, and the failure returned, for a later call to retry.
[[nodiscard]] EFI_STATUS FormDestroy(CONFIG2_CONTEXT* instance);

// The current configuration as the form shows it (the buffer zero-filled by the caller).
[[nodiscard]] EFI_STATUS ConfigToForm(CONFIG2_CONTEXT* instance, IP4_CONFIG2_IFR_NVDATA* form);
// Applies a submitted form through the instance's own SetData; a field the form or an item would refuse
// shows its pop-up and nothing is applied. The text fields are cut at their last character first.
[[nodiscard]] EFI_STATUS FormToConfig(IP4_CONFIG2_IFR_NVDATA* form, CONFIG2_CONTEXT* instance);

// The config-access protocol's operations.
EFI_STATUS EFIAPI FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Request,
                                    EFI_STRING* Progress, EFI_STRING* Results);
EFI_STATUS EFIAPI FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Configuration,
                                  EFI_STRING* Progress);
EFI_STATUS EFIAPI FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                               EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                               EFI_BROWSER_ACTION_REQUEST* ActionRequest);
