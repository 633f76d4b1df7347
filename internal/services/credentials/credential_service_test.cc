// The credential store on both storage paths and the credential service:
// the sealed text form, the key-form table, masking and the pinned texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/credential_repository.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/credentials/credential_service.h"
#include "internal/services/devices/devices.h"
#include "platform/crypto/crypto.h"
#include "platform/ssh/test_keys.h"

namespace qelvar::services {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPass = "credential test pass phrase";

class CredentialTest : public ::testing::TestWithParam<bool> {
 protected:
  CredentialTest() : db_(GetParam()) {}
  std::shared_ptr<repository::CredentialRepository> Repo() {
    return repository::NewCredentialRepository(db_.db(), DeviceServiceLogger(), {.packaged = GetParam()});
  }
  CredentialService Service(std::string pass = kPass) {
    return CredentialService(Repo(), repository::NewDeviceRepository(db_.db(), {.packaged = GetParam()}),
                             DeviceServiceLogger(), std::move(pass));
  }
  static const ssh::testing::KeySet& Keys() { return ssh::testing::SharedKeys(); }
  models::AccessCredential Created(const std::string& name, const std::string& key_file = "openssh_ed25519") {
    models::AccessCredential c;
    c.Name = name;
    c.Username = "root";
    c.Port = 22;
    c.IsActive = true;
    c.PrivateKey = Keys().Read(key_file);
    auto st = Service().CreateCredential(c);
    EXPECT_TRUE(st) << (st ? "" : st.error().What());
    return c;
  }
  repository::testing::SchemaDB db_;
};

INSTANTIATE_TEST_SUITE_P(Paths, CredentialTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(CredentialTest, SealedTextRoundTripsAndNeverRepeats) {
  ASSERT_TRUE(Keys().error.empty()) << Keys().error;
  auto svc = Service();
  const std::string key = Keys().Read("openssh_ed25519");
  auto a = svc.Encrypt(key);
  auto b = svc.Encrypt(key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "a fresh nonce each time";
  EXPECT_EQ(a->size(), 4 * ((key.size() + 28 + 2) / 3));
  EXPECT_EQ(*svc.Decrypt(*a), key);
  EXPECT_EQ(*svc.Decrypt(*b), key);

  models::AccessCredential c = Created("flip");
  auto raw = crypto::Base64Decode(c.PrivateKey);
  ASSERT_TRUE(raw);
  struct Case {
    const char* what;
    std::string stored;
    std::string error;
  };
  std::string nonce_flip = *raw, tag_flip = *raw;
  nonce_flip[0] ^= 1;
  tag_flip.back() ^= 0x80;
  const std::vector<Case> cases = {
      {"a flipped nonce bit", crypto::Base64Encode(nonce_flip),
       "failed to decrypt private key: cipher: message authentication failed"},
      {"a flipped tag bit", crypto::Base64Encode(tag_flip),
       "failed to decrypt private key: cipher: message authentication failed"},
      {"an empty text", "", "failed to decrypt private key: ciphertext too short"},
      {"the mask", "[ENCRYPTED]", "failed to decrypt private key: illegal base64 data at input byte 0"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(db_.db().Pool().Exec("UPDATE access_credentials SET private_key = ? WHERE id = ?", {k.stored, c.ID}));
    auto got = Service().GetCredential(c.ID);
    ASSERT_FALSE(got) << k.what;
    EXPECT_EQ(got.error().What(), k.error) << k.what;
  }
}

TEST_P(CredentialTest, AnotherPassPhraseListsButCannotOpen) {
  models::AccessCredential c = Created("old");
  auto listed = Service("a new pass phrase").ListCredentials(1, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->credentials.size(), 1u);
  EXPECT_EQ(listed->credentials[0].PrivateKey, "[ENCRYPTED]");
  auto got = Service("a new pass phrase").GetCredential(c.ID);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "failed to decrypt private key: cipher: message authentication failed");
  auto clear = Service().GetCredential(c.ID);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->PrivateKey, Keys().Read("openssh_ed25519"));
  EXPECT_EQ(clear->KeyType, "ed25519");
}

TEST_P(CredentialTest, KeyFormsAndPinnedRefusals) {
  ASSERT_TRUE(Keys().error.empty()) << Keys().error;
  for (const auto& k : ssh::testing::KeyFixtures()) {
    auto type = Service().ValidatePrivateKey(Keys().Read(k.file));
    ASSERT_TRUE(type) << k.file << ": " << type.error().What();
    EXPECT_EQ(*type, k.type_name) << k.file;
  }
  struct Refused {
    std::string key;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {Keys().Read("openssh_protected"),
       "invalid private key: failed to parse private key: ssh: this private key is passphrase protected"},
      {Keys().Read("pem_protected.pem"),
       "invalid private key: failed to parse private key: ssh: this private key is passphrase protected"},
      {"just some text", "invalid private key: failed to parse private key: ssh: no key found"},
      {"[ENCRYPTED]", "invalid private key: failed to parse private key: ssh: no key found"},
  };
  for (const Refused& r : refused) {
    models::AccessCredential c;
    c.Name = "refused";
    c.PrivateKey = r.key;
    auto st = Service().CreateCredential(c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), r.error);
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM access_credentials"), 0) << "nothing is stored";

  models::AccessCredential typed;
  typed.Name = "typed";
  typed.KeyType = "rsa";
  typed.PrivateKey = Keys().Read("openssh_ed25519");
  ASSERT_TRUE(Service().CreateCredential(typed));
  EXPECT_EQ(typed.KeyType, "ed25519") << "the key names its own type";
  EXPECT_EQ(typed.Type, "ssh");
}

TEST_P(CredentialTest, UpdateTakesOnlyWhatItKnows) {
  models::AccessCredential c = Created("upd");
  const std::string sealed = c.PrivateKey;
  struct Case {
    const char* what;
    nlohmann::json updates;
    bool ok;
    int port;
  };
  const std::vector<Case> cases = {
      {"a number", {{"port", 2222}}, true, 2222},
      {"a fraction", {{"port", 22.9}}, true, 22},
      {"a text port is ignored", {{"port", "2222"}}, true, 22},
      {"only type", {{"type", "telnet"}}, true, 22},
      {"an empty key keeps the stored one", {{"private_key", ""}}, true, 22},
      {"a name of another type", {{"name", 5}}, false, 22},
      {"a null name", {{"name", nullptr}}, false, 22},
      {"the mask as a key", {{"private_key", "[ENCRYPTED]"}}, false, 22},
  };
  for (const Case& k : cases) {
    nlohmann::json u = k.updates;
    auto st = Service().UpdateCredential(c.ID, u);
    EXPECT_EQ(bool(st), k.ok) << k.what << (st ? "" : st.error().What());
    auto row = Repo()->GetByID(c.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Port, k.port) << k.what;
    EXPECT_EQ(row->Type, "ssh") << k.what;
    EXPECT_EQ(row->PrivateKey, sealed) << k.what;
    EXPECT_EQ(row->Name, "upd") << k.what;
  }
  nlohmann::json rekey = {{"private_key", Keys().Read("openssh_rsa")}};
  ASSERT_TRUE(Service().UpdateCredential(c.ID, rekey));
  EXPECT_EQ(rekey["key_type"], "rsa");
  EXPECT_NE(rekey["private_key"], Keys().Read("openssh_rsa")) << "the map holds the sealed text";
  EXPECT_EQ(Service().GetCredential(c.ID)->PrivateKey, Keys().Read("openssh_rsa"));
}

TEST_P(CredentialTest, StoreDifferencesOfThePaths) {
  // The mapper's column default turns a false is_active into true; the
  // hand-written insert keeps it.
  models::AccessCredential off;
  off.Name = "off";
  off.PrivateKey = Keys().Read("openssh_ed25519");
  off.IsActive = false;
  ASSERT_TRUE(Service().CreateCredential(off));
  auto row = Repo()->GetByID(off.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->IsActive, !GetParam());

  models::AccessCredential gone = Created("gone");
  ASSERT_TRUE(
      db_.db().Pool().Exec("UPDATE access_credentials SET deleted_at = '2024-05-01 08:30:00' WHERE id = ?", {gone.ID}));
  auto listed = Repo()->List(0, 10);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->credentials.size(), 1u);
  EXPECT_EQ(listed->total, GetParam() ? 1 : 2) << "the mapper's total counts soft-deleted rows";

  auto missing = Repo()->GetByID("no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), GetParam() ? "sql: no rows in result set" : "record not found");

  auto del = Repo()->Delete("no-such-id");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().What(), "credential not found");
}

TEST_P(CredentialTest, LinksAndDeviceLists) {
  models::AccessCredential c = Created("linked");
  models::AccessCredential inactive = Created("inactive");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE access_credentials SET is_active = 0 WHERE id = ?", {inactive.ID}));
  auto repo = Repo();
  ASSERT_TRUE(repo->AddDeviceCredential("dev-1", c.ID));
  ASSERT_TRUE(repo->AddDeviceCredential("dev-1", c.ID)) << "an existing link is no error";
  ASSERT_TRUE(repo->AddDeviceCredential("dev-1", inactive.ID));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_credentials WHERE device_uuid = 'dev-1'"), 2);
  auto linked = Service().GetDeviceCredentials("dev-1");
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->size(), 1u) << "only active credentials";
  EXPECT_EQ((*linked)[0].PrivateKey, "[ENCRYPTED]");

  auto applied = Service().ApplyToDevices("no-such-id", {"dev-2"});
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().What(), ::testing::StartsWith("credential not found: "));
  ASSERT_TRUE(Service().DeleteCredential(c.ID));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_credentials WHERE credential_uuid = ?", {c.ID}), 0);
  ASSERT_TRUE(repo->RemoveDeviceCredential("dev-1", "never-linked"));
}

}  // namespace
}  // namespace qelvar::services
