/*
 * Drives the configuration endpoints end to end: each test sends requests through an in-process
 * engine and checks the replies, then reads the tables with plain SQL. The fixture opens one
 * temporary database per suite but builds a new service, handler and engine for every test, so
 * rows outlive a test while those objects do not. A test first registers a device over HTTP to
 * obtain its UUID and key, which the later polls, downloads and reports need. Some tests go behind
 * the handlers, through raw SQL, the service or the poll cache, to set up a state or to see what
 * was kept.
 */
#include "internal/api/handlers/config_handler.h"

#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_handler.h"
#include "internal/api/handlers/register_testing.h"
#include "internal/database/database.h"
#include "internal/database/test_support.h"
#include "internal/repository/config_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/configuration/configuration.h"
#include "platform/crypto/crypto.h"
#include "platform/http/router.h"
#include "platform/sql/sql.h"

namespace qelvar::handlers {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Used on both sides: the registration route is configured with it and Register() sends it in the
// form. The two have to agree for a registration to succeed.
constexpr char kSecret[] = "agent-secret-1";
constexpr char kToken[] = "operator-token";

// One database for the process: the handlers work on the process-wide handle.
class ConfigHandlerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The directory and the two captures must exist before
  // TestOptions dereferences them, and they are static because the database opened over them
  // serves all tests of the suite.
  static void SetUpTestSuite() {
    dir_ = new database::testing::TempDir();
    out_ = new database::testing::Capture();
    err_ = new database::testing::Capture();
    auto st = database::Initialize(database::testing::DatabaseAt(dir_->File("qelvar.db")), "info",
                                   database::testing::TestOptions(*dir_, *out_, *err_));
    ASSERT_TRUE(st) << st.error().What() << out_->Text();
  }

  // Runs for every test, against the same database. Since rows stay behind, each test registers
  // MAC addresses that no other test uses.
  ConfigHandlerTest() {
    orm::DB& db = database::DB();
    svc_ =
        services::NewConfigService(repository::NewConfigRepository(db), repository::NewTemplateRepository(db),
                                   repository::NewDeviceRepository(db), nullptr, services::ConfigServiceLogger(), "pw");
    ConfigHandlerOptions o;
    o.validate_token = [](std::string_view token) { return token == kToken; };
    // Reads now_ through this at each call, so a test moves the handler's clock simply by
    // assigning now_.
    o.now = [this] { return now_; };
    handler_ = std::make_unique<ConfigHandler>(svc_, nullptr, logger::NewSimpleLogger("test"), o);
    // The routes capture this raw pointer, while handler_ keeps the ownership. They may be called
    // only as long as the fixture lives.
    ConfigHandler* h = handler_.get();
    // As the route table registers it: the I/O thread's check first.
    engine_.GET("/controller/checksum/:uuid/",
                http::RouteOptions{.io_thread_check = [h](http::Context& c) { return h->ChecksumFromMemory(c); }},
                [h](http::Context& c) { h->GetConfigChecksumInternal(c); });
    engine_.GET("/controller/download-config/:uuid/", [h](http::Context& c) { h->DownloadConfigInternal(c); });
    engine_.POST("/controller/report-status/:uuid/", [h](http::Context& c) { h->ReportStatusInternal(c); });
    engine_.POST("/controller/update-info/:uuid/", [h](http::Context& c) { h->UpdateInfoInternal(c); });
    engine_.POST("/api/v1/config/report-status/", [h](http::Context& c) { h->ReportConfigStatus(c); });
    // Registration shares svc_ with the handler, so both work through one service object and its
    // poll cache.
    config::OpenWISPConfig cfg;
    cfg.SharedSecret = kSecret;
    engine_.POST("/controller/register/", RegisterDevice(cfg, svc_));
  }

  // Registers a device the way an agent does, with a form post. The name takes the MAC from index
  // 15 on, its last two digits: "AA:BB:CC:10:00:01" gives "ap-01". A MAC shorter than 15
  // characters would make substr throw.
  testing::Registered Register(const std::string& mac) {
    http::Request r;
    r.method = "POST";
    r.target = "/controller/register/";
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = testing::EncodeForm({{"secret", kSecret}, {"mac_address", mac}, {"name", "ap-" + mac.substr(15)}});
    http::Response res = engine_.Serve(std::move(r));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The body is still parsed after a failure.
    EXPECT_EQ(res.status, 201) << res.body;
    return testing::ParseRegistration(res.body);
  }
  http::Response Get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    http::Request r;
    r.target = target;
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    return engine_.Serve(std::move(r));
  }
  http::Response Post(const std::string& target, std::string body,
                      std::string content_type = "application/x-www-form-urlencoded") {
    http::Request r;
    r.method = "POST";
    r.target = target;
    r.headers.Set("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return engine_.Serve(std::move(r));
  }
  // A required template with a timezone; its UUID, empty when it was not made.
  static std::string RequiredTemplate(const std::string& name) {
    // The row is not removed afterwards, so it remains in the shared database for the tests that
    // follow.
    models::Template t;
    t.Name = name;
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Config = R"({"general":{"timezone":"UTC"}})";
    t.Required = true;
    t.Enabled = true;
    // A failure is passed back as an empty string for the caller to assert on. The UUID is not set
    // above; it is read from the model after Create.
    if (!repository::NewTemplateRepository(database::DB())->Create(t)) return "";
    return t.UUID;
  }
  // Returns the first column of the row as text. The two markers keep a missing row and an SQL
  // NULL apart from a stored empty string, which some tests expect.
  static std::string Scalar(const std::string& query, sql::Args args = {}) {
    auto row = database::DB().Pool().QueryRow(query, args);
    if (!row) return "<none>";
    return row->IsNull(0) ? "<NULL>" : row->Values()[0].ToString();
  }
  // An absent header reads as an empty string, so comparing with "" checks absence.
  static void ExpectNoOpenwispHeaders(const http::Response& res) {
    for (const char* h : {"X-Openwisp-Controller", "X-Openwisp-Device-Not-Found", "X-Openwisp-Invalid-Credentials",
                          "X-Openwisp-Suggest-Action"}) {
      EXPECT_EQ(res.headers.Get(h), "") << h;
    }
  }

  // Members are destroyed in reverse order, so engine_, whose routes point into the handler, goes
  // before handler_, and the handler before this reference to the service. Keep the order.
  std::shared_ptr<services::ConfigService> svc_;
  std::unique_ptr<ConfigHandler> handler_;
  // Initialised before the constructor body runs, so the clock callback never reads an unset
  // value. It stands still unless a test assigns it.
  core::TimePoint now_ = core::Now();
  http::Engine engine_;
  static database::testing::TempDir* dir_;
  static database::testing::Capture* out_;
  static database::testing::Capture* err_;
};

database::testing::TempDir* ConfigHandlerTest::dir_ = nullptr;
database::testing::Capture* ConfigHandlerTest::out_ = nullptr;
database::testing::Capture* ConfigHandlerTest::err_ = nullptr;

TEST_F(ConfigHandlerTest, PollDownloadAndTheChecksumRule) {
  ASSERT_FALSE(RequiredTemplate("base").empty());
  const auto ap = Register("AA:BB:CC:10:00:01");
  // Registration generated the configuration: no fallback record is left.
  EXPECT_THAT(Scalar("SELECT checksum FROM configs WHERE device_uuid = ?", {ap.uuid}),
              ::testing::Not(HasSubstr("fallback")));

  // The agent's way in: the UUID in the path and the key in the query.
  http::Response poll = Get("/controller/checksum/" + ap.uuid + "/?key=" + ap.key);
  ASSERT_EQ(poll.status, 200) << poll.body;
  EXPECT_EQ(poll.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(poll.headers.Get("X-Openwisp-Controller"), "true");
  // An MD5 digest is 16 bytes, hence 32 hex characters, with no trailing newline.
  EXPECT_EQ(poll.body.size(), 32u);
  EXPECT_EQ(poll.headers.Get("X-Openwisp-Suggest-Action"), "");

  http::Response dl = Get("/controller/download-config/" + ap.uuid + "/?key=" + ap.key);
  ASSERT_EQ(dl.status, 200) << dl.body;
  EXPECT_EQ(dl.headers.Get("Content-Type"), "application/gzip");
  // The file name is built from the device name, here "ap-01" from the last two digits of the MAC.
  EXPECT_EQ(dl.headers.Get("Content-Disposition"), "attachment; filename=\"ap-01-config.tar.gz\"");
  // The checksum covers the exact gzip bytes. Poll and download are separate requests, so the
  // archive has to come out byte for byte the same each time; a varying timestamp inside it would
  // break this.
  EXPECT_EQ(crypto::Md5Hex(dl.body), poll.body);

  // An operator token without a key; "bearer" in lower case or a bad token is none.
  EXPECT_EQ(Get("/controller/download-config/" + ap.uuid + "/", {{"Authorization", "Bearer operator-token"}}).status,
            200);
  // The case with two spaces shows that the token is not trimmed: exactly one space may separate
  // it from the scheme. An empty header value is treated like a missing credential.
  for (const char* auth : {"bearer operator-token", "Bearer wrong", "Bearer ", "Bearer  operator-token", ""}) {
    http::Response res = Get("/controller/download-config/" + ap.uuid + "/", {{"Authorization", auth}});
    EXPECT_EQ(res.status, 401) << auth;
    EXPECT_EQ(res.body, "Authentication required");
    ExpectNoOpenwispHeaders(res);
  }
  // With neither key nor token, an unknown UUID gives 404 where a known one gives 401. Neither
  // reply carries the agent headers, unlike the refusals given to requests that do bring a key.
  http::Response unknown = Get("/controller/download-config/no-such-uuid/");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Device not found");
  ExpectNoOpenwispHeaders(unknown);
}

TEST_F(ConfigHandlerTest, IdentificationRows) {
  const auto ap = Register("AA:BB:CC:10:00:02");
  const std::string upper = [&] {
    std::string k = ap.key;
    // The cast matters: toupper is undefined for negative char values. The result checks that keys
    // are compared with regard to case.
    for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return k;
  }();
  // Each row lists the headers that must be present; those left out must be absent. Rows with
  // status 200 leave the body empty because the stored checksum is filled in below. A valid key
  // under a wrong UUID still finds its device, whether or not the path is a well-formed UUID,
  // while an unknown key with an unknown UUID gives 404.
  const struct {
    std::string target;
    int status;
    std::string body;
    std::vector<std::string> headers;
  } rows[] = {
      {"/controller/checksum/" + ap.uuid + "/", 401, "Missing device key", {}},
      {"/controller/checksum/no-such-uuid/?key=unknown",
       404,
       "Device not found",
       {"X-Openwisp-Controller", "X-Openwisp-Device-Not-Found", "X-Openwisp-Suggest-Action"}},
      {"/controller/checksum/" + ap.uuid + "/?key=" + upper,
       401,
       "Invalid device key",
       {"X-Openwisp-Controller", "X-Openwisp-Invalid-Credentials", "X-Openwisp-Suggest-Action"}},
      {"/controller/checksum/not-a-uuid/?key=" + ap.key, 200, "", {"X-Openwisp-Controller"}},
      {"/controller/checksum/00000000-0000-4000-8000-000000000000/?key=" + ap.key, 200, "", {"X-Openwisp-Controller"}},
      {"/controller/download-config/no-such-uuid/?key=abc",
       404,
       "Device not found",
       {"X-Openwisp-Controller", "X-Openwisp-Device-Not-Found", "X-Openwisp-Suggest-Action"}},
      {"/controller/download-config/" + ap.uuid + "/?key=" + upper,
       401,
       "Invalid device key",
       {"X-Openwisp-Controller", "X-Openwisp-Invalid-Credentials", "X-Openwisp-Suggest-Action"}},
  };
  // Read from the table instead of a reply, so the 200 rows also show that the served checksum is
  // the stored one.
  const std::string checksum = Scalar("SELECT checksum FROM configs WHERE device_uuid = ?", {ap.uuid});
  for (const auto& row : rows) {
    http::Response res = Get(row.target);
    EXPECT_EQ(res.status, row.status) << row.target;
    EXPECT_EQ(res.body, row.status == 200 ? checksum : row.body) << row.target;
    // All four headers are checked on every row, so an unexpected one fails just as a missing one
    // does. For the uppercase key, three must be set and X-Openwisp-Device-Not-Found must be
    // empty.
    for (const char* h : {"X-Openwisp-Controller", "X-Openwisp-Device-Not-Found", "X-Openwisp-Invalid-Credentials",
                          "X-Openwisp-Suggest-Action"}) {
      const bool expected = std::find(row.headers.begin(), row.headers.end(), h) != row.headers.end();
      // This one header names an action; the other three are plain flags.
      const std::string want = std::string(h) == "X-Openwisp-Suggest-Action" ? "re-register" : "true";
      EXPECT_EQ(res.headers.Get(h), expected ? want : "") << row.target << " " << h;
    }
  }
}

// The poll answered from memory serves what the database path would, after
// every write that has ended: writers here are raw SQL on pooled connections,
// which know nothing of the cache. Writes that feed no answer keep it.
TEST_F(ConfigHandlerTest, PollFromMemoryFollowsEveryWriteThatEnded) {
  orm::DB& db = database::DB();
  const std::string template_uuid = RequiredTemplate("cached-base");
  ASSERT_FALSE(template_uuid.empty());
  const auto ap = Register("AA:BB:CC:10:00:31");
  // Ends at "key=" so that the test can append the old or the new key.
  const std::string poll = "/controller/checksum/" + ap.uuid + "/?key=";
  // Gives the expected checksum independently of the cached poll answer, by hashing what the
  // download route returns now.
  const auto download_md5 = [&] {
    return crypto::Md5Hex(Get("/controller/download-config/" + ap.uuid + "/?key=" + ap.key).body);
  };
  // Looks into the cache directly, because a reply alone does not tell whether it came from
  // memory. Entries are looked up by UUID and key together.
  const auto kept = [&](const std::string& key) { return svc_->PollCache().Lookup(ap.uuid, key); };

  std::string served = Get(poll + ap.key).body;
  ASSERT_EQ(served, download_md5());
  ASSERT_EQ(kept(ap.key), served) << "a verified poll is kept";
  EXPECT_EQ(Get(poll + ap.key).body, served);

  // Agent-reported facts and bookkeeping are no input: the answer stays kept.
  const uint64_t epoch = sql::WatchedWriteEpoch();
  ASSERT_TRUE(
      db.Pool().Exec("UPDATE devices SET health_status = 'healthy', last_ip = '127.0.0.9', "
                     "firmware_version = 'fw-2' WHERE uuid = ?",
                     {ap.uuid}));
  ASSERT_TRUE(db.Pool().Exec("UPDATE configs SET status = 'applied' WHERE device_uuid = ?", {ap.uuid}));
  // An unchanged epoch shows that neither update counted as a watched write. If such columns did
  // count, routine agent reports would keep throwing answers away.
  EXPECT_EQ(sql::WatchedWriteEpoch(), epoch);
  EXPECT_EQ(kept(ap.key), served);

  // A shared input: the next poll renders again and keeps the new checksum.
  ASSERT_TRUE(db.Pool().Exec("UPDATE templates SET config = ? WHERE uuid = ?",
                             {R"({"general":{"timezone":"Europe/Rome"}})", template_uuid}));
  // Has to be checked before the next poll, which fills the cache again and would hide whether the
  // write itself dropped the entry.
  EXPECT_FALSE(kept(ap.key));
  const std::string changed = Get(poll + ap.key).body;
  EXPECT_NE(changed, served);
  EXPECT_EQ(changed, download_md5());
  EXPECT_EQ(kept(ap.key), changed);

  // The device's own layer.
  ASSERT_TRUE(db.Pool().Exec("UPDATE configs SET config = ? WHERE device_uuid = ?",
                             {R"({"general":{"hostname":"renamed"}})", ap.uuid}));
  // Compared with the previous answer as well as the download, so a poll still serving the
  // template-only checksum fails here.
  const std::string own = Get(poll + ap.key).body;
  EXPECT_NE(own, changed);
  EXPECT_EQ(own, download_md5());

  // A new key: the old one gets today's refusal, the new one the checksum.
  const std::string new_key = std::string(32, 'f');
  ASSERT_TRUE(db.Pool().Exec("UPDATE devices SET key = ? WHERE uuid = ?", {new_key, ap.uuid}));
  // The old key had a kept answer until the update, so a 401 here means that the entry no longer
  // vouches for it.
  http::Response old_key = Get(poll + ap.key);
  EXPECT_EQ(old_key.status, 401);
  EXPECT_EQ(old_key.body, "Invalid device key");
  EXPECT_EQ(old_key.headers.Get("X-Openwisp-Invalid-Credentials"), "true");
  http::Response fresh = Get(poll + new_key);
  EXPECT_EQ(fresh.status, 200);
  // The key is no part of the rendered configuration, so changing it leaves the checksum as it
  // was.
  EXPECT_EQ(fresh.body, own);

  // Found by key under another UUID: answered, but never kept.
  EXPECT_EQ(Get("/controller/checksum/not-this-uuid/?key=" + new_key).body, own);
  EXPECT_FALSE(svc_->PollCache().Lookup("not-this-uuid", new_key));

  // A deleted device is not found, soft or hard.
  ASSERT_TRUE(kept(new_key));
  // The entry asserted just above gives this step its meaning: without one, the 404 would not show
  // that a soft delete reaches the cache.
  ASSERT_TRUE(db.Pool().Exec("UPDATE devices SET deleted_at = ? WHERE uuid = ?", {core::Now(), ap.uuid}));
  http::Response gone = Get(poll + new_key);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Device not found");
  // The first device is already gone, so the hard delete needs a second one, polled once to get
  // its answer kept.
  const auto other = Register("AA:BB:CC:10:00:32");
  const std::string other_poll = "/controller/checksum/" + other.uuid + "/?key=" + other.key;
  ASSERT_EQ(Get(other_poll).status, 200);
  ASSERT_TRUE(svc_->PollCache().Lookup(other.uuid, other.key));
  ASSERT_TRUE(db.Pool().Exec("DELETE FROM devices WHERE uuid = ?", {other.uuid}));
  EXPECT_EQ(Get(other_poll).status, 404);
}

// A poll that reads the database while a write is under way (changed, not yet
// committed) serves and keeps the state before the write; the write's end
// must drop that entry, or the next poll would serve it after the write.
TEST_F(ConfigHandlerTest, APollBetweenAWriteAndItsCommitKeepsNothingPastTheCommit) {
  orm::DB& db = database::DB();
  const auto ap = Register("AA:BB:CC:10:00:33");
  const std::string poll = "/controller/checksum/" + ap.uuid + "/?key=" + ap.key;
  const std::string before = Get(poll).body;
  ASSERT_EQ(before.size(), 32u);
  {
    // The transaction holds its own connection, so the requests below read through another one and
    // see only committed rows.
    auto tx = db.Pool().Begin();
    ASSERT_TRUE(tx) << tx.error().What();
    ASSERT_TRUE(tx->Exec("UPDATE configs SET config = ? WHERE device_uuid = ?",
                         {R"({"general":{"hostname":"mid-write"}})", ap.uuid}));
    // The change dropped the entry; this poll reads the committed state (the
    // old one) and keeps it under the epoch it took after the change.
    EXPECT_FALSE(svc_->PollCache().Lookup(ap.uuid, ap.key));
    // The uncommitted hostname must not show here: the poll answers with the old checksum, and
    // that answer becomes the kept entry.
    EXPECT_EQ(Get(poll).body, before);
    EXPECT_EQ(svc_->PollCache().Lookup(ap.uuid, ap.key), before);
    // The entry has to be invalidated twice, at the change and again here. With the first alone,
    // the answer kept in between would still look current and the old checksum would be served
    // after the commit.
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_FALSE(svc_->PollCache().Lookup(ap.uuid, ap.key)) << "the commit left a stale entry";
  const std::string after = Get(poll).body;
  EXPECT_NE(after, before);
  EXPECT_EQ(after, crypto::Md5Hex(Get("/controller/download-config/" + ap.uuid + "/?key=" + ap.key).body));
}

TEST_F(ConfigHandlerTest, FormReportsAndTheirFields) {
  const auto ap = Register("AA:BB:CC:10:00:03");
  const std::string path = "/controller/report-status/" + ap.uuid + "/";
  const auto status = [&] { return Scalar("SELECT status FROM configs WHERE device_uuid = ?", {ap.uuid}); };

  // The field agent's body ends in a stray "&".
  http::Response res = Post(path, "key=" + ap.key + "&status=applied&");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "OK");
  EXPECT_EQ(res.headers.Get("X-Openwisp-Controller"), "true");
  EXPECT_EQ(status(), "applied");

  // "failed" is stored as "pending", and the message sent with it is not stored.
  EXPECT_EQ(Post(path, "key=" + ap.key + "&status=failed&message=ignored").status, 200);
  EXPECT_EQ(status(), "pending");
  EXPECT_EQ(Scalar("SELECT error_message FROM configs WHERE device_uuid = ?", {ap.uuid}), "");
  // With "error" the message is kept, form-decoded: the plus sign becomes a space.
  EXPECT_EQ(Post(path, "key=" + ap.key + "&status=error&message=bad+radio").status, 200);
  EXPECT_EQ(Scalar("SELECT error_message FROM configs WHERE device_uuid = ?", {ap.uuid}), "bad radio");
  // openwisp-config's own form: the reason in "error_reason", "message" ahead of it when both come.
  const std::string log_tail = std::string(1000, 'x') + " uci: Parse error";
  // The reason is 1017 characters long, 1000 of filler and 17 of text at the end, so any
  // shortening would lose the part that tells what went wrong.
  EXPECT_EQ(Post(path, "key=" + ap.key + "&status=error&error_reason=" + log_tail).status, 200);
  EXPECT_EQ(Scalar("SELECT error_message FROM configs WHERE device_uuid = ?", {ap.uuid}), log_tail);
  EXPECT_EQ(Post(path, "key=" + ap.key + "&status=error&message=first&error_reason=second").status, 200);
  EXPECT_EQ(Scalar("SELECT error_message FROM configs WHERE device_uuid = ?", {ap.uuid}), "first");
  // No status counts as applied; the key may come in the query.
  EXPECT_EQ(Post(path + "?key=" + ap.key, "").status, 200);
  // The posts before this one reported errors, so "applied" shows that the empty body really
  // changed the status.
  EXPECT_EQ(status(), "applied");
  // A monitoring document that is no JSON does not change the reply.
  res = Post(path, "key=" + ap.key + "&status=applied&monitoring=%7Bnot-json");
  // %7B decodes to an opening brace, so the value begins like a JSON object and then fails to
  // parse.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "OK");
  // Plain figures rate the device.
  EXPECT_EQ(Post(path, "key=" + ap.key + "&cpu=95").status, 200);
  // The rating is read straight after the reply, so it has to be stored before the request ends.
  // Here cpu=95 arrives as a plain form field, without a monitoring document.
  EXPECT_EQ(Scalar("SELECT health_status FROM devices WHERE uuid = ?", {ap.uuid}), "critical");

  EXPECT_EQ(Post(path, "status=applied").body, "Missing device key");
  // Unlike report-status, this route takes the key from the form body only; one in the query
  // counts as missing.
  EXPECT_EQ(Post("/controller/update-info/" + ap.uuid + "/?key=" + ap.key, "model=X").body, "Missing device key");
  res = Post("/controller/update-info/" + ap.uuid + "/",
             "key=" + ap.key + "&model=Archer&os=OpenWrt+23&firmware_version=1.2&");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "OK");
  EXPECT_EQ(Scalar("SELECT model FROM devices WHERE uuid = ?", {ap.uuid}), "Archer");
  EXPECT_EQ(Scalar("SELECT firmware_version FROM devices WHERE uuid = ?", {ap.uuid}), "1.2");
  // The test request names no peer address, and it is recorded as coming from loopback.
  EXPECT_EQ(Scalar("SELECT last_ip FROM devices WHERE uuid = ?", {ap.uuid}), "127.0.0.1");
}

TEST_F(ConfigHandlerTest, UpdateInfoRecoversAfterMoreThan300Seconds) {
  const auto ap = Register("AA:BB:CC:10:00:04");
  // Sets the status through the service, which spares a request and leaves a record whose
  // LastModified the clock can be set against.
  ASSERT_TRUE(svc_->ReportConfigStatus(ap.uuid, "pending", ""));
  auto record = svc_->ConfigRepo()->GetByDeviceUUID(ap.uuid);
  ASSERT_TRUE(record);
  const std::string path = "/controller/update-info/" + ap.uuid + "/";
  // At an age of exactly 300 seconds nothing happens: the limit itself is still too young. Moving
  // the clock relative to the stored time avoids any waiting.
  now_ = record->LastModified + std::chrono::seconds(300);
  http::Response res = Post(path, "key=" + ap.key);
  EXPECT_EQ(res.headers.Get("X-Debug-ConfigStatus-Recovery"), "");
  EXPECT_EQ(Scalar("SELECT status FROM configs WHERE device_uuid = ?", {ap.uuid}), "pending");
  // Counted from the same LastModified as before, so this works only if the first request did not
  // renew it. At 301 seconds the pending record is old enough and becomes "applied".
  now_ = record->LastModified + std::chrono::seconds(301);
  res = Post(path, "key=" + ap.key);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("X-Debug-ConfigStatus-Recovery"), "success");
  EXPECT_EQ(Scalar("SELECT status FROM configs WHERE device_uuid = ?", {ap.uuid}), "applied");
  // A recovery leaves its note in error_message although the status is "applied", so text in that
  // column does not by itself mean an error.
  EXPECT_EQ(Scalar("SELECT error_message FROM configs WHERE device_uuid = ?", {ap.uuid}),
            "Auto-recovered after device restart");
}

TEST_F(ConfigHandlerTest, JsonReports) {
  const auto ap = Register("AA:BB:CC:10:00:05");
  const std::string path = "/api/v1/config/report-status/";
  // UUID and key travel in the JSON body here, not in the path or query.
  const auto post = [&](const json& body) { return Post(path, body.dump(), "application/json"); };

  http::Response res = post({{"uuid", ap.uuid}, {"key", ap.key}, {"status", "applied"}, {"firmware_version", "2.0"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body), json({{"status", "OK"}}));
  EXPECT_EQ(res.headers.Get("X-Debug-Source"), "report-status-only");
  EXPECT_EQ(Scalar("SELECT firmware_version FROM devices WHERE uuid = ?", {ap.uuid}), "2.0");

  // The health monitor is not there yet: flagged, still 200.
  res = post({{"uuid", ap.uuid}, {"key", ap.key}, {"status", "applied"}, {"monitoring", {{"cpu_usage", 12.5}}}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("X-Debug-Monitoring"), "failed");
  // The source header tells that the report contained a monitoring part, whatever became of it;
  // the outcome is in X-Debug-Monitoring.
  EXPECT_EQ(res.headers.Get("X-Debug-Source"), "monitoring-included");

  res = post({{"uuid", ap.uuid}, {"key", ap.key}});
  EXPECT_EQ(res.status, 400);
  // Only a fragment is matched, since the validation message has more text around it.
  EXPECT_THAT(json::parse(res.body)["error"].get<std::string>(), HasSubstr("'status' failed on the 'required' tag"));
  // Stores "error" first so that a report wrongly accepted with the bad key would show up as
  // "applied".
  ASSERT_TRUE(svc_->ReportConfigStatus(ap.uuid, "error", "kept"));
  res = post({{"uuid", ap.uuid}, {"key", "wrong"}, {"status", "applied"}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(json::parse(res.body), json({{"error", "Invalid device key"}}));
  EXPECT_EQ(Scalar("SELECT status FROM configs WHERE device_uuid = ?", {ap.uuid}), "error");
  // An unknown device gives 400 with the lookup's own error text here, where the poll and download
  // routes answer 404.
  res = post({{"uuid", "no-such-device"}, {"key", "k"}, {"status", "applied"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body), json({{"error", "record not found"}}));
}

}  // namespace
}  // namespace qelvar::handlers
