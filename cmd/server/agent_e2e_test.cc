// End-to-end: the road of an access point's agent against the real
// qelvar-server binary (register, poll, download, report, update-info), with
// curl and GNU tar doing what the field agent does, and the rule of the road:
// the MD5 of every download equals the polled checksum, for every kind of
// device and across a restart.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "internal/database/database.h"
#include "internal/models/device_group.h"
#include "internal/repository/config_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/configuration/configuration.h"
#include "pkg/jwt/jwt.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "tests/seed_settings.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using ::testing::HasSubstr;

// Registration forms in these tests send this value as "secret", and Options() writes the same
// value as the server's shared_secret. If the two differ, no device can register and there is no
// uuid or key to go on with.
constexpr char kSecret[] = "e2e-agent-secret";
// Both the server's configuration and the config service that seeds the custom device get this
// value, so the checksum stored before the start and the archive rendered after it come from the
// same input.
constexpr char kSystemPassword[] = "e2e-system-password";
// Shared by the server's configuration and the token manager in the operator test, so that tokens
// minted in the test carry a signature the server accepts.
constexpr char kJwtSecret[] = "e2e-agent-jwt-secret";
// Default headers of Call(). GET requests carry them too; the JSON and bearer-token calls pass a
// map of their own, which replaces this one whole.
const std::map<std::string, std::string> kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

using handlers::testing::Shell;

// What a test needs to act as one device: the uuid goes into the path, the key into the query or
// the form, and the name labels failures and indexes the polled checksums.
struct Agent {
  std::string name, uuid, key;
};

// The parameter selects packaged mode (true) or default mode (false). It must reach both the
// server's environment and the stores used for seeding, so both take it from packaged(). The data
// directory belongs to the fixture and not to the server process, which lets a test stop the
// server and start another on the same database.
class AgentE2ETest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }

  ServerOptions Options() const {
    ServerOptions o;
    o.config_yaml = std::string("jwt:\n  secret: ") + kJwtSecret + "\nopenwisp:\n  shared_secret: " + kSecret +
                    "\n  default_system_password: " + kSystemPassword + "\n";
    // In default mode the variable is left unset rather than set to "false".
    if (packaged()) o.env["IS_PACKAGED"] = "true";
    // Each call gives the same path, so a second Start() finds the data of the first.
    // OpenBeforeStart() has to use this same directory.
    o.env["DATA_PATH"] = (data_.path() / "data").string();
    return o;
  }
  void Start() {
    // The assignment drops any earlier ServerProcess, so a restart calls Stop() first; that is
    // where the old process's exit status is checked.
    server_ = std::make_unique<ServerProcess>(Options());
    auto serving = tests::StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
  }
  // A clean exit with status 0 is part of what the tests demand; on failure the server's
  // description goes into the message.
  void Stop() { EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe(); }
  void TearDown() override {
    // The pointer is null when a test ends before Start(), and Running() is false after an
    // explicit Stop(), so a server is not terminated twice.
    if (server_ && server_->Running()) Stop();
  }

  // Sends one request and fails the test when no response comes back. The caller then gets an
  // empty HttpResponse, so its own status check fails as well instead of reading a missing value.
  // The error text is evaluated only when the expectation fails.
  HttpResponse Call(std::string_view method, const std::string& target, const std::string& body = "",
                    const std::map<std::string, std::string>& headers = kForm) {
    auto res = server_->Request(method, target, body, headers);
    EXPECT_TRUE(res) << target << ": " << res.error().What();
    return res ? *res : HttpResponse{};
  }
  // The whole body of the reply is the checksum, with nothing to strip. It is returned even after
  // a wrong status, so that a later comparison shows what the server sent.
  std::string Poll(const Agent& a) {
    HttpResponse r = Call("GET", "/controller/checksum/" + a.uuid + "/?key=" + a.key);
    EXPECT_EQ(r.status, 200) << a.name << ": " << r.body;
    return r.body;
  }
  std::string DownloadMD5(const Agent& a) {
    HttpResponse r = Call("GET", "/controller/download-config/" + a.uuid + "/?key=" + a.key);
    EXPECT_EQ(r.status, 200) << a.name << ": " << r.body;
    // Header names are looked up in lower case here and in the refusal table below, whatever case
    // the server writes on the wire.
    EXPECT_EQ(r.headers["content-type"], "application/gzip");
    // The hash runs over the raw gzip bytes of the body, as md5sum would over the saved file, and
    // not over the unpacked content.
    return crypto::Md5Hex(r.body);
  }
  // Polls first and downloads second, as an agent does, so the checksum must already be right
  // before the archive is asked for. An MD5 in hex has 32 digits; the size check tells a malformed
  // poll from a plain mismatch.
  void ExpectRule(const Agent& a, const std::string& when) {
    const std::string polled = Poll(a);
    EXPECT_EQ(polled.size(), 32u) << a.name << " " << when;
    EXPECT_EQ(DownloadMD5(a), polled) << a.name << " " << when;
  }

  // The database file the server will open, with its schema, for seeding
  // through the stores before the server starts.
  orm::DB OpenBeforeStart() {
    // The mode is passed on so that the database is prepared the way the server of this run
    // expects it. On failure the caller gets an empty handle, which is why callers assert Valid()
    // before seeding.
    auto opened = tests::OpenDatabaseBeforeStart(data_.path() / "data", data_.path(), packaged());
    EXPECT_TRUE(opened) << opened.error().What();
    return opened ? *opened : orm::DB();
  }
  // Stores one enabled template and returns its UUID. The tags are the text of a JSON array, "[]"
  // for none, not a plain list of words.
  std::string SeedTemplate(orm::DB& db, const std::string& name, const std::string& config, bool required = false,
                           bool is_default = false, const std::string& tags = "[]") {
    models::Template t;
    t.Name = name;
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Config = config;
    t.Required = required;
    t.Default = is_default;
    t.Enabled = true;
    t.Tags = tags;
    t.Version = 1;
    auto st = repository::NewTemplateRepository(db, {.packaged = packaged()})->Create(t);
    EXPECT_TRUE(st) << st.error().What();
    // Nothing here sets the UUID, so it is read from the object only after Create().
    return t.UUID;
  }

  // Declared before server_ and therefore destroyed after it: the directory outlives the process
  // object that uses it.
  tests::TempDir data_;
  std::unique_ptr<ServerProcess> server_;
};

// Bool() yields false and true, so each test runs twice, with names ending in /Default and
// /Packaged.
INSTANTIATE_TEST_SUITE_P(Modes, AgentE2ETest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

TEST_P(AgentE2ETest, TheRoadOfOneAgentWithCurl) {
  {
    // The inner scope ends the seeding handle before the server opens the same file.
    orm::DB db = OpenBeforeStart();
    ASSERT_TRUE(db.Valid());
    // The device registers below without any configuration of its own, so this required template
    // is what must put "lan" into its network file.
    SeedTemplate(db, "base",
                 R"({"general":{"timezone":"UTC"},"interfaces":[{"name":"lan","type":"ethernet","proto":"dhcp"}]})",
                 /*required=*/true);
    // Closed explicitly, so that the test's connections are gone before Start().
    db.Pool().Close();
  }
  Start();
  const std::string base = fmt::format("http://127.0.0.1:{}", server_->port());
  // With -q as its first argument curl ignores the user's own curlrc, and -s keeps progress output
  // away, so the captured text is just the reply body.
  const std::string reg = Shell(fmt::format(
      "curl -q -s --max-time 10 -d secret={} -d name=field-ap -d mac_address=AA:BB:CC:EE:00:01 {}/controller/register/",
      kSecret, base));
  const handlers::testing::Registered ap = handlers::testing::ParseRegistration(reg);
  // A first registration of this MAC address must report a new device. The check is fatal because
  // every later command needs the uuid and key parsed from this reply.
  ASSERT_EQ(ap.is_new, "1") << reg;

  // The agent takes the last line of `curl -i`: the checksum, no line end after it.
  const std::string poll =
      fmt::format("curl -q -s -i --max-time 10 '{}/controller/checksum/{}/?key={}'", base, ap.uuid, ap.key);
  // The full output holds status line, headers and body, which lets one request prove the status,
  // the marker header and the content type.
  const std::string full = Shell(poll);
  EXPECT_THAT(full, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(full, HasSubstr("X-Openwisp-Controller: true\r\n"));
  EXPECT_THAT(full, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  const std::string checksum = Shell(poll + " | tail -n 1");
  // Exactly 32 characters also proves that no line end follows: a checksum ending in "\n" would
  // come back from tail as 33.
  ASSERT_EQ(checksum.size(), 32u) << full;

  const std::filesystem::path dir = data_.path() / "agent";
  std::filesystem::create_directories(dir / "root");
  const std::string archive = (dir / "configuration.tar.gz").string();
  // The archive goes to a file while -w prints the status and type, so Shell() returns just those
  // two. The doubled braces become single ones after fmt, giving curl its %{http_code}. The single
  // quotes keep the shell away from the "?" in the URL.
  const std::string got = Shell(fmt::format(
      "curl -q -s --max-time 10 -o {} -w '%{{http_code}} %{{content_type}}' '{}/controller/download-config/{}/?key={}'",
      archive, base, ap.uuid, ap.key));
  EXPECT_EQ(got, "200 application/gzip");
  // md5sum prints the digest and then the path; cut keeps the first field and its line end, hence
  // the "\n" added to the polled value, which has none.
  EXPECT_EQ(Shell("md5sum " + archive + " | cut -d' ' -f1"), checksum + "\n");
  // Shell() hands back text, so "echo ok" after && turns tar's success into something to compare:
  // a failed extraction leaves the output without it.
  EXPECT_EQ(Shell(fmt::format("tar -xzf {} -C {} && echo ok", archive, (dir / "root").string())), "ok\n");
  // Both files must come out under etc/config, the place where OpenWrt keeps its configuration.
  for (const char* f : {"system", "network"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / "root" / "etc" / "config" / f)) << f;
  }
  EXPECT_THAT(Shell("cat " + (dir / "root" / "etc" / "config" / "system").string()), HasSubstr("config system"));
  EXPECT_THAT(Shell("cat " + (dir / "root" / "etc" / "config" / "network").string()), HasSubstr("lan"));

  // Reports as the agent sends them, a stray "&" included.
  EXPECT_EQ(
      Shell(fmt::format("curl -q -s --max-time 10 --data 'key={}&status=applied&' {}/controller/report-status/{}/",
                        ap.key, base, ap.uuid)),
      "OK");
  EXPECT_EQ(
      Shell(fmt::format("curl -q -s --max-time 10 -d key={} -d model=Archer -d os=OpenWrt -d firmware_version=23.05 "
                        "{}/controller/update-info/{}/",
                        ap.key, base, ap.uuid)),
      "OK");
  // Neither the status report nor the device information may alter the configuration, so the poll
  // still gives the first checksum.
  EXPECT_EQ(Shell(poll + " | tail -n 1"), checksum);
}

// Registers one device, sends a table of refused or odd requests, then two bad JSON reports, and
// at the end compares the checksum with the one taken before them all.
TEST_P(AgentE2ETest, BadInputChangesNothing) {
  Start();
  auto reg = Call("POST", "/controller/register/",
                  handlers::testing::EncodeForm({{"secret", kSecret}, {"mac_address", "AA:BB:CC:EE:00:02"}}));
  const auto ap = handlers::testing::ParseRegistration(reg.body);
  std::string upper = ap.key;
  // The cast to unsigned char is needed because toupper is undefined for negative char values. The
  // result is the right key in the wrong case, which the server must refuse.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Taken before the table runs: it is the expected body of one row and the reference for the last
  // check.
  const std::string checksum = Call("GET", "/controller/checksum/" + ap.uuid + "/?key=" + ap.key).body;

  // Each row names the exact body and those of the four marker headers that must be present; any
  // not listed must be absent. Two rows are easy to misread. An unknown uuid with a valid key is
  // answered 200 with the checksum of the key's own device, and update-info with the key in the
  // query is refused because that route wants it in the form.
  const struct {
    std::string method, target, body;
    int status;
    std::string text;
    std::vector<std::string> headers;
  } rows[] = {
      {"GET", "/controller/checksum/" + ap.uuid + "/", "", 401, "Missing device key", {}},
      {"GET",
       "/controller/checksum/no-such/?key=nope",
       "",
       404,
       "Device not found",
       {"x-openwisp-controller", "x-openwisp-device-not-found", "x-openwisp-suggest-action"}},
      {"GET", "/controller/checksum/no-such/?key=" + ap.key, "", 200, checksum, {"x-openwisp-controller"}},
      {"GET",
       "/api/v1/controller/checksum/" + ap.uuid + "/?key=" + upper,
       "",
       401,
       "Invalid device key",
       {"x-openwisp-controller", "x-openwisp-invalid-credentials", "x-openwisp-suggest-action"}},
      {"GET", "/controller/download-config/" + ap.uuid + "/", "", 401, "Authentication required", {}},
      {"POST", "/controller/report-status/" + ap.uuid + "/", "status=applied", 401, "Missing device key", {}},
      {"POST",
       "/controller/report-status/" + ap.uuid + "/",
       "key=" + upper + "&status=error",
       401,
       "Invalid device key",
       {"x-openwisp-controller", "x-openwisp-invalid-credentials", "x-openwisp-suggest-action"}},
      {"POST", "/controller/update-info/" + ap.uuid + "/?key=" + ap.key, "model=X", 401, "Missing device key", {}},
  };
  for (const auto& row : rows) {
    HttpResponse r = Call(row.method, row.target, row.body);
    EXPECT_EQ(r.status, row.status) << row.target;
    EXPECT_EQ(r.body, row.text) << row.target;
    for (const char* h : {"x-openwisp-controller", "x-openwisp-device-not-found", "x-openwisp-invalid-credentials",
                          "x-openwisp-suggest-action"}) {
      const bool want = std::find(row.headers.begin(), row.headers.end(), h) != row.headers.end();
      // Comparing presence with the wish in both directions catches a header that is missing as
      // well as one that should not be there.
      EXPECT_EQ(r.headers.count(h) > 0, want) << row.target << " " << h;
    }
  }
  const std::map<std::string, std::string> json = {{"Content-Type", "application/json"}};
  // The status member is left out and the key is wrong too. The answer 400 and not 401 shows that
  // the missing member is reported before the key is judged.
  HttpResponse r = Call("POST", "/api/v1/config/report-status/", R"({"uuid":")" + ap.uuid + R"(","key":"x"})", json);
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("required"));
  // With all three members present the request gets as far as the key check and fails there.
  r = Call("POST", "/api/v1/config/report-status/", R"({"uuid":")" + ap.uuid + R"(","key":"wrong","status":"applied"})",
           json);
  EXPECT_EQ(r.status, 401);
  // Compared as parsed JSON, so spacing does not matter but an extra member would fail.
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"error", "Invalid device key"}}));
  // Nothing above was stored: the configuration is still as registration left it.
  EXPECT_EQ(Call("GET", "/controller/checksum/" + ap.uuid + "/?key=" + ap.key).body, checksum);
}

// Download takes an operator's token only while its user exists and is active.
TEST_P(AgentE2ETest, OperatorTokensAtDownload) {
  Start();
  auto reg = Call("POST", "/controller/register/",
                  handlers::testing::EncodeForm({{"secret", kSecret}, {"mac_address", "AA:BB:CC:EE:00:03"}}));
  const auto ap = handlers::testing::ParseRegistration(reg.body);
  // The target carries no device key, so the Authorization header alone decides each request
  // below.
  const std::string target = "/controller/download-config/" + ap.uuid + "/";
  auto login = tests::Login(*server_);
  ASSERT_TRUE(login) << login.error().What();
  const std::string token = (*login)["access_token"];
  HttpResponse ok = Call("GET", target, "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(ok.status, 200);
  // The operator must get the same bytes as the agent: the MD5 of this download equals the
  // checksum the device polls with its key.
  EXPECT_EQ(crypto::Md5Hex(ok.body), Call("GET", "/controller/checksum/" + ap.uuid + "/?key=" + ap.key).body);

  // Tokens that verify, of a user who is inactive or does not exist.
  auto pool = tests::OpenDatabase(data_.path() / "data");
  ASSERT_TRUE(pool) << pool.error().What();
  // Written through a second connection while the server runs, so the row must take effect without
  // a restart.
  ASSERT_TRUE(tests::SeedInactiveAdmin(**pool, "e2e-id", "e2e-inactive"));
  (*pool)->Close();
  // It signs with the server's own secret and has lifetimes of hours, so neither the signature nor
  // expiry can explain a refusal below.
  auto tokens = jwt::NewTokenManager(kJwtSecret, std::chrono::hours(1), std::chrono::hours(2));
  // A token minted here for the active administrator passes: the two below fail for their users.
  const std::string admin_uuid = (*login)["user"]["uuid"];
  auto admin = tokens->GenerateAccessToken(admin_uuid, "admin", "admin@qelvar.local", "admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(Call("GET", target, "", {{"Authorization", "Bearer " + *admin}}).status, 200);
  // An inactive user and an unknown one get the same status and text, the same as a download with
  // no credentials at all, so the reply does not tell which of them applied.
  for (const char* user : {"e2e-inactive", "no-such-user"}) {
    auto minted = tokens->GenerateAccessToken(user, user, "x@example.com", "admin");
    ASSERT_TRUE(minted);
    HttpResponse refused = Call("GET", target, "", {{"Authorization", "Bearer " + *minted}});
    EXPECT_EQ(refused.status, 401) << user;
    EXPECT_EQ(refused.body, "Authentication required") << user;
  }
}

// Devices of every kind, seeded through the stores before the server starts.
TEST_P(AgentE2ETest, ChecksumRuleForEveryKindOfDevice) {
  // Filled while seeding and used after the start. Order matters: the custom device is added last,
  // and the archive check below picks it with back().
  std::vector<Agent> agents;
  {
    orm::DB db = OpenBeforeStart();
    ASSERT_TRUE(db.Valid());
    const repository::RepositoryOptions ro{.packaged = packaged()};
    auto devices = repository::NewDeviceRepository(db, ro);
    auto templates = repository::NewTemplateRepository(db, ro);
    auto configs = repository::NewConfigRepository(db, ro);
    // Puts the arguments in a shorter form for the calls below; the boolean before the tags is the
    // default flag, the one before it the required flag.
    const auto tmpl = [&](const std::string& name, const std::string& config, bool required, bool def,
                          const std::string& tags) { return SeedTemplate(db, name, config, required, def, tags); };
    // The templates differ in how they are offered to a device: by the required flag, the default
    // flag, a tag, a direct assignment, or a group. The checksum rule has to hold whichever of
    // them end up in an archive.
    tmpl("required", R"({"general":{"timezone":"Europe/Zurich"},"firewall":{"rules":[{"name":"ssh"}]}})", true, false,
         "[]");
    tmpl("default", R"({"general":{"ntp_servers":["2.pool.ntp.org","1.pool.ntp.org"]}})", false, true, "[]");
    tmpl("tagged", R"({"interfaces":[{"name":"lan","type":"bridge","bridge_members":["eth0.1","eth0.2"]}]})", false,
         false, R"(["Lobby"])");
    // The placeholder needs a value at rendering time. The row inserted next gives it the default
    // "hq", and the custom device's context overrides that with "branch-7".
    const std::string vars = tmpl("variables", R"({"general":{"description":"site {{site}}"}})", false, false, "[]");
    // The columns key and default are quoted because they clash with SQL keywords; order in the
    // group insert below is quoted for the same reason.
    EXPECT_TRUE(db.Pool().Exec(
        "INSERT INTO template_variables (template_uuid, name, \"key\", type, \"default\") VALUES (?, 'site', 'site', "
        "'string', 'hq')",
        {vars}));
    const std::string group_template =
        tmpl("group-template", R"({"radios":[{"name":"radio0","channel":36}]})", false, false, "[]");
    models::DeviceGroup g;
    g.Name = "branch";
    g.Config = orm::JSON(nlohmann::json::parse(R"({"general":{"hostname":"branch-ap"}})"));
    ASSERT_TRUE(db.Create(g));
    // The link needs both UUIDs, so it comes after the group and its template have been created.
    ASSERT_TRUE(db.Pool().Exec(
        "INSERT INTO device_group_templates (device_group_uuid, template_uuid, \"order\") VALUES (?, ?, 0)",
        {g.UUID, group_template}));

    // Creates a device, records its credentials in agents and returns its UUID. Tags here are
    // words separated by spaces; "lobby  floor2" has a doubled space and a lower-case tag where
    // the template says "Lobby", so the rule is tried on uneven input too.
    const auto device = [&](const std::string& name, const std::string& tags, const std::string& group) {
      models::Device d;
      d.Name = name;
      // The address comes from the number of devices so far: the first gets 02:00:00:00:00:01, the
      // fourth ends in 04. It stays unique because each call appends to agents afterwards.
      d.MACAddress = fmt::format("02:00:00:00:00:{:02x}", agents.size() + 1);
      // Two digests of 32 digits make a key of 64, fixed for a given name and different between
      // the devices.
      d.Key = crypto::Md5Hex(name) + crypto::Md5Hex(name + "-key");
      d.Organization = "default";
      d.Tags = tags;
      d.Group = group;
      d.Config.Backend = "netjsonconfig.OpenWrt";
      EXPECT_TRUE(devices->Create(d));
      // The group is set on the device's own field and also recorded through the store's
      // membership call; an empty string means no group.
      if (!group.empty()) {
        EXPECT_TRUE(devices->AddDeviceToGroup(d.UUID, group));
      }
      agents.push_back({name, d.UUID, d.Key});
      return d.UUID;
    };
    device("plain", "", "");
    device("tagged", "lobby  floor2", "");
    device("grouped", "", g.UUID);
    const std::string custom = device("custom", "", "");
    // A custom layer, context variables and templates of its own; its stored
    // checksum comes from the service's own writer.
    models::Config c;
    c.DeviceUUID = custom;
    c.Status = "pending";
    c.Backend = "netjsonconfig.OpenWrt";
    c.Version = 1;
    c.Config = R"({"general":{"hostname":"custom-ap"},"dns_servers":["9.9.9.9","1.1.1.1"]})";
    // The download renders with the context's own values; the write-mode
    // read also with its "variables" member.
    c.Context = R"({"site":"branch-7","variables":{"site":"branch-7"}})";
    ASSERT_TRUE(configs->CreateOrUpdate(c));
    // Assigned after the configuration row exists, and before the checksum is calculated, so that
    // the stored checksum covers this template as well.
    ASSERT_TRUE(configs->UpdateTemplates(custom, {vars}, repository::kAppliedByUser));
    // The password must be the one in Options(); the server renders the same device with that
    // value.
    auto svc = services::NewConfigService(configs, templates, devices, nullptr, logger::NewSimpleLogger("seed"),
                                          kSystemPassword);
    // The last write of the seed: a change to the layer, context or templates after it would leave
    // the stored checksum behind.
    ASSERT_TRUE(svc->recalculateChecksumForDevice(custom));
    db.Pool().Close();
  }

  Start();
  std::map<std::string, std::string> polled;
  // The rule is checked at three points, since each call between them writes device data that
  // could disturb either the stored checksum or the rendered archive.
  for (const Agent& a : agents) {
    ExpectRule(a, "after the first poll");
    EXPECT_EQ(Call("POST", "/controller/update-info/" + a.uuid + "/", "key=" + a.key + "&model=M").status, 200);
    ExpectRule(a, "after update-info");
    EXPECT_EQ(Call("POST", "/controller/report-status/" + a.uuid + "/", "key=" + a.key + "&status=applied").body, "OK");
    ExpectRule(a, "after a report");
    // Kept after all the updates, so the comparison across the restart starts from the settled
    // state.
    polled[a.name] = Poll(a);
  }
  // The custom device's own layer and variables reached its archive.
  const Agent& custom = agents.back();
  HttpResponse dl = Call("GET", "/controller/download-config/" + custom.uuid + "/?key=" + custom.key);
  ASSERT_EQ(dl.status, 200);
  const std::filesystem::path root = data_.path() / "custom-root";
  std::filesystem::create_directories(root);
  // The archive is written as received, so the extraction works on the same bytes an agent would
  // save.
  server_->dir().Write("custom.tar.gz", dl.body);
  ASSERT_EQ(Shell(fmt::format("tar -xzf {} -C {} && echo ok", (server_->dir().path() / "custom.tar.gz").string(),
                              root.string())),
            "ok\n");
  // The archive carries the rendered configuration as JSON next to the files for the device, which
  // makes the merged values easy to look for.
  const std::string netjson = Shell("cat " + (root / "etc" / "qelvar" / "netjson.json").string());
  EXPECT_THAT(netjson, HasSubstr("custom-ap"));
  // Proves the substitution: with the variable's default the text would read "site hq".
  EXPECT_THAT(netjson, HasSubstr("site branch-7"));

  // A restart changes no checksum: the archives are deterministic.
  Stop();
  // The new process opens the same data directory, so the devices and their checksums are those of
  // the first run.
  Start();
  for (const Agent& a : agents) {
    EXPECT_EQ(Poll(a), polled[a.name]) << a.name;
    // An unchanged poll is not enough: the download must still hash to it when a fresh process
    // renders the archive.
    ExpectRule(a, "after a restart");
  }
}

}  // namespace
}  // namespace qelvar::tests
