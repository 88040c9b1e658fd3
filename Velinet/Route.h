// The route tables: routes by prefix length, the cache of recent next-hop results, and the fallback chain
// through which a child's table also sees the service's routes.
#pragma once

#include "Support/List.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"


inline constexpr UINTN RoutePrefixLists = 33;     // one per prefix length 0..32
inline constexpr UINTN RouteCacheBuckets = 31;    // (destination XOR source) mod 31
inline constexpr UINTN RouteCacheBucketLimit = 63;

// RouteFlags.
inline constexpr UINT32 ROUTE_DIRECT = 0x01;  // no gateway: the destination itself is the next hop

// One route; addresses in host order. Subnet is kept exactly as the caller gave it (not masked).
struct ROUTE_ENTRY {
  LIST_LINK ListLink;  // in its ByPrefix list
  INTN RefCnt;         // 1 for the table, plus 1 while a lookup holds it
  UINT32 Subnet;
  UINT32 Mask;
  UINT32 Gateway;  // 0 for a directly attached network
  UINT32 RouteFlags;
};

// One cached lookup result.
struct ROUTE_CACHE_ENTRY {
  LIST_LINK ListLink;  // in its bucket, most recently used first
  INTN RefCnt;         // 1 for the cache, plus 1 for each holder
  UINT32 Destination;
  UINT32 Source;
  UINT32 NextHopAddress;
  UINTN Origin;  // the ROUTE_ENTRY the result came from: compared only, never dereferenced, not counted
  UINT64 Generation;  // the chain's generation when the result was taken (RouteChainGeneration)
};

// A cached result holds only while nothing it was derived from has changed: every table of the chain it
// was looked up through, and the chain itself. Each such change gives the changed table a Generation newer
// than any before (one counter for all tables), so a cache entry whose Generation is older than some table of
// its chain is stale, whichever table of the chain changed.
struct ROUTE_TABLE {
  INTN RefCnt;  // 1 for its owner, plus 1 for every child table whose Fallback points here
  UINT32 RouteCount;
  LIST_LINK ByPrefix[RoutePrefixLists];  // ByPrefix[n]: routes of prefix length n, newest first
  ROUTE_TABLE* Fallback;  // searched after this one; set through RouteTableSetFallback, which counts it
  LIST_LINK CacheBuckets[RouteCacheBuckets];
  UINT64 Generation;  // of the last route added or deleted here, or of the last change of Fallback
};

// A table with RefCnt 1 and nothing in it; nullptr when out of memory.
ROUTE_TABLE* RouteTableCreate();
// Drops one reference; the last frees every route, every cache entry and the table (not its Fallback).
void RouteTableRelease(ROUTE_TABLE* table);
// Chains table to fallback (nullptr: no fallback): takes a reference on fallback and drops the one on the
// table it replaces. The owner of table drops the last fallback reference itself before it releases table.
void RouteTableSetFallback(ROUTE_TABLE* table, ROUTE_TABLE* fallback);
// The newest Generation of the tables that a lookup through table searches.
UINT64 RouteChainGeneration(const ROUTE_TABLE* table);

// EFI_ACCESS_DENIED when the same route exists; EFI_OUT_OF_RESOURCES. The mask must be contiguous. The route
// takes effect at once, also for pairs already cached here or in tables chained to this one.
[[nodiscard]] EFI_STATUS RouteAdd(ROUTE_TABLE* table, UINT32 subnet, UINT32 mask, UINT32 gateway);
// EFI_NOT_FOUND when no such route; purges this table's cache entries that came from it, and no table
// chained to this one uses a result cached before the deletion any more.
[[nodiscard]] EFI_STATUS RouteDelete(ROUTE_TABLE* table, UINT32 subnet, UINT32 mask, UINT32 gateway);

// The cached (or newly cached) result for the pair with a reference held for the caller, who reads
// NextHopAddress and then calls RouteCacheRelease; nullptr when no route matches or memory is short.
ROUTE_CACHE_ENTRY* RouteLookup(ROUTE_TABLE* table, UINT32 destination, UINT32 source);
// The longest-prefix route for the destination through the whole chain, with a reference for the caller.
ROUTE_ENTRY* RouteFindEntry(ROUTE_TABLE* table, UINT32 destination);
// The cache entry of the pair (routes not consulted), with a reference for the caller, or nullptr; an entry
// that a change of the chain made stale is dropped from the cache and not found.
ROUTE_CACHE_ENTRY* RouteCacheFind(ROUTE_TABLE* table, UINT32 destination, UINT32 source);
// Removes from this table's cache every entry whose Origin is the route.
void RouteCachePurge(ROUTE_TABLE* table, const ROUTE_ENTRY* route);
void RouteCacheRelease(ROUTE_CACHE_ENTRY* entry);
void RouteEntryRelease(ROUTE_ENTRY* route);

// Rebuilds a child's route snapshot (network order, lookup order) from its table and that table's Fallback:
// the old *snapshot is freed, and *snapshot and *count describe the new one (nullptr and 0 for no routes, and
// after a failure).
[[nodiscard]] EFI_STATUS RouteSnapshotBuild(ROUTE_TABLE* table, EFI_IP4_ROUTE_TABLE** snapshot, UINT32* count);
