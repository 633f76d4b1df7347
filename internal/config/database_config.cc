// Checks, display form and audit entry of the database section.
#include <fcntl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/config/internal.h"

namespace qelvar::config {
namespace {

using core::Fail;
using internal::DatabaseLog;

// Matching is exact and case-sensitive, so "Postgres" is refused. A name added here passes the
// driver check and goes on to the network validation, but GetDatabaseConnectionString and
// LogDatabaseConfigAudit compare driver names on their own and have to learn it too.
const std::vector<std::string> kValidDrivers = {"sqlite", "postgres", "mysql"};
const std::vector<std::string> kValidSSLModes = {"disable", "require", "verify-ca", "verify-full"};

core::Status ensureDirectoryExists(const std::string& dir) {
  return internal::EnsureDirectory(DatabaseLog(), dir, "Ensuring directory exists", "Database directory created");
}

// O_RDWR makes the check fail for a file that can be read but not written. O_CREAT is not passed,
// so a missing database file stays missing.
core::Status checkSQLitePermissions(const std::string& path) {
  return internal::CheckFileUsable(path, ".write_test", O_RDWR, "database file not accessible");
}

// Not a pure check: it creates the database directory when that is missing and briefly writes a
// probe file there. The directory step has to come first, because the probe needs a place to land.
// An empty path or a failed creation is an error, while a failed probe or open is only logged, so
// Ok does not prove that the file opens.
core::Status validateSQLiteConfig(const DatabaseConfig& db) {
  const auto& log = DatabaseLog();
  log.Debug("Validating SQLite configuration", {{"path", db.Path}});
  if (db.Path.empty()) {
    log.Error("SQLite validation failed: empty path");
    return Fail("database path is required for SQLite");
  }
  const std::string dir = internal::DirName(db.Path);
  if (auto made = ensureDirectoryExists(dir); !made) {
    log.Error("SQLite validation failed: cannot create directory", {{"directory", dir}, {"error", made.error()}});
    return core::Failf("cannot create database directory: {}", made.error().What());
  }
  // The bring-up reports an unusable file itself; here it is only a warning.
  if (auto perms = checkSQLitePermissions(db.Path); !perms) {
    log.Warn("SQLite permission check warning", {{"path", db.Path}, {"warning", perms.error().What()}});
  }
  log.Info("SQLite configuration validated successfully", {{"path", db.Path}, {"directory", dir}});
  return core::Ok();
}

// Stops at the first broken rule, in the order host, port, database name, so one call returns one
// error. An empty user or an unknown SSL mode leaves the result Ok. No connection is tried.
core::Status validateNetworkDBConfig(const DatabaseConfig& db) {
  const auto& log = DatabaseLog();
  const std::string host_masked = maskHost(db.Host);
  log.Debug("Validating network database configuration",
            {{"driver", db.Driver}, {"host_masked", host_masked}, {"port", db.Port}, {"database", db.Database}});
  if (db.Host.empty()) {
    log.Error("Network DB validation failed: empty host");
    return core::Failf("database host is required for {}", db.Driver);
  }
  if (db.Port <= 0) {
    log.Error("Network DB validation failed: invalid port", {{"driver", db.Driver}, {"port", db.Port}});
    return core::Failf("valid database port is required for {}", db.Driver);
  }
  if (db.Database.empty()) {
    log.Error("Network DB validation failed: empty database name");
    return core::Failf("database name is required for {}", db.Driver);
  }
  if (db.User.empty()) log.Warn("Network DB validation warning: empty user");
  // Only a non-empty mode of a postgres section is compared with the list; for mysql the value is
  // ignored.
  if (db.Driver == "postgres" && !db.SSLMode.empty() &&
      std::find(kValidSSLModes.begin(), kValidSSLModes.end(), db.SSLMode) == kValidSSLModes.end()) {
    const nlohmann::json valid = kValidSSLModes;
    log.Warn("Invalid SSL mode for PostgreSQL", {{"ssl_mode", db.SSLMode}, {"valid_modes", valid}});
  }
  log.Info("Network database configuration validated successfully",
           {{"driver", db.Driver}, {"host_masked", host_masked}, {"port", db.Port}});
  return core::Ok();
}

core::Status ValidateDatabaseSteps(const DatabaseConfig& db) {
  const auto& log = DatabaseLog();
  if (db.Driver.empty()) {
    log.Error("Database validation failed: empty driver");
    return Fail("database driver is required");
  }
  if (std::find(kValidDrivers.begin(), kValidDrivers.end(), db.Driver) == kValidDrivers.end()) {
    const nlohmann::json valid = kValidDrivers;
    log.Error("Database validation failed: invalid driver", {{"driver", db.Driver}, {"valid_drivers", valid}});
    return core::Failf("invalid database driver: {}", db.Driver);
  }
  // Past the list check, a driver other than sqlite can only be postgres or mysql.
  if (db.Driver == "sqlite") return validateSQLiteConfig(db);
  return validateNetworkDBConfig(db);
}

}  // namespace

core::Status ValidateDatabaseConfig(const DatabaseConfig& db) {
  DatabaseLog().Debug("Validating database configuration",
                      {{"driver", db.Driver}, {"has_path", !db.Path.empty()}, {"has_host", !db.Host.empty()}});
  const auto start = std::chrono::steady_clock::now();
  // The steps return from several places; going through one call lets the duration be logged for
  // failures as well as successes.
  auto result = ValidateDatabaseSteps(db);
  DatabaseLog().Debug("Database configuration validation completed", {{"duration_ms", internal::MillisSince(start)}});
  return result;
}

std::string maskHost(std::string_view host) {
  if (host.empty()) return "";
  if (host.find('.') != std::string_view::npos) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
      const size_t dot = host.find('.', pos);
      parts.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    if (parts.size() == 4) return fmt::format("{}.xxx.xxx.{}", parts[0], parts[3]);
  }
  // Two characters are kept at each end, so a 6-character host would hide only two. From 7
  // characters on, at least three are hidden, and the fixed stars do not reveal how many.
  if (host.size() < 7) return "***";
  return fmt::format("{}***{}", host.substr(0, 2), host.substr(host.size() - 2));
}

std::string GetDatabaseConnectionString(const DatabaseConfig& db, bool mask) {
  if (db.Driver == "sqlite") return fmt::format("sqlite://{}", db.Path);
  if (db.Driver != "postgres" && db.Driver != "mysql") return "unknown";
  std::string user = db.User;
  std::string host = db.Host;
  std::string name = db.Database;
  if (mask) {
    if (!user.empty()) user = "***";
    if (!name.empty()) name = "***";
    host = maskHost(host);
  }
  return fmt::format("{}://{}@{}:{}/{}", db.Driver, user, host, db.Port, name);
}

// Always uses the masked connection string and records user and password only as present or
// absent. A driver outside the three known ones still gets an entry, with "unknown" as its
// connection string and no driver-specific details.
void LogDatabaseConfigAudit(const DatabaseConfig& db, std::string_view action) {
  const std::string conn = GetDatabaseConnectionString(db, true);
  nlohmann::json details = {{"action", action}, {"driver", db.Driver}, {"connection_string", conn}};
  if (db.Driver == "sqlite") {
    details["path"] = db.Path;
    details["directory"] = internal::DirName(db.Path);
  } else if (db.Driver == "postgres" || db.Driver == "mysql") {
    details["host_masked"] = maskHost(db.Host);
    details["port"] = db.Port;
    details["ssl_mode"] = db.SSLMode;
    details["has_user"] = !db.User.empty();
    details["has_password"] = !db.Password.empty();
  }
  DatabaseLog().Audit(
      "Database configuration accessed",
      {{"action", action}, {"driver", db.Driver}, {"connection_string", conn}, {"config_details", details}});
}

}  // namespace qelvar::config
