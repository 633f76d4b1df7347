/*
 * Runs the monitoring service over a real SQL schema and a real key-value store in a temporary
 * directory: documents go in through CollectMetrics, and the rows, records, log entries and Wi-Fi
 * sets that come out are compared. The fixture's bool parameter picks the path, true for packaged
 * and false for default; the two derived suites pin one path each, and tests on the base suite run
 * on both. A test builds its service with Make, creates devices with NewDevice, and swaps the
 * session engine for a recorder where the sets matter. The store admits one opener at a time, so a
 * test must close or drop its service before it reads the raw samples or builds another service
 * that needs the store.
 */
#include "internal/services/monitoring/monitor_service.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/device_repository.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/monitoring/health_monitor_service.h"
#include "internal/services/monitoring/monitoring_service.h"
#include "pkg/logger/test_capture.h"
#include "platform/core/json_writer.h"
#include "platform/core/uuid.h"
#include "platform/core/wait_testing.h"
#include "platform/kv/store.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Resolves the file below QELVAR_SOURCE_DIR, or below the working directory when that is unset. A
// missing file reads as empty text, which records a failure but does not stop the test; a fatal
// assertion would need a void function.
std::string Fixture(const std::string& name) {
  const char* root = std::getenv("QELVAR_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/internal/services/monitoring/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// A document that does not parse records a failure with the parser's message, and whatever was
// filled in is still returned, so later failures in the same test can follow from this one.
netjson::NetJSONMonitoring Doc(std::string_view text) {
  netjson::NetJSONMonitoring d;
  auto st = d.UnmarshalJSON(text);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().What());
  return d;
}

// One device_metrics row as the tests compare it. Values are compared as exact doubles and `extra`
// as text, so the member order and number form of the stored JSON count as well.
struct Sample {
  std::string type;
  std::string key;
  double value;
  std::string extra;
  bool operator==(const Sample&) const = default;
};
// GoogleTest prints mismatching samples through this operator. It is found by argument-dependent
// lookup, so it has to stay in the namespace of Sample.
std::ostream& operator<<(std::ostream& os, const Sample& s) {
  return os << s.type << "/" << s.key << "=" << s.value << " " << s.extra;
}

// Takes its figures in pairs, received then sent: bytes, packets, errors, drops. The text has its
// members in alphabetical order, so the arguments are shuffled on the way: Traffic(3017, 3017, 28,
// 28, 2, 1, 5, 3) gives rx_dropped 5, rx_errors 2, tx_dropped 3 and tx_errors 1. Doubled braces
// are fmt's escape for a literal brace.
std::string Traffic(int64_t rx, int64_t tx, int64_t rp, int64_t tp, int64_t re, int64_t te, int64_t rd, int64_t td) {
  return fmt::format(
      R"({{"rx_bytes":{},"rx_dropped":{},"rx_errors":{},"rx_packets":{},"tx_bytes":{},"tx_dropped":{},"tx_errors":{},"tx_packets":{}}})",
      rx, rd, re, rp, tx, td, te, tp);
}

// A recording stand-in for the session engine.
struct Handover {
  std::mutex mu;
  std::vector<std::pair<std::string, WifiClientTable>> calls;  // interface (from the set) or "" for an empty set
  std::function<core::Status()> effect;
  // The returned function holds a pointer to this object, so the Handover must be alive, and at
  // the same address, for as long as reports are collected with it.
  WifiClientsUpdater Updater() {
    return [this](std::string_view, const WifiClientTable& set, bool) -> core::Status {
      std::string iface;
      if (!set.empty()) iface = set.front().InterfaceName.value();
      {
        // The lock covers the recording alone. `effect` runs after it is released, so a slow or
        // writing effect does not hold it.
        std::lock_guard lk(mu);
        calls.emplace_back(iface, set);
      }
      // The call is already in `calls` by now, so a failing effect still leaves its set recorded.
      return effect ? effect() : core::Ok();
    };
  }
};

// The schema, data directory and log capture are members, while services are locals of the test
// bodies. A service is therefore destroyed before the database and the files it works on.
class MonitorTest : public ::testing::TestWithParam<bool> {
 protected:
  MonitorTest() : db_(GetParam()) {}
  bool packaged() const { return GetParam(); }

  // Overwrites three options whatever the caller passed: the mode, which must match the schema the
  // fixture built, the logger, which must write to the capture, and the device update delay,
  // shortened so that waits stay brief. The other options go through as given.
  std::shared_ptr<MonitorService> Make(MonitorServiceOptions options = {}) {
    options.packaged = packaged();
    options.log = tests::CaptureLogger(log_.Fd());
    options.device_update_delay = 1ms;
    auto svc = NewMonitorService(db_.db(), data_.path().string(), std::move(options));
    // A store that fails to open leaves the service running without one, so this is checked here;
    // the captured log is printed because the reason is logged and not returned.
    EXPECT_NE(svc->KVStore(), nullptr) << log_.Text();
    return svc;
  }
  // Creates the row through the repository in the same mode as the service. The UUID is not set
  // here, so it is read from the device after Create has run.
  std::string NewDevice(std::string name = "ap-old", std::optional<std::string> mgmt = std::nullopt) {
    models::Device d;
    d.Name = std::move(name);
    // The counter keeps the addresses of one test apart: the first device gets 02:00:00:00:00:01.
    // Two hex digits reach 255 devices; the 256th would get a three-digit last part.
    d.MACAddress = fmt::format("02:00:00:00:00:{:02x}", ++devices_);
    d.Key = std::string(64, 'a');
    d.ManagementIP = std::move(mgmt);
    auto st = repository::NewDeviceRepository(db_.db(), {.packaged = packaged()})->Create(d);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().What());
    return d.UUID;
  }
  // Rows come back in rowid order, which is the order they were inserted in, so a comparison with
  // an expected list also pins the order in which the service writes its samples.
  std::vector<Sample> SQLSamples(const std::string& uuid) {
    std::vector<Sample> out;
    auto rows = db_.db().Pool().Query(
        "SELECT metric_type, \"key\", value, extra FROM device_metrics WHERE device_uuid = ? ORDER BY rowid", {uuid});
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : *rows) out.push_back({r.Text(0), r.Text(1), r.Real(2), r.Text(3)});
    return out;
  }
  // The samples of a closed service's store: key -> decoded value.
  std::map<std::string, json> KVSamples(const std::string& uuid) {
    // Opens the directory a second time on its own, which works only once the service under test
    // has let go of the store.
    auto store = database::MetricsKVStore::Open(data_.path().string(), logger::Logger());
    EXPECT_TRUE(store.has_value());
    std::map<std::string, json> out;
    // The prefix ends in a colon and is cut off each key. What is left is the metric type, its key
    // if it has one, and a last part that callers strip at the final colon.
    for (auto it = (*store)->KV().Scan("metrics:" + uuid + ":"); it.Valid(); it.Next()) {
      out[std::string(it.key().substr(("metrics:" + uuid + ":").size()))] = json::parse(it.value());
    }
    return out;
  }
  // Gives a null JSON value when the store holds no record, so a caller tests for absence with
  // is_object(). A failed read is recorded as a failure and looks the same to the caller.
  json StatusRecord(MonitorService& svc, const std::string& uuid) {
    auto r = svc.KVStore()->GetMonitoringStatus(uuid);
    EXPECT_TRUE(r.has_value());
    return r && r->has_value() ? **r : json();
  }
  // Returns the first value as text, so counts are compared with strings such as "0".
  std::string Scalar(const std::string& q, sql::Args args = {}) { return db_.Scalar(q, args); }

  repository::testing::SchemaDB db_;
  database::testing::TempDir data_;
  logger::testing::Capture log_;
  int devices_ = 0;
};

// Runs the tests of this suite once per mode and names the runs by mode instead of by index. An
// instantiation belongs to one suite, so the derived suites below need their own.
INSTANTIATE_TEST_SUITE_P(Paths, MonitorTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

// ---- the SQL path (default mode) ---------------------------------------------

class SQLPathTest : public MonitorTest {};
// One value, so these tests run in default mode alone. Deriving from MonitorTest brings its
// helpers but not its tests.
INSTANTIATE_TEST_SUITE_P(Default, SQLPathTest, ::testing::Values(false));

TEST_P(SQLPathTest, AgentDocumentSamplesRowsAndStatus) {
  auto svc = Make();
  Handover handover;
  // No enqueuer is given, so nothing here depends on a queue: by the time CollectMetrics returns,
  // the recorder has its calls.
  svc->SetWifiClientsUpdater(handover.Updater(), {}, "stand-in");
  const std::string uuid = NewDevice();
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(Fixture("monitor_agent.json")), "10.20.30.41").has_value());

  // About 41.81. The expression is kept in this form because the sample comparison is exact, and
  // another order of operations could round differently in the last bit.
  const double mem = 53653120.0 / 128319488.0 * 100;  // total - free - buffered - cached
  // A traffic row's value is the received byte count, with the eight counters in `extra`. For
  // /overlay, 1404928 of 9437184 is about 14.89, so the stored 15 is not the plain quotient of the
  // two figures beside it.
  const std::vector<Sample> want = {
      {"load", "", 0.52, ""},
      {"uptime", "", 356400, ""},
      {"cpu", "", 0, ""},  // the agent sends load and cores, no usage
      {"memory", "", mem, R"({"free":50221440,"total":128319488,"used":53653120})"},
      {"disk", "/rom", 100, R"({"filesystem":"","free":0,"total":4194304,"used":4194304})"},
      {"disk", "/overlay", 15, R"({"filesystem":"","free":8032256,"total":9437184,"used":1404928})"},
      {"traffic", "lo", 3017, Traffic(3017, 3017, 28, 28, 2, 1, 5, 3)},
      {"traffic", "eth0", 98765432, Traffic(98765432, 45678901, 123456, 98765, 2, 1, 5, 3)},
      {"traffic", "br-lan", 88765432, Traffic(88765432, 35678901, 113456, 88765, 2, 1, 5, 3)},
      {"traffic", "phy0-ap0", 7654321, Traffic(7654321, 12345678, 23456, 34567, 2, 1, 5, 3)},
      {"traffic", "phy1-ap0", 17654321, Traffic(17654321, 22345678, 33456, 44567, 2, 1, 5, 3)},
      {"wifi_clients", "", 4, ""},  // the stations of both radios
      {"signal", "", 0, R"({"channel":0,"channel_width":0,"frequency":0,"noise_level":0,"tx_power":0})"},
  };
  EXPECT_EQ(SQLSamples(uuid), want);
  // This document yields no wireless performance rows; the native document further down covers
  // those.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM wireless_performance_metrics"), "0");
  auto status = db_.db().First<models::MonitoringStatus>(orm::Where("device_uuid = ?", {sql::Value(uuid)}));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Status, "ok");
  EXPECT_EQ(status->Uptime, 356400);
  EXPECT_EQ(status->CPUUsage, 0);
  EXPECT_DOUBLE_EQ(status->MemoryUsage, mem);
  EXPECT_EQ(status->DiskUsage, 15);  // /overlay: /rom is passed over
  EXPECT_EQ(status->LoadAverage, "[0.52,0.4,0.33]");
  EXPECT_EQ(status->WifiClients, 4);
  EXPECT_LT(core::Now() - status->LastSeen, 1min);
  // In SQLite a NULL operand makes the whole concatenation NULL, so the match also shows that none
  // of the three columns is NULL. The device was created without a management address, which is
  // why the client's address lands in both columns.
  EXPECT_EQ(Scalar("SELECT name || '|' || last_ip || '|' || management_ip FROM devices WHERE uuid = ?", {uuid}),
            "ap-floor2-east|10.20.30.41|10.20.30.41");

  // Every interface is handed over in order, the wired ones with empty sets.
  ASSERT_EQ(handover.calls.size(), 5u);
  // The first three interfaces are lo, eth0 and br-lan, in document order; the two radios follow
  // at positions 3 and 4.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(handover.calls[i].second.empty()) << i;
  const WifiClientTable& radio0 = handover.calls[3].second;
  ASSERT_EQ(radio0.size(), 3u);
  // The set reads as its JSON form would: the same values, and nothing more.
  WifiClientTable record = ReadWifiClientTable(json::parse(R"({"a4:5e:60:11:22:01":
      {"interface_name":"phy0-ap0","ssid":"Office","ht":true,"vht":true,"he":false,
       "wmm":true,"wds":false,"wps":false,"rx_bytes":1234567,"tx_bytes":7654321,"signal":-48.0,
       "rx_rate":144400.0,"tx_rate":130000.0}})"));
  // Reading from JSON may set Source on an entry; the expected entry is compared without one.
  record[0].Source = nullptr;
  EXPECT_EQ(radio0[0], record[0]);
  EXPECT_TRUE(std::is_sorted(radio0.begin(), radio0.end(), [](const auto& a, const auto& b) { return a.MAC < b.MAC; }));
  // Three stations on the first radio and one on the second make up the 4 that the status row and
  // the wifi_clients sample report.
  EXPECT_EQ(handover.calls[4].second.size(), 1u);
}

// Every writer of sample rows (a report, the write scheduler's batch, a
// single record) keys them with ids clustered with the ids made just before,
// so that rows written close together land on a few pages of the id index
// instead of on a random page each.
TEST_P(SQLPathTest, SampleRowsWrittenTogetherShareTheirIdsPrefix) {
  auto svc = Make();
  const std::string uuid = NewDevice();
  const std::string doc = Fixture("monitor_agent.json");
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(doc), "").has_value());
  MetricsBatch batch(uuid, core::Now());
  batch.AddCustomMetric("cpu", "", 1);
  batch.AddCustomMetric("memory", "", 2);
  // Executes the scheduler's write request directly in a transaction, so its ids are made at a
  // known point between the two reports and not whenever the scheduler would flush.
  ASSERT_TRUE(db_.db().Pool().InTx([&](sql::Tx& tx) { return MetricsWriteRequest(batch).Execute(tx); }).has_value());
  // The id is left unset, so Create has to make one, and that id must come from the same cluster
  // as the others.
  models::DeviceMetric single;
  single.DeviceUUID = uuid;
  single.MetricType = "cpu";
  single.Timestamp = core::Now();
  ASSERT_TRUE(db_.db().Create(single).has_value());
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(doc), "").has_value());

  auto rows = db_.db().Pool().Query("SELECT id FROM device_metrics ORDER BY rowid");
  ASSERT_TRUE(rows.has_value());
  // One agent document gives 13 rows: load, uptime, cpu, memory, two disks, five interfaces,
  // wifi_clients and signal. With the batch's 2 and the single record, the total is 29.
  ASSERT_EQ(rows->size(), 13u + 2u + 1u + 13u);
  std::set<std::string> prefixes;
  for (const auto& r : *rows) {
    const std::string id = r.Text(0);
    // Position 14 of a UUID's text is the version digit, so clustered ids must still be
    // well-formed version 4 UUIDs.
    ASSERT_TRUE(core::IsUUID(id) && id[14] == '4') << id;
    // The first eight hex digits decide where an id lands in index order, so ids that share them
    // sit side by side.
    prefixes.insert(id.substr(0, 8));
  }
  // 29 ids: in one cluster, or two when one began among them. A writer
  // drawing each id on its own adds a prefix for each of its rows.
  EXPECT_LE(prefixes.size(), 2u);
}

// A set is in MAC order whatever the report's order, and of a MAC reported
// twice the later record stands.
TEST_P(MonitorTest, ClientSetsAreInMACOrderWithTheLaterRecordOfAMAC) {
  auto svc = Make();
  Handover handover;
  svc->SetWifiClientsUpdater(handover.Updater(), {}, "stand-in");
  const std::string uuid = NewDevice();
  // MAC "b" comes first and again last. The set must hold three entries, with "b" at -60 from its
  // later record, sorted to a, b, c.
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(R"({"type":"NetJSON","interfaces":[{"name":"wlan0","wireless":
      {"ssid":"S","clients":[{"mac":"b","signal":-40},{"mac":"c","signal":-45},{"mac":"a","signal":-50},
      {"mac":"b","signal":-60}]}}]})"),
                                  "")
                  .has_value());
  // The one interface has a wireless part, so both paths hand over exactly one set and the test
  // can run on both.
  ASSERT_EQ(handover.calls.size(), 1u);
  std::vector<std::pair<std::string, double>> got;
  for (const WifiClientEntry& e : handover.calls[0].second) got.emplace_back(e.MAC, e.Signal.value_or(0));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"a", -50}, {"b", -60}, {"c", -45}}));
}

TEST_P(SQLPathTest, NativeDocumentSamplesRowsAndStatus) {
  auto svc = Make();
  // Named as the document's host name, so the report has no name change to write; with the empty
  // client address there is nothing to write in the device row at all.
  const std::string uuid = NewDevice("ap-warehouse");
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(Fixture("monitor_native.json")), "").has_value());
  // Compared with the agent document, this one adds a chip temperature row and a real signal
  // reading with its radio figures. An interface without statistics still gets a traffic row,
  // filled with zeros.
  const std::vector<Sample> want = {
      {"load", "", 1.25, ""},
      {"uptime", "", 7200, ""},
      {"cpu", "", 37.5, ""},
      {"memory", "", 50, R"({"free":134217728,"total":268435456,"used":134217728})"},
      {"disk", "/overlay", 50, R"({"filesystem":"/dev/ubi0_1","free":4718592,"total":9437184,"used":4718592})"},
      {"disk", "/", 25, R"({"filesystem":"overlayfs:/overlay","free":7077888,"total":9437184,"used":2359296})"},
      {"chip_temperature", "", 61.5, ""},
      {"traffic", "eth0", 5000000, Traffic(5000000, 4000000, 5000, 4000, 1, 0, 2, 0)},
      {"traffic", "wlan0", 3000000, Traffic(3000000, 6000000, 3000, 6000, 0, 0, 0, 1)},
      {"traffic", "wlan1", 0, Traffic(0, 0, 0, 0, 0, 0, 0, 0)},  // no statistics
      {"wifi_clients", "", 2, ""},
      {"signal", "", -65, R"({"channel":11,"channel_width":40,"frequency":2462,"noise_level":-95,"tx_power":20})"},
  };
  EXPECT_EQ(SQLSamples(uuid), want);
  // Rows are read in id order, and the checks below take wlan0's row to come before wlan1's.
  auto perf = db_.db().Find<models::WirelessPerformanceMetric>(orm::Query().Order("id"));
  ASSERT_TRUE(perf.has_value());
  ASSERT_EQ(perf->size(), 2u);
  EXPECT_EQ((*perf)[0].Interface, "wlan0");
  EXPECT_EQ((*perf)[0].Band, "2.4GHz");
  EXPECT_EQ((*perf)[0].TxSuccess, 123456);
  EXPECT_EQ((*perf)[0].CurrentBWTxCount, 100);
  EXPECT_EQ((*perf)[1].OtherBWTxCount, 9);
  auto status = db_.db().First<models::MonitoringStatus>(orm::Where("device_uuid = ?", {sql::Value(uuid)}));
  EXPECT_EQ(status->DiskUsage, 25);  // "/" wins although it comes second
  EXPECT_EQ(status->ChipTemperature, 61.5);
  EXPECT_EQ(status->SignalStrength, -65);
  EXPECT_EQ(status->LoadAverage, "[1.25,0.75,0.5]");
  // Same host name, no client address: no device column written, no device line.
  EXPECT_EQ(Scalar("SELECT last_ip FROM devices WHERE uuid = ?", {uuid}), "");
  EXPECT_TRUE(tests::EntriesWith(log_.Text(), "Device name update").empty());
}

// Each case is one small document with the sample types it must produce and the disk and load
// figures that must end up in the status row.
TEST_P(SQLPathTest, IntakeEdgeCases) {
  struct Case {
    const char* what;
    const char* doc;
    std::string ip;
    double disk;
    std::string load;
    std::vector<std::string> types;  // samples written, in order
  };
  // The presence of a section decides what is written, not the presence of its figures: a
  // "resources" part with disks alone still gives cpu and memory rows, and a "general" part
  // without uptime still gives an uptime row. Two load figures are too few for a load row or text;
  // with four, all four are kept in the text. Passed-over disks keep their sample rows but do not
  // count for the status.
  const Case cases[] = {
      {"/rom then /overlay",
       R"({"resources":{"disk":[{"path":"/rom","usage_percent":100},{"path":"/overlay","usage_percent":40}]}})",
       "",
       40,
       "",
       {"cpu", "memory", "disk", "disk"}},
      {"only /rom",
       R"({"resources":{"disk":[{"path":"/rom","usage_percent":100}]}})",
       "",
       0,
       "",
       {"cpu", "memory", "disk"}},
      {"a /dev/root file system is passed over",
       R"({"resources":{"disk":[{"path":"/x","filesystem":"/dev/root","usage_percent":90},{"path":"/data","usage_percent":7}]}})",
       "",
       7,
       "",
       {"cpu", "memory", "disk", "disk"}},
      {"two load figures", R"({"general":{"uptime":5,"load_average":[0.1,0.2]}})", "", 0, "", {"uptime"}},
      {"three load figures",
       R"({"general":{"load_average":[0.52,0.4,0.33,2]}})",
       "",
       0,
       "[0.52,0.4,0.33,2]",
       {"load", "uptime"}},
      {"an interface without statistics", R"({"interfaces":[{"name":"wan"}]})", "", 0, "", {"traffic"}},
      {"no general: the client address changes nothing", R"({"interfaces":[]})", "192.0.2.7", 0, "", {}},
  };
  auto svc = Make();
  for (const Case& c : cases) {
    // A new device for each case keeps the rows of earlier cases out of the comparison.
    const std::string uuid = NewDevice();
    ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(c.doc), c.ip).has_value()) << c.what;
    std::vector<std::string> types;
    for (const auto& s : SQLSamples(uuid)) types.push_back(s.type);
    EXPECT_EQ(types, c.types) << c.what;
    auto st = db_.db().First<models::MonitoringStatus>(orm::Where("device_uuid = ?", {sql::Value(uuid)}));
    ASSERT_TRUE(st.has_value()) << c.what;
    EXPECT_EQ(st->DiskUsage, c.disk) << c.what;
    EXPECT_EQ(st->LoadAverage, c.load) << c.what;
    // The address is applied along with "general" alone, so the last case leaves last_ip empty
    // although a client address came with the report.
    EXPECT_EQ(Scalar("SELECT last_ip FROM devices WHERE uuid = ?", {uuid}), "") << c.what;
  }
}

TEST_P(SQLPathTest, HostNameAndAddressUpdates) {
  auto svc = Make();
  struct Case {
    const char* what;
    std::optional<std::string> mgmt;
    std::string hostname;
    std::string ip;
    std::string want;  // name|last_ip|management_ip
    // How many address lines the report must log. The line goes with a changed management address:
    // in the second case last_ip is still filled in, but no line is expected.
    size_t ip_lines;
  };
  // The last case sends no address, so last_ip stays empty and the old management address survives
  // while the name changes.
  const Case cases[] = {
      {"no management IP: the address becomes it", std::nullopt, "ap-old", "10.0.0.5", "ap-old|10.0.0.5|10.0.0.5", 1},
      {"the address is the management IP already", "10.0.0.5", "ap-old", "10.0.0.5", "ap-old|10.0.0.5|10.0.0.5", 0},
      {"a new address", "10.0.0.5", "ap-old", "10.0.0.9", "ap-old|10.0.0.9|10.0.0.9", 1},
      {"a new host name without address", "10.0.0.5", "ap-new", "", "ap-new||10.0.0.5", 0},
  };
  for (const Case& c : cases) {
    const std::string uuid = NewDevice("ap-old", c.mgmt);
    // The capture collects the lines of the whole test, so each case counts what it adds to the
    // number before it.
    const size_t before = tests::EntriesWith(log_.Text(), "Device IP address update").size();
    const std::string doc = fmt::format(R"({{"general":{{"hostname":"{}","uptime":1}}}})", c.hostname);
    ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(doc), c.ip).has_value()) << c.what;
    // Without COALESCE a NULL management address would turn the whole text NULL and hide the other
    // two columns.
    EXPECT_EQ(Scalar("SELECT name || '|' || last_ip || '|' || COALESCE(management_ip, '') FROM devices WHERE uuid = ?",
                     {uuid}),
              c.want)
        << c.what;
    EXPECT_EQ(tests::EntriesWith(log_.Text(), "Device IP address update").size() - before, c.ip_lines) << c.what;
  }
}

// The lines of the report's writes wait for the transaction's end: a grouped
// commit may run a report's writes twice, and only the run that counts speaks.
TEST_P(SQLPathTest, WriteLinesComeAfterTheTransaction) {
  MonitorServiceOptions options;
  std::vector<size_t> inside;  // the update lines already written, at each run
  // Runs inside the report's transaction, before the status is stored, and counts the update lines
  // present at that moment.
  options.inside_transaction = [&] {
    inside.push_back(tests::EntriesWith(log_.Text(), "Device name update").size() +
                     tests::EntriesWith(log_.Text(), "Device IP address update").size());
  };
  auto svc = Make(std::move(options));
  const std::string uuid = NewDevice("ap-old", std::nullopt);
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(R"({"general":{"hostname":"ap-new","uptime":1}})"), "10.0.0.5"));
  // One element means the transaction body ran once, and its value 0 means neither line was out
  // yet. The two checks after it show that both lines did follow.
  EXPECT_EQ(inside, std::vector<size_t>{0});
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "Device name update").size(), 1u);
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "Device IP address update").size(), 1u);
}

TEST_P(SQLPathTest, SecondReportUpdatesTenColumnsAndKeepsPingColumns) {
  auto svc = Make();
  const std::string uuid = NewDevice();
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(Fixture("monitor_native.json")), "").has_value());
  // No WHERE clause is needed, as the table holds this one row. The values are ones the service
  // would not write for this report, and the old updated_at would expose any write that touches
  // that column.
  ASSERT_TRUE(db_.db()
                  .Pool()
                  .Exec("UPDATE monitoring_statuses SET ping_status = 'reachable', ping_rtt = 3.5, "
                        "uptime_percentage = 99, updated_at = '2020-01-01 00:00:00'")
                  .has_value());
  // Without "resources" the figures return to 0; without 3 load figures the load is empty.
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(R"({"general":{"uptime":9,"load_average":[1]}})"), "").has_value());
  // Still one row: the second report updates the existing row and adds none.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM monitoring_statuses WHERE device_uuid = ?", {uuid}), "1");
  // SQLite prints a REAL zero as "0.0" and an INTEGER zero as "0", so the text shows the stored
  // types too. The empty field between two bars is the load text, since one load figure is too
  // few.
  EXPECT_EQ(Scalar("SELECT uptime || '|' || cpu_usage || '|' || memory_usage || '|' || disk_usage || '|' || "
                   "load_average || '|' || chip_temperature || '|' || wifi_clients FROM monitoring_statuses"),
            "9|0.0|0.0|0.0||0.0|0");
  EXPECT_EQ(Scalar("SELECT ping_status || '|' || ping_rtt || '|' || uptime_percentage || '|' || updated_at "
                   "FROM monitoring_statuses"),
            "reachable|3.5|99.0|2020-01-01 00:00:00");
}

// A fault inside the transaction undoes the whole report and fails it; the
// Wi-Fi sets are still handed over once the transaction has ended.
TEST_P(SQLPathTest, FaultInsideTheTransactionRollsBack) {
  MonitorServiceOptions options;
  // An exception, not an error status, so the test also shows that CollectMetrics turns a throw
  // from the transaction body into a failed result carrying its message.
  options.inside_transaction = [] { throw std::runtime_error("boom"); };
  auto svc = Make(std::move(options));
  Handover handover;
  svc->SetWifiClientsUpdater(handover.Updater(), {}, "stand-in");
  const std::string uuid = NewDevice();
  auto st = svc->CollectMetrics(uuid, Doc(Fixture("monitor_agent.json")), "10.20.30.41");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().What(), ::testing::HasSubstr("boom"));
  EXPECT_TRUE(SQLSamples(uuid).empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM monitoring_statuses"), "0");
  // The document would have renamed the device, so the old name shows that the device update was
  // rolled back along with the samples and the status.
  EXPECT_EQ(Scalar("SELECT name FROM devices WHERE uuid = ?", {uuid}), "ap-old");
  EXPECT_EQ(handover.calls.size(), 5u);
  EXPECT_FALSE(StatusRecord(*svc, uuid).is_object());  // no figures of a report that was not stored
}

// A sample refused in the middle of the report's multi-row insert fails the
// report; the rows the statement wrote before it go with the transaction.
TEST_P(SQLPathTest, RefusedSampleLeavesNoRowOfTheReport) {
  // In SQLite, RAISE(FAIL) stops the statement but keeps the rows it has already changed, unlike
  // ABORT. The load, uptime and cpu rows precede memory in a report, so they are in the table when
  // the error comes, and it takes the transaction's rollback to remove them.
  ASSERT_TRUE(db_.db()
                  .Pool()
                  .Exec("CREATE TRIGGER refuse_memory BEFORE INSERT ON device_metrics WHEN NEW.metric_type = 'memory' "
                        "BEGIN SELECT RAISE(FAIL, 'memory sample refused'); END")
                  .has_value());
  auto svc = Make();
  const std::string uuid = NewDevice();
  auto st = svc->CollectMetrics(uuid, Doc(Fixture("monitor_agent.json")), "10.20.30.41");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().What(), ::testing::HasSubstr("memory sample refused"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device_metrics"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM monitoring_statuses"), "0");
}

// The status reads prefer the key-value record, so a stored report's figures
// and last-seen time reach it as well, with or without a health monitor; the
// prober's ping members stay.
TEST_P(SQLPathTest, StoredReportReachesTheStatusRecord) {
  for (const bool with_health : {false, true}) {
    SCOPED_TRACE(with_health ? "with a health monitor" : "without a health monitor");
    // Both passes use the same data directory. The service is local to the loop body, so the first
    // one is gone and its store released before the second opens it.
    auto svc = Make();
    // Declared after the service, so it is destroyed first. The service holds a plain pointer to
    // it when attached, and no report may be collected after that.
    HealthMonitorService health(db_.db(), svc, nullptr, logger::Logger());
    if (with_health) svc->SetHealthMonitor(&health);
    const std::string uuid = NewDevice();
    // The earlier record differs from the report in its status and carries a ping loss the report
    // knows nothing of. Afterwards the status must be new and the 12.5 must still be there.
    ASSERT_TRUE(svc->KVStore()
                    ->WriteMonitoringStatus(uuid, {{"device_uuid", uuid}, {"status", "unknown"}, {"ping_loss", 12.5}})
                    .has_value());
    // One second of slack, so that a last-seen time cut to whole seconds does not fall before it.
    const core::TimePoint before = core::Now() - 1s;
    ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(Fixture("monitor_agent.json")), "10.20.30.41").has_value());
    auto status = svc->GetMonitoringStatusV2(uuid);
    ASSERT_TRUE(status.has_value()) << status.error().What();
    EXPECT_EQ(status->Status, "ok");
    EXPECT_EQ(status->Uptime, 356400);
    EXPECT_DOUBLE_EQ(status->MemoryUsage, 53653120.0 / 128319488.0 * 100);
    EXPECT_EQ(status->PingLoss, 12.5);
    EXPECT_GE(status->LastSeen, before);
    EXPECT_LE(status->LastSeen, core::Now());
  }
}

// The engine writes on another pool connection; it must not meet the
// report's open write transaction.
TEST_P(SQLPathTest, HandOverAfterTheTransactionCanWrite) {
  auto svc = Make();
  Handover handover;
  sql::Pool& pool = db_.db().Pool();
  std::vector<std::string> errors;
  // Writes through the pool while the report is being handled. If the report's transaction were
  // still open, this second writer would run into SQLite's write lock.
  handover.effect = [&]() -> core::Status {
    // A unique text of 17 characters, the length of a MAC address; its form does not matter to the
    // insert.
    const std::string mac = core::NewUUID()->substr(0, 17);
    auto r = pool.Exec("INSERT INTO wifi_clients (mac_address, vendor) VALUES (?, 'x')", {mac});
    // Errors are gathered here and the effect still answers success, so a lock error shows up in
    // `errors` and not as a failed hand-over in the log.
    if (!r) errors.push_back(r.error().What());
    return core::Ok();
  };
  svc->SetWifiClientsUpdater(handover.Updater(), {}, "stand-in");
  const std::string uuid = NewDevice();
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(Fixture("monitor_agent.json")), "").has_value());
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // One insert per hand-over, and the SQL path hands over all five interfaces, wired ones
  // included.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM wifi_clients"), "5");
  EXPECT_TRUE(tests::EntriesWith(log_.Text(), "WiFi session processing failed").empty());

  // A failing engine is logged per interface; the report still succeeds.
  handover.effect = [] { return core::Fail("device not found: x"); };
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(Fixture("monitor_agent.json")), "").has_value());
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "WiFi session processing failed").size(), 5u);
}

// ---- the packaged path --------------------------------------------------------

class PackagedPathTest : public MonitorTest {};
// One value, so these tests run in packaged mode alone.
INSTANTIATE_TEST_SUITE_P(Packaged, PackagedPathTest, ::testing::Values(true));

TEST_P(PackagedPathTest, AgentDocumentStatusRecordAndSamples) {
  auto svc = Make();
  Handover handover;
  svc->SetWifiClientsUpdater(handover.Updater(), {}, "stand-in");
  const std::string uuid = NewDevice();
  const core::TimePoint before = core::Now();
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(Fixture("monitor_agent.json")), "10.20.30.41").has_value());

  // Nothing reached SQL on the request thread.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device_metrics"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM monitoring_statuses"), "0");

  const double mem = 53653120.0 / 128319488.0 * 100;
  // Read while the service is still open and before any wait: the record must be in the store by
  // the time CollectMetrics has answered.
  json rec = StatusRecord(*svc, uuid);
  const std::string last_check = rec["last_ping_check"];
  // The report's time to the nanosecond, as the configuration rows keep theirs.
  auto seen = core::ParseTime(core::kRFC3339, rec["last_seen"].get<std::string>());
  ASSERT_TRUE(seen.has_value());
  EXPECT_GE(*seen, before);
  // The two times vary from run to run, so they are taken out after their own checks and the rest
  // is compared whole.
  rec.erase("last_seen");
  rec.erase("last_ping_check");
  // Whole equality also shows which members a first record lacks, uptime_percentage among them.
  // The load text is "[0,0,0]" although the same document gives "[0.52,0.4,0.33]" on the SQL path.
  EXPECT_EQ(rec, (json{{"device_uuid", uuid},
                       {"status", "ok"},
                       {"uptime", 356400},
                       {"cpu_usage", 0.0},
                       {"memory_usage", mem},
                       {"disk_usage", 15.0},
                       {"chip_temperature", 0.0},
                       {"wifi_clients", 4},
                       {"ping_status", "unknown"},
                       {"ping_rtt", 0.0},
                       {"ping_loss", 0.0},
                       {"load_average", "[0,0,0]"},
                       {"signal_strength", 0}}));
  // A new record takes the report time as UTC text.
  EXPECT_TRUE(database::ParseSQLiteDateTime(last_check).has_value()) << last_check;
  // 19 characters is the length of "2024-05-01 10:00:00": a date, a space and a time, with no
  // fraction or zone.
  EXPECT_EQ(last_check.size(), 19u);

  // Only the radios go to the engine.
  ASSERT_EQ(handover.calls.size(), 2u);
  EXPECT_EQ(handover.calls[0].first, "phy0-ap0");
  EXPECT_EQ(handover.calls[0].second.size(), 3u);
  const auto summary = tests::EntriesWith(log_.Text(), "Metrics collected successfully");
  ASSERT_EQ(summary.size(), 1u);
  // Counts samples as they are collected: memory, disk, wifi_clients, one signal per radio and ten
  // traffic figures. The store ends up with 14, because the two signal samples share a key.
  EXPECT_EQ(tests::EntryField(summary[0], "metrics_count"), 15);
  EXPECT_EQ(tests::EntryField(summary[0], "total_clients"), 4);
  EXPECT_TRUE(tests::EntryField(summary[0], "changes").is_null());

  // The device columns follow a moment later, off the request thread.
  qelvar::testing::WaitUntil(
      [&] { return Scalar("SELECT name FROM devices WHERE uuid = ?", {uuid}) == "ap-floor2-east"; });
  EXPECT_EQ(Scalar("SELECT name || '|' || last_ip || '|' || management_ip FROM devices WHERE uuid = ?", {uuid}),
            "ap-floor2-east|10.20.30.41|10.20.30.41");

  svc->Close();  // drains the scheduler
  const auto samples = KVSamples(uuid);
  std::map<std::string, double> values;
  // Cuts the last part of the key so that the expected table need not know it: "traffic_rx:lo:"
  // plus that part becomes "traffic_rx:lo".
  for (const auto& [key, v] : samples) values[key.substr(0, key.rfind(':'))] = v["value"].get<double>();
  // No cpu entry is expected, although the SQL path stores a zero cpu row for this document, and
  // of the two disks the primary one alone is sampled.
  const std::map<std::string, double> want = {
      {"memory", mem},
      {"disk", 15},
      {"wifi_clients", 4},
      {"signal", -52},  // keyless: the second radio's mean replaces the first one's within the second
      {"traffic_rx:lo", 3017},
      {"traffic_tx:lo", 3017},
      {"traffic_rx:eth0", 98765432},
      {"traffic_tx:eth0", 45678901},
      {"traffic_rx:br-lan", 88765432},
      {"traffic_tx:br-lan", 35678901},
      {"traffic_rx:phy0-ap0", 7654321},
      {"traffic_tx:phy0-ap0", 12345678},
      {"traffic_rx:phy1-ap0", 17654321},
      {"traffic_tx:phy1-ap0", 22345678},
  };
  EXPECT_EQ(values, want);
  // The device request stamped "modified" with the report time.
  EXPECT_EQ(Scalar("SELECT modified FROM devices WHERE uuid = ?", {uuid}).size(), 19u);
}

TEST_P(PackagedPathTest, NativeDocumentBatchOrder) {
  MonitorServiceOptions options;
  std::vector<std::vector<std::string>> batches;
  std::mutex mu;
  // Sees the batch before it is stored, which shows the order of the samples. The store itself
  // returns them sorted by key, so that order could not be checked there.
  options.on_packaged_batch = [&](const MetricsBatch& b) {
    std::vector<std::string> entries;
    // Values are compared in the text form FormatV gives them, which is why 5000000 appears as
    // 5e+06 in the list below.
    for (const auto& e : b.Metrics) entries.push_back(e.MetricType + "/" + e.Key + "=" + core::FormatV(e.Value));
    std::lock_guard lk(mu);
    batches.push_back(entries);
  };
  auto svc = Make(std::move(options));
  const std::string uuid = NewDevice("ap-warehouse");
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(Fixture("monitor_native.json")), "").has_value());
  svc->Close();
  // Builds the expected wireless performance part: eight samples per radio, keyed by interface and
  // band as in "wlan0:2.4GHz", then a ninth keyed by the interface name alone with value 0.
  std::vector<std::string> perf;
  for (const auto& [iface, band, ch, tx_per, rx_per, pbur, txs, txf, rxs, crc] :
       {std::tuple{"wlan0", "2.4GHz", "11", "1.5", "0.5", "12.25", "123456", "789", "654321", "42"},
        std::tuple{"wlan1", "5GHz", "44", "0.75", "0.25", "3.5", "223456", "89", "754321", "4"}}) {
    const std::string k = std::string(iface) + ":" + band;
    for (const auto& [type, v] : {std::pair{"wireless_tx_per", tx_per},
                                  {"wireless_rx_per", rx_per},
                                  {"wireless_pbur", pbur},
                                  {"wireless_channel", ch},
                                  {"wireless_tx_success", txs},
                                  {"wireless_tx_fail", txf},
                                  {"wireless_rx_success", rxs},
                                  {"wireless_rx_crc_error", crc}}) {
      perf.push_back(std::string(type) + "/" + k + "=" + v);
    }
    perf.push_back(std::string("wireless_interface_band/") + iface + "=0");
  }
  // Device-wide figures first, then received and sent bytes per interface, then the radio
  // readings. wlan1 has no statistics, so it has no traffic samples here, while the SQL path
  // writes a zero row for it.
  std::vector<std::string> want = {
      "chip_temperature/=61.5",
      "cpu/=37.5",
      "memory/=50",
      "disk/=25",
      "wifi_clients/=2",
      "traffic_rx/eth0=5e+06",
      "traffic_tx/eth0=4e+06",
      "traffic_rx/wlan0=3e+06",
      "traffic_tx/wlan0=6e+06",
      "signal/wlan0=-65",
      "rssi/wlan0=-60",
      "snr/wlan0=30",
  };
  want.insert(want.end(), perf.begin(), perf.end());
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], want);
  // 12 samples from the list and 9 for each of the two radios make 30. Their keys are all
  // distinct, so none replaces another in the store.
  EXPECT_EQ(KVSamples(uuid).size(), 30u);
  const auto summary = tests::EntriesWith(log_.Text(), "Metrics collected successfully");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(tests::EntryField(summary[0], "band_counts"), (json{{"2.4GHz", 1}, {"5GHz", 1}}));
  EXPECT_EQ(tests::EntryField(summary[0], "performance_count"), 2);
}

TEST_P(PackagedPathTest, ChangeDetection) {
  auto svc = Make();
  const std::string uuid = NewDevice();
  // Sends one report and returns the summary lines logged since the test began, so the caller sees
  // both their number and the newest one.
  auto report = [&](double cpu, double mem, int clients) {
    std::string stations;
    // Stations get the addresses m0, m1 and so on; they must differ, because a set keeps one entry
    // per MAC.
    for (int i = 0; i < clients; ++i) stations += fmt::format("{}{{\"mac\":\"m{}\"}}", i ? "," : "", i);
    const std::string doc = fmt::format(
        R"({{"resources":{{"cpu":{{"usage":{}}},"memory":{{"usage_percent":{}}}}},"interfaces":[{{"name":"w","wireless":{{"clients":[{}]}}}}]}})",
        cpu, mem, stations);
    EXPECT_TRUE(svc->CollectMetrics(uuid, Doc(doc), "").has_value());
    const auto lines = tests::EntriesWith(log_.Text(), "Metrics collected successfully");
    return lines;
  };
  struct Step {
    double cpu, mem;
    int clients;
    size_t lines;        // summary lines so far
    std::string change;  // of the newest line, when it logged
  };
  // Compared with the last logged values, a change of 10 points of cpu, 5 of memory or one client
  // logs a line. At 60 the previous report was 55, a step of 5, but the last logged value is 50,
  // so the line is due. From then on 60 and 40 are the base, and memory at 45 is due next.
  const Step steps[] = {
      {50, 40, 3, 1, ""},    // the first report: logged, no changes
      {59.9, 40, 3, 1, ""},  // under 10 points
      {55, 44.9, 3, 1, ""},  // still compared with 50 and 40
      {60, 40, 3, 2, "cpu_usage: 50.0->60.0"},
      {60, 45, 3, 3, "memory_usage: 40.0->45.0"},
      {60, 45, 4, 4, "wifi_clients: 3->4"},
  };
  for (const Step& s : steps) {
    const auto lines = report(s.cpu, s.mem, s.clients);
    // Fatal on a mismatch, so that lines.back() below is not reached with an empty list.
    ASSERT_EQ(lines.size(), s.lines) << s.cpu << " " << s.mem;
    const json changes = tests::EntryField(lines.back(), "changes");
    // A step that logs nothing still looks at the previous line. The quiet steps both follow the
    // first report, whose line has no changes, hence their empty text.
    EXPECT_EQ(changes.is_null() ? "" : changes.get<std::string>(), s.change) << s.cpu;
  }
}

TEST_P(PackagedPathTest, StatusRecordCarriesPingMembersForward) {
  auto svc = Make();
  const std::string uuid = NewDevice();
  // The record has one member of the wrong kind, ping_rtt as text, and one the service does not
  // know, to show what is carried over and what is dropped.
  ASSERT_TRUE(svc->KVStore()
                  ->WriteMonitoringStatus(uuid, {{"ping_status", "reachable"},
                                                 {"ping_rtt", "fast"},
                                                 {"ping_loss", 2.5},
                                                 {"last_ping_check", "2024-05-01T10:00:00Z"},
                                                 {"extra", 1}})
                  .has_value());
  ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(R"({"general":{"hostname":"ap-old"}})"), "").has_value());
  const json rec = StatusRecord(*svc, uuid);
  EXPECT_EQ(rec["ping_status"], "reachable");
  EXPECT_EQ(rec["ping_rtt"], 0.0);  // text there: not carried
  EXPECT_EQ(rec["ping_loss"], 2.5);
  // Carried over as the text it was, not parsed and written again in the service's own time form.
  EXPECT_EQ(rec["last_ping_check"], "2024-05-01T10:00:00Z");
  EXPECT_FALSE(rec.contains("extra"));  // the record is replaced whole
  EXPECT_EQ(rec["uptime"], 0);
}

// What a report carries over is read from the stored text as from the parsed
// record (top-level members only, of their kind, the last of a name), and the
// record is written in the parsed form (members in byte order, numbers in the
// double form).
TEST_P(PackagedPathTest, StatusRecordCarryOverFromTheStoredText) {
  auto svc = Make();
  struct Case {
    std::string stored;
    json want;  // the carried members of the new record; absent: the defaults
  };
  // In the second case the last ping_rtt is 2 and is taken. The last ping_loss is text and the
  // last ping_status an array, so the earlier usable values do not count and the defaults apply.
  // An array at the top, or an object cut short, carries nothing over.
  const Case cases[] = {
      {R"({"ping_status":"reachable","ping_rtt":3,"ping_loss":2.5,"uptime_percentage":99.5,"last_ping_check":"x"})",
       {{"ping_status", "reachable"},
        {"ping_rtt", 3.0},
        {"ping_loss", 2.5},
        {"uptime_percentage", 99.5},
        {"last_ping_check", "x"}}},
      // Nested members do not count; a later duplicate replaces an earlier one,
      // also by a value of another kind.
      {R"({"ping_rtt":1,"ping_rtt":2,"ping_loss":4,"ping_loss":"x","ping_status":"a","ping_status":["b"],)"
       R"("uptime_percentage":{"v":1},"inner":{"ping_status":"deep","ping_rtt":9}})",
       {{"ping_status", "unknown"}, {"ping_rtt", 2.0}, {"ping_loss", 0.0}}},
      {R"(["ping_status","reachable"])", {{"ping_status", "unknown"}, {"ping_rtt", 0.0}, {"ping_loss", 0.0}}},
      {R"({"ping_status":"reachable")", {{"ping_status", "unknown"}, {"ping_rtt", 0.0}, {"ping_loss", 0.0}}},
  };
  for (const Case& c : cases) {
    const std::string uuid = NewDevice();
    // Stores the text as it is; duplicate names and broken JSON could not be put in through a
    // parsed record.
    ASSERT_TRUE(svc->KVStore()->WriteMonitoringStatusText(uuid, c.stored).has_value());
    ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(R"({"general":{"uptime":7}})"), "").has_value());
    auto text = svc->KVStore()->GetMonitoringStatusText(uuid);
    ASSERT_TRUE(text && text->has_value());
    const json rec = json::parse(**text);
    // Parsing the stored text and writing it again must reproduce it byte for byte, which pins the
    // member order and the number form.
    EXPECT_EQ(**text, core::ToJson(rec)) << c.stored;
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(rec[k], v) << c.stored << " " << k;
    // The uptime percentage has no default: without a usable one in the old record, the member
    // must be absent and not 0.
    EXPECT_EQ(rec.contains("uptime_percentage"), c.want.contains("uptime_percentage")) << c.stored;
    if (!c.want.contains("last_ping_check")) {
      // The default is the report time in its 19-character form, so a leftover "x" or a missing
      // value would not fit.
      EXPECT_EQ(rec["last_ping_check"].get<std::string>().size(), 19u);
    }
    EXPECT_EQ(rec["uptime"], 7);
  }
}

TEST_P(PackagedPathTest, DeviceUpdateRetriesOnlyOnLocks) {
  // Atomic because the statement runs on the device update's worker while the test thread reads
  // and resets the count.
  std::atomic<int> runs{0};
  std::string fail_with;
  MonitorServiceOptions options;
  options.retry_wait_1 = options.retry_wait_2 = 1ms;
  options.device_update_exec = [&](std::string_view sql, const std::vector<sql::Value>& args) -> core::Status {
    runs++;
    EXPECT_THAT(std::string(sql), ::testing::StartsWith("UPDATE devices SET "));
    // Two addresses and the UUID. The host name equals the stored name, so the name is not among
    // the columns.
    EXPECT_EQ(args.size(), 3u);  // last_ip, management_ip, uuid
    return core::Fail(fail_with);
  };
  auto svc = Make(std::move(options));
  const std::string uuid = NewDevice();
  // Sets the error before the report and returns only after the failure line has appeared, so the
  // worker is done with one update before the next call changes `fail_with`.
  auto run = [&](std::string error) {
    fail_with = std::move(error);
    runs = 0;
    const size_t before = tests::EntriesWith(log_.Text(), "更新設備信息失敗").size();
    EXPECT_TRUE(svc->CollectMetrics(uuid, Doc(R"({"general":{"hostname":"ap-old"}})"), "10.1.1.1").has_value());
    EXPECT_TRUE(qelvar::testing::WaitUntil(
        [&] { return tests::EntriesWith(log_.Text(), "更新設備信息失敗").size() > before; }));
    const auto entries = tests::EntriesWith(log_.Text(), "更新設備信息失敗");
    // When the wait runs out there is no new entry, and a null value is returned so that an older
    // line is not mistaken for this run's.
    return entries.size() > before ? entries.back() : nlohmann::json();
  };
  auto locked = run("database is locked");
  // The first try and two retries. The logged "retry" is the zero-based number of the last
  // attempt, hence 2 here and 0 for an error that is not retried.
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(tests::EntryField(locked, "retry"), 2);
  // The first update failed, so the device row still lacks the address and the same report calls
  // for an update again.
  auto constraint = run("UNIQUE constraint failed: devices.name");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(tests::EntryField(constraint, "retry"), 0);
}

// Only the columns that change are written: the row the caller authenticated
// with stands for the read, and a device without a row gets its addresses.
TEST_P(PackagedPathTest, DeviceUpdateWritesOnlyChangedColumns) {
  std::mutex mu;
  // Updates may finish in another order than their reports came in, so the statements are compared
  // without regard to order; a repeated statement would still show.
  std::multiset<std::string> statements;
  MonitorServiceOptions options;
  options.device_update_exec = [&](std::string_view sql, const std::vector<sql::Value>& args) -> core::Status {
    std::lock_guard lk(mu);
    statements.insert(fmt::format("{} [{} args]", sql, args.size()));
    return core::Ok();
  };
  auto svc = Make(std::move(options));
  const std::string uuid = NewDevice("ap-old", "10.0.0.5");
  // Stands in for the caller's view of the row. In the stored row last_ip is still empty, so a
  // report that went by the database would find an address to write where this one finds none.
  const models::AgentDevice steady{uuid, "ap-old", "10.0.0.5", "10.0.0.5"};
  auto report = [&](const std::string& device_uuid, std::string_view hostname, const models::AgentDevice* device) {
    const std::string doc = fmt::format(R"({{"general":{{"hostname":"{}"}}}})", hostname);
    EXPECT_TRUE(svc->CollectMetrics(device_uuid, Doc(doc), "10.0.0.5", device).has_value());
  };
  report(uuid, "ap-old", &steady);  // a steady AP: no update at all
  report(uuid, "ap-new", &steady);
  // No device is passed and this UUID has no row. The host name "ap-x" is then left out, and the
  // update sets the two addresses alone.
  report(core::NewUUID().value(), "ap-x", nullptr);
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    return statements.size() >= 2;
  }));
  // Dropping the last reference waits for the queued updates, so an unexpected third statement
  // would be in the set by now, and no worker is left that could change it during the comparison.
  svc.reset();  // the updates already queued finish first
  EXPECT_EQ(statements, (std::multiset<std::string>{
                            "UPDATE devices SET name = ? WHERE uuid = ? [2 args]",
                            "UPDATE devices SET last_ip = ?, management_ip = ? WHERE uuid = ? [3 args]",
                        }));
}

// ---- reads and ping results (both paths) ---------------------------------------

TEST_P(MonitorTest, RecordConversionTable) {
  struct Case {
    const char* what;
    json rec;
    std::function<void(const models::MonitoringStatus&)> check;
  };
  // In the last case last_seen lacks the T and the zone of RFC 3339 and reads as the zero time,
  // while 10:00:00.5 at +02:00 is 08:00:00.5 UTC, which is 1714550400 s and 500 ms.
  const Case cases[] = {
      {"text where a number belongs",
       {{"cpu_usage", "45"}, {"status", "ok"}},
       [](const auto& s) { EXPECT_EQ(s.CPUUsage, 0); }},
      {"fractions truncate toward zero",
       {{"wifi_clients", 3.9}, {"uptime", -3.9}, {"signal_strength", -61.7}},
       [](const auto& s) {
         EXPECT_EQ(s.WifiClients, 3);
         EXPECT_EQ(s.Uptime, -3);
         EXPECT_EQ(s.SignalStrength, -61);
       }},
      {"missing words", json::object(),
       [](const auto& s) {
         EXPECT_EQ(s.Status, "unknown");
         EXPECT_EQ(s.PingStatus, "unknown");
         EXPECT_EQ(s.LoadAverage, "[0,0,0]");
       }},
      {"times",
       {{"last_seen", "2024-05-01 10:00:00"}, {"last_ping_check", "2024-05-01T10:00:00.5+02:00"}},
       [](const auto& s) {
         EXPECT_EQ(s.LastSeen, core::TimePoint{});
         EXPECT_EQ(s.LastPingCheck, core::TimePoint(std::chrono::seconds(1714550400) + 500ms));
       }},
  };
  auto svc = Make();
  for (const Case& c : cases) {
    // No device row is made: the status reads go by the UUID and do not ask whether the device
    // exists.
    const std::string uuid = *core::NewUUID();
    ASSERT_TRUE(svc->KVStore()->WriteMonitoringStatus(uuid, c.rec).has_value());
    auto s = svc->GetMonitoringStatusV2(uuid);
    ASSERT_TRUE(s.has_value()) << c.what;
    EXPECT_EQ(s->DeviceUUID, uuid);
    // None of the records has an uptime percentage, and a missing one reads as 0.
    EXPECT_EQ(s->UptimePercentage, 0);
    c.check(*s);
  }
}

TEST_P(MonitorTest, DefaultStatusAndSQLFallback) {
  auto svc = Make();
  const std::string none = *core::NewUUID();
  auto d = svc->GetMonitoringStatusV2(none);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Status, "unknown");
  // The default status has an empty ping status, while a record without one reads as "unknown".
  // Other tests use this to tell the two apart.
  EXPECT_EQ(d->PingStatus, "");
  EXPECT_EQ(d->LoadAverage, "[0,0,0]");
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "No monitoring status record found in SQLite, returning default").size(),
            packaged() ? 1u : 0u);

  // The same stored text read both ways: the batch read takes UTC, the
  // packaged single read the UTC+08:00 wall clock.
  const std::string uuid = *core::NewUUID();
  // Written straight into the table, so that the stored time text is known exactly and no
  // key-value record exists beside it yet.
  ASSERT_TRUE(db_.db()
                  .Pool()
                  .Exec("INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, "
                        "memory_usage, disk_usage, uptime_percentage, created_at, updated_at) "
                        "VALUES (?, 'warning', '2024-05-01 10:00:00', 1, 2, 3, 4, 97.5, '2024-05-01 10:00:00', "
                        "'2024-05-01 10:00:00')",
                        {uuid})
                  .has_value());
  // 2024-05-01 10:00:00 UTC in Unix seconds.
  const core::TimePoint ten_utc(std::chrono::seconds(1714557600));
  auto single = svc->GetMonitoringStatusV2(uuid);
  ASSERT_TRUE(single.has_value()) << single.error().What();
  EXPECT_EQ(single->Status, "warning");
  EXPECT_EQ(single->UptimePercentage, 97.5);
  // 10:00 at UTC+08:00 is 02:00 UTC, so the packaged single read comes out eight hours earlier
  // than the batch read of the same row.
  EXPECT_EQ(single->LastSeen, packaged() ? ten_utc - 8h : ten_utc);
  auto batch = svc->BatchGetMonitoringStatuses({uuid});
  EXPECT_EQ(batch->at(uuid).LastSeen, ten_utc);
  EXPECT_EQ(batch->at(uuid).UptimePercentage, 97.5);

  // A key-value record wins; the prober's percentage goes into it, and a
  // device without a record gets none.
  ASSERT_TRUE(svc->KVStore()->WriteMonitoringStatus(uuid, {{"status", "ok"}}).has_value());
  // The record is taken as a whole: it has no percentage, and the row's 97.5 does not fill the
  // gap.
  EXPECT_EQ(svc->GetMonitoringStatusV2(uuid)->UptimePercentage, 0);
  svc->RecordUptimePercentage(uuid, 200.0 / 3);
  EXPECT_DOUBLE_EQ(svc->GetMonitoringStatusV2(uuid)->UptimePercentage, 200.0 / 3);
  EXPECT_DOUBLE_EQ(svc->BatchGetMonitoringStatuses({uuid})->at(uuid).UptimePercentage, 200.0 / 3);
  // Adding the percentage must leave the record's other members as they were.
  EXPECT_EQ(svc->GetMonitoringStatusV2(uuid)->Status, "ok");
  svc->RecordUptimePercentage(none, 50);
  EXPECT_FALSE(svc->KVStore()->GetMonitoringStatus(none)->has_value());

  // The pass's chunked read gives what the single reads give of the figures
  // a pass rates by: the record's, the SQL row's (read in one go on the
  // default path), the default status's.
  const std::string sql_only = *core::NewUUID();
  ASSERT_TRUE(db_.db()
                  .Pool()
                  .Exec("INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, "
                        "memory_usage, disk_usage, uptime_percentage, created_at, updated_at) "
                        "VALUES (?, 'critical', '2024-05-01 11:00:00', 1, 55, 3, 4, 90, '2024-05-01 11:00:00', "
                        "'2024-05-01 11:00:00')",
                        {sql_only})
                  .has_value());
  // One UUID for each source, in the order SQL row, default, record. Answers gathered source by
  // source must still end up at the position they were asked for.
  const std::vector<std::string> asked = {sql_only, none, uuid};
  auto chunk = svc->GetMonitoringStatusesV2(asked);
  ASSERT_EQ(chunk.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    auto one = svc->GetMonitoringStatusV2(asked[i]);
    ASSERT_TRUE(chunk[i].has_value() && one.has_value()) << i;
    EXPECT_EQ(chunk[i]->DeviceUUID, asked[i]);
    EXPECT_EQ(chunk[i]->Status, one->Status) << i;
    EXPECT_EQ(chunk[i]->LastSeen, one->LastSeen) << i;
    EXPECT_EQ(chunk[i]->CPUUsage, one->CPUUsage) << i;
    EXPECT_EQ(chunk[i]->MemoryUsage, one->MemoryUsage) << i;
    EXPECT_EQ(chunk[i]->DiskUsage, one->DiskUsage) << i;
    EXPECT_EQ(chunk[i]->PingLoss, one->PingLoss) << i;
    EXPECT_EQ(chunk[i]->SignalStrength, one->SignalStrength) << i;
  }
  // Rules out that both reads agreed merely because each fell back to the default status.
  EXPECT_EQ(chunk[0]->Status, "critical");
}

// The alert checks' figures: what the stores hold, never made-up values.
TEST_P(MonitorTest, LatestMetricsAreTheStoredFigures) {
  auto svc = Make();
  auto facade = NewMonitoringService(nullptr);
  using Figures = std::map<std::string, double>;
  auto latest = [&](const std::string& device) {
    auto r = facade->GetLatestMetrics(device);
    EXPECT_TRUE(r.has_value()) << r.error().What();
    // A failed read yields a name that no expectation contains, so the comparison fails as well
    // instead of matching an empty result.
    return r ? *r : Figures{{"failed", 1}};
  };
  // Without a monitor service the answer is an empty set of figures, not an error.
  EXPECT_EQ(latest(*core::NewUUID()), Figures{});  // no monitor service
  facade->SetMonitorService(svc);
  const std::string uuid = *core::NewUUID();
  EXPECT_EQ(latest(uuid), Figures{});  // no status anywhere

  ASSERT_TRUE(db_.db()
                  .Pool()
                  .Exec("INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, "
                        "memory_usage, disk_usage, load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, "
                        "wifi_clients, signal_strength, chip_temperature, last_ping_check, created_at, updated_at) "
                        "VALUES (?, 'ok', '2024-05-01 10:00:00', 1, 95, 40, 0, '[0,0,0]', 'reachable', 1, 0, 100, 0, "
                        "-70, 0, '2024-05-01 10:00:00', '2024-05-01 10:00:00', '2024-05-01 10:00:00')",
                        {uuid})
                  .has_value());
  // The row's ping loss of 0 is reported as a figure, while its disk usage of 0 does not appear
  // among the results.
  EXPECT_EQ(latest(uuid),
            (Figures{{"cpu_usage", 95}, {"memory_usage", 40}, {"ping_packet_loss", 0}, {"avg_signal_strength", -70}}));

  // A last-seen-only record adds nothing; the members it holds win over the row.
  ASSERT_TRUE(svc->KVStore()->WriteMonitoringStatus(uuid, {{"status", "unknown"}, {"last_seen", "x"}}).has_value());
  // The record has no cpu figure, so the row's 95 must still come through. Treating the missing
  // member as 0 would hide a high load from the alert checks.
  EXPECT_EQ(latest(uuid)["cpu_usage"], 95);
  ASSERT_TRUE(svc->KVStore()
                  ->WriteMonitoringStatus(uuid, {{"status", "ok"}, {"ping_loss", 100}, {"cpu_usage", "n/a"}})
                  .has_value());
  // Figures are chosen one by one: the record's ping loss of 100 replaces the row's 0, while its
  // cpu usage is text and so the row's 95 stands.
  EXPECT_EQ(
      latest(uuid),
      (Figures{{"cpu_usage", 95}, {"memory_usage", 40}, {"ping_packet_loss", 100}, {"avg_signal_strength", -70}}));
}

TEST_P(MonitorTest, BatchReadOfFortyThousandDevices) {
  auto svc = Make();
  std::vector<std::string> uuids;
  // The index padded to 12 digits is the last group, so each UUID is valid, distinct and
  // computable from its position.
  for (int i = 0; i < 40000; ++i) uuids.push_back(fmt::format("00000000-0000-4000-8000-{:012d}", i));
  // Every 10th in the store, every 7th in SQL (the store wins where both are).
  for (size_t i = 0; i < uuids.size(); i += 10) {
    ASSERT_TRUE(svc->KVStore()->WriteMonitoringStatus(uuids[i], {{"status", "ok"}, {"wifi_clients", 1}}).has_value());
  }
  ASSERT_TRUE(db_.db()
                  .Pool()
                  .InTx([&](sql::Tx& tx) -> core::Status {
                    for (size_t i = 0; i < uuids.size(); i += 7) {
                      auto r = tx.Exec(
                          "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, "
                          "memory_usage, disk_usage, wifi_clients, created_at, updated_at) VALUES (?, 'problem', "
                          "'2024-05-01 10:00:00', 0, 0, 0, 0, 2, '2024-05-01 10:00:00', '2024-05-01 10:00:00')",
                          {uuids[i]});
                      if (!r) return core::Fail(r.error());
                    }
                    return core::Ok();
                  })
                  .has_value());
  std::vector<std::string> asked = uuids;
  // 7 is a multiple of 7 but not of 10, so the duplicate is a device with a SQL row alone and
  // passes through that part of the read twice.
  asked.push_back(uuids[7]);  // listed twice: one entry
  auto out = svc->BatchGetMonitoringStatuses(asked);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), uuids.size());
  // 40000 is more than the 32766 values SQLite by default lets one statement bind. A read that put
  // all UUIDs into one list would fail and log this line.
  EXPECT_TRUE(tests::EntriesWith(log_.Text(), "批量從 SQLite 獲取監控狀態失敗").empty());
  for (size_t i = 0; i < uuids.size(); ++i) {
    const auto& s = out->at(uuids[i]);
    // Tested before the multiple of 7, as the store comes first: device 70 has both, and must show
    // the record's 1 client and not the row's 2.
    if (i % 10 == 0) {
      // Fatal, so that a broken read stops at its first wrong device instead of reporting
      // thousands.
      ASSERT_EQ(s.WifiClients, 1) << i;
    } else if (i % 7 == 0) {
      ASSERT_EQ(s.Status, "problem") << i;
      ASSERT_EQ(s.WifiClients, 2) << i;
    } else {
      ASSERT_EQ(s.Status, "unknown") << i;
      // The empty ping status shows that this is the default status and not an empty record read
      // into one.
      ASSERT_EQ(s.PingStatus, "") << i;
    }
  }
  EXPECT_TRUE(svc->BatchGetMonitoringStatuses({})->empty());
}

TEST_P(MonitorTest, BatchReadSkipsRowsWithoutLastSeenOnThePackagedPath) {
  auto svc = Make();
  const std::string uuid = *core::NewUUID();
  ASSERT_TRUE(db_.db()
                  .Pool()
                  .Exec("INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, "
                        "memory_usage, disk_usage, created_at, updated_at) VALUES (?, 'ok', NULL, 5, 0, 0, 0, "
                        "'2024-05-01 10:00:00', '2024-05-01 10:00:00')",
                        {uuid})
                  .has_value());
  auto batch = svc->BatchGetMonitoringStatuses({uuid});
  // On the packaged path the batch read drops the row for its NULL last_seen and answers with the
  // default status, hence uptime 0; the single read below returns the row with the zero time on
  // both paths.
  EXPECT_EQ(batch->at(uuid).Uptime, packaged() ? 0 : 5);
  auto single = svc->GetMonitoringStatusV2(uuid);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->Uptime, 5);
  EXPECT_EQ(single->LastSeen, core::TimePoint{});
}

TEST_P(MonitorTest, PingResults) {
  auto svc = Make();
  const std::string fresh = *core::NewUUID();
  ASSERT_TRUE(svc->UpdatePingStatus(fresh, true, 2.5, 0).has_value());
  json rec = StatusRecord(*svc, fresh);
  const std::string check = rec["last_ping_check"];
  EXPECT_TRUE(core::ParseTime(core::kRFC3339, check).has_value());
  rec.erase("last_ping_check");
  // A first ping result creates a record with these members alone; the figures a report would
  // bring are left out, not set to 0.
  EXPECT_EQ(rec, (json{{"device_uuid", fresh},
                       {"status", "unknown"},
                       {"ping_status", "reachable"},
                       {"ping_rtt", 2.5},
                       {"ping_loss", 0.0}}));

  const std::string known = *core::NewUUID();
  // Holds a member the service does not know, "x". A ping result changes the record in place, so
  // it must survive, whereas a packaged report replaces the record whole.
  ASSERT_TRUE(
      svc->KVStore()->WriteMonitoringStatus(known, {{"status", "ok"}, {"cpu_usage", 12}, {"x", "y"}}).has_value());
  ASSERT_TRUE(svc->UpdatePingStatus(known, false, 0, 100).has_value());
  rec = StatusRecord(*svc, known);
  EXPECT_EQ(rec["status"], "ok");
  EXPECT_EQ(rec["cpu_usage"], 12);
  EXPECT_EQ(rec["x"], "y");
  EXPECT_EQ(rec["ping_status"], "unreachable");
  EXPECT_EQ(rec["device_uuid"], known);  // added where it was missing
}

TEST_P(MonitorTest, PingSeriesAndMissingStore) {
  auto svc = Make();
  const std::string uuid = *core::NewUUID();
  // A device without samples gives an empty series, not an error.
  EXPECT_TRUE(svc->GetPingMetrics(uuid, core::Now() - 1h, core::Now() + 1h)->empty());
  ASSERT_TRUE(svc->UpdatePingStatus(uuid, true, 3, 25).has_value());
  // Writes out what the scheduler still holds and releases the store, which KVSamples is about to
  // open.
  svc->Close();
  auto samples = KVSamples(uuid);
  // One ping result makes two samples. The first in key order carries the loss of 25.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples.begin()->second["metric_type"], "ping");
  EXPECT_EQ(samples.begin()->second["value"], 25);

  // A second service on the same directory finds it taken and runs without a store.
  auto first = Make();
  // Built without Make, which would record a failure for a service that has no store.
  MonitorServiceOptions o;
  o.packaged = packaged();
  o.log = tests::CaptureLogger(log_.Fd());
  auto second = NewMonitorService(db_.db(), data_.path().string(), o);
  EXPECT_EQ(second->KVStore(), nullptr);
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "❌ 混合數據庫調度器初始化失敗").size(), 1u);
  // The series lives in the store alone, so reading it fails. The ping update and the status read
  // still succeed, the latter from SQL or the default.
  EXPECT_FALSE(second->GetPingMetrics(uuid, core::Now() - 1h, core::Now()).has_value());
  EXPECT_TRUE(second->UpdatePingStatus(uuid, true, 1, 0).has_value());
  EXPECT_TRUE(second->GetMonitoringStatusV2(uuid).has_value());
}

// Every writer of a status record holds the service's lock from its read to
// its write, so concurrent writers keep each other's members.
TEST_P(MonitorTest, ConcurrentStatusRecordWritersLoseNothing) {
  auto svc = Make();
  HealthMonitorService health(db_.db(), svc, nullptr, logger::Logger());
  const std::string uuid = NewDevice();
  std::vector<std::jthread> threads;
  // Thread 0 writes ping results, thread 1 the last-seen time, and the other two read the same
  // record in between.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) {
          EXPECT_TRUE(svc->UpdatePingStatus(uuid, true, 1.5, 0).has_value());
        } else if (t == 1) {
          EXPECT_TRUE(health.UpdateDeviceLastSeenTx(nullptr, uuid).has_value());
        } else {
          (void)svc->KVStore()->GetMonitoringStatus(uuid);
        }
      }
    });
  }
  // Destroying a jthread joins it, so both writers have finished before the record is checked.
  threads.clear();
  const json rec = StatusRecord(*svc, uuid);
  // Each writer puts back the whole record it has read. If one could read before and write after
  // the other, it would drop the other's member, so both must be present at the end.
  EXPECT_EQ(rec["ping_status"], "reachable");
  EXPECT_TRUE(rec.contains("last_seen"));
  if (packaged()) {
    // A report replaces the figures but carries the ping members forward.
    ASSERT_TRUE(svc->CollectMetrics(uuid, Doc(R"({"general":{"uptime":3}})"), "").has_value());
    EXPECT_EQ(StatusRecord(*svc, uuid)["ping_rtt"], 1.5);
  }
}

TEST_P(MonitorTest, ClearDeviceMonitoring) {
  auto svc = Make();
  const std::string uuid = NewDevice();
  ASSERT_TRUE(svc->KVStore()->WriteMonitoringStatus(uuid, {{"status", "ok"}}).has_value());
  // A sample row placed directly in SQL, so that both stores hold something of the device in
  // either mode.
  ASSERT_TRUE(db_.db()
                  .Pool()
                  .Exec("INSERT INTO device_metrics (id, device_uuid, metric_type, value, timestamp, created_at) "
                        "VALUES ('m1', ?, 'cpu', 1, '2024-01-01', '2024-01-01')",
                        {uuid})
                  .has_value());
  ASSERT_TRUE(svc->ClearDeviceMonitoring(uuid).has_value());
  // The key-value record and the SQL samples must both be gone; a record left behind would keep
  // answering the status reads, which prefer it.
  EXPECT_FALSE(StatusRecord(*svc, uuid).is_object());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device_metrics"), "0");
}

}  // namespace
}  // namespace qelvar::services
