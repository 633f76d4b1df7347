/*
 * Checks the configuration service against a database with the full schema, running each test once
 * for either value of the fixture's packaged flag. A test seeds devices, templates and groups,
 * calls the service, then reads configs, config_history, devices or monitoring rows with plain
 * SQL, so it sees what was stored and not just what was returned. Several tests change rows behind
 * the service's back to make the record stale before the next call. The recurring check is that
 * the stored checksum equals that of a download archive built at that moment.
 */
#include "internal/services/configuration/config_service.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/configuration/config_service_testing.h"
#include "platform/crypto/crypto.h"

namespace qelvar::services {
namespace {

using nlohmann::json;
using testing::ConfigFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TemplateSpec;

// GoogleTest constructs a new object for each test and parameter value, so counts and versions in
// one test do not depend on rows seeded by another.
class ConfigServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  ConfigServiceTest() : f_(GetParam()) {}

  // The column name is pasted into the SQL text, so it must be a literal from the test; only the
  // UUID is bound. Values come back as text, which is why versions are compared with "1" rather
  // than 1.
  std::string Col(const std::string& column, const models::Device& d) {
    return f_.Scalar("SELECT " + column + " FROM configs WHERE device_uuid = ?", {d.UUID});
  }
  // The note is matched in full, so rewording a change note in the service turns these counts to
  // 0.
  int64_t History(const models::Device& d, const std::string& note) {
    return f_.Count("SELECT COUNT(*) FROM config_history WHERE device_uuid = ? AND change_note = ?", {d.UUID, note});
  }

  ConfigFixture f_;
};

// Bool() supplies false and true, and the generator turns them into readable suffixes: false runs
// as Mapper, true as HandWritten.
INSTANTIATE_TEST_SUITE_P(Paths, ConfigServiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(ConfigServiceTest, FirstReadStoresTheDefaultConfiguration) {
  const auto req = f_.Template("req", {.config = R"({"general":{"timezone":"UTC"}})", .required = true});
  // Both flags are set here so that the template qualifies twice for the same device.
  const auto both = f_.Template("both", {.config = R"({"x":{"b":1}})", .required = true, .is_default = true});
  const auto def = f_.Template("def", {.config = R"({"x":{"d":1}})", .is_default = true});
  const models::Device d = f_.Device("ap-1");

  auto record = f_.svc().GetDeviceConfiguration(d.UUID);
  ASSERT_TRUE(record) << record.error().What();
  EXPECT_EQ(Col("status", d), "pending");
  EXPECT_EQ(Col("version", d), "1");
  EXPECT_EQ(Col("context", d), "{}");
  // Required first, then the default ones that are not required as well.
  std::vector<std::string> order;
  // The column named order is an SQL keyword and has to stay quoted.
  auto rows = f_.schema().db().Pool().Query(
      "SELECT template_uuid, applied_by FROM device_config_templates WHERE device_uuid = ? ORDER BY \"order\"",
      {d.UUID});
  for (const auto& r : *rows) {
    order.push_back(r.Text(0));
    EXPECT_EQ(r.Text(1), "system");
  }
  // Three rows and not four, because the template that is both required and default is attached
  // once. Only the last place is pinned; the order of the two required templates between
  // themselves is left open.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], def.UUID);
  // The checksum is reached by separate routes, the download calculation, a built archive and the
  // returned record, and all must agree with the column.
  EXPECT_EQ(*f_.svc().calculateDeviceChecksumForDownload(d.UUID), Col("checksum", d));
  f_.ExpectDownloadMatchesStored(d);
  EXPECT_EQ(record->Checksum, Col("checksum", d));
}

TEST_P(ConfigServiceTest, ReadOnlyStoresNothingWriteModeRefreshes) {
  const models::Device d = f_.Device("ap-1");
  ASSERT_TRUE(f_.svc().GetDeviceConfiguration(d.UUID));
  const std::string first = Col("checksum", d);
  // The template arrives after the record was stored, so the stored configuration is now out of
  // date without any call having touched it.
  f_.Template("new-required", {.config = R"({"general":{"hostname":"changed"}})", .required = true});

  auto ro = f_.svc().GetDeviceConfigurationReadOnly(d.UUID);
  ASSERT_TRUE(ro) << ro.error().What();
  EXPECT_THAT(ro->RenderedConfig.text(), HasSubstr("changed"));
  // In this one result the document is freshly rendered while the checksum is still the stored
  // one, so the two do not belong together until a write-mode read.
  EXPECT_EQ(ro->Checksum, first);
  EXPECT_EQ(Col("checksum", d), first);
  EXPECT_EQ(Col("version", d), "1");

  // A new record is already pending. Moving it to applied first makes the later return to pending
  // visible.
  ASSERT_TRUE(f_.svc().ReportConfigStatus(d.UUID, "applied", ""));
  auto rw = f_.svc().GetDeviceConfiguration(d.UUID);
  ASSERT_TRUE(rw) << rw.error().What();
  EXPECT_NE(Col("checksum", d), first);
  EXPECT_EQ(Col("status", d), "pending");
  // The version went from 1 to 2 across a status report and a refresh, so the report by itself
  // does not raise it.
  EXPECT_EQ(Col("version", d), "2");
  EXPECT_EQ(f_.Scalar("SELECT config_status FROM devices WHERE uuid = ?", {d.UUID}), "pending");
  f_.ExpectDownloadMatchesStored(d);
  // The history row keeps the very archive a download serves.
  EXPECT_EQ(History(d, "Configuration updated via group/template change"), 1);
  auto archive = f_.svc().BuildDownloadArchive(d.UUID, d.Name);
  // hex() gives upper-case digits, so lower() is needed before the text can equal the encoded
  // archive. Comparing the bytes proves more than comparing checksums would.
  EXPECT_EQ(
      f_.Scalar("SELECT lower(hex(tar_gz_data)) FROM config_history WHERE device_uuid = ? AND modified_by = 'system'",
                {d.UUID}),
      crypto::HexEncode(archive->archive));
  // Nothing changed since: a second read writes nothing.
  ASSERT_TRUE(f_.svc().GetDeviceConfiguration(d.UUID));
  EXPECT_EQ(Col("version", d), "2");
}

TEST_P(ConfigServiceTest, TagMatchedTemplates) {
  // The double space checks that tags are split on runs of blanks: the device has the tags lobby
  // and floor2.
  const models::Device d = f_.Device("ap-1", "lobby  floor2");
  f_.Template("lobby", {.config = "{}", .tags = R"(["lobby"])"});
  f_.Template("floor", {.config = "{}", .tags = R"(["floor2"])"});
  // This one matches the lobby tag too, but it is required, so it must not appear again among the
  // tag matches.
  f_.Template("req-tagged", {.config = "{}", .required = true, .tags = R"(["lobby"])"});
  f_.Template("other", {.config = "{}", .tags = R"(["cellar"])"});
  auto record = f_.svc().GetDeviceConfiguration(d.UUID);
  ASSERT_TRUE(record) << record.error().What();
  // The first read made the record; the second lists the matches.
  record = f_.svc().GetDeviceConfiguration(d.UUID);
  ASSERT_TRUE(record);
  std::vector<std::string> names;
  for (const auto& t : record->TagMatchedTemplates) names.push_back(t.Name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("lobby", "floor"));
  f_.ExpectDownloadMatchesStored(d);
}

TEST_P(ConfigServiceTest, DeletedGroupIsReassignedOnce) {
  const auto gt = f_.Template("gt", {.config = R"({"x":{"g":1}})"});
  const std::string group = f_.Group("doomed", "", {gt.UUID});
  const models::Device d = f_.Device("ap-1");
  // The record has to exist before the group is set; otherwise the first read would build it for
  // the group and there would be no reassignment to observe.
  ASSERT_TRUE(f_.svc().GetDeviceConfiguration(d.UUID));  // record built for no group
  // Plain SQL moves the device without the service knowing, which leaves the record naming no
  // group.
  ASSERT_TRUE(f_.schema().db().Pool().Exec("UPDATE devices SET \"group\" = ? WHERE uuid = ?", {group, d.UUID}));
  // The device row keeps the id of a group that no longer exists, so the service has to cope with
  // a group it cannot look up.
  ASSERT_TRUE(f_.schema().db().Pool().Exec("DELETE FROM groups WHERE id = ?", {group}));

  // Even the read-only call writes in this case: it stores the group id, raises the version to 2
  // and adds a history row.
  ASSERT_TRUE(f_.svc().GetDeviceConfigurationReadOnly(d.UUID));
  EXPECT_EQ(History(d, "Group assignment updated"), 1);
  EXPECT_EQ(Col("group_uuid", d), group);
  EXPECT_EQ(Col("version", d), "2");
  // COALESCE makes a NULL archive count as length 0, so this passes for a missing or an empty one:
  // the group note is recorded without an archive.
  EXPECT_EQ(f_.Scalar("SELECT COALESCE(length(tar_gz_data), 0) FROM config_history "
                      "WHERE change_note = 'Group assignment updated'"),
            "0");
  ASSERT_TRUE(f_.svc().GetDeviceConfiguration(d.UUID));
  // The record now names the same group as the device, so the later read finds nothing to reassign
  // and the count stays at 1.
  EXPECT_EQ(History(d, "Group assignment updated"), 1);
  f_.ExpectDownloadMatchesStored(d);
}

TEST_P(ConfigServiceTest, AGroupChangeReachesTheDownload) {
  // The two templates write to different top-level keys, x and y, so a value under y can only have
  // come from group b.
  const auto ta = f_.Template("ta", {.config = R"({"x":{"group":"a"}})"});
  const auto tb = f_.Template("tb", {.config = R"({"y":{"group":"b"}})"});
  const std::string a = f_.Group("a", "", {ta.UUID});
  const std::string b = f_.Group("b", "", {tb.UUID});
  const models::Device d = f_.Device("ap-1", "", a);
  ASSERT_TRUE(f_.svc().GetDeviceConfiguration(d.UUID));
  EXPECT_EQ(Col("group_uuid", d), a);
  // The device moves; the record still names the old group.
  ASSERT_TRUE(f_.schema().db().Pool().Exec("UPDATE devices SET \"group\" = ? WHERE uuid = ?", {b, d.UUID}));
  ASSERT_TRUE(f_.svc().GetDeviceConfiguration(d.UUID));
  EXPECT_EQ(Col("group_uuid", d), b);
  auto doc = f_.svc().GetDeviceConfigurationByID(d.UUID);
  ASSERT_TRUE(doc);
  // The new group's templates are layers now (the record's own layer, made
  // with the first configuration, still holds what group a gave it).
  EXPECT_EQ(json::parse(*doc)["y"]["group"], "b");
  f_.ExpectDownloadMatchesStored(d);
}

TEST_P(ConfigServiceTest, ConfigTypesAndGenerationLists) {
  models::Template t;
  // The presence of a key decides, not its content: both arrays are empty and still give
  // Interfaces and DNS, while the unrecognised key gives nothing.
  t.Config = R"({"interfaces":[],"dns_servers":[],"unknown":1})";
  EXPECT_THAT(ConfigService::getConfigTypes(t), ::testing::UnorderedElementsAre("Interfaces", "DNS"));
  // A document that is valid JSON but not an object yields an empty list instead of an exception.
  t.Config = "[1]";
  EXPECT_TRUE(ConfigService::getConfigTypes(t).empty());

  const auto dt = f_.Template("dt", {.config = R"({"x":{"stored":1}})"});
  const models::Device d = f_.Device("ap-1");
  ASSERT_TRUE(f_.svc().GetDeviceConfiguration(d.UUID));
  // The template is neither required, default nor tagged, so attaching it by hand is what puts it
  // into the device's stored list.
  ASSERT_TRUE(f_.configs().UpdateTemplates(d.UUID, {dt.UUID}, repository::kAppliedByUser));
  // An absent list means the templates stored for the device, so the attached one shows up. The
  // empty list further down means no templates at all. Callers must not turn one into the other.
  auto with_none = f_.svc().generateFinalConfigurationWithUserConfig(d.UUID, std::nullopt, {}, {}, std::nullopt);
  ASSERT_TRUE(with_none) << with_none.error().What();
  EXPECT_THAT(*with_none, HasSubstr("stored"));
  auto with_empty =
      f_.svc().generateFinalConfigurationWithUserConfig(d.UUID, std::vector<std::string>{}, {}, {}, std::nullopt);
  ASSERT_TRUE(with_empty);
  EXPECT_THAT(*with_empty, ::testing::Not(HasSubstr("stored")));
}

TEST_P(ConfigServiceTest, EffectiveDocumentWithoutARecordStoresNothing) {
  f_.Template("req", {.config = R"({"general":{"timezone":"UTC"}})", .required = true});
  f_.Template("tag", {.config = R"({"x":{"t":1}})", .tags = R"(["t1"])"});
  const models::Device d = f_.Device("ap-1", "t1");
  auto doc = f_.svc().GetDeviceConfigurationByID(d.UUID);
  ASSERT_TRUE(doc) << doc.error().What();
  // Both sides are parsed first, so key order and spacing do not matter. The document joins the
  // required layer and the tag-matched one although no record exists.
  EXPECT_EQ(json::parse(*doc), json::parse(R"({"general":{"timezone":"UTC"},"x":{"t":1}})"));
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM configs"), 0);
}

TEST_P(ConfigServiceTest, FailedMergeStoresTheEmptyDocument) {
  // The text is valid JSON but an array, so it can be stored as a template and yet cannot be
  // merged as a configuration layer.
  f_.Template("broken", {.config = "[1]", .required = true});
  const models::Device d = f_.Device("ap-1");
  auto record = f_.svc().generateDefaultConfig(d.UUID);
  ASSERT_TRUE(record) << record.error().What();
  EXPECT_EQ(Col("config", d), "{}");
  // The checksum has to be that of the archive made from the empty document, so that a record left
  // by a failed merge still agrees with its own download.
  auto expected = f_.svc().calculateTarGzChecksumWithData("{}", d.Name);
  EXPECT_EQ(Col("checksum", d), expected->checksum);
}

TEST_P(ConfigServiceTest, ChecksumServing) {
  const models::Device d = f_.Device("ap-1");
  auto first = f_.svc().GetConfigChecksum(d.UUID);
  ASSERT_TRUE(first) << first.error().What();
  // An MD5 digest written in hexadecimal is 32 characters long.
  EXPECT_EQ(first->size(), 32u);
  // The time is kept so that the next poll can be shown to leave the row alone when the checksum
  // is already right.
  const std::string updated = Col("updated_at", d);
  EXPECT_EQ(*f_.svc().GetConfigChecksum(d.UUID), *first);
  EXPECT_EQ(Col("updated_at", d), updated);

  // A checksum some writer wiped or got wrong is never served: the poll
  // renders and stores the download's.
  for (const char* stored : {"", "0123456789abcdef0123456789abcdef"}) {
    // The second value has the right length and only hexadecimal digits, so its form cannot give
    // it away; the service has to compare it with a real rendering.
    ASSERT_TRUE(
        f_.schema().db().Pool().Exec("UPDATE configs SET checksum = ? WHERE device_uuid = ?", {stored, d.UUID}));
    auto healed = f_.svc().GetConfigChecksum(d.UUID);
    ASSERT_TRUE(healed) << healed.error().What();
    EXPECT_EQ(*healed, *first) << stored;
    EXPECT_EQ(Col("checksum", d), *first) << stored;
  }

  // Registration's fallback record counts as none.
  ASSERT_TRUE(
      f_.schema().db().Pool().Exec("UPDATE configs SET checksum = 'fallback-0123' WHERE device_uuid = ?", {d.UUID}));
  auto regenerated = f_.svc().GetConfigChecksum(d.UUID);
  ASSERT_TRUE(regenerated) << regenerated.error().What();
  EXPECT_EQ(*regenerated, *first);
  EXPECT_EQ(Col("checksum", d), *first);
  // The fallback record is filled in or replaced, not joined by a second one for the same device.
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM configs"), 1);

  // An unknown key must give this particular error, which callers can tell apart from a database
  // failure.
  EXPECT_TRUE(core::Is(f_.svc().GetDeviceByKey("no-such-key").error(), core::kRecordNotFound));
  EXPECT_FALSE(f_.svc().GetConfigChecksum("no-such-device"));
}

TEST_P(ConfigServiceTest, RecalculateWritesOnlyAChange) {
  const models::Device d = f_.Device("ap-1");
  ASSERT_TRUE(f_.svc().GetConfigChecksum(d.UUID));
  ASSERT_TRUE(f_.svc().recalculateChecksumForDevice(d.UUID));
  // The recalculated checksum equals the stored one, so nothing is written and the version stays
  // at 1.
  EXPECT_EQ(Col("version", d), "1");
  // Wiping the checksum creates a difference to repair, and the applied status makes the fall back
  // to pending observable.
  ASSERT_TRUE(f_.schema().db().Pool().Exec("UPDATE configs SET checksum = '', status = 'applied' WHERE device_uuid = ?",
                                           {d.UUID}));
  ASSERT_TRUE(f_.svc().UpdateChecksumForDevice(d.UUID));
  EXPECT_EQ(Col("version", d), "2");
  EXPECT_EQ(Col("status", d), "pending");
  f_.ExpectDownloadMatchesStored(d);
  EXPECT_FALSE(f_.svc().recalculateChecksumForDevice("no-such-device"));
}

TEST_P(ConfigServiceTest, StatusReports) {
  const models::Device d = f_.Device("ap-1");
  // No record yet: made and given the status in the same call.
  ASSERT_TRUE(f_.svc().ReportConfigStatus(d.UUID, "applied", ""));
  EXPECT_EQ(Col("status", d), "applied");
  // Scalar's text for a NULL column is the value compared here, so the assertion says that an
  // applied report sets the time.
  EXPECT_NE(Col("last_applied", d), "<NULL>");

  ASSERT_TRUE(f_.schema().db().Pool().Exec("UPDATE configs SET version = 4 WHERE device_uuid = ?", {d.UUID}));
  // The record is read again after the version was set by hand, so the history row saved from it
  // carries version 4 and belongs to the current version.
  auto record = f_.configs().GetByDeviceUUID(d.UUID);
  ASSERT_TRUE(f_.configs().SaveConfigHistory(*record, "", "v4"));
  ASSERT_TRUE(f_.svc().ReportConfigStatus(d.UUID, "applied", "fine"));
  // One report reaches three places: the configs row, the matching history row and the device row.
  // The message is kept as the reason even when the status is applied.
  EXPECT_EQ(f_.Scalar("SELECT status FROM config_history WHERE change_note = 'v4'"), "applied");
  EXPECT_EQ(f_.Scalar("SELECT config_status FROM devices WHERE uuid = ?", {d.UUID}), "applied");
  EXPECT_EQ(f_.Scalar("SELECT config_error_reason FROM devices WHERE uuid = ?", {d.UUID}), "fine");

  // Words are matched exactly, including case: "Applied" and "failed" are accepted without an
  // error but stored as pending, while "error" is stored as it is.
  for (const auto& [reported, stored] : std::vector<std::pair<std::string, std::string>>{
           {"Applied", "pending"}, {"failed", "pending"}, {"", "pending"}, {"error", "error"}}) {
    ASSERT_TRUE(f_.svc().ReportConfigStatus(d.UUID, reported, "m"));
    EXPECT_EQ(Col("status", d), stored) << reported;
  }
  EXPECT_FALSE(f_.svc().ReportConfigStatus("no-such-device", "applied", ""));
}

TEST_P(ConfigServiceTest, PlainMonitoringFigures) {
  const models::Device d = f_.Device("ap-1");
  using Form = std::map<std::string, std::vector<std::string>>;
  // Each figure has its own limits: 95 is critical for the processor but only a warning for
  // memory. The first case holds memory and disk at 50 so that the 71 alone explains the warning.
  const struct {
    Form form;
    const char* health;
  } cases[] = {
      {{{"cpu", {"71"}}, {"memory", {"50"}}, {"disk", {"50"}}}, "warning"},
      {{{"memory", {"95"}}}, "warning"},
      {{{"disk", {"96"}}}, "critical"},
      {{{"cpu", {"95"}}}, "critical"},
      {{}, "ok"},
      {{{"cpu", {"NaN"}}}, "ok"},
  };
  for (const auto& c : cases) {
    // The cases run in order on one device. The empty form after a critical one must give ok, so
    // health follows from the present form and is not carried over.
    ASSERT_TRUE(f_.svc().UpdateMonitoringStatusFromForm(d.UUID, c.form));
    EXPECT_EQ(f_.Scalar("SELECT health_status FROM devices WHERE uuid = ?", {d.UUID}), c.health);
  }
  // A count that is not a number is stored as 0 and does not fail the report; the valid figure
  // beside it is still stored.
  ASSERT_TRUE(f_.svc().UpdateMonitoringStatusFromForm(d.UUID, {{"wifi_clients", {"many"}}, {"cpu", {"12.5"}}}));
  EXPECT_EQ(f_.Scalar("SELECT wifi_clients FROM monitoring_statuses WHERE device_uuid = ?", {d.UUID}), "0");
  EXPECT_EQ(f_.Scalar("SELECT cpu_usage FROM monitoring_statuses WHERE device_uuid = ?", {d.UUID}), "12.5");
}

TEST_P(ConfigServiceTest, DocumentChecksums) {
  auto bad = f_.svc().calculateTarGzChecksumWithData("[1]", "ap");
  ASSERT_FALSE(bad);
  // Here the failure reaches the caller, unlike in generateDefaultConfig, which stores the empty
  // document instead.
  EXPECT_THAT(bad.error().What(), ::testing::StartsWith("failed to convert configuration to tar.gz: "));
  const auto a = f_.svc().calculateTarGzChecksumWithData(R"({"b":{"x":1},"a":[1]})", "ap-1");
  // The same document as above with other key order, spacing and device name. Equal checksums mean
  // none of these may reach the archive bytes.
  const auto b = f_.svc().calculateTarGzChecksumWithData("{ \"a\" : [1], \"b\" : {\"x\" : 1} }", "renamed");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->checksum, b->checksum);
  // The digest is taken over the archive itself, so archives must be byte for byte repeatable; a
  // build time in a tar or gzip header would break every comparison.
  EXPECT_EQ(a->checksum, crypto::Md5Hex(a->archive));
}

// The rule of the road: for every kind of device, after every writer, the
// stored checksum is the MD5 of what a download serves.
TEST_P(ConfigServiceTest, StoredChecksumIsAlwaysTheDownloads) {
  const auto req = f_.Template(
      "req", {.config = R"({"general":{"timezone":"UTC"},"firewall":{"rules":[{"n":"r"}]}})", .required = true});
  f_.Template("def", {.config = R"({"general":{"ntp_servers":["b.pool","a.pool"]}})", .is_default = true});
  f_.Template("tagged", {.config = R"({"interfaces":[{"name":"lan","type":"bridge"}]})", .tags = R"(["lobby"])"});
  // The placeholder has the default hq. This template is neither required, default nor tagged, so
  // a device gets it only by being given it.
  const auto vars = f_.Template(
      "vars", {.config = R"({"general":{"description":"{{site}}"}})", .variables = {{"site", "string", "hq"}}});
  const auto gt = f_.Template("group-t", {.config = R"({"interfaces":[{"name":"wan","type":"ethernet"}]})"});
  const std::string group = f_.Group("g", R"({"general":{"hostname":"grouped"}})", {gt.UUID});

  // Each device takes its layers from a different source: the common templates alone, a tag, a
  // group, and below a configuration of its own.
  std::vector<models::Device> devices = {f_.Device("plain"), f_.Device("tagged", "lobby"),
                                         f_.Device("grouped", "", group)};
  const models::Device custom = f_.Device("custom");
  devices.push_back(custom);
  // The first poll creates the records. Without it the UPDATE for the custom device would match no
  // row and its layer would be lost silently.
  for (const auto& d : devices) ASSERT_TRUE(f_.svc().GetConfigChecksum(d.UUID)) << d.Name;
  // A custom layer and context variables on one device.
  ASSERT_TRUE(f_.schema().db().Pool().Exec(
      "UPDATE configs SET config = ?, context = ? WHERE device_uuid = ?",
      {R"({"general":{"hostname":"own"}})", R"({"variables":{"site":"branch"}})", custom.UUID}));
  // With this template attached, the site variable has two candidates, hq from the template and
  // branch from the context stored above.
  ASSERT_TRUE(f_.configs().UpdateTemplates(custom.UUID, {req.UUID, vars.UUID}, repository::kAppliedByUser));

  for (const auto& d : devices) {
    ASSERT_TRUE(f_.svc().GetDeviceConfiguration(d.UUID)) << d.Name;
    f_.ExpectDownloadMatchesStored(d);
    ASSERT_TRUE(f_.svc().ReportConfigStatus(d.UUID, "applied", ""));
    f_.ExpectDownloadMatchesStored(d);
    ASSERT_TRUE(f_.svc().recalculateChecksumForDevice(d.UUID));
    f_.ExpectDownloadMatchesStored(d);
    // Taken after the refresh, the report and the recalculation, so any further increase could
    // come only from the read that follows.
    const std::string version = Col("version", d);
    ASSERT_TRUE(f_.svc().GetDeviceConfiguration(d.UUID));
    EXPECT_EQ(Col("version", d), version) << d.Name << ": a settled device is not refreshed again";
  }
}

}  // namespace
}  // namespace qelvar::services
