/*
 * Checks claiming, filling, freeing and reclaiming of request records against a heap-allocated
 * table instead of mapped shared memory. The fixture installs that table in the process-wide
 * plugin state, where ClaimRecord, RecordOf and FreeRecord look it up, so the tests pass only
 * request objects and then inspect the table directly. Within a test the order of claims matters,
 * because each successful claim moves the hint from which the next search starts.
 */
#include "filter/pipeline/rt_data_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "filter/state/plugin_state.h"
#include "filter/pipeline/request_object.h"

namespace {

class RtDataTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<RtDataTable>();
    memset(static_cast<void*>(table_.get()), 0x5A, sizeof *table_);  // attaching must zero it
    AttachRtDataTable(table_.get());
  }
  // Detaching comes before table_ is destroyed, so the global pointer never outlives the memory it
  // refers to.
  void TearDown() override { AttachRtDataTable(nullptr); }
  std::unique_ptr<RtDataTable> table_;
};

TEST_F(RtDataTableTest, AttachZeroesAndSetsTheHeader) {
  EXPECT_EQ(table_->slotCount, kRtSlotCount);
  EXPECT_EQ(table_->nextFree, 0u);
  // The last record and the last tail byte are probed because a reset that stopped short would
  // leave 0x5A there.
  EXPECT_EQ(table_->records[199].busy, 0);
  EXPECT_EQ(table_->dummyTail[1023], 0);
}

TEST_F(RtDataTableTest, ClaimsRoundRobinWithSequenceNumbers) {
  std::vector<RequestObject> objs(kRtSlotCount + 1);
  for (DWORD i = 0; i < kRtSlotCount; ++i) {
    ASSERT_TRUE(ClaimRecord(&objs[i]));
    EXPECT_EQ(objs[i].slot, i);
    // Sequences are compared with record 0's, not with fixed numbers: the counter lives in the
    // plugin state and attaching a table does not restart it.
    EXPECT_EQ(table_->records[i].sequence, table_->records[0].sequence + i);
  }
  EXPECT_EQ(table_->nextFree, 0u) << "after slot 199 the next claim starts at 0";
  // The 201st request gets none.
  EXPECT_FALSE(ClaimRecord(&objs[kRtSlotCount]));
  EXPECT_EQ(objs[kRtSlotCount].slot, kRtSlotCount);
  EXPECT_EQ(RecordOf(&objs[kRtSlotCount]), nullptr);
  // Freed records are found again in round-robin order from the hint.
  FreeRecord(&objs[150], "a");
  // The hint is still 0, so the search meets slot 5 first although 150 was freed earlier; the hint
  // then becomes 6 and the next search runs on to 150.
  FreeRecord(&objs[5], "b");
  RequestObject again{}, third{};
  ASSERT_TRUE(ClaimRecord(&again));
  EXPECT_EQ(again.slot, 5u);
  ASSERT_TRUE(ClaimRecord(&third));
  EXPECT_EQ(third.slot, 150u);
}

TEST_F(RtDataTableTest, ClaimClearsTheLastRequestsTraces) {
  RequestObject obj{};
  ASSERT_TRUE(ClaimRecord(&obj));
  RtDataRecord& r = table_->records[obj.slot];
  strcpy(r.url, "http://old.test/");
  strcpy(r.userName, "alice");
  strcpy(r.stopRequester, "viewer");
  strcpy(r.statusText, "Receiving ...");
  r.refused = 1;
  r.serverBytes = 99;
  r.stopKey = 7;
  r.command = kRtCommandStop;
  FreeRecord(&obj, "Not found");
  EXPECT_EQ(r.busy, 0);
  EXPECT_STREQ(r.url, "http://old.test/") << "a freed record keeps its URL";
  EXPECT_STREQ(r.statusText, "Not found");
  EXPECT_NE(r.endTime.wYear, 0);

  // The first claim moved the hint one past this slot; without setting it back, the next claim
  // would take the following record and leave this one's old texts untouched.
  table_->nextFree = obj.slot;
  RequestObject next{};
  ASSERT_TRUE(ClaimRecord(&next));
  ASSERT_EQ(next.slot, obj.slot);
  EXPECT_EQ(r.busy, 1);
  EXPECT_STREQ(r.url, "");
  EXPECT_STREQ(r.userName, "");
  EXPECT_STREQ(r.stopRequester, "");
  EXPECT_STREQ(r.statusText, "");
  EXPECT_EQ(r.refused, 0);
  EXPECT_EQ(r.serverBytes, 0u);
  EXPECT_EQ(r.stopKey, 0u);
  EXPECT_EQ(r.command, 0);
  EXPECT_FALSE(StopRequested(&next));
}

TEST_F(RtDataTableTest, RequestWithoutRecordEndsInTheDummy) {
  RequestObject obj{};
  // This slot value makes RecordOf return null, which sends FreeRecord to the dummy.
  obj.slot = kRtSlotCount;
  FreeRecord(&obj, "Http code:500");
  EXPECT_STREQ(table_->dummy.statusText, "Http code:500");
  EXPECT_NE(table_->dummy.endTime.wYear, 0);
  for (const RtDataRecord& r : table_->records) EXPECT_EQ(r.endTime.wYear, 0);
}

TEST_F(RtDataTableTest, NoTableMeansNoRecord) {
  AttachRtDataTable(nullptr);
  RequestObject obj{};
  EXPECT_FALSE(ClaimRecord(&obj));
  // ClaimRecord sets the slot to "none" before it looks for a table, so this holds on the early
  // return too.
  EXPECT_EQ(obj.slot, kRtSlotCount);
  FreeRecord(&obj, "x");  // nothing to write, nothing to crash on
  EXPECT_FALSE(StopRequested(&obj));
}

TEST_F(RtDataTableTest, ConcurrentClaimsNeverShareARecord) {
  constexpr int kThreads = 8;
  std::vector<std::vector<RequestObject>> objs(kThreads, std::vector<RequestObject>(30));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&objs, t] {
      // The return value can be ignored, as the slot records whether the claim succeeded.
      for (RequestObject& o : objs[t]) ClaimRecord(&o);
    });
  for (std::thread& th : threads) th.join();
  std::set<DWORD> slots, sequences;
  int without = 0;
  for (auto& list : objs)
    for (RequestObject& o : list) {
      if (o.slot == kRtSlotCount) {
        ++without;
        continue;
      }
      EXPECT_TRUE(slots.insert(o.slot).second) << "slot " << o.slot << " claimed twice";
      sequences.insert(table_->records[o.slot].sequence);
    }
  // No record is freed during the run, so 8 * 30 = 240 requests fill all 200 records and exactly
  // 40 go without.
  EXPECT_EQ(slots.size(), kRtSlotCount);
  EXPECT_EQ(sequences.size(), kRtSlotCount);
  EXPECT_EQ(without, kThreads * 30 - static_cast<int>(kRtSlotCount));
}

}  // namespace
