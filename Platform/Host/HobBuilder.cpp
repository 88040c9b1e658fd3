// The HOB list builder and the platform component that keeps an installed list alive.
#include "Platform/Host/HobBuilder.h"

#include <cstring>

namespace host {

namespace {

// Keeps the bytes of the installed HOB lists as long as the platform lives.
class HobListStore : public Component {
 public:
  // Growing the outer vector moves the inner ones without moving their heap buffers, so the
  // address of an earlier list stays valid. UINT64 elements give the 8-byte alignment that HOBs
  // need.
  std::vector<std::vector<UINT64>> Lists;
};

// Copies the object's raw bytes, so RECORD must be a plain structure whose memory layout is the
// HOB format.
template <typename RECORD>
void AppendRecord(std::vector<UINT8>& bytes, const RECORD& record) {
  const auto* begin = reinterpret_cast<const UINT8*>(&record);
  bytes.insert(bytes.end(), begin, begin + sizeof(record));
}

// Makes a well-formed record with a zero owner and the default attributes; callers then overwrite
// the fields they want different.
EFI_HOB_RESOURCE_DESCRIPTOR Descriptor(EFI_RESOURCE_TYPE type, UINT64 start, UINT64 length) {
  EFI_HOB_RESOURCE_DESCRIPTOR descriptor = {};
  descriptor.Header.HobType = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
  descriptor.Header.HobLength = sizeof(descriptor);
  descriptor.ResourceType = type;
  descriptor.ResourceAttribute = DefaultMemoryAttributes;
  descriptor.PhysicalStart = start;
  descriptor.ResourceLength = length;
  return descriptor;
}

}  // namespace

HobListBuilder& HobListBuilder::Resource(EFI_RESOURCE_TYPE type, UINT64 start, UINT64 length,
                                         EFI_RESOURCE_ATTRIBUTE_TYPE attributes, const EFI_GUID& owner) {
  EFI_HOB_RESOURCE_DESCRIPTOR descriptor = Descriptor(type, start, length);
  descriptor.ResourceAttribute = attributes;
  descriptor.Owner = owner;
  AppendRecord(hobs_, descriptor);
  return *this;
}

HobListBuilder& HobListBuilder::TruncatedResource(EFI_RESOURCE_TYPE type, UINT64 start, UINT64 length,
                                                  UINT16 lengthField) {
  EFI_HOB_RESOURCE_DESCRIPTOR descriptor = Descriptor(type, start, length);
  // Only the header's claim changes here; the room computed below decides how much of the record
  // is really stored.
  descriptor.Header.HobLength = lengthField;
  // The record takes the room its length field claims (at least a header), so the walk goes on after it.
  size_t room = lengthField < sizeof(EFI_HOB_GENERIC_HEADER) ? sizeof(descriptor) : ((lengthField + 7u) & ~7u);
  // A length field of 20 gives 24 bytes, so the record is cut after its owner GUID. A field of 4
  // is less than a header and keeps the full 48 bytes, while 64 leaves 16 zero bytes after the
  // record.
  std::vector<UINT8> bytes(room, 0);
  std::memcpy(bytes.data(), &descriptor, room < sizeof(descriptor) ? room : sizeof(descriptor));
  hobs_.insert(hobs_.end(), bytes.begin(), bytes.end());
  return *this;
}

HobListBuilder& HobListBuilder::Raw(UINT16 type, const std::vector<UINT8>& body) {
  // The stored length includes header and padding: a 5-byte body gives 8 + 5 rounded up to 16, and
  // the resize below adds the 3 missing zero bytes.
  size_t length = (sizeof(EFI_HOB_GENERIC_HEADER) + body.size() + 7) & ~static_cast<size_t>(7);
  EFI_HOB_GENERIC_HEADER header = {type, static_cast<UINT16>(length), 0};
  AppendRecord(hobs_, header);
  hobs_.insert(hobs_.end(), body.begin(), body.end());
  hobs_.resize(hobs_.size() + (length - sizeof(header) - body.size()), 0);
  return *this;
}

std::vector<UINT64> HobListBuilder::Build() const {
  EFI_HOB_HANDOFF_INFO_TABLE handoff = {};
  handoff.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  handoff.Header.HobLength = sizeof(handoff);
  handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff.BootMode = BOOT_WITH_FULL_CONFIGURATION;
  EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};

  std::vector<UINT8> bytes;
  AppendRecord(bytes, handoff);
  bytes.insert(bytes.end(), hobs_.begin(), hobs_.end());
  AppendRecord(bytes, end);
  // Every record appended is already a multiple of 8 bytes, so the rounding adds nothing and the
  // end marker fills the last word. Install relies on this to find it. An empty builder gives 56 +
  // 8 bytes, which is 8 words.
  std::vector<UINT64> words((bytes.size() + 7) / 8, 0);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

VOID* HobListBuilder::Install(Platform& platform) const {
  HobListStore* store = platform.FindComponent<HobListStore>();
  if (store == nullptr) store = &platform.AddComponent<HobListStore>();
  store->Lists.push_back(Build());
  // The addresses must come from the stored vector, not from a temporary, since the table keeps
  // pointing at this buffer after the builder is gone.
  std::vector<UINT64>& list = store->Lists.back();
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list.data());
  handoff->EfiMemoryBottom = platform.Memory().Base();
  handoff->EfiMemoryTop = platform.Memory().Base() + platform.Memory().Size();
  handoff->EfiFreeMemoryBottom = handoff->EfiMemoryBottom;
  handoff->EfiFreeMemoryTop = handoff->EfiMemoryTop;
  // Points at the end marker itself, not past it: for a list of 64 bytes this is its start plus
  // 56. It can be set only now, when the list has its final address.
  handoff->EfiEndOfHobList = reinterpret_cast<UINT64>(list.data()) + list.size() * sizeof(UINT64) -
                             sizeof(EFI_HOB_GENERIC_HEADER);
  platform.InstallConfigurationTable(&gEfiHobListGuid, list.data());
  return list.data();
}

}  // namespace host
