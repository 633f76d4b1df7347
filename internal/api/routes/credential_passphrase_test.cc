// The credential pass phrase in effect: the setting, else a random one kept
// in the data directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/api/routes/routes.h"
#include "tests/server_harness.h"

namespace qelvar::routes {
namespace {

TEST(CredentialPassphraseTest, SettingWinsElseOneFileIsMadeAndKept) {
  tests::TempDir dir;
  config::Config cfg;
  auto first = CredentialPassphrase(cfg, dir.path().string());
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->size(), 64u) << "32 random bytes as hex";
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "credential_passphrase").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode; only the owner may read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = CredentialPassphrase(cfg, dir.path().string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "a restart reuses the file";

  // The file of the first call still exists, so this also shows that the setting wins over a kept
  // file.
  cfg.Credentials.EncryptionPassphrase = "set by the operator";
  EXPECT_EQ(*CredentialPassphrase(cfg, dir.path().string()), "set by the operator");

  // A second fresh directory must give a different phrase; a constant would pass the checks above.
  tests::TempDir other;
  config::Config plain;
  EXPECT_NE(*CredentialPassphrase(plain, other.path().string()), *first) << "no built-in value";
  tests::TempDir empty;
  // A lone newline counts as empty, and the call must fail instead of making a new phrase.
  empty.Write("credential_passphrase", "\n");
  EXPECT_FALSE(CredentialPassphrase(plain, empty.path().string())) << "an empty file is refused";
}

}  // namespace
}  // namespace qelvar::routes
