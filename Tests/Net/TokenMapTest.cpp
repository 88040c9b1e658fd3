// The token map: order, recycling in batches, look-up, removal and the iteration rules.
#include <gtest/gtest.h>

#include <vector>

#include "Net/TokenMap.h"
#include "Tests/Net/NetFixture.h"

namespace net_test {
namespace {

// Runs the token map through insertion, look-up, removal and iteration on a fresh map per test,
// with the host's pool beneath it. Items move between two lists of the map: an insertion takes one
// from Recycled and appends it to Used, and a removal gives it back. The tests tell which item was
// reused by comparing item pointers, and watch pool growth through the host's count of live
// blocks. Teardown cleans the map and checks that both lists and the count are back to empty.
class TokenMapTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    TokenMapInit(&map_);
  }
  // The map is cleaned before the base teardown, because items waiting in Recycled are still live
  // pool blocks.
  void TearDown() override {
    TokenMapClean(&map_);
    EXPECT_EQ(map_.Count, 0);
    EXPECT_TRUE(ListIsEmpty(&map_.Used));
    EXPECT_TRUE(ListIsEmpty(&map_.Recycled));
    NetTest::TearDown();
  }

  // Keys of the items in use, in list order, so a test can check insertion order as well as
  // content.
  std::vector<VOID*> Keys() const {
    std::vector<VOID*> keys;
    LIST_FOR_EACH(link, &map_.Used) keys.push_back(ContainerOf<TOKEN_MAP_ITEM, &TOKEN_MAP_ITEM::Link>(link)->Key);
    return keys;
  }

  TOKEN_MAP map_;
  // Only the addresses of these elements are used, as distinct keys and values; valid indexes are
  // 0 to 7.
  int tokens_[8] = {};
  VOID* Token(int index) { return &tokens_[index]; }
};

TEST_F(TokenMapTest, RemovedItemsAreReusedMostRecentFirst) {
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(0), Token(4)), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(1), nullptr), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(2), nullptr), EFI_SUCCESS);
  TOKEN_MAP_ITEM* b = TokenMapFind(&map_, Token(1));
  ASSERT_NE(b, nullptr);
  // Starts non-null, so the nullptr checked below must have been written by the removal.
  VOID* value = Token(7);
  EXPECT_EQ(TokenMapRemove(&map_, b, &value), Token(1));
  EXPECT_EQ(value, nullptr);
  EXPECT_FALSE(NetItemInMap(&map_, b));
  // The first insertion stocked 64 items and three were taken, so 61 unused ones are waiting too;
  // the item just removed is still chosen ahead of them, and joins the end of the used order.
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(3), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Keys(), (std::vector<VOID*>{Token(0), Token(2), Token(3)}));
  EXPECT_EQ(TokenMapFind(&map_, Token(3)), b);
  EXPECT_TRUE(NetItemInMap(&map_, b));
  EXPECT_EQ(map_.Count, 3);

  EXPECT_EQ(TokenMapRemoveHead(&map_, &value), Token(0));
  EXPECT_EQ(value, Token(4));
  EXPECT_EQ(TokenMapFind(&map_, Token(0)), nullptr);
  EXPECT_EQ(map_.Count, 2);
  EXPECT_FALSE(TokenMapIsEmpty(&map_));

  // Two given back in a row come back newest first.
  TOKEN_MAP_ITEM* c = TokenMapFind(&map_, Token(2));
  EXPECT_EQ(TokenMapRemove(&map_, c, nullptr), Token(2));
  EXPECT_EQ(TokenMapRemove(&map_, b, nullptr), Token(3));
  EXPECT_TRUE(TokenMapIsEmpty(&map_));
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(5), nullptr), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(6), nullptr), EFI_SUCCESS);
  EXPECT_EQ(TokenMapFind(&map_, Token(5)), b);
  EXPECT_EQ(TokenMapFind(&map_, Token(6)), c);
}

TEST_F(TokenMapTest, FindReturnsTheEarlierOfTwoEqualKeys) {
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(0), Token(1)), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(0), Token(2)), EFI_SUCCESS);
  TOKEN_MAP_ITEM* found = TokenMapFind(&map_, Token(0));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Value, Token(1));
}

TEST_F(TokenMapTest, ItemsComeFromThePoolSixtyFourAtATime) {
  const UINTN live = Host().Memory().LivePool().size();
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(0), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Host().Memory().LivePool().size(), live + 64);
  // Equal keys are accepted as separate items, so these 63 insertions use up the first batch and
  // the next one must fetch another: 64 + 64 = 128 blocks for 65 items.
  for (int index = 1; index < 64; ++index) ASSERT_EQ(TokenMapInsertTail(&map_, Token(0), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Host().Memory().LivePool().size(), live + 64);
  ASSERT_EQ(TokenMapInsertTail(&map_, Token(1), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Host().Memory().LivePool().size(), live + 128);
  EXPECT_EQ(map_.Count, 65);
}

TEST_F(TokenMapTest, AFailingPoolFailsOnlyTheFirstItemOfABatch) {
  Host().FailAllocation(1);
  EXPECT_EQ(TokenMapInsertTail(&map_, Token(0), nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(TokenMapIsEmpty(&map_));
  EXPECT_TRUE(ListIsEmpty(&map_.Recycled));

  // A batch cut short after three items keeps them.
  Host().FailAllocation(4);
  // The fourth allocation is refused, so three items arrive: one is used by this insertion and two
  // stay in Recycled.
  EXPECT_EQ(TokenMapInsertTail(&map_, Token(0), nullptr), EFI_SUCCESS);
  Host().ClearAllocationFailures();
  EXPECT_EQ(ListLength(&map_.Recycled), 2u);
  EXPECT_EQ(map_.Count, 1);
}

struct VISIT {
  std::vector<VOID*> Keys;
  // The default lies beyond the visits made here, so no error is returned unless a test sets it.
  size_t FailAt = 99;  // visit index that returns an error
  bool RemoveCurrent = false;
};

// The key is recorded before the failure check, so the failing visit is listed too: with FailAt 1,
// the second key makes the size 2, and 2 - 1 matches.
EFI_STATUS Visit(TOKEN_MAP* map, TOKEN_MAP_ITEM* item, VOID* argument) {
  VISIT* visit = static_cast<VISIT*>(argument);
  visit->Keys.push_back(item->Key);
  if (visit->Keys.size() - 1 == visit->FailAt) return EFI_ACCESS_DENIED;
  // Removal takes the item off the list being walked, so the key is read first and the item is not
  // touched afterwards.
  if (visit->RemoveCurrent) TokenMapRemove(map, item, nullptr);
  return EFI_SUCCESS;
}

TEST_F(TokenMapTest, IterationLetsACallbackRemoveItsItemAndStopsAtTheFirstError) {
  VISIT empty;
  EXPECT_EQ(TokenMapIterate(&map_, Visit, &empty), EFI_SUCCESS);
  EXPECT_TRUE(empty.Keys.empty());

  for (int index = 0; index < 3; ++index) ASSERT_EQ(TokenMapInsertTail(&map_, Token(index), nullptr), EFI_SUCCESS);
  VISIT failing;
  failing.FailAt = 1;
  EXPECT_EQ(TokenMapIterate(&map_, Visit, &failing), EFI_ACCESS_DENIED);
  EXPECT_EQ(failing.Keys, (std::vector<VOID*>{Token(0), Token(1)}));

  // The failed pass removed nothing, so this one still meets all three items.
  VISIT removing;
  removing.RemoveCurrent = true;
  EXPECT_EQ(TokenMapIterate(&map_, Visit, &removing), EFI_SUCCESS);
  EXPECT_EQ(removing.Keys, (std::vector<VOID*>{Token(0), Token(1), Token(2)}));
  EXPECT_TRUE(TokenMapIsEmpty(&map_));
}

}  // namespace
}  // namespace net_test
