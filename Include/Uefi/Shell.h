// The shell's protocols as an application sees them: the UEFI Shell 2.0 shell protocol and the shell
// parameters protocol on the application's image handle, and the older shell's environment and interface.
//
// The shell protocol's functions take no This: one shell serves every application it starts.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimpleText.h"
#include "Uefi/Types.h"

// Defined with the file-system protocols.
struct EFI_FILE_PROTOCOL;
struct EFI_FILE_INFO;

// Being a plain pointer type, this accepts any object pointer without a cast, so the compiler
// can't catch a wrong handle. Pass it back through the shell protocol's file functions;
// EFI_SHELL_INTERFACE below holds typed EFI_FILE_PROTOCOL pointers instead.
typedef VOID* SHELL_FILE_HANDLE;

// ---------------------------------------------------------------------------------------------------------------
// UEFI Shell 2.0: the shell parameters protocol, installed on the image handle of every application the shell
// starts.

inline constexpr EFI_GUID gEfiShellParametersProtocolGuid = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

typedef struct {
  // The words of the command line; Argv[0] is the command itself.
  CHAR16** Argv;
  // Counts Argv[0] too, so a command given no arguments has Argc 1 and the last word is Argv[Argc
  // - 1].
  UINTN Argc;
  // The three streams go to ReadFile and WriteFile of the shell protocol, which take a
  // SHELL_FILE_HANDLE and no This.
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
} EFI_SHELL_PARAMETERS_PROTOCOL;

// Five eight-byte members make 40 bytes. The shell fills this record in, so a member moved or
// resized here would make the application read the wrong slot.
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);
static_assert(__builtin_offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argv) == 0);
static_assert(__builtin_offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8);
static_assert(__builtin_offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdIn) == 16);
static_assert(__builtin_offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdOut) == 24);
static_assert(__builtin_offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr) == 32);

// ---------------------------------------------------------------------------------------------------------------
// UEFI Shell 2.0: the shell protocol.

inline constexpr EFI_GUID gEfiShellProtocolGuid = {
    0x6302d008, 0x7f9b, 0x4f30, {0x87, 0xac, 0x60, 0xc9, 0xfe, 0xf5, 0xda, 0x4e}};

// The version these declarations describe, not that of the running shell, which is read from
// MajorVersion and MinorVersion in the protocol.
inline constexpr UINT32 EFI_SHELL_MAJOR_VERSION = 2;
inline constexpr UINT32 EFI_SHELL_MINOR_VERSION = 2;

// The links of a file list, laid out as the firmware's list entries.
typedef struct EFI_SHELL_FILE_LINK {
  // Points at the next entry's link, not at its data. The lists are circular, so a walk ends on
  // reaching the head again, not on a null pointer.
  EFI_SHELL_FILE_LINK* ForwardLink;
  EFI_SHELL_FILE_LINK* BackLink;
} EFI_SHELL_FILE_LINK;

// Link must stay the first member: at offset 0, a link's address is also its entry's address, and
// a walk may cast one to the other.
typedef struct {
  EFI_SHELL_FILE_LINK Link;
  // A status for this entry alone, separate from the one that the function building the list
  // returns.
  EFI_STATUS Status;
  CONST CHAR16* FullName;
  CONST CHAR16* FileName;
  SHELL_FILE_HANDLE Handle;
  // Points to a record whose name runs on past sizeof(EFI_FILE_INFO), so copying it takes the
  // record's own Size field.
  EFI_FILE_INFO* Info;
} EFI_SHELL_FILE_INFO;

// The two links take 16 bytes and the five members after them 8 each: 16 + 40 = 56.
static_assert(sizeof(EFI_SHELL_FILE_INFO) == 56);
static_assert(__builtin_offsetof(EFI_SHELL_FILE_INFO, Status) == 16);
static_assert(__builtin_offsetof(EFI_SHELL_FILE_INFO, Info) == 48);

// A bit mask: both sources may be allowed at once, 0x1 | 0x2 = 0x3. The older shell's
// GET_DEVICE_NAME takes the same choice as two BOOLEANs.
typedef UINT32 EFI_SHELL_DEVICE_NAME_FLAGS;
inline constexpr EFI_SHELL_DEVICE_NAME_FLAGS EFI_DEVICE_NAME_USE_COMPONENT_NAME = 0x00000001;
inline constexpr EFI_SHELL_DEVICE_NAME_FLAGS EFI_DEVICE_NAME_USE_DEVICE_PATH = 0x00000002;

// Takes the address of the parent's handle, not the handle. Two results come back: the return
// value tells whether the command line could be run, and StatusCode what the command itself
// returned, so a caller that needs both must pass StatusCode.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_EXECUTE)(IN EFI_HANDLE* ParentImageHandle, IN CHAR16* CommandLine OPTIONAL,
                                              IN CHAR16** Environment OPTIONAL, OUT EFI_STATUS* StatusCode OPTIONAL);
// The string belongs to the shell and must not be changed or freed. A null Name asks for the names
// of all variables, as consecutive NUL-terminated strings ended by an empty one.
typedef CONST CHAR16*(EFIAPI* EFI_SHELL_GET_ENV)(IN CONST CHAR16* Name OPTIONAL);
// A volatile variable is gone after a reset; with Volatile false the shell keeps it in
// non-volatile storage.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_SET_ENV)(IN CONST CHAR16* Name, IN CONST CHAR16* Value, IN BOOLEAN Volatile);
typedef CONST CHAR16*(EFIAPI* EFI_SHELL_GET_ALIAS)(IN CONST CHAR16* Alias, OUT BOOLEAN* Volatile OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_SET_ALIAS)(IN CONST CHAR16* Command, IN CONST CHAR16* Alias, IN BOOLEAN Replace,
                                                IN BOOLEAN Volatile);
// HelpText receives a buffer allocated for the caller, who frees it, unlike the CONST strings that
// GetEnv and GetAlias return.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_GET_HELP_TEXT)(IN CONST CHAR16* Command, IN CONST CHAR16* Sections OPTIONAL,
                                                    OUT CHAR16** HelpText);
// The CONST result remains the shell's own. Don't free it as one would the path from
// EFI_SHELL_GET_DEVICE_PATH_FROM_FILE_PATH.
typedef CONST EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_SHELL_GET_DEVICE_PATH_FROM_MAP)(IN CONST CHAR16* Mapping);
// Moves the caller's pointer on to the part of the path that the mapping does not cover. Pass a
// copy of the pointer if the start is still needed, for instance to free the path.
typedef CONST CHAR16*(EFIAPI* EFI_SHELL_GET_MAP_FROM_DEVICE_PATH)(IN OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath);
// A pool device path for a shell file path ("fs0:\\efi\\Image"); the caller frees it.
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_SHELL_GET_DEVICE_PATH_FROM_FILE_PATH)(IN CONST CHAR16* Path);
// The reverse of EFI_SHELL_GET_DEVICE_PATH_FROM_FILE_PATH; here too the result is allocated and
// the caller frees it.
typedef CHAR16*(EFIAPI* EFI_SHELL_GET_FILE_PATH_FROM_DEVICE_PATH)(IN CONST EFI_DEVICE_PATH_PROTOCOL* Path);
// The path comes first and the mapping name second. A null DevicePath deletes the mapping.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_SET_MAP)(IN CONST EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                              IN CONST CHAR16* Mapping);
// A null FileSystemMapping asks for the directory of the current file system; the returned string
// stays the shell's.
typedef CONST CHAR16*(EFIAPI* EFI_SHELL_GET_CUR_DIR)(IN CONST CHAR16* FileSystemMapping OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_SET_CUR_DIR)(IN CONST CHAR16* FileSystem OPTIONAL, IN CONST CHAR16* Dir);
// FileList is read as well as written: matches are added to a list already there, so the pointer
// must be null before the first call. FindFiles, by contrast, only writes it.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_OPEN_FILE_LIST)(IN CHAR16* Path, IN UINT64 OpenMode,
                                                     IN OUT EFI_SHELL_FILE_INFO** FileList);
// Takes the address of the list pointer that OpenFileList or FindFiles filled in. Strings and
// records reached through its entries must not be used afterwards.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_FREE_FILE_LIST)(IN EFI_SHELL_FILE_INFO** FileList);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_REMOVE_DUP_IN_FILE_LIST)(IN EFI_SHELL_FILE_INFO** FileList);
typedef BOOLEAN(EFIAPI* EFI_SHELL_BATCH_IS_ACTIVE)(VOID);
typedef BOOLEAN(EFIAPI* EFI_SHELL_IS_ROOT_SHELL)(VOID);
// Page-break mode: output stops after each screenful until a key is pressed.
typedef VOID(EFIAPI* EFI_SHELL_ENABLE_PAGE_BREAK)(VOID);
typedef VOID(EFIAPI* EFI_SHELL_DISABLE_PAGE_BREAK)(VOID);
typedef BOOLEAN(EFIAPI* EFI_SHELL_GET_PAGE_BREAK)(VOID);
// BestDeviceName receives an allocated string that the caller frees. Language is an 8-bit string,
// while the name is 16-bit.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_GET_DEVICE_NAME)(IN EFI_HANDLE DeviceHandle, IN EFI_SHELL_DEVICE_NAME_FLAGS Flags,
                                                      IN CHAR8* Language, OUT CHAR16** BestDeviceName);
// Allocates the record and returns it, or null on failure, and the caller frees it.
// EFI_FILE_GET_INFO instead fills a buffer that the caller has sized.
typedef EFI_FILE_INFO*(EFIAPI* EFI_SHELL_GET_FILE_INFO)(IN SHELL_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_SET_FILE_INFO)(IN SHELL_FILE_HANDLE FileHandle, IN CONST EFI_FILE_INFO* FileInfo);
// OpenMode takes the EFI_FILE_MODE_ bits. It comes last here, after the output handle.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_OPEN_FILE_BY_NAME)(IN CONST CHAR16* FileName, OUT SHELL_FILE_HANDLE* FileHandle,
                                                        IN UINT64 OpenMode);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_CLOSE_FILE)(IN SHELL_FILE_HANDLE FileHandle);
// FileAttribs takes the attribute bits, not open modes; the two sets overlap in value, so a mix-up
// compiles and silently means something else.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_CREATE_FILE)(IN CONST CHAR16* FileName, IN UINT64 FileAttribs,
                                                  OUT SHELL_FILE_HANDLE* FileHandle);
// ReadSize holds the buffer's capacity on entry and the bytes read on return. A loop must set it
// again before each call, or one short read shrinks all later ones; success with 0 bytes marks the
// end of a file.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_READ_FILE)(IN SHELL_FILE_HANDLE FileHandle, IN OUT UINTN* ReadSize,
                                                IN OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_WRITE_FILE)(IN SHELL_FILE_HANDLE FileHandle, IN OUT UINTN* BufferSize,
                                                 IN VOID* Buffer);
// Closes the handle as well as deleting the file, so CloseFile must not follow it.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_DELETE_FILE)(IN SHELL_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_DELETE_FILE_BY_NAME)(IN CONST CHAR16* FileName);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_GET_FILE_POSITION)(IN SHELL_FILE_HANDLE FileHandle, OUT UINT64* Position);
// Positions are byte offsets from the start of the file; the all-ones value moves to its end.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_SET_FILE_POSITION)(IN SHELL_FILE_HANDLE FileHandle, IN UINT64 Position);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_FLUSH_FILE)(IN SHELL_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_FIND_FILES)(IN CONST CHAR16* FilePattern, OUT EFI_SHELL_FILE_INFO** FileList);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_FIND_FILES_IN_DIR)(IN SHELL_FILE_HANDLE FileDirHandle,
                                                        OUT EFI_SHELL_FILE_INFO** FileList);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_GET_FILE_SIZE)(IN SHELL_FILE_HANDLE FileHandle, OUT UINT64* Size);
// Names the volume by device path, where EFI_SHELL_OPEN_ROOT_BY_HANDLE names it by device handle.
// Both yield an open root directory that the caller closes.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_OPEN_ROOT)(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                OUT SHELL_FILE_HANDLE* FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_OPEN_ROOT_BY_HANDLE)(IN EFI_HANDLE DeviceHandle, OUT SHELL_FILE_HANDLE* FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_REGISTER_GUID_NAME)(IN CONST EFI_GUID* Guid, IN CONST CHAR16* GuidName);
// GuidName receives a pointer to the shell's own string, which the caller must not free.
typedef EFI_STATUS(EFIAPI* EFI_SHELL_GET_GUID_NAME)(IN CONST EFI_GUID* Guid, OUT CONST CHAR16** GuidName);
typedef EFI_STATUS(EFIAPI* EFI_SHELL_GET_GUID_FROM_NAME)(IN CONST CHAR16* GuidName, OUT EFI_GUID* Guid);
// Looks a variable up as EFI_SHELL_GET_ENV does and can also report its attributes. Its slot is
// present only from version 2.2 on.
typedef CONST CHAR16*(EFIAPI* EFI_SHELL_GET_ENV_EX)(IN CONST CHAR16* Name, OUT UINT32* Attributes OPTIONAL);

// Callers reach each function by its offset, so the order of members is the binary interface. The
// 39 function pointers before ExecutionBreak fill bytes 0 to 311, and new members can only go at
// the end.
typedef struct {
  EFI_SHELL_EXECUTE Execute;
  EFI_SHELL_GET_ENV GetEnv;
  EFI_SHELL_SET_ENV SetEnv;
  EFI_SHELL_GET_ALIAS GetAlias;
  EFI_SHELL_SET_ALIAS SetAlias;
  EFI_SHELL_GET_HELP_TEXT GetHelpText;
  EFI_SHELL_GET_DEVICE_PATH_FROM_MAP GetDevicePathFromMap;
  EFI_SHELL_GET_MAP_FROM_DEVICE_PATH GetMapFromDevicePath;
  EFI_SHELL_GET_DEVICE_PATH_FROM_FILE_PATH GetDevicePathFromFilePath;
  EFI_SHELL_GET_FILE_PATH_FROM_DEVICE_PATH GetFilePathFromDevicePath;
  EFI_SHELL_SET_MAP SetMap;
  EFI_SHELL_GET_CUR_DIR GetCurDir;
  EFI_SHELL_SET_CUR_DIR SetCurDir;
  EFI_SHELL_OPEN_FILE_LIST OpenFileList;
  EFI_SHELL_FREE_FILE_LIST FreeFileList;
  EFI_SHELL_REMOVE_DUP_IN_FILE_LIST RemoveDupInFileList;
  EFI_SHELL_BATCH_IS_ACTIVE BatchIsActive;
  EFI_SHELL_IS_ROOT_SHELL IsRootShell;
  EFI_SHELL_ENABLE_PAGE_BREAK EnablePageBreak;
  EFI_SHELL_DISABLE_PAGE_BREAK DisablePageBreak;
  EFI_SHELL_GET_PAGE_BREAK GetPageBreak;
  EFI_SHELL_GET_DEVICE_NAME GetDeviceName;
  EFI_SHELL_GET_FILE_INFO GetFileInfo;
  EFI_SHELL_SET_FILE_INFO SetFileInfo;
  EFI_SHELL_OPEN_FILE_BY_NAME OpenFileByName;
  EFI_SHELL_CLOSE_FILE CloseFile;
  EFI_SHELL_CREATE_FILE CreateFile;
  EFI_SHELL_READ_FILE ReadFile;
  EFI_SHELL_WRITE_FILE WriteFile;
  EFI_SHELL_DELETE_FILE DeleteFile;
  EFI_SHELL_DELETE_FILE_BY_NAME DeleteFileByName;
  EFI_SHELL_GET_FILE_POSITION GetFilePosition;
  EFI_SHELL_SET_FILE_POSITION SetFilePosition;
  EFI_SHELL_FLUSH_FILE FlushFile;
  EFI_SHELL_FIND_FILES FindFiles;
  EFI_SHELL_FIND_FILES_IN_DIR FindFilesInDir;
  EFI_SHELL_GET_FILE_SIZE GetFileSize;
  EFI_SHELL_OPEN_ROOT OpenRoot;
  EFI_SHELL_OPEN_ROOT_BY_HANDLE OpenRootByHandle;
  // An event, not a function: it is signalled when the user asks to break off execution, and a
  // long-running application checks it with the boot services.
  EFI_EVENT ExecutionBreak;
  // Test both numbers before using the members that follow. A 2.0 table ends at byte 328 and a 2.1
  // table at 352, so reading GetEnvEx from either would take whatever lies beyond it as a function
  // pointer.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  // Shell 2.1 and later.
  EFI_SHELL_REGISTER_GUID_NAME RegisterGuidName;
  EFI_SHELL_GET_GUID_NAME GetGuidName;
  EFI_SHELL_GET_GUID_FROM_NAME GetGuidFromName;
  // Shell 2.2 and later.
  EFI_SHELL_GET_ENV_EX GetEnvEx;
} EFI_SHELL_PROTOCOL;

// The sum: 39 pointers (312), the event (8), two 32-bit versions (8) and four later pointers (32)
// give 360.
static_assert(sizeof(EFI_SHELL_PROTOCOL) == 360);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, GetDevicePathFromFilePath) == 64);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, BatchIsActive) == 128);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, EnablePageBreak) == 144);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, DisablePageBreak) == 152);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, GetPageBreak) == 160);
// Offsets late in the table catch a slot lost or added anywhere before them: OpenRootByHandle is
// the 39th pointer, so 38 * 8 = 304.
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, OpenRootByHandle) == 304);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, ExecutionBreak) == 312);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, MajorVersion) == 320);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, MinorVersion) == 324);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, RegisterGuidName) == 328);
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, GetEnvEx) == 352);

// ---------------------------------------------------------------------------------------------------------------
// The older shell: its interface on the image handle of each application it starts, and its environment,
// recognised by the extension GUID it carries at byte 96.

inline constexpr EFI_GUID gEfiShellInterfaceGuid = {
    0x47c7b223, 0xc42a, 0x11d2, {0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Differs from gEfiShellInterfaceGuid only in the last digit of the first word, 221 against 223,
// so the two are easily confused.
inline constexpr EFI_GUID gEfiShellEnvironment2Guid = {
    0x47c7b221, 0xc42a, 0x11d2, {0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Compared with the SESGuid member of an environment already found; it is not the GUID by which
// that environment is looked up.
inline constexpr EFI_GUID gEfiShellEnvironment2ExtGuid = {
    0xd2c18636, 0x40e5, 0x4eb5, {0xa3, 0x1b, 0x36, 0x69, 0x5f, 0xd4, 0x2c, 0x87}};

// One record per word of Argv, holding the ARG_ bits below.
typedef struct {
  UINT32 Attributes;
} EFI_SHELL_ARG_INFO;

// Zero, so it can only be tested by equality; a mask test with it always fails. The other four are
// single bits that can be combined.
inline constexpr UINT32 ARG_NO_ATTRIB = 0x0;
inline constexpr UINT32 ARG_IS_QUOTED = 0x1;
inline constexpr UINT32 ARG_PARTIALLY_QUOTED = 0x2;
inline constexpr UINT32 ARG_FIRST_HALF_QUOTED = 0x4;
inline constexpr UINT32 ARG_FIRST_CHAR_IS_ESC = 0x8;

typedef struct {
  EFI_HANDLE ImageHandle;
  // The loaded-image protocol of the application itself, which gives its load options and the
  // device it came from.
  EFI_LOADED_IMAGE_PROTOCOL* Info;
  // The words of the command line, the command itself first.
  CHAR16** Argv;
  // Counts the words left in Argv; the words taken out for redirection are counted by RedirArgc.
  UINTN Argc;
  // The redirection words that the shell removed from Argv.
  CHAR16** RedirArgv;
  UINTN RedirArgc;
  // The streams are file protocols here, called directly with This, not handles for the shell
  // protocol's functions.
  EFI_FILE_PROTOCOL* StdIn;
  EFI_FILE_PROTOCOL* StdOut;
  EFI_FILE_PROTOCOL* StdErr;
  // Runs parallel to Argv: ArgInfo[i] describes Argv[i], so Argc bounds both arrays.
  EFI_SHELL_ARG_INFO* ArgInfo;
  // One byte at offset 80; seven bytes of padding bring the structure to 88.
  BOOLEAN EchoOn;
} EFI_SHELL_INTERFACE;

static_assert(sizeof(EFI_SHELL_INTERFACE) == 88);
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, Info) == 8);
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, Argv) == 16);
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, Argc) == 24);
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, RedirArgv) == 32);
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, StdIn) == 48);
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, ArgInfo) == 72);
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, EchoOn) == 80);

// The older shell's file lists link their entries with firmware list entries.
typedef EFI_SHELL_FILE_LINK EFI_SHELL_LIST_ENTRY;

// Opaque callback types of command and protocol registration (never called by applications).
typedef VOID* SHELLENV_INTERNAL_COMMAND;
typedef VOID* SHELLCMD_GET_LINE_HELP;
typedef VOID* SHELLENV_DUMP_PROTOCOL_INFO;

// Unlike EFI_SHELL_EXECUTE, this has no Environment and no separate StatusCode, so the return
// value is the only status a caller gets.
typedef EFI_STATUS(EFIAPI* SHELLENV_EXECUTE)(IN EFI_HANDLE* ParentImageHandle, IN CHAR16* CommandLine,
                                             IN BOOLEAN DebugOutput);
// The older shell's strings are not CONST, even where they are input only, so a C++ string literal
// needs a cast or a copy in a writable buffer.
typedef CHAR16*(EFIAPI* SHELLENV_GET_ENV)(IN CHAR16* Name);
typedef CHAR16*(EFIAPI* SHELLENV_GET_MAP)(IN CHAR16* Name);
typedef EFI_STATUS(EFIAPI* SHELLENV_ADD_CMD)(IN SHELLENV_INTERNAL_COMMAND Handler, IN CHAR16* Cmd,
                                             IN SHELLCMD_GET_LINE_HELP GetLineHelp);
typedef VOID(EFIAPI* SHELLENV_ADD_PROT)(IN EFI_GUID* Protocol, IN SHELLENV_DUMP_PROTOCOL_INFO DumpToken OPTIONAL,
                                        IN SHELLENV_DUMP_PROTOCOL_INFO DumpInfo OPTIONAL, IN CHAR16* IdString);
typedef CHAR16*(EFIAPI* SHELLENV_GET_PROT)(IN EFI_GUID* Protocol, IN BOOLEAN GenId);
typedef CHAR16*(EFIAPI* SHELLENV_CUR_DIR)(IN CHAR16* DeviceName OPTIONAL);
// The caller owns ListHead and must initialise it as an empty list, with both links pointing to
// itself, before the first call; matches are then linked in. OpenFileList of the newer shell hands
// back the list through a pointer instead.
typedef EFI_STATUS(EFIAPI* SHELLENV_FILE_META_ARG)(IN CHAR16* Arg, IN OUT EFI_SHELL_LIST_ENTRY* ListHead);
// Takes the list head itself, where the newer EFI_SHELL_FREE_FILE_LIST takes the address of a
// pointer to an entry.
typedef EFI_STATUS(EFIAPI* SHELLENV_FREE_FILE_LIST)(IN OUT EFI_SHELL_LIST_ENTRY* ListHead);
typedef EFI_SHELL_INTERFACE*(EFIAPI* SHELLENV_NEW_SHELL)(IN EFI_HANDLE ImageHandle);
typedef BOOLEAN(EFIAPI* SHELLENV_BATCH_IS_ACTIVE)(VOID);
typedef VOID(EFIAPI* SHELLENV_FREE_RESOURCES)(VOID);
// Needs a start row and a wrap flag, while the newer shell's function of the same purpose takes
// nothing; code serving both shells must keep the two calls apart.
typedef VOID(EFIAPI* SHELLENV_ENABLE_PAGE_BREAK)(IN INT32 StartRow, IN BOOLEAN AutoWrap);
typedef VOID(EFIAPI* SHELLENV_DISABLE_PAGE_BREAK)(VOID);
typedef BOOLEAN(EFIAPI* SHELLENV_GET_PAGE_BREAK)(VOID);
typedef VOID(EFIAPI* SHELLENV_SET_KEY_FILTER)(IN UINT32 KeyFilter);
typedef UINT32(EFIAPI* SHELLENV_GET_KEY_FILTER)(VOID);
// Polled by the application; the newer shell offers the ExecutionBreak event in its place.
typedef BOOLEAN(EFIAPI* SHELLENV_GET_EXECUTION_BREAK)(VOID);
// Pair each increment with one decrement, on failure paths too, or the nesting level stays wrong.
typedef VOID(EFIAPI* SHELLENV_INCREMENT_SHELL_NESTING_LEVEL)(VOID);
typedef VOID(EFIAPI* SHELLENV_DECREMENT_SHELL_NESTING_LEVEL)(VOID);
typedef BOOLEAN(EFIAPI* SHELLENV_IS_ROOT_SHELL)(VOID);
// ConIn and ConOut are passed by address so that the call can replace the caller's protocol
// pointers; use the updated values afterwards.
typedef VOID(EFIAPI* SHELLENV_CLOSE_CONSOLE_PROXY)(IN EFI_HANDLE ConInHandle,
                                                   IN OUT EFI_SIMPLE_TEXT_INPUT_PROTOCOL** ConIn,
                                                   IN EFI_HANDLE ConOutHandle,
                                                   IN OUT EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL** ConOut);

// The handle walk of the older shell's environment.
typedef EFI_STATUS(EFIAPI* INIT_HANDLE_ENUMERATOR)(VOID);
typedef EFI_STATUS(EFIAPI* NEXT_HANDLE)(IN OUT EFI_HANDLE** Handle);
typedef VOID(EFIAPI* SKIP_HANDLE)(IN UINTN SkipNum);
// Takes an index to go to and returns a number, whereas the protocol-information walk's reset
// takes and returns nothing.
typedef UINTN(EFIAPI* RESET_HANDLE_ENUMERATOR)(IN UINTN EnumIndex);
typedef VOID(EFIAPI* CLOSE_HANDLE_ENUMERATOR)(VOID);
typedef UINTN(EFIAPI* GET_NUM)(VOID);

// Call Init first, then Next until it fails, then Close. No function takes a context, so the
// position belongs to the shell and not to the caller: a second walk begun inside the first would
// disturb it.
typedef struct {
  INIT_HANDLE_ENUMERATOR Init;
  NEXT_HANDLE Next;
  SKIP_HANDLE Skip;
  RESET_HANDLE_ENUMERATOR Reset;
  CLOSE_HANDLE_ENUMERATOR Close;
  GET_NUM GetNum;
} HANDLE_ENUMERATOR;

// The protocol-information walk; the records it returns are the shell's own.
typedef VOID PROTOCOL_INFO;
typedef VOID(EFIAPI* INIT_PROTOCOL_INFO_ENUMERATOR)(VOID);
// PROTOCOL_INFO is VOID, so the pointer received can be passed on or compared, but not
// dereferenced.
typedef EFI_STATUS(EFIAPI* NEXT_PROTOCOL_INFO)(IN OUT PROTOCOL_INFO** ProtocolInfo);
typedef VOID(EFIAPI* SKIP_PROTOCOL_INFO)(IN UINTN SkipNum);
typedef VOID(EFIAPI* RESET_PROTOCOL_INFO_ENUMERATOR)(VOID);

// Has neither Close nor GetNum, which is why it is 32 bytes against the 48 of HANDLE_ENUMERATOR.
typedef struct {
  INIT_PROTOCOL_INFO_ENUMERATOR Init;
  NEXT_PROTOCOL_INFO Next;
  SKIP_PROTOCOL_INFO Skip;
  RESET_PROTOCOL_INFO_ENUMERATOR Reset;
} PROTOCOL_INFO_ENUMERATOR;

// Beyond the name, this reports configuration and diagnostics status, and Display and Indent
// control printing by the shell itself.
typedef EFI_STATUS(EFIAPI* GET_DEVICE_NAME)(IN EFI_HANDLE DeviceHandle, IN BOOLEAN UseComponentName,
                                            IN BOOLEAN UseDevicePath, IN CHAR8* Language,
                                            OUT CHAR16** BestDeviceName, OUT EFI_STATUS* ConfigurationStatus,
                                            OUT EFI_STATUS* DiagnosticsStatus, IN BOOLEAN Display, IN UINTN Indent);
typedef EFI_STATUS(EFIAPI* GET_SHELL_MODE)(OUT CHAR16** Mode);
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* SHELLENV_NAME_TO_PATH)(IN CHAR16* Path);
typedef EFI_STATUS(EFIAPI* SHELLENV_GET_FS_NAME)(IN EFI_DEVICE_PATH_PROTOCOL* DevPath, IN BOOLEAN ConsistMapping,
                                                 OUT CHAR16** Name);
// Same parameters as SHELLENV_FILE_META_ARG, but Arg is taken literally, so the pattern characters
// in it are not expanded.
typedef EFI_STATUS(EFIAPI* SHELLENV_FILE_META_ARG_NO_WILDCARD)(IN CHAR16* Arg, IN OUT EFI_SHELL_LIST_ENTRY* ListHead);
typedef EFI_STATUS(EFIAPI* SHELLENV_DEL_DUP_FILE)(IN EFI_SHELL_LIST_ENTRY* ListHead);
typedef EFI_STATUS(EFIAPI* SHELLENV_GET_FS_DEVICE_PATH)(IN CHAR16* Name, OUT EFI_DEVICE_PATH_PROTOCOL** DevPath);

// Twelve function pointers (96 bytes) form the basic table. All from SESGuid on belongs to the
// extension and may be read only once that GUID has matched.
typedef struct {
  SHELLENV_EXECUTE Execute;
  SHELLENV_GET_ENV GetEnv;
  SHELLENV_GET_MAP GetMap;
  SHELLENV_ADD_CMD AddCmd;
  SHELLENV_ADD_PROT AddProt;
  SHELLENV_GET_PROT GetProt;
  SHELLENV_CUR_DIR CurDir;
  SHELLENV_FILE_META_ARG FileMetaArg;
  SHELLENV_FREE_FILE_LIST FreeFileList;
  SHELLENV_NEW_SHELL NewShell;
  SHELLENV_BATCH_IS_ACTIVE BatchIsActive;
  SHELLENV_FREE_RESOURCES FreeResources;
  // The extension: present when SESGuid is gEfiShellEnvironment2ExtGuid.
  EFI_GUID SESGuid;
  // Meaningful only after SESGuid has matched; EFI_NSHELL_MAJOR_VERSION and
  // EFI_NSHELL_MINOR_VERSION are the values to compare with.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  SHELLENV_ENABLE_PAGE_BREAK EnablePageBreak;
  SHELLENV_DISABLE_PAGE_BREAK DisablePageBreak;
  SHELLENV_GET_PAGE_BREAK GetPageBreak;
  SHELLENV_SET_KEY_FILTER SetKeyFilter;
  SHELLENV_GET_KEY_FILTER GetKeyFilter;
  SHELLENV_GET_EXECUTION_BREAK GetExecutionBreak;
  SHELLENV_INCREMENT_SHELL_NESTING_LEVEL IncrementShellNestingLevel;
  SHELLENV_DECREMENT_SHELL_NESTING_LEVEL DecrementShellNestingLevel;
  SHELLENV_IS_ROOT_SHELL IsRootShell;
  SHELLENV_CLOSE_CONSOLE_PROXY CloseConsoleProxy;
  // Both enumerators are embedded by value, not pointed to, so a member added to either would
  // shift every slot after it.
  HANDLE_ENUMERATOR HandleEnumerator;
  PROTOCOL_INFO_ENUMERATOR ProtocolInfoEnumerator;
  GET_DEVICE_NAME GetDeviceName;
  GET_SHELL_MODE GetShellMode;
  SHELLENV_NAME_TO_PATH NameToPath;
  SHELLENV_GET_FS_NAME GetFsName;
  SHELLENV_FILE_META_ARG_NO_WILDCARD FileMetaArgNoWildCard;
  SHELLENV_DEL_DUP_FILE DelDupFileArg;
  SHELLENV_GET_FS_DEVICE_PATH GetFsDevicePath;
} EFI_SHELL_ENVIRONMENT2;

inline constexpr UINT32 EFI_NSHELL_MAJOR_VERSION = 0x00000001;
inline constexpr UINT32 EFI_NSHELL_MINOR_VERSION = 0x00000000;

// These sizes feed the offsets below: HandleEnumerator at 200 plus 48 gives 248, and 32 more gives
// GetDeviceName at 280.
static_assert(sizeof(HANDLE_ENUMERATOR) == 48 && sizeof(PROTOCOL_INFO_ENUMERATOR) == 32);
// From 280, seven more pointers add 56 bytes and end the table at 336.
static_assert(sizeof(EFI_SHELL_ENVIRONMENT2) == 336);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, FreeResources) == 88);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, SESGuid) == 96);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, MajorVersion) == 112);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, EnablePageBreak) == 120);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, DisablePageBreak) == 128);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, GetPageBreak) == 136);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, HandleEnumerator) == 200);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, ProtocolInfoEnumerator) == 248);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, GetDeviceName) == 280);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, GetFsDevicePath) == 328);
