// A real upgrade over SSH, end to end, in a network namespace of its own: the
// AP is an sshd on 127.0.0.2:22 whose ForceCommand answers from a table,
// records every command and never runs what it is sent. The flash command
// ends its session, as a flashing AP drops the link; the test then restarts
// the sshd and reports the configuration applied, as the AP's agent would.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/mail/test_peer.h"
#include "platform/sql/sql.h"
#include "tests/netns.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The server gets this in its environment and the test seals the SSH key with it below; the two
// must match, or the server could not open the stored key.
constexpr char kPassphrase[] = "openwrt e2e pass phrase";
constexpr char kSecret[] = "openwrt-e2e-registration";
// Tells the two runs of this binary apart: the outer one starts the namespace, the inner one does
// the upgrade.
constexpr char kNetnsEnv[] = "QELVAR_FW_NETNS";

// @DIR@ becomes the test's directory before the script is written. The first matching pattern
// wins, and a command that fits none gets 127, so a command the table does not know fails visibly.
// The checksum write is parsed rather than run: `echo '` takes six characters, so columns 7 to 70
// are exactly the 64 hex digits.
constexpr const char* kForceCommand = R"sh(#!/bin/sh
dir='@DIR@'
cmd="$SSH_ORIGINAL_COMMAND"
printf '%s\n' "$cmd" >> "$dir/commands.log"
# Ends this session's sshd process, as a flashing AP drops the link.
drop() {
  p=$PPID
  while [ "$p" -gt 1 ]; do
    case "$(cat /proc/$p/comm)" in sshd*) kill -9 "$p"; exit 0 ;; esac
    p=$(cut -d' ' -f4 /proc/$p/stat)
  done
}
case "$cmd" in
  "uci get openwisp.http.uuid"|"uci get openwisp.http.uuid 2>/dev/null") cat "$dir/ap/uuid" ;;
  "cat /proc/mtd"*) echo single ;;
  "cat /etc/openwisp/firmware_checksum 2>/dev/null"|"cat /etc/openwisp/firmware_checksum") cat "$dir/ap/firmware_checksum" ;;
  "grep MemAvailable /proc/meminfo"*) echo 1048576 ;;
  "sysupgrade --test /tmp/firmware-"*) ;;
  "cat /proc/uptime"*) echo 1234 ;;
  "/sbin/sysupgrade -F /tmp/firmware-"*) drop ;;
  "/etc/init.d/"*|"wifi down"*|"sync"|"sync && echo 3 > /proc/sys/vm/drop_caches"|"rm "*|"mkdir "*) ;;
  "scp -t /tmp/") exec /usr/bin/scp -t "$dir/ap/tmp/" ;;
  "test -f /tmp/firmware-"*)
    name=$(printf '%s' "$cmd" | sed -n "s/^test -f \/tmp\/\(firmware-[0-9]*\.bin\) .*/\1/p")
    if [ -n "$name" ] && [ -f "$dir/ap/tmp/$name" ]; then echo exists; else echo missing; fi ;;
  *)
    if printf '%s' "$cmd" | grep -Eq "^echo '[0-9a-f]{64}' > /etc/openwisp/firmware_checksum$"; then
      printf '%s\n' "$cmd" | cut -c7-70 > "$dir/ap/firmware_checksum"
      exit 0
    fi
    printf 'unknown command\n' >&2
    exit 127 ;;
esac
)sh";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty text matches everywhere and the loop
// would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Runs `cmd` through sh and returns its standard output.
std::string Shell(const std::string& cmd) {
  // The exit status is dropped and a failed popen gives an empty text, so callers judge a command
  // by what it printed.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Returns what follows "key: " up to the end of the line, at the first place it occurs, or an
// empty text. The key goes into the pattern unescaped, so it must hold no regex characters.
std::string Field(const std::string& text, const std::string& key) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(key + ": ([^\n]+)"))) return m[1];
  return {};
}

TEST(FirmwareOpenWrtE2ETest, FlashesWaitsForTheAgentAndVerifies) {
  if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/curl")) GTEST_SKIP() << "sshd or curl missing";
  if (!tests::InsideOwnNamespace(kNetnsEnv)) {
    // Runs this test again inside a namespace of its own, removed by name afterwards.
    const tests::NamespaceRun run = tests::RunSelfInNamespace("qelvar-fw", kNetnsEnv, "FirmwareOpenWrtE2ETest.*");
    if (!run.skip.empty()) GTEST_SKIP() << run.skip;
    EXPECT_EQ(run.status, 0) << "the run inside " << run.name << " failed";
    return;
  }

  // Declared before sshd and the server, so it is destroyed after both and their files outlast
  // them.
  tests::TempDir d;
  ::signal(SIGPIPE, SIG_IGN);
  // The error code keeps a failure from throwing; if sshd cannot do without the directory, the
  // start below fails and shows its log.
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  fs::create_directories(d.path() / "ap" / "tmp");
  d.Write("force.sh", Replace(kForceCommand, "@DIR@", d.path().string()), 0755);
  // Makes two key pairs: host_key identifies the sshd, and id is the login key. Its public half
  // becomes authorized_keys here, while its private half goes sealed into the database later.
  ASSERT_EQ(std::system(("cd '" + d.path().string() +
                         "' && ssh-keygen -q -t ed25519 -N '' -C '' -f host_key && ssh-keygen -q -t ed25519 -N '' -C ''"
                         " -f id && cp id.pub authorized_keys")
                            .c_str()),
            0);
  // The sshd admits only this account, and the stored credential must name the same one.
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw != nullptr ? pw->pw_name : "root";
  // StrictModes is off because the keys lie in a temporary directory whose owners and modes sshd
  // would otherwise check. ForceCommand applies to every session, so scp uploads pass through the
  // script as well.
  d.Write("sshd_config",
          fmt::format("ListenAddress 127.0.0.2:22\nHostKey {0}/host_key\nPidFile {0}/sshd.pid\nAuthorizedKeysFile "
                      "{0}/authorized_keys\nForceCommand {0}/force.sh\nAllowUsers {1}\nStrictModes no\nUsePAM no\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                      "LogLevel ERROR\n{2}",
                      d.path().string(), user, qelvar::testing::kSshdNoShellStartupFiles));
  qelvar::testing::PeerProcess sshd;
  // Used for the first start and again after the flash. It returns true only once the port accepts
  // connections, and both starts read the same host key, so the AP keeps its identity across the
  // restart.
  auto start_sshd = [&] {
    return sshd.Start({"/usr/sbin/sshd", "-D", "-e", "-f", (d.path() / "sshd_config").string()},
                      d.path() / "sshd.log") &&
           qelvar::testing::WaitForListener("127.0.0.2", 22);
  };
  ASSERT_TRUE(start_sshd()) << d.Read("sshd.log");

  tests::ServerOptions o;
  o.config_yaml = std::string("jwt:\n  secret: openwrt-e2e\nopenwisp:\n  shared_secret: ") + kSecret + "\n";
  o.env["QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE"] = kPassphrase;
  o.env["QELVAR_SSH.HANDSHAKE_TIMEOUT"] = "120s";  // the loopback sshd answers, if slowly on a busy machine
  tests::ServerProcess server(o);
  auto serving = tests::StartServing(server);
  ASSERT_TRUE(serving) << serving.error().What();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // The AP registers and reports from its own address.
  const std::string reg = Shell("curl -s --interface 127.0.0.2 -d secret=" + std::string(kSecret) +
                                " -d name=ap-real -d mac_address=02:11:22:33:44:55 -d backend=netjsonconfig.OpenWrt " +
                                base + "/controller/register/");
  // The registration answer is plain text with one "name: value" per line.
  const std::string uuid = Field(reg, "uuid");
  const std::string key = Field(reg, "key");
  ASSERT_FALSE(uuid.empty()) << reg << server.Describe();
  // The script answers the uuid query from this file. It can be written only now, because the
  // server assigns the uuid at registration, and it must be there before the upgrade asks for it.
  d.Write("ap/uuid", uuid + "\n");
  // Prints just the HTTP status, so the result compares directly with "200". The same command runs
  // before the upgrade and again after the flash.
  const std::string report = "curl -s -o /dev/null -w '%{http_code}' --interface 127.0.0.2 -d key=" + key +
                             " -d status=applied " + base + "/controller/report-status/" + uuid + "/";
  ASSERT_EQ(Shell(report), "200");

  auto pool = tests::OpenDatabase(server);
  ASSERT_TRUE(pool) << pool.error().What();
  // The server took the address from the connection, which curl bound to 127.0.0.2. That is where
  // the sshd listens, so a different value here would send the upgrade elsewhere.
  auto ip = (*pool)->QueryRow("SELECT management_ip FROM devices WHERE uuid = ?", {uuid});
  ASSERT_TRUE(ip);
  ASSERT_EQ(ip->Text(0), "127.0.0.2");
  const std::string cred = *core::NewUUID();
  auto sealed = crypto::AesGcmSealBase64(crypto::KeyFromPassphrase(kPassphrase), d.Read("id"));
  ASSERT_TRUE(sealed);
  // The row says port 2222 while the sshd listens on 22, so an upgrade that reaches the AP has
  // connected to 22 and not to the port stored here.
  ASSERT_TRUE((*pool)->Exec(
      "INSERT INTO access_credentials (id, created_at, updated_at, name, type, username, port, private_key, "
      "description, key_type, is_active) VALUES (?, datetime('now'), datetime('now'), 'ap key', 'ssh', ?, 2222, ?, '', "
      "'ed25519', 1)",
      {cred, user, *sealed}));
  ASSERT_TRUE(
      (*pool)->Exec("INSERT INTO device_credentials (device_uuid, credential_uuid) VALUES (?, ?)", {uuid, cred}));

  auto token = tests::LoginToken(server);
  ASSERT_TRUE(token) << token.error().What();
  const std::map<std::string, std::string> auth = tests::ApiHeaders(*token);
  const std::string api = "/api/v1/firmware-upgrader";
  // Category, build, image and operation are created in that order, since each request needs the
  // id returned by the one before.
  auto cat = server.Request("POST", api + "/category/", R"({"name":"real"})", auth);
  ASSERT_TRUE(cat && cat->status == 201);
  auto build = server.Request("POST", api + "/build/",
                              json{{"category_id", json::parse(cat->body)["id"]}, {"version", "24.10"}}.dump(), auth);
  ASSERT_TRUE(build && build->status == 201);
  // Several of the upload's copy windows (1 MiB) and a short last one, bytes not all alike.
  std::string image(5 * (1 << 20) + 12345, '\0');
  // The product's bits 13 to 20 become the byte: index 0 gives 0, index 1 gives 187 and index 2
  // gives 119. A chunk lost, repeated or swapped in the upload would therefore change the
  // checksum.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string b = "----qelvar-boundary-real";
  // A copy, so that the JSON requests after the upload keep their own headers.
  auto up_headers = auth;
  up_headers["Content-Type"] = "multipart/form-data; boundary=" + b;
  auto up = server.Request("POST", api + "/build/" + json::parse(build->body)["id"].get<std::string>() + "/image/",
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nsysupgrade\r\n--" + b +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"real.bin\"\r\n\r\n" +
                               image + "\r\n--" + b + "--\r\n",
                           up_headers);
  ASSERT_TRUE(up && up->status == 201) << (up ? up->body : "");
  // The answer only confirms that the operation exists; the upgrade itself runs on while the test
  // follows it through the command log and the status route.
  auto op = server.Request("POST", api + "/upgrade-operation/",
                           json{{"device_uuid", uuid}, {"image_id", json::parse(up->body)["id"]}}.dump(), auth);
  ASSERT_TRUE(op && op->status == 201) << (op ? op->body : "");
  const std::string op_id = json::parse(op->body)["id"];

  // The flash ends the session; the AP comes back a few seconds later.
  const bool flashed = qelvar::testing::WaitUntil(
      [&] { return d.Read("commands.log").find("/sbin/sysupgrade -F /tmp/firmware-") != std::string::npos; });
  ASSERT_TRUE(flashed) << d.Read("commands.log") << server.Describe();
  sleep(3);
  // The flash killed one session process, not the listener, so the old sshd must be stopped before
  // a new one can bind the same address.
  sshd.Stop();
  ASSERT_TRUE(start_sshd()) << d.Read("sshd.log");
  // Sent only once the sshd listens again, so that the server finds the AP reachable when it acts
  // on the report.
  ASSERT_EQ(Shell(report), "200");

  json done;
  // The result is not checked: after a timeout `done` still holds the last answer, and the status
  // check below fails and prints it.
  qelvar::testing::WaitUntil(
      [&] {
        auto r = server.Request("GET", api + "/upgrade-operation/" + op_id + "/", "", auth);
        // A failed request counts as "not yet", so the poll tries again.
        if (!r || r->status != 200) return false;
        done = json::parse(r->body);
        // Any other status is final, so a failed upgrade ends the wait early.
        return done["status"] != "pending" && done["status"] != "in-progress";
      },
      2 * qelvar::testing::kEventLimit);
  EXPECT_EQ(done["status"], "success") << done.dump(2) << "\n" << d.Read("commands.log");
  const std::string sum = crypto::Sha256Hex(image);
  // The script stored the digits the server sent, with a newline. The sum is computed here from
  // the original bytes, so a match covers the upload and the recorded checksum alike.
  EXPECT_EQ(d.Read("ap/firmware_checksum"), sum + "\n");
  EXPECT_THAT(done["details"].dump(), ::testing::HasSubstr("flash_sent_at"));

  // The commands in the order the AP received them (the upload's name varies).
  std::string log = std::regex_replace(d.Read("commands.log"), std::regex("firmware-[0-9]+\\.bin"), "firmware-N.bin");
  // Other commands may come between these, but each must appear after the one before it. The two
  // uuid queries differ in their ending, which tells the check before the flash from the one after
  // it.
  const std::vector<std::string> want = {
      "uci get openwisp.http.uuid",
      "cat /proc/mtd | grep -q UBI_DEV_1 && echo 'dual' || echo 'single'",
      "cat /etc/openwisp/firmware_checksum 2>/dev/null",
      "grep MemAvailable /proc/meminfo | awk '{print $2}'",
      "scp -t /tmp/",
      "test -f /tmp/firmware-N.bin && echo 'exists' || echo 'missing'",
      "sysupgrade --test /tmp/firmware-N.bin 2>&1",
      "/sbin/sysupgrade -F /tmp/firmware-N.bin",
      "uci get openwisp.http.uuid 2>/dev/null",
      "mkdir -p /etc/openwisp",
      "echo '" + sum + "' > /etc/openwisp/firmware_checksum",
      "cat /etc/openwisp/firmware_checksum",
  };
  size_t at = 0;
  for (const auto& line : want) {
    // The added newline makes the match end with the logged command, so "uci get
    // openwisp.http.uuid" does not match the longer form with "2>/dev/null". Moving `at` past each
    // match keeps one logged line from serving two entries.
    const size_t found = log.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
    at = found + line.size();
  }
  (*pool)->Close();
  EXPECT_EQ(tests::Terminate(server), 0) << server.Describe();
}

}  // namespace
}  // namespace qelvar
