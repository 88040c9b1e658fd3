// Ethernet frame and MAC-address helpers.
#include "Platform/Host/Net/Ethernet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host {

// Bytes after the sixth are zero, so equal addresses give equal structures.
EFI_MAC_ADDRESS EfiMac(const MAC_ADDRESS& mac) {
  EFI_MAC_ADDRESS result = {};
  memcpy(result.Addr, mac.data(), mac.size());
  return result;
}

std::optional<MAC_ADDRESS> ParseMac(std::string_view text) {
  // Six digit pairs and five separators make 17 characters. This also bounds the indexing below,
  // whose last digit is text[5 * 3 + 1] = text[16].
  if (text.size() != 17) return std::nullopt;
  MAC_ADDRESS mac = {};
  for (size_t i = 0; i < mac.size(); ++i) {
    unsigned value = 0;
    for (size_t digit = 0; digit < 2; ++digit) {
      char c = text[i * 3 + digit];
      unsigned nibble;
      if (c >= '0' && c <= '9') {
        nibble = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        nibble = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        nibble = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      // The first digit is the high one: "1f" gives 1 * 16 + 15 = 31.
      value = value * 16 + nibble;
    }
    // No separator follows the last pair. Each one is checked by itself, so ':' and '-' may be
    // mixed in one address.
    if (i + 1 < mac.size() && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return std::nullopt;
    mac[i] = static_cast<UINT8>(value);
  }
  return mac;
}

std::string MacText(const MAC_ADDRESS& mac) {
  char text[18];
  snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

bool ParseFrameInto(const UINT8* frame, size_t length, FRAME_HEADER* header) {
  if (frame == nullptr || length < ETHERNET_HEADER_SIZE) return false;
  header->Destination = MacFrom(frame);
  header->Source = MacFrom(frame + ETHERNET_ADDRESS_SIZE);
  UINT16 type = ReadBigEndian16(frame + 12);
  header->HeaderLength = ETHERNET_HEADER_SIZE;
  header->Tagged = false;
  header->VlanId = 0;
  header->Priority = 0;
  if (type == ETHERTYPE_VLAN) {
    if (length < ETHERNET_HEADER_SIZE + VLAN_TAG_SIZE) return false;
    UINT16 tci = ReadBigEndian16(frame + 14);
    header->Tagged = true;
    header->VlanId = tci & 0x0fff;
    header->Priority = static_cast<UINT8>(tci >> 13);
    type = ReadBigEndian16(frame + 16);
    header->HeaderLength += VLAN_TAG_SIZE;
  }
  header->EtherType = type;
  return true;
}

std::optional<FRAME_HEADER> ParseFrame(const UINT8* frame, size_t length) {
  FRAME_HEADER header;
  if (!ParseFrameInto(frame, length, &header)) return std::nullopt;
  return header;
}

FRAME BuildFrame(const MAC_ADDRESS& destination, const MAC_ADDRESS& source, UINT16 etherType, const UINT8* payload,
                 size_t payloadLength, UINT16 vlanId) {
  FRAME frame;
  BuildFrameInto(&frame, destination, source, etherType, payload, payloadLength, vlanId);
  return frame;
}

UINT8* PrepareFrame(FRAME* out, const MAC_ADDRESS& destination, const MAC_ADDRESS& source, UINT16 etherType,
                    size_t payloadLength, UINT16 vlanId) {
  FRAME& frame = *out;
  const size_t header = ETHERNET_HEADER_SIZE + (vlanId != 0 ? VLAN_TAG_SIZE : 0);
  // Sized once and filled in place, over the old contents; the padding of a short frame is zeros.
  const size_t length = std::max<size_t>(header + payloadLength, ETHERNET_MINIMUM_FRAME);
  frame.resize(length);
  UINT8* bytes = frame.data();
  if (header + payloadLength < length) memset(bytes + header + payloadLength, 0, length - header - payloadLength);
  memcpy(bytes, destination.data(), ETHERNET_ADDRESS_SIZE);
  memcpy(bytes + ETHERNET_ADDRESS_SIZE, source.data(), ETHERNET_ADDRESS_SIZE);
  if (vlanId != 0) {
    WriteBigEndian16(bytes + 12, ETHERTYPE_VLAN);
    WriteBigEndian16(bytes + 14, vlanId & 0x0fff);
  }
  WriteBigEndian16(bytes + header - 2, etherType);
  return bytes + header;
}

void BuildFrameInto(FRAME* out, const MAC_ADDRESS& destination, const MAC_ADDRESS& source, UINT16 etherType,
                    const UINT8* payload, size_t payloadLength, UINT16 vlanId) {
  UINT8* at = PrepareFrame(out, destination, source, etherType, payloadLength, vlanId);
  if (payloadLength != 0) memcpy(at, payload, payloadLength);
}

}  // namespace host
