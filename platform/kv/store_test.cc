/*
 * Runs the store through its public interface against real directories on disk, with a clock that
 * moves when a test moves it. A fixture gives each test an empty directory, a set of options and
 * the current second; a test adjusts the options first, opens the store, writes, shifts the second
 * if expiry matters, and compares what reads and scans return. Lifetimes count throughout: Close
 * blocks while an iterator or snapshot lives, so these are temporaries, sit in inner blocks or are
 * declared after the store. Memory and disk figures are read back from RocksDB's properties and
 * the reported sizes.
 */
#include "platform/kv/store.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/core/wait_testing.h"

namespace qelvar::kv {
namespace {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv_test_XXXXXX").string();
    // mkdtemp replaces the six X's inside the buffer itself, so the pattern must be a writable
    // string. A failed assertion here keeps the test body from running.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The clock reads now_ at every call, so moving now_ reaches a store that is already open. It
    // holds a pointer to the fixture, which outlives the stores local to a test body.
    options_.clock = [this] { return core::TimePoint(std::chrono::seconds(now_.load())); };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The same name gives the same directory, so calling this again after a Close reopens the
  // earlier data. A failed open is recorded with its error text and yields null.
  std::unique_ptr<Store> Open(const std::string& name = "metrics") {
    auto store = Store::Open((root_ / name).string(), options_);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().What());
    return store ? std::move(*store) : nullptr;
  }

  // Takes the iterator by value so that it is gone once the call is over and cannot hold up a
  // later Close. The status check tells a finished scan from one that broke off, since Valid() is
  // false for both.
  static std::vector<std::string> Keys(Iterator it) {
    std::vector<std::string> keys;
    for (; it.Valid(); it.Next()) keys.emplace_back(it.key());
    EXPECT_TRUE(it.status().has_value());
    return keys;
  }

  std::filesystem::path root_;
  // Unix seconds. Atomic because the store may ask for the time from several threads at once, as
  // in the concurrent writers test.
  std::atomic<int64_t> now_{1'700'000'000};
  // Open receives a copy, so a change takes effect on stores opened after it.
  Options options_;
};

TEST_F(StoreTest, PutGetDeleteAndReopenKeepsData) {
  {
    auto store = Open();
    ASSERT_TRUE(store->Put("status:a", R"({"status":"ok"})").has_value());
    ASSERT_TRUE(store->Put("status:b", std::string(2000, 'x')).has_value());  // into the value log
    ASSERT_TRUE(store->Put("status:c", "gone").has_value());
    ASSERT_TRUE(store->Delete("status:c").has_value());
    // A deleted key and one that was never written give the same answer.
    EXPECT_TRUE(core::Is(store->Get("status:c").error(), kNotFound));
    EXPECT_TRUE(core::Is(store->Get("missing").error(), kNotFound));
    ASSERT_TRUE(store->Close().has_value());
    EXPECT_TRUE(store->Close().has_value());  // twice is fine
    // The key is still on disk; kClosed, not kNotFound, tells the caller that the store did not
    // look.
    EXPECT_TRUE(core::Is(store->Get("status:a").error(), kClosed));
    EXPECT_TRUE(core::Is(store->Put("k", "v").error(), kClosed));
    EXPECT_FALSE(store->Scan("status:").Valid());
  }
  auto store = Open();
  EXPECT_EQ(*store->Get("status:a"), R"({"status":"ok"})");
  EXPECT_EQ(*store->Get("status:b"), std::string(2000, 'x'));
  EXPECT_TRUE(core::Is(store->Get("status:c").error(), kNotFound));
  // The 2000-byte value is over the 512-byte threshold. The test never calls Flush, so this also
  // relies on closing or reopening to move the value out of the memtable into a blob file.
  EXPECT_GT(store->GetSizes().vlog_bytes, 0u);
  // RocksDB's own log is discarded.
  EXPECT_FALSE(std::filesystem::exists(root_ / "metrics" / "LOG"));
}

TEST_F(StoreTest, SecondOpenOfTheDirectoryFails) {
  auto store = Open();
  // Calls Store::Open directly because the fixture's Open would record the expected refusal as a
  // test failure.
  auto second = Store::Open((root_ / "metrics").string(), options_);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().What().find("metrics"), std::string::npos) << second.error().What();
  ASSERT_TRUE(store->Close().has_value());
  // Closing gives the directory up even though the first Store object still exists. The store
  // opened here is a temporary and is destroyed at the end of the statement.
  EXPECT_TRUE(Store::Open((root_ / "metrics").string(), options_).has_value());
}

TEST_F(StoreTest, TimeToLiveHidesThenCompactionDrops) {
  auto store = Open();
  ASSERT_TRUE(store->Put("metrics:d:cpu:100", "30 days", 30 * 24h).has_value());
  ASSERT_TRUE(store->Put("status:d", "7 days", 7 * 24h).has_value());
  ASSERT_TRUE(store->Put("metrics:d:cpu:200", "for ever").has_value());

  // One second before the 7-day expiry the entry must still be readable.
  now_ += 7 * 24 * 3600 - 1;
  EXPECT_EQ(*store->Get("status:d"), "7 days");
  // The expiry second itself already counts as expired: an entry is live while now < expiry.
  now_ += 1;  // exactly 7 days later
  EXPECT_TRUE(core::Is(store->Get("status:d").error(), kNotFound));
  EXPECT_EQ(Keys(store->Scan("status:")).size(), 0u);
  EXPECT_EQ(Keys(store->Scan("metrics:d:")).size(), 2u);

  // 7 + 23 days is exactly the 30-day expiry, so the same boundary is checked through scans in
  // both directions.
  now_ += 23 * 24 * 3600;  // 30 days
  EXPECT_EQ(Keys(store->Scan("metrics:d:")), std::vector<std::string>{"metrics:d:cpu:200"});
  EXPECT_EQ(Keys(store->Scan("metrics:d:", {.reverse = true})), std::vector<std::string>{"metrics:d:cpu:200"});

  // Compaction removes the expired entries for good: winding the clock back
  // does not bring them back.
  ASSERT_TRUE(store->Flush().has_value());
  ASSERT_TRUE(store->Compact().has_value());
  // Back at the starting second, both expired entries would be visible again if they were still
  // stored.
  now_ -= 30 * 24 * 3600;
  EXPECT_TRUE(core::Is(store->Get("status:d").error(), kNotFound));
  EXPECT_EQ(Keys(store->Scan("metrics:d:")).size(), 1u);

  // Expiries are visible to iterators.
  auto it = store->Scan("metrics:");
  ASSERT_TRUE(it.Valid());
  // The first key left under the prefix is the one put without a ttl; its stored expiry of 0 is
  // reported as nullopt.
  EXPECT_FALSE(it.ExpiresAt().has_value());
}

TEST_F(StoreTest, PrefixScansForwardBackwardAndSeek) {
  auto store = Open();
  // Deliberately unsorted, with near misses around the prefix "metrics:a:": "metrics:a" lacks the
  // last colon and "metrics:ab:cpu:1" departs from it at the "b". The key with byte 0xFF would be
  // lost if the upper bound were made by appending 0xFF to the prefix.
  const std::vector<std::string> keys = {
      "metrics:a:",
      "metrics:a:cpu:1",
      "metrics:a:cpu:2",
      "metrics:a:traffic_rx:eth0:5",
      std::string("metrics:a:\xff\x01"),
      "metrics:ab:cpu:1",
      "metrics:b:cpu:1",
      "metrics:a",
  };
  WriteBatch batch = store->NewWriteBatch();
  for (const auto& k : keys) ASSERT_TRUE(batch.Put(k, "v:" + k).has_value());
  EXPECT_EQ(batch.Count(), keys.size());
  ASSERT_TRUE(store->Write(batch).has_value());
  EXPECT_EQ(batch.Count(), 0u);

  // Bytes compare as unsigned, so the 0xFF key comes last.
  const std::vector<std::string> forward = {"metrics:a:", "metrics:a:cpu:1", "metrics:a:cpu:2",
                                            "metrics:a:traffic_rx:eth0:5", std::string("metrics:a:\xff\x01")};
  EXPECT_EQ(Keys(store->Scan("metrics:a:")), forward);
  EXPECT_EQ(Keys(store->Scan("metrics:a:", {.reverse = true})),
            std::vector<std::string>(forward.rbegin(), forward.rend()));
  EXPECT_EQ(Keys(store->Scan("metrics:a:cpu:", {.reverse = true})),
            (std::vector<std::string>{"metrics:a:cpu:2", "metrics:a:cpu:1"}));
  EXPECT_EQ(Keys(store->Scan("metrics:zz")).size(), 0u);
  EXPECT_EQ(Keys(store->Scan("")).size(), keys.size());

  auto it = store->Scan("metrics:a:");
  // The target is no stored key and falls between "cpu:1" and "cpu:2": a forward seek goes up to
  // "cpu:2", the backward one below goes down to "cpu:1".
  it.Seek("metrics:a:cpu:15");
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(it.key(), "metrics:a:cpu:2");
  EXPECT_EQ(it.value(), "v:metrics:a:cpu:2");
  // "metrics:b:cpu:1" is the next key in the store, but the scan's prefix excludes it.
  it.Seek("metrics:b");  // past the prefix
  EXPECT_FALSE(it.Valid());

  auto back = store->Scan("metrics:a:", {.reverse = true});
  back.Seek("metrics:a:cpu:15");
  ASSERT_TRUE(back.Valid());
  EXPECT_EQ(back.key(), "metrics:a:cpu:1");

  EXPECT_EQ(PrefixEnd("ab"), "ac");
  // Trailing 0xFF bytes cannot be raised, so they are dropped and the byte before them goes up by
  // one: "a" becomes "b". With nothing left to raise, the result is empty.
  EXPECT_EQ(PrefixEnd(std::string("a\xff\xff")), "b");
  EXPECT_EQ(PrefixEnd(std::string("\xff")), "");
}

TEST_F(StoreTest, RangeScansStopAtTheirBounds) {
  auto store = Open();
  const std::vector<std::string> keys = {
      "m:a", "m:a:1", "m:a:2", "m:a:20", "m:a:3", "m:a;", "m:b", "m:b:1", std::string("m:b:1\0", 6)};
  WriteBatch batch = store->NewWriteBatch();
  for (const auto& k : keys) ASSERT_TRUE(batch.Put(k, "v:" + k).has_value());
  // Sorts between "m:a:20" and "m:a:3", so the ranges below have an expired entry in their middle
  // once the clock moves 2 seconds.
  ASSERT_TRUE(store->Put("m:a:25", "expired", 1s).has_value());
  ASSERT_TRUE(store->Write(batch).has_value());
  now_ += 2;

  // Both ends as given: the first included, the second not; expired keys skipped.
  using Keys_ = std::vector<std::string>;
  EXPECT_EQ(Keys(store->ScanRange("m:a:2", "m:a:3")), (Keys_{"m:a:2", "m:a:20"}));
  // A key with a zero byte appended is the smallest key above it, so this end makes "m:a:3"
  // inclusive. The length 6 is given because the string would otherwise stop at the zero byte.
  EXPECT_EQ(Keys(store->ScanRange("m:a:2", std::string("m:a:3\0", 6))), (Keys_{"m:a:2", "m:a:20", "m:a:3"}));
  EXPECT_EQ(Keys(store->ScanRange("m:a:20", "m:a:20")), Keys_{});
  // Reversed bounds give an empty scan with a good status, not an error.
  EXPECT_EQ(Keys(store->ScanRange("m:a:3", "m:a:2")), Keys_{});
  EXPECT_EQ(Keys(store->ScanRange("m:b:1", "")), (Keys_{"m:b:1", std::string("m:b:1\0", 6)}));
  EXPECT_EQ(Keys(store->ScanRange("m:a:2", "m:a:3", {.reverse = true})), (Keys_{"m:a:20", "m:a:2"}));

  // Seeks stay inside; a snapshot's range scan sees the state it was taken at.
  {
    // ';' is the byte after ':', so this range is the same as the prefix "m:a:". The block ends
    // the iterator's life before the Close further down, which would otherwise wait for ever.
    auto it = store->ScanRange("m:a:1", "m:a;");
    it.Seek("m:a:0");
    ASSERT_TRUE(it.Valid());
    EXPECT_EQ(it.key(), "m:a:1");
    // Passes over the expired "m:a:25" and lands on "m:a:3".
    it.Seek("m:a:21");
    ASSERT_TRUE(it.Valid());
    EXPECT_EQ(it.key(), "m:a:3");
    EXPECT_EQ(it.value(), "v:m:a:3");
    // This key exists, but it is the excluded end of the range.
    it.Seek("m:a;");
    EXPECT_FALSE(it.Valid());
  }
  {
    Snapshot snap = store->GetSnapshot();
    ASSERT_TRUE(store->Delete("m:a:20").has_value());
    EXPECT_EQ(Keys(snap.ScanRange("m:a:2", "m:a:3")), (Keys_{"m:a:2", "m:a:20"}));
    EXPECT_EQ(Keys(store->ScanRange("m:a:2", "m:a:3")), Keys_{"m:a:2"});
  }

  ASSERT_TRUE(store->Close().has_value());
  auto closed = store->ScanRange("m:a", "m:b");
  EXPECT_FALSE(closed.Valid());
  // The status is what sets a closed store apart from an empty range.
  EXPECT_TRUE(core::Is(closed.status().error(), kClosed));
}

TEST_F(StoreTest, BatchCapRangeDeletesAndSnapshots) {
  options_.max_batch_bytes = 4096;
  auto store = Open();
  WriteBatch batch = store->NewWriteBatch();
  int added = 0;
  // Keeps the outcome of the last Put, so after the loop it holds the refusal that ended it.
  core::Status st;
  while ((st = batch.Put("metrics:d:cpu:" + std::to_string(1000 + added), std::string(100, 'v')))) ++added;
  EXPECT_TRUE(core::Is(st.error(), kTooLarge));
  // A put takes at most 18 + 100 + 32 = 150 bytes, so about 27 or more fit into 4096.
  EXPECT_GT(added, 10);
  EXPECT_EQ(batch.Count(), static_cast<size_t>(added));  // the refused put left nothing behind
  EXPECT_LE(batch.ByteSize(), 4096u);
  ASSERT_TRUE(store->Write(batch).has_value());
  ASSERT_TRUE(store->Put("metrics:e:cpu:1", "other device").has_value());

  // Declared after the store, so it is destroyed first, as the store requires.
  Snapshot before = store->GetSnapshot();
  WriteBatch clear = store->NewWriteBatch();
  ASSERT_TRUE(clear.DeletePrefix("metrics:d:").has_value());
  // Deleting a key that was never written is no error.
  ASSERT_TRUE(clear.Delete("status:d").has_value());
  ASSERT_TRUE(store->Write(clear).has_value());
  EXPECT_EQ(Keys(store->Scan("metrics:d:")).size(), 0u);
  EXPECT_EQ(Keys(store->Scan("metrics:e:")).size(), 1u);
  // The snapshot still sees the state it was taken at.
  EXPECT_EQ(Keys(before.Scan("metrics:d:")).size(), static_cast<size_t>(added));
  EXPECT_EQ(*before.Get("metrics:d:cpu:1000"), std::string(100, 'v'));
  // No key bounds this prefix from above, so the call is refused instead of deleting without an
  // end.
  EXPECT_FALSE(clear.DeletePrefix(std::string("\xff")).has_value());
}

TEST_F(StoreTest, ValueLogGarbageIsCollectedAtTheRatio) {
  options_.blob_garbage_collection = false;  // only the explicit collection rewrites blobs
  auto store = Open();
  EXPECT_TRUE(core::Is(store->CollectValueGarbage(0.5).error(), kNothingToCollect));
  for (int i = 0; i < 200; ++i) {
    // 4096 bytes is above the blob threshold, so after the flush these values lie in blob files.
    ASSERT_TRUE(store->Put("status:" + std::to_string(i), std::string(4096, 'v')).has_value());
  }
  ASSERT_TRUE(store->Flush().has_value());
  // A third of the values dropped: below the ratio.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(store->Delete("status:" + std::to_string(i)).has_value());
  ASSERT_TRUE(store->Flush().has_value());
  // A delete alone leaves the blob counted as live; it becomes garbage when compaction drops the
  // entry that points to it. Here that is 70 of 200, or 35%.
  ASSERT_TRUE(store->Compact().has_value());
  EXPECT_TRUE(core::Is(store->CollectValueGarbage(0.5).error(), kNothingToCollect));
  // Three quarters dropped: the value log is rewritten.
  for (int i = 70; i < 150; ++i) ASSERT_TRUE(store->Delete("status:" + std::to_string(i)).has_value());
  ASSERT_TRUE(store->Flush().has_value());
  ASSERT_TRUE(store->Compact().has_value());
  const uint64_t before = store->GetSizes().vlog_bytes;
  ASSERT_TRUE(store->CollectValueGarbage(0.5).has_value());
  EXPECT_LT(store->GetSizes().vlog_bytes, before);
  // The rewrite left the live values behind, so the garbage is below the ratio again.
  EXPECT_TRUE(core::Is(store->CollectValueGarbage(0.5).error(), kNothingToCollect));
  EXPECT_EQ(*store->Get("status:170"), std::string(4096, 'v'));
  EXPECT_TRUE(core::Is(store->Get("status:7").error(), kNotFound));
}

TEST_F(StoreTest, CloseWaitsForOpenIterators) {
  auto store = Open();
  ASSERT_TRUE(store->Put("k:1", "v").has_value());
  // Held by pointer so that the test can end the iterator's life at a chosen moment while the
  // closer thread waits.
  auto it = std::make_unique<Iterator>(store->Scan("k:"));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(store->Close().has_value());
    closed = true;
  });
  // Gives Close time to return wrongly. A thread that starts late cannot fail the check, as the
  // flag is set after Close returns.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load());
  // A waiting Close must leave open iterators usable.
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->value(), "v");
  // Has to come before the join: Close waits for this iterator, and the join waits for Close.
  it.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST_F(StoreTest, ConcurrentWritersAndReaders) {
  auto store = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string key = "metrics:" + std::to_string(t) + ":cpu:" + std::to_string(1000 + i);
        EXPECT_TRUE(store->Put(key, "1", 30 * 24h).has_value());
        // Each thread has its own key prefix, so it must find what it has just written, whatever
        // the others do.
        EXPECT_TRUE(store->Get(key).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(Keys(store->Scan("metrics:" + std::to_string(t) + ":")).size(), 500u);
}

// The memory a store holds stays within its memtables and block cache, however
// much it keeps on disk: the index blocks of every table are charged to the
// cache (held beside it, they grew by about 1.5% of the table files).
TEST_F(StoreTest, MemoryStaysWithinTheBlockCacheWhateverTheDataSize) {
  options_.block_cache_bytes = 256u << 10;
  options_.write_buffer_size = 1u << 20;
  auto store = Open();
  constexpr int kTables = 24;
  constexpr int kKeysPerTable = 12000;
  // Small enough to stay out of the value log, so the data fills the table files whose index is
  // being measured.
  const std::string value(40, 'v');
  for (int t = 0; t < kTables; ++t) {
    // 12000 puts of at most 62 + 40 + 32 bytes come to about 1.6 MB, within the default 8 MiB
    // batch cap.
    WriteBatch batch = store->NewWriteBatch();
    for (int k = 0; k < kKeysPerTable; ++k) {
      const std::string key = fmt::format("metrics:{:08d}-aaaa-bbbb-cccc-dddddddddddd:traffic_rx:{:06d}", t, k);
      ASSERT_TRUE(batch.Put(key, value).has_value());
    }
    ASSERT_TRUE(store->Write(batch).has_value());
    ASSERT_TRUE(store->Flush().has_value());
  }
  // Every table read, so every table reader is open with its index.
  size_t seen = 0;
  for (Iterator it = store->Scan("metrics:"); it.Valid(); it.Next()) ++seen;
  ASSERT_EQ(seen, static_cast<size_t>(kTables) * kKeysPerTable);
  ASSERT_TRUE(store->Get(fmt::format("metrics:{:08d}-aaaa-bbbb-cccc-dddddddddddd:traffic_rx:{:06d}", 3, 77)));

  auto figure = [&](const char* name) { return std::stoull(store->Property(name).value_or("0")); };
  // Megabytes of table files, whose index blocks alone are hundreds of kilobytes.
  EXPECT_GT(store->GetSizes().lsm_bytes, 2u << 20);
  // This property leaves the block cache out, so index blocks held beside the cache would show up
  // here.
  EXPECT_LE(figure("rocksdb.estimate-table-readers-mem"), 64u << 10);
  // Beyond the capacity only by the pinned blocks of the newest tables.
  EXPECT_LE(figure("rocksdb.block-cache-usage"), options_.block_cache_bytes + (128u << 10));
}

// Records written over and over (each post's status record) stay in the
// memtable in every version until it is written out: the memtables come back
// to their budget, far below what write_buffer_size alone would let them hold.
// A write switches out a memtable over the budget, and its flush may lag the
// writes on a busy machine, so the bound is checked once the flushes are done.
TEST_F(StoreTest, MemtablesHoldAtMostTheirBudget) {
  // 32 MiB against 3 * 8 = 24 MiB written: the loop cannot fill a memtable to write_buffer_size,
  // so it must be the budget that gets memtables written out.
  ASSERT_GT(options_.write_buffer_size, 3 * options_.memtable_budget_bytes);
  auto store = Open();
  auto figure = [&](const char* name) { return std::stoull(store->Property(name).value_or("0")); };
  constexpr size_t kArenaBlock = 1u << 20;  // what a memtable takes from the allocator at a time
  const std::string value(300, 's');
  size_t written = 0;
  // A round adds 100 * 324 = 32400 bytes to the count, so 777 rounds pass 24 MiB, each rewriting
  // the same 100 keys.
  for (int round = 0; written < 3 * options_.memtable_budget_bytes; ++round) {
    WriteBatch batch = store->NewWriteBatch();
    for (int device = 0; device < 100; ++device) {
      ASSERT_TRUE(batch.Put(fmt::format("status:device-{:04d}", device), value + std::to_string(round)).has_value());
      written += value.size() + 24;
    }
    ASSERT_TRUE(store->Write(batch).has_value());
  }
  // Every attempt writes first, because it is a write that switches out a memtable over the
  // budget; polling alone could wait in vain.
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] {
    WriteBatch one = store->NewWriteBatch();
    if (!one.Put("status:device-0000", value) || !store->Write(one)) return false;
    // Both must hold: no memtable still waiting for its flush, and a total within the 8 MiB budget
    // plus one 1 MiB block.
    return figure("rocksdb.num-immutable-mem-table") == 0 &&
           figure("rocksdb.size-all-mem-tables") <= options_.memtable_budget_bytes + kArenaBlock;
  })) << figure("rocksdb.size-all-mem-tables")
      << " bytes in the memtables";
  // Not device 0000, which the wait above overwrites. The round number at the end of the value is
  // cut off before comparing.
  auto last = store->Get("status:device-0042");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->substr(0, value.size()), value);
}

}  // namespace
}  // namespace qelvar::kv
