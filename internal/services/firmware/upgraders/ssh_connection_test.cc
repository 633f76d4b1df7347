// SSHConnection against a real sshd on loopback. Its ForceCommand stands in
// for the AP's shell: it records each command and answers from a table, and
// never hands what it is sent to a shell.
#include "internal/services/firmware/upgraders/ssh_connection.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mail/test_peer.h"
#include "tests/server_harness.h"

namespace qelvar::upgraders {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The /gone/ entry does receive the file into ap/tmp, but the test -f question for it is answered
// with missing, so the transfer succeeds and only the check after it fails. The /reject/ entry
// accepts the start with a zero byte, reads the header line and refuses it with byte 1.
constexpr const char* kForceCommand = R"sh(#!/bin/sh
dir='@DIR@'
cmd="$SSH_ORIGINAL_COMMAND"
printf '%s\n' "$cmd" >> "$dir/commands.log"
case "$cmd" in
  both) printf 'out\n'; printf 'err\n' >&2 ;;
  errout) printf 'err only\n' >&2 ;;
  quiet) ;;
  fail) printf 'partial\n'; exit 3 ;;
  "scp -t /tmp/") exec /usr/bin/scp -t "$dir/ap/tmp/" ;;
  "scp -t /gone/") exec /usr/bin/scp -t "$dir/ap/tmp/" ;;
  "scp -t /reject/") printf '\000'; read -r header; printf '\001'; exit 1 ;;
  "test -f /tmp/fw.bin && echo 'exists' || echo 'missing'") [ -f "$dir/ap/tmp/fw.bin" ] && echo exists || echo missing ;;
  "test -f /tmp/empty.bin && echo 'exists' || echo 'missing'") [ -f "$dir/ap/tmp/empty.bin" ] && echo exists || echo missing ;;
  "test -f /gone/fw.bin && echo 'exists' || echo 'missing'") echo missing ;;
  *) printf 'unknown command\n' >&2; exit 127 ;;
esac
)sh";

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Each test runs its own sshd with fresh keys, a fresh port and a fresh folder. sshd_ is declared
// after dir_ and is therefore destroyed first, while its folder still exists.
class SSHConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so the tests may rely on port_ and user_ being
    // set.
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "sshd is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "sshd on loopback needs root here";
    ::signal(SIGPIPE, SIG_IGN);
    // The error code is dropped on purpose of the non-throwing overload: a folder that already
    // exists is no error, and any real failure shows when sshd does not start listening.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    const fs::path d = dir_.path();
    fs::create_directories(d / "ap" / "tmp");
    dir_.Write("force.sh", Replace(kForceCommand, "@DIR@", d.string()), 0755);
    // Both keys have no passphrase, so nothing prompts. host_key identifies the server, id is the
    // client's key, and its public half becomes the one authorized key. The path stands in single
    // quotes here and in the script, so it must not contain one itself.
    ASSERT_EQ(std::system(("cd '" + d.string() +
                           "' && ssh-keygen -q -t ed25519 -N '' -C '' -f host_key && ssh-keygen -q -t ed25519 -N '' "
                           "-C '' -f id && cp id.pub authorized_keys")
                              .c_str()),
              0);
    port_ = qelvar::testing::FreePortOn("127.0.0.1");
    const passwd* pw = ::getpwuid(::geteuid());
    user_ = pw != nullptr ? pw->pw_name : "root";
    // StrictModes is off because sshd would otherwise check owner and mode of the key file and the
    // folders above it. With password and keyboard logins off, the key is the way in.
    dir_.Write("sshd_config",
               fmt::format("ListenAddress 127.0.0.1:{}\nHostKey {}/host_key\nPidFile {}/sshd.pid\nAuthorizedKeysFile "
                           "{}/authorized_keys\nForceCommand {}/force.sh\nAllowUsers {}\nStrictModes no\nUsePAM no\n"
                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin "
                           "prohibit-password\nLogLevel ERROR\n{}",
                           port_, d.string(), d.string(), d.string(), d.string(), user_,
                           qelvar::testing::kSshdNoShellStartupFiles));
    ASSERT_TRUE(sshd_.Start({"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()}, d / "sshd.log"));
    // Starting the process does not mean that it listens yet; a Connect before that would be
    // refused.
    ASSERT_TRUE(qelvar::testing::WaitForListener("127.0.0.1", port_));
  }

  // An empty key selects the generated one, so Make cannot build a connection without a key. The
  // host key check accepts whatever sshd presents, since a connection without a check fails every
  // Connect.
  std::unique_ptr<SSHConnection> Make(std::string key = "") {
    if (key.empty()) key = dir_.Read("id");
    return std::make_unique<SSHConnection>(
        logger::MainLogger(), "127.0.0.1", port_, user_, "", key, qelvar::testing::kEventLimit,
        [](const ssh::HostKey&) { return core::Ok(); }, SSHLimits{.handshake = qelvar::testing::kEventLimit});
  }

  tests::TempDir dir_;
  qelvar::testing::PeerProcess sshd_;
  int port_ = 0;
  std::string user_;
};

TEST_F(SSHConnectionTest, CommandsAndTheirOutput) {
  auto conn = Make();
  EXPECT_EQ(conn->ExecuteCommand("both").second.error().What(), "not connected");
  ASSERT_TRUE(conn->Connect());
  ASSERT_TRUE(conn->Connect()) << "a second Connect is a no-op";
  // For "both", the standard output "out\n", the joining line feed and "err\n" give
  // "out\n\nerr\n". For "errout" there is no output to separate, so no line feed comes first.
  // "fail" shows that output printed before a non-zero exit is returned along with the error.
  const struct {
    const char* cmd;
    const char* out;
    const char* error;
  } cases[] = {
      {"both", "out\n\nerr\n", ""},
      {"errout", "err only\n", ""},
      {"quiet", "", ""},
      {"fail", "partial\n", "Process exited with status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto [out, st] = conn->ExecuteCommand(c.cmd);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(st ? "" : st.error().What(), c.error);
  }
  EXPECT_TRUE(conn->Disconnect());
  EXPECT_TRUE(conn->Disconnect());
  EXPECT_EQ(Make("")->GetPort(), port_);
  // Built by hand because Make would fill in the key. Port 0 must read back as 22, and Connect
  // must stop at the missing key.
  auto nokey = std::make_unique<SSHConnection>(logger::MainLogger(), "127.0.0.1", 0, user_, "", "", 0ms,
                                               [](const ssh::HostKey&) { return core::Ok(); });
  EXPECT_EQ(nokey->GetPort(), 22);
  EXPECT_EQ(nokey->Connect().error().What(), "private key is required for firmware upgrade SSH connection");
}

TEST_F(SSHConnectionTest, UploadsBySCP) {
  auto conn = Make();
  ASSERT_TRUE(conn->Connect());
  dir_.Write("fw.bin", std::string(100000, 'f'));
  // A file of zero bytes still needs its header and end exchanged, so it must appear on the AP
  // with size 0.
  dir_.Write("empty.bin", "");
  // A backslash path is normalised; the file lands in the target folder.
  ASSERT_TRUE(conn->UploadFile((dir_.path() / "fw.bin").string(), "\\tmp\\fw.bin"));
  EXPECT_EQ(dir_.Read("ap/tmp/fw.bin"), std::string(100000, 'f'));
  ASSERT_TRUE(conn->UploadFile((dir_.path() / "empty.bin").string(), "/tmp/empty.bin"));
  EXPECT_TRUE(fs::exists(dir_.path() / "ap/tmp/empty.bin"));
  EXPECT_EQ(fs::file_size(dir_.path() / "ap/tmp/empty.bin"), 0u);

  // The 1 at the end of the expected text is the byte that the script answers after reading the
  // header.
  auto st = conn->UploadFile((dir_.path() / "fw.bin").string(), "/reject/fw.bin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "SCP transfer failed: SCP protocol error: header rejected: 1");
  // The copy itself succeeds here; the error comes from the question asked after it.
  st = conn->UploadFile((dir_.path() / "fw.bin").string(), "/gone/fw.bin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "uploaded file not found at /gone/fw.bin");
  st = conn->UploadFile((dir_.path() / "nothing.bin").string(), "/tmp/nothing.bin");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("failed to open local file: "));
  // The log proves the order, copy first and check second, and that the backslash path was turned
  // into the folder /tmp/ and the file /tmp/fw.bin.
  EXPECT_THAT(dir_.Read("commands.log"), ::testing::HasSubstr("scp -t /tmp/\ntest -f /tmp/fw.bin && echo 'exists'"));
}

TEST(SanitizeCommandTest, KeepsFirmwareAndSecretsOutOfLogs) {
  EXPECT_EQ(SanitizeCommand("/sbin/sysupgrade -c /tmp/fw.bin"), "/sbin/sysupgrade [FIRMWARE_COMMAND]");
  // The first word survives and everything behind it is replaced, the pipe included.
  EXPECT_EQ(SanitizeCommand("cat /proc/mtd | grep -q UBI_DEV_1"), "cat [FIRMWARE_COMMAND]");
  EXPECT_EQ(SanitizeCommand("uci set wireless.default.key=secret"), "uci [SENSITIVE_ARGS_REDACTED]");
  EXPECT_EQ(SanitizeCommand(std::string(100, 'a')), std::string(100, 'a'));
  // The limit is 100 characters: 100 pass unchanged, while 101 are cut to 100 and marked with
  // three dots.
  EXPECT_EQ(SanitizeCommand(std::string(101, 'a')), std::string(100, 'a') + "...");
}

}  // namespace
}  // namespace qelvar::upgraders
