// The stored configuration: every non-volatile item that holds a value, written as a checksummed table of
// records with the values packed from the end of the variable backwards, and read back at creation.
#include "Velinet/ConfigStore.h"

#include "Net/Checksum.h"
#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"
#include "Uefi/Ip4Config2.h"
#include "Velinet/Config2Data.h"

namespace {

constexpr UINTN HeaderBytes = sizeof(STORED_CONFIG);
constexpr UINTN RecordBytes = sizeof(STORED_CONFIG_RECORD);
constexpr UINTN LargestOffset = 0xFFFF;

bool Stored(const CONFIG2_ITEM_SLOT& item) { return !(item.ItemFlags & ITEM_VOLATILE) && !EFI_ERROR(item.Status); }

[[nodiscard]] EFI_STATUS DeleteVariable(const CHAR16* name) {
  return gRT->SetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid), 0, 0,
                          nullptr);
}

// Whether a stored value fits its item: the policy a known one, the lists whole entries within their bounds.
bool ValueFits(UINT32 type, const UINT8* value, UINT32 size) {
  switch (type) {
    case Ip4Config2DataTypePolicy:
      return size == sizeof(UINT32) && ReadUnaligned32(value) < Ip4Config2PolicyMax;
    case Ip4Config2DataTypeManualAddress:
      return size != 0 && size % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 0 &&
             size / sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) <= Config2MaximumManualAddresses;
    case Ip4Config2DataTypeGateway:
      return size != 0 && size % sizeof(EFI_IPv4_ADDRESS) == 0 &&
             size / sizeof(EFI_IPv4_ADDRESS) <= Config2MaximumGateways;
    case Ip4Config2DataTypeDnsServer:
      return size != 0 && size % sizeof(EFI_IPv4_ADDRESS) == 0 &&
             size / sizeof(EFI_IPv4_ADDRESS) <= Config2MaximumDnsServers;
    default:
      return false;
  }
}

// The record table must lie inside the variable and every value inside it after the table; a variable that
// breaks this was not written by us and is treated as damaged.
bool LayoutSound(const UINT8* bytes, UINTN size) {
  if (size < HeaderBytes) return false;
  UINTN count = ReadUnaligned16(bytes + 2);
  UINTN valuesStart = HeaderBytes + count * RecordBytes;
  if (valuesStart > size) return false;
  for (UINTN index = 0; index < count; ++index) {
    const UINT8* record = bytes + HeaderBytes + index * RecordBytes;
    UINTN offset = ReadUnaligned16(record);
    UINTN length = ReadUnaligned32(record + 4);
    if (offset < valuesStart || offset > size || length > size - offset) return false;
  }
  return true;
}

}  // namespace

EFI_STATUS WriteStoredConfig(const CHAR16* name, CONFIG2_CONTEXT* instance) {
  UINTN size = HeaderBytes;
  for (const CONFIG2_ITEM_SLOT& item : instance->DataItem) {
    if (Stored(item)) size += RecordBytes + item.ValueSize;
  }
  // Offsets are 16 bits: the value stored last (the nearest to the records) has the smallest offset, the one
  // stored first the largest, which lies just before the end.
  UINTN largest = size;
  for (const CONFIG2_ITEM_SLOT& item : instance->DataItem) {
    if (Stored(item)) {
      largest -= item.ValueSize;
      break;
    }
  }
  if (largest > LargestOffset || size > 0xFFFFFFFFu) return EFI_OUT_OF_RESOURCES;

  auto* buffer = static_cast<UINT8*>(PoolAlloc(size));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT16 count = 0;
  UINTN position = size;
  for (UINT32 type = 0; type < Config2ItemCount; ++type) {
    const CONFIG2_ITEM_SLOT& item = instance->DataItem[type];
    if (!Stored(item)) continue;
    position -= item.ValueSize;
    MemCopy(buffer + position, item.Value, item.ValueSize);
    UINT8* record = buffer + HeaderBytes + count * RecordBytes;
    WriteUnaligned16(record, static_cast<UINT16>(position));
    WriteUnaligned16(record + 2, 0);
    WriteUnaligned32(record + 4, static_cast<UINT32>(item.ValueSize));
    WriteUnaligned32(record + 8, type);
    ++count;
  }
  WriteUnaligned16(buffer + 2, count);
  WriteUnaligned16(buffer, 0);
  WriteUnaligned16(buffer, static_cast<UINT16>(~BlockChecksum(buffer, static_cast<UINT32>(size))));

  auto* guid = const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid);
  EFI_STATUS status = gRT->SetVariable(const_cast<CHAR16*>(name), guid, StoredConfigAttributes, size, buffer);
  if (status == EFI_INVALID_PARAMETER || status == EFI_WRITE_PROTECTED) {
    // A variable of this name with other attributes (the operating system can make one) is not ours: it goes,
    // and ours takes its place.
    if (!EFI_ERROR(DeleteVariable(name))) {
      status = gRT->SetVariable(const_cast<CHAR16*>(name), guid, StoredConfigAttributes, size, buffer);
    }
  }
  PoolFree(buffer);
  return status;
}

EFI_STATUS ReadStoredConfig(const CHAR16* name, CONFIG2_CONTEXT* instance) {
  auto* guid = const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid);
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = gRT->GetVariable(const_cast<CHAR16*>(name), guid, &attributes, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  auto* buffer = static_cast<UINT8*>(PoolAlloc(size));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN readSize = size;
  status = gRT->GetVariable(const_cast<CHAR16*>(name), guid, &attributes, &readSize, buffer);
  if (EFI_ERROR(status) || readSize != size || attributes != StoredConfigAttributes ||
      BlockChecksum(buffer, static_cast<UINT32>(size)) != 0xFFFF || !LayoutSound(buffer, size)) {
    PoolFree(buffer);
    DebugMessage(DEBUG_WARN, "Velinet: stored configuration unusable, deleted\n");
    (void)DeleteVariable(name);
    return EFI_NOT_FOUND;
  }

  UINTN count = ReadUnaligned16(buffer + 2);
  for (UINTN index = 0; index < count; ++index) {
    const UINT8* record = buffer + HeaderBytes + index * RecordBytes;
    UINT32 type = ReadUnaligned32(record + 8);
    UINT32 length = ReadUnaligned32(record + 4);
    const UINT8* value = buffer + ReadUnaligned16(record);
    // A record that does not fit its item (or names none) is skipped; the others still load.
    if (!ValueFits(type, value, length)) continue;
    CONFIG2_ITEM_SLOT& item = instance->DataItem[type];
    if (item.ItemFlags & ITEM_FIXED_SIZE) {
      if (item.ValueSize != length) continue;
    } else {
      VOID* copy = PoolAlloc(length);
      if (copy == nullptr) continue;
      if (item.Value != nullptr) PoolFree(item.Value);
      item.Value = copy;
    }
    MemCopy(item.Value, value, length);
    item.ValueSize = length;
    item.Status = EFI_SUCCESS;
  }
  PoolFree(buffer);
  return EFI_SUCCESS;
}
