/*
 * Checks how the log stream turns raw console text into entries, keeps them and filters them. Text
 * goes in through Feed, which assembles and parses lines, or ready entries through AddLogEntry;
 * both are read back with GetRecentLogs. Each test, and each row of the line table, uses a service
 * of its own, so counters, stored entries and levels start afresh.
 */
#include "internal/services/log_stream_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qelvar::services {
namespace {

using nlohmann::json;

std::unique_ptr<LogStreamService> Service() { return NewLogStreamService(logger::Logger(), false); }

// Goes through EncodeLogEntry so that the checks see the encoded JSON, including whether a key is
// absent. With no entry it returns a null value, which the caller's is_object check catches.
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
  // In "a|b" the message ends at the bar although "b" has no equals sign and yields no fields. A
  // line without brackets takes its level from its words and the module "system". A JSON object
  // without a message, such as "{}", keeps its raw text as the message.
  const std::vector<Case> cases = {
      {"[2024-05-01 10:00:00] [warn] [discovery] scan done | found=3, took=2s", "WARN", "discovery", "scan done",
       "console", {{"found", "3"}, {"took", "2s"}}},
      {"[t] [INFO] [auth] login ok", "INFO", "auth", "login ok", "console", nullptr},
      {"[t] [INFO] [auth] a|b", "INFO", "auth", "a", "console", nullptr},
      {"[t] [INFO] [x] m | k=v,w, more", "INFO", "x", "m", "console", {{"k", "v,w"}}},
      {"connection error: timeout", "ERROR", "system", "connection error: timeout", "console", nullptr},
      {R"({"level":"warn","message":"hi","n":1})", "WARN", "", "hi", "application",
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

TEST(LogStreamParse, SplitLinesBlanksAndTimestamps) {
  auto s = Service();
  s->Feed("   \n\t\n");
  EXPECT_TRUE(s->GetRecentLogs(0, "DEBUG", {}).empty());
  s->Feed("[t] [ERROR] [db] par");
  EXPECT_TRUE(s->GetRecentLogs(0, "DEBUG", {}).empty());  // waits for its line break
  // One call finishes the held line and brings a whole second one, so two entries must result.
  s->Feed("tial\n{\"timestamp\":\"2024-05-01T10:00:00.500+08:00\",\"level\":\"info\"}\n");
  auto logs = s->GetRecentLogs(0, "DEBUG", {});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Message, "partial");
  EXPECT_EQ(logs[0].ID.rfind("1-", 0), 0u);  // blank lines advanced no counter
  // The ISO form drops trailing zeros, .500 becoming .5, and keeps the offset; the millisecond
  // form pads to three digits and omits the offset.
  EXPECT_EQ(EntryTime(logs[1]), "2024-05-01T10:00:00.5+08:00");
  EXPECT_EQ(EntryTimeMillis(logs[1]), "2024-05-01 10:00:00.500");
}

TEST(LogStreamRing, TrimsByAThousandAndFilters) {
  auto s = Service();
  for (int i = 0; i < 5000; ++i) s->AddLogEntry(LogEntry{.Level = "INFO", .Module = "m", .Message = std::to_string(i)});
  s->AddLogEntry(LogEntry{.Level = "TRACE", .Module = "n", .Message = "last"});
  auto all = s->GetRecentLogs(0, "DEBUG", {});
  // The 5001st entry makes the ring drop its oldest 1000, numbers 0 to 999, which leaves 4001 with
  // "1000" in front. A limit of 0 returns them all.
  ASSERT_EQ(all.size(), 4001u);
  EXPECT_EQ(all.front().Message, "1000");
  EXPECT_EQ(all.back().Message, "last");

  s->AddLogEntry(LogEntry{.Level = "AUDIT", .Module = "m", .Message = "audit"});
  s->AddLogEntry(LogEntry{.Level = "ERROR", .Module = "m", .Message = "err"});
  auto errors = s->GetRecentLogs(10, "ERROR", {});
  std::vector<std::string> got;
  for (const auto& e : errors) got.push_back(e.Message);
  // "last" has level TRACE, which has no rank either, so it passes the ERROR filter while the INFO
  // entries do not. The order stays oldest first.
  EXPECT_EQ(got, (std::vector<std::string>{"last", "audit", "err"}));  // unranked, AUDIT and ERROR pass
  EXPECT_EQ(s->GetRecentLogs(10, "DEBUG", {"n"}).size(), 1u);

  struct Rule {
    std::string filter, level;
    bool admits;
  };
  // An unranked name on either side admits the entry. Lower-case "warn" counts as unranked, so it
  // lets DEBUG through.
  for (const Rule& r : std::vector<Rule>{{"FATAL", "AUDIT", true},
                                         {"ERROR", "WARN", false},
                                         {"warn", "DEBUG", true},
                                         {"INFO", "TRACE", true},
                                         {"WARN", "ERROR", true}}) {
    EXPECT_EQ(LevelAdmits(r.filter, r.level), r.admits) << r.filter << " " << r.level;
  }
}

TEST(LogStreamLevels, RecordedLevelsStartAtInfo) {
  auto s = Service();
  auto [global, modules] = s->GetCurrentLevel();
  EXPECT_EQ(global, "INFO");
  EXPECT_TRUE(modules.empty());
  // The global level and the level of a single module are recorded side by side; "auth" keeps
  // DEBUG under a global WARN.
  ASSERT_TRUE(s->SetLogLevel("WARN", {{"auth", "DEBUG"}}));
  EXPECT_EQ(s->GetCurrentLevel().first, "WARN");
  EXPECT_EQ(s->GetCurrentLevel().second.at("auth"), "DEBUG");
}

}  // namespace
}  // namespace qelvar::services
