// tests: system settings a server reads while it starts (the API rate limit,
// the management network), written into its database before it starts. The
// database is created and migrated here exactly as the server would; the
// server's own defaults then fill in every key not seeded.
// Header-only: a test binary that includes it links internal_database.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "internal/database/database.h"
#include "internal/models/settings.h"
#include "platform/core/result.h"
#include "platform/core/uuid.h"
#include "tests/server_harness.h"

namespace qelvar::tests {

// Creates and migrates the database under `data_dir` (a DATA_PATH of a
// server not yet started) and opens it, in the packaged form when `packaged`.
// Close its pool before the start.
inline core::Result<orm::DB> OpenDatabaseBeforeStart(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& home, bool packaged = false) {
  std::filesystem::create_directories(data_dir);
  database::InitOptions init;
  init.packaged = packaged;
  init.sleep = [](std::chrono::nanoseconds) {};
  init.migrations_dir = data_dir.parent_path() / "no-migrations";
  init.home = home.string();
  init.start_monitor = false;
  config::DatabaseConfig dbc;
  dbc.Driver = "sqlite";
  dbc.Path = (data_dir / "qelvar.db").string();
  return database::Open(dbc, "error", init);
}

// The same for the database of `server` (not yet started), for seeding rows
// the server reads.
inline core::Result<orm::DB> OpenServerDatabase(const ServerProcess& server) {
  const std::filesystem::path dir = server.dir().path();
  return OpenDatabaseBeforeStart(dir / "data", dir / "home");
}

// Seeds `settings` (key to value, each a key of the default settings, which
// gives its type and category).
inline core::Status SeedSettings(orm::DB& db, const std::map<std::string, std::string>& settings) {
  std::map<std::string, std::string> left = settings;
  for (models::SystemSettings s : models::GetDefaultSystemSettings()) {
    auto it = left.find(s.Key);
    if (it == left.end()) continue;
    s.ID = *core::NewUUID();
    s.Value = it->second;
    left.erase(it);
    if (auto st = db.Create(s); !st) return st;
  }
  if (!left.empty()) return core::Failf("not a default setting: {}", left.begin()->first);
  return core::Ok();
}

}  // namespace qelvar::tests
