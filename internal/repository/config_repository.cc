/*
 * Stores and reads the configuration record of a device, and turns result rows into record and
 * device models. Packaged() chooses between hand-written SQL on db_.Sql() and the mapper on db_,
 * and the two branches differ in which columns they write and which related rows they attach.
 * Single reads go through ReadOne and then AttachTemplates, which resolves a record id to its
 * device, the device to its association rows and those to templates; the lists share ReadList and
 * carry no templates. For download checksums the order of calls matters: the input versions are
 * read first, the rendering follows, and the result is recorded against those earlier versions.
 */
#include "internal/repository/config_repository.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/repository/config_repository_rows.h"
#include "internal/repository/row_helpers.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

using logger::F;

// A live device has deleted_at either NULL or empty text, so both are tested. The condition names
// the column without a table alias and therefore fits only statements that read devices alone; the
// join in ReadList spells out the same test with its d. alias, and the two have to stay in step.
constexpr std::string_view kLiveDevice = "(deleted_at IS NULL OR deleted_at = '')";

// The hand-written read of one record (GetByDeviceUUID's column list).
constexpr std::string_view kRecordColumns =
    "id, device_uuid, group_uuid, backend, config, context, status, checksum, version, error_message, "
    "last_applied, applied_by, last_modified, created_at, updated_at";

}  // namespace

namespace rows {

// Looks columns up by name, with the prefix put in front, so the order of a SELECT list does not
// matter. The statements that feed it select different subsets: kRecordColumns, for one, has no
// backend_version or applied_version, yet both are asked for here. The mapping therefore relies on
// row.Get accepting a name that the result does not have.
ConfigRecord ConfigFromRow(const sql::Row& row, std::string_view prefix) {
  const auto col = [&](std::string_view name) -> const sql::Value& {
    return row.Get(std::string(prefix) + std::string(name));
  };
  ConfigRecord c;
  c.ID = std::string(col("id").AsText());
  c.DeviceUUID = std::string(col("device_uuid").AsText());
  c.GroupUUID = std::string(col("group_uuid").AsText());
  c.Backend = std::string(col("backend").AsText());
  c.BackendVersion = std::string(col("backend_version").AsText());
  c.Config = rows::Document(col("config"));
  c.Context = rows::Document(col("context"));
  c.Status = std::string(col("status").AsText());
  c.Checksum = std::string(col("checksum").AsText());
  c.Version = static_cast<int>(col("version").AsInt());
  c.ErrorMessage = std::string(col("error_message").AsText());
  // A record that was never applied has no such time, so this one is read as optional, unlike the
  // three row times below.
  c.LastApplied = rows::OptionalTime(col("last_applied"));
  c.AppliedVersion = static_cast<int>(col("applied_version").AsInt());
  c.AppliedBy = std::string(col("applied_by").AsText());
  c.LastModified = rows::Time(col("last_modified"));
  c.CreatedAt = rows::Time(col("created_at"));
  c.UpdatedAt = rows::Time(col("updated_at"));
  return c;
}

// Expects the device columns under a d_ alias, so "name" is read from d_name. The prefix keeps
// them apart from configs columns in the joined lists, where both tables have a status-like or
// version-like column of their own; a new device column in a SELECT needs the same alias to be
// seen here.
models::Device DeviceFromRow(const sql::Row& row) {
  const auto col = [&](std::string_view name) -> const sql::Value& { return row.Get("d_" + std::string(name)); };
  models::Device d;
  d.UUID = std::string(col("uuid").AsText());
  d.Name = std::string(col("name").AsText());
  d.MACAddress = std::string(col("mac_address").AsText());
  d.Key = std::string(col("key").AsText());
  d.Model = std::string(col("model").AsText());
  d.OS = std::string(col("os").AsText());
  d.LastIP = std::string(col("last_ip").AsText());
  // A NULL address leaves the field as the model initialises it instead of assigning an empty
  // text.
  if (!col("management_ip").is_null()) d.ManagementIP = std::string(col("management_ip").AsText());
  d.HealthStatus = std::string(col("health_status").AsText());
  d.Organization = std::string(col("organization").AsText());
  d.Group = std::string(col("group").AsText());
  d.DeletedAt = rows::OptionalTime(col("deleted_at"));
  return d;
}

}  // namespace rows

namespace {

using rows::ConfigFromRow;
using rows::DeviceFromRow;

// Moves the mapper's model into the base part of a record. Templates stays empty until
// AttachTemplates or GetRenderingRecord fills it.
ConfigRecord FromModel(models::Config c) {
  ConfigRecord r;
  static_cast<models::Config&>(r) = std::move(c);
  return r;
}

// NULL for an empty text, as the hand-written writers store optional columns.
sql::Value TextOrNull(const std::string& s) { return s.empty() ? sql::Value() : sql::Value(s); }

}  // namespace

namespace rows {

logger::Logger StoreLogger(std::string_view module) {
  return logger::NewModuleLogger({.module = module, .slow_query_ms = kSlowQueryThreshold.count()});
}

// The static is initialised on the first call, and the language makes that initialisation
// thread-safe, so repositories may be constructed concurrently.
const logger::Logger& ConfigRepositoryLog() {
  // The configuration is fixed, so one logger serves every repository object.
  static const logger::Logger log = StoreLogger("config_repository");
  return log;
}

}  // namespace rows

ConfigRepository::ConfigRepository(orm::DB db, RepositoryOptions options)
    : db_(std::move(db)), options_(options), log_(rows::ConfigRepositoryLog()) {}

std::shared_ptr<ConfigRepository> NewConfigRepository(orm::DB db, RepositoryOptions options) {
  return std::make_shared<ConfigRepository>(std::move(db), options);
}

// An explicit option wins over the process-wide setting, which is asked only when the option is
// unset. The answer is worked out anew on every call, so methods that branch more than once keep
// it in a local and stay on one path throughout.
bool ConfigRepository::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

// ---------------------------------------------------------------------------
// Records

Status ConfigRepository::Create(models::Config& c) {
  // The clock covers id generation and the insert on either path, and is read again only after the
  // branch has finished.
  const auto start = std::chrono::steady_clock::now();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  Status st;
  if (Packaged()) {
    // No mapper hook runs on this path, so the id and both times are set here. They are written
    // into the caller's object before the insert and remain there when the insert fails.
    if (auto made = core::FillUUID(c.ID); !made) return core::Fail(made.error());
    const core::TimePoint now = core::Now();
    c.CreatedAt = now;
    c.UpdatedAt = now;
    // Both documents pass the text "null" as the second argument, whereas CreateOrUpdate passes an
    // empty text and Update a NULL value. Readers may see all three forms in the table, so these
    // arguments are not interchangeable.
    auto res = db_.Sql().Exec(
        "INSERT INTO configs (id, device_uuid, group_uuid, backend, config, context, status, checksum, version, "
        "error_message, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {c.ID, c.DeviceUUID, c.GroupUUID, c.Backend, rows::DocumentValue(c.Config, "null"),
         rows::DocumentValue(c.Context, "null"), c.Status, c.Checksum, c.Version, c.ErrorMessage, c.CreatedAt,
         c.UpdatedAt});
    // The error is kept instead of returned, so that the duration check and the failure log below
    // still run.
    if (!res) st = core::Fail(res.error());
  } else {
    st = db_.Create(c);
  }
  const int64_t ms = rows::Millis(std::chrono::steady_clock::now() - start);
  // Only a duration above the threshold counts as slow; one exactly equal to it is not logged. An
  // insert that is both slow and failed writes two entries, this warning and the error below.
  if (ms > kSlowQueryThreshold.count()) {
    log_.Warn("慢查詢檢測", {F("operation", "create_config"), F("table", "configs"), F("duration_ms", ms)});
  }
  if (!st) {
    log_.Error("創建配置失敗", {F("operation", "create_config"), F("error", st.error()), F("device_uuid", c.DeviceUUID),
                                F("duration_ms", ms)});
  }
  return st;
}

// Runs after the record is loaded, because the lookup starts from record.ID. A failure is logged
// and swallowed: the caller still gets its record, and an empty list may thus mean either no
// templates or a failed load.
void ConfigRepository::AttachTemplates(ConfigRecord& record, std::string_view operation) {
  auto templates = GetConfigTemplates(record.ID);
  if (!templates) {
    log_.Warn("無法加載配置模板", {F("operation", operation), F("config_id", record.ID),
                                   F("device_uuid", record.DeviceUUID), F("error", templates.error())});
    record.Templates.clear();
    return;
  }
  record.Templates = std::move(*templates);
}

// The column name becomes part of the SQL text while the value is bound as a parameter, so column
// must be a fixed name from this class, as GetByID and GetByDeviceUUID pass it. The operation
// string serves only the log entry of a failed template load.
Result<ConfigRecord> ConfigRepository::ReadOne(std::string_view column, std::string_view value,
                                               std::string_view operation) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const std::string where = fmt::format("{} = ?", column);
  ConfigRecord record;
  if (Packaged()) {
    // By id every column is read; by device only the record's own columns.
    const std::string_view columns = column == "id" ? std::string_view("*") : kRecordColumns;
    auto row = rows::NotFoundIfNone(
        db_.Sql().QueryRow(fmt::format("SELECT {} FROM configs WHERE {} LIMIT 1", columns, where), {value}));
    if (!row) return core::Fail(row.error());
    record = ConfigFromRow(*row);
    // On this path only a lookup by id reads the device; a lookup by device UUID returns the
    // record without one. The mapper branch tries to load it for both.
    if (column == "id") {
      auto dev = db_.Sql().QueryRow(
          fmt::format("SELECT uuid AS d_uuid, name AS d_name, mac_address AS d_mac_address, last_ip AS d_last_ip, "
                      "health_status AS d_health_status, organization AS d_organization, \"group\" AS d_group "
                      "FROM devices WHERE uuid = ? AND {} LIMIT 1",
                      kLiveDevice),
          {record.DeviceUUID});
      // A device that is gone or soft-deleted, or a failed query, leaves Device as it was and does
      // not fail the read.
      if (dev) record.Device = DeviceFromRow(*dev);
    }
  } else {
    auto found = db_.First<models::Config>(orm::Where(where, {sql::Value(value)}));
    if (!found) return core::Fail(found.error());
    record = FromModel(std::move(*found));
    auto dev = db_.First<models::Device>(orm::Where("uuid = ?", {sql::Value(record.DeviceUUID)}));
    if (dev) record.Device = std::move(*dev);
  }
  AttachTemplates(record, operation);
  return record;
}

Result<ConfigRecord> ConfigRepository::GetByID(std::string_view id) {
  return ReadOne("id", id, "load_templates_by_id");
}

Result<ConfigRecord> ConfigRepository::GetByDeviceUUID(std::string_view device_uuid) {
  return ReadOne("device_uuid", device_uuid, "load_templates_by_device_uuid");
}

Result<std::string> ConfigRepository::GetChecksumByDeviceUUID(std::string_view device_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  constexpr std::string_view kQuery = "SELECT checksum FROM configs WHERE device_uuid = ? LIMIT 1";
  // Turns an empty result into the not-found error callers test for, whichever handle ran the
  // query.
  auto row = rows::NotFoundIfNone(Packaged() ? db_.Sql().QueryRow(kQuery, {device_uuid})
                                             : db_.QueryRow(kQuery, {device_uuid}));
  if (!row) return core::Fail(row.error());
  return row->Text(0);
}

Result<ConfigRepository::ChecksumState> ConfigRepository::GetChecksumState(std::string_view device_uuid,
                                                                           std::string_view fingerprint) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  constexpr std::string_view kQuery =
      "SELECT c.checksum, v.checksum IS c.checksum AND v.generation IS IFNULL(g.generation, 0) AND "
      "v.device_version IS IFNULL(d.version, 0) AND v.fingerprint IS ?, IFNULL(g.generation, 0), "
      "IFNULL(d.version, 0) FROM configs c LEFT JOIN rendered_checksums v ON v.device_uuid = c.device_uuid "
      "LEFT JOIN device_rendering_inputs d ON d.device_uuid = c.device_uuid "
      "LEFT JOIN rendering_inputs g ON g.id = 1 WHERE c.device_uuid = ? LIMIT 1";
  // The arguments follow the order of the placeholders in the text: the fingerprint sits in the
  // select list and so comes before the device UUID of the WHERE clause.
  const std::vector<sql::Value> args = {sql::Value(std::string(fingerprint)), sql::Value(std::string(device_uuid))};
  auto row = rows::NotFoundIfNone(Packaged() ? db_.Sql().QueryRow(kQuery, args) : db_.QueryRow(kQuery, args));
  if (!row) return core::Fail(row.error());
  ChecksumState out;
  out.checksum = row->Text(0);
  // The verdict is computed in SQL, where IS compares NULL like an ordinary value. Without a
  // rendered_checksums row, v.generation is NULL, and NULL IS 0 gives 0, hence not verified. With
  // a row stored at generation 4 and the shared inputs now at 5, 4 IS 5 gives 0 as well, even if
  // the checksum, device version and fingerprint still match.
  out.verified = !row->IsNull(1) && row->Bool(1);
  // These are the versions as they are now, not the ones stored with the checksum. Being read in
  // the same statement as the verdict, they belong to the same state of the tables.
  out.versions.generation = row->Int(2);
  out.versions.device_version = row->Int(3);
  return out;
}

Result<int64_t> ConfigRepository::GetSharedInputsGeneration() {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  constexpr std::string_view kQuery = "SELECT IFNULL((SELECT generation FROM rendering_inputs WHERE id = 1), 0)";
  // The subquery sits inside IFNULL, so the statement gives one row even when rendering_inputs is
  // empty. That is why no not-found translation is needed here.
  auto row = Packaged() ? db_.Sql().QueryRow(kQuery) : db_.QueryRow(kQuery);
  if (!row) return core::Fail(row.error());
  return row->Int(0);
}

// Reads the record first and then the association rows by its device UUID, on the same path for
// both statements. An error in either fails the whole call, unlike ReadOne, which tolerates a
// failed template load.
Result<ConfigRecord> ConfigRepository::GetRenderingRecord(std::string_view device_uuid,
                                                          std::vector<std::pair<std::string, int>>* rows) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  ConfigRecord record;
  const bool packaged = Packaged();
  if (packaged) {
    auto row = rows::NotFoundIfNone(db_.Sql().QueryRow(
        fmt::format("SELECT {} FROM configs WHERE device_uuid = ? LIMIT 1", kRecordColumns), {device_uuid}));
    if (!row) return core::Fail(row.error());
    record = ConfigFromRow(*row);
  } else {
    auto found = db_.First<models::Config>(orm::Where("device_uuid = ?", {sql::Value(device_uuid)}));
    if (!found) return core::Fail(found.error());
    record = FromModel(std::move(*found));
  }
  constexpr std::string_view kRows =
      "SELECT template_uuid, \"order\" FROM device_config_templates WHERE device_uuid = ? ORDER BY \"order\" ASC";
  auto assoc = packaged ? db_.Sql().Query(kRows, {record.DeviceUUID}) : db_.Query(kRows, {record.DeviceUUID});
  if (!assoc) return core::Fail(assoc.error());
  // Association rows (A, 0), (B, 1), (A, 2) put all three pairs into rows, but only A at 0 and B
  // at 1 into Templates. The rows arrive by ascending order, so the first occurrence is the one
  // with the lowest position.
  for (const sql::Row& row : *assoc) {
    std::string uuid = row.Text(0);
    if (rows != nullptr) rows->emplace_back(uuid, static_cast<int>(row.Int(1)));
    const bool seen = std::any_of(record.Templates.begin(), record.Templates.end(),
                                  [&](const models::Template& t) { return t.UUID == uuid; });
    if (seen) continue;
    models::Template& t = record.Templates.emplace_back();
    // The UUID is moved only now, after the caller's list has taken its copy and the duplicate
    // check has used it.
    t.UUID = std::move(uuid);
    t.Order = static_cast<int>(row.Int(1));
  }
  return record;
}

// Keeps one row per device: the upsert replaces checksum, versions and fingerprint together, and
// needs device_uuid to be unique in the table. The versions must be those read before rendering.
// If the inputs move from generation 4 to 5 meanwhile, the row says 4 and GetChecksumState reports
// it as unverified; versions read afterwards would vouch for a checksum made from older inputs.
Status ConfigRepository::RecordVerifiedChecksum(std::string_view device_uuid, std::string_view checksum,
                                                const InputVersions& versions, std::string_view fingerprint) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto res = db_.Sql().Exec(
      "INSERT INTO rendered_checksums (device_uuid, checksum, generation, device_version, fingerprint) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (device_uuid) DO UPDATE SET checksum = excluded.checksum, "
      "generation = excluded.generation, device_version = excluded.device_version, "
      "fingerprint = excluded.fingerprint",
      {device_uuid, checksum, versions.generation, versions.device_version, fingerprint});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

Status ConfigRepository::Update(models::Config& c) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.Save(c);
  // Set on the caller's object before the statement runs, so it changes even if the update fails.
  // An id that matches no row still gives Ok, since the number of changed rows is not looked at.
  c.UpdatedAt = core::Now();
  auto res = db_.Sql().Exec(
      "UPDATE configs SET config = ?, context = ?, status = ?, checksum = ?, version = ?, error_message = ?, "
      "last_applied = ?, applied_by = ?, updated_at = ? WHERE id = ?",
      {rows::DocumentValue(c.Config, sql::Value()), rows::DocumentValue(c.Context, sql::Value()), c.Status, c.Checksum,
       c.Version, c.ErrorMessage, c.LastApplied, c.AppliedBy, c.UpdatedAt, c.ID});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

Status ConfigRepository::Delete(std::string_view id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (Packaged()) {
    auto res = db_.Sql().Exec("DELETE FROM configs WHERE id = ?", {id});
    if (!res) return core::Fail(res.error());
    return core::Ok();
  }
  auto found = db_.First<models::Config>(orm::Where("id = ?", {sql::Value(id)}));
  if (found) return db_.HardDelete(*found);
  // A record that is already gone counts as deleted. This matches the packaged branch, where a
  // DELETE that matches no row succeeds.
  if (core::Is(found.error(), core::kRecordNotFound)) return core::Ok();
  return core::Fail(found.error());
}

// The device UUID alone decides between insert and rewrite. When a row exists, an id or creation
// time passed in by the caller is overwritten with the stored one.
Status ConfigRepository::CreateOrUpdate(models::Config& c) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const core::TimePoint now = core::Now();
  if (!Packaged()) {
    auto existing = db_.First<models::Config>(orm::Where("device_uuid = ?", {sql::Value(c.DeviceUUID)}));
    if (!existing) {
      if (!core::Is(existing.error(), core::kRecordNotFound)) return core::Fail(existing.error());
      return db_.Create(c);
    }
    // Save writes the whole model, so the stored id and creation time have to be copied in first;
    // otherwise it would not address the existing row and would lose its creation time.
    c.ID = existing->ID;
    c.CreatedAt = existing->CreatedAt;
    c.UpdatedAt = now;
    c.LastModified = now;
    return db_.Save(c);
  }
  sql::Querier& q = db_.Sql();
  auto existing = q.QueryRow("SELECT id, created_at FROM configs WHERE device_uuid = ? LIMIT 1", {c.DeviceUUID});
  // No row is the normal insert case and must not end the call; any other error does. The raw
  // handle signals it with sql::kNoRows, where the mapper branch above tests for
  // core::kRecordNotFound.
  if (!existing && !core::Is(existing.error(), sql::kNoRows)) return core::Fail(existing.error());
  if (!existing) {
    if (auto made = core::FillUUID(c.ID); !made) return core::Fail(made.error());
    // On an insert, times the caller has already set are kept, and only a zero time becomes now.
    // The rewrite below sets updated_at and last_modified to now regardless.
    if (c.CreatedAt == core::TimePoint{}) c.CreatedAt = now;
    if (c.UpdatedAt == core::TimePoint{}) c.UpdatedAt = now;
    if (c.LastModified == core::TimePoint{}) c.LastModified = now;
    auto res = q.Exec(
        "INSERT INTO configs (id, device_uuid, group_uuid, backend, config, context, status, checksum, version, "
        "error_message, last_applied, applied_by, last_modified, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {c.ID, c.DeviceUUID, TextOrNull(c.GroupUUID), c.Backend, rows::DocumentValue(c.Config, ""),
         rows::DocumentValue(c.Context, ""), c.Status, c.Checksum, c.Version, TextOrNull(c.ErrorMessage), c.LastApplied,
         TextOrNull(c.AppliedBy), c.LastModified, c.CreatedAt, c.UpdatedAt});
    if (!res) return core::Fail(res.error());
    return core::Ok();
  }
  c.ID = existing->Text(0);
  c.CreatedAt = rows::Time((*existing)[1]);
  c.UpdatedAt = now;
  c.LastModified = now;
  // device_uuid and created_at are left out because the row was found by the one and keeps the
  // other. Empty group, error message and applied_by are stored as NULL, as in the insert above.
  auto res = q.Exec(
      "UPDATE configs SET group_uuid = ?, backend = ?, config = ?, context = ?, status = ?, checksum = ?, "
      "version = ?, error_message = ?, last_applied = ?, applied_by = ?, last_modified = ?, updated_at = ? "
      "WHERE id = ?",
      {TextOrNull(c.GroupUUID), c.Backend, rows::DocumentValue(c.Config, ""), rows::DocumentValue(c.Context, ""),
       c.Status, c.Checksum, c.Version, TextOrNull(c.ErrorMessage), c.LastApplied, TextOrNull(c.AppliedBy),
       c.LastModified, c.UpdatedAt, c.ID});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

Status ConfigRepository::UpdateConfigStatus(std::string_view id, std::string_view status, std::string_view message) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // Sends both writes below through the handle of the path chosen at the start.
  const auto exec = [&](std::string_view statement, sql::Args args) {
    return packaged ? db_.Sql().Exec(statement, args) : db_.Exec(statement, args);
  };
  // Which history rows an "applied" marks; a failed read only skips that.
  std::string device_uuid;
  // Stays 0 when the record cannot be read, which switches off the history update further down.
  int64_t version = 0;
  constexpr std::string_view kRead = "SELECT device_uuid, version FROM configs WHERE id = ?";
  if (auto row = packaged ? db_.Sql().QueryRow(kRead, {id}) : db_.QueryRow(kRead, {id})) {
    device_uuid = row->Text(0);
    version = row->Int(1);
  }
  const core::TimePoint now = core::Now();
  const bool applied = status == models::kConfigApplied;
  // The applied form has one more placeholder, for last_applied, and passes the same instant
  // twice, so that updated_at and last_applied are equal.
  auto res = applied ? exec(
                           "UPDATE configs SET status = ?, error_message = ?, updated_at = ?, last_applied = ? "
                           "WHERE id = ?",
                           {status, message, now, now, id})
                     : exec("UPDATE configs SET status = ?, error_message = ?, updated_at = ? WHERE id = ?",
                            {status, message, now, id});
  if (!res) return core::Fail(res.error());
  // Runs only after the record itself was updated. For a record at version 3 it marks the history
  // rows of that device with version 3. The result is dropped on purpose: the status has been
  // stored by then, and a failure here does not turn the call into an error.
  if (applied && !device_uuid.empty() && version > 0) {
    (void)exec("UPDATE config_history SET status = ? WHERE device_uuid = ? AND version = ?",
               {models::kConfigApplied, device_uuid, version});
  }
  return core::Ok();
}

// With filter false, status is ignored. Records come back without templates on both paths, and no
// ORDER BY is given, so callers must not count on an order.
Result<std::vector<ConfigRecord>> ConfigRepository::ReadList(std::string_view status, bool filter) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  std::vector<ConfigRecord> out;
  if (!Packaged()) {
    orm::Query q;
    if (filter) q.Where("status = ?", {sql::Value(status)});
    auto found = db_.Find<models::Config>(q);
    if (!found) return core::Fail(found.error());
    for (models::Config& c : *found) {
      ConfigRecord r = FromModel(std::move(c));
      // The mapper branch runs one device query per record, so 50 records cost 51 queries; the
      // packaged branch gets the same with a single join. A device that cannot be read leaves the
      // record without one.
      auto dev = db_.First<models::Device>(orm::Where("uuid = ?", {sql::Value(r.DeviceUUID)}));
      if (dev) r.Device = std::move(*dev);
      out.push_back(std::move(r));
    }
    return out;
  }
  // The status list joins live devices only; the full list every device row,
  // so that a soft-deleted device comes with its deletion time.
  const std::string query =
      filter ? fmt::format(
                   "SELECT c.id, c.device_uuid, c.config, c.status, c.version, c.checksum, c.context, c.created_at, "
                   "c.updated_at, d.uuid AS d_uuid, d.name AS d_name, d.mac_address AS d_mac_address, "
                   "d.last_ip AS d_last_ip, d.health_status AS d_health_status, d.organization AS d_organization, "
                   "d.\"group\" AS d_group FROM configs c LEFT JOIN devices d ON d.uuid = c.device_uuid AND "
                   "(d.deleted_at IS NULL OR d.deleted_at = '') WHERE c.status = ?")
             : std::string(
                   "SELECT c.id, c.device_uuid, c.config, c.checksum, c.status, c.context, c.created_at, "
                   "c.updated_at, d.uuid AS d_uuid, d.name AS d_name, d.mac_address AS d_mac_address, "
                   "d.\"key\" AS d_key, d.model AS d_model, d.os AS d_os, d.last_ip AS d_last_ip, "
                   "d.management_ip AS d_management_ip, d.health_status AS d_health_status, "
                   "d.\"group\" AS d_group, d.deleted_at AS d_deleted_at "
                   "FROM configs c LEFT JOIN devices d ON d.uuid = c.device_uuid");
  // Only the filtered text has a placeholder, so the status is bound only there.
  auto result = filter ? db_.Sql().Query(query, {status}) : db_.Sql().Query(query);
  if (!result) return core::Fail(result.error());
  for (const sql::Row& row : *result) {
    // Neither list selects group_uuid, backend or error_message, and the full list leaves out
    // version too. Such a record does not carry the stored values of those fields, so it must not
    // be written back through Update or CreateOrUpdate as if it were complete.
    ConfigRecord r = ConfigFromRow(row);
    // The left join keeps records that have no matching device and gives NULL for d_uuid; Device
    // then stays unset instead of being filled from NULL columns.
    if (!row.Get("d_uuid").is_null()) r.Device = DeviceFromRow(row);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<ConfigRecord>> ConfigRepository::GetConfigsByStatus(std::string_view status) {
  return ReadList(status, true);
}

Result<std::vector<ConfigRecord>> ConfigRepository::GetPendingConfigs() {
  return GetConfigsByStatus(models::kConfigPending);
}

Result<std::vector<ConfigRecord>> ConfigRepository::GetAllConfigs() { return ReadList("", false); }

// The database does the addition, so two concurrent calls on version 7 end at 9 with neither lost.
// updated_at is not touched, and an id without a row gives Ok.
Status ConfigRepository::IncrementVersion(std::string_view id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // One column, no hook, on the mapper's handle whatever the mode.
  auto res = db_.Exec("UPDATE configs SET version = version + 1 WHERE id = ?", {id});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Leaves the check of db_.Valid() to its caller. With missing_is_error false, an empty string
// stands for a configuration that does not exist, while a real database error is still returned as
// one.
Result<std::string> ConfigRepository::DeviceOfConfig(std::string_view config_id, bool missing_is_error) {
  constexpr std::string_view kQuery = "SELECT device_uuid FROM configs WHERE id = ?";
  const bool packaged = Packaged();
  auto row = packaged ? db_.Sql().QueryRow(kQuery, {config_id}) : db_.QueryRow(kQuery, {config_id});
  if (row) return row->Text(0);
  if (!core::Is(row.error(), sql::kNoRows)) return core::Fail(row.error());
  if (!missing_is_error) return std::string();
  // The packaged path reports the driver's own no-rows error.
  if (packaged) return core::Fail(row.error());
  return core::Fail(core::kRecordNotFound);
}

Result<std::vector<models::Template>> ConfigRepository::GetConfigTemplates(std::string_view config_id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // Association rows are keyed by device, not by configuration, so the id has to be resolved
  // first.
  auto device = DeviceOfConfig(config_id, /*missing_is_error=*/false);
  if (!device) return core::Fail(device.error());
  if (device->empty()) return std::vector<models::Template>{};

  constexpr std::string_view kRows =
      "SELECT id, device_uuid, template_uuid, \"order\", applied_at, applied_by FROM device_config_templates "
      "WHERE device_uuid = ? ORDER BY \"order\" ASC";
  auto assoc = packaged ? db_.Sql().Query(kRows, {*device}) : db_.Query(kRows, {*device});
  if (!assoc) {
    log_.Error(packaged ? "獲取模板關聯失敗(SQL)" : "獲取模板關聯失敗",
               {F("operation", "get_template_associations"), F("error", assoc.error()), F("config_id", config_id)});
    return core::Fail(assoc.error());
  }
  // Each template once, at its first position.
  std::vector<std::pair<std::string, int>> order;
  // Rows (A, 0), (B, 1), (A, 2) leave A at 0 and B at 1. Duplicates are removed before any
  // template is read, so each template costs one query.
  for (const sql::Row& row : *assoc) {
    const std::string uuid = row.Text(2);
    bool seen = false;
    for (const auto& o : order) seen = seen || o.first == uuid;
    if (!seen) order.emplace_back(uuid, static_cast<int>(row.Int(3)));
  }
  std::vector<models::Template> out;
  std::string names;
  for (const auto& [uuid, position] : order) {
    Result<models::Template> t = core::Fail(core::kRecordNotFound);
    if (packaged) {
      auto row = rows::NotFoundIfNone(db_.Sql().QueryRow(
          "SELECT uuid, name, description, organization_id, type, backend, tags, notes, required, \"default\", "
          "enabled, config, default_values, version, validation_status, validation_errors, last_validated_at, "
          "created_by, modified_by FROM templates WHERE uuid = ?",
          {uuid}));
      if (row) {
        t = rows::TemplateFromRow(*row, rows::NullDocument::kAbsent, "");
      } else {
        t = core::Fail(row.error());
      }
    } else {
      t = db_.First<models::Template>(orm::Where("uuid = ?", {sql::Value(uuid)}));
    }
    // Any failure to read a template, not only a missing row, is logged and skips that one entry;
    // the rest of the list is still returned.
    if (!t) {
      log_.Warn("無法找到模板",
                {F("operation", "find_template_by_uuid"), F("template_uuid", uuid), F("error", t.error())});
      continue;
    }
    // The position comes from the device's association row, not from the template itself. Skipped
    // templates leave gaps: with positions 0, 1, 2 and the second template missing, the result
    // holds 0 and 2.
    t->Order = position;
    if (!names.empty()) names += ", ";
    names += t->Name;
    out.push_back(std::move(*t));
  }
  // The joined names serve only this debug entry, which is left out when no template was loaded.
  if (!out.empty()) {
    log_.Debug("獲取配置模板成功", {F("operation", "get_config_templates"), F("config_id", config_id),
                                    F("templates", names), F("count", static_cast<int64_t>(out.size()))});
  }
  return out;
}

}  // namespace qelvar::repository
