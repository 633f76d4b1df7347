// Shared pieces of the in-process benchmarks: silencing the components' log
// lines while a scenario runs, and a database file with the full schema in a
// directory of the benchmark's own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <optional>
#include <string>

#include "internal/database/database.h"
#include "platform/sql/sql.h"
#include "tests/seed_settings.h"
#include "tests/server_harness.h"

namespace qelvar::bench {

// stdout and stderr go to /dev/null for the life of this object.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    out_ = ::dup(1);
    err_ = ::dup(2);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close(devnull);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int out_;
  int err_;
};

// Opens "<dir>/qelvar.db" in the default mode with every migration, the
// bring-up's lines going to `log_sink`.
inline core::Result<orm::DB> OpenBenchDatabase(const std::filesystem::path& dir, FILE* log_sink) {
  std::filesystem::create_directories(dir / "tmp");
  config::DatabaseConfig cfg;
  cfg.Driver = "sqlite";
  cfg.Path = (dir / "qelvar.db").string();
  database::InitOptions o;
  o.packaged = false;
  o.sleep = [](std::chrono::nanoseconds) {};
  o.migrations_dir = dir / "migrations";
  o.home = dir.string();
  o.temp_dir = dir / "tmp";
  o.start_monitor = false;
  o.out = log_sink;
  o.err = log_sink;
  return database::Open(cfg, "info", o);
}

// The database of `server` (not yet started), made and opened before its start
// with what every server under load gets: the API rate limit raised out of the
// way and the management network on loopback. Close its pool before the start.
inline core::Result<orm::DB> OpenLoadServerDatabase(const tests::ServerProcess& server) {
  auto db = tests::OpenServerDatabase(server);
  if (!db) return db;
  if (auto st = tests::SeedSettings(*db, {{"api.rate_limit", "100000000"}, {"network.management_ip", "127.0.0.1"}});
      !st) {
    return core::Unexpected(st.error());
  }
  return db;
}

// The same for a server that needs nothing else seeded.
inline core::Status SeedLoadSettings(const tests::ServerProcess& server) {
  auto db = OpenLoadServerDatabase(server);
  if (!db) return core::Fail(db.error());
  db->Pool().Close();
  return core::Ok();
}

// One row of the devices table, written straight into a server's database:
// fleets of many thousand devices are seeded this way far faster than through
// the API. `created` is the stored time text of created and modified.
struct SeededDevice {
  std::string uuid;
  std::string name;
  std::string mac;
  std::string last_ip = "127.0.0.1";
  std::optional<std::string> management_ip;  // NULL when empty
  std::string created;
  std::string key = "k";
};

inline core::Status InsertDevice(sql::Tx& tx, const SeededDevice& d) {
  auto ins = tx.Exec(
      "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, "
      "management_ip, is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, "
      "config_status, config_error_reason, config_backend, config_templates, config_context, config_config, "
      "created, modified) VALUES (?, 'default', '', ?, ?, ?, ?, ?, 0, 'M', 'OpenWrt', '', '', "
      "'', '1', '', 'ok', 'pending', '', 'netjsonconfig.OpenWrt', '[]', '{}', '{}', ?, ?)",
      {d.uuid, d.name, d.mac, d.key, d.last_ip, d.management_ip, d.created, d.created});
  if (!ins) return core::Fail(ins.error());
  return core::Ok();
}

}  // namespace qelvar::bench
