// Intrusive lists: order of insertion and removal, removal while walking, splicing, and the membership
// assertions that catch a node used after it left its list.
#include <gtest/gtest.h>

#include <vector>

#include "Support/List.h"
#include "Tests/Support/SerialCapture.h"

namespace {

struct ITEM {
  int Value;
  LIST_LINK Link;
};

std::vector<int> Values(LIST_LINK* head) {
  std::vector<int> values;
  LIST_FOR_EACH(link, head) values.push_back(ContainerOf<ITEM, &ITEM::Link>(link)->Value);
  return values;
}

class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchHostReset();
    ListInit(&head);
    for (int index = 0; index < 5; ++index) items[index].Value = index;
  }
  LIST_LINK head;
  ITEM items[5];
};

TEST_F(Lists, InsertAtBothEndsAndAroundMembers) {
  EXPECT_TRUE(ListIsEmpty(&head));
  EXPECT_EQ(ListFirst(&head), &head);
  ListInsertTail(&head, &items[1].Link);
  ListInsertHead(&head, &items[0].Link);
  ListInsertTail(&head, &items[3].Link);
  ListInsertBefore(&items[3].Link, &items[2].Link);
  ListInsertAfter(&items[3].Link, &items[4].Link);
  EXPECT_EQ(Values(&head), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ListLength(&head), 5u);
  EXPECT_EQ(ListFirst(&head), &items[0].Link);
  EXPECT_EQ(ListLast(&head), &items[4].Link);
  EXPECT_TRUE(ListIsLast(&head, &items[4].Link));
  EXPECT_TRUE(ListIsHead(&head, ListNext(&head, &items[4].Link)));
  EXPECT_EQ(ListPrevious(&head, &items[0].Link), &head);
  EXPECT_TRUE(ListContains(&head, &items[2].Link));
}

TEST_F(Lists, RemovalWhileWalkingKeepsTheNextNode) {
  for (ITEM& item : items) ListInsertTail(&head, &item.Link);
  LIST_FOR_EACH_SAFE(link, next, &head) {
    ITEM* item = ContainerOf<ITEM, &ITEM::Link>(link);
    if (item->Value % 2 == 0) ListRemove(link);
  }
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 3}));
  EXPECT_EQ(ListRemove(&items[1].Link), &items[3].Link);
  EXPECT_EQ(ListRemoveHead(&head), &items[3].Link);
  EXPECT_EQ(ListRemoveHead(&head), nullptr);
  EXPECT_TRUE(ListIsEmpty(&head));
}

TEST_F(Lists, SpliceMovesEveryNodeAndEmptiesTheSource) {
  LIST_LINK other;
  ListInit(&other);
  ListInsertTail(&head, &items[0].Link);
  ListInsertTail(&other, &items[1].Link);
  ListInsertTail(&other, &items[2].Link);
  ListSplice(&head, &other);
  EXPECT_EQ(Values(&head), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(ListIsEmpty(&other));
  ListSplice(&head, &other);
  EXPECT_EQ(ListLength(&head), 3u);
}

TEST_F(Lists, MisuseIsAssertedAndLeavesTheListIntact) {
  support_test::AssertionCatcher catcher;
  support_test::SerialCapture serial;
  ListInsertTail(&head, &items[0].Link);
  ListInsertTail(&head, &items[1].Link);
  ListRemove(&items[0].Link);
  ListRemove(&items[0].Link);  // removed twice
  EXPECT_EQ(catcher.Count(), 1u);
  ListRemove(&head);  // the head of a list that still has a node is linked, but an empty head is not a node
  EXPECT_EQ(catcher.Count(), 1u);
  ListInit(&head);
  ListRemove(&head);
  EXPECT_EQ(catcher.Count(), 2u);
  LIST_LINK stray = {&items[2].Link, &items[3].Link};  // a node whose neighbours do not point back
  ListInsertTail(&stray, &items[4].Link);
  EXPECT_EQ(catcher.Count(), 3u);
  EXPECT_NE(serial.Text().find("ListIsLinked(head)"), std::string::npos);
}

TEST_F(Lists, WalksOfACycleThatMissesTheHeadStopAtTheMaximumLength) {
  support_test::AssertionCatcher catcher;
  support_test::SerialCapture serial;
  ListInsertTail(&head, &items[0].Link);
  ListInsertTail(&head, &items[1].Link);
  items[1].Link.ForwardLink = &items[0].Link;  // a corrupted link: the walk never comes back to the head
  EXPECT_EQ(ListLength(&head), MaximumLinkedListLength);
  EXPECT_FALSE(ListContains(&head, &items[2].Link));
  // Each walk reports the head whose last node no longer points back at it, then the length.
  EXPECT_EQ(catcher.Count(), 4u);
  EXPECT_NE(serial.Text().find("ListIsLinked(head)"), std::string::npos);
  EXPECT_NE(serial.Text().find("MaximumLinkedListLength"), std::string::npos);
}

TEST_F(Lists, AListOfExactlyTheMaximumLengthIsWalkedWithoutComplaint) {
  support_test::AssertionCatcher catcher;
  support_test::SerialCapture serial;
  std::vector<LIST_LINK> nodes(MaximumLinkedListLength);
  for (LIST_LINK& node : nodes) ListInsertTail(&head, &node);
  EXPECT_EQ(ListLength(&head), MaximumLinkedListLength);
  EXPECT_TRUE(ListContains(&head, &nodes.back()));
  EXPECT_FALSE(ListContains(&head, &items[0].Link));
  EXPECT_EQ(catcher.Count(), 0u) << serial.Text();
}

}  // namespace
