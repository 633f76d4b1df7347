// The monitoring intake under load, in-process: the HTTP server with the
// global chain and the monitoring post, the monitor service with its write
// scheduler and metrics store, the device service and the Wi-Fi session
// engine, all pinned to two cores; the posting clients (one connection per
// post, as the agent does) run on the other cores.
//
// Figures, in default and packaged mode:
//  - a 5 KB agent document from 10,000 devices: posts/s and p99 (aim: 3,000/s,
//    p99 under 50 ms), with the server cores' busy time and the disk writes
//    per post (every run prints these two). Default mode runs on a database
//    that already holds 10 million device_metrics rows and prints rows per
//    post and the growth per 10,000 posts; packaged mode prints the
//    scheduler's submit-to-commit p99, the queue's high-water mark, and the
//    metrics store's write amplification after a manual compaction;
//  - the same two runs without the session engine (on a fresh database), for
//    the intake's own share;
//  - a 300-station document from 1,000 devices: posts/s and p99.
//
// QELVAR_BENCH_SEED_ROWS overrides the 10 million seeded rows,
// QELVAR_BENCH_POSTS the 30,000 posts of the 5 KB runs, QELVAR_BENCH_ONLY ("24")
// runs only the jobs it names, QELVAR_BENCH_FIRST_CORE moves the server's two
// cores off 0 and 1 (a machine shared with other pinned runs).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "internal/api/handlers/metrics.h"
#include "internal/api/handlers/monitor_handler.h"
#include "internal/api/routes/routes.h"
#include "internal/database/database.h"
#include "internal/database/metrics_kv_store.h"
#include "internal/repository/device_repository.h"
#include "internal/services/devices/devices.h"
#include "internal/services/monitoring/monitoring.h"
#include "internal/services/wifi/wifi.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/kv/store.h"
#include "platform/sql/sql.h"
#include "tests/server_harness.h"

namespace qelvar::bench {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kServerCores = 2;
constexpr int kClients = 16;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoll(v) : fallback;
}

// The source tree: QELVAR_SOURCE_DIR, else the one the build directory was
// configured from (its CMakeCache.txt sits above bench/).
std::string SourceRoot() {
  if (const char* env = std::getenv("QELVAR_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::ifstream cache(exe.parent_path().parent_path() / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return ".";
}

std::string ReadSource(const std::string& rel) {
  std::ifstream in(SourceRoot() + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().empty()) {
    std::fprintf(stderr, "cannot read %s\n", rel.c_str());
    std::exit(1);
  }
  return s.str();
}

int ServerFirstCore() { return static_cast<int>(EnvInt("QELVAR_BENCH_FIRST_CORE", 0)); }

// The server's cores, or every other core (the clients').
void Pin(bool server) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  const int first = ServerFirstCore();
  for (int c = 0; c < n; ++c) {
    const bool server_core = c >= first && c < first + kServerCores;
    if (server_core == server) CPU_SET(c, &set);
  }
  ::sched_setaffinity(0, sizeof set, &set);
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// The number after `label` in RocksDB's statistics text, in GB.
double StatGB(const std::string& stats, const std::string& label, const std::string& unit_after) {
  const size_t at = stats.find(label);
  if (at == std::string::npos) return 0;
  const size_t unit = stats.find(unit_after, at);
  if (unit == std::string::npos) return 0;
  size_t start = unit;
  while (start > at && (std::isdigit(static_cast<unsigned char>(stats[start - 1])) || stats[start - 1] == '.')) --start;
  return std::atof(stats.substr(start, unit - start).c_str());
}

// Busy time of the server's cores so far, in seconds, from /proc/stat (all
// but idle and iowait): what the posts cost them, apart from their waits.
double ServerCoresBusySeconds() {
  std::ifstream in("/proc/stat");
  const int first = ServerFirstCore();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double busy = 0;
  for (std::string line; std::getline(in, line);) {
    int cpu = -1;
    unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
    if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                    &iowait, &irq, &softirq, &steal) != 9 ||
        cpu < first || cpu >= first + kServerCores) {
      continue;
    }
    busy += static_cast<double>(user + nice + system + irq + softirq + steal) / tick;
  }
  return busy;
}

// Bytes this process has had written to the disk so far (/proc/self/io).
int64_t DiskWrittenBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

struct Figures {
  int64_t posts = 0;
  double cpu_us_per_post = 0;    // the server cores' busy time per post
  double disk_kib_per_post = 0;  // written to the disk (databases, WALs, checkpoints)
  int64_t failed = 0;
  double posts_per_s = 0;
  double p99_ms = 0;
  double rows_per_post = 0;
  double growth_mb_per_10k = 0;
  double sched_p99_ms = 0;
  int high_water = 0;
  double write_amp = 0;
  double ingest_gb = 0;
  double compaction_gb = 0;
  int64_t pool_waits = 0;  // leases that waited for a free connection
};

struct Scenario {
  bool packaged = false;
  std::string document;
  int devices = 0;
  int64_t posts = 0;
  int64_t seed_rows = 0;
  bool sessions = true;  // with the Wi-Fi session engine, as the server runs
};

std::string DeviceUUID(int i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); }
std::string DeviceKey(int i) { return fmt::format("{:064x}", i + 1); }

Figures Run(const Scenario& sc) {
  Figures f;
  tests::TempDir dir;
  const std::string db_path = (dir.path() / "qelvar.db").string();
  Pin(true);  // every thread the server side starts inherits this

  database::InitOptions init;
  init.packaged = sc.packaged;
  init.sleep = [](std::chrono::nanoseconds) {};
  init.migrations_dir = dir.path() / "no-migrations";
  init.home = dir.path().string();
  init.temp_dir = dir.path() / "tmp";
  init.out = stdout;
  init.err = stderr;
  init.start_monitor = false;
  config::DatabaseConfig dbc;
  dbc.Driver = "sqlite";
  dbc.Path = db_path;
  auto opened = database::Open(dbc, "info", init);
  if (!opened) std::abort();
  orm::DB db = *opened;

  auto repo = repository::NewDeviceRepository(db, {.packaged = sc.packaged});
  for (int i = 0; i < sc.devices; ++i) {
    models::Device d;
    d.UUID = DeviceUUID(i);
    d.Name = "ap-floor2-east";
    d.MACAddress =
        fmt::format("02:00:{:02x}:{:02x}:{:02x}:{:02x}", (i >> 24) & 0xFF, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    d.Key = DeviceKey(i);
    d.ManagementIP = "127.0.0.1";
    d.LastIP = "127.0.0.1";
    if (!repo->Create(d)) std::abort();
  }
  // The history a running installation has, in pure SQL for speed; the
  // secondary indexes are made again after the load (one sort each instead of
  // ten million scattered inserts).
  std::vector<std::string> index_sql;
  if (sc.seed_rows > 0) {
    auto idx = db.Pool().Query(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'device_metrics' AND sql IS NOT NULL");
    if (!idx) std::abort();
    for (const auto& row : *idx) {
      index_sql.push_back(row.Text(1));
      if (!db.Pool().Exec("DROP INDEX " + sql::QuoteIdent(row.Text(0)))) std::abort();
    }
  }
  for (int64_t done = 0; done < sc.seed_rows;) {
    const int64_t n = std::min<int64_t>(1'000'000, sc.seed_rows - done);
    auto r = db.Pool().Exec(fmt::format(
        "WITH RECURSIVE s(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM s WHERE i < {1}) "
        "INSERT INTO device_metrics (id, device_uuid, metric_type, value, unit, \"key\", extra, timestamp, created_at) "
        "SELECT printf('seed%032d', i), printf('00000000-0000-4000-8000-%012d', i % {2}), "
        "CASE i % 4 WHEN 0 THEN 'cpu' WHEN 1 THEN 'memory' WHEN 2 THEN 'traffic' ELSE 'uptime' END, "
        "i % 1000, '', CASE WHEN i % 4 = 2 THEN 'eth0' ELSE '' END, '', "
        "datetime(1700000000 + i * 3, 'unixepoch'), datetime(1700000000 + i * 3, 'unixepoch') FROM s",
        done, done + n - 1, sc.devices));
    if (!r) {
      std::fprintf(stderr, "seeding failed: %s\n", r.error().What().c_str());
      std::abort();
    }
    done += n;
  }
  for (const auto& text : index_sql) {
    if (!db.Pool().Exec(text)) std::abort();
  }
  const int64_t rows_before = db.Pool().QueryRow("SELECT COUNT(*) FROM device_metrics")->Int(0);
  const int64_t size_before = FileSize(db_path) + FileSize(db_path + "-wal");
  // The seed's pages reach the disk now, not while the posts are measured
  // (the kernel's writeback of a few hundred MB would share the disk with
  // their syncs).
  ::sync();

  std::mutex sched_mu;
  std::vector<double> sched_ms;
  services::MonitorServiceOptions mo;
  mo.packaged = sc.packaged;
  mo.scheduler.on_done = [&](Steady::time_point submitted, bool) {
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - submitted).count();
    std::lock_guard lk(sched_mu);
    sched_ms.push_back(ms);
  };
  auto monitor = services::NewMonitorService(db, dir.path().string(), mo);
  auto devices = std::make_shared<services::DeviceService>(db, repo);
  services::ConnectDeviceService(*devices, monitor);
  services::WifiSessionOptions wo;
  wo.start_timers = false;
  auto wifi = sc.sessions ? services::NewWifiSessionV3Service(db, (dir.path() / "wifi_tsdb").string(), devices, wo)
                          : core::Result<std::unique_ptr<services::WifiSessionV3Service>>(core::Fail("left out"));
  if (wifi) monitor->SetWifiSessionService(wifi->get());
  handlers::MonitorHandler handler(monitor, devices);
  auto metrics = handlers::NewMetricsHandler(&db);
  http::Engine engine;
  routes::InstallGlobalChain(engine, routes::RoutesLogger(), *metrics);
  engine.POST("/api/v1/monitoring/device/:uuid/", http::RouteOptions{.body_limit = handlers::kMonitoringBodyLimit},
              [&handler](http::Context& c) { handler.CollectDeviceMetrics(c); });
  http::Server server(engine, {.address = "127.0.0.1:0", .io_threads = 2, .worker_threads = 32});
  if (!server.Listen()) std::abort();
  std::jthread serving([&] { (void)server.Serve(); });
  const int port = server.Port();

  std::atomic<int64_t> next{0};
  std::atomic<int64_t> failed{0};
  std::vector<std::vector<double>> lat(kClients);
  if (const char* mark = std::getenv("QELVAR_BENCH_MARK")) std::ofstream(mark) << "posting\n";
  const auto start = Steady::now();
  const double busy_before = ServerCoresBusySeconds();
  const int64_t written_before = DiskWrittenBytes();
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        Pin(false);
        for (int64_t i; (i = next++) < sc.posts;) {
          const int dev = static_cast<int>(i % sc.devices);
          const auto t0 = Steady::now();
          auto r =
              tests::HttpRequest(port, "POST",
                                 fmt::format("/api/v1/monitoring/device/{}/?key={}&time=10-06-2024_12:00:00.000000",
                                             DeviceUUID(dev), DeviceKey(dev)),
                                 sc.document, {{"Content-Type", "application/json"}}, 30s);
          lat[t].push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
          if (!r || r->status != 200) failed++;
        }
      });
    }
  }
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();
  f.cpu_us_per_post = (ServerCoresBusySeconds() - busy_before) * 1e6 / static_cast<double>(sc.posts);
  f.disk_kib_per_post =
      static_cast<double>(DiskWrittenBytes() - written_before) / 1024.0 / static_cast<double>(sc.posts);
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  f.posts = sc.posts;
  f.failed = failed.load();
  f.posts_per_s = static_cast<double>(sc.posts) / secs;
  f.p99_ms = Percentile(all, 0.99);

  const sql::PoolStats pool = db.Pool().Stats();
  f.pool_waits = pool.wait_count;
  (void)server.Shutdown(10s);
  serving.join();
  if (!sc.packaged) {
    const int64_t rows_after = db.Pool().QueryRow("SELECT COUNT(*) FROM device_metrics")->Int(0);
    f.rows_per_post = static_cast<double>(rows_after - rows_before) / static_cast<double>(sc.posts);
    const int64_t size_after = FileSize(db_path) + FileSize(db_path + "-wal");
    f.growth_mb_per_10k =
        static_cast<double>(size_after - size_before) / static_cast<double>(sc.posts) * 10000.0 / (1 << 20);
  } else if (services::DBWriteScheduler* s = monitor->Scheduler()) {
    // Let the queue empty, then compact by hand and read the store's statistics.
    for (int i = 0; i < 6000 && s->GetStats().QueueSize > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    f.high_water = s->GetStats().HighWaterMark;
    kv::Store& store = monitor->KVStore()->KV();
    (void)store.Compact();
    const std::string stats = store.Property("rocksdb.stats").value_or("");
    f.ingest_gb = StatGB(stats, "Cumulative writes:", " GB");
    f.compaction_gb = StatGB(stats, "Cumulative compaction:", " GB write");
    f.write_amp = f.ingest_gb > 0 ? f.compaction_gb / f.ingest_gb : 0;
  }
  if (wifi) (*wifi)->Stop();
  monitor->Close();
  {
    std::lock_guard lk(sched_mu);
    f.sched_p99_ms = Percentile(sched_ms, 0.99);
  }
  return f;
}

void Print(const std::string& name, const Scenario& sc, const Figures& f, bool with_aim) {
  const std::string mode = sc.packaged ? "packaged" : "default";
  const std::string what =
      fmt::format("{} ({} mode, {} devices{})", name, mode, sc.devices, sc.sessions ? "" : ", no session engine");
  const bool ok = f.failed == 0;
  if (with_aim) {
    Report(what + " posts/s", fmt::format("{:.0f} posts/s", f.posts_per_s), ">= 3000 posts/s on 2 cores",
           ok && f.posts_per_s >= 3000);
    Report(what + " p99", fmt::format("{:.1f} ms", f.p99_ms), "< 50 ms", ok && f.p99_ms < 50);
  } else {
    Report(what + " posts/s", fmt::format("{:.0f} posts/s", f.posts_per_s), "printed", ok);
    Report(what + " p99", fmt::format("{:.1f} ms", f.p99_ms), "printed", ok);
  }
  Report(what + " server cores' busy time per post", fmt::format("{:.0f} us", f.cpu_us_per_post), "printed", true);
  Report(what + " disk writes per post", fmt::format("{:.1f} KiB", f.disk_kib_per_post), "printed", true);
  if (f.failed > 0) Report(what + " failed posts", fmt::format("{} posts", f.failed), "0", false);
  Report(what + " database pool waits", fmt::format("{} waits", f.pool_waits), "printed", true);
  if (!sc.packaged && with_aim) {
    Report(what + " seeded device_metrics rows", fmt::format("{} rows", sc.seed_rows), "10 million rows",
           sc.seed_rows >= 10'000'000);
    Report(what + " rows per post", fmt::format("{:.1f} rows", f.rows_per_post), "printed", true);
    Report(what + " growth per 10,000 posts", fmt::format("{:.1f} MiB", f.growth_mb_per_10k), "printed", true);
  }
  if (sc.packaged) {
    Report(what + " scheduler submit-to-commit p99", fmt::format("{:.1f} ms", f.sched_p99_ms), "printed", true);
    Report(what + " write queue high-water mark", fmt::format("{} writes", f.high_water), "< 20000 (nothing dropped)",
           f.high_water < 20000);
    if (with_aim) {
      Report(what + " write amplification after compaction",
             fmt::format("{:.2f}x ({:.2f} GB compaction writes / {:.2f} GB ingested)", f.write_amp, f.compaction_gb,
                         f.ingest_gb),
             "printed", true);
    }
  }
}

}  // namespace
}  // namespace qelvar::bench

int main() {
  using namespace qelvar::bench;
  const std::string agent = ReadSource("internal/services/monitoring/testdata/monitor_agent.json");
  const std::string big = ReadSource("pkg/netjson/testdata/monitoring/agent_300_stations.json");
  const int64_t posts = EnvInt("QELVAR_BENCH_POSTS", 30000);
  const int64_t seed = EnvInt("QELVAR_BENCH_SEED_ROWS", 10'000'000);
  struct Job {
    std::string name;
    Scenario sc;
    bool aim;
  };
  const std::vector<Job> jobs = {
      {"monitoring post, 5 KB agent document", {false, agent, 10000, posts, seed}, true},
      {"monitoring post, 5 KB agent document", {true, agent, 10000, posts, 0}, true},
      // The intake's own share: the same runs without the session engine.
      {"monitoring post, 5 KB agent document", {false, agent, 10000, posts, 0, false}, false},
      {"monitoring post, 5 KB agent document", {true, agent, 10000, posts, 0, false}, false},
      {"monitoring post, 300 stations", {false, big, 1000, 2000, 0}, false},
      {"monitoring post, 300 stations", {true, big, 1000, 2000, 0}, false},
  };
  // QELVAR_BENCH_ONLY: run only the jobs whose number (1 to 6) it lists.
  const std::string only = std::getenv("QELVAR_BENCH_ONLY") ? std::getenv("QELVAR_BENCH_ONLY") : "";
  for (size_t k = 0; k < jobs.size(); ++k) {
    const Job& j = jobs[k];
    if (!only.empty() && only.find(std::to_string(k + 1)) == std::string::npos) continue;
    Figures f;
    {
      Quiet quiet;
      f = Run(j.sc);
    }
    Print(j.name, j.sc, f, j.aim);
  }
  return 0;
}
