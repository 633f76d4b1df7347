/*
 * Drives the settings service through a repository on a test database, so each check sees
 * validation, the stored rows and the follow-up work together. The fixture seeds the defaults,
 * then attaches a cache with a recording watcher; a test that needs mail attaches that service
 * itself. Saves go in through the service and are read back from the repository, the cache or the
 * mail service. Change notices arrive on other threads, so the recorder collects them under a lock
 * and tests wait for a count.
 */
#include "internal/services/settings/settings_service.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/repository/settings_repository.h"
#include "internal/services/auth/auth.h"
#include "internal/services/settings/config_manager.h"
#include "platform/core/wait_testing.h"
#include "platform/crypto/crypto.h"

namespace qelvar::services {
namespace {

using repository::testing::SchemaDB;

// Records every notification it hears.
class Recorder : public ConfigWatcher {
 public:
  // Stores "key=old>new", so an empty old value reads "k=>v". The views are copied into an owned
  // string, since they need not outlive the call.
  void OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value) override {
    std::lock_guard lock(mu_);
    heard_.push_back(std::string(key) + "=" + std::string(old_value) + ">" + std::string(new_value));
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so notices that came earlier count. On a timeout
    // the shorter list is returned and the caller's comparison fails instead of the test hanging.
    cv_.wait_for(lock, qelvar::testing::kEventLimit, [&] { return heard_.size() >= n; });
    return heard_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> heard_;
};

class SettingsServiceTest : public ::testing::Test {
 protected:
  SettingsServiceTest() {
    repo_ = repository::NewSettingsRepository(db_.db(), logger::Logger(), {.packaged = false, .stdout_fd = 1});
    svc_ = NewSettingsService(repo_, logger::Logger());
    // Saves refuse unknown keys, so the default rows must exist before a test saves anything.
    EXPECT_TRUE(svc_->InitializeDefaults());
    cache_ = NewConfigManager(repo_);
    svc_->SetConfigManager(cache_);
    cache_->RegisterWatcher(recorder_);
  }
  std::string Value(const std::string& key) {
    auto row = repo_->GetSystemSettingByKey(key);
    return row && *row ? (*row)->Value : "<none>";
  }

  // Declared first so that it is destroyed last, after the members that work on it.
  SchemaDB db_;
  std::shared_ptr<repository::SettingsRepository> repo_;
  std::shared_ptr<SettingsService> svc_;
  std::shared_ptr<ConfigManager> cache_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(SettingsServiceTest, SavesValidateOnlyBooleansAndKeysAndStoreAllOrNothing) {
  struct Case {
    std::map<std::string, std::string> save;
    std::string error;  // empty: success
  };
  // The cases run in order on one database, so the values checked after the loop are the result of
  // the whole sequence. Booleans must be exactly "true" or "false": "TRUE" is refused.
  const std::vector<Case> cases = {
      {{{"backup.enabled", "yes"}}, "invalid value for backup.enabled: must be true or false"},
      {{{"backup.enabled", "TRUE"}}, "invalid value for backup.enabled: must be true or false"},
      {{{"no.such.key", "1"}, {"api.rate_limit", "2000"}}, "unknown setting key: no.such.key"},
      {{{"monitoring.profile", "realtime"}}, ""},
      {{{"monitoring.health_check_interval", "5"}}, ""},
      {{{"api.rate_limit", "abc"}}, ""},
  };
  for (const auto& c : cases) {
    auto st = svc_->UpdateSystemSettings(c.save);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
  EXPECT_EQ(Value("backup.enabled"), "false");
  EXPECT_EQ(Value("monitoring.profile"), "balanced");          // withdrawn, never stored
  EXPECT_EQ(Value("monitoring.health_check_interval"), "90");  // read-only, skipped
  EXPECT_EQ(Value("api.rate_limit"), "abc");                   // numbers are not checked
  // The fallback "x" comes back, so the skipped save did not put its 5 into the cache either.
  EXPECT_EQ(cache_->GetString("monitoring.health_check_interval", "x"), "x");
}

TEST_F(SettingsServiceTest, EverySavedKeyNotifiesEvenUnchangedAndTheMaskedPasswordIsKept) {
  // Written straight to the repository, so the watcher hears nothing of this setup step.
  ASSERT_TRUE(repo_->BulkUpdateSystemSettings({{"smtp.password", "s3cret"}}));
  ASSERT_TRUE(svc_->UpdateSystemSettings({{"notification.enabled", "true"}}));
  ASSERT_TRUE(svc_->UpdateSystemSettings({{"notification.enabled", "true"}, {"smtp.password", "****"}}));
  // Each notice runs on a task of its own, so the two may arrive in either order.
  auto heard = recorder_->WaitFor(2);
  // Sorting makes the order fixed: after the shared "notification.enabled=", ">" sorts before "t",
  // so the notice with the empty old value comes first.
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"notification.enabled=>true", "notification.enabled=true>true"}));
  EXPECT_EQ(Value("smtp.password"), "s3cret");
}

TEST_F(SettingsServiceTest, SMTPSaveReloadsMailAndTheTestNeedsAPassword) {
  EmailConfig none;
  auto email = NewEmailService(none, logger::Logger());
  // The mail service starts from an empty configuration and needs the repository to reload from
  // after the save.
  email->SetSettingsRepository(repo_);
  svc_->SetEmailService(email);
  ASSERT_TRUE(svc_->UpdateSystemSettings({{"smtp.host", "127.0.0.1"},
                                          {"smtp.port", "2525"},
                                          {"smtp.username", "ops@example.test"},
                                          {"smtp.password", ""}}));
  EXPECT_EQ(email->GetConfig().SMTPHost, "127.0.0.1");
  EXPECT_EQ(email->GetConfig().SMTPPort, 2525);
  // Host, port and user name are set by now; the empty password alone leaves the configuration
  // incomplete.
  auto st = svc_->TestSMTPConfig("ops@example.test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "SMTP configuration is incomplete");

  // Same store but no mail service attached: the absent reference comes back as an error.
  SettingsService bare(repo_, logger::Logger());
  EXPECT_EQ(bare.TestSMTPConfig("a@b.test").error().What(), "email service not initialized");
}

TEST_F(SettingsServiceTest, RetentionNamesMapToTheirPolicies) {
  std::map<std::string, int64_t> all;
  for (const auto& n : RetentionPolicyNames()) all[std::string(n.name)] = 11;
  all["logs.system_logs"] = 15;
  ASSERT_TRUE(svc_->UpdateDataRetentionPolicies(all));
  auto policies = svc_->GetDataRetentionPolicies();
  ASSERT_TRUE(policies);
  for (const auto& p : *policies) {
    // No page name covers template_changes, so it keeps its seeded 365 days while the others take
    // 11, or 15 for the one set by its dotted key.
    const int want = p.SubCategory == "system_logs" ? 15 : p.SubCategory == "template_changes" ? 365 : 11;
    EXPECT_EQ(p.RetentionDays, want) << p.Category << "/" << p.SubCategory;
  }
  EXPECT_EQ(svc_->UpdateDataRetentionPolicies({{"wifi_sessions", 0}}).error().What(),
            "retention days must be at least 1");
  // A key that is no page name must split into exactly two parts: "a.b.c" has three, "bogus" one.
  EXPECT_EQ(svc_->UpdateDataRetentionPolicies({{"a.b.c", 5}}).error().What(), "invalid policy key format: a.b.c");
  EXPECT_EQ(svc_->UpdateDataRetentionPolicies({{"bogus", 5}}).error().What(), "invalid policy key format: bogus");
}

TEST_F(SettingsServiceTest, KeyPreviewFingerprintAndSave) {
  auto rsa = svc_->PreviewSSHKey("rsa", 0);
  ASSERT_TRUE(rsa) << rsa.error().What();
  EXPECT_EQ(rsa->PublicKey.rfind("ssh-rsa ", 0), 0u);
  EXPECT_NE(rsa->PrivateKey.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  // The size plays no part for ed25519, so 4096 is accepted here.
  auto ed = svc_->PreviewSSHKey("ed25519", 4096);
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->PublicKey.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_NE(ed->PrivateKey.find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
  for (const auto* k : {&*rsa, &*ed}) {
    // Padded base64 of 32 bytes: ten groups of three and one of two make 44 characters ending in a
    // single "=".
    EXPECT_EQ(k->Fingerprint.size(), 44u);
    EXPECT_EQ(k->Fingerprint.back(), '=');
    auto again = svc_->GetSSHKeyFingerprint(k->PublicKey + " with a comment");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, k->Fingerprint);
  }
  EXPECT_EQ(svc_->PreviewSSHKey("dsa", 0).error().What(), "unsupported key type: dsa");
  EXPECT_EQ(svc_->GetSSHKeyFingerprint("junk").error().What().rfind("failed to parse public key: ", 0), 0u);

  auto saved = svc_->SaveSSHKey("ops", "ed25519", 256, "c", ed->PublicKey, ed->PrivateKey);
  ASSERT_TRUE(saved) << saved.error().What();
  EXPECT_EQ(saved->ID.size(), 36u);
  EXPECT_EQ(saved->PrivateKey, ed->PrivateKey);
  EXPECT_FALSE(svc_->SaveSSHKey("ops2", "ed25519", 256, "", ed->PublicKey, ""));  // same fingerprint
  // The refused second save must leave no row behind, so one key remains.
  auto keys = svc_->GetSSHKeys();
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ssh_keys WHERE public_key LIKE '%PRIVATE%'"), 0);
}

}  // namespace
}  // namespace qelvar::services
