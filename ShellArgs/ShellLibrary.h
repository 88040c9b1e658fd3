// The shell library: the shell's protocols found at start-up (UEFI Shell 2.0, or the older shell), the
// image's own command line, the page-break switch and the case-insensitive comparison of the firmware.
#pragma once

#include "ShellArgs/CommandLine.h"
#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"

// Finds the shell protocols for the image. EFI_NOT_FOUND when neither the UEFI Shell 2.0 pair (shell and
// shell parameters) nor the older pair (environment and interface) is complete: the image was not started
// by a shell.
[[nodiscard]] EFI_STATUS ShellLibraryStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
// Closes what ShellLibraryStart opened and forgets every cached protocol (the collation protocol too), so
// a later start finds them afresh.
EFI_STATUS ShellLibraryStop(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
// The library starts with the image, so this is EFI_SUCCESS at once.
[[nodiscard]] EFI_STATUS ShellLibraryEnsureStarted();

// Parses the image's own arguments (from the shell parameters protocol, else from the older shell's
// interface; a started library is a precondition), as ParseArgumentVector does.
[[nodiscard]] EFI_STATUS ParseCommandLine(const PARAM_DEFINITION* checkList, LIST_LINK** checkPackage,
                                          CHAR16** problemParam, bool autoPageBreak, bool alwaysAllowNumbers);

// Page-break mode of the shell found at start-up (nothing without a shell).
void SwitchPageBreak(bool on);

// Collation of the firmware's unicode collation protocol (version 2, located once): 0 when the strings are
// equal without regard to case. Without that protocol, A-Z and a-z are folded.
INTN CompareNoCase(const CHAR16* left, const CHAR16* right);
