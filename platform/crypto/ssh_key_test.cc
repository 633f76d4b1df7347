#include "platform/crypto/crypto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qelvar::crypto {
namespace {

namespace fs = std::filesystem;

// A temporary directory of the test's own, and ssh-keygen as the reference reader.
class SshKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qelvar-ssh-key-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (access("/usr/bin/ssh-keygen", X_OK) != 0) GTEST_SKIP() << "ssh-keygen not installed";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string WriteKey(const std::string& name, const std::string& pem) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << pem;
    chmod(path.c_str(), 0600);
    return path;
  }

  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 512> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  fs::path dir_;
};

std::string NoPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST_F(SshKeyTest, Ed25519ReadsBackWithSshKeygen) {
  const SshKeyPair k = GenerateEd25519Key().value();
  EXPECT_EQ(k.type, "ssh-ed25519");
  EXPECT_EQ(k.bits, 256);
  EXPECT_EQ(k.private_pem.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  const std::string path = WriteKey("ed", k.private_pem);
  EXPECT_EQ(Run("/usr/bin/ssh-keygen -y -f " + path), AuthorizedKeyLine(k.type, k.public_blob));
  const std::string fp = SshFingerprint(k.public_blob);
  EXPECT_EQ(fp.size(), 44u);
  EXPECT_EQ(fp.back(), '=');
  EXPECT_NE(Run("/usr/bin/ssh-keygen -l -E sha256 -f " + path).find("SHA256:" + NoPadding(fp)), std::string::npos);
  EXPECT_NE(GenerateEd25519Key().value().public_blob, k.public_blob);
}

// A key made elsewhere (here by OpenSSL) written in the OpenSSH form.
TEST_F(SshKeyTest, Ed25519FromItsRawBytesReadsBack) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(pkey, nullptr);
  std::string seed(32, '\0'), pub(32, '\0');
  size_t seed_len = seed.size(), pub_len = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.data()), &seed_len), 1);
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &pub_len), 1);
  EVP_PKEY_free(pkey);

  auto pem = Ed25519OpenSshPrivateKey(seed, pub, "ops@lab");
  ASSERT_TRUE(pem) << pem.error().What();
  std::string blob;
  for (std::string_view part : {std::string_view("ssh-ed25519"), std::string_view(pub)}) {
    for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<char>(part.size() >> shift & 0xFF));
    blob.append(part);
  }
  const std::string path = WriteKey("raw", *pem);
  EXPECT_EQ(Run("/usr/bin/ssh-keygen -y -f " + path), AuthorizedKeyLine("ssh-ed25519", blob, "ops@lab"));

  EXPECT_FALSE(Ed25519OpenSshPrivateKey(seed.substr(1), pub));
  EXPECT_FALSE(Ed25519OpenSshPrivateKey(seed, pub + "x"));
}

TEST_F(SshKeyTest, RsaIsPkcs1AndReadsBack) {
  const SshKeyPair k = GenerateRsaKey(2048).value();
  EXPECT_EQ(k.type, "ssh-rsa");
  EXPECT_EQ(k.bits, 2048);
  EXPECT_EQ(k.private_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

  BIO* bio = BIO_new_mem_buf(k.private_pem.data(), static_cast<int>(k.private_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pkey), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pkey), 2048);
  EVP_PKEY_free(pkey);
  BIO_free(bio);

  EXPECT_EQ(Run("/usr/bin/ssh-keygen -y -f " + WriteKey("rsa", k.private_pem)),
            AuthorizedKeyLine(k.type, k.public_blob));
  EXPECT_FALSE(GenerateRsaKey(512).has_value());
  EXPECT_FALSE(GenerateRsaKey(0).has_value());
}

TEST_F(SshKeyTest, ParseAuthorizedKeyLines) {
  const SshKeyPair ed = GenerateEd25519Key().value();
  const std::string b64 = Base64Encode(ed.public_blob);
  Run("/usr/bin/ssh-keygen -q -t ecdsa -b 384 -N '' -C 'ec key' -f " + (dir_ / "ec").string());
  std::string ec_line;
  std::getline(std::ifstream(dir_ / "ec.pub"), ec_line);
  ASSERT_FALSE(ec_line.empty());

  struct Case {
    std::string text;
    const char* type;
    const char* comment;
  };
  const Case good[] = {
      {"ssh-ed25519 " + b64, "ssh-ed25519", ""},
      {"ssh-ed25519 " + b64 + "  admin@host extra\r\n", "ssh-ed25519", "admin@host extra"},
      {"\n# comment\n  \nssh-ed25519 " + b64 + " c", "ssh-ed25519", "c"},
      {"command=\"echo a b\",no-pty ssh-ed25519 " + b64 + " c", "ssh-ed25519", "c"},
      {ec_line, "ecdsa-sha2-nistp384", "ec key"},
  };
  for (const auto& c : good) {
    auto k = ParseAuthorizedKey(c.text);
    ASSERT_TRUE(k.has_value()) << c.text;
    EXPECT_EQ(k->type, c.type);
    EXPECT_EQ(k->comment, c.comment);
  }
  EXPECT_EQ(ParseAuthorizedKey("ssh-ed25519 " + b64 + " any comment")->blob, ed.public_blob);

  const std::string truncated = Base64Encode(ed.public_blob.substr(0, ed.public_blob.size() - 1));
  const std::string trailing = Base64Encode(ed.public_blob + "x");
  const std::string bad[] = {"",
                             "# only a comment",
                             "ssh-ed25519",
                             "ssh-ed25519 not-base64!",
                             "ssh-ed25519 " + truncated,
                             "ssh-ed25519 " + trailing,
                             "[ENCRYPTED]"};
  for (const auto& text : bad) {
    auto k = ParseAuthorizedKey(text);
    ASSERT_FALSE(k.has_value()) << text;
    EXPECT_EQ(k.error().What(), "ssh: no key found");
  }
}

}  // namespace
}  // namespace qelvar::crypto
