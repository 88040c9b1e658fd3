// The IPv4 header written in front of a packet, with the options its fragment carries and its checksum.
#include "Velinet/Ip4Header.h"

#include "Net/Checksum.h"
#include "Velinet/Ip4Address.h"
#include "Velinet/Options.h"

EFI_STATUS PrependHeader(PACKET_BUFFER* packet, const EFI_IP4_HEADER* head, const UINT8* options,
                         UINT32 optionsLength) {
  const bool first = (head->Fragmentation & Ip4OffsetMask) == 0;
  UINT32 carried = 0;
  if (optionsLength != 0) {
    EFI_STATUS status = OptionsForFragment(options, optionsLength, first, nullptr, &carried);
    if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) return status;
  }
  const UINT32 headerLength = Ip4MinHeaderLength + carried;
  if (headerLength > Ip4MaxHeaderLength || packet->TotalSize > Ip4MaxDatagramLength - headerLength) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT8* bytes = PacketExtend(packet, headerLength, true);
  if (bytes == nullptr) return EFI_BAD_BUFFER_SIZE;
  if (carried != 0) {
    UINT32 written = carried;
    EFI_STATUS status = OptionsForFragment(options, optionsLength, first, bytes + Ip4MinHeaderLength, &written);
    if (EFI_ERROR(status)) {
      PacketTrim(packet, headerLength, true);
      return status;
    }
  }
  auto* header = reinterpret_cast<EFI_IP4_HEADER*>(bytes);
  bytes[0] = static_cast<UINT8>(0x40 | (headerLength / 4));
  header->TypeOfService = head->TypeOfService;
  WriteUnaligned16(&header->TotalLength, SwapBytes16(static_cast<UINT16>(packet->TotalSize)));
  WriteUnaligned16(&header->Identification, SwapBytes16(head->Identification));
  WriteUnaligned16(&header->Fragmentation, SwapBytes16(head->Fragmentation));
  header->TimeToLive = head->TimeToLive;
  header->Protocol = head->Protocol;
  WriteUnaligned16(&header->Checksum, 0);
  StoreNetworkOrder(&header->SourceAddress, Ip4Source(head));
  StoreNetworkOrder(&header->DestinationAddress, Ip4Destination(head));
  WriteUnaligned16(&header->Checksum, static_cast<UINT16>(~BlockChecksum(bytes, headerLength)));
  packet->Ip.Ip4 = header;
  return EFI_SUCCESS;
}
