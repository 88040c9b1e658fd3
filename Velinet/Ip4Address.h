// IPv4 addresses as Velinet judges them (host order): the limited broadcast, multicast, a holed mask, a
// usable host address, and the network-order records of the protocols.
#pragma once

#include "Net/Address.h"
#include "Support/Library.h"
#include "Support/Unaligned.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

inline constexpr UINT32 Ip4LimitedBroadcast = 0xFFFFFFFF;

inline bool IsMulticastAddress(UINT32 address) { return (address & 0xF0000000) == 0xE0000000; }

// A mask whose ones are not contiguous (NetMaskLength's answer for one).
inline bool MaskHasHoles(UINT32 mask) { return NetMaskLength(mask) == 33; }

// An address a station can carry: class A, B or C under a contiguous, non-zero mask, its host part neither
// all zeros nor all ones. Addresses from a lease, a stored configuration or a caller are held to it.
inline bool UsableHostAddress(UINT32 address, UINT32 mask) {
  if (mask == 0 || MaskHasHoles(mask)) return false;
  if (NetIpClass(address) > IP4_ADDR_CLASSC) return false;
  UINT32 host = address & ~mask;
  return host != 0 && host != ~mask;
}

// An address of the protocols' records (network order, maybe unaligned) in host order, and back.
inline UINT32 HostOrderOf(const EFI_IPv4_ADDRESS& address) { return SwapBytes32(ReadUnaligned32(&address)); }
inline void StoreNetworkOrder(EFI_IPv4_ADDRESS* address, UINT32 value) {
  WriteUnaligned32(address, SwapBytes32(value));
}
