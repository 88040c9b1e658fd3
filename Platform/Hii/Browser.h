// The setup browser of our platforms (EFI_FORM_BROWSER2_PROTOCOL), in the image dialect: it reads a form set
// from the HII database, draws its form on the console's simple text output and edits it with the keys of
// a firmware setup (Up/Down to move, Enter to toggle, edit or act, Esc to leave, F10 to save and leave).
// The values live in the browser's copy of each varstore while the form is open: read from the driver
// through the configuration routing's ExtractConfig, handed to the driver's Callback (CHANGED) through
// BrowserCallback, and submitted through the routing's RouteConfig.
#pragma once

#include "Uefi/FormBrowser.h"
#include "Uefi/SystemTable.h"

// The system table whose console, boot services and protocols the browser uses (nullptr forgets it). The
// configuration routing (RoutingStart) must be started too: the browser allocates from its pool.
void BrowserStart(EFI_SYSTEM_TABLE* systemTable);

EFI_STATUS EFIAPI BrowserSendForm(const EFI_FORM_BROWSER2_PROTOCOL* This, EFI_HII_HANDLE* Handle, UINTN HandleCount,
                                  EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                                  const EFI_SCREEN_DESCRIPTOR* ScreenDimensions,
                                  EFI_BROWSER_ACTION_REQUEST* ActionRequest);
// While a form is open: its varstore's current values ("OFFSET=0&WIDTH=..&VALUE=..", *ResultsDataSize in
// bytes with the terminator) or, with RetrieveData FALSE, new values for it (at most *ResultsDataSize bytes
// of them). EFI_NOT_FOUND when no open form has that varstore.
EFI_STATUS EFIAPI BrowserBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL* This, UINTN* ResultsDataSize,
                                         EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID* VariableGuid,
                                         const CHAR16* VariableName);
