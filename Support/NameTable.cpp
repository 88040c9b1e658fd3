// Language-tagged name tables: ISO 639-2 codes (three letters, run together) and RFC 4646 tags (";"
// separated).
#include "Support/NameTable.h"

#include "Support/Memory.h"
#include "Support/String.h"

namespace {

// Looks up and builds tables that map languages to display names. Both lookup and add first check
// the language against the supported list, then search the entries in order, with iso639Language
// choosing between fixed three-letter codes and whole tags separated by ";". Add replaces the
// caller's array with a larger one and hands the existing strings over to it, and NameTableFree
// releases the array and its strings. Tables given to add or free must therefore own pool memory
// throughout.
constexpr UINTN Iso639CodeLength = 3;

// Whether language is one of the languages listed in list.
bool LanguageListed(const CHAR8* language, const CHAR8* list, bool iso639Language) {
  if (iso639Language) {
    // Only the first three characters count, and a shorter language is refused here, before
    // EntryHasLanguage compares three characters of it.
    if (AsciiStrnLenS(language, Iso639CodeLength) != Iso639CodeLength) return false;
    UINTN length = AsciiStrLen(list);
    for (UINTN at = 0; at + Iso639CodeLength <= length; at += Iso639CodeLength) {
      // A ";" between codes is tolerated, so one list can serve both forms ("eng;en").
      while (list[at] == ';') ++at;
      // The bound is checked again because skipping ";" moves at. In "eng;en" the second round
      // goes from 3 to 4, and 4 + 3 exceeds the length 6, so the short tail is not taken for a
      // code.
      if (at + Iso639CodeLength <= length && AsciiStrnCmp(list + at, language, Iso639CodeLength) == 0) return true;
    }
    return false;
  }
  UINTN languageLength = AsciiStrLen(language);
  // An empty language would otherwise match an empty tag, as at the start of ";en".
  if (languageLength == 0) return false;
  const CHAR8* at = list;
  while (*at != 0) {
    UINTN tagLength = 0;
    while (at[tagLength] != 0 && at[tagLength] != ';') ++tagLength;
    // Equal lengths are required, so "en" does not match "en-US"; letter case is ignored.
    if (tagLength == languageLength && AsciiStrniCmp(at, language, tagLength) == 0) return true;
    at += tagLength;
    if (*at == ';') ++at;
  }
  return false;
}

// Whether language is one of the ";"-separated entries of an entry's list (either form).
bool EntryHasLanguage(const CHAR8* entryLanguages, const CHAR8* language, bool iso639Language) {
  UINTN languageLength = iso639Language ? Iso639CodeLength : AsciiStrLen(language);
  const CHAR8* at = entryLanguages;
  while (*at != 0) {
    UINTN tagLength = 0;
    while (at[tagLength] != 0 && at[tagLength] != ';') ++tagLength;
    // In "engfra;en" the first part has length 6 and is compared as "eng" and "fra"; "en" then
    // goes to the whole-tag comparison, where its length 2 rules it out. A single three-letter
    // code also takes that branch.
    if (iso639Language && tagLength > Iso639CodeLength && tagLength % Iso639CodeLength == 0) {
      // Codes run together inside one entry ("engfra").
      for (UINTN code = 0; code < tagLength; code += Iso639CodeLength) {
        if (AsciiStrnCmp(at + code, language, Iso639CodeLength) == 0) return true;
      }
    } else if (tagLength == languageLength && AsciiStrniCmp(at, language, tagLength) == 0) {
      return true;
    }
    at += tagLength;
    if (*at == ';') ++at;
  }
  return false;
}

const NAME_TABLE_ENTRY* FindEntry(const NAME_TABLE_ENTRY* table, const CHAR8* language, bool iso639Language) {
  if (table == nullptr) return nullptr;
  for (const NAME_TABLE_ENTRY* entry = table; entry->Language != nullptr; ++entry) {
    if (EntryHasLanguage(entry->Language, language, iso639Language)) return entry;
  }
  return nullptr;
}

}  // namespace

// The name handed back points into the table and is not a copy, so it must not be modified or
// freed by the caller, and it lasts only as long as the entry's string.
EFI_STATUS NameTableLookup(const CHAR8* language, const CHAR8* supportedLanguages, const NAME_TABLE_ENTRY* table,
                           CHAR16** name, bool iso639Language) {
  if (language == nullptr || supportedLanguages == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
  if (table == nullptr || !LanguageListed(language, supportedLanguages, iso639Language)) return EFI_UNSUPPORTED;
  const NAME_TABLE_ENTRY* entry = FindEntry(table, language, iso639Language);
  if (entry == nullptr) return EFI_UNSUPPORTED;
  *name = const_cast<CHAR16*>(entry->Name);
  return EFI_SUCCESS;
}

EFI_STATUS NameTableAdd(const CHAR8* language, const CHAR8* supportedLanguages, NAME_TABLE_ENTRY** table,
                        const CHAR16* name, bool iso639Language) {
  if (language == nullptr || supportedLanguages == nullptr || table == nullptr || name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!LanguageListed(language, supportedLanguages, iso639Language)) return EFI_UNSUPPORTED;
  if (FindEntry(*table, language, iso639Language) != nullptr) return EFI_ALREADY_STARTED;

  UINTN count = 0;
  if (*table != nullptr) {
    while ((*table)[count].Language != nullptr) ++count;
  }
  // One extra slot is for the new entry and one for the terminator, which stays zero from the
  // allocation. With two entries, four slots are made: the old ones go to 0 and 1, the new one to
  // 2, and slot 3 ends the table.
  NAME_TABLE_ENTRY* grown = PoolAllocZeroArray<NAME_TABLE_ENTRY>(count + 2);
  UINTN languageLength = iso639Language ? Iso639CodeLength : AsciiStrLen(language);
  auto* languageCopy = static_cast<CHAR8*>(PoolAllocZero(languageLength + 1));
  CHAR16* nameCopy = StrDuplicate(name);
  // The three allocations are judged together, before *table is touched; PoolFree ignores those
  // that failed.
  if (grown == nullptr || languageCopy == nullptr || nameCopy == nullptr) {
    PoolFree(grown);
    PoolFree(languageCopy);
    PoolFree(nameCopy);
    return EFI_OUT_OF_RESOURCES;
  }
  MemCopy(languageCopy, language, languageLength);
  if (count != 0) MemCopy(grown, *table, count * sizeof(NAME_TABLE_ENTRY));
  grown[count].Language = languageCopy;
  grown[count].Name = nameCopy;
  // Only the old array is freed, since its strings now belong to grown. Other saved pointers to
  // the old array become invalid.
  PoolFree(*table);
  *table = grown;
  return EFI_SUCCESS;
}

EFI_STATUS NameTableFree(NAME_TABLE_ENTRY* table) {
  if (table == nullptr) return EFI_SUCCESS;
  for (NAME_TABLE_ENTRY* entry = table; entry->Language != nullptr; ++entry) {
    PoolFree(const_cast<CHAR8*>(entry->Language));
    PoolFree(const_cast<CHAR16*>(entry->Name));
  }
  // The array goes last because the loop reads its entries to find the strings and the end.
  PoolFree(table);
  return EFI_SUCCESS;
}
