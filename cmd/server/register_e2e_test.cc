// End-to-end: agent registration against the real qelvar-server binary, the
// way a field agent talks to it (curl, a URL-encoded form, an upper-case MAC).
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/handlers/register_testing.h"
#include "pkg/openwisp/openwisp.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using ::testing::HasSubstr;

// SetUp writes this secret into the server's YAML and the tests send it back. It holds only
// letters, digits and hyphens, so it goes unquoted into YAML, form bodies, a query string and a
// shell command.
constexpr char kSecret[] = "e2e-registration-secret";

using handlers::testing::Shell;

using handlers::testing::Registered;
Registered Parse(const std::string& body) { return handlers::testing::ParseRegistration(body); }
std::string Encode(const std::map<std::string, std::string>& form) { return handlers::testing::EncodeForm(form); }

// Runs each test against its own server process and database pool. The tests count rows over whole
// tables, so they rely on no device having been registered before the body starts.
class RegisterE2ETest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.config_yaml = std::string("openwisp:\n  shared_secret: ") + kSecret + "\n";
    if (GetParam()) o.env["IS_PACKAGED"] = "true";
    server_ = std::make_unique<ServerProcess>(o);
    // The server must be serving before its database is opened. A failed ASSERT leaves SetUp early
    // and gtest skips the test body, but TearDown still runs.
    auto serving = tests::StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
    auto pool = tests::OpenDatabase(*server_);
    ASSERT_TRUE(pool) << pool.error().What();
    db_ = *pool;
  }
  // Either pointer can still be null when SetUp stopped early, hence both checks. The pool is
  // closed before the server is told to stop, and exit status 0 is expected, so every fixture test
  // also checks the shutdown.
  void TearDown() override {
    if (db_) db_->Close();
    if (server_) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  // A transport failure is recorded without ending the test, and the caller gets a default
  // HttpResponse, so chained reads of body or status stay valid.
  HttpResponse Post(const std::map<std::string, std::string>& form) {
    auto res = server_->Request("POST", "/controller/register/", Encode(form),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : HttpResponse{};
  }
  std::string Scalar(const std::string& query, sql::Args args = {}) {
    auto row = db_->QueryRow(query, args);
    if (!row) return "<none>";
    return row->IsNull(0) ? "<NULL>" : row->Values()[0].ToString();
  }
  // Returns -1 when the query fails, a value COUNT(*) never gives, so the caller's own comparison
  // fails as well.
  int64_t Count(const std::string& query, sql::Args args = {}) {
    auto row = db_->QueryRow(query, args);
    EXPECT_TRUE(row) << query << ": " << (row ? "" : row.error().What());
    return row ? row->Int(0) : -1;
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/controller/register/", server_->port()); }

  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<sql::Pool> db_;
};

// Bool() supplies false and true, so each TEST_P runs twice, without and with IS_PACKAGED set by
// SetUp.
INSTANTIATE_TEST_SUITE_P(Modes, RegisterE2ETest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

TEST_P(RegisterE2ETest, FieldAgentWithCurl) {
  // What the agent runs: curl -i, then grep and tail over headers and body.
  const std::string form = fmt::format(
      "-d secret={} -d name=AA:BB:CC:DD:EE:01 -d mac_address=AA:BB:CC:DD:EE:01 -d backend=netjsonconfig.OpenWrt "
      "--data-urlencode 'model=TP-Link Archer C7 v5' -d os=OpenWrt -d 'system=Qualcomm Atheros QCA956X' "
      "--data-urlencode 'tags=uci: Entry not found'",
      kSecret);
  // -q must come first for curl to skip the user's curlrc. -i puts the headers into the output,
  // which the checks below need, and the -d options make the request a POST.
  const std::string curl = "curl -q -s -i --max-time 10 " + form + " " + Url();
  const std::string full = Shell(curl);
  EXPECT_THAT(full, HasSubstr("HTTP/1.1 201"));
  EXPECT_THAT(full, HasSubstr("X-Openwisp-Controller: true\r\n"));
  EXPECT_THAT(full, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  // The first empty line ends the headers, and adding 4 steps over its "\r\n\r\n". Without the
  // ASSERT, npos + 4 would wrap to 3 and header text would be parsed as the body.
  const size_t body_at = full.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << full;
  const Registered first = Parse(full.substr(body_at + 4));
  EXPECT_EQ(first.is_new, "1");
  EXPECT_EQ(first.hostname, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(first.key.size(), 64u);
  // Rebuilding the whole body from the parsed uuid and key pins the order of the lines, their
  // labels and the final line feed, which the field checks above don't cover.
  EXPECT_EQ(full.substr(body_at + 4),
            fmt::format("registration-result: success\nuuid: {}\nkey: {}\nhostname: AA:BB:CC:DD:EE:01\nis-new: 1\n",
                        first.uuid, first.key));

  // Shared tail for the single-column lookups on the device just registered.
  const std::string where = " FROM devices WHERE uuid = '" + first.uuid + "'";
  // The MAC is stored in lower case although it was sent in upper case; the hostname in the reply
  // keeps the case that was sent.
  EXPECT_EQ(Scalar("SELECT mac_address" + where), "aa:bb:cc:dd:ee:01");
  // The form sent "uci: Entry not found" as tags, and that error text must end up as an empty
  // string, not as a tag or NULL.
  EXPECT_EQ(Scalar("SELECT tags" + where), "");
  // Registration stores the generated configuration: its checksum is an archive's MD5.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM configs WHERE device_uuid = ? AND length(checksum) = 32", {first.uuid}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM firmware_categories WHERE name = 'TP-Link Archer C7 v5'"), 1);
  // Kept for the last check of this test, which shows that registering again leaves the same
  // configs row in place.
  const std::string config_id = Scalar("SELECT id FROM configs WHERE device_uuid = ?", {first.uuid});
  // The initial status record reached the metrics store.
  EXPECT_THAT(server_->Stdout(), ::testing::Not(HasSubstr("創建初始監控狀態記錄失敗")));

  // The agent's own parse of a second registration.
  EXPECT_EQ(Shell(curl + " | tail -n 1"), "is-new: 0\n");
  // Each Shell call sends the complete POST again. With the tail call above, the device has
  // registered four times when the rows are counted.
  EXPECT_EQ(Shell(curl + " | grep '^key: '"), "key: " + first.key + "\n");
  EXPECT_EQ(Shell(curl + " | grep '^uuid: '"), "uuid: " + first.uuid + "\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 1);
  EXPECT_EQ(Scalar("SELECT id FROM configs WHERE device_uuid = ?", {first.uuid}), config_id);
}

TEST_P(RegisterE2ETest, MACFormsAndReRegistrationRules) {
  const Registered hyphen = Parse(
      Post({{"secret", kSecret}, {"mac_address", "AA-BB-CC-DD-EE-02"}, {"management_ip", "10.0.0.2"}, {"model", "M1"}})
          .body);
  // No name was sent, so the hostname falls back to the MAC, in lower case but with its hyphens.
  // The mac_address column holds the colon form.
  EXPECT_EQ(hyphen.hostname, "aa-bb-cc-dd-ee-02");
  EXPECT_EQ(hyphen.is_new, "1");
  EXPECT_EQ(Scalar("SELECT mac_address FROM devices WHERE uuid = ?", {hyphen.uuid}), "aa:bb:cc:dd:ee:02");
  // Renames the device directly in the database. The ASSERT is needed because the later hostname
  // checks mean nothing without this name.
  ASSERT_TRUE(db_->Exec("UPDATE devices SET name = 'roof-ap' WHERE uuid = ?", {hyphen.uuid}));

  // The same AP as bare digits, then with colons: the same device, never renamed to its MAC.
  const Registered bare = Parse(Post({{"secret", kSecret},
                                      {"mac_address", "AABBCCDDEE02"},
                                      {"name", "aabbccddee02"},
                                      {"management_ip", "10.9.9.9"},
                                      {"model", "Unknown"},
                                      {"hardware_id", "hw7"}})
                                    .body);
  EXPECT_EQ(bare.uuid, hyphen.uuid);
  EXPECT_EQ(bare.key, hyphen.key);
  EXPECT_EQ(bare.is_new, "0");
  // The name sent is the MAC as bare digits, so it must not replace the stored name.
  EXPECT_EQ(bare.hostname, "roof-ap");
  const Registered colons = Parse(
      Post({{"secret", kSecret}, {"mac_address", "aa:bb:cc:dd:ee:02"}, {"name", "AA:BB:CC:DD:EE:02"}, {"model", "M2"}})
          .body);
  EXPECT_EQ(colons.uuid, hyphen.uuid);
  EXPECT_EQ(colons.hostname, "roof-ap");
  const std::string where = " FROM devices WHERE uuid = '" + hyphen.uuid + "'";
  // The first management_ip stays although the second request sent another one, while last_ip
  // holds the loopback address rather than a value from the form.
  EXPECT_EQ(Scalar("SELECT management_ip" + where), "10.0.0.2");
  EXPECT_EQ(Scalar("SELECT last_ip" + where), "127.0.0.1");
  EXPECT_EQ(Scalar("SELECT model" + where), "M2");
  // None of the three requests sent an OS or a system, so "OpenWrt" and "Unknown" are the server's
  // defaults. The model is the last one sent.
  EXPECT_EQ(Scalar("SELECT notes" + where), "Registered via OpenWISP - Model: M2, OS: OpenWrt, System: Unknown");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM firmware_categories WHERE name = 'M2' AND organization = 'default'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 1);

  // The per-AP secret that discovery hands out works for its own MAC only.
  const std::string per_ap = openwisp::DerivePerAPSecret(kSecret, "aa:bb:cc:dd:ee:03");
  // The secret was derived from the lower-case colon form, yet the request sends the MAC in upper
  // case, so the spelling must not matter to the match.
  EXPECT_EQ(Parse(Post({{"secret", per_ap}, {"mac_address", "AA:BB:CC:DD:EE:03"}}).body).is_new, "1");
  // Same secret, but the MAC differs in its last digit: 3 became 4, and the answer is 403.
  EXPECT_EQ(Post({{"secret", per_ap}, {"mac_address", "AA:BB:CC:DD:EE:04"}}).status, 403);
}

TEST_P(RegisterE2ETest, BadInputWritesNoRow) {
  // Doubled braces are fmt's escape for literal ones, so the result is a JSON object with a
  // correct secret and MAC; only the encoding is wrong.
  const std::string json_body = fmt::format(R"({{"secret": "{}", "mac_address": "AA:BB:CC:DD:EE:05"}})", kSecret);
  const std::string query = fmt::format("/controller/register/?secret={}&mac_address=AA:BB:CC:DD:EE:05", kSecret);
  // All nine requests are sent in order while this array is initialised, before the first check
  // runs. Each Result is kept so that a transport failure is reported in the loop under its case's
  // name.
  const struct {
    const char* what;
    core::Result<HttpResponse> res;
    int status;
    const char* body;
  } cases[] = {
      {"no secret, no MAC",
       server_->Request("POST", "/controller/register/", "name=x",
                        {{"Content-Type", "application/x-www-form-urlencoded"}}),
       400, "Missing secret parameter"},
      {"no secret",
       server_->Request("POST", "/controller/register/", "mac_address=AA:BB:CC:DD:EE:05",
                        {{"Content-Type", "application/x-www-form-urlencoded"}}),
       400, "Missing secret parameter"},
      {"no MAC",
       server_->Request("POST", "/controller/register/", std::string("secret=") + kSecret,
                        {{"Content-Type", "application/x-www-form-urlencoded"}}),
       400, "Missing mac_address parameter"},
      {"wrong secret",
       server_->Request("POST", "/controller/register/", "secret=nope&mac_address=AA:BB:CC:DD:EE:05",
                        {{"Content-Type", "application/x-www-form-urlencoded"}}),
       403, "Invalid registration secret"},
      {"eleven digits",
       server_->Request("POST", "/controller/register/", std::string("secret=") + kSecret + "&mac_address=AABBCCDDEE0",
                        {{"Content-Type", "application/x-www-form-urlencoded"}}),
       400, "Failed to register device"},
      {"a letter g",
       server_->Request("POST", "/controller/register/",
                        std::string("secret=") + kSecret + "&mac_address=aa:bb:cc:dd:ee:fg",
                        {{"Content-Type", "application/x-www-form-urlencoded"}}),
       400, "Failed to register device"},
      {"dotted",
       server_->Request("POST", "/controller/register/",
                        std::string("secret=") + kSecret + "&mac_address=AA.BB.CC.DD.EE.05",
                        {{"Content-Type", "application/x-www-form-urlencoded"}}),
       400, "Failed to register device"},
      {"a JSON body",
       server_->Request("POST", "/controller/register/", json_body, {{"Content-Type", "application/json"}}), 400,
       "Missing secret parameter"},
      {"fields in the query",
       server_->Request("POST", query, "", {{"Content-Type", "application/x-www-form-urlencoded"}}), 400,
       "Missing secret parameter"},
  };
  for (const auto& c : cases) {
    // Has to be fatal, since the next lines dereference the result.
    ASSERT_TRUE(c.res) << c.what << ": " << c.res.error().What();
    EXPECT_EQ(c.res->status, c.status) << c.what;
    EXPECT_EQ(c.res->body, c.body) << c.what;
    // The controller header is expected on refusals too. The lookup uses the lower-case name, and
    // at() throws if it is absent, which fails the test.
    EXPECT_EQ(c.res->headers.at("x-openwisp-controller"), "true") << c.what;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM configs"), 0);
}

TEST_P(RegisterE2ETest, FiftyConcurrentFirstRegistrationsLeaveOneDevice) {
  constexpr int kClients = 50;
  // Both vectors get their full size up front and each thread writes only its own index, so no
  // lock is needed and no element moves.
  std::vector<HttpResponse> replies(kClients);
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it; the rest is by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Calls HttpRequest directly instead of Post, so that failures are stored as text and
      // asserted on the main thread.
      auto res = HttpRequest(
          server_->port(), "POST", "/controller/register/",
          Encode({{"secret", kSecret}, {"mac_address", "AA:BB:CC:DD:EE:50"}, {"name", "AA:BB:CC:DD:EE:50"}}),
          {{"Content-Type", "application/x-www-form-urlencoded"}}, std::chrono::seconds(60));
      if (res) {
        replies[i] = *res;
      } else {
        errors[i] = res.error().What();
      }
    });
  }
  // All replies must be in before the loop below reads them.
  for (auto& t : threads) t.join();

  std::set<std::string> uuids;
  std::set<std::string> keys;
  int fresh = 0;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(errors[i].empty()) << errors[i];
    ASSERT_EQ(replies[i].status, 201) << replies[i].body;
    const Registered r = Parse(replies[i].body);
    uuids.insert(r.uuid);
    keys.insert(r.key);
    if (r.is_new == "1") ++fresh;
  }
  EXPECT_EQ(uuids.size(), 1u);
  // Exactly one of the 50 replies may say is-new 1; the other 49 must find the device already
  // there.
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 1);
  // Checks that the stored key is among those handed out, not that all replies carried the same
  // key.
  EXPECT_EQ(keys.count(Scalar("SELECT \"key\" FROM devices")), 1u);
  // This is SQLite's message for a lock it could not get; none of the competing writes may surface
  // it.
  EXPECT_THAT(server_->Stdout() + server_->Stderr(), ::testing::Not(HasSubstr("database is locked")));
}

// Uses plain TEST because the fixture always configures a shared_secret, which would keep the
// built-in default out of play.
TEST(RegisterDefaultSecretE2ETest, TheBuiltInDefaultWarnsAndWorksUntilReplaced) {
  ServerProcess server;
  auto serving = tests::StartServing(server);
  ASSERT_TRUE(serving) << serving.error().What();
  EXPECT_THAT(server.Stdout(), HasSubstr("The built-in default registration secret is in effect"));
  // The warning must announce the default without printing its value.
  EXPECT_THAT(server.Stdout(), ::testing::Not(HasSubstr("plume-orchard-wicket-86151")));
  auto res =
      server.Request("POST", "/controller/register/", "secret=plume-orchard-wicket-86151&mac_address=AA:BB:CC:DD:EE:60",
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->status, 201) << res->body;
  EXPECT_EQ(tests::Terminate(server), 0);
  // Read after Terminate, so output from the registration and the shutdown is covered as well.
  EXPECT_THAT(server.Stdout() + server.Stderr(), ::testing::Not(HasSubstr("plume-orchard-wicket-86151")));

  // A second server whose config replaces only the default secret; it must start without the
  // warning.
  ServerProcess own({.config_yaml = "openwisp:\n  default_shared_secret: deployment-own-secret\n"});
  serving = tests::StartServing(own);
  ASSERT_TRUE(serving) << serving.error().What();
  EXPECT_THAT(own.Stdout(), ::testing::Not(HasSubstr("The built-in default registration secret is in effect")));
  auto refused =
      own.Request("POST", "/controller/register/", "secret=plume-orchard-wicket-86151&mac_address=AA:BB:CC:DD:EE:60",
                  {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(refused);
  // The request that gave 201 on the first server is now refused.
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(tests::Terminate(own), 0);
}

}  // namespace
}  // namespace qelvar::tests
