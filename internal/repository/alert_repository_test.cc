/*
 * Runs the alert repository against a real schema database, once for each storage mode. Stored()
 * writes alerts through Create and then pins their creation times; the tests read them back,
 * change them, and compare ids, counts and error texts. Where the modes are meant to differ, the
 * expected value is chosen by packaged(). The repository keeps no rows itself, so each test shares
 * its data through db_ however often Repo() is called.
 */
#include "internal/repository/alert_repository.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/device_repository.h"
#include "internal/repository/repository_testing.h"

namespace qelvar::repository {
namespace {

using ::testing::ElementsAre;
using testing::SchemaDB;

// The bool parameter is the storage mode: true builds the repository with the packaged option set,
// false without it.
class AlertRepositoryTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  // Builds a new repository on each call over the same database, so a later call sees what an
  // earlier one wrote.
  std::shared_ptr<AlertRepository> Repo() {
    return NewAlertRepository(db_.db(), logger::Logger{}, {.packaged = packaged()});
  }

  models::Device Device(const std::string& mac) { return db_.StoreDevice(mac); }

  // An alert whose creation time is `minute` minutes past a fixed hour, so the order is certain.
  models::Alert Stored(const std::string& device, const std::string& condition, const std::string& type,
                       const std::string& status, int minute) {
    models::Alert a;
    a.DeviceUUID = device;
    a.Type = type;
    a.Condition = condition;
    a.Status = status;
    a.Message = "m-" + condition;
    a.Value = 81.5;
    a.Threshold = 80;
    // Create writes the new id into `a`, which the UPDATE below and the callers need. The check is
    // an EXPECT because googletest's ASSERT macros can't be used in a function that returns a
    // value.
    auto st = Repo()->Create(a);
    EXPECT_TRUE(st) << st.error().What();
    // Create stamps the current time, so the fixed one has to be written afterwards. The minute is
    // padded to two digits (1 gives "10:01:00", 12 gives "10:12:00"), which keeps text order equal
    // to time order for minutes 0 to 59. The returned record still holds the time Create gave it.
    db_.db().Exec("UPDATE alerts SET created_at = ? WHERE id = ?",
                  {fmt::format("2026-01-01 10:{:02}:00+00:00", minute), a.ID});
    return a;
  }
  // Keeps the order of the list, so ElementsAre on the result checks sorting as well as
  // membership.
  static std::vector<uint64_t> Ids(const std::vector<models::Alert>& list) {
    std::vector<uint64_t> out;
    for (const auto& a : list) out.push_back(a.ID);
    return out;
  }

  SchemaDB db_;
};

// Bool() yields false and true, and the lambda turns them into the suffixes Mapper and
// HandWritten, so a failing test's name tells which mode broke.
INSTANTIATE_TEST_SUITE_P(Paths, AlertRepositoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(AlertRepositoryTest, ReadsBackWithTheDeviceOfEachPath) {
  const models::Device d = Device("aa:bb:cc:dd:ee:01");
  const models::Alert a = Stored(d.UUID, "cpu_high", "alert", "active", 1);
  // No device row has this UUID; the alert must still be stored and listed, just without a device.
  const models::Alert orphan = Stored("gone-device", "memory_high", "alert", "active", 2);
  auto repo = Repo();

  auto one = repo->GetByID(a.ID);
  ASSERT_TRUE(one) << one.error().What();
  // 81.5 and 80 are exact in binary floating point, so plain equality is enough here.
  EXPECT_EQ(one->Value, 81.5);
  EXPECT_EQ(one->Threshold, 80);
  EXPECT_EQ(one->AcknowledgedBy, "");
  EXPECT_FALSE(one->ClearedAt || one->ClearType || one->AcknowledgedAt);
  ASSERT_TRUE(one->Device);
  EXPECT_EQ(one->Device->Name, d.Name);
  // The packaged reader carries only the identifying columns of the device.
  EXPECT_EQ(one->Device->Model, packaged() ? "" : "Model X");

  // The orphan was stored at minute 2 and `a` at minute 1, so newest first puts the orphan at
  // index 0 and `a` at index 1.
  auto all = repo->GetAll({});
  ASSERT_TRUE(all) << all.error().What();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].ID, a.ID);
  EXPECT_EQ((*all)[1].Value, one->Value);
  ASSERT_TRUE((*all)[1].Device);
  EXPECT_EQ((*all)[0].ID, orphan.ID);
  EXPECT_FALSE((*all)[0].Device);
  // The key has to be absent, not null. The quotes are part of the search text, so "device_uuid"
  // does not match it.
  EXPECT_EQ(orm::ToJson(*repo->GetByID(orphan.ID)).find("\"device\""), std::string::npos);
}

TEST_P(AlertRepositoryTest, FiltersOrderAndActiveLookups) {
  const std::string dev = Device("aa:bb:cc:dd:ee:02").UUID;
  const auto old_active = Stored(dev, "cpu_high", "alert", "active", 1);
  const auto warning = Stored(dev, "signal_strength_low", "warning", "active", 2);
  const auto acked = Stored(dev, "cpu_high", "alert", "acknowledged", 3);
  const auto new_active = Stored(dev, "cpu_high", "alert", "active", 4);
  Stored(dev, "memory_high", "alert", "cleared", 5);
  Stored("other", "cpu_high", "alert", "active", 6);
  auto repo = Repo();

  // Filters combine with AND: the warning fails on type, the acknowledged and cleared alerts on
  // status, the alert of "other" on device. The unknown key must not narrow the result. That
  // leaves minutes 4 and 1, newest first.
  auto list = repo->GetAll({{"status", "active"}, {"type", "alert"}, {"device_uuid", dev}, {"bogus", "x"}});
  ASSERT_TRUE(list);
  EXPECT_THAT(Ids(*list), ElementsAre(new_active.ID, old_active.ID));
  auto none = repo->GetAll({{"condition", "no_such"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Acknowledged and cleared alerts never count as the condition's active one.
  auto found = repo->GetActiveAlertByCondition(dev, "cpu_high");
  ASSERT_TRUE(found && *found);
  // Two active cpu_high alerts exist; the lower id wins, so the older one is returned although
  // GetAll lists the newer one first.
  EXPECT_EQ((*found)->ID, old_active.ID);
  auto missing = repo->GetActiveAlertByCondition(dev, "memory_high");
  // Finding nothing is a success that holds an empty optional, hence one check on the result and
  // another on its content.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto active = repo->GetActiveAlerts(dev);
  ASSERT_TRUE(active);
  EXPECT_THAT(Ids(*active), ElementsAre(old_active.ID, warning.ID, new_active.ID));
  (void)acked;

  // Many devices at once: the same rows per device, soft-deleted ones left out.
  const std::string second = Device("aa:bb:cc:dd:ee:03").UUID;
  const auto kept = Stored(second, "cpu_high", "alert", "active", 7);
  const auto deleted = Stored(second, "memory_high", "alert", "active", 8);
  // Sets deleted_at directly, in a text form suited to each mode: a time with an offset for
  // packaged, SQLite's own datetime() text otherwise.
  db_.db().Exec(packaged() ? "UPDATE alerts SET deleted_at = '2026-01-01 11:00:00+00:00' WHERE id = ?"
                           : "UPDATE alerts SET deleted_at = datetime('now') WHERE id = ?",
                {deleted.ID});
  // In packaged mode an empty deleted_at must count as not deleted, since `kept` is still expected
  // in the result below.
  if (packaged()) db_.db().Exec("UPDATE alerts SET deleted_at = '' WHERE id = ?", {kept.ID});  // left by old installs
  // A UUID without alerts adds nothing and is no error. The UUIDs are passed in an order that the
  // result need not follow.
  auto many = repo->GetActiveAlertsOf({second, dev, "no-such-device"});
  ASSERT_TRUE(many) << many.error().What();
  // Devices by UUID, each device's alerts lowest id first.
  if (second < dev) {
    // Either UUID may sort first, so both orders are written out; `deleted` is missing from both.
    EXPECT_THAT(Ids(*many), ElementsAre(kept.ID, old_active.ID, warning.ID, new_active.ID));
  } else {
    EXPECT_THAT(Ids(*many), ElementsAre(old_active.ID, warning.ID, new_active.ID, kept.ID));
  }
}

TEST_P(AlertRepositoryTest, CountsAndSoftDeleteWithHistory) {
  auto repo = Repo();
  auto empty = repo->GetAlertStats();
  ASSERT_TRUE(empty);
  // Every key must be present even for an empty table, as at() throws on a missing one.
  for (const char* k :
       {"total_count", "active_count", "acknowledged_count", "cleared_count", "alert_count", "warning_count"}) {
    EXPECT_EQ(empty->at(k), 0) << k;
  }
  auto none = repo->GetAlertHistory(99);
  ASSERT_TRUE(none);
  // An alert without entries: null in packaged mode, [] otherwise.
  EXPECT_EQ(none->has_value(), !packaged());

  const auto a = Stored("d1", "cpu_high", "alert", "active", 1);
  Stored("d1", "signal_strength_low", "warning", "acknowledged", 2);
  const auto c = Stored("d1", "memory_high", "alert", "cleared", 3);
  models::AlertHistory h;
  h.AlertID = c.ID;
  h.Action = "created";
  h.PerformedBy = "system";
  h.NewStatus = "active";
  ASSERT_TRUE(repo->CreateHistory(h));
  EXPECT_GT(h.ID, 0u);

  ASSERT_TRUE(repo->Delete(c.ID));
  ASSERT_TRUE(repo->Delete(12345));  // a missing id is no error
  auto gone = repo->GetByID(c.ID);
  ASSERT_FALSE(gone);
  // The not-found text is part of what callers see and differs by mode, so it is compared whole.
  EXPECT_EQ(gone.error().What(), packaged() ? "sql: no rows in result set" : "record not found");
  // The id of the second alert was not kept; it is a.ID + 1 because the three were inserted one
  // after another into this test's table.
  EXPECT_THAT(Ids(*repo->GetAll({})), ::testing::UnorderedElementsAre(a.ID, a.ID + 1));
  auto stats = repo->GetAlertStats();
  ASSERT_TRUE(stats);
  // Three alerts were stored and the cleared one was then deleted. It drops out of the total, of
  // cleared_count (0) and of alert_count (1, not 2).
  EXPECT_EQ(stats->at("total_count"), 2);
  EXPECT_EQ(stats->at("active_count"), 1);
  EXPECT_EQ(stats->at("acknowledged_count"), 1);
  EXPECT_EQ(stats->at("cleared_count"), 0);
  EXPECT_EQ(stats->at("alert_count"), 1);
  EXPECT_EQ(stats->at("warning_count"), 1);
  // The history outlives the soft delete: the alert can't be read any more, but its entry can.
  auto history = repo->GetAlertHistory(c.ID);
  ASSERT_TRUE(history && *history);
  ASSERT_EQ((*history)->size(), 1u);
  EXPECT_EQ((*history)->front().Action, "created");
}

TEST_P(AlertRepositoryTest, WritesNeverUndoAnOperatorsChange) {
  auto repo = Repo();
  const auto a = Stored("d1", "cpu_high", "alert", "active", 1);
  ASSERT_TRUE(repo->AcknowledgeAlert(a.ID, "alice"));
  // A refresh or automatic clear that lost the race leaves the acknowledgement.
  ASSERT_TRUE(repo->RefreshActiveAlert(a.ID, 99, "late"));
  auto cleared = repo->ClearActiveAlert(a.ID, "auto");
  ASSERT_TRUE(cleared);
  // Losing the race is reported as false inside a successful result, not as an error.
  EXPECT_FALSE(*cleared);
  auto after = repo->GetByID(a.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "acknowledged");
  EXPECT_EQ(after->AcknowledgedBy, "alice");
  // The late refresh reported success too, yet its 99 was not written: the value is still the one
  // from Stored().
  EXPECT_EQ(after->Value, 81.5);

  // A manual clear keeps the acknowledged columns.
  ASSERT_TRUE(repo->ClearAlert(a.ID, "manual"));
  after = repo->GetByID(a.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "cleared");
  EXPECT_EQ(after->ClearType.value_or(""), "manual");
  EXPECT_TRUE(after->ClearedAt);
  EXPECT_EQ(after->AcknowledgedBy, "alice");
  EXPECT_TRUE(after->AcknowledgedAt);

  // The counterpart: on an alert that is still active the refresh does take effect, and the
  // message, which it does not write, stays.
  const auto b = Stored("d1", "memory_high", "alert", "active", 2);
  ASSERT_TRUE(repo->RefreshActiveAlert(b.ID, 95.5, "now"));
  after = repo->GetByID(b.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Value, 95.5);
  EXPECT_EQ(after->Details, "now");
  EXPECT_EQ(after->Message, "m-memory_high");
}

}  // namespace
}  // namespace qelvar::repository
