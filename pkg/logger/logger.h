// pkg/logger: the logging library every component writes through.
//
// Two line forms, chosen by the process mode alone:
//   - normal run: one JSON object per entry on stdout;
//   - packaged mode (IS_PACKAGED=true) or ELECTRON_RUN_AS_NODE set: one text
//     line "[time] [LEVEL] [module] message | k=v, k=v" on stderr.
// Each line is handed to the descriptor in one write(2), unbuffered, so
// concurrent lines never interleave and nothing is lost at std::_Exit.
//
// Call site:
//   log.Info("配置加載完成", {{"path", path}, {"count", n}});
//   log.Error("failed to open database", {{"error", err}, {"database_path", p}});
//   log.Debug("tick");
// Fields are views (key as string_view, value a small tagged union over
// string_view / int / int64 / uint64 / double / bool / Error / time / duration /
// JSON / bytes): building them never allocates. The level test is inline and
// runs before anything is formatted; the rate limiter is asked next; masking
// and formatting happen only for entries that are written.
//
// "function" in JSON lines is "<folder>.<Function>:<line>" from the call's
// std::source_location ("config.Load:123"): the last folder of the source
// file, and g++'s function name stripped of return type, scopes, parameters,
// qualifiers and template arguments (a lambda counts as the function it is
// written in). No stack is walked; "unknown" when the name is missing.
//
// Module loggers: each package keeps one logger, built lazily on first use
// by a function-local static (thread-safe, and after main has called
// InitMainLogger), never by a namespace-scope static:
//
//   // in internal/config/config.cc
//   namespace {
//   const logger::Logger& Log() {
//     static const logger::Logger log = logger::NewSimpleLogger("config");
//     return log;
//   }
//   }  // namespace
//
// A logger with its own LogConfig is built the same way:
//   static const logger::Logger log = logger::NewLogger(cfg).WithModule("device_service");
// Loggers are cheap value handles: copies and derived loggers (WithModule,
// WithFields, WithContext) share the configuration, Masker and RateLimiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/result.h"
#include "platform/core/time.h"

namespace re2 {
class RE2;
}
namespace qelvar::core {
class TimerThread;
}

namespace qelvar::logger {

// ---------------------------------------------------------------------------
// Process mode

// Read once from the environment (IS_PACKAGED exactly "true"; ELECTRON_RUN_AS_NODE
// non-empty) on first use; nothing can change them afterwards.
struct ProcessMode {
  bool packaged = false;   // IS_PACKAGED == "true"
  bool text_form = false;  // packaged || ELECTRON_RUN_AS_NODE non-empty
};
const ProcessMode& GetProcessMode();
inline bool IsPackaged() { return GetProcessMode().packaged; }

// ---------------------------------------------------------------------------
// Levels

// Levels are texts in upper case ("INFO"); any other text has rank 0 and
// syslog severity 0. Entries are made at DEBUG..AUDIT; TRACE is a threshold only.
enum class Level : uint8_t { kFatal, kError, kWarn, kInfo, kAudit, kDebug, kTrace };

std::string_view LevelText(Level level);
// FATAL 0, ERROR 1, WARN 2, INFO 3, AUDIT 3, DEBUG 4, TRACE 5, anything else 0.
int LevelRank(std::string_view level);
constexpr int LevelRank(Level level) {
  constexpr int kRanks[] = {0, 1, 2, 3, 3, 4, 5};
  return kRanks[static_cast<int>(level)];
}
// FATAL 0, ERROR 3, WARN 4, INFO 6, AUDIT 6, DEBUG 7, TRACE 7, anything else 0.
int SyslogSeverity(std::string_view level);
// ERROR, FATAL and AUDIT: never dropped by the limiter or the samplers.
bool IsNeverDropped(std::string_view level);

// ---------------------------------------------------------------------------
// Fields

// A field's value, captured without copying. Text is a view: it must outlive
// the logging call (a temporary std::string in the call expression does).
// WithFields copies what it keeps.
class Value {
 public:
  enum class Kind : uint8_t {
    kNull,  // absent value; "%v" gives "<nil>"
    kString,
    kInt,    // 32-bit and smaller signed (int, short)
    kInt64,  // long, long long (int64_t): the only kind "duration_ms" lifts
    kUint,
    kDouble,  // NaN and infinities are written as null in JSON
    kBool,
    kError,     // core::Error: its What() text
    kTime,      // system_clock time: RFC 3339 in JSON
    kDuration,  // nanoseconds: a number in JSON, "1m30s" as text
    kJson,      // a list, map or record given as a parsed JSON value
    kBytes,     // a byte list: base64 in JSON, "[BINARY DATA: n bytes]" when masked
  };

  Value() : kind_(Kind::kNull) { u_.i = 0; }
  Value(std::nullptr_t) : Value() {}
  Value(std::string_view s) : kind_(Kind::kString) { u_.s = {s.data(), s.size()}; }
  Value(const char* s) : Value(std::string_view(s ? s : "")) {}
  Value(char* s) : Value(static_cast<const char*>(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(bool b) : kind_(Kind::kBool) { u_.b = b; }
  Value(char) = delete;  // ambiguous: say std::string_view(&c, 1) or int{c}
  Value(short v) : kind_(Kind::kInt) { u_.i = v; }
  Value(int v) : kind_(Kind::kInt) { u_.i = v; }
  Value(long v) : kind_(Kind::kInt64) { u_.i = v; }
  Value(long long v) : kind_(Kind::kInt64) { u_.i = v; }
  Value(unsigned short v) : kind_(Kind::kUint) { u_.u = v; }
  Value(unsigned v) : kind_(Kind::kUint) { u_.u = v; }
  Value(unsigned long v) : kind_(Kind::kUint) { u_.u = v; }
  Value(unsigned long long v) : kind_(Kind::kUint) { u_.u = v; }
  Value(float v) : kind_(Kind::kDouble) { u_.d = v; }
  Value(double v) : kind_(Kind::kDouble) { u_.d = v; }
  Value(const core::Error& e) : kind_(Kind::kError) { u_.err = &e; }
  Value(const nlohmann::json& j) : kind_(Kind::kJson) { u_.json = &j; }
  template <typename D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t) : kind_(Kind::kTime) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d) : kind_(Kind::kDuration) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // Other pointers would silently become bool.
  template <typename T>
  Value(T*) = delete;

  static Value Bytes(std::span<const uint8_t> b) {
    Value v;
    v.kind_ = Kind::kBytes;
    v.u_.s = {reinterpret_cast<const char*>(b.data()), b.size()};
    return v;
  }

  Kind kind() const { return kind_; }
  std::string_view AsString() const { return {u_.s.p, u_.s.n}; }  // kString
  int64_t AsInt() const { return u_.i; }                          // kInt, kInt64, kTime, kDuration
  uint64_t AsUint() const { return u_.u; }
  double AsDouble() const { return u_.d; }
  bool AsBool() const { return u_.b; }
  const core::Error& AsError() const { return *u_.err; }
  const nlohmann::json& AsJson() const { return *u_.json; }
  std::span<const uint8_t> AsBytes() const { return {reinterpret_cast<const uint8_t*>(u_.s.p), u_.s.n}; }
  core::TimePoint AsTime() const { return core::TimePoint(std::chrono::nanoseconds(u_.i)); }
  std::chrono::nanoseconds AsDuration() const { return std::chrono::nanoseconds(u_.i); }

  // The default text form "%v": text unchanged, numbers in decimal (floats in
  // the %v form of core::FormatV), true/false, an error's message, "<nil>",
  // a duration as "1m30s", a time as "2006-01-02 15:04:05.999999999 -0700 MST",
  // JSON values as compact JSON, bytes as "[1 2 3]".
  std::string Text() const;
  void AppendText(std::string& out) const;
  // A Go-style type name for "[%T]" placeholders: "string", "int", "int64",
  // "uint64", "float64", "bool", "error", "time.Time", "time.Duration",
  // "map[string]interface {}", "[]interface {}", "[]uint8", "<nil>".
  std::string_view TypeName() const;

 private:
  struct Str {
    const char* p;
    size_t n;
  };
  union U {
    Str s;
    int64_t i;
    uint64_t u;
    double d;
    bool b;
    const core::Error* err;
    const nlohmann::json* json;
  } u_;
  Kind kind_;
};

// One structured item of an entry. Trivially copyable; views only.
struct Field {
  std::string_view Key;
  Value Val;

  Field(std::string_view key, Value value) : Key(key), Val(value) {}
};

inline Field F(std::string_view key, Value value) { return Field(key, value); }
// Shorthand for the lifted "error" field.
inline Field Err(const core::Error& e) { return Field("error", Value(e)); }

// A field that owns its text; what MaskField returns. Converts to a Field
// that views into it, so keep it alive while that Field is used (inside one
// logging call expression it is).
class MaskedField {
 public:
  MaskedField(std::string_view key, Value value);       // unchanged value
  MaskedField(std::string_view key, std::string text);  // replaced by a text

  std::string_view Key() const { return key_; }
  Value Val() const { return owns_text_ ? Value(std::string_view(text_)) : value_; }
  operator Field() const { return Field(key_, Val()); }

 private:
  std::string key_;
  std::string text_;
  Value value_;
  bool owns_text_ = false;
};

// ---------------------------------------------------------------------------
// Configuration of one logger (distinct from the configuration file's log section)

struct OutputConfig {
  std::string Type = {};   // "console", "file" or "syslog"; only "console" writes
  std::string Level = {};  // carried, does not filter
  std::string Path = {};
  int MaxSizeMB = 0;
  int MaxAgeDays = 0;
  int MaxBackups = 0;
  std::string Network = {};
  std::string Address = {};
  std::string Facility = {};
  std::string Tag = {};
};

struct RateLimitConfig {
  bool Enabled = false;
  std::chrono::nanoseconds Interval{0};
  int Burst = 0;
};

struct PerformanceConfig {
  int64_t SlowQueryThresholdMS = 0;  // carried for components; the library never reads it
  RateLimitConfig RateLimit = {};
};

struct LogConfig {
  std::string GlobalLevel = {};  // threshold of every module not in ModuleLevels
  std::string Format = {};       // "json", "console" or "text"; carried only
  std::vector<OutputConfig> Outputs = {};
  std::map<std::string, std::string> ModuleLevels = {};
  PerformanceConfig Performance = {};
  std::vector<std::string> SensitiveFields = {};
};

// The main logger's configuration: default mode (JSON, INFO, console output at
// DEBUG, "main" at DEBUG, slow query 1000 ms, 30 per 60 s, "password",
// "secret", "token", "key") or packaged mode (text, INFO, the 14 module levels).
LogConfig MainLogConfig(bool packaged);

// ---------------------------------------------------------------------------
// Options for tests and benchmarks (the defaults are the real process)

using NowFn = std::function<core::TimePoint()>;

// For RateLimiter, LogSampler and AdaptiveSampler.
struct TaskOptions {
  NowFn now;                           // clock of the windows and draws; default core::Now
  int notice_fd = 2;                   // notices go here (stderr)
  std::optional<bool> packaged;        // default: GetProcessMode().packaged
  core::TimerThread* timer = nullptr;  // default: core::TimerThread::Shared()
  bool start_task = true;              // false: no periodic task (tests call Cleanup/Adjust)
};

struct LoggerOptions {
  int stdout_fd = 1;              // JSON lines
  int stderr_fd = 2;              // text lines
  std::optional<bool> text_form;  // default: GetProcessMode().text_form
  std::optional<bool> packaged;   // default: GetProcessMode().packaged (limiter or none)
  NowFn now;                      // entry times; default core::Now
  TaskOptions limiter;            // for the rate limiter NewLogger builds
};

// ---------------------------------------------------------------------------
// Masker: keeps secrets out of the output. Immutable once built; any number of
// threads may use one at once.

class Masker {
 public:
  // `sensitive_fields` are lower-cased; the five patterns are compiled here.
  explicit Masker(const std::vector<std::string>& sensitive_fields);
  ~Masker();
  Masker(const Masker&) = delete;
  Masker& operator=(const Masker&) = delete;

  // The name test: equal to a configured name, or containing a built-in
  // fragment ("password", "passwd", "pwd", "secret", "key", "token", "auth",
  // "credential", "private", "api_key", "access_token", "refresh_token"),
  // both case-insensitively.
  bool IsSensitiveField(std::string_view name) const;
  // Free-text masking with the five patterns, in order.
  std::string MaskString(std::string_view text) const;
  // The same without a copy when nothing matches: returns `text` itself, or a
  // view of `scratch` holding the masked text.
  std::string_view MaskString(std::string_view text, std::string& scratch) const;
  void AppendMasked(std::string& out, std::string_view text) const;
  // Map masking of an object (sensitive keys lose their value, texts are
  // masked, nested maps and lists followed); lists by the same rules without
  // names; other values unchanged. Input is never changed.
  nlohmann::json MaskJson(const nlohmann::json& value) const;
  // Sensitive key: absent stays absent, a text becomes "[REDACTED]" (empty
  // stays empty), bytes "[BINARY DATA: n bytes]", anything else "[<type>]".
  // Otherwise a text gets free-text masking and anything else is unchanged.
  MaskedField MaskField(std::string_view key, Value value) const;
  MaskedField MaskField(const Field& field) const { return MaskField(field.Key, field.Val); }

  // "sha256:" and the first 8 hex digits of the SHA-256 digest; "" for "".
  static std::string HashSensitive(std::string_view text);
  // "aa:bb:cc:XX:XX:XX"; 8+ bytes without six parts: first 8 bytes + "[REDACTED]".
  static std::string MaskMAC(std::string_view mac);
  // "a.b.XXX.XXX", "a:b:XXXX:XXXX:...", or "[REDACTED IP]".
  static std::string MaskIP(std::string_view ip);
  // "j***n@example.com", "***@example.com", or "[REDACTED]".
  static std::string MaskEmail(std::string_view email);
  // Describes a value without showing it: {"type"} and, for a JSON object,
  // "keys_count", "has_sensitive", "checksum" (first 8 characters of
  // HashSensitive of its compact text). Records are passed as JSON objects.
  nlohmann::json MaskConfig(Value value) const;

 private:
  std::vector<std::string> sensitive_fields_;  // lower case
  std::unique_ptr<re2::RE2> patterns_[5];
};

std::shared_ptr<const Masker> NewMasker(const std::vector<std::string>& sensitive_fields);

// The shared service Masker ("key", "secret", "password", "token"), built on
// first use.
const std::shared_ptr<const Masker>& ServiceMasker();

// ---------------------------------------------------------------------------
// RateLimiter: at most `burst` JSON entries per `interval` per logger, and a
// share of that per module and level. ERROR, FATAL and AUDIT always pass.
// Its clean-up runs on the shared timer thread every interval. Thread-safe.

class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  bool Allow(std::string_view module, std::string_view level);
  // {"global_count", "global_current", "module_count", "interval", "burst",
  //  "last_cleanup", "modules": {module: {level: n}}}
  nlohmann::json GetStatistics() const;
  void Reset();
  void UpdateConfig(std::chrono::nanoseconds interval, int burst);
  // One clean-up pass (what the periodic task runs).
  void Cleanup();

  struct Counter {
    int64_t count = 0;
    std::vector<core::TimePoint> timestamps;  // oldest first, from `head`
    size_t head = 0;
    size_t Size() const { return timestamps.size() - head; }
  };

 private:
  friend std::shared_ptr<RateLimiter> NewRateLimiter(std::chrono::nanoseconds, int, TaskOptions);
  RateLimiter(std::chrono::nanoseconds interval, int burst, TaskOptions options);
  void StartTask();
  void Notice(std::string_view text) const;
  core::TimePoint Now() const;

  struct ModuleCounter {
    std::map<std::string, Counter, std::less<>> counts;  // by level
    core::TimePoint last_reset;
  };

  // Refusals while the global window is full: nothing but the clock changes
  // the verdict then, so until this time (nanoseconds since the epoch) an
  // entry is refused without the lock. Kept only while no refusal is due
  // to write a notice; INT64_MIN when not full.
  void SetFullUntil(int64_t ns) { full_until_.store(ns, std::memory_order_release); }
  std::atomic<int64_t> full_until_{std::numeric_limits<int64_t>::min()};

  TaskOptions options_;
  mutable std::shared_mutex mu_;  // guards everything below
  std::chrono::nanoseconds interval_;
  int burst_;
  std::map<std::string, ModuleCounter, std::less<>> module_counters_;
  Counter global_counter_;
  core::TimePoint last_cleanup_;
  uint64_t task_id_ = 0;  // set once by StartTask
};

std::shared_ptr<RateLimiter> NewRateLimiter(std::chrono::nanoseconds interval, int burst, TaskOptions options = {});

// ---------------------------------------------------------------------------
// Samplers, asked by components before they log chatty DEBUG/INFO messages.

// The clock draw: rate >= 1 true, <= 0 false, else (now ns % 100) < int(rate*100).
bool ShouldSample(double rate);
bool ShouldSample(double rate, core::TimePoint now);

// Deterministic one-in-N per key. Thread-safe.
class LogSampler {
 public:
  explicit LogSampler(TaskOptions options = {});
  void SetSampleRate(std::string_view key, double rate);
  bool ShouldLog(std::string_view key, std::string_view level);
  // {key: {"total_calls", "sample_rate", "sampled_logs"}}
  nlohmann::json GetStatistics() const;

 private:
  TaskOptions options_;
  mutable std::shared_mutex mu_;  // guards both maps
  std::map<std::string, double, std::less<>> sample_rates_;
  std::map<std::string, int64_t, std::less<>> counters_;
};

std::shared_ptr<LogSampler> NewLogSampler(TaskOptions options = {});

// Per-module pass rates adapted every half window so all modules together
// stay near `target_rate` calls per second. Thread-safe.
class AdaptiveSampler : public std::enable_shared_from_this<AdaptiveSampler> {
 public:
  ~AdaptiveSampler();
  AdaptiveSampler(const AdaptiveSampler&) = delete;
  AdaptiveSampler& operator=(const AdaptiveSampler&) = delete;

  bool ShouldLog(std::string_view module, std::string_view level);
  // {"target_rate", "window", "last_adjustment", "modules": {m: {"recent_logs", "sample_rate"}}}
  nlohmann::json GetAdaptiveStats() const;
  // One adjustment pass (what the periodic task runs).
  void AdjustSampleRates();
  // The module's current pass rate (1.0 when unseen).
  double CurrentRate(std::string_view module) const;

 private:
  friend std::shared_ptr<AdaptiveSampler> NewAdaptiveSampler(int, std::chrono::nanoseconds, TaskOptions);
  AdaptiveSampler(int target_rate, std::chrono::nanoseconds window, TaskOptions options);
  void StartTask();
  core::TimePoint Now() const;

  struct ModuleStats {
    std::vector<core::TimePoint> recent_logs;  // oldest first, from `head`
    size_t head = 0;
    double current_rate = 1.0;
  };

  TaskOptions options_;
  mutable std::shared_mutex mu_;  // guards everything below
  int target_rate_;
  std::chrono::nanoseconds window_;
  std::map<std::string, ModuleStats, std::less<>> module_stats_;
  core::TimePoint last_adjustment_;
  uint64_t task_id_ = 0;
};

std::shared_ptr<AdaptiveSampler> NewAdaptiveSampler(int target_rate, std::chrono::nanoseconds window,
                                                    TaskOptions options = {});

// ---------------------------------------------------------------------------
// Logger

// A request context bound by WithContext; the logger reads "trace_id" and
// "span_id" from it at each entry. The HTTP layer implements it.
class LogContext {
 public:
  virtual ~LogContext() = default;
  // The text under `key`, or "" when there is none.
  virtual std::string TextValue(std::string_view key) const = 0;
};

namespace detail {
struct LoggerCore;  // config, masker, limiter, outputs: shared by derived loggers
struct FieldStore;  // owned standing fields
struct ModuleName;  // the module name and its pre-encoded JSON
}  // namespace detail

// UnifiedLogger is the one Logger: a cheap value handle. A default-constructed
// Logger writes nothing (for members set later). Any thread may use any logger.
class UnifiedLogger {
 public:
  using Fields = std::initializer_list<Field>;
  using Loc = std::source_location;

  UnifiedLogger() = default;

  void Audit(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (threshold_ >= 3) Write(Level::kAudit, msg, fields, loc);
  }
  void Debug(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (threshold_ >= 4) Write(Level::kDebug, msg, fields, loc);
  }
  void Error(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (threshold_ >= 1) Write(Level::kError, msg, fields, loc);
  }
  // Writes the entry, flushes stdout and stderr, and ends the process with
  // status 1 at once (std::_Exit: no pending clean-up runs).
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const;
  void Info(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (threshold_ >= 3) Write(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (threshold_ >= 2) Write(Level::kWarn, msg, fields, loc);
  }
  // One field without braces: log.Info("m", F("k", v)).
  void Audit(std::string_view msg, const Field& f, Loc loc = Loc::current()) const { Audit(msg, {f}, loc); }
  void Debug(std::string_view msg, const Field& f, Loc loc = Loc::current()) const { Debug(msg, {f}, loc); }
  void Error(std::string_view msg, const Field& f, Loc loc = Loc::current()) const { Error(msg, {f}, loc); }
  [[noreturn]] void Fatal(std::string_view msg, const Field& f, Loc loc = Loc::current()) const {
    Fatal(msg, {f}, loc);
  }
  void Info(std::string_view msg, const Field& f, Loc loc = Loc::current()) const { Info(msg, {f}, loc); }
  void Warn(std::string_view msg, const Field& f, Loc loc = Loc::current()) const { Warn(msg, {f}, loc); }

  bool IsLevelEnabled(std::string_view level) const { return threshold_ >= LevelRank(level); }
  bool IsLevelEnabled(Level level) const { return threshold_ >= LevelRank(level); }

  MaskedField MaskField(const Field& field) const;
  // HashSensitive: "sha256:" + 8 hex digits, "" for "".
  std::string MaskSensitive(std::string_view text) const { return Masker::HashSensitive(text); }

  UnifiedLogger WithContext(std::shared_ptr<const LogContext> ctx) const;
  UnifiedLogger WithFields(Fields fields) const;
  UnifiedLogger WithModule(std::string_view module) const;

  const std::shared_ptr<const Masker>& GetMasker() const;
  const std::string& Module() const;
  // The shared limiter, or null (packaged mode, rate limit off, NewSimpleLogger).
  const std::shared_ptr<RateLimiter>& GetRateLimiter() const;

 private:
  friend UnifiedLogger NewLogger(LogConfig, const LoggerOptions&);
  void Write(Level level, std::string_view msg, Fields fields, const Loc& loc) const;
  void Rethreshold();

  std::shared_ptr<const detail::LoggerCore> core_;
  std::shared_ptr<const detail::ModuleName> module_;
  std::shared_ptr<const detail::FieldStore> standing_;
  std::shared_ptr<const LogContext> context_;
  int threshold_ = -1;  // rank of this logger's threshold; -1 writes nothing
};

using Logger = UnifiedLogger;

// Keeps the config, builds its Masker, and a RateLimiter when the rate limit is
// on and the process is not packaged. Module name empty. Cannot fail.
Logger NewLogger(LogConfig config, const LoggerOptions& options = {});
// GlobalLevel INFO, one console output, built-in sensitive names only, no limiter.
Logger NewSimpleLogger(std::string_view module, const LoggerOptions& options = {});

// ---------------------------------------------------------------------------
// Process start

// Reads the process mode and builds the main logger (module "main") with its
// "[INIT]" lines; main calls it at the top, after blocking signals and before
// any other logger is made. Later calls return the same logger.
const Logger& InitMainLogger();
// The main logger; InitMainLogger on first use if main has not called it.
const Logger& MainLogger();

// ---------------------------------------------------------------------------
// Held lines

// Lines this thread writes while a HoldLines scope is the innermost one on it
// go to that scope's list, in order, instead of to their descriptor; WriteHeld
// writes them later, whole, a run of lines to one descriptor in one write(2)
// (or, inside another scope, adds them to that scope's list). For a writer
// that must not spend its lock on output, or whose lines should stand only if
// it succeeds. Lines left out by the level or the rate limiter are never held;
// Fatal writes what its thread holds before its own entry.
struct HeldLine {
  int fd;
  std::string text;
};
using HeldLines = std::vector<HeldLine>;

class HoldLines {
 public:
  explicit HoldLines(HeldLines* into);
  ~HoldLines();  // the outer scope, if any, holds again
  HoldLines(const HoldLines&) = delete;
  HoldLines& operator=(const HoldLines&) = delete;

 private:
  HeldLines* outer_;
};

void WriteHeld(const HeldLines& lines);

// The lines of one unit of work, held while it runs and written when it ends:
// for a worker that writes many lines a task, one write(2) instead of one a line.
class LineBatch {
 public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

 private:
  HeldLines lines_;
  HeldLines* outer_;
};

// Run by Fatal after its entry is written and before the process ends (the
// process entry hands output still held in flight to the console). One hook.
void SetBeforeFatalExit(void (*hook)());
std::atomic<void (*)()>& BeforeFatalExitHook();

}  // namespace qelvar::logger
