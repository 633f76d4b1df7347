// The validating configuration service over a real configuration service:
// the switch off, the group check before generation, batches and previews.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/capability_repository.h"
#include "internal/services/configuration/config_service_testing.h"
#include "internal/services/configuration/config_service_with_validation.h"
#include "platform/core/uuid.h"
#include "tests/server_harness.h"

namespace qelvar::services {
namespace {

using ::testing::HasSubstr;

// The validator's repositories are built on the database of f_, so devices, groups and templates
// that a test makes through f_ are what validation finds. Validation starts switched on, as the
// service's default is, and a test that wants it off calls SetValidationEnabled itself.
class ValidatingConfigTest : public ::testing::Test {
 protected:
  // f_ owns the configuration service, so the shared_ptr gets a deleter that does nothing; the
  // default one would delete an object it does not own. The path handed to the validator points
  // into this test's own temporary directory, at a file that no test here writes.
  ValidatingConfigTest()
      : f_(false),
        svc_(std::shared_ptr<ConfigService>(&f_.svc(), [](ConfigService*) {}),
             std::make_shared<CapabilityValidator>(
                 repository::NewDeviceCapabilityRepository(f_.schema().db()),
                 repository::NewDeviceRepository(f_.schema().db(), {.packaged = false}),
                 CapabilityValidatorOptions{{{dir_.path() / "none.yaml"}}})) {}

  // Stores `doc` straight into the table as the device's report, under a fixed hash and
  // verification time. A failed insert ends this helper alone, because ASSERT_TRUE returns from
  // the function it stands in; the calling test runs on.
  void Capabilities(const std::string& uuid, const std::string& doc) {
    ASSERT_TRUE(f_.schema().db().Pool().Exec(
        "INSERT INTO device_capabilities (id, device_uuid, schema_version, capabilities, capability_hash, "
        "verified_at) VALUES (?, ?, '1.0', ?, 'h', '2024-05-01 08:30:00')",
        {*core::NewUUID(), uuid, doc}));
  }

  // The order of the members matters: svc_ is built from dir_ and f_ and keeps a pointer into f_,
  // so it has to be declared last, which also makes it the first to be destroyed.
  tests::TempDir dir_;
  testing::ConfigFixture f_;
  ConfigServiceWithValidation svc_;
};

// A text that is not JSON and a UUID that belongs to no device made here both come back valid,
// which shows that neither is looked at while the switch is off.
TEST_F(ValidatingConfigTest, SwitchOffGivesPlainResults) {
  const models::Device d = f_.Device("plain");
  svc_.SetValidationEnabled(false);
  auto v = svc_.ValidateDeviceConfiguration(d.UUID, "not even json");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->IsValid);
  EXPECT_THAT(orm::ToJson(*v), HasSubstr(R"("errors":null,"warnings":null)")) << "a plain result writes null lists";
  auto existing = svc_.ValidateExistingConfiguration(d.UUID);
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->Errors);
  auto batch = svc_.BatchValidateConfigurations({d.UUID, "ghost"});
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_TRUE(batch["ghost"].IsValid);
  auto generated = svc_.GenerateFinalConfigurationWithValidation(d.UUID, orm::JSON(), orm::JSON());
  EXPECT_FALSE(generated.Error);
  EXPECT_TRUE(generated.Config);
  EXPECT_FALSE(generated.Result) << "no result while validation is off";
  // Unlike the call above, this one fills Result with a plain valid result while the switch is
  // off, so a caller cannot take a missing Result as the general sign of it.
  auto with_user = svc_.GenerateFinalConfigurationWithUserConfigAndTemplates(d.UUID, std::nullopt, orm::JSON(),
                                                                             orm::JSON(), std::nullopt);
  ASSERT_TRUE(with_user.Result);
  EXPECT_TRUE(with_user.Result->IsValid);
}

// The group's template asks for a 6g radio while the device reported 2G and 5G, so the refusal
// comes with the failed rule in Result and with no Config. The second device has no group, passes
// the group check and gets both a configuration and a result.
TEST_F(ValidatingConfigTest, GroupCheckRefusesBeforeGeneration) {
  const models::Template six = f_.Template("six", {.config = R"({"radios":[{"name":"r0","band":"6g"}]})"});
  const std::string group = f_.Group("g", "", {six.UUID});
  const models::Device d = f_.Device("dual", "", group);
  Capabilities(d.UUID, R"({"radios":[{"band":"2G"},{"band":"5G"}]})");
  auto refused = svc_.GenerateFinalConfigurationWithValidation(d.UUID, orm::JSON(), orm::JSON());
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->What(), "設備不支持群組配置要求");
  EXPECT_FALSE(refused.Config);
  ASSERT_TRUE(refused.Result);
  ASSERT_TRUE(refused.Result->Errors);
  EXPECT_EQ((*refused.Result->Errors)[0].Rule, "band_not_supported");

  const models::Device loner = f_.Device("loner");
  Capabilities(loner.UUID, R"({"radios":[{"band":"5G","channels":[36],"bandwidth_supported_mhz":[80]}]})");
  auto fine = svc_.GenerateFinalConfigurationWithValidation(loner.UUID, orm::JSON(), orm::JSON());
  ASSERT_FALSE(fine.Error) << fine.Error->What();
  ASSERT_TRUE(fine.Config);
  ASSERT_TRUE(fine.Result);
  // This pins the number of rules run on a full validation; a change to the rule set that alters
  // the count has to change it here too.
  EXPECT_EQ(fine.Result->CheckedRules, 8);
}

TEST_F(ValidatingConfigTest, BatchAndPreview) {
  const models::Device d = f_.Device("batch");
  // Three UUIDs give two entries, because the map is keyed by UUID. A device whose validation
  // cannot run is not dropped: it gets an invalid result whose first error carries the cause.
  auto batch = svc_.BatchValidateConfigurations({d.UUID, "ghost", d.UUID});
  ASSERT_EQ(batch.size(), 2u) << "a UUID given twice keeps its last run";
  EXPECT_TRUE(batch[d.UUID].IsValid) << orm::ToJson(batch[d.UUID]);
  EXPECT_FALSE(batch["ghost"].IsValid);
  ASSERT_TRUE(batch["ghost"].Errors);
  EXPECT_THAT((*batch["ghost"].Errors)[0].Message, ::testing::StartsWith("驗證失敗: "));

  PreviewConfigDetailedRequest req;
  req.DeviceUUID = d.UUID;
  req.UseDeviceContext = true;
  // The same device was valid in the batch above; this request brings its own device configuration
  // with a channel width of 320.
  req.DeviceConfig = R"({"radios":[{"name":"r0","channel_width":320}]})";
  auto preview = svc_.PreviewConfigurationDetailedWithValidation(req);
  ASSERT_TRUE(preview) << preview.error().What();
  const nlohmann::json shown = nlohmann::json::parse(preview->MarshalJSON());
  ASSERT_TRUE(shown.contains("validation_result")) << shown.dump();
  EXPECT_EQ(shown["validation_result"]["is_valid"], false) << "the preview succeeds, its validation does not";
  // With the same request and the switch off, the key is absent from the JSON, not present as
  // null.
  svc_.SetValidationEnabled(false);
  preview = svc_.PreviewConfigurationDetailedWithValidation(req);
  ASSERT_TRUE(preview);
  EXPECT_FALSE(nlohmann::json::parse(preview->MarshalJSON()).contains("validation_result"));
}

TEST_F(ValidatingConfigTest, UpdateRefusedUnlessThisCallSkipsValidation) {
  const models::Device d = f_.Device("narrow");
  Capabilities(d.UUID, R"({"radios":[{"band":"5G","channels":[36],"bandwidth_supported_mhz":[80]}]})");
  // The device reported 80 MHz as its one supported width, so a width of 320 fails validation.
  const std::optional<std::string> wide = R"({"radios":[{"name":"r0","channel_width":320}]})";
  auto refused = svc_.UpdateDeviceConfigurationWithValidation(d.UUID, std::nullopt, orm::JSON(), orm::JSON(), wide);
  ASSERT_TRUE(refused.Error);
  EXPECT_THAT(refused.Error->What(), ::testing::MatchesRegex("配置驗證失敗: [1-9][0-9]* 個錯誤"));
  ASSERT_TRUE(refused.Result);
  EXPECT_FALSE(refused.Result->IsValid);
  EXPECT_FALSE(refused.Config);
  // The refusal comes before the save, so no row may exist for the device at this point.
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM configs WHERE device_uuid = ?", {d.UUID}), 0);

  auto forced = svc_.UpdateDeviceConfigurationWithValidation(d.UUID, std::nullopt, orm::JSON(), orm::JSON(), wide,
                                                             /*skip_validation=*/true);
  ASSERT_FALSE(forced.Error) << forced.Error->What();
  EXPECT_FALSE(forced.Result);
  ASSERT_TRUE(forced.Config);
  f_.ExpectDownloadMatchesStored(d);
  // The skip was this call's alone.
  auto again = svc_.UpdateDeviceConfigurationWithValidation(d.UUID, std::nullopt, orm::JSON(), orm::JSON(), wide);
  EXPECT_TRUE(again.Error);

  // A value a UCI file cannot hold is refused before generation.
  auto unsafe = svc_.UpdateDeviceConfigurationWithValidation(
      d.UUID, std::nullopt, orm::JSON(nlohmann::json{{"ssid", "a\rb"}}), orm::JSON(), std::nullopt,
      /*skip_validation=*/true);
  // The value of ssid holds a carriage return. Skipping capability validation does not switch this
  // check off, and the error names the path of the offending value.
  ASSERT_TRUE(unsafe.Error);
  EXPECT_TRUE(core::Is(*unsafe.Error, kUnsafeConfigValue));
  EXPECT_THAT(unsafe.Error->What(), HasSubstr("variables.ssid"));
}

}  // namespace
}  // namespace qelvar::services
