// Hostile input against the real binary, over the whole route table: every
// route that takes a body gets the hostile bodies below (at the top level and
// in every field a handler reads), every path parameter and every list query
// parameter gets hostile values, each as the operator and without a token.
// The server stays up; no answer is 5xx unless kServerFaults names the row and
// why; a refused request (4xx) changes no table; and no file appears outside
// the data directory. The routes are dealt round-robin to kShards shards, each
// its own CTest entry with its own server, so that they run side by side.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/route_table.h"
#include "tests/server_api.h"
#include "tests/walk_server.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using tests::HttpResponse;
using tests::Row;

constexpr char kNetnsEnv[] = "QELVAR_HOSTILE_INPUT_NETNS";
constexpr int kDeep = 100000;
constexpr int kShards = QELVAR_TEST_SHARDS;  // CTest runs each shard as a test of its own

// Rows whose 5xx answer is the specified one, with the reason.
const std::map<int, const char*> kServerFaults = {
    {84, "batch apply is not implemented: 501"},
    {85, "batch validate is not implemented: 501"},
};

// Every key a handler of a body route reads, across all routes (unknown keys
// are ignored by every reader, so one list serves every route).
const std::vector<std::string> kFields = {
    "name",
    "description",
    "config",
    "tags",
    "variables",
    "type",
    "backend",
    "enabled",
    "version",
    "uuid",
    "id",
    "mac_address",
    "key",
    "secret",
    "status",
    "device_uuids",
    "template_uuid",
    "template_uuids",
    "group_uuid",
    "order",
    "username",
    "password",
    "current_password",
    "new_password",
    "confirm_password",
    "email",
    "reset_code",
    "refresh_token",
    "port",
    "private_key",
    "public_key",
    "key_type",
    "key_size",
    "comment",
    "is_active",
    "category_id",
    "os",
    "changelog",
    "organization",
    "image_id",
    "device_uuid",
    "upgrade_options",
    "level",
    "global_level",
    "module_levels",
    "filename",
    "format",
    "limit",
    "title",
    "message",
    "severity",
    "acknowledged_by",
    "cleared_by",
    "management_ip",
    "ip_range",
    "interval",
    "value",
    "settings",
    "data",
    "retention_days",
    "smtp_host",
    "to",
    "language",
    "timezone",
    "payload",
    "uci_config",
    "tar_gz_data",
    "mode",
    "templates",
    "groups",
    "force",
};

// Fields whose text some reader parses as JSON once more.
const std::vector<std::string> kJsonTextFields = {"config",  "tags",     "variables",  "value",        "data",
                                                  "payload", "settings", "uci_config", "module_levels"};

std::string DeepObject(int levels) {
  std::string s;
  s.reserve(static_cast<size_t>(levels) * 6 + 1);
  for (int i = 0; i < levels; ++i) s += R"({"a":)";
  s += '1';
  s.append(static_cast<size_t>(levels), '}');
  return s;
}

std::string DeepArray(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + '"';
}

// A JSON object setting each of `keys` to the same encoded value.
std::string EveryField(const std::vector<std::string>& keys, const std::string& value) {
  std::string out = "{";
  for (const auto& k : keys) {
    if (out.size() > 1) out += ',';
    out += Quoted(k) + ':' + value;
  }
  return out + '}';
}

struct Body {
  std::string what;
  std::string text;
  bool operator_only = false;  // large bodies go once, as the operator
};

std::vector<Body> HostileBodies() {
  const std::string deep_object = DeepObject(kDeep);
  const std::string deep_array = DeepArray(kDeep);
  std::vector<Body> out = {
      {"empty", ""},
      {"not JSON", "not json"},
      {"cut short", R"({"name":)"},
      {"two documents", R"({"a":1}{"b":2})"},
      {"a list", "[]"},
      {"a text", R"("text")"},
      {"a number", "12345"},
      {"true", "true"},
      {"null", "null"},
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {"invalid UTF-8", "{\"name\":\"\xff\xfe\xc3\x28\"}"},
      {"raw NUL", std::string("{\"name\":\"a\0b\"}", 14)},
      {"object 100000 deep", deep_object},
      {"array 100000 deep", deep_array},
      {"every field an object 100000 deep", "{\"name\":" + deep_object + ",\"config\":" + deep_object + "}", true},
      {"every JSON field an array 100000 deep", EveryField(kJsonTextFields, deep_array), true},
      {"JSON text 100000 deep in a text", EveryField(kJsonTextFields, Quoted(deep_array)), true},
      {"an 8 MB text", "{\"name\":" + Quoted(std::string(8u << 20, 'x')) + "}", true},
  };
  // Wrong types and edge values in every field.
  for (const auto& [what, value] : std::vector<std::pair<std::string, std::string>>{
           {"1e400", "1e400"},
           {"-1e400", "-1e400"},
           {"1e30", "1e30"},
           {"-1", "-1"},
           {"0", "0"},
           {"a huge integer", "123456789012345678901234567890"},
           {"true", "true"},
           {"a number", "12345"},
           {"a text", R"("text")"},
           {"an empty text", R"("")"},
           {"NUL", R"("a\u0000b")"},
           {"a lone surrogate", R"("\ud800")"},
           {"invalid UTF-8", "\"\xff\xfe\""},
           {"a list", "[1,\"x\",null]"},
           {"an object", R"({"a":{"b":[]}})"},
           {"null", "null"},
       }) {
    out.push_back({"every field " + what, EveryField(kFields, value)});
  }
  return out;
}

// Hostile path values (already percent-encoded for a target); `marker` is a
// file outside the data directory that a path escaping it would create.
std::vector<std::string> HostilePathValues(const std::string& marker) {
  std::string escape;
  for (int i = 0; i < 12; ++i) escape += "..%2f";
  return {"%00%ff%fe",
          "..%2f..%2f..%2fetc%2fpasswd",
          escape + marker.substr(1),
          "-1",
          "99999999999999999999999",
          "1e400",
          "%27%20OR%201%3D1--%0d%0aX-Injected:%201",
          std::string(5000, 'a')};
}

// Every query parameter a list route reads.
const std::vector<std::string> kQueryParams = {
    "page",     "page_size", "limit",      "offset",   "per_page",    "search",          "ordering",
    "order_by", "sort",      "status",     "type",     "device_uuid", "category",        "condition",
    "hours",    "level",     "module",     "tags",     "group",       "backend",         "is_read",
    "start",    "end",       "start_time", "end_time", "time_range",  "include_deleted", "mac",
    "format",   "interval",  "days",       "lines",    "since",       "enabled",
};

std::vector<std::string> HostileQueryValues() {
  return {"-1", "0", "99999999999999999999999", "1e400", "%00%ff%fe%27%20OR%201%3D1--%0d%0aX:%201"};
}

// What the health monitor writes on its own while the walk runs (the seeded
// device has a management address): its status history and the device's health.
const std::set<std::string> kBackgroundTables = {"device_status_records"};
const std::set<std::string> kBackgroundColumns = {"devices.health_status", "devices.modified"};

// A text of every table's rows, for telling whether a request wrote.
class Digest {
 public:
  Digest(std::shared_ptr<sql::Pool> db, fs::path file) : db_(std::move(db)), file_(std::move(file)) {}

  // True when the database files look untouched since the last Take: then
  // no table changed and the rows need not be read again.
  bool Unchanged() const { return Stamp() == stamp_; }

  std::map<std::string, std::string> Take() {
    stamp_ = Stamp();
    std::map<std::string, std::string> out;
    auto tables = db_->Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(tables) << tables.error().What();
    if (!tables) return out;
    for (const auto& t : *tables) {
      const std::string name = t.Text(0);
      if (kBackgroundTables.count(name)) continue;
      auto cols = db_->Query("SELECT name FROM pragma_table_info(?)", {name});
      if (!cols || cols->empty()) continue;
      std::string select;
      for (const auto& c : *cols) {
        if (kBackgroundColumns.count(name + "." + c.Text(0))) continue;
        select += (select.empty() ? "" : " || ',' || ") + ("quote(\"" + c.Text(0) + "\")");
      }
      auto rows = db_->Query("SELECT " + select + " FROM \"" + name + "\" ORDER BY 1");
      EXPECT_TRUE(rows) << name << ": " << rows.error().What();
      if (!rows) continue;
      std::string text;
      for (const auto& r : *rows) text += r.Text(0) + '\n';
      out[name] = std::to_string(std::hash<std::string>{}(text)) + "/" + std::to_string(rows->size());
    }
    return out;
  }

 private:
  // Size and modification time of the database and its write-ahead log.
  std::string Stamp() const {
    std::string out;
    for (const fs::path& f : {file_, fs::path(file_.string() + "-wal")}) {
      std::error_code ec;
      const auto size = fs::file_size(f, ec);
      const auto time = fs::last_write_time(f, ec).time_since_epoch().count();
      out += fmt::format("{}:{}:{};", f.string(), ec ? 0 : size, time);
    }
    return out;
  }

  std::shared_ptr<sql::Pool> db_;
  fs::path file_;
  std::string stamp_;
};

std::set<std::string> Changed(const std::map<std::string, std::string>& a,
                              const std::map<std::string, std::string>& b) {
  std::set<std::string> out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) out.insert(k);
  }
  for (const auto& [k, v] : b) {
    if (!a.count(k)) out.insert(k);
  }
  return out;
}

// Every path under `root` but those under the directories `skip` (relative).
std::set<std::string> Files(const fs::path& root, const std::vector<std::string>& skip) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), root, ec).string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || rel == s || rel.rfind(s + "/", 0) == 0;
    if (skipped) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    out.insert(rel);
  }
  return out;
}

bool TakesBody(const Row& r) { return std::string(r.method) != "GET"; }

class HostileInputE2ETest : public ::testing::TestWithParam<int> {};

TEST_P(HostileInputE2ETest, NoRequestTakesTheServerDown) {
  const int shard = GetParam();
  if (!tests::InOwnNamespace(kNetnsEnv,
                             fmt::format("Shards/HostileInputE2ETest.NoRequestTakesTheServerDown/{}", shard))) {
    return;
  }
  tests::WalkServer s(false);
  tests::Ids ids;
  ASSERT_NO_FATAL_FAILURE(s.Start(&ids));
  tests::ServerProcess& server = s.process();
  auto db = tests::OpenDatabase(server);
  ASSERT_TRUE(db) << db.error().What();
  Digest digest(*db, server.dir().path() / "data" / "qelvar.db");

  const fs::path root = server.dir().path();
  const std::string marker = fmt::format("/tmp/qelvar-hostile-{}", ::getpid());
  fs::remove(marker);
  // The server's own files: its data, its output, the fake ping's logs and
  // the log exports it keeps in its temporary directory by design.
  const std::vector<std::string> own = {"data",           "stdout.log",    "stderr.log",
                                        "ping_calls.log", "ping_pids.log", "tmp/qelvar-logs"};
  const std::set<std::string> files_before = Files(root, own);

  const std::string token = s.token();
  auto before = digest.Take();
  int requests = 0;
  bool down = false;
  // One request; checks the answer and, for a refusal, that nothing was written.
  auto send = [&](const Row& r, const std::string& what, const std::string& target, const std::string& body,
                  bool as_operator) {
    if (down) return;
    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
    if (as_operator) headers["Authorization"] = "Bearer " + token;
    const std::string scope = fmt::format("row {} {} {} {} ({})", r.n, r.method, target.substr(0, 200), what,
                                          as_operator ? "operator" : "no token");
    ++requests;
    // As a browser sends it to the download and WebSocket routes: in the query too.
    const std::string sent =
        as_operator ? target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + token : target;
    auto res = server.Request(r.method, sent, body, headers);
    if (!server.Running()) {
      ADD_FAILURE() << "the server died on " << scope << "\n" << server.Describe();
      down = true;
      return;
    }
    // A server may answer before it took a large body and close; that is no reply to judge.
    if (!res) {
      EXPECT_GT(body.size(), 1u << 20) << scope << ": " << res.error().What();
      before = digest.Take();
      return;
    }
    if (res->status >= 500) {
      EXPECT_TRUE(kServerFaults.count(r.n)) << scope << ": " << res->status << " " << res->body.substr(0, 300);
    }
    EXPECT_EQ(res->body.find("constraint failed"), std::string::npos) << scope << ": " << res->body.substr(0, 300);
    if (digest.Unchanged()) return;
    auto after = digest.Take();
    if (res->status >= 400 && res->status < 500) {
      const std::set<std::string> changed = Changed(before, after);
      EXPECT_TRUE(changed.empty()) << scope << " answered " << res->status << " but wrote to "
                                   << fmt::format("{}", fmt::join(changed, ", "));
    }
    before = std::move(after);
  };

  std::vector<const Row*> rows;
  int dealt = 0;
  for (const Row& r : tests::RouteTable()) {
    // Logging out would end the operator's session for the rest of the walk;
    // the WebSocket routes take no body and are walked elsewhere.
    if (r.n == 14) continue;
    if (dealt++ % kShards == shard) rows.push_back(&r);
  }
  // Deletions last, so the seeded records stand behind every other route.
  std::stable_partition(rows.begin(), rows.end(), [](const Row* r) { return std::string(r->method) != "DELETE"; });

  const std::vector<Body> bodies = HostileBodies();
  const std::vector<std::string> path_values = HostilePathValues(marker);
  const std::vector<std::string> query_values = HostileQueryValues();
  for (const Row* r : rows) {
    const std::string target = tests::Concrete(*r, ids);
    if (TakesBody(*r)) {
      for (const Body& b : bodies) {
        for (bool as_operator : {true, false}) {
          if (b.operator_only && !as_operator) continue;
          send(*r, b.what, target, b.text, as_operator);
        }
      }
    }
    // Each path parameter in turn, the others as the walk fills them.
    const std::string path = r->path;
    for (size_t at = path.find(':'); at != std::string::npos; at = path.find(':', at + 1)) {
      const size_t end = path.find('/', at);
      const std::string param = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
      for (const std::string& v : path_values) {
        Row one = *r;
        const std::string hostile_path = tests::Replace(path, param, v);
        one.path = hostile_path.c_str();
        for (bool as_operator : {true, false}) {
          send(*r, "path " + param, tests::Concrete(one, ids), TakesBody(*r) ? "{}" : "", as_operator);
        }
      }
    }
    if (std::string(r->method) == "GET") {
      for (const std::string& v : query_values) {
        std::string query;
        for (const auto& p : kQueryParams) query += (query.empty() ? "?" : "&") + p + "=" + v;
        for (bool as_operator : {true, false}) send(*r, "every query parameter " + v, target + query, "", as_operator);
      }
      send(*r, "a search of 100000 characters", target + "?search=" + std::string(100000, 'a'), "", true);
    }
    if (down) break;
  }

  SCOPED_TRACE(fmt::format("{} requests", requests));
  ASSERT_FALSE(down);
  auto health = server.Get("/health");
  ASSERT_TRUE(health) << health.error().What();
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(fs::exists(marker));
  fs::remove(marker);
  const std::set<std::string> files_after = Files(root, own);
  std::vector<std::string> appeared;
  std::set_difference(files_after.begin(), files_after.end(), files_before.begin(), files_before.end(),
                      std::back_inserter(appeared));
  EXPECT_TRUE(appeared.empty()) << fmt::format("{}", fmt::join(appeared, ", "));
  EXPECT_EQ(tests::Terminate(server), 0) << server.Describe();
}

INSTANTIATE_TEST_SUITE_P(Shards, HostileInputE2ETest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace qelvar
