// The promise every AP lives by, against the real binary in both storage
// modes: after any operator write has been answered, for every device the
// polled checksum is the MD5 of the download, and the download's
// etc/qelvar/netjson.json holds exactly the device's layers as this test's own
// model stacks them (required and default templates, the group's templates
// and configuration, the device's templates and its own configuration).
//
// Seeded random sequences of operator writes; every layer writes one file of
// its own (/etc/layers/<layer>), so the model is the set of files the layers
// a device carries should put there. A failing seed prints its seed and the
// steps up to the break. Each (mode, seed) is a shard of its own, a CTest
// entry with its own server, so that they run side by side.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "platform/archive/tar_reader.h"
#include "platform/crypto/crypto.h"
#include "tests/seed_settings.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar {
namespace {

using nlohmann::json;
using tests::HttpResponse;
using tests::ServerOptions;
using tests::ServerProcess;

constexpr char kSecret[] = "invariant-e2e-secret";
constexpr char kTpl[] = "/api/v1/controller/template/";
constexpr char kGroup[] = "/api/v1/controller/group/";
constexpr char kDevice[] = "/api/v1/controller/device/";
constexpr int kDevices = 20;

json FileLayer(const std::string& layer, const std::string& contents) {
  return {{"files", {{{"path", "/etc/layers/" + layer}, {"mode", "0644"}, {"contents", contents}}}}};
}

struct Tpl {
  std::string uuid, name, contents;
  bool required = false, def = false, enabled = true, live = true;
};
struct Group {
  std::string uuid, name;
  std::vector<std::string> templates;
  std::string contents;  // its own configuration's file; empty: none
  bool live = true;
};
struct Device {
  std::string uuid, key, mac, name;
  std::string group;
  std::vector<std::string> templates;  // the record's template list
  std::string own;                     // its own configuration's file; empty: none
};

constexpr int kShards = QELVAR_TEST_SHARDS;
constexpr unsigned kSeeds[] = {11u, 4242u, 90210u};
static_assert(static_cast<size_t>(kShards) == 2 * std::size(kSeeds), "a shard for each storage mode and seed");

class ChecksumInvariantTest : public ::testing::TestWithParam<int> {
 protected:
  bool packaged() const { return GetParam() % 2 == 1; }

  // `data`: a data directory that outlives the server; `more`: lines added
  // under "openwisp:".
  void Start(const tests::TempDir* data = nullptr, const std::string& more = "") {
    ServerOptions o;
    o.config_yaml = fmt::format("jwt:\n  secret: invariant-e2e\nopenwisp:\n  shared_secret: {}\n{}", kSecret, more);
    if (packaged()) o.env["IS_PACKAGED"] = "true";
    if (data != nullptr) o.env["DATA_PATH"] = (data->path() / "data").string();
    server_ = std::make_unique<ServerProcess>(std::move(o));
    // Hundreds of requests a step: the API rate limit out of the way, once per database.
    const std::filesystem::path dir = data != nullptr ? data->path() / "data" : server_->dir().path() / "data";
    if (!std::filesystem::exists(dir / "qelvar.db")) {
      auto db = tests::OpenDatabaseBeforeStart(dir, server_->dir().path() / "home", packaged());
      ASSERT_TRUE(db) << db.error().What();
      ASSERT_TRUE(tests::SeedSettings(*db, {{"api.rate_limit", "100000000"}}));
      db->Pool().Close();
    }
    // The session's own database handle is not needed (and names the harness's data directory).
    auto session = tests::StartOperatorSession(*server_);
    ASSERT_TRUE(session) << session.error().What();
    session->db->Close();
    token_ = session->token;
  }
  void TearDown() override {
    if (server_ && server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  HttpResponse Call(std::string_view method, const std::string& path, const json& body = json()) {
    auto res = server_->Request(method, path, body.is_null() ? "" : body.dump(), tests::ApiHeaders(token_));
    return res ? *res : HttpResponse{0, {}, res.error().What()};
  }
  // The reply of a write that must succeed; a failure ends the seed.
  json Must(std::string_view method, const std::string& path, const json& body = json()) {
    HttpResponse r = Call(method, path, body);
    if (r.status < 200 || r.status >= 300) {
      failure_ = fmt::format("{} {} answered {}: {}", method, path, r.status, r.body);
      return json();
    }
    return json::parse(r.body, nullptr, false);
  }

  HttpResponse Register(const std::string& name, const std::string& mac) {
    auto res =
        server_->Request("POST", "/controller/register/",
                         handlers::testing::EncodeForm({{"secret", kSecret}, {"name", name}, {"mac_address", mac}}),
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
    return res ? *res : HttpResponse{0, {}, res.error().What()};
  }

  // ---- the model

  Tpl* FindTpl(const std::string& uuid) {
    for (Tpl& t : tpls_) {
      if (t.uuid == uuid && t.live) return &t;
    }
    return nullptr;
  }
  Group* FindGroup(const std::string& uuid) {
    for (Group& g : groups_) {
      if (g.uuid == uuid && g.live) return &g;
    }
    return nullptr;
  }
  std::map<std::string, std::string> Expected(const Device& d) {
    std::map<std::string, std::string> files;
    const auto add = [&files](const Tpl& t) { files["/etc/layers/" + t.name] = t.contents; };
    for (const Tpl& t : tpls_) {
      if (t.live && t.enabled && (t.required || t.def)) add(t);
    }
    // A disabled template still reaches the stack through the device's and
    // the group's lists; the device's list leaves out the required and
    // default ones, which come through their own layers.
    for (const std::string& uuid : d.templates) {
      if (const Tpl* t = FindTpl(uuid); t && !t->required && !t->def) add(*t);
    }
    if (const Group* g = FindGroup(d.group)) {
      for (const std::string& uuid : g->templates) {
        if (const Tpl* t = FindTpl(uuid)) add(*t);
      }
      if (!g->contents.empty()) files["/etc/layers/group-" + g->name] = g->contents;
    }
    if (!d.own.empty()) files["/etc/layers/own"] = d.own;
    return files;
  }

  // ---- the check after every step

  // What one device serves: "" when it keeps the promise, else what broke.
  static std::string Served(int port, const Device& d, const std::map<std::string, std::string>& want) {
    const std::string q = "/?key=" + d.key;
    // The download first: a poll that had to bring the stored state in line
    // would change what a download made before it serves.
    auto download = tests::HttpRequest(port, "GET", "/controller/download-config/" + d.uuid + q);
    auto poll = tests::HttpRequest(port, "GET", "/controller/checksum/" + d.uuid + q);
    if (!download || download->status != 200) {
      return fmt::format("{}: download answered {}", d.name, download ? download->body : download.error().What());
    }
    if (!poll || poll->status != 200) {
      return fmt::format("{}: poll answered {}", d.name, poll ? poll->body : poll.error().What());
    }
    if (poll->body != crypto::Md5Hex(download->body)) {
      return fmt::format("{}: poll {} is not the MD5 {} of the download", d.name, poll->body,
                         crypto::Md5Hex(download->body));
    }
    auto entries = archive::ReadTarGz(download->body);
    if (!entries) return d.name + ": the download is no archive: " + entries.error().What();
    json doc;
    for (const auto& e : *entries) {
      if (e.name == "etc/qelvar/netjson.json") doc = json::parse(e.content, nullptr, false);
    }
    if (!doc.is_object()) return d.name + ": the download has no netjson.json";
    std::map<std::string, std::string> got;
    for (const json& f : doc.value("files", json::array())) got[f.value("path", "")] = f.value("contents", "");
    if (got != want)
      return fmt::format("{}: served {}, the layers give {}", d.name, json(got).dump(), json(want).dump());
    return "";
  }

  // "" when every device keeps the promise; else what broke. A few devices at
  // a time, each download before its poll.
  std::string Check() {
    constexpr size_t kLanes = 4;
    std::vector<std::map<std::string, std::string>> want;
    for (const Device& d : devices_) want.push_back(Expected(d));
    std::vector<std::string> broke(devices_.size());
    std::vector<std::thread> lanes;
    for (size_t lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back([&, lane] {
        for (size_t i = lane; i < devices_.size(); i += kLanes)
          broke[i] = Served(server_->port(), devices_[i], want[i]);
      });
    }
    for (auto& t : lanes) t.join();
    for (const std::string& b : broke) {
      if (!b.empty()) return b;
    }
    return "";
  }

  // ---- the operator writes

  std::string NewName(const char* kind) { return fmt::format("{}{}", kind, ++serial_); }
  std::string Rev(const std::string& name) { return fmt::format("{}:{}", name, ++serial_); }
  template <typename T>
  T& Pick(std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  bool Chance(int percent) { return std::uniform_int_distribution<int>(1, 100)(rng_) <= percent; }
  std::vector<Tpl*> Live(bool plain_only) {
    std::vector<Tpl*> out;
    for (Tpl& t : tpls_) {
      if (t.live && (!plain_only || (!t.required && !t.def))) out.push_back(&t);
    }
    return out;
  }
  std::vector<Group*> LiveGroups() {
    std::vector<Group*> out;
    for (Group& g : groups_) {
      if (g.live) out.push_back(&g);
    }
    return out;
  }
  std::vector<std::string> SomeTemplates(size_t most) {
    std::vector<Tpl*> plain = Live(true);
    std::shuffle(plain.begin(), plain.end(), rng_);
    std::vector<std::string> out;
    const size_t n = std::uniform_int_distribution<size_t>(0, std::min(most, plain.size()))(rng_);
    for (size_t i = 0; i < n; ++i) out.push_back(plain[i]->uuid);
    return out;
  }

  void CreateTemplate(bool required, bool def) {
    Tpl t;
    t.name = NewName("t");
    t.contents = Rev(t.name);
    t.required = required;
    t.def = def;
    json body = {{"name", t.name}, {"type", "generic"}, {"config", FileLayer(t.name, t.contents)}};
    if (required) body["required"] = true;
    if (def) body["default"] = true;
    // Without "enabled": stored enabled, as the reply says.
    json r = Must("POST", kTpl, body);
    if (!failure_.empty()) return;
    t.uuid = r.value("uuid", "");
    if (r.value("enabled", false) != true) failure_ = "a template created without \"enabled\" replied " + r.dump();
    tpls_.push_back(t);
  }
  json GroupBody(const Group& g) {
    json body = {{"name", g.name}, {"templates", g.templates}};
    body["config"] = g.contents.empty() ? json::object() : FileLayer("group-" + g.name, g.contents);
    return body;
  }
  void SetGroup(Device& d, const std::string& group) { d.group = group; }

  // One random operator write, applied to the server and to the model.
  std::string Step() {
    const int op = std::uniform_int_distribution<int>(0, 20)(rng_);
    Device& d = Pick(devices_);
    const std::string dev = kDevice + d.uuid + "/";
    switch (op) {
      case 0: {  // device edit: a group, none, or through group_uuids; PATCH or PUT
        std::vector<Group*> gs = LiveGroups();
        const std::string target = gs.empty() || Chance(25) ? "" : Pick(gs)->uuid;
        json body;
        if (target.empty()) {
          body = {{"group", nullptr}};
        } else {
          body = {{"group", target}};
        }
        // The route reads "group" alone; "group_uuids" changes nothing.
        const bool ignored = Chance(25);
        if (ignored) body = {{"group_uuids", {target.empty() ? "none" : target}}};
        const char* method = Chance(50) ? "PATCH" : "PUT";
        Must(method, dev, body);
        if (!ignored) SetGroup(d, target);
        return fmt::format("{} device {} {}", method, d.name, body.dump());
      }
      case 1: {  // device configuration: own layer and template list
        json body;
        if (Chance(70)) {
          d.own = Chance(20) ? "" : Rev("own");
          body["config"] = d.own.empty() ? json::object() : FileLayer("own", d.own);
        }
        if (Chance(50)) {
          d.templates = SomeTemplates(3);
          body["template_uuids"] = d.templates;
        }
        if (!body.contains("config")) body["config"] = d.own.empty() ? json::object() : FileLayer("own", d.own);
        Must("PUT", dev + "config/", body);
        return fmt::format("PUT config of {} {}", d.name, body.dump());
      }
      case 2: {  // apply, template order
        if (Chance(50) || d.templates.empty()) {
          Must("POST", dev + "config/apply/");
          return "apply " + d.name;
        }
        json orders = json::array();
        for (const std::string& uuid : d.templates) {
          orders.push_back({{"template_uuid", uuid}, {"order", std::uniform_int_distribution<int>(0, 9)(rng_)}});
        }
        Must("PUT", dev + "config/template-order/", {{"template_orders", orders}});
        return "template order of " + d.name;
      }
      case 3: {  // apply-template
        std::vector<Tpl*> plain = Live(true);
        if (plain.empty()) return "no template to apply";
        Tpl* t = Pick(plain);
        Must("POST", dev + "apply-template/", {{"template_uuid", t->uuid}});
        d.own.clear();  // without "preserve_custom" the own configuration is cleared
        if (std::find(d.templates.begin(), d.templates.end(), t->uuid) == d.templates.end()) {
          d.templates.push_back(t->uuid);
        }
        return fmt::format("apply-template {} to {}", t->name, d.name);
      }
      case 4: {  // rollback to a recorded version: its own configuration comes back
        json history = Must("GET", dev + "config/history/?limit=0");
        if (!history.is_array() || history.empty()) return "no history of " + d.name;
        const json& row = Pick(history.get_ref<json::array_t&>());
        const int version = row.value("version", 0);
        json oldest;
        for (const json& h : history) {
          if (h.value("version", -1) == version) oldest = h;
        }
        Must("POST", dev + "config/rollback/", {{"version", version}});
        json config = oldest.value("config", json::object());
        if (config.is_string()) config = json::parse(config.get<std::string>(), nullptr, false);
        d.own.clear();
        if (config.is_object()) {
          for (const json& f : config.value("files", json::array())) {
            if (f.value("path", "") == "/etc/layers/own") d.own = f.value("contents", "");
          }
        }
        return fmt::format("rollback {} to version {}", d.name, version);
      }
      case 5:
        CreateTemplate(false, false);
        return "create template " + tpls_.back().name;
      case 6:
        CreateTemplate(Chance(30), true);
        return "create default template " + tpls_.back().name;
      case 7:
      case 8: {  // template edit: configuration, and now and then a flag
        std::vector<Tpl*> live = Live(false);
        if (live.empty()) return "no template to edit";
        Tpl* t = Pick(live);
        json body = json::object();
        if (Chance(70)) {
          t->contents = Rev(t->name);
          body["config"] = FileLayer(t->name, t->contents);
        }
        if (Chance(25)) body["default"] = t->def = !t->def;
        if (Chance(15)) body["required"] = t->required = !t->required;
        if (Chance(20)) body["enabled"] = t->enabled = !t->enabled;
        Must("PUT", kTpl + t->uuid + "/", body);
        return fmt::format("edit template {} {}", t->name, body.dump());
      }
      case 9: {  // clone, then the clone's own file
        std::vector<Tpl*> live = Live(false);
        if (live.empty()) return "no template to clone";
        const Tpl source = *Pick(live);
        Tpl t;
        t.name = NewName("c");
        json r = Must("POST", kTpl + source.uuid + "/clone/", {{"name", t.name}});
        if (!failure_.empty()) return "clone " + source.name;
        t.uuid = r.value("uuid", "");
        t.contents = source.contents;
        t.enabled = true;
        // Until its file is its own, the clone writes the source's file.
        tpls_.push_back(t);
        t.contents = Rev(t.name);
        Must("PUT", kTpl + t.uuid + "/", {{"config", FileLayer(t.name, t.contents)}});
        tpls_.back().contents = t.contents;
        return fmt::format("clone {} as {}", source.name, t.name);
      }
      case 10: {  // template delete
        std::vector<Tpl*> live = Live(false);
        if (live.size() < 4) return "too few templates to delete one";
        Tpl* t = Pick(live);
        Must("DELETE", kTpl + t->uuid + "/?force=true");
        t->live = false;
        return "delete template " + t->name;
      }
      case 11: {  // template import: one known entry changed, or a new one
        std::vector<Tpl*> live = Live(false);
        const bool fresh = live.empty() || Chance(40);
        Tpl* t = fresh ? nullptr : Pick(live);
        Tpl add;
        if (fresh) {
          add.name = NewName("i");
          add.def = Chance(50);
        }
        const std::string name = t ? t->name : add.name;
        const std::string contents = Rev(name);
        json entry = {{"name", name}, {"type", "generic"}, {"config", FileLayer(name, contents)}};
        entry["default"] = t ? t->def : add.def;
        entry["required"] = t ? t->required : false;
        if (t) entry["enabled"] = t->enabled;
        // Replace keeps only the entries of the file: send every live template.
        const bool replace = Chance(50);
        json file = {{"mode", replace ? "replace" : "incremental"}, {"templates", json::array()}};
        file["templates"].push_back(entry);
        if (replace) {
          for (Tpl* other : live) {
            if (other == t) continue;
            file["templates"].push_back({{"name", other->name},
                                         {"type", "generic"},
                                         {"config", FileLayer(other->name, other->contents)},
                                         {"default", other->def},
                                         {"required", other->required},
                                         {"enabled", other->enabled}});
          }
        }
        json r = Must("POST", std::string(kTpl) + "import/", file);
        if (!failure_.empty()) return "import";
        const std::string details = r.value("details", json::array()).dump();
        if (t && details.find("Updated template: " + name) != std::string::npos) t->contents = contents;
        if (fresh) {
          json listed = Must("GET", std::string(kTpl) + "?page_size=1000");
          for (const json& row : listed.value("results", json::array())) {
            if (row.value("name", "") == name) add.uuid = row.value("uuid", "");
          }
          if (add.uuid.empty()) {
            failure_ = "the imported template " + name + " is not listed: " + listed.dump();
          } else {
            add.contents = contents;
            tpls_.push_back(add);
          }
        }
        return fmt::format("import ({}) {}: {}", replace ? "replace" : "incremental", name, details);
      }
      case 12: {  // group create
        Group g;
        g.name = NewName("g");
        g.templates = SomeTemplates(2);
        if (Chance(60)) g.contents = Rev("group-" + g.name);
        json r = Must("POST", kGroup, GroupBody(g));
        if (!failure_.empty()) return "group create";
        g.uuid = r["data"].value("uuid", "");
        groups_.push_back(g);
        return "create group " + g.name;
      }
      case 13:
      case 14: {  // group edit
        std::vector<Group*> gs = LiveGroups();
        if (gs.empty()) return "no group to edit";
        Group* g = Pick(gs);
        if (Chance(60)) g->templates = SomeTemplates(3);
        g->contents = Chance(20) ? "" : Rev("group-" + g->name);
        Must("PUT", kGroup + g->uuid + "/", GroupBody(*g));
        return fmt::format("edit group {} {}", g->name, GroupBody(*g).dump());
      }
      case 15: {  // group delete: its members keep no group
        std::vector<Group*> gs = LiveGroups();
        if (gs.size() < 3) return "too few groups to delete one";
        Group* g = Pick(gs);
        Must("DELETE", kGroup + g->uuid + "/");
        g->live = false;
        for (Device& m : devices_) {
          if (m.group == g->uuid) m.group.clear();
        }
        return "delete group " + g->name;
      }
      case 16: {  // membership add or remove
        std::vector<Group*> gs = LiveGroups();
        if (gs.empty()) return "no group for members";
        Group* g = Pick(gs);
        std::vector<std::string> uuids;
        const bool add = Chance(60);
        for (Device& m : devices_) {
          if ((add || m.group == g->uuid) && Chance(20)) uuids.push_back(m.uuid);
        }
        if (uuids.empty()) return "no members picked";
        Must(add ? "POST" : "DELETE", kGroup + g->uuid + "/devices/", {{"device_uuids", uuids}});
        for (Device& m : devices_) {
          if (std::find(uuids.begin(), uuids.end(), m.uuid) == uuids.end()) continue;
          if (add) {
            SetGroup(m, g->uuid);
          } else if (m.group == g->uuid) {
            m.group.clear();
          }
        }
        return fmt::format("{} {} devices {} group {}", add ? "add" : "remove", uuids.size(), add ? "to" : "from",
                           g->name);
      }
      case 17: {  // group apply-templates
        std::vector<Group*> gs = LiveGroups();
        if (gs.empty()) return "no group to apply";
        Group* g = Pick(gs);
        Must("POST", kGroup + g->uuid + "/apply-templates/");
        return "apply templates of group " + g->name;
      }
      case 18: {  // group import: a known group with a new configuration
        std::vector<Group*> gs = LiveGroups();
        if (gs.empty()) return "no group to import";
        Group* g = Pick(gs);
        const std::string contents = Rev("group-" + g->name);
        const auto entry = [](const Group& x, const std::string& c) {
          json e = {{"name", x.name}, {"templates", json::array()}};
          for (size_t i = 0; i < x.templates.size(); ++i) {
            e["templates"].push_back({{"template_uuid", x.templates[i]}, {"order", static_cast<int>(i) + 1}});
          }
          e["config"] = c.empty() ? json::object() : FileLayer("group-" + x.name, c);
          return e;
        };
        // Replace drops the groups the file leaves out: it names them all.
        const bool replace = Chance(50);
        json file = {{"mode", replace ? "replace" : "incremental"}, {"groups", {entry(*g, contents)}}};
        if (replace) {
          for (Group* other : gs) {
            if (other != g) file["groups"].push_back(entry(*other, other->contents));
          }
        }
        json r = Must("POST", std::string(kGroup) + "import/", file);
        if (!failure_.empty()) return "group import";
        // Replace re-creates each group without members under a new UUID;
        // incremental keeps every group that exists.
        if (replace) {
          json listed = Must("GET", std::string(kGroup) + "?page_size=1000");
          for (Group* x : gs) {
            const bool used =
                std::any_of(devices_.begin(), devices_.end(), [&](const Device& m) { return m.group == x->uuid; });
            if (used) continue;
            if (x == g) x->contents = contents;
            for (const json& row : listed.value("groups", json::array())) {
              if (row.value("name", "") == x->name) x->uuid = row.value("uuid", "");
            }
          }
        }
        return fmt::format("group import ({}) {}: {}", replace ? "replace" : "incremental", g->name, r.dump());
      }
      case 19: {  // batch apply
        Call("POST", "/api/v1/controller/config/batch/apply/", {{"device_uuids", {d.uuid}}});
        return "batch apply " + d.name;
      }
      default: {  // re-registration of a known MAC
        HttpResponse r = Register(d.name, d.mac);
        if (r.status != 201) failure_ = "re-registration answered " + r.body;
        return "re-register " + d.name;
      }
    }
  }

  void RunSeed(unsigned seed, int steps) {
    rng_.seed(seed);
    std::vector<std::string> done;
    for (int i = 0; i < steps; ++i) {
      done.push_back(Step());
      std::string broke = failure_.empty() ? Check() : failure_;
      if (broke.empty()) continue;
      std::string trail;
      for (size_t k = 0; k < done.size(); ++k) trail += fmt::format("  {:3} {}\n", k + 1, done[k]);
      ADD_FAILURE() << "seed " << seed << " broke after step " << i + 1 << ": " << broke << "\nsteps:\n" << trail;
      return;
    }
  }

  void Fleet() {
    CreateTemplate(true, false);
    CreateTemplate(false, true);
    for (int i = 0; i < 4; ++i) CreateTemplate(false, false);
    for (int i = 0; i < 2; ++i) {
      Group g;
      g.name = NewName("g");
      g.templates = {tpls_[2 + i].uuid};
      g.contents = Rev("group-" + g.name);
      json r = Must("POST", kGroup, GroupBody(g));
      ASSERT_TRUE(failure_.empty()) << failure_;
      g.uuid = r["data"].value("uuid", "");
      groups_.push_back(g);
    }
    for (int i = 0; i < kDevices; ++i) {
      Device d;
      d.name = fmt::format("ap-{:02}", i);
      d.mac = fmt::format("02:AB:CD:00:00:{:02X}", i);
      HttpResponse r = Register(d.name, d.mac);
      ASSERT_EQ(r.status, 201) << r.body;
      auto reg = handlers::testing::ParseRegistration(r.body);
      d.uuid = reg.uuid;
      d.key = reg.key;
      devices_.push_back(d);
      if (i % 2 == 0) {
        Must("PATCH", kDevice + d.uuid + "/", {{"group", groups_[i % 4 / 2].uuid}});
        devices_.back().group = groups_[i % 4 / 2].uuid;
      }
    }
    ASSERT_TRUE(failure_.empty()) << failure_;
    const std::string broke = Check();
    ASSERT_TRUE(broke.empty()) << "the fleet as set up: " << broke;
  }

  std::unique_ptr<ServerProcess> server_;
  std::string token_;
  std::mt19937 rng_;
  std::string failure_;
  int serial_ = 0;
  std::vector<Tpl> tpls_;
  std::vector<Group> groups_;
  std::vector<Device> devices_;
};

// Shard i: the packaged mode when odd, seed kSeeds[i / 2].
INSTANTIATE_TEST_SUITE_P(Shards, ChecksumInvariantTest, ::testing::Range(0, kShards));

// Each seed on a fresh server, so that the seed and its steps reproduce a break.
TEST_P(ChecksumInvariantTest, EveryOperatorWriteKeepsPollEqualToDownload) {
  const unsigned seed = kSeeds[GetParam() / 2];
  SCOPED_TRACE(fmt::format("{} mode, seed {}", packaged() ? "packaged" : "default", seed));
  Start();
  Fleet();
  if (HasFailure()) return;
  RunSeed(seed, 200);
  if (HasFailure()) return;
  ASSERT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
}

// A rendering input outside the database: the configured default system
// password. After a restart with another one, the poll follows the download.
TEST_P(ChecksumInvariantTest, RestartWithAnotherSystemPasswordRefreshesThePoll) {
  if (GetParam() >= 2) GTEST_SKIP() << "once for each storage mode, in the first two shards";
  const tests::TempDir data;
  Start(&data);
  if (HasFatalFailure()) return;
  HttpResponse r = Register("ap-restart", "02:AB:CD:00:01:01");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto reg = handlers::testing::ParseRegistration(r.body);
  const std::string q = "/?key=" + reg.key;
  const auto download = [&] {
    auto res = server_->Get("/controller/download-config/" + reg.uuid + q);
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  };
  const auto poll = [&] {
    auto res = server_->Get("/controller/checksum/" + reg.uuid + q);
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  };
  // A "general" section takes the system password when it names none.
  HttpResponse put = Call("PUT", kDevice + reg.uuid + "/config/", {{"config", {{"general", {{"hostname", "lab"}}}}}});
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string before = poll();
  ASSERT_EQ(before, crypto::Md5Hex(download()));

  ASSERT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
  Start(&data, "  default_system_password: another-secret-9\n");
  if (HasFatalFailure()) return;
  const std::string served = download();
  EXPECT_NE(crypto::Md5Hex(served), before) << "the password enters the archive";
  EXPECT_EQ(poll(), crypto::Md5Hex(served));
}

}  // namespace
}  // namespace qelvar
