#include "platform/tsdb/storage.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "platform/kv/store.h"

namespace qelvar::tsdb {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kDay = 24 * kHour;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tsdb_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    options_.clock = [this] { return core::TimePoint(std::chrono::nanoseconds(now_.load())); };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::unique_ptr<Storage> Open() {
    auto storage = Storage::Open((root_ / "monitoring" / "wifi_sessions_tstorage").string(), options_);
    EXPECT_TRUE(storage.has_value()) << (storage ? "" : storage.error().What());
    return storage ? std::move(*storage) : nullptr;
  }

  static std::vector<Label> Client(const std::string& mac) {
    return {{"device_uuid", "d-1"}, {"client_mac", mac}, {"ssid", "Lobby"}};
  }

  std::vector<int64_t> Times(const Storage& s, const std::string& metric, const std::vector<Label>& labels) {
    auto points = s.Select(metric, labels, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(points.has_value());
    std::vector<int64_t> times;
    for (const auto& p : *points) times.push_back(p.timestamp);
    return times;
  }

  std::filesystem::path root_;
  // Noon of day 20000 after the epoch.
  std::atomic<int64_t> now_{20000 * kDay + 12 * kHour};
  Options options_;
};

TEST_F(StorageTest, InsertSelectAndReopen) {
  const int64_t t = now_;
  {
    auto s = Open();
    ASSERT_TRUE(
        s
            ->InsertRows({
                {"wifi_signal", Client("aa"), {-61.5, t}},
                {"wifi_signal", Client("aa"), {-60, t - 2 * kDay}},  // an older partition
                {"wifi_signal", Client("aa"), {-59, t}},             // same instant: both kept
                {"wifi_signal", Client("bb"), {-70, t}},
                {"wifi_session_event", {{"event_type", "start"}, {"device_uuid", "d-1"}, {"client_mac", "aa"}}, {1, t}},
                {"wifi_signal", Client("aa"), {std::nan(""), t + kSecond}},
            })
            .has_value());
    ASSERT_TRUE(s->Close().has_value());
    EXPECT_TRUE(s->Close().has_value());
    EXPECT_FALSE(s->InsertRows({{"wifi_signal", Client("aa"), {1, t}}}).has_value());
  }
  auto s = Open();
  auto points = s->Select("wifi_signal", Client("aa"), t - 3 * kDay, t + kDay);
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 4u);
  EXPECT_EQ((*points)[0].timestamp, t - 2 * kDay);
  EXPECT_EQ((*points)[0].value, -60);
  EXPECT_EQ((*points)[1].value, -61.5);
  EXPECT_EQ((*points)[2].value, -59);
  EXPECT_TRUE(std::isnan((*points)[3].value));
  // start is inclusive, end exclusive.
  EXPECT_EQ(s->Select("wifi_signal", Client("aa"), t, t + kSecond)->size(), 2u);
  // The labels, in their order, are part of the series.
  EXPECT_EQ(Times(*s, "wifi_signal", Client("bb")), std::vector<int64_t>{t});
  std::vector<Label> reordered = Client("aa");
  std::swap(reordered[0], reordered[1]);
  EXPECT_TRUE(Times(*s, "wifi_signal", reordered).empty());
  EXPECT_TRUE(Times(*s, "wifi_signal", {{"device_uuid", "d-1"}, {"client_mac", "aa"}}).empty());
  EXPECT_EQ(
      Times(*s, "wifi_session_event", {{"event_type", "start"}, {"device_uuid", "d-1"}, {"client_mac", "aa"}}).size(),
      1u);
}

// Big-endian helpers for writing entries in the documented forms by hand.
std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)}; }
std::string U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)) + U32(static_cast<uint32_t>(v)); }
std::string Ordered(int64_t v) { return U64(static_cast<uint64_t>(v) ^ (uint64_t{1} << 63)); }

TEST_F(StorageTest, ReadsTheOneEntryPerPointFormOfEarlierStores) {
  const int64_t t = now_;
  const std::string dir = (root_ / "monitoring" / "wifi_sessions_tstorage").string();
  {
    auto kv = kv::Store::Open(dir);
    ASSERT_TRUE(kv.has_value());
    std::string series = U32(11) + "wifi_signal" + U32(3);
    for (const auto& l : Client("aa"))
      series +=
          U32(static_cast<uint32_t>(l.name.size())) + l.name + U32(static_cast<uint32_t>(l.value.size())) + l.value;
    ASSERT_TRUE((*kv)->Put(std::string("\xff\xff\xffseries:") + series, U64(7)).has_value());
    const int64_t partition = t / kDay;
    ASSERT_TRUE(
        (*kv)->Put(Ordered(partition) + U64(7) + Ordered(t) + U64(1), U64(std::bit_cast<uint64_t>(-40.0))).has_value());
  }
  auto s = Open();
  ASSERT_TRUE(
      s->InsertRows({{"wifi_signal", Client("aa"), {-41, t}}, {"wifi_signal", Client("aa"), {-42, t - kSecond}}})
          .has_value());
  ASSERT_TRUE(s->InsertRows({{"wifi_signal", Client("bb"), {-50, t}}}).has_value());  // an id after the loaded ones
  auto points = s->Select("wifi_signal", Client("aa"), t - kDay, t + kDay);
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 3u);
  EXPECT_EQ((*points)[0].value, -42);
  EXPECT_EQ((*points)[1].value, -40);  // the same instant: the earlier entry first
  EXPECT_EQ((*points)[2].value, -41);
  EXPECT_EQ(Times(*s, "wifi_signal", Client("bb")), std::vector<int64_t>{t});
}

TEST_F(StorageTest, RowsWithoutMetricAreRefusedWhole) {
  auto s = Open();
  auto st = s->InsertRows({{"wifi_signal", Client("aa"), {1, now_}}, {"", Client("aa"), {1, now_}}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Times(*s, "wifi_signal", Client("aa")).empty());
  EXPECT_TRUE(s->InsertRows({}).has_value());
}

// Points made in place land in the same series as rows with equal texts, and
// a batch without a metric is refused whole, as rows are.
TEST_F(StorageTest, PointBatchesShareTheSeriesOfRows) {
  auto s = Open();
  const int64_t t = now_;
  ASSERT_TRUE(s->InsertRows({{"wifi_signal", Client("aa"), {-40, t}}}).has_value());
  PointBatch batch;
  batch.Add("wifi_signal", {{"device_uuid", "d-1"}, {"client_mac", "aa"}, {"ssid", "Lobby"}}, -41, t + kSecond);
  batch.Add("wifi_signal", {{"device_uuid", "d-1"}, {"client_mac", "bb"}, {"ssid", "Lobby"}}, -42, t);
  batch.Add("wifi_session_event", {}, 1, t);  // no labels
  ASSERT_TRUE(s->Insert(batch).has_value());
  EXPECT_EQ(Times(*s, "wifi_signal", Client("aa")), (std::vector<int64_t>{t, t + kSecond}));
  EXPECT_EQ(Times(*s, "wifi_signal", Client("bb")), std::vector<int64_t>{t});
  EXPECT_EQ(Times(*s, "wifi_session_event", {}), std::vector<int64_t>{t});

  batch.clear();
  EXPECT_TRUE(batch.empty());
  batch.Add("wifi_signal", {{"device_uuid", "d-1"}, {"client_mac", "cc"}, {"ssid", "Lobby"}}, -43, t);
  batch.Add("", {{"device_uuid", "d-1"}}, 1, t);
  EXPECT_FALSE(s->Insert(batch).has_value());
  EXPECT_TRUE(Times(*s, "wifi_signal", Client("cc")).empty());
}

TEST_F(StorageTest, RetentionDropsWholePartitions) {
  const int64_t noon = now_;
  auto s = Open();
  // With the clock at noon, the retention reaches back to noon 30 days ago, so
  // that day's partition is kept whole and the day before it is gone.
  ASSERT_TRUE(s->InsertRows({
                                {"m", {}, {1, noon - 30 * kDay - 11 * kHour}},  // 01:00 of the oldest kept day
                                {"m", {}, {2, noon - 30 * kDay - 13 * kHour}},  // 23:00 the day before: left out
                                {"m", {}, {3, noon - 10 * kDay}},
                                {"m", {}, {4, noon}},
                            })
                  .has_value());
  EXPECT_EQ(Times(*s, "m", {}), (std::vector<int64_t>{noon - 30 * kDay - 11 * kHour, noon - 10 * kDay, noon}));

  // A day later the oldest partition has expired; the daily sweep drops it.
  now_ += kDay;
  ASSERT_TRUE(s->DropExpiredPartitions().has_value());
  EXPECT_EQ(Times(*s, "m", {}), (std::vector<int64_t>{noon - 10 * kDay, noon}));
  ASSERT_TRUE(s->DropExpiredPartitions().has_value());  // nothing left to drop
  ASSERT_TRUE(s->Close().has_value());
  s.reset();

  // Opening drops what expired while the store was closed.
  now_ += 21 * kDay;
  s = Open();
  EXPECT_EQ(Times(*s, "m", {}), (std::vector<int64_t>{noon}));
}

// The names of series whose points have all expired leave memory and the
// dictionary: a client seen once is not held for the life of the store.
TEST_F(StorageTest, SeriesLeaveWithTheirLastPartition) {
  const int64_t noon = now_;
  {
    auto s = Open();
    ASSERT_TRUE(s->InsertRows({{"wifi_signal", Client("aa"), {-40, noon}},
                               {"wifi_signal", Client("bb"), {-41, noon}},
                               {"wifi_signal", Client("cc"), {-42, noon}}})
                    .has_value());
    // Ten days on, "aa" reports again: its name lives on with its new partition.
    now_ += 10 * kDay;
    ASSERT_TRUE(s->InsertRows({{"wifi_signal", Client("aa"), {-43, now_.load()}}}).has_value());
    EXPECT_EQ(s->SeriesCount(), 3u);

    // The first day's partition expires: "bb" and "cc" go, "aa" stays.
    now_ += 21 * kDay;
    ASSERT_TRUE(s->DropExpiredPartitions().has_value());
    EXPECT_EQ(s->SeriesCount(), 1u);
    EXPECT_EQ(Times(*s, "wifi_signal", Client("aa")), std::vector<int64_t>{noon + 10 * kDay});
    EXPECT_TRUE(Times(*s, "wifi_signal", Client("bb")).empty());
    ASSERT_TRUE(s->Close().has_value());
  }
  // The dictionary on disk lost them too; a name that comes back starts anew.
  auto s = Open();
  EXPECT_EQ(s->SeriesCount(), 1u);
  ASSERT_TRUE(s->InsertRows({{"wifi_signal", Client("bb"), {-44, now_.load()}}}).has_value());
  EXPECT_EQ(Times(*s, "wifi_signal", Client("bb")), std::vector<int64_t>{now_.load()});
  EXPECT_EQ(Times(*s, "wifi_signal", Client("aa")), std::vector<int64_t>{noon + 10 * kDay});
  EXPECT_EQ(s->SeriesCount(), 2u);

  // Many expired names at once: the table gives its slots back and stays usable.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(s->InsertRows({{"m", {{"client_mac", std::to_string(i)}}, {1, now_.load()}}}).has_value());
  }
  EXPECT_EQ(s->SeriesCount(), 5002u);
  now_ += 31 * kDay;
  ASSERT_TRUE(s->DropExpiredPartitions().has_value());
  EXPECT_EQ(s->SeriesCount(), 0u);
  ASSERT_TRUE(s->InsertRows({{"m", {{"client_mac", "7"}}, {2, now_.load()}}}).has_value());
  EXPECT_EQ(Times(*s, "m", {{"client_mac", "7"}}), std::vector<int64_t>{now_.load()});
}

TEST_F(StorageTest, SecondOpenOfTheDirectoryFails) {
  auto s = Open();
  EXPECT_FALSE(Storage::Open((root_ / "monitoring" / "wifi_sessions_tstorage").string(), options_).has_value());
  options_.partition_duration = std::chrono::nanoseconds(0);
  EXPECT_FALSE(Storage::Open((root_ / "other").string(), options_).has_value());
}

TEST_F(StorageTest, LargeCallsAreSplitAcrossCommits) {
  auto s = Open();
  std::vector<Row> rows;
  const std::string long_mac(200, 'm');
  for (int i = 0; i < 60000; ++i) rows.push_back({"wifi_traffic_rate", Client(long_mac), {1.0 * i, now_ + i}});
  ASSERT_TRUE(s->InsertRows(rows).has_value());  // some 20 MB, beyond one batch
  EXPECT_EQ(Times(*s, "wifi_traffic_rate", Client(long_mac)).size(), 60000u);
}

TEST_F(StorageTest, ManySeriesKeepTheirOwnPoints) {
  constexpr int kSeries = 30000;  // well past the first size of the name table
  auto mac = [](int i) { return "02:00:00:" + std::to_string(i); };
  {
    auto s = Open();
    std::vector<Row> rows;
    for (int i = 0; i < kSeries; ++i) rows.push_back({"wifi_signal", Client(mac(i)), {1.0 * i, now_}});
    ASSERT_TRUE(s->InsertRows(rows).has_value());
    for (int i = 0; i < kSeries; i += 997) rows[i].point.timestamp += kSecond;
    ASSERT_TRUE(s->InsertRows(rows).has_value());
  }
  auto s = Open();  // the names come back from the dictionary
  ASSERT_TRUE(s->InsertRows({{"wifi_signal", Client(mac(5)), {-1, now_ + 2 * kSecond}}}).has_value());
  for (int i : {0, 5, 997, 12345, kSeries - 1}) {
    auto points = s->Select("wifi_signal", Client(mac(i)), 0, std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(points.has_value());
    ASSERT_EQ(points->size(), i == 5 ? 3u : 2u) << i;
    EXPECT_EQ((*points)[0].value, 1.0 * i);
    EXPECT_EQ((*points)[1].timestamp, i % 997 == 0 ? now_ + kSecond : now_.load()) << i;
  }
}

}  // namespace
}  // namespace qelvar::tsdb
