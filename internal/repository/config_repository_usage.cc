// ConfigRepository: what uses a template, and the clean-ups of association
// rows that deleted devices leave.
#include <set>

#include <fmt/format.h>

#include "internal/repository/config_repository.h"
#include "internal/repository/config_repository_rows.h"
#include "internal/repository/device_repository_internal.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {

namespace {
// A semi-join, so a record comes back once however many rows link its device to the template; with
// a plain join, a device holding "user" and "system" rows for one template would be counted twice.
// CountConfigsByTemplateUUID and the mapper path of GetConfigsByTemplateUUID append it to their
// SELECT heads, so it must keep its leading space and its single placeholder.
constexpr std::string_view kConfigsOfTemplateWhere =
    " FROM configs c WHERE c.device_uuid IN (SELECT device_uuid FROM device_config_templates WHERE template_uuid = ?)";
// The same records as a join from the template's rows. SQLite builds the whole
// list of an IN (SELECT ...) before it reads the first record, so an EXISTS
// over kConfigsOfTemplateWhere read every holder (100,000 for a required
// template, under the import's writer lock); this stops at the first holder
// that has a record, and finds one exactly when the count is above zero.
constexpr std::string_view kConfigsOfTemplateJoin =
    " FROM device_config_templates d JOIN configs c ON c.device_uuid = d.device_uuid WHERE d.template_uuid = ?";
}  // namespace

// Counts config records, not holders: a device with an association but no record adds nothing,
// while a record whose device is soft-deleted or missing still counts, because the devices table
// is never consulted.
Result<int64_t> ConfigRepository::CountConfigsByTemplateUUID(std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto row = db_.Sql().QueryRow(fmt::format("SELECT COUNT(*){}", kConfigsOfTemplateWhere), {template_uuid});
  if (!row) return core::Fail(row.error());
  return row->Int(0);
}

// The join can meet the same record twice, which does not matter under EXISTS. EXISTS yields one
// row holding 0 or 1 even when nothing matches, so a template nobody holds gives false rather than
// a no-row error.
Result<bool> ConfigRepository::HasConfigsByTemplateUUID(std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto row = db_.Sql().QueryRow(fmt::format("SELECT EXISTS (SELECT 1{})", kConfigsOfTemplateJoin), {template_uuid});
  if (!row) return core::Fail(row.error());
  return row->Int(0) != 0;
}

// Both paths return the same records but differ in the devices they attach. The mapper path looks
// up a device per record and honours attach_devices; the hand-written path gets everything from
// one join and does not look at the flag. Neither path sorts, so callers must not rely on the
// order.
Result<std::vector<ConfigRecord>> ConfigRepository::GetConfigsByTemplateUUID(std::string_view template_uuid,
                                                                             bool attach_devices) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const std::string configs_of_template = fmt::format("SELECT c.*{}", kConfigsOfTemplateWhere);
  std::vector<ConfigRecord> out;
  if (!Packaged()) {
    auto found = db_.Raw<models::Config>(configs_of_template, {template_uuid});
    if (!found) return core::Fail(found.error());
    for (models::Config& c : *found) {
      ConfigRecord r;
      // Moves the mapped columns into the base part of the record only; Device stays empty until
      // the lookup below fills it.
      static_cast<models::Config&>(r) = std::move(c);
      if (!attach_devices) {
        out.push_back(std::move(r));
        continue;
      }
      // One extra query per record. Any failure here, not only a missing device, leaves Device
      // empty and keeps the record in the list.
      auto dev = db_.First<models::Device>(orm::Where("uuid = ?", {sql::Value(r.DeviceUUID)}));
      if (dev) r.Device = std::move(*dev);
      out.push_back(std::move(r));
    }
    return out;
  }
  // LEFT JOIN keeps records whose device row is gone. There is no deleted_at filter on devices, so
  // a soft-deleted device is attached too, and d_deleted_at is selected for that case. The d_
  // aliases keep the device columns apart from those of c.*.
  auto result = db_.Sql().Query(
      "SELECT c.*, d.uuid AS d_uuid, d.name AS d_name, d.mac_address AS d_mac_address, d.\"key\" AS d_key, "
      "d.model AS d_model, d.os AS d_os, d.last_ip AS d_last_ip, d.management_ip AS d_management_ip, "
      "d.health_status AS d_health_status, d.\"group\" AS d_group, d.deleted_at AS d_deleted_at "
      "FROM configs c LEFT JOIN devices d ON d.uuid = c.device_uuid WHERE c.device_uuid IN "
      "(SELECT device_uuid FROM device_config_templates WHERE template_uuid = ?)",
      {template_uuid});
  if (!result) return core::Fail(result.error());
  out.reserve(result->size());
  for (const sql::Row& row : *result) {
    ConfigRecord r = rows::ConfigFromRow(row);
    // A NULL d_uuid means the join found no device, so Device is left empty instead of being built
    // from NULLs.
    if (!row.Get("d_uuid").is_null()) r.Device = rows::DeviceFromRow(row);
    out.push_back(std::move(r));
  }
  return out;
}

// Counts association rows of live devices, whoever wrote them, so a template held only through
// "system" rows is in use although GetDevicesUsingTemplate lists nobody. The inner join drops rows
// whose device no longer exists.
Result<bool> ConfigRepository::IsTemplateInUse(std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto row = db_.Sql().QueryRow(
      "SELECT COUNT(*) FROM device_config_templates dct JOIN devices d ON d.uuid = dct.device_uuid "
      "WHERE dct.template_uuid = ? AND d.deleted_at IS NULL",
      {template_uuid});
  if (!row) return core::Fail(row.error());
  return row->Int(0) > 0;
}

// Lists live devices having at least one row for the template that was not written by
// kAppliedBySystem. The separate IS NULL test is needed because NULL <> 'x' is not true in SQL, so
// rows without an applied_by would otherwise drop out.
Result<std::vector<models::Device>> ConfigRepository::GetDevicesUsingTemplate(std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // The packaged path keeps only four columns, so callers there must not count on other device
  // fields. Both column lists feed the same ScanDeviceRow.
  const std::string columns = Packaged() ? internal::ColumnsKeeping({"uuid", "name", "mac_address", "key"})
                                         : std::string(internal::DeviceColumns());
  auto result = db_.Sql().Query(
      fmt::format("SELECT {} FROM devices WHERE deleted_at IS NULL AND uuid IN (SELECT device_uuid FROM "
                  "device_config_templates WHERE template_uuid = ? AND (applied_by IS NULL OR applied_by <> ?))",
                  columns),
      {template_uuid, kAppliedBySystem});
  if (!result) return core::Fail(result.error());
  std::vector<models::Device> out;
  out.reserve(result->size());
  for (const sql::Row& r : *result) out.push_back(internal::ScanDeviceRow(r));
  return out;
}

// The batch form of GetDevicesUsingTemplate, returning (device uuid, template uuid) pairs under
// the same rules. An empty request returns an empty list before the connection is checked, so it
// succeeds even without a database.
Result<std::vector<std::pair<std::string, std::string>>> ConfigRepository::GetExplicitHolders(
    const std::vector<std::string>& template_uuids) {
  std::vector<std::pair<std::string, std::string>> out;
  if (template_uuids.empty()) return out;
  if (!db_.Valid()) return core::Fail("database connection is nil");
  std::vector<sql::Value> args(template_uuids.begin(), template_uuids.end());
  // Must come last, as its placeholder follows the IN list: for t1 and t2 the arguments are t1,
  // t2, kAppliedBySystem.
  args.emplace_back(kAppliedBySystem);
  // DISTINCT: a device holds a template once however many rows link them.
  auto result =
      db_.Sql().Query(fmt::format("SELECT DISTINCT d.uuid, dct.template_uuid FROM device_config_templates dct "
                                  "JOIN devices d ON d.uuid = dct.device_uuid WHERE d.deleted_at IS NULL AND "
                                  "dct.template_uuid IN ({}) AND (dct.applied_by IS NULL OR dct.applied_by <> ?)",
                                  sql::Placeholders(template_uuids.size())),
                      args);
  if (!result) return core::Fail(result.error());
  out.reserve(result->size());
  for (const sql::Row& r : *result) out.emplace_back(r.Text(0), r.Text(1));
  return out;
}

// Lists live groups linked to the template with their live members. A group without live members
// is still listed, with a count of 0.
Result<std::vector<models::GroupDeviceAssociation>> ConfigRepository::GetGroupsUsingTemplate(
    std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  constexpr std::string_view kMembers =
      "SELECT d.uuid, d.name FROM device_group_members m JOIN devices d ON d.uuid = m.device_uuid "
      "WHERE m.device_group_uuid = ? AND d.deleted_at IS NULL";
  std::vector<models::GroupDeviceAssociation> out;
  if (Packaged()) {
    // One query; names are carried row by row, so a comma in a name is harmless.
    auto result = db_.Sql().Query(
        "SELECT g.id, g.name, d.uuid, d.name FROM groups g "
        "JOIN device_group_templates dgt ON dgt.device_group_uuid = g.id "
        "LEFT JOIN device_group_members m ON m.device_group_uuid = g.id "
        "LEFT JOIN devices d ON d.uuid = m.device_uuid AND d.deleted_at IS NULL "
        "WHERE dgt.template_uuid = ? AND g.deleted_at IS NULL ORDER BY g.id",
        {template_uuid});
    if (!result) return core::Fail(result.error());
    for (const sql::Row& row : *result) {
      // Works only because the query sorts by g.id, which keeps the rows of a group adjacent. Rows
      // (g1, d1), (g1, d2), (g2, NULL) open g1, extend it, then open g2.
      if (out.empty() || out.back().GroupUUID != row.Text(0)) {
        models::GroupDeviceAssociation a;
        a.GroupUUID = row.Text(0);
        a.GroupName = row.Text(1);
        out.push_back(std::move(a));
      }
      // The LEFT JOINs give a NULL device for a group without members and for a soft-deleted
      // member; the group is already in the list by now, so only the member is skipped.
      if (row.IsNull(2)) continue;
      out.back().DeviceUUIDs.push_back(row.Text(2));
      out.back().DeviceNames.push_back(row.Text(3));
      out.back().DeviceCount++;
    }
    return out;
  }
  auto groups = db_.Query(
      "SELECT DISTINCT g.id, g.name FROM groups g JOIN device_group_templates dgt ON dgt.device_group_uuid = g.id "
      "WHERE dgt.template_uuid = ? AND g.deleted_at IS NULL",
      {template_uuid});
  if (!groups) return core::Fail(groups.error());
  for (const sql::Row& g : *groups) {
    auto members = db_.Query(kMembers, {g.Text(0)});
    if (!members) continue;  // that group is left out
    models::GroupDeviceAssociation a;
    a.GroupUUID = g.Text(0);
    a.GroupName = g.Text(1);
    for (const sql::Row& m : *members) {
      a.DeviceUUIDs.push_back(m.Text(0));
      a.DeviceNames.push_back(m.Text(1));
    }
    a.DeviceCount = static_cast<int>(a.DeviceUUIDs.size());
    out.push_back(std::move(a));
  }
  return out;
}

// Removes only rows of soft-deleted devices. Rows whose device has no record in devices at all
// stay until CleanupAllOrphanedTemplateAssociations runs.
Status ConfigRepository::CleanupOrphanedTemplateAssociations(std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto res = db_.Sql().Exec(
      "DELETE FROM device_config_templates WHERE template_uuid = ? AND device_uuid IN "
      "(SELECT uuid FROM devices WHERE deleted_at IS NOT NULL)",
      {template_uuid});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

Status ConfigRepository::CleanupAllOrphanedTemplateAssociations() {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  return db_.Transaction([](orm::DB& tx) -> Status {
    // The two deletes cover separate cases, first devices with no row, then soft-deleted ones, so
    // their order does not matter. NOT IN relies on devices.uuid holding no NULL, since a single
    // NULL in the list would make it match nothing.
    if (auto r =
            tx.Sql().Exec("DELETE FROM device_config_templates WHERE device_uuid NOT IN (SELECT uuid FROM devices)");
        !r) {
      return core::Fail(r.error());
    }
    if (auto r = tx.Sql().Exec("DELETE FROM device_config_templates WHERE device_uuid IN "
                               "(SELECT uuid FROM devices WHERE deleted_at IS NOT NULL)");
        !r) {
      return core::Fail(r.error());
    }
    return core::Ok();
  });
}

}  // namespace qelvar::repository
