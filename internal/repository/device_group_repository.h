// DeviceGroupRepository: device groups ("groups"), their ordered template
// links ("device_group_templates") and the group column of devices.
//
// Membership is held twice: this store writes only devices."group" (which the
// configuration follows); the member table device_group_members, written by the
// device inventory, is what the counts and the mapper path's member list read.
// Templates of a group come sorted by link order, a missing or zero order
// counting as 999. The hand-written path reads each template's uuid, name,
// type, backend and required only, and attaches no members.
// Storage paths as in device_repository.h. Thread-safe: it holds only the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/models/device.h"
#include "internal/models/device_group.h"
#include "internal/models/template.h"
#include "internal/repository/device_repository.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

class DeviceGroupRepository {
 public:
  DeviceGroupRepository(orm::DB db, RepositoryOptions options) : db_(std::move(db)), options_(options) {}

  bool Packaged() const;

  // ---- the group store

  // One page of live groups matching the search (name or description, LIKE
  // with the text's own wildcards) with their templates, and the total.
  // Hand-written: newest first, only id, times, name and description.
  core::Result<std::pair<std::vector<models::DeviceGroup>, int64_t>> List(const models::ListParams& params);
  // Fills an empty UUID in place; hand-written times are stored as UTC
  // kGroupTime text. Templates and devices of the record are not written.
  core::Status Create(models::DeviceGroup& group);
  // The group's own columns by UUID; links and members untouched.
  core::Status Update(models::DeviceGroup& group);
  // core::kRecordNotFound when no live group has the UUID.
  core::Result<models::DeviceGroup> GetByUUID(std::string_view uuid);
  // One transaction: the links, devices."group", the row. Member rows stay.
  core::Status DeleteByUUID(std::string_view uuid);
  // Sets / clears devices."group" of the listed devices (only the UUIDs are used).
  core::Status AddDevices(const models::DeviceGroup& group, const std::vector<models::Device>& devices);
  core::Status RemoveDevices(const models::DeviceGroup& group, const std::vector<models::Device>& devices);
  // Live devices whose "group" is the UUID.
  core::Result<std::vector<models::Device>> GetDevicesByGroupUUID(std::string_view uuid);
  // Member rows whose device is live; a failure gives 0 with the error.
  std::pair<int64_t, core::Status> CountDevicesByGroupUUID(std::string_view uuid);

  // ---- template links

  // Replaces the whole list in one transaction: orders 1, 2, ... over the
  // templates that exist (others skipped); a UUID given twice fails it all.
  core::Status UpdateTemplates(const models::DeviceGroup& group, const std::vector<std::string>& template_uuids);
  // Entry by entry, no transaction, up to the first failure.
  core::Status UpdateTemplateOrdersByUUID(std::string_view group_uuid,
                                          const std::vector<models::TemplateOrder>& orders);
  // Without a link: 0, with sql::kNoRows on the hand-written path and no error on the mapper path.
  core::Result<int> GetTemplateOrderByUUID(std::string_view group_uuid, std::string_view template_uuid);
  // Links by order, links to deleted templates included.
  core::Result<std::vector<models::TemplateOrder>> GetGroupTemplatesWithOrder(std::string_view group_uuid);

  // ---- the import transaction: every statement on `tx`, which the caller ends

  core::Result<std::unique_ptr<orm::TxHandle>> BeginTransaction();
  // Whether each template UUID names a template, as the link writers found
  // it; a transaction that writes no template may keep it across its writes.
  using TemplatePresence = std::unordered_map<std::string, bool>;
  // As UpdateTemplates, on `tx`; `known`, when given, answers and keeps the
  // lookups of templates.
  core::Status UpdateTemplatesTx(orm::DB& tx, const models::DeviceGroup& group,
                                 const std::vector<std::string>& template_uuids, TemplatePresence* known = nullptr);
  core::Status UpdateTemplateOrdersByUUIDTx(orm::DB& tx, std::string_view group_uuid,
                                            const std::vector<models::TemplateOrder>& orders);
  // Of `names`, those a live group has, each with the UUID a lookup by that
  // name finds: the least UUID on the mapper path, the first row stored on the
  // hand-written one. One read, for a caller that would otherwise look up name
  // after name (the name has no index, so each lookup reads the table).
  core::Result<std::unordered_map<std::string, std::string>> LiveGroupNamesTx(orm::DB& tx,
                                                                              const std::vector<std::string>& names);
  // Fills an empty UUID in place. Hand-written: absent or empty maps are "{}".
  core::Status CreateTx(orm::DB& tx, models::DeviceGroup& group);
  // The links and the row (soft-deleted too); members untouched.
  core::Status DeleteByUUIDTx(orm::DB& tx, std::string_view uuid);

 private:
  void LoadTemplates(orm::DB& db, models::DeviceGroup& group, bool packaged);
  void SortTemplatesByLink(models::DeviceGroup& group);

  orm::DB db_;
  RepositoryOptions options_;
};

std::shared_ptr<DeviceGroupRepository> NewDeviceGroupRepository(orm::DB db, RepositoryOptions options = {});

}  // namespace qelvar::repository
