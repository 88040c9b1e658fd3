// List routines: head removal, insertion before an entry, and destroying a list through a callback.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "Net/NetList.h"
#include "Support/Memory.h"
#include "Tests/Net/NetFixture.h"

namespace net_test {
namespace {

// Exercises NetListRemoveHead, NetListInsertBefore and NetDestroyList on entries that embed their
// link, so that ContainerOf can turn a link back into its entry. The first test links entries on
// the stack, while the destroy tests fill a fixture list from the pool. There DestroyEntry,
// steered by a DESTROY record, frees an entry, keeps it or fails, and TearDown frees whatever is
// still linked.
struct ENTRY {
  LIST_LINK Link;
  int Value;
};

using NetListTest = NetTest;

TEST_F(NetListTest, RemoveHeadUnlinksAndClearsTheEntry) {
  LIST_LINK head;
  ListInit(&head);
  EXPECT_EQ(NetListRemoveHead(&head), nullptr);
  ENTRY a = {{}, 1}, b = {{}, 2}, c = {{}, 3};
  ListInsertTail(&head, &a.Link);
  ListInsertTail(&head, &c.Link);
  NetListInsertBefore(&c.Link, &b.Link);
  EXPECT_EQ(head.ForwardLink, &a.Link);
  EXPECT_EQ(a.Link.ForwardLink, &b.Link);
  EXPECT_EQ(b.Link.ForwardLink, &c.Link);
  EXPECT_EQ(NetListRemoveHead(&head), &a.Link);
  EXPECT_EQ(a.Link.ForwardLink, nullptr);
  EXPECT_EQ(a.Link.BackLink, nullptr);
  EXPECT_EQ(head.ForwardLink, &b.Link);
  EXPECT_EQ(ListLength(&head), 2u);
}

// A destroy callback that unlinks and frees the entries it is told to, and fails on a chosen value.
struct DESTROY {
  std::set<int> Removable;
  // Fill numbers its entries from 0, so -1 matches none and the callback does not fail by default.
  int FailOn = -1;
  std::vector<int> Calls;
};

EFI_STATUS DestroyEntry(LIST_LINK* link, VOID* context) {
  DESTROY* destroy = static_cast<DESTROY*>(context);
  ENTRY* entry = ContainerOf<ENTRY, &ENTRY::Link>(link);
  // Recorded before the failure check, so a failing call shows up in Calls too, and before the
  // entry can be freed.
  destroy->Calls.push_back(entry->Value);
  if (entry->Value == destroy->FailOn) return EFI_DEVICE_ERROR;
  if (destroy->Removable.count(entry->Value) != 0) {
    // Unlinking must come before the free, or the neighbours would keep pointing into released
    // memory.
    ListRemove(link);
    PoolFree(entry);
  }
  return EFI_SUCCESS;
}

class NetDestroyListTest : public NetTest {
 protected:
  void TearDown() override {
    while (!ListIsEmpty(&list_)) PoolFree(ContainerOf<ENTRY, &ENTRY::Link>(ListRemoveHead(&list_)));
    NetTest::TearDown();
  }
  void Fill(int count) {
    for (int value = 0; value < count; ++value) {
      ENTRY* entry = PoolAllocZero<ENTRY>();
      ASSERT_NE(entry, nullptr);
      entry->Value = value;
      ListInsertTail(&list_, &entry->Link);
    }
  }
  // Starts as an empty list pointing at itself, so the loop in TearDown ends at once when a test
  // never called Fill.
  LIST_LINK list_ = {&list_, &list_};
};

TEST_F(NetDestroyListTest, RemovingEveryEntryEmptiesTheList) {
  Fill(4);
  DESTROY destroy;
  destroy.Removable = {0, 1, 2, 3};
  UINTN length = 99;
  EXPECT_EQ(NetDestroyList(&list_, DestroyEntry, &destroy, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(ListIsEmpty(&list_));
}

TEST_F(NetDestroyListTest, StopsAfterAPassThatRemovesNothingAndReportsWhatIsLeft) {
  Fill(5);
  DESTROY destroy;
  destroy.Removable = {1, 3};
  UINTN length = 99;
  // Leftover entries are not an error: the status is still EFI_SUCCESS, and only the length tells
  // that 0, 2 and 4 remain.
  EXPECT_EQ(NetDestroyList(&list_, DestroyEntry, &destroy, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(ListLength(&list_), 3u);
  // The first pass restarts after each removal; the second removes nothing and ends the walk.
  EXPECT_EQ(destroy.Calls, (std::vector<int>{0, 1, 0, 2, 3, 0, 2, 4, 0, 2, 4}));
}

TEST_F(NetDestroyListTest, ACallbackErrorIsReturnedAtOnce) {
  Fill(3);
  DESTROY destroy;
  destroy.FailOn = 1;
  // A null length is accepted. The walk ends at entry 1, so entry 2 is not visited and all three
  // stay linked for TearDown.
  EXPECT_EQ(NetDestroyList(&list_, DestroyEntry, &destroy, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(destroy.Calls, (std::vector<int>{0, 1}));
  EXPECT_EQ(NetDestroyList(nullptr, DestroyEntry, &destroy, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetDestroyList(&list_, nullptr, &destroy, nullptr), EFI_INVALID_PARAMETER);

  LIST_LINK empty;
  ListInit(&empty);
  UINTN length = 99;
  EXPECT_EQ(NetDestroyList(&empty, DestroyEntry, &destroy, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace net_test
