// Helpers shared by the config folder's own .cc files; not for other folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include <string>
#include <string_view>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::config::internal {

// The module loggers "config", "database_config" and "logger_config".
const logger::Logger& ConfigLog();
const logger::Logger& DatabaseLog();
const logger::Logger& LoggerLog();

// "mkdir /x: permission denied": the operation, the path and the system's text.
core::Error OsError(std::string_view op, std::string_view path, int err);

// Creates `dir` and its missing parents with `mode`; Ok when it is already a directory.
core::Status MkdirAll(const std::string& dir, mode_t mode);

// Writes `content` to a fresh file `path` (mode 0644) and removes it again.
core::Status WriteAndRemove(const std::string& path, std::string_view content);

// Logs `checking` at DEBUG, creates `dir` (0755) with its parents when it does
// not exist and then logs `created` at INFO. Returns the creation error.
core::Status EnsureDirectory(const logger::Logger& log, const std::string& dir, std::string_view checking,
                             std::string_view created);

// Writes and removes the 4-byte file `probe` beside `path`, then, when `path`
// exists, opens it with `open_flags`. Failures: "directory not writable: %v" and
// "<not_usable>: %v".
core::Status CheckFileUsable(const std::string& path, std::string_view probe, int open_flags,
                             std::string_view not_usable);

// The directory part of a path, as a shell's dirname gives it ("." when none).
std::string DirName(std::string_view path);

// ASCII lower case.
std::string Lower(std::string_view s);

// Whole milliseconds since `start`.
using core::MillisSince;

}  // namespace qelvar::config::internal
