// tests: the server a walk over the route table runs against, and the run of
// a walk inside a network namespace of its own (discovery and mail routes
// reach the network). Header-only: a test binary that includes it links
// internal_repository.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/models/device.h"
#include "internal/models/device_group.h"
#include "internal/models/template.h"
#include "internal/repository/device_group_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/template_repository.h"
#include "tests/netns.h"
#include "tests/route_table.h"
#include "tests/seed_settings.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {

// Runs the calling test again inside a namespace of its own; true when the
// caller is that inner run and goes on.
// `test` is the gtest filter of the calling test ("Suite.Name").
inline bool InOwnNamespace(const std::string& env, const std::string& test) {
  if (InsideOwnNamespace(env)) return true;
  const NamespaceRun run = RunSelfInNamespace("qelvar-walk", env, test);
  if (!run.skip.empty()) {
    [&] { GTEST_SKIP() << run.skip; }();
    return false;
  }
  EXPECT_EQ(run.status, 0) << "the run inside " << run.name << " failed";
  return false;
}

// The engine's own answer to a path of no route.
inline bool IsEngine404(const HttpResponse& r) {
  auto type = r.headers.find("content-type");
  return r.status == 404 && r.body == "404 page not found" && type != r.headers.end() &&
         type->second.rfind("text/plain", 0) == 0 && r.headers.count("x-openwisp-controller") == 0;
}

// One server for a walk over the route table: seeded settings (a rate limit
// no walk reaches), optionally a device, a template and a group, and the
// operator logged in.
class WalkServer {
 public:
  explicit WalkServer(bool without_wifi) {
    server_ = std::make_unique<ServerProcess>(
        ServerOptions{.env = {{"QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE", "route walk pass phrase"}},
                      .config_yaml = "jwt:\n  secret: route-walk-e2e\n"});
    if (without_wifi) server_->dir().Write("data/monitoring", "not a directory\n");
  }
  ~WalkServer() {
    if (server_->Running()) {
      EXPECT_EQ(Terminate(*server_), 0) << server_->Describe();
    }
  }

  // Seeds the settings (and, given, the records), starts the server and logs in.
  void Start(Ids* ids) {
    auto db = OpenServerDatabase(*server_);
    ASSERT_TRUE(db) << db.error().What();
    const std::string dir = server_->dir().path().string();
    auto st = SeedSettings(
        *db, {{"network.management_ip", "127.0.0.1"}, {"api.rate_limit", "100000"}, {"backup.path", dir + "/backups"}});
    ASSERT_TRUE(st) << st.error().What();
    if (ids != nullptr) SeedRecords(*db, *ids);
    db->Pool().Close();
    auto serving = StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
    auto token = LoginToken(*server_);
    ASSERT_TRUE(token) << token.error().What();
    token_ = *token;
    ASSERT_FALSE(token_.empty());
  }

  HttpResponse Call(std::string_view method, const std::string& target, const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {}) {
    auto res = server_->Request(method, target, body, headers);
    EXPECT_TRUE(res) << method << " " << target << ": " << res.error().What();
    return res ? *res : HttpResponse{};
  }

  // As the operator: the token in the header and once more in the query, as
  // a browser sends it to the download and WebSocket routes.
  HttpResponse AsOperator(const std::string& path) {
    const char sep = path.find('?') == std::string::npos ? '?' : '&';
    return Call("GET", path + sep + "token=" + token_, "", {{"Authorization", "Bearer " + token_}});
  }

  const std::string& token() const { return token_; }
  ServerProcess& process() { return *server_; }

 private:
  static void SeedRecords(orm::DB& db, Ids& ids) {
    models::Device d;
    d.Name = "walk-ap";
    d.MACAddress = "aa:bb:cc:00:77:01";
    d.Key = std::string(32, 'a');
    d.Organization = "default";
    d.LastIP = "127.0.0.2";
    d.ManagementIP = "127.0.0.2";
    d.Config.Backend = "netjsonconfig.OpenWrt";
    auto st = repository::NewDeviceRepository(db)->Create(d);
    ASSERT_TRUE(st) << st.error().What();
    ids.device = d.UUID;
    models::Template t;
    t.Name = "walk-template";
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Config = R"({"general":{"timezone":"UTC"}})";
    t.Enabled = true;
    t.Version = 1;
    st = repository::NewTemplateRepository(db)->Create(t);
    ASSERT_TRUE(st) << st.error().What();
    ids.tmpl = t.UUID;
    models::DeviceGroup g;
    g.Name = "walk-group";
    st = repository::NewDeviceGroupRepository(db)->Create(g);
    ASSERT_TRUE(st) << st.error().What();
    ids.group = g.UUID;
  }

  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

}  // namespace qelvar::tests
