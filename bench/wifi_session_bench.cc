// Wi-Fi session engine figures:
//  1. client updates from reports of 10,000 APs with 20 clients each, applied
//     by two threads as the asynchronous queue does (aim: 100,000 updates/s),
//     and the same through HTTP posts to a packaged-mode qelvar-server;
//  2. a persist with 200,000 sessions held: its duration and the longest
//     write-lock hold of one snapshot chunk (aim: under 1 s), and one sidebar
//     collection (GetAllActiveSessions) at that size;
//  3. a one-week client trend over 10 million snapshot rows of 1,000 clients
//     (aim: p99 under 50 ms). Run alone with "wifi_session_bench trend"; with
//     QELVAR_BENCH_TREND_DIR set, the seeded database is kept in that directory
//     and a later run that finds it there skips the load (its snapshots then
//     end at the time of the first run, so keep reruns within a few days).
// The engine and the server run on two cores (0 and 1, or from
// QELVAR_BENCH_FIRST_CORE on, for a machine shared with other pinned runs);
// the HTTP posters run on the other cores. With QELVAR_BENCH_MARK set to a
// path, the HTTP part writes that file when its posting begins (for a profiler).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/report.h"
#include "internal/database/database.h"
#include "internal/repository/device_repository.h"
#include "internal/services/devices/devices.h"
#include "internal/services/wifi/wifi.h"
#include "platform/core/time.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace {

using namespace qelvar;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kServerCores = 2;

// Pins the calling thread (and what it starts later) to the server's cores,
// or to every other core (the posters').
void Pin(bool server) {
  const char* first_env = std::getenv("QELVAR_BENCH_FIRST_CORE");
  const int first = first_env != nullptr ? std::atoi(first_env) : 0;
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < n; ++c) {
    const bool server_core = c >= first && c < first + kServerCores;
    if (server_core == server) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

// The engine writes its JSON lines to descriptor 1; the figures go to the real
// standard output, which is put back on descriptor 1 only while they print.
int g_real_stdout = -1;
int g_null = -1;
template <typename F>
void Print(F&& f) {
  std::fflush(stdout);
  ::dup2(g_real_stdout, 1);
  f();
  std::fflush(stdout);
  ::dup2(g_null, 1);
}

struct TempDir {
  std::filesystem::path path;
  bool keep = false;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvar-wifi-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  // A directory of the caller's, kept after the run.
  explicit TempDir(std::filesystem::path p) : path(std::move(p)), keep(true) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    if (keep) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

orm::DB OpenDB(const TempDir& dir) {
  config::DatabaseConfig c;
  c.Driver = "sqlite";
  c.Path = (dir.path / "qelvar.db").string();
  database::InitOptions o;
  o.packaged = false;
  o.sleep = [](std::chrono::nanoseconds) {};
  o.migrations_dir = dir.path / "migrations";
  o.home = dir.path.string();
  o.temp_dir = dir.path / "tmp";
  o.out = std::fopen("/dev/null", "w");
  o.err = o.out;
  o.start_monitor = false;
  auto db = database::Open(c, "info", o);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().What().c_str());
    std::exit(1);
  }
  return *db;
}

std::string ApUUID(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }
std::string ClientMAC(int ap, int c) {
  return fmt::format("02:{:02x}:{:02x}:{:02x}:00:{:02x}", ap >> 16 & 0xff, ap >> 8 & 0xff, ap & 0xff, c);
}

void Check(const core::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().What().c_str());
    std::exit(1);
  }
}

// 1 and 2.
void UpdatesAndPersist() {
  constexpr int kAPs = 10000;
  constexpr int kClients = 20;
  TempDir dir;
  orm::DB db = OpenDB(dir);
  {
    auto tx = db.Pool().Begin();
    Check(tx ? core::Ok() : core::Status(core::Fail(tx.error())), "begin");
    for (int i = 0; i < kAPs; ++i) {
      auto r = tx->Exec(
          "INSERT INTO devices (uuid, name, mac_address, key, created, modified) VALUES (?, ?, ?, ?, "
          "'2024-01-01 00:00:00', '2024-01-01 00:00:00')",
          {ApUUID(i), fmt::format("AP {}", i), ClientMAC(i, 255), std::string(64, 'a')});
      Check(r ? core::Ok() : core::Status(core::Fail(r.error())), "insert device");
    }
    Check(tx->Commit(), "commit");
  }
  auto devices = std::make_shared<services::DeviceService>(db, repository::NewDeviceRepository(db));
  services::WifiSessionOptions opts;
  opts.start_timers = false;
  opts.console = [](std::string_view) {};
  Clock::duration longest_chunk{0};
  size_t chunks = 0;
  opts.on_history_chunk = [&](std::chrono::nanoseconds held, size_t) {
    longest_chunk = std::max<Clock::duration>(longest_chunk, held);
    ++chunks;
  };
  auto engine = services::NewWifiSessionV3Service(db, (dir.path / "wifi_tstorage").string(), devices, opts);
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().What().c_str());
    std::exit(1);
  }
  services::WifiSessionV3Service& e = **engine;

  // The device lookup every report makes, alone.
  {
    const auto start = Clock::now();
    for (int i = 0; i < kAPs; ++i) (void)devices->GetDevice(ApUUID(i));
    const double us = Seconds(Clock::now() - start) * 1e6 / kAPs;
    Print([&] { std::printf("INFO\twifi: one device lookup (part of every report)\t%.1f us\n", us); });
  }

  // One round: every AP reports its 20 clients once, two threads at a time.
  // The tables are built before the clock starts, as the intake hands them over.
  auto round = [&](int r) {
    std::vector<nlohmann::json> tables(kAPs);
    for (int i = 0; i < kAPs; ++i) {
      nlohmann::json& table = tables[i];
      table = nlohmann::json::object();
      for (int c = 0; c < kClients; ++c) {
        table[ClientMAC(i, c)] = {{"interface_name", "wlan0"},
                                  {"ssid", "Office"},
                                  {"signal", -50.0 - c},
                                  {"rx_bytes", int64_t{1000} * (r + 1) + c},
                                  {"tx_bytes", int64_t{500} * (r + 1) + c},
                                  {"connected_time", int64_t{600}},  // as in HttpUpdates
                                  {"ht", true},
                                  {"vht", true},
                                  {"he", false},
                                  {"wmm", true},
                                  {"wds", false},
                                  {"wps", false}};
      }
    }
    std::atomic<int> next{0};
    auto work = [&] {
      for (int i; (i = next.fetch_add(1)) < kAPs;) (void)e.UpdateWifiClients(ApUUID(i), tables[i]);
    };
    const auto start = Clock::now();
    std::thread a(work), b(work);
    a.join();
    b.join();
    return Seconds(Clock::now() - start);
  };
  const double first = round(0);
  double steady = 0;
  for (int r = 1; r <= 2; ++r) steady += round(r);
  const double updates = double(kAPs) * kClients;
  const double rate = updates * 2 / steady;
  Print([&] {
    qelvar::bench::Report("wifi: client updates, 10,000 APs x 20 clients, 2 threads (engine, steady reports)",
                          fmt::format("{:.0f} updates/s", rate), ">= 100000 updates/s", rate >= 100000);
    std::printf("INFO\twifi: first reports (sessions opened, restore lookups)\t%.0f updates/s\n", updates / first);
  });

  const auto sidebar_start = Clock::now();
  const size_t held = e.GetAllActiveSessions().size();
  const double sidebar = Seconds(Clock::now() - sidebar_start);
  Print([&] { std::printf("INFO\twifi: one sidebar collection of %zu sessions\t%.3f s\n", held, sidebar); });

  const auto persist_start = Clock::now();
  e.persistToSQLite();
  const double persist = Seconds(Clock::now() - persist_start);
  Print([&] {
    std::printf("INFO\twifi: persist with %zu sessions held (%zu snapshot chunks)\t%.2f s\n", held, chunks, persist);
    qelvar::bench::Report("wifi: longest write-lock hold of one snapshot chunk (200,000 held)",
                          fmt::format("{:.3f} s", Seconds(longest_chunk)), "< 1 s",
                          longest_chunk < std::chrono::seconds(1));
  });
}

// 1, through HTTP: 1,000 registered APs post 10 reports each (native form, 20
// stations) to a packaged-mode server, 8 posts at a time. A post is answered
// once its tables are queued, so the clock runs on until the engine has
// applied the last reports: the posters' last APs must show the last round's
// counters in their active sessions (the queue is first in, first out, and
// every earlier report was queued before one of those). Every AP is checked
// after the clock stops; an AP behind fails the row.
void HttpUpdates() {
  constexpr int kAPs = 1000;
  constexpr int kRounds = 10;
  constexpr int kClients = 20;
  tests::ServerOptions o;
  o.env["IS_PACKAGED"] = "true";
  o.config_yaml = "jwt:\n  secret: bench\nopenwisp:\n  shared_secret: bench-secret\n";
  // A first start seeds the settings; the API rate limit (per client address
  // and minute) is raised before the server that is measured starts.
  TempDir data;
  o.env["DATA_PATH"] = (data.path / "data").string();
  {
    tests::ServerProcess seed(o);
    if (!seed.Start() || !seed.WaitForStdout("[SERVER] Listening on")) {
      std::fprintf(stderr, "server did not start\n");
      return;
    }
    seed.Signal(SIGTERM);
    (void)seed.WaitForExit();
    sql::PoolOptions po;
    po.path = (data.path / "data" / "qelvar.db").string();
    auto pool = sql::Pool::Open(po);
    if (!pool || !(*pool)->Exec("UPDATE system_settings SET value = '100000000' WHERE key = 'api.rate_limit'")) {
      std::fprintf(stderr, "could not raise the rate limit\n");
      return;
    }
    (*pool)->Close();
  }
  tests::ServerProcess server(o);
  if (!server.Start() || !tests::WaitServing(server)) {
    std::fprintf(stderr, "server did not start\n");
    return;
  }
  Pin(false);  // the server keeps the cores it started on
  struct AP {
    std::string uuid, key;
  };
  std::vector<AP> aps(kAPs);
  for (int i = 0; i < kAPs; ++i) {
    const std::string mac = fmt::format("AA:BB:{:02X}:{:02X}:00:01", i >> 8, i & 0xff);
    auto r = server.Request(
        "POST", "/controller/register/",
        "secret=bench-secret&mac_address=" + mac + "&name=ap" + std::to_string(i) + "&backend=netjsonconfig.OpenWrt",
        {{"Content-Type", "application/x-www-form-urlencoded"}});
    if (!r || r->status != 201) {
      std::fprintf(stderr, "registration failed\n");
      return;
    }
    for (std::string_view line : {std::string_view("uuid: "), std::string_view("key: ")}) {
      const size_t at = r->body.find(line);
      const size_t end = r->body.find('\n', at);
      (line[0] == 'u' ? aps[i].uuid : aps[i].key) = r->body.substr(at + line.size(), end - at - line.size());
    }
  }
  // The rounds come well under a second apart, not a report interval: a
  // client that stays connected reports about the same connected time, so its
  // session keeps its start (a time that jumped a minute a round would re-time
  // every session and log it, which a steady fleet does not do).
  auto body = [&](int i, int r) {
    nlohmann::json clients = nlohmann::json::array();
    for (int c = 0; c < kClients; ++c) {
      clients.push_back({{"mac", ClientMAC(i, c)},
                         {"signal", -50 - c},
                         {"rx_bytes", 1000 * (r + 1) + c},
                         {"tx_bytes", 500 * (r + 1) + c},
                         {"connected_time", 600},
                         {"ht", true}});
    }
    nlohmann::json doc = {
        {"type", "NetJSON"},
        {"general", {{"hostname", "ap"}, {"uptime", 1000}}},
        {"interfaces",
         nlohmann::json::array(
             {{{"name", "wlan0"}, {"type", "wireless"}, {"wireless", {{"ssid", "Office"}, {"clients", clients}}}}})}};
    return doc.dump();
  };
  // Every report is written before the clock starts: the figure is the
  // server's, not the time this process takes to make the documents.
  std::vector<std::vector<std::string>> bodies(kRounds, std::vector<std::string>(kAPs));
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kAPs; ++i) bodies[r][i] = body(i, r);
  }
  auto token = tests::LoginToken(server);
  if (!token) {
    std::fprintf(stderr, "login: %s\n", token.error().What().c_str());
    return;
  }
  // Whether the engine has applied AP i's last report: its 20 sessions carry
  // the last round's received bytes (1000 * kRounds + c for client c).
  auto applied = [&](int i) {
    auto res = server.Request("GET", fmt::format("/api/v1/monitoring/device/{}/wifi-session/active/", aps[i].uuid), "",
                              tests::ApiHeaders(*token));
    if (!res || res->status != 200) return false;
    const nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
    if (!doc.is_object() || !doc.contains("sessions") || !doc["sessions"].is_array()) return false;
    int done = 0;
    for (const auto& s : doc["sessions"]) done += s.value("download_bytes", int64_t{0}) >= 1000 * kRounds;
    return done == kClients;
  };
  std::atomic<int> failed{0};
  std::vector<int> last(8, -1);  // the AP of each poster's last post
  const char* mark = std::getenv("QELVAR_BENCH_MARK");
  // For a profiler started from outside: the file appears when posting begins,
  // and says "applied" once the engine has applied every report.
  if (mark != nullptr) std::ofstream(mark) << "posting\n";
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    std::atomic<int> next{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t) {
      posters.emplace_back([&, t] {
        Pin(false);
        for (int i; (i = next.fetch_add(1)) < kAPs;) {
          auto res =
              server.Request("POST", fmt::format("/api/v1/monitoring/device/{}/?key={}", aps[i].uuid, aps[i].key),
                             bodies[r][i], {{"Content-Type", "application/json"}});
          if (!res || res->status != 200) {
            if (failed++ == 0)
              std::fprintf(stderr, "post: %d %s\n", res ? res->status : 0, res ? res->body.c_str() : "");
          }
          last[t] = i;
        }
      });
    }
    for (auto& t : posters) t.join();
  }
  const double answered = Seconds(Clock::now() - start);
  // Polled at 1 ms, then less often the longer the engine takes (at most
  // every 50 ms, as under a profiler), so that the polls cost the server
  // little. A failed post, or a report the server lost, leaves its AP behind
  // for good: the wait ends after two minutes and the row fails on it.
  auto pause = std::chrono::milliseconds(1);
  const auto give_up = Clock::now() + std::chrono::minutes(2);
  for (int t = 0; t < 8 && failed == 0; ++t) {
    while (last[t] >= 0 && !applied(last[t]) && Clock::now() < give_up) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  const double took = Seconds(Clock::now() - start);
  if (mark != nullptr) std::ofstream(mark, std::ios::app) << "applied\n";
  int behind = 0;
  for (int i = 0; i < kAPs; ++i) behind += !applied(i);
  const double rate = double(kAPs) * kRounds * kClients / took;
  Print([&] {
    qelvar::bench::Report(
        "wifi: client updates through HTTP posts, packaged mode (1,000 APs x 10 reports x 20 clients)",
        fmt::format("{:.0f} updates/s ({} failed posts, {} APs behind)", rate, failed.load(), behind),
        ">= 100000 updates/s", rate >= 100000 && failed == 0 && behind == 0);
    std::printf("INFO\twifi: the same until the last post was answered\t%.0f updates/s\n",
                double(kAPs) * kRounds * kClients / answered);
  });
  server.Signal(SIGTERM);
  (void)server.WaitForExit();
}

// 3.
void ClientTrend() {
  constexpr int kClientsN = 1000;
  constexpr int64_t kRows = 10'000'000;
  const char* keep_dir = std::getenv("QELVAR_BENCH_TREND_DIR");
  std::unique_ptr<TempDir> dir_holder =
      keep_dir && *keep_dir ? std::make_unique<TempDir>(keep_dir) : std::make_unique<TempDir>();
  TempDir& dir = *dir_holder;
  const bool seeded = dir.keep && std::filesystem::exists(dir.path / "seeded");
  orm::DB db = OpenDB(dir);
  services::WifiSessionOptions opts;
  opts.start_timers = false;
  opts.console = [](std::string_view) {};
  const auto open_start = Clock::now();
  auto engine = services::NewWifiSessionV3Service(db, (dir.path / "wifi_tstorage").string(), nullptr, opts);
  if (!engine) std::exit(1);
  const double opened = Seconds(Clock::now() - open_start);
  if (seeded) Print([&] { std::printf("INFO\twifi: engine start on the kept snapshot rows\t%.1f s\n", opened); });
  services::WifiSessionV3Service& e = **engine;
  const core::TimePoint now = core::Now();
  const auto span = std::chrono::hours(24 * 30);
  const auto load_start = Clock::now();
  if (!seeded) {
    // One session row per client and day; snapshots spread evenly over 30 days.
    auto tx = db.Pool().Begin();
    for (int c = 0; c < kClientsN; ++c) {
      for (int d = 0; d < 30; ++d) {
        const core::TimePoint start = now - span + std::chrono::hours(24 * d);
        (void)tx->Exec(
            "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, "
            "stop_time, download_bytes, upload_bytes, signal_strength, rssi, noise, snr, quality, "
            "tx_packets, rx_packets, tx_rate, rx_rate, bandwidth, connected_time, wireless_standard, "
            "close_reason) VALUES (?, ?, 'Office', 'wlan0', ?, ?, 1, 2, -50, -50, -95, 45, 80, 1, 2, 6.5, "
            "6.5, 20, 3600, '802.11ac', 'timeout')",
            {ApUUID(c % 50), ClientMAC(c, 0), core::FormatTime(start, core::kWifiTime, true),
             core::FormatTime(start + std::chrono::hours(20), core::kWifiTime, true)});
      }
    }
    (void)tx->Commit();
    // The snapshots are generated inside SQLite, a million rows a statement:
    // client k % 1000, every 259 s over 30 days. The table's indexes are
    // dropped for the load and made again by the engine's table check.
    for (const char* index : {"idx_wifi_session_history_session_id", "idx_wifi_session_history_recorded_at",
                              "idx_wifi_session_history_device_mac", "idx_wifi_session_history_client_trend"}) {
      Check(db.Pool().Exec(std::string("DROP INDEX IF EXISTS ") + index) ? core::Ok() : core::Fail("drop index"),
            "drop index");
    }
    const int64_t first_second =
        std::chrono::duration_cast<std::chrono::seconds>((now - span).time_since_epoch()).count();
    for (int64_t from = 0; from < kRows; from += 1'000'000) {
      auto r = db.Pool().Exec(
          "INSERT INTO wifi_session_history (session_id, device_uuid, wifi_client_mac, recorded_at, download_bytes, "
          "upload_bytes, signal_strength, rssi, noise, snr, quality, tx_packets, rx_packets, tx_rate, rx_rate, "
          "bandwidth, connected_time, wireless_standard) "
          "WITH RECURSIVE seq(k) AS (SELECT ? UNION ALL SELECT k + 1 FROM seq WHERE k + 1 < ?) "
          "SELECT (k % 1000) * 30 + (k / 1000) * 30 / 10000 + 1, printf('%08x-0000-4000-8000-%012x', (k % 1000) % 50, "
          "(k % 1000) % 50), printf('02:%02x:%02x:%02x:00:00', ((k % 1000) >> 16) & 255, ((k % 1000) >> 8) & 255, "
          "(k % 1000) & 255), datetime(? + (k / 1000) * 259, 'unixepoch'), 1, 2, -50, -50, -95, 45, 80, 1, 2, 6.5, "
          "6.5, 20, 600, '802.11ac' FROM seq",
          {from, std::min<int64_t>(from + 1'000'000, kRows), first_second});
      Check(r ? core::Ok() : core::Status(core::Fail(r.error())), "insert snapshots");
    }
    Check(e.ensureWifiTablesExist(), "indexes");
    // The load leaves gigabytes in the WAL; a server holds its rows in the
    // database file, with the WAL checkpointed as it goes.
    Check(db.Pool().Exec("PRAGMA wal_checkpoint(TRUNCATE)") ? core::Ok() : core::Fail("checkpoint"), "checkpoint");
    if (dir.keep) std::fclose(std::fopen((dir.path / "seeded").c_str(), "w"));
    const double load = Seconds(Clock::now() - load_start);
    Print(
        [&] { std::printf("INFO\twifi: loading %lld snapshot rows\t%.1f s\n", static_cast<long long>(kRows), load); });
  }
  std::mt19937 rng(7);
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const std::string mac = ClientMAC(static_cast<int>(rng() % kClientsN), 0);
    const auto start = Clock::now();
    auto trend = e.GetClientTrendData(mac, 168);
    ms.push_back(Seconds(Clock::now() - start) * 1000);
    if (!trend || trend->DataPoints.empty()) {
      std::fprintf(stderr, "trend of %s failed or empty\n", mac.c_str());
      std::exit(1);
    }
  }
  const double p99 = qelvar::bench::Percentile(ms, 0.99);
  Print([&] {
    std::printf("INFO\twifi: one-week client trend, median\t%.1f ms\n", qelvar::bench::Percentile(ms, 0.5));
    qelvar::bench::Report("wifi: one-week client trend over 10M snapshot rows of 1,000 clients (p99)",
                          fmt::format("{:.1f} ms", p99), "< 50 ms", p99 < 50);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A job name, when given; flags meant for other benchmark programs are ignored.
  const std::string only = argc > 1 && argv[1][0] != '-' ? argv[1] : "";
  // The engine's JSON lines would swamp the figures.
  std::fflush(stdout);
  g_real_stdout = ::dup(1);
  g_null = ::open("/dev/null", O_WRONLY);
  if (g_real_stdout < 0 || g_null < 0) return 1;
  ::dup2(g_null, 1);
  ::dup2(g_null, 2);  // the log limiter's notices
  Pin(true);
  if (only.empty() || only == "updates") UpdatesAndPersist();
  if (only.empty() || only == "http") HttpUpdates();
  Pin(true);
  if (only.empty() || only == "trend") ClientTrend();
  return 0;
}
