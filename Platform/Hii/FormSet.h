// The setup browser's reading of a forms package: the first form set with its buffer varstores, forms,
// statements (subtitle, text, checkbox, string, action) and the suppress-if conditions around them. The
// package is outside input: every record is bounds-checked, and what does not fit the fixed tables below
// is refused, never cut.
#pragma once

#include "Uefi/HiiConfigAccess.h"
#include "Uefi/Ifr.h"
#include "Uefi/Types.h"

inline constexpr UINTN FormSetMaximumVarstores = 4;
inline constexpr UINTN FormSetMaximumForms = 8;
inline constexpr UINTN FormSetMaximumStatements = 64;
inline constexpr UINTN FormSetMaximumConditions = 32;
inline constexpr UINTN FormSetMaximumConditionOps = 16;
inline constexpr UINTN FormSetMaximumNesting = 4;   // suppress-if scopes around one statement
inline constexpr UINTN FormSetMaximumScopes = 16;   // open scopes at any point
inline constexpr UINTN FormSetMaximumNameLength = 63;

enum class STATEMENT_KIND : UINT8 { Subtitle, Text, Checkbox, String, Action };

struct FORM_VARSTORE {
  EFI_GUID Guid;
  EFI_VARSTORE_ID Id;
  UINT16 Size;
  CHAR8 Name[FormSetMaximumNameLength + 1];
};

struct CONDITION_OP {
  UINT8 OpCode;  // EFI_IFR_EQ_ID_VAL_OP, _OR_OP, _AND_OP, _NOT_OP, _TRUE_OP or _FALSE_OP
  EFI_QUESTION_ID QuestionId;
  UINT16 Value;
};

struct FORM_CONDITION {
  CONDITION_OP Ops[FormSetMaximumConditionOps];
  UINT8 Count;
};

struct FORM_STATEMENT {
  STATEMENT_KIND Kind;
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
  EFI_QUESTION_ID QuestionId;  // 0 for a subtitle or text
  UINT8 Flags;                 // the question's flags (EFI_IFR_FLAG_CALLBACK ...)
  UINT8 Varstore;              // index in Varstores, FormSetNoVarstore without storage
  UINT16 Offset;
  UINT16 Width;    // bytes in the varstore: 1 for a checkbox, 2 * MaxSize for a string
  UINT8 MinSize;   // string: characters
  UINT8 MaxSize;
  EFI_STRING_ID QuestionConfig;  // action
  EFI_STRING_ID TextTwo;         // text
  UINT8 ConditionCount;
  UINT8 Conditions[FormSetMaximumNesting];  // indexes in Conditions: hidden while any is true
};

inline constexpr UINT8 FormSetNoVarstore = 0xFF;

struct FORM {
  EFI_FORM_ID Id;
  EFI_STRING_ID Title;
  UINT16 FirstStatement;
  UINT16 StatementCount;
};

struct FORM_SET {
  EFI_GUID Guid;
  EFI_STRING_ID Title;
  EFI_STRING_ID Help;
  UINTN VarstoreCount;
  FORM_VARSTORE Varstores[FormSetMaximumVarstores];
  UINTN FormCount;
  FORM Forms[FormSetMaximumForms];
  UINTN StatementCount;
  FORM_STATEMENT Statements[FormSetMaximumStatements];
  UINTN ConditionCount;
  FORM_CONDITION Conditions[FormSetMaximumConditions];
};

// Reads the first form set of a forms package (its 4-byte header first, length bytes in all) into set.
// EFI_INVALID_PARAMETER for a malformed package (a record past its end or shorter than its opcode's
// fields, an unbalanced scope, a varstore of no bytes, a question whose storage lies outside its
// varstore), EFI_UNSUPPORTED when it needs more than the tables above hold, EFI_NOT_FOUND when it holds no
// form set.
EFI_STATUS FormSetRead(const UINT8* package, UINTN length, FORM_SET* set);

// The value of a checkbox question in the varstore buffers (buffers[i] holds Varstores[i]); false for a
// question that is not a checkbox of the set.
bool FormSetCheckboxValue(const FORM_SET& set, UINT8* const* buffers, EFI_QUESTION_ID questionId, UINT8* value);
// Whether a statement is hidden: one of its conditions evaluates to true. A condition that is not a
// well-formed expression hides nothing.
bool FormSetSuppressed(const FORM_SET& set, UINT8* const* buffers, const FORM_STATEMENT& statement);
