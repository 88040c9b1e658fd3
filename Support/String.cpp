// 16-bit and 8-bit strings: one implementation per routine, instantiated for CHAR16 and CHAR8.
#include "Support/String.h"

#include "Support/Debug.h"
#include "Support/Memory.h"
#include "Support/Settings.h"

namespace {

// Chooses the limit from the character width at compile time, so one template body can serve both
// settings.
template <typename CHAR>
constexpr UINTN MaximumLength() {
  return sizeof(CHAR) == 2 ? MaximumUnicodeStringLength : MaximumAsciiStringLength;
}

// Goes through the unsigned type of the same width before widening. A signed 8-bit 0xE9 would
// otherwise become 0xFFFFFFE9, which would sort after every other character and count as too large
// when narrowed.
template <typename CHAR>
inline UINT32 Unsigned(CHAR character) {
  if constexpr (sizeof(CHAR) == 1) {
    return static_cast<UINT8>(character);
  } else {
    return static_cast<UINT16>(character);
  }
}

// Where execution goes on after a failed assertion, null counts as an empty string and an
// unterminated string as one of the maximum length, so callers still get a bounded number.
template <typename CHAR>
UINTN Length(const CHAR* string) {
  ASSERT(string != nullptr);
  if (string == nullptr) return 0;
  // CHAR16 data must start at an even address; 8-bit strings have no such rule.
  if constexpr (sizeof(CHAR) == 2) ASSERT((reinterpret_cast<UINTN>(string) & 1) == 0);
  UINTN length = 0;
  while (string[length] != 0) {
    if (++length == MaximumLength<CHAR>()) {
      ASSERT(!"string is NUL-terminated within the maximum string length");
      break;
    }
  }
  return length;
}

// The bound is tested before the character is read, so string[maxCharacters] is not touched. A
// result equal to maxCharacters means that no terminator was seen, which CopyBounded uses to
// recognise an unterminated destination. Null gives 0 without an assertion.
template <typename CHAR>
UINTN BoundedLength(const CHAR* string, UINTN maxCharacters) {
  if (string == nullptr) return 0;
  UINTN length = 0;
  while (length < maxCharacters && string[length] != 0) ++length;
  return length;
}

// Changes only a-z, by subtracting 32: 'q' (0x71) becomes 'Q' (0x51). Accented letters and other
// scripts pass through unchanged.
template <typename CHAR>
CHAR Upper(CHAR character) {
  return (character >= 'a' && character <= 'z') ? static_cast<CHAR>(character - ('a' - 'A')) : character;
}

template <typename CHAR>
CHAR Lower(CHAR character) {
  return (character >= 'A' && character <= 'Z') ? static_cast<CHAR>(character + ('a' - 'A')) : character;
}

// Compares at most length characters; folding maps each character before the comparison.
template <typename CHAR, bool FOLD>
INTN Compare(const CHAR* left, const CHAR* right, UINTN length) {
  ASSERT(left != nullptr && right != nullptr);
  // Past the assertion, null sorts before any string and two nulls are equal, so the order stays
  // consistent.
  if (left == nullptr || right == nullptr) return left == right ? 0 : (left == nullptr ? -1 : 1);
  for (UINTN index = 0; index < length; ++index) {
    // Folding goes to upper case, which also decides the order against the characters between 'Z'
    // and 'a': '_' (0x5F) sorts before 'a' (0x61) in a plain comparison but after it when folded,
    // since 'a' then counts as 0x41.
    UINT32 a = Unsigned(FOLD ? Upper(left[index]) : left[index]);
    UINT32 b = Unsigned(FOLD ? Upper(right[index]) : right[index]);
    // The result is the distance between the characters, not just -1 or 1: "a" against "c" gives
    // -2. Both values are at most 0xFFFF, so the subtraction cannot overflow.
    if (a != b) return static_cast<INTN>(a) - static_cast<INTN>(b);
    // The characters are equal here, so a zero means that both strings end together; reading on
    // would pass their terminators.
    if (a == 0) return 0;
    // Bounds the callers that pass the largest UINTN as length. Strings that agree this far are
    // reported as equal.
    if (index + 1 == MaximumLength<CHAR>()) {
      ASSERT(!"string is NUL-terminated within the maximum string length");
      return 0;
    }
  }
  return 0;
}

template <typename CHAR>
CHAR* Search(const CHAR* string, const CHAR* search) {
  ASSERT(string != nullptr && search != nullptr);
  if (string == nullptr || search == nullptr) return nullptr;
  // Must come before the loop: with an empty string the loop body does not run, and an empty
  // search would then give nullptr instead of the string.
  if (*search == 0) return const_cast<CHAR*>(string);
  UINTN searchLength = Length(search);
  // Tries each start position in turn. The inner comparison cannot run past the end of string,
  // because its terminator differs from every character of search before searchLength: looking for
  // "abc" in "ab" stops at index 2.
  for (const CHAR* at = string; *at != 0; ++at) {
    UINTN index = 0;
    while (index < searchLength && at[index] == search[index]) ++index;
    if (index == searchLength) return const_cast<CHAR*>(at);
  }
  return nullptr;
}

template <typename CHAR>
CHAR* FindCharacter(const CHAR* string, CHAR character, bool last) {
  ASSERT(string != nullptr);
  if (string == nullptr) return nullptr;
  const CHAR* found = nullptr;
  UINTN length = Length(string);
  // The range includes the terminator, so a search for character 0 returns the end of the string
  // rather than nullptr.
  for (UINTN index = 0; index <= length; ++index) {
    if (string[index] == character) {
      found = string + index;
      // For the last occurrence the scan goes on and later matches replace found; for the first it
      // ends here.
      if (!last) break;
    }
  }
  return const_cast<CHAR*>(found);
}

// Compares half-open byte ranges, each scaled by its own character width. Buffers that only touch
// do not overlap: four CHAR16 at 0x100 end at 0x108, where another buffer may begin.
template <typename TO, typename FROM>
bool Overlaps(const TO* destination, UINTN destinationCharacters, const FROM* source, UINTN sourceCharacters) {
  UINTN to = reinterpret_cast<UINTN>(destination);
  UINTN from = reinterpret_cast<UINTN>(source);
  UINTN toEnd = to + destinationCharacters * sizeof(TO);
  UINTN fromEnd = from + sourceCharacters * sizeof(FROM);
  return to < fromEnd && from < toEnd;
}

// Copies length characters of source (narrowed or widened) to destination + offset and terminates it.
template <typename TO, typename FROM>
void Store(TO* destination, UINTN offset, const FROM* source, UINTN length) {
  // Checks no size: the caller must have made sure of room for offset + length + 1 characters.
  // CopyBounded does so by comparison, ConvertDuplicate by its allocation.
  for (UINTN index = 0; index < length; ++index) {
    UINT32 character = Unsigned(source[index]);
    if constexpr (sizeof(TO) == 1) {
      // Without this the cast would keep the low byte alone: 0x0100 would become a terminator and
      // cut the string short. 0xE9 is kept, 0x20AC turns into '?'.
      if (character > 0xFF) character = '?';
    }
    destination[offset + index] = static_cast<TO>(character);
  }
  destination[offset + length] = 0;
}

// The bounded copy and concatenation behind every *CpyS/*CatS and the width conversions.
template <typename TO, typename FROM>
[[nodiscard]] EFI_STATUS CopyBounded(TO* destination, UINTN destinationCharacters, const FROM* source, UINTN limit, bool append) {
  if (destination == nullptr || source == nullptr || destinationCharacters == 0) return EFI_INVALID_PARAMETER;
  // Refuses sizes beyond the longest string plus its terminator, such as a negative number turned
  // unsigned. This also keeps the byte counts in Overlaps small.
  if (destinationCharacters > MaximumLength<TO>() + 1) return EFI_INVALID_PARAMETER;
  UINTN offset = 0;
  if (append) {
    // Appending starts at the current terminator, which Store overwrites with the first new
    // character.
    offset = BoundedLength(destination, destinationCharacters);
    if (offset == destinationCharacters) return EFI_INVALID_PARAMETER;  // destination is not terminated
  }
  // The smaller of the caller's limit and the maximum length counts. Routines without a length
  // pass the largest UINTN, leaving only the maximum in force.
  UINTN sourceLength = BoundedLength(source, limit < MaximumLength<FROM>() ? limit : MaximumLength<FROM>());
  // The whole destination is checked, not just the part to be written, and the source counts one
  // character more for its terminator. It has to precede every write, including the one that
  // empties the destination.
  if (Overlaps(destination, destinationCharacters, source, sourceLength + 1)) return EFI_INVALID_PARAMETER;
  // Equality is already too much because the terminator needs a place. With 8 characters holding
  // "boot", offset is 4 and 4 are left: a source of 3 fits, one of 4 does not. The subtraction
  // cannot wrap, as offset is below destinationCharacters.
  if (sourceLength >= destinationCharacters - offset) {
    if (!append) destination[0] = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  Store(destination, offset, source, sourceLength);
  return EFI_SUCCESS;
}

template <typename CHAR>
CHAR* Duplicate(const CHAR* string) {
  // Tested before Length is called, whose assertion would fire on null. Null therefore gives the
  // same result as a failed allocation.
  if (string == nullptr) return nullptr;
  return static_cast<CHAR*>(PoolAllocCopy((Length(string) + 1) * sizeof(CHAR), string));
}

// One source character becomes exactly one target character, so the size is known before
// converting: "abc" widened takes 4 CHAR16, or 8 bytes. Bytes are not decoded as UTF-8.
template <typename TO, typename FROM>
TO* ConvertDuplicate(const FROM* source) {
  if (source == nullptr) return nullptr;
  UINTN length = Length(source);
  TO* copy = static_cast<TO*>(PoolAlloc((length + 1) * sizeof(TO)));
  if (copy != nullptr) Store(copy, 0, source, length);
  return copy;
}

// Accepts hexadecimal letters whatever the radix; Parse rejects those that are too large for its
// own. The terminator gives -1 like any other non-digit, which ends the scan.
template <typename CHAR>
INTN DigitValue(CHAR character) {
  UINT32 c = Unsigned(character);
  if (c >= '0' && c <= '9') return static_cast<INTN>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<INTN>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<INTN>(c - 'A' + 10);
  return -1;
}

template <typename CHAR>
[[nodiscard]] EFI_STATUS Parse(const CHAR* string, CHAR** end, UINT64* value, UINT32 radix) {
  if (string == nullptr || value == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR* at = string;
  while (*at == ' ' || *at == '\t') ++at;
  // The prefix is skipped only when a digit follows it, so "0xg" parses as 0 with *end at the 'x'.
  // The tests run from left to right and stop at a terminator, so at[2] is not read beyond a short
  // string.
  if (radix == 16 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && DigitValue(at[2]) >= 0) at += 2;
  // Marks where digits must begin; if at has not moved from here after the loop, there was no
  // number.
  const CHAR* digits = at;
  UINT64 result = 0;
  bool overflow = false;
  // "12ab" in radix 10 gives 12 and stops at 'a', whose value 10 is not below the radix.
  for (INTN digit = DigitValue(*at); digit >= 0 && static_cast<UINT32>(digit) < radix; digit = DigitValue(*at)) {
    UINT64 grown;
    if (__builtin_mul_overflow(result, static_cast<UINT64>(radix), &grown) ||
        __builtin_add_overflow(grown, static_cast<UINT64>(digit), &result)) {
      // The scan goes on after an overflow so that *end lies behind the whole number. The flag
      // stays set, and the wrapped result is replaced by the maximum below.
      overflow = true;
    }
    ++at;
  }
  // Without a digit even the skipped blanks are given back.
  if (end != nullptr) *end = const_cast<CHAR*>(at == digits ? string : at);
  if (at == digits) {
    *value = 0;
    return EFI_INVALID_PARAMETER;
  }
  if (overflow) {
    *value = ~static_cast<UINT64>(0);
    return EFI_UNSUPPORTED;
  }
  *value = result;
  return EFI_SUCCESS;
}

template <typename CHAR>
UINT64 ParseValue(const CHAR* string, UINT32 radix) {
  // The zero is needed for a null string, where Parse returns before it writes a value.
  UINT64 value = 0;
  (void)Parse<CHAR>(string, nullptr, &value, radix);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// CHAR16.

UINTN StrLen(const CHAR16* string) { return Length(string); }
UINTN StrSize(const CHAR16* string) { return (Length(string) + 1) * sizeof(CHAR16); }
UINTN StrnLenS(const CHAR16* string, UINTN maxCharacters) { return BoundedLength(string, maxCharacters); }
INTN StrCmp(const CHAR16* left, const CHAR16* right) {
  // The largest UINTN stands for no length limit, so the comparison ends at a difference, at the
  // terminator or at Compare's own maximum.
  return Compare<CHAR16, false>(left, right, ~static_cast<UINTN>(0));
}
INTN StrnCmp(const CHAR16* left, const CHAR16* right, UINTN length) {
  return Compare<CHAR16, false>(left, right, length);
}
INTN StriCmp(const CHAR16* left, const CHAR16* right) {
  return Compare<CHAR16, true>(left, right, ~static_cast<UINTN>(0));
}
CHAR16* StrStr(const CHAR16* string, const CHAR16* search) { return Search(string, search); }
CHAR16* StrChr(const CHAR16* string, CHAR16 character) { return FindCharacter(string, character, false); }
CHAR16* StrrChr(const CHAR16* string, CHAR16 character) { return FindCharacter(string, character, true); }
CHAR16 CharToUpper(CHAR16 character) { return Upper(character); }
CHAR16 CharToLower(CHAR16 character) { return Lower(character); }

EFI_STATUS StrCpyS(CHAR16* destination, UINTN destinationCharacters, const CHAR16* source) {
  return CopyBounded(destination, destinationCharacters, source, ~static_cast<UINTN>(0), false);
}
EFI_STATUS StrnCpyS(CHAR16* destination, UINTN destinationCharacters, const CHAR16* source, UINTN length) {
  return CopyBounded(destination, destinationCharacters, source, length, false);
}
EFI_STATUS StrCatS(CHAR16* destination, UINTN destinationCharacters, const CHAR16* source) {
  return CopyBounded(destination, destinationCharacters, source, ~static_cast<UINTN>(0), true);
}
EFI_STATUS StrnCatS(CHAR16* destination, UINTN destinationCharacters, const CHAR16* source, UINTN length) {
  return CopyBounded(destination, destinationCharacters, source, length, true);
}
CHAR16* StrDuplicate(const CHAR16* string) { return Duplicate(string); }

EFI_STATUS StrDecimalToUint64S(const CHAR16* string, CHAR16** end, UINT64* value) {
  return Parse(string, end, value, 10);
}
EFI_STATUS StrHexToUint64S(const CHAR16* string, CHAR16** end, UINT64* value) { return Parse(string, end, value, 16); }
UINT64 StrDecimalToUint64(const CHAR16* string) { return ParseValue(string, 10); }
UINT64 StrHexToUint64(const CHAR16* string) { return ParseValue(string, 16); }
UINTN StrDecimalToUintn(const CHAR16* string) { return ParseValue(string, 10); }
UINTN StrHexToUintn(const CHAR16* string) { return ParseValue(string, 16); }

// ---------------------------------------------------------------------------------------------------------------
// CHAR8.

UINTN AsciiStrLen(const CHAR8* string) { return Length(string); }
// One byte per character, so the count needs no scaling as in StrSize.
UINTN AsciiStrSize(const CHAR8* string) { return Length(string) + 1; }
UINTN AsciiStrnLenS(const CHAR8* string, UINTN maxCharacters) { return BoundedLength(string, maxCharacters); }
INTN AsciiStrCmp(const CHAR8* left, const CHAR8* right) {
  return Compare<CHAR8, false>(left, right, ~static_cast<UINTN>(0));
}
INTN AsciiStrnCmp(const CHAR8* left, const CHAR8* right, UINTN length) {
  return Compare<CHAR8, false>(left, right, length);
}
INTN AsciiStriCmp(const CHAR8* left, const CHAR8* right) {
  return Compare<CHAR8, true>(left, right, ~static_cast<UINTN>(0));
}
INTN AsciiStrniCmp(const CHAR8* left, const CHAR8* right, UINTN length) {
  return Compare<CHAR8, true>(left, right, length);
}
CHAR8* AsciiStrStr(const CHAR8* string, const CHAR8* search) { return Search(string, search); }
CHAR8* AsciiStrChr(const CHAR8* string, CHAR8 character) { return FindCharacter(string, character, false); }
CHAR8 AsciiCharToUpper(CHAR8 character) { return Upper(character); }
CHAR8 AsciiCharToLower(CHAR8 character) { return Lower(character); }

EFI_STATUS AsciiStrCpyS(CHAR8* destination, UINTN destinationCharacters, const CHAR8* source) {
  return CopyBounded(destination, destinationCharacters, source, ~static_cast<UINTN>(0), false);
}
EFI_STATUS AsciiStrnCpyS(CHAR8* destination, UINTN destinationCharacters, const CHAR8* source, UINTN length) {
  return CopyBounded(destination, destinationCharacters, source, length, false);
}
EFI_STATUS AsciiStrCatS(CHAR8* destination, UINTN destinationCharacters, const CHAR8* source) {
  return CopyBounded(destination, destinationCharacters, source, ~static_cast<UINTN>(0), true);
}
EFI_STATUS AsciiStrnCatS(CHAR8* destination, UINTN destinationCharacters, const CHAR8* source, UINTN length) {
  return CopyBounded(destination, destinationCharacters, source, length, true);
}
CHAR8* AsciiStrDuplicate(const CHAR8* string) { return Duplicate(string); }

EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8* string, CHAR8** end, UINT64* value) {
  return Parse(string, end, value, 10);
}
EFI_STATUS AsciiStrHexToUint64S(const CHAR8* string, CHAR8** end, UINT64* value) {
  return Parse(string, end, value, 16);
}
UINT64 AsciiStrDecimalToUint64(const CHAR8* string) { return ParseValue(string, 10); }
UINT64 AsciiStrHexToUint64(const CHAR8* string) { return ParseValue(string, 16); }
UINTN AsciiStrDecimalToUintn(const CHAR8* string) { return ParseValue(string, 10); }
UINTN AsciiStrHexToUintn(const CHAR8* string) { return ParseValue(string, 16); }

// ---------------------------------------------------------------------------------------------------------------
// Width conversions.

EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8* source, CHAR16* destination, UINTN destinationCharacters) {
  // Takes the source first, unlike the copies, while CopyBounded wants the destination first. The
  // two character types are deduced from the pointers, which is what selects widening here and
  // narrowing below.
  return CopyBounded(destination, destinationCharacters, source, ~static_cast<UINTN>(0), false);
}
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16* source, CHAR8* destination, UINTN destinationCharacters) {
  return CopyBounded(destination, destinationCharacters, source, ~static_cast<UINTN>(0), false);
}
// Only the target type is spelled out, since it cannot be deduced from the arguments.
CHAR16* AsciiStrToUnicodeDuplicate(const CHAR8* source) { return ConvertDuplicate<CHAR16>(source); }
CHAR8* UnicodeStrToAsciiDuplicate(const CHAR16* source) { return ConvertDuplicate<CHAR8>(source); }
