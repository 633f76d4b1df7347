// A Wi-Fi session engine on a real database with the full schema, an
// injected clock, known APs and captured console lines, for the engine's
// tests and benchmarks.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/services/wifi/wifi_session_service.h"
#include "platform/core/time.h"

namespace qelvar::services::testing {

// The fixture's constructor registers both of these APs. A test that wants another uuid accepted
// must pass it to AddDevice first, because the device lookup fails for unknown ones.
inline constexpr const char* kAP1 = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kAP2 = "22222222-2222-4222-8222-222222222222";

// The callbacks built by Options() capture this fixture by pointer, so it must outlive every
// engine made with them: declare the fixture before the engine.
class WifiFixture {
 public:
  explicit WifiFixture(bool packaged = false) : db_(packaged) {
    // The clock starts at a fixed instant and moves only through Advance, so timeouts do not
    // depend on how long a test really runs.
    now_ns_ = core::ParseTime(core::kRFC3339, "2024-05-01T12:00:00Z")->time_since_epoch().count();
    AddDevice(kAP1, "Lobby AP", "aa:00:00:00:00:01");
    AddDevice(kAP2, "Hall AP", "aa:00:00:00:00:02");
  }

  core::TimePoint Now() const { return core::TimePoint(std::chrono::nanoseconds(now_ns_.load())); }
  // An atomic add, so steps from several threads are all kept: four threads advancing 7 s each
  // move the clock by 28 s.
  void Advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

  // A devices row the history joins see, and an AP the engine accepts.
  void AddDevice(const std::string& uuid, const std::string& name, const std::string& mac) {
    auto r = db_.db().Pool().Exec(
        "INSERT INTO devices (uuid, name, mac_address, key, created, modified) VALUES (?, ?, ?, ?, ?, ?)",
        {uuid, name, mac, std::string(64, 'a'), std::string("2024-01-01 00:00:00"),
         std::string("2024-01-01 00:00:00")});
    // A failed insert is recorded as a test failure but does not stop here; the uuid still becomes
    // known below.
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    std::lock_guard lk(mu_);
    known_.insert(uuid);
  }

  WifiSessionOptions Options() {
    WifiSessionOptions o;
    // The engine reads the fixture's clock on each call, so a later Advance is seen without making
    // a new engine.
    o.now = [this] { return Now(); };
    o.device_lookup = [this](std::string_view uuid) -> core::Result<models::Device> {
      std::lock_guard lk(mu_);
      if (known_.count(std::string(uuid)) == 0) return core::Fail("device not found");
      models::Device d;
      d.UUID = std::string(uuid);
      d.Name = std::string(uuid) == kAP1 ? "Lobby AP" : "Hall AP";
      return d;
    };
    // The line arrives as a view, so its text is copied into console_ and stays valid for
    // ConsoleHas.
    o.console = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    };
    // Without timers the test itself calls steps such as checkTimeoutSessions and persistToSQLite,
    // at moments it chooses.
    o.start_timers = false;
    return o;
  }

  // Every engine made here gets the same database and time-series directory. A failure is recorded
  // and returned as null, so a caller must not use the result unchecked when creation may fail.
  std::unique_ptr<WifiSessionV3Service> Make(WifiSessionOptions o) {
    auto s = NewWifiSessionV3Service(db_.db(), TimeSeriesDir(), nullptr, std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().What());
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<WifiSessionV3Service> Make() { return Make(Options()); }

  // Substring search over the lines captured since the last ClearConsole; call that first to check
  // only what a later step prints.
  bool ConsoleHas(const std::string& part) {
    std::lock_guard lk(mu_);
    for (const auto& l : console_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void ClearConsole() {
    std::lock_guard lk(mu_);
    console_.clear();
  }

  int64_t Count(const std::string& q, sql::Args args = {}) { return db_.Count(q, args); }
  std::string Scalar(const std::string& q, sql::Args args = {}) { return db_.Scalar(q, args); }
  orm::DB& db() { return db_.db(); }
  std::string DataDir() const { return db_.dir().File("data"); }
  // Where Make() keeps the engine's time-series store.
  std::string TimeSeriesDir() const { return db_.dir().File("monitoring/wifi_sessions_tstorage"); }

 private:
  repository::testing::SchemaDB db_;
  // Nanoseconds since the epoch, atomic because engine calls on several threads read it while
  // others advance it.
  std::atomic<int64_t> now_ns_{0};
  std::mutex mu_;  // guards known_ and console_
  std::set<std::string> known_;
  std::vector<std::string> console_;
};

// One client entry as the intake builds it.
inline nlohmann::json Entry(int64_t connected_time = 0, const std::string& iface = "wlan0",
                            const std::string& ssid = "Office") {
  nlohmann::json e = {{"interface_name", iface},
                      {"ssid", ssid},
                      {"ht", false},
                      {"vht", false},
                      {"he", false},
                      {"wmm", true},
                      {"wds", false},
                      {"wps", false}};
  // Zero or less leaves the key out altogether: Entry() has no "connected_time", Entry(60) carries
  // 60.
  if (connected_time > 0) e["connected_time"] = connected_time;
  return e;
}

}  // namespace qelvar::services::testing
