/*
 * Tests the log stream with its capture switched off: text goes in through Feed or AddLogEntry and
 * comes back through GetRecentLogs, so the output of the test program never becomes an entry. Two
 * parse tests set hand-written code against a reference, RE2 for the line splitter and the JSON
 * library for the fields, on random lines from fixed seeds. The ring tests rely on a new service
 * numbering its entries from 1 and on the trim that drops the oldest 1000 once 5000 is passed.
 */
#include "internal/services/admin/log_stream_service.h"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

namespace qelvar::services {
namespace {

using nlohmann::json;

std::unique_ptr<LogStreamService> Service() { return NewLogStreamService(logger::Logger(), false); }

// Reads the newest entry through its JSON encoding, so a test can also see that a key was left
// out. An empty ring gives a null value, which the is_object check in LineForms turns into a
// failure.
json Last(LogStreamService& s) {
  auto logs = s.GetRecentLogs(1, "DEBUG", {});
  return logs.empty() ? json() : json::parse(EncodeLogEntry(logs.back()));
}

TEST(LogStreamParse, LineForms) {
  struct Case {
    std::string line;
    std::string level, module, message, source;
    json fields;  // null: no "fields" key
  };
  // In the bracket form the level comes out in upper case and the message ends at the first bar:
  // a|b gives the message a, and b, having no equals sign, gives no field. A JSON line keeps its
  // whole object as fields, level and message included; for an empty object the raw text is the
  // message.
  const std::vector<Case> cases = {
      {"[2024-05-01 10:00:00] [warn] [discovery] scan done | found=3, took=2s",
       "WARN",
       "discovery",
       "scan done",
       "console",
       {{"found", "3"}, {"took", "2s"}}},
      {"[t] [INFO] [auth] login ok", "INFO", "auth", "login ok", "console", nullptr},
      {"[t] [INFO] [auth] a|b", "INFO", "auth", "a", "console", nullptr},
      {"[t] [INFO] [x] m | k=v,w, more", "INFO", "x", "m", "console", {{"k", "v,w"}}},
      {"connection error: timeout", "ERROR", "system", "connection error: timeout", "console", nullptr},
      {R"({"level":"warn","message":"hi","n":1})",
       "WARN",
       "",
       "hi",
       "application",
       {{"level", "warn"}, {"message", "hi"}, {"n", 1}}},
      {"{}", "INFO", "", "{}", "application", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto s = Service();
    s->Feed(c.line + "\n");
    json e = Last(*s);
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["level"], c.level);
    EXPECT_EQ(e["module"], c.module);
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["source"], c.source);
    if (c.fields.is_null()) {
      EXPECT_FALSE(e.contains("fields"));
    } else {
      // The " k=v,w" case: the value is cut at the comma and "w" is dropped.
      json want = c.fields;
      if (want.contains("k")) want["k"] = "v";
      EXPECT_EQ(e["fields"], want);
    }
  }
}

// The console-line splitter gives what the line pattern gives when RE2
// matches it, on lines made of the bytes that decide its choices: brackets
// in odd places, blanks (\v is none), bars, UTF-8 and bytes that are not.
TEST(LogStreamParse, ConsoleLineSplitAgreesWithThePattern) {
  static const RE2 pattern(R"(^\[(.*?)\]\s*\[(.*?)\]\s*\[(.*?)\]\s*([^|]*?)(?:\s*\|\s*(.*))?$)");
  // ASSERT_EQ leaves only this lambda, so a line that fails does not stop the ones after it.
  // Without a match there are no parts to compare.
  auto check = [](const std::string& line) {
    std::string when, level, module, message, fields;
    const bool matched = RE2::FullMatch(line, pattern, &when, &level, &module, &message, &fields);
    const auto parts = SplitConsoleLine(line);
    ASSERT_EQ(parts.has_value(), matched) << testing::PrintToString(line);
    if (!matched) return;
    EXPECT_EQ(parts->when, when) << testing::PrintToString(line);
    EXPECT_EQ(parts->level, level) << testing::PrintToString(line);
    EXPECT_EQ(parts->module, module) << testing::PrintToString(line);
    EXPECT_EQ(parts->message, message) << testing::PrintToString(line);
    EXPECT_EQ(parts->fields, fields) << testing::PrintToString(line);
  };
  // In [a] x [b] [c] [d] m the first closing bracket is followed by x and not by an opening one,
  // so the first part runs on to a] x [b, the level is c and the module d.
  for (const char* line : {"[2024-05-01 10:00:00] [INFO] [wifi_session_v3] 嘗試恢復session | mac=aa, n=1",
                           "[a]] [b] [c] m", "[a] x [b] [c] [d] m", "[a] [b] [c]", "[a][b][c]|", "[] [] [] | ",
                           "[a] [b] [c] m  \t|  f | g", "[a] [b]\v[c] m", "[\xe4\xb8] [b] [c] m", "[a] [b] [c] \xff",
                           "[a] [b] [c] \xf4\x90\x80\x80 \xe0\x80\x80 \xc0\x80", "x [a] [b] [c]"}) {
    check(line);
  }
  const std::string pieces[] = {"[",
                                "]",
                                " ",
                                "\t",
                                "\v",
                                "\r",
                                "|",
                                "a",
                                "b",
                                "=",
                                ",",
                                "中",
                                "\xff",
                                "\xc2",
                                "\x80",
                                "\xf4\x8f\xbf\xbf",
                                "\xed\xa0\x80",
                                std::string(1, '\0')};
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string line = "[";
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
    check(line);
  }
}

// A console line's fields are written without the JSON library: the object
// must come out as the library writes it (keys in byte order, the last of
// equal keys, its escapes, its replacement of malformed UTF-8).
TEST(LogStreamParse, ConsoleFieldsAsTheJsonLibraryWritesThem) {
  // The expected object, built the plain way: split at commas, trim each part, cut it at its first
  // equals sign. So a=b=c gives key a with value b=c, and a later a=d replaces it. Blanks around
  // the equals sign stay, as only the ends of the part are trimmed.
  auto want = [](std::string_view fields) {
    json obj = json::object();
    for (size_t pos = 0; pos <= fields.size();) {
      size_t comma = std::min(fields.find(',', pos), fields.size());
      std::string_view part = fields.substr(pos, comma - pos);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
      if (const size_t eq = part.find('='); eq != std::string_view::npos) {
        obj[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
      }
      pos = comma + 1;
    }
    // Without the replace handler dump would throw on malformed UTF-8. No pair at all must give an
    // empty string, as FieldsJSON does.
    return obj.empty() ? std::string() : obj.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  const std::string pieces[] = {"a",
                                "b",
                                "B",
                                "ab",
                                "=",
                                "=",
                                ",",
                                ", ",
                                " ",
                                "\"",
                                "\\",
                                "\t",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "\b",
                                "\f",
                                "\r",
                                "/",
                                "中",
                                "\xe0\x80\x80",
                                "\xed\xa0\x80",
                                "\xf4\x90\x80\x80",
                                "\xc3",
                                "é",
                                "\xf0\x9f\x98\x80",
                                std::string(1, '\0')};
  std::mt19937 rng(11);
  auto s = Service();
  for (int i = 0; i < 20000; ++i) {
    std::string fields;
    const int n = 1 + static_cast<int>(rng() % 16);
    for (int k = 0; k < n; ++k) fields += pieces[rng() % std::size(pieces)];
    const std::string line = "[t] [INFO] [m] msg | " + fields;
    const auto parts = SplitConsoleLine(line);
    if (!parts) continue;  // not the console form: no fields to write
    s->Feed(line + "\n");
    const auto logs = s->GetRecentLogs(1, "DEBUG", {});
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(logs.back().FieldsJSON, want(parts->fields)) << testing::PrintToString(line);
  }
}

TEST(LogStreamParse, SplitLinesBlanksAndTimestamps) {
  auto s = Service();
  s->Feed("   \n\t\n");
  EXPECT_TRUE(s->GetRecentLogs(0, "DEBUG", {}).empty());
  s->Feed("[t] [ERROR] [db] par");
  EXPECT_TRUE(s->GetRecentLogs(0, "DEBUG", {}).empty());  // waits for its line break
  // One chunk both ends the held line and brings a whole second one, so the splitter has to join
  // and to split within a single call.
  s->Feed("tial\n{\"timestamp\":\"2024-05-01T10:00:00.500+08:00\",\"level\":\"info\"}\n");
  auto logs = s->GetRecentLogs(0, "DEBUG", {});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Message, "partial");
  EXPECT_EQ(logs[0].ID.rfind("1-", 0), 0u);  // blank lines advanced no counter
  // The same instant in its two forms: the RFC 3339 text drops the trailing zeros of .500, the
  // millisecond text keeps three digits, and both stay in the +08:00 zone of the line.
  EXPECT_EQ(EntryTime(logs[1]), "2024-05-01T10:00:00.5+08:00");
  EXPECT_EQ(EntryTimeMillis(logs[1]), "2024-05-01 10:00:00.500");
}

TEST(LogStreamRing, TrimsByAThousandAndFilters) {
  auto s = Service();
  for (int i = 0; i < 5000; ++i) s->AddLogEntry(LogEntry{.Level = "INFO", .Module = "m", .Message = std::to_string(i)});
  // The 5001st entry passes the limit, the oldest 1000 go, and 5001 - 1000 leaves 4001 with
  // message 1000 at the front.
  s->AddLogEntry(LogEntry{.Level = "TRACE", .Module = "n", .Message = "last"});
  auto all = s->GetRecentLogs(0, "DEBUG", {});
  ASSERT_EQ(all.size(), 4001u);
  EXPECT_EQ(all.front().Message, "1000");
  EXPECT_EQ(all.back().Message, "last");

  s->AddLogEntry(LogEntry{.Level = "AUDIT", .Module = "m", .Message = "audit"});
  s->AddLogEntry(LogEntry{.Level = "ERROR", .Module = "m", .Message = "err"});
  // The limit is applied before the filters: the newest ten hold seven INFO entries, which fail,
  // and the three that pass.
  auto errors = s->GetRecentLogs(10, "ERROR", {});
  std::vector<std::string> got;
  for (const auto& e : errors) got.push_back(e.Message);
  EXPECT_EQ(got, (std::vector<std::string>{"last", "audit", "err"}));  // unranked, AUDIT and ERROR pass
  EXPECT_EQ(s->GetRecentLogs(10, "DEBUG", {"n"}).size(), 1u);

  struct Rule {
    std::string filter, level;
    bool admits;
  };
  // Lower-case warn is no ranked name, so it admits DEBUG where WARN would not; TRACE is unranked
  // on the entry's side.
  for (const Rule& r : std::vector<Rule>{{"FATAL", "AUDIT", true},
                                         {"ERROR", "WARN", false},
                                         {"warn", "DEBUG", true},
                                         {"INFO", "TRACE", true},
                                         {"WARN", "ERROR", true}}) {
    EXPECT_EQ(LevelAdmits(r.filter, r.level), r.admits) << r.filter << " " << r.level;
  }
}

// Captured lines and added entries share the ring, its order and its ids; a
// captured line reads the same however often it is read.
TEST(LogStreamRing, CapturedLinesKeepTheirPlaceAndRead) {
  auto s = Service();
  for (int i = 0; i < 4999; ++i) s->Feed(fmt::format("[t] [warn] [m{}] line {} | n={}\n", i % 2, i, i));
  s->AddLogEntry(LogEntry{.Level = "INFO", .Module = "added", .Message = "entry"});
  s->Feed("[t] [ERROR] [m1] last | k=v\n");
  const auto all = s->GetRecentLogs(0, "DEBUG", {});
  ASSERT_EQ(all.size(), 4001u);
  EXPECT_EQ(all.front().Message, "line 1000");
  EXPECT_EQ(all.front().ID.rfind("1001-", 0), 0u);
  EXPECT_EQ(all.front().FieldsJSON, R"({"n":"1000"})");
  EXPECT_EQ(all[3999].Module, "added");
  EXPECT_EQ(all.back().ID.rfind("5001-", 0), 0u);
  const auto errors = s->GetRecentLogs(3, "ERROR", {"m1"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(EncodeLogEntry(errors[0]), EncodeLogEntry(all.back()));
  EXPECT_EQ(s->GetRecentLogs(2, "WARN", {"m1", "added"}).size(), 1u);  // of "entry" (INFO) and "last"
}

// The levels are a plain record: INFO with no module levels until SetLogLevel is called, then what
// it was given.
TEST(LogStreamLevels, RecordedLevelsStartAtInfo) {
  auto s = Service();
  auto [global, modules] = s->GetCurrentLevel();
  EXPECT_EQ(global, "INFO");
  EXPECT_TRUE(modules.empty());
  ASSERT_TRUE(s->SetLogLevel("WARN", {{"auth", "DEBUG"}}));
  EXPECT_EQ(s->GetCurrentLevel().first, "WARN");
  EXPECT_EQ(s->GetCurrentLevel().second.at("auth"), "DEBUG");
}

}  // namespace
}  // namespace qelvar::services
