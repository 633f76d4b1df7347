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
#include "internal/services/config_service.h"
#include "platform/crypto/crypto.h"
#include "platform/http/router.h"

namespace qelvar::handlers {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

constexpr char kSecret[] = "agent-secret-1";
constexpr char kToken[] = "operator-token";

// One database for the process: the handlers work on the process-wide handle.
class ConfigHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new database::testing::TempDir();
    out_ = new database::testing::Capture();
    err_ = new database::testing::Capture();
    auto st = database::Initialize(database::testing::DatabaseAt(dir_->File("qelvar.db")), "info",
                                   database::testing::TestOptions(*dir_, *out_, *err_));
    ASSERT_TRUE(st) << st.error().What() << out_->Text();
  }

  ConfigHandlerTest() {
    orm::DB& db = database::DB();
    svc_ = services::NewConfigService(repository::NewConfigRepository(db), repository::NewTemplateRepository(db),
                                      repository::NewDeviceRepository(db), nullptr, services::ConfigServiceLogger(),
                                      "pw");
    ConfigHandlerOptions o;
    o.validate_token = [](std::string_view token) { return token == kToken; };
    o.now = [this] { return now_; };
    handler_ = std::make_unique<ConfigHandler>(svc_, nullptr, logger::NewSimpleLogger("test"), o);
    ConfigHandler* h = handler_.get();
    engine_.GET("/controller/checksum/:uuid/", [h](http::Context& c) { h->GetConfigChecksumInternal(c); });
    engine_.GET("/controller/download-config/:uuid/", [h](http::Context& c) { h->DownloadConfigInternal(c); });
    engine_.POST("/controller/report-status/:uuid/", [h](http::Context& c) { h->ReportStatusInternal(c); });
    engine_.POST("/controller/update-info/:uuid/", [h](http::Context& c) { h->UpdateInfoInternal(c); });
    engine_.POST("/api/v1/config/report-status/", [h](http::Context& c) { h->ReportConfigStatus(c); });
    config::OpenWISPConfig cfg;
    cfg.SharedSecret = kSecret;
    engine_.POST("/controller/register/", RegisterDevice(cfg, svc_));
  }

  testing::Registered Register(const std::string& mac) {
    http::Request r;
    r.method = "POST";
    r.target = "/controller/register/";
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = testing::EncodeForm({{"secret", kSecret}, {"mac_address", mac}, {"name", "ap-" + mac.substr(15)}});
    http::Response res = engine_.Serve(std::move(r));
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
  static std::string Scalar(const std::string& query, sql::Args args = {}) {
    auto row = database::DB().Pool().QueryRow(query, args);
    if (!row) return "<none>";
    return row->IsNull(0) ? "<NULL>" : row->Values()[0].ToString();
  }
  static void ExpectNoOpenwispHeaders(const http::Response& res) {
    for (const char* h : {"X-Openwisp-Controller", "X-Openwisp-Device-Not-Found", "X-Openwisp-Invalid-Credentials",
                          "X-Openwisp-Suggest-Action"}) {
      EXPECT_EQ(res.headers.Get(h), "") << h;
    }
  }

  std::shared_ptr<services::ConfigService> svc_;
  std::unique_ptr<ConfigHandler> handler_;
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
  auto tmpl = repository::NewTemplateRepository(database::DB());
  models::Template t;
  t.Name = "base";
  t.Type = "generic";
  t.Backend = "netjsonconfig.OpenWrt";
  t.Config = R"({"general":{"timezone":"UTC"}})";
  t.Required = true;
  t.Enabled = true;
  ASSERT_TRUE(tmpl->Create(t));
  const auto ap = Register("AA:BB:CC:10:00:01");
  // Registration generated the configuration: no fallback record is left.
  EXPECT_THAT(Scalar("SELECT checksum FROM configs WHERE device_uuid = ?", {ap.uuid}), ::testing::Not(HasSubstr("fallback")));

  http::Response poll = Get("/controller/checksum/" + ap.uuid + "/?key=" + ap.key);
  ASSERT_EQ(poll.status, 200) << poll.body;
  EXPECT_EQ(poll.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(poll.headers.Get("X-Openwisp-Controller"), "true");
  EXPECT_EQ(poll.body.size(), 32u);
  EXPECT_EQ(poll.headers.Get("X-Openwisp-Suggest-Action"), "");

  http::Response dl = Get("/controller/download-config/" + ap.uuid + "/?key=" + ap.key);
  ASSERT_EQ(dl.status, 200) << dl.body;
  EXPECT_EQ(dl.headers.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(dl.headers.Get("Content-Disposition"), "attachment; filename=\"ap-01-config.tar.gz\"");
  EXPECT_EQ(crypto::Md5Hex(dl.body), poll.body);

  // An operator token without a key; "bearer" in lower case or a bad token is none.
  EXPECT_EQ(Get("/controller/download-config/" + ap.uuid + "/", {{"Authorization", "Bearer operator-token"}}).status,
            200);
  for (const char* auth : {"bearer operator-token", "Bearer wrong", "Bearer ", "Bearer  operator-token", ""}) {
    http::Response res = Get("/controller/download-config/" + ap.uuid + "/", {{"Authorization", auth}});
    EXPECT_EQ(res.status, 401) << auth;
    EXPECT_EQ(res.body, "Authentication required");
    ExpectNoOpenwispHeaders(res);
  }
  http::Response unknown = Get("/controller/download-config/no-such-uuid/");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Device not found");
  ExpectNoOpenwispHeaders(unknown);
}

TEST_F(ConfigHandlerTest, IdentificationRows) {
  const auto ap = Register("AA:BB:CC:10:00:02");
  const std::string upper = [&] {
    std::string k = ap.key;
    for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return k;
  }();
  const struct {
    std::string target;
    int status;
    std::string body;
    std::vector<std::string> headers;
  } rows[] = {
      {"/controller/checksum/" + ap.uuid + "/", 401, "Missing device key", {}},
      {"/controller/checksum/no-such-uuid/?key=unknown", 404, "Device not found",
       {"X-Openwisp-Controller", "X-Openwisp-Device-Not-Found", "X-Openwisp-Suggest-Action"}},
      {"/controller/checksum/" + ap.uuid + "/?key=" + upper, 401, "Invalid device key",
       {"X-Openwisp-Controller", "X-Openwisp-Invalid-Credentials", "X-Openwisp-Suggest-Action"}},
      {"/controller/checksum/not-a-uuid/?key=" + ap.key, 200, "", {"X-Openwisp-Controller"}},
      {"/controller/checksum/00000000-0000-4000-8000-000000000000/?key=" + ap.key, 200, "", {"X-Openwisp-Controller"}},
      {"/controller/download-config/no-such-uuid/?key=abc", 404, "Device not found",
       {"X-Openwisp-Controller", "X-Openwisp-Device-Not-Found", "X-Openwisp-Suggest-Action"}},
      {"/controller/download-config/" + ap.uuid + "/?key=" + upper, 401, "Invalid device key",
       {"X-Openwisp-Controller", "X-Openwisp-Invalid-Credentials", "X-Openwisp-Suggest-Action"}},
  };
  const std::string checksum = Scalar("SELECT checksum FROM configs WHERE device_uuid = ?", {ap.uuid});
  for (const auto& row : rows) {
    http::Response res = Get(row.target);
    EXPECT_EQ(res.status, row.status) << row.target;
    EXPECT_EQ(res.body, row.status == 200 ? checksum : row.body) << row.target;
    for (const char* h : {"X-Openwisp-Controller", "X-Openwisp-Device-Not-Found", "X-Openwisp-Invalid-Credentials",
                          "X-Openwisp-Suggest-Action"}) {
      const bool expected = std::find(row.headers.begin(), row.headers.end(), h) != row.headers.end();
      const std::string want = std::string(h) == "X-Openwisp-Suggest-Action" ? "re-register" : "true";
      EXPECT_EQ(res.headers.Get(h), expected ? want : "") << row.target << " " << h;
    }
  }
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

  EXPECT_EQ(Post(path, "key=" + ap.key + "&status=failed&message=ignored").status, 200);
  EXPECT_EQ(status(), "pending");
  EXPECT_EQ(Scalar("SELECT error_message FROM configs WHERE device_uuid = ?", {ap.uuid}), "");
  EXPECT_EQ(Post(path, "key=" + ap.key + "&status=error&message=bad+radio").status, 200);
  EXPECT_EQ(Scalar("SELECT error_message FROM configs WHERE device_uuid = ?", {ap.uuid}), "bad radio");
  // No status counts as applied; the key may come in the query.
  EXPECT_EQ(Post(path + "?key=" + ap.key, "").status, 200);
  EXPECT_EQ(status(), "applied");
  // A monitoring document that is no JSON does not change the reply.
  res = Post(path, "key=" + ap.key + "&status=applied&monitoring=%7Bnot-json");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "OK");
  // Plain figures rate the device.
  EXPECT_EQ(Post(path, "key=" + ap.key + "&cpu=95").status, 200);
  EXPECT_EQ(Scalar("SELECT health_status FROM devices WHERE uuid = ?", {ap.uuid}), "critical");

  EXPECT_EQ(Post(path, "status=applied").body, "Missing device key");
  EXPECT_EQ(Post("/controller/update-info/" + ap.uuid + "/?key=" + ap.key, "model=X").body, "Missing device key");
  res = Post("/controller/update-info/" + ap.uuid + "/", "key=" + ap.key + "&model=Archer&os=OpenWrt+23&firmware_version=1.2&");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "OK");
  EXPECT_EQ(Scalar("SELECT model FROM devices WHERE uuid = ?", {ap.uuid}), "Archer");
  EXPECT_EQ(Scalar("SELECT firmware_version FROM devices WHERE uuid = ?", {ap.uuid}), "1.2");
  EXPECT_EQ(Scalar("SELECT last_ip FROM devices WHERE uuid = ?", {ap.uuid}), "127.0.0.1");
}

TEST_F(ConfigHandlerTest, UpdateInfoRecoversAfterMoreThan300Seconds) {
  const auto ap = Register("AA:BB:CC:10:00:04");
  ASSERT_TRUE(svc_->ReportConfigStatus(ap.uuid, "pending", ""));
  auto record = svc_->ConfigRepo()->GetByDeviceUUID(ap.uuid);
  ASSERT_TRUE(record);
  const std::string path = "/controller/update-info/" + ap.uuid + "/";
  now_ = record->LastModified + std::chrono::seconds(300);
  http::Response res = Post(path, "key=" + ap.key);
  EXPECT_EQ(res.headers.Get("X-Debug-ConfigStatus-Recovery"), "");
  EXPECT_EQ(Scalar("SELECT status FROM configs WHERE device_uuid = ?", {ap.uuid}), "pending");
  now_ = record->LastModified + std::chrono::seconds(301);
  res = Post(path, "key=" + ap.key);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("X-Debug-ConfigStatus-Recovery"), "success");
  EXPECT_EQ(Scalar("SELECT status FROM configs WHERE device_uuid = ?", {ap.uuid}), "applied");
  EXPECT_EQ(Scalar("SELECT error_message FROM configs WHERE device_uuid = ?", {ap.uuid}),
            "Auto-recovered after device restart");
}

TEST_F(ConfigHandlerTest, JsonReports) {
  const auto ap = Register("AA:BB:CC:10:00:05");
  const std::string path = "/api/v1/config/report-status/";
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
  EXPECT_EQ(res.headers.Get("X-Debug-Source"), "monitoring-included");

  res = post({{"uuid", ap.uuid}, {"key", ap.key}});
  EXPECT_EQ(res.status, 400);
  EXPECT_THAT(json::parse(res.body)["error"].get<std::string>(), HasSubstr("'status' failed on the 'required' tag"));
  ASSERT_TRUE(svc_->ReportConfigStatus(ap.uuid, "error", "kept"));
  res = post({{"uuid", ap.uuid}, {"key", "wrong"}, {"status", "applied"}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(json::parse(res.body), json({{"error", "Invalid device key"}}));
  EXPECT_EQ(Scalar("SELECT status FROM configs WHERE device_uuid = ?", {ap.uuid}), "error");
  res = post({{"uuid", "no-such-device"}, {"key", "k"}, {"status", "applied"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body), json({{"error", "record not found"}}));
}

}  // namespace
}  // namespace qelvar::handlers
