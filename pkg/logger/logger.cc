// UnifiedLogger: threshold, the two line forms, the write path, and the main logger.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/internal.h"
#include "pkg/logger/logger.h"
#include "platform/core/json_writer.h"
#include "platform/core/timer.h"

namespace qelvar::logger {

namespace detail {

void WriteNotice(int fd, core::TimePoint now, std::string_view text) {
  std::string line = core::FormatTime(now, "2006/01/02 15:04:05");
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  WriteAll(fd, line);
}

// Relies on the ascending order: the scan stops at the first time not before the cutoff. The
// comparison is strict, so an entry exactly as old as the window stays in it for one more
// nanosecond.
void TrimFront(std::vector<core::TimePoint>& times, size_t& head, core::TimePoint cutoff) {
  while (head < times.size() && times[head] < cutoff) ++head;
  if (head == times.size()) {
    times.clear();
    head = 0;
  } else if (head > 64 && head * 2 > times.size()) {
    // Erasing waits until the dead prefix is over 64 entries and more than half the list, so an
    // erase moves fewer times than it removes. With 129 times and head at 65, 130 > 129 holds: 65
    // go and 64 move. With head at 64 nothing is erased yet.
    times.erase(times.begin(), times.begin() + static_cast<ptrdiff_t>(head));
    head = 0;
  }
}

// The returned timer is borrowed: one passed in the options must outlive the tasks scheduled on
// it.
core::TimerThread& TimerOf(const TaskOptions& options) {
  return options.timer ? *options.timer : core::TimerThread::Shared();
}

uint64_t StartPeriodic(const TaskOptions& options, std::chrono::nanoseconds every, std::string_view started,
                       std::string_view failed, std::string recovered, std::function<void()> pass) {
  // Tested before the first notice, so options with the task switched off print nothing at all.
  if (!options.start_task) return 0;
  WriteNotice(options.notice_fd, NowOf(options.now), started);
  // This check follows the started notice, so a zero interval prints two lines, started and
  // failed, and then returns 0.
  if (every <= std::chrono::nanoseconds::zero()) {
    WriteNotice(options.notice_fd, NowOf(options.now), fmt::format("{}{}", failed, kNonPositiveInterval));
    return 0;
  }
  // The closure takes copies of the descriptor, clock and texts instead of a reference to the
  // options, because it runs on the timer thread after this call has returned.
  return TimerOf(options).Every(
      every, [fd = options.notice_fd, now = options.now, recovered = std::move(recovered), pass = std::move(pass)] {
        try {
          pass();
        } catch (const std::exception& e) {
          WriteNotice(fd, NowOf(now), recovered + e.what());
        }
      });
}

// Everything a logger and the loggers derived from it share.
struct LoggerCore {
  std::shared_ptr<const LogConfig> config;
  std::shared_ptr<const Masker> masker;
  // Null when rate limiting is disabled in the configuration or the process is packaged; Write
  // then skips the limiter check.
  std::shared_ptr<RateLimiter> limiter;
  int stdout_fd = 1;
  int stderr_fd = 2;
  bool text_form = false;
  // The number of "console" outputs in the configuration. Write repeats a JSON line this many
  // times, and 0 drops it.
  int console_outputs = 0;
  // An empty function means the real clock. Write also uses that to decide whether repeat counts
  // may be flushed from the timer.
  NowFn now;
  std::shared_ptr<Repeats> repeats;
};

// A module name with the piece of the JSON line around it built once, so that a log call appends
// one ready string. The frame begins by closing the level's quote and ends with the function's
// quote open, so it fits only between the level frame and the caller.
struct ModuleName {
  explicit ModuleName(std::string_view module) : name(module) {
    json_frame = "\",\"module\":";
    core::AppendJsonString(json_frame, name);
    json_frame += ",\"function\":\"";
  }
  std::string name;
  std::string json_frame;  // `","module":"<name>","function":"`
};

// Standing fields with storage of their own; the Field views point into it.
struct FieldStore {
  // Deques, because appending to one never moves its existing elements. In a vector, growth would
  // move the strings, and short ones keep their bytes inside the object, so views taken earlier
  // would dangle.
  std::deque<std::string> texts;
  std::deque<core::Error> errors;
  std::deque<nlohmann::json> jsons;
  std::vector<Field> fields;

  // Copies the key and whatever the value points at into this store, then rebuilds the value over
  // the copy. The caller's strings, errors and JSON may therefore be gone by the time the logger
  // is used.
  void Add(const Field& f) {
    std::string_view key = texts.emplace_back(f.Key);
    Value v = f.Val;
    switch (v.kind()) {
      case Value::Kind::kString:
        v = Value(std::string_view(texts.emplace_back(v.AsString())));
        break;
      case Value::Kind::kError:
        v = Value(errors.emplace_back(v.AsError()));
        break;
      case Value::Kind::kJson:
        v = Value(jsons.emplace_back(v.AsJson()));
        break;
      case Value::Kind::kBytes: {
        const std::string& b =
            texts.emplace_back(reinterpret_cast<const char*>(v.AsBytes().data()), v.AsBytes().size());
        v = Value::Bytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
        break;
      }
      // The remaining kinds need no storage here, so the copied Value is kept as it is.
      default:
        break;
    }
    fields.emplace_back(key, v);
  }
};

}  // namespace detail

namespace {

using detail::WriteAll;

thread_local HeldLines* tl_held = nullptr;  // this thread's innermost HoldLines list

// A finished line: held, or written at once.
void Emit(int fd, std::string_view line) {
  // The text has to be copied, since `line` views the thread's reused line buffer, which the next
  // entry overwrites.
  if (tl_held != nullptr) {
    tl_held->push_back({fd, std::string(line)});
    return;
  }
  WriteAll(fd, line);
}

// The line being built: a growable byte buffer whose appends inline (a
// std::string's do not), reused by each thread.
class LineBuf {
 public:
  // Keeps the allocation, so a thread soon stops allocating for lines of the usual length.
  void clear() { n_ = 0; }
  void push_back(char c) {
    if (n_ == cap_) Grow(1);
    p_[n_++] = c;
  }
  void append(std::string_view s) {
    // The subtraction cannot wrap, because n_ never exceeds cap_.
    if (cap_ - n_ < s.size()) Grow(s.size());
    std::memcpy(p_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  // Valid until the next append or clear, either of which may move or overwrite the bytes.
  std::string_view view() const { return {p_, n_}; }

 private:
  void Grow(size_t need) {
    // At least doubles, and leaves 512 spare bytes after what is needed now. A first append of 20
    // bytes gives max(0, 0 + 20 + 512) = 532; one more byte once that is full gives max(1064,
    // 1045) = 1064.
    size_t cap = std::max<size_t>(cap_ * 2, n_ + need + 512);
    auto bigger = std::make_unique<char[]>(cap);
    if (n_ > 0) std::memcpy(bigger.get(), p_, n_);
    // The old bytes must be copied before this assignment, which frees the block p_ still points
    // into.
    buf_ = std::move(bigger);
    p_ = buf_.get();
    cap_ = cap;
  }
  std::unique_ptr<char[]> buf_;
  char* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// Module() returns a reference, so a logger without a module needs an empty string that outlives
// the call.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

// ---- time texts, cached per second and thread (localtime is not cheap)

struct SecondCache {
  // No nanosecond time can reach this second, so the first lookup always misses and fills the
  // cache.
  int64_t sec = INT64_MIN;
  std::string head;  // "2006-01-02T15:04:05"
  std::string zone;  // "+08:00" or "Z"
};

// Rounds towards the past, so the remainder is always in 0..999999999. For -1 ns plain division
// gives 0 and -1; the correction turns that into second -1 and 999999999 nanoseconds.
int64_t FloorSeconds(core::TimePoint t, int64_t* nanos) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  *nanos = rem;
  return sec;
}

// The returned reference is to this thread's single slot. A call for a time in another second
// overwrites it, so use the texts before asking again.
const SecondCache& CachedSecond(core::TimePoint t, int64_t* nanos) {
  thread_local SecondCache cache;
  int64_t sec = FloorSeconds(t, nanos);
  if (sec != cache.sec) {
    // Only the whole second is formatted, so no fraction can appear and the zone starts at
    // character 19, right after "2006-01-02T15:04:05".
    std::string full = core::FormatTime(core::TimePoint(std::chrono::seconds(sec)), core::kRFC3339);
    cache.head = full.substr(0, 19);
    cache.zone = full.substr(19);
    cache.sec = sec;
  }
  return cache;
}

// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
void AppendTimestamp(LineBuf& out, core::TimePoint t) {
  int64_t nanos = 0;
  const SecondCache& c = CachedSecond(t, &nanos);
  out.append(c.head);
  if (nanos != 0) {
    char digits[9];
    // Filled from the right so that leading zeros survive: 5 ns gives "000000005", and 120000000
    // ns gives "120000000", which the trimming below shortens to "12".
    for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
    size_t len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(std::string_view(digits, len));
  }
  out.append(c.zone);
}

// "2006-01-02 15:04:05" in local time.
void AppendTextTime(LineBuf& out, core::TimePoint t) {
  int64_t nanos = 0;
  const SecondCache& c = CachedSecond(t, &nanos);
  // Takes the date and the time from the cached RFC 3339 text, leaving out the "T" at position 10
  // and the zone.
  out.append(std::string_view(c.head).substr(0, 10));
  out.push_back(' ');
  out.append(std::string_view(c.head).substr(11));
}

// ---- caller: "<package>.<Function>:<line>"

// The last directory of the source file: internal/config/config.cc gives "config".
std::string_view PackageOf(std::string_view file) {
  // A bare "main.cc" has no directory and gives an empty text; "config/config.cc" has a single one
  // and gives "config".
  size_t slash = file.find_last_of('/');
  if (slash == std::string_view::npos) return "";
  std::string_view dir = file.substr(0, slash);
  size_t prev = dir.find_last_of('/');
  return prev == std::string_view::npos ? dir : dir.substr(prev + 1);
}

// g++ names a function with its return type, scopes, parameters, qualifiers
// and any "[with T = ...]" suffix; keep only the bare name (a lambda counts as
// the function it is written in).
std::string_view BareFunctionName(std::string_view f) {
  // The steps depend on their order: suffix and lambda first, so that the last ')' closes the
  // function's own parameters; then the parameters; then template arguments; then everything up to
  // the last ':' or space. "void ns::Run(int)::<lambda()>" becomes "void ns::Run(int)", then "void
  // ns::Run", then "Run". The result is a view into `f`.
  if (size_t w = f.find(" [with "); w != std::string_view::npos) f = f.substr(0, w);
  if (size_t l = f.find("::<lambda"); l != std::string_view::npos) f = f.substr(0, l);
  if (size_t close = f.rfind(')'); close != std::string_view::npos) {
    // Walks back to the '(' that matches the last ')', because parameters can contain parentheses:
    // in "void f(void (*)(int))" the depth reaches 0 only at the one after "f".
    int depth = 0;
    size_t i = close + 1;
    while (i > 0) {
      --i;
      if (f[i] == ')') ++depth;
      if (f[i] == '(' && --depth == 0) break;
    }
    f = f.substr(0, i);
  }
  // The same backward matching for explicit template arguments, so "Make<Box<int>>" becomes
  // "Make".
  if (!f.empty() && f.back() == '>') {
    int depth = 0;
    size_t i = f.size();
    while (i > 0) {
      --i;
      if (f[i] == '>') ++depth;
      if (f[i] == '<' && --depth == 0) break;
    }
    f = f.substr(0, i);
  }
  int depth = 0;
  size_t i = f.size();
  while (i > 0) {
    char c = f[i - 1];
    if (c == '>') ++depth;
    if (c == '<') --depth;
    if (depth == 0 && (c == ':' || c == ' ')) break;
    --i;
  }
  return f.substr(i);
}

// Compares the two addresses, not the texts, which keeps the lookup cheap. Equal names at
// different addresses merely get an entry apiece with the same text. The line number is left out
// because calls within one function share the name.
struct CallerKey {
  const char* function;
  const char* file;
  bool operator==(const CallerKey&) const = default;
};
struct CallerKeyHash {
  size_t operator()(const CallerKey& k) const {
    return std::hash<const void*>()(k.function) * 31 + std::hash<const void*>()(k.file);
  }
};

// Appends the caller, escaped for a JSON string.
void AppendCaller(LineBuf& out, const std::source_location& loc) {
  // One table per thread, so no lock is needed. It grows with the number of distinct functions
  // that log, not with the number of lines.
  thread_local std::unordered_map<CallerKey, std::string, CallerKeyHash> names;
  CallerKey key{loc.function_name(), loc.file_name()};
  auto it = names.find(key);
  if (it == names.end()) {
    std::string_view fn = key.function ? BareFunctionName(key.function) : "";
    std::string name;  // JSON-escaped, without the quotes
    if (!fn.empty()) {
      std::string_view pkg = PackageOf(key.file ? key.file : "");
      core::AppendJsonString(name, pkg.empty() ? std::string(fn) : fmt::format("{}.{}", pkg, fn));
      // The quotes come off because the name goes inside a string already opened by the module
      // frame and closed by Write after the line number.
      name = name.substr(1, name.size() - 2);
    }
    it = names.emplace(key, std::move(name)).first;
  }
  // An empty name is cached too, so a location that cannot be named is parsed once and then reads
  // "unknown", without a line number.
  if (it->second.empty() || loc.line() == 0) {
    out.append("unknown");
    return;
  }
  out.append(it->second);
  out.push_back(':');
  fmt::format_int line(loc.line());
  out.append(std::string_view(line.data(), line.size()));
}

// ---- host facts, read once
// Never destroyed: the shared timer thread may still write a line while the
// process runs its exit-time destructors.

const std::string& HostName() {
  static const std::string* name = [] {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the text even if a
    // long name is cut. On failure an empty name is kept for the life of the process.
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return new std::string();
    return new std::string(buf);
  }();
  return *name;
}

// `,"syslog":{...}}` for a severity, built once.
const std::string& SyslogTail(int severity) {
  // Each tail closes two objects, "syslog" and the entry itself, so it has to be the last thing
  // appended before the newline.
  static const std::array<std::string, 8>* tails = [] {
    auto* t = new std::array<std::string, 8>;
    std::string host;
    core::AppendJsonString(host, HostName());
    for (int s = 0; s < 8; ++s) {
      (*t)[s] =
          fmt::format(R"(,"syslog":{{"facility":16,"severity":{},"hostname":{},"app_name":"qelvar","proc_id":{}}}}})",
                      s, host, static_cast<long>(::getpid()));
    }
    return t;
  }();
  // The mask keeps the index within the eight entries whatever severity is passed.
  return (*tails)[static_cast<size_t>(severity) & 7];
}

// ---- values

void AppendBase64(LineBuf& out, std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  // Written as i + 2 < size so that an empty or very short span does not wrap below zero. The last
  // one or two bytes are padded below: "M" gives "TQ==" and "Ma" gives "TWE=".
  for (; i + 2 < b.size(); i += 3) {
    uint32_t n = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t n = uint32_t{b[i]} << 16;
    if (rest == 2) n |= uint32_t{b[i + 1]} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

// Bytes a JSON string carries as they are (printable ASCII without the
// quote, backslash and the three HTML characters the writer escapes).
constexpr std::array<bool, 256> kPlainJson = [] {
  std::array<bool, 256> a{};
  // Control characters, 0x7f and bytes of 0x80 and above stay false, so text holding them takes
  // the slower escaping path.
  for (int c = 0x20; c < 0x7f; ++c) a[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return a;
}();

// The longest text one value of a line carries: a request may put megabytes
// into a field that a handler logs, and a line must stay a line. A longer text
// is cut (at a UTF-8 character boundary) and says how much was left out.
constexpr size_t kMaxLoggedText = 4096;

// Returns either `s` itself or a view of `store`, so both must outlive the result. For 5000 ASCII
// bytes the result is the first 4096 followed by "...[904 more bytes]".
std::string_view Bounded(std::string_view s, std::string& store) {
  if (s.size() <= kMaxLoggedText) return s;
  // s[cut] is the first byte left out. If it is a UTF-8 continuation byte, the cut falls inside a
  // character and moves back to that character's first byte.
  size_t cut = kMaxLoggedText;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  store = fmt::format("{}...[{} more bytes]", s.substr(0, cut), s.size() - cut);
  return store;
}

// AppendJsonString with a fast path for the common plain-ASCII text.
void AppendJson(LineBuf& out, std::string_view s) {
  // The whole text is checked before anything is appended, so the fallback starts from an
  // untouched line and never leaves half a value behind.
  for (char c : s) {
    if (!kPlainJson[static_cast<unsigned char>(c)]) {
      std::string escaped;
      core::AppendJsonString(escaped, s);
      out.append(escaped);
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

// The text form of a value with every secret masked: JSON values are masked
// as maps first (their text would hide "password":"x" from the patterns),
// then the whole text gets the free-text masking.
void AppendMaskedText(std::string& out, const Masker& masker, Value v) {
  std::string text;
  std::string bounded;
  if (v.kind() == Value::Kind::kJson) {
    text = core::ToJson(masker.MaskJson(v.AsJson()));
  } else if (v.kind() == Value::Kind::kString) {
    std::string scratch;
    // Strings are handled without the copy into `text`. `bounded` and `scratch` may back the view
    // being appended, so they live until the append is done.
    out.append(masker.MaskString(Bounded(v.AsString(), bounded), scratch));
    return;
  } else {
    v.AppendText(text);
  }
  std::string scratch;
  out.append(masker.MaskString(Bounded(text, bounded), scratch));
}

// The JSON form of a context value, masked by the map rules.
void AppendInt(LineBuf& out, int64_t v) {
  fmt::format_int text(v);
  out.append(std::string_view(text.data(), text.size()));
}

void AppendMaskedJson(LineBuf& out, const Masker& masker, std::string_view key, Value v) {
  using K = Value::Kind;
  // The key is judged before the value is looked at, so under a sensitive key a number or a whole
  // JSON document becomes the same fixed text.
  if (masker.IsSensitiveField(key)) {
    out.append("\"[REDACTED]\"");
    return;
  }
  std::string scratch;
  std::string bounded;
  switch (v.kind()) {
    case K::kNull:
      out.append("null");
      break;
    case K::kString:
      AppendJson(out, masker.MaskString(Bounded(v.AsString(), bounded), scratch));
      break;
    case K::kInt:
    case K::kInt64:
    case K::kDuration:
      // Durations are written as a bare integer here, while AppendText gives them as formatted
      // text.
      AppendInt(out, v.AsInt());
      break;
    case K::kUint: {
      fmt::format_int text(v.AsUint());
      out.append(std::string_view(text.data(), text.size()));
      break;
    }
    case K::kDouble: {
      std::string number;
      core::AppendJsonNumber(number, v.AsDouble());
      out.append(number);
      break;
    }
    case K::kBool:
      out.append(v.AsBool() ? "true" : "false");
      break;
    case K::kError: {
      std::string what = v.AsError().What();
      AppendJson(out, masker.MaskString(Bounded(what, bounded), scratch));
      break;
    }
    case K::kTime:
      AppendJson(out, core::FormatTime(v.AsTime(), core::kRFC3339Nano));
      break;
    case K::kJson: {
      std::string encoded;
      core::JsonWriter w(encoded);
      w.Value(masker.MaskJson(v.AsJson()));
      // A document too long for a line goes as the text of its cut start.
      if (encoded.size() > kMaxLoggedText) {
        // Cutting raw JSON would leave the line unparsable, so an oversized document is written as
        // a JSON string holding its first part.
        AppendJson(out, Bounded(encoded, bounded));
      } else {
        out.append(encoded);
      }
      break;
    }
    case K::kBytes:
      out.push_back('"');
      AppendBase64(out, v.AsBytes());
      out.push_back('"');
      break;
  }
}

// The key is not escaped, so pass only literals that need no escaping. The leading comma means
// this can't write the first member of an object.
void AppendKey(LineBuf& out, std::string_view literal_key) {
  out.push_back(',');
  out.push_back('"');
  out.append(literal_key);
  out.append("\":");
}

// The keys lifted out of "context"; the first byte and the length decide
// before any comparison.
enum class Lift { kNone, kError, kUserId, kClientIp, kErrorCode, kDeviceUuid, kDurationMs };
// The bounds are the lengths of "error" (5) and "device_uuid" (11). A new lifted key outside that
// range also needs the bounds changed, or it will stay in "context".
Lift LiftOf(std::string_view k) {
  if (k.size() < 5 || k.size() > 11) return Lift::kNone;
  switch (k[0]) {
    case 'e':
      if (k == "error") return Lift::kError;
      if (k == "error_code") return Lift::kErrorCode;
      return Lift::kNone;
    case 'u':
      return k == "user_id" ? Lift::kUserId : Lift::kNone;
    case 'c':
      return k == "client_ip" ? Lift::kClientIp : Lift::kNone;
    case 'd':
      if (k == "device_uuid") return Lift::kDeviceUuid;
      if (k == "duration_ms") return Lift::kDurationMs;
      return Lift::kNone;
    default:
      return Lift::kNone;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

const ProcessMode& GetProcessMode() {
  // The environment is read once, at the first call, and later changes have no effect. IS_PACKAGED
  // must be exactly "true", while a non-empty ELECTRON_RUN_AS_NODE of whatever value, even "0",
  // selects the text form.
  static const ProcessMode mode = [] {
    ProcessMode m;
    const char* packaged = std::getenv("IS_PACKAGED");
    const char* electron = std::getenv("ELECTRON_RUN_AS_NODE");
    m.packaged = packaged != nullptr && std::string_view(packaged) == "true";
    m.text_form = m.packaged || (electron != nullptr && *electron != '\0');
    return m;
  }();
  return mode;
}

std::string_view LevelText(Level level) {
  // Indexed by Level, as are kLevelFrames and kSeverity in Write: all three have to follow the
  // order of the enum.
  static constexpr std::string_view kNames[] = {"FATAL", "ERROR", "WARN", "INFO", "AUDIT", "DEBUG", "TRACE"};
  return kNames[static_cast<int>(level)];
}

// A smaller rank is more severe, and AUDIT ranks with INFO. Matching is exact, so "info" or a
// misspelt level in a configuration gets rank 0, the same as FATAL.
int LevelRank(std::string_view level) {
  if (level == "FATAL") return 0;
  if (level == "ERROR") return 1;
  if (level == "WARN") return 2;
  if (level == "INFO" || level == "AUDIT") return 3;
  if (level == "DEBUG") return 4;
  if (level == "TRACE") return 5;
  return 0;
}

// Has to agree with the kSeverity table in Write, which gives the same numbers by Level instead of
// by text. Unknown text gets 0, like FATAL.
int SyslogSeverity(std::string_view level) {
  if (level == "ERROR") return 3;
  if (level == "WARN") return 4;
  if (level == "INFO" || level == "AUDIT") return 6;
  if (level == "DEBUG" || level == "TRACE") return 7;
  return 0;
}

bool IsNeverDropped(std::string_view level) { return level == "ERROR" || level == "FATAL" || level == "AUDIT"; }

namespace {

// A time field's text, "2006-01-02 15:04:05.999999999 -0700 MST" in local
// time: the parts but the fraction are the same through a second, so they
// are formatted once a second. The cache is per thread and apart from the
// line times' (field times are seldom the current second); it holds a few
// seconds, as one line often carries two times (an old and a new start).
void AppendFieldTime(std::string& out, core::TimePoint t) {
  struct Second {
    int64_t sec = INT64_MIN;
    std::string head;  // "2006-01-02 15:04:05"
    std::string zone;  // " -0700 MST"
  };
  struct Cache {
    Second seconds[4];
    size_t next = 0;  // the one replaced next
  };
  thread_local Cache cache;
  int64_t nanos = 0;
  const int64_t sec = FloorSeconds(t, &nanos);
  Second* hit = nullptr;
  for (Second& s : cache.seconds) {
    if (s.sec == sec) hit = &s;
  }
  if (hit == nullptr) {
    hit = &cache.seconds[cache.next];
    // Slots are replaced in turn, regardless of which was used last. Up to four different seconds
    // can alternate without being formatted again.
    cache.next = (cache.next + 1) % std::size(cache.seconds);
    const core::TimePoint whole{std::chrono::seconds(sec)};
    hit->head = core::FormatTime(whole, "2006-01-02 15:04:05");
    hit->zone = core::FormatTime(whole, " -0700 MST");
    hit->sec = sec;
  }
  const Second& cached = *hit;
  out.append(cached.head);
  if (nanos != 0) {
    char digits[10];
    digits[0] = '.';
    for (int i = 9; i >= 1; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
    // Needs no lower bound: nanos was not zero, so some digit stops the trimming before it reaches
    // the point.
    size_t len = 10;
    while (digits[len - 1] == '0') --len;
    out.append(digits, len);
  }
  out.append(cached.zone);
}

}  // namespace

// The plain text of a value, with no masking and no length limit; code that prints it must add
// both, as AppendMaskedText does. Write also uses it to tell repeated entries apart. Bytes come
// out as decimal numbers, so 1, 2 and 255 give "[1 2 255]".
void Value::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kNull:
      out.append("<nil>");
      break;
    case Kind::kString:
      out.append(AsString());
      break;
    case Kind::kInt:
    case Kind::kInt64:
      out.append(fmt::format_int(u_.i).str());
      break;
    case Kind::kUint:
      out.append(fmt::format_int(u_.u).str());
      break;
    case Kind::kDouble:
      core::AppendV(out, u_.d);
      break;
    case Kind::kBool:
      out.append(u_.b ? "true" : "false");
      break;
    case Kind::kError:
      out.append(u_.err->What());
      break;
    case Kind::kTime:
      AppendFieldTime(out, AsTime());
      break;
    case Kind::kDuration:
      out.append(core::FormatDuration(AsDuration()));
      break;
    case Kind::kJson:
      out.append(core::ToJson(*u_.json));
      break;
    case Kind::kBytes: {
      out.push_back('[');
      bool first = true;
      for (uint8_t b : AsBytes()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(fmt::format_int(b).str());
      }
      out.push_back(']');
      break;
    }
  }
}

std::string Value::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

LogConfig MainLogConfig(bool packaged) {
  LogConfig c;
  c.GlobalLevel = "INFO";
  OutputConfig console;
  console.Type = "console";
  if (packaged) {
    c.Format = "text";
    console.Level = "INFO";
    c.Outputs = {console};
    // Names are matched whole: an entry for "middleware.cors" does nothing for "middleware", and a
    // module not listed here gets GlobalLevel.
    c.ModuleLevels = {
        {"middleware.logger", "INFO"},   {"middleware.requestid", "WARN"}, {"middleware.ratelimit", "INFO"},
        {"middleware.cors", "ERROR"},    {"config_repository", "WARN"},    {"config_service", "INFO"},
        {"config_normalizer", "WARN"},   {"config.converter", "WARN"},     {"device_repository", "INFO"},
        {"template_repository", "INFO"}, {"capability.validator", "INFO"}, {"alert_handler", "INFO"},
        {"alert_service", "INFO"},       {"alert_repository", "INFO"},
    };
    return c;
  }
  c.Format = "json";
  console.Level = "DEBUG";
  c.Outputs = {console};
  c.ModuleLevels = {{"main", "DEBUG"}};
  c.Performance.SlowQueryThresholdMS = 1000;
  // At most 30 entries in a 60 second window, shared by all modules. NewLogger creates a limiter
  // from this only when the process is not packaged.
  c.Performance.RateLimit = {true, std::chrono::seconds(60), 30};
  c.SensitiveFields = {"password", "secret", "token", "key"};
  return c;
}

// ---------------------------------------------------------------------------

Logger NewLogger(LogConfig config, const LoggerOptions& options) {
  auto core = std::make_shared<detail::LoggerCore>();
  core->config = std::make_shared<const LogConfig>(std::move(config));
  // Read from the core, since `config` was moved from in the line above.
  core->masker = NewMasker(core->config->SensitiveFields);
  bool packaged = detail::Packaged(options.packaged);
  const RateLimitConfig& rl = core->config->Performance.RateLimit;
  if (rl.Enabled && !packaged) {
    TaskOptions limiter = options.limiter;
    // Hands the logger's own decision to the limiter, so a forced setting on the logger also
    // governs the limiter's notices. A value set explicitly in the limiter options is kept.
    if (!limiter.packaged) limiter.packaged = packaged;
    core->limiter = NewRateLimiter(rl.Interval, rl.Burst, std::move(limiter));
  }
  core->stdout_fd = options.stdout_fd;
  core->stderr_fd = options.stderr_fd;
  core->text_form = options.text_form.value_or(GetProcessMode().text_form);
  core->console_outputs = static_cast<int>(std::count_if(core->config->Outputs.begin(), core->config->Outputs.end(),
                                                         [](const OutputConfig& o) { return o.Type == "console"; }));
  core->now = options.now;
  // One table for this logger and all those derived from it, so a repeat is counted across their
  // copies.
  core->repeats = std::make_shared<detail::Repeats>(detail::kRepeatBurst, detail::kRepeatWindow);

  Logger logger;
  logger.core_ = std::move(core);
  // Module "" instead of null: Rethreshold and Write read module_ without a check once there is a
  // core.
  logger.module_ = std::make_shared<const detail::ModuleName>("");
  logger.Rethreshold();
  return logger;
}

Logger NewSimpleLogger(std::string_view module, const LoggerOptions& options) {
  LogConfig c;
  c.GlobalLevel = "INFO";
  c.Format = "console";
  OutputConfig console;
  console.Type = "console";
  console.Level = "INFO";
  c.Outputs = {console};
  return NewLogger(std::move(c), options).WithModule(module);
}

// Needs core_ and module_ to be set, and must run again whenever the module changes, since
// threshold_ is a stored copy. With MainLogConfig(false), "main" has its own DEBUG entry and gets
// 4; other modules fall back to INFO and get 3.
void UnifiedLogger::Rethreshold() {
  const LogConfig& cfg = *core_->config;
  const std::string* level = &cfg.GlobalLevel;
  if (!module_->name.empty()) {
    auto it = cfg.ModuleLevels.find(module_->name);
    if (it != cfg.ModuleLevels.end()) level = &it->second;
  }
  threshold_ = LevelRank(*level);
}

UnifiedLogger UnifiedLogger::WithModule(std::string_view module) const {
  UnifiedLogger copy = *this;
  // A logger without a core has no configuration to take a threshold from, so it comes back
  // unchanged and the name is not kept.
  if (!core_) return copy;
  copy.module_ = std::make_shared<const detail::ModuleName>(module);
  copy.Rethreshold();
  return copy;
}

UnifiedLogger UnifiedLogger::WithFields(Fields fields) const {
  UnifiedLogger copy = *this;
  // A new store is filled instead of extending the current one, which other copies of this logger
  // may share. Old fields go in first, because Write lets the later of two equal keys win.
  auto store = std::make_shared<detail::FieldStore>();
  if (standing_) {
    for (const Field& f : standing_->fields) store->Add(f);
  }
  for (const Field& f : fields) store->Add(f);
  copy.standing_ = std::move(store);
  return copy;
}

// Replaces the context and does not merge it with the old one; a null pointer removes it.
UnifiedLogger UnifiedLogger::WithContext(std::shared_ptr<const LogContext> ctx) const {
  UnifiedLogger copy = *this;
  copy.context_ = std::move(ctx);
  return copy;
}

const std::shared_ptr<const Masker>& UnifiedLogger::GetMasker() const {
  // The accessor returns a reference, so the case without a core needs a null pointer with static
  // lifetime.
  static const std::shared_ptr<const Masker> none;
  return core_ ? core_->masker : none;
}

const std::string& UnifiedLogger::Module() const { return module_ ? module_->name : EmptyString(); }

const std::shared_ptr<RateLimiter>& UnifiedLogger::GetRateLimiter() const {
  static const std::shared_ptr<RateLimiter> none;
  return core_ ? core_->limiter : none;
}

MaskedField UnifiedLogger::MaskField(const Field& field) const {
  const auto& masker = core_ ? core_->masker : ServiceMasker();
  return masker->MaskField(field);
}

// Does not return: the process exits with status 1 even if the logger has no core or writing the
// entry throws.
void UnifiedLogger::Fatal(std::string_view msg, Fields fields, Loc loc) const {
  // What this thread holds goes out first, and the entry itself is never held.
  if (HeldLines* held = tl_held) {
    // Must be reset before WriteHeld, which otherwise sees an active list and appends the lines to
    // it instead of writing them.
    tl_held = nullptr;
    WriteHeld(*held);
    held->clear();
  }
  if (core_) {
    try {
      Write(Level::kFatal, msg, fields, loc);
    } catch (const std::exception& e) {
      // The entry could not be built, so a plain line goes straight to the descriptor and the exit
      // still happens.
      WriteAll(core_->stderr_fd, fmt::format("FATAL (logger panic): {} - {}\n", msg, e.what()));
    }
  }
  // _Exit neither flushes stdio buffers nor runs destructors and exit handlers, so buffered output
  // is pushed out by hand here.
  std::fflush(stdout);
  std::fflush(stderr);
  if (void (*hook)() = BeforeFatalExitHook().load()) hook();
  std::_Exit(1);
}

std::atomic<void (*)()>& BeforeFatalExitHook() {
  // A function-local static is built on first use, so a hook can be set from another file's static
  // initialiser whatever the initialisation order.
  static std::atomic<void (*)()> hook{nullptr};
  return hook;
}

void SetBeforeFatalExit(void (*hook)()) { BeforeFatalExitHook().store(hook); }

// Stages run in a fixed order: fold repeats, then either the text line to stderr, or limiter,
// field sorting and the JSON line to stdout. Neither core_ nor threshold_ is checked here, so
// callers must have done both. Folding comes first, so a folded WARN takes no place in the
// limiter's windows.
void UnifiedLogger::Write(Level level, std::string_view msg, Fields fields, const Loc& loc) const {
  const detail::LoggerCore& c = *core_;
  if ((level == Level::kError || level == Level::kWarn) && !detail::WritingRepeatSummary()) {
    // Only the same line folds: per-request lines differ in their fields
    // (path, client, request ID) and each of them is written.
    thread_local std::string identity;
    identity.clear();
    // The two separators keep key and value apart: "a"="bc" and "ab"="c" would both read "abc"
    // without them and be folded as one entry. Fields are added in call order, so the same fields
    // in another order count as a different line.
    auto add = [](std::string_view key, auto&& append) {
      identity.append(key);
      identity.push_back('\x1f');
      append();
      identity.push_back('\x1e');
    };
    if (context_) {
      add("trace_id", [&] { identity.append(context_->TextValue("trace_id")); });
      add("span_id", [&] { identity.append(context_->TextValue("span_id")); });
    }
    if (standing_) {
      for (const Field& f : standing_->fields) add(f.Key, [&] { f.Val.AppendText(identity); });
    }
    for (const Field& f : fields) add(f.Key, [&] { f.Val.AppendText(identity); });
    std::vector<detail::RepeatSummary> ended;
    bool schedule = false;
    // With a burst of 5 in 10 seconds, eight equal errors give five lines; the other three become
    // one "(repeated 3 times)" line once the window has ended.
    const bool admit = c.repeats->Admit(*this, level, msg, identity, loc, detail::NowOf(c.now), ended, schedule);
    // Written before the line buffer below is touched, because a count is a log line too and would
    // use the same thread-local buffer. It also happens when the present entry is itself folded.
    detail::WriteRepeatSummaries(ended);
    // A logger on an injected clock (tests) tells its counts only lazily.
    if (schedule && !c.now) detail::ScheduleRepeatFlush(c.repeats);
    if (!admit) return;
  }
  const Masker& masker = *c.masker;
  core::TimePoint now = detail::NowOf(c.now);
  // Reused by all loggers on this thread, so nothing called while the line is being built may log
  // on the same thread; it would overwrite the half-built line. The same goes for the `context`
  // list below.
  thread_local LineBuf out;
  out.clear();
  std::string scratch;

  if (c.text_form) {
    // No rate limit in this form; standing fields are not printed. Every
    // text is escaped: a name with a line break or a terminal control in it
    // must not forge a line or clear a screen.
    thread_local std::string escaped;
    auto append = [&](std::string_view text) {
      escaped.clear();
      core::AppendLogText(escaped, text);
      out.append(escaped);
    };
    out.push_back('[');
    AppendTextTime(out, now);
    out.append("] [");
    out.append(LevelText(level));
    out.append("] [");
    append(module_->name.empty() ? std::string_view("main") : std::string_view(module_->name));
    out.append("] ");
    std::string bounded;
    // Masked first and escaped second, so the masking patterns see the text as the caller wrote
    // it.
    append(masker.MaskString(Bounded(msg, bounded), scratch));
    bool first = true;
    for (const Field& f : fields) {
      // Gives "[time] [LEVEL] [module] message | a=1, b=2": a bar before the first field and
      // commas between the rest.
      out.append(first ? " | " : ", ");
      first = false;
      append(f.Key);
      out.push_back('=');
      if (masker.IsSensitiveField(f.Key)) {
        out.append("[REDACTED]");
      } else {
        std::string text;
        AppendMaskedText(text, masker, f.Val);
        append(text);
      }
    }
    out.push_back('\n');
    Emit(c.stderr_fd, out.view());
    return;
  }

  // Asked before the output count, so an entry takes its place in the limiter's windows even when
  // there is no console output to write it to.
  if (c.limiter && !c.limiter->Allow(module_->name, LevelText(level))) return;
  if (c.console_outputs == 0) return;

  // Standing fields, then the call's; a later key replaces an earlier one.
  const Field* lifted_error = nullptr;
  const Field* lifted_user = nullptr;
  const Field* lifted_client = nullptr;
  const Field* lifted_code = nullptr;
  const Field* lifted_device = nullptr;
  int64_t duration_ms = 0;
  thread_local std::vector<const Field*> context;
  context.clear();
  // Stores pointers, not copies; they point into standing_ and the caller's fields, which both
  // outlive this call. Standing fields are taken first, so for a lifted key the call's own field
  // overwrites the standing one.
  auto take = [&](const Field& f) {
    switch (LiftOf(f.Key)) {
      case Lift::kNone:
        context.push_back(&f);
        break;
      case Lift::kError:
        lifted_error = &f;
        break;
      case Lift::kUserId:
        lifted_user = &f;
        break;
      case Lift::kClientIp:
        lifted_client = &f;
        break;
      case Lift::kErrorCode:
        lifted_code = &f;
        break;
      case Lift::kDeviceUuid:
        lifted_device = &f;
        break;
      case Lift::kDurationMs:
        // Only a kInt64 value is used. Another kind leaves the duration as it was, and the field
        // does not go to "context" either.
        if (f.Val.kind() == Value::Kind::kInt64) duration_ms = f.Val.AsInt();
        break;
    }
  };
  if (standing_) {
    for (const Field& f : standing_->fields) take(f);
  }
  for (const Field& f : fields) take(f);
  // Insertion sort: stable, no allocation, and the lists are short. Keys
  // mostly differ in their first byte, which is compared before the rest.
  auto less = [](std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      // Compared as unsigned bytes to agree with string_view's own order. A signed comparison
      // would put non-ASCII keys first here and last there, and the sort would be inconsistent.
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  };
  for (size_t i = 1; i < context.size(); ++i) {
    const Field* f = context[i];
    size_t j = i;
    // Moves past strictly greater keys only, so equal keys keep their order: b=1, a=2, b=3 becomes
    // a=2, b=1, b=3, and the later b wins below.
    for (; j > 0 && less(f->Key, context[j - 1]->Key); --j) context[j] = context[j - 1];
    context[j] = f;
  }

  // Each frame closes the timestamp's quote and leaves the level's open for json_frame to close.
  // The pieces join into
  // {"timestamp":"...","level":"INFO","module":"main","function":"...","message":... and work only
  // in this sequence.
  static constexpr std::string_view kLevelFrames[] = {
      R"(","level":"FATAL)", R"(","level":"ERROR)", R"(","level":"WARN)",  R"(","level":"INFO)",
      R"(","level":"AUDIT)", R"(","level":"DEBUG)", R"(","level":"TRACE)",
  };
  out.append("{\"timestamp\":\"");
  AppendTimestamp(out, now);
  out.append(kLevelFrames[static_cast<int>(level)]);
  out.append(module_->json_frame);
  AppendCaller(out, loc);
  out.append("\",\"message\":");
  std::string bounded_msg;
  AppendJson(out, masker.MaskString(Bounded(msg, bounded_msg), scratch));

  // An empty text leaves the whole key out. No masking happens here, so text that may hold secrets
  // must be masked by the caller.
  auto text_key = [&](std::string_view key, std::string_view text) {
    if (text.empty()) return;
    AppendKey(out, key);
    std::string bounded;
    AppendJson(out, Bounded(text, bounded));
  };
  if (context_) {
    text_key("trace_id", context_->TextValue("trace_id"));
    text_key("span_id", context_->TextValue("span_id"));
  }
  auto lifted = [&](std::string_view key, const Field* f, bool masked) {
    if (f == nullptr) return;
    if (!masked && f->Val.kind() == Value::Kind::kString) return text_key(key, f->Val.AsString());
    std::string text;
    if (masked) {
      AppendMaskedText(text, masker, f->Val);
    } else {
      // Values of other kinds are turned into text, so an error_code of 42 is written as the
      // string "42", not as a number.
      f->Val.AppendText(text);
    }
    text_key(key, text);
  };
  lifted("device_uuid", lifted_device, false);
  lifted("user_id", lifted_user, false);
  lifted("client_ip", lifted_client, false);
  lifted("error", lifted_error, true);
  lifted("error_code", lifted_code, false);
  // Zero stands for "not given", so an entry that carries a duration of 0 shows no duration_ms.
  if (duration_ms != 0) {
    AppendKey(out, "duration_ms");
    AppendInt(out, duration_ms);
  }
  if (!context.empty()) {
    AppendKey(out, "context");
    out.push_back('{');
    bool first = true;
    for (size_t i = 0; i < context.size(); ++i) {
      // Of equal keys (adjacent after the stable sort) the last one wins.
      if (i + 1 < context.size() && context[i + 1]->Key == context[i]->Key) continue;
      if (!first) out.push_back(',');
      first = false;
      AppendJson(out, context[i]->Key);
      out.push_back(':');
      AppendMaskedJson(out, masker, context[i]->Key, context[i]->Val);
    }
    out.push_back('}');
  }
  static constexpr int kSeverity[] = {0, 3, 4, 6, 6, 7, 7};
  // This also closes the entry's own brace, so new keys have to be added above it.
  out.append(SyslogTail(kSeverity[static_cast<int>(level)]));
  out.push_back('\n');
  for (int i = 0; i < c.console_outputs; ++i) Emit(c.stdout_fd, out.view());
}

// ---------------------------------------------------------------------------

const Logger& InitMainLogger() {
  // Built by the first caller while concurrent callers wait, so the [INIT] lines appear once. If
  // creation throws outside packaged mode, the exception reaches the caller and the next call
  // tries again.
  static const Logger main_logger = [] {
    if (GetProcessMode().packaged) {
      WriteAll(1, "[INIT] Running in packaged environment, using simplified logging\n");
      try {
        return NewLogger(MainLogConfig(true)).WithModule("main");
      } catch (const std::exception& e) {
        WriteAll(1, fmt::format("[INIT] WARNING: Logger creation failed in packaged env: {}\n", e.what()));
        // Packaged mode carries on with a logger that has no core instead of failing the start.
        return Logger();
      }
    }
    auto both = [](std::string_view line) {
      WriteAll(1, line);
      WriteAll(2, line);
    };
    both("[INIT] Starting main logger initialization\n");
    both("[INIT] Creating main logger with config\n");
    Logger logger = NewLogger(MainLogConfig(false)).WithModule("main");
    both("[INIT] Main logger initialization completed\n");
    return logger;
  }();
  return main_logger;
}

const Logger& MainLogger() { return InitMainLogger(); }

// Scopes nest like a stack through outer_, so they must end in reverse order and on the thread
// that opened them. `into` is borrowed and has to outlive the scope.
HoldLines::HoldLines(HeldLines* into) : outer_(tl_held) { tl_held = into; }
HoldLines::~HoldLines() { tl_held = outer_; }

void WriteHeld(const HeldLines& lines) {
  // Inside another hold the lines join that list and go out with it. `lines` must not be the
  // active list itself, since it would be inserted into itself while it grows.
  if (tl_held != nullptr) {
    tl_held->insert(tl_held->end(), lines.begin(), lines.end());
    return;
  }
  std::string run;
  // Joins neighbouring lines for the same descriptor into one write without reordering across
  // descriptors: 1, 1, 2, 1 becomes three writes of two, one and one lines.
  for (size_t from = 0; from < lines.size();) {
    size_t to = from + 1;
    while (to < lines.size() && lines[to].fd == lines[from].fd) ++to;
    // A single line needs no joining, so it is written from where it lies without a copy.
    if (to - from == 1) {
      WriteAll(lines[from].fd, lines[from].text);
    } else {
      run.clear();
      for (size_t i = from; i < to; ++i) run.append(lines[i].text);
      WriteAll(lines[from].fd, run);
    }
    from = to;
  }
}

// tl_held points into this object, so a batch has to stay where it was created and end on the same
// thread.
LineBatch::LineBatch() : outer_(tl_held) { tl_held = &lines_; }

LineBatch::~LineBatch() {
  // The outer list is restored first; otherwise WriteHeld would find lines_ still active and add
  // it to itself. A nested batch thus hands its lines to the enclosing one, and the outermost
  // writes them.
  tl_held = outer_;
  WriteHeld(lines_);
}

}  // namespace qelvar::logger
