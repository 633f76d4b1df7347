// The client against a real sshd on loopback. Its ForceCommand script stands
// in for the AP's shell: it records what it is sent and answers from a table,
// and never hands a command to a shell.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/mail/test_peer.h"
#include "platform/ssh/ssh.h"
#include "platform/ssh/test_keys.h"
#include "tests/server_harness.h"

namespace qelvar::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelvar::testing::kEventLimit;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a private sshd for each test on a free loopback port, drives the client, its processes and
// its shells through it, and compares what they return with the logs that the forced script leaves
// in the test's directory. The suite set-up decides once whether the tests can run and fetches the
// shared keys; the per-test set-up writes the script and authorized keys before sshd starts.
// Client options copy the current port, so they are built after sshd is up and need a new port
// after a restart. Shell tests move their client into the shell and read its output on a collector
// thread, which must see the output end before it can be joined.
constexpr const char* kSshd = "/usr/sbin/sshd";

// SetUp puts the test's directory in place of @DIR@. An empty SSH_ORIGINAL_COMMAND means a shell
// was asked for, so the script prompts and answers line by line; otherwise it logs the command and
// looks it up in the last case table, where an unlisted one exits with 127. session() climbs from
// the parent process through field 4 of /proc/PID/stat until a process name starts with sshd.
// drop() kills that process with SIGKILL, so the client gets no exit status and no orderly close.
constexpr const char* kForceCommand = R"sh(#!/bin/sh
dir='@DIR@'
cmd="$SSH_ORIGINAL_COMMAND"
# This session's sshd process.
session() {
  p=$PPID
  while [ "$p" -gt 1 ]; do
    case "$(cat /proc/$p/comm)" in sshd*) echo "$p"; return ;; esac
    p=$(cut -d' ' -f4 /proc/$p/stat)
  done
}
# Ends the session, as an AP that reboots drops the link.
drop() { kill -9 "$(session)"; exit 0; }
if [ -z "$cmd" ]; then
  printf '$ '
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$dir/shell_input.log"
    case "$line" in
      exit) exit 0 ;;
      drop) drop ;;
      # Takes 64 KiB of the input that follows, then no more.
      hold) head -c 65536 >/dev/null; : > "$dir/held"; exec sleep 3600 ;;
      "stty size") stty size ;;
      "echo "*) printf '%s\n' "${line#echo }" ;;
    esac
    printf '$ '
  done
  exit 0
fi
printf '%s\n' "$cmd" >> "$dir/commands.log"
case "$cmd" in
  "echo hello") echo hello ;;
  both) printf 'out\n'; printf 'err\n' >&2 ;;
  fail) printf 'partial\n'; exit 3 ;;
  sleep) s=$(session); while kill -0 "$s" 2>/dev/null; do sleep 1; done ;;  # never answers
  slow) sleep 1; echo done ;;
  big) head -c 300000 /dev/zero | tr '\000' x ;;
  drop) drop ;;
  "scp -t /tmp/") exec /usr/bin/scp -t "$dir/dst/" ;;
  *) printf 'unknown command\n' >&2; exit 127 ;;
esac
)sh";

// The count includes the descriptor that the directory iterator itself holds. That is the same in
// each call, so two counts can be compared, but one alone is not exact.
size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, or the loop would not end.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

class SshdTest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE turns a write to a closed socket into an error the client can report, where
  // the default action would end the whole test program.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    if (!fs::exists(kSshd)) {
      skip_ = "sshd is not installed";
      return;
    }
    if (::geteuid() != 0) {
      skip_ = "sshd on loopback needs root here";
      return;
    }
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);  // sshd's privilege-separation directory
    keys_ = &testing::SharedKeys();
    if (!keys_->error.empty()) skip_ = "could not make the key fixtures: " + keys_->error;
  }

  void SetUp() override {
    // The suite set-up leaves its reason in skip_, and each test skips itself here before any
    // directory or daemon is made.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    fs::create_directories(dir_.path() / "dst");
    // sshd executes this file for every session, hence the execute bits.
    dir_.Write("force.sh", Replace(kForceCommand, "@DIR@", dir_.path().string()), 0755);
    dir_.Write("authorized_keys", keys_->Read("authorized_keys"), 0600);
    ASSERT_TRUE(StartSshd("host_key"));
  }

  // Starts sshd on a free port with the host key `host_key` (made when missing).
  bool StartSshd(const std::string& host_key) {
    // The old daemon goes first, because the new one reuses the same config, pid and log paths. A
    // test may call this again to change the host key.
    sshd_.Stop();
    const fs::path d = dir_.path();
    // A key file that exists is reused, so restarting under the same name keeps the server's
    // identity, while a new name gives it a new one.
    if (!fs::exists(d / host_key)) {
      const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + (d / host_key).string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return false;
    }
    // The port is chosen anew at each start, so options made before a restart still hold the old
    // one.
    port_ = qelvar::testing::FreePortOn("127.0.0.1");
    const passwd* pw = ::getpwuid(::geteuid());
    // StrictModes is off because the key file lies in a temporary directory whose parents may have
    // modes sshd would refuse. The tests run as root, so root login must be allowed, but by key
    // alone.
    dir_.Write(
        "sshd_config",
        fmt::format(
            "ListenAddress 127.0.0.1:{}\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\nForceCommand {}\n"
            "AllowUsers {}\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nPrintMotd no\nPrintLastLog no\n"
            "X11Forwarding no\nAllowTcpForwarding no\nLogLevel ERROR\n{}",
            port_, (d / host_key).string(), (d / "sshd.pid").string(), (d / "authorized_keys").string(),
            (d / "force.sh").string(), pw != nullptr ? pw->pw_name : "root",
            qelvar::testing::kSshdNoShellStartupFiles));
    // -D keeps sshd in the foreground, so the process started here is the daemon itself, and -e
    // sends its messages to standard error instead of syslog.
    if (!sshd_.Start({kSshd, "-D", "-e", "-f", (d / "sshd_config").string()}, d / "sshd.log")) return false;
    // Waiting for the listener keeps a test's first connect from racing with sshd's bind.
    return qelvar::testing::WaitForListener("127.0.0.1", port_);
  }

  // The default check accepts whatever host key comes, so tests that are not about pinning need no
  // setup for it. A key that fails to parse is reported here, and the options then go back without
  // one.
  ClientOptions Options(const std::string& key_file = "openssh_ed25519") {
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    const passwd* pw = ::getpwuid(::geteuid());
    o.user = pw != nullptr ? pw->pw_name : "root";
    auto key = ParsePrivateKey(keys_->Read(key_file));
    EXPECT_TRUE(key) << key_file;
    if (key) o.key = *key;
    o.host_key_check = [](const HostKey&) { return core::Ok(); };
    return o;
  }

  // A failure is reported with sshd's own log beside it and gives null, so callers must check the
  // pointer before they use it.
  std::unique_ptr<Client> Connect(const ClientOptions& o) {
    auto c = Client::Connect(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().What()) << "\n" << dir_.Read("sshd.log");
    return c ? std::move(*c) : nullptr;
  }

  std::string Commands() { return dir_.Read("commands.log"); }

  static inline std::string skip_;
  // Borrowed from SharedKeys() and not owned. It stays null when the suite is skipped before the
  // keys are fetched.
  static inline const testing::KeySet* keys_ = nullptr;
  // Members are destroyed in reverse order, so sshd_ goes while the directory with its config and
  // log still exists.
  tests::TempDir dir_;
  qelvar::testing::PeerProcess sshd_;
  int port_ = 0;
};

// Fixtures that are not marked as able to log in are passed over; each of the others needs a full
// login and one command.
TEST_F(SshdTest, EveryKeyFormLogsIn) {
  for (const auto& k : testing::KeyFixtures()) {
    if (!k.logs_in) continue;
    auto client = Connect(Options(k.file));
    ASSERT_NE(client, nullptr) << k.file;
    auto r = client->Exec("echo hello", kEventLimit);
    ASSERT_TRUE(r) << k.file;
    EXPECT_TRUE(r->status) << k.file << ": " << (r->status ? "" : r->status.error().What());
    EXPECT_EQ(r->stdout_text, "hello\n") << k.file;
  }
}

// The results have two levels: the outer one says whether the command could be run and its output
// collected, and the inner status says how it ended. A non-zero exit therefore fails only the
// inner one and keeps the output that came before it.
TEST_F(SshdTest, ExecKeepsTheStreamsApartAndReportsTheExitStatus) {
  auto client = Connect(Options());
  ASSERT_NE(client, nullptr);

  auto r = client->Exec("both", kEventLimit);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status);
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_EQ(r->exit_status, 0);

  r = client->Exec("fail", kEventLimit);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->status);
  EXPECT_EQ(r->status.error().What(), "Process exited with status 3");
  EXPECT_EQ(r->stdout_text, "partial\n");
  EXPECT_EQ(r->exit_status, 3);

  // 300000 bytes do not fit in one channel packet, so the output has to be put together from many
  // reads.
  r = client->Exec("big", kEventLimit);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status);
  EXPECT_EQ(r->stdout_text, std::string(300000, 'x'));

  r = client->Exec("rm -rf /; reboot", kEventLimit);  // recorded, never run
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_status, 127);
  EXPECT_EQ(Commands(), "both\nfail\nbig\nrm -rf /; reboot\n");
}

TEST_F(SshdTest, CommandLimitsKeepalivesAndADroppedLink) {
  ClientOptions o = Options();
  // The slow command is silent for a second, about 20 of these 50 ms intervals, and the keepalive
  // traffic must neither end it nor show up in its output.
  o.keepalive_interval = 50ms;
  auto client = Connect(o);
  ASSERT_NE(client, nullptr);

  auto r = client->Exec("slow", kEventLimit);  // idle long enough for keepalives
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status) << r->status.error().What();
  EXPECT_EQ(r->stdout_text, "done\n");

  // The script does not answer this one, so the limit must end it. The next command uses the same
  // client, which shows that a timeout does not cost the connection.
  r = client->Exec("sleep", 300ms);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->status);
  EXPECT_EQ(r->status.error().What(), "ssh: command timed out after 300ms");
  EXPECT_TRUE(core::Is(r->status.error(), core::kTimeout));

  // The session is open when the link dies, so the outer result holds and the loss appears in the
  // status. The next call cannot open a session at all, so there the outer result fails.
  r = client->Exec("drop", kEventLimit);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->status);
  EXPECT_THAT(r->status.error().What(), HasSubstr("connection closed"));

  auto again = client->Exec("echo hello", kEventLimit);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().What(), StartsWith("failed to create session: ssh: connection closed"));
}

TEST_F(SshdTest, ConnectFailures) {
  // A closed port fails at once.
  ClientOptions o = Options();
  const size_t fds = OpenFds();  // after libssh's own start-up
  o.port = qelvar::testing::FreePortOn("127.0.0.1");
  auto c = Client::Connect(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), fmt::format("dial tcp 127.0.0.1:{}: Connection refused", o.port));

  // A listener that never speaks meets the handshake limit.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks one at bind, and getsockname reads it back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes TCP connects from the backlog without an accept. The dial therefore
  // succeeds, and what runs into the limit is the wait for the server's SSH greeting.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  o.port = ntohs(sa.sin_port);
  o.handshake_timeout = 300ms;
  c = Client::Connect(o);
  ::close(silent);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "ssh: handshake failed: timed out after 300ms");
  EXPECT_TRUE(core::Is(c.error(), core::kTimeout));

  // A key that sshd does not know.
  const std::string stranger = (dir_.path() / "stranger").string();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + stranger + "' >/dev/null").c_str()), 0);
  // Fresh options bring back sshd's port and the default timeout, both changed above for the
  // silent listener.
  o = Options();
  o.key = *ParsePrivateKey(dir_.Read("stranger"));
  c = Client::Connect(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(),
            "ssh: unable to authenticate, attempted methods [publickey], no supported methods remain");

  // Without a host-key check nothing is dialled.
  o = Options();
  o.host_key_check = nullptr;
  c = Client::Connect(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "ssh: no host-key check set");
  EXPECT_EQ(OpenFds(), fds);  // no socket left behind on any of these paths
}

TEST_F(SshdTest, HostKeysAreTrustedOnFirstUseAndPinned) {
  KnownHosts known(dir_.path() / "ssh_known_hosts");
  ClientOptions o = Options();
  o.host_key_check = known.For("device-1");
  auto first = Connect(o);
  ASSERT_NE(first, nullptr);
  // A copy, because the client it came from is released before the comparisons further down.
  const HostKey pinned = first->host_key();
  EXPECT_EQ(pinned.type, "ssh-ed25519");
  EXPECT_THAT(pinned.fingerprint, StartsWith("SHA256:"));
  EXPECT_EQ(dir_.Read("ssh_known_hosts"), "device-1 ssh-ed25519 " + pinned.fingerprint + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "ssh_known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first.reset();
  EXPECT_NE(Connect(o), nullptr);  // the same key again

  // The same device answering with another key is refused like a failed connect.
  ASSERT_TRUE(StartSshd("other_host_key"));
  // The restarted sshd has a new port. The pin is filed under the name device-1 and not under the
  // address, so the mismatch below comes from the key alone.
  o.port = port_;
  auto c = Client::Connect(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "ssh: handshake failed: host key mismatch");
  EXPECT_TRUE(core::Is(c.error(), kHostKeyMismatch));
  EXPECT_EQ(Commands(), "");

  // Another device has a pin of its own; a dropped pin is learnt anew.
  o.host_key_check = known.For("device-2");
  EXPECT_NE(Connect(o), nullptr);
  ASSERT_TRUE(known.Forget("device-1"));
  o.host_key_check = known.For("device-1");
  auto relearnt = Connect(o);
  ASSERT_NE(relearnt, nullptr);
  auto stored = known.Lookup("device-1");
  // The outer check says that the lookup worked, the inner one that a pin was found.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->fingerprint, relearnt->host_key().fingerprint);
  EXPECT_NE((*stored)->fingerprint, pinned.fingerprint);
}

// The peer runs scp in sink mode, which sends a zero byte when it is ready and another after it
// accepts the header line. The test sends header, data and a closing zero byte in that order, once
// for a short file, once for an empty one and once for a large one.
TEST_F(SshdTest, StreamedCommandDrivesAnScpUpload) {
  auto client = Connect(Options());
  ASSERT_NE(client, nullptr);
  std::string large(3u << 20, '\0');  // beyond the peer's first window
  // Makes bytes that vary and include zeros and values above 127: i = 100 gives 791900 >> 8 =
  // 3093, stored as 21. The pattern repeats after 65536 bytes.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 8);
  for (const std::string& content : {std::string("firmware bytes\n"), std::string(), large}) {
    auto proc = client->OpenProcess(kEventLimit);
    ASSERT_TRUE(proc);
    ASSERT_TRUE((*proc)->Start("scp -t /tmp/"));
    // Starts at 1 so that a read which stores nothing cannot pass for the zero that means
    // accepted.
    char ack = 1;
    auto n = (*proc)->Read(&ack, 1);
    ASSERT_TRUE(n && *n == 1 && ack == 0);
    // The sink takes exactly the announced number of bytes as file data. The first content has 15,
    // so its header is "C0644 15 fw.bin".
    ASSERT_TRUE((*proc)->Write(fmt::format("C0644 {} fw.bin\n", content.size())));
    n = (*proc)->Read(&ack, 1);
    ASSERT_TRUE(n && *n == 1 && ack == 0) << (*proc)->Stderr();
    // The large content goes out in 192 writes of 16384 bytes, and the empty one skips the loop.
    for (size_t off = 0; off < content.size(); off += 16384) {
      ASSERT_TRUE((*proc)->Write(std::string_view(content).substr(off, 16384)));
    }
    ASSERT_TRUE((*proc)->Write(std::string(1, '\0')));
    // End of input is what lets the sink exit; without it Wait would have nothing to report.
    ASSERT_TRUE((*proc)->CloseStdin());
    auto status = (*proc)->Wait();
    ASSERT_TRUE(status) << status.error().What() << (*proc)->Stderr();
    // Compared inside EXPECT_TRUE, so a mismatch prints the size and not megabytes of content.
    EXPECT_TRUE(dir_.Read("dst/fw.bin") == content) << content.size();
  }
}

// Collects a shell's standard output on a thread of its own.
class OutputCollector {
 public:
  explicit OutputCollector(Shell& shell)
      : thread_([this, &shell] {
          char buf[1024];
          for (;;) {
            auto n = shell.ReadStdout(buf, sizeof buf);
            // The lock is taken after the read returns, so the waiting methods can look at the
            // text while a read blocks.
            std::lock_guard lock(mu_);
            // End of output and a failed read both finish the thread; error_ stays empty for the
            // former and tells them apart.
            if (!n || *n == 0) {
              ended_ = true;
              error_ = n ? "" : n.error().What();
              cv_.notify_all();
              return;
            }
            text_.append(buf, *n);
            cv_.notify_all();
          }
        }) {}
  // The join blocks until a read ends or fails. The shell must outlive the collector, and
  // something must end its output first: an exit, a Close or a lost link.
  ~OutputCollector() { thread_.join(); }

  bool WaitFor(const std::string& needle) {
    std::unique_lock lock(mu_);
    // The whole text so far is searched, so output that came before the call counts too. A needle
    // has to be specific enough not to match older text.
    return cv_.wait_for(lock, kEventLimit, [&] { return text_.find(needle) != std::string::npos; });
  }
  bool WaitForEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventLimit, [&] { return ended_; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::string Error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::string error_;
  // Declared last, so the mutex, the condition variable and the buffers exist before the thread
  // starts to use them.
  std::thread thread_;
};

TEST_F(SshdTest, ShellOnAPseudoTerminal) {
  auto client = Connect(Options());
  ASSERT_NE(client, nullptr);
  auto shell = Shell::Open(std::move(client), {});
  ASSERT_TRUE(shell) << shell.error().What();
  {
    OutputCollector out(**shell);
    ASSERT_TRUE(out.WaitFor("$ ")) << out.Text();
    ASSERT_TRUE((*shell)->Write("echo hi there\n"));
    // The terminal echoes the typed line, which also contains "hi there". The prompt at the
    // needle's end makes it match the answer, since the echo is followed by the answer and not by
    // a prompt.
    EXPECT_TRUE(out.WaitFor("hi there\r\n$ ")) << out.Text();
    ASSERT_TRUE((*shell)->Resize(120, 40));
    ASSERT_TRUE((*shell)->Write("stty size\n"));
    // Resize takes columns first, while stty prints rows first.
    EXPECT_TRUE(out.WaitFor("40 120\r\n")) << out.Text();
    // Ends the script and with it the output, which the collector needs before its destructor runs
    // at the end of this block.
    ASSERT_TRUE((*shell)->Write("exit\n"));
    EXPECT_TRUE(out.WaitForEnd()) << out.Text();
  }
  EXPECT_EQ(dir_.Read("shell_input.log"), "echo hi there\nstty size\nexit\n");
  (*shell)->Close();
  EXPECT_FALSE((*shell)->Write("late\n"));
}

// The shell's I/O thread sleeps until the socket, a write or a keepalive
// wakes it; with keepalives off, output that libssh took in while reading the
// other stream would wait forever. A typed line's answer is the last packet
// for a while, so many round trips find such a lost wake-up if there is one.
TEST_F(SshdTest, EveryShellAnswerArrivesWithoutATimerToWakeTheReader) {
  ClientOptions o = Options();
  o.keepalive_interval = 0ms;
  auto client = Connect(o);
  ASSERT_NE(client, nullptr);
  auto shell = Shell::Open(std::move(client), {});
  ASSERT_TRUE(shell) << shell.error().What();
  int lost = -1;  // the first answer that did not come
  std::string text;
  {
    OutputCollector out(**shell);
    if (!out.WaitFor("$ ")) lost = 0;  // a line typed before the prompt can meet an unready terminal
    for (int i = 0; i < 1000 && lost < 0; ++i) {
      // The leading newline rules out the echo, where a space stands before the w, and the line
      // end keeps w1 from matching w10. Waiting for the prompt as well means the script is ready
      // for the next line.
      if (!(*shell)->Write(fmt::format("echo w{}\n", i)) || !out.WaitFor(fmt::format("\nw{}\r\n$ ", i))) lost = i;
    }
    text = out.Text();
    (*shell)->Close();  // ends the collector's read
  }
  EXPECT_EQ(lost, -1) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
}

// A wake-up of the shell's I/O thread counts even when libssh took it from
// the descriptor while the thread was busy in a call: here a close while a
// write waits for a peer that takes no more input.
TEST_F(SshdTest, ClosingAShellEndsAWriteThePeerNeverTakes) {
  ClientOptions o = Options();
  o.keepalive_interval = 0ms;
  o.request_timeout = std::chrono::hours(1);  // only the close can end the write
  auto client = Connect(o);
  ASSERT_NE(client, nullptr);
  auto shell = Shell::Open(std::move(client), {});
  ASSERT_TRUE(shell) << shell.error().What();
  OutputCollector out(**shell);
  // The script reads 64 KiB of what follows, creates the file "held" and then sleeps without
  // reading on.
  ASSERT_TRUE((*shell)->Write("hold\n"));
  // Lines of 100 bytes stay well under the terminal's limit for one input line, and about 168000
  // of them make up the 16 MiB.
  std::string lines;  // far beyond the peer's window, in lines its terminal queues whole
  while (lines.size() < (16u << 20)) lines += std::string(99, 'x') + '\n';
  Status written;
  std::thread writer([&] { written = (*shell)->Write(lines); });
  // The peer has taken part of the write, so the rest waits in it.
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] { return fs::exists(dir_.path() / "held"); }));
  (*shell)->Close();
  // `written` is set on the other thread, so it may be read only after this join.
  writer.join();
  EXPECT_FALSE(written);
  EXPECT_TRUE(out.WaitForEnd());
}

TEST_F(SshdTest, ClosingAShellEndsItsBlockedReads) {
  auto client = Connect(Options());
  ASSERT_NE(client, nullptr);
  auto shell = Shell::Open(std::move(client), {.term = "vt100", .cols = 100, .rows = 30});
  ASSERT_TRUE(shell);
  // A second reader blocks on the other stream at the same time, so one Close has to wake both.
  // Each must see a plain end, not an error.
  std::thread err_reader([&] {
    char buf[64];
    auto n = (*shell)->ReadStderr(buf, sizeof buf);  // a PTY sends nothing here
    EXPECT_TRUE(n && *n == 0);
  });
  OutputCollector out(**shell);
  ASSERT_TRUE(out.WaitFor("$ "));
  (*shell)->Close();
  EXPECT_TRUE(out.WaitForEnd());
  err_reader.join();
}

TEST_F(SshdTest, AShellSeesTheLinkDrop) {
  const size_t fds = OpenFds();
  auto client = Connect(Options());
  ASSERT_NE(client, nullptr);
  auto shell = Shell::Open(std::move(client), {});
  ASSERT_TRUE(shell);
  OutputCollector out(**shell);
  ASSERT_TRUE(out.WaitFor("$ "));
  ASSERT_TRUE((*shell)->Write("drop\n"));
  EXPECT_TRUE(out.WaitForEnd()) << out.Text();
  // A lost link ends the output with an error, which sets it apart from an exit or a local close.
  EXPECT_THAT(out.Error(), HasSubstr("connection closed"));
  EXPECT_FALSE((*shell)->Write("echo late\n"));
  // The collector still holds a reference to the shell, but its thread returned after the last
  // read, so the shell can be destroyed first. Its descriptors must be gone before the count.
  shell->reset();
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace qelvar::ssh
