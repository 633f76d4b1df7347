// End-to-end: a server with devices, a template and a credential is backed
// up; the archive is restored by qelvar-restore into a fresh directory that
// has the same pass phrase files, and a server started there serves the same
// devices, configurations and checksums and still opens the credential.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "platform/core/wait_testing.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The round trip depends on its order: the template, two devices and a credential are created on
// the first server, Look records what each device serves, and only then does a settings save start
// the backup. The first process ends before the tool runs, but its object stays, since the archive
// and the pass phrase files are read from its directory. The second server starts last, on the
// restored files, and the same Look calls must give equal results. A separate test drives the tool
// alone and checks its exit codes.
constexpr char kSecret[] = "e2e-restore-secret";

class RestoreE2E : public ::testing::TestWithParam<bool> {
 protected:
  // Used for both servers, and its YAML is also written out for the tool, so all three work from
  // one configuration. The shared secret must be the one RegistrationForm is given. The test
  // parameter adds IS_PACKAGED to the environment.
  ServerOptions Options() const {
    ServerOptions o;
    o.config_yaml = std::string("openwisp:\n  shared_secret: ") + kSecret + "\n";
    if (GetParam()) o.env["IS_PACKAGED"] = "true";
    return o;
  }
  // A request that gets no response is recorded as a failure and yields a default HttpResponse, so
  // callers can read status and body without testing the result first.
  static HttpResponse Call(const ServerProcess& s, const std::string& token, const std::string& method,
                           const std::string& path, const std::string& body = "") {
    auto r = s.Request(method, path, body, tests::ApiHeaders(token));
    EXPECT_TRUE(r) << path;
    return r ? *r : HttpResponse{};
  }
  static std::string Token(const ServerProcess& s) {
    auto t = tests::LoginToken(s);
    // The streamed part is evaluated only when the check fails, so error() is not reached on a
    // successful log-in.
    EXPECT_TRUE(t) << t.error().What();
    return t ? *t : "";
  }
};

// Bool() gives false and true, so the test runs twice, with names ending in "/Default" and
// "/Packaged".
INSTANTIATE_TEST_SUITE_P(Modes, RestoreE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

// What an AP and the operator see of one device: its checksum and its
// configuration archive, as the agent fetches them, and its record.
struct Seen {
  std::string checksum, download, name;
};

// The checksum and the archive are asked for with the device's own uuid and key, the record with
// the operator's token. After a restore, a 200 on the first two thus also shows that the device's
// identity came back. The checks do not stop the test; a request that got no response leaves its
// field empty.
Seen Look(const ServerProcess& s, const std::string& token, const handlers::testing::Registered& ap) {
  Seen out;
  auto sum = s.Get("/controller/checksum/" + ap.uuid + "/?key=" + ap.key);
  EXPECT_TRUE(sum && sum->status == 200) << (sum ? sum->body : sum.error().What());
  auto tar = s.Get("/controller/download-config/" + ap.uuid + "/?key=" + ap.key);
  EXPECT_TRUE(tar && tar->status == 200);
  auto dev = s.Request("GET", "/api/v1/controller/device/" + ap.uuid + "/", "", tests::ApiHeaders(token));
  EXPECT_TRUE(dev && dev->status == 200) << (dev ? dev->body : "");
  if (sum) out.checksum = sum->body;
  if (tar) out.download = tar->body;
  if (dev) out.name = json::parse(dev->body, nullptr, false).value("name", "");
  return out;
}

TEST_P(RestoreE2E, RestoredServerServesTheSameStateAndOpensTheCredential) {
  ServerProcess first(Options());
  ASSERT_TRUE(tests::StartServing(first)) << first.Describe();
  const std::string token = Token(first);

  // A default template reaches every device's configuration.
  const json tpl = {
      {"name", "restore-lan"},
      {"type", "generic"},
      {"enabled", true},
      {"default", true},
      {"config", {{"interfaces", {{{"name", "lan9"}, {"type", "bridge"}, {"bridge_members", {"eth0.9"}}}}}}}};
  auto made = Call(first, token, "POST", "/api/v1/controller/template/", tpl.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::vector<handlers::testing::Registered> aps;
  // n = 1 registers AA:BB:CC:00:01:01 as "ap-restore-1", n = 2 the address ending in 02 as
  // "ap-restore-2". The final loop rebuilds these names from its index plus one, so the order of
  // aps matters.
  for (int n = 1; n <= 2; ++n) {
    auto res = first.Request("POST", "/controller/register/",
                             handlers::testing::RegistrationForm(kSecret, fmt::format("AA:BB:CC:00:01:{:02X}", n),
                                                                 "ap-restore-" + std::to_string(n)),
                             {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(res && res->status == 201) << (res ? res->body : res.error().What());
    aps.push_back(handlers::testing::ParseRegistration(res->body));
  }
  // A credential sealed under the generated pass phrase.
  const fs::path key = first.dir().path() / "id_ed25519";
  // The empty -N pass phrase keeps ssh-keygen from prompting, which would stall the test.
  ASSERT_EQ(std::system(fmt::format("ssh-keygen -q -t ed25519 -N '' -f '{}' >/dev/null", key.string()).c_str()), 0);
  const json cred = {{"name", "restore-cred"},
                     {"type", "ssh"},
                     {"username", "root"},
                     {"port", 22},
                     {"private_key", first.dir().Read("id_ed25519")}};
  auto created = Call(first, token, "POST", "/api/v1/controller/credential/", cred.dump());
  ASSERT_TRUE(created.status == 200 || created.status == 201) << created.body;
  const json created_body = json::parse(created.body, nullptr, false);
  std::string cred_id = created_body.value("id", "");
  // The id is taken from the top level or from under "data": for {"data":{"id":"c1"}} the first
  // lookup gives "" and this one gives "c1".
  if (cred_id.empty() && created_body.contains("data")) cred_id = created_body["data"].value("id", "");
  ASSERT_FALSE(cred_id.empty()) << created.body;
  // Read once before the backup, so that a failure of the same request on the second server points
  // at the restore and not at the credential itself.
  ASSERT_EQ(Call(first, token, "GET", "/api/v1/controller/credential/" + cred_id + "/").status, 200);
  std::vector<Seen> before;
  for (const auto& ap : aps) before.push_back(Look(first, token, ap));

  // A save carrying "backup.enabled" true backs up at once.
  const fs::path backups = first.dir().path() / "bk";
  auto save = Call(first, token, "PUT", "/api/v1/settings/system",
                   json({{"backup.path", backups.string()}, {"backup.enabled", "true"}}).dump());
  ASSERT_EQ(save.status, 200) << save.body;
  fs::path archive;
  qelvar::testing::WaitUntil([&] {
    std::error_code ec;
    // The directory may not exist at the first polls. With an error_code the iterator reports that
    // instead of throwing, the loop ends with archive still empty, and the next poll tries again.
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().ends_with(".tar.gz")) archive = it->path();
    }
    return !archive.empty();
  });
  ASSERT_FALSE(archive.empty()) << first.Describe();
  ASSERT_EQ(tests::Terminate(first), 0) << first.Describe();

  // The fresh place: the pass phrase files of the first server's data
  // directory, the archive restored by the tool, run as the server runs.
  ServerProcess second(Options());
  const fs::path data = second.dir().path() / "data";
  fs::create_directories(data);
  // copy_file neither creates the parent directory nor replaces an existing file; it throws in
  // both cases. The directory is therefore made first, and the copy also shows that it held no
  // such files before.
  for (const char* secret : {"credential_passphrase", "jwt_secret"}) {
    fs::copy_file(first.dir().path() / "data" / secret, data / secret);
  }
  second.dir().Write("configs/config.yaml", Options().config_yaml);
  // The tool restores configuration entries to ".", so the cd decides where they land; DATA_PATH
  // leads it to the new data directory. QELVAR_BINARY_DIR must be set, since the tool's path is
  // built from it.
  const std::string restore =
      fmt::format("cd '{}' && env DATA_PATH='{}' HOME='{}' '{}/cmd/restore/qelvar-restore' '{}' >restore.log 2>&1",
                  second.dir().path().string(), data.string(), (second.dir().path() / "home").string(),
                  std::getenv("QELVAR_BINARY_DIR"), archive.string());
  const int rc = std::system(restore.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << second.dir().Read("restore.log");
  EXPECT_NE(second.dir().Read("restore.log").find("[RESTORE] The restored server keeps the original's backup.path"),
            std::string::npos)
      << second.dir().Read("restore.log");
  // Checked before the second server starts, so the database found here comes from the tool and
  // not from a start-up.
  EXPECT_TRUE(fs::exists(data / "qelvar.db"));

  ASSERT_TRUE(tests::StartServing(second)) << second.Describe();
  const std::string token2 = Token(second);
  for (size_t i = 0; i < aps.size(); ++i) {
    const Seen after = Look(second, token2, aps[i]);
    // Comparing with the literal name keeps two empty records from passing as equal in the next
    // check.
    EXPECT_EQ(before[i].name, "ap-restore-" + std::to_string(i + 1));
    EXPECT_EQ(after.name, before[i].name);
    EXPECT_EQ(after.checksum, before[i].checksum);
    EXPECT_EQ(after.download, before[i].download) << "configuration of " << aps[i].uuid;
  }
  // The stored key opens under the same pass phrase.
  auto opened = Call(second, token2, "GET", "/api/v1/controller/credential/" + cred_id + "/");
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(json::parse(opened.body, nullptr, false).value("name", ""), "restore-cred") << opened.body;
  EXPECT_EQ(tests::Terminate(second), 0) << second.Describe();
}

// The tool refuses wrong use and an archive that is no gzip stream.
TEST(RestoreToolE2E, RefusesWrongUseAndBadArchives) {
  TempDir dir;
  dir.Write("bad.tar.gz", "not an archive");
  const std::string tool = std::string(std::getenv("QELVAR_BINARY_DIR")) + "/cmd/restore/qelvar-restore";
  // Each call overwrites out.log, so the text read afterwards belongs to the latest run.
  auto run = [&](const std::string& args) {
    const int rc = std::system(fmt::format("cd '{}' && env DATA_PATH='{}/data' '{}' {} >out.log 2>&1",
                                           dir.path().string(), dir.path().string(), tool, args)
                                   .c_str());
    // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as
    // 512, and WEXITSTATUS turns it back into 2. The -1 matches none of the expected codes.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  EXPECT_EQ(run(""), 2);
  EXPECT_EQ(run("bad.tar.gz"), 1);
  EXPECT_NE(dir.Read("out.log").find("failed to create gzip reader"), std::string::npos) << dir.Read("out.log");
  // Neither refused run may leave a database behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "qelvar.db"));
}

}  // namespace
}  // namespace qelvar::tests
