// ICMP: echo requests answered by the service, redirects applied to the children's route caches, error
// messages and other queries handed to the children that want them.
#pragma once

#include "Net/Packet.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

struct IPV4_SERVICE_CONTEXT;

// The class of an ICMP type.
inline constexpr UINT8 ICMP_INVALID_MESSAGE = 0;  // not handled: dropped
inline constexpr UINT8 ICMP_QUERY_MESSAGE = 1;
inline constexpr UINT8 ICMP_ERROR_MESSAGE = 2;

inline constexpr UINT8 ICMP_ECHO_REPLY = 0;
inline constexpr UINT8 ICMP_DEST_UNREACHABLE = 3;
inline constexpr UINT8 ICMP_REDIRECT = 5;
inline constexpr UINT8 ICMP_ECHO_REQUEST = 8;
inline constexpr UINT8 ICMP_TYPE_MAX = 16;

struct ICMP_CLASS {
  UINT8 Type;
  UINT8 Class;
};

// Indexed by type, 0..ICMP_TYPE_MAX.
extern const ICMP_CLASS IcmpClassTable[ICMP_TYPE_MAX + 1];
// The class of a type; ICMP_INVALID_MESSAGE above ICMP_TYPE_MAX.
UINT8 IcmpClassOf(UINT8 type);

// The (type, code) pairs the children's mode data reports.
inline constexpr UINT32 SupportedIcmpTypeCount = 23;
extern const EFI_IP4_ICMP_TYPE SupportedIcmpTypes[SupportedIcmpTypeCount];

#pragma pack(push, 1)
struct ICMP_HEAD {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
};
struct ICMP_QUERY_HEAD {
  ICMP_HEAD Head;
  UINT16 Identifier;
  UINT16 Sequence;
};
struct ICMP_ERROR_HEAD {
  ICMP_HEAD Head;
  UINT32 Fourth;      // the new gateway of a redirect (network order); unused otherwise
  EFI_IP4_HEADER IpHead;  // the start of the datagram the error reports, network order
};
#pragma pack(pop)

static_assert(sizeof(ICMP_HEAD) == 4);
static_assert(sizeof(ICMP_QUERY_HEAD) == 8);
static_assert(sizeof(ICMP_ERROR_HEAD) == 28);
static_assert(__builtin_offsetof(ICMP_ERROR_HEAD, IpHead) == 8);

// Every received ICMP datagram: header is its IPv4 header in host order, packet its payload. Owns the packet;
// the status says what became of the message (errors mean a drop).
[[nodiscard]] EFI_STATUS IcmpInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet);
[[nodiscard]] EFI_STATUS IcmpQueryInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header,
                                        PACKET_BUFFER* packet);
[[nodiscard]] EFI_STATUS IcmpErrorInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header,
                                        PACKET_BUFFER* packet);
[[nodiscard]] EFI_STATUS IcmpRedirectInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header,
                                           PACKET_BUFFER* packet, const ICMP_ERROR_HEAD* errorHead);
// Answers an echo request through the output path; releases the request.
[[nodiscard]] EFI_STATUS IcmpEchoReply(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header,
                                       PACKET_BUFFER* request);
