/*
 * Checks the capability and validation records against a real database table and against exact
 * JSON text. One sample document feeds the storage, parsing and round-trip tests, so changing it
 * affects several expectations. The error cases compare whole messages, prefix included, which
 * fixes the wording as well as the failure. The validation tests concentrate on the difference
 * between null, empty and omitted values.
 */
#include "internal/models/capability.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/models/records_testing.h"
#include "platform/core/uuid.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using testing::JsonKeys;

// The table as its migration text creates it.
constexpr const char* kCapabilityTable =
    "CREATE TABLE IF NOT EXISTS device_capabilities (id VARCHAR(36) PRIMARY KEY, device_uuid VARCHAR(36) NOT NULL, "
    "vendor VARCHAR(64), model VARCHAR(64), serial_number VARCHAR(128), firmware_version VARCHAR(64), "
    "schema_version VARCHAR(10) NOT NULL, capabilities JSON NOT NULL, capability_hash VARCHAR(128) NOT NULL, "
    "hash_algorithm VARCHAR(32) NOT NULL DEFAULT 'JCS-SHA256-BASE64URL', has_2_4g BOOLEAN DEFAULT FALSE, "
    "has_5g BOOLEAN DEFAULT FALSE, has_6g BOOLEAN DEFAULT FALSE, supports_wifi6 BOOLEAN DEFAULT FALSE, "
    "supports_wifi6e BOOLEAN DEFAULT FALSE, supports_wifi7 BOOLEAN DEFAULT FALSE, verified_at TIMESTAMP NOT NULL, "
    "session_token VARCHAR(128), created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (device_uuid) REFERENCES devices(uuid) ON DELETE "
    "CASCADE)";

// Several keys are left out, among them "tpc_supported", "nss_rx" and "80211v", so the tests can
// see missing keys read as zero or false. "eht" has only "320mhz", which the round-trip test
// relies on.
constexpr const char* kDocument = R"({
  "schema_version": "1.0",
  "regulatory": {"country_code": "DE", "dfs_supported": true},
  "radios": [{"name": "radio0", "band": "5g", "standards": ["ax"], "channels": [36, 40],
              "bandwidth_supported_mhz": [20, 40, 80], "nss_tx": 2, "he": {"supported": true, "twt": true},
              "eht": {"320mhz": false}, "limits": {"max_bssid": 8}}],
  "security": {"wpa2_psk": true, "pmf": {"supported": true}, "cipher_suites": ["CCMP"]},
  "rrm_roaming": {"80211k": true, "80211r": true},
  "system": {"limits": {"max_sta_total": 128}}
})";

TEST(DeviceCapabilityTest, DefaultsAndJsonForm) {
  sql::TestDir dir;
  orm::DB db = testing::OpenRecordsDB<>(dir);
  // The table is created from the migration text by hand, and must exist before the first Create.
  ASSERT_TRUE(db.Exec(kCapabilityTable));
  DeviceCapability cap;
  cap.DeviceUUID = "dev-1";
  cap.SchemaVersion = "1.0";
  cap.Capabilities = *orm::JSON::Parse(kDocument);
  cap.CapabilityHash = "hash";
  cap.VerifiedAt = core::Now();
  ASSERT_TRUE(db.Create(cap));
  // Neither the key nor the hash algorithm was set above; Create fills both into the record in
  // memory, not just into the row.
  EXPECT_TRUE(core::IsUUID(cap.ID));
  EXPECT_EQ(cap.HashAlgorithm, "JCS-SHA256-BASE64URL");

  auto got = db.Get<DeviceCapability>(cap.ID);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->HashAlgorithm, "JCS-SHA256-BASE64URL");
  // The document describes a 5g radio with "he" support, yet the flags stay false: storing a
  // record does not derive them.
  EXPECT_FALSE(got->Has24G || got->Has5G || got->Has6G || got->SupportsWiFi6 || got->SupportsWiFi6E ||
               got->SupportsWiFi7);
  EXPECT_EQ(got->Capabilities, cap.Capabilities);

  // One record per device.
  DeviceCapability second = cap;
  // With the key cleared, a new one is made, so the failure below can only come from the repeated
  // device_uuid and not from the primary key.
  second.ID.clear();
  // The migration text above has no unique constraint on device_uuid, so the index is added here,
  // before the second Create that has to fail on it.
  EXPECT_TRUE(db.Exec("CREATE UNIQUE INDEX idx_device_capabilities_device_uuid ON device_capabilities(device_uuid)"));
  EXPECT_FALSE(db.Create(second));

  const std::string text = orm::ToJson(*got);
  // Compares names and order. The unset vendor, model, serial number, firmware version, session
  // token and device are absent, while false flags are still written.
  EXPECT_EQ(JsonKeys(text),
            (std::vector<std::string>{"id", "device_uuid", "schema_version", "capabilities", "capability_hash",
                                      "hash_algorithm", "has_2_4g", "has_5g", "has_6g", "supports_wifi6",
                                      "supports_wifi6e", "supports_wifi7", "verified_at", "created_at", "updated_at"}));
  got->Vendor = "Acme";
  got->SessionToken = "t";
  // Even a default device counts as present, because the optional then holds a value.
  got->Device = Device{};
  auto j = nlohmann::json::parse(orm::ToJson(*got));
  EXPECT_EQ(j["vendor"], "Acme");
  EXPECT_EQ(j["session_token"], "t");
  EXPECT_TRUE(j.contains("device"));
}

TEST(DeviceCapabilityTest, ParseCapabilities) {
  DeviceCapability cap;
  cap.Capabilities = *orm::JSON::Parse(kDocument);
  auto detail = cap.ParseCapabilities();
  ASSERT_TRUE(detail) << detail.error().What();
  EXPECT_EQ(detail->Regulatory.CountryCode, "DE");
  ASSERT_EQ(detail->Radios.size(), 1u);
  EXPECT_EQ(detail->Radios[0].Channels, (std::vector<int>{36, 40}));
  EXPECT_TRUE(detail->Radios[0].HE.TWT);
  EXPECT_EQ(detail->Radios[0].Limits.MaxBSSID, 8);
  EXPECT_TRUE(detail->RRMRoaming.R80211);
  // "80211v" is not in the document, unlike its two neighbours, so this reads the default.
  EXPECT_FALSE(detail->RRMRoaming.V80211);
  EXPECT_EQ(detail->System.Limits.MaxStaTotal, 128);

  // Each case pairs a document with the full expected message. They cover a wrong list element, a
  // fraction for an integer, an object in place of a list and a wrong kind two levels down. The
  // last one must succeed: unknown keys are ignored and null counts as missing.
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"radios": [{"channels": ["36"]}]})",
       "failed to parse capabilities: json: cannot unmarshal string into field RadioCapability.channels of type int"},
      {R"({"radios": [{"nss_tx": 1.5}]})",
       "failed to parse capabilities: json: cannot unmarshal number into field RadioCapability.nss_tx of type int"},
      {R"({"radios": {"name": "x"}})",
       "failed to parse capabilities: json: cannot unmarshal object into field CapabilityDetail.radios of type "
       "[]RadioCapability"},
      {R"({"security": {"pmf": {"supported": "yes"}}})",
       "failed to parse capabilities: json: cannot unmarshal string into field PMFCapability.supported of type bool"},
      {R"({"unknown": 1, "regulatory": null})", ""},
  };
  for (const auto& c : cases) {
    DeviceCapability bad;
    bad.Capabilities = *orm::JSON::Parse(c.doc);
    auto r = bad.ParseCapabilities();
    // Success is mapped to an empty text so that good and bad cases share one comparison.
    EXPECT_EQ(r ? "" : r.error().What(), c.error) << c.doc;
  }
  // No document at all reads as an empty one.
  EXPECT_TRUE(DeviceCapability{}.ParseCapabilities());
}

TEST(CapabilityDetailTest, NestedRecordsAlwaysWritten) {
  CapabilityDetail empty;
  // Fixes the exact text, key order included. "radios" is missing because it is empty, while the
  // empty "cipher_suites" is written as [].
  EXPECT_EQ(empty.ToJson(),
            R"({"schema_version":"","regulatory":{"country_code":"","dfs_supported":false,"tpc_supported":false},)"
            R"("security":{"wpa2_psk":false,"ieee8021x":false,"pmf":{"supported":false,"required_toggle":false},)"
            R"("wpa3_sae":false,"owe":false,"cipher_suites":[]},"rrm_roaming":{"80211k":false,"80211v":false,)"
            R"("80211r":false},"system":{"limits":{"max_sta_total":0}}})");
  CapabilityDetail parsed;
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(kDocument), parsed));
  CapabilityDetail again;
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(parsed.ToJson()), again));
  // The structs define no equality, so the written texts are compared. The first pass adds the
  // missing keys with their defaults; the second must add and lose nothing.
  EXPECT_EQ(again.ToJson(), parsed.ToJson());
  EXPECT_NE(parsed.ToJson().find(R"("eht":{"supported":false,"320mhz":false})"), std::string::npos);
}

TEST(ValidationRecordsTest, JsonForms) {
  ValidationResult result;
  result.IsValid = true;
  result.CheckedRules = 3;
  auto j = nlohmann::json::parse(orm::ToJson(result));
  // The lists were never made, so they are written as null, and the keys are still there.
  EXPECT_TRUE(j["errors"].is_null());
  EXPECT_TRUE(j["warnings"].is_null());
  EXPECT_FALSE(j.contains("config_checksum"));
  // Calling emplace without arguments makes an empty list, which turns null into [].
  result.Errors.emplace();
  result.Warnings.emplace();
  j = nlohmann::json::parse(orm::ToJson(result));
  EXPECT_EQ(j["errors"], nlohmann::json::array());
  EXPECT_EQ(j["warnings"], nlohmann::json::array());

  CapabilityValidationError err;
  err.Rule = "max_channel";
  // Raw JSON text is written as is, so "165" comes out as the number 165 and not as a string.
  err.ConfigValue = orm::RawJSON("165");
  result.Errors->push_back(err);
  j = nlohmann::json::parse(orm::ToJson(result));
  EXPECT_EQ(j["errors"][0]["config_value"], 165);
  // The limit was never set: its key stays, with null, while the empty suggestion below is
  // dropped.
  EXPECT_TRUE(j["errors"][0]["capability_limit"].is_null());
  EXPECT_FALSE(j["errors"][0].contains("suggestion"));

  ValidationRules rules;
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(R"({"validation_rules": [
      {"name": "channel", "rule": "in_list", "path_in_config": "radios.0.channel", "severity": "error"},
      {"name": "tx", "config_value": {"max": 20}, "severity": "warning"}]})"),
                       rules));
  ASSERT_EQ(rules.Rules.size(), 2u);
  EXPECT_FALSE(nlohmann::json::parse(orm::ToJson(rules.Rules[0])).contains("config_value"));
  // The space after the colon is gone because the value is encoded again from the parsed form, not
  // copied from the source text.
  EXPECT_EQ(rules.Rules[1].ConfigValue.text(), R"({"max":20})");
  EXPECT_EQ(nlohmann::json::parse(rules.ToJson())["validation_rules"].size(), 2u);

  ValidationRules broken;
  // The message names the element's record, ValidationRule, and not the list or the position in
  // it.
  EXPECT_EQ(ErrorText(ReadJson(nlohmann::json::parse(R"({"validation_rules": [{"name": 5}]})"), broken)),
            "json: cannot unmarshal number into field ValidationRule.name of type string");
}

}  // namespace
}  // namespace qelvar::models
