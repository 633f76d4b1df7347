// The pin file on its own: ids, concurrent first uses, clearing by hand.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ssh/ssh.h"
#include "tests/server_harness.h"

namespace qelvar::ssh {
namespace {

TEST(KnownHostsTest, PinsEachIdOnceEvenUnderConcurrentFirstUse) {
  tests::TempDir dir;
  KnownHosts known(dir.path() / "ssh_known_hosts");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&known, i] {
      const HostKey key{"ssh-ed25519", "SHA256:key" + std::to_string(i)};
      for (int round = 0; round < 20; ++round) EXPECT_TRUE(known.Check("dev-" + std::to_string(i), key));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    auto pin = known.Lookup("dev-" + std::to_string(i));
    ASSERT_TRUE(pin && *pin) << i;
    EXPECT_EQ((*pin)->fingerprint, "SHA256:key" + std::to_string(i));
  }

  // Another type or fingerprint is a mismatch; the pin stays.
  auto s = known.Check("dev-0", {"ecdsa-sha2-nistp256", "SHA256:key0"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), kHostKeyMismatch));
  EXPECT_EQ(s.error().What(), "host key mismatch");
  EXPECT_FALSE(known.Check("dev-0", {"ssh-ed25519", "SHA256:other"}));
}

TEST(KnownHostsTest, AnEditedFileIsReadAtTheNextCheck) {
  tests::TempDir dir;
  KnownHosts known(dir.path() / "ssh_known_hosts");
  ASSERT_TRUE(known.Check("a", {"ssh-ed25519", "SHA256:one"}));
  ASSERT_TRUE(known.Check("b", {"ssh-ed25519", "SHA256:two"}));
  // The operator deletes the line of "a" (and leaves a note) while the server runs.
  dir.Write("ssh_known_hosts", "# cleared a\nb ssh-ed25519 SHA256:two\n", 0600);
  EXPECT_TRUE(known.Check("a", {"ssh-ed25519", "SHA256:new"}));
  EXPECT_FALSE(known.Check("b", {"ssh-ed25519", "SHA256:new"}));
  ASSERT_TRUE(known.Forget("b"));
  ASSERT_TRUE(known.Forget("never-seen"));
  EXPECT_EQ(dir.Read("ssh_known_hosts"), "a ssh-ed25519 SHA256:new\n");
}

TEST(KnownHostsTest, RefusesIdsThatWouldBreakTheFile) {
  tests::TempDir dir;
  KnownHosts known(dir.path() / "ssh_known_hosts");
  for (const char* id : {"", "two words", "line\nbreak", "tab\t"}) {
    EXPECT_FALSE(known.Check(id, {"ssh-ed25519", "SHA256:x"})) << id;
  }
  EXPECT_EQ(dir.Read("ssh_known_hosts"), "");
  KnownHosts nowhere(dir.path() / "missing-dir" / "ssh_known_hosts");
  auto s = nowhere.Check("a", {"ssh-ed25519", "SHA256:x"});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().What().find("cannot write"), std::string::npos) << s.error().What();
}

}  // namespace
}  // namespace qelvar::ssh
