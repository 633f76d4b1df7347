/*
 * Builds the module loggers of the config code and does its file system groundwork: creating
 * directories, probing that a place can be written, and splitting paths. EnsureDirectory relies on
 * MkdirAll, and CheckFileUsable joins DirName with WriteAndRemove before it tries the file itself.
 * Failed system calls are turned into readable errors by OsError, which needs the errno value
 * taken before another call can change it. The loggers are the only state kept between calls.
 */
#include "internal/config/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/config/config.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/fd.h"

namespace qelvar::config {
namespace internal {
namespace {

// Every module logger of this folder: JSON, one console output, its own
// module at the same level, 60 s rate-limit window. Quieter in packaged mode.
logger::Logger ModuleLogger(std::string_view module, int64_t slow_query_ms, int burst,
                            std::vector<std::string> sensitive) {
  // One level serves both the global and the module's own setting, so a packaged run passes INFO
  // and any other run DEBUG.
  const std::string_view level = logger::IsPackaged() ? "INFO" : "DEBUG";
  return logger::NewModuleLogger({.module = module,
                                  .global_level = level,
                                  .own_level = level,
                                  .slow_query_ms = slow_query_ms,
                                  .rate_interval = std::chrono::seconds(60),
                                  .rate_burst = burst,
                                  .sensitive = std::move(sensitive)});
}

}  // namespace

const logger::Logger& ConfigLog() {
  static const logger::Logger log =
      ModuleLogger("config", 500, 20, {"password", "secret", "smtp_password", "jwt_secret", "shared_secret"});
  return log;
}

// The function-local static is built once, on the first call, even when several threads arrive
// together; later calls return the same object.
const logger::Logger& DatabaseLog() {
  static const logger::Logger log =
      ModuleLogger("database_config", 1000, 10, {"password", "user", "database", "host", "port"});
  return log;
}

const logger::Logger& LoggerLog() {
  static const logger::Logger log = ModuleLogger("logger_config", 200, 30, {"path", "output_path", "file_path"});
  return log;
}

// `err` is passed in rather than read from errno here, so callers can clean up first and still
// report the original failure.
core::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  // The system's texts start upper-case ("Permission denied"); ours read as one sentence.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return core::Error(fmt::format("{} {}: {}", op, path, text));
}

// An existing directory keeps its permissions; `mode` applies only to components made here and is
// narrowed by the process umask. If a later component fails, the parents already created stay in
// place.
core::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Ok();
    return core::Fail(OsError("mkdir", dir, ENOTDIR));
  }
  // Create each missing component from the top down.
  std::string prefix;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // The prefix grows by one component per round: "/srv/app/data" yields "", "/srv", "/srv/app"
    // and "/srv/app/data". The empty one before a leading slash is skipped.
    prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    // Saved at once, because the stat on the next line may overwrite errno.
    const int err = errno;
    // EEXIST is normal for parents that are already there, and also when another process creates
    // the directory in the meantime. If the existing entry is not a directory, the error becomes
    // ENOTDIR, which names the real obstacle.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return core::Fail(OsError("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
  }
  return core::Ok();
}

// O_TRUNC and the final unlink destroy a file that already has this name, so `path` must be one
// that no real data uses. A failed write also removes the partial file and returns the write
// error.
core::Status WriteAndRemove(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(OsError("open", path, errno));
  if (const int err = core::WriteAll(fd, content); err != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return core::Fail(OsError("write", path, err));
  }
  ::close(fd);
  if (::unlink(path.c_str()) != 0) return core::Fail(OsError("remove", path, errno));
  return core::Ok();
}

core::Status EnsureDirectory(const logger::Logger& log, const std::string& dir, std::string_view checking,
                             std::string_view created) {
  log.Debug(checking, {{"directory", dir}});
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return core::Ok();
  if (auto made = MkdirAll(dir, core::kDataDirMode); !made) return made;
  log.Info(created, {{"directory", dir}});
  return core::Ok();
}

// The directory is tested first, and a file that does not exist yet counts as usable. For
// "/data/app.db" and probe ".write_test", the file "/data/.write_test" is written and removed.
core::Status CheckFileUsable(const std::string& path, std::string_view probe, int open_flags,
                             std::string_view not_usable) {
  if (auto wrote = WriteAndRemove(DirName(path) + "/" + std::string(probe), "test"); !wrote) {
    return core::Failf("directory not writable: {}", wrote.error().What());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const int fd = ::open(path.c_str(), open_flags | O_CLOEXEC);
    if (fd < 0) return core::Failf("{}: {}", not_usable, OsError("open", path, errno).What());
    ::close(fd);
  }
  return core::Ok();
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // Normalizing works on the text alone, without looking at the disk: "data//./x/app.db" gives
  // "data/x". A slash left at the end is then stripped, except for the root.
  std::string dir = std::filesystem::path(std::string(path.substr(0, slash))).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace internal

// Calling each accessor once builds its static logger now instead of at the first log line.
// Repeated calls change nothing.
void InitLoggers() {
  internal::ConfigLog();
  internal::DatabaseLog();
  internal::LoggerLog();
}

}  // namespace qelvar::config
