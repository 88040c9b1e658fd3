// ICMP messages as the wire has them: their types and classes, the heads of queries and errors, and the
// (type, code) pairs the driver handles.
#pragma once

#include "Uefi/Ip4.h"
#include "Uefi/Types.h"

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


// The (type, code) pairs the children's mode data reports.
inline constexpr UINT32 SupportedIcmpTypeCount = 23;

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

// Indexed by type, 0..ICMP_TYPE_MAX.
inline constexpr ICMP_CLASS IcmpClassTable[ICMP_TYPE_MAX + 1] = {
    {0, ICMP_QUERY_MESSAGE},   {1, ICMP_INVALID_MESSAGE}, {2, ICMP_INVALID_MESSAGE}, {3, ICMP_ERROR_MESSAGE},
    {4, ICMP_ERROR_MESSAGE},   {5, ICMP_ERROR_MESSAGE},   {6, ICMP_INVALID_MESSAGE}, {7, ICMP_INVALID_MESSAGE},
    {8, ICMP_QUERY_MESSAGE},   {9, ICMP_INVALID_MESSAGE}, {10, ICMP_INVALID_MESSAGE}, {11, ICMP_ERROR_MESSAGE},
    {12, ICMP_ERROR_MESSAGE},  {13, ICMP_QUERY_MESSAGE},  {14, ICMP_INVALID_MESSAGE}, {15, ICMP_QUERY_MESSAGE},
    {16, ICMP_QUERY_MESSAGE},
};

inline constexpr EFI_IP4_ICMP_TYPE SupportedIcmpTypes[SupportedIcmpTypeCount] = {
    {0, 0},  {3, 0},  {3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5},  {3, 6},  {3, 7},  {3, 8},  {3, 9}, {3, 10},
    {3, 11}, {3, 12}, {4, 0}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {8, 0}, {11, 0}, {11, 1}, {12, 0},
};

// The class of a type; ICMP_INVALID_MESSAGE above ICMP_TYPE_MAX.
inline UINT8 IcmpClassOf(UINT8 type) {
  return type <= ICMP_TYPE_MAX ? IcmpClassTable[type].Class : ICMP_INVALID_MESSAGE;
}
