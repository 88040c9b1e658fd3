// The IPv4 header written in front of a packet, or for the later fragments of a datagram, with the options
// its fragment carries and its checksum.
#include "Velinet/Ip4Header.h"

#include "Net/Checksum.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Options.h"

namespace {

// The length of the header a fragment carries: 20 bytes and the options it takes (all for the first
// fragment, those with the copy flag for the others), padded to a multiple of 4.
[[nodiscard]] EFI_STATUS CarriedHeaderLength(const UINT8* options, UINT32 optionsLength, bool first,
                                             UINT32* headerLength) {
  UINT32 carried = 0;
  if (optionsLength != 0) {
    EFI_STATUS status = OptionsForFragment(options, optionsLength, first, nullptr, &carried);
    if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) return status;
  }
  *headerLength = Ip4MinHeaderLength + carried;
  return *headerLength > Ip4MaxHeaderLength ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
}

// Writes a header of headerLength bytes (from CarriedHeaderLength) at bytes: the options, then the fields of
// head with totalLength and the fragmentation field given, in network order, the checksum field 0.
[[nodiscard]] EFI_STATUS WriteHeaderFields(UINT8* bytes, UINT32 headerLength, UINT16 totalLength,
                                           UINT16 fragmentation, const EFI_IP4_HEADER* head, const UINT8* options,
                                           UINT32 optionsLength, bool first) {
  if (headerLength > Ip4MinHeaderLength) {
    UINT32 written = headerLength - Ip4MinHeaderLength;
    EFI_STATUS status = OptionsForFragment(options, optionsLength, first, bytes + Ip4MinHeaderLength, &written);
    if (EFI_ERROR(status)) return status;
  }
  auto* header = reinterpret_cast<EFI_IP4_HEADER*>(bytes);
  bytes[0] = static_cast<UINT8>(0x40 | (headerLength / 4));
  header->TypeOfService = head->TypeOfService;
  WriteUnaligned16(&header->TotalLength, SwapBytes16(totalLength));
  WriteUnaligned16(&header->Identification, SwapBytes16(head->Identification));
  WriteUnaligned16(&header->Fragmentation, SwapBytes16(fragmentation));
  header->TimeToLive = head->TimeToLive;
  header->Protocol = head->Protocol;
  WriteUnaligned16(&header->Checksum, 0);
  StoreNetworkOrder(&header->SourceAddress, Ip4Source(head));
  StoreNetworkOrder(&header->DestinationAddress, Ip4Destination(head));
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PrependHeader(PACKET_BUFFER* packet, const EFI_IP4_HEADER* head, const UINT8* options,
                         UINT32 optionsLength) {
  const bool first = (head->Fragmentation & Ip4OffsetMask) == 0;
  UINT32 headerLength = 0;
  EFI_STATUS status = CarriedHeaderLength(options, optionsLength, first, &headerLength);
  if (EFI_ERROR(status)) return status;
  if (packet->TotalSize > Ip4MaxDatagramLength - headerLength) return EFI_BAD_BUFFER_SIZE;
  UINT8* bytes = PacketExtend(packet, headerLength, true);
  if (bytes == nullptr) return EFI_BAD_BUFFER_SIZE;
  status = WriteHeaderFields(bytes, headerLength, static_cast<UINT16>(packet->TotalSize), head->Fragmentation, head,
                             options, optionsLength, first);
  if (EFI_ERROR(status)) {
    PacketTrim(packet, headerLength, true);
    return status;
  }
  auto* header = reinterpret_cast<EFI_IP4_HEADER*>(bytes);
  WriteUnaligned16(&header->Checksum, static_cast<UINT16>(~BlockChecksum(bytes, headerLength)));
  packet->Ip.Ip4 = header;
  return EFI_SUCCESS;
}

EFI_STATUS FragmentHeaderPrepare(FRAGMENT_HEADER* header, const EFI_IP4_HEADER* head, const UINT8* options,
                                 UINT32 optionsLength) {
  EFI_STATUS status = CarriedHeaderLength(options, optionsLength, false, &header->Length);
  if (EFI_ERROR(status)) return status;
  status = WriteHeaderFields(header->Bytes, header->Length, 0, 0, head, options, optionsLength, false);
  if (EFI_ERROR(status)) return status;
  header->FixedSum = BlockChecksum(header->Bytes, header->Length);
  return EFI_SUCCESS;
}
