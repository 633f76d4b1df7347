// The setup wizard over a real schema, with its pauses replaced by a no-op:
// progress records, the rows it writes, re-runs, custom steps and the
// region tables.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/credential_repository.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/admin/initialization_service.h"
#include "internal/services/credentials/credentials.h"
#include "internal/services/devices/devices.h"
#include "platform/crypto/crypto.h"

namespace qelvar::services {
namespace {

constexpr const char* kPass = "wizard test pass phrase";

// The public blob an unencrypted OpenSSH private key carries in the clear.
std::string PublicBlobOfOpenSSHKey(const std::string& pem) {
  // Joins the lines between the PEM header and footer, which start with five dashes, into one
  // Base64 text.
  std::string body;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("-----", 0) != 0) body += line;
  auto raw = crypto::Base64Decode(body);
  // An empty result cannot equal a real key blob, so undecodable input fails the comparison in the
  // test instead of crashing here.
  if (!raw) return "";
  // Skips the format's magic text and the zero byte that ends it: 14 + 1 = 15 bytes.
  size_t at = std::string("openssh-key-v1").size() + 1;
  // Reads a big-endian 32-bit number and moves the shared position `at` past it; bytes 00 00 00 33
  // give 51, the length of an Ed25519 public blob. Without the unsigned cast, a byte from 0x80 up
  // could be sign-extended and spoil the result.
  auto u32 = [&] {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*raw)[at++]);
    return v;
  };
  // The length must be read first, because u32 moves `at` to the start of the bytes that substr
  // then copies.
  auto str = [&] {
    uint32_t n = u32();
    std::string s = raw->substr(at, n);
    at += n;
    return s;
  };
  // The comma operator evaluates left to right, so the three fields are skipped in file order.
  str(), str(), str();  // cipher, kdf, kdf options
  u32();                // number of keys
  return str();
}

// Uses a real credential service on the same database as the wizard, so a test can read back what
// the key step stored. The template service is null, which the built-in steps allow.
class WizardTest : public ::testing::Test {
 protected:
  WizardTest()
      : credentials_(std::make_shared<CredentialService>(
            repository::NewCredentialRepository(db_.db(), DeviceServiceLogger(), {}),
            repository::NewDeviceRepository(db_.db(), {}), DeviceServiceLogger(), kPass)),
        wizard_(NewInitializationService(db_.db(), credentials_, nullptr, DeviceServiceLogger(),
                                         {.sleep = [](std::chrono::milliseconds) {}})) {}

  // Runs the wizard and returns its records and result.
  std::pair<std::vector<InitializationStep>, Status> Run() {
    // Initialize pushes on this same thread and nothing is popped until it returns, so the queue
    // must have room for a whole run. Nine steps, the most used here, send 18 records.
    core::BoundedQueue<InitializationStep> q(1000);
    Status st = wizard_->Initialize(&q);
    // The drain loop depends on this: it ends when Pop has nothing more to give from the closed
    // queue.
    q.Close();
    std::vector<InitializationStep> out;
    while (auto s = q.Pop()) out.push_back(*s);
    return {out, st};
  }
  nlohmann::json TemplateConfig(const std::string& name) {
    // With exceptions turned off, text that does not parse gives a discarded value, so a missing
    // template shows up as a failed expectation.
    return nlohmann::json::parse(db_.Scalar("SELECT config FROM templates WHERE name = ?", {name}), nullptr, false);
  }
  std::string Setting(const std::string& key) {
    return db_.Scalar("SELECT value FROM system_settings WHERE key = ?", {key});
  }

  // Must be declared before the other two: members are built in declaration order, and both are
  // constructed from this database.
  repository::testing::SchemaDB db_;
  std::shared_ptr<CredentialService> credentials_;
  std::shared_ptr<InitializationService> wizard_;
};

// Takes records two at a time as the start and end progress of one step, which holds only for a
// run where every step completed. Testing i + 1 avoids underflow on an empty list.
std::vector<std::pair<int, int>> Pairs(const std::vector<InitializationStep>& records) {
  std::vector<std::pair<int, int>> out;
  for (size_t i = 0; i + 1 < records.size(); i += 2) out.emplace_back(records[i].Progress, records[i + 1].Progress);
  return out;
}

TEST_F(WizardTest, FirstRunWritesEveryRowAndRerunCreatesNothing) {
  auto initialized = wizard_->IsInitialized();
  ASSERT_TRUE(initialized);
  EXPECT_FALSE(*initialized);

  // The empty country code exercises the "US" fallback, and the single server shows that the
  // caller's list replaces the regional one.
  wizard_->SetRegionConfig("usa", "", "America/New_York", {"ntp.example.test"});
  auto [records, st] = Run();
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_EQ(records.size(), 14u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Status, i % 2 ? "completed" : "in_progress") << i;
    EXPECT_EQ(records[i].DescriptionKey, "initialization.steps." + records[i].Name);
  }
  // Progress is j * 100 / 7 rounded down, for example 300 / 7 = 42 and 400 / 7 = 57; each step
  // starts where the previous one ended.
  EXPECT_EQ(Pairs(records),
            (std::vector<std::pair<int, int>>{{0, 14}, {14, 28}, {28, 42}, {42, 57}, {57, 71}, {71, 85}, {85, 100}}));
  EXPECT_TRUE(*wizard_->IsInitialized());

  // The stored credential opens to the key whose public half the template installs.
  const std::string id = db_.Scalar("SELECT id FROM access_credentials WHERE name = 'ADMIN-PRIV-SSH-KEY'");
  auto cred = credentials_->GetCredential(id);
  ASSERT_TRUE(cred) << cred.error().What();
  EXPECT_EQ(cred->KeyType, "ed25519");
  EXPECT_EQ(cred->Username, "root");
  const std::string line = Setting("ssh.public_key");
  auto pub = crypto::ParseAuthorizedKey(line);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->type, "ssh-ed25519");
  // The public blob inside the stored private key must equal the one in the setting, which proves
  // that both halves come from the same pair.
  EXPECT_EQ(PublicBlobOfOpenSSHKey(cred->PrivateKey), pub->blob);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(db_.Scalar("SELECT read_only FROM system_settings WHERE key = 'ssh.public_key'"), "1");
  auto files = TemplateConfig("AP-PUB-SSH-KEY")["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "/etc/dropbear/authorized_keys");
  EXPECT_EQ(files[0]["contents"], line);
  EXPECT_EQ(db_.Scalar("SELECT required FROM templates WHERE name = 'AP-PUB-SSH-KEY'"), "1");

  // Region choices reach the starter templates and settings.
  EXPECT_EQ(TemplateConfig("RADIO_2G")["radios"][0]["country"], "US");
  EXPECT_EQ(TemplateConfig("RADIO_5G")["radios"][0]["channel_width"], 80);
  EXPECT_EQ(TemplateConfig("DEFAULT-NTP")["ntp"]["server"], "ntp.example.test");
  EXPECT_EQ(TemplateConfig("DEFAULT-NTP")["ntp"]["timezone"], "UTC-5");
  EXPECT_EQ(TemplateConfig("WiFi_5G")["interfaces"][0]["wireless"]["encryption"]["key"], "90817263");
  // One public-key template plus the six starter templates.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM templates WHERE created_by = 'system' AND validation_status = 'valid'"),
            "7");
  EXPECT_EQ(Setting("system.default_language"), "en");
  EXPECT_EQ(db_.Scalar("SELECT category FROM system_settings WHERE key = 'jwt.access_token_duration'"), "security");

  // A second run keeps every created row and puts the settings back.
  const std::string ntp_before = TemplateConfig("DEFAULT-NTP").dump();
  // Changes a setting by hand so that the second run can be seen to overwrite it.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE system_settings SET value = 'x' WHERE key = 'monitoring.profile'"));
  // A different region separates the two re-run rules: the language setting follows it, while the
  // NTP template keeps its first contents.
  wizard_->SetRegionConfig("taiwan", "TW", "Asia/Taipei", {});
  auto [again, st2] = Run();
  ASSERT_TRUE(st2) << st2.error().What();
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM templates"), "7");
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM access_credentials"), "1");
  EXPECT_EQ(Setting("ssh.public_key"), line);
  EXPECT_EQ(TemplateConfig("DEFAULT-NTP").dump(), ntp_before);
  EXPECT_EQ(Setting("monitoring.profile"), "balanced");
  EXPECT_EQ(Setting("system.default_language"), "zh-TW");
}

TEST_F(WizardTest, CustomStepsJoinTheRunAndAFailureNamesTheStep) {
  int calls = 0;
  ASSERT_TRUE(wizard_->AddCustomInitStep("extra", "custom.extra", [&]() -> Status {
    ++calls;
    return core::Ok();
  }));
  auto [records, st] = Run();
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(records.size(), 16u);
  EXPECT_EQ(records.back().DescriptionKey, "custom.extra");
  // Eight steps now share the range, so the step size is 12.5 rounded down: 12, 25, 37 and so on.
  EXPECT_EQ(Pairs(records), (std::vector<std::pair<int, int>>{
                                {0, 12}, {12, 25}, {25, 37}, {37, 50}, {50, 62}, {62, 75}, {75, 87}, {87, 100}}));

  // "extra" is still registered, so this becomes the ninth step, with index 8, and its failed
  // record shows 800 / 9 = 88.
  ASSERT_TRUE(wizard_->AddCustomInitStep("broken", "custom.broken", [] { return Status(core::Fail("disk full")); }));
  auto [failed, st2] = Run();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().What(), "failed at step broken: disk full");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().Status, "failed");
  EXPECT_EQ(failed.back().Error, "disk full");
  EXPECT_EQ(failed.back().Progress, 8 * 100 / 9) << "a failed record keeps its start progress";
  EXPECT_TRUE(*wizard_->IsInitialized()) << "the finalize step ran before the custom ones";
}

TEST_F(WizardTest, MissingPublicKeyFailsTheTemplateStepAndLeavesTheInstallUninitialized) {
  // A credential of that name already exists, so step 1 writes no key.
  ASSERT_TRUE(
      db_.db().Pool().Exec("INSERT INTO access_credentials (id, name, type, username, port, private_key, is_active) "
                           "VALUES ('c1', 'ADMIN-PRIV-SSH-KEY', 'ssh', 'root', 22, 'x', 1)"));
  auto [records, st] = Run();
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix, so the database's own wording after it is not fixed
  // by the test.
  EXPECT_EQ(st.error().What().rfind("failed at step create_ssh_template: failed to get public key: ", 0), 0u)
      << st.error().What();
  // The run stops at the second step, so neither the starter templates nor the finalize step is
  // reached.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM templates"), "0");
  EXPECT_FALSE(*wizard_->IsInitialized());
}

TEST_F(WizardTest, InitializedOnlyForTheExactWordTrue) {
  for (const auto& [value, want] :
       std::vector<std::pair<std::string, bool>>{{"TRUE", false}, {"1", false}, {"", false}, {"true", true}}) {
    // The upsert lets every pass reuse one row: the first inserts it and later ones replace its
    // value.
    ASSERT_TRUE(
        db_.db().Pool().Exec("INSERT INTO system_settings (id, key, value) VALUES ('i', 'system.initialized', ?) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                             {value}));
    auto got = wizard_->IsInitialized();
    ASSERT_TRUE(got) << value;
    EXPECT_EQ(*got, want) << value;
  }
}

TEST(WizardRegions, OffsetLanguageAndServerTables) {
  struct Case {
    const char* tz;
    const char* region;
    const char* offset;
  };
  // The cases cover each rule in turn: a UTC prefix beats the region, an unlisted zone falls to
  // the region, a listed zone beats the region, and two empty inputs give UTC+8. "UT" is too short
  // for the prefix rule, so "europe" decides.
  for (const Case& c : {Case{"UTC+05:30", "usa", "UTC+05:30"}, Case{"Asia/Tokyo", "taiwan", "UTC+8"},
                        Case{"Asia/Tokyo", "brazil", "UTC-3"}, Case{"Europe/Moscow", "usa", "UTC+3"},
                        Case{"", "", "UTC+8"}, Case{"UT", "europe", "UTC+1"}}) {
    EXPECT_EQ(GetTimezoneOffset(c.tz, c.region), c.offset) << c.tz << " / " << c.region;
  }
  EXPECT_EQ(GetDefaultLanguageForRegion("china"), "zh-CN");
  EXPECT_EQ(GetDefaultLanguageForRegion("Taiwan"), "en") << "regions compare exactly";
  EXPECT_EQ(GetDefaultNTPServers("russia").size(), 3u);
  EXPECT_EQ(GetDefaultNTPServers("mars").size(), 2u);
}

}  // namespace
}  // namespace qelvar::services
