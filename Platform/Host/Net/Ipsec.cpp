// The host platform's IPsec service: ProcessExt as the test has set it up, and the recycling of the buffers
// of each packet it rebuilt.
#include "Platform/Host/Net/Ipsec.h"

#include <cstring>

namespace host {
namespace {

// One's-complement sum of big-endian 16-bit words, not yet inverted; an odd last byte counts as
// the high half of a word. Carries are folded back in, so 0xFFFF + 0x0001 = 0x10000 becomes
// 0x0001.
UINT16 Sum(const UINT8* bytes, size_t length) {
  UINT32 sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<UINT32>(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2 != 0) sum += static_cast<UINT32>(bytes[length - 1] << 8);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(sum);
}

}  // namespace

IpsecService::IpsecService(Platform& platform) : platform_(platform) {
  protocol_.ProcessExt = &ProcessExt;
  protocol_.Process = &Process;
  protocol_.DisabledEvent = nullptr;
  protocol_.DisabledFlag = FALSE;
  platform_.Protocols().InstallProtocolInterface(&handle_, &gEfiIpSec2ProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

IpsecService::~IpsecService() {
  // Packets not yet recycled still have events whose context points into rebuilds_, so the events
  // are closed before the list is destroyed.
  for (REBUILD& rebuild : rebuilds_) platform_.Events().CloseEvent(rebuild.Recycle);
  if (handle_ != nullptr) platform_.Protocols().UninstallProtocolInterface(handle_, &gEfiIpSec2ProtocolGuid, &protocol_);
}

// Runs when the receiver of a rebuilt packet signals its recycle event. The fragment table and the
// bytes both live in the REBUILD entry, so neither may be used after this.
VOID EFIAPI IpsecService::OnRecycle(EFI_EVENT event, VOID* context) {
  auto* rebuild = static_cast<REBUILD*>(context);
  IpsecService* service = rebuild->Service;
  ++service->recycled_;
  service->platform_.Events().CloseEvent(event);
  for (auto it = service->rebuilds_.begin(); it != service->rebuilds_.end(); ++it) {
    // The context is a plain pointer but erase needs an iterator, hence the search by address.
    if (&*it == rebuild) {
      service->rebuilds_.erase(it);
      break;
    }
  }
}

EFI_STATUS EFIAPI IpsecService::ProcessExt(EFI_IPSEC2_PROTOCOL* This, EFI_HANDLE, UINT8 IpVersion, VOID* IpHead,
                                           UINT8*, VOID** OptionsBuffer, UINT32* OptionsLength,
                                           EFI_IPSEC_FRAGMENT_DATA** FragmentTable, UINT32* FragmentCount,
                                           EFI_IPSEC_TRAFFIC_DIR TrafficDirection, EFI_EVENT* RecycleSignal) {
  IpsecService* service = Platform::Current().FindComponent<IpsecService>();
  // The direction check also bounds the index into calls_, which has two elements.
  if (service == nullptr || This != &service->protocol_ || IpVersion != 4 || IpHead == nullptr ||
      FragmentTable == nullptr || FragmentCount == nullptr || RecycleSignal == nullptr ||
      TrafficDirection > EfiIPsecOutBound) {
    return EFI_INVALID_PARAMETER;
  }
  // Counted before the mode is looked at, so passed-through and failed calls count as well.
  ++service->calls_[TrafficDirection];
  switch (service->mode_) {
    case IPSEC_MODE::PassThrough:
      return EFI_SUCCESS;
    case IPSEC_MODE::Fail:
      return service->failure_;
    case IPSEC_MODE::Rebuild:
    case IPSEC_MODE::RebuildWhole:
    case IPSEC_MODE::RebuildEmpty:
      break;
  }

  // The fragments are gathered into one new buffer, so the XOR below leaves the caller's data
  // unchanged.
  std::vector<UINT8> payload;
  for (UINT32 i = 0; i < *FragmentCount; ++i) {
    const auto* bytes = static_cast<const UINT8*>((*FragmentTable)[i].FragmentBuffer);
    payload.insert(payload.end(), bytes, bytes + (*FragmentTable)[i].FragmentLength);
  }
  // Done before any header is put in front, so only the payload changes. With key 0x0F a byte 0x41
  // becomes 0x4E, and a key of 0 changes nothing.
  for (UINT8& byte : payload) byte ^= service->key_;

  // A list keeps its elements in place while others come and go. The event context and the table
  // handed out rely on that.
  REBUILD& rebuild = service->rebuilds_.emplace_back();
  rebuild.Service = service;
  if (service->mode_ == IPSEC_MODE::RebuildWhole) {
    // The whole datagram in network order: the header given, its options, a length and checksum of its own.
    auto* head = static_cast<UINT8*>(IpHead);
    const UINT32 options = OptionsLength != nullptr && OptionsBuffer != nullptr && *OptionsBuffer != nullptr
                               ? *OptionsLength
                               : 0;
    rebuild.Bytes.assign(head, head + 20);
    if (options != 0) {
      const auto* optionBytes = static_cast<const UINT8*>(*OptionsBuffer);
      rebuild.Bytes.insert(rebuild.Bytes.end(), optionBytes, optionBytes + options);
    }
    const size_t headerLength = rebuild.Bytes.size();
    // Version 4 and the header length in 32-bit words: 20 bytes plus 4 of options give 24 / 4 = 6,
    // so 0x46. The options' length has to be a multiple of 4 for this to be exact.
    rebuild.Bytes[0] = static_cast<UINT8>(0x40 | headerLength / 4);
    const size_t total = headerLength + payload.size();
    // With a 24-byte header and 1000 bytes of payload the total is 1024, stored as 0x04, 0x00.
    rebuild.Bytes[2] = static_cast<UINT8>(total >> 8);
    rebuild.Bytes[3] = static_cast<UINT8>(total);
    // The checksum is computed with its own field zero, and the copied header may hold an old
    // value there.
    rebuild.Bytes[10] = 0;
    rebuild.Bytes[11] = 0;
    UINT16 checksum = static_cast<UINT16>(~Sum(rebuild.Bytes.data(), headerLength));
    rebuild.Bytes[10] = static_cast<UINT8>(checksum >> 8);
    rebuild.Bytes[11] = static_cast<UINT8>(checksum);
    std::memset(IpHead, 0, 20);
  }
  // This is the last change to Bytes: the table below points into it, and further growth could
  // move the storage.
  rebuild.Bytes.insert(rebuild.Bytes.end(), payload.begin(), payload.end());
  // Two pieces, so the driver builds its packet over a table of more than one fragment.
  const UINT32 total = static_cast<UINT32>(rebuild.Bytes.size());
  // A whole datagram keeps its header in the first piece.
  const UINT32 header = service->mode_ == IPSEC_MODE::RebuildWhole ? (rebuild.Bytes[0] & 0x0F) * 4u : 0;
  // Of 1024 bytes with a 24-byte header the first piece takes 512; of 30 bytes with a 20-byte
  // header it takes 20 instead of 15. A configured split replaces this choice and is limited only
  // by the total.
  UINT32 first = total / 2 > header ? total / 2 : (header < total ? header : total);
  if (service->split_ != 0) first = service->split_ < total ? service->split_ : total;
  rebuild.Table[0] = {first, rebuild.Bytes.data()};
  rebuild.Table[1] = {total - first, rebuild.Bytes.data() + first};
  EFI_STATUS status = service->platform_.Events().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &OnRecycle, &rebuild,
                                                              nullptr, &rebuild.Recycle);
  if (EFI_ERROR(status)) {
    // Without an event the entry could not be recycled, so it is dropped before the table, count
    // and signal are handed over. It is the last element, having been added by this call.
    service->rebuilds_.pop_back();
    return status;
  }
  ++service->rebuilt_;
  *FragmentTable = rebuild.Table;
  *FragmentCount = first == 0 ? 1 : 2;
  // A single byte of data halves to 0, leaving the first piece empty; the second moves into its
  // place and the count is 1.
  if (first == 0) rebuild.Table[0] = rebuild.Table[1];
  // The entry and its event exist all the same, so the packet stays outstanding until the event is
  // signalled.
  if (service->mode_ == IPSEC_MODE::RebuildEmpty) *FragmentCount = 0;
  *RecycleSignal = rebuild.Recycle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IpsecService::Process(EFI_IPSEC2_PROTOCOL*, EFI_HANDLE, UINT8, VOID*, UINT8*, VOID*, UINT32,
                                        EFI_IPSEC_FRAGMENT_DATA**, UINT32*, EFI_IPSEC_TRAFFIC_DIR, EFI_EVENT*) {
  return EFI_UNSUPPORTED;
}

}  // namespace host
