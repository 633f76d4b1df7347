// Private-key parsing over keys that ssh-keygen and openssl make for the test.
#include <gtest/gtest.h>

#include "platform/ssh/ssh.h"
#include "platform/ssh/test_keys.h"

namespace qelvar::ssh {
namespace {

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SharedKeys().error.empty()) GTEST_SKIP() << "could not make keys: " << testing::SharedKeys().error;
  }
  static std::string Key(const std::string& file) { return testing::SharedKeys().Read(file); }
};

TEST_F(KeysTest, EveryUnencryptedFormIsNamed) {
  for (const auto& k : testing::KeyFixtures()) {
    auto type = ValidatePrivateKey(Key(k.file));
    ASSERT_TRUE(type) << k.file << ": " << type.error().What();
    EXPECT_EQ(*type, k.type_name) << k.file;
    auto parsed = ParsePrivateKey("some words before\n" + Key(k.file) + "and after\n");
    ASSERT_TRUE(parsed) << k.file;
    EXPECT_EQ(parsed->pem.rfind("-----BEGIN ", 0), 0u) << k.file;  // the block alone
  }
}

TEST_F(KeysTest, RefusalsCarryTheParsersText) {
  for (const auto& k : testing::BadKeyFixtures()) {
    auto type = ValidatePrivateKey(Key(k.file));
    ASSERT_FALSE(type) << k.file;
    EXPECT_EQ(type.error().What(), std::string("failed to parse private key: ") + k.error) << k.file;
  }
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "ssh: no key found"},
      {"[ENCRYPTED]", "ssh: no key found"},
      {"-----BEGIN RSA PRIVATE KEY-----\nnot base64 at all!\n-----END RSA PRIVATE KEY-----\n", "ssh: no key found"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "ssh: malformed RSA PRIVATE KEY block"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n-----END OPENSSH PRIVATE KEY-----\n",
       "ssh: malformed OPENSSH PRIVATE KEY block"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "ssh: unsupported key type \"CERTIFICATE\""},
  };
  for (const auto& c : cases) {
    auto type = ValidatePrivateKey(c.text);
    ASSERT_FALSE(type) << c.text;
    EXPECT_EQ(type.error().What(), "failed to parse private key: " + c.error) << c.text;
  }
}

}  // namespace
}  // namespace qelvar::ssh
