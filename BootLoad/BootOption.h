// The boot manager's load options, read only: Boot0000, Boot0001, ... parsed into a view of each option's
// attributes, description, file path list and optional data, and the search for the option naming a path.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// The parsed view of one Boot#### variable. It points into the variable's data (RawData), which it owns
// together with the entry: FreeBootOption releases both.
struct BOOT_OPTION_ENTRY {
  UINT16 OptionNumber;
  const UINT8* RawData;
  UINTN RawSize;
  UINT32 Attributes;
  UINT16 FilePathListLength;
  const UINT8* Description;                     // 16-bit string, possibly at an odd address
  const EFI_DEVICE_PATH_PROTOCOL* FilePathList;
  const UINT8* OptionalData;                    // nullptr when the file path list ends the data
  UINTN OptionalDataLength;
};
static_assert(sizeof(BOOT_OPTION_ENTRY) == 64);

// The first option, in number order from Boot0000, whose file path list is devicePath: the scan stops
// with the status of the first option that cannot be read (so at the first missing number). An option
// stored in short form (beginning with a hard-drive node) names devicePath when it equals devicePath's
// nodes from a hard-drive node on. Every entry read on the way is released; the one found is the caller's.
[[nodiscard]] EFI_STATUS FindBootOptionForPath(const EFI_DEVICE_PATH_PROTOCOL* devicePath, BOOT_OPTION_ENTRY** entry);
// Boot%04X of optionNumber, parsed into a new entry.
[[nodiscard]] EFI_STATUS ReadBootOption(UINT16 optionNumber, BOOT_OPTION_ENTRY** entry);
// The global variable name, parsed into a new entry (the variable's data stays the entry's).
[[nodiscard]] EFI_STATUS ReadBootOptionVariable(const CHAR16* name, BOOT_OPTION_ENTRY** entry);
// Parses size bytes of data into *entry, or into a new zero-filled entry when *entry is nullptr (released
// again when the data is refused). No data: EFI_INVALID_PARAMETER; 11 bytes or fewer: EFI_BAD_BUFFER_SIZE;
// a description without its terminator or a file path list past the data, or one that is no valid device
// path within its length: EFI_INVALID_PARAMETER. The entry does not take the data.
[[nodiscard]] EFI_STATUS ParseBootOption(const UINT8* data, UINTN size, BOOT_OPTION_ENTRY** entry);
// The global variable name in a new pool buffer (*data, *size bytes), which the caller frees. A missing
// variable: EFI_NOT_FOUND; any other answer to the size query but EFI_BUFFER_TOO_SMALL (a success too) is
// returned with no data (*data nullptr, *size 0); a second read that fails: EFI_INVALID_PARAMETER, nothing
// kept.
[[nodiscard]] EFI_STATUS ReadGlobalVariable(const CHAR16* name, UINTN* size, UINT8** data);
// Whether both paths have the same non-zero size, end node included, and the same bytes.
bool DevicePathsEqual(const EFI_DEVICE_PATH_PROTOCOL* left, const EFI_DEVICE_PATH_PROTOCOL* right);
// Releases an entry made by ReadBootOption or ReadBootOptionVariable and its variable data.
void FreeBootOption(BOOT_OPTION_ENTRY* entry);
