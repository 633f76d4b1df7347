#include "internal/repository/device_group_repository.h"

#include <algorithm>
#include <map>

#include "internal/repository/device_repository_internal.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

int LinkOrder(const sql::Value& v) {
  const int64_t order = v.is_null() ? 0 : v.AsInt();
  return order == 0 ? 999 : static_cast<int>(order);
}

orm::JSON ObjectOrAbsent(const sql::Value& v) {
  if (v.is_null()) return {};
  auto parsed = orm::JSON::Parse(v.AsText());
  return parsed ? *parsed : orm::JSON();
}

}  // namespace

std::shared_ptr<DeviceGroupRepository> NewDeviceGroupRepository(orm::DB db, RepositoryOptions options) {
  return std::make_shared<DeviceGroupRepository>(std::move(db), options);
}

bool DeviceGroupRepository::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

core::Result<models::DeviceGroup> DeviceGroupRepository::GetByUUID(std::string_view uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  models::DeviceGroup g;
  if (Packaged()) {
    auto row = db_.Sql().QueryRow(
        "SELECT id, created_at, updated_at, name, description, metadata, context, config, variables FROM groups "
        "WHERE id = ? AND deleted_at IS NULL",
        {uuid});
    if (!row) {
      if (core::Is(row.error(), sql::kNoRows)) return core::Fail(core::kRecordNotFound);
      return core::Fail(row.error());
    }
    g.UUID = row->Text(0);
    if (auto t = row->Time(1)) g.CreatedAt = *t;
    if (auto t = row->Time(2)) g.UpdatedAt = *t;
    g.Name = row->Text(3);
    g.Description = row->Text(4);
    g.Metadata = ObjectOrAbsent((*row)[5]);
    g.Context = ObjectOrAbsent((*row)[6]);
    g.Config = ObjectOrAbsent((*row)[7]);
    g.Variables = ObjectOrAbsent((*row)[8]);
    // A failed template read leaves the group without templates.
    auto templates = db_.Sql().Query(
        "SELECT t.uuid, t.name, t.type, t.backend, t.required FROM device_group_templates dgt "
        "JOIN templates t ON t.uuid = dgt.template_uuid WHERE dgt.device_group_uuid = ? ORDER BY dgt.\"order\"",
        {uuid});
    if (templates) {
      for (const sql::Row& r : *templates) {
        models::Template t;
        t.UUID = r.Text(0);
        t.Name = r.Text(1);
        t.Type = r.Text(2);
        t.Backend = r.Text(3);
        t.Required = r.Bool(4);
        g.Templates.push_back(std::move(t));
      }
    }
  } else {
    auto found = db_.First<models::DeviceGroup>(orm::Where("id = ?", {sql::Value(uuid)}));
    if (!found) return core::Fail(found.error());
    g = std::move(*found);
    auto templates = db_.Find<models::Template>(
        orm::Query("uuid IN (SELECT template_uuid FROM device_group_templates WHERE device_group_uuid = ?)",
                   {sql::Value(uuid)}));
    if (templates) g.Templates = std::move(*templates);
    auto members = db_.Query(
        fmt::format("SELECT {} FROM devices WHERE uuid IN (SELECT device_uuid FROM device_group_members WHERE "
                    "device_group_uuid = ?) AND deleted_at IS NULL",
                    internal::DeviceColumns()),
        {sql::Value(uuid)});
    if (members) {
      for (const sql::Row& r : *members) g.Devices.push_back(internal::ScanDeviceRow(r));
    }
  }
  if (g.Templates.empty()) return g;
  // Templates follow the order of their links; a missing or zero order is 999.
  std::map<std::string, int> order;
  if (auto links = db_.Sql().Query(
          "SELECT template_uuid, \"order\" FROM device_group_templates WHERE device_group_uuid = ?", {uuid})) {
    for (const sql::Row& r : *links) order[r.Text(0)] = LinkOrder(r[1]);
  }
  auto order_of = [&](const models::Template& t) {
    auto it = order.find(t.UUID);
    return it == order.end() ? 999 : it->second;
  };
  std::stable_sort(g.Templates.begin(), g.Templates.end(),
                   [&](const models::Template& a, const models::Template& b) { return order_of(a) < order_of(b); });
  return g;
}

}  // namespace qelvar::repository
