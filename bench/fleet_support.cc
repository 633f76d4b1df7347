/*
 * Builds the starting data of a fleet run, starts servers on chosen cores, and reads what a
 * process and its files use. MakeSeed starts a server to lay out the database and make the default
 * template, stops it, writes the APs straight into the database, then starts a second one so that
 * PollEveryAp can collect their checksums. The result stays on disk under a stamp, and a later
 * call with the same stamp loads it instead. CopySeed gives a run its own copy, so the kept seed
 * stays as it was made. SplitCores comes before the timed starts, which take its result.
 */
#include "bench/fleet_support.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"

namespace qelvar::bench::fleet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string. Callers rely on it: a missing stamp
// matches nothing, and a process that has gone yields no fields.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/<pid>/stat after the command name, from the state on.
std::vector<std::string> StatFields(const fs::path& stat) {
  const std::string text = ReadFile(stat);
  // The command name stands in parentheses and may itself hold spaces or a ")", so the last one
  // marks its end: "12 (a) b) S 1" gives "S", "1".
  const size_t close = text.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

double StatCpu(const fs::path& stat) {
  const std::vector<std::string> f = StatFields(stat);
  if (f.size() < 13) return 0;  // utime and stime are the 12th and 13th after the name
  // Both times are in clock ticks: at 100 ticks a second, 250 and 50 make 3 s.
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

// What made a seed: a seed from another server binary is made anew.
std::string SeedStamp(int devices, bool packaged) {
  std::error_code ec;
  const fs::path binary = BuildDir() / "cmd/server/qelvar-server";
  struct stat st {};
  ::stat(binary.c_str(), &st);
  // The binary counts as the same while its size and its modification time in whole seconds are. A
  // change to the text of this stamp also makes older seeds be built anew.
  return fmt::format("fleet seed 1\ndevices {}\npackaged {}\nserver {} {}\n", devices, packaged, st.st_size,
                     st.st_mtim.tv_sec);
}

// Needs the tables to exist already, so a server must have started on this data before. The rows
// of the whole fleet go into one transaction, and the first insert that fails ends the loop with
// its error.
core::Status InsertFleet(const fs::path& db_path, const std::string& template_uuid, std::vector<Ap>& fleet) {
  sql::PoolOptions po;
  po.path = db_path.string();
  auto pool = sql::Pool::Open(po);
  if (!pool) return core::Fail(pool.error());
  const std::string created = core::FormatTime(core::Now() - 1h, core::kSQLTime);
  auto st = (*pool)->InTx([&](sql::Tx& tx) -> core::Status {
    for (size_t i = 0; i < fleet.size(); ++i) {
      Ap& ap = fleet[i];
      if (auto dev = InsertDevice(tx, {.uuid = ap.uuid,
                                       .name = ap.name,
                                       .mac = ap.mac,
                                       .last_ip = AddressText(ap.address),
                                       .management_ip = std::nullopt,
                                       .created = created,
                                       .key = ap.key});
          !dev) {
        return dev;
      }
      // Made here because two rows need it: the configuration itself and its link to the template.
      // The template is recorded twice, by device and by configuration.
      const std::string config_id = *core::NewUUID();
      auto cfg = tx.Exec(
          "INSERT INTO configs (id, device_uuid, status, config, context, backend, version) "
          "VALUES (?, ?, 'applied', ?, '{}', 'netjsonconfig.OpenWrt', 1)",
          {config_id, ap.uuid, fmt::format(R"({{"general":{{"hostname":"{}"}}}})", ap.name)});
      if (!cfg) return core::Fail(cfg.error());
      auto held = tx.Exec(
          "INSERT INTO device_config_templates (device_uuid, template_uuid, \"order\", applied_at, applied_by) "
          "VALUES (?, ?, 0, ?, 'system')",
          {ap.uuid, template_uuid, created});
      if (!held) return core::Fail(held.error());
      auto linked = tx.Exec("INSERT INTO config_templates (config_id, template_uuid, priority) VALUES (?, ?, 0)",
                            {config_id, template_uuid});
      if (!linked) return core::Fail(linked.error());
    }
    return core::Ok();
  });
  (*pool)->Close();
  return st;
}

}  // namespace

// Returns how many APs still lack a checksum, 0 being success. A round sends as many polls as
// there are APs: 2,000 APs make 400 a second for 5 s. Up to five rounds run, each over the whole
// fleet.
size_t PollEveryAp(int port, std::vector<Ap>& fleet) {
  Options o;
  o.max_in_flight = 64;
  o.deadline = 60s;
  Generator gen(port, fleet, o);
  size_t missing = fleet.size();
  for (int round = 0; round < 5 && missing > 0; ++round) {
    const double rate = static_cast<double>(fleet.size()) / 5;
    const PhaseResult r = gen.Run({.streams = {{Route::kPoll, rate}}, .length = 5s});
    if (r.Of(Route::kPoll).Failures() > 0) {
      std::printf("first polls, round %d: %s\n", round + 1, r.Of(Route::kPoll).FailureText().c_str());
    }
    missing = 0;
    // Only a checksum of exactly 32 characters counts; the empty one an AP starts with is missing
    // and brings on another round.
    for (const Ap& ap : fleet) missing += ap.checksum.size() == 32 ? 0 : 1;
  }
  return missing;
}

std::string ReadSourceFile(const std::string& rel) { return ReadFile(fs::path(QELVAR_BENCH_SOURCE_DIR) / rel); }

double CpuSeconds(pid_t pid) { return StatCpu(fmt::format("/proc/{}/stat", pid)); }

std::map<pid_t, ThreadCpu> ThreadCpuSeconds(pid_t pid) {
  std::map<pid_t, ThreadCpu> out;
  std::error_code ec;
  // A thread may end between the listing and the reads; it then shows up with an empty name or 0
  // seconds.
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const pid_t tid = std::atoi(e.path().filename().c_str());
    std::string name = ReadFile(e.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out[tid] = {name, StatCpu(e.path() / "stat")};
  }
  return out;
}

// Sums the process and its direct children; grandchildren are not included.
double TreeCpuSeconds(pid_t root) {
  double total = CpuSeconds(root);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::vector<std::string> f = StatFields(e.path() / "stat");
    // Field 0 is the state and field 1 the parent's pid.
    if (f.size() > 1 && std::atoi(f[1].c_str()) == root) total += StatCpu(e.path() / "stat");
  }
  return total;
}

ProcessSample SampleProcess(pid_t pid) {
  ProcessSample s;
  std::istringstream in(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    // The kernel gives this in kB, so 204800 becomes 200 MiB; stod skips the leading blanks and
    // stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mib = std::stod(line.substr(6)) / 1024;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  // Stepping with increment(ec) ends the loop on an error instead of throwing, as when the process
  // exits during the count.
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// A missing file counts as 0 bytes, so a WAL that is gone and an empty one look alike.
uint64_t FileBytes(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// Made for a directory in use: a file deleted during the walk adds nothing, and an error in the
// walk itself ends it with the sum so far.
uint64_t TreeBytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += FileBytes(it->path());
  }
  return total;
}

std::string FileSystemOf(const fs::path& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return "unknown";
  switch (static_cast<unsigned long>(s.f_type)) {
    case TMPFS_MAGIC:
      return "tmpfs";
    case EXT4_SUPER_MAGIC:
      return "ext4";
    case XFS_SUPER_MAGIC:
      return "xfs";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
    case OVERLAYFS_SUPER_MAGIC:
      return "overlay";
    default:
      return fmt::format("fs {:#x}", static_cast<unsigned long>(s.f_type));
  }
}

// Two levels above the running executable: /b/bench/x gives /b. Programs using it must therefore
// sit one directory below the build root.
fs::path BuildDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

// Call it once, before starting load threads: it narrows the calling thread's own affinity, which
// threads created later inherit, and a second call would choose from what is left. Only cores the
// process may already use are considered, so an outer taskset holds.
Cores SplitCores() {
  Cores c;
  cpu_set_t all;
  CPU_ZERO(&all);
  ::sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&c.servers);
  c.rest = all;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &c.servers);
    c.servers_text += fmt::format("{}{}", taken == 0 ? "" : ",", cpu);
    ++taken;
  }
  // With cores 0 to 7 the servers get 0 and 1 and the load the other six. Below four cores the
  // load keeps them all and shares two with the server.
  if (CPU_COUNT(&all) >= 4) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &c.servers)) CPU_CLR(cpu, &c.rest);
    }
  }
  c.rest_count = CPU_COUNT(&c.rest);
  ::sched_setaffinity(0, sizeof c.rest, &c.rest);
  return c;
}

bool StartPinned(tests::ServerProcess& server, const Cores& cores) {
  return OnServerCores(cores, [&] { return server.Start(); });
}

tests::ServerOptions FleetServerOptions(bool packaged, const fs::path& data) {
  tests::ServerOptions o = tests::AgentServerOptions(kSecret, packaged, data.string());
  o.ping_delay = 9s;  // a live AP answers "ping -c 10" after about 9 s
  return o;
}

// The time counts from before the start of the process. Nothing is returned when the start fails,
// the server exits or the limit passes; a request begun just before the limit may overrun it by
// its own timeout.
std::optional<double> StartAndTimeReady(tests::ServerProcess& server, const Cores& cores, std::chrono::seconds limit) {
  const auto start = Clock::now();
  if (!StartPinned(server, cores)) return std::nullopt;
  while (Clock::now() - start < limit && server.Running()) {
    auto r = tests::HttpRequest(server.port(), "GET", "/health", "", {}, 2s);
    // A 200 alone is not enough, since the body must also say it is ready.
    if (r && r->status == 200 && r->body.find("\"ready\":true") != std::string::npos) {
      return Seconds(Clock::now() - start).count();
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// An empty string stands for any failure: no answer, another status, or a body that is not a JSON
// object with a text token.
std::string Login(int port) {
  auto r = tests::HttpRequest(
      port, "POST", "/api/v1/auth/login",
      nlohmann::json{{"username", tests::kAdminUsername}, {"password", tests::kAdminPassword}}.dump(),
      tests::ApiHeaders(), 30s);
  if (!r || r->status != 200) return "";
  try {
    return nlohmann::json::parse(r->body).value("access_token", "");
  } catch (const std::exception&) {
    return "";
  }
}

core::Result<Seed> MakeSeed(const fs::path& root, int devices, bool packaged) {
  const fs::path dir = root / fmt::format("{}-{}", packaged ? "packaged" : "default", devices);
  Seed seed;
  seed.data = dir / "data";
  const std::string stamp = SeedStamp(devices, packaged);
  // A missing stamp reads as empty and never matches, which leads to a full build.
  if (ReadFile(dir / "stamp") == stamp) {
    seed.template_uuid = ReadFile(dir / "template");
    std::istringstream in(ReadFile(dir / "fleet.tsv"));
    for (std::string line; std::getline(in, line);) {
      Ap ap;
      std::istringstream f(line);
      std::getline(f, ap.uuid, '\t');
      std::getline(f, ap.key, '\t');
      std::getline(f, ap.name, '\t');
      std::getline(f, ap.mac, '\t');
      std::getline(f, ap.checksum, '\t');
      // The address is not stored but follows from the line's position, so the order of the lines
      // in the file matters.
      ap.address = AddressOf(seed.fleet.size());
      seed.fleet.push_back(std::move(ap));
    }
    if (static_cast<int>(seed.fleet.size()) == devices) return seed;
    seed.fleet.clear();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(seed.data);
  const tests::ServerOptions o = FleetServerOptions(packaged, seed.data);
  {
    // The first start creates the tables that InsertFleet fills. The block ends this server before
    // the database is opened directly.
    tests::ServerProcess layout(o);
    if (auto st = tests::StartServing(layout); !st) return core::Unexpected(st.error());
    const std::string token = Login(layout.port());
    const nlohmann::json body = {
        {"name", "fleet-default"},
        {"type", "generic"},
        {"enabled", true},
        {"default", true},
        {"config", {{"general", {{"timezone", "UTC"}}}, {"interfaces", {{{"name", "lan"}, {"type", "ethernet"}}}}}}};
    auto made = tests::HttpRequest(layout.port(), "POST", "/api/v1/controller/template/", body.dump(),
                                   tests::ApiHeaders(token), 60s);
    if (!made || made->status != 201) {
      return core::Failf("the default template was not made: {}", made ? made->body : made.error().What());
    }
    seed.template_uuid = nlohmann::json::parse(made->body).value("uuid", "");
    if (tests::Terminate(layout) != 0)
      return core::Failf("the first start did not stop cleanly: {}", layout.Describe());
  }
  for (int i = 0; i < devices; ++i) {
    Ap ap;
    ap.uuid = *core::NewUUID();
    ap.name = fmt::format("ap-{:06d}", i);
    // The AP's number fills the three middle bytes: 258 gives 02:00:01:02:00:05.
    ap.mac = fmt::format("02:{:02x}:{:02x}:{:02x}:00:05", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    // Two MD5 texts make a key of 64 hex digits, the same in each build, while the uuid is new
    // each time.
    ap.key = crypto::Md5Hex(ap.name) + crypto::Md5Hex(ap.mac);
    ap.address = AddressOf(static_cast<size_t>(i));
    seed.fleet.push_back(std::move(ap));
  }
  if (auto st = InsertFleet(seed.data / "qelvar.db", seed.template_uuid, seed.fleet); !st) {
    return core::Unexpected(st.error());
  }
  {
    tests::ServerProcess renderer(o);  // on every core: the seed is not measured
    if (auto st = tests::StartServing(renderer); !st) return core::Unexpected(st.error());
    if (const size_t missing = PollEveryAp(renderer.port(), seed.fleet); missing > 0) {
      return core::Failf("{} of {} APs got no checksum from their first poll", missing, devices);
    }
    if (tests::Terminate(renderer) != 0) return core::Failf("the render start did not stop cleanly");
  }
  std::string tsv;
  for (const Ap& ap : seed.fleet)
    tsv += fmt::format("{}\t{}\t{}\t{}\t{}\n", ap.uuid, ap.key, ap.name, ap.mac, ap.checksum);
  std::ofstream(dir / "fleet.tsv") << tsv;
  std::ofstream(dir / "template") << seed.template_uuid;
  // Written last, so a build that broke off earlier leaves no stamp and is not taken for a
  // finished seed.
  std::ofstream(dir / "stamp") << stamp;
  return seed;
}

core::Status CopySeed(const Seed& seed, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  // Only the parent is created, as the copy makes the target directory itself.
  fs::create_directories(to.parent_path(), ec);
  fs::copy(seed.data, to, fs::copy_options::recursive, ec);
  if (ec) return core::Failf("copy {} to {}: {}", seed.data.string(), to.string(), ec.message());
  return core::Ok();
}

}  // namespace qelvar::bench::fleet
