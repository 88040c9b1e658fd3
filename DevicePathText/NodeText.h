// The text of one device-path node: the growing text buffer, the table of node-text routines and the
// generic form for nodes outside it.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Types.h"

// The growing output. Capacity is in bytes; Failed is set when the buffer could not grow, after which
// appends do nothing.
struct TEXT_BUFFER {
  CHAR16* Text;
  UINTN Length;
  UINTN Capacity;
  bool Failed;
};

// Formats (CHAR16 format, Support/Print.h) at the end of the text, growing the buffer as needed.
void TextAppend(TEXT_BUFFER* buffer, const CHAR16* format, ...);

// Node copies carry this many zero bytes after the node, so a string that runs to the node's end is still
// terminated inside the copy (two CHAR16 terminators even for an odd-length node).
inline constexpr UINTN NodeCopyPadding = 4;

// A routine reads a copy of its node (naturally aligned, NodeCopyPadding zero bytes after it, at least
// MinimumLength bytes long).
typedef void (*NODE_TEXT_ROUTINE)(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly,
                                  bool allowShortcuts);

struct NODE_TEXT_ENTRY {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinimumLength;  // the node's fixed part: a shorter node prints the generic form
  NODE_TEXT_ROUTINE Routine;
};

// The table's entry for the node type, or nullptr.
const NODE_TEXT_ENTRY* FindNodeText(UINT8 type, UINT8 subType);
bool IsEndInstanceEntry(const NODE_TEXT_ENTRY* entry);

// "HardwarePath(3,...)" style text for nodes without a routine of their own.
void GenericNodeText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node);
