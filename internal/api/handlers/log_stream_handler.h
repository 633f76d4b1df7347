// LogStreamHandler: the HTTP and WebSocket face of the live log console:
// "/ws/logs" (the captured entries live, token in the query) and the six
// routes under "/api/v1/logs" (recorded levels, recent entries, export files
// and their download, statistics). Replies are plain JSON objects.
//
// Export files live in "<TMPDIR>/qelvar-logs", a 0700 directory of this user
// (checked at every use); names are plain base names, files are created
// 0600 without following links and only regular files are served, streamed
// from the file. The directory is kept within LogExportLimits: after each save
// the oldest other files go first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/http/context.h"

namespace qelvar::services {
class AuthService;
class LogStreamService;
}  // namespace qelvar::services

namespace qelvar::handlers {

// The bounds of the export directory; a new export is always kept, even alone over them.
struct LogExportLimits {
  size_t max_files = 16;
  uint64_t max_bytes = uint64_t{512} << 20;
};

// The longest export file name accepted.
inline constexpr size_t kMaxLogFileName = 200;

class LogStreamHandler {
 public:
  LogStreamHandler(services::LogStreamService* service, std::shared_ptr<services::AuthService> auth,
                   const logger::Logger& log, LogExportLimits limits = {});

  void WebSocketLogs(http::Context& c);
  void GetLogLevel(http::Context& c);
  void SetLogLevel(http::Context& c);
  void GetRecentLogs(http::Context& c);
  void SaveLogs(http::Context& c);
  void GetLogStats(http::Context& c);
  void DownloadLogs(http::Context& c);

 private:
  services::LogStreamService* service_;
  std::shared_ptr<services::AuthService> auth_;
  logger::Logger log_;  // module "log_stream_handler"
  LogExportLimits limits_;
};

std::unique_ptr<LogStreamHandler> NewLogStreamHandler(services::LogStreamService* service,
                                                      std::shared_ptr<services::AuthService> auth,
                                                      const logger::Logger& log, LogExportLimits limits = {});

// "<TMPDIR or /tmp>/qelvar-logs", made 0700 when missing; refused when it is
// not a directory of this user with mode 0700 (a link included).
core::Result<std::string> LogExportDir();
// Not empty, at most kMaxLogFileName bytes, free of "/", "\\", ".." and
// control characters (a name ends up in a reply header).
bool PlainFileName(std::string_view name);
// Removes the oldest regular files of `dir` other than `keep` until the
// directory is within `limits`.
void PruneLogExports(const std::string& dir, std::string_view keep, const LogExportLimits& limits);

}  // namespace qelvar::handlers
