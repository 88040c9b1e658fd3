// The route tables: longest-prefix search over 33 prefix lists through the fallback chain, and the bounded
// move-to-front cache of (destination, source) results.
#include "Velinet/Route.h"

#include "Net/Address.h"
#include "Support/Debug.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"
#include "Velinet/Ip4Address.h"

namespace {

// The newest generation given to any table: every change draws the next one, so generations never repeat
// and a newer one always compares greater.
UINT64 mRouteGeneration = 0;

void TableChanged(ROUTE_TABLE* table) { table->Generation = ++mRouteGeneration; }

UINTN CacheBucketOf(UINT32 destination, UINT32 source) { return (destination ^ source) % RouteCacheBuckets; }

// Takes an entry out of its bucket and drops the cache's reference; a holder keeps it until it releases it.
// Kept out of line: the rare stale path would otherwise stop RouteCacheFind, the hit path of every send,
// from being inlined into RouteLookup (some 25 instructions more per hit).
[[gnu::noinline]] void CacheDrop(ROUTE_CACHE_ENTRY* entry) {
  ListRemove(&entry->ListLink);
  RouteCacheRelease(entry);
}

bool SubnetHolds(UINT32 subnet, UINT32 mask, UINT32 address) { return ((address ^ subnet) & mask) == 0; }

// The first route of list n equal to (subnet, mask, gateway): same network under the mask, same gateway.
ROUTE_ENTRY* FindRoute(ROUTE_TABLE* table, INTN prefix, UINT32 subnet, UINT32 mask, UINT32 gateway) {
  LIST_FOR_EACH(link, &table->ByPrefix[prefix]) {
    auto* route = ContainerOf<ROUTE_ENTRY, &ROUTE_ENTRY::ListLink>(link);
    if (SubnetHolds(route->Subnet, mask, subnet) && route->Gateway == gateway) return route;
  }
  return nullptr;
}

void FillSnapshotEntry(EFI_IP4_ROUTE_TABLE* entry, const ROUTE_ENTRY* route) {
  StoreNetworkOrder(&entry->SubnetAddress, route->Subnet & route->Mask);
  StoreNetworkOrder(&entry->SubnetMask, route->Mask);
  StoreNetworkOrder(&entry->GatewayAddress, route->Gateway);
}

}  // namespace

ROUTE_TABLE* RouteTableCreate() {
  auto* table = PoolAllocZero<ROUTE_TABLE>();
  if (table == nullptr) return nullptr;
  table->RefCnt = 1;
  table->RouteCount = 0;
  for (LIST_LINK& list : table->ByPrefix) ListInit(&list);
  table->Fallback = nullptr;
  for (LIST_LINK& bucket : table->CacheBuckets) ListInit(&bucket);
  table->Generation = 0;
  return table;
}

void RouteTableSetFallback(ROUTE_TABLE* table, ROUTE_TABLE* fallback) {
  if (fallback != nullptr) ++fallback->RefCnt;
  if (table->Fallback != nullptr) RouteTableRelease(table->Fallback);
  table->Fallback = fallback;
  TableChanged(table);
}

UINT64 RouteChainGeneration(const ROUTE_TABLE* table) {
  UINT64 newest = 0;
  for (const ROUTE_TABLE* searched = table; searched != nullptr; searched = searched->Fallback) {
    if (searched->Generation > newest) newest = searched->Generation;
  }
  return newest;
}

void RouteTableRelease(ROUTE_TABLE* table) {
  ASSERT(table->RefCnt > 0);
  if (--table->RefCnt > 0) return;
  for (LIST_LINK& list : table->ByPrefix) {
    while (LIST_LINK* link = ListRemoveHead(&list)) RouteEntryRelease(ContainerOf<ROUTE_ENTRY, &ROUTE_ENTRY::ListLink>(link));
  }
  for (LIST_LINK& bucket : table->CacheBuckets) {
    while (LIST_LINK* link = ListRemoveHead(&bucket)) {
      RouteCacheRelease(ContainerOf<ROUTE_CACHE_ENTRY, &ROUTE_CACHE_ENTRY::ListLink>(link));
    }
  }
  PoolFree(table);
}

EFI_STATUS RouteAdd(ROUTE_TABLE* table, UINT32 subnet, UINT32 mask, UINT32 gateway) {
  INTN prefix = NetMaskLength(mask);
  ASSERT(prefix <= 32);
  if (prefix > 32) return EFI_INVALID_PARAMETER;
  if (FindRoute(table, prefix, subnet, mask, gateway) != nullptr) return EFI_ACCESS_DENIED;
  auto* route = PoolAllocZero<ROUTE_ENTRY>();
  if (route == nullptr) return EFI_OUT_OF_RESOURCES;
  route->RefCnt = 1;
  route->Subnet = subnet;
  route->Mask = mask;
  route->Gateway = gateway;
  route->RouteFlags = gateway == 0 ? ROUTE_DIRECT : 0;
  ListInsertHead(&table->ByPrefix[prefix], &route->ListLink);
  ++table->RouteCount;
  TableChanged(table);  // the route may be a better match for pairs cached here or below
  return EFI_SUCCESS;
}

EFI_STATUS RouteDelete(ROUTE_TABLE* table, UINT32 subnet, UINT32 mask, UINT32 gateway) {
  INTN prefix = NetMaskLength(mask);
  if (prefix > 32) return EFI_NOT_FOUND;
  ROUTE_ENTRY* route = FindRoute(table, prefix, subnet, mask, gateway);
  if (route == nullptr) return EFI_NOT_FOUND;
  // This table's cache forgets the route's results now; the tables chained to this one find theirs stale.
  RouteCachePurge(table, route);
  ListRemove(&route->ListLink);
  RouteEntryRelease(route);
  --table->RouteCount;
  TableChanged(table);
  return EFI_SUCCESS;
}

ROUTE_ENTRY* RouteFindEntry(ROUTE_TABLE* table, UINT32 destination) {
  // A longer prefix anywhere in the chain beats a shorter one; at equal length the nearer table wins, and
  // within one list the newest route.
  for (INTN prefix = 32; prefix >= 0; --prefix) {
    for (ROUTE_TABLE* searched = table; searched != nullptr; searched = searched->Fallback) {
      LIST_FOR_EACH(link, &searched->ByPrefix[prefix]) {
        auto* route = ContainerOf<ROUTE_ENTRY, &ROUTE_ENTRY::ListLink>(link);
        if (SubnetHolds(route->Subnet, route->Mask, destination)) {
          ++route->RefCnt;
          return route;
        }
      }
    }
  }
  return nullptr;
}

ROUTE_CACHE_ENTRY* RouteCacheFind(ROUTE_TABLE* table, UINT32 destination, UINT32 source) {
  LIST_FOR_EACH(link, &table->CacheBuckets[CacheBucketOf(destination, source)]) {
    auto* entry = ContainerOf<ROUTE_CACHE_ENTRY, &ROUTE_CACHE_ENTRY::ListLink>(link);
    if (entry->Destination != destination || entry->Source != source) continue;
    if (entry->Generation < RouteChainGeneration(table)) {
      // A route was added or deleted somewhere in the chain since the result was taken: it may be wrong.
      CacheDrop(entry);
      return nullptr;
    }
    ++entry->RefCnt;
    return entry;
  }
  return nullptr;
}

ROUTE_CACHE_ENTRY* RouteLookup(ROUTE_TABLE* table, UINT32 destination, UINT32 source) {
  LIST_LINK* bucket = &table->CacheBuckets[CacheBucketOf(destination, source)];
  ROUTE_CACHE_ENTRY* entry = RouteCacheFind(table, destination, source);
  if (entry != nullptr) {
    // Move to front, so the active pairs stay at the head of their bucket.
    ListRemove(&entry->ListLink);
    ListInsertHead(bucket, &entry->ListLink);
    return entry;
  }

  ROUTE_ENTRY* route = RouteFindEntry(table, destination);
  if (route == nullptr) return nullptr;
  UINT32 nextHop = (route->RouteFlags & ROUTE_DIRECT) != 0 ? destination : route->Gateway;
  UINTN origin = reinterpret_cast<UINTN>(route);
  RouteEntryRelease(route);

  entry = PoolAllocZero<ROUTE_CACHE_ENTRY>();
  if (entry == nullptr) return nullptr;
  entry->RefCnt = 1;
  entry->Destination = destination;
  entry->Source = source;
  entry->NextHopAddress = nextHop;
  entry->Origin = origin;
  entry->Generation = RouteChainGeneration(table);
  ListInsertHead(bucket, &entry->ListLink);
  ++entry->RefCnt;

  // A bucket keeps its 63 most recently used pairs, so a scan of many destinations cannot grow it.
  UINTN count = 0;
  LIST_FOR_EACH_SAFE(link, next, bucket) {
    if (++count <= RouteCacheBucketLimit) continue;
    ListRemove(link);
    RouteCacheRelease(ContainerOf<ROUTE_CACHE_ENTRY, &ROUTE_CACHE_ENTRY::ListLink>(link));
  }
  return entry;
}

void RouteCachePurge(ROUTE_TABLE* table, const ROUTE_ENTRY* route) {
  UINTN origin = reinterpret_cast<UINTN>(route);
  for (LIST_LINK& bucket : table->CacheBuckets) {
    LIST_FOR_EACH_SAFE(link, next, &bucket) {
      auto* entry = ContainerOf<ROUTE_CACHE_ENTRY, &ROUTE_CACHE_ENTRY::ListLink>(link);
      if (entry->Origin != origin) continue;
      ListRemove(link);
      RouteCacheRelease(entry);
    }
  }
}

void RouteCacheRelease(ROUTE_CACHE_ENTRY* entry) {
  ASSERT(entry->RefCnt > 0);
  if (--entry->RefCnt == 0) PoolFree(entry);
}

void RouteEntryRelease(ROUTE_ENTRY* route) {
  ASSERT(route->RefCnt > 0);
  if (--route->RefCnt == 0) PoolFree(route);
}

EFI_STATUS RouteSnapshotBuild(ROUTE_TABLE* table, EFI_IP4_ROUTE_TABLE** snapshotOut, UINT32* countOut) {
  if (*snapshotOut != nullptr) PoolFree(*snapshotOut);
  *snapshotOut = nullptr;
  *countOut = 0;

  if (table == nullptr) return EFI_SUCCESS;
  UINT32 count = table->RouteCount + (table->Fallback != nullptr ? table->Fallback->RouteCount : 0);
  if (count == 0) return EFI_SUCCESS;
  auto* snapshot = PoolAllocZeroArray<EFI_IP4_ROUTE_TABLE>(count);
  if (snapshot == nullptr) return EFI_OUT_OF_RESOURCES;

  // Lookup order: longest prefix first, the child's table before its fallback, each list from its head.
  ROUTE_TABLE* const searched[] = {table, table->Fallback};
  UINT32 filled = 0;
  for (INTN prefix = 32; prefix >= 0; --prefix) {
    for (ROUTE_TABLE* listed : searched) {
      if (listed == nullptr) continue;
      LIST_FOR_EACH(link, &listed->ByPrefix[prefix]) {
        if (filled == count) break;
        FillSnapshotEntry(&snapshot[filled++], ContainerOf<ROUTE_ENTRY, &ROUTE_ENTRY::ListLink>(link));
      }
    }
  }
  *snapshotOut = snapshot;
  *countOut = filled;
  return EFI_SUCCESS;
}
