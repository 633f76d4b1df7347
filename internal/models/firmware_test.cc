/*
 * Checks the firmware and upgrade records against a database that holds all six tables. The tests
 * cover which records receive a generated key, which writes the hooks or unique indexes refuse,
 * what an update logs and how records look as JSON. The last one feeds lists of statuses to the
 * batch counters. Each test gets its own fixture, but steps and table cases within a test build on
 * the rows or values left by earlier ones.
 */
#include "internal/models/firmware.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/models/records_testing.h"
#include "platform/core/uuid.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using testing::JsonKeys;
using testing::LogCapture;

class FirmwareTest : public ::testing::Test {
 protected:
  // Sets each column that is declared NotNull and leaves ID to the base hook. The build need not
  // exist, as the descriptor declares no foreign key.
  FirmwareImage Image(const std::string& build_id, const std::string& type) {
    FirmwareImage i;
    i.BuildID = build_id;
    i.Type = type;
    i.FileName = type + ".bin";
    i.Checksum = "abc";
    return i;
  }

  // Must stay declared before the database: members are built in this order and destroyed in
  // reverse, so the database closes before its directory goes.
  sql::TestDir dir_;
  orm::DB db_ = testing::OpenRecordsDB<FirmwareCategory, FirmwareBuild, FirmwareImage, DeviceFirmware, UpgradeOperation,
                                       BatchUpgradeOperation>(dir_);
};

TEST_F(FirmwareTest, KeysFromTheBaseHookOnly) {
  FirmwareBuild build;
  build.CategoryID = "cat-1";
  build.Version = "23.05.2";
  ASSERT_TRUE(db_.Create(build));
  EXPECT_TRUE(core::IsUUID(build.ID)) << build.ID;
  EXPECT_EQ(build.CreatedAt, build.UpdatedAt);

  FirmwareBuild kept;
  kept.ID = "11111111-2222-4333-8444-555555555555";
  // A day in the past cannot be mistaken for the time of the insert, so the check below proves
  // that a preset creation time is kept.
  kept.CreatedAt = core::Now() - std::chrono::hours(24);
  kept.CategoryID = "cat-1";
  kept.Version = "23.05.3";
  // Copied before Create, so a stamp written into the record would show up as a difference.
  const auto created = kept.CreatedAt;
  ASSERT_TRUE(db_.Create(kept));
  EXPECT_EQ(kept.ID, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(db_.Get<FirmwareBuild>(kept.ID)->CreatedAt, created);

  // A category and an upgrade operation run their own creation hooks: no key.
  FirmwareCategory category;
  category.Name = "Archer C7";
  ASSERT_TRUE(db_.Create(category));
  EXPECT_EQ(category.ID, "");
  EXPECT_NE(category.CreatedAt, core::TimePoint{});  // the mapper still stamps it
  UpgradeOperation op;
  // No hook supplies this key, so the test has to set it.
  op.ID = *core::NewUUID();
  op.DeviceUUID = "dev-1";
  ASSERT_TRUE(db_.Create(op));
  // The first check sees the value that the hook put into the record, the second what was actually
  // stored.
  EXPECT_EQ(op.Status, "pending");
  EXPECT_EQ(db_.Get<UpgradeOperation>(op.ID)->Status, "pending");
}

TEST_F(FirmwareTest, RefusalsAndUniqueRules) {
  struct Case {
    std::string name;
    std::function<core::Status(orm::DB&)> write;
    std::string error;  // "" stores; "UNIQUE" a unique-index refusal
  } cases[] = {
      {"category without name",
       [](orm::DB& db) {
         FirmwareCategory c;
         c.ID = "c0";
         return db.Create(c);
       },
       "firmware category name is required"},
      {"category",
       [](orm::DB& db) {
         FirmwareCategory c;
         c.ID = "c1";
         c.Name = "x";
         c.Organization = "o";
         return db.Create(c);
       },
       ""},
      {"same name, other organization",
       [](orm::DB& db) {
         FirmwareCategory c;
         c.ID = "c2";
         c.Name = "x";
         c.Organization = "p";
         return db.Create(c);
       },
       ""},
      {"same name and organization",
       [](orm::DB& db) {
         FirmwareCategory c;
         c.ID = "c3";
         // The key is new, so the refusal can only come from the name and organization pair
         // already held by c1.
         c.Name = "x";
         c.Organization = "o";
         return db.Create(c);
       },
       "UNIQUE"},
      {"upgrade without device",
       [](orm::DB& db) {
         UpgradeOperation u;
         u.ID = "u1";
         return db.Create(u);
       },
       "device UUID is required for upgrade operation"},
      {"device firmware",
       [](orm::DB& db) {
         DeviceFirmware d;
         d.DeviceUUID = "dev";
         d.ImageID = "i";
         return db.Create(d);
       },
       ""},
      {"second row for the device",
       [](orm::DB& db) {
         DeviceFirmware d;
         d.DeviceUUID = "dev";
         d.ImageID = "j";
         return db.Create(d);
       },
       "UNIQUE"},
  };
  // Order matters: all cases write to one database, and each "UNIQUE" case clashes with a row
  // stored by an earlier case.
  for (const auto& c : cases) {
    const std::string error = ErrorText(c.write(db_));
    // Only part of the message is compared, because SQLite adds the table and column names after
    // it.
    if (c.error == "UNIQUE") {
      EXPECT_NE(error.find("UNIQUE constraint failed"), std::string::npos) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  // A soft-deleted category still holds its name and organization.
  auto c1 = db_.Get<FirmwareCategory>("c1");
  ASSERT_TRUE(c1);
  ASSERT_TRUE(db_.Delete(*c1));
  FirmwareCategory again;
  again.ID = "c4";
  again.Name = "x";
  again.Organization = "o";
  EXPECT_FALSE(db_.Create(again));
}

TEST_F(FirmwareTest, OneImagePerTypeWithinABuild) {
  auto a = Image("build-a", "sysupgrade");
  auto b = Image("build-b", "sysupgrade");
  ASSERT_TRUE(db_.Create(a));
  ASSERT_TRUE(db_.Create(b));
  // The duplicate gets a key of its own, so it is the build and type pair that is refused. The
  // same type in another build, or another type in this build, is accepted.
  auto dup = Image("build-a", "sysupgrade");
  EXPECT_FALSE(db_.Create(dup));
  auto factory = Image("build-a", "factory");
  EXPECT_TRUE(db_.Create(factory));
}

TEST_F(FirmwareTest, UpgradeUpdateLogsAndJson) {
  UpgradeOperation op;
  op.ID = *core::NewUUID();
  op.DeviceUUID = "dev-1";
  ASSERT_TRUE(db_.Create(op));
  op.AppendLog("start");
  op.AppendLog("done");
  EXPECT_EQ(op.Log, "start\ndone");
  // Capture starts after the creation and the appended lines, so the text holds just the update's
  // entries.
  LogCapture log;
  // The log value passed here is the one op already holds. It is missing from the expected changed
  // list, yet it is written, as the read below shows.
  ASSERT_TRUE(db_.Updates(op, {{"status", "failed"}, {"error_message", "ssh: handshake failed"}, {"log", op.Log}}));
  log.Stop();
  // AUDIT entries are never thinned by the rate limit.
  EXPECT_TRUE(log.Has("\"changed_fields\":\"status, error_message\"")) << log.Text();
  auto got = db_.Get<UpgradeOperation>(op.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Log, "start\ndone");
  EXPECT_EQ(got->Status, "failed");

  // The expected keys have no "device" or "image": neither was loaded, and an absent record is
  // left out instead of written as null.
  const std::string text = orm::ToJson(*got);
  EXPECT_EQ(JsonKeys(text),
            (std::vector<std::string>{"id", "created_at", "updated_at", "deleted_at", "device_uuid", "image_id",
                                      "batch_id", "status", "progress", "log", "upgrade_options", "started_at",
                                      "completed_at", "error_message", "details"}));
  auto j = nlohmann::json::parse(text);
  // Unset columns behave differently from unloaded records: their keys stay, with a null value.
  EXPECT_TRUE(j["upgrade_options"].is_null());
  EXPECT_TRUE(j["deleted_at"].is_null());

  FirmwareImage image = Image("b", "sysupgrade");
  // A default build is enough, because presence in the optional decides the output, not content.
  // The nested build has no category loaded and so writes none.
  image.Build = FirmwareBuild{};
  image.FilePath = "/data/firmware/b/sysupgrade.bin";
  j = nlohmann::json::parse(orm::ToJson(image));
  EXPECT_TRUE(j.contains("build"));
  EXPECT_FALSE(j["build"].contains("category"));
  EXPECT_EQ(j["file_path"], "/data/firmware/b/sysupgrade.bin");
}

TEST_F(FirmwareTest, BatchDefaultsAndCounters) {
  BatchUpgradeOperation batch;
  batch.BuildID = "build-a";
  ASSERT_TRUE(db_.Create(batch));
  // Read back from the table, since the default belongs to the column and no hook puts it into the
  // record.
  EXPECT_EQ(db_.Get<BatchUpgradeOperation>(batch.ID)->Status, "idle");

  // Only Status is filled, as the recount reads no other field of an operation.
  auto ops = [](std::vector<std::string> statuses) {
    std::vector<UpgradeOperation> out;
    for (auto& s : statuses) {
      UpgradeOperation op;
      op.Status = s;
      out.push_back(op);
    }
    return out;
  };
  struct Case {
    std::vector<std::string> statuses;
    std::string status;
    int progress;
  } cases[] = {
      {{}, "idle", 0},
      {{"success", "success", "success"}, "success", 100},
      {{"success", "pending"}, "idle", 50},
      {{"failed", "in-progress"}, "in-progress", 50},
      {{"success", "aborted", "pending"}, "failed", 66},
      {{"success", "pending", "pending"}, "idle", 33},
  };
  // The same batch is reused for all cases, so leftovers from an earlier count would break the
  // next one. The size printed on failure is the number of statuses in the case.
  for (const auto& c : cases) {
    batch.UpdateBatchStats(ops(c.statuses));
    EXPECT_EQ(batch.Status, c.status) << c.statuses.size();
    EXPECT_EQ(batch.Progress(), c.progress) << c.statuses.size();
  }
  // These checks rest on the last table case, one success and two pending, so a case added after
  // it would change the expected figures.
  EXPECT_NEAR(batch.CalculateProgress(), 33.333, 0.001);
  EXPECT_NEAR(batch.GetSuccessRate(), 33.333, 0.001);
  EXPECT_EQ(batch.GetFailureRate(), 0);
  EXPECT_EQ(batch.CompletedDevices(), 1);
  batch.UpdateBatchStats(ops({"failed", "aborted"}));
  // Failed devices include the aborted one, giving 2, while the aborted rate counts it alone: 1 of
  // 2 is 50.
  EXPECT_EQ(batch.FailedDevices(), 2);
  EXPECT_EQ(batch.GetAbortedRate(), 50);
}

}  // namespace
}  // namespace qelvar::models
