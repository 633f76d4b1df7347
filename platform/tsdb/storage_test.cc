#include "platform/tsdb/storage.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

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
    ASSERT_TRUE(s->InsertRows({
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
  EXPECT_EQ(Times(*s, "wifi_session_event", {{"event_type", "start"}, {"device_uuid", "d-1"}, {"client_mac", "aa"}}).size(),
            1u);
}

TEST_F(StorageTest, RowsWithoutMetricAreRefusedWhole) {
  auto s = Open();
  auto st = s->InsertRows({{"wifi_signal", Client("aa"), {1, now_}}, {"", Client("aa"), {1, now_}}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Times(*s, "wifi_signal", Client("aa")).empty());
  EXPECT_TRUE(s->InsertRows({}).has_value());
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

}  // namespace
}  // namespace qelvar::tsdb
