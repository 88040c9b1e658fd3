// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_FILE_PROTOCOL (revision 2) and the file information record.
#pragma once

#include "Uefi/Types.h"

// Used to find the protocol on a volume's handle. gEfiFileInfoGuid below instead goes to GetInfo
// and SetInfo as InformationType, which is a non-const pointer, so the constant needs a cast or a
// copy.
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiFileInfoGuid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// The major number is in the upper 16 bits and the minor in the lower, so revisions compare as
// plain integers.
inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;

// Open modes and file attributes.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;
// Write is valid only together with read, and create only with both: 0x1, 0x3 and
// 0x8000000000000003 are the usable modes.
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ULL;
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;
// Attributes reuse the values of the open modes (read-only is 0x1, as is EFI_FILE_MODE_READ), so
// they must go in the separate Attributes argument.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x08;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

// Followed by the file's name, a NUL-terminated 16-bit string; Size covers the record and the name.
struct EFI_FILE_INFO {
  // The record's length, not the file's. For the name "a.txt", five characters and the NUL take 12
  // bytes, so Size is 80 + 12 = 92, while FileSize is the file's length.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // CHAR16 FileName[];
};

// Also the offset of the name, since the record ends without padding: 24 + 3 * 16 + 8 = 80.
inline constexpr UINTN SIZE_OF_EFI_FILE_INFO = 80;
static_assert(sizeof(EFI_FILE_INFO) == SIZE_OF_EFI_FILE_INFO);
static_assert(__builtin_offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(__builtin_offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(__builtin_offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(__builtin_offsetof(EFI_FILE_INFO, Attribute) == 72);

struct EFI_FILE_PROTOCOL;

// Must stay valid until Event is signalled; Status and BufferSize hold the outcome only then. With
// a null Event the call completes before returning.
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID* Buffer;
} EFI_FILE_IO_TOKEN;

// FileName is resolved relative to This, and Attributes matters only when the mode includes
// create.
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN)(IN EFI_FILE_PROTOCOL* This, OUT EFI_FILE_PROTOCOL** NewHandle,
                                          IN CHAR16* FileName, IN UINT64 OpenMode, IN UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FILE_CLOSE)(IN EFI_FILE_PROTOCOL* This);
// Closes the handle even when the deletion fails, so Close must not follow.
typedef EFI_STATUS(EFIAPI* EFI_FILE_DELETE)(IN EFI_FILE_PROTOCOL* This);
// On a directory, each read returns one EFI_FILE_INFO record instead of file bytes; BufferSize
// comes back as 0 after the last one.
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ)(IN EFI_FILE_PROTOCOL* This, IN OUT UINTN* BufferSize, OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE)(IN EFI_FILE_PROTOCOL* This, IN OUT UINTN* BufferSize, IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_POSITION)(IN EFI_FILE_PROTOCOL* This, OUT UINT64* Position);
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_POSITION)(IN EFI_FILE_PROTOCOL* This, IN UINT64 Position);
// With too small a buffer it fails and puts the needed size in BufferSize, so callers ask once,
// allocate and ask again.
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_INFO)(IN EFI_FILE_PROTOCOL* This, IN EFI_GUID* InformationType,
                                              IN OUT UINTN* BufferSize, OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_INFO)(IN EFI_FILE_PROTOCOL* This, IN EFI_GUID* InformationType,
                                              IN UINTN BufferSize, IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH)(IN EFI_FILE_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN_EX)(IN EFI_FILE_PROTOCOL* This, OUT EFI_FILE_PROTOCOL** NewHandle,
                                             IN CHAR16* FileName, IN UINT64 OpenMode, IN UINT64 Attributes,
                                             IN OUT EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ_EX)(IN EFI_FILE_PROTOCOL* This, IN OUT EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE_EX)(IN EFI_FILE_PROTOCOL* This, IN OUT EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH_EX)(IN EFI_FILE_PROTOCOL* This, IN OUT EFI_FILE_IO_TOKEN* Token);

// The revision and the ten pointers up to Flush take 88 bytes, which is all that a first-revision
// table holds.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // Check that Revision is at least EFI_FILE_PROTOCOL_REVISION2 before using this or the three
  // members after it.
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};

static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Close) == 16);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, SetPosition) == 56);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, FlushEx) == 112);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

// Root receives an open directory handle, the starting point for Open, which the caller must
// close.
typedef EFI_STATUS(EFIAPI* EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This,
                                                                        OUT EFI_FILE_PROTOCOL** Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};

static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
