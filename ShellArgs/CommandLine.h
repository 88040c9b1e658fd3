// Shell command-line parsing: the caller's table of expected flags, the parsed list it yields and the
// queries on that list.
//
// Words are matched against the table without regard to case; "-?" and "-b" are always known. New nodes go
// to the head of the list, so a walk meets later words first and the last of a repeated flag answers.
#pragma once

#include "Support/List.h"
#include "Uefi/Types.h"

enum PARAM_KIND : UINT32 {
  KindFlag = 0,        // flag without value
  KindOneValue = 1,    // flag followed by one value
  KindPositional = 2,  // positional item (parsed lists only)
  KindPrefix = 3,      // flag recognised by its prefix; the rest of the word is its value
  KindTwoValues = 4,   // flag followed by two values
  KindAllValues = 5,   // flag that takes every following word that is not a flag
  KindTimeValue = 6,   // flag followed by one value in which ':' counts as a digit
  KindEnd = 7,         // end of table
};

// One row of a CheckList; the table ends with { nullptr, KindEnd }.
struct PARAM_DEFINITION {
  const CHAR16* Name;
  PARAM_KIND Type;
};

// One node of a CheckPackage (zero-filled pool memory).
struct PARSED_PARAM {
  LIST_LINK Link;
  CHAR16* Name;         // the flag word as typed; nullptr for positional items
  PARAM_KIND Type;
  CHAR16* Value;        // values joined by one space; nullptr for a flag without value
  UINTN PositionIndex;  // 0, 1, ... for positional items (the command is 0); all ones for flags
};

static_assert(sizeof(PARSED_PARAM) == 48);

inline constexpr UINTN PositionOfFlag = ~static_cast<UINTN>(0);

// Parses argc words of argv against checkList into *checkPackage (nullptr for a count of 0). An unknown
// flag gives EFI_VOLUME_CORRUPTED, with a pool copy of the word in *problemParam (optional; the caller frees
// it) and no list; out of memory gives EFI_OUT_OF_RESOURCES and no list. With autoPageBreak, a "-b" switches
// the shell's page-break mode on. With alwaysAllowNumbers, "-5" and "+0x10" are values or positional items
// rather than flags.
[[nodiscard]] EFI_STATUS ParseArgumentVector(const PARAM_DEFINITION* checkList, LIST_LINK** checkPackage,
                                             CHAR16** problemParam, bool autoPageBreak, CHAR16* const* argv,
                                             UINTN argc, bool alwaysAllowNumbers);

// Frees the list made by ParseArgumentVector (nullptr is accepted).
void FreeParsedList(LIST_LINK* checkPackage);

// The queries: false, nullptr or 0 for a null list or key. The returned strings belong to the list.
bool GetParsedFlag(const LIST_LINK* checkPackage, const CHAR16* keyString);
const CHAR16* GetParsedValue(const LIST_LINK* checkPackage, const CHAR16* keyString);
const CHAR16* GetPositional(const LIST_LINK* checkPackage, UINTN position);
UINTN GetPositionalCount(const LIST_LINK* checkPackage);

// Whether name is a flag of checkList (or "-?"/"-b"); *type receives the kind of the first matching row.
bool IsListedParam(const CHAR16* name, const PARAM_DEFINITION* checkList, PARAM_KIND* type);
// Whether a word is a flag: it starts with '-', '/' or '+', unless numbers are always allowed and it is a
// sign followed by a number.
bool LooksLikeFlag(const CHAR16* name, bool alwaysAllowNumbers, bool timeNumbers);
// Whether string is a number: decimal, or hexadecimal after "0x" (or always, when forced); ':' counts as a
// digit for time numbers; with stopAtSpace the text ends at the first space.
bool IsNumberText(const CHAR16* string, bool forceHex, bool stopAtSpace, bool timeNumbers);

// Appends at most count characters of source (all of it for 0) to the pool string *destination (nullptr
// starts a new one) and returns the new *destination. With currentSize (the bytes allocated, in/out) the
// buffer grows in steps; without it the result is sized exactly. A null source changes nothing. When the
// buffer cannot grow, the old string is freed, *destination and *currentSize become 0 and nullptr is
// returned.
CHAR16* AppendGrow(CHAR16** destination, UINTN* currentSize, const CHAR16* source, UINTN count);
