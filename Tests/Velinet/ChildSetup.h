// Children, station addresses and datagrams for Velinet's datagram tests and its wire fuzzer (no GoogleTest
// here). Children made with the service binding's CreateChild are configured and join groups through their
// own protocol; the station address is put on the primary link the way the address configuration does;
// datagrams are built byte by byte.
#pragma once

#include <vector>

#include "Net/Checksum.h"
#include "Platform/Host/Platform.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Tpl.h"
#include "Support/Unaligned.h"
#include "Uefi/Arp.h"
#include "Uefi/Ip4.h"
#include "Velinet/Child.h"
#include "Velinet/Entry.h"
#include "Velinet/Input.h"
#include "Velinet/Link.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"

namespace velinet_test {

// The child record behind a handle CreateChild made.
inline IPV4_CHILD* ChildRecord(EFI_HANDLE handle) {
  auto* ip4 = static_cast<EFI_IP4_PROTOCOL*>(host::Platform::Current().Protocols().Interface(handle,
                                                                                                gEfiIp4ProtocolGuid));
  if (ip4 == nullptr) return nullptr;
  return RecordOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(ip4);
}

// A configuration that takes one protocol on the default address, broadcasts included.
inline EFI_IP4_CONFIG_DATA ChildConfig(UINT8 protocol) {
  EFI_IP4_CONFIG_DATA config = {};
  config.DefaultProtocol = protocol;
  config.AcceptBroadcast = TRUE;
  config.UseDefaultAddress = TRUE;
  config.TimeToLive = 64;
  return config;
}

// With a station address of its own (host order).
inline EFI_IP4_CONFIG_DATA ChildConfigAt(UINT8 protocol, UINT32 station, UINT32 mask) {
  EFI_IP4_CONFIG_DATA config = ChildConfig(protocol);
  config.UseDefaultAddress = FALSE;
  WriteUnaligned32(&config.StationAddress, SwapBytes32(station));
  WriteUnaligned32(&config.SubnetMask, SwapBytes32(mask));
  return config;
}

// Configures a child through its own Configure.
inline EFI_STATUS ConfigureChild(IPV4_CHILD* child, const EFI_IP4_CONFIG_DATA& config) {
  EFI_IP4_CONFIG_DATA copy = config;
  return child->Ip4Protocol.Configure(&child->Ip4Protocol, &copy);
}

// Joins a group (host order) through the child's Groups.
inline EFI_STATUS JoinGroup(IPV4_CHILD* child, UINT32 group) {
  EFI_IPv4_ADDRESS address;
  WriteUnaligned32(&address, SwapBytes32(group));
  return child->Ip4Protocol.Groups(&child->Ip4Protocol, TRUE, &address);
}

// Puts a station address (and a default gateway when given) in force on the primary link, as the address
// configuration does.
inline EFI_STATUS SetStationAddress(IPV4_SERVICE_CONTEXT* service, UINT32 station, UINT32 mask, UINT32 gateway = 0) {
  TplRaise raised(TPL_CALLBACK);
  EFI_STATUS status = LinkSetAddress(service->PrimaryLink, station, mask);
  if (EFI_ERROR(status)) return status;
  status = RouteAdd(service->PrimaryRouteTable, station & mask, mask, 0);
  if (EFI_ERROR(status)) return status;
  if (gateway != 0) {
    status = RouteAdd(service->PrimaryRouteTable, 0, 0, gateway);
    if (EFI_ERROR(status)) return status;
  }
  service->ServiceState = SERVICE_CONFIGURED;
  return EFI_SUCCESS;
}

// A datagram as the tests write it; addresses in host order. Length and checksum are filled in unless
// given.
struct DATAGRAM {
  UINT32 Source = 0;
  UINT32 Destination = 0;
  UINT8 Protocol = 17;
  UINT16 Identification = 1;
  UINT16 Fragmentation = 0;  // flags and offset in 8-byte units, as on the wire
  UINT8 TimeToLive = 64;
  UINT8 TypeOfService = 0;
  std::vector<UINT8> Options;  // padded by the test itself to a multiple of 4
  std::vector<UINT8> Payload;
  int TotalLength = -1;    // -1: header plus payload
  int Checksum = -1;       // -1: the right one
  UINT8 VersionAndLength = 0;  // 0: version 4 and the header's own length
};

inline std::vector<UINT8> BuildDatagram(const DATAGRAM& datagram) {
  UINT32 headerLength = 20 + static_cast<UINT32>(datagram.Options.size());
  std::vector<UINT8> bytes(headerLength + datagram.Payload.size());
  bytes[0] = datagram.VersionAndLength != 0 ? datagram.VersionAndLength : static_cast<UINT8>(0x40 | headerLength / 4);
  bytes[1] = datagram.TypeOfService;
  UINT16 total = datagram.TotalLength >= 0 ? static_cast<UINT16>(datagram.TotalLength)
                                           : static_cast<UINT16>(bytes.size());
  WriteUnaligned16(&bytes[2], SwapBytes16(total));
  WriteUnaligned16(&bytes[4], SwapBytes16(datagram.Identification));
  WriteUnaligned16(&bytes[6], SwapBytes16(datagram.Fragmentation));
  bytes[8] = datagram.TimeToLive;
  bytes[9] = datagram.Protocol;
  WriteUnaligned32(&bytes[12], SwapBytes32(datagram.Source));
  WriteUnaligned32(&bytes[16], SwapBytes32(datagram.Destination));
  for (size_t i = 0; i < datagram.Options.size(); ++i) bytes[20 + i] = datagram.Options[i];
  UINT16 checksum = datagram.Checksum >= 0 ? static_cast<UINT16>(datagram.Checksum)
                                           : static_cast<UINT16>(~BlockChecksum(bytes.data(), headerLength));
  WriteUnaligned16(&bytes[10], checksum);
  for (size_t i = 0; i < datagram.Payload.size(); ++i) bytes[headerLength + i] = datagram.Payload[i];
  return bytes;
}

// Payload bytes 0, 1, 2, ... (mod 251, so no run repeats at a power of two).
inline std::vector<UINT8> PatternPayload(size_t length, UINT8 seed = 0) {
  std::vector<UINT8> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<UINT8>((i + seed) % 251);
  return bytes;
}

}  // namespace velinet_test
