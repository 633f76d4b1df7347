// Templates against the real qelvar-server, on a fleet seeded straight into
// the database before it starts (10,000 devices, their configuration rows and
// 20 templates, one of them required):
//   1. one change of the required template reaching every device (the PUT
//      returns once every checksum is fresh), with checksum polls running
//      beside it;
//   2. the first page of the template list, which counts each template's
//      devices, at 10,000 devices and again at 100,000;
//   3. an import of 1,000 templates in "replace" mode, with one agent's
//      report-status writes running beside it.
// The API rate limiter counts per client address and minute; a seeded
// "api.rate_limit" setting lifts it for the run.
// QELVAR_BENCH_ONLY ("3") runs only the parts it names; the fleet still
// grows to 100,000 devices before the list at that size or the import, and
// does not grow when neither runs.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "internal/database/database.h"
#include "internal/repository/template_repository.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::bench {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDevices = 10000;
constexpr int kLargeFleet = 100000;
constexpr int kTemplates = 20;
constexpr int kImported = 1000;
constexpr int kPollers = 4;

struct Device {
  std::string uuid, key;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Devices [from, to) with a configuration row each that holds template
// `tpl`, in one transaction. They have no address yet, so the prober does
// not run the harness's shell ping 10,000 times on the server's cores.
core::Status SeedDevices(sql::Pool& pool, int from, int to, const std::string& tpl, std::vector<Device>* out) {
  return pool.InTx([&](sql::Tx& tx) -> core::Status {
    for (int i = from; i < to; ++i) {
      const std::string uuid = *core::NewUUID();
      const std::string config_id = *core::NewUUID();
      const std::string name = fmt::format("ap-{:06d}", i);
      const std::string key = crypto::Md5Hex(name);
      auto dev = tx.Exec(
          "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, "
          "is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, config_status, "
          "config_error_reason, config_backend, config_templates, config_context, config_config, created, modified) "
          "VALUES (?, 'default', '', ?, ?, ?, '', NULL, 0, 'M', 'OpenWrt', '', '', '', '1', '', 'ok', "
          "'pending', '', 'netjsonconfig.OpenWrt', '[]', '{}', '{}', ?, ?)",
          {uuid, name, fmt::format("02:{:02x}:{:02x}:{:02x}:00:01", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff), key,
           "2024-05-01 08:30:00.000000000+00:00", "2024-05-01 08:30:00.000000000+00:00"});
      if (!dev) return core::Fail(dev.error());
      auto cfg = tx.Exec(
          "INSERT INTO configs (id, device_uuid, status, config, context, backend, version) "
          "VALUES (?, ?, 'pending', ?, '{}', 'netjsonconfig.OpenWrt', 1)",
          {config_id, uuid, fmt::format(R"({{"general":{{"hostname":"{}"}}}})", name)});
      if (!cfg) return core::Fail(cfg.error());
      auto held = tx.Exec(
          "INSERT INTO device_config_templates (device_uuid, template_uuid, \"order\", applied_at, applied_by) "
          "VALUES (?, ?, 0, '2024-05-01 08:30:00.000000000+00:00', 'system')",
          {uuid, tpl});
      if (!held) return core::Fail(held.error());
      auto linked = tx.Exec("INSERT INTO config_templates (config_id, template_uuid, priority) VALUES (?, ?, 0)",
                            {config_id, tpl});
      if (!linked) return core::Fail(linked.error());
      if (out != nullptr) out->push_back({uuid, key});
    }
    return core::Ok();
  });
}

// The database the server will open: the schema, the rate limit, the
// templates and the fleet. Returns the required template's UUID.
core::Result<std::string> Seed(const tests::TempDir& dir, std::vector<Device>& devices) {
  auto opened = OpenBenchDatabase(dir.path() / "data", stdout);  // stdout is /dev/null while seeding
  if (!opened) return core::Unexpected(opened.error());
  orm::DB db = *opened;
  auto limit = db.Pool().Exec(
      "INSERT INTO system_settings (id, `key`, value, type, category, created_at, updated_at) "
      "VALUES (?, 'api.rate_limit', '100000000', 'int', 'api', datetime('now'), datetime('now'))",
      {*core::NewUUID()});
  if (!limit) return core::Unexpected(limit.error());
  auto templates = repository::NewTemplateRepository(db);
  std::string required_uuid;
  for (int i = 0; i < kTemplates; ++i) {
    models::Template t;
    t.Name = i == 0 ? "base" : fmt::format("extra-{:02d}", i);
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Config = i == 0 ? R"({"general":{"timezone":"UTC"},"interfaces":[{"name":"lan","type":"ethernet"}]})"
                      : fmt::format(R"({{"interfaces":[{{"name":"vlan{}","type":"ethernet"}}]}})", i);
    t.Required = i == 0;
    t.Enabled = true;
    t.Version = 1;
    if (auto st = templates->Create(t); !st) return core::Unexpected(st.error());
    if (i == 0) required_uuid = t.UUID;
  }
  if (auto st = SeedDevices(db.Pool(), 0, kDevices, required_uuid, &devices); !st) return core::Unexpected(st.error());
  db.Pool().Close();
  return required_uuid;
}

class Api {
 public:
  Api(int port, std::string token) : port_(port), token_(std::move(token)) {}
  core::Result<tests::HttpResponse> Call(std::string_view method, const std::string& path, std::string_view body = "",
                                         std::chrono::milliseconds timeout = 300s) const {
    return tests::HttpRequest(port_, method, path, body,
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}}, timeout);
  }

 private:
  int port_;
  std::string token_;
};

// Runs `load` on `threads` threads until `work` returns; each load call's
// latency in ms is collected, failures counted.
struct Beside {
  std::vector<double> ms;
  int failures = 0;
};
template <typename Work, typename Load>
Beside RunBeside(int threads, Work work, Load load) {
  std::atomic<bool> stop{false};
  std::vector<Beside> each(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int n = 0; !stop.load(); ++n) {
        const auto start = Clock::now();
        const bool ok = load(t, n);
        each[t].ms.push_back(Ms(Clock::now() - start));
        if (!ok) ++each[t].failures;
      }
    });
  }
  work();
  stop = true;
  Beside all;
  for (auto& th : pool) th.join();
  for (auto& b : each) {
    all.ms.insert(all.ms.end(), b.ms.begin(), b.ms.end());
    all.failures += b.failures;
  }
  return all;
}

std::string Checksum(int port, const Device& d) {
  auto r = tests::HttpRequest(port, "GET", fmt::format("/controller/checksum/{}/?key={}", d.uuid, d.key));
  if (r && r->status == 200) return r->body;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    const std::string why = r ? fmt::format("{} {}", r->status, r->body) : r.error().What();
    std::fprintf(stderr, "checksum poll: %s\n", why.c_str());
  }
  return "";
}

// The first change of the required template, which fills every checksum from
// the seeded rows (a device without one makes its report-status write
// generate a configuration); its row is reported when `report`.
bool FirstChange(const Api& api, const std::string& tpl, bool report) {
  const std::string path = fmt::format("/api/v1/controller/template/{}/", tpl);
  const auto first_start = Clock::now();
  auto first = api.Call("PUT", path, R"({"config":{"general":{"timezone":"Europe/Rome"}}})");
  const double first_s = Seconds(Clock::now() - first_start);
  if (report) {
    Report("template: first change of a required template, 10,000 devices (checksums from empty)",
           fmt::format("{:.1f} s", first_s), "printed", first && first->status == 200);
  }
  if (!first || first->status != 200) {
    std::fprintf(stderr, "PUT: %s\n", first ? first->body.c_str() : first.error().What().c_str());
    return false;
  }
  return true;
}

// 1. One change of the required template, polls beside it.
void Propagation(int port, const Api& api, const std::string& tpl, const std::vector<Device>& devices) {
  const std::string path = fmt::format("/api/v1/controller/template/{}/", tpl);
  if (!FirstChange(api, tpl, true)) return;

  std::vector<std::string> before;
  const size_t step = devices.size() / 20;
  for (size_t i = 0; i < devices.size(); i += step) before.push_back(Checksum(port, devices[i]));

  bool ok = false;
  double wall_s = 0;
  Beside polls = RunBeside(
      kPollers,
      [&] {
        const auto start = Clock::now();
        auto r = api.Call("PUT", path, R"({"config":{"general":{"timezone":"Europe/Oslo"}}})");
        wall_s = Seconds(Clock::now() - start);
        ok = r && r->status == 200;
      },
      [&](int t, int n) {
        const Device& d = devices[(static_cast<size_t>(t) * 2503 + static_cast<size_t>(n) * 7919) % devices.size()];
        return !Checksum(port, d).empty();
      });
  int changed = 0;
  for (size_t i = 0, j = 0; i < devices.size(); i += step, ++j) {
    const std::string now = Checksum(port, devices[i]);
    if (!now.empty() && now != before[j]) ++changed;
  }
  const double rate = wall_s > 0 ? static_cast<double>(devices.size()) / wall_s : 0;
  Report("template: change of a required template reaching 10,000 devices, wall time", fmt::format("{:.1f} s", wall_s),
         "printed", ok);
  Report("template: propagation rate", fmt::format("{:.0f} devices/s", rate), ">= 1000 devices/s on 2 cores",
         ok && rate >= 1000);
  Report("template: sampled devices with a new checksum after the change", fmt::format("{}/{}", changed, before.size()),
         fmt::format("{}/{}", before.size(), before.size()), changed == static_cast<int>(before.size()));
  const double p99 = Percentile(polls.ms, 0.99);
  Report(fmt::format("template: p99 of checksum polls during propagation ({} polls, {} failed)", polls.ms.size(),
                     polls.failures),
         fmt::format("{:.2f} ms", p99), "< 20 ms", polls.failures == 0 && !polls.ms.empty() && p99 < 20);
}

// 2. The first page of the template list, `runs` times.
void ListPage(const Api& api, int fleet, int runs, bool with_aim) {
  std::vector<double> ms;
  size_t bytes = 0;
  bool ok = true;
  bool has_required = false;
  for (int i = 0; i < runs + 2; ++i) {
    const auto start = Clock::now();
    auto r = api.Call("GET", "/api/v1/controller/template/?page_size=20");
    if (i >= 2) ms.push_back(Ms(Clock::now() - start));  // two warm-up calls
    ok = ok && r && r->status == 200;
    if (!r) continue;
    bytes = r->body.size();
    json page = json::parse(r->body, nullptr, false);
    if (page.is_object() && page["results"].is_array()) {
      for (const auto& t : page["results"]) has_required = has_required || t.value("required", false);
    }
  }
  const std::string fleet_text = fleet == kDevices ? "10,000" : "100,000";
  const double p99 = Percentile(ms, 0.99);
  Report(fmt::format("template list, page of 20 with a required template ({} devices) p50", fleet_text),
         fmt::format("{:.1f} ms", Percentile(ms, 0.5)), "printed", ok);
  Report(fmt::format("template list, page of 20 with a required template ({} devices) p99", fleet_text),
         fmt::format("{:.1f} ms", p99), with_aim ? "< 250 ms on 2 cores" : "printed",
         ok && has_required && (!with_aim || p99 < 250));
  Report(fmt::format("template list reply size ({} devices)", fleet_text), fmt::format("{} bytes", bytes), "printed",
         ok);
}

// 3. 1,000 templates imported in "replace" mode, report-status writes beside it.
void Import(int port, const Api& api, const std::vector<Device>& devices) {
  json list = json::array();
  for (int i = 0; i < kImported; ++i) {
    list.push_back({{"name", fmt::format("imported-{:04d}", i)},
                    {"description", "imported"},
                    {"type", "generic"},
                    {"backend", "netjsonconfig.OpenWrt"},
                    {"config", {{"interfaces", {{{"name", fmt::format("br{}", i)}, {"type", "bridge"}}}}}},
                    {"required", false},
                    {"default", false},
                    {"enabled", true},
                    {"tags", {fmt::format("t{}", i % 10)}},
                    {"variables", {{{"name", "Host"}, {"key", "host"}, {"default", "ap"}}}}});
  }
  const std::string body = json{{"mode", "replace"}, {"templates", list}}.dump();

  // The writes alone first, for the figure beside the longest wait.
  std::vector<double> idle;
  auto report = [&](int n) {
    const Device& d = devices[static_cast<size_t>(n) % devices.size()];
    auto r = tests::HttpRequest(port, "POST", fmt::format("/controller/report-status/{}/", d.uuid),
                                fmt::format("key={}&status=applied", d.key),
                                {{"Content-Type", "application/x-www-form-urlencoded"}}, 60s);
    return r && r->status == 200;
  };
  for (int n = 0; n < 50; ++n) {
    const auto start = Clock::now();
    report(n);
    idle.push_back(Ms(Clock::now() - start));
  }

  bool ok = false;
  double wall_s = 0;
  int imported = 0;
  Beside writes = RunBeside(
      1,
      [&] {
        const auto start = Clock::now();
        auto r = api.Call("POST", "/api/v1/controller/template/import/", body);
        wall_s = Seconds(Clock::now() - start);
        ok = r && r->status == 200;
        if (ok) imported = json::parse(r->body, nullptr, false).value("imported", 0);
        if (!ok) std::fprintf(stderr, "import: %s\n", r ? r->body.c_str() : r.error().What().c_str());
      },
      [&](int, int n) { return report(n); });
  Report(fmt::format("template import, 1,000 templates, replace mode ({} imported), wall time", imported),
         fmt::format("{:.2f} s", wall_s), "printed", ok && imported == kImported);
  const double longest = writes.ms.empty() ? 0 : *std::max_element(writes.ms.begin(), writes.ms.end());
  Report(fmt::format("template import: longest wait of a report-status write beside it ({} writes, {} failed; "
                     "alone p50 {:.1f} ms)",
                     writes.ms.size(), writes.failures, Percentile(idle, 0.5)),
         fmt::format("{:.1f} ms", longest), "< 100 ms", writes.failures == 0 && !writes.ms.empty() && longest < 100);
}

int Main() {
  tests::TempDir dir;
  std::vector<Device> devices;
  const auto seed_start = Clock::now();
  core::Result<std::string> tpl;
  {
    Quiet quiet;  // the records' audit lines
    tpl = Seed(dir, devices);
  }
  if (!tpl) {
    std::fprintf(stderr, "seed: %s\n", tpl.error().What().c_str());
    return 1;
  }
  std::printf("seeded %zu devices and %d templates in %.1f s\n", devices.size(), kTemplates,
              Seconds(Clock::now() - seed_start));

  tests::ServerOptions o;
  o.env["DATA_PATH"] = (dir.path() / "data").string();
  o.config_yaml = "jwt:\n  secret: template-bench\n";
  tests::ServerProcess server(o);
  // The aims are for a server on 2 cores: where the machine has more, the
  // server is pinned to two of them (it inherits this thread's mask) and the
  // clients keep the rest.
  cpu_set_t all;
  CPU_ZERO(&all);
  const bool pin = sched_getaffinity(0, sizeof(all), &all) == 0 && CPU_COUNT(&all) >= 4;
  int server_cores = pin ? 2 : CPU_COUNT(&all);
  if (pin) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &two);
        CPU_CLR(c, &all);
        ++taken;
      }
    }
    if (sched_setaffinity(0, sizeof(two), &two) != 0) server_cores = CPU_COUNT(&all) + 2;
  }
  const bool started = server.Start();
  if (pin) sched_setaffinity(0, sizeof(all), &all);
  std::printf("server cores: %d\n", server_cores);
  if (!started || !tests::WaitServing(server)) {
    std::fprintf(stderr, "qelvar-server did not start\n%s\n", server.Describe().c_str());
    return 1;
  }
  for (int i = 0; i < 250 && !server.Get("/health"); ++i) std::this_thread::sleep_for(20ms);
  auto login = server.Request("POST", "/api/v1/auth/login", R"({"username":"admin","password":"tulip947"})",
                              {{"Content-Type", "application/json"}});
  if (!login || login->status != 200) {
    std::fprintf(stderr, "login failed\n%s\n", server.Describe().c_str());
    return 1;
  }
  const Api api(server.port(), json::parse(login->body)["access_token"].get<std::string>());

  const std::string only = std::getenv("QELVAR_BENCH_ONLY") ? std::getenv("QELVAR_BENCH_ONLY") : "";
  const auto runs = [&](char part) { return only.empty() || only.find(part) != std::string::npos; };
  if (runs('1')) {
    Propagation(server.port(), api, *tpl, devices);
  } else if (!FirstChange(api, *tpl, false)) {
    return 1;  // the import's writes beside it would not be the ones it measures
  }
  if (runs('2')) ListPage(api, kDevices, 30, true);

  // The larger fleet goes in beside the running server.
  if (runs('2') || runs('3')) {
    sql::PoolOptions po;
    po.path = (dir.path() / "data" / "qelvar.db").string();
    auto pool = sql::Pool::Open(po);
    const auto start = Clock::now();
    auto st = pool ? SeedDevices(**pool, kDevices, kLargeFleet, *tpl, nullptr) : core::Fail(pool.error());
    if (pool) (*pool)->Close();
    if (!st) {
      std::fprintf(stderr, "seed 100,000: %s\n", st.error().What().c_str());
      return 1;
    }
    std::printf("seeded %d more devices in %.1f s\n", kLargeFleet - kDevices, Seconds(Clock::now() - start));
  }
  if (runs('2')) ListPage(api, kLargeFleet, 10, false);

  if (runs('3')) Import(server.port(), api, devices);

  server.Signal(SIGTERM);
  server.WaitForExit();
  return 0;
}

}  // namespace
}  // namespace qelvar::bench

int main() { return qelvar::bench::Main(); }
