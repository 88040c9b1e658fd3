// The route-lookup cases that the route benchmark times on the host and the AArch64 driver counts: a
// child's table with its own network falling back to a service table of ten routes, and the three ways a
// next hop is found (freestanding: the AArch64 driver includes it too).
//   0: RouteLookup answered from the cache (the check that nothing in the chain changed included),
//   1: RouteFindEntry, the longest-prefix search through both tables that a hit spares,
//   2: RouteLookup right after a change in the chain, which finds its cached result stale and searches again.
#pragma once

#include "Velinet/Route.h"

namespace bench {

constexpr UINT32 RouteSource = 0xC0A80105;  // 192.168.1.5
constexpr int RouteDestinations = 16;
constexpr const char* RouteSides[] = {"cache hit", "search", "after a change"};

inline UINT32 RouteDestination(int index) { return 0x08080800 + static_cast<UINT32>(index) * 37; }  // 8.8.8.x: the default route

struct ROUTE_TABLES {
  ROUTE_TABLE* Service;
  ROUTE_TABLE* Child;
};

// False when memory is short (what was made stays in tables for the caller to release).
inline bool MakeRouteTables(ROUTE_TABLES& tables) {
  tables.Service = RouteTableCreate();
  tables.Child = RouteTableCreate();
  if (tables.Service == nullptr || tables.Child == nullptr) return false;
  RouteTableSetFallback(tables.Child, tables.Service);
  const UINT32 routes[][3] = {
      {0xC0A80100, 0xFFFFFF00, 0},          {0x00000000, 0x00000000, 0xC0A80101},
      {0xAC100000, 0xFFF00000, 0xC0A801FE}, {0xAC101000, 0xFFFFF000, 0xC0A801FD},
      {0x0A0A0000, 0xFFFF0000, 0xC0A801FC}, {0xC6336400, 0xFFFFFF00, 0xC0A801FB},
      {0xCB007100, 0xFFFFFF00, 0xC0A801FA}, {0x64400000, 0xFFC00000, 0xC0A801F9},
      {0xC0000200, 0xFFFFFF00, 0xC0A801F8}, {0xC0A80200, 0xFFFFFF80, 0xC0A801F7},
  };
  for (const auto& route : routes) {
    if (RouteAdd(tables.Service, route[0], route[1], route[2]) != EFI_SUCCESS) return false;
  }
  return RouteAdd(tables.Child, 0x0A000000, 0xFF000000, 0) == EFI_SUCCESS;
}

// One lookup of a side; the next hop found, or 0 when none was (memory short).
inline UINT32 RouteLookupSide(const ROUTE_TABLES& tables, int side, UINT32 destination) {
  if (side == 1) {
    ROUTE_ENTRY* route = RouteFindEntry(tables.Child, destination);
    if (route == nullptr) return 0;
    const UINT32 gateway = route->Gateway;
    RouteEntryRelease(route);
    return gateway;
  }
  // Chaining the child to the same table again is a change of the chain: every cached result is stale.
  if (side == 2) RouteTableSetFallback(tables.Child, tables.Service);
  ROUTE_CACHE_ENTRY* entry = RouteLookup(tables.Child, destination, RouteSource);
  if (entry == nullptr) return 0;
  const UINT32 nextHop = entry->NextHopAddress;
  RouteCacheRelease(entry);
  return nextHop;
}

}  // namespace bench
