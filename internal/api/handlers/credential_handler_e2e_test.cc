// End-to-end: the credential REST API on the real qelvar-server, in both
// storage modes, as an operator's browser calls it. No reply and no log line
// may carry any part of a private key, clear or sealed.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/uuid.h"
#include "platform/sql/sql.h"
#include "tests/log_entries.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The trailing slash lets an id be appended directly, as in kApi + id + "/". The links expected in
// Paging are built from the same text, so they are paths without a host.
constexpr char kApi[] = "/api/v1/controller/credential/";

// Runs `make` in the temporary directory and returns the file `name`, which the command has to
// write there. The braces put the whole command under one redirection, so a prompt or warning of
// any step stays out of the test output. A failed command is recorded but does not stop the test;
// the file is read all the same.
std::string MakeKey(const tests::TempDir& dir, const std::string& name, const std::string& make) {
  const std::string cmd = "cd '" + dir.path().string() + "' && { " + make + "; } >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << make;
  return dir.Read(name);
}

// The lines of a PEM body, without its BEGIN and END lines.
std::vector<std::string> BodyLines(const std::string& pem) {
  std::vector<std::string> out;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    // Lines are kept apart because JSON writes a line feed as \n: a search for the whole PEM text
    // would miss a key echoed in a reply, while a single line still matches.
    if (!line.empty() && line.find("-----") == std::string::npos) out.push_back(line);
  }
  return out;
}

// The parameter is the storage mode, true for packaged. Each test in each mode gets a server
// process, operator session and database pool of its own, so no records carry over from one test
// to another.
class CredentialApiTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tests::ServerOptions o;
    o.config_yaml = "jwt:\n  secret: credential-api-e2e\n";
    o.env["QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE"] = "credential api e2e pass phrase";
    if (GetParam()) o.env["IS_PACKAGED"] = "true";
    server_ = std::make_unique<tests::ServerProcess>(std::move(o));
    auto session = tests::StartOperatorSession(*server_);
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // a pool that was never set.
    ASSERT_TRUE(session) << session.error().What();
    token_ = session->token;
    pool_ = session->db;
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }

  // A request that got no answer leaves status at 0, which matches no expected status.
  struct Reply {
    int status = 0;
    std::string body;
    json doc;
  };
  Reply Call(std::string_view method, const std::string& path, const std::string& body = "") {
    auto r = server_->Request(method, path, body, tests::ApiHeaders(token_));
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {};
    // Kept for the search for key material at the end of RequestsAndReplies; a request made
    // without Call would escape that search.
    replies_.push_back(r->body);
    // With exceptions off, a body that is not JSON, such as the empty one of a 204, gives a
    // discarded value instead of throwing.
    return {r->status, r->body, json::parse(r->body, nullptr, false)};
  }
  // Seeds a device straight into the database and returns its id. The last two MAC bytes come from
  // the id so that devices differ: an id starting "3fa8" gives aa:bb:cc:dd:3f:a8.
  std::string Device(const std::string& name) {
    const std::string uuid = *core::NewUUID();
    auto seeded = tests::SeedDevice(*pool_, {.uuid = uuid,
                                             .name = name,
                                             .mac = "aa:bb:cc:dd:" + uuid.substr(0, 2) + ":" + uuid.substr(2, 2),
                                             .last_ip = "10.9.0.1",
                                             .tags = "lab"});
    EXPECT_TRUE(seeded) << seeded.error().What();
    return uuid;
  }

  // Declared before the pool, so it is destroyed after it: members go in reverse order, and the
  // database handle is released while the server object still exists.
  std::unique_ptr<tests::ServerProcess> server_;
  std::shared_ptr<sql::Pool> pool_;
  std::string token_;
  std::vector<std::string> replies_;
};

INSTANTIATE_TEST_SUITE_P(Modes, CredentialApiTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

// One credential goes through its whole life here, and the order matters: create, the table of
// requests, a row that cannot be opened, delete, and last the search of all replies and logs for
// key material.
TEST_P(CredentialApiTest, RequestsAndReplies) {
  tests::TempDir keys;
  const std::string ed = MakeKey(keys, "ed", "ssh-keygen -q -t ed25519 -N '' -C '' -f ed");
  const std::string rsa =
      MakeKey(keys, "rsa.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
  // A key under a pass phrase of its own; the table expects its upload to be refused with 400.
  const std::string locked = MakeKey(keys, "locked", "ssh-keygen -q -t ed25519 -N 'pass phrase' -C '' -f locked");
  const std::string dev1 = Device("ap-1"), dev2 = Device("ap-2");

  // The hand-written storage path applies no column defaults, so the flag is given.
  Reply created =
      Call("POST", kApi, json{{"name", "lab"}, {"private_key", ed}, {"port", 2222}, {"is_active", true}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.doc["id"];
  EXPECT_EQ(created.doc["type"], "ssh");
  // The request names no user, so the column default shows in default mode and an empty string in
  // packaged mode.
  EXPECT_EQ(created.doc["username"], GetParam() ? "" : "root");
  EXPECT_EQ(created.doc["key_type"], "ed25519");
  EXPECT_EQ(created.doc["port"], 2222);
  EXPECT_FALSE(created.doc.contains("deleted_at"));

  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    json want;  // a subset of the reply
  };
  // A well-formed id that no record has, so the 404 cases test the lookup and not the parsing of
  // the id.
  const std::string unknown = *core::NewUUID();
  // The cases run in order on one record. The device count of 2, and dev1's credential count of 1,
  // rest on the apply just before them. The two large ports fail at different stages: 1e30 is a
  // valid double and is refused as a port, while 1e400 fits no double and is refused as a bad
  // body.
  const std::vector<Case> cases = {
      {"POST", kApi, "", 400, {{"error", "Invalid request data"}}},
      {"POST",
       kApi,
       json{{"name", "s"}, {"private_key", ed}, {"port", "22"}}.dump(),
       400,
       {{"error", "Invalid request data"}}},
      {"POST", kApi, "{}", 400, {{"error", "Missing required field"}, {"detail", "name is required"}}},
      {"POST",
       kApi,
       R"({"name":"n"})",
       400,
       {{"error", "Missing required field"}, {"detail", "private_key is required"}}},
      {"POST", kApi, R"({"name":"bad","private_key":"not a key"})", 400, {{"error", "Failed to create credential"}}},
      {"POST",
       kApi,
       json{{"name", "locked"}, {"private_key", locked}}.dump(),
       400,
       {{"error", "Failed to create credential"}}},
      {"GET", kApi + id + "/", "", 200, {{"id", id}, {"name", "lab"}, {"private_key", "[ENCRYPTED]"}}},
      {"GET", kApi + unknown + "/", "", 404, {{"error", "Credential not found"}}},
      {"PUT",
       kApi + id + "/",
       json{{"description", "rack 4"}, {"private_key", rsa}}.dump(),
       200,
       {{"description", "rack 4"}, {"key_type", "rsa"}, {"private_key", "[ENCRYPTED]"}}},
      {"PUT", kApi + id + "/", "[1]", 400, {{"error", "Invalid request data"}}},
      {"PUT", kApi + id + "/", "{", 400, {{"error", "Invalid request data"}}},
      {"PUT", kApi + unknown + "/", R"({"description":"x"})", 404, {{"error", "Failed to update credential"}}},
      // Wrong types and a port no column holds are refused before anything is stored.
      {"PUT", kApi + id + "/", R"({"name":7})", 400, {{"error", "Failed to update credential"}}},
      {"PUT", kApi + id + "/", R"({"is_active":"yes"})", 400, {{"error", "Failed to update credential"}}},
      {"PUT",
       kApi + id + "/",
       R"({"port":1e30})",
       400,
       {{"error", "Failed to update credential"}, {"detail", "invalid value for \"port\": out of range"}}},
      {"PUT", kApi + id + "/", R"({"port":1e400})", 400, {{"error", "Invalid request data"}}},
      {"POST",
       kApi + id + "/apply/",
       R"({"device_uuids":[]})",
       200,
       {{"message", "Credential applied successfully"}, {"devices", 0}}},
      {"POST", kApi + id + "/apply/", "{}", 400, {{"error", "Invalid request data"}}},
      {"POST", kApi + id + "/apply/", R"({"device_uuids":null})", 400, {{"error", "Invalid request data"}}},
      {"POST", kApi + id + "/apply/", json{{"device_uuids", {dev1, dev2}}}.dump(), 200, {{"devices", 2}}},
      {"GET", kApi + id + "/devices/", "", 200, {{"count", 2}}},
      {"GET", "/api/v1/controller/device/" + dev1 + "/credentials/", "", 200, {{"count", 1}}},
      {"DELETE",
       kApi + unknown + "/",
       "",
       404,
       {{"error", "Failed to delete credential"}, {"detail", "credential not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 40));
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // On a non-const document, operator[] adds a missing key as null. An absent field thus fails
    // this comparison, and it also counts in the size check below.
    for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(r.doc[it.key()], it.value()) << r.body;
    // Every failing case above names "error" in `want`, so two members with "detail" among them
    // means exactly the pair "error" and "detail".
    if (r.status >= 400) {
      EXPECT_EQ(r.doc.size(), 2u) << r.body;
      EXPECT_TRUE(r.doc.contains("detail")) << r.body;
    }
  }
  Reply linked = Call("GET", "/api/v1/controller/device/" + dev1 + "/credentials/");
  EXPECT_EQ(linked.doc["results"][0]["private_key"], "[ENCRYPTED]");
  Reply devices = Call("GET", kApi + id + "/devices/");
  // The order is checked too: ap-1 comes first in the apply request and must come first here.
  EXPECT_EQ(devices.doc["results"][0]["name"], "ap-1");
  for (const auto& d : devices.doc["results"]) EXPECT_FALSE(d.contains("key")) << devices.body;

  // A stored key that no longer opens is answered 404 on a read.
  ASSERT_TRUE(pool_->Exec(
      "INSERT INTO access_credentials (id, created_at, updated_at, name, type, username, port, private_key, "
      "description, key_type, is_active) VALUES ('broken', datetime('now'), datetime('now'), 'broken', 'ssh', 'root', "
      "22, 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', '', 'rsa', 1)"));
  // The row was inserted directly because the API refuses text that is not a key. The explicit
  // std::string is needed, as two character arrays cannot be joined with +.
  Reply broken = Call("GET", std::string(kApi) + "broken/");
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(broken.doc["error"], "Credential not found");

  EXPECT_EQ(Call("DELETE", kApi + id + "/").status, 204);
  EXPECT_EQ(Call("GET", kApi + id + "/").status, 404);

  // The update's log copy, when the log's rate limit let it through, shows the new key as redacted.
  for (const auto& e : tests::EntriesWith(server_->Stdout(), "開始更新憑證")) {
    const json updates = tests::EntryField(e, "updates");
    if (updates.is_object()) {
      EXPECT_EQ(updates["private_key"], "[REDACTED]");
    }
  }

  std::vector<std::string> secrets;
  for (const std::string* pem : {&ed, &rsa}) {
    for (const auto& line : BodyLines(*pem)) secrets.push_back(line);
  }
  // There is no filter, so whatever rows the delete left in the table are read as well, and their
  // sealed text joins the search.
  auto stored = pool_->Query("SELECT private_key FROM access_credentials");
  ASSERT_TRUE(stored);
  for (const auto& row : *stored) {
    if (row.Text(0).size() > 40) secrets.push_back(row.Text(0));
  }
  // Taken after the last request, so that the output of all the calls above can be searched.
  const std::string logs = server_->Stdout() + server_->Stderr();
  for (const std::string& secret : secrets) {
    for (const std::string& body : replies_) EXPECT_EQ(body.find(secret), std::string::npos) << body;
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST_P(CredentialApiTest, Paging) {
  tests::TempDir keys;
  const std::string ed = MakeKey(keys, "ed", "ssh-keygen -q -t ed25519 -N '' -C '' -f ed");
  // An empty list is written as null in packaged mode and as [] in default mode. The checks below
  // compare raw bodies, so this difference and the order of the members both count.
  const std::string null_or_empty = GetParam() ? "null" : "[]";
  EXPECT_EQ(Call("GET", kApi).body, R"({"count":0,"next":null,"previous":null,"results":)" + null_or_empty + "}");
  EXPECT_EQ(Call("GET", "/api/v1/controller/device/" + *core::NewUUID() + "/credentials/").body,
            R"({"count":0,"results":)" + null_or_empty + "}");
  EXPECT_EQ(Call("GET", kApi + *core::NewUUID() + "/devices/").body, R"({"count":0,"results":)" + null_or_empty + "}");

  // At the default page size of 20, 45 records make pages of 20, 20 and 5, which gives a first, a
  // middle and a last page to check.
  for (int i = 0; i < 45; ++i) {
    ASSERT_EQ(Call("POST", kApi, json{{"name", "key-" + std::to_string(i)}, {"private_key", ed}}.dump()).status, 201);
  }
  struct Case {
    std::string query;
    size_t results;
    json next;
    json previous;
  };
  const std::string path = kApi;
  // Page 9 of size 10 would start at record 80 of 45, so it is empty but still links back to page
  // 8. In the last case the page is cut to 9223372036854775, the largest whose product with 1000
  // fits in int64, so the previous page ends in 774. A next link carries the page size, a previous
  // link only the page.
  const std::vector<Case> cases = {
      {"", 20, path + "?page=2&page_size=20", nullptr},
      {"?page=2&page_size=20", 20, path + "?page=3&page_size=20", path + "?page=1"},
      {"?page=3&page_size=20", 5, nullptr, path + "?page=2"},
      {"?page=0", 20, path + "?page=2&page_size=20", nullptr},
      {"?page=-3", 20, path + "?page=2&page_size=20", nullptr},
      {"?page=abc&page_size=0", 20, path + "?page=2&page_size=20", nullptr},
      {"?page_size=1000", 45, nullptr, nullptr},
      {"?page_size=5000", 45, nullptr, nullptr},
      {"?page=9&page_size=10", 0, nullptr, path + "?page=8"},
      {"?page=9223372036854775807&page_size=1000", 0, nullptr, path + "?page=9223372036854774"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Call("GET", path + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.doc["count"], 45);
    EXPECT_EQ(r.doc["next"], c.next);
    EXPECT_EQ(r.doc["previous"], c.previous);
    EXPECT_EQ(r.doc["results"].is_null() ? 0 : r.doc["results"].size(), c.results);
    // The conditional yields a copy that lives as long as the loop; an empty page sent as null
    // becomes an empty array and runs no pass.
    for (const auto& cred : r.doc["results"].is_null() ? json::array() : r.doc["results"]) {
      EXPECT_EQ(cred["private_key"], "[ENCRYPTED]");
    }
  }
  Reply first = Call("GET", path + "?page_size=2");
  EXPECT_EQ(first.doc["results"][0]["name"], "key-44") << "newest first";
}

}  // namespace
}  // namespace qelvar
