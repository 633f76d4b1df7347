// The agent protocol under load: 10,000 devices, seeded through the
// configuration service, polled by wrk (a Lua script cycling their UUIDs and
// keys, 256 connections) and downloading their archives, each distinct,
// against the real qelvar-server. nginx-light serving a 32-byte file in the
// same run gives the ratio, printed without an aim. 100,000 access points
// polling every 120 s need 833 polls/s.
//
// The API rate limiter counts per client address and minute; a seeded
// "api.rate_limit" setting lifts it for the run.
// QELVAR_BENCH_SECONDS sets the length of each wrk run (default 5);
// QELVAR_BENCH_DEVICES the fleet size (default 10000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/report.h"
#include "bench/wrk_support.h"
#include "internal/database/database.h"
#include "internal/repository/config_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/configuration/configuration.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"

namespace qelvar::bench {
namespace {

constexpr char kSystemPassword[] = "bench-system-password";

struct Device {
  std::string uuid, key;
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The fleet, through the stores and the service, before the server starts:
// two templates every device takes, and a hostname of its own per device so
// that every archive differs.
std::vector<Device> Seed(const tests::TempDir& dir, int count) {
  std::vector<Device> out;
  std::filesystem::create_directories(dir.path() / "data");
  database::InitOptions init;
  init.sleep = [](std::chrono::nanoseconds) {};
  init.migrations_dir = dir.path() / "no-migrations";
  init.home = dir.path().string();
  init.start_monitor = false;
  config::DatabaseConfig dbc;
  dbc.Driver = "sqlite";
  dbc.Path = (dir.path() / "data" / "qelvar.db").string();
  auto opened = database::Open(dbc, "error", init);
  if (!opened) {
    std::fprintf(stderr, "seed: %s\n", opened.error().What().c_str());
    return out;
  }
  orm::DB db = *opened;
  (void)db.Pool().Exec(
      "INSERT INTO system_settings (id, `key`, value, type, category, created_at, updated_at) "
      "VALUES (?, 'api.rate_limit', '100000000', 'int', 'api', datetime('now'), datetime('now'))",
      {*core::NewUUID()});
  auto devices = repository::NewDeviceRepository(db);
  auto templates = repository::NewTemplateRepository(db);
  auto configs = repository::NewConfigRepository(db);
  for (auto [name, config, required] :
       {std::tuple{"base", R"({"general":{"timezone":"UTC"},"interfaces":[{"name":"lan","type":"ethernet"}]})", true},
        std::tuple{"radio", R"({"radios":[{"name":"radio0","protocol":"802.11ac","channel":36}]})", false}}) {
    models::Template t;
    t.Name = name;
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Config = config;
    t.Required = required;
    t.Default = !required;
    t.Enabled = true;
    t.Version = 1;
    (void)templates->Create(t);
  }
  auto logger = logger::NewSimpleLogger("bench");
  auto svc = services::NewConfigService(configs, templates, devices, nullptr, logger, kSystemPassword);
  for (int i = 0; i < count; ++i) {
    models::Device d;
    d.Name = fmt::format("ap-{}", i);
    d.MACAddress = fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    d.Key = crypto::Md5Hex(d.Name) + crypto::Md5Hex(d.MACAddress);
    d.Organization = "default";
    d.Config.Backend = "netjsonconfig.OpenWrt";
    if (!devices->Create(d)) continue;
    models::Config c;
    c.DeviceUUID = d.UUID;
    c.Status = "pending";
    c.Backend = "netjsonconfig.OpenWrt";
    c.Version = 1;
    c.Config = fmt::format(R"({{"general":{{"hostname":"{}"}}}})", d.Name);
    c.Context = "{}";
    if (!configs->CreateOrUpdate(c) || !svc->recalculateChecksumForDevice(d.UUID)) continue;
    out.push_back({d.UUID, d.Key});
  }
  db.Pool().Close();
  return out;
}

// A wrk script that cycles through `paths`, each thread from its own start.
void WriteScript(const tests::TempDir& dir, const std::string& name, const std::vector<std::string>& paths) {
  std::string lua = "local paths = {\n";
  for (const std::string& p : paths) lua += "  \"" + p + "\",\n";
  lua +=
      "}\nlocal counter = 0\nfunction setup(thread)\n  counter = counter + 1\n  thread:set(\"start\", counter)\nend\n";
  lua += "local i = nil\nfunction request()\n  if i == nil then i = (start or 1) * 997 end\n";
  lua += "  i = i % #paths + 1\n  return wrk.format(\"GET\", paths[i])\nend\n";
  dir.Write(name, lua);
}

std::string Rps(double v) { return fmt::format("{:.0f}/s", v); }

int Main() {
  const int seconds = EnvInt("QELVAR_BENCH_SECONDS", 5);
  const int fleet = EnvInt("QELVAR_BENCH_DEVICES", 10000);
  tests::RaiseOpenFileLimit(65536);
  tests::TempDir dir;
  const auto seed_start = std::chrono::steady_clock::now();
  const std::vector<Device> devices = Seed(dir, fleet);
  const double seed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count();
  Report("agent: devices seeded through the configuration service",
         fmt::format("{} devices ({:.0f} s)", devices.size(), seed_s), fmt::format("{} devices", fleet),
         static_cast<int>(devices.size()) == fleet);
  if (devices.empty()) return 1;

  const Cores cores = SplitCores();
  const int server_cores = static_cast<int>(std::thread::hardware_concurrency()) - cores.wrk_threads;
  tests::ServerOptions o;
  o.env["DATA_PATH"] = (dir.path() / "data").string();
  o.config_yaml = std::string("openwisp:\n  default_system_password: ") + kSystemPassword + "\n";
  tests::ServerProcess server(o);
  if (!server.Start() || !server.WaitForStdout("[SERVER] Listening on") || !WaitReady(server.port(), "/health")) {
    std::fprintf(stderr, "qelvar-server did not start\n%s\n", server.Describe().c_str());
    return 1;
  }

  std::vector<std::string> polls;
  std::vector<std::string> downloads;
  for (const Device& d : devices) {
    polls.push_back(fmt::format("/controller/checksum/{}/?key={}", d.uuid, d.key));
    downloads.push_back(fmt::format("/controller/download-config/{}/?key={}", d.uuid, d.key));
  }
  // The rule of the road on a sample, before the load.
  bool rule = true;
  for (size_t i = 0; i < devices.size(); i += std::max<size_t>(1, devices.size() / 20)) {
    auto sum = tests::HttpRequest(server.port(), "GET", polls[i]);
    auto archive = tests::HttpRequest(server.port(), "GET", downloads[i]);
    rule = rule && sum && archive && sum->status == 200 && crypto::Md5Hex(archive->body) == sum->body;
  }
  Report("agent: MD5 of the download equals the polled checksum (sample of 20)", rule ? "yes" : "no", "yes", rule);
  WriteScript(dir, "polls.lua", polls);
  WriteScript(dir, "downloads.lua", downloads);
  // The same requests, in size and in wrk's Lua work per request, for nginx:
  // the poll's ratio then measures the servers, not the load generator.
  std::vector<std::string> nginx_polls;
  for (const Device& d : devices) nginx_polls.push_back(fmt::format("/checksum.txt?uuid={}&key={}", d.uuid, d.key));
  WriteScript(dir, "nginx_polls.lua", nginx_polls);

  const int nginx_port = tests::FreePort();
  Nginx nginx(dir, nginx_port, {{"checksum.txt", 32}});
  if (!WaitReady(nginx_port, "/checksum.txt")) {
    std::fprintf(stderr, "nginx did not start: %s\n", dir.Read("nginx/error.log").c_str());
    return 1;
  }

  // Steady state, as for a fleet that polls every 120 s: a first pass over
  // every device, not measured, so the run measures polls of a known fleet.
  (void)RunWrk(cores, server.port(), "/", 256, 2, (dir.path() / "polls.lua").string());
  const WrkResult poll = RunWrk(cores, server.port(), "/", 256, seconds, (dir.path() / "polls.lua").string());
  const WrkResult baseline = RunWrk(cores, nginx_port, "/checksum.txt", 256, seconds);
  const WrkResult scripted = RunWrk(cores, nginx_port, "/", 256, seconds, (dir.path() / "nginx_polls.lua").string());
  const WrkResult download = RunWrk(cores, server.port(), "/", 64, seconds, (dir.path() / "downloads.lua").string());

  const double poll_aim = server_cores >= 4 ? 20000 : 10000;
  Report(fmt::format("agent: checksum polls, 256 connections, {} server cores", server_cores), Rps(poll.rps),
         fmt::format(">= {:.0f}/s", poll_aim), poll.ok && poll.rps >= poll_aim);
  Report("agent: p99 of checksum polls", fmt::format("{:.2f} ms", poll.p99_ms), "< 5 ms", poll.ok && poll.p99_ms < 5);
  Report("agent: nginx, 32-byte file, 256 connections", Rps(baseline.rps), "printed", baseline.ok);
  Report("agent: p99 of nginx", fmt::format("{:.2f} ms", baseline.p99_ms), "printed", baseline.ok);
  Report("agent: polls against nginx", fmt::format("{:.2f}x", baseline.rps > 0 ? poll.rps / baseline.rps : 0),
         ">= 0.70x", poll.ok && baseline.ok && poll.rps >= 0.7 * baseline.rps);
  Report("agent: nginx, the polls' request script (wrk's Lua per request)", Rps(scripted.rps), "printed", scripted.ok);
  Report("agent: p99 of nginx, the polls' request script", fmt::format("{:.2f} ms", scripted.p99_ms), "printed",
         scripted.ok);
  Report("agent: polls against nginx, the same request script",
         fmt::format("{:.2f}x", scripted.rps > 0 ? poll.rps / scripted.rps : 0), "printed", poll.ok && scripted.ok);
  Report("agent: downloads of distinct archives, 64 connections", Rps(download.rps), ">= 500/s",
         download.ok && download.rps >= 500);

  server.Signal(SIGTERM);
  server.WaitForExit();
  return 0;
}

}  // namespace
}  // namespace qelvar::bench

int main() { return qelvar::bench::Main(); }
