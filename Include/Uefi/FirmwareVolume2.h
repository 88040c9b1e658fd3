// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI): files of a firmware volume and their sections, read by GUID.
#pragma once

#include "Uefi/Types.h"

// Gives access to a firmware volume as a set of files named by GUID, each made of typed sections.
// A caller either names a file directly and reads it whole or by section, or walks the volume with
// GetNextFile and passes each name found to the read calls. Walk state lives in a caller's buffer,
// sized by KeySize, so separate walks do not disturb each other.
inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220e73b6, 0x6bdb, 0x4413, {0x84, 0x05, 0xb9, 0x74, 0xb1, 0x08, 0x61, 0x9a}};

typedef UINT64 EFI_FV_ATTRIBUTES;
// One byte wide because callers pass pointers to it: the volume writes a single byte through
// FoundType and FileType.
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FV_WRITE_POLICY;

// File types and section types used here.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

// One file to be written. Three padding bytes after Type put FileAttributes at 12, and four after
// BufferSize bring the size to 32, so elements of an array stay 8-byte aligned.
typedef struct {
  EFI_GUID* NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  // Counts bytes in 32 bits, unlike the UINTN sizes of the read calls, so a size held in UINTN
  // must be narrowed with care.
  UINT32 BufferSize;
} EFI_FV_WRITE_FILE_DATA;

static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32 && __builtin_offsetof(EFI_FV_WRITE_FILE_DATA, Buffer) == 16);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FV_GET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  OUT EFI_FV_ATTRIBUTES* FvAttributes);
// On entry the attributes wanted, on return the volume's resulting settings, so the caller's
// variable is changed.
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  IN OUT EFI_FV_ATTRIBUTES* FvAttributes);
// Buffer NULL: only the size, type and attributes are returned. *Buffer NULL: the volume allocates a pool
// buffer the caller frees. Otherwise the file is read into *Buffer, cut to *BufferSize with
// EFI_WARN_BUFFER_TOO_SMALL when it is larger.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, IN CONST EFI_GUID* NameGuid,
                                             IN OUT VOID** Buffer, IN OUT UINTN* BufferSize,
                                             OUT EFI_FV_FILETYPE* FoundType, OUT EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                                             OUT UINT32* AuthenticationStatus);
// The same buffer rules as ReadFile, for the SectionInstance-th section of SectionType.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_SECTION)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                IN CONST EFI_GUID* NameGuid, IN EFI_SECTION_TYPE SectionType,
                                                IN UINTN SectionInstance, IN OUT VOID** Buffer,
                                                IN OUT UINTN* BufferSize, OUT UINT32* AuthenticationStatus);
// FileData points to an array of NumberOfFiles records, so one call can write several files.
typedef EFI_STATUS(EFIAPI* EFI_FV_WRITE_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, IN UINT32 NumberOfFiles,
                                              IN EFI_FV_WRITE_POLICY WritePolicy, IN EFI_FV_WRITE_FILE_DATA* FileData);
// Zero the KeySize bytes at Key before the first call, then pass them back untouched. FileType is
// a filter on entry, with EFI_FV_FILETYPE_ALL matching any type, and holds the found type on
// return. A loop over all files must therefore reset it before every call, or the second call
// would look only for the first file's type. EFI_NOT_FOUND ends the walk.
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_NEXT_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This, IN OUT VOID* Key,
                                                 IN OUT EFI_FV_FILETYPE* FileType, OUT EFI_GUID* NameGuid,
                                                 OUT EFI_FV_FILE_ATTRIBUTES* Attributes, OUT UINTN* Size);
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            IN CONST EFI_GUID* InformationType, IN OUT UINTN* BufferSize,
                                            OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            IN CONST EFI_GUID* InformationType, IN UINTN BufferSize,
                                            IN CONST VOID* Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Bytes to allocate for the Key of GetNextFile; it differs between implementations, so read it
  // at run time. Four padding bytes follow, which puts ParentHandle at 56.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};

// Eight function pointers, one handle and the padded KeySize take ten 8-byte units, hence 80.
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);
