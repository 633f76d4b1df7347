// LogStreamService: the engine of the live log console. It puts a pipe
// behind each of the process's stdout and stderr, passes every byte on
// unchanged to the stream it was written to (so redirected logs stay where
// the operator sent them), parses each line into a LogEntry (JSON lines of the
// logger, its text lines, or any other console line), keeps the newest 5000
// entries and streams new ones to WebSocket clients, each with its own level
// and module filter. It also records the console levels operators set; that
// record is reported and broadcast but filters nothing.
//
// Threads: the capture thread empties the pipes into a bounded queue and
// never writes; the console thread writes each chunk to the saved stream and
// parses it (the only caller of AddLogEntry in the running server); request
// threads for the queries; the WebSocket callbacks. Lock order: buffer_mu_
// before clients_mu_, level_mu_ before clients_mu_, clients_mu_ before a
// client's mu. A full client queue costs the client its connection; the
// capture never waits for a browser, nor for the console: a console that
// takes nothing (a disk in writeback, a terminal nobody reads) fills the
// queue, further lines are dropped and counted, and once the console has
// caught up an ERROR line (never rate limited) says how many. So a thread
// that logs waits at most for the capture to empty the pipe, never for the
// disk.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/core/bounded_queue.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::http {
class WebSocket;
}

namespace qelvar::services {

struct LogEntry {
  std::string ID{};
  core::TimePoint Timestamp{};
  int OffsetSeconds = INT_MIN;  // the zone the time was written in; INT_MIN: local
  std::string Level{};
  std::string Module{};
  std::string Message{};
  std::string FieldsJSON{};  // compact JSON object; empty when there are none
  std::string Source{};
};
// The entry as a JSON object: "id", "timestamp", "level", "module", "message",
// "fields" (left out when empty), "source" (left out when empty).
std::string EncodeLogEntry(const LogEntry& e);
// The entries as a JSON array of EncodeLogEntry objects.
std::string EncodeLogEntries(const std::vector<LogEntry>& entries);
// RFC 3339 with at most nine fraction digits (trailing zeros left out) in the entry's zone.
std::string EntryTime(const LogEntry& e);
// "2006-01-02 15:04:05.000" in the entry's zone.
std::string EntryTimeMillis(const LogEntry& e);

// The filter rule: AUDIT always passes, an unranked name on either side
// passes, else rank(entry) >= rank(filter).
bool LevelAdmits(std::string_view filter, std::string_view entry_level);
bool IsLogLevelName(std::string_view level);

// The parts of a console text line "[when] [LEVEL] [module] message | k=v, ...",
// as the pattern ^\[(.*?)\]\s*\[(.*?)\]\s*\[(.*?)\]\s*([^|]*?)(?:\s*\|\s*(.*))?$
// matched in UTF-8 would give them: each bracket ends at the first "]" that
// the rest of the form can follow, the message at the blanks before the
// first "|", the fields after the blanks behind it. None for another form,
// or for bytes that are not UTF-8. `line` holds no newline (the capture
// splits at them); the views point into it.
struct ConsoleLineParts {
  std::string_view when, level, module, message, fields;
};
std::optional<ConsoleLineParts> SplitConsoleLine(std::string_view line);

struct LogStreamOptions {
  bool capture = true;  // tests feed lines through Feed instead
  logger::Logger log;   // the service's own logger (module "log_stream")
};

class LogStreamService {
 public:
  explicit LogStreamService(LogStreamOptions options);
  ~LogStreamService();
  LogStreamService(const LogStreamService&) = delete;
  LogStreamService& operator=(const LogStreamService&) = delete;

  void AddLogEntry(LogEntry entry);
  // The newest `limit` entries (all when limit <= 0), oldest first, kept when
  // the level and module filters admit them.
  std::vector<LogEntry> GetRecentLogs(int limit, std::string_view level, const std::vector<std::string>& modules);
  core::Status SetLogLevel(std::string_view global_level, const std::map<std::string, std::string>& module_levels);
  std::pair<std::string, std::map<std::string, std::string>> GetCurrentLevel();
  // Takes over an upgraded connection: history first, then live entries.
  void ServeWebSocket(std::shared_ptr<http::WebSocket> ws);
  // The line splitter: a chunk as it came from the pipe of `stream` (0 stdout, 1 stderr).
  void Feed(std::string_view chunk, int stream = 0);
  // Puts the saved stdout and stderr back, lets the capture pass on what is
  // still in the pipe and waits for it at most `limit`. Called before _Exit.
  void Drain(std::chrono::milliseconds limit);
  // Ends the capture and every client.
  void Shutdown();
  size_t ClientCount();

 private:
  struct Client;
  // An entry as the ring holds it. A captured line read by no console is kept
  // as it came, with its id and capture time, and parsed only when it is
  // read: most lines of a busy server leave the ring unread.
  struct HeldEntry {
    LogEntry entry;    // complete, or only ID and Timestamp when `line` is set
    std::string line;  // the captured line; empty for a complete entry
  };
  void ProcessLine(std::string_view line);
  // Gives the entry its id and puts it in the ring; buffer_mu_ held.
  HeldEntry& PushLocked(HeldEntry held);
  void BroadcastEntryLocked(const LogEntry& entry);
  // GetRecentLogs with buffer_mu_ held.
  std::vector<LogEntry> RecentLocked(int limit, std::string_view level, const std::vector<std::string>& modules);
  void StartCapture();
  void CaptureLoop();
  // The capture's hand-over: queued for the console thread, or dropped and
  // counted when the queue is full.
  void HandToConsole(int stream, std::string bytes);
  void ConsoleLoop();
  void Broadcast(const std::string& message, const LogEntry* entry);
  void RemoveClient(const std::shared_ptr<Client>& c);

  logger::Logger log_;
  std::shared_mutex buffer_mu_;  // guards ring_
  std::deque<HeldEntry> ring_;
  std::shared_mutex clients_mu_;  // guards clients_
  std::set<std::shared_ptr<Client>> clients_;
  std::shared_mutex level_mu_;  // guards current_level_, module_levels_
  std::string current_level_ = "INFO";
  std::map<std::string, std::string> module_levels_;
  std::atomic<uint64_t> counter_{0};
  std::string tail_[2];  // the incomplete last line per stream; console thread (or Feed caller) only

  struct ConsoleChunk {
    int stream;  // 0 stdout, 1 stderr
    std::string bytes;
  };
  core::BoundedQueue<ConsoleChunk> console_queue_;  // capture thread -> console thread
  std::atomic<size_t> console_bytes_{0};            // bytes in console_queue_
  std::atomic<uint64_t> dropped_lines_{0};          // dropped since the last notice
  std::string partial_[2];                          // read past the last line break; capture thread only

  // Capture state: set up once by StartCapture, then read by the capture thread and Drain.
  bool capturing_ = false;
  int read_fd_[2] = {-1, -1};
  int write_fd_[2] = {-1, -1};
  int saved_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex drain_mu_;  // serialises Drain and Shutdown
  std::thread capture_;
  std::thread console_;
  std::atomic<bool> capture_done_{false};  // set by the console thread as it ends, after the capture
};

// Builds the service and starts the capture; fills nothing global.
std::unique_ptr<LogStreamService> NewLogStreamService(const logger::Logger& log, bool capture = true);

}  // namespace qelvar::services
