/*
 * Drives the logger through its public calls and compares what reaches two capture descriptors:
 * JSON lines on out, text lines on err. The fixture's Make builds loggers over one shared pair of
 * captures and a fake clock that tests set or advance, so whole lines, timestamps included, can be
 * compared as golden text. Tests that count lines over several cases or forms either measure
 * differences or open captures of their own. Lines can also be parked by holds and batches, or
 * folded into a repeat count, and those tests depend on scope exits and clock steps happening in
 * the written order. Calls that end the process run in a child whose writes are read back through
 * the same descriptors.
 */
#include "pkg/logger/logger.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/test_capture.h"

namespace qelvar::logger {
namespace {

using testing::Capture;
using testing::CaptureOptions;
using testing::FakeClock;
using testing::FixedTime;

// Local time is 8 hours east of UTC in every test here; a POSIX zone string
// needs no zone database.
class LoggerTest : public ::testing::Test {
 protected:
  // Runs before each test, so a test that switches TZ itself does not pass its zone on to the next
  // one. The sign in a POSIX zone string is reversed: "XST-8" is UTC+8. tzset makes the C library
  // pick up the changed variable.
  void SetUp() override {
    setenv("TZ", "XST-8", 1);
    tzset();
  }

  // Leaves module levels and the rate limit at their defaults, so no limiter is built and INFO
  // lines are not thinned out. The level argument sets the global threshold; the console output's
  // own level stays DEBUG.
  LogConfig JsonConfig(std::string level = "DEBUG") {
    LogConfig c;
    c.GlobalLevel = std::move(level);
    c.Format = "json";
    c.Outputs = {OutputConfig{.Type = "console", .Level = "DEBUG"}};
    return c;
  }
  // Each call builds a new logger, but all of them write to the same out_ and err_, so a test that
  // calls this twice sees both loggers' lines. With text_form true the lines land in err_ although
  // the config says "json".
  Logger Make(LogConfig c, bool text_form) {
    return NewLogger(std::move(c), CaptureOptions(out_, err_, text_form, clock_.Fn()));
  }

  // Builds the closing part of an expected JSON line with the host name and process ID of the
  // machine running the test. The buffer is zeroed and gethostname gets one byte less than its
  // size, so a cut name still ends in a NUL. Doubled braces are fmt's escape for single ones.
  std::string Syslog(int severity) {
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    return fmt::format(R"("syslog":{{"facility":16,"severity":{},"hostname":"{}","app_name":"qelvar","proc_id":{}}})",
                       severity, host, static_cast<long>(getpid()));
  }

  Capture out_, err_;
  FakeClock clock_{FixedTime()};
};

// Stands in for a request's context. Returning an empty string for other keys means "no value",
// and the golden line below shows only these two IDs from it.
class FixedContext : public LogContext {
 public:
  std::string TextValue(std::string_view key) const override {
    if (key == "trace_id") return "trace-1";
    if (key == "span_id") return "span-1";
    return "";
  }
};

TEST_F(LoggerTest, JsonGoldenLine) {
  // The standing fields overlap the call's on purpose: user_id and alpha are given in both places
  // and the call's value must win, while "standing" has no rival and must survive into the context
  // object.
  Logger log = Make(JsonConfig(), false)
                   .WithModule("config")
                   .WithFields({{"standing", "s"}, {"user_id", "u-standing"}, {"alpha", "standing-alpha"}})
                   .WithContext(std::make_shared<FixedContext>());
  core::Error err("open failed");
  nlohmann::json list = nlohmann::json::array({1, "two", nullptr});
  // The logger reports the line of the call, so this must stay directly above the statement; a
  // line put between the two makes the expected number wrong.
  int line = __LINE__ + 1;
  log.Info("loaded <a&b> \u2028 café", {{"zeta", 1},
                                        {"alpha", "first"},
                                        {"user_id", "u1"},
                                        {"device_uuid", "d1"},
                                        {"client_ip", "10.0.0.1"},
                                        {"error", err},
                                        {"error_code", "E100"},
                                        {"duration_ms", int64_t{42}},
                                        {"ratio", 0.5},
                                        {"nan", std::numeric_limits<double>::quiet_NaN()},
                                        {"inf", std::numeric_limits<double>::infinity()},
                                        {"when", FixedTime()},
                                        {"list", list},
                                        {"ok", true},
                                        {"wait", std::chrono::milliseconds(1500)},
                                        {"none", nullptr},
                                        {"alpha", "last"}});
  std::string want = fmt::format(
      R"({{"timestamp":"2024-03-05T14:07:08.12345+08:00","level":"INFO","module":"config",)"
      R"("function":"logger.TestBody:{}","message":"loaded \u003ca\u0026b\u003e \u2028 café",)"
      R"("trace_id":"trace-1","span_id":"span-1","device_uuid":"d1","user_id":"u1","client_ip":"10.0.0.1",)"
      R"("error":"open failed","error_code":"E100","duration_ms":42,)"
      R"("context":{{"alpha":"last","inf":null,"list":[1,"two",null],"nan":null,"none":null,"ok":true,)"
      R"("ratio":0.5,"standing":"s","wait":1500000000,"when":"2024-03-05T14:07:08.12345+08:00","zeta":1}},{}}})"
      "\n",
      line, Syslog(6));
  EXPECT_EQ(out_.Text(), want);
  EXPECT_EQ(err_.Text(), "");
}

// Held lines reach nothing until written, keep their order across nested
// holds and both line forms, and are this thread's only.
TEST_F(LoggerTest, HeldLinesWaitForWriteHeld) {
  Logger json = Make(JsonConfig(), false);
  Logger text = Make(JsonConfig(), true);
  // Declared outside the scopes of the holds that fill them, so the lists outlive the holds and
  // can be written afterwards.
  HeldLines outer, inner;
  {
    HoldLines hold(&outer);
    json.Info("one");
    {
      // While this hold lives, the thread's lines go to inner. When its scope ends the outer hold
      // takes over again, which is why "three" ends up in outer next to "one".
      HoldLines nested(&inner);
      text.Warn("two");
    }
    json.Debug("three");
    // The join makes the order certain: this line is in out_ before "after" is logged, so the
    // index checks below cannot race.
    std::thread([&] { json.Info("other thread"); }).join();
  }
  json.Info("after");
  ASSERT_EQ(out_.Lines().size(), 2u);
  EXPECT_NE(out_.Lines()[0].find(R"("message":"other thread")"), std::string::npos);
  EXPECT_NE(out_.Lines()[1].find(R"("message":"after")"), std::string::npos);
  EXPECT_EQ(err_.Text(), "");
  ASSERT_EQ(outer.size(), 2u);
  ASSERT_EQ(inner.size(), 1u);
  // A held line remembers where it belongs: the two JSON lines of outer go to out_, raising it
  // from 2 lines to 4, and the text line of inner goes to err_.
  WriteHeld(outer);
  WriteHeld(inner);
  auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find(R"("message":"one")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("message":"three")"), std::string::npos);
  EXPECT_NE(err_.Text().find("[WARN] [main] two"), std::string::npos) << err_.Text();
}

TEST_F(LoggerTest, JsonMinimalLineAndSeverities) {
  Logger log = Make(JsonConfig(), false);  // no module
  // A whole second: 1709618828 is 06:07:08 UTC, or 14:07:08 at +08:00. With no fraction the
  // timestamp must have no decimal point at all, unlike the golden line above.
  clock_.Set(core::TimePoint(std::chrono::seconds(1709618828)));
  // Must stay directly above the Warn call, whose line number it predicts.
  int line = __LINE__ + 1;
  log.Warn("plain");
  log.Debug("d");
  log.Error("e");
  log.Audit("a");
  auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  // An unset module is written as an empty string, but an empty context object is left out. The
  // severities checked here are 4 for WARN, 7 for DEBUG, 3 for ERROR and 6 for AUDIT, the same
  // number as INFO.
  EXPECT_EQ(lines[0], fmt::format(R"({{"timestamp":"2024-03-05T14:07:08+08:00","level":"WARN","module":"",)"
                                  R"("function":"logger.TestBody:{}","message":"plain",{}}})",
                                  line, Syslog(4)));
  EXPECT_NE(lines[1].find(R"("level":"DEBUG")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("severity":7)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("severity":3)"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("level":"AUDIT")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("severity":6)"), std::string::npos);
}

TEST_F(LoggerTest, TextGoldenLines) {
  Logger log = Make(JsonConfig(), true);
  // The text form leaves standing fields out, so this one must not show up in any expected line.
  Logger module_log = log.WithModule("device_service").WithFields({{"standing", "never printed"}});
  log.Warn("disk low", {{"path", "/data"}, {"count", 3}, {"ratio", 0.25}, {"err", core::Error("x: y")}});
  module_log.Info("hello");
  module_log.Info("dup", {{"k", 1}, {"k", 2}});
  // Text differs from JSON in several ways: a logger without a module prints "main", the time has
  // no fraction or offset, fields keep call order, and a repeated key prints twice instead of the
  // last one winning.
  EXPECT_EQ(err_.Text(),
            "[2024-03-05 14:07:08] [WARN] [main] disk low | path=/data, count=3, ratio=0.25, err=x: y\n"
            "[2024-03-05 14:07:08] [INFO] [device_service] hello\n"
            "[2024-03-05 14:07:08] [INFO] [device_service] dup | k=1, k=2\n");
  EXPECT_EQ(out_.Text(), "");
}

// No text can forge a text line or drive the terminal that shows it: control
// characters and invalid UTF-8 in the message, a field's value or its key are
// escaped as the JSON form escapes them; quotes and backslashes stay as they are.
TEST_F(LoggerTest, TextLinesEscapeControlCharacters) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  // The NUL case passes a length of 8 (3 + 2 + 3) because a plain literal would stop at the first
  // NUL. The CSI case is split into two literals because a hex escape takes in every hex digit
  // that follows, so "\x9b2J" would swallow the 2. In the invalid UTF-8 case each of the two bad
  // bytes gets its own replacement escape.
  const std::vector<Case> cases = {
      {"crlf\r\nFAKE-LOG-LINE level=error forged", "crlf\\r\\nFAKE-LOG-LINE level=error forged"},
      {"\x1b[2Jcleared", "\\u001b[2Jcleared"},
      {std::string("nul\0\0end", 8), "nul\\u0000\\u0000end"},
      {"tab\tbell\adel\x7f", "tab\\tbell\\u0007del\\u007f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},  // the C1 control in UTF-8
      {"bad\xff\xc3utf8", "bad\\ufffd\\ufffdutf8"},
      {"sep\xe2\x80\xa8", "sep\\u2028"},
      {"caf\xc3\xa9 \"q\" C:\\dir <a&b>", "caf\xc3\xa9 \"q\" C:\\dir <a&b>"},  // as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Puts the raw text in the three places a caller controls: 0 is the message, 1 a field's
    // value, 2 a field's key.
    for (const int where : {0, 1, 2}) {
      Capture out, err;
      const Logger log = NewLogger(JsonConfig(), CaptureOptions(out, err, true, clock_.Fn()));
      if (where == 0) log.Error(c.raw);
      if (where == 1) log.Warn("template created", {{"name", c.raw}});
      if (where == 2) log.Info("x", {{c.raw, 1}});
      const std::string expect = where == 0   ? c.shown
                                 : where == 1 ? "template created | name=" + c.shown
                                              : "x | " + c.shown + "=1";
      const std::string text = err.Text();
      // One newline in total means the raw CR/LF did not open a second line; the only one left is
      // the line's own end.
      ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      // "[main] " is 7 characters long, so adding 7 skips the timestamp, level and module and
      // leaves just the message and fields.
      EXPECT_EQ(text.substr(text.find("[main] ") + 7), expect + "\n");
    }
  }
}

TEST_F(LoggerTest, ThresholdTable) {
  struct Case {
    std::string global;
    std::map<std::string, std::string> modules;
    std::string module;
    std::string level;
    bool passes;
  };
  // AUDIT passes where INFO does: at INFO but not at WARN. With an empty or unknown global level
  // ERROR is refused, and the empty-level rows show FATAL still passing. A module entry can loosen
  // the global level (repository.base) or tighten it (quiet), and applies to its exact module
  // only.
  const Case cases[] = {
      {"INFO", {}, "m", "AUDIT", true},
      {"INFO", {}, "m", "INFO", true},
      {"INFO", {}, "m", "DEBUG", false},
      {"WARN", {}, "m", "AUDIT", false},
      {"WARN", {}, "m", "WARN", true},
      {"ERROR", {}, "m", "WARN", false},
      {"", {}, "m", "ERROR", false},
      {"", {}, "m", "FATAL", true},
      {"info", {}, "m", "ERROR", false},  // lower case is not a level
      {"TRACE", {}, "m", "TRACE", true},
      {"DEBUG", {}, "m", "TRACE", false},
      {"INFO", {{"repository.base", "DEBUG"}}, "repository.base", "DEBUG", true},
      {"INFO", {{"repository.base", "DEBUG"}}, "other", "DEBUG", false},
      {"DEBUG", {{"quiet", "ERROR"}}, "quiet", "WARN", false},
      {"INFO", {{"", "DEBUG"}}, "", "DEBUG", false},  // no module: the global level holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("global={} module={} level={}", c.global, c.module, c.level));
    LogConfig cfg = JsonConfig(c.global);
    cfg.ModuleLevels = c.modules;
    Logger log = Make(cfg, false).WithModule(c.module);
    EXPECT_EQ(log.IsLevelEnabled(c.level), c.passes);
    // FATAL would end the test process, and TRACE is covered by IsLevelEnabled alone, so neither
    // is logged.
    if (c.level == "FATAL" || c.level == "TRACE") continue;
    // out_ keeps the lines of earlier cases, so each case measures growth, not the total.
    size_t before = out_.Lines().size();
    if (c.level == "AUDIT") log.Audit("x");
    if (c.level == "INFO") log.Info("x");
    if (c.level == "DEBUG") log.Debug("x");
    if (c.level == "WARN") log.Warn("x");
    if (c.level == "ERROR") log.Error("x");
    EXPECT_EQ(out_.Lines().size() - before, c.passes ? 1u : 0u);
  }
  EXPECT_FALSE(Logger().IsLevelEnabled("FATAL"));  // an unset logger writes nothing
}

TEST_F(LoggerTest, OutputsAndFieldRules) {
  LogConfig two = JsonConfig();
  // One call writes one line per console output, so two consoles give two identical lines. An
  // output list with no console puts nothing in out_, which keeps the total at 2.
  two.Outputs = {OutputConfig{.Type = "console"}, OutputConfig{.Type = "console"}};
  Make(two, false).Info("twice");
  LogConfig file_only = JsonConfig();
  file_only.Outputs = {OutputConfig{.Type = "file", .Path = "/tmp/x.log"}, OutputConfig{.Type = "syslog"}};
  Make(file_only, false).Info("never");
  auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);

  Capture out2, err2;
  Logger log = NewLogger(JsonConfig(), CaptureOptions(out2, err2, false, clock_.Fn()));
  // duration_ms is written only when it is a non-zero int64_t. Any other value vanishes
  // completely: it does not fall back into "context", which must hold x alone in all three lines.
  log.Info("d", {{"duration_ms", 7}, {"x", 1}});           // int: dropped entirely
  log.Info("d", {{"duration_ms", 7.5}, {"x", 1}});         // double: dropped entirely
  log.Info("d", {{"duration_ms", int64_t{0}}, {"x", 1}});  // zero: not written
  // Error text is masked on its way out, so the password's value is replaced. The empty user_id is
  // omitted, and as no ordinary field is left, the "context" key is missing too.
  log.Info("d", {{"error", core::Error("bad password=hunter2 here")}, {"user_id", ""}});
  auto l2 = out2.Lines();
  ASSERT_EQ(l2.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(l2[i].find("duration_ms"), std::string::npos) << l2[i];
    EXPECT_NE(l2[i].find(R"("context":{"x":1})"), std::string::npos) << l2[i];
  }
  EXPECT_NE(l2[3].find(R"("error":"bad password=[REDACTED] here")"), std::string::npos) << l2[3];
  EXPECT_EQ(l2[3].find("user_id"), std::string::npos);
  EXPECT_EQ(l2[3].find("context"), std::string::npos);
}

TEST_F(LoggerTest, DerivedLoggersShareAndReplace) {
  LogConfig cfg = JsonConfig();
  // Fields in order: enabled, interval, burst. Without an enabled limit GetRateLimiter would be
  // null and comparing a with b would prove nothing about sharing.
  cfg.Performance.RateLimit = {true, std::chrono::seconds(60), 30};
  Logger base = Make(cfg, false);
  Logger a = base.WithModule("a");
  Logger b = a.WithModule("b");
  EXPECT_EQ(b.Module(), "b");
  EXPECT_EQ(base.Module(), "");
  EXPECT_EQ(a.GetRateLimiter(), b.GetRateLimiter());
  EXPECT_NE(a.GetRateLimiter(), nullptr);
  EXPECT_EQ(a.GetMasker(), b.GetMasker());
  // WithFields never writes into the logger it came from.
  Logger with = a.WithFields({{"one", 1}});
  // Extends a copy: the first output line must hold "one" alone even though "two" was added before
  // it was logged. In the second, the call's "one" replaces the standing value and the standing
  // "two" remains.
  Logger with2 = with.WithFields({{"two", 2}});
  with.Info("x");
  with2.Info("y", {{"one", "call wins"}});
  auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("context":{"one":1})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("context":{"one":"call wins","two":2})"), std::string::npos);
  // Without the rate limit, and from NewSimpleLogger, there is no limiter.
  EXPECT_EQ(Make(JsonConfig(), false).GetRateLimiter(), nullptr);
  Logger simple = NewSimpleLogger("simple", CaptureOptions(out_, err_, false, clock_.Fn()));
  EXPECT_EQ(simple.GetRateLimiter(), nullptr);
  EXPECT_FALSE(simple.IsLevelEnabled("DEBUG"));
  EXPECT_TRUE(simple.IsLevelEnabled("INFO"));
  // Empty input stays empty rather than being hashed. Other text becomes "sha256:" plus the first
  // 8 hex digits of its SHA-256 digest, so equal values can still be matched across lines.
  EXPECT_EQ(simple.MaskSensitive(""), "");
  EXPECT_EQ(simple.MaskSensitive("hello"), "sha256:2cf24dba");
}

TEST_F(LoggerTest, RateLimitAppliesToJsonOnly) {
  LogConfig cfg = JsonConfig();
  cfg.Performance.RateLimit = {true, std::chrono::seconds(60), 30};
  Logger json = Make(cfg, false).WithModule("busy");
  // One more than gets through: with a burst of 30, 15 INFO lines pass and the 16th is dropped.
  // The AUDIT and ERROR lines that follow still pass, giving 15 + 3 + 1 = 19.
  for (int i = 0; i < 16; ++i) json.Info("tick");
  for (int i = 0; i < 3; ++i) json.Audit("audit");
  json.Error("err");
  EXPECT_EQ(out_.Lines().size(), 15u + 3u + 1u);

  Logger text = Make(cfg, true).WithModule("busy");
  for (int i = 0; i < 40; ++i) text.Info("tick");
  int text_lines = 0;
  // The comparison adds 0 or 1. Matching on content rather than taking the line count keeps
  // anything else written to err_ out of the tally.
  for (const auto& l : err_.Lines()) text_lines += l.find("[INFO] [busy] tick") != std::string::npos;
  EXPECT_EQ(text_lines, 40);

  // In packaged mode NewLogger builds no limiter.
  LoggerOptions packaged = CaptureOptions(out_, err_, true, clock_.Fn());
  packaged.packaged = true;
  EXPECT_EQ(NewLogger(cfg, packaged).GetRateLimiter(), nullptr);
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger log = Make(JsonConfig(), false).WithModule("threads");
  std::string long_text(3000, 'x');  // far above a pipe's atomic size, still one write
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread runs. log and long_text
    // are shared by reference and stay valid because all threads are joined before they go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info("line", {{"t", t}, {"i", i}, {"text", long_text}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 8u * 200u);
  for (const auto& line : lines) {
    // parse throws on a line broken up by another thread's bytes. The text is 3000 bytes, below
    // the 4096 at which long values are cut, so its full length must come back.
    auto j = nlohmann::json::parse(line);
    ASSERT_EQ(j["context"]["text"].get<std::string>().size(), 3000u);
  }
}

TEST_F(LoggerTest, ValueTextForms) {
  Logger log = Make(JsonConfig(), true);
  std::vector<uint8_t> bytes = {1, 2, 3};
  log.Info("v", {{"t", FixedTime()},
                 {"d", std::chrono::minutes(90)},
                 {"n", nullptr},
                 {"b", Value::Bytes(bytes)},
                 {"u", 7u},
                 {"big", 1e21},
                 {"j", nlohmann::json{{"b", 1}, {"a", "x"}}}});
  // Values have their own text forms: 90 minutes reads 1h30m0s, null reads <nil>, bytes are a
  // bracketed decimal list, and a JSON object is compact with sorted keys, so "a" comes before "b"
  // although it was given second. Here the time does carry its fraction, offset and zone name.
  EXPECT_EQ(err_.Text(),
            "[2024-03-05 14:07:08] [INFO] [main] v | t=2024-03-05 14:07:08.12345 +0800 XST, d=1h30m0s, n=<nil>, "
            "b=[1 2 3], u=7, big=1e+21, j={\"a\":\"x\",\"b\":1}\n");
}

// A time value's text is put together from parts cached per second: it must
// read as the layout formats it, through a change of the zone's offset,
// before the epoch and for every fraction.
TEST_F(LoggerTest, TimeValueTextAsTheLayoutFormatsIt) {
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);  // clocks go forward at 2024-03-10 07:00:00 UTC
  tzset();
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const core::TimePoint change{seconds(1710054000)};
  std::vector<core::TimePoint> times;
  // Two seconds either side of the change: 01:59:58 -0500 EST at s = -2, 03:00:00 -0400 EDT at s =
  // 0. Parts cached for one second must not be reused with the old offset. The fractions include
  // zero, leading zeros and trailing zeros.
  for (int s = -2; s <= 2; ++s) {
    for (int64_t ns : {0, 1, 10, 500000000, 123456789, 999999999})
      times.push_back(change + seconds(s) + nanoseconds(ns));
  }
  // Dividing towards zero would place this instant in second 0; it belongs to second -1 with a
  // fraction of 999999999.
  times.push_back(core::TimePoint{} - nanoseconds(1));  // before the epoch: the second below
  times.push_back(core::TimePoint{} - seconds(86400 * 365 * 20) + nanoseconds(250));
  times.push_back(change);  // the same second again, after others
  for (const core::TimePoint t : times) {
    std::string text;
    Value(t).AppendText(text);
    // The .999999999 in the layout drops trailing zeros, so 500000000 ns reads ".5" and a zero
    // fraction prints nothing, not even the point.
    EXPECT_EQ(text, core::FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST")) << t.time_since_epoch().count();
  }
}

// A request can put megabytes into a value a handler logs: every text of a
// line is cut to a bound, at a character boundary, saying how much was left out.
TEST_F(LoggerTest, LongValuesAreCut) {
  // The leading "a" puts every é on an odd offset, so the one at bytes 4095 and 4096 straddles a
  // 4096-byte bound. The total is 1 + 2 * 1048576 = 2097153 bytes.
  const std::string huge = "a" + [] {
    std::string s;
    for (int i = 0; i < 1 << 20; ++i) s += "\xc3\xa9";  // é: the bound falls inside one
    return s;
  }();
  const nlohmann::json doc = {{"name", huge}};
  Logger json_log = Make(JsonConfig(), false);
  json_log.Info(huge, {{"name", huge}, {"error", core::Error(huge)}, {"user_id", huge}, {"doc", doc}});
  Logger text_log = Make(JsonConfig(), true);
  text_log.Info(huge, {{"name", huge}, {"doc", doc}});

  for (const std::string& line : {out_.Text(), err_.Text()}) {
    EXPECT_LT(line.size(), 64u << 10);
    // The cut steps back to 4095 bytes to keep the é whole, so the note must report 2097153 - 4095
    // = 2093058 bytes left out.
    EXPECT_NE(line.find("...[" + std::to_string(huge.size() - 4095) + " more bytes]"), std::string::npos)
        << line.substr(0, 300);
  }
  const nlohmann::json parsed = nlohmann::json::parse(out_.Text());  // still one valid JSON line
  EXPECT_EQ(parsed["message"].get<std::string>().substr(0, 3), "a\xc3\xa9");
  // A JSON document cut in the middle is no longer valid JSON, so it is embedded as a string;
  // otherwise the line around it would not parse.
  EXPECT_TRUE(parsed["context"]["doc"].is_string());

  Logger short_log = Make(JsonConfig(), false);
  // Exactly at the bound: 4096 bytes are kept whole, with no note.
  short_log.Info("m", {{"name", std::string(4096, 'x')}});
  EXPECT_EQ(out_.Lines().back().find("more bytes"), std::string::npos);
}

TEST_F(LoggerTest, CallerNames) {
  Logger log = Make(JsonConfig(), false);
  // A call inside a lambda is reported under the enclosing function's name, not as operator().
  auto lambda = [&] { log.Info("from lambda"); };
  lambda();
  auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("function":"logger.TestBody:)"), std::string::npos) << lines[0];
}

// A batch's lines wait for its end and go out in one write(2) a run of one
// descriptor (a packet socket keeps each write a record of its own); inside a
// hold they join the hold's list instead. Fatal writes what its thread holds
// first, then its own entry, never held.
TEST_F(LoggerTest, ALineBatchWritesItsLinesAtItsEndInOneWrite) {
  // A SOCK_SEQPACKET socket keeps write boundaries, so the number of records received equals the
  // number of writes made. A pipe or file would merge them and hide the difference.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  LoggerOptions o = CaptureOptions(out_, err_, true, clock_.Fn());
  o.stderr_fd = sv[0];
  Logger text = NewLogger(JsonConfig(), o);
  // Drains what has arrived and returns one string per write. MSG_DONTWAIT makes recv fail instead
  // of blocking once the queue is empty, which ends the loop and lets the test check that nothing
  // was sent.
  auto records = [&] {
    std::vector<std::string> got;
    char buf[4096];
    for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.emplace_back(buf, n);
    return got;
  };
  {
    LineBatch batch;
    text.Info("one");
    text.Warn("two");
    text.Info("three");
    EXPECT_TRUE(records().empty()) << "a line went out before the batch ended";
  }
  auto got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("[INFO] [main] one\n"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("[WARN] [main] two\n"), std::string::npos) << got[0];
  EXPECT_LT(got[0].find("two"), got[0].find("three"));

  HeldLines outer;
  {
    // Declared before the batch, so the batch is destroyed first, while the hold is still active,
    // and hands its line to outer instead of the socket.
    HoldLines hold(&outer);
    LineBatch batch;
    text.Info("inner");
  }
  EXPECT_TRUE(records().empty());
  ASSERT_EQ(outer.size(), 1u);

  // The child shares the socket, so the parent can read its records afterwards. Fatal exits
  // without running the batch's destructor, so it has to send the waiting line itself: two
  // records, the batch's first.
  EXPECT_EXIT(
      {
        LineBatch batch;
        text.Info("before the end");
        text.Fatal("the end");
      },
      ::testing::ExitedWithCode(1), "");
  got = records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("before the end"), std::string::npos);
  EXPECT_NE(got[1].find("[FATAL] [main] the end"), std::string::npos) << got[1];
  close(sv[0]);
  close(sv[1]);
}

TEST_F(LoggerTest, FatalWritesThenExitsWithOne) {
  Logger log = Make(JsonConfig("ERROR"), false).WithModule("main");
  // The statement runs in a child process, and the check passes only if that child exits with
  // status 1. Its line is still readable here because parent and child share the capture's
  // descriptor.
  EXPECT_EXIT(log.Fatal("going down", {{"panic", "boom"}}), ::testing::ExitedWithCode(1), "");
  auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"FATAL","module":"main")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("severity":0)"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("context":{"panic":"boom"})"), std::string::npos);
}

TEST_F(LoggerTest, MainLoggerInDefaultMode) {
  // The main logger takes its form from the process mode, and the lines expected below are those
  // of the JSON form.
  if (GetProcessMode().text_form) GTEST_SKIP() << "runs in the default mode only";
  // In a child process, with its stdout and stderr on our capture files.
  EXPECT_EXIT(
      {
        dup2(out_.Fd(), 1);
        dup2(err_.Fd(), 2);
        InitMainLogger().Debug("hello main");
        MainLogger().Info("again");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Three plain [INIT] lines, then the two log entries. "hello main" is a DEBUG line under a
  // global level of INFO: it passes because the config sets module "main" to DEBUG.
  auto out = out_.Lines();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "[INIT] Starting main logger initialization");
  EXPECT_EQ(out[1], "[INIT] Creating main logger with config");
  EXPECT_EQ(out[2], "[INIT] Main logger initialization completed");
  EXPECT_NE(out[3].find(R"("level":"DEBUG","module":"main")"), std::string::npos) << out[3];
  EXPECT_NE(out[4].find(R"("message":"again")"), std::string::npos) << out[4];
  std::string err = err_.Text();
  EXPECT_NE(err.find("[INIT] Main logger initialization completed"), std::string::npos);
  // Matched byte for byte, so the message must stay in this language and wording. The 60-second
  // interval is printed as 1m0s.
  EXPECT_NE(err.find("[RATE_LIMITER] 初始化限流器: interval=1m0s, burst=30"), std::string::npos) << err;
}

TEST_F(LoggerTest, MainLoggerConfigs) {
  LogConfig d = MainLogConfig(false);
  EXPECT_EQ(d.Format, "json");
  EXPECT_EQ(d.GlobalLevel, "INFO");
  ASSERT_EQ(d.Outputs.size(), 1u);
  EXPECT_EQ(d.Outputs[0].Type, "console");
  EXPECT_EQ(d.Outputs[0].Level, "DEBUG");
  EXPECT_EQ(d.ModuleLevels, (std::map<std::string, std::string>{{"main", "DEBUG"}}));
  EXPECT_EQ(d.Performance.SlowQueryThresholdMS, 1000);
  EXPECT_TRUE(d.Performance.RateLimit.Enabled);
  EXPECT_EQ(d.Performance.RateLimit.Interval, std::chrono::seconds(60));
  EXPECT_EQ(d.Performance.RateLimit.Burst, 30);
  EXPECT_EQ(d.SensitiveFields, (std::vector<std::string>{"password", "secret", "token", "key"}));

  // The packaged configuration: text form, console at INFO, and no limiter or sensitive fields.
  LogConfig p = MainLogConfig(true);
  EXPECT_EQ(p.Format, "text");
  EXPECT_EQ(p.Outputs[0].Level, "INFO");
  // An exact count, so adding or removing a module override means changing this number too.
  EXPECT_EQ(p.ModuleLevels.size(), 14u);
  EXPECT_EQ(p.ModuleLevels.at("middleware.cors"), "ERROR");
  EXPECT_EQ(p.ModuleLevels.at("middleware.requestid"), "WARN");
  EXPECT_FALSE(p.Performance.RateLimit.Enabled);
  EXPECT_TRUE(p.SensitiveFields.empty());
  // "main" at DEBUG in the default mode only.
  Logger main_default = Make(d, false).WithModule("main");
  EXPECT_TRUE(main_default.IsLevelEnabled("DEBUG"));
  Logger main_packaged = Make(p, true).WithModule("main");
  EXPECT_FALSE(main_packaged.IsLevelEnabled("DEBUG"));
}

// A failure met over and over (the same line, the same fields) writes its
// first lines, then one count when its window ends; other messages, call
// sites and levels are not held back.
TEST_F(LoggerTest, RepeatedFailuresAreCountedNotWritten) {
  for (const bool text_form : {false, true}) {
    SCOPED_TRACE(text_form ? "text" : "json");
    Capture out, err;
    const Logger log = NewLogger(JsonConfig(), CaptureOptions(out, err, text_form, clock_.Fn())).WithModule("store");
    // Wrapped in a lambda so that every failure comes from one call site; the same message logged
    // from another line would be counted separately.
    auto fail = [&] { log.Error("write failed", {{"path", "/data/metrics"}, {"errno", 28}}); };
    for (int i = 0; i < 50; ++i) fail();
    for (int i = 0; i < 8; ++i) log.Warn("other failure");
    for (int i = 0; i < 8; ++i) log.Info("progress");
    // Moves past the end of the 50 failures' window. The next fail() first writes the count of the
    // closed window, 50 - 5 = 45, and then its own line as the first of a new one.
    clock_.Advance(std::chrono::seconds(11));
    fail();

    const std::vector<std::string> lines = (text_form ? err : out).Lines();
    auto count = [&](std::string_view text) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    // The text that follows the message keeps the summary out of this count, since there
    // "(repeated" comes directly after "write failed".
    const std::string_view plain = text_form ? "] write failed |" : R"("message":"write failed")";
    EXPECT_EQ(count(plain), 6);  // five, then the first of the next window
    // A summary line would match this text as well, so 5 also means the three held-back warnings
    // have not been reported yet: only the repeated Error call closed its window. INFO lines are
    // not folded, hence all 8.
    EXPECT_EQ(count("other failure"), 5);
    EXPECT_EQ(count("progress"), 8);
    ASSERT_EQ(count("write failed (repeated 45 times)"), 1);
    // The count comes before the new window's line, at the entry's level and module.
    const auto summary = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.find("(repeated 45 times)") != l.npos; });
    EXPECT_NE(summary->find(text_form ? "[ERROR] [store]" : R"("level":"ERROR","module":"store")"), std::string::npos)
        << *summary;
    // The summary's neighbour is the new window's first line, recognised by its errno field.
    EXPECT_NE(std::next(summary)->find(text_form ? "errno=28" : R"("errno":28)"), std::string::npos);
  }
}

// Lines of one call site that differ in a field, a standing field or the
// request they belong to are each written: every request line of a storm of
// bad requests names its own path, client and request ID.
TEST_F(LoggerTest, LinesThatDifferInAFieldAreNeverFolded) {
  struct RequestContext : LogContext {
    std::string id;
    std::string TextValue(std::string_view key) const override { return key == "trace_id" ? id : ""; }
  };
  struct Case {
    const char* name;
    std::function<void(const Logger&, int)> log;
  };
  const std::vector<Case> cases = {
      {"call field",
       [](const Logger& l, int i) {
         l.Warn("HTTP request completed", {{"path", fmt::format("/api/v1/missing/{}", i)}, {"status", 404}});
       }},
      {"only a number differs",
       [](const Logger& l, int i) {
         l.Warn("key mismatch", {{"attempt", i}});
       }},
      {"standing field",
       [](const Logger& l, int i) {
         // The text form does not print standing fields, so there these 20 lines look the same and
         // must still all be written: folding compares the entry's fields, not its printed text.
         l.WithFields({{"request_id", fmt::format("req-{}", i)}}).Warn("HTTP request completed");
       }},
      {"request context",
       [](const Logger& l, int i) {
         auto ctx = std::make_shared<RequestContext>();
         ctx->id = fmt::format("trace-{}", i);
         l.WithContext(ctx).Error("HTTP request completed");
       }},
  };
  for (const bool text_form : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", text_form ? "text" : "json", c.name));
      Capture out, err;
      const Logger log = NewLogger(JsonConfig(), CaptureOptions(out, err, text_form, clock_.Fn())).WithModule("http");
      for (int i = 0; i < 20; ++i) c.log(log, i);
      // Repeats entry 0 in a new window. It was written once and never held back, so no count is
      // due and the total is 20 + 1 = 21.
      clock_.Advance(std::chrono::seconds(11));
      c.log(log, 0);
      const std::string text = (text_form ? err : out).Text();
      EXPECT_EQ((text_form ? err : out).Lines().size(), 21u) << text;
      EXPECT_EQ(text.find("(repeated"), std::string::npos) << text;
    }
  }
}

// A fleet's worth of distinct lines (one a device) fills the fold table far
// past its pruning bound: each is written, and a failure repeated among them
// is still counted once its window ends, also after a prune.
TEST_F(LoggerTest, ManyDistinctLinesKeepRepeatsCounted) {
  Capture out, err;
  const Logger log = NewLogger(JsonConfig(), CaptureOptions(out, err, false, clock_.Fn())).WithModule("alerts");
  constexpr int kDistinct = 5000;
  auto full = [&] { log.Error("store full"); };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kDistinct; ++i) {
      log.Warn("device offline", {{"device_uuid", fmt::format("dev-{}-{}", round, i)}});
      // True for i = 0, 500, ... 4500, so the failure comes 10 times a round, spread among 5000
      // distinct lines.
      if (i % 500 == 0) full();
    }
    clock_.Advance(std::chrono::seconds(11));
  }
  // Closes the second round's window so that its count is written; the first round's is written by
  // the first failure of round two.
  full();
  const std::string text = out.Text();
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"("message":"device offline")"), 2u * kDistinct);
  // Ten a round: five written, five counted, in each of the two windows.
  EXPECT_EQ(count(R"x("message":"store full (repeated 5 times)")x"), 2u);
  // Five lines from each of the two rounds plus the last call make 11. The quote right after
  // "full" keeps the two summaries out.
  EXPECT_EQ(count(R"("message":"store full")"), 11u);
}

// When the failures stop, the count still comes, at the end of the window.
TEST_F(LoggerTest, RepeatCountComesWhenFailuresStop) {
  // The real clock: the count comes from the timer thread a window later.
  const Logger log = NewLogger(JsonConfig(), CaptureOptions(out_, err_, false, {}));
  // Five are written and three held back. No later call closes the window, so only the timer can
  // produce the count.
  for (int i = 0; i < 8; ++i) log.Warn("disk full");
  // Checks every 10 ms and stops as soon as the count appears; the 12000 rounds allow about two
  // minutes before the test fails, enough for a slow machine.
  for (int i = 0; i < 12000 && out_.Text().find("disk full (repeated 3 times)") == std::string::npos; ++i) {
    usleep(10'000);
  }
  // The delimiter x is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_NE(out_.Text().find(R"x("message":"disk full (repeated 3 times)")x"), std::string::npos) << out_.Text();
  // The count is also a numeric field of its own, so it can be read without parsing the message.
  EXPECT_NE(out_.Text().find(R"("repeated":3)"), std::string::npos) << out_.Text();
}

}  // namespace
}  // namespace qelvar::logger
