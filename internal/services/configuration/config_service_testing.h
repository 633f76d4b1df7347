// Test helpers of the configuration service: a database with the full schema
// in the test's own directory, the service over it on one storage path, and
// seeding of devices, templates and groups the way the stores hold them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/models/device_group.h"
#include "internal/repository/config_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/repository_testing.h"
#include "internal/repository/template_repository.h"
#include "internal/services/configuration/config_service.h"
#include "pkg/logger/logger.h"

namespace qelvar::services::testing {

// The defaults describe an enabled, untagged template that is neither required nor default, so it
// reaches a device only through a group or by being attached. Tests name just the fields that
// matter.
struct TemplateSpec {
  std::string config = "{}";
  bool required = false;
  bool is_default = false;
  bool enabled = true;
  // Template tags are a JSON array in text form, whereas a device's tags are plain words separated
  // by blanks.
  std::string tags = "[]";
  // (key, type, default) of each declared variable.
  std::vector<std::tuple<std::string, std::string, std::string>> variables = {};
};

// Holds one complete set of database, repositories and service, so a test can go through the
// service or change the stored rows directly.
class ConfigFixture {
 public:
  // The one flag goes to both the schema database and the repository options, so they cannot
  // disagree about the storage path.
  explicit ConfigFixture(bool packaged)
      : db_(packaged),
        options_{.packaged = packaged},
        config_repo_(repository::NewConfigRepository(db_.db(), options_)),
        template_repo_(repository::NewTemplateRepository(db_.db(), options_)),
        device_repo_(repository::NewDeviceRepository(db_.db(), options_)),
        svc_(NewConfigService(config_repo_, template_repo_, device_repo_, nullptr, ConfigServiceLogger(),
                              "test-system-password")) {}

  ConfigService& svc() { return *svc_; }
  repository::ConfigRepository& configs() { return *config_repo_; }
  repository::TemplateRepository& templates() { return *template_repo_; }
  repository::DeviceRepository& devices() { return *device_repo_; }
  repository::testing::SchemaDB& schema() { return db_; }

  models::Device Device(const std::string& name, const std::string& tags = "", const std::string& group = "") {
    models::Device d;
    d.Name = name;
    // The counter is raised before use, so the first device gets the number 1 and no two early
    // devices share an address.
    d.MACAddress = MacFor(++devices_);
    // The key follows from the name, so two devices with the same name would also have the same
    // key.
    d.Key = "key-" + name;
    d.Organization = "default";
    d.Tags = tags;
    d.Group = group;
    d.Config.Backend = "netjsonconfig.OpenWrt";
    auto st = device_repo_->Create(d);
    // EXPECT is used because ASSERT needs a function returning void. After a failure the device is
    // still returned and the test runs on.
    EXPECT_TRUE(st) << st.error().What();
    return d;
  }

  models::Template Template(const std::string& name, const TemplateSpec& spec) {
    models::Template t;
    t.Name = name;
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Config = spec.config;
    t.Required = spec.required;
    t.Default = spec.is_default;
    t.Enabled = spec.enabled;
    t.Tags = spec.tags;
    t.Version = 1;
    auto st = template_repo_->Create(t);
    EXPECT_TRUE(st) << st.error().What();
    for (const auto& [key, type, def] : spec.variables) {
      // The variable rows refer to the template's UUID, so they are inserted after Create. The key
      // also serves as the variable's name.
      auto ins = db_.db().Pool().Exec(
          "INSERT INTO template_variables (template_uuid, name, \"key\", type, \"default\") VALUES (?, ?, ?, ?, ?)",
          {t.UUID, key, key, type, def});
      EXPECT_TRUE(ins) << ins.error().What();
    }
    return t;
  }
  // Sets a template's creation time (text of the stored form).
  void CreatedAt(const std::string& uuid, const std::string& when) {
    EXPECT_TRUE(db_.db().Pool().Exec("UPDATE templates SET created_at = ? WHERE uuid = ?", {when, uuid}));
  }

  // A group with its own configuration and its templates in the given order.
  std::string Group(const std::string& name, const std::string& config_json,
                    const std::vector<std::string>& template_uuids = {}) {
    models::DeviceGroup g;
    g.Name = name;
    // An empty string leaves the group's configuration at its default. Malformed text throws here
    // and ends the test.
    if (!config_json.empty()) g.Config = orm::JSON(nlohmann::json::parse(config_json));
    auto st = db_.db().Create(g);
    EXPECT_TRUE(st) << st.error().What();
    // The position in the list becomes the stored order: for {a, b}, a gets 0 and b gets 1.
    for (size_t i = 0; i < template_uuids.size(); ++i) {
      auto ins = db_.db().Pool().Exec(
          "INSERT INTO device_group_templates (device_group_uuid, template_uuid, \"order\") VALUES (?, ?, ?)",
          {g.UUID, template_uuids[i], static_cast<int64_t>(i)});
      EXPECT_TRUE(ins) << ins.error().What();
    }
    return g.UUID;
  }

  std::string Scalar(const std::string& q, sql::Args args = {}) { return db_.Scalar(q, args); }
  int64_t Count(const std::string& q, sql::Args args = {}) { return db_.Count(q, args); }

  // The stored checksum equals the MD5 of what a download serves now.
  void ExpectDownloadMatchesStored(const models::Device& d) {
    // The archive is built anew at each call, so a stored checksum that has gone stale is noticed.
    // A failing ASSERT leaves only this helper, not the test that called it.
    auto archive = svc_->BuildDownloadArchive(d.UUID, d.Name);
    ASSERT_TRUE(archive) << archive.error().What();
    EXPECT_EQ(Scalar("SELECT checksum FROM configs WHERE device_uuid = ?", {d.UUID}), archive->checksum) << d.Name;
  }

 private:
  // The number fills the last two bytes, so 258 ends in 01:02, and addresses repeat after 65536
  // devices. The text has 17 characters, and the buffer's 18th takes the terminator.
  static std::string MacFor(int n) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
    return buf;
  }

  // Members are built in this order and destroyed in reverse, so the database must stay first: the
  // repositories and the service are created over it and go before it does.
  repository::testing::SchemaDB db_;
  repository::RepositoryOptions options_;
  std::shared_ptr<repository::ConfigRepository> config_repo_;
  std::shared_ptr<repository::TemplateRepository> template_repo_;
  std::shared_ptr<repository::DeviceRepository> device_repo_;
  std::shared_ptr<ConfigService> svc_;
  int devices_ = 0;
};

}  // namespace qelvar::services::testing
