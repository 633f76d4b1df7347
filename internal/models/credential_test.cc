#include "internal/models/credential.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "internal/models/records_testing.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using testing::LogCapture;

constexpr const char* kKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA\n-----END OPENSSH PRIVATE KEY-----";

class CredentialTest : public ::testing::Test {
 protected:
  sql::TestDir dir_;
  orm::DB db_ = testing::OpenRecordsDB<AccessCredential, DeviceCredential>(dir_);
};

TEST_F(CredentialTest, CreateDefaultsAndRefusals) {
  struct Case {
    std::string name;
    std::function<void(AccessCredential&)> fill;
    std::string error;
    std::string type, username;
    int port;
  } cases[] = {
      {"name and key only", [](AccessCredential& c) { c.Name = "ap-root"; }, "", "ssh", "root", 22},
      {"own port and user",
       [](AccessCredential& c) {
         c.Name = "ap-admin";
         c.Port = 2222;
         c.Username = "admin";
       },
       "", "ssh", "admin", 2222},
      {"no name", [](AccessCredential&) {}, "credential name is required", "", "", 0},
  };
  for (const auto& c : cases) {
    AccessCredential cred;
    cred.PrivateKey = kKey;
    c.fill(cred);
    cred.IsActive = false;  // the column default makes it active
    LogCapture log;
    auto st = db_.Create(cred);
    log.Stop();
    EXPECT_EQ(ErrorText(st), c.error) << c.name;
    EXPECT_FALSE(log.Has("BEGIN OPENSSH")) << c.name;
    EXPECT_FALSE(log.Has("b3BlbnNzaC1rZXktdjEAAAA")) << c.name;
    if (!c.error.empty()) continue;
    auto got = db_.Get<AccessCredential>(cred.ID);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Type, c.type) << c.name;
    EXPECT_EQ(got->Username, c.username) << c.name;
    EXPECT_EQ(got->Port, c.port) << c.name;
    EXPECT_TRUE(got->IsActive) << c.name;
    EXPECT_EQ(got->PrivateKey, kKey) << c.name;
  }
  EXPECT_EQ(*db_.Count<AccessCredential>(), 2);
}

TEST_F(CredentialTest, UpdateDeactivatesAndNameStaysTaken) {
  AccessCredential cred;
  cred.Name = "ap-root";
  cred.PrivateKey = kKey;
  ASSERT_TRUE(db_.Create(cred));
  ASSERT_TRUE(db_.Update(cred, "is_active", false));
  EXPECT_FALSE(db_.Get<AccessCredential>(cred.ID)->IsActive);

  AccessCredential unnamed = cred;
  unnamed.Name.clear();
  EXPECT_EQ(ErrorText(db_.Save(unnamed)), "credential name is required");
  EXPECT_EQ(db_.Get<AccessCredential>(cred.ID)->Name, "ap-root");

  // A soft-deleted credential keeps its name out of reach.
  ASSERT_TRUE(db_.Delete(cred));
  EXPECT_FALSE(db_.Get<AccessCredential>(cred.ID));
  AccessCredential again;
  again.Name = "ap-root";
  auto st = db_.Create(again);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("UNIQUE constraint failed"), std::string::npos);
}

TEST_F(CredentialTest, JsonNeverCarriesTheKey) {
  AccessCredential cred;
  cred.Name = "ap-root";
  cred.PrivateKey = kKey;
  ASSERT_TRUE(db_.Create(cred));
  const std::string text = orm::ToJson(cred);
  EXPECT_EQ(text.find("OPENSSH"), std::string::npos);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["private_key"], "[ENCRYPTED]");
  EXPECT_FALSE(j.contains("deleted_at"));
  EXPECT_EQ(testing::JsonKeys(text),
            (std::vector<std::string>{"id", "created_at", "updated_at", "name", "type", "username", "port",
                                      "private_key", "description", "key_type", "is_active"}));
  cred.PrivateKey.clear();
  EXPECT_EQ(nlohmann::json::parse(orm::ToJson(cred))["private_key"], "");
}

TEST(AccessCredentialTest, ValidateCredential) {
  struct Case {
    std::string name;
    std::function<void(AccessCredential&)> change;
    std::string error;
  } cases[] = {
      {"complete", [](AccessCredential&) {}, ""},
      {"empty type and key type pass",
       [](AccessCredential& c) {
         c.Type.clear();
         c.KeyType.clear();
       },
       ""},
      {"no key, port 70000",
       [](AccessCredential& c) {
         c.PrivateKey.clear();
         c.Port = 70000;
       },
       "validation failed: [invalid port number private key is required for SSH credentials]"},
      {"everything wrong",
       [](AccessCredential& c) {
         c.Name.clear();
         c.Type = "telnet";
         c.Port = 0;
         c.KeyType = "dsa";
       },
       "validation failed: [name is required invalid credential type invalid port number invalid key type]"},
  };
  for (const auto& c : cases) {
    AccessCredential cred;
    cred.Name = "ap-root";
    cred.Type = "ssh";
    cred.Port = 22;
    cred.PrivateKey = kKey;
    cred.KeyType = "ed25519";
    c.change(cred);
    EXPECT_EQ(ErrorText(cred.ValidateCredential()), c.error) << c.name;
  }
}

TEST_F(CredentialTest, DeviceCredentialChecksAndKey) {
  struct Case {
    std::string device, credential, error;
  } cases[] = {
      {"", "", "device UUID is required"},
      {"dev-1", "", "credential UUID is required"},
      {"", "cred-1", "device UUID is required"},
      {"dev-1", "cred-1", ""},
  };
  for (const auto& c : cases) {
    DeviceCredential dc;
    dc.DeviceUUID = c.device;
    dc.CredentialUUID = c.credential;
    EXPECT_EQ(ErrorText(db_.Create(dc)), c.error) << c.device << "/" << c.credential;
  }
  DeviceCredential twice;
  twice.DeviceUUID = "dev-1";
  twice.CredentialUUID = "cred-1";
  EXPECT_FALSE(db_.Create(twice));  // the pair is the key
  EXPECT_EQ(*db_.Count<DeviceCredential>(), 1);

  AccessCredential cred;
  cred.ID = "cred-1";
  cred.Name = "x";
  LogCapture log;
  cred.LogCredentialAccess("dev-1", "reboot", false);
  log.Stop();
  EXPECT_TRUE(log.Has("Credential access failed"));
}

}  // namespace
}  // namespace qelvar::models
