/*
 * Drives the metrics store on a temporary directory and checks both what its calls return and what
 * lies underneath, as raw keys and texts read through KV(). The fixture hands the store a clock
 * that reads now_ and a commit hook that fills commits_, so a test expires records by adding
 * seconds and sees how a write was split into transactions. Samples go in through WriteMetrics;
 * shapes it does not produce are put straight into the store below. Range reads are held against a
 * plain full scan that serves as the reference. The time texts need no store and are checked apart
 * from the fixture.
 */
#include "internal/database/metrics_kv_store.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/database/test_support.h"
#include "pkg/logger/test_capture.h"
#include "platform/kv/store.h"
#include "tests/log_entries.h"

namespace qelvar::database {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Ten digits long, like the nearby times the tests derive from it, so among those the order of the
// key texts is also the order of time.
constexpr int64_t kT0 = 1'700'000'000;
constexpr char kDev[] = "11111111-2222-4333-8444-555555555555";
constexpr char kOther[] = "99999999-2222-4333-8444-555555555555";

core::TimePoint At(int64_t secs) { return core::TimePoint(std::chrono::seconds(secs)); }

// The device comes last so that it can default to kDev; a test names it just where a second device
// must stay out of the result.
MetricsEntry Sample(std::string type, std::string key, double value, int64_t secs, std::string dev = kDev) {
  return MetricsEntry{std::move(dev), std::move(type), std::move(key), value, At(secs)};
}

// The clock and the commit hook capture the fixture, so a store must be gone before the fixture
// is. The tests keep it in a local, which ends with the test body.
class MetricsKVStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<MetricsKVStore> Open(MetricsKVStoreOptions options = {}) {
    // Replaces even a clock the caller has set: moving now_ is the one way a test here makes
    // records expire.
    options.clock = [this] { return At(now_.load()); };
    // A hook the caller has set is kept, and commits_ then stays empty.
    if (!options.on_sample_commit) options.on_sample_commit = [this](size_t n) { commits_.push_back(n); };
    auto store = MetricsKVStore::Open(dir_.path().string(), tests::CaptureLogger(log_.Fd()), std::move(options));
    // EXPECT, not ASSERT, because an ASSERT macro returns without a value and does not compile in
    // a function that returns one.
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().What());
    return store ? std::move(*store) : nullptr;
  }

  // Reads below the metrics calls, so an empty prefix lists samples and status records alike.
  // Expired records do not show up, which the time-to-live test relies on.
  std::vector<std::string> Keys(MetricsKVStore& s, std::string_view prefix = "") {
    std::vector<std::string> keys;
    for (auto it = s.KV().Scan(prefix); it.Valid(); it.Next()) keys.emplace_back(it.key());
    return keys;
  }

  testing::TempDir dir_;
  logger::testing::Capture log_;
  // Atomic, so that a thread of the store may read the clock while the test moves it.
  std::atomic<int64_t> now_{kT0};
  // Sample counts in commit order. A status record written in the same transaction is not counted:
  // a report's first chunk still shows 100, not 101.
  std::vector<size_t> commits_;
};

// Just the traffic and wireless types carry the sample key in the store key, and an empty one
// leaves out its part, colon included. For the other types, samples of one second share a key
// whatever their sample keys are.
TEST_F(MetricsKVStoreTest, KeyFormsAndSameSecondReplaces) {
  struct Case {
    MetricsEntry e;
    std::string key;
  };
  const std::string d = kDev;
  const Case cases[] = {
      {Sample("cpu", "eth0", 1, kT0), "metrics:" + d + ":cpu:1700000000"},  // key kept only in the value
      {Sample("traffic_rx", "eth0", 2, kT0), "metrics:" + d + ":traffic_rx:eth0:1700000000"},
      {Sample("traffic_tx", "", 3, kT0), "metrics:" + d + ":traffic_tx:1700000000"},
      {Sample("wireless_tx_per", "wlan0:2.4GHz", 4, kT0), "metrics:" + d + ":wireless_tx_per:wlan0:2.4GHz:1700000000"},
      {Sample("signal", "wlan0", 5, kT0), "metrics:" + d + ":signal:1700000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(MetricsKVStore::SampleKey(c.e), c.key) << c.e.MetricType;

  auto store = Open();
  // Both samples map to "metrics:<kDev>:cpu:1700000000", as "a" and "b" are not part of a cpu key.
  // The later one wins even within one transaction, so 20 and "b" remain.
  ASSERT_TRUE(store->WriteMetrics({Sample("cpu", "a", 10, kT0), Sample("cpu", "b", 20, kT0)}).has_value());
  ASSERT_EQ(Keys(*store, "metrics:"), std::vector<std::string>{"metrics:" + d + ":cpu:1700000000"});
  auto v = store->KV().Get("metrics:" + d + ":cpu:1700000000");
  ASSERT_TRUE(v.has_value());
  const json j = json::parse(*v);
  EXPECT_EQ(j["value"], 20);
  EXPECT_EQ(j["key"], "b");
  // Members in their order, the time with its zone offset.
  EXPECT_EQ(v->find("{\"device_uuid\":"), 0u) << *v;
  // Looked up in the raw text, since the parsed object sorts its members by name and would hide
  // the stored order.
  EXPECT_LT(v->find("\"metric_type\""), v->find("\"key\""));
  EXPECT_LT(v->find("\"value\""), v->find("\"timestamp\""));
  // Compared as an instant: the offset in the text depends on the time zone of the machine that
  // runs the test.
  EXPECT_EQ(core::ParseTime(core::kRFC3339Nano, j["timestamp"].get<std::string>()).value(), At(kT0));
}

TEST_F(MetricsKVStoreTest, ChunksOfHundredAndNonFiniteSkipped) {
  auto store = Open();
  std::vector<MetricsEntry> entries;
  // A second of its own per sample; samples sharing one would collapse into one key and the count
  // of 250 below would not hold.
  for (int i = 0; i < 250; ++i) entries.push_back(Sample("cpu", "", i, kT0 + i));
  ASSERT_TRUE(store->WriteMetrics(entries).has_value());
  EXPECT_EQ(commits_, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(Keys(*store, "metrics:").size(), 250u);

  commits_.clear();
  ASSERT_TRUE(store
                  ->WriteMetrics({Sample("memory", "", std::nan(""), kT0),
                                  Sample("memory", "", std::numeric_limits<double>::infinity(), kT0 + 1),
                                  Sample("memory", "", 7, kT0 + 2)})
                  .has_value());
  // NaN and infinity are dropped before the commit, so the transaction counts one entry, not
  // three, and the write as a whole still succeeds.
  EXPECT_EQ(commits_, std::vector<size_t>{1});
  EXPECT_EQ(Keys(*store, std::string("metrics:") + kDev + ":memory:").size(), 1u);
  // An empty list is a success, not an error.
  EXPECT_TRUE(store->WriteMetrics({}).has_value());
}

TEST_F(MetricsKVStoreTest, TooLargeTransactionIsCommittedAndContinued) {
  MetricsKVStoreOptions options;
  // A key here is 59 bytes (8 for "metrics:", 36 for the device, 5 for ":cpu:", 10 for the time),
  // so 40 keys alone make 2360 bytes and pass the cap before any value is counted.
  options.max_batch_bytes = 2000;  // a handful of samples per transaction
  auto store = Open(options);
  std::vector<MetricsEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(Sample("cpu", "", i, kT0 + i));
  ASSERT_TRUE(store->WriteMetrics(entries).has_value());
  // Forty samples fit in one chunk of 100, so a second commit can come just from the split on
  // size. Where it splits depends on the size of the values, hence no exact counts; the sum of 40
  // shows that the sample which did not fit was carried over, neither lost nor written twice.
  EXPECT_GT(commits_.size(), 1u);
  size_t total = 0;
  for (size_t n : commits_) total += n;
  EXPECT_EQ(total, 40u);
  EXPECT_EQ(Keys(*store, "metrics:").size(), 40u);
}

TEST_F(MetricsKVStoreTest, RangeEnds) {
  auto store = Open();
  // The two interfaces are written so that key order and time order disagree: eth0 sorts first but
  // is the later one (kT0 + 15 against kT0 + 5). The last sample belongs to another device and
  // must not appear in any result below.
  ASSERT_TRUE(store
                  ->WriteMetrics({Sample("cpu", "", 1, kT0), Sample("cpu", "", 2, kT0 + 10),
                                  Sample("cpu", "", 3, kT0 + 20), Sample("traffic_rx", "wlan0", 30, kT0 + 5),
                                  Sample("traffic_rx", "eth0", 40, kT0 + 15), Sample("cpu", "", 9, kT0, kOther)})
                  .has_value());
  // Samples: both ends excluded, key order (type, sample key, time).
  auto q = store->QueryMetrics(kDev, At(kT0), At(kT0 + 20));
  ASSERT_TRUE(q.has_value());
  // Of the cpu samples at 0, 10 and 20 s just the middle one lies strictly inside; the two traffic
  // samples at 5 and 15 s join it.
  ASSERT_EQ(q->size(), 3u);
  EXPECT_EQ((*q)[0].MetricType, "cpu");
  EXPECT_EQ((*q)[0].Value, 2);
  EXPECT_EQ((*q)[1].Key, "eth0");
  EXPECT_EQ((*q)[2].Key, "wlan0");

  // Series: both ends included; an empty key merges every interface by time.
  auto cpu = store->GetMetricTimeSeries(kDev, "cpu", kT0, kT0 + 20);
  ASSERT_TRUE(cpu.has_value());
  ASSERT_EQ(cpu->size(), 3u);
  EXPECT_EQ((*cpu)[0].Timestamp, kT0);
  EXPECT_EQ((*cpu)[2].Value, 3);
  auto rx = store->GetMetricTimeSeries(kDev, "traffic_rx", 0, kT0 * 2);
  ASSERT_TRUE(rx.has_value());
  ASSERT_EQ(rx->size(), 2u);
  // The value 30 was taken at kT0 + 5 on wlan0, whose key comes second, so finding it first shows
  // that the points were sorted by time after the read.
  EXPECT_EQ((*rx)[0].Value, 30);
  EXPECT_EQ((*rx)[1].Value, 40);
  auto eth = store->GetMetricTimeSeriesWithKey(kDev, "traffic_rx", "eth0", 0, kT0 * 2);
  ASSERT_EQ(eth->size(), 1u);
  EXPECT_EQ((*eth)[0].Timestamp, kT0 + 15);

  // A sample key with a colon finds no time in the fifth part.
  ASSERT_TRUE(store->WriteMetrics({Sample("wireless_pbur", "wlan0:5GHz", 0.5, kT0)}).has_value());
  // The key splits into metrics, device, wireless_pbur, wlan0, 5GHz and 1700000000. The fifth part
  // is "5GHz", no number, so the sample is passed over and the answer is an empty list, not an
  // error.
  EXPECT_TRUE(store->GetMetricTimeSeriesWithKey(kDev, "wireless_pbur", "wlan0:5GHz", 0, kT0 * 2)->empty());
  // A value that is a bare number is taken as it is; a non-number time is skipped.
  ASSERT_TRUE(store->KV().Put(std::string("metrics:") + kDev + ":ping:" + std::to_string(kT0 + 1), "12.5").has_value());
  // Put directly, because WriteMetrics stores JSON objects under a numeric time. The key still
  // matches the prefix of the type, so the reader meets it and has to step over it.
  ASSERT_TRUE(store->KV().Put(std::string("metrics:") + kDev + ":ping:abc", "1").has_value());
  auto ping = store->GetMetricTimeSeries(kDev, "ping", 0, kT0 * 2);
  ASSERT_EQ(ping->size(), 1u);
  EXPECT_EQ((*ping)[0].Value, 12.5);
}

// The series read as the whole-prefix scan gives it: every key of the prefix,
// its last part as the time, the whole value as a number or else its member
// "value", sorted by time.
std::vector<TimeSeriesPoint> ScanEverySample(MetricsKVStore& s, const std::string& dev, const std::string& type,
                                             int64_t from, int64_t to) {
  // The closing colon keeps "cpu" from also matching "cpu_temp".
  const std::string prefix = "metrics:" + dev + ":" + type + ":";
  std::vector<TimeSeriesPoint> out;
  for (auto it = s.KV().Scan(prefix); it.Valid(); it.Next()) {
    const std::string key(it.key());
    // Taken after the last colon, so the time is found for keyed samples too, whatever their
    // sample key contains.
    const std::string part = key.substr(key.rfind(':') + 1);
    int64_t t = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), t);
    // The number must fill the whole part: "1700000000x" parses up to the x and is refused by the
    // end check, and a number too large for int64_t by the error code.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || t < from || t > to) continue;
    const std::string text(it.value());
    char* stop = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a leftover ERANGE
    // would wrongly reject a good number.
    errno = 0;
    double v = std::strtod(text.c_str(), &stop);
    // strtod skips leading blanks and takes exponents, so " 42" gives 42 and "4e2" gives 400. Text
    // left over after the number sends the value to the JSON branch.
    if (text.empty() || stop != text.c_str() + text.size() || errno == ERANGE) {
      // With exceptions off, broken JSON comes back as a discarded value, which is no object and
      // is skipped by the next line.
      const json j = json::parse(text, nullptr, false);
      if (!j.is_object() || !j.contains("value") || !j["value"].is_number()) continue;
      v = j["value"].get<double>();
    }
    out.push_back({t, v});
  }
  // Stable, so points of the same second, as two interfaces can have, stay in key order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Timestamp < b.Timestamp; });
  return out;
}

// Times and values, the values bit for bit (a -0 stored reads as 0).
std::vector<std::pair<int64_t, uint64_t>> Bits(const std::vector<TimeSeriesPoint>& points) {
  std::vector<std::pair<int64_t, uint64_t>> out;
  // Comparing doubles with == would take 0 and -0 as equal; the bit patterns tell them apart.
  for (const auto& p : points) out.emplace_back(p.Timestamp, std::bit_cast<uint64_t>(p.Value));
  return out;
}

// Time texts sort as numbers do just while they have the same number of digits: "10" comes before
// "9", and "10000000000" before "1700000000". A range that crosses a digit count is therefore not
// one run of keys, and the times, neighbours and range ends here are chosen to expose a reader
// that treats it as one.
TEST_F(MetricsKVStoreTest, SeriesRangeReadsMatchTheWholePrefixScan) {
  auto store = Open();
  const std::string d = kDev;
  // Neighbours of kDev's "cpu" keys in the key space: the device UUIDs one
  // below and one above, types that share its first letters, a keyed type.
  const std::string below = "11111111-2222-4333-8444-555555555554", above = "11111111-2222-4333-8444-555555555556";
  // Times at every digit-count edge and at the range ends used below.
  std::vector<int64_t> times = {0,     1,         9,           10,          11,          99,           100,
                                12345, 999999999, 1000000000,  1000000001,  kT0 - 61,    kT0 - 60,     kT0 - 1,
                                kT0,   kT0 + 1,   kT0 + 86399, kT0 + 86400, kT0 + 86401, 9'000'000'000};
  // m = 1440 gives kT0 + 86400, which the list above already holds; the later sample replaces the
  // earlier one under the same key.
  for (int m = 1; m < 1500; ++m) times.push_back(kT0 + m * 60);  // a day of samples, one a minute
  std::vector<MetricsEntry> entries;
  int n = 0;
  for (int64_t t : times) {
    // Values run from -3 to 4.5 and each neighbour adds its own hundreds, so a wrong point names
    // its source: 97 to 104.5, for instance, comes from the device one below. In key order "cp"
    // lies before "cpu", and "cpu_temp" and "cpv" after it.
    const double v = (n++ % 7) * 1.25 - 3;
    entries.push_back(Sample("cpu", "", v, t));
    entries.push_back(Sample("cpu", "", v + 100, t, below));
    entries.push_back(Sample("cpu", "", v + 200, t, above));
    entries.push_back(Sample("cp", "", v + 300, t));
    entries.push_back(Sample("cpu_temp", "", v + 400, t));
    entries.push_back(Sample("cpv", "", v + 500, t));
    entries.push_back(Sample("traffic_rx", "1", v + 600, t));
  }
  // Five values that are hard to carry through text: negative zero, a huge one, the smallest
  // positive double, a fraction with no exact binary form, and a whole number beyond int64_t.
  entries.push_back(Sample("cpu", "", -0.0, kT0 + 30));
  entries.push_back(Sample("cpu", "", 1e300, kT0 + 31));
  entries.push_back(Sample("cpu", "", 5e-324, kT0 + 32));
  entries.push_back(Sample("cpu", "", 0.1, kT0 + 33));
  entries.push_back(Sample("cpu", "", 12345678901234567890.0, kT0 + 34));
  entries.push_back(Sample("cpu", "", 7, kT0 + 120));  // replaces that minute's sample
  ASSERT_TRUE(store->WriteMetrics(entries).has_value());
  // Stored texts of other shapes, each at a time of its own in the range.
  const std::vector<std::string> texts = {
      "42",
      " 42",
      "4e2",
      "{\"value\":1}",
      "{ \"value\" : 2.5 , \"key\" : \"eth0\" }\n",
      "{\"value\":1,\"value\":2}",
      "{\"value\":-0}",
      "{\"value\":-0.0}",
      "{\"value\":18446744073709551615}",
      "{\"value\":18446744073709551616}",
      "{\"value\":-9223372036854775808}",
      "{\"value\":-9223372036854775809}",
      "{\"value\":1.5E+3}",
      "{\"value\":1e400}",
      "{\"value\":1e-400}",
      "{\"value\":01}",
      "{\"value\":1.}",
      "{\"value\":.5}",
      "{\"value\":\"3\"}",
      "{\"value\":true}",
      "{\"value\":null}",
      "{\"key\":\"a\\\"b\",\"value\":3}",
      "{\"key\":\"\xc3\xa9\",\"value\":4}",
      "{\"key\":\"\xc3\",\"value\":4}",
      "{\"key\":\"0123456789\\tabcdef\",\"value\":10}",
      "{\"key\":\"0123456789\tabcdef\",\"value\":11}",
      "{\"key\":\"0123456789\x7f"
      "abcdef\",\"value\":12}",
      "{\"key\":\"01234567\xe2\x82\xac\",\"value\":13}",
      "{\"key\":\"012345678\xff"
      "abcdefgh\",\"value\":14}",
      "{\"key\":\"0123456789\\qbcdefgh\",\"value\":15}",
      "{\"key\":{\"x\":1},\"value\":5}",
      "{\"key\":[1,2],\"value\":6}",
      "{\"value\":7}x",
      "{\"value\":8",
      "{\"valu\\u0065\":9}",
      "{}",
      "[]",
      "",
      "{\"timestamp\":\"2023-11-14T22:13:20Z\"}",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    // The 39 texts take the seconds kT0 + 40 to kT0 + 78, and the one at kT0 + 60 replaces the
    // first minute sample. Both readers must agree on each text, whether they take it or skip it.
    // The 24 hours outlast the few seconds by which this test moves the clock.
    ASSERT_TRUE(store->KV().Put("metrics:" + d + ":cpu:" + std::to_string(kT0 + 40 + i), texts[i], 24h).has_value());
  }
  // Times beyond a time point's reach (past 2262), as keys only.
  for (int64_t t : {int64_t{9999999999}, int64_t{10000000000}, int64_t{10000000001}, int64_t{99999999999},
                    std::numeric_limits<int64_t>::max()}) {
    // 9999999999 to 10000000000 is the step from ten digits to eleven, and the largest int64_t has
    // nineteen.
    ASSERT_TRUE(store->KV().Put("metrics:" + d + ":cpu:" + std::to_string(t), "{\"value\":3}").has_value());
    ASSERT_TRUE(store->KV().Put("metrics:" + above + ":cpu:" + std::to_string(t), "{\"value\":4}").has_value());
  }
  // Keys whose last part is no time, beside the device's own.
  ASSERT_TRUE(store->KV().Put("metrics:" + d + ":cpu:", "1").has_value());
  ASSERT_TRUE(store->KV().Put("metrics:" + d + ":cpu:abc", "1").has_value());
  // Sorts directly behind the real key of kT0, so a range read meets it in the middle of valid
  // samples.
  ASSERT_TRUE(store->KV().Put("metrics:" + d + ":cpu:1700000000x", "1").has_value());
  ASSERT_TRUE(store->KV().Put("metrics:" + d + ":cpu:" + std::string(1, '\xff'), "1").has_value());

  // All 19 × 19 = 361 pairs are tried in each pass, reversed ones included, which must give
  // nothing. The two largest ends would overflow a reader that computes one past the end of the
  // range.
  const std::vector<int64_t> ends = {0,
                                     1,
                                     9,
                                     10,
                                     99,
                                     100,
                                     999999999,
                                     1000000000,
                                     kT0 - 60,
                                     kT0,
                                     kT0 + 1,
                                     kT0 + 40,
                                     kT0 + 86400,
                                     kT0 + 86401,
                                     kT0 + 1500 * 60,
                                     9999999999,
                                     10000000000,
                                     std::numeric_limits<int64_t>::max() - 1,
                                     std::numeric_limits<int64_t>::max()};
  size_t compared = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t from : ends) {
      for (int64_t to : ends) {
        auto got = store->GetMetricTimeSeries(d, "cpu", from, to);
        ASSERT_TRUE(got.has_value());
        const auto want = ScanEverySample(*store, d, "cpu", from, to);
        ASSERT_EQ(Bits(*got), Bits(want)) << "from " << from << " to " << to << " pass " << pass;
        compared += want.size();
      }
    }
    // The same from the table files, with one sample expired.
    ASSERT_TRUE(store->KV().Flush().has_value());
    // One second to live against a clock moved by two: the sample has expired when the next pass
    // reads, with no real waiting.
    ASSERT_TRUE(store->KV().Put("metrics:" + d + ":cpu:" + std::to_string(kT0 + 60), "{\"value\":1}", 1s).has_value());
    now_ += 2;
  }
  // Guards against an empty success, as two readers that both return nothing would agree as well.
  EXPECT_GT(compared, 10000u);
  // A day of the store's own samples, both ends in.
  auto day = store->GetMetricTimeSeries(d, "cpu", kT0, kT0 + 86400);
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->front().Timestamp, kT0);
  EXPECT_EQ(day->back().Timestamp, kT0 + 86400);
  // Negative ends and an empty range read as before too.
  for (auto [from, to] : std::vector<std::pair<int64_t, int64_t>>{{-5, kT0}, {kT0, kT0 - 1}, {-10, -1}}) {
    // No stored time is below zero, so -5 as the start reads the same as 0, and -10 to -1 finds
    // nothing.
    EXPECT_EQ(Bits(*store->GetMetricTimeSeries(d, "cpu", from, to)), Bits(ScanEverySample(*store, d, "cpu", from, to)));
  }
}

TEST_F(MetricsKVStoreTest, LatestMetricsTakesTheTenTypesThatSortLast) {
  auto store = Open();
  std::vector<MetricsEntry> entries;
  // The types are t_a to t_l. Ten are kept from the end of the order, t_c to t_l, so t_a and t_b
  // drop out although their samples are just as new.
  for (char c = 'a'; c < 'a' + 12; ++c) {
    entries.push_back(Sample(std::string("t_") + c, "", 1, kT0));
    entries.push_back(Sample(std::string("t_") + c, "", 2, kT0 + 60));
  }
  ASSERT_TRUE(store->WriteMetrics(entries).has_value());
  auto latest = store->QueryLatestMetrics(kDev);
  ASSERT_TRUE(latest.has_value());
  ASSERT_EQ(latest->size(), 10u);
  EXPECT_FALSE(latest->contains("t_a"));
  EXPECT_FALSE(latest->contains("t_b"));
  EXPECT_EQ(latest->at("t_l").Value, 2);  // the newest sample
}

TEST_F(MetricsKVStoreTest, StatusRecordsAndTimeToLive) {
  auto store = Open();
  auto none = store->GetMonitoringStatus(kDev);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The members are given out of order on purpose; the raw text below shows them sorted by name.
  const json status = {{"status", "ok"}, {"uptime", 3600}, {"cpu_usage", 12.5}, {"device_uuid", kDev}};
  ASSERT_TRUE(store->WriteMonitoringStatus(kDev, status).has_value());
  auto raw = store->KV().Get(MetricsKVStore::StatusKey(kDev));
  EXPECT_EQ(*raw, R"({"cpu_usage":12.5,"device_uuid":")" + std::string(kDev) + R"(","status":"ok","uptime":3600})");
  EXPECT_EQ(store->GetMonitoringStatus(kDev)->value()["uptime"], 3600);

  ASSERT_TRUE(store->WriteMetrics({Sample("cpu", "", 1, kT0)}).has_value());
  // Past 7 days the status record is gone; the sample lives 30 days.
  now_ += 7 * 86400 + 1;
  EXPECT_FALSE(store->GetMonitoringStatus(kDev)->has_value());
  EXPECT_EQ(store->GetMetricTimeSeries(kDev, "cpu", 0, kT0 * 2)->size(), 1u);
  // Together with the step above this is 30 days and 1 s after the sample was written, just past
  // its time to live.
  now_ += 23 * 86400;
  EXPECT_TRUE(store->QueryMetrics(kDev, At(0), At(kT0 * 2))->empty());
  EXPECT_TRUE(store->GetMetricTimeSeries(kDev, "cpu", 0, kT0 * 2)->empty());
  EXPECT_TRUE(Keys(*store).empty());
  // A write restarts the 7 days.
  ASSERT_TRUE(store->WriteMonitoringStatus(kDev, status).has_value());
  // Six days after the second write but 36 after the first, so the record can be alive just
  // because the second write started its time anew.
  now_ += 6 * 86400;
  EXPECT_TRUE(store->GetMonitoringStatus(kDev)->has_value());
}

TEST_F(MetricsKVStoreTest, ReportWritesItsStatusRecordWithItsFirstChunkOfSamples) {
  auto store = Open();
  std::vector<MetricsEntry> entries;
  for (int i = 0; i < 250; ++i) entries.push_back(Sample("cpu", "", i, kT0 + i));
  const std::string record = R"({"device_uuid":")" + std::string(kDev) + R"(","status":"ok"})";
  ASSERT_TRUE(store->WriteReport(kDev, record, entries).has_value());
  EXPECT_EQ(commits_, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(Keys(*store, "metrics:").size(), 250u);
  // The text comes back byte for byte, not parsed and written out again.
  EXPECT_EQ(*store->GetMonitoringStatusText(kDev).value(), record);

  // A report without samples still replaces the record; the record keeps its
  // own 7 days, the samples their 30.
  commits_.clear();
  ASSERT_TRUE(store->WriteReport(kOther, "{}", {}).has_value());
  // The hook hears of sample transactions; one that holds nothing but the status record does not
  // reach it.
  EXPECT_TRUE(commits_.empty());
  EXPECT_EQ(*store->GetMonitoringStatusText(kOther).value(), "{}");
  now_ += 7 * 86400 + 1;
  EXPECT_FALSE(store->GetMonitoringStatusText(kDev)->has_value());
  EXPECT_EQ(Keys(*store, "metrics:").size(), 250u);

  ASSERT_TRUE(store->Close().has_value());
  EXPECT_TRUE(core::Is(store->WriteReport(kDev, record, entries).error(), kMetricsStoreClosed));
}

TEST_F(MetricsKVStoreTest, WirelessPerformanceFromNewestSamplesWithCache) {
  auto store = Open();
  // The clock is not moved before the next call, which finds two interfaces, so an empty answer
  // must not be served from the cache afterwards.
  EXPECT_TRUE(store->GetWirelessPerformance(kDev)->empty());
  ASSERT_TRUE(store
                  ->WriteMetrics({Sample("wireless_channel", "wlan0:2.4GHz", 6, kT0),
                                  Sample("wireless_channel", "wlan0:2.4GHz", 11.7, kT0 + 300),
                                  Sample("wireless_tx_per", "wlan0:2.4GHz", 0.25, kT0 + 300),
                                  Sample("wireless_tx_success", "wlan0:2.4GHz", 1e12, kT0 + 300),
                                  Sample("wireless_channel", "wlan1:5GHz", 36, kT0),
                                  // keyless: adds no interface
                                  Sample("wireless_channel", "", 1, kT0)})
                  .has_value());
  auto first = store->GetWirelessPerformance(kDev);
  ASSERT_TRUE(first.has_value());
  // Two interfaces, not three: a wireless sample without a sample key has no interface to be filed
  // under.
  ASSERT_EQ(first->size(), 2u);
  // Indexed by interface, so that the checks do not depend on the order of the list.
  std::map<std::string, json> by_iface;
  for (const json& r : *first) by_iface[r["interface"].get<std::string>()] = r;
  const json& w0 = by_iface.at("wlan0");
  EXPECT_EQ(w0["band"], "2.4GHz");
  // The newest channel sample, 11.7, wins over the older 6 and is cut to a whole number; rounding
  // would give 12.
  EXPECT_EQ(w0["channel"], 11);
  EXPECT_EQ(w0["tx_per"], 0.25);
  EXPECT_EQ(w0["tx_success"], int64_t{1000000000000});
  // The two kinds of missing sample differ: the bandwidth is reported as 0, while an error rate
  // without a sample leaves its member out.
  EXPECT_EQ(w0["current_bw_tx"], 0);
  EXPECT_FALSE(w0.contains("rx_per"));
  EXPECT_EQ(by_iface.at("wlan1")["channel"], 36);

  // Within 5 s the list comes from the cache, new samples or not.
  ASSERT_TRUE(store->WriteMetrics({Sample("wireless_channel", "wlan2:6GHz", 1, kT0)}).has_value());
  EXPECT_EQ(store->GetWirelessPerformance(kDev)->size(), 2u);
  // One hit in three calls: the first two built their lists, and the last was answered from the
  // second's.
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "無線數據緩存命中").size(), 1u);
}

TEST_F(MetricsKVStoreTest, ClearDeviceDataIsAllOrNothingAndLeavesOthers) {
  auto store = Open();
  std::vector<MetricsEntry> entries;
  // With 500 keys the removal spans five times the 100 samples that a write puts in one
  // transaction.
  for (int i = 0; i < 500; ++i) entries.push_back(Sample("traffic_rx", "eth" + std::to_string(i % 5), i, kT0 + i));
  entries.push_back(Sample("cpu", "", 1, kT0, kOther));
  ASSERT_TRUE(store->WriteMetrics(entries).has_value());
  ASSERT_TRUE(store->WriteMonitoringStatus(kDev, {{"status", "ok"}}).has_value());
  ASSERT_TRUE(store->WriteMonitoringStatus(kOther, {{"status", "ok"}}).has_value());

  ASSERT_TRUE(store->ClearDeviceData(kDev).has_value());
  EXPECT_TRUE(Keys(*store, std::string("metrics:") + kDev).empty());
  EXPECT_FALSE(store->GetMonitoringStatus(kDev)->has_value());
  EXPECT_EQ(Keys(*store, std::string("metrics:") + kOther).size(), 1u);
  EXPECT_TRUE(store->GetMonitoringStatus(kOther)->has_value());

  // A device without records is cleared successfully and is logged too, hence the two entries
  // counted below.
  ASSERT_TRUE(store->ClearDeviceData("00000000-0000-4000-8000-000000000000").has_value());
  const auto cleared = tests::EntriesWith(log_.Text(), "Device data cleared from metrics KV store");
  // "deleted_keys" itself is masked by the logger's built-in "key" rule.
  EXPECT_EQ(cleared.size(), 2u);
}

TEST_F(MetricsKVStoreTest, CloseTwiceAndSecondOpen) {
  auto store = Open();
  auto second = MetricsKVStore::Open(dir_.path().string(), logger::Logger());
  // The first store still holds the directory, so a second open fails even within the same
  // process.
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().What().find("metrics"), std::string::npos);

  ASSERT_TRUE(store->Close().has_value());
  EXPECT_TRUE(store->Close().has_value());
  EXPECT_TRUE(core::Is(store->WriteMetrics({Sample("cpu", "", 1, kT0)}).error(), kMetricsStoreClosed));
  EXPECT_TRUE(core::Is(store->WriteMonitoringStatus(kDev, json::object()).error(), kMetricsStoreClosed));
  EXPECT_FALSE(store->ClearDeviceData(kDev).has_value());
  EXPECT_FALSE(store->GetMonitoringStatus(kDev).has_value());  // the store's own error
  // Close gives the directory back although the first store object still exists. The store opened
  // here is a temporary and is gone at the end of the statement.
  EXPECT_TRUE(MetricsKVStore::Open(dir_.path().string(), logger::Logger()).has_value());
}

TEST_F(MetricsKVStoreTest, GarbageCollectionTaskRunsSilentlyWhenNothingToCollect) {
  MetricsKVStoreOptions options;
  // The interval runs on real time, not on now_, so the test has to sleep; 50 ms leaves room for
  // several rounds.
  options.gc_interval = 5ms;
  auto store = Open(options);
  ASSERT_TRUE(store->WriteMonitoringStatus(kDev, {{"status", std::string(600, 'x')}}).has_value());
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(store->Close().has_value());
  // Read after Close, which has stopped the collection task, so no later message can slip past the
  // check.
  EXPECT_EQ(log_.Text().find("garbage collection failed"), std::string::npos) << log_.Text();
  const auto stats = store->GetStats();
  // The statistics keep their three entries even on a closed store.
  EXPECT_EQ(stats.size(), 3u);
}

// Each stored time form of monitoring, written and read back.
TEST(MonitoringTimeTexts, RoundTrips) {
  const core::TimePoint t = At(1714557600);  // 2024-05-01T10:00:00Z
  EXPECT_EQ(FormatUTCText(t), "2024-05-01 10:00:00");
  EXPECT_EQ(FormatWallClockText(t), "2024-05-01 18:00:00");
  EXPECT_EQ(ParseWallClockText("2024-05-01 18:00:00").value(), t);
  EXPECT_EQ(ParseWallClockText("2024-05-01 18:00:00.5").value(), t + 500ms);
  EXPECT_EQ(ParseSQLiteDateTime(FormatUTCText(t)).value(), t);
  // Checked by parsing back, not against a fixed text, since the text carries the local offset.
  EXPECT_EQ(core::ParseTime(core::kRFC3339, FormatStatusTime(t)).value(), t);
  // The 700 ms are dropped from a status time, whereas the sample time on the next line keeps
  // them.
  EXPECT_EQ(FormatStatusTime(t + 700ms).find('.'), std::string::npos);
  EXPECT_EQ(core::ParseTime(core::kRFC3339Nano, FormatSampleTime(t + 700ms)).value(), t + 700ms);

  // The same text, read both ways: 10:00 UTC, or 02:00 UTC as wall-clock text.
  EXPECT_EQ(ParseSQLiteDateTime("2024-05-01 10:00:00").value(), t);
  EXPECT_EQ(ParseWallClockText("2024-05-01 10:00:00").value(), t - 8h);

  for (std::string_view bad :
       {"", "0000-00-00 00:00:00", "2024-05-01T18:00:00", "2024-05-01 18:00:00+08:00", "2024-05-01"}) {
    // A "T", an offset and a date alone are refused here, though ParseSQLiteDateTime takes all
    // three below.
    EXPECT_FALSE(ParseWallClockText(bad).has_value()) << bad;
  }
  struct Case {
    std::string_view text;
    core::TimePoint want;
  };
  // An offset is taken off to reach UTC, so 12:00 at +02:00 is 10:00, and a date alone means
  // midnight UTC, ten hours before t.
  const Case cases[] = {
      {"2024-05-01 10:00:00.25", t + 250ms},
      {"2024-05-01T10:00:00Z", t},
      {"2024-05-01 12:00:00+02:00", t},
      {"2024-05-01 10:00", t},
      {"2024-05-01", t - 10h},
      {"2024-05-01T10:00:00.5+00:00", t + 500ms},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSQLiteDateTime(c.text).value(), c.want) << c.text;
  EXPECT_FALSE(ParseSQLiteDateTime("yesterday").has_value());
}

}  // namespace
}  // namespace qelvar::database
