// HII configuration strings and string packages: the HII protocols located at start, package lists,
// configuration headers, the browser's current data, languages and strings by id.
#pragma once

#include "Uefi/Hii.h"
#include "Uefi/HiiConfigRouting.h"
#include "Uefi/HiiDatabase.h"
#include "Uefi/HiiFont.h"
#include "Uefi/HiiImage.h"
#include "Uefi/HiiString.h"
#include "Uefi/Types.h"

// Locates the HII string, database and configuration-routing protocols (each must be found: a status
// check), then the optional font and image protocols, in that order.
void HiiServicesLocate();
// Forgets every located protocol (the form browser too): the library shut-down.
void HiiServicesForget();

EFI_HII_STRING_PROTOCOL* HiiStringProtocol();
EFI_HII_DATABASE_PROTOCOL* HiiDatabaseProtocol();
EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiConfigRoutingProtocol();
EFI_HII_FONT_PROTOCOL* HiiFontProtocol();    // nullptr when the firmware has none
EFI_HII_IMAGE_PROTOCOL* HiiImageProtocol();  // nullptr when the firmware has none

// Registers one package list: the GUID, then each package array (a UINT32 total length, those 4 bytes
// included, then the package itself) in argument order up to nullptr, then the end package. nullptr when
// the arrays hold nothing or the database refuses the list.
EFI_HII_HANDLE HiiPackageListAdd(const EFI_GUID* packageListGuid, EFI_HANDLE deviceHandle, ...);
void HiiPackageListRemove(EFI_HII_HANDLE handle);

// "GUID=<32 hex>&NAME=<4 hex per character>&PATH=<2 hex per device-path byte>", hexadecimal in lower
// case; each part empty when its input is absent (no handle: the text ends after "&PATH="). A pool string
// the caller frees, or nullptr (no memory, or a handle without a device path).
CHAR16* HiiBuildConfigHeader(const EFI_GUID* guid, const CHAR16* name, EFI_HANDLE driverHandle);
// Whether the configuration string's GUID and NAME parts equal those of the header built from guid and
// name (the parts given; PATH is never compared).
bool HiiConfigHeaderMatches(const CHAR16* configString, const EFI_GUID* guid, const CHAR16* name);
// Forgets the form browser that HiiReadBrowserData located (HiiServicesForget does this too).
void HiiBrowserForget();
// Reads the form browser's current values of the varstore into block (blockSize bytes).
bool HiiReadBrowserData(const EFI_GUID* varstoreGuid, const CHAR16* varstoreName, UINTN blockSize, UINT8* block);

// The package list's languages, ';'-separated RFC 4646 tags: a pool string, or nullptr.
CHAR8* HiiLanguagesGet(EFI_HII_HANDLE handle);
// String id of the package list in language (nullptr: the platform language, else the list's first): a
// pool string, or nullptr.
CHAR16* HiiStringGet(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language);
// Sets (id != 0) or adds (id 0) the string in each language of languages (nullptr: the list's own, without
// the "x-UEFI" ones). The string id, or 0 on failure.
EFI_STRING_ID HiiStringSet(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR16* text, const CHAR8* languages);

// The best of supportedLanguages (';'-separated) for the candidates, tried in order up to nullptr (RFC
// 4646 prefix matching, each candidate cut back at its last '-' until it matches): a pool copy of the
// supported entry, or nullptr.
CHAR8* BestLanguagePick(const CHAR8* supportedLanguages, ...);
