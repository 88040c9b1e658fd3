// The unicode collation protocol of the host platform.
#include "Platform/Host/UnicodeCollation.h"

#include <cstdio>

namespace host {

namespace {

// Implements the collation protocol's entry functions and the component that publishes them. The
// constructor fills the function table and installs it on a handle, and the destructor takes it
// off again. Comparison, matching and conversion fold case through the static ToUpper and ToLower,
// so they agree on which letters are equal. The entry functions keep no state between calls and
// work directly on the caller's NUL-terminated strings.
char mSupportedLanguages[] = "en";

// FAT 8.3 names accept upper-case letters, digits, these marks and the characters 0x80-0xFF.
bool IsFatCharacter(CHAR16 character) {
  // Lower-case letters are refused here, so a caller folds to upper case first, as StrToFat does.
  if ((character >= u'A' && character <= u'Z') || (character >= u'0' && character <= u'9')) return true;
  if (character >= 0x80 && character <= 0xFF) return true;
  for (const char* mark = "$%'-_@~`!(){}^#&"; *mark != '\0'; ++mark) {
    if (character == static_cast<CHAR16>(*mark)) return true;
  }
  return false;
}

INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* s1, CHAR16* s2) {
  ProtocolCallPoint();
  // Testing only s1 for its end is enough: if s2 ends first, its NUL differs from the character in
  // s1 and stops the loop. "ab" against "ABC" ends at 0 - 0x43, a negative result.
  while (*s1 != 0 && UnicodeCollation::ToUpper(*s1) == UnicodeCollation::ToUpper(*s2)) {
    ++s1;
    ++s2;
  }
  return static_cast<INTN>(UnicodeCollation::ToUpper(*s1)) - static_cast<INTN>(UnicodeCollation::ToUpper(*s2));
}

// One "[...]" set at pattern (just past the '['): whether character is in it; *end is just past the ']'.
bool MatchSet(const CHAR16* pattern, CHAR16 character, const CHAR16** end) {
  bool found = false;
  CHAR16 upper = UnicodeCollation::ToUpper(character);
  CHAR16 previous = 0;
  const CHAR16* at = pattern;
  for (; *at != 0 && *at != u']'; ++at) {
    // A dash forms a range only between two characters; at the start of the set or just before the
    // ']' it stands for itself.
    if (*at == u'-' && previous != 0 && at[1] != 0 && at[1] != u']') {
      ++at;
      if (upper >= UnicodeCollation::ToUpper(previous) && upper <= UnicodeCollation::ToUpper(*at)) found = true;
      // The end of one range cannot begin another: "[a-c-e]" holds a to c, a dash and e.
      previous = 0;
      continue;
    }
    if (UnicodeCollation::ToUpper(*at) == upper) found = true;
    previous = *at;
  }
  *end = *at == u']' ? at + 1 : at;
  return found;
}

// Walks both strings in step and recurses only at a star. For "abc" against "a*c", the star first
// tries "bc" against "c", fails, then tries "c" and succeeds.
bool Match(const CHAR16* string, const CHAR16* pattern) {
  while (*pattern != 0) {
    switch (*pattern) {
      case u'*': {
        ++pattern;
        // Each possible length of the run the star stands for, shortest first.
        for (const CHAR16* rest = string;; ++rest) {
          // Tried before the end test, so the star can also stand for an empty run or for the
          // whole rest of the string.
          if (Match(rest, pattern)) return true;
          if (*rest == 0) return false;
        }
      }
      case u'?':
        if (*string == 0) return false;
        ++string;
        ++pattern;
        break;
      case u'[': {
        if (*string == 0) return false;
        const CHAR16* end = nullptr;
        // For a set without a ']', end is left on the pattern's NUL, which ends the outer loop.
        if (!MatchSet(pattern + 1, *string, &end)) return false;
        ++string;
        pattern = end;
        break;
      }
      default:
        // At the end of string the NUL differs from the pattern character, so the walk never steps
        // past the terminator.
        if (UnicodeCollation::ToUpper(*string) != UnicodeCollation::ToUpper(*pattern)) return false;
        ++string;
        ++pattern;
        break;
    }
  }
  return *string == 0;
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* string, CHAR16* pattern) {
  ProtocolCallPoint();
  return Match(string, pattern) ? TRUE : FALSE;
}

VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* string) {
  ProtocolCallPoint();
  for (; *string != 0; ++string) *string = UnicodeCollation::ToLower(*string);
}

VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* string) {
  ProtocolCallPoint();
  for (; *string != 0; ++string) *string = UnicodeCollation::ToUpper(*string);
}

VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL*, UINTN fatSize, CHAR8* fat, CHAR16* string) {
  ProtocolCallPoint();
  // Stops at fatSize or at a NUL, whichever comes first, so string needs room for fatSize + 1
  // characters. Bytes from 0x80 up are widened as unsigned and become U+0080 to U+00FF.
  for (UINTN index = 0; index < fatSize && fat[index] != '\0'; ++index) {
    *string++ = static_cast<CHAR16>(static_cast<UINT8>(fat[index]));
  }
  *string = 0;
}

BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL*, CHAR16* string, UINTN fatSize, CHAR8* fat) {
  ProtocolCallPoint();
  BOOLEAN lossy = FALSE;
  for (; *string != 0 && fatSize != 0; ++string) {
    // Dots and spaces are dropped without using up fatSize or counting as lossy. "a.b+c" with a
    // size of 8 gives "AB_C" and TRUE, because '+' is not a FAT character.
    if (*string == u'.' || *string == u' ') continue;
    CHAR16 upper = UnicodeCollation::ToUpper(*string);
    if (IsFatCharacter(upper)) {
      *fat++ = static_cast<CHAR8>(upper);
    } else {
      *fat++ = '_';
      lossy = TRUE;
    }
    --fatSize;
  }
  return lossy;
}

}  // namespace

CHAR16 UnicodeCollation::ToUpper(CHAR16 character) {
  if (character >= u'a' && character <= u'z') return static_cast<CHAR16>(character - 0x20);
  // Latin-1: U+00E0-U+00FE map to U+00C0-U+00DE, except the division sign.
  if (character >= 0xE0 && character <= 0xFE && character != 0xF7) return static_cast<CHAR16>(character - 0x20);
  return character;
}

CHAR16 UnicodeCollation::ToLower(CHAR16 character) {
  if (character >= u'A' && character <= u'Z') return static_cast<CHAR16>(character + 0x20);
  // The multiplication sign U+00D7 sits among the capitals but has no lower case, as the division
  // sign U+00F7 has no upper case.
  if (character >= 0xC0 && character <= 0xDE && character != 0xD7) return static_cast<CHAR16>(character + 0x20);
  return character;
}

UnicodeCollation::UnicodeCollation(Platform& platform) : platform_(platform) {
  protocol_.StriColl = StriColl;
  protocol_.MetaiMatch = MetaiMatch;
  protocol_.StrLwr = StrLwr;
  protocol_.StrUpr = StrUpr;
  protocol_.FatToStr = FatToStr;
  protocol_.StrToFat = StrToFat;
  protocol_.SupportedLanguages = mSupportedLanguages;
  // The table is filled before this call because the protocol can be found as soon as it is
  // installed. A null handle_ asks for a new handle.
  EFI_STATUS status = platform_.Protocols().InstallProtocolInterface(&handle_, &gEfiUnicodeCollation2ProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &protocol_);
  if (EFI_ERROR(status)) std::fprintf(stderr, "host platform: unicode collation not installed (%llx)\n",
                                      static_cast<unsigned long long>(status));
}

UnicodeCollation::~UnicodeCollation() {
  // The interface lives inside this object, so it has to leave the handle database before the
  // object's memory goes.
  if (handle_ != nullptr) {
    (void)platform_.Protocols().UninstallProtocolInterface(handle_, &gEfiUnicodeCollation2ProtocolGuid, &protocol_);
  }
}

UnicodeCollation& InstallUnicodeCollation(Platform& platform) {
  // Repeated calls return the component already present, so a platform gets one collation protocol
  // from here.
  if (UnicodeCollation* existing = platform.FindComponent<UnicodeCollation>()) return *existing;
  return platform.AddComponent<UnicodeCollation>(platform);
}

}  // namespace host
