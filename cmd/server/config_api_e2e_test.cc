// The configuration REST API and the validation API against the real binary:
// an operator edits, applies, rolls back and reorders a registered device's
// configuration while its agent polls, and after every write the MD5 of the
// download equals the polled checksum.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using tests::HttpResponse;
using tests::ServerOptions;
using tests::ServerProcess;

constexpr char kSecret[] = "config-api-e2e-secret";

class ConfigApiTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.config_yaml = std::string("jwt:\n  secret: config-api-e2e\nopenwisp:\n  shared_secret: ") + kSecret + "\n";
    if (GetParam()) o.env["IS_PACKAGED"] = "true";
    server_ = std::make_unique<ServerProcess>(std::move(o));
    auto session = tests::StartOperatorSession(*server_);
    ASSERT_TRUE(session) << session.error().What();
    token_ = session->token;
    pool_ = session->db;

    auto reg = server_->Request("POST", "/controller/register/",
                                handlers::testing::EncodeForm(
                                    {{"secret", kSecret}, {"name", "edited-ap"}, {"mac_address", "AA:BB:CC:EE:10:01"}}),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(reg);
    ap_ = handlers::testing::ParseRegistration(reg->body);
    ASSERT_EQ(ap_.uuid.size(), 36u) << reg->body;
    device_ = std::string("/api/v1/controller/device/") + ap_.uuid;
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    if (server_ && server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  HttpResponse Call(std::string_view method, std::string_view path, std::string_view body = "") {
    auto res = server_->Request(method, path, body, tests::ApiHeaders(token_));
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : HttpResponse{};
  }
  json Json(std::string_view method, const std::string& path, const json& body = json(), int want = 200) {
    auto r = Call(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string Poll() {
    auto r = server_->Request("GET", "/controller/checksum/" + ap_.uuid + "/?key=" + ap_.key, "", {});
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }
  // The rule of the road after `what`: the download's MD5 is the polled checksum.
  std::string ExpectRule(const std::string& what) {
    const std::string polled = Poll();
    auto r = server_->Request("GET", "/controller/download-config/" + ap_.uuid + "/?key=" + ap_.key, "", {});
    EXPECT_TRUE(r && r->status == 200) << what;
    EXPECT_EQ(crypto::Md5Hex(r ? r->body : ""), polled) << what;
    return polled;
  }
  std::string Template(const std::string& name, const std::string& config) {
    const std::string uuid = *core::NewUUID();
    EXPECT_TRUE(pool_->Exec(
        "INSERT INTO templates (uuid, name, type, backend, config, tags, enabled, version, created_at, updated_at) "
        "VALUES (?, ?, 'generic', 'netjsonconfig.OpenWrt', ?, '[]', 1, 1, datetime('now'), datetime('now'))",
        {uuid, name, config}));
    return uuid;
  }

  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<sql::Pool> pool_;
  std::string token_;
  handlers::testing::Registered ap_;
  std::string device_;
};

INSTANTIATE_TEST_SUITE_P(Modes, ConfigApiTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

TEST_P(ConfigApiTest, EditsThenPollsKeepTheRuleOfTheRoad) {
  const std::string first = ExpectRule("registration");

  // GET reads only.
  json got = Json("GET", device_ + "/config/");
  EXPECT_EQ(got["checksum"], first);
  const int version = got["version"];
  EXPECT_EQ(Json("GET", device_ + "/config/")["version"], version);
  EXPECT_EQ(Json("GET", "/api/v1/controller/device/no-such/config/", json(), 404),
            json({{"error", "Configuration not found"}}));

  // An edit: the next poll sees a new checksum, and the download matches it.
  json saved = Json("PUT", device_ + "/config/", {{"config", {{"general", {{"hostname", "edited"}}}}}});
  const std::string edited = ExpectRule("update");
  EXPECT_NE(edited, first);
  EXPECT_EQ(saved["checksum"], edited);
  EXPECT_GT(saved["version"].get<int>(), version);

  // A value with a line feed is refused and nothing changes.
  json refused = Json("PUT", device_ + "/config/", {{"config", {{"general", {{"hostname", "a\nb"}}}}}}, 400);
  EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr("general.hostname"));
  EXPECT_EQ(Poll(), edited);
  EXPECT_EQ(Call("PUT", device_ + "/config/", "not json").status, 400);

  // Apply-template, apply, template order.
  const std::string lan = Template("lan", R"({"interfaces":[{"name":"lan","type":"ethernet","proto":"dhcp"}]})");
  const std::string tz = Template("tz", R"({"general":{"timezone":"Europe/Paris"}})");
  json applied = Json("POST", device_ + "/apply-template/", {{"template_uuid", lan}});
  EXPECT_EQ(applied["checksum"], ExpectRule("apply-template"));
  Json("POST", device_ + "/apply-template/", {{"template_uuid", tz}, {"options", {{"preserve_custom", true}}}});
  ExpectRule("apply-template with options");
  EXPECT_EQ(Json("POST", device_ + "/apply-template/", json::object(), 400).count("error"), 1u);
  EXPECT_EQ(Json("POST", device_ + "/config/apply/"), json({{"status", "Configuration applied"}}));
  ExpectRule("apply");
  EXPECT_EQ(
      Json("PUT", device_ + "/config/template-order/",
           {{"template_orders", {{{"template_uuid", tz}, {"order", 0}}, {{"template_uuid", lan}, {"order", 3}}}}}),
      json({{"status", "OK"}, {"message", "Template order updated successfully"}}));
  ExpectRule("template order");
  Json("PUT", device_ + "/config/template-order/", {{"template_orders", {{{"template_uuid", tz}, {"order", -1}}}}},
       400);
  Json("PUT", device_ + "/config/template-order/", {{"template_orders", {{{"order", 1}}}}}, 400);

  // Rollback to the edited version: a new version, served by its own checksum.
  const int before = Json("GET", device_ + "/config/")["version"];
  json rolled = Json("POST", device_ + "/config/rollback/", {{"version", saved["version"]}});
  EXPECT_EQ(rolled["version"], before + 1);
  EXPECT_EQ(rolled["checksum"], ExpectRule("rollback"));
  EXPECT_EQ(Json("POST", device_ + "/config/rollback/", {{"version", 9999}}, 400),
            json({{"error", "record not found"}}));
  Json("POST", device_ + "/config/rollback/", {{"version", 0}}, 400);

  // The history, newest first, with the UCI text of stored archives.
  json history = Json("GET", device_ + "/config/history/?limit=0");
  ASSERT_TRUE(history.is_array());
  ASSERT_GE(history.size(), 5u);
  bool with_archive = false;
  for (const json& row : history) {
    EXPECT_FALSE(row.contains("tar_gz_data"));
    if (row.value("uci_config", "").find("# File: etc/config/system") != std::string::npos) with_archive = true;
  }
  EXPECT_TRUE(with_archive) << history.dump();
  EXPECT_EQ(Json("GET", device_ + "/config/history/?limit=2").size(), 2u);
  EXPECT_EQ(Json("GET", "/api/v1/controller/device/nobody/config/history/"),
            GetParam() ? json(nullptr) : json::array());
  const int64_t id = history[0]["id"];
  EXPECT_EQ(Json("DELETE", device_ + "/config/history/abc/", json(), 400), json({{"error", "Invalid history ID"}}));
  Json("DELETE", device_ + "/config/history/4294967296/", json(), 400);
  Json("DELETE", device_ + "/config/history/4294967295/", json(), 404);
  Json("DELETE", device_ + "/config/history/" + std::to_string(id) + "/");
  EXPECT_EQ(Json("POST", device_ + "/config/history/batch-delete/", {{"history_ids", {history[1]["id"], 999999}}}),
            json({{"message", "Configuration history records deleted successfully"}, {"count", 2}}));
  EXPECT_EQ(Json("POST", device_ + "/config/history/batch-delete/", {{"history_ids", json::array()}})["count"], 0);
  EXPECT_EQ(Json("POST", device_ + "/config/history/batch-delete/", json::object(), 400),
            json({{"error", "Invalid request"}}));

  // Previews and conflicts only read.
  const std::string polled = Poll();
  json preview = Json("POST", device_ + "/config/preview/", {{"template_uuids", {lan, "no-such", tz}}});
  EXPECT_EQ(preview["config"]["interfaces"][0]["name"], "lan");
  EXPECT_EQ(preview["config"]["general"]["timezone"], "Europe/Paris");
  Json("POST", device_ + "/config/preview/", {{"template_uuids", {lan}}, {"context", "x"}}, 400);
  json detailed = Json("POST", device_ + "/config/preview-detailed/", {{"use_device_context", true}});
  EXPECT_TRUE(detailed.contains("netjson_config")) << detailed.dump();
  json conflicts = Json("GET", device_ + "/config/conflicts/");
  EXPECT_TRUE(conflicts.contains("merged_config")) << conflicts.dump();
  EXPECT_EQ(Json("GET", "/api/v1/controller/device/nobody/config/conflicts/", json(), 404),
            json({{"error", "Device or config not found"}}));
  EXPECT_EQ(Poll(), polled);

  // The batch stubs.
  EXPECT_EQ(Json("POST", "/api/v1/controller/config/batch/apply/", {{"device_uuids", {ap_.uuid}}}, 501),
            json({{"error", "Not implemented"}}));
  Json("POST", "/api/v1/controller/config/batch/apply/", json::object(), 400);
  Json("POST", "/api/v1/controller/config/batch/validate/", {{"configs", json::array()}}, 501);

  // Every route wants the operator.
  token_.clear();
  EXPECT_EQ(Call("GET", device_ + "/config/").status, 401);
}

TEST_P(ConfigApiTest, ValidationRoutes) {
  const std::string before = ExpectRule("registration");
  json current = Json("POST", device_ + "/config/validate/", {{"use_current_config", true}, {"config", "ignored"}});
  EXPECT_EQ(current["is_valid"], true) << current.dump();
  json given = Json("POST", device_ + "/config/validate/", {{"config", {{"general", json::object()}}}});
  EXPECT_TRUE(given.contains("is_valid"));
  json generated = Json("POST", device_ + "/config/validate/", json::object());
  EXPECT_TRUE(generated.contains("is_valid")) << generated.dump();
  EXPECT_EQ(Json("POST", device_ + "/config/validate/", {{"variables", "x"}}, 400)["error"], "無效的請求格式");

  json batch = Json("POST", "/api/v1/controller/config/batch-validate/", {{"device_uuids", {ap_.uuid, ap_.uuid}}});
  EXPECT_EQ(batch["summary"]["total"], 2);
  EXPECT_EQ(batch["results"].size(), 1u);
  Json("POST", "/api/v1/controller/config/batch-validate/", json::object(), 400);
  EXPECT_EQ(Json("GET", "/api/v1/controller/config/validation-rules/"),
            json({{"message", "驗證規則已載入"}, {"enabled", true}}));
  json preview = Json("POST", device_ + "/config/preview-with-validation/", {{"use_device_context", true}});
  EXPECT_TRUE(preview.contains("netjson_config"));

  json saved = Json("PUT", device_ + "/config/update-with-validation/",
                    {{"user_config", {{"general", {{"hostname", "validated"}}}}}});
  EXPECT_EQ(saved["action"], "saved") << saved.dump();
  EXPECT_EQ(saved["config"]["checksum"], ExpectRule("update-with-validation"));
  EXPECT_NE(saved["config"]["checksum"], before);
  json forced = Json("PUT", device_ + "/config/update-with-validation/",
                     {{"user_config", {{"general", {{"hostname", "forced"}}}}}, {"force_update", true}});
  EXPECT_EQ(forced["action"], "saved");
  EXPECT_FALSE(forced.contains("validation")) << forced.dump();
  ExpectRule("forced update");
  json unsafe = Json("PUT", device_ + "/config/update-with-validation/",
                     {{"user_config", {{"general", {{"hostname", "a\nb"}}}}}, {"force_update", true}}, 400);
  EXPECT_THAT(unsafe["error"].get<std::string>(), HasSubstr("general.hostname"));

  const std::string unused = Template("unused", R"({"general":{}})");
  EXPECT_EQ(Json("POST", "/api/v1/controller/template/" + unused + "/config/validate/", {{"config", json::object()}}),
            json({{"is_valid", true}, {"message", "模板未被任何設備使用"}, {"device_count", 0}}));
  EXPECT_EQ(Json("POST", "/api/v1/controller/template/no-such/config/validate/", {{"config", json::object()}}, 404),
            json({{"error", "模板未找到"}}));
  Json("POST", "/api/v1/controller/template/" + unused + "/config/validate/", json::object(), 400);
}

// A template's check covers the devices that name it and those its tags
// match, each once, and reports the ones it does not fit.
TEST_P(ConfigApiTest, TemplateValidationCoversNamingAndTaggedDevicesOnce) {
  const auto register_tagged = [&](const std::string& name, const std::string& mac) {
    auto reg = server_->Request(
        "POST", "/controller/register/",
        handlers::testing::EncodeForm({{"secret", kSecret}, {"name", name}, {"mac_address", mac}, {"tags", "lab"}}),
        {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(reg);
    return reg ? handlers::testing::ParseRegistration(reg->body).uuid : "";
  };
  register_tagged("tagged-ap", "AA:BB:CC:EE:10:02");
  const std::string both = register_tagged("naming-tagged-ap", "AA:BB:CC:EE:10:03");
  const std::string tpl = Template("lab-radio", R"({"general":{}})");
  ASSERT_TRUE(pool_->Exec("UPDATE templates SET tags = '[\"lab\"]' WHERE uuid = ?", {tpl}));
  for (const std::string& uuid : {ap_.uuid, both}) {
    ASSERT_TRUE(pool_->Exec("UPDATE devices SET config_templates = ? WHERE uuid = ?", {json({tpl}).dump(), uuid}));
  }
  const std::string route = "/api/v1/controller/template/" + tpl + "/config/validate/";

  // The AP that names it, the one its tag matches, and the one doing both (once).
  json fits = Json("POST", route, {{"config", json::object()}});
  EXPECT_EQ(fits["is_valid"], true) << fits.dump();
  EXPECT_EQ(fits["template_name"], "lab-radio");
  EXPECT_EQ(fits["device_count"], 3);
  EXPECT_EQ(fits["validation_result"]["updated_count"], 3);
  EXPECT_EQ(fits["validation_result"]["skipped_devices"], nullptr);

  json wide = Json("POST", route, {{"config", {{"radios", {{{"channel_width", 320}}}}}}});
  EXPECT_EQ(wide["is_valid"], false) << wide.dump();
  EXPECT_EQ(wide["device_count"], 3);
  EXPECT_EQ(wide["validation_result"]["updated_devices"], nullptr);
  ASSERT_EQ(wide["validation_result"]["skipped_count"], 3);
  for (const json& skipped : wide["validation_result"]["skipped_devices"]) {
    EXPECT_THAT(skipped["errors"].dump(), HasSubstr("320MHz")) << skipped.dump();
  }
}

}  // namespace
}  // namespace qelvar
