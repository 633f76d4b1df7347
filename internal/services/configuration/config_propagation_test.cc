// Propagation of template and group changes, and the edits of one device: after
// every writer the stored checksum is the MD5 of what a download serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/configuration/config_service_testing.h"

namespace qelvar::services {
namespace {

using testing::ConfigFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TemplateSpec;
using ::testing::UnorderedElementsAre;

// Base layer for the templates below: one Ethernet interface with DHCP. ChangeTemplate replaces
// the whole document, so after a change this interface is gone from the template and a hostname
// stands in its place, which makes the rendered archive differ.
constexpr char kLan[] = R"({"interfaces":[{"name":"lan","type":"ethernet","proto":"dhcp"}]})";

// Every test runs twice, once per value of the bool handed to ConfigFixture. The helpers write
// links, members and template texts past the service, so a stored checksum goes out of date and
// stays so until the service call under test brings it back in line.
class PropagationTest : public ::testing::TestWithParam<bool> {
 protected:
  PropagationTest() : f_(GetParam()) {}

  // A device with a stored, current configuration record.
  models::Device Ready(const std::string& name, const std::string& group = "") {
    // The device starts without a configuration record. The read on the next line finds none,
    // generates the default one and stores it, which is why a plain getter is enough to make the
    // device ready.
    models::Device d = f_.Device(name, "", group);
    auto c = f_.svc().GetDeviceConfiguration(d.UUID);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this helper
    // has to return the device.
    EXPECT_TRUE(c) << c.error().What();
    f_.ExpectDownloadMatchesStored(d);
    return d;
  }
  // Stores the association without touching the record's checksum. A test that needs a matching
  // baseline must call recalculateChecksumForDevice afterwards. A failed ASSERT here leaves just
  // this helper, not the calling test.
  void Link(const models::Device& d, const std::string& tmpl) { ASSERT_TRUE(f_.configs().AddTemplate(d.UUID, tmpl)); }
  // Adds a row to the member table, which is separate from the group given to f_.Device. A device
  // can therefore be listed as a member of a group that its own group field does not name, as
  // "direct" is below.
  void Member(const std::string& group, const models::Device& d) {
    ASSERT_TRUE(f_.schema().db().Pool().Exec(
        "INSERT INTO device_group_members (device_group_uuid, device_uuid) VALUES (?, ?)", {group, d.UUID}));
  }
  // Overwrites the template's config with a document holding one key: for "changed" it is
  // {"general":{"hostname":"changed"}}. No refresh follows from it, so the test decides whether a
  // poll, a refresh or a rebuild meets the change first.
  void ChangeTemplate(const std::string& uuid, const std::string& hostname) {
    ASSERT_TRUE(f_.schema().db().Pool().Exec("UPDATE templates SET config = ? WHERE uuid = ?",
                                             {nlohmann::json{{"general", {{"hostname", hostname}}}}.dump(), uuid}));
  }
  // Reads the version from the table and not from a returned object, so it shows what was
  // committed. std::stoi needs digits, so the device must have a record.
  int Version(const models::Device& d) {
    return std::stoi(f_.Scalar("SELECT version FROM configs WHERE device_uuid = ?", {d.UUID}));
  }

  ConfigFixture f_;
};

// Bool() yields false and true; the name generator turns false into "Mapper" and true into
// "HandWritten", so a failing run shows which setting of the fixture it used.
INSTANTIATE_TEST_SUITE_P(Paths, PropagationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

// Three devices reach template t by different routes: a direct link, two groups at once, and one
// group beside an unrelated direct link. The refresh has to find all three and handle each one
// once.
TEST_P(PropagationTest, TemplateRefreshReachesDirectAndGroupUsersOnce) {
  models::Template t = f_.Template("t", {.config = kLan});
  // An empty document adds nothing to the rendering. It is there to give "linked" a direct
  // association, so that its refresh through the group can be told apart from one through its own
  // links.
  models::Template other = f_.Template("other", {.config = "{}"});
  const std::string g1 = f_.Group("g1", "", {t.UUID});
  const std::string g2 = f_.Group("g2", "", {t.UUID});
  models::Device direct = Ready("direct");
  Link(direct, t.UUID);
  Member(g1, direct);
  models::Device twice = Ready("twice", g1);
  Member(g1, twice);
  // Both g1 and g2 carry t, so this device is found twice when the groups are walked. A refresh
  // that did not remove duplicates would report more than 3 updates or raise the version by 2.
  Member(g2, twice);
  // A member with a direct association of its own is refreshed through its group.
  models::Device linked = Ready("linked", g1);
  Link(linked, other.UUID);
  Member(g1, linked);
  // Link changed what these two devices render after Ready had stored their checksums.
  // Recalculating here makes the template change below the sole difference the refresh can see.
  ASSERT_TRUE(f_.svc().recalculateChecksumForDevice(direct.UUID));
  ASSERT_TRUE(f_.svc().recalculateChecksumForDevice(linked.UUID));
  const int before = Version(twice);

  ChangeTemplate(t.UUID, "changed");
  auto [result, st] = f_.svc().UpdateChecksumsForTemplate(t.UUID);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(result.UpdatedCount, 3);
  // The order of the devices is not part of the contract, but the matcher still demands exactly
  // these three, so a device listed twice fails it.
  EXPECT_THAT(*result.UpdatedDevices, UnorderedElementsAre(direct.UUID, twice.UUID, linked.UUID));
  // A list with nothing in it is left unset here and not given as an empty list; the JSON checks
  // further down show the same difference as null against [].
  EXPECT_FALSE(result.SkippedDevices.has_value());
  EXPECT_EQ(Version(twice), before + 1);
  for (const auto& d : {direct, twice, linked}) {
    f_.ExpectDownloadMatchesStored(d);
    // A changed checksum puts the record back to pending. The query after this one joins the
    // verified checksum with both version counters; a device without a row of its own in
    // device_rendering_inputs counts as version 0 there.
    EXPECT_EQ(f_.Scalar("SELECT status FROM configs WHERE device_uuid = ?", {d.UUID}), "pending");
    // The refresh leaves checksums that polls may serve without rendering again.
    EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM configs c JOIN rendered_checksums v ON v.device_uuid = c.device_uuid "
                       "JOIN rendering_inputs g ON g.id = 1 LEFT JOIN device_rendering_inputs d "
                       "ON d.device_uuid = c.device_uuid WHERE c.device_uuid = ? AND v.checksum = c.checksum AND "
                       "v.generation = g.generation AND v.device_version = IFNULL(d.version, 0)",
                       {d.UUID}),
              1)
        << d.Name;
  }

  // Nothing changed since: every device is skipped as up to date.
  auto [again, st2] = f_.svc().UpdateChecksumsForTemplate(t.UUID);
  ASSERT_TRUE(st2);
  EXPECT_EQ(again.UpdatedCount, 0);
  EXPECT_EQ(again.SkippedCount, 3);
  // Being up to date is reported through the Errors list of the skipped entry, although the call
  // as a whole succeeds.
  EXPECT_THAT(again.SkippedDevices->at(0).Errors, ElementsAre("Configuration already up-to-date"));

  // Unused: counts 0 and null lists.
  models::Template unused = f_.Template("unused", {});
  // No device uses this template. The call still succeeds, and both lists serialise as null.
  auto [none, st3] = f_.svc().UpdateChecksumsForTemplate(unused.UUID);
  ASSERT_TRUE(st3);
  EXPECT_EQ(none.MarshalJSON(),
            R"({"updated_count":0,"skipped_count":0,"updated_devices":null,"skipped_devices":null})");
}

// More devices than one rendering chunk: each is refreshed once, with its
// own archive.
TEST_P(PropagationTest, TemplateRefreshAcrossChunks) {
  models::Template t = f_.Template("t", {.config = kLan});
  std::vector<models::Device> devices;
  std::vector<std::string> uuids;
  for (int i = 0; i < 70; ++i) {
    // Each device gets a name of its own, ap-0 to ap-69. The name goes into the packing of the
    // archive, so a checksum assigned to the wrong device of a chunk shows up in the comparison at
    // the end.
    devices.push_back(Ready("ap-" + std::to_string(i)));
    Link(devices.back(), t.UUID);
    uuids.push_back(devices.back().UUID);
  }
  ChangeTemplate(t.UUID, "changed");
  auto [result, st] = f_.svc().UpdateChecksumsForTemplate(t.UUID);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(result.UpdatedCount, 70);
  // Compares as a multiset: 70 expected entries, any order. A device dropped or repeated at the
  // border of two chunks fails here even if the count happened to be right.
  EXPECT_THAT(*result.UpdatedDevices, ::testing::UnorderedElementsAreArray(uuids));
  for (const auto& d : devices) f_.ExpectDownloadMatchesStored(d);
}

// A poll that meets a changed template first stores the new checksum with its
// history row and status in one go; the refresh after it takes that checksum
// as verified, leaves the device's version alone and reports it up to date.
TEST_P(PropagationTest, PollAheadOfTheRefresh) {
  models::Template t = f_.Template("t", {.config = kLan});
  models::Device polled = Ready("polled");
  models::Device other = Ready("other");
  Link(polled, t.UUID);
  Link(other, t.UUID);
  ASSERT_TRUE(f_.svc().recalculateChecksumForDevice(polled.UUID));
  ASSERT_TRUE(f_.svc().recalculateChecksumForDevice(other.UUID));
  const int before = Version(polled);
  // A lambda, so that the count is taken anew at each use. The note is the one RefreshChecksum
  // writes when a read stores a changed checksum, so the rows counted are those of polls and not
  // of the refresh under another note.
  const auto history = [&] {
    return f_.Count("SELECT COUNT(*) FROM config_history WHERE device_uuid = ? AND change_note = ?",
                    {polled.UUID, "Configuration updated via group/template change"});
  };
  const int64_t rows_before = history();

  ChangeTemplate(t.UUID, "changed");
  bool verified = false;
  // The stored checksum was verified before the template changed, so this poll cannot take the
  // short way; it renders, stores the new checksum and returns it.
  auto served = f_.svc().GetConfigChecksum(polled.UUID, &verified);
  ASSERT_TRUE(served) << served.error().What();
  EXPECT_TRUE(verified);
  f_.ExpectDownloadMatchesStored(polled);
  // One step for the poll. The same value is expected again after the refresh, so a refresh that
  // stored the device a second time would show as before + 2.
  EXPECT_EQ(Version(polled), before + 1);
  EXPECT_EQ(history(), rows_before + 1);
  EXPECT_EQ(f_.Scalar("SELECT config_status FROM devices WHERE uuid = ?", {polled.UUID}), "pending");

  auto [result, st] = f_.svc().UpdateChecksumsForTemplate(t.UUID);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_THAT(*result.UpdatedDevices, ElementsAre(other.UUID));
  // The list must be present before it is dereferenced on the next lines, hence ASSERT and not
  // EXPECT.
  ASSERT_TRUE(result.SkippedDevices.has_value());
  ASSERT_EQ(result.SkippedDevices->size(), 1u);
  EXPECT_EQ(result.SkippedDevices->at(0).DeviceUUID, polled.UUID);
  EXPECT_EQ(Version(polled), before + 1);
  EXPECT_EQ(history(), rows_before + 1);
  for (const auto& d : {polled, other}) f_.ExpectDownloadMatchesStored(d);
  // A second poll has to give the same checksum the first one served, although a refresh ran in
  // between.
  EXPECT_EQ(*f_.svc().GetConfigChecksum(polled.UUID), *served);
}

// The shared inputs kept for a generation serve only devices read at it: a
// change after a poll or a refresh is rendered from the new state. A read
// that meets a change marks the kept set stale and is not kept.
TEST_P(PropagationTest, SharedInputsStandForOneGeneration) {
  models::Template t = f_.Template("t", {.config = kLan});
  models::Device d = Ready("d");
  Link(d, t.UUID);
  std::vector<std::string> served;
  // Two rounds of change and poll. The first poll may leave shared inputs behind; the second
  // succeeds only if those are not used again once the template has changed.
  for (const char* hostname : {"first", "second"}) {
    ChangeTemplate(t.UUID, hostname);
    auto checksum = f_.svc().GetConfigChecksum(d.UUID);
    ASSERT_TRUE(checksum) << checksum.error().What();
    f_.ExpectDownloadMatchesStored(d);
    served.push_back(*checksum);
  }
  ChangeTemplate(t.UUID, "third");
  auto [result, st] = f_.svc().UpdateChecksumsForTemplate(t.UUID);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_THAT(*result.UpdatedDevices, ElementsAre(d.UUID));
  f_.ExpectDownloadMatchesStored(d);
  served.push_back(*f_.svc().GetConfigChecksum(d.UUID));
  // ExpectDownloadMatchesStored alone would not notice if both sides had rendered from the same
  // old template. Different checksums per hostname show that each change really got into the
  // archive.
  EXPECT_NE(served[0], served[1]);
  EXPECT_NE(served[1], served[2]);

  // From here the shared inputs are tested directly, built for the generation the store has at
  // this moment.
  SharedRenderingInputs shared(f_.templates(), f_.devices(), f_.configs(), *f_.configs().GetSharedInputsGeneration());
  ASSERT_TRUE(shared.TemplateByID(t.UUID));
  const std::string kept = shared.TemplateByID(t.UUID)->Config.text();
  ChangeTemplate(t.UUID, "fourth");
  // The template now says "fourth" in the store, yet the set still gives the text it kept on the
  // first read. Serving a kept entry does not look at the store, so the set is not marked stale by
  // it.
  EXPECT_EQ(shared.TemplateByID(t.UUID)->Config.text(), kept);
  EXPECT_FALSE(shared.Stale());
  models::Template later = f_.Template("later", {.config = kLan});
  // This template was created after the set was built, so the set has no entry for it and must
  // read the store. The caller still gets the template, but the read meets a newer state and the
  // set turns stale.
  EXPECT_TRUE(shared.TemplateByID(later.UUID));
  EXPECT_TRUE(shared.Stale());
  ASSERT_TRUE(f_.schema().db().Pool().Exec("DELETE FROM templates WHERE uuid = ?", {later.UUID}));
  // With the row deleted the lookup fails, which shows that the earlier successful read of the
  // same template was not kept.
  EXPECT_FALSE(shared.TemplateByID(later.UUID));
}

TEST_P(PropagationTest, GroupRefreshAndRebuild) {
  models::Template t = f_.Template("t", {.config = kLan});
  const std::string g = f_.Group("g", R"({"general":{"timezone":"UTC"}})", {t.UUID});
  models::Device a = Ready("a", g);
  models::Device b = Ready("b", g);
  // The group refresh walks the member table.
  Member(g, a);
  Member(g, b);

  const std::string empty = f_.Group("empty", "");
  // A group without members succeeds with empty lists, written as [] here, whereas an unused
  // template gives null. Callers of the JSON see the difference, so both forms are fixed by tests.
  auto [nobody, st0] = f_.svc().UpdateChecksumsForDevicesInGroup(empty);
  ASSERT_TRUE(st0);
  EXPECT_EQ(nobody.MarshalJSON(), R"({"updated_count":0,"skipped_count":0,"updated_devices":[],"skipped_devices":[]})");

  ChangeTemplate(t.UUID, "group-change");
  auto [group, st] = f_.svc().UpdateChecksumsForDevicesInGroup(g);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(group.UpdatedCount, 2);
  // Dereferenced without a check because the group refresh sets the list even when no device was
  // skipped.
  EXPECT_TRUE(group.SkippedDevices->empty());
  f_.ExpectDownloadMatchesStored(a);
  f_.ExpectDownloadMatchesStored(b);

  // Rebuild of five: two unknown devices fail, one device has no record.
  ChangeTemplate(t.UUID, "rebuilt");
  // Created with f_.Device and not with Ready, so no read has generated a configuration record for
  // it.
  models::Device bare = f_.Device("bare");
  const int version = Version(a);
  // Failures do not stop the loop: of five devices the two unknown ones are collected into one
  // error text and the other three are handled. The result is filled in even though the error is
  // set.
  auto [rebuilt, err] =
      f_.svc().RebuildDeviceConfiguration({a.UUID, "missing-1", b.UUID, "missing-2", bare.UUID}, "template t changed");
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().What(), StartsWith("failed to rebuild 2/5 devices: device missing-1: device not found"));
  EXPECT_THAT(err.error().What(), HasSubstr("; device missing-2: "));
  EXPECT_EQ(rebuilt.UpdatedCount, 3);
  EXPECT_EQ(rebuilt.SkippedCount, 2);
  // Here the order does matter: the list follows the order of the request with the unknown devices
  // left out.
  EXPECT_THAT(*rebuilt.UpdatedDevices, ElementsAre(a.UUID, b.UUID, bare.UUID));
  EXPECT_FALSE(rebuilt.SkippedDevices.has_value());
  EXPECT_EQ(Version(a), version + 1);
  f_.ExpectDownloadMatchesStored(a);
  f_.ExpectDownloadMatchesStored(b);
  // The device without a record was counted as updated, but the rebuild must not have created a
  // record for it.
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM configs WHERE device_uuid = ?", {bare.UUID}), 0);
  // The history row keeps the archive of the download.
  auto archive = f_.svc().BuildDownloadArchive(a.UUID, a.Name);
  ASSERT_TRUE(archive);
  // The archive is binary, so both sides are compared as hex text made by the database.
  EXPECT_EQ(f_.Scalar("SELECT hex(tar_gz_data) FROM config_history WHERE device_uuid = ? AND change_note = ?",
                      {a.UUID, "Auto-rebuild: template t changed"}),
            f_.Scalar("SELECT hex(?)", {sql::Blob{archive->archive}}));
  // Unchanged: no new version.
  auto [same, st2] = f_.svc().RebuildDeviceConfiguration({a.UUID}, "again");
  ASSERT_TRUE(st2);
  // The second rebuild renders the same archive and therefore succeeds without raising the
  // version.
  EXPECT_EQ(Version(a), version + 1);
}

TEST_P(PropagationTest, EditsKeepTheDownloadChecksum) {
  models::Template t = f_.Template("t", {.config = kLan});
  models::Template u = f_.Template("u", {.config = R"({"general":{"timezone":"Europe/Paris"}})"});
  models::Device d = f_.Device("edited");

  // A device without a record: stored first as 1, returned as 2.
  UpdateConfigRequest req;
  req.Config = R"({"general":{"hostname":"one"}})";
  req.Context = R"({"site":"lab"})";
  req.TemplateUUIDs = std::vector<std::string>{t.UUID};
  req.UserID = "system";
  auto updated = f_.svc().UpdateDeviceConfiguration(d.UUID, req);
  ASSERT_TRUE(updated) << updated.error().What();
  EXPECT_EQ(updated->Version, 2);
  // The returned object and the stored row must carry the same checksum, since the one is shown to
  // the editor and the other is what devices compare with.
  EXPECT_EQ(updated->Checksum, f_.Scalar("SELECT checksum FROM configs WHERE device_uuid = ?", {d.UUID}));
  f_.ExpectDownloadMatchesStored(d);
  EXPECT_EQ(f_.Scalar("SELECT context FROM configs WHERE device_uuid = ?", {d.UUID}), R"({"site":"lab"})");
  EXPECT_EQ(f_.Scalar("SELECT config_status FROM devices WHERE uuid = ?", {d.UUID}), "pending");

  // Without "config" the custom configuration becomes {}; without a list the templates stay.
  UpdateConfigRequest keep;
  auto cleared = f_.svc().UpdateDeviceConfiguration(d.UUID, keep);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(f_.Scalar("SELECT config FROM configs WHERE device_uuid = ?", {d.UUID}), "{}");
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM device_config_templates WHERE device_uuid = ?", {d.UUID}), 1);
  f_.ExpectDownloadMatchesStored(d);

  // A line break outside "files" is refused and nothing is stored.
  const int version = cleared->Version;
  UpdateConfigRequest bad;
  bad.Config = R"({"general":{"hostname":"a\nb"}})";
  auto refused = f_.svc().UpdateDeviceConfiguration(d.UUID, bad);
  ASSERT_FALSE(refused);
  // Checks the kind of the error, which callers can branch on, and then that the message names the
  // path of the offending value.
  EXPECT_TRUE(core::Is(refused.error(), kUnsafeConfigValue));
  EXPECT_THAT(refused.error().What(), HasSubstr("config.general.hostname"));
  EXPECT_EQ(Version(d), version);
  // The same kind of line break is accepted inside "files", where the contents of a file naturally
  // span lines.
  UpdateConfigRequest files;
  files.Config = R"({"files":[{"path":"/etc/motd","contents":"line 1\nline 2\n"}]})";
  EXPECT_TRUE(f_.svc().UpdateDeviceConfiguration(d.UUID, files));

  // Apply-template with the defaults: a backup row, then the applied row.
  ApplyTemplateRequest apply;
  apply.TemplateUUID = u.UUID;
  // Applying a template stores twice in the history under different notes, so that the state
  // before the template can be restored.
  auto applied = f_.svc().ApplyTemplateWithOptions(d.UUID, apply);
  ASSERT_TRUE(applied) << applied.error().What();
  f_.ExpectDownloadMatchesStored(d);
  EXPECT_EQ(applied->Checksum, f_.Scalar("SELECT checksum FROM configs WHERE device_uuid = ?", {d.UUID}));
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM config_history WHERE device_uuid = ? AND change_note = ?",
                     {d.UUID, "Pre-template backup"}),
            1);
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM config_history WHERE device_uuid = ? AND change_note = ?",
                     {d.UUID, "Applied template: u"}),
            1);
  EXPECT_THAT(f_.Scalar("SELECT context FROM configs WHERE device_uuid = ?", {d.UUID}), HasSubstr("template_info"));

  // Apply, rollback and reorder.
  ASSERT_TRUE(f_.svc().ApplyConfiguration(d.UUID, "system"));
  f_.ExpectDownloadMatchesStored(d);
  auto record = f_.configs().GetByDeviceUUID(d.UUID);
  ASSERT_TRUE(record);
  // Taken just before the rollback, because the edits above each moved the version and a fixed
  // number would tie the test to how many there were.
  const int now_version = record->Version;
  // Version 2 is the first edit, with hostname "one". Rolling back copies that configuration
  // forward as a new version, now_version + 1, and does not set the counter back to 2.
  auto rolled = f_.svc().RollbackConfiguration(record->ID, 2, "system");
  ASSERT_TRUE(rolled) << rolled.error().What();
  EXPECT_EQ(rolled->Version, now_version + 1);
  EXPECT_EQ(f_.Scalar("SELECT config FROM configs WHERE device_uuid = ?", {d.UUID}),
            R"({"general":{"hostname":"one"}})");
  f_.ExpectDownloadMatchesStored(d);
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM config_history WHERE device_uuid = ? AND change_note = ?",
                     {d.UUID, "Rollback to version 2"}),
            1);
  EXPECT_TRUE(core::Is(f_.svc().RollbackConfiguration(record->ID, 999, "system").error(), core::kRecordNotFound));

  // Swaps the weight of the two templates by giving each an explicit order. Order affects merging,
  // so the stored checksum has to follow.
  ASSERT_TRUE(f_.svc().UpdateTemplateOrder(d.UUID, {{u.UUID, 0}, {t.UUID, 5}}));
  f_.ExpectDownloadMatchesStored(d);
}

TEST_P(PropagationTest, ApplyConfigurationValidatesOpenWrtRules) {
  models::Device d = Ready("ap");
  // Written with SQL so that the duplicate interface name reaches the table without passing the
  // checks of an edit; the test wants ApplyConfiguration itself to find it.
  ASSERT_TRUE(f_.schema().db().Pool().Exec(
      "UPDATE configs SET config = ? WHERE device_uuid = ?",
      {R"({"interfaces":[{"name":"lan","type":"ethernet"},{"name":"lan","type":"ethernet"}]})", d.UUID}));
  auto st = f_.svc().ApplyConfiguration(d.UUID, "system");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "OpenWrt validation failed: duplicate interface name: lan");
  // A failed validation is recorded in both places, the configuration record and the device, and
  // leaves no "Applied configuration" row in the history.
  EXPECT_EQ(f_.Scalar("SELECT status FROM configs WHERE device_uuid = ?", {d.UUID}), "error");
  EXPECT_EQ(f_.Scalar("SELECT config_status FROM devices WHERE uuid = ?", {d.UUID}), "error");
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM config_history WHERE change_note = 'Applied configuration'"), 0);

  // The radio reference is checked even on an interface of type "ethernet", and "null" is as valid
  // as an empty object. The last entry gives just the start of its message, which is why the loop
  // compares prefixes.
  const struct {
    const char* doc;
    const char* error;  // "" when valid
  } cases[] = {
      {"{}", ""},
      {"null", ""},
      {R"({"interfaces":[{"name":"w","type":"wireless","wireless":{"radio":"r0","mode":"access_point"}}],)"
       R"("radios":[{"name":"r0"}]})",
       "OpenWrt validation failed: access point missing SSID"},
      {R"({"interfaces":[{"name":"e","type":"ethernet","wireless":{"radio":"nope"}}]})",
       "OpenWrt validation failed: wireless interface references unknown radio: nope"},
      {R"({"radios":[{"name":"r"},{"name":"r"}]})", "OpenWrt validation failed: duplicate radio name: r"},
      {R"({"interfaces":{}})", "invalid NetJSON format: "},
  };
  for (const auto& c : cases) {
    auto r = f_.svc().ValidateConfiguration(c.doc);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.doc;
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_THAT(r.error().What(), StartsWith(c.error)) << c.doc;
    }
  }
}

TEST_P(PropagationTest, SimplePreviewAndConflicts) {
  models::Template a = f_.Template("a", {.config = R"({"general":{"hostname":"a","ntp_servers":["n1"]},)"
                                                   R"("interfaces":[{"name":"lan","type":"ethernet"}],)"
                                                   R"("dns_servers":[{"address":"1.1.1.1"}]})"});
  models::Template b = f_.Template("b", {.config = R"({"general":{"hostname":"{{name}}","ntp_servers":["n2"]},)"
                                                   R"("interfaces":[{"name":"lan","type":"ethernet"}]})"});
  // Gives {{name}} a default of "dflt", so the test can tell which source wins when the context
  // supplies the name too.
  ASSERT_TRUE(f_.schema().db().Pool().Exec("UPDATE templates SET default_values = '{\"name\":\"dflt\"}' WHERE uuid = ?",
                                           {b.UUID}));
  models::Device d = Ready("ap");
  // An unknown template in the middle of the list is skipped; the preview goes on with b instead
  // of failing.
  auto preview =
      f_.svc().PreviewConfiguration(d.UUID, {a.UUID, "missing", b.UUID}, orm::JSON(nlohmann::json{{"name", "ctx"}}));
  ASSERT_TRUE(preview) << preview.error().What();
  const auto doc = nlohmann::json::parse(*preview);
  // Two rules in one value: b comes after a and its hostname wins, and the "ctx" from the context
  // beats the template's default "dflt".
  EXPECT_EQ(doc["general"]["hostname"], "ctx");
  // This simple preview has merge rules of its own: the first ntp_servers list stays as it is, the
  // interfaces of both templates are appended (1 + 1 = 2, despite the equal name), and dns_servers
  // does not get into the result.
  EXPECT_EQ(doc["general"]["ntp_servers"], nlohmann::json({"n1"}));
  EXPECT_EQ(doc["interfaces"].size(), 2u);
  EXPECT_FALSE(doc.contains("dns_servers"));
  // With no usable template left the preview is an empty object and not an error; an unknown
  // device, in the next check, is an error.
  EXPECT_EQ(*f_.svc().PreviewConfiguration(d.UUID, {"missing"}, orm::JSON()), "{}");
  EXPECT_TRUE(core::Is(f_.svc().PreviewConfiguration("nobody", {}, orm::JSON()).error(), core::kRecordNotFound));

  auto none = f_.svc().GetTemplateConflicts(d.UUID);
  ASSERT_TRUE(none);
  // The device has no templates linked yet, so there is nothing to merge and the result is an
  // empty object.
  EXPECT_EQ(none->merged_config, "{}");
  Link(d, a.UUID);
  Link(d, b.UUID);
  auto conflicts = f_.svc().GetTemplateConflicts(d.UUID);
  ASSERT_TRUE(conflicts);
  EXPECT_TRUE(conflicts->has_conflicts);
  EXPECT_TRUE(core::Is(f_.svc().GetTemplateConflicts("nobody").error(), core::kRecordNotFound));
}

}  // namespace
}  // namespace qelvar::services
