// The stored configuration of an interface: one non-volatile variable per interface, named by the MAC (and
// VLAN) text, holding a checksummed table of typed records with the items' values.
#pragma once

#include "Uefi/Types.h"

struct CONFIG2_CONTEXT;

// The variable's attributes: non-volatile, boot-service access.
inline constexpr UINT32 StoredConfigAttributes = 0x3;

// The layout, little-endian: a 4-byte header, RecordCount 12-byte records, then the values back to back.
#pragma pack(push, 1)
struct STORED_CONFIG_RECORD {
  UINT16 ValueOffset;  // from the start of the variable
  UINT16 Reserved;     // written as 0, never read
  UINT32 ValueSize;
  UINT32 ItemType;  // EFI_IP4_CONFIG2_DATA_TYPE
};

struct STORED_CONFIG {
  UINT16 Checksum;  // the complement of the block sum of the whole variable taken with Checksum 0
  UINT16 RecordCount;
  // STORED_CONFIG_RECORD Records[RecordCount], then the values.
};
#pragma pack(pop)

static_assert(sizeof(STORED_CONFIG_RECORD) == 12 && sizeof(STORED_CONFIG) == 4);

// Stores every non-volatile item of the instance that holds a value in the variable called name.
// EFI_OUT_OF_RESOURCES when the variable would need an offset past 65535 or memory is short.
[[nodiscard]] EFI_STATUS WriteStoredConfig(const CHAR16* name, CONFIG2_CONTEXT* instance);
// Loads the variable called name into the instance's items. EFI_NOT_FOUND when there is no usable variable
// (a damaged one, or one with other attributes, has been deleted).
[[nodiscard]] EFI_STATUS ReadStoredConfig(const CHAR16* name, CONFIG2_CONTEXT* instance);
