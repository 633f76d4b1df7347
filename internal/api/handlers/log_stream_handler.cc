/*
 * Serves the log routes: live streaming, reading and changing levels, recent entries and counts,
 * and saving entries to a file that can be downloaded later. A handler that needs the log service
 * checks its input first, then answers 500 if there is no service, and only then calls it. Saving
 * and downloading meet in one private directory: LogExportDir creates and checks it on each call,
 * PlainFileName keeps request names inside it, and after a save PruneLogExports deletes old files
 * to hold the limits. Streaming checks its own token, taken from the query string, before the
 * upgrade.
 */
#include "internal/api/handlers/log_stream_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/api/middleware/auth.h"
#include "internal/services/admin/admin.h"
#include "internal/utils/client_ip.h"
#include "platform/core/fd.h"
#include "platform/core/json_parse.h"
#include "platform/http/websocket.h"

namespace qelvar::handlers {
namespace {

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string Username(const http::Context& c) {
  auto u = middleware::CurrentUser(c);
  return u ? u->Username : std::string();
}

// A whole number in [lo, hi], or 0 for "not given"; false when it does not read.
bool ReadBounded(const nlohmann::json& v, int64_t lo, int64_t hi, int64_t& out) {
  if (v.is_null()) return true;
  if (!v.is_number_integer()) return false;
  // Written before the range check, so on false it may hold the refused value. A number above the
  // int64 range turns negative here and falls below `lo`, which is 1 in SaveLogs.
  out = v.get<int64_t>();
  return out == 0 || (out >= lo && out <= hi);
}

}  // namespace

// A name is accepted only as a single path component: no slash or backslash, no control character,
// at most kMaxLogFileName bytes. ".." is refused anywhere, so "a..b.log" fails as well, while
// "a.b.log" passes.
bool PlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxLogFileName || name.find("..") != std::string_view::npos) return false;
  for (char ch : name) {
    // Without the cast the bytes of UTF-8 names could be negative, fall below 0x20 and be refused.
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '/' || ch == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Deletes the oldest exports until both the file count and the byte total are within `limits`.
// `keep` is counted in both but is not a candidate: with max_files 3, `keep` and four others, the
// count starts at 5 and the two oldest go. Failures are passed over in silence.
void PruneLogExports(const std::string& dir, std::string_view keep, const LogExportLimits& limits) {
  struct Export {
    std::string path;
    timespec mtime;
    uint64_t size;
  };
  std::vector<Export> exports;
  uint64_t total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == keep) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // lstat looks at the entry itself, so links, like directories, are neither counted nor
    // deleted.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    exports.push_back({std::move(path), st.st_mtim, static_cast<uint64_t>(st.st_size)});
    total += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(d);
  struct stat kept {};
  if (!keep.empty() && ::lstat((dir + "/" + std::string(keep)).c_str(), &kept) == 0) {
    total += static_cast<uint64_t>(kept.st_size);
  }
  size_t count = exports.size() + (keep.empty() ? 0 : 1);
  // Oldest first; the name breaks ties between files of the same instant.
  std::sort(exports.begin(), exports.end(), [](const Export& a, const Export& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  for (const Export& e : exports) {
    // Both limits must hold to stop. If `keep` alone is over max_bytes, the loop just runs out of
    // candidates.
    if (count <= limits.max_files && total <= limits.max_bytes) break;
    // A file that cannot be deleted still counts, so a newer one is tried in its place.
    if (::unlink(e.path.c_str()) != 0) continue;
    --count;
    total -= e.size;
  }
}

// Returns the export directory, creating it on first use, and fails unless it is a real directory
// with mode exactly 0700 that belongs to this process's user. Both saving and downloading call it,
// so the check is repeated each time.
core::Result<std::string> LogExportDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both mean /tmp. Trailing slashes go, so "/var/tmp//" leads to
  // "/var/tmp/qelvar-logs"; a lone "/" is kept.
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/qelvar-logs";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::Failf("mkdir {}: {}", dir, std::strerror(errno));
  struct stat st {};
  // With lstat a link in that place shows as a link and fails S_ISDIR, whatever it points to.
  if (::lstat(dir.c_str(), &st) != 0) return core::Failf("lstat {}: {}", dir, std::strerror(errno));
  // In a shared temp directory another user could have made the name first, which the owner check
  // catches. mkdir's mode is cut by the umask, so a umask that removes owner bits also ends in
  // this failure.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    return core::Failf("{} is not a private directory of this user", dir);
  }
  return dir;
}

// `service` is a borrowed pointer: it must outlive the handler, and null is allowed since the
// methods that use it test for it. `auth` must be set for WebSocketLogs, which dereferences it.
LogStreamHandler::LogStreamHandler(services::LogStreamService* service, std::shared_ptr<services::AuthService> auth,
                                   const logger::Logger& log, LogExportLimits limits)
    : service_(service), auth_(std::move(auth)), log_(log.WithModule("log_stream_handler")), limits_(limits) {}

std::unique_ptr<LogStreamHandler> NewLogStreamHandler(services::LogStreamService* service,
                                                      std::shared_ptr<services::AuthService> auth,
                                                      const logger::Logger& log, LogExportLimits limits) {
  return std::make_unique<LogStreamHandler>(service, std::move(auth), log, limits);
}

void LogStreamHandler::WebSocketLogs(http::Context& c) {
  const std::string ip = utils::ClientIP(c);
  // Browsers cannot add an Authorization header to a WebSocket request, so the token comes in the
  // query.
  const std::string token = c.Query("token");
  if (token.empty()) {
    log_.Warn("WebSocket connection missing authentication token", {{"ip", ip}});
    return c.JSON(401, {{"error", "Authentication required"}});
  }
  // The token must validate and name an existing, active operator.
  const middleware::TokenCheck check = middleware::CheckQueryToken(*auth_, token);
  if (!check.ok()) {
    log_.Warn("WebSocket connection token verification failed", {{"ip", ip}, logger::Err(check.cause)});
    const bool invalid = check.refusal == middleware::TokenRefusal::kInvalidToken;
    return c.JSON(401, {{"error", invalid ? std::string("Invalid token") : std::string(check.RefusalText())}});
  }
  log_.Info("User starts a log streaming session", {{"username", check.claims.Username}, {"ip", ip}});
  // Tested before the upgrade, while a JSON error can still be sent.
  if (service_ == nullptr) return c.JSON(500, {{"error", "Log service not initialized"}});
  http::WebSocketOptions o;
  o.read_limit = 512;
  o.pong_wait = std::chrono::seconds(60);
  // Shorter than `pong_wait`, so a ping sent at 54 s leaves 6 s for the pong before the 60 s run
  // out.
  o.ping_period = std::chrono::seconds(54);
  o.write_wait = std::chrono::seconds(10);
  o.send_queue = 256;
  o.check_origin = [](const http::Context&) { return true; };
  auto ws = c.UpgradeWebSocket(o);
  if (!ws) {
    log_.Error("WebSocket upgrade failed", {logger::Err(ws.error()), {"username", check.claims.Username}});
    return;
  }
  service_->ServeWebSocket(*ws);
}

void LogStreamHandler::GetLogLevel(http::Context& c) {
  if (service_ == nullptr) return c.JSON(500, {{"error", "Log service not initialized"}});
  auto [global, modules] = service_->GetCurrentLevel();
  nlohmann::json m = nlohmann::json::object();
  for (const auto& [k, v] : modules) m[k] = v;
  c.JSON(200, {{"global_level", global}, {"module_levels", m}});
}

// Nothing reaches the service until the body and every level name have been checked, so one bad
// module leaves all levels as they were. `st` carries a problem with the body's shape; its text
// goes to the log while the client gets a general message.
void LogStreamHandler::SetLogLevel(http::Context& c) {
  nlohmann::json body;
  core::Status st = c.ShouldBindJSONValue(body);
  std::map<std::string, std::string> modules;
  std::string global;
  if (st && body.is_object()) {
    auto g = body.find("global_level");
    if (g == body.end() || !g->is_string() || g->get<std::string>().empty()) {
      st = core::Fail("global_level is required");
    } else {
      global = g->get<std::string>();
    }
    auto m = body.find("module_levels");
    if (st && m != body.end() && !m->is_null()) {
      if (!m->is_object()) {
        st = core::Fail("module_levels must be an object");
      } else {
        for (auto it = m->begin(); it != m->end(); ++it) {
          if (!it->is_string()) {
            st = core::Fail("module_levels values must be texts");
            break;
          }
          modules[it.key()] = it->get<std::string>();
        }
      }
    }
  } else if (st) {
    st = core::Fail("request body must be a JSON object");
  }
  if (!st) {
    log_.Warn("Invalid request parameters for setting log level", {logger::Err(st.error())});
    return c.JSON(400, {{"error", "請求參數無效"}});
  }
  if (!services::IsLogLevelName(global)) return c.JSON(400, {{"error", "Invalid log level"}});
  for (const auto& [k, v] : modules) {
    if (!services::IsLogLevelName(v))
      return c.JSON(400, {{"error", fmt::format("Module {} 's log level' {} Invalid", k, v)}});
  }
  if (service_ == nullptr) return c.JSON(500, {{"error", "Log service not initialized"}});
  (void)service_->SetLogLevel(global, modules);
  log_.Audit("User-set log level",
             {{"username", Username(c)}, {"global_level", global}, {"module_count", modules.size()}});
  nlohmann::json sent = body.contains("module_levels") ? body["module_levels"] : nlohmann::json(nullptr);
  c.JSON(200, {{"success", true},
               {"message", "Log level set successfully"},
               {"global_level", global},
               {"module_levels", sent}});
}

void LogStreamHandler::GetRecentLogs(http::Context& c) {
  int64_t limit = 0;
  if (auto l = c.GetQuery("limit"); l && !l->empty()) {
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it, so an old value would look
    // like a failure. `end` catches the rest: "50x" stops at the x and is refused. An explicit 0
    // passes and becomes 100 below.
    errno = 0;
    const long long v = std::strtoll(l->c_str(), &end, 10);
    if (errno != 0 || end == l->c_str() || *end != '\0' || (v != 0 && (v < 1 || v > 1000))) {
      log_.Warn("The log request parameter is invalid.", {{"error", "limit must be 1 to 1000"}});
      return c.JSON(400, {{"error", "請求參數無效"}});
    }
    limit = v;
  }
  if (limit == 0) limit = 100;
  std::string level = Upper(c.Query("level"));
  if (level.empty()) level = "DEBUG";
  const std::vector<std::string> modules = c.QueryArray("modules");
  if (service_ == nullptr) return c.JSON(500, {{"error", "Log service not initialized"}});
  const auto logs = service_->GetRecentLogs(static_cast<int>(limit), level, modules);
  std::string out =
      R"({"logs":)" + services::EncodeLogEntries(logs) + ",\"count\":" + std::to_string(logs.size()) + "}";
  c.JSONText(200, std::move(out));
}

void LogStreamHandler::GetLogStats(http::Context& c) {
  if (service_ == nullptr) return c.JSON(500, {{"error", "Log service not initialized"}});
  // The figures cover at most the 1000 entries asked for here, so total_logs is not a count of
  // everything ever logged.
  const auto logs = service_->GetRecentLogs(1000, "DEBUG", {});
  nlohmann::json levels = nlohmann::json::object();
  nlohmann::json modules = nlohmann::json::object();
  // Every entry counts, whatever its level: DEBUG admits all ranked ones and the unranked.
  for (const auto& e : logs) {
    levels[e.Level] = levels.value(e.Level, 0) + 1;
    modules[e.Module] = modules.value(e.Module, 0) + 1;
  }
  nlohmann::json out = {{"total_logs", logs.size()}, {"levels", levels}, {"modules", modules}};
  // With no entries both times are left out. Taking front() as the oldest relies on the service
  // returning entries oldest first.
  if (!logs.empty()) {
    out["oldest_log"] = services::EntryTime(logs.front());
    out["newest_log"] = services::EntryTime(logs.back());
  }
  c.JSON(200, out);
}

// Checks the fields one after another, fetches the entries, builds the whole file in memory,
// writes it to the export directory and then prunes. Each field check after the first is guarded
// by `st`, so the first error is the one logged.
void LogStreamHandler::SaveLogs(http::Context& c) {
  nlohmann::json body;
  core::Status st = c.ShouldBindJSONValue(body);
  if (st && !body.is_object()) st = core::Fail("request body must be a JSON object");
  std::string level;
  std::vector<std::string> modules;
  int64_t limit = 0;
  std::string format = "json";
  std::string filename;
  if (st) {
    if (auto v = body.find("level"); v != body.end() && !v->is_null()) {
      if (!v->is_string())
        st = core::Fail("level must be a text");
      else
        level = v->get<std::string>();
    }
    if (auto v = body.find("modules"); st && v != body.end() && !v->is_null()) {
      if (!v->is_array()) {
        st = core::Fail("modules must be a list");
      } else {
        for (const auto& m : *v) {
          if (!m.is_string()) {
            st = core::Fail("modules must be texts");
            break;
          }
          modules.push_back(m.get<std::string>());
        }
      }
    }
    if (auto v = body.find("limit"); st && v != body.end() && !ReadBounded(*v, 1, 10000, limit)) {
      st = core::Fail("limit must be 1 to 10000");
    }
    if (auto v = body.find("format"); st && v != body.end() && !v->is_null()) {
      if (!v->is_string()) {
        st = core::Fail("format must be a text");
      } else if (!v->get<std::string>().empty()) {
        format = v->get<std::string>();
        if (format != "json" && format != "text") st = core::Fail("format must be json or text");
      }
    }
    if (auto v = body.find("filename"); st && v != body.end() && !v->is_null()) {
      if (!v->is_string())
        st = core::Fail("filename must be a text");
      else
        filename = v->get<std::string>();
    }
  }
  if (!st) {
    log_.Warn("Invalid parameters for save log request", {logger::Err(st.error())});
    return c.JSON(400, {{"error", "Invalid request parameters"}});
  }
  if (!filename.empty() && !PlainFileName(filename)) return c.JSON(400, {{"error", "Invalid file name"}});
  if (limit == 0) limit = 1000;
  if (filename.empty()) filename = "qelvar_logs_" + core::FormatTime(core::Now(), "20060102_150405") + ".log";
  level = level.empty() ? "DEBUG" : Upper(level);
  if (service_ == nullptr) return c.JSON(500, {{"error", "Log service not initialized"}});
  auto dir = LogExportDir();
  if (!dir) {
    log_.Error("Failed to create temp directory", {logger::Err(dir.error())});
    return c.JSON(500, {{"error", "Failed to create temp directory"}});
  }
  // Format and ending are independent: "report" becomes "report.log" even for JSON, and
  // "report.json" is kept even for text.
  if (!filename.ends_with(".log") && !filename.ends_with(".json")) filename += ".log";
  const std::string path = *dir + "/" + filename;
  const auto logs = service_->GetRecentLogs(static_cast<int>(limit), level, modules);

  std::string content;
  if (format == "json") {
    // The ordered type writes keys in insertion order: export_time, logs, total_logs, and each
    // entry's keys as the service encoded them.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["export_time"] = core::FormatTime(core::Now(), core::kRFC3339Nano);
    doc["logs"] = nlohmann::ordered_json::array();
    for (const auto& e : logs) doc["logs"].push_back(nlohmann::ordered_json::parse(services::EncodeLogEntry(e)));
    doc["total_logs"] = logs.size();
    content = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } else {
    content = "# Qelvar Log Export\n# Export time: " + core::FormatTime(core::Now(), core::kRFC3339) +
              "\n# Summary Log: " + std::to_string(logs.size()) + " \n\n";
    for (const auto& e : logs) {
      content += "[" + services::EntryTimeMillis(e) + "] [" + e.Level + "] [" + e.Module + "] " + e.Message + "\n";
      if (!e.FieldsJSON.empty()) {
        const auto fields = core::ParseJsonOrDiscarded(e.FieldsJSON);
        content += "    Fields: " + fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
      }
    }
  }
  // A name already there is replaced, never written through (it may be a link).
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if anything has taken the name since the unlink, so the data goes
  // into a file created here, readable by this user only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && (core::WriteAll(fd, content) == 0 || format == "text");
  if (fd >= 0) ::close(fd);
  if (!ok) {
    if (format == "json") {
      log_.Error("保存JSON日誌文件失敗", {{"error", std::strerror(errno)}});
      return c.JSON(500, {{"error", "保存日誌文件失敗"}});
    }
    log_.Error("Failed to save text log file", {{"error", std::strerror(errno)}});
    return c.JSON(500, {{"error", "Failed to save text log file"}});
  }
  // Runs after the write so that the new file's size counts, and names it as `keep` so that it is
  // not deleted, however small the limits.
  PruneLogExports(*dir, filename, limits_);
  log_.Audit("User saves log files",
             {{"username", Username(c)}, {"filename", filename}, {"count", logs.size()}, {"format", format}});
  c.JSON(
      200,
      {{"success", true}, {"message", "Log file saved successfully"}, {"filename", filename}, {"count", logs.size()}});
}

// Finds a saved export by name and sends it as an attachment. A bad name gets 400; an unusable
// directory, a missing file, a link or a directory all get the same 404.
void LogStreamHandler::DownloadLogs(http::Context& c) {
  const std::string name = c.Param("filename");
  if (name.empty()) return c.JSON(400, {{"error", "File name cannot be empty"}});
  if (!PlainFileName(name)) return c.JSON(400, {{"error", "Invalid file name"}});
  auto dir = LogExportDir();
  if (!dir) return c.JSON(404, {{"error", "File does not exist"}});
  const std::string path = *dir + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return c.JSON(404, {{"error", "File does not exist"}});
  log_.Audit("User downloads log file", {{"username", Username(c)}, {"filename", name}});
  // Streamed from the file after the chain, never read into memory; a link
  // that replaced the file meanwhile is not followed.
  c.SetHeader("Content-Type", "application/octet-stream");
  if (!c.FileAttachment(path, name, /*follow_links=*/false)) {
    c.ResponseHeaders().Del("Content-Type");
    c.JSON(404, {{"error", "File does not exist"}});
  }
}

}  // namespace qelvar::handlers
