// The formatter: one engine for 8-bit and CHAR16 formats and output, with the status-text table and the
// fixed-width integer text routine.
#include "Support/Print.h"

#include "Support/Debug.h"
#include "Support/Settings.h"
#include "Support/StatusText.h"

namespace {

constexpr CHAR8 Digits[] = "0123456789ABCDEF";

// Conversion flags.
constexpr UINT32 FlagLeftJustify = 0x0001;
constexpr UINT32 FlagPrefixSign = 0x0002;
constexpr UINT32 FlagPrefixBlank = 0x0004;
constexpr UINT32 FlagComma = 0x0008;
constexpr UINT32 FlagLong = 0x0010;
constexpr UINT32 FlagPrefixZero = 0x0020;
constexpr UINT32 FlagPadToWidth = 0x0040;
constexpr UINT32 FlagPrecision = 0x0080;

// The scratch area of %g, %t and %r: 38 characters, in the engine's own frame.
constexpr UINTN ScratchCharacters = 38;

template <typename INPUT>
inline UINT32 CharacterOf(INPUT character) {
  if constexpr (sizeof(INPUT) == 1) {
    return static_cast<UINT8>(character);
  } else {
    return static_cast<UINT16>(character);
  }
}

// The characters that end a run of plain format characters.
inline bool SpecialInFormat(UINT32 character) {
  return character == '%' || character == '\n' || character == '\r' || character == 0;
}

// Where produced characters go. The last position of a buffer is kept for the NUL; a full sink drops
// characters. In count-only mode nothing is stored and the count has no limit.
template <typename OUTPUT>
struct SINK {
  OUTPUT* At;
  OUTPUT* End;  // the position of the terminator
  UINTN Counted;
  bool CountOnly;

  bool Full() const { return !CountOnly && At >= End; }

  void Put(UINT32 character) {
    if (CountOnly) {
      ++Counted;
    } else if (At < End) {
      *At++ = static_cast<OUTPUT>(character);
    }
  }

  // count copies of character; counted arithmetically, so a huge width costs nothing in count-only mode.
  void Repeat(UINT32 character, UINTN count) {
    if (CountOnly) {
      if (__builtin_add_overflow(Counted, count, &Counted)) Counted = ~static_cast<UINTN>(0);
      return;
    }
    UINTN room = static_cast<UINTN>(End - At);
    if (count > room) count = room;
    // A local cursor: stores through At could alias At itself (8-bit output), which would reload it per
    // character.
    OUTPUT* out = At;
    for (UINTN index = 0; index < count; ++index) out[index] = static_cast<OUTPUT>(character);
    At = out + count;
  }

  // Plain format characters, at most limit of them, up to the first that SpecialInFormat picks out or until
  // the sink is full, copied as they are scanned; returns how many were taken.
  template <typename INPUT>
  UINTN Plain(const INPUT* text, UINTN limit) {
    UINTN index = 0;
    if (CountOnly) {
      while (index < limit && !SpecialInFormat(CharacterOf(text[index]))) ++index;
      Counted += index;
      return index;
    }
    const UINTN room = static_cast<UINTN>(End - At);
    if (limit > room) limit = room;
    OUTPUT* out = At;
    for (; index < limit; ++index) {
      const UINT32 character = CharacterOf(text[index]);
      if (SpecialInFormat(character)) break;
      out[index] = static_cast<OUTPUT>(character);
    }
    At = out + index;
    return index;
  }

  // A NUL-terminated string, at most limit characters of it, copied as its end is looked for.
  template <typename INPUT>
  void String(const INPUT* text, UINTN limit) {
    UINTN index = 0;
    if (CountOnly) {
      while (index < limit && text[index] != 0) ++index;
      Counted += index;
      return;
    }
    const UINTN room = static_cast<UINTN>(End - At);
    if (limit > room) limit = room;
    OUTPUT* out = At;
    for (; index < limit && text[index] != 0; ++index) out[index] = Narrowed(text[index]);
    At = out + index;
  }

  // length characters of a string, the CHAR16 ones cut to their low byte in 8-bit output.
  template <typename INPUT>
  void Text(const INPUT* text, UINTN length) {
    if (CountOnly) {
      Counted += length;
      return;
    }
    UINTN room = static_cast<UINTN>(End - At);
    if (length > room) length = room;
    OUTPUT* out = At;
    for (UINTN index = 0; index < length; ++index) out[index] = Narrowed(text[index]);
    At = out + length;
  }

  template <typename INPUT>
  static OUTPUT Narrowed(INPUT character) {
    if constexpr (sizeof(INPUT) == 1) {
      return static_cast<OUTPUT>(static_cast<UINT8>(character));
    } else if constexpr (sizeof(OUTPUT) == 1) {
      return static_cast<OUTPUT>(character & 0xFF);
    } else {
      return static_cast<OUTPUT>(character);
    }
  }
};

template <typename INPUT>
UINTN BoundedLength(const INPUT* text, UINTN limit) {
  UINTN length = 0;
  while (length < limit && text[length] != 0) ++length;
  return length;
}

// The digits of value (with commas every three decimal digits when asked), written backwards so that they
// end at the end of text; returns where they start. DIGIT_TEXT holds the longest: 20 digits and 6 commas.
constexpr UINTN DigitTextCharacters = 27;
using DIGIT_TEXT = CHAR8[DigitTextCharacters];

const CHAR8* IntegerDigits(DIGIT_TEXT& text, UINT64 value, UINT32 radix, bool commas) {
  CHAR8* at = text + DigitTextCharacters;
  if (radix == 16) {
    do {
      *--at = Digits[value & 0xF];
      value >>= 4;
    } while (value != 0);
    return at;
  }
  if (!commas) {
    do {
      *--at = Digits[value % 10];
      value /= 10;
    } while (value != 0);
    return at;
  }
  UINTN inGroup = 0;
  do {
    if (inGroup == 3) {
      *--at = ',';
      inGroup = 0;
    }
    *--at = Digits[value % 10];
    value /= 10;
    ++inGroup;
  } while (value != 0);
  return at;
}

inline UINTN DigitCount(const DIGIT_TEXT& text, const CHAR8* start) {
  return static_cast<UINTN>(text + DigitTextCharacters - start);
}

// "%02x"-style fixed hexadecimal into scratch text.
CHAR8* HexFixed(CHAR8* at, UINT64 value, UINTN digits) {
  for (UINTN index = digits; index != 0; --index) {
    at[index - 1] = Digits[value & 0xF];
    value >>= 4;
  }
  return at + digits;
}

CHAR8* DecimalFixed(CHAR8* at, UINT64 value, UINTN minimumDigits) {
  DIGIT_TEXT text;
  const CHAR8* digits = IntegerDigits(text, value, 10, false);
  const UINTN count = DigitCount(text, digits);
  for (UINTN index = count; index < minimumDigits; ++index) *at++ = '0';
  for (UINTN index = 0; index < count; ++index) *at++ = digits[index];
  return at;
}

UINTN GuidText(CHAR8* scratch, const EFI_GUID* guid) {
  CHAR8* at = HexFixed(scratch, guid->Data1, 8);
  *at++ = '-';
  at = HexFixed(at, guid->Data2, 4);
  *at++ = '-';
  at = HexFixed(at, guid->Data3, 4);
  *at++ = '-';
  at = HexFixed(at, guid->Data4[0], 2);
  at = HexFixed(at, guid->Data4[1], 2);
  *at++ = '-';
  for (UINTN index = 2; index < 8; ++index) at = HexFixed(at, guid->Data4[index], 2);
  return static_cast<UINTN>(at - scratch);
}

UINTN TimeText(CHAR8* scratch, const EFI_TIME* time) {
  CHAR8* at = DecimalFixed(scratch, time->Month, 2);
  *at++ = '/';
  at = DecimalFixed(at, time->Day, 2);
  *at++ = '/';
  at = DecimalFixed(at, time->Year, 4);
  *at++ = ' ';
  *at++ = ' ';
  at = DecimalFixed(at, time->Hour, 2);
  *at++ = ':';
  at = DecimalFixed(at, time->Minute, 2);
  return static_cast<UINTN>(at - scratch);
}

constexpr CHAR8 NullString[] = "<null string>";
constexpr CHAR8 NullGuid[] = "<null guid>";
constexpr CHAR8 NullTime[] = "<null time>";

// The field rules shared by integers and strings: spaces before (width, no "-"), the prefix, the filler up
// to the precision (zeros for integers, spaces for strings), the body, then spaces after (width with "-").
template <typename OUTPUT, typename BODY>
void EmitField(SINK<OUTPUT>& sink, UINT32 flags, UINTN width, UINTN precision, UINTN count, CHAR8 prefix,
               UINT32 filler, const BODY* body, UINTN bodyLength) {
  UINTN field = precision > count ? precision : count;
  if ((flags & FlagPadToWidth) != 0 && (flags & FlagLeftJustify) == 0 && width > field) {
    sink.Repeat(' ', width - field);
  }
  if (prefix != 0) sink.Put(static_cast<UINT8>(prefix));
  if (precision > count) sink.Repeat(filler, precision - count);
  sink.Text(body, bodyLength);
  if ((flags & FlagPadToWidth) != 0 && (flags & FlagLeftJustify) != 0 && width > field) {
    sink.Repeat(' ', width - field);
  }
}

// A line ending whose first character (ending) was just read; after is the format position past it.
// "\r\n" and "\n\r" both become CR LF, a lone "\n" too, a lone "\r" stays. Returns the position after
// what was consumed.
template <typename OUTPUT, typename FORMAT>
inline const FORMAT* LineEnding(SINK<OUTPUT>& sink, UINT32 ending, const FORMAT* after) {
  const UINT32 next = CharacterOf(*after);
  if (ending == '\r' && next != '\n') {
    sink.Put('\r');
    return after;
  }
  sink.Put('\r');
  sink.Put('\n');
  return (ending == '\r' || next == '\r') ? after + 1 : after;
}

// A string conversion of at most limit characters. Without a width or a precision there is nothing to pad,
// and the string goes out as its end is looked for.
template <typename OUTPUT, typename INPUT>
void EmitString(SINK<OUTPUT>& sink, UINT32 flags, UINTN width, UINTN fill, const INPUT* text, UINTN limit) {
  if ((flags & (FlagPadToWidth | FlagPrecision)) == 0) {
    sink.String(text, limit);
    return;
  }
  const UINTN length = BoundedLength(text, limit);
  EmitField(sink, flags, width, fill, length, 0, ' ', text, length);
}

// The engine. FORMAT and OUTPUT are CHAR8 or CHAR16; characters is the buffer size in characters (ignored
// in count-only mode). Returns the number of characters produced.
template <typename FORMAT, typename OUTPUT>
UINTN FormatEngine(OUTPUT* buffer, UINTN characters, bool countOnly, const FORMAT* format, VA_LIST argumentList) {
  if (!countOnly && characters == 0) return 0;
  ASSERT(countOnly || buffer != nullptr);
  ASSERT(format != nullptr);
  if ((!countOnly && buffer == nullptr) || format == nullptr) return 0;
  if constexpr (sizeof(OUTPUT) == 2) {
    ASSERT((reinterpret_cast<UINTN>(buffer) & 1) == 0);
    if ((reinterpret_cast<UINTN>(buffer) & 1) != 0) return 0;
  }
  if constexpr (sizeof(FORMAT) == 2) {
    ASSERT((reinterpret_cast<UINTN>(format) & 1) == 0);
    if ((reinterpret_cast<UINTN>(format) & 1) != 0) return 0;
  }
  constexpr UINTN maximumFormat = sizeof(FORMAT) == 2 ? MaximumUnicodeStringLength : MaximumAsciiStringLength;

  SINK<OUTPUT> sink = {buffer, countOnly ? buffer : buffer + characters - 1, 0, countOnly};
  VA_LIST arguments;
  VA_COPY(arguments, argumentList);

  const FORMAT* at = format;
  while (!sink.Full()) {
    const UINTN consumed = static_cast<UINTN>(at - format);
    if (consumed >= maximumFormat) {
      ASSERT(!"format is NUL-terminated within the maximum string length");
      break;
    }
    const UINTN formatLeft = maximumFormat - consumed;
    // Plain characters up to the next conversion or line ending go out as one run.
    const UINTN plain = sink.Plain(at, formatLeft);
    if (plain != 0) {
      at += plain;
      continue;
    }
    UINT32 character = CharacterOf(*at);
    if (character == 0) break;
    ++at;
    if (character == '\r' || character == '\n') {
      at = LineEnding(sink, character, at);
      continue;
    }

    // A conversion: flags, width and precision up to the conversion character.
    UINT32 flags = 0;
    UINTN width = 0;
    UINTN precision = 1;
    bool ended = false;
    for (;;) {
      character = CharacterOf(*at);
      if (character == 0) {
        ended = true;
        break;
      }
      ++at;
      if (character == '.') {
        flags |= FlagPrecision;
        precision = 0;
      } else if (character == '-') {
        flags |= FlagLeftJustify;
      } else if (character == '+') {
        flags |= FlagPrefixSign;
      } else if (character == ' ') {
        flags |= FlagPrefixBlank;
      } else if (character == ',') {
        flags |= FlagComma;
      } else if (character == 'L' || character == 'l') {
        flags |= FlagLong;
      } else if (character == '*') {
        UINTN value = VA_ARG(arguments, UINTN);
        if ((flags & FlagPrecision) != 0) {
          precision = value;
        } else {
          width = value;
          flags |= FlagPadToWidth;
        }
      } else if (character >= '0' && character <= '9') {
        if (character == '0' && (flags & FlagPrecision) == 0) flags |= FlagPrefixZero;
        UINTN value = character - '0';
        for (UINT32 digit = CharacterOf(*at); digit >= '0' && digit <= '9'; digit = CharacterOf(*at)) {
          UINTN grown;
          if (__builtin_mul_overflow(value, static_cast<UINTN>(10), &grown) ||
              __builtin_add_overflow(grown, static_cast<UINTN>(digit - '0'), &value)) {
            value = ~static_cast<UINTN>(0);
          }
          ++at;
        }
        if ((flags & FlagPrecision) != 0) {
          precision = value;
        } else {
          width = value;
          flags |= FlagPadToWidth;
        }
      } else {
        break;
      }
    }
    if (ended) break;  // the format ends inside the conversion: it produces nothing

    const bool explicitPrecision = (flags & FlagPrecision) != 0;
    switch (character) {
      case 'p':
        flags = (flags & ~(FlagPrefixSign | FlagPrefixBlank)) | FlagLong | FlagPrefixZero;
        [[fallthrough]];
      case 'X':
        flags |= FlagPrefixZero;
        [[fallthrough]];
      case 'x':
      case 'd':
      case 'u': {
        UINT64 value;
        bool negative = false;
        if (character == 'p') {
          value = reinterpret_cast<UINTN>(VA_ARG(arguments, VOID*));
        } else if ((flags & FlagLong) != 0) {
          value = VA_ARG(arguments, UINT64);
          negative = character == 'd' && static_cast<INT64>(value) < 0;
        } else if (character == 'd') {
          INT32 signedValue = VA_ARG(arguments, INT32);
          negative = signedValue < 0;
          value = static_cast<UINT64>(static_cast<INT64>(signedValue));
        } else {
          value = VA_ARG(arguments, UINT32);
        }
        const bool hex = character != 'd' && character != 'u';
        if (hex) {
          flags &= ~FlagComma;
        } else if ((flags & FlagComma) != 0) {
          flags &= ~FlagPrefixZero;
          precision = 1;
        }
        if (negative) value = 0 - value;
        CHAR8 prefix = 0;
        if (negative) {
          prefix = '-';
        } else if ((flags & FlagPrefixSign) != 0 && character != 'u' && character != 'p') {
          prefix = '+';
        } else if ((flags & FlagPrefixBlank) != 0 && character != 'p') {
          prefix = ' ';
        }
        DIGIT_TEXT text;
        const CHAR8* body = text + DigitTextCharacters;
        if (value != 0 || precision != 0) body = IntegerDigits(text, value, hex ? 16 : 10, (flags & FlagComma) != 0);
        const UINTN digits = DigitCount(text, body);
        UINTN count = digits;
        if (prefix != 0) {
          ++count;
          ++precision;
        }
        if ((flags & FlagPrefixZero) != 0 && (flags & FlagPadToWidth) != 0 && (flags & FlagLeftJustify) == 0 &&
            !explicitPrecision) {
          precision = width;
        }
        EmitField(sink, flags, width, precision, count, prefix, '0', body, digits);
        break;
      }

      case 's':
      case 'S':
      case 'a':
      case 'c':
      case 'g':
      case 't':
      case 'r':
      default: {
        // Strings: the precision, when given, takes at most that many characters and spaces fill up to it.
        const UINTN limit = explicitPrecision ? precision : ~static_cast<UINTN>(0);
        const UINTN fill = explicitPrecision ? precision : 0;
        CHAR8 scratch[ScratchCharacters];
        if (character == 's' || character == 'S') {
          const CHAR16* text = VA_ARG(arguments, const CHAR16*);
          if (text != nullptr) {
            const UINTN bound = limit < MaximumUnicodeStringLength ? limit : MaximumUnicodeStringLength;
            EmitString(sink, flags, width, fill, text, bound);
            break;
          }
          EmitString(sink, flags, width, fill, NullString, limit);
          break;
        }
        const CHAR8* text;
        UINTN available;
        if (character == 'a') {
          text = VA_ARG(arguments, const CHAR8*);
          if (text == nullptr) text = NullString;
          available = MaximumAsciiStringLength;
        } else if (character == 'c') {
          UINT32 value = static_cast<UINT32>(VA_ARG(arguments, UINTN) & 0xFFFF);
          // A CHAR16 character keeps all 16 bits in CHAR16 output.
          CHAR16 wide = static_cast<CHAR16>(value == 0 ? ' ' : value);
          UINTN length = limit < 1 ? limit : 1;
          EmitField(sink, flags, width, fill, length, 0, ' ', &wide, length);
          break;
        } else if (character == 'g') {
          const EFI_GUID* guid = VA_ARG(arguments, const EFI_GUID*);
          text = scratch;
          available = guid == nullptr ? 0 : GuidText(scratch, guid);
          if (guid == nullptr) {
            text = NullGuid;
            available = sizeof(NullGuid) - 1;
          }
        } else if (character == 't') {
          const EFI_TIME* time = VA_ARG(arguments, const EFI_TIME*);
          text = scratch;
          available = time == nullptr ? 0 : TimeText(scratch, time);
          if (time == nullptr) {
            text = NullTime;
            available = sizeof(NullTime) - 1;
          }
        } else if (character == 'r') {
          EFI_STATUS status = VA_ARG(arguments, EFI_STATUS);
          text = StatusText(status);
          available = MaximumAsciiStringLength;
          if (text == nullptr) {
            HexFixed(scratch, status & 0xFFFFFFFF, 8);
            text = scratch;
            available = 8;
          }
        } else if (character == '\r' || character == '\n') {
          at = LineEnding(sink, character, at);
          break;
        } else {
          // Any other character, "%" included, stands for itself.
          scratch[0] = static_cast<CHAR8>(character);
          if constexpr (sizeof(FORMAT) == 2) {
            if (character > 0xFF) {
              CHAR16 wide = static_cast<CHAR16>(character);
              UINTN length = limit < 1 ? limit : 1;
              EmitField(sink, flags, width, fill, length, 0, ' ', &wide, length);
              break;
            }
          }
          text = scratch;
          available = 1;
        }
        EmitString(sink, flags, width, fill, text, limit < available ? limit : available);
        break;
      }
    }
  }
  VA_END(arguments);

  if (countOnly) return sink.Counted;
  *sink.At = 0;
  return static_cast<UINTN>(sink.At - buffer);
}

}  // namespace

const CHAR8* StatusText(EFI_STATUS status) {
  UINTN index;
  if (EFI_ERROR(status)) {
    UINTN code = status & ~EFI_ERROR_BIT;
    if (code < 1 || code > StatusTextErrorCount) return nullptr;
    index = code + StatusTextWarningCount;
  } else {
    if (status > StatusTextWarningCount) return nullptr;
    index = status;
  }
  return StatusTextTable[index];
}

UINTN FormatUnicodeList(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, VA_LIST arguments) {
  return FormatEngine<CHAR16, CHAR16>(buffer, bufferSize / sizeof(CHAR16), false, format, arguments);
}

UINTN FormatUnicode(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, ...) {
  VA_LIST arguments;
  VA_START(arguments, format);
  UINTN count = FormatUnicodeList(buffer, bufferSize, format, arguments);
  VA_END(arguments);
  return count;
}

UINTN FormatAsciiList(CHAR8* buffer, UINTN bufferSize, const CHAR8* format, VA_LIST arguments) {
  return FormatEngine<CHAR8, CHAR8>(buffer, bufferSize, false, format, arguments);
}

UINTN FormatAscii(CHAR8* buffer, UINTN bufferSize, const CHAR8* format, ...) {
  VA_LIST arguments;
  VA_START(arguments, format);
  UINTN count = FormatAsciiList(buffer, bufferSize, format, arguments);
  VA_END(arguments);
  return count;
}

UINTN FormatUnicodeFromAsciiList(CHAR16* buffer, UINTN bufferSize, const CHAR8* format, VA_LIST arguments) {
  return FormatEngine<CHAR8, CHAR16>(buffer, bufferSize / sizeof(CHAR16), false, format, arguments);
}

UINTN FormatUnicodeFromAscii(CHAR16* buffer, UINTN bufferSize, const CHAR8* format, ...) {
  VA_LIST arguments;
  VA_START(arguments, format);
  UINTN count = FormatUnicodeFromAsciiList(buffer, bufferSize, format, arguments);
  VA_END(arguments);
  return count;
}

UINTN FormatUnicodeLength(const CHAR16* format, VA_LIST arguments) {
  return FormatEngine<CHAR16, CHAR16>(nullptr, 0, true, format, arguments);
}

UINTN FormatAsciiLength(const CHAR8* format, VA_LIST arguments) {
  return FormatEngine<CHAR8, CHAR8>(nullptr, 0, true, format, arguments);
}

UINTN ValueToUnicode(CHAR16* buffer, UINTN flags, INT64 value, UINTN width) {
  ASSERT(buffer != nullptr);
  ASSERT((flags & ~(VALUE_LEFT_JUSTIFY | VALUE_COMMA_TYPE | VALUE_PREFIX_ZERO | VALUE_RADIX_HEX)) == 0);
  ASSERT((flags & (VALUE_COMMA_TYPE | VALUE_RADIX_HEX)) != (VALUE_COMMA_TYPE | VALUE_RADIX_HEX));
  ASSERT(width < ScratchCharacters);
  if (buffer == nullptr) return 0;
  if (width >= ScratchCharacters) width = ScratchCharacters - 1;
  const bool hex = (flags & VALUE_RADIX_HEX) != 0;
  const bool commas = !hex && (flags & VALUE_COMMA_TYPE) != 0;
  bool zeroPad = (flags & VALUE_PREFIX_ZERO) != 0 && !commas;
  if (width == 0) {
    width = ScratchCharacters - 1;
    zeroPad = false;
  }
  UINT64 magnitude = static_cast<UINT64>(value);
  bool negative = !hex && value < 0;
  if (negative) magnitude = 0 - magnitude;

  DIGIT_TEXT digitText;
  const CHAR8* text = IntegerDigits(digitText, magnitude, hex ? 16 : 10, commas);
  const UINTN digits = DigitCount(digitText, text);
  UINTN count = 0;
  if (negative && count < width) buffer[count++] = '-';
  if (zeroPad) {
    UINTN used = count + digits;
    for (UINTN index = used; index < width; ++index) buffer[count++] = '0';
  }
  for (UINTN index = 0; index < digits && count < width; ++index) buffer[count++] = static_cast<CHAR16>(text[index]);
  buffer[count] = 0;
  return count;
}
