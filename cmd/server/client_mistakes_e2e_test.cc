// Client mistakes against the real binary: each route below gets a body that
// it accepts, then the same body with one field at a time replaced by a
// hostile value (wrong types, null, texts that are no MAC, no key, no UUID),
// and ids of records that do not exist. A mistake of the client is a 4xx,
// never a 5xx: where every field is hostile at once, the first field read
// refuses the body, so only one hostile field in a good body reaches the
// checks further in. The named mistakes also keep their reply's text.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server_api.h"

namespace qelvar {
namespace {

using nlohmann::json;
using tests::HttpResponse;

constexpr char kSecret[] = "client-mistakes-secret";
constexpr char kUnknown[] = "0b8e7a7e-0000-4000-8000-00000000dead";

// Replaced into a body field by field (JSON values).
const std::vector<std::pair<std::string, json>> kHostileValues = {
    {"null", nullptr},
    {"a text", "text"},
    {"an empty text", ""},
    {"a number", 12345},
    {"-1", -1},
    {"a fraction", 2.5},
    {"true", true},
    {"a list", json::array({1, "x", nullptr})},
    {"an empty list", json::array()},
    {"an object", json{{"a", json{{"b", json::array()}}}}},
    {"NUL", std::string("a\0b", 3)},
    {"SQL", "' OR 1=1--"},
    {"a path", "../../../etc/passwd"},
    {"a long text", std::string(5000, 'a')},
};

// Form values (percent-encoded) for the registration's fields.
const std::vector<std::pair<std::string, std::string>> kHostileFormValues = {
    {"invalid UTF-8", "%ff%fe%c3%28"},
    {"NUL", "aa%00bb"},
    {"SQL", "%27%20OR%201%3D1--"},
    {"a path", "..%2f..%2fetc%2fpasswd"},
    {"empty", ""},
    {"a long text", std::string(5000, 'a')},
    {"CR LF", "a%0d%0ab"},
    {"a MAC too long", "aa:bb:cc:dd:ee:ff:00"},
};

struct Route {
  std::string method;
  std::string path;  // ":device" is the registered device, ":unknown" no record
  json body;
};

class ClientMistakesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    tests::ServerOptions o = tests::AgentServerOptions(kSecret, false, "");
    o.env.erase("DATA_PATH");
    o.env["QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE"] = "client mistakes pass phrase";
    server_ = std::make_unique<tests::ServerProcess>(o);
    auto session = tests::StartOperatorSession(*server_);
    ASSERT_TRUE(session) << session.error().What();
    token_ = session->token;
    auto reg = server_->Request("POST", "/controller/register/",
                                fmt::format("secret={}&name=mistakes-ap&mac_address=AA:BB:CC:DD:70:01"
                                            "&backend=netjsonconfig.OpenWrt",
                                            kSecret),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(reg && reg->status == 201) << (reg ? reg->body : reg.error().What());
    const size_t at = reg->body.find("uuid: ");
    ASSERT_NE(at, std::string::npos) << reg->body;
    device_ = reg->body.substr(at + 6, 36);
  }
  void TearDown() override {
    if (server_ && server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body) {
    std::string target = path;
    for (auto [from, to] : {std::pair<std::string, std::string>{":device", device_}, {":unknown", kUnknown}}) {
      for (size_t at = target.find(from); at != std::string::npos; at = target.find(from))
        target.replace(at, from.size(), to);
    }
    auto res = server_->Request(method, target, body, tests::ApiHeaders(token_));
    EXPECT_TRUE(res) << method << " " << target << ": " << res.error().What();
    return res ? *res : HttpResponse{};
  }

  std::unique_ptr<tests::ServerProcess> server_;
  std::string token_;
  std::string device_;
};

TEST_F(ClientMistakesE2ETest, OneHostileFieldInAGoodBodyIsNeverAServerFault) {
  const json config = {{"general", {{"hostname", "mistakes"}}}};
  const std::vector<Route> routes = {
      {"POST", "/api/v1/controller/device/:device/config/validate/", {{"config", config}}},
      {"POST",
       "/api/v1/controller/device/:device/config/preview-with-validation/",
       {{"device_config", config}, {"template_uuids", json::array()}, {"include_current_config", true}}},
      {"POST",
       "/api/v1/controller/device/:device/config/preview-detailed/",
       {{"device_config", config}, {"template_uuids", json::array()}, {"include_current_config", true}}},
      {"PUT", "/api/v1/controller/device/:device/config/update-with-validation/", {{"user_config", config}}},
      {"POST", "/api/v1/controller/device/:device/config/preview/", {{"config", config}, {"context", json::object()}}},
      {"POST", "/api/v1/controller/template/:unknown/config/validate/", {{"config", config}}},
      {"PUT", "/api/v1/controller/device/:device/config/", {{"config", config}}},
      {"POST",
       "/api/v1/controller/config/batch-validate/",
       {{"device_uuids", json::array({":device"})}, {"config", config}}},
      {"POST", "/api/v1/controller/group/", {{"name", "mistakes-group"}, {"config", config}}},
      {"POST", "/api/v1/controller/group/:unknown/devices/", {{"device_uuids", json::array()}}},
      {"DELETE", "/api/v1/controller/group/:unknown/devices/", {{"device_uuids", json::array()}}},
      {"PUT", "/api/v1/controller/group/:unknown/", {{"name", "renamed"}}},
      {"POST", "/api/v1/controller/group/:unknown/apply-templates/", json::object()},
      {"POST",
       "/api/v1/controller/template/",
       {{"name", "mistakes-template"}, {"type", "generic"}, {"config", config}}},
      {"POST",
       "/api/v1/controller/credential/",
       {{"name", "mistakes-cred"}, {"username", "root"}, {"port", 22}, {"private_key", "not a key"}}},
      {"PUT", "/api/v1/controller/credential/:unknown/", {{"name", "renamed"}}},
      {"POST", "/api/v1/controller/credential/:unknown/apply/", {{"device_uuids", json::array()}}},
      {"POST", "/api/v1/settings/ssh-keys/preview", {{"key_type", "ed25519"}, {"key_size", 256}}},
      {"POST",
       "/api/v1/settings/ssh-keys",
       {{"name", "mistakes-key"},
        {"key_type", "ed25519"},
        {"key_size", 256},
        {"comment", "c"},
        {"public_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl x"},
        {"private_key", "not a key"}}},
      {"POST", "/api/v1/settings/ssh-keys/fingerprint", {{"public_key", "ssh-ed25519 AAAA"}}},
  };
  int requests = 0;
  for (const Route& r : routes) {
    std::string base = r.body.dump();
    for (size_t at = base.find(":device"); at != std::string::npos; at = base.find(":device"))
      base.replace(at, 7, device_);
    const json good = json::parse(base);
    std::vector<std::pair<std::string, std::string>> bodies = {{"as given", base}};
    for (const auto& [key, value] : good.items()) {
      for (const auto& [what, hostile] : kHostileValues) {
        json b = good;
        b[key] = hostile;
        bodies.emplace_back(key + " " + what, b.dump());
      }
    }
    for (const auto& [what, body] : bodies) {
      ++requests;
      const HttpResponse res = Call(r.method, r.path, body);
      EXPECT_LT(res.status, 500) << r.method << " " << r.path << " with " << what << ": " << res.status << " "
                                 << res.body.substr(0, 300);
    }
  }
  SCOPED_TRACE(fmt::format("{} requests", requests));
  ASSERT_TRUE(server_->Running()) << server_->Describe();
}

TEST_F(ClientMistakesE2ETest, ARegistrationWithAMalformedMacIsRefused) {
  for (const auto& [what, value] : kHostileFormValues) {
    auto res = server_->Request(
        "POST", "/controller/register/",
        fmt::format("secret={}&name=bad-mac&mac_address={}&backend=netjsonconfig.OpenWrt", kSecret, value),
        {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(res->status / 100, 4) << what << ": " << res->status << " " << res->body.substr(0, 300);
  }
  auto pool = tests::OpenDatabase(*server_);
  ASSERT_TRUE(pool) << pool.error().What();
  auto n = (*pool)->QueryRow("SELECT COUNT(*) FROM devices");
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(n->Int(0), 1) << "only the device of the set-up is registered";
}

json SizelessKey() {
  return {{"name", "sizeless"},
          {"key_type", "ed25519"},
          {"key_size", nullptr},
          {"public_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGcPmtTrxZ0cGzPj0QoBMwVQf5kYb8yoBF/4mYh8VsMS sizeless"},
          {"private_key", "x"}};
}

// The mistakes named by their reply: status and the reply's own text.
TEST_F(ClientMistakesE2ETest, NamedMistakesKeepTheirReplies) {
  struct Case {
    std::string what, method, path;
    json body;
    int status;
    std::string text;  // held by the reply
  };
  const std::vector<Case> cases = {
      {"members of an unknown group",
       "POST",
       "/api/v1/controller/group/:unknown/devices/",
       {{"device_uuids", json::array({":device"})}},
       404,
       "record not found"},
      {"an unknown credential applied",
       "POST",
       "/api/v1/controller/credential/:unknown/apply/",
       {{"device_uuids", json::array({":device"})}},
       404,
       "record not found"},
      {"a private key that does not parse",
       "POST",
       "/api/v1/controller/credential/",
       {{"name", "bad-key"}, {"username", "root"}, {"private_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nx\n"}},
       400,
       "Failed to create credential"},
      {"a configuration that is a text",
       "POST",
       "/api/v1/controller/device/:device/config/validate/",
       {{"config", "text"}},
       400,
       ""},
      {"a configuration that is a list",
       "POST",
       "/api/v1/controller/device/:device/config/preview-with-validation/",
       {{"device_config", json::array()}},
       400,
       ""},
      {"an SSH public key that does not parse",
       "POST",
       "/api/v1/settings/ssh-keys",
       {{"name", "k"}, {"key_type", "ed25519"}, {"public_key", "ssh-ed25519 AAAA"}, {"private_key", "x"}},
       400,
       "Failed to save SSH key"},
      // A null size reads as none; the second save of the same key is a conflict.
      {"an SSH key of no size", "POST", "/api/v1/settings/ssh-keys", SizelessKey(), 200, "\"fingerprint\""},
      {"the same SSH key again", "POST", "/api/v1/settings/ssh-keys", SizelessKey(), 409, "record already exists"},
  };
  for (const Case& c : cases) {
    std::string body = c.body.dump();
    for (size_t at = body.find(":device"); at != std::string::npos; at = body.find(":device"))
      body.replace(at, 7, device_);
    const HttpResponse res = Call(c.method, c.path, body);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body.substr(0, 300);
    EXPECT_NE(res.body.find(c.text), std::string::npos) << c.what << ": " << res.body.substr(0, 300);
  }
}

}  // namespace
}  // namespace qelvar
