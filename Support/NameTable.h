// Language-tagged name tables of the component-name protocols.
//
// A table is an array of entries ended by one whose Language is nullptr. An entry's Language may hold
// several languages: ISO 639-2 codes run together ("engfra") or RFC 4646 tags separated by ";" ("en;fr").
// The supported-languages string of the protocol uses the same form.
#pragma once

#include "Uefi/Types.h"

struct NAME_TABLE_ENTRY {
  const CHAR8* Language;
  const CHAR16* Name;
};

static_assert(sizeof(NAME_TABLE_ENTRY) == 16);

// Finds the name of language: EFI_UNSUPPORTED when language is not in supportedLanguages or no entry has
// it; EFI_INVALID_PARAMETER for null arguments.
[[nodiscard]] EFI_STATUS NameTableLookup(const CHAR8* language, const CHAR8* supportedLanguages, const NAME_TABLE_ENTRY* table,
                           CHAR16** name, bool iso639Language);
// Adds a pool copy of name under a pool copy of language, growing the pool table *table (created when
// nullptr). EFI_UNSUPPORTED when language is not supported; EFI_ALREADY_STARTED when it is already in the
// table; EFI_OUT_OF_RESOURCES leaves the table as it was.
[[nodiscard]] EFI_STATUS NameTableAdd(const CHAR8* language, const CHAR8* supportedLanguages, NAME_TABLE_ENTRY** table,
                        const CHAR16* name, bool iso639Language);
// Frees a table made by NameTableAdd with every string in it (nullptr is accepted).
[[nodiscard]] EFI_STATUS NameTableFree(NAME_TABLE_ENTRY* table);
