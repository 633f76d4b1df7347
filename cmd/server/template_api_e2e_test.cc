// The template and device group REST APIs against the real binary, with APs
// registered through the agent protocol: every route's status and keys, and
// which devices show a new checksum at their next poll after each change (the
// MD5 of each download always equal to the polled checksum).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Used on both sides: SetUp writes it into the server's configuration and Register sends it as the
// agent's proof, so the two must stay equal.
constexpr char kSecret[] = "e2e-template-secret";
// Both base paths end in a slash, so a test appends an id and another slash, or a sub-route such
// as "export/", without adding one in front.
constexpr char kTpl[] = "/api/v1/controller/template/";
constexpr char kGroup[] = "/api/v1/controller/group/";

// `uuid` and `key` come from the registration reply and are what the polls need. `name` is the map
// key in PollAll, so the names must be unique within a test.
struct Agent {
  std::string name, uuid, key;
};

// Every test gets its own server process and database, once per mode; the parameter is true for
// packaged mode. `token_` is used for the REST calls, while `pool_` reaches into the same database
// beside the running server, to plant rows or to check what was stored.
class TemplateApiTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.config_yaml = std::string("jwt:\n  secret: template-e2e\nopenwisp:\n  shared_secret: ") + kSecret + "\n";
    // The variable is left unset in default mode instead of being set to "false".
    if (GetParam()) o.env["IS_PACKAGED"] = "true";
    server_ = std::make_unique<ServerProcess>(std::move(o));
    auto session = tests::StartOperatorSession(*server_);
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks its
    // pointers before using them.
    ASSERT_TRUE(session) << session.error().What();
    token_ = session->token;
    pool_ = session->db;
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    // A test may have ended the process itself, as the SIGKILL test does; there is then no orderly
    // exit left to check.
    if (server_ && server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  // A request that gets no answer is recorded as a failure and yields a default HttpResponse, so
  // the caller goes on to its own status check without touching an empty result.
  HttpResponse Call(std::string_view method, const std::string& path, std::string_view body = "") {
    auto res = server_->Request(method, path, body, tests::ApiHeaders(token_));
    EXPECT_TRUE(res) << path << ": " << res.error().What();
    return res ? *res : HttpResponse{};
  }
  // A null `body` sends no body at all, which is why the GET calls pass json(). An object such as
  // {} is sent as the text "{}"; some routes tell the two apart. The status is checked first, and
  // a reply that is not JSON gives a discarded value instead of an exception from the parser.
  json Json(std::string_view method, const std::string& path, const json& body, int want) {
    auto r = Call(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Registers through the agent protocol: a form body with the shared secret and no operator
  // token. `tags` is one string with blanks between the tags, so "office floor2" gives the device
  // two of them.
  Agent Register(const std::string& name, const std::string& mac, const std::string& tags) {
    auto res = server_->Request("POST", "/controller/register/",
                                handlers::testing::EncodeForm({{"secret", kSecret},
                                                               {"name", name},
                                                               {"mac_address", mac},
                                                               {"tags", tags},
                                                               {"backend", "netjsonconfig.OpenWrt"}}),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : res.error().What());
    // On a failed request an empty text is parsed, so the failure already recorded above is what
    // the test reports.
    auto reg = handlers::testing::ParseRegistration(res ? res->body : "");
    return Agent{name, reg.uuid, reg.key};
  }
  // The polled checksum, after checking that the download's MD5 equals it.
  std::string Poll(const Agent& a) {
    // The agent routes take the device's own key in the query and no bearer token.
    auto sum = server_->Get("/controller/checksum/" + a.uuid + "/?key=" + a.key);
    EXPECT_TRUE(sum && sum->status == 200);
    auto dl = server_->Get("/controller/download-config/" + a.uuid + "/?key=" + a.key);
    EXPECT_TRUE(dl && dl->status == 200);
    if (sum && dl) {
      // Tying the checksum to the downloaded content means that a changed checksum in the tests
      // below stands for a changed configuration, and not for a stale or merely touched value.
      EXPECT_EQ(crypto::Md5Hex(dl->body), sum->body) << a.name;
    }
    return sum ? sum->body : "";
  }
  std::map<std::string, std::string> PollAll(const std::vector<Agent>& agents) {
    std::map<std::string, std::string> out;
    for (const auto& a : agents) out[a.name] = Poll(a);
    return out;
  }
  // The names whose checksum differs between two polls.
  static std::set<std::string> Changed(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
    // Both maps must come from the same list of agents: `at` throws for a name that `before` does
    // not have, and a name found only in `before` would go unnoticed.
    std::set<std::string> out;
    for (const auto& [name, sum] : after) {
      if (before.at(name) != sum) out.insert(name);
    }
    return out;
  }

  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<sql::Pool> pool_;
  std::string token_;
};

// Runs each test twice and puts "Packaged" or "Default" at the end of its name, so a failure shows
// which mode it belongs to.
INSTANTIATE_TEST_SUITE_P(Modes, TemplateApiTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

// A configuration that shows in the UCI archive: one interface of its own.
json Iface(const std::string& name) {
  // The name appears both as the bridge and in its member, "eth0.gt1" for "gt1". Different names
  // therefore give different archives, which the checksum comparisons rely on.
  return {{"interfaces", {{{"name", name}, {"type", "bridge"}, {"bridge_members", {"eth0." + name}}}}}};
}

// `extra` replaces whole top-level keys and does not merge into them: passing {"config",
// Iface("a")} removes the hostname with its {{host}} placeholder. Without an override the template
// is enabled, has no tags, and is neither required nor default.
json NewTemplate(const std::string& name, const json& extra = json::object()) {
  json body = {
      {"name", name}, {"type", "generic"}, {"enabled", true}, {"config", {{"system", {{"hostname", "{{host}}"}}}}}};
  body.update(extra);
  return body;
}

TEST_P(TemplateApiTest, TemplateRoutes) {
  // Create: binding and configuration errors, then success with variables.
  EXPECT_EQ(Call("POST", kTpl, "").status, 400);
  EXPECT_EQ(Call("POST", kTpl, R"({"name": "", "type": "g", "config": {}})").status, 400);
  // An array is valid JSON but no configuration object, so this gets past the parsing of the
  // request and is refused by the check of the configuration.
  json bad = Json("POST", kTpl, NewTemplate("list", {{"config", json::array()}}), 400);
  EXPECT_THAT(bad["error"].get<std::string>(), StartsWith("invalid template configuration: invalid JSON: "));

  json created = Json(
      "POST", kTpl,
      NewTemplate("base", {{"tags", {"office"}},
                           {"enabled", false},
                           {"variables", {{{"name", "Host"}, {"key", "host"}, {"default", "ap"}, {"regex", "^a"}}}}}),
      201);
  // This id stands for "base" through the rest of the test, and the version numbers checked
  // further down count from the 1 it is created with.
  const std::string id = created["uuid"];
  EXPECT_EQ(created["version"], 1);
  EXPECT_EQ(created["enabled"], false) << "an explicit false is stored false";
  ASSERT_EQ(created["variables"].size(), 1u);
  // The variable was sent with a "regex" key; the reply leaves it out.
  EXPECT_FALSE(created["variables"][0].contains("regex"));
  EXPECT_EQ(Json("POST", kTpl, NewTemplate("base"), 400)["error"], "template with this name already exists");
  // Absent means enabled on both storage paths: stored as the reply says.
  json plain = NewTemplate("plain");
  // NewTemplate sets "enabled" itself, so the key has to be taken out to get a request that does
  // not mention it.
  plain.erase("enabled");
  const std::string plain_id = Json("POST", kTpl, plain, 201)["uuid"];
  EXPECT_EQ(Json("GET", std::string(kTpl) + plain_id + "/", json(), 200)["enabled"], true);
  EXPECT_EQ(Json("GET", std::string(kTpl) + id + "/", json(), 200)["enabled"], false);
  // A UCI value cannot hold a line break: refused, naming the field, for templates and groups.
  const json broken = {{"general", {{"hostname", "a\nb"}}}};
  // The broken hostname is tried on create, on update and on a group. None of these requests may
  // leave a row behind, as the list further down still counts two templates.
  EXPECT_THAT(Json("POST", kTpl, NewTemplate("broken", {{"config", broken}}), 400)["error"].get<std::string>(),
              HasSubstr("general.hostname"));
  EXPECT_THAT(
      Json("PUT", std::string(kTpl) + plain_id + "/", json{{"config", broken}}, 400)["error"].get<std::string>(),
      HasSubstr("general.hostname"));
  // Searched in the whole reply, so the check does not depend on which key of the group error
  // names the field.
  EXPECT_THAT(Json("POST", kGroup, json{{"name", "broken"}, {"config", broken}}, 400).dump(),
              HasSubstr("general.hostname"));

  // Read.
  json detail = Json("GET", std::string(kTpl) + id + "/", json(), 200);
  // No device registers in this test, so the count must be zero.
  EXPECT_EQ(detail["device_count"], 0);
  EXPECT_EQ(detail["variables"].size(), 1u);
  EXPECT_EQ(detail["config_types"], json::array({"System"}));
  EXPECT_EQ(Json("GET", std::string(kTpl) + "no-such/", json(), 404)["error"], "Template not found");

  // Partial update: missing and null leave fields, [] and null tags store [], the version always rises.
  EXPECT_EQ(Call("PUT", std::string(kTpl) + id + "/", "").status, 400);
  EXPECT_EQ(Call("PUT", std::string(kTpl) + id + "/", R"({"required": "yes"})").status, 400);
  // An empty object changes no field and still raises the version from 1 to 2. That it is 2 also
  // shows that the two refused updates above did not count.
  json same = Json("PUT", std::string(kTpl) + id + "/", json::object(), 200);
  EXPECT_EQ(same["version"], 2);
  EXPECT_EQ(same["enabled"], false);
  // Null means different things by field: "tags" becomes [], while "variables" and "required" stay
  // as they were. The check after it still finds the one variable.
  json upd = Json("PUT", std::string(kTpl) + id + "/",
                  json::parse(R"({"description": "", "tags": null, "variables": null, "required": null})"), 200);
  EXPECT_EQ(upd["version"], 3);
  EXPECT_EQ(upd["tags"], json::array());
  EXPECT_EQ(Json("GET", std::string(kTpl) + id + "/", json(), 200)["variables"].size(), 1u);
  // In contrast to null above, an explicit empty list removes the variables.
  Json("PUT", std::string(kTpl) + id + "/", json{{"variables", json::array()}}, 200);
  EXPECT_TRUE(Json("GET", std::string(kTpl) + id + "/", json(), 200)["variables"].empty());
  // Updating an unknown template answers 400, where reading one answers 404.
  EXPECT_EQ(Call("PUT", std::string(kTpl) + "no-such/", "{}").status, 400);
  EXPECT_THAT(Json("PUT", std::string(kTpl) + id + "/", json{{"name", "plain"}}, 400)["error"].get<std::string>(),
              HasSubstr("already exists"));

  // List and tags.
  json page = Json("GET", std::string(kTpl) + "?page=abc&page_size=0", json(), 200);
  // "base" and "plain" are the two templates stored so far. The unusable page values do not fail
  // the request; both come back as 0, and there is no link to a next page.
  EXPECT_EQ(page["count"], 2);
  EXPECT_EQ(page["current_page"], 0);
  EXPECT_EQ(page["per_page"], 0);
  EXPECT_FALSE(page.contains("next"));
  json one = Json("GET", std::string(kTpl) + "?page=1&page_size=1&ordering=name", json(), 200);
  EXPECT_EQ(one["results"][0]["name"], "base");
  // The link carries the page and its size but not the ordering that was asked for, so a client
  // following it has to add that again.
  EXPECT_EQ(one["next"], "/api/v1/controller/template/?page=2&page_size=1");
  Json("PUT", std::string(kTpl) + id + "/", json{{"tags", {"lab", "office"}}}, 200);
  // "plain" has no tags, so the list holds exactly the two just given to "base".
  EXPECT_EQ(Json("GET", std::string(kTpl) + "tags/", json(), 200)["tags"], json::array({"lab", "office"}));

  // Preview and conversion.
  json preview = Json("POST", std::string(kTpl) + id + "/preview/", json{{"context", {{"host", "ap-7"}}}}, 200);
  // The variables of "base" were emptied above, so "ap-7" can come only from the context in the
  // request. It fills the {{host}} placeholder that NewTemplate puts into the hostname.
  EXPECT_EQ(preview["config"]["system"]["hostname"], "ap-7");
  EXPECT_EQ(Call("POST", std::string(kTpl) + id + "/preview/", "").status, 400);
  EXPECT_EQ(Call("POST", std::string(kTpl) + "no-such/preview/", "{}").status, 400);
  // The first variable's key is written with its braces, and its default must still replace the
  // placeholder. The second has an empty default and matches nothing; it must not disturb the
  // conversion.
  json uci =
      Json("POST", std::string(kTpl) + "convert-uci",
           json{{"config", {{"interfaces", {{{"name", "{{ifname}}"}, {"type", "ethernet"}}}}}},
                {"variables", {{{"key", "{{ifname}}"}, {"default", "bracelan"}}, {{"key", "x"}, {"default", ""}}}}},
           200);
  EXPECT_THAT(uci["uci"].get<std::string>(), HasSubstr("bracelan"));
  EXPECT_EQ(Call("POST", std::string(kTpl) + "convert-uci", R"({"config": []})").status, 400);

  // Clone: names, conflicts, variables carried.
  Json("PUT", std::string(kTpl) + id + "/", json{{"variables", {{{"name", "H"}, {"key", "host"}}}}}, 200);
  // A name made of blanks counts as empty.
  EXPECT_EQ(Json("POST", std::string(kTpl) + id + "/clone/", json{{"name", "  "}}, 400)["error"],
            "Template name cannot be empty");
  json conflict = Json("POST", std::string(kTpl) + id + "/clone/", json{{"name", "plain"}}, 409);
  // The reply offers a name a client can use next: "plain" is taken, so the suggestion is "plain
  // (2)".
  EXPECT_EQ(conflict["suggested_name"], "plain (2)");
  EXPECT_EQ(conflict["type"], "name_conflict");
  EXPECT_EQ(Call("POST", std::string(kTpl) + id + "/clone/", "").status, 400);
  json clone = Json("POST", std::string(kTpl) + id + "/clone/", json{{"name", "copy"}}, 201);
  EXPECT_EQ(clone["description"], "Clone of base");
  // The clone's variables are read back from the server, so the check covers what was stored and
  // not just what the clone reply said.
  EXPECT_EQ(Json("GET", std::string(kTpl) + clone["uuid"].get<std::string>() + "/", json(), 200)["variables"].size(),
            1u);

  // Delete: unknown is 400, force only for exactly "true", 204 without a body.
  EXPECT_EQ(Call("DELETE", std::string(kTpl) + "no-such/").status, 400);
  // No device uses the clone, so the delete goes through although "1" does not count as force.
  auto gone = Call("DELETE", std::string(kTpl) + clone["uuid"].get<std::string>() + "/?force=1");
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
}

// Each request names a different field. If an update wrote back a whole template it had read
// earlier, the later one would erase the other's field.
TEST_P(TemplateApiTest, ConcurrentPartialUpdatesBothApply) {
  const std::string id = Json("POST", kTpl, NewTemplate("race"), 201)["uuid"];
  std::thread a([&] { Call("PUT", std::string(kTpl) + id + "/", R"({"description": "from a"})"); });
  std::thread b([&] { Call("PUT", std::string(kTpl) + id + "/", R"({"notes": "from b"})"); });
  a.join();
  b.join();
  json t = Json("GET", std::string(kTpl) + id + "/", json(), 200);
  EXPECT_EQ(t["description"], "from a");
  EXPECT_EQ(t["notes"], "from b");
  // Created with version 1 and raised once by each update; a 2 would mean that both had started
  // from the same version.
  EXPECT_EQ(t["version"], 3);
}

TEST_P(TemplateApiTest, TemplateChangesReachExactlyTheMatchingDevices) {
  // The tags are chosen to catch loose matching: "officer" begins with "office" but is another
  // tag, "office floor2" has the wanted tag beside a second one, and the last device has none.
  const std::vector<Agent> aps = {
      Register("ap-office", "AA:BB:CC:10:00:01", "office floor2"), Register("ap-lab", "AA:BB:CC:10:00:02", "lab"),
      Register("ap-officer", "AA:BB:CC:10:00:03", "officer"), Register("ap-bare", "AA:BB:CC:10:00:04", "")};
  // Polled before any template exists, so the first comparison shows the effect of the create
  // alone. Each later step first moves `after` into `before` to look at one change at a time.
  auto before = PollAll(aps);

  // A tagged template: the devices with one of its tags.
  json t = Json("POST", kTpl, NewTemplate("tagged", {{"tags", {"office", "lab"}}, {"config", Iface("tagged0")}}), 201);
  const std::string id = t["uuid"];
  auto after = PollAll(aps);
  EXPECT_EQ(Changed(before, after), (std::set<std::string>{"ap-office", "ap-lab"}));
  ASSERT_TRUE(t.contains("validation_result")) << t.dump();
  // The count in the reply must agree with the two devices whose checksums moved.
  EXPECT_EQ(t["validation_result"]["updated_count"], 2);

  // Its configuration changes: the same devices again.
  before = after;
  // The interface gets a new name because saving the same configuration again would leave the
  // archive, and so the checksum, as it was.
  Json("PUT", std::string(kTpl) + id + "/", json{{"config", Iface("tagged1")}}, 200);
  after = PollAll(aps);
  // The devices that do not match must keep their checksums too: comparing whole sets catches an
  // update that reaches too many devices as well as one that reaches too few.
  EXPECT_EQ(Changed(before, after), (std::set<std::string>{"ap-office", "ap-lab"}));

  // Its tags are cleared: the devices it matched drop it.
  before = after;
  Json("PUT", std::string(kTpl) + id + "/", json{{"tags", json::array()}}, 200);
  after = PollAll(aps);
  EXPECT_EQ(Changed(before, after), (std::set<std::string>{"ap-office", "ap-lab"}));

  // Made required: every compatible device.
  before = after;
  Json("PUT", std::string(kTpl) + id + "/", json{{"required", true}}, 200);
  after = PollAll(aps);
  // The template has no tags at this point, so being required is what brings it to all four, among
  // them the two it had never reached.
  EXPECT_EQ(Changed(before, after), (std::set<std::string>{"ap-office", "ap-lab", "ap-officer", "ap-bare"}));

  // A default template: every device.
  before = after;
  Json("POST", kTpl, NewTemplate("fallback", {{"default", true}, {"config", Iface("fallback0")}}), 201);
  after = PollAll(aps);
  EXPECT_EQ(Changed(before, after).size(), 4u);

  // A clone of the tagged-then-required one is neither tagged nor required: nothing changes.
  before = after;
  json clone = Json("POST", std::string(kTpl) + id + "/clone/", json{{"name", "copy"}}, 201);
  after = PollAll(aps);
  // The clone has the same configuration as its source, so a device that wrongly received it might
  // be missed by looking at the interface names, but no checksum may move at all.
  EXPECT_TRUE(Changed(before, after).empty());

  // The required template is held by every device: a plain delete is refused, a forced one reaches them all,
  // also those that held it only by the association the delete removes.
  json refused = Json("DELETE", std::string(kTpl) + id + "/", json(), 409);
  // The refusal explains itself in a form a client can act on: the kind of conflict, how many
  // devices hold the template and that it is required.
  EXPECT_EQ(refused["type"], "template_in_use");
  EXPECT_EQ(refused["details"]["device_count"], 4);
  EXPECT_EQ(refused["details"]["is_required"], true);
  // `after` was last polled before the refused delete, so this comparison spans both attempts.
  before = after;
  EXPECT_EQ(Call("DELETE", std::string(kTpl) + id + "/?force=true").status, 204);
  after = PollAll(aps);
  EXPECT_EQ(Changed(before, after).size(), 4u);

  // The list counts every live device for a default template.
  json page = Json("GET", std::string(kTpl) + "?search=fallback", json(), 200);
  // The search leaves only "fallback", so the first result can be examined without relying on an
  // order.
  ASSERT_EQ(page["results"].size(), 1u);
  EXPECT_EQ(page["results"][0]["device_count"], 4);
  EXPECT_EQ(page["results"][0]["device_associations"]["direct_devices"].size(), 4u);
}

// Linux lists one directory per thread under /proc/<pid>/task. The loop also counts "." and "..",
// so the result is two more than the number of threads; compare two results with each other and do
// not read one as a thread count. It is 0 when the directory cannot be opened.
size_t ServerThreads(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(fmt::format("/proc/{}/task", pid).c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST_P(TemplateApiTest, GroupRoutesAndPropagation) {
  // The third device never joins the group and serves as the control for each comparison below.
  const std::vector<Agent> aps = {Register("g-one", "AA:BB:CC:20:00:01", ""),
                                  Register("g-two", "AA:BB:CC:20:00:02", ""),
                                  Register("g-out", "AA:BB:CC:20:00:03", "")};
  const std::string t1 = Json("POST", kTpl, NewTemplate("g-t1", {{"config", Iface("gt1")}}), 201)["uuid"];
  const std::string t2 = Json("POST", kTpl, NewTemplate("g-t2", {{"config", Iface("gt2")}}), 201)["uuid"];

  // Bad input.
  EXPECT_EQ(Json("POST", kGroup, json{{"name", std::string(51, 'n')}}, 400)["message"], "Invalid request data");
  // Together with the check above this fixes the limit: 50 characters are accepted, 51 are not.
  // The group stays and is one of the two that the list counts below.
  Json("POST", kGroup, json{{"name", std::string(50, 'n')}}, 201);

  // An unknown template in the list does not fail the request. It is left out and the rest is
  // numbered without a gap, so the second template gets order 2 and not 3.
  json created =
      Json("POST", kGroup,
           json{{"name", "site"}, {"templates", {t1, "no-such-template", t2}}, {"config", json::object()}}, 201);
  ASSERT_EQ(created["success"], true);
  const std::string gid = created["data"]["uuid"];
  ASSERT_EQ(created["data"]["templates"].size(), 2u);
  EXPECT_EQ(created["data"]["templates"][1]["order"], 2);

  json list = Json("GET", std::string(kGroup) + "?page_size=abc", json(), 200);
  // The list reply is not wrapped in "success" and "data" as the replies for a single group are.
  // Here an unreadable page size falls back to 20, unlike in the template list, which answers 0.
  EXPECT_FALSE(list.contains("success"));
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["per_page"], 20);
  EXPECT_EQ(Json("GET", std::string(kGroup) + "no-such/", json(), 404)["message"], "Group not found");
  EXPECT_EQ(Call("PUT", std::string(kGroup) + "no-such/", R"({"name": "x"})").status, 404);
  EXPECT_EQ(Call("POST", std::string(kGroup) + "no-such/apply-templates/").status, 404);
  // Three inputs with three outcomes: a missing device list is a bad request, an unknown device
  // makes the operation fail with 500, and an empty list is accepted and adds nobody.
  EXPECT_EQ(Call("POST", std::string(kGroup) + gid + "/devices/", "{}").status, 400);
  EXPECT_EQ(Call("POST", std::string(kGroup) + gid + "/devices/", R"({"device_uuids": ["nope"]})").status, 500);
  EXPECT_EQ(Json("POST", std::string(kGroup) + gid + "/devices/", json{{"device_uuids", json::array()}},
                 200)["data"]["message"],
            "Devices added successfully");

  // Members: their checksums change, the outsider's does not.
  auto before = PollAll(aps);
  Json("POST", std::string(kGroup) + gid + "/devices/", json{{"device_uuids", {aps[0].uuid, aps[1].uuid}}}, 200);
  auto after = PollAll(aps);
  EXPECT_EQ(Changed(before, after), (std::set<std::string>{"g-one", "g-two"}));
  json members = Json("GET", std::string(kGroup) + gid + "/devices/", json(), 200);
  ASSERT_EQ(members["data"]["devices"].size(), 2u);
  // The device key authorises the agent's polls and must not show up in the member list.
  EXPECT_FALSE(members["data"]["devices"][0].contains("key"));
  EXPECT_EQ(Json("GET", std::string(kGroup) + gid + "/", json(), 200)["data"]["device_count"], 2);

  // A configuration update reaches the members and carries the refresh result.
  before = after;
  // Taken before the update, so threads left behind by the update or by the repeated apply calls
  // below would both show.
  const size_t threads_before = ServerThreads(server_->pid());
  // The new list holds just the first template, so this both drops the second one and adds a
  // hostname. The reply's count and the polls must name the same two members.
  json upd = Json("PUT", std::string(kGroup) + gid + "/",
                  json{{"name", "site"}, {"templates", {t1}}, {"config", {{"system", {{"hostname", "grp"}}}}}}, 200);
  ASSERT_TRUE(upd["data"].contains("validation_result")) << upd.dump();
  EXPECT_EQ(upd["data"]["validation_result"]["updated_count"], 2);
  after = PollAll(aps);
  EXPECT_EQ(Changed(before, after), (std::set<std::string>{"g-one", "g-two"}));

  // Apply-templates with nothing changed: same checksums; a run of group requests starts no thread.
  before = after;
  for (int i = 0; i < 5; ++i) Json("POST", std::string(kGroup) + gid + "/apply-templates/", json(), 200);
  // The two extra directory entries are in both numbers and cancel out. The margin of 2 allows for
  // threads unrelated to the requests, while one thread per request would exceed it after five
  // calls.
  EXPECT_LE(ServerThreads(server_->pid()), threads_before + 2);
  after = PollAll(aps);
  EXPECT_TRUE(Changed(before, after).empty());

  // A member that cannot carry the configuration refuses the update: former configuration kept, nothing changed.
  ASSERT_TRUE(
      pool_->Exec("INSERT INTO device_capabilities (id, device_uuid, schema_version, capabilities, "
                  "capability_hash, verified_at) VALUES (?, ?, '1.0', ?, 'h', '2024-05-01 08:30:00')",
                  {"cap-" + aps[1].uuid, aps[1].uuid, R"({"radios":[{"band":"2G"},{"band":"5G"}]})"}));
  // The row just inserted says that the second member has 2G and 5G radios, and the update asks
  // for a 6g one. The request also changes the name, to show which parts of a refused update are
  // kept back.
  json refused = Json(
      "PUT", std::string(kGroup) + gid + "/",
      json{{"name", "renamed"}, {"templates", {t1}}, {"config", {{"radios", {{{"name", "radio0"}, {"band", "6g"}}}}}}},
      200);
  after = PollAll(aps);
  // `value` with a default of 0 treats a missing count as no refusal, so an update that went
  // through ends in the explicit failure below with the whole reply.
  if (refused["data"].contains("validation_result") &&
      refused["data"]["validation_result"].value("skipped_count", 0) > 0) {
    std::set<std::string> skipped;
    for (const json& d : refused["data"]["validation_result"]["skipped_devices"]) skipped.insert(d["device_uuid"]);
    EXPECT_TRUE(skipped.contains(aps[1].uuid)) << refused.dump();
    EXPECT_EQ(refused["data"]["config"]["system"]["hostname"], "grp") << "the former configuration stays";
    // The refusal is not complete: the configuration stays as it was, but the new name is stored.
    // The name alone does not alter what the devices download, so no checksum moves.
    EXPECT_EQ(refused["data"]["name"], "renamed");
    EXPECT_TRUE(Changed(before, after).empty());
  } else {
    ADD_FAILURE() << "the update was not refused: " << refused.dump();
  }

  // Delete: 204, members leave the group and get a new checksum; unknown is 204 too.
  before = after;
  auto del = Call("DELETE", std::string(kGroup) + gid + "/");
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  after = PollAll(aps);
  EXPECT_EQ(Changed(before, after), (std::set<std::string>{"g-one", "g-two"}));
  // An unknown group is deleted without complaint, where an unknown template gets 400.
  EXPECT_EQ(Call("DELETE", std::string(kGroup) + "no-such/").status, 204);
  // The column name is quoted because GROUP is an SQL keyword. No device row may still point to
  // the deleted group.
  auto row = pool_->QueryRow("SELECT COUNT(*) FROM devices WHERE \"group\" = ?", {gid});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 0);
}

// A second, empty controller of the same mode, logged in.
struct SecondServer {
  // Failures are recorded with EXPECT because the fatal ASSERT macros return from the function and
  // cannot be used in a constructor.
  explicit SecondServer(bool packaged) {
    ServerOptions o;
    o.config_yaml = "jwt:\n  secret: template-e2e-second\n";
    if (packaged) o.env["IS_PACKAGED"] = "true";
    server = std::make_unique<ServerProcess>(std::move(o));
    auto serving = tests::StartServing(*server);
    EXPECT_TRUE(serving) << serving.error().What();
    auto login = tests::LoginToken(*server);
    EXPECT_TRUE(login) << login.error().What();
    if (login) token = *login;
  }
  // The destructor stops the server, so the scope of the object decides how long the second
  // process runs.
  ~SecondServer() { EXPECT_EQ(tests::Terminate(*server), 0) << server->Describe(); }
  HttpResponse Call(std::string_view method, const std::string& path, std::string_view body = "") {
    auto res = server->Request(method, path, body, tests::ApiHeaders(token));
    EXPECT_TRUE(res);
    return res ? *res : HttpResponse{};
  }
  std::unique_ptr<ServerProcess> server;
  std::string token;
};

// Takes the export by value, so one exported file can be sent several times with different modes
// while the original stays as it was for comparison.
json WithMode(json file, const char* mode) {
  file["mode"] = mode;
  return file;
}

TEST_P(TemplateApiTest, TemplateExportAndImport) {
  const Agent ap = Register("ie-ap", "AA:BB:CC:30:00:01", "");
  // This template has values in fields that are otherwise empty or at their default, and a false
  // "enabled", so a field lost on the way through export and import shows up.
  json a = Json("POST", kTpl,
                NewTemplate("ie-a", {{"tags", {"x"}},
                                     {"enabled", false},
                                     {"default_values", {{"host", "h"}}},
                                     {"variables", {{{"name", "Host"}, {"key", "host"}, {"default", "d"}}}}}),
                201);
  json b = Json("POST", kTpl, NewTemplate("ie-b"), 201);
  // "ie-b" in use by the device.
  ASSERT_TRUE(
      pool_->Exec("INSERT INTO device_config_templates (device_uuid, template_uuid, \"order\", applied_by) "
                  "VALUES (?, ?, 1, 'user')",
                  {ap.uuid, b["uuid"].get<std::string>()}));

  auto exported = Call("GET", std::string(kTpl) + "export/");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // The name carries eight digits, an underscore and six digits; the pattern checks the shape and
  // not the values, which differ with every run.
  EXPECT_THAT(exported.headers["content-disposition"],
              ::testing::MatchesRegex(R"(attachment; filename="qelvar_templates_[0-9]{8}_[0-9]{6}\.json")"));
  const json file = json::parse(exported.body);
  EXPECT_EQ(file["version"], "1.0");
  ASSERT_EQ(file["templates"].size(), 2u);

  // Bad bodies store nothing.
  for (const char* bad : {R"({"mode": "merge", "templates": []})", R"({"templates": []})",
                          R"({"mode": "replace", "templates": null})", "not json"}) {
    // The bodies are an unknown mode, a missing mode, a null list and text that is not JSON. All
    // get the same message, so a client cannot tell them apart by it.
    auto r = Call("POST", std::string(kTpl) + "import/", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), "Invalid request format") << bad;
  }

  // A file over 32 MiB is refused before anything is read into the store.
  const std::string huge = R"({"mode":"replace","templates":[],"pad":")" + std::string(33u << 20, 'x') + "\"}";
  // The padding is 33 MiB, 34603008 bytes, against the limit of 33554432. It goes to a file
  // because curl reads its body from there.
  server_->dir().Write("huge.json", huge);
  for (const char* route : {"/api/v1/controller/template/import/", "/api/v1/controller/group/import/"}) {
    // curl reads the early answer that the server gives before the body has arrived.
    const std::string out = handlers::testing::Shell(
        fmt::format("curl -q -s --max-time 20 -H 'Authorization: Bearer {}' -H 'Content-Type: application/json' "
                    "--data-binary @{} -w ' %{{http_code}}' http://127.0.0.1:{}{}",
                    token_, (server_->dir().path() / "huge.json").string(), server_->port(), route));
    // curl adds a blank and the status to the body it prints, so this one string checks both. The
    // doubled braces in the command are the format library's way of writing single ones.
    EXPECT_EQ(out, R"({"error":"import file too large"} 413)") << route;
  }
  // The oversized body asked for "replace" with an empty list, so a server that acted on it could
  // have removed templates. Both must still be there.
  EXPECT_EQ(Json("GET", kTpl, json(), 200)["count"], 2) << "nothing deleted";

  // The same controller, incremental: everything is skipped.
  json inc = Json("POST", std::string(kTpl) + "import/", WithMode(file, "incremental"), 200);
  // Incremental mode leaves an entry alone when its name already exists, and both names do here.
  EXPECT_EQ(inc["imported"], 0);
  EXPECT_EQ(inc["skipped"], 2);

  // Into an empty controller: the exported keys come back, "enabled" false included.
  {
    // The block limits the second server to this part; it is stopped before the test goes on with
    // the first one.
    SecondServer other(GetParam());
    auto r = other.Call("POST", std::string(kTpl) + "import/", WithMode(file, "replace").dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["imported"], 2);
    auto again = other.Call("GET", std::string(kTpl) + "export/");
    json copy = json::parse(again.body);
    ASSERT_EQ(copy["templates"].size(), 2u);
    // Entries are paired by name, so the check does not depend on their order or on ids in the new
    // controller. `match` points into `copy`, which must not be changed while the pointer is in
    // use.
    for (const json& t : file["templates"]) {
      const json* match = nullptr;
      for (const json& c : copy["templates"]) {
        if (c["name"] == t["name"]) match = &c;
      }
      ASSERT_NE(match, nullptr) << t["name"];
      for (const char* key : {"description", "type", "backend", "config", "default_values", "required", "default",
                              "enabled", "tags", "notes"}) {
        // Null stands in for a key that is absent, so a field left out of both files counts as
        // equal and one left out of a single file does not.
        EXPECT_EQ(match->value(key, json()), t.value(key, json())) << t["name"] << " " << key;
      }
      EXPECT_EQ(match->value("variables", json::array()).size(), t.value("variables", json::array()).size());
    }
  }

  // Replace here with a file holding only a new entry and a broken one: the
  // unused "ie-a" is deleted, the used "ie-b" kept with the note.
  json partial = {{"mode", "replace"},
                  {"templates", {NewTemplate("ie-c"), NewTemplate("ie-bad", {{"config", json::array()}})}}};
  json rep = Json("POST", std::string(kTpl) + "import/", partial, 200);
  // A broken entry is counted and described but does not stop the import: the good one beside it
  // is stored and the reply is still 200.
  EXPECT_EQ(rep["imported"], 1);
  EXPECT_EQ(rep["errors"], 1);
  std::vector<std::string> details = rep["details"];
  EXPECT_THAT(details, ::testing::Contains(::testing::StartsWith("Template 'ie-b' is in use by 1 device(s)")));
  EXPECT_THAT(details, ::testing::Contains("Note: 1 template(s) were in use and kept"));
  EXPECT_THAT(details, ::testing::Contains(::testing::HasSubstr("Failed to import template 'ie-bad': invalid JSON: ")));
  json names = Json("GET", std::string(kTpl) + "?ordering=name", json(), 200);
  std::vector<std::string> listed;
  for (const json& t : names["results"]) listed.push_back(t["name"]);
  // This settles all four names: "ie-a" was removed, "ie-b" kept because a device uses it, "ie-c"
  // added and "ie-bad" never stored.
  EXPECT_EQ(listed, (std::vector<std::string>{"ie-b", "ie-c"}));
  (void)a;
}

TEST_P(TemplateApiTest, GroupExportAndImport) {
  const std::string t1 = Json("POST", kTpl, NewTemplate("gi-t1"), 201)["uuid"];
  const std::string t2 = Json("POST", kTpl, NewTemplate("gi-t2"), 201)["uuid"];
  // The orders run against the list: the first template has 10 and the second 5. A reply sorted by
  // order therefore starts with the second, which a reply in list order would get wrong.
  const json full = {
      {"name", "full"},
      {"description", "all four"},
      {"metadata", {{"site", "hq"}}},
      {"context", {{"c", 1}}},
      {"config", {{"general", {{"hostname", "x"}}}}},
      {"variables", {{"v", "1"}}},
      {"templates", {t1, t2}},
      {"template_orders", {{{"template_uuid", t1}, {"order", 10}}, {{"template_uuid", t2}, {"order", 5}}}}};
  const std::string gid = Json("POST", kGroup, full, 201)["data"]["uuid"];
  // A group with nothing but a name is the counterpart to "full": its export must leave out the
  // empty fields.
  Json("POST", kGroup, json{{"name", "bare"}}, 201);

  auto exported = Call("GET", std::string(kGroup) + "export/");
  ASSERT_EQ(exported.status, 200);
  EXPECT_THAT(exported.headers["content-disposition"],
              ::testing::MatchesRegex(R"(attachment; filename="qelvar_groups_[0-9]{8}_[0-9]{6}\.json")"));
  const json file = json::parse(exported.body);
  ASSERT_EQ(file["groups"].size(), 2u);
  for (const json& g : file["groups"]) {
    if (g["name"] == "bare") {
      EXPECT_EQ(g.size(), 2u) << g.dump() << " (name and description only)";
    } else {
      EXPECT_EQ(g["metadata"], full["metadata"]) << "the packaged listing's objects are read per group";
      // The lowest order comes first, so this is the second template.
      EXPECT_EQ(g["templates"][0]["order"], 5);
    }
  }
  EXPECT_EQ(Call("POST", std::string(kGroup) + "import/", R"({"mode": "merge", "groups": []})").status, 400);
  // A missing list is refused, so a "replace" without groups cannot be taken for a wish to have
  // none.
  EXPECT_EQ(Call("POST", std::string(kGroup) + "import/", R"({"mode": "replace"})").status, 400);

  // Restore after a delete, incremental: the existing group is skipped, the deleted one returns with its links.
  EXPECT_EQ(Call("DELETE", std::string(kGroup) + gid + "/").status, 204);
  json inc = Json("POST", std::string(kGroup) + "import/", WithMode(file, "incremental"), 200);
  // "full" was deleted, so its name is free and it is created again, while "bare" still exists and
  // is skipped.
  EXPECT_EQ(inc["imported"], 1);
  EXPECT_EQ(inc["skipped"], 1);
  json list = Json("GET", kGroup, json(), 200);
  // The restored group is looked up by name, since the old id belonged to the deleted one. The
  // flag makes the test fail if the loop never meets it.
  bool found = false;
  for (const json& g : list["groups"]) {
    if (g["name"] != "full") continue;
    found = true;
    json one = Json("GET", std::string(kGroup) + g["uuid"].get<std::string>() + "/", json(), 200);
    ASSERT_EQ(one["data"]["templates"].size(), 2u);
    // The templates themselves were not deleted, so the links can be made again, with the orders
    // they had before.
    EXPECT_EQ(one["data"]["templates"][0]["uuid"], t2);
    EXPECT_EQ(one["data"]["templates"][0]["order"], 5);
    EXPECT_EQ(one["data"]["config"], full["config"]);
  }
  EXPECT_TRUE(found);

  // Into an empty controller: the objects come back, the links to unknown templates are dropped.
  SecondServer other(GetParam());
  // This controller has never seen the two templates, so the groups arrive without their links and
  // the import still counts both.
  auto r = other.Call("POST", std::string(kGroup) + "import/", WithMode(file, "replace").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["imported"], 2);
  json copy = json::parse(other.Call("GET", std::string(kGroup) + "export/").body);
  ASSERT_EQ(copy["groups"].size(), 2u);
  for (const json& g : copy["groups"]) {
    // The key is missing altogether instead of holding an empty list.
    EXPECT_FALSE(g.contains("templates")) << g.dump();
    if (g["name"] == "full") {
      for (const char* key : {"description", "metadata", "context", "config", "variables"}) {
        EXPECT_EQ(g[key], full[key]) << key;
      }
    }
  }
}

TEST_P(TemplateApiTest, ImportIsAllOrNothingUnderSigkill) {
  // One row from before the import makes the two allowed results easy to tell apart: 1 when
  // nothing was stored and 3001 when everything was.
  Json("POST", kTpl, NewTemplate("kept-before"), 201);
  json file = {{"mode", "incremental"}, {"templates", json::array()}};
  // Large enough to give the signal a chance of arriving while the import is being written. The
  // test does not depend on hitting that moment, as it also accepts an import that had finished or
  // had not begun.
  constexpr int kEntries = 3000;
  // The number is padded to four digits and differs for each entry, so no entry is skipped because
  // its name exists.
  for (int i = 0; i < kEntries; ++i) file["templates"].push_back(NewTemplate(fmt::format("bulk-{:04d}", i)));
  const std::string body = file.dump();
  // Calls Request directly and drops the result: the kill may cut the connection, which Call would
  // report as a failure.
  std::thread importer([&] {
    (void)server_->Request("POST", std::string(kTpl) + "import/", body,
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}});
  });
  usleep(300'000);
  // SIGKILL cannot be caught, so the server gets no chance to finish or undo its work. What is
  // left in the database is what its transactions guarantee.
  server_->Signal(SIGKILL);
  importer.join();
  server_->WaitForExit();
  // The test's own connection outlives the server and reads what the database holds after the
  // kill.
  auto row = pool_->QueryRow("SELECT COUNT(*) FROM templates", {});
  ASSERT_TRUE(row) << row.error().What();
  const int64_t count = row->Int(0);
  EXPECT_TRUE(count == 1 || count == 1 + kEntries) << count << " templates: an import is never half stored";
}

// Every route that creates or renames a template or a group refuses an empty
// name, in both storage modes, and stores nothing.
TEST_P(TemplateApiTest, EmptyNamesAreRefusedOnEveryRoute) {
  // These two are the targets of the update cases below, and the template's name is read again at
  // the very end.
  const json tpl = Json("POST", kTpl, NewTemplate("named"), 201);
  const json group = Json("POST", kGroup, {{"name", "named"}}, 201)["data"];
  // The quotes in both messages are empty because they enclose the refused name. Each import adds
  // its message to "details", one per failed entry.
  const std::string tpl_error = "Failed to create template '': template name is required";
  const std::string group_error = "Failed to create group '': device group name is required";
  const json empty_template = {{"name", ""}, {"type", "generic"}, {"config", json::object()}};
  // The routes refuse in different ways: creates and the group update answer 400, imports answer
  // 200 and report the entry as an error, and the template update answers 200 but ignores the
  // empty name. Both replace cases also list "named", so an import with one refused entry is shown
  // to go on with the next.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    json body;
    int status;
    std::string detail;  // the import's per-entry error; empty for the other routes
  } cases[] = {
      {"template create", "POST", kTpl, NewTemplate(""), 400, ""},
      {"template update", "PUT", std::string(kTpl) + tpl["uuid"].get<std::string>() + "/", {{"name", ""}}, 200, ""},
      {"template import, incremental",
       "POST",
       std::string(kTpl) + "import/",
       {{"mode", "incremental"}, {"templates", {empty_template}}},
       200,
       tpl_error},
      {"template import, replace",
       "POST",
       std::string(kTpl) + "import/",
       {{"mode", "replace"}, {"templates", {empty_template, NewTemplate("named")}}},
       200,
       tpl_error},
      {"group create", "POST", kGroup, {{"name", ""}}, 400, ""},
      {"group update", "PUT", std::string(kGroup) + group["uuid"].get<std::string>() + "/", {{"name", ""}}, 400, ""},
      {"group import, incremental",
       "POST",
       std::string(kGroup) + "import/",
       {{"mode", "incremental"}, {"groups", {{{"name", ""}}}}},
       200,
       group_error},
      {"group import, replace",
       "POST",
       std::string(kGroup) + "import/",
       {{"mode", "replace"}, {"groups", {{{"name", ""}}, {{"name", "named"}}}}},
       200,
       group_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = Json(c.method, c.path, c.body, c.status);
    // A 200 from an import does not mean that its entries were stored, so these cases are judged
    // by the error count and the message.
    if (!c.detail.empty()) {
      EXPECT_EQ(reply["errors"], 1) << reply.dump();
      EXPECT_THAT(reply["details"], ::testing::Contains(c.detail)) << reply.dump();
    }
    // Both tables are checked after every case, so a stored empty name is traced to the route that
    // let it in. TRIM makes a name of blanks count as empty too.
    for (const char* table : {"templates", "groups"}) {
      auto named = pool_->QueryRow(fmt::format("SELECT COUNT(*) FROM {} WHERE TRIM(name) = ''", table), {});
      ASSERT_TRUE(named) << named.error().What();
      EXPECT_EQ(named->Int(0), 0) << table;
    }
  }
  // An update without a usable name keeps the one stored.
  EXPECT_EQ(Json("GET", std::string(kTpl) + tpl["uuid"].get<std::string>() + "/", nullptr, 200)["name"], "named");
}

}  // namespace
}  // namespace qelvar::tests
