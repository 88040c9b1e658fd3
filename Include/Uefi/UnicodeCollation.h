// The unicode collation protocol: case-insensitive comparison and matching of 16-bit strings, case
// conversion and the conversions between FAT 8.3 names and 16-bit strings.
#pragma once

#include "Uefi/Types.h"

// Version 2 names its languages with RFC 4646 tags ("en"); version 1 used ISO 639-2 codes ("eng").
inline constexpr EFI_GUID gEfiUnicodeCollation2ProtocolGuid = {
    0xa4c751fc, 0x23ae, 0x4c3e, {0x92, 0xe9, 0x49, 0x64, 0xcf, 0x63, 0xf3, 0x49}};
inline constexpr EFI_GUID gEfiUnicodeCollationProtocolGuid = {
    0x1d85cd7f, 0xf43d, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

struct EFI_UNICODE_COLLATION_PROTOCOL;

// 0 when equal without regard to case, below 0 when s1 sorts first, above 0 when s2 does.
typedef INTN(EFIAPI* EFI_UNICODE_COLLATION_STRICOLL)(IN EFI_UNICODE_COLLATION_PROTOCOL* This, IN CHAR16* s1,
                                                     IN CHAR16* s2);
// TRUE when String matches Pattern ('*', '?', "[chars]" and "[a-z]" ranges), without regard to case.
typedef BOOLEAN(EFIAPI* EFI_UNICODE_COLLATION_METAIMATCH)(IN EFI_UNICODE_COLLATION_PROTOCOL* This,
                                                          IN CHAR16* String, IN CHAR16* Pattern);
// In-place conversion to lower or upper case.
typedef VOID(EFIAPI* EFI_UNICODE_COLLATION_STRLWR)(IN EFI_UNICODE_COLLATION_PROTOCOL* This, IN OUT CHAR16* Str);
typedef VOID(EFIAPI* EFI_UNICODE_COLLATION_STRUPR)(IN EFI_UNICODE_COLLATION_PROTOCOL* This, IN OUT CHAR16* Str);
// The FatSize bytes of an 8-bit FAT name (stopping at a NUL) as a NUL-terminated 16-bit string.
typedef VOID(EFIAPI* EFI_UNICODE_COLLATION_FATTOSTR)(IN EFI_UNICODE_COLLATION_PROTOCOL* This, IN UINTN FatSize,
                                                     IN CHAR8* Fat, OUT CHAR16* String);
// At most FatSize FAT characters of String (upper case; invalid characters become '_', and spaces and
// periods are dropped); TRUE when any character had to be substituted.
typedef BOOLEAN(EFIAPI* EFI_UNICODE_COLLATION_STRTOFAT)(IN EFI_UNICODE_COLLATION_PROTOCOL* This, IN CHAR16* String,
                                                        IN UINTN FatSize, OUT CHAR8* Fat);

struct EFI_UNICODE_COLLATION_PROTOCOL {
  EFI_UNICODE_COLLATION_STRICOLL StriColl;
  EFI_UNICODE_COLLATION_METAIMATCH MetaiMatch;
  EFI_UNICODE_COLLATION_STRLWR StrLwr;
  EFI_UNICODE_COLLATION_STRUPR StrUpr;
  EFI_UNICODE_COLLATION_FATTOSTR FatToStr;
  EFI_UNICODE_COLLATION_STRTOFAT StrToFat;
  // The languages this instance supports, one string.
  CHAR8* SupportedLanguages;
};

static_assert(sizeof(EFI_UNICODE_COLLATION_PROTOCOL) == 56);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, StriColl) == 0);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, MetaiMatch) == 8);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, StrLwr) == 16);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, StrUpr) == 24);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, FatToStr) == 32);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, StrToFat) == 40);
static_assert(__builtin_offsetof(EFI_UNICODE_COLLATION_PROTOCOL, SupportedLanguages) == 48);
