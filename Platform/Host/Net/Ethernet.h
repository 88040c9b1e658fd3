// Ethernet frames as the host network carries them: whole frames from the destination address on (no
// preamble, no FCS), with an optional 802.1Q tag, and the MAC-address helpers every station uses.
#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/Types.h"

namespace host {

using FRAME = std::vector<UINT8>;
using MAC_ADDRESS = std::array<UINT8, 6>;

inline constexpr UINT16 ETHERTYPE_IPV4 = 0x0800;
inline constexpr UINT16 ETHERTYPE_ARP = 0x0806;
inline constexpr UINT16 ETHERTYPE_VLAN = 0x8100;

inline constexpr size_t ETHERNET_ADDRESS_SIZE = 6;
inline constexpr size_t ETHERNET_HEADER_SIZE = 14;
inline constexpr size_t VLAN_TAG_SIZE = 4;
inline constexpr size_t ETHERNET_MINIMUM_FRAME = 60;  // without the FCS; shorter frames are padded
inline constexpr size_t ETHERNET_MTU = 1500;
// The longest frame a NIC takes in: the MTU, the header and one VLAN tag.
inline constexpr size_t ETHERNET_MAXIMUM_FRAME = ETHERNET_MTU + ETHERNET_HEADER_SIZE + VLAN_TAG_SIZE;

inline constexpr MAC_ADDRESS BROADCAST_MAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline bool IsBroadcast(const MAC_ADDRESS& mac) { return mac == BROADCAST_MAC; }
inline bool IsMulticast(const MAC_ADDRESS& mac) { return (mac[0] & 1) != 0 && !IsBroadcast(mac); }

inline MAC_ADDRESS MacFrom(const UINT8* bytes) {
  MAC_ADDRESS mac;
  memcpy(mac.data(), bytes, mac.size());
  return mac;
}
inline MAC_ADDRESS MacFrom(const EFI_MAC_ADDRESS& mac) { return MacFrom(mac.Addr); }
EFI_MAC_ADDRESS EfiMac(const MAC_ADDRESS& mac);
// "00:11:22:aa:bb:cc" (or with '-'); nullopt for anything else.
std::optional<MAC_ADDRESS> ParseMac(std::string_view text);
std::string MacText(const MAC_ADDRESS& mac);  // lower-case, colon-separated

// The header fields of a frame, with the tag (if any) taken apart.
struct FRAME_HEADER {
  MAC_ADDRESS Destination = {};
  MAC_ADDRESS Source = {};
  bool Tagged = false;
  UINT16 VlanId = 0;  // the 12-bit identifier of the tag
  UINT8 Priority = 0;
  UINT16 EtherType = 0;
  size_t HeaderLength = 0;  // 14, or 18 with a tag
};

// *to holds a copy of from, in the buffer it has (its capacity is kept for a frame that reuses it).
inline void CopyFrame(FRAME* to, const FRAME& from) {
  if (to->size() != from.size()) {
    to->assign(from.begin(), from.end());
    return;
  }
  if (!from.empty()) memcpy(to->data(), from.data(), from.size());
}

// nullopt for a frame too short for its header.
std::optional<FRAME_HEADER> ParseFrame(const UINT8* frame, size_t length);
// The same into *header (false for a frame too short, *header then partly written).
bool ParseFrameInto(const UINT8* frame, size_t length, FRAME_HEADER* header);

// A frame from its parts: tagged when vlanId is not 0, padded to the Ethernet minimum.
FRAME BuildFrame(const MAC_ADDRESS& destination, const MAC_ADDRESS& source, UINT16 etherType, const UINT8* payload,
                 size_t payloadLength, UINT16 vlanId = 0);
// The header and padding of such a frame in *frame (whose old contents go, and whose capacity stays, for a
// sender that reuses it), leaving the payloadLength bytes to the caller: where they go is returned.
UINT8* PrepareFrame(FRAME* frame, const MAC_ADDRESS& destination, const MAC_ADDRESS& source, UINT16 etherType,
                    size_t payloadLength, UINT16 vlanId = 0);
// A whole frame into *frame, the same way.
void BuildFrameInto(FRAME* frame, const MAC_ADDRESS& destination, const MAC_ADDRESS& source, UINT16 etherType,
                    const UINT8* payload, size_t payloadLength, UINT16 vlanId = 0);

inline UINT16 ReadBigEndian16(const UINT8* bytes) { return static_cast<UINT16>((bytes[0] << 8) | bytes[1]); }
inline void WriteBigEndian16(UINT8* bytes, UINT16 value) {
  bytes[0] = static_cast<UINT8>(value >> 8);
  bytes[1] = static_cast<UINT8>(value);
}
inline UINT32 ReadBigEndian32(const UINT8* bytes) {
  return static_cast<UINT32>(bytes[0]) << 24 | static_cast<UINT32>(bytes[1]) << 16 |
         static_cast<UINT32>(bytes[2]) << 8 | bytes[3];
}
inline void WriteBigEndian32(UINT8* bytes, UINT32 value) {
  WriteBigEndian16(bytes, static_cast<UINT16>(value >> 16));
  WriteBigEndian16(bytes + 2, static_cast<UINT16>(value));
}

}  // namespace host
