// Shell command-line parsing: words against the flag table into the parsed list, and the list's queries.
#include "ShellArgs/CommandLine.h"

#include "ShellArgs/ShellLibrary.h"
#include "Support/List.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/String.h"

namespace {

// Prefixes are compared without regard to case in pieces of this many characters, each copied to the stack.
constexpr UINTN PrefixCopyCharacters = 64;

bool IsFlagStart(CHAR16 character) { return character == u'-' || character == u'/' || character == u'+'; }

bool IsDecimalDigit(CHAR16 character) { return character >= u'0' && character <= u'9'; }

bool IsHexDigit(CHAR16 character) {
  return IsDecimalDigit(character) || (character >= u'A' && character <= u'F') ||
         (character >= u'a' && character <= u'f');
}

// Whether the first StrLen(prefix) characters of text equal prefix without regard to case, through the
// collation protocol on terminated copies of those characters. A long prefix is compared piece by piece
// rather than from a pool copy, so that no allocation can fail and turn a listed flag into an unknown one.
bool StartsWithNoCase(const CHAR16* text, const CHAR16* prefix) {
  UINTN length = StrLen(prefix);
  // This check also keeps the copies below from reading past the end of a text that is shorter
  // than the prefix.
  if (StrnLenS(text, length) < length) return false;
  CHAR16 textPiece[PrefixCopyCharacters + 1];
  CHAR16 prefixPiece[PrefixCopyCharacters + 1];
  UINTN offset = 0;
  // The body runs at least once, so an empty prefix compares two empty pieces and matches. A
  // prefix of 100 characters is compared as pieces of 64 and 36.
  do {
    UINTN piece = length - offset < PrefixCopyCharacters ? length - offset : PrefixCopyCharacters;
    MemCopy(textPiece, text + offset, piece * sizeof(CHAR16));
    MemCopy(prefixPiece, prefix + offset, piece * sizeof(CHAR16));
    textPiece[piece] = 0;
    prefixPiece[piece] = 0;
    if (CompareNoCase(textPiece, prefixPiece) != 0) return false;
    offset += piece;
  } while (offset < length);
  return true;
}

bool StartsWith(const CHAR16* text, const CHAR16* prefix) { return StrnCmp(text, prefix, StrLen(prefix)) == 0; }

// The node must be off its list before this call. Null is accepted, so the clean-up in
// ParseArgumentVector can run when no flag is pending.
void FreeNode(PARSED_PARAM* node) {
  if (node == nullptr) return;
  if (node->Name != nullptr) PoolFree(node->Name);
  if (node->Value != nullptr) PoolFree(node->Value);
  PoolFree(node);
}

// Whether a parsed flag node answers the key: prefix flags by their beginning, others whole.
bool NodeMatches(const PARSED_PARAM* node, const CHAR16* keyString) {
  if (node->Name == nullptr) return false;
  // The exact comparison comes first and spares the collation calls when the case already agrees.
  // The typed word is the text and the key its prefix, so "-p80" answers the key "-p".
  if (node->Type == KindPrefix) return StartsWith(node->Name, keyString) || StartsWithNoCase(node->Name, keyString);
  return CompareNoCase(keyString, node->Name) == 0;
}

const PARSED_PARAM* FindFlag(const LIST_LINK* checkPackage, const CHAR16* keyString) {
  if (checkPackage == nullptr || keyString == nullptr) return nullptr;
  LIST_FOR_EACH(link, checkPackage) {
    const PARSED_PARAM* node = ContainerOf<PARSED_PARAM, &PARSED_PARAM::Link>(link);
    if (NodeMatches(node, keyString)) return node;
  }
  return nullptr;
}

}  // namespace

// Skips one '-', the leading zeros and an 'x' right behind a zero, then checks the remaining
// characters one by one. "0x1F" turns to hexadecimal at the 'x' and passes with '1' and 'F'; "1F"
// passes only with forceHex.
bool IsNumberText(const CHAR16* string, bool forceHex, bool stopAtSpace, bool timeNumbers) {
  if (string == nullptr) return false;
  const CHAR16* at = string;
  if (*at == u'-') ++at;
  bool hex = forceHex;
  while (*at == u'0') ++at;
  if (*at == u'x' || *at == u'X') {
    // "0x" switches to hexadecimal; an 'x' without a '0' before it is no number.
    if (at == string || at[-1] != u'0') return false;
    hex = true;
    ++at;
  }
  for (; *at != 0; ++at) {
    if (stopAtSpace && *at == u' ') break;
    if (timeNumbers && *at == u':') continue;
    if (hex ? !IsHexDigit(*at) : !IsDecimalDigit(*at)) return false;
  }
  return true;
}

bool LooksLikeFlag(const CHAR16* name, bool alwaysAllowNumbers, bool timeNumbers) {
  if (name == nullptr) return false;
  // A number's sign can be '-' or '+' but not '/', so "/5" stays a flag even when numbers are
  // allowed. "-5" is let through, while "-5a" fails the digit check and remains a flag.
  if (alwaysAllowNumbers && (name[0] == u'-' || name[0] == u'+') &&
      IsNumberText(name + 1, false, false, timeNumbers)) {
    return false;
  }
  return IsFlagStart(name[0]);
}

bool IsListedParam(const CHAR16* name, const PARAM_DEFINITION* checkList, PARAM_KIND* type) {
  if (name == nullptr) return false;
  // These two are compared exactly and before the table, so they are known even with a null
  // checkList, and a "-b" row cannot give that word another kind.
  if (StrCmp(name, u"-?") == 0 || StrCmp(name, u"-b") == 0) {
    if (type != nullptr) *type = KindFlag;
    return true;
  }
  if (checkList == nullptr) return false;
  // The first matching row wins, so a prefix row "-s" placed before a row "-size" also takes the
  // word "-size". *type is left alone when nothing matches.
  for (const PARAM_DEFINITION* row = checkList; row->Name != nullptr && row->Type != KindEnd; ++row) {
    bool matches = row->Type == KindPrefix ? StartsWith(name, row->Name) || StartsWithNoCase(name, row->Name)
                                           : CompareNoCase(name, row->Name) == 0;
    if (matches) {
      if (type != nullptr) *type = row->Type;
      return true;
    }
  }
  return false;
}

// source must not point into *destination: when the buffer is replaced, the old string is freed
// before source is copied.
CHAR16* AppendGrow(CHAR16** destination, UINTN* currentSize, const CHAR16* source, UINTN count) {
  if (destination == nullptr) return nullptr;
  if (source == nullptr) return *destination;
  UINTN oldLength = *destination == nullptr ? 0 : StrLen(*destination);
  UINTN sourceLength = count == 0 ? StrLen(source) : StrnLenS(source, count);
  UINTN needed = (oldLength + sourceLength + 1) * sizeof(CHAR16);

  UINTN size = needed;
  if (currentSize != nullptr) {
    // A null *destination means nothing is allocated yet, whatever *currentSize says. Appending
    // "abc" to it needs 8 bytes and takes one step of 32; a following " " needs 10 and is written
    // in place.
    size = *destination == nullptr ? 0 : *currentSize;
    // Grow in steps of four times what is appended, so repeated appends rarely copy; the step is never 0.
    UINTN step = (sourceLength + 1) * sizeof(CHAR16) * 4;
    while (size < needed) size += step;
  }

  CHAR16* buffer = *destination;
  if (buffer == nullptr || currentSize == nullptr || size != *currentSize) {
    buffer = static_cast<CHAR16*>(PoolAlloc(size));
    if (buffer == nullptr) {
      if (*destination != nullptr) PoolFree(*destination);
      *destination = nullptr;
      if (currentSize != nullptr) *currentSize = 0;
      return nullptr;
    }
    if (*destination != nullptr) {
      MemCopy(buffer, *destination, oldLength * sizeof(CHAR16));
      PoolFree(*destination);
    }
  }
  MemCopy(buffer + oldLength, source, sourceLength * sizeof(CHAR16));
  buffer[oldLength + sourceLength] = 0;
  *destination = buffer;
  if (currentSize != nullptr) *currentSize = size;
  return buffer;
}

// The list head is a pool allocation too, so it is freed after its nodes and the caller's pointer
// is dead afterwards.
void FreeParsedList(LIST_LINK* checkPackage) {
  if (checkPackage == nullptr) return;
  while (LIST_LINK* link = ListRemoveHead(checkPackage)) {
    FreeNode(ContainerOf<PARSED_PARAM, &PARSED_PARAM::Link>(link));
  }
  PoolFree(checkPackage);
}

// Each word is tried as a listed flag, then as a value of the pending flag, then as an unknown
// flag, and is positional otherwise. The order matters: with numbers allowed, "-1:30" after a time
// flag must be taken as its value before the unknown-flag test, which does not accept ':', would
// reject it.
EFI_STATUS ParseArgumentVector(const PARAM_DEFINITION* checkList, LIST_LINK** checkPackage, CHAR16** problemParam,
                               bool autoPageBreak, CHAR16* const* argv, UINTN argc, bool alwaysAllowNumbers) {
  ASSERT(checkPackage != nullptr);
  *checkPackage = nullptr;
  if (argc == 0) return EFI_SUCCESS;

  LIST_LINK* list = PoolAllocZero<LIST_LINK>();
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  ListInit(list);

  // The flag that waits for its values, if any; it joins the list once complete or superseded.
  PARSED_PARAM* pending = nullptr;
  UINTN getItemValue = 0;
  UINTN valueSize = 0;
  UINTN positionCounter = 0;
  // Until Dismiss, every return frees both. The pending node is not linked into the list yet, so
  // it is not freed twice.
  ScopeExit undo([&] {
    FreeNode(pending);
    FreeParsedList(list);
  });
  auto insertPending = [&] {
    if (pending != nullptr) ListInsertHead(list, &pending->Link);
    pending = nullptr;
    getItemValue = 0;
  };

  for (UINTN index = 0; index < argc; ++index) {
    const CHAR16* word = argv[index];
    if (word == nullptr) continue;

    PARAM_KIND kind = KindFlag;
    if (IsListedParam(word, checkList, &kind)) {
      // A flag still waiting for values is accepted with what it has; if it got none, its Value
      // stays nullptr.
      insertPending();
      PARSED_PARAM* node = PoolAllocZero<PARSED_PARAM>();
      if (node == nullptr) return EFI_OUT_OF_RESOURCES;
      node->Name = StrDuplicate(word);
      node->Type = kind;
      node->PositionIndex = PositionOfFlag;
      if (node->Name == nullptr) {
        FreeNode(node);
        return EFI_OUT_OF_RESOURCES;
      }
      switch (kind) {
        case KindOneValue:
        case KindTimeValue:
          getItemValue = 1;
          break;
        case KindTwoValues:
          getItemValue = 2;
          break;
        case KindAllValues:
          // No real argument count uses this up, so the flag takes values until the next flag or
          // the end of the words.
          getItemValue = ~static_cast<UINTN>(0);
          break;
        default:
          ListInsertHead(list, &node->Link);
          continue;
      }
      pending = node;
      valueSize = 0;
      continue;
    }

    if (pending != nullptr && !LooksLikeFlag(word, alwaysAllowNumbers, pending->Type == KindTimeValue)) {
      // The separator is added only behind an existing value, so "a" and "b" become "a b". If
      // AppendGrow fails, it has already freed and cleared Value, and the undo does not free it
      // again.
      if (pending->Value != nullptr && AppendGrow(&pending->Value, &valueSize, u" ", 0) == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      if (AppendGrow(&pending->Value, &valueSize, word, 0) == nullptr) return EFI_OUT_OF_RESOURCES;
      if (--getItemValue == 0) insertPending();
      continue;
    }

    if (LooksLikeFlag(word, alwaysAllowNumbers, false)) {
      if (problemParam != nullptr) {
        *problemParam = StrDuplicate(word);
        if (*problemParam == nullptr) return EFI_OUT_OF_RESOURCES;
      }
      return EFI_VOLUME_CORRUPTED;
    }

    // A positional item; a leading sign is left only on numbers that the number setting let through.
    if (IsFlagStart(word[0])) ++word;
    PARSED_PARAM* node = PoolAllocZero<PARSED_PARAM>();
    if (node == nullptr) return EFI_OUT_OF_RESOURCES;
    node->Type = KindPositional;
    node->Value = StrDuplicate(word);
    node->PositionIndex = positionCounter++;
    if (node->Value == nullptr) {
      FreeNode(node);
      return EFI_OUT_OF_RESOURCES;
    }
    ListInsertHead(list, &node->Link);
  }
  // Without this, a flag at the end of the line that still waits for values would be missing from
  // the list.
  insertPending();

  // This waits until all words are parsed, so a rejected command line leaves the page-break mode
  // as it was.
  if (autoPageBreak && GetParsedFlag(list, u"-b")) SwitchPageBreak(true);
  undo.Dismiss();
  *checkPackage = list;
  return EFI_SUCCESS;
}

bool GetParsedFlag(const LIST_LINK* checkPackage, const CHAR16* keyString) {
  return FindFlag(checkPackage, keyString) != nullptr;
}

// For a prefix flag the result points into Name, just behind the key: "-p80" asked for "-p" gives
// "80", and a bare "-p" gives an empty string. nullptr means an absent flag or one without a
// value; GetParsedFlag tells them apart.
const CHAR16* GetParsedValue(const LIST_LINK* checkPackage, const CHAR16* keyString) {
  const PARSED_PARAM* node = FindFlag(checkPackage, keyString);
  if (node == nullptr) return nullptr;
  if (node->Type == KindPrefix) return node->Name + StrLen(keyString);
  return node->Value;
}

const CHAR16* GetPositional(const LIST_LINK* checkPackage, UINTN position) {
  if (checkPackage == nullptr) return nullptr;
  LIST_FOR_EACH(link, checkPackage) {
    const PARSED_PARAM* node = ContainerOf<PARSED_PARAM, &PARSED_PARAM::Link>(link);
    if (node->Name == nullptr && node->PositionIndex == position) return node->Value;
  }
  return nullptr;
}

// Positions are numbered from 0 without gaps, so the last one that GetPositional answers is this
// count minus 1.
UINTN GetPositionalCount(const LIST_LINK* checkPackage) {
  if (checkPackage == nullptr) return 0;
  UINTN count = 0;
  LIST_FOR_EACH(link, checkPackage) {
    if (ContainerOf<PARSED_PARAM, &PARSED_PARAM::Link>(link)->Name == nullptr) ++count;
  }
  return count;
}
