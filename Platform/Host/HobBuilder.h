// A HOB list builder for tests: the phase hand-off table, then resource descriptors of any type (and any
// other HOB) in the order given, then the end of the list, installed as the HOB-list configuration table.
//
//   host::HobListBuilder()
//       .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 1ULL << 30)
//       .Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x09000000, 0x1000)
//       .Install(Host());
#pragma once

#include <vector>

#include "Platform/Host/Platform.h"
#include "Uefi/Hob.h"

namespace host {

inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE DefaultMemoryAttributes =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED |
    EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

class HobListBuilder {
 public:
  HobListBuilder& Resource(EFI_RESOURCE_TYPE type, UINT64 start, UINT64 length,
                           EFI_RESOURCE_ATTRIBUTE_TYPE attributes = DefaultMemoryAttributes,
                           const EFI_GUID& owner = {});
  // Any other HOB: its header is made here, the body follows it and is padded to 8 bytes.
  HobListBuilder& Raw(UINT16 type, const std::vector<UINT8>& body);
  // A resource descriptor whose length field says lengthField (shorter than the record: a malformed HOB).
  HobListBuilder& TruncatedResource(EFI_RESOURCE_TYPE type, UINT64 start, UINT64 length, UINT16 lengthField);

  // The list's bytes, 8-byte aligned, as the configuration table will hold them (the hand-off table's
  // end-of-list pointer is filled in by Install).
  std::vector<UINT64> Build() const;
  // Installs a copy owned by the platform as the HOB-list configuration table (replacing an earlier one)
  // and returns its address.
  VOID* Install(Platform& platform) const;

 private:
  std::vector<UINT8> hobs_;
};

}  // namespace host
