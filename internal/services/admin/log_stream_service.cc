#include "internal/services/admin/log_stream_service.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/core/fd.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/http/websocket.h"

namespace qelvar::services {
namespace {

constexpr size_t kRingCapacity = 5000;
constexpr size_t kRingDrop = 1000;
constexpr int kHistory = 100;
// The capture reads up to a pipe's worth at once, after a short pause once a
// line is there (1 MB of pipe holds far more than a pause's worth of lines).
constexpr size_t kCaptureReadBytes = 1 << 16;
constexpr int kCapturePipeBytes = 1 << 20;
constexpr auto kCapturePause = std::chrono::microseconds(500);
// What the capture holds for a console that has stopped taking output (a
// disk in writeback, a terminal nobody reads): past either bound, further
// lines are dropped and counted rather than making the process's writers wait.
constexpr size_t kConsoleQueueChunks = 16384;
constexpr size_t kConsoleQueueBytes = 8 << 20;

int Rank(std::string_view level) {
  static constexpr std::string_view kNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "AUDIT"};
  for (int i = 0; i < 6; ++i) {
    if (kNames[i] == level) return i;
  }
  return -1;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string OffsetText(int seconds) {
  if (seconds == 0) return "Z";
  const char sign = seconds < 0 ? '-' : '+';
  const int a = std::abs(seconds) / 60;
  return fmt::format("{}{:02}:{:02}", sign, a / 60, a % 60);
}

// The zone offset a RFC 3339 text carries ("Z", "+08:00"), or INT_MIN.
int ParseOffset(std::string_view text) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) return 0;
  if (text.size() < 6) return INT_MIN;
  const std::string_view z = text.substr(text.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return INT_MIN;
  const int h = (z[1] - '0') * 10 + (z[2] - '0');
  const int m = (z[4] - '0') * 10 + (z[5] - '0');
  return (z[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

std::string InZone(const LogEntry& e, std::string_view layout) {
  if (e.OffsetSeconds == INT_MIN) return core::FormatTime(e.Timestamp, layout);
  return core::FormatTime(e.Timestamp + std::chrono::seconds(e.OffsetSeconds), layout, true);
}

bool ModuleAdmits(const std::vector<std::string>& modules, std::string_view module) {
  if (modules.empty()) return true;
  for (const auto& m : modules) {
    if (m == module) return true;
  }
  return false;
}

// The blanks of the pattern's \s: space, \t, \n, \f, \r (not \v).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t SkipBlanks(std::string_view s, size_t at) {
  while (at < s.size() && IsBlank(s[at])) ++at;
  return at;
}

// The byte forms a UTF-8 pattern reads as one character: ASCII, and a lead
// byte C2-DF, E0-EF or F0-F4 with its one, two or three continuation bytes
// (overlong three- and four-byte forms and surrogates included).
bool PatternUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (b < 0x80) {
      n = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

// A JSON string of valid UTF-8 as the JSON library's compact dump writes it:
// the short escapes, \u00xx for the other control bytes, everything else as is.
void AppendJsonText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> a{};
    for (int c = 0; c < 0x20; ++c) a[c] = true;
    a['"'] = a['\\'] = true;
    return a;
  }();
  out.push_back('"');
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out.append(s.substr(from, i - from));
    from = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.substr(from));
  out.push_back('"');
}

}  // namespace

std::optional<ConsoleLineParts> SplitConsoleLine(std::string_view line) {
  if (line.empty() || line.front() != '[' || !PatternUTF8(line)) return std::nullopt;
  // The brackets as the lazy groups take them: the first "]" after which the
  // rest can still match, trying later ones only when it cannot. What
  // follows the third bracket always matches.
  for (size_t e1 = line.find(']', 1); e1 != std::string_view::npos; e1 = line.find(']', e1 + 1)) {
    const size_t b2 = SkipBlanks(line, e1 + 1);
    if (b2 >= line.size() || line[b2] != '[') continue;
    for (size_t e2 = line.find(']', b2 + 1); e2 != std::string_view::npos; e2 = line.find(']', e2 + 1)) {
      const size_t b3 = SkipBlanks(line, e2 + 1);
      if (b3 >= line.size() || line[b3] != '[') continue;
      const size_t e3 = line.find(']', b3 + 1);
      if (e3 == std::string_view::npos) continue;
      ConsoleLineParts p;
      p.when = line.substr(1, e1 - 1);
      p.level = line.substr(b2 + 1, e2 - b2 - 1);
      p.module = line.substr(b3 + 1, e3 - b3 - 1);
      const size_t m = SkipBlanks(line, e3 + 1);
      const size_t bar = line.find('|', m);
      if (bar == std::string_view::npos) {
        p.message = line.substr(m);
        return p;
      }
      size_t end = bar;
      while (end > m && IsBlank(line[end - 1])) --end;
      p.message = line.substr(m, end - m);
      p.fields = line.substr(SkipBlanks(line, bar + 1));
      return p;
    }
  }
  return std::nullopt;
}

namespace {

// The "fields" object of a console line's "k=v, ..." part; empty when no part has a "=".
std::string ConsoleFieldsJSON(std::string_view fields) {
  // The pairs "k=v" between the commas; a part without "=" is dropped.
  thread_local std::vector<std::pair<std::string_view, std::string_view>> pairs;  // reused
  pairs.clear();
  // Valid UTF-8 (what the JSON library writes through unchanged): then so
  // is every key and value, cut at ASCII bytes.
  const bool plain = core::ValidUtf8Prefix(fields) == fields.size();
  size_t pos = 0;
  while (pos <= fields.size()) {
    size_t comma = fields.find(',', pos);
    if (comma == std::string::npos) comma = fields.size();
    const std::string_view part = Trim(fields.substr(pos, comma - pos));
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      pairs.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    }
    pos = comma + 1;
  }
  if (pairs.empty()) return {};
  if (!plain) {
    // The JSON library's replacement of malformed bytes, as it does it.
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : pairs) obj[std::string(k)] = std::string(v);
    return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // An object's keys in byte order; of equal keys the last one counts.
  // Insertion sort: stable, and the lists are short.
  for (size_t i = 1; i < pairs.size(); ++i) {
    const auto p = pairs[i];
    size_t j = i;
    for (; j > 0 && p.first < pairs[j - 1].first; --j) pairs[j] = pairs[j - 1];
    pairs[j] = p;
  }
  std::string out;
  out.reserve(fields.size() + 8 * pairs.size() + 2);
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendJsonText(out, pairs[i].first);
    out.push_back(':');
    AppendJsonText(out, pairs[i].second);
  }
  out.push_back('}');
  return out;
}

// The entry of a captured line (not blank) taken at `at`; its id is the ring's.
LogEntry ParseLine(std::string_view line, core::TimePoint at) {
  LogEntry e;
  e.Timestamp = at;
  const std::string_view trimmed = Trim(line);
  if (!trimmed.empty() && trimmed.front() == '{') {
    nlohmann::json doc = core::ParseJsonOrDiscarded(line);
    if (!doc.is_discarded() && doc.is_object()) {
      e.Message = std::string(line);
      e.Source = "application";
      auto text = [&](const char* k) -> const std::string* {
        auto it = doc.find(k);
        return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
      };
      e.Level = text("level") ? Upper(*text("level")) : "INFO";
      if (const std::string* m = text("module")) e.Module = *m;
      if (const std::string* m = text("message")) e.Message = *m;
      if (const std::string* t = text("timestamp")) {
        if (auto parsed = core::ParseTime(core::kRFC3339Nano, *t)) {
          e.Timestamp = *parsed;
          e.OffsetSeconds = ParseOffset(*t);
        }
      }
      if (!doc.empty()) e.FieldsJSON = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return e;
    }
  }
  e.Level = "INFO";
  e.Module = "system";
  e.Source = "console";
  if (const std::optional<ConsoleLineParts> parts = SplitConsoleLine(line)) {
    const std::string_view level = parts->level, module = parts->module, message = parts->message;
    const std::string_view fields = parts->fields;
    if (!level.empty()) e.Level = Upper(level);
    if (!module.empty()) e.Module = std::string(module);
    e.Message = std::string(message.empty() ? line : Trim(message));
    if (!fields.empty()) e.FieldsJSON = ConsoleFieldsJSON(fields);
  } else {
    e.Message = std::string(line);
    const std::string up = Upper(line);
    if (up.find("ERROR") != std::string::npos) {
      e.Level = "ERROR";
    } else if (up.find("WARN") != std::string::npos) {
      e.Level = "WARN";
    } else if (up.find("DEBUG") != std::string::npos) {
      e.Level = "DEBUG";
    } else if (up.find("FATAL") != std::string::npos) {
      e.Level = "FATAL";
    }
  }
  return e;
}

}  // namespace

struct LogStreamService::Client {
  std::shared_ptr<http::WebSocket> ws;
  std::mutex mu;  // guards level, modules
  std::string level = "DEBUG";
  std::vector<std::string> modules;
};

std::string EntryTime(const LogEntry& e) {
  if (e.OffsetSeconds == INT_MIN) return core::FormatTime(e.Timestamp, core::kRFC3339Nano);
  return InZone(e, "2006-01-02T15:04:05.999999999") + OffsetText(e.OffsetSeconds);
}

std::string EntryTimeMillis(const LogEntry& e) { return InZone(e, "2006-01-02 15:04:05.000"); }

std::string EncodeLogEntry(const LogEntry& e) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("id").String(e.ID);
  w.Key("timestamp").String(EntryTime(e));
  w.Key("level").String(e.Level);
  w.Key("module").String(e.Module);
  w.Key("message").String(e.Message);
  if (!e.FieldsJSON.empty()) w.Key("fields").Raw(e.FieldsJSON);
  if (!e.Source.empty()) w.Key("source").String(e.Source);
  w.EndObject();
  return out;
}

std::string EncodeLogEntries(const std::vector<LogEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += EncodeLogEntry(entries[i]);
  }
  out += ']';
  return out;
}

bool LevelAdmits(std::string_view filter, std::string_view entry_level) {
  if (entry_level == "AUDIT") return true;
  const int f = Rank(filter);
  const int e = Rank(entry_level);
  if (f < 0 || e < 0) return true;
  return e >= f;
}

bool IsLogLevelName(std::string_view level) { return Rank(level) >= 0; }

LogStreamService::LogStreamService(LogStreamOptions options)
    : log_(options.log.WithModule("log_stream")), console_queue_(kConsoleQueueChunks) {
  if (options.capture) StartCapture();
}

LogStreamService::~LogStreamService() { Shutdown(); }

std::unique_ptr<LogStreamService> NewLogStreamService(const logger::Logger& log, bool capture) {
  return std::make_unique<LogStreamService>(LogStreamOptions{.capture = capture, .log = log});
}

void LogStreamService::StartCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2][2] = {{-1, -1}, {-1, -1}};
  bool ok = ::pipe2(fds[0], O_CLOEXEC) == 0 && ::pipe2(fds[1], O_CLOEXEC) == 0;
  for (int i = 0; ok && i < 2; ++i) {
    saved_[i] = ::fcntl(i + 1, F_DUPFD_CLOEXEC, 3);
    ok = saved_[i] >= 0;
  }
  if (ok) ok = ::dup2(fds[0][1], 1) >= 0 && ::dup2(fds[1][1], 2) >= 0;
  if (!ok) {
    const int err = errno;
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] >= 0) {
        ::dup2(saved_[i], i + 1);
        ::close(saved_[i]);
        saved_[i] = -1;
      }
      for (int fd : fds[i]) {
        if (fd >= 0) ::close(fd);
      }
    }
    log_.Error("創建管道失敗", {{"error", std::strerror(err)}});
    return;
  }
  for (int i = 0; i < 2; ++i) {
    read_fd_[i] = fds[i][0];
    write_fd_[i] = fds[i][1];
    // Room for the lines of a capture pause (see CaptureLoop); a smaller
    // pipe (a system limit) only makes writers wait for the capture sooner.
    (void)::fcntl(write_fd_[i], F_SETPIPE_SZ, kCapturePipeBytes);
  }
  capturing_ = true;
  console_ = std::thread([this] { ConsoleLoop(); });
  capture_ = std::thread([this] { CaptureLoop(); });
}

void LogStreamService::CaptureLoop() {
  std::vector<char> storage(kCaptureReadBytes);
  char* const buf = storage.data();
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {open[i] ? read_fd_[i] : -1, POLLIN, 0};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // A moment for the lines that follow the first: a chatty burst (a
    // fleet's first reports write thousands of lines a second) is then read
    // and passed on in a few large chunks instead of waking this thread, and
    // switching to it, once a line.
    std::this_thread::sleep_for(kCapturePause);
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || p[i].revents == 0) continue;
      const ssize_t n = ::read(read_fd_[i], buf, storage.size());
      if (n == 0) {
        // Every write end is closed: only the drain does that.
        if (stop_) {
          open[i] = false;
          if (!partial_[i].empty()) HandToConsole(i, std::move(partial_[i]));
        }
        continue;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        const std::string line =
            core::FormatTime(core::Now(), "2006/01/02 15:04:05") + " 讀取日誌失敗: " + std::strerror(errno) + "\n";
        core::WriteAll(saved_[1], line);
        if (stop_) open[i] = false;
        continue;
      }
      // Whole lines go on, so that a chunk dropped for a full queue never
      // leaves half a line behind; the rest waits for its line break (a line
      // longer than a read goes on in pieces).
      std::string& partial = partial_[i];
      partial.append(buf, static_cast<size_t>(n));
      const size_t end = partial.rfind('\n');
      if (end == std::string::npos && partial.size() < kCaptureReadBytes) continue;
      const size_t cut = end == std::string::npos ? partial.size() : end + 1;
      std::string rest = partial.substr(cut);
      partial.resize(cut);
      HandToConsole(i, std::move(partial));
      partial = std::move(rest);
    }
  }
  console_queue_.Close();
}

void LogStreamService::HandToConsole(int stream, std::string bytes) {
  const size_t size = bytes.size();
  const size_t lines = std::max<size_t>(1, static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  if (console_bytes_.load(std::memory_order_relaxed) + size > kConsoleQueueBytes) {
    dropped_lines_.fetch_add(lines, std::memory_order_relaxed);
    return;
  }
  console_bytes_.fetch_add(size, std::memory_order_relaxed);
  if (!console_queue_.TryPush(ConsoleChunk{stream, std::move(bytes)})) {
    console_bytes_.fetch_sub(size, std::memory_order_relaxed);
    dropped_lines_.fetch_add(lines, std::memory_order_relaxed);
  }
}

void LogStreamService::ConsoleLoop() {
  while (std::optional<ConsoleChunk> chunk = console_queue_.Pop()) {
    console_bytes_.fetch_sub(chunk->bytes.size(), std::memory_order_relaxed);
    if (core::WriteAll(saved_[chunk->stream], chunk->bytes) == 0) Feed(chunk->bytes, chunk->stream);
    // Told once the console has caught up, through the capture like any line.
    if (console_queue_.Size() == 0) {
      if (const uint64_t dropped = dropped_lines_.exchange(0); dropped > 0) {
        log_.Error("Console output fell behind: log lines were dropped", {{"dropped_lines", dropped}});
      }
    }
  }
  capture_done_ = true;
}

void LogStreamService::Drain(std::chrono::milliseconds limit) {
  std::lock_guard lock(drain_mu_);
  if (!capturing_ || stop_) return;
  std::fflush(stdout);
  std::fflush(stderr);
  stop_ = true;
  for (int i = 0; i < 2; ++i) {
    ::dup2(saved_[i], i + 1);
    ::close(write_fd_[i]);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!capture_done_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (capture_done_) {
    capture_.join();
    console_.join();
  } else {
    // A child still holds a pipe open, or the console takes nothing; the process ends anyway.
    capture_.detach();
    console_.detach();
  }
}

void LogStreamService::Shutdown() {
  Drain(std::chrono::seconds(1));
  std::vector<std::shared_ptr<Client>> all;
  {
    std::unique_lock lock(clients_mu_);
    all.assign(clients_.begin(), clients_.end());
    clients_.clear();
  }
  for (auto& c : all) c->ws->Close();
}

void LogStreamService::Feed(std::string_view chunk, int stream) {
  std::string& tail = tail_[stream == 1 ? 1 : 0];
  tail.append(chunk);
  size_t start = 0;
  for (size_t nl = tail.find('\n'); nl != std::string::npos; nl = tail.find('\n', start)) {
    ProcessLine(std::string_view(tail).substr(start, nl - start));
    start = nl + 1;
  }
  tail.erase(0, start);
}

void LogStreamService::ProcessLine(std::string_view line) {
  if (Trim(line).empty()) return;
  const core::TimePoint at = core::Now();
  // With a console open the entry is sent at once, so it is parsed now
  // (before the lock, as a rule); otherwise only when someone reads it.
  std::optional<LogEntry> parsed;
  if (ClientCount() != 0) parsed = ParseLine(line, at);
  std::unique_lock lock(buffer_mu_);
  if (!parsed && ClientCount() == 0) {
    PushLocked(HeldEntry{LogEntry{.Timestamp = at}, std::string(line)});
    return;
  }
  if (!parsed) parsed = ParseLine(line, at);
  BroadcastEntryLocked(PushLocked(HeldEntry{std::move(*parsed), {}}).entry);
}

void LogStreamService::AddLogEntry(LogEntry entry) {
  std::unique_lock lock(buffer_mu_);
  BroadcastEntryLocked(PushLocked(HeldEntry{std::move(entry), {}}).entry);
}

LogStreamService::HeldEntry& LogStreamService::PushLocked(HeldEntry held) {
  const uint64_t n = ++counter_;
  if (ring_.size() >= kRingCapacity) ring_.erase(ring_.begin(), ring_.begin() + kRingDrop);
  const core::TimePoint now = core::Now();
  char id[48];
  char* end = std::to_chars(id, id + 20, n).ptr;
  *end++ = '-';
  end = std::to_chars(end, id + sizeof id,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())
            .ptr;
  LogEntry& entry = held.entry;
  entry.ID.assign(id, end);
  if (entry.Timestamp == core::TimePoint{}) entry.Timestamp = now;
  ring_.push_back(std::move(held));
  return ring_.back();
}

void LogStreamService::BroadcastEntryLocked(const LogEntry& added) {
  // Without a console open the message would be built for no one. A client
  // that joins later reads this entry in its history: it joins under
  // clients_mu_ and reads the ring under buffer_mu_, which is held here.
  if (ClientCount() == 0) return;
  Broadcast(R"({"type":"log","payload":{"entry":)" + EncodeLogEntry(added) + "}}", &added);
}

void LogStreamService::Broadcast(const std::string& message, const LogEntry* entry) {
  std::vector<std::shared_ptr<Client>> full;
  {
    std::shared_lock lock(clients_mu_);
    for (const auto& c : clients_) {
      if (entry != nullptr) {
        std::lock_guard f(c->mu);
        if (!LevelAdmits(c->level, entry->Level) || !ModuleAdmits(c->modules, entry->Module)) continue;
      }
      if (!c->ws->Send(message)) full.push_back(c);
    }
  }
  for (const auto& c : full) RemoveClient(c);
}

void LogStreamService::RemoveClient(const std::shared_ptr<Client>& c) {
  {
    std::unique_lock lock(clients_mu_);
    if (clients_.erase(c) == 0) return;
  }
  c->ws->Close();
}

size_t LogStreamService::ClientCount() {
  std::shared_lock lock(clients_mu_);
  return clients_.size();
}

std::vector<LogEntry> LogStreamService::GetRecentLogs(int limit, std::string_view level,
                                                      const std::vector<std::string>& modules) {
  std::shared_lock lock(buffer_mu_);
  return RecentLocked(limit, level, modules);
}

std::vector<LogEntry> LogStreamService::RecentLocked(int limit, std::string_view level,
                                                     const std::vector<std::string>& modules) {
  size_t from = 0;
  if (limit > 0 && static_cast<size_t>(limit) < ring_.size()) from = ring_.size() - static_cast<size_t>(limit);
  auto admitted = [&](const LogEntry& e) { return LevelAdmits(level, e.Level) && ModuleAdmits(modules, e.Module); };
  std::vector<LogEntry> out;
  for (size_t i = from; i < ring_.size(); ++i) {
    const HeldEntry& held = ring_[i];
    if (held.line.empty()) {
      if (admitted(held.entry)) out.push_back(held.entry);
      continue;
    }
    LogEntry e = ParseLine(held.line, held.entry.Timestamp);
    e.ID = held.entry.ID;
    if (admitted(e)) out.push_back(std::move(e));
  }
  return out;
}

core::Status LogStreamService::SetLogLevel(std::string_view global_level,
                                           const std::map<std::string, std::string>& module_levels) {
  std::unique_lock lock(level_mu_);
  current_level_ = std::string(global_level);
  module_levels_ = module_levels;
  log_.Info("日誌級別已更新", {{"global_level", current_level_}, {"module_count", module_levels_.size()}});
  std::string msg;
  core::JsonWriter w(msg);
  w.BeginObject().Key("type").String("level_update").Key("payload").BeginObject().Key("data").BeginObject();
  w.Key("global_level").String(current_level_);
  if (!module_levels_.empty()) {
    w.Key("module_levels").BeginObject();
    for (const auto& [k, v] : module_levels_) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject().EndObject().EndObject();
  Broadcast(msg, nullptr);
  return core::Ok();
}

std::pair<std::string, std::map<std::string, std::string>> LogStreamService::GetCurrentLevel() {
  std::shared_lock lock(level_mu_);
  return {current_level_, module_levels_};
}

void LogStreamService::ServeWebSocket(std::shared_ptr<http::WebSocket> ws) {
  auto client = std::make_shared<Client>();
  client->ws = ws;
  {
    // The history and the joining in one step, with no entry added
    // meanwhile: each entry reaches the client once, in the history or live
    // after it (a line logged as it joined came before its history).
    std::shared_lock ring(buffer_mu_);
    std::string history = R"({"type":"history","payload":{"logs":)" +
                          EncodeLogEntries(RecentLocked(kHistory, client->level, client->modules)) + "}}";
    std::unique_lock lock(clients_mu_);
    clients_.insert(client);
    client->ws->Send(std::move(history));
  }
  log_.Info("日誌流WebSocket客戶端已連接", {{"client_ip", ws->RemoteAddr()}});
  std::weak_ptr<Client> weak = client;
  ws->OnMessage([this, weak](std::string_view message, bool) {
    auto c = weak.lock();
    if (!c) return;
    nlohmann::json doc = core::ParseJsonOrDiscarded(message);
    if (doc.is_discarded() || !doc.is_object()) {
      RemoveClient(c);
      return;
    }
    auto type = doc.find("type");
    auto payload = doc.find("payload");
    if (type == doc.end() || *type != "set_filter" || payload == doc.end() || !payload->is_object()) return;
    std::lock_guard f(c->mu);
    if (auto l = payload->find("level"); l != payload->end() && l->is_string()) c->level = l->get<std::string>();
    if (auto m = payload->find("modules"); m != payload->end() && m->is_array()) {
      c->modules.clear();
      for (const auto& v : *m) {
        if (v.is_string()) c->modules.push_back(v.get<std::string>());
      }
    }
  });
  ws->OnClose([this, weak](const http::WebSocketCloseInfo& info) {
    if (info.by_peer && info.code != 1001 && info.code != 1006) {
      log_.Error("日誌流WebSocket意外關閉", {{"error", fmt::format("websocket: close {}", info.code)}});
    }
    if (auto c = weak.lock()) RemoveClient(c);
  });
}

}  // namespace qelvar::services
