// The capability validator: the built-in rules, the nine rule kinds, the
// rules file search, reloads during runs, the default checks and the group
// checks, against a real database.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/services/configuration/capability_validator.h"
#include "platform/core/uuid.h"
#include "tests/server_harness.h"

namespace qelvar::services {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Exercises the validator end to end over a schema database and a rules file in a temporary
// directory. A test stores devices through Device(), builds a validator with With() and compares
// the outcome, mostly flattened by Messages(). The rules file is read while the validator is
// constructed, so its text has to be on disk before that; a test that changes the file later must
// call LoadValidationRules() itself. Devices with a capability record go through the rules, while
// those without one reach the default checks.
class ValidatorTest : public ::testing::Test {
 protected:
  ValidatorTest()
      : devices_(repository::NewDeviceRepository(db_.db())),
        caps_(repository::NewDeviceCapabilityRepository(db_.db())) {}

  // Stores a device and, when a document is given, its capability record. Passing nullopt leaves
  // the record out, which is how a test selects the default checks. The UUID is not set here but
  // read from the model after Create.
  std::string Device(const std::optional<json>& capabilities) {
    models::Device d;
    d.Name = "ap-" + std::to_string(++n_);
    // Uses the counter just raised in the line above, so name and address stay in step and differ
    // between devices of one test. The tenth device gets "0a" as its last octet; past 255 the
    // number would no longer fit in two digits.
    d.MACAddress = fmt::format("aa:bb:cc:00:00:{:02x}", n_);
    d.Key = "k";
    EXPECT_TRUE(devices_->Create(d));
    if (capabilities) {
      // The row goes in by plain SQL, so the test controls the capability text exactly. Schema
      // version, hash and time are fixed fillers that no assertion looks at.
      EXPECT_TRUE(db_.db().Pool().Exec(
          "INSERT INTO device_capabilities (id, device_uuid, schema_version, capabilities, capability_hash, "
          "verified_at) VALUES (?, ?, '1.0', ?, 'h', '2024-05-01 08:30:00')",
          {*core::NewUUID(), d.UUID, capabilities->dump()}));
    }
    return d.UUID;
  }

  // A validator over one rules file (or none at all).
  std::unique_ptr<CapabilityValidator> With(const std::string& yaml) {
    // This is the only candidate path, so no rules file elsewhere on the machine can influence a
    // test. Empty text writes nothing and leads to the built-in rules, but only while no earlier
    // call in the same test has written the file.
    std::vector<std::filesystem::path> files = {dir_.path() / "rules.yaml"};
    if (!yaml.empty()) dir_.Write("rules.yaml", yaml);
    return std::make_unique<CapabilityValidator>(caps_, devices_, CapabilityValidatorOptions{files});
  }

  // Gives "rule|rule name|message" for each error in the order reported, so comparing the lists
  // checks the order too. The error list must be present, since it is dereferenced; warnings are
  // left out and have to be asserted separately.
  static std::vector<std::string> Messages(const models::ValidationResult& r) {
    std::vector<std::string> out;
    for (const auto& e : *r.Errors) out.push_back(e.Rule + "|" + e.RuleName + "|" + e.Message);
    return out;
  }

  // Has to stay above the two repositories: members are constructed in declaration order, and both
  // are built from this database.
  repository::testing::SchemaDB db_;
  tests::TempDir dir_;
  std::shared_ptr<repository::DeviceRepository> devices_;
  std::shared_ptr<repository::DeviceCapabilityRepository> caps_;
  int n_ = 0;
};

// Channel 165 is not among the six listed and 160 is not among 20, 40 and 80, so two of the eight
// rules report an error. CheckedRules still gives 8, because it counts the rules gone through and
// not the failures.
TEST_F(ValidatorTest, WorkedExampleWithTheBuiltInRules) {
  auto v = With("");
  EXPECT_EQ(v->RuleCount(), 8u);
  const std::string uuid = Device(json{
      {"radios",
       {{{"band", "5G"}, {"channels", {36, 40, 149, 153, 157, 161}}, {"bandwidth_supported_mhz", {20, 40, 80}}}}}});
  auto r = v->ValidateConfiguration(uuid, R"({"radios":[{"channel":165,"channel_width":160}]})");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->CheckedRules, 8);
  EXPECT_FALSE(r->IsValid);
  EXPECT_THAT(Messages(*r),
              ElementsAre("value_in_list|channel_in_supported_list|Channel 165 is not supported by the device",
                          "value_in_list|bandwidth_supported|Bandwidth 160MHz is not supported by the device"));
  EXPECT_EQ((*r->Errors)[0].Suggestion, "Please select a supported value from the list");
  EXPECT_EQ((*r->Errors)[0].ConfigValue.text(), "165");
  // The limit holds one value per radio, and for this rule that value is itself a list of
  // channels, hence the double brackets with a single radio.
  EXPECT_EQ((*r->Errors)[0].CapabilityLimit.text(), "[[36,40,149,153,157,161]]");
  EXPECT_EQ((*r->Errors)[1].ConfigPath, "radios[].channel_width");
  const std::string out = orm::ToJson(*r);
  EXPECT_THAT(out, ::testing::HasSubstr(R"("warnings":[])")) << "the validator writes empty lists";
}

TEST_F(ValidatorTest, TheNineRuleKinds) {
  // One rule of YAML, the two documents it compares, and what must come out. Errors are compared
  // by text and order, warnings by number only.
  struct Case {
    const char* what;
    const char* rule;  // YAML of one rule
    json config;
    json caps;
    std::vector<std::string> errors;
    size_t warnings;
  };
  // Shared by all the cases, with deliberate irregularities: channels mix text and number, the
  // bands differ in case, the radios have different power limits, only the second radio has an
  // "eht" entry, and the WPA3 capability is the word "enabled" instead of a boolean.
  const json radios_caps = {{"radios",
                             {{{"band", "6G"}, {"channels", {"36", 40}}, {"max_eirp_dbm", 20}},
                              {{"band", "5g"}, {"max_eirp_dbm", 23}, {"eht", {{"320mhz", false}}}}}},
                            {"security", {{"wpa3_sae", "enabled"}}},
                            {"limits", {{"ssids", 1}}}};
  // Limits are not paired with radios by position: a power of 23 fails against the first radio's
  // 20 although the second radio allows 23, while 20 passes both. In the counting case two
  // wireless interfaces exceed the limit of 1 and the ethernet one is not counted. Severity
  // "warning" turns the true/true kind into a warning, but the value-equals kind still reports an
  // error.
  const std::vector<Case> cases = {
      {"value_in_list: 80 matches \"80\", 36 matches \"36\"",
       "{name: x, path_in_config: 'radios[].channel', path_in_capability: 'radios[].channels', rule: value_in_list}",
       {{"radios", {{{"channel", 36}}, {{"channel", 0}}, {{"channel", 44}}}}},
       radios_caps,
       {"value_in_list|x|Configuration value 0 not supported by device",
        "value_in_list|x|Configuration value 44 not supported by device"},
       0},
      {"value_in_list without capability values warns",
       "{name: x, path_in_config: 'radios[].channel', path_in_capability: 'nothing', rule: value_in_list}",
       {{"radios", {{{"channel", 1}}}}},
       radios_caps,
       {},
       1},
      {"value_lte_limit checks every value against every limit",
       "{name: eirp_within_limit, path_in_config: 'radios[].tx_power', path_in_capability: 'radios[].max_eirp_dbm', "
       "rule: value_lte_limit}",
       {{"radios", {{{"tx_power", 20}}, {{"tx_power", 23}}}}},
       radios_caps,
       {"value_lte_limit|eirp_within_limit|TX Power 23dBm exceeds device limit of 20dBm"},
       0},
      {"count_lte_limit counts interfaces of the type",
       "{name: c, description: Too many, path_in_config: 'x[type=wireless]', path_in_capability: 'limits.ssids', "
       "rule: count_lte_limit}",
       {{"interfaces", {{{"type", "wireless"}}, {{"type", "wireless"}}, {{"type", "ethernet"}}}}},
       radios_caps,
       {"count_lte_limit|c|Too many: Count 2 exceeds device limit 1"},
       0},
      {"if_config_true_then_capability_true as a warning",
       "{name: t, description: D, path_in_config: 'feature', path_in_capability: 'radios[].eht.320mhz', rule: "
       "if_config_true_then_capability_true, severity: warning}",
       {{"feature", "TRUE"}},
       radios_caps,
       {},
       1},
      {"if_config_requires_then_capability_true: the AP has it",
       "{name: w, description: D, path_in_config: 'interfaces[].encryption', path_in_capability: 'security.wpa3_sae', "
       "rule: if_config_requires_then_capability_true, config_value: SAE, severity: error}",
       {{"interfaces", {{{"encryption", "sae"}}}}},
       radios_caps,
       {},
       0},
      {"if_value_equals_then_capability_true ignores the severity",
       "{name: e, description: D, path_in_config: 'radios[].bandwidth', path_in_capability: 'radios[].eht.320mhz', "
       "rule: if_value_equals_then_capability_true, config_value: 320, severity: warning}",
       {{"radios", {{{"bandwidth", "320"}}}}},
       radios_caps,
       {"if_value_equals_then_capability_true|e|D: Configuration value 320 not supported by device"},
       0},
      {"if_contains_then_capability_true",
       "{name: k, description: D, path_in_config: 'modes', path_in_capability: 'radios[].eht.320mhz', rule: "
       "if_contains_then_capability_true, config_value: mesh}",
       {{"modes", {"ap", "MESH"}}},
       radios_caps,
       {"if_contains_then_capability_true|k|D: Configuration contains mesh but device does not support it"},
       0},
      {"if_value_equals_then_exists: 6g exists as 6G, 2G does not",
       "{name: b, description: D, path_in_config: 'radios[].band', path_in_capability: 'radios[].band', rule: "
       "if_value_equals_then_exists, config_value: 2G}",
       {{"radios", {{{"band", "6g"}}, {{"band", "2g"}}}}},
       radios_caps,
       {"if_value_equals_then_exists|b|D: Configuration requires 2G but device does not support it"},
       0},
      {"if_string_contains_then_capability_true",
       "{name: s, description: D, path_in_config: 'proto', path_in_capability: 'radios[].eht.320mhz', rule: "
       "if_string_contains_then_capability_true, config_value: WPA3}",
       {{"proto", "psk2+wpa3-mixed"}},
       radios_caps,
       {"if_string_contains_then_capability_true|s|D: Configuration protocol 'psk2+wpa3-mixed' contains 'WPA3' but "
        "device does not support it"},
       0},
      {"an unknown kind adds nothing but counts",
       "{name: u, path_in_config: a, path_in_capability: b, rule: no_such_kind}",
       {{"a", 1}},
       radios_caps,
       {},
       0},
  };
  for (const Case& c : cases) {
    // The rule becomes the only list item of the file, which is why each case expects CheckedRules
    // to be 1, even for the kind that is not known.
    auto v = With(std::string("validation_rules:\n  - ") + c.rule + "\n");
    // A new device for each case keeps its capability record apart from those of the earlier
    // cases.
    const std::string uuid = Device(c.caps);
    auto r = v->ValidateConfiguration(uuid, c.config.dump());
    ASSERT_TRUE(r) << c.what << ": " << r.error().What();
    EXPECT_EQ(Messages(*r), c.errors) << c.what;
    EXPECT_EQ(r->Warnings->size(), c.warnings) << c.what;
    // Validity follows the errors alone; the cases that end with just a warning must stay valid.
    EXPECT_EQ(r->IsValid, c.errors.empty()) << c.what;
    EXPECT_EQ(r->CheckedRules, 1) << c.what;
  }
}

TEST_F(ValidatorTest, RulesFileSearchAndBrokenFiles) {
  namespace fs = std::filesystem;
  const fs::path first = dir_.path() / "a" / "validation_rules.yaml";
  const fs::path second = dir_.path() / "b" / "validation_rules.yaml";
  // Only the second candidate exists at this point. Its second entry has no rule kind and is still
  // counted, so the set has two rules.
  dir_.Write("b/validation_rules.yaml", "validation_rules:\n  - {name: one, rule: value_in_list}\n  - {name: two}\n");
  auto v = std::make_unique<CapabilityValidator>(caps_, devices_, CapabilityValidatorOptions{{{first, second}}});
  EXPECT_EQ(v->RuleCount(), 2u) << "the first file that exists wins";
  fs::create_directories(first);  // a directory early in the list stops the search
  auto st = v->LoadValidationRules();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("讀取驗證規則文件失敗: "));
  EXPECT_EQ(v->RuleCount(), 2u) << "a failed load keeps the rules in force";

  // Construction survives a file that cannot be parsed and leaves the loaded flag false. The
  // failure surfaces in the next ValidateConfiguration, which puts its own prefix before the one
  // of the parse error.
  auto broken = With("validation_rules: [unclosed");
  EXPECT_FALSE(broken->RulesLoaded());
  const std::string uuid = Device(std::nullopt);
  auto r = broken->ValidateConfiguration(uuid, "{}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), ::testing::StartsWith("載入驗證規則失敗: 解析驗證規則失敗: "));
  auto joined = broken->ValidateDeviceCanJoinGroup(uuid, std::nullopt, {});
  ASSERT_TRUE(joined) << "the join check needs no rules";
  EXPECT_TRUE(joined->IsValid);
  // A readable file without the "validation_rules" key gives an empty set. The eight built-in
  // rules stand in for an absent file, not for one without rules.
  EXPECT_EQ(With("other: 1\n")->RuleCount(), 0u);
  // A quote never closed takes no rule with it.
  EXPECT_FALSE(With("validation_rules:\n  - name: \"one\n    rule: value_in_list\n")->RulesLoaded());

  // The search order of both modes.
  const auto normal = RuleFileCandidates("/opt/q/bin/qelvar-server", false);
  // The executable's own name is dropped before "configs" is appended, so /opt/q/bin/qelvar-server
  // leads to /opt/q/bin/configs.
  EXPECT_THAT(
      normal,
      ElementsAre(fs::path("/opt/q/bin/configs/validation_rules.yaml"), fs::path("configs/validation_rules.yaml"),
                  fs::path("backend/configs/validation_rules.yaml"), fs::path("/etc/qelvar/validation_rules.yaml")));
  // Packaged mode climbs from /opt/q/bin to /opt/q and /opt, and the relative and /etc locations
  // are no longer in the list.
  EXPECT_THAT(
      RuleFileCandidates("/opt/q/bin/qelvar-server", true),
      ElementsAre(fs::path("/opt/q/bin/configs/validation_rules.yaml"),
                  fs::path("/opt/q/configs/validation_rules.yaml"), fs::path("/opt/configs/validation_rules.yaml")));
}

// Eight threads validate while this one swaps between a set of four rules and a set of one. A run
// that saw parts of both could report a count other than 4 or 1. The rules use an unknown kind, so
// they are counted without adding errors.
TEST_F(ValidatorTest, ReloadDuringConcurrentRunsNeverMixesRuleSets) {
  // The first item's indentation is built from four spaces to match the items after it, as entries
  // of one YAML list must line up.
  const std::string four =
      "validation_rules:\n" + std::string(4, ' ') + "- {name: a, rule: no_such_kind}\n" +
      "    - {name: b, rule: no_such_kind}\n    - {name: c, rule: no_such_kind}\n    - {name: d, rule: no_such_kind}\n";
  auto v = With(four);
  // The record is needed even with no radios in it: without one the run would take the default
  // checks and report 0 rules, which the loop below counts as bad.
  const std::string uuid = Device(json{{"radios", json::array()}});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i) {
    runs.emplace_back([&] {
      while (!stop) {
        auto r = v->ValidateConfiguration(uuid, "{}");
        // Threads only count failures, and the assertion is made once after they have joined. The
        // error test comes first, so a failed result is never dereferenced.
        if (!r || (r->CheckedRules != 4 && r->CheckedRules != 1)) ++bad;
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    // Even rounds install the single rule and odd rounds the four, so round 29 ends on four.
    // Writing and loading happen one after the other on this thread, so this load starts only
    // after the write has returned.
    dir_.Write("rules.yaml", i % 2 ? four : "validation_rules:\n  - {name: z, rule: no_such_kind}\n");
    (void)v->LoadValidationRules();
  }
  // Must come before the joins, since the threads loop until they see it.
  stop = true;
  for (auto& t : runs) t.join();
  EXPECT_EQ(bad, 0) << "every run sees one whole rule set";
}

TEST_F(ValidatorTest, DefaultChecksForDevicesWithoutCapabilities) {
  struct Case {
    json radio;
    std::vector<std::string> texts;
  };
  // Width text is read by its leading number, so "80MHz" is 80 and " 160 wide" is 160, while text
  // without one, null and booleans are format errors. Power is compared with its fraction, so 30.5
  // exceeds 30, and power given as text is not checked. A channel loses its fraction: 36.9 is
  // taken as 36.
  const std::vector<Case> cases = {
      {{{"channel_width", 80}}, {}},
      {{{"channel_width", "80"}}, {}},
      {{{"channel_width", "80MHz"}}, {}},
      {{{"channel_width", " 160 wide"}}, {}},
      {{{"channel_width", "wide"}}, {"Radio 0: 無效的頻寬格式"}},
      {{{"channel_width", nullptr}}, {"Radio 0: 無效的頻寬格式"}},
      {{{"channel_width", true}}, {"Radio 0: 無效的頻寬格式"}},
      {{{"channel_width", 240}}, {"Radio 0: 配置了不支持的頻寬 240MHz。最大支持 160MHz"}},
      {{{"tx_power", 30}}, {}},
      {{{"tx_power", 30.5}}, {"配置了過高的發射功率（最大30dBm）"}},
      {{{"tx_power", "99"}}, {}},
      {{{"channel", 173}}, {}},
      {{{"channel", 36.9}}, {}},
      {{{"channel", 177}}, {"配置了無效的頻道"}},
      {{{"channel", -1}}, {"配置了無效的頻道"}},
  };
  for (const Case& c : cases) {
    // The radio is wrapped in a list of one, so width messages name "Radio 0"; the power and
    // channel messages carry no index.
    EXPECT_EQ(ValidateAgainstDefaultCapabilities(json{{"radios", {c.radio}}}), c.texts) << c.radio.dump();
  }
  EXPECT_TRUE(ValidateAgainstDefaultCapabilities(json{{"radios", "x"}}).empty());
  int valid = 0;
  // Scans from -5 to 199 so that values on both sides of the known range are covered. Channel 0 is
  // accepted, but negative ones are not.
  for (int ch = -5; ch < 200; ++ch) valid += IsValidChannel(ch) ? 1 : 0;
  EXPECT_EQ(valid, 42) << "0 and 41 known channels";

  auto v = With("");
  const std::string uuid = Device(std::nullopt);
  auto ok = v->ValidateConfiguration(uuid, R"({"radios":[{"channel":36}]})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->IsValid);
  EXPECT_EQ(ok->CheckedRules, 0);
  // A device without a record gets two warnings when the default checks pass, and one when they
  // fail, as the 320 MHz run below shows.
  EXPECT_EQ(ok->Warnings->size(), 2u);
  auto wide = v->ValidateConfiguration(uuid, R"({"radios":[{"channel_width":320}]})");
  ASSERT_TRUE(wide);
  EXPECT_FALSE(wide->IsValid);
  ASSERT_EQ(wide->Errors->size(), 1u);
  EXPECT_EQ((*wide->Errors)[0].Rule, "default_capability_check");
  // The field holds JSON text, so a string value keeps its quotes, unlike the bare 165 in the
  // worked example.
  EXPECT_EQ((*wide->Errors)[0].ConfigValue.text(), "\"N/A\"");
  EXPECT_EQ(wide->Warnings->size(), 1u);
  // Valid JSON is not enough: a list at the top level is refused as a configuration.
  auto list = v->ValidateConfiguration(uuid, "[1]");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().What(), ::testing::StartsWith("解析配置失敗: "));
}

TEST_F(ValidatorTest, GroupJoinChecks) {
  auto v = With("");
  const std::string bare = Device(std::nullopt);
  // With no capability record the demands are gathered into a single error. They are listed group
  // first, then templates, and 6 GHz appears twice because both ask for it; the template that is
  // not JSON adds nothing.
  auto r = v->ValidateDeviceCanJoinGroup(bare, R"({"radios":[{"band":"6G","channel_width":320}]})",
                                         {R"({"radios":[{"band":"6g"}]})", "not json"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsValid);
  ASSERT_EQ(r->Errors->size(), 1u);
  EXPECT_EQ((*r->Errors)[0].Rule, "group_capability_requirement");
  EXPECT_EQ((*r->Errors)[0].ConfigValue.text(),
            R"(["6GHz band support","320MHz bandwidth support","6GHz band support"])");

  // With a record each unmet demand is an error of its own. Templates are numbered from 1 by their
  // place in the list, and the one that is not JSON keeps its place, so the 6 GHz template is
  // reported as number 2.
  const std::string dual =
      Device(json{{"radios", {{{"band", "2G"}}, {{"band", "5G"}, {"bandwidth_supported_mhz", {"320"}}}}}});
  r = v->ValidateDeviceCanJoinGroup(
      dual, R"({"radios":[{"band":"6g","channel_width":480}]})",
      {"not json", R"({"radios":[{"band":"6G"}]})", R"({"radios":[{"channel_width":"320"}]})"});
  ASSERT_TRUE(r);
  EXPECT_THAT(Messages(*r),
              ElementsAre("band_not_supported|Band not supported|Group configuration requires 6GHz band, but device "
                          "does not support this band",
                          "band_not_supported|Band not supported|Template 2 requires 6GHz band, but device does not "
                          "support this band"))
      << "320 in the capability list covers 480; a text width is not read";
  // An unknown device gives an error and not an invalid result, even when the group demands
  // nothing.
  auto missing = v->ValidateDeviceCanJoinGroup("nobody", std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().What(), ::testing::StartsWith("獲取設備信息失敗: "));
}

}  // namespace
}  // namespace qelvar::services
