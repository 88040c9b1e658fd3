// Kernboot's arguments: what the boot manager's load options and the shell's argument vector are parsed
// into, the two parsers, and the tokens of the load-option text.
#pragma once

#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"

// The parsed arguments. Every string is pool memory the caller owns once a parse succeeds; a failed parse
// frees them and leaves them nullptr.
struct BOOT_ARGUMENTS {
  CHAR16* KernelPath;   // always present after a successful parse
  CHAR16* FdtPath;      // -d, or nullptr
  CHAR16* InitrdPath;   // -f, or nullptr
  CHAR16* CommandLine;  // -c, or nullptr
  UINTN MachineNumber;  // -a (decimal); NoMachineNumber when absent
};

inline constexpr UINTN NoMachineNumber = 0xFFFFFFFF;

// The boot-manager start: the loaded image's load options, "KernelPath [-f InitrdPath] [-a Number | -d
// FdtPath] [-c CommandLine]". Prints the usage or the message that names the problem on failure.
[[nodiscard]] EFI_STATUS ParseLoadOptionArguments(BOOT_ARGUMENTS* arguments);
// The same parse over load options given as they are stored: size bytes, not necessarily terminated or of
// even size (what ParseLoadOptionArguments reads from the loaded image).
[[nodiscard]] EFI_STATUS ParseLoadOptionText(const VOID* loadOptions, UINT32 loadOptionsSize, BOOT_ARGUMENTS* arguments);
// The shell start: the shell's argument vector, parsed against the flags -f, -d, -c and -a.
[[nodiscard]] EFI_STATUS ParseShellArguments(BOOT_ARGUMENTS* arguments);

// The next token of the load-option text at *cursor: spaces (0x20) are skipped, '"' toggles quoting and is
// dropped, '^' makes the next character literal. *token receives a pool copy and *cursor the character that
// ended it. EFI_NOT_FOUND when no token is left; EFI_OUT_OF_RESOURCES without memory.
[[nodiscard]] EFI_STATUS NextArgumentToken(const CHAR16** cursor, CHAR16** token);
// A flag is exactly two characters, the first '-'.
bool IsSwitchToken(const CHAR16* token);

// Frees every string of arguments and sets it to nullptr.
void FreeBootArguments(BOOT_ARGUMENTS* arguments);

// The application proper, after the libraries have started: arguments, device paths, the memory base and
// the boot. Returns only on failure (or with EFI_NOT_FOUND, silently, when the firmware lacks the
// device-path-from-text protocol or the messages cannot be registered).
[[nodiscard]] EFI_STATUS LoaderEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
