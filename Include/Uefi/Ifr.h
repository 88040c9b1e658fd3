// The internal forms representation (IFR): the opcodes of a forms package that describe a form set, its
// forms, questions, varstores and suppress conditions, and the strings package layout their string ids refer
// to. Every record is packed (an opcode follows the previous one byte for byte), its size and field offsets
// pinned below.
#pragma once

#include "Uefi/FormBrowser.h"
#include "Uefi/Hii.h"
#include "Uefi/HiiConfigAccess.h"
#include "Uefi/Types.h"

typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;

// The class GUID of a form set that belongs in the platform's setup.
inline constexpr EFI_GUID EFI_HII_PLATFORM_SETUP_FORMSET_GUID = {
    0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};

// The vendor extension opcodes of this firmware code base (EFI_IFR_GUID with this GUID): a form set's class
// and subclass, for a browser that groups form sets. A browser that does not know them skips them.
inline constexpr EFI_GUID gFirmwareIfrExtensionGuid = {
    0xf5efbf67, 0x8e4c, 0x4c10, {0xbb, 0xdc, 0xb3, 0xbb, 0x7b, 0x24, 0xab, 0xc0}};

inline constexpr UINT8 IFR_EXTEND_OP_CLASS = 0x03;
inline constexpr UINT8 IFR_EXTEND_OP_SUBCLASS = 0x04;
inline constexpr UINT16 IFR_CLASS_NETWORK_DEVICE = 0x0004;
inline constexpr UINT16 IFR_SUBCLASS_SETUP_APPLICATION = 0x0003;

// ---------------------------------------------------------------------------------------------------------------
// Opcodes.

inline constexpr UINT8 EFI_IFR_FORM_OP = 0x01;
inline constexpr UINT8 EFI_IFR_SUBTITLE_OP = 0x02;
inline constexpr UINT8 EFI_IFR_TEXT_OP = 0x03;
inline constexpr UINT8 EFI_IFR_ONE_OF_OP = 0x05;
inline constexpr UINT8 EFI_IFR_CHECKBOX_OP = 0x06;
inline constexpr UINT8 EFI_IFR_NUMERIC_OP = 0x07;
inline constexpr UINT8 EFI_IFR_SUPPRESS_IF_OP = 0x0A;
inline constexpr UINT8 EFI_IFR_ACTION_OP = 0x0C;
inline constexpr UINT8 EFI_IFR_FORM_SET_OP = 0x0E;
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_OP = 0x12;
inline constexpr UINT8 EFI_IFR_AND_OP = 0x15;
inline constexpr UINT8 EFI_IFR_OR_OP = 0x16;
inline constexpr UINT8 EFI_IFR_NOT_OP = 0x17;
inline constexpr UINT8 EFI_IFR_GRAY_OUT_IF_OP = 0x19;
inline constexpr UINT8 EFI_IFR_STRING_OP = 0x1C;
inline constexpr UINT8 EFI_IFR_DISABLE_IF_OP = 0x1E;
inline constexpr UINT8 EFI_IFR_VARSTORE_OP = 0x24;
inline constexpr UINT8 EFI_IFR_END_OP = 0x29;
inline constexpr UINT8 EFI_IFR_TRUE_OP = 0x46;
inline constexpr UINT8 EFI_IFR_FALSE_OP = 0x47;
inline constexpr UINT8 EFI_IFR_DEFAULTSTORE_OP = 0x5C;
inline constexpr UINT8 EFI_IFR_GUID_OP = 0x5F;

// The types of a question's value (the Type argument of Callback).
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_8 = 0x00;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_16 = 0x01;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_32 = 0x02;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_64 = 0x03;
inline constexpr UINT8 EFI_IFR_TYPE_BOOLEAN = 0x04;
inline constexpr UINT8 EFI_IFR_TYPE_TIME = 0x05;
inline constexpr UINT8 EFI_IFR_TYPE_DATE = 0x06;
inline constexpr UINT8 EFI_IFR_TYPE_STRING = 0x07;
inline constexpr UINT8 EFI_IFR_TYPE_OTHER = 0x08;
inline constexpr UINT8 EFI_IFR_TYPE_UNDEFINED = 0x09;
inline constexpr UINT8 EFI_IFR_TYPE_ACTION = 0x0A;
inline constexpr UINT8 EFI_IFR_TYPE_BUFFER = 0x0B;
inline constexpr UINT8 EFI_IFR_TYPE_REF = 0x0C;

// Question flags (EFI_IFR_QUESTION_HEADER.Flags).
inline constexpr UINT8 EFI_IFR_FLAG_READ_ONLY = 0x01;
inline constexpr UINT8 EFI_IFR_FLAG_CALLBACK = 0x04;
inline constexpr UINT8 EFI_IFR_FLAG_RESET_REQUIRED = 0x10;
inline constexpr UINT8 EFI_IFR_FLAG_RECONNECT_REQUIRED = 0x40;
inline constexpr UINT8 EFI_IFR_FLAG_OPTIONS_ONLY = 0x80;

// Opcode-specific flags.
inline constexpr UINT8 EFI_IFR_FLAGS_HORIZONTAL = 0x01;      // subtitle
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT = 0x01;      // checkbox
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT_MFG = 0x02;  // checkbox
inline constexpr UINT8 EFI_IFR_STRING_MULTI_LINE = 0x01;     // string

// The low two bits of EFI_IFR_FORM_SET.Flags: the number of class GUIDs that follow the record (1 to 3).
inline constexpr UINT8 EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK = 0x03;

// A question's VarStoreId of 0 names no storage; the action of this kind carries offset 0xFFFF.
inline constexpr EFI_VARSTORE_ID EFI_IFR_NO_VARSTORE = 0;

#pragma pack(push, 1)
// The GUIDs of these records sit at offset 2 of an opcode that itself lies anywhere in the package: read them
// by copying the bytes out, never through the field in place.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunaligned-access"

// Every opcode starts with this header: the opcode, the record's whole length (header included, at most
// 127), and whether it opens a scope that an EFI_IFR_END closes.
typedef struct {
  UINT8 OpCode;
  UINT8 Length : 7;
  UINT8 Scope : 1;
} EFI_IFR_OP_HEADER;

// Prompt and help of every statement.
typedef struct {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
} EFI_IFR_STATEMENT_HEADER;

// A question: a statement with an identity and its storage (an offset in a buffer varstore, or a name for
// a name/value varstore).
typedef struct {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  union {
    EFI_STRING_ID VarName;
    UINT16 VarOffset;
  } VarStoreInfo;
  UINT8 Flags;
} EFI_IFR_QUESTION_HEADER;

// A form set: its GUID, title and help, then (Flags & 3) class GUIDs, then, in its scope, its varstores,
// default stores and forms.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
  // EFI_GUID ClassGuid[Flags & 3] follows.
} EFI_IFR_FORM_SET;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
} EFI_IFR_FORM;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
} EFI_IFR_SUBTITLE;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
} EFI_IFR_TEXT;

// A boolean question stored in one byte.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
} EFI_IFR_CHECKBOX;

// A text question stored as CHAR16[MaxSize]; the browser takes MinSize to MaxSize characters.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
} EFI_IFR_STRING;

// A question the user selects to act; QuestionConfig names a configuration string to route (0: none).
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
} EFI_IFR_ACTION;

// The statements and questions in its scope are hidden while the expression that opens the scope is true.
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_SUPPRESS_IF;

// Expression: the question's current value equals Value.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 Value;
} EFI_IFR_EQ_ID_VAL;

// Expression operators without operands of their own (they take theirs from the expression stack).
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_OR;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_AND;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_NOT;

// Closes the innermost open scope.
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_END;

// A buffer varstore: Size bytes exchanged with the driver under Guid and the ASCII name that follows the
// record (NUL-terminated, counted in Header.Length).
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  // CHAR8 Name[] follows.
} EFI_IFR_VARSTORE;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  EFI_DEFAULT_ID DefaultId;
} EFI_IFR_DEFAULTSTORE;

// A vendor opcode: its GUID says how to read the data that follows.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  // vendor data follows.
} EFI_IFR_GUID;

// The two vendor opcodes of gFirmwareIfrExtensionGuid: ExtendOpCode IFR_EXTEND_OP_CLASS with a class, or
// IFR_EXTEND_OP_SUBCLASS with a subclass.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Value;
} IFR_GUID_CLASS;

// A forms package: the package header (type EFI_HII_PACKAGE_FORMS), then opcodes to the package's end.
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
} EFI_HII_FORM_PACKAGE_HDR;

// A strings package of one language: the header, then the language tag (ASCII, NUL-terminated), then string
// blocks from StringInfoOffset up to an end block. String ids count from 1 in block order.
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;           // the header with its language tag
  UINT32 StringInfoOffset;  // from the package's start to the first string block
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;  // the string that names the language
  // CHAR8 Language[] follows.
} EFI_HII_STRING_PACKAGE_HDR;

#pragma clang diagnostic pop
#pragma pack(pop)

// String block types: a UCS-2 string (NUL-terminated) follows the type byte; the end block closes the list.
inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2 = 0x15;
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x21;
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x22;

static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4);
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);
static_assert(__builtin_offsetof(EFI_IFR_QUESTION_HEADER, QuestionId) == 4);
static_assert(__builtin_offsetof(EFI_IFR_QUESTION_HEADER, VarStoreId) == 6);
static_assert(__builtin_offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo) == 8);
static_assert(__builtin_offsetof(EFI_IFR_QUESTION_HEADER, Flags) == 10);

static_assert(sizeof(EFI_IFR_FORM_SET) == 23);
static_assert(__builtin_offsetof(EFI_IFR_FORM_SET, Guid) == 2);
static_assert(__builtin_offsetof(EFI_IFR_FORM_SET, FormSetTitle) == 18);
static_assert(__builtin_offsetof(EFI_IFR_FORM_SET, Help) == 20);
static_assert(__builtin_offsetof(EFI_IFR_FORM_SET, Flags) == 22);

static_assert(sizeof(EFI_IFR_FORM) == 6);
static_assert(__builtin_offsetof(EFI_IFR_FORM, FormId) == 2);
static_assert(__builtin_offsetof(EFI_IFR_FORM, FormTitle) == 4);

static_assert(sizeof(EFI_IFR_SUBTITLE) == 7);
static_assert(__builtin_offsetof(EFI_IFR_SUBTITLE, Statement) == 2);
static_assert(__builtin_offsetof(EFI_IFR_SUBTITLE, Flags) == 6);

static_assert(sizeof(EFI_IFR_TEXT) == 8);
static_assert(__builtin_offsetof(EFI_IFR_TEXT, TextTwo) == 6);

static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);
static_assert(__builtin_offsetof(EFI_IFR_CHECKBOX, Question) == 2);
static_assert(__builtin_offsetof(EFI_IFR_CHECKBOX, Flags) == 13);

static_assert(sizeof(EFI_IFR_STRING) == 16);
static_assert(__builtin_offsetof(EFI_IFR_STRING, Question) == 2);
static_assert(__builtin_offsetof(EFI_IFR_STRING, MinSize) == 13);
static_assert(__builtin_offsetof(EFI_IFR_STRING, MaxSize) == 14);
static_assert(__builtin_offsetof(EFI_IFR_STRING, Flags) == 15);

static_assert(sizeof(EFI_IFR_ACTION) == 15);
static_assert(__builtin_offsetof(EFI_IFR_ACTION, Question) == 2);
static_assert(__builtin_offsetof(EFI_IFR_ACTION, QuestionConfig) == 13);

static_assert(sizeof(EFI_IFR_SUPPRESS_IF) == 2);
static_assert(sizeof(EFI_IFR_OR) == 2);
static_assert(sizeof(EFI_IFR_AND) == 2);
static_assert(sizeof(EFI_IFR_NOT) == 2);
static_assert(sizeof(EFI_IFR_END) == 2);

static_assert(sizeof(EFI_IFR_EQ_ID_VAL) == 6);
static_assert(__builtin_offsetof(EFI_IFR_EQ_ID_VAL, QuestionId) == 2);
static_assert(__builtin_offsetof(EFI_IFR_EQ_ID_VAL, Value) == 4);

static_assert(sizeof(EFI_IFR_VARSTORE) == 22);
static_assert(__builtin_offsetof(EFI_IFR_VARSTORE, Guid) == 2);
static_assert(__builtin_offsetof(EFI_IFR_VARSTORE, VarStoreId) == 18);
static_assert(__builtin_offsetof(EFI_IFR_VARSTORE, Size) == 20);

static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6);
static_assert(__builtin_offsetof(EFI_IFR_DEFAULTSTORE, DefaultName) == 2);
static_assert(__builtin_offsetof(EFI_IFR_DEFAULTSTORE, DefaultId) == 4);

static_assert(sizeof(EFI_IFR_GUID) == 18);
static_assert(__builtin_offsetof(EFI_IFR_GUID, Guid) == 2);
static_assert(sizeof(IFR_GUID_CLASS) == 21);
static_assert(__builtin_offsetof(IFR_GUID_CLASS, ExtendOpCode) == 18);
static_assert(__builtin_offsetof(IFR_GUID_CLASS, Value) == 19);

static_assert(sizeof(EFI_HII_FORM_PACKAGE_HDR) == 4);
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 46);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
