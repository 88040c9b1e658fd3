// The forms package reader: opcodes walked with their scopes, each record checked against the package's
// end and its opcode's size before a field is read.
#include "Platform/Hii/FormSet.h"

namespace {

// A record's fields, copied out byte by byte: opcodes are packed and may sit at any address.
template <class RECORD>
RECORD ReadRecord(const UINT8* at) {
  // The caller must already have checked that the record holds at least sizeof(RECORD) bytes,
  // because the copy below has no bound of its own. Casting the address to a RECORD pointer
  // instead could make a misaligned access.
  RECORD record;
  auto* out = reinterpret_cast<UINT8*>(&record);
  for (UINTN index = 0; index < sizeof(RECORD); ++index) out[index] = at[index];
  return record;
}

// These six opcodes are the whole expression language the reader knows, and FormSetSuppressed
// evaluates the same six. Its switch takes whatever is not one of the first four cases as OR or
// AND, so an opcode added here needs its own case there.
bool IsConditionOp(UINT8 opCode) {
  return opCode == EFI_IFR_EQ_ID_VAL_OP || opCode == EFI_IFR_OR_OP || opCode == EFI_IFR_AND_OP ||
         opCode == EFI_IFR_NOT_OP || opCode == EFI_IFR_TRUE_OP || opCode == EFI_IFR_FALSE_OP;
}

// What an open scope means when its END opcode arrives: FormSet and Form change the reader's
// state, Suppress is what AddStatement looks for, and Other only keeps the ENDs balanced.
enum class SCOPE : UINT8 { FormSet, Form, Suppress, Other };

// Condition is an index into the set's Conditions and has a meaning only when Kind is Suppress;
// Push stores 0 for the other kinds.
struct SCOPE_ENTRY {
  SCOPE Kind;
  UINT8 Condition;
};

// The state of one walk through a package. Scopes[0] to Scopes[Depth - 1] are the open scopes,
// outermost first, so the stack shows which suppress-if conditions surround the current opcode.
struct READER {
  FORM_SET* Set;
  SCOPE_ENTRY Scopes[FormSetMaximumScopes];
  UINTN Depth;
  bool InFormSet;   // the first form set's scope is open
  bool Done;        // its scope closed: the rest of the package is not read
  bool InForm;
  INTN Collecting;  // the condition whose expression the next opcodes add to, or -1
};

// Opens a scope. Scopes nested deeper than the table are refused, since dropping one would make a
// later END close the wrong scope.
EFI_STATUS Push(READER* reader, SCOPE kind, UINT8 condition = 0) {
  if (reader->Depth == FormSetMaximumScopes) return EFI_UNSUPPORTED;
  reader->Scopes[reader->Depth++] = {kind, condition};
  return EFI_SUCCESS;
}

// Closes the innermost scope. An END with nothing open makes the package malformed. Closing the
// form set sets Done, which stops the loop in FormSetRead even when bytes remain.
EFI_STATUS Pop(READER* reader) {
  if (reader->Depth == 0) return EFI_INVALID_PARAMETER;
  const SCOPE kind = reader->Scopes[--reader->Depth].Kind;
  if (kind == SCOPE::Form) {
    reader->InForm = false;
  } else if (kind == SCOPE::FormSet) {
    reader->InFormSet = false;
    reader->Done = true;
  }
  return EFI_SUCCESS;
}

// Looks only at counted varstores, so a record still being filled in does not find itself. On
// nullptr, *index is left unwritten.
const FORM_VARSTORE* VarstoreOf(const FORM_SET& set, EFI_VARSTORE_ID id, UINT8* index) {
  for (UINTN at = 0; at < set.VarstoreCount; ++at) {
    if (set.Varstores[at].Id == id) {
      *index = static_cast<UINT8>(at);
      return &set.Varstores[at];
    }
  }
  return nullptr;
}

// A question of the current form: its storage checked against its varstore, the suppress-if scopes
// around it recorded.
EFI_STATUS AddStatement(READER* reader, FORM_STATEMENT statement, const EFI_IFR_QUESTION_HEADER* question) {
  // A nullptr question means the caller has filled in Prompt and Help itself. A Width of 0 means
  // the question has no storage, which is how actions pass through without a varstore.
  FORM_SET* set = reader->Set;
  if (!reader->InForm) return EFI_SUCCESS;  // a statement outside a form shows nowhere
  if (set->StatementCount == FormSetMaximumStatements) return EFI_UNSUPPORTED;
  statement.Varstore = FormSetNoVarstore;
  if (question != nullptr) {
    statement.Prompt = question->Header.Prompt;
    statement.Help = question->Header.Help;
    statement.QuestionId = question->QuestionId;
    statement.Flags = question->Flags;
    if (statement.Width != 0) {
      if (question->QuestionId == 0) return EFI_INVALID_PARAMETER;
      UINT8 index = 0;
      const FORM_VARSTORE* varstore = VarstoreOf(*set, question->VarStoreId, &index);
      // Added in 32 bits so that a large 16-bit offset cannot wrap past the size check. A
      // 20-character string at offset 10 has width 40 and ends at 50, so its varstore must hold at
      // least 50 bytes.
      const UINT32 end = static_cast<UINT32>(question->VarStoreInfo.VarOffset) + statement.Width;
      if (varstore == nullptr || end > varstore->Size) return EFI_INVALID_PARAMETER;
      statement.Varstore = index;
      statement.Offset = question->VarStoreInfo.VarOffset;
    }
  }
  // The walk covers the complete scope stack, so a suppress-if around a form counts for each
  // statement in that form, and nested ones add up.
  for (UINTN at = 0; at < reader->Depth; ++at) {
    if (reader->Scopes[at].Kind != SCOPE::Suppress) continue;
    if (statement.ConditionCount == FormSetMaximumNesting) return EFI_UNSUPPORTED;
    statement.Conditions[statement.ConditionCount++] = reader->Scopes[at].Condition;
  }
  set->Statements[set->StatementCount++] = statement;
  // InForm guarantees that FormCount is at least 1 here. As forms do not nest, the last form is
  // the open one and its statements stay contiguous from FirstStatement.
  set->Forms[set->FormCount - 1].StatementCount++;
  return EFI_SUCCESS;
}

// One opcode of the form set's scope (header already checked to lie within the package).
EFI_STATUS ReadOp(READER* reader, const UINT8* at, UINT8 opCode, UINT8 length) {
  FORM_SET* set = reader->Set;
  // The opcodes right after a suppress-if are its expression, up to the first that is not an operator.
  if (reader->Collecting >= 0) {
    if (IsConditionOp(opCode)) {
      FORM_CONDITION& condition = set->Conditions[reader->Collecting];
      if (condition.Count == FormSetMaximumConditionOps) return EFI_UNSUPPORTED;
      // Only the equality test carries operands; for the other operators QuestionId and Value stay
      // 0 and are not read.
      CONDITION_OP op = {opCode, 0, 0};
      if (opCode == EFI_IFR_EQ_ID_VAL_OP) {
        if (length < sizeof(EFI_IFR_EQ_ID_VAL)) return EFI_INVALID_PARAMETER;
        const auto equal = ReadRecord<EFI_IFR_EQ_ID_VAL>(at);
        op.QuestionId = equal.QuestionId;
        op.Value = equal.Value;
      }
      condition.Ops[condition.Count++] = op;
      return EFI_SUCCESS;
    }
    // The opcode that ends the expression is not consumed: it goes on into the switch as an
    // ordinary opcode of the form set.
    reader->Collecting = -1;
  }
  switch (opCode) {
    case EFI_IFR_VARSTORE_OP: {
      if (length < sizeof(EFI_IFR_VARSTORE)) return EFI_INVALID_PARAMETER;
      if (set->VarstoreCount == FormSetMaximumVarstores) return EFI_UNSUPPORTED;
      const auto record = ReadRecord<EFI_IFR_VARSTORE>(at);
      // The slot is filled before it is counted, so a record refused further down leaves
      // VarstoreCount as it was.
      FORM_VARSTORE& varstore = set->Varstores[set->VarstoreCount];
      varstore.Guid = record.Guid;
      varstore.Id = record.VarStoreId;
      varstore.Size = record.Size;
      // The name runs to its NUL within the record.
      UINTN index = 0;
      // The name starts right after the fixed fields. An index of 63 is the last one allowed,
      // which leaves room for 63 characters and the NUL; a longer name, or one without a NUL
      // inside the record, is refused.
      for (UINTN byte = sizeof(EFI_IFR_VARSTORE);; ++byte, ++index) {
        if (byte >= length || index > FormSetMaximumNameLength) return EFI_INVALID_PARAMETER;
        varstore.Name[index] = static_cast<CHAR8>(at[byte]);
        if (at[byte] == 0) break;
      }
      UINT8 existing = 0;
      // A varstore of no bytes can hold no question, and no request can name its block.
      if (record.VarStoreId == EFI_IFR_NO_VARSTORE || record.Size == 0 ||
          VarstoreOf(*set, record.VarStoreId, &existing) != nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      ++set->VarstoreCount;
      return EFI_SUCCESS;
    }
    case EFI_IFR_FORM_OP: {
      if (length < sizeof(EFI_IFR_FORM)) return EFI_INVALID_PARAMETER;
      if (reader->InForm) return EFI_INVALID_PARAMETER;  // forms do not nest
      if (set->FormCount == FormSetMaximumForms) return EFI_UNSUPPORTED;
      const auto record = ReadRecord<EFI_IFR_FORM>(at);
      // The form's statements will begin at the present end of the table. With 5 statements read
      // so far, FirstStatement is 5, and AddStatement raises the count from 0.
      set->Forms[set->FormCount++] = {record.FormId, record.FormTitle, static_cast<UINT16>(set->StatementCount), 0};
      reader->InForm = true;
      return EFI_SUCCESS;
    }
    case EFI_IFR_SUPPRESS_IF_OP:
      if (set->ConditionCount == FormSetMaximumConditions) return EFI_UNSUPPORTED;
      set->Conditions[set->ConditionCount] = {};
      // Collecting takes the index before the increment, so it names the new, empty condition. The
      // operators that follow are appended to it by the block at the top.
      reader->Collecting = static_cast<INTN>(set->ConditionCount++);
      return EFI_SUCCESS;
    case EFI_IFR_SUBTITLE_OP:
    case EFI_IFR_TEXT_OP: {
      const bool text = opCode == EFI_IFR_TEXT_OP;
      if (length < (text ? sizeof(EFI_IFR_TEXT) : sizeof(EFI_IFR_SUBTITLE))) return EFI_INVALID_PARAMETER;
      const auto header = ReadRecord<EFI_IFR_STATEMENT_HEADER>(at + sizeof(EFI_IFR_OP_HEADER));
      FORM_STATEMENT statement = {};
      statement.Kind = text ? STATEMENT_KIND::Text : STATEMENT_KIND::Subtitle;
      statement.Prompt = header.Prompt;
      statement.Help = header.Help;
      // TextTwo lies beyond the statement header that both opcodes share, so it is read only for a
      // text, whose full length was checked above.
      if (text) statement.TextTwo = ReadRecord<EFI_IFR_TEXT>(at).TextTwo;
      return AddStatement(reader, statement, nullptr);
    }
    case EFI_IFR_CHECKBOX_OP: {
      if (length < sizeof(EFI_IFR_CHECKBOX)) return EFI_INVALID_PARAMETER;
      const auto record = ReadRecord<EFI_IFR_CHECKBOX>(at);
      FORM_STATEMENT statement = {};
      statement.Kind = STATEMENT_KIND::Checkbox;
      statement.Width = 1;
      return AddStatement(reader, statement, &record.Question);
    }
    case EFI_IFR_STRING_OP: {
      if (length < sizeof(EFI_IFR_STRING)) return EFI_INVALID_PARAMETER;
      const auto record = ReadRecord<EFI_IFR_STRING>(at);
      // An empty maximum would give a Width of 0, which AddStatement takes for a question without
      // storage, so it must be refused here.
      if (record.MaxSize == 0 || record.MinSize > record.MaxSize) return EFI_INVALID_PARAMETER;
      FORM_STATEMENT statement = {};
      statement.Kind = STATEMENT_KIND::String;
      statement.MinSize = record.MinSize;
      statement.MaxSize = record.MaxSize;
      // Two bytes per CHAR16: a MaxSize of 20 takes 40 bytes, and the largest, 255, takes 510,
      // which fits in 16 bits.
      statement.Width = static_cast<UINT16>(2 * record.MaxSize);
      return AddStatement(reader, statement, &record.Question);
    }
    case EFI_IFR_ACTION_OP: {
      // The configuration string id is optional: a 13-byte action carries none.
      if (length < sizeof(EFI_IFR_ACTION) - sizeof(EFI_STRING_ID)) return EFI_INVALID_PARAMETER;
      // Only the question header is read at first, because reading the full action record would
      // run 2 bytes past the end of a 13-byte one.
      const auto question = ReadRecord<EFI_IFR_QUESTION_HEADER>(at + sizeof(EFI_IFR_OP_HEADER));
      FORM_STATEMENT statement = {};
      statement.Kind = STATEMENT_KIND::Action;
      if (length >= sizeof(EFI_IFR_ACTION)) statement.QuestionConfig = ReadRecord<EFI_IFR_ACTION>(at).QuestionConfig;
      return AddStatement(reader, statement, &question);
    }
    default:
      return EFI_SUCCESS;  // opcodes the browser does not show (defaults, vendor data) are skipped
  }
}

}  // namespace

EFI_STATUS FormSetRead(const UINT8* package, UINTN length, FORM_SET* set) {
  if (package == nullptr || set == nullptr || length < sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_INVALID_PARAMETER;
  // The length is a 24-bit little-endian number: bytes 34 12 00 (hexadecimal) give 0x1234. The
  // fourth byte is the package type.
  const UINTN packageLength = package[0] | static_cast<UINTN>(package[1]) << 8 | static_cast<UINTN>(package[2]) << 16;
  if (package[3] != EFI_HII_PACKAGE_FORMS || packageLength < sizeof(EFI_HII_PACKAGE_HEADER) || packageLength > length) {
    return EFI_INVALID_PARAMETER;
  }
  // The set is cleared only once the package header is accepted. An error later on leaves it
  // partly filled, so callers should use it only after EFI_SUCCESS.
  auto* bytes = reinterpret_cast<UINT8*>(set);
  for (UINTN index = 0; index < sizeof(FORM_SET); ++index) bytes[index] = 0;
  READER reader = {};
  reader.Set = set;
  reader.Collecting = -1;
  bool found = false;
  for (UINTN offset = sizeof(EFI_HII_PACKAGE_HEADER); offset < packageLength && !reader.Done;) {
    if (packageLength - offset < sizeof(EFI_IFR_OP_HEADER)) return EFI_INVALID_PARAMETER;
    const UINT8* at = package + offset;
    const UINT8 opCode = at[0];
    // The second byte packs two fields: the low seven bits are the record's length, the top bit
    // says that it opens a scope. 0x8E is a 14-byte record with a scope.
    const UINT8 opLength = at[1] & 0x7F;
    const bool scope = (at[1] & 0x80) != 0;
    // The lower bound also guarantees progress: a length of 0 would keep the loop on the same
    // opcode for ever.
    if (opLength < sizeof(EFI_IFR_OP_HEADER) || opLength > packageLength - offset) return EFI_INVALID_PARAMETER;
    offset += opLength;

    if (!reader.InFormSet) {
      // Before the form set only its own opcode matters; anything else is skipped with its scope.
      if (opCode == EFI_IFR_FORM_SET_OP && reader.Depth == 0) {
        if (opLength < sizeof(EFI_IFR_FORM_SET) || !scope) return EFI_INVALID_PARAMETER;
        const auto record = ReadRecord<EFI_IFR_FORM_SET>(at);
        const UINTN classes = record.Flags & EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK;
        // The class GUIDs follow the fixed fields. With a count of 2, the record must be 32 bytes
        // longer than EFI_IFR_FORM_SET; the GUIDs themselves are not kept.
        if (opLength < sizeof(EFI_IFR_FORM_SET) + classes * sizeof(EFI_GUID)) return EFI_INVALID_PARAMETER;
        set->Guid = record.Guid;
        set->Title = record.FormSetTitle;
        set->Help = record.Help;
        found = true;
        reader.InFormSet = true;
        if (EFI_STATUS status = Push(&reader, SCOPE::FormSet); EFI_ERROR(status)) return status;
        continue;
      }
      if (opCode == EFI_IFR_END_OP) {
        if (EFI_STATUS status = Pop(&reader); EFI_ERROR(status)) return status;
      } else if (scope) {
        if (EFI_STATUS status = Push(&reader, SCOPE::Other); EFI_ERROR(status)) return status;
      }
      continue;
    }

    if (opCode == EFI_IFR_END_OP) {
      // An operand may open a scope around the expression, and its END also finishes the
      // expression, so later operators are not added to the condition.
      reader.Collecting = -1;
      if (EFI_STATUS status = Pop(&reader); EFI_ERROR(status)) return status;
      continue;
    }
    const UINTN conditionsBefore = set->ConditionCount;
    EFI_STATUS status = ReadOp(&reader, at, opCode, opLength);
    if (EFI_ERROR(status)) return status;
    if (!scope) {
      // A suppress-if without a scope hides nothing; a form without one holds nothing.
      if (opCode == EFI_IFR_SUPPRESS_IF_OP) reader.Collecting = -1;
      if (opCode == EFI_IFR_FORM_OP) reader.InForm = false;
      continue;
    }
    if (opCode == EFI_IFR_FORM_OP) {
      status = Push(&reader, SCOPE::Form);
    } else if (opCode == EFI_IFR_SUPPRESS_IF_OP && set->ConditionCount > conditionsBefore) {
      // The suppress-if has just appended its condition, so the last index is its own. The scope
      // remembers it for the statements inside.
      status = Push(&reader, SCOPE::Suppress, static_cast<UINT8>(set->ConditionCount - 1));
    } else {
      status = Push(&reader, SCOPE::Other);
    }
    if (EFI_ERROR(status)) return status;
  }
  // Tested before the scope check, so a package without a form set answers EFI_NOT_FOUND even if
  // some other scope in it was left open.
  if (!found) return EFI_NOT_FOUND;
  // The form set's scope must close within the package.
  if (!reader.Done) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// The first checkbox with the id decides. Its Varstore index is valid because AddStatement refuses
// a checkbox without storage, but buffers must have an entry for each varstore. *value is
// untouched on false.
bool FormSetCheckboxValue(const FORM_SET& set, UINT8* const* buffers, EFI_QUESTION_ID questionId, UINT8* value) {
  for (UINTN index = 0; index < set.StatementCount; ++index) {
    const FORM_STATEMENT& statement = set.Statements[index];
    if (statement.QuestionId != questionId || statement.Kind != STATEMENT_KIND::Checkbox) continue;
    *value = buffers[statement.Varstore][statement.Offset];
    return true;
  }
  return false;
}

// Evaluates each condition as a postfix expression. With checkboxes 5 and 6 both set, "5 equals 1,
// 6 equals 0, OR" pushes true, then false, and OR leaves a single true: the statement is hidden.
bool FormSetSuppressed(const FORM_SET& set, UINT8* const* buffers, const FORM_STATEMENT& statement) {
  for (UINTN index = 0; index < statement.ConditionCount; ++index) {
    const FORM_CONDITION& condition = set.Conditions[statement.Conditions[index]];
    // No operator pushes more than one value and Count is at most FormSetMaximumConditionOps, so
    // the stack cannot overflow.
    bool stack[FormSetMaximumConditionOps];
    UINTN depth = 0;
    bool wellFormed = condition.Count != 0;
    for (UINTN at = 0; at < condition.Count && wellFormed; ++at) {
      const CONDITION_OP& op = condition.Ops[at];
      switch (op.OpCode) {
        case EFI_IFR_EQ_ID_VAL_OP: {
          UINT8 value = 0;
          // A question that is not a checkbox of the set compares as false, so a NOT after it
          // turns the result to true.
          stack[depth++] = FormSetCheckboxValue(set, buffers, op.QuestionId, &value) && value == op.Value;
          break;
        }
        case EFI_IFR_TRUE_OP:
        case EFI_IFR_FALSE_OP:
          stack[depth++] = op.OpCode == EFI_IFR_TRUE_OP;
          break;
        case EFI_IFR_NOT_OP:
          if (depth < 1) wellFormed = false;
          else stack[depth - 1] = !stack[depth - 1];
          break;
        default:  // OR, AND
          if (depth < 2) {
            wellFormed = false;
            break;
          }
          // After the decrement, stack[depth] is the right operand and stack[depth - 1] the left
          // one, which the result replaces.
          --depth;
          stack[depth - 1] = op.OpCode == EFI_IFR_OR_OP ? (stack[depth - 1] || stack[depth])
                                                        : (stack[depth - 1] && stack[depth]);
          break;
      }
    }
    // Exactly one value must remain. Two operands without an operator to join them leave depth 2,
    // and the condition is ignored.
    if (wellFormed && depth == 1 && stack[0]) return true;
  }
  return false;
}
