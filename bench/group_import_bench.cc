// The device group import in process, on a database of the full schema:
// groups per second for an import of 5,000 groups into a store of 1,000 and
// into one of 106,000 (the cost of an entry must not grow with the groups
// already there); one import of 100,000 groups, with a small write
// transaction repeated beside it the way a registration writes (the import is
// one transaction, so the writer waits for all of it); and, for the aim, the
// template import of as many entries on the same machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "internal/database/database.h"
#include "internal/repository/config_repository.h"
#include "internal/repository/device_group_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/templates/templates.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"
#include "tests/server_harness.h"

namespace qelvar::bench {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The stored counts in the report labels add up from these sizes: 1,000 seeded, 5,000 imported by
// the first run and 100,000 seeded after it make 106,000, and the second import brings the store
// to 111,000 before the replace run. Changing a constant or the order of the steps in Main makes
// those labels, which are plain text, untrue.
constexpr int kSmallStore = 1000;
constexpr int kBatch = 5000;
constexpr int kLarge = 100000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `n` groups named "<prefix>-<i>" straight into the table, in one transaction.
core::Status SeedGroups(sql::Pool& pool, const std::string& prefix, int n) {
  return pool.InTx([&](sql::Tx& tx) -> core::Status {
    for (int i = 0; i < n; ++i) {
      // The index is padded to six digits, so the first group of a prefix ends in "-000000". The
      // writer thread in Main relies on that form when it updates 'stored-a-000000'.
      auto r = tx.Exec(
          "INSERT INTO groups (id, name, description, metadata, context, config, variables, created_at, updated_at) "
          "VALUES (?, ?, 'seeded', '{}', '{}', '{}', '{}', '2024-05-01 08:30:00.000000000+00:00', "
          "'2024-05-01 08:30:00.000000000+00:00')",
          {*core::NewUUID(), fmt::format("{}-{:06d}", prefix, i)});
      // The first insert that fails ends the loop, and its error becomes the status that Main
      // checks before it measures anything.
      if (!r) return core::Fail(r.error());
    }
    return core::Ok();
  });
}

// Builds the import list in memory, outside the timed part. Each link carries a template UUID and
// a number that starts at 1, so two templates give every group the numbers 1 and 2, and an empty
// `tpls` gives groups without links.
std::vector<services::ExportedGroup> Entries(const std::string& prefix, int n, const std::vector<std::string>& tpls) {
  std::vector<services::ExportedGroup> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    services::ExportedGroup g;
    g.Name = fmt::format("{}-{:06d}", prefix, i);
    g.Description = "imported";
    g.Config = orm::JSON(json{{"general", {{"hostname", g.Name}}}});
    g.Variables = orm::JSON(json{{"site", i % 10}});
    for (size_t t = 0; t < tpls.size(); ++t) g.Templates.push_back({tpls[t], static_cast<int>(t) + 1});
    out.push_back(std::move(g));
  }
  return out;
}

// The outcome of one import. `seconds` is set even when the import fails, so a rate alone proves
// nothing and the reports test `ok` as well; `imported` then stays 0 and `error` holds the text.
struct Run {
  bool ok = false;
  double seconds = 0;
  int64_t imported = 0;
  std::string error;
};

// Builds a new service over the global database, so Main must have initialized that first. Only
// the service call lies between the two clock readings: the entries exist already, and Quiet is
// set up before the clock starts and ends on return, before the caller reports.
Run ImportGroups(std::string_view mode, const std::vector<services::ExportedGroup>& entries) {
  auto svc = services::NewDeviceGroupServiceWithAllDeps(repository::NewDeviceGroupRepository(database::DB()), nullptr,
                                                        repository::NewTemplateRepository(database::DB()), nullptr);
  Run run;
  Quiet quiet;
  const auto start = Clock::now();
  auto r = svc->ImportGroups(mode, entries, "system");
  run.seconds = Seconds(Clock::now() - start);
  run.ok = static_cast<bool>(r);
  if (r) run.imported = r->Imported;
  if (!r) run.error = r.error().What();
  return run;
}

// Entries per second: 5,000 in 0.5 s give 10,000. A run with no measured time gives 0 instead of a
// division by zero, and the ratios in Main check for that 0.
double Rate(const Run& r, int n) { return r.seconds > 0 ? n / r.seconds : 0; }

int Main() {
  // Declared first, so the directory that holds the database file is destroyed after every other
  // local of Main.
  tests::TempDir dir;
  {
    Quiet quiet;
    std::filesystem::create_directories(dir.path() / "data" / "tmp");
    config::DatabaseConfig cfg;
    cfg.Driver = "sqlite";
    cfg.Path = (dir.path() / "data" / "qelvar.db").string();
    database::InitOptions o;
    o.packaged = false;
    // The injected sleep returns at once, so a pause taken through it costs the benchmark no time.
    o.sleep = [](std::chrono::nanoseconds) {};
    o.migrations_dir = dir.path() / "data" / "migrations";
    o.home = (dir.path() / "data").string();
    o.temp_dir = dir.path() / "data" / "tmp";
    o.start_monitor = false;
    if (auto st = database::Initialize(cfg, "info", o); !st) {
      std::fprintf(stderr, "database: %s\n", st.error().What().c_str());
      return 1;
    }
  }
  sql::Pool& pool = database::DB().Pool();
  auto templates = repository::NewTemplateRepository(database::DB());
  std::vector<std::string> tpls;
  {
    Quiet quiet;
    for (int i = 0; i < 2; ++i) {
      // The templates must exist before any linked entry is built, since the links refer to them
      // by the UUID read from `t` after Create.
      models::Template t;
      t.Name = fmt::format("linked-{}", i);
      t.Type = "generic";
      t.Backend = "netjsonconfig.OpenWrt";
      t.Config = R"({"general":{}})";
      t.Enabled = true;
      t.Version = 1;
      if (auto st = templates->Create(t); !st) return 1;
      tpls.push_back(t.UUID);
    }
  }

  // 5,000 with two template links each, into a store of 1,000 and of 101,000.
  if (auto st = SeedGroups(pool, "stored-a", kSmallStore); !st) return 1;
  // Every import has a name prefix of its own, so no entry shares its name with a seeded group or
  // with an entry of another run.
  const Run small = ImportGroups("incremental", Entries("fresh-a", kBatch, tpls));
  Report("group import, 5,000 groups with 2 template links each, incremental, into 1,000 stored",
         fmt::format("{:.0f} groups/s", Rate(small, kBatch)), "printed", small.ok && small.imported == kBatch);
  if (auto st = SeedGroups(pool, "stored-b", kLarge); !st) return 1;
  const Run large = ImportGroups("incremental", Entries("fresh-b", kBatch, tpls));
  Report("group import, the same into 106,000 stored", fmt::format("{:.0f} groups/s", Rate(large, kBatch)), "printed",
         large.ok && large.imported == kBatch);
  // The rate into the large store as a share of the rate into the small one: 9,000 over 10,000
  // groups/s is 0.9 and meets the aim of 0.7. A small rate of 0 gives 0, which misses it.
  const double flat = Rate(small, kBatch) > 0 ? Rate(large, kBatch) / Rate(small, kBatch) : 0;
  Report("group import: rate into 106,000 stored over the rate into 1,000", fmt::format("{:.2f} x", flat),
         ">= 0.7 x (flat)", large.ok && small.ok && flat >= 0.7);
  const Run replace = ImportGroups("replace", Entries("fresh-c", kBatch, tpls));
  Report("group import, 5,000 groups with 2 template links each, replace, into 111,000 stored",
         fmt::format("{:.0f} groups/s", Rate(replace, kBatch)), "printed", replace.ok && replace.imported == kBatch);

  // 100,000 plain groups in one import (a file of about 10 MiB), a writer
  // beside it; then as many templates.
  std::atomic<bool> stop{false};
  // Neither this vector nor the counter below is locked: the writer alone touches them while it
  // runs, and Main reads them only after the join.
  std::vector<double> waits;
  int failed_writes = 0;
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The clock covers the whole transaction, the wait for the write lock included. In SQLite an
      // UPDATE needs that lock whether or not a row matches.
      const auto t0 = Clock::now();
      auto st = pool.InTx([&](sql::Tx& tx) -> core::Status {
        auto r =
            tx.Exec("UPDATE groups SET description = ? WHERE name = 'stored-a-000000'", {fmt::format("written {}", i)});
        return r ? core::Ok() : core::Fail(r.error());
      });
      waits.push_back(Ms(Clock::now() - t0));
      if (!st) ++failed_writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The writer is already running while the entries are built, so some of its writes meet no
  // import. That does no harm, as only the longest wait is judged.
  const Run bulk = ImportGroups("incremental", Entries("bulk", kLarge, {}));
  // The flag is read at the top of the writer's loop, so a write still waiting for the import is
  // finished and recorded before the join returns.
  stop = true;
  writer.join();
  Report("group import, 100,000 groups without links in one import, wall time", fmt::format("{:.2f} s", bulk.seconds),
         "printed", bulk.ok && bulk.imported == kLarge);
  const double longest = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  Report(fmt::format("group import of 100,000: longest wait of a write transaction beside it ({} writes, {} failed)",
                     waits.size(), failed_writes),
         fmt::format("{:.0f} ms", longest), "< 5000 ms", failed_writes == 0 && longest < 5000);

  auto template_service =
      services::NewTemplateService(templates, repository::NewConfigRepository(database::DB()), logger::Logger());
  std::vector<services::ExportedTemplate> list;
  list.reserve(kLarge);
  for (int i = 0; i < kLarge; ++i) {
    services::ExportedTemplate t;
    t.Name = fmt::format("imported-{:06d}", i);
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    // Doubled braces are fmt's escape for single ones: i = 7 gives {"general":{"hostname":"h7"}}.
    t.Config = fmt::format(R"({{"general":{{"hostname":"h{}"}}}})", i);
    list.push_back(std::move(t));
  }
  Run tpl;
  {
    Quiet quiet;
    const auto start = Clock::now();
    auto r = template_service->ImportTemplates("incremental", list, "system");
    tpl.seconds = Seconds(Clock::now() - start);
    // The count check is folded into `ok` here, so `imported` stays unset for this run.
    tpl.ok = r && r->Imported == kLarge;
  }
  Report("template import, 100,000 templates in one import, wall time", fmt::format("{:.2f} s", tpl.seconds), "printed",
         tpl.ok);
  // Both imports have 100,000 entries, so this equals the template time over the group time: 4 s
  // against 5 s gives 0.8. The writer ran beside the group import only.
  const double near = Rate(tpl, kLarge) > 0 ? Rate(bulk, kLarge) / Rate(tpl, kLarge) : 0;
  Report("group import rate over the template import rate, 100,000 entries each", fmt::format("{:.2f} x", near),
         ">= 0.5 x", bulk.ok && tpl.ok && near >= 0.5);
  return 0;
}

}  // namespace
}  // namespace qelvar::bench

int main() { return qelvar::bench::Main(); }
