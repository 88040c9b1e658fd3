// The base HII types shared by the HII protocols: handles, strings, package headers and font descriptions.
#pragma once

#include "Uefi/Types.h"

typedef VOID* EFI_HII_HANDLE;
typedef CHAR16* EFI_STRING;
typedef UINT16 EFI_STRING_ID;

// Every package of a package list starts with this header: a 24-bit length (header included) and a type.
typedef struct {
  UINT32 Length : 24;
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;

static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

// A package list: this header, then packages up to an end package, PackageLength bytes in all.
typedef struct {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
} EFI_HII_PACKAGE_LIST_HEADER;

static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);
static_assert(__builtin_offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageListGuid) == 0);
static_assert(__builtin_offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16);

inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xE0;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xFF;

typedef UINT32 EFI_HII_FONT_STYLE;

inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_NORMAL = 0x00000000;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_BOLD = 0x00000001;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_ITALIC = 0x00000002;

// A font by style, size and name; the name is a null-terminated string that continues past the record.
typedef struct {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
} EFI_FONT_INFO;

static_assert(sizeof(EFI_FONT_INFO) == 8);
static_assert(__builtin_offsetof(EFI_FONT_INFO, FontStyle) == 0);
static_assert(__builtin_offsetof(EFI_FONT_INFO, FontSize) == 4);
static_assert(__builtin_offsetof(EFI_FONT_INFO, FontName) == 6);
