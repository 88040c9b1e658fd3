// The route tables: longest-prefix search through the fallback chain, duplicates, deletion with its cache
// purge, a cache whose results hold only while the chain they came from is unchanged, the move-to-front cache
// with its per-bucket cap, and the snapshot a child's mode data shows.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

#include "Support/Library.h"
#include "Support/Memory.h"
#include "Tests/Support/SupportFixture.h"
#include "Tests/Velinet/Addresses.h"
#include "Velinet/Child.h"
#include "Velinet/Route.h"

namespace {

using velinet_test::Ip;
using velinet_test::Text;

// A service table and a child table chained to it, as a child that uses the default address has.
class RouteTest : public support_test::SupportTest {
 protected:
  void SetUp() override {
    support_test::SupportTest::SetUp();
    if (HasFatalFailure()) return;
    service_ = RouteTableCreate();
    child_ = RouteTableCreate();
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(child_, nullptr);
    RouteTableSetFallback(child_, service_);
  }
  void TearDown() override {
    // The child's owner drops its fallback reference itself; the table release never follows Fallback.
    RouteTableRelease(child_);
    EXPECT_EQ(service_->RefCnt, 2);
    RouteTableRelease(service_);
    RouteTableRelease(service_);
    support_test::SupportTest::TearDown();
  }

  // The next hop RouteLookup gives, or nullopt when it finds no route.
  std::optional<UINT32> NextHop(ROUTE_TABLE* table, UINT32 destination, UINT32 source) {
    ROUTE_CACHE_ENTRY* entry = RouteLookup(table, destination, source);
    if (entry == nullptr) return std::nullopt;
    UINT32 nextHop = entry->NextHopAddress;
    RouteCacheRelease(entry);
    return nextHop;
  }

  ROUTE_TABLE* service_ = nullptr;
  ROUTE_TABLE* child_ = nullptr;
};

enum STEP_KIND { ADD, DELETE, LOOKUP };
enum WHICH { SERVICE, CHILD };

struct STEP {
  STEP_KIND Kind;
  WHICH Table;
  const char* A;  // ADD/DELETE: subnet; LOOKUP: destination
  const char* B;  // ADD/DELETE: mask; LOOKUP: source
  const char* C;  // ADD/DELETE: gateway; LOOKUP: expected next hop, nullptr for no route
  EFI_STATUS Status = EFI_SUCCESS;  // ADD/DELETE
};

struct ROUTE_CASE {
  const char* Name;
  std::vector<STEP> Steps;
};

const ROUTE_CASE RouteCases[] = {
    {"longest prefix in one table; a direct route gives the destination itself",
     {{ADD, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {ADD, SERVICE, "10.1.0.0", "255.255.0.0", "0.0.0.0"},
      {LOOKUP, SERVICE, "10.1.2.3", "10.9.9.9", "10.1.2.3"},
      {LOOKUP, SERVICE, "10.2.0.1", "10.9.9.9", "10.0.0.1"},
      {LOOKUP, SERVICE, "11.0.0.1", "10.9.9.9", nullptr}}},
    {"a longer prefix in the service table beats the child's shorter one",
     {{ADD, CHILD, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {ADD, SERVICE, "10.1.0.0", "255.255.0.0", "10.1.0.254"},
      {LOOKUP, CHILD, "10.1.0.9", "10.9.9.9", "10.1.0.254"},
      {LOOKUP, CHILD, "10.2.0.9", "10.9.9.9", "10.0.0.1"}}},
    {"at equal length the child's table beats the service's",
     {{ADD, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.2"},
      {ADD, CHILD, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {LOOKUP, CHILD, "10.3.0.1", "10.9.9.9", "10.0.0.1"},
      {LOOKUP, SERVICE, "10.3.0.1", "10.9.9.9", "10.0.0.2"}}},
    {"same subnet and mask through two gateways: both kept, the newest used",
     {{ADD, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {ADD, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.2"},
      {LOOKUP, SERVICE, "10.5.5.5", "10.9.9.9", "10.0.0.2"},
      {DELETE, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.2"},
      {LOOKUP, SERVICE, "10.5.5.5", "10.9.9.9", "10.0.0.1"}}},
    {"the same route twice is refused, also with host bits in the subnet",
     {{ADD, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {ADD, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1", EFI_ACCESS_DENIED},
      {ADD, SERVICE, "10.7.7.7", "255.0.0.0", "10.0.0.1", EFI_ACCESS_DENIED},
      {ADD, CHILD, "10.0.0.0", "255.0.0.0", "10.0.0.1"}}},
    {"deleting what was never added is not found",
     {{DELETE, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1", EFI_NOT_FOUND},
      {ADD, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {DELETE, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.9", EFI_NOT_FOUND},
      {DELETE, SERVICE, "10.0.0.0", "255.255.0.0", "10.0.0.1", EFI_NOT_FOUND},
      {DELETE, SERVICE, "10.0.0.0", "255.0.255.0", "10.0.0.1", EFI_NOT_FOUND},
      {DELETE, CHILD, "10.0.0.0", "255.0.0.0", "10.0.0.1", EFI_NOT_FOUND},
      {DELETE, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {DELETE, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1", EFI_NOT_FOUND}}},
    {"only a default route: every destination goes to its gateway",
     {{ADD, SERVICE, "0.0.0.0", "0.0.0.0", "192.168.1.1"},
      {LOOKUP, SERVICE, "8.8.8.8", "192.168.1.5", "192.168.1.1"},
      {LOOKUP, SERVICE, "192.168.1.7", "192.168.1.5", "192.168.1.1"},
      {LOOKUP, SERVICE, "255.255.255.255", "0.0.0.0", "192.168.1.1"},
      {LOOKUP, CHILD, "172.16.0.1", "192.168.1.5", "192.168.1.1"}}},
    {"a deletion in the service's table reaches what a child cached from it",
     {{ADD, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {LOOKUP, SERVICE, "10.1.1.1", "10.9.9.9", "10.0.0.1"},
      {LOOKUP, CHILD, "10.1.1.1", "10.9.9.9", "10.0.0.1"},
      {DELETE, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {LOOKUP, SERVICE, "10.1.1.1", "10.9.9.9", nullptr},
      {LOOKUP, CHILD, "10.1.1.1", "10.9.9.9", nullptr},
      {LOOKUP, CHILD, "10.1.1.2", "10.9.9.9", nullptr}}},
    {"a default gateway swapped in the service's table reaches a child's cached pairs",
     {{ADD, SERVICE, "0.0.0.0", "0.0.0.0", "192.168.1.1"},
      {LOOKUP, CHILD, "8.8.8.8", "192.168.1.5", "192.168.1.1"},
      {LOOKUP, SERVICE, "8.8.4.4", "192.168.1.5", "192.168.1.1"},
      {DELETE, SERVICE, "0.0.0.0", "0.0.0.0", "192.168.1.1"},
      {ADD, SERVICE, "0.0.0.0", "0.0.0.0", "192.168.1.254"},
      {LOOKUP, CHILD, "8.8.8.8", "192.168.1.5", "192.168.1.254"},
      {LOOKUP, SERVICE, "8.8.4.4", "192.168.1.5", "192.168.1.254"}}},
    {"a more specific route takes effect for pairs already cached in its table and in the tables chained to it",
     {{ADD, SERVICE, "10.0.0.0", "255.0.0.0", "10.0.0.1"},
      {LOOKUP, SERVICE, "10.1.2.3", "10.9.9.9", "10.0.0.1"},
      {LOOKUP, CHILD, "10.1.2.3", "10.9.9.9", "10.0.0.1"},
      {ADD, SERVICE, "10.1.0.0", "255.255.0.0", "0.0.0.0"},
      {LOOKUP, SERVICE, "10.1.2.3", "10.9.9.9", "10.1.2.3"},
      {LOOKUP, CHILD, "10.1.2.3", "10.9.9.9", "10.1.2.3"},
      // The child's own route is the child's alone.
      {ADD, CHILD, "10.1.2.0", "255.255.255.0", "10.0.0.9"},
      {LOOKUP, CHILD, "10.1.2.3", "10.9.9.9", "10.0.0.9"},
      {LOOKUP, SERVICE, "10.1.2.3", "10.9.9.9", "10.1.2.3"}}},
    {"a host route (prefix 32) in the child beats the service's network around it",
     {{ADD, CHILD, "10.1.2.3", "255.255.255.255", "10.0.0.7"},
      {ADD, SERVICE, "10.0.0.0", "255.0.0.0", "0.0.0.0"},
      {LOOKUP, CHILD, "10.1.2.3", "10.9.9.9", "10.0.0.7"},
      {LOOKUP, CHILD, "10.1.2.4", "10.9.9.9", "10.1.2.4"}}},
};

TEST_F(RouteTest, RouteTableEdgeCases) {
  for (const ROUTE_CASE& routeCase : RouteCases) {
    SCOPED_TRACE(routeCase.Name);
    // A fresh pair of tables for each case.
    RouteTableRelease(child_);
    RouteTableRelease(service_);
    RouteTableRelease(service_);
    service_ = RouteTableCreate();
    child_ = RouteTableCreate();
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(child_, nullptr);
    RouteTableSetFallback(child_, service_);

    int index = 0;
    for (const STEP& step : routeCase.Steps) {
      ++index;
      ROUTE_TABLE* table = step.Table == SERVICE ? service_ : child_;
      const char* which = step.Table == SERVICE ? "service" : "child";
      switch (step.Kind) {
        case ADD:
          EXPECT_EQ(RouteAdd(table, Ip(step.A), Ip(step.B), Ip(step.C)), step.Status)
              << "step " << index << ": add " << step.A << "/" << step.B << " via " << step.C << " to " << which;
          break;
        case DELETE:
          EXPECT_EQ(RouteDelete(table, Ip(step.A), Ip(step.B), Ip(step.C)), step.Status)
              << "step " << index << ": delete " << step.A << "/" << step.B << " via " << step.C << " from " << which;
          break;
        case LOOKUP: {
          std::optional<UINT32> nextHop = NextHop(table, Ip(step.A), Ip(step.B));
          std::string got = nextHop ? Text(*nextHop) : "no route";
          EXPECT_EQ(got, step.C != nullptr ? step.C : "no route")
              << "step " << index << ": lookup " << step.A << " from " << step.B << " in " << which;
          break;
        }
      }
    }
  }
}

// The cache still serves hits while nothing changes (an edit such as a redirect's stays), keeps one entry per
// (destination, source) pair, and drops an entry once any table of its chain, or the chain, has changed.
TEST_F(RouteTest, CachedResultHoldsUntilSomethingItCameFromChanges) {
  ASSERT_EQ(RouteAdd(service_, Ip("10.0.0.0"), Ip("255.0.0.0"), Ip("10.0.0.1")), EFI_SUCCESS);
  ROUTE_CACHE_ENTRY* entry = RouteLookup(child_, Ip("10.5.5.5"), Ip("10.9.9.9"));
  ASSERT_NE(entry, nullptr);
  entry->NextHopAddress = Ip("10.0.0.77");  // what an ICMP redirect does
  RouteCacheRelease(entry);
  EXPECT_EQ(NextHop(child_, Ip("10.5.5.5"), Ip("10.9.9.9")), Ip("10.0.0.77"));
  ASSERT_EQ(NextHop(child_, Ip("10.5.5.5"), Ip("10.9.9.8")), Ip("10.0.0.1"));
  for (const char* source : {"10.9.9.9", "10.9.9.8"}) {
    ROUTE_CACHE_ENTRY* found = RouteCacheFind(child_, Ip("10.5.5.5"), Ip(source));
    ASSERT_NE(found, nullptr) << source;
    RouteCacheRelease(found);
  }

  // Neither a refused addition nor a change in a table outside the chain touches the cache.
  EXPECT_EQ(RouteAdd(service_, Ip("10.0.0.0"), Ip("255.0.0.0"), Ip("10.0.0.1")), EFI_ACCESS_DENIED);
  ROUTE_TABLE* other = RouteTableCreate();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(RouteAdd(other, Ip("10.5.0.0"), Ip("255.255.0.0"), Ip("10.0.0.3")), EFI_SUCCESS);
  EXPECT_EQ(NextHop(child_, Ip("10.5.5.5"), Ip("10.9.9.9")), Ip("10.0.0.77"));

  // A route elsewhere in the service's table is still a change of what the child's result came from: the
  // stale entry is dropped (held by a caller, it stays readable until released).
  ROUTE_CACHE_ENTRY* held = RouteLookup(child_, Ip("10.5.5.5"), Ip("10.9.9.9"));
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(RouteAdd(service_, Ip("192.168.0.0"), Ip("255.255.0.0"), 0), EFI_SUCCESS);
  EXPECT_EQ(RouteCacheFind(child_, Ip("10.5.5.5"), Ip("10.9.9.9")), nullptr);
  EXPECT_EQ(held->NextHopAddress, Ip("10.0.0.77"));
  RouteCacheRelease(held);
  EXPECT_EQ(NextHop(child_, Ip("10.5.5.5"), Ip("10.9.9.9")), Ip("10.0.0.1"));

  // Chaining the child to another table is a change too, and so is chaining it back.
  RouteTableSetFallback(child_, other);
  EXPECT_EQ(service_->RefCnt, 1);
  EXPECT_EQ(other->RefCnt, 2);
  EXPECT_EQ(NextHop(child_, Ip("10.5.5.5"), Ip("10.9.9.9")), Ip("10.0.0.3"));
  EXPECT_EQ(NextHop(child_, Ip("10.6.0.1"), Ip("10.9.9.9")), std::nullopt);
  RouteTableSetFallback(child_, service_);
  EXPECT_EQ(NextHop(child_, Ip("10.5.5.5"), Ip("10.9.9.9")), Ip("10.0.0.1"));
  EXPECT_EQ(other->RefCnt, 1);
  RouteTableRelease(other);
}

// Destinations that share one bucket with source 0: (destination XOR source) mod 31 is the same.
UINT32 SameBucket(UINT32 index) { return Ip("10.0.0.0") + 31 * index; }

TEST_F(RouteTest, BucketKeepsItsSixtyThreeMostRecentlyUsedPairs) {
  ASSERT_EQ(RouteAdd(service_, Ip("10.0.0.0"), Ip("255.0.0.0"), 0), EFI_SUCCESS);
  // The first pair is held by a caller all along: pushed out of the cache, it stays readable until released.
  ROUTE_CACHE_ENTRY* held = RouteLookup(service_, SameBucket(0), 0);
  ASSERT_NE(held, nullptr);
  for (UINT32 index = 1; index < RouteCacheBucketLimit; ++index) ASSERT_TRUE(NextHop(service_, SameBucket(index), 0));
  LIST_LINK* bucket = &service_->CacheBuckets[SameBucket(0) % RouteCacheBuckets];
  EXPECT_EQ(ListLength(bucket), RouteCacheBucketLimit);

  // Looking pair 1 up again moves it to the front, so pair 2 becomes the oldest...
  ASSERT_TRUE(NextHop(service_, SameBucket(1), 0));
  ROUTE_CACHE_ENTRY* front = RouteCacheFind(service_, SameBucket(1), 0);
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(ListFirst(bucket), &front->ListLink);
  RouteCacheRelease(front);
  // ...and the oldest goes when a new pair arrives: pair 0 first, then pair 2.
  ASSERT_TRUE(NextHop(service_, SameBucket(63), 0));
  EXPECT_EQ(ListLength(bucket), RouteCacheBucketLimit);
  EXPECT_EQ(RouteCacheFind(service_, SameBucket(0), 0), nullptr);
  EXPECT_EQ(held->NextHopAddress, SameBucket(0));
  ASSERT_TRUE(NextHop(service_, SameBucket(64), 0));
  EXPECT_EQ(RouteCacheFind(service_, SameBucket(2), 0), nullptr);
  ROUTE_CACHE_ENTRY* kept = RouteCacheFind(service_, SameBucket(1), 0);
  ASSERT_NE(kept, nullptr);
  RouteCacheRelease(kept);
  EXPECT_EQ(ListLength(bucket), RouteCacheBucketLimit);
  RouteCacheRelease(held);

  // Other buckets were never touched.
  for (UINTN other = 0; other < RouteCacheBuckets; ++other) {
    if (&service_->CacheBuckets[other] != bucket) EXPECT_TRUE(ListIsEmpty(&service_->CacheBuckets[other])) << other;
  }
}

TEST_F(RouteTest, LookupThatCannotCacheItsResultFindsNoRoute) {
  ASSERT_EQ(RouteAdd(service_, 0, 0, Ip("10.0.0.1")), EFI_SUCCESS);
  Host().FailAllocation(1);
  EXPECT_EQ(RouteLookup(service_, Ip("8.8.8.8"), Ip("10.0.0.5")), nullptr);
  Host().FailAllocation(1);
  EXPECT_EQ(RouteAdd(service_, Ip("10.0.0.0"), Ip("255.0.0.0"), 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(service_->RouteCount, 1u);
  EXPECT_EQ(NextHop(service_, Ip("10.2.3.4"), Ip("10.0.0.5")), Ip("10.0.0.1"));
}

TEST_F(RouteTest, SnapshotListsTheChildsRoutesAndItsFallbacksInLookupOrder) {
  IPV4_CHILD child = {};
  child.ChildRoutes = child_;
  ASSERT_EQ(RouteAdd(child_, Ip("10.1.0.0"), Ip("255.255.0.0"), 0), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(child_, Ip("0.0.0.0"), Ip("0.0.0.0"), Ip("10.1.0.1")), EFI_SUCCESS);
  // The service's connected route carries host bits; the snapshot shows the network.
  ASSERT_EQ(RouteAdd(service_, Ip("10.1.7.9"), Ip("255.255.0.0"), Ip("10.1.0.254")), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(service_, Ip("192.168.3.0"), Ip("255.255.255.0"), 0), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(service_, Ip("0.0.0.0"), Ip("0.0.0.0"), Ip("192.168.3.1")), EFI_SUCCESS);

  ASSERT_EQ(RouteSnapshotBuild(child.ChildRoutes, &child.RouteSnapshot, &child.RouteSnapshotCount), EFI_SUCCESS);
  ASSERT_EQ(child.RouteSnapshotCount, 5u);
  const char* expected[5][3] = {
      {"192.168.3.0", "255.255.255.0", "0.0.0.0"},
      {"10.1.0.0", "255.255.0.0", "0.0.0.0"},
      {"10.1.0.0", "255.255.0.0", "10.1.0.254"},
      {"0.0.0.0", "0.0.0.0", "10.1.0.1"},
      {"0.0.0.0", "0.0.0.0", "192.168.3.1"},
  };
  for (UINT32 index = 0; index < 5; ++index) {
    const EFI_IP4_ROUTE_TABLE& entry = child.RouteSnapshot[index];
    auto text = [](const EFI_IPv4_ADDRESS& address) {
      char buffer[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, address.Addr, buffer, sizeof(buffer));
      return std::string(buffer);
    };
    EXPECT_EQ(text(entry.SubnetAddress), expected[index][0]) << "entry " << index;
    EXPECT_EQ(text(entry.SubnetMask), expected[index][1]) << "entry " << index;
    EXPECT_EQ(text(entry.GatewayAddress), expected[index][2]) << "entry " << index;
  }

  // A rebuild frees the old snapshot; one that cannot allocate leaves none.
  ASSERT_EQ(RouteDelete(child_, Ip("10.1.0.0"), Ip("255.255.0.0"), 0), EFI_SUCCESS);
  ASSERT_EQ(RouteSnapshotBuild(child.ChildRoutes, &child.RouteSnapshot, &child.RouteSnapshotCount), EFI_SUCCESS);
  EXPECT_EQ(child.RouteSnapshotCount, 4u);
  Host().FailAllocation(1);
  EXPECT_EQ(RouteSnapshotBuild(child.ChildRoutes, &child.RouteSnapshot, &child.RouteSnapshotCount),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(child.RouteSnapshot, nullptr);
  EXPECT_EQ(child.RouteSnapshotCount, 0u);

  // A table with no routes and no fallback gives no snapshot at all.
  ROUTE_TABLE* empty = RouteTableCreate();
  ASSERT_NE(empty, nullptr);
  IPV4_CHILD alone = {};
  alone.ChildRoutes = empty;
  EXPECT_EQ(RouteSnapshotBuild(alone.ChildRoutes, &alone.RouteSnapshot, &alone.RouteSnapshotCount), EFI_SUCCESS);
  EXPECT_EQ(alone.RouteSnapshot, nullptr);
  EXPECT_EQ(alone.RouteSnapshotCount, 0u);
  RouteTableRelease(empty);
}

}  // namespace
