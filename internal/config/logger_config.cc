// Checks, normalisation and audit entry of the log section.
#include <fcntl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/config/internal.h"

namespace qelvar::config {
namespace {

using core::Fail;
using internal::LoggerLog;
using internal::Lower;

// Entries must stay in lower case, since the checks lower the input before looking it up. The
// error texts print both lists in this order.
const std::vector<std::string> kValidLevels = {"trace", "debug", "info", "warn", "error", "fatal"};
const std::vector<std::string> kValidFormats = {"json", "text", "console"};

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Case does not matter: "WARN" passes, and cfg itself is left unchanged. An empty level is
// refused, so NormalizeLogConfig has to fill in the default first. The error text shows the
// lowered value, the log entry the one configured.
core::Status validateLogLevel(const std::string& level) {
  const std::string lower = Lower(level);
  if (Contains(kValidLevels, lower)) return core::Ok();
  auto err = core::Errorf("invalid log level: {}, valid levels: [{}]", lower, fmt::join(kValidLevels, " "));
  LoggerLog().Error("Log validation failed: invalid level", {{"level", level}, {"error", err}});
  return Fail(err);
}

// Works like validateLogLevel: "JSON" passes, and an empty format fails until NormalizeLogConfig
// has set one.
core::Status validateLogFormat(const std::string& format) {
  const std::string lower = Lower(format);
  if (Contains(kValidFormats, lower)) return core::Ok();
  auto err = core::Errorf("invalid log format: {}, valid formats: [{}]", lower, fmt::join(kValidFormats, " "));
  LoggerLog().Error("Log validation failed: invalid format", {{"format", format}, {"error", err}});
  return Fail(err);
}

core::Status ensureLogDirectoryExists(const std::string& dir) {
  auto made = internal::EnsureDirectory(LoggerLog(), dir, "Ensuring log directory exists", "Log directory created");
  if (!made) return core::Failf("cannot create log directory: {}", made.error().What());
  return core::Ok();
}

core::Status checkLogFilePermissions(const std::string& path) {
  // The flags hold neither O_TRUNC nor O_CREAT, so an open with them neither empties an existing
  // log nor creates a new one.
  return internal::CheckFileUsable(path, ".log_write_test", O_WRONLY | O_APPEND, "log file not writable");
}

core::Status validateLogOutputPath(const std::string& path) {
  const auto& log = LoggerLog();
  log.Debug("Validating log output path");
  // The two stream names are compared exactly, as in LogConfigAudit; any other spelling is treated
  // as a file path.
  if (path == "stdout" || path == "stderr") return core::Ok();
  // front() needs a non-empty path, which ValidateLogSteps ensures by skipping this check when
  // none is set. A relative path only draws a warning, and then depends on the working directory.
  if (path.front() != '/') log.Warn("Log output path is not absolute");
  const std::string dir = internal::DirName(path);
  // The directory comes first: the permission check on a file in a missing directory would fail
  // for the wrong reason.
  if (auto made = ensureLogDirectoryExists(dir); !made) return made;
  if (auto perms = checkLogFilePermissions(path); !perms) {
    return core::Failf("log file permission error: {}", perms.error().What());
  }
  log.Debug("Log output path validated successfully", {{"output_path", path}, {"directory", dir}});
  return core::Ok();
}

// Stops at the first failure. The level and format checks touch no files, so they run before the
// path check, and a misspelt level does not leave a new log directory behind. Those two log their
// own failures; a path failure is logged here.
core::Status ValidateLogSteps(const LogConfig& cfg) {
  if (auto s = validateLogLevel(cfg.Level); !s) return s;
  if (auto s = validateLogFormat(cfg.Format); !s) return s;
  if (!cfg.OutputPath.empty()) {
    if (auto s = validateLogOutputPath(cfg.OutputPath); !s) {
      LoggerLog().Error("Log validation failed: invalid output path",
                        {{"output_path", cfg.OutputPath}, {"error", s.error()}});
      return s;
    }
  }
  LoggerLog().Info("Log configuration validated successfully", {{"level", cfg.Level}, {"format", cfg.Format}});
  return core::Ok();
}

}  // namespace

core::Status ValidateLogConfig(const LogConfig& cfg) {
  LoggerLog().Debug("Validating log configuration",
                    {{"level", cfg.Level}, {"format", cfg.Format}, {"output_path", cfg.OutputPath}});
  const auto start = std::chrono::steady_clock::now();
  // Running the steps in a separate function lets the duration be logged on failure as well as on
  // success.
  auto result = ValidateLogSteps(cfg);
  LoggerLog().Debug("Log configuration validation completed", {{"duration_ms", internal::MillisSince(start)}});
  return result;
}

// Fills the defaults that ValidateLogConfig relies on, so it belongs before validation. Unknown
// values are only lowered, not replaced: "Verbose" becomes "verbose" and is refused later.
// OutputPath keeps its case, because file names may depend on it.
void NormalizeLogConfig(LogConfig& cfg) {
  const auto& log = LoggerLog();
  const auto start = std::chrono::steady_clock::now();
  log.Debug("Normalizing log configuration", {{"original_level", cfg.Level}, {"original_format", cfg.Format}});
  cfg.Level = Lower(cfg.Level);
  cfg.Format = Lower(cfg.Format);
  if (cfg.Level.empty()) {
    cfg.Level = "info";
    log.Debug("Set default log level to info");
  }
  if (cfg.Format.empty()) {
    cfg.Format = "json";
    log.Debug("Set default log format to json");
  }
  log.Info("Log configuration normalized",
           {{"level", cfg.Level}, {"format", cfg.Format}, {"output_path", cfg.OutputPath}});
  log.Debug("Log configuration normalization completed", {{"duration_ms", internal::MillisSince(start)}});
}

void LogConfigAudit(const LogConfig& cfg, std::string_view action) {
  // True only for a real file: an empty path and the two standard streams count as no file output.
  const bool has_file_output = !cfg.OutputPath.empty() && cfg.OutputPath != "stdout" && cfg.OutputPath != "stderr";
  const nlohmann::json details = {{"action", action},
                                  {"level", cfg.Level},
                                  {"format", cfg.Format},
                                  {"output_path", cfg.OutputPath},
                                  {"has_file_output", has_file_output}};
  LoggerLog().Audit("Log configuration accessed",
                    {{"action", action}, {"level", cfg.Level}, {"format", cfg.Format}, {"config_details", details}});
}

}  // namespace qelvar::config
