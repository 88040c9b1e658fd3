// Device path to text: the walk over the nodes, the separators between them and the growing text buffer.
#include "DevicePathText/DevicePathText.h"

#include "DevicePathText/NodeText.h"
#include "Support/DevicePath.h"
#include "Support/Memory.h"
#include "Support/Print.h"

void TextAppend(TEXT_BUFFER* buffer, const CHAR16* format, ...) {
  if (buffer->Failed) return;
  VA_LIST arguments;
  VA_START(arguments, format);
  VA_LIST counting;
  VA_COPY(counting, arguments);
  UINTN count = FormatUnicodeLength(format, counting);
  VA_END(counting);

  if (buffer->Capacity < (buffer->Length + count + 1) * sizeof(CHAR16)) {
    // Room for twice what this append needs, and at least double the old capacity: the many short
    // appends of a long node then copy the text a logarithmic number of times, not once per append.
    UINTN capacity = (buffer->Length + 2 * count + 2) * sizeof(CHAR16);
    if (capacity < 2 * buffer->Capacity) capacity = 2 * buffer->Capacity;
    auto* text = static_cast<CHAR16*>(PoolAlloc(capacity));
    if (text == nullptr) {
      buffer->Failed = true;
      VA_END(arguments);
      return;
    }
    if (buffer->Text != nullptr) {
      MemCopy(text, buffer->Text, buffer->Length * sizeof(CHAR16));
      PoolFree(buffer->Text);
    }
    text[buffer->Length] = 0;
    buffer->Text = text;
    buffer->Capacity = capacity;
  }
  buffer->Length += FormatUnicodeList(buffer->Text + buffer->Length,
                                      buffer->Capacity - buffer->Length * sizeof(CHAR16), format, arguments);
  VA_END(arguments);
}

CHAR16* DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* path, bool displayOnly, bool allowShortcuts) {
  if (path == nullptr) return nullptr;
  TEXT_BUFFER buffer = {};

  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    UINTN length = DevicePathNodeLength(node);
    // A node shorter than its header cannot be stepped over (a length of 0 would never advance): the text
    // ends with the nodes before it.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;

    const NODE_TEXT_ENTRY* entry = FindNodeText(DevicePathType(node), DevicePathSubType(node));
    if (buffer.Length > 0 && !IsEndInstanceEntry(entry) && buffer.Text[buffer.Length - 1] != u',') {
      TextAppend(&buffer, u"/");
    }

    // The routines read the node's fields from a naturally aligned copy, with zero bytes after it.
    auto* copy = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAlloc(length + NodeCopyPadding));
    if (copy == nullptr) {
      buffer.Failed = true;
      break;
    }
    MemCopy(copy, node, length);
    MemZero(reinterpret_cast<UINT8*>(copy) + length, NodeCopyPadding);
    if (entry != nullptr && length >= entry->MinimumLength) {
      entry->Routine(&buffer, copy, displayOnly, allowShortcuts);
    } else {
      // Unknown nodes, and known ones too short for their fixed fields, print their bytes.
      GenericNodeText(&buffer, copy);
    }
    PoolFree(copy);
    if (buffer.Failed) break;
  }

  if (buffer.Failed) {
    if (buffer.Text != nullptr) PoolFree(buffer.Text);
    return nullptr;
  }
  if (buffer.Text == nullptr) return static_cast<CHAR16*>(PoolAllocZero(sizeof(CHAR16)));
  return buffer.Text;
}
