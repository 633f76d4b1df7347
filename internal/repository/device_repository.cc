/*
 * Stores and reads devices together with their authentication records, configuration state, status
 * history, tags and group membership, all through one database handle. Methods check that the
 * handle is valid and then, where two storage paths exist, choose by Packaged(): hand-written SQL
 * whose rows are decoded by column position, or calls on the mapper. On the hand-written path the
 * OneRow helper turns an empty result into the shared not-found error, so callers can test for it
 * in one way. Time and JSON columns are decoded leniently, so one unreadable value does not fail a
 * whole read. The slow-query and failure logs are written here too, and differ between the paths.
 */
#include "internal/repository/device_repository.h"
#include "internal/repository/device_repository_internal.h"

#include <nlohmann/json.hpp>

#include "pkg/logger/module_logger.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

using logger::F;
using models::Device;

// A row is live when deleted_at is NULL or empty text. The parentheses matter because the text is
// appended after AND: without them "uuid = ? AND deleted_at IS NULL OR deleted_at = ''" would
// match any row with an empty deleted_at, whatever its uuid.
constexpr std::string_view kLive = "(deleted_at IS NULL OR deleted_at = '')";

// Every column a lookup returns, in the order ScanDevice reads them.
constexpr std::string_view kDeviceColumns =
    "uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, is_deactivated, model, os, "
    "system, notes, site, firmware_version, tags, health_status, config_status, config_error_reason, "
    "config_backend, config_templates, config_context, config_config, created, modified";

// The static is built on the first call, once even if several threads arrive together, and the
// returned reference stays valid until the program ends.
const logger::Logger& RepositoryLog() {
  // The configuration is fixed, so one logger serves every repository object.
  static const logger::Logger log =
      logger::NewModuleLogger({.module = "device_repository", .slow_query_ms = kSlowQueryThreshold.count()});
  return log;
}

// Whole milliseconds, rounded down: 1,900,000 ns gives 1. A query just over the threshold can
// therefore be logged with a duration equal to it.
int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1000000;
}

// A stored time in any of the forms the writers leave; anything else is the zero time.
core::TimePoint ReadTime(const sql::Value& v) {
  // The parse error is dropped, so a caller cannot tell an unreadable time from a stored zero
  // time.
  auto t = sql::ParseTimeValue(v.Ref());
  return t ? *t : core::TimePoint{};
}

// Keeps NULL apart from a time: NULL gives an empty optional, while a value that is present but
// unreadable gives an optional holding the zero time.
std::optional<core::TimePoint> ReadOptionalTime(const sql::Value& v) {
  if (v.is_null()) return std::nullopt;
  return ReadTime(v);
}

// The current UTC time as "2006-01-02 15:04:05", the form SQLite's datetime('now') writes.
std::string NowText() { return core::FormatTime(core::Now(), core::kDateTime, /*utc=*/true); }

// The comparison is exact. "{ }" with a space is not recognised here and simply goes on to the
// parser, so this is a shortcut and not a full test for emptiness.
bool IsEmptyJson(std::string_view text, std::string_view empty_form) {
  return text.empty() || text == "null" || text == empty_form;
}

// NULL, empty text, "null", "[]", malformed JSON and JSON that is not an array all give an empty
// list, without an error or a log line.
std::vector<std::string> DecodeTemplates(const sql::Value& v) {
  std::vector<std::string> out;
  const std::string_view text = v.AsText();
  if (v.is_null() || IsEmptyJson(text, "[]")) return out;
  const nlohmann::json parsed = core::ParseJsonOrDiscarded(text);
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    // One entry of another type discards the names already collected: ["a", 5] gives an empty
    // list, not a list holding just "a".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// NULL, empty text, "null", "{}" and text that does not parse all give a default JSON value. The
// failure is silent, so bad stored text reads like an absent value.
orm::JSON DecodeObject(const sql::Value& v) {
  const std::string_view text = v.AsText();
  if (v.is_null() || IsEmptyJson(text, "{}")) return {};
  auto parsed = orm::JSON::Parse(text);
  return parsed ? *parsed : orm::JSON();
}

// The inverse of DecodeTemplates: the names a and b become ["a","b"], and no names become an empty
// array rather than NULL.
std::string EncodeTemplates(const std::vector<std::string>& templates) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const std::string& t : templates) w.String(t);
  w.EndArray();
  return out;
}

// Reads by position, so the indexes 0 to 24 must follow kDeviceColumns exactly. A column inserted
// in the middle of that list shifts all indexes after it; adding at the end avoids renumbering.
Device ScanDevice(const sql::Row& r) {
  Device d;
  d.UUID = r.Text(0);
  d.Organization = r.Text(1);
  d.Group = r.Text(2);
  d.Name = r.Text(3);
  d.MACAddress = r.Text(4);
  d.Key = r.Text(5);
  d.LastIP = r.Text(6);
  // NULL leaves the optional unset, which differs from a stored empty address. The plain string
  // fields make no such distinction.
  if (!r.IsNull(7)) d.ManagementIP = r.Text(7);
  d.IsDeactivated = r.Bool(8);
  d.Model = r.Text(9);
  d.OS = r.Text(10);
  d.System = r.Text(11);
  d.Notes = r.Text(12);
  d.Site = r.Text(13);
  d.FirmwareVersion = r.Text(14);
  d.Tags = r.Text(15);
  d.HealthStatus = r.Text(16);
  d.Config.Status = r.Text(17);
  d.Config.ErrorReason = r.Text(18);
  d.Config.Backend = r.Text(19);
  // The three JSON columns decode leniently, so a device with a damaged configuration column can
  // still be loaded.
  d.Config.Templates = DecodeTemplates(r[20]);
  d.Config.Context = DecodeObject(r[21]);
  d.Config.Config = DecodeObject(r[22]);
  d.Created = ReadTime(r[23]);
  d.Modified = ReadTime(r[24]);
  return d;
}

// One row of a lookup; "no rows" is the shared not-found error.
Result<sql::Row> OneRow(Result<sql::Row> row) {
  // Only the "no rows" error is translated. Any other error passes through unchanged, so a broken
  // query is not mistaken for a missing record.
  if (!row && core::Is(row.error(), sql::kNoRows)) return core::Fail(core::kRecordNotFound);
  return row;
}

// The column order id, name, color, created_at, updated_at is shared by GetTagByName and ListTags;
// change all three together.
models::Tag ScanTag(const sql::Row& row) {
  models::Tag t;
  t.ID = row.Int(0);
  t.Name = row.Text(1);
  t.Color = row.Text(2);
  t.CreatedAt = ReadTime(row[3]);
  t.UpdatedAt = ReadTime(row[4]);
  return t;
}

// Case-sensitive. CreateAuth uses it to recognise database errors by their message text.
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

namespace internal {
// Lets code that includes the internal header decode device rows the same way. The row must come
// from a select of DeviceColumns(), because only then do the positions match.
Device ScanDeviceRow(const sql::Row& row) { return ScanDevice(row); }
std::string_view DeviceColumns() { return kDeviceColumns; }
int64_t ElapsedMillis(std::chrono::steady_clock::duration d) { return Millis(d); }
}  // namespace internal

// An invalid handle is accepted here; it shows up later as an error from the method that needs it.
DeviceRepository::DeviceRepository(orm::DB db, RepositoryOptions options)
    : db_(std::move(db)), options_(options), log_(RepositoryLog()) {}

std::shared_ptr<DeviceRepository> NewDeviceRepository(orm::DB db, RepositoryOptions options) {
  return std::make_shared<DeviceRepository>(std::move(db), options);
}

// An explicit option decides; without one the logger's setting does. It is worked out anew on each
// call, so methods that branch more than once, such as Update, keep the answer in a local to stay
// on one path.
bool DeviceRepository::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

// The hand-written path runs on the raw pool; the mapper's handle logs its statements.
Result<sql::ExecResult> DeviceRepository::Exec(bool packaged, std::string_view statement, sql::Args args) {
  return packaged ? db_.Sql().Exec(statement, args) : db_.Exec(statement, args);
}

// An empty result arrives here as the raw "no rows" error. Callers that want the shared not-found
// error wrap the call in OneRow; a COUNT query, which yields a row in any case, needs no wrapping.
Result<sql::Row> DeviceRepository::QueryRow(bool packaged, std::string_view statement, sql::Args args) {
  return packaged ? db_.Sql().QueryRow(statement, args) : db_.QueryRow(statement, args);
}

// ---------------------------------------------------------------------------
// The devices table

Status DeviceRepository::Create(Device& d) {
  const auto start = std::chrono::steady_clock::now();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  Status st;
  if (Packaged()) {
    // If no UUID can be made the call ends here, before any SQL and before the logging below.
    if (auto made = core::FillUUID(d.UUID); !made) return core::Fail(made.error());
    const core::TimePoint now = core::Now();
    // Only zero times are filled in, so a caller that brings its own times keeps them.
    if (d.Created == core::TimePoint{}) d.Created = now;
    if (d.Modified == core::TimePoint{}) d.Modified = now;
    // These three defaults go into the row only. The caller's record keeps its empty strings,
    // unlike the UUID and the times, which are changed in place.
    const std::string health = d.HealthStatus.empty() ? std::string(models::kHealthUnknown) : d.HealthStatus;
    const std::string status = d.Config.Status.empty() ? "pending" : d.Config.Status;
    const std::string backend = d.Config.Backend.empty() ? "netjsonconfig.OpenWrt" : d.Config.Backend;
    // Columns, placeholders and values pair up purely by position: 25 of each. A new column has to
    // be added at the same place in all three.
    auto res = db_.Sql().Exec(
        "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, "
        "is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, config_status, "
        "config_error_reason, config_backend, config_templates, config_context, config_config, created, modified) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {d.UUID,
         d.Organization,
         d.Group,
         d.Name,
         d.MACAddress,
         d.Key,
         d.LastIP,
         d.ManagementIP,
         d.IsDeactivated,
         d.Model,
         d.OS,
         d.System,
         d.Notes,
         d.Site,
         d.FirmwareVersion,
         d.Tags,
         health,
         status,
         d.Config.ErrorReason,
         backend,
         "[]",
         "{}",
         "{}",
         d.Created,
         d.Modified});
    // The error is kept rather than returned at once, so that both paths run through the same
    // timing and failure logging.
    if (!res) st = core::Fail(res.error());
  } else {
    st = db_.Create(d);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed > kSlowQueryThreshold) {
    log_.Warn("慢查詢檢測",
              {F("operation", "create_device"), F("table", "devices"), F("duration_ms", Millis(elapsed))});
  }
  if (!st) {
    // The MAC address is masked in the log on purpose; the device name is what identifies the
    // failed record.
    log_.Error("創建設備失敗",
               {F("operation", "create_device"), F("error", st.error()), F("duration_ms", Millis(elapsed)),
                F("device_name", d.Name), F("device_mac", "[MASKED]")});
  }
  return st;
}

// The shared lookup behind the UUID, MAC and key getters. The value is bound as a parameter, while
// the column becomes part of the SQL text, so callers pass fixed column names. `log` decides only
// whether failures are logged; the error is returned either way.
Result<Device> DeviceRepository::Lookup(std::string_view column, std::string_view value, std::string_view operation,
                                        LookupLog log) {
  const bool log_errors = log == LookupLog::kErrors;
  const auto start = std::chrono::steady_clock::now();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // Quoting is needed because one of the columns is called key, which is an SQL keyword.
  const std::string where = fmt::format("{} = ?", sql::QuoteIdent(column));
  if (Packaged()) {
    // One statement answers both whether the device exists and what it holds;
    // a failure to read it is the failure to check that it exists.
    auto row = OneRow(db_.Sql().QueryRow(
        fmt::format("SELECT {} FROM devices WHERE {} AND {} ORDER BY uuid LIMIT 1", kDeviceColumns, where, kLive),
        {value}));
    // Covers both a missing device and a failed query. Both go to LogLookupFailure, which drops
    // the not-found case itself.
    if (!row) {
      if (log_errors) LogLookupFailure(operation, row.error(), std::chrono::steady_clock::now() - start);
      return core::Fail(row.error());
    }
    return ScanDevice(*row);
  }
  // No live test is added here because the mapper applies its own, deleted_at IS NULL. An empty
  // text in deleted_at therefore counts as live on the hand-written path only.
  auto found = db_.First<Device>(orm::Where(where, {sql::Value(value)}));
  if (!found && log_errors) LogLookupFailure(operation, found.error(), std::chrono::steady_clock::now() - start);
  return found;
}

void DeviceRepository::LogLookupFailure(std::string_view operation, const core::Error& error,
                                        std::chrono::steady_clock::duration elapsed) const {
  // A device that does not exist is an ordinary answer, not a failure, so it leaves no error line.
  if (core::Is(error, core::kRecordNotFound)) return;
  if (Packaged()) {
    // One statement answers both whether the device exists and what it holds.
    log_.Error("檢查設備存在失敗", {F("operation", operation), F("error", error)});
  } else {
    log_.Error("獲取設備失敗", {F("operation", operation), F("error", error), F("duration_ms", Millis(elapsed))});
  }
}

// Writes nothing up to and including the threshold. It takes the elapsed time as an argument so
// that both UUID lookups, full and short, log the same line.
void DeviceRepository::WarnSlowUUIDLookup(std::string_view uuid, std::chrono::steady_clock::duration elapsed) const {
  if (elapsed <= kSlowQueryThreshold) return;
  log_.Warn("慢查詢檢測", {F("operation", "get_device_by_uuid"), F("table", "devices"),
                           F("duration_ms", Millis(elapsed)), F("device_uuid", uuid)});
}

// The clock runs around the whole Lookup, so a failed lookup that was slow gets both its error
// line and the slow-query warning.
Result<Device> DeviceRepository::GetByUUID(std::string_view uuid) {
  const auto start = std::chrono::steady_clock::now();
  auto d = Lookup("uuid", uuid, "get_device_by_uuid", LookupLog::kErrors);
  WarnSlowUUIDLookup(uuid, std::chrono::steady_clock::now() - start);
  return d;
}

// A cheaper read for callers that need only a device's identity and addresses: five columns and no
// JSON decoding. Index 0 holds the mapper path's statement and index 1 the hand-written one, and
// both run on the raw connection. The statements are built once and reused.
Result<Device> DeviceRepository::GetIdentityByUUID(std::string_view uuid) {
  // Each path's own test of a live row, as its full lookup makes it.
  static const std::string kByUUID[2] = {
      "SELECT uuid, name, \"key\", last_ip, management_ip FROM devices WHERE uuid = ? AND deleted_at IS NULL "
      "ORDER BY uuid LIMIT 1",
      fmt::format("SELECT uuid, name, \"key\", last_ip, management_ip FROM devices WHERE uuid = ? AND {} "
                  "ORDER BY uuid LIMIT 1",
                  kLive)};
  const auto start = std::chrono::steady_clock::now();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto row = OneRow(db_.Sql().QueryRow(kByUUID[Packaged() ? 1 : 0], {uuid}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Logs the failure, then the slowness, and only then returns, which keeps the same order of log
  // lines as GetByUUID.
  if (!row) LogLookupFailure("get_device_by_uuid", row.error(), elapsed);
  WarnSlowUUIDLookup(uuid, elapsed);
  if (!row) return core::Fail(row.error());
  // Only these five fields are filled. Do not pass this record to Update, which writes all its
  // columns from the record and would blank the others.
  Device d;
  d.UUID = row->Text(0);
  d.Name = row->Text(1);
  d.Key = row->Text(2);
  d.LastIP = row->Text(3);
  if (!row->IsNull(4)) d.ManagementIP = row->Text(4);
  return d;
}

// Failures are returned but not logged, so a caller that cares has to log them itself.
Result<Device> DeviceRepository::GetByMACAddress(std::string_view mac) {
  return Lookup("mac_address", mac, "get_device_by_mac", LookupLog::kNone);
}

Result<Device> DeviceRepository::GetByKey(std::string_view key) {
  // The key shows only as a prefix, and only at DEBUG.
  const std::string prefix = std::string(key.substr(0, 8)) + "...";
  log_.Debug("Getting device by key", {F("key_prefix", prefix)});
  const auto start = std::chrono::steady_clock::now();
  auto d = Lookup("key", key, "get_device_by_key", LookupLog::kErrors);
  // The slow-query warning is given on the mapper path only, and it carries no part of the key.
  if (const auto elapsed = std::chrono::steady_clock::now() - start; !Packaged() && elapsed > kSlowQueryThreshold) {
    log_.Warn("慢查詢檢測",
              {F("operation", "get_device_by_key"), F("table", "devices"), F("duration_ms", Millis(elapsed))});
  }
  return d;
}

// Finds the same row as GetByKey but writes no log line: no key prefix, no error and no slow-query
// warning.
Result<Device> DeviceRepository::FindByKey(std::string_view key) {
  return Lookup("key", key, "find_device_by_key", LookupLog::kNone);
}

// Writes the full record, so pass one that was loaded completely. Fields left empty overwrite what
// is stored. The created time and the UUID are not among the columns set.
Status DeviceRepository::Update(Device& d) {
  const auto start = std::chrono::steady_clock::now();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  const std::string templates = EncodeTemplates(d.Config.Templates);
  // Changes the caller's record before the write, so the new time stays in it even if the
  // statement fails.
  d.Modified = core::Now();
  // Every column by value, no hooks: the record is exactly what is stored.
  const std::vector<sql::Value> args = {d.Name,
                                        d.MACAddress,
                                        d.Key,
                                        d.LastIP,
                                        d.ManagementIP,
                                        d.IsDeactivated,
                                        d.Model,
                                        d.OS,
                                        d.System,
                                        d.Notes,
                                        d.Site,
                                        d.FirmwareVersion,
                                        d.Tags,
                                        d.HealthStatus,
                                        d.Group,
                                        d.Organization,
                                        d.Modified,
                                        d.Config.Status,
                                        d.Config.ErrorReason,
                                        d.Config.Backend,
                                        templates,
                                        d.Config.Context.Value(),
                                        d.Config.Config.Value(),
                                        d.UUID};
  // The order of the assignments must match `args` above, with the UUID last for the WHERE clause.
  // The row is found by UUID alone, without a live test, and a UUID that matches no row is not
  // reported as an error.
  constexpr std::string_view kUpdate =
      "UPDATE devices SET name = ?, mac_address = ?, \"key\" = ?, last_ip = ?, management_ip = ?, "
      "is_deactivated = ?, model = ?, os = ?, system = ?, notes = ?, site = ?, firmware_version = ?, tags = ?, "
      "health_status = ?, \"group\" = ?, organization = ?, modified = ?, config_status = ?, "
      "config_error_reason = ?, config_backend = ?, config_templates = ?, config_context = ?, config_config = ? "
      "WHERE uuid = ?";
  auto res = Exec(packaged, kUpdate, args);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed > kSlowQueryThreshold) {
    // The row count is logged as 0 when the statement failed; the error itself is logged
    // separately below.
    log_.Warn("慢查詢檢測", {F("operation", "update_device"), F("table", "devices"), F("duration_ms", Millis(elapsed)),
                             F("rows_affected", res ? res->rows_affected : int64_t{0}), F("is_packaged", packaged)});
  }
  if (!res) {
    log_.Error("更新設備失敗", {F("operation", "update_device"), F("error", res.error()), F("device_uuid", d.UUID),
                                F("duration_ms", Millis(elapsed)), F("is_packaged", packaged)});
    return core::Fail(res.error());
  }
  return core::Ok();
}

// Refreshes a known device from a new registration, with the MAC address as key. It runs on the
// raw connection on both paths, so here kLive decides what is live for the mapper path as well.
// The device's UUID and name are left alone and returned to the caller.
Result<DeviceRepository::DeviceName> DeviceRepository::OverwriteRegistration(const RegistrationOverwrite& o) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  sql::Querier& q = db_.Sql();
  auto res =
      q.Exec(fmt::format("UPDATE devices SET last_ip = ?, management_ip = ?, \"key\" = ?, model = ?, os = ?, "
                         "system = ?, notes = ?, firmware_version = ?, tags = ?, modified = datetime('now') "
                         "WHERE mac_address = ? AND {}",
                         kLive),
             {o.last_ip, o.management_ip, o.key, o.model, o.os, o.system, o.notes, o.firmware_version, o.tags, o.mac});
  if (!res) return core::Fail(res.error());
  // No live row has this MAC address. The shared not-found error tells the caller that there is
  // nothing to overwrite.
  if (res->rows_affected == 0) return core::Fail(core::kRecordNotFound);
  // An UPDATE reports only how many rows it changed, so the identity is read back with the same
  // condition. Should several live rows share the address, the least UUID is returned.
  auto row = OneRow(q.QueryRow(
      fmt::format("SELECT uuid, name FROM devices WHERE mac_address = ? AND {} ORDER BY uuid LIMIT 1", kLive),
      {o.mac}));
  if (!row) return core::Fail(row.error());
  return DeviceName{row->Text(0), row->Text(1)};
}

// A healthy connection costs one ping and leaves no log line. After a failed ping the method tries
// exactly once more, and that second result is what the caller gets.
Status DeviceRepository::CheckAndRefreshConnection() {
  if (!db_.Valid()) return core::Fail("failed to get database connection: database connection is nil");
  auto st = db_.Pool().Ping();
  if (st) return core::Ok();
  log_.Warn("數據庫連接已失效，嘗試重新建立連接", {F("error", st.error())});
  // The pool replaces a broken connection on its next lease; the second ping decides.
  if (auto again = db_.Pool().Ping(); !again) {
    return core::Failf("database connection still invalid after refresh: {}", again.error().What());
  }
  log_.Info("數據庫連接已成功重新建立");
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Authentication records

Status DeviceRepository::CreateAuth(models::DeviceAuth& auth) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (Packaged()) {
    // A failed check is treated like a missing table: in both cases the table is created if
    // possible.
    auto has = db_.HasTable("device_auths");
    if (!has || !*has) {
      // A failed migration is only a warning, because the insert that follows decides whether the
      // call succeeds.
      if (auto st = db_.AutoMigrate<models::DeviceAuth>(); !st) {
        log_.Warn("Failed to ensure device_auths table exists", {F("error", st.error())});
      }
    }
    auto ins = db_.Sql().Exec(
        "INSERT INTO device_auths (device_uuid, shared_secret, certificate, certificate_hash, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, datetime('now'), datetime('now'))",
        {auth.DeviceUUID, auth.SharedSecret, auth.Certificate, auth.CertificateHash});
    if (ins) return core::Ok();
    // Written for a duplicate as well, before the update below resolves it, so this line alone
    // does not mean that the call failed.
    log_.Error("Failed to create device auth in packaged mode",
               {F("error", ins.error()), F("device_uuid", auth.DeviceUUID)});
    // Recognises a duplicate by SQLite's message text, "UNIQUE constraint failed: ...". Any other
    // failure is returned as it is.
    if (!Contains(ins.error().What(), "UNIQUE constraint")) return core::Fail(ins.error());
    // The device already has a record: it takes the new secret.
    auto upd = db_.Sql().Exec(
        "UPDATE device_auths SET shared_secret = ?, certificate = ?, certificate_hash = ?, "
        "updated_at = datetime('now') WHERE device_uuid = ?",
        {auth.SharedSecret, auth.Certificate, auth.CertificateHash, auth.DeviceUUID});
    if (!upd) return core::Fail(core::Wrap(upd.error(), "failed to update existing device auth"));
    return core::Ok();
  }
  // This path inserts first and looks at the table only if that fails. A duplicate is returned as
  // an error here; it does not turn into an update as on the hand-written path.
  auto st = db_.Create(auth);
  if (st) return st;
  const std::string text = st.error().What();
  // "no such table" is SQLite's wording and "doesn't exist" is MySQL's. Other errors go back
  // unchanged, so a migration is not started for an unrelated failure.
  if (!Contains(text, "no such table") && !Contains(text, "doesn't exist")) return st;
  log_.Warn("device_auths table doesn't exist, attempting to create");
  if (auto mig = db_.AutoMigrate<models::DeviceAuth>(); !mig) {
    return core::Fail(core::Wrap(mig.error(), "failed to create device_auths table"));
  }
  // The second and last attempt, now that the table exists; its result is final.
  return db_.Create(auth);
}

// The hand-written path does not read the certificate columns, so those fields stay at their
// defaults in the result. UpdateAuth does not write them on that path either, so loading and
// updating a record leaves the stored certificate intact.
Result<models::DeviceAuth> DeviceRepository::GetAuthByDeviceUUID(std::string_view device_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.First<models::DeviceAuth>(orm::Where("device_uuid = ?", {sql::Value(device_uuid)}));
  auto row = OneRow(
      db_.Sql().QueryRow("SELECT id, device_uuid, shared_secret, last_auth_time, auth_count, created_at, updated_at "
                         "FROM device_auths WHERE device_uuid = ? LIMIT 1",
                         {device_uuid}));
  if (!row) return core::Fail(row.error());
  models::DeviceAuth a;
  a.ID = row->Int(0);
  a.DeviceUUID = row->Text(1);
  a.SharedSecret = row->Text(2);
  // Stays unset for a device that has not authenticated yet, as long as the column is NULL.
  a.LastAuthTime = ReadOptionalTime((*row)[3]);
  a.AuthCount = static_cast<int>(row->Int(4));
  a.CreatedAt = ReadTime((*row)[5]);
  a.UpdatedAt = ReadTime((*row)[6]);
  return a;
}

// On the hand-written path the row is found by device UUID, not by ID, and UpdatedAt changes in
// the caller's record. The mapper path saves the record as a whole.
Status DeviceRepository::UpdateAuth(models::DeviceAuth& auth) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.Save(auth);
  auth.UpdatedAt = core::Now();
  auto res = db_.Sql().Exec(
      "UPDATE device_auths SET shared_secret = ?, last_auth_time = ?, auth_count = ?, updated_at = ? "
      "WHERE device_uuid = ?",
      {auth.SharedSecret, auth.LastAuthTime, auth.AuthCount, auth.UpdatedAt, auth.DeviceUUID});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Configuration state and status records

Result<models::DeviceConfig> DeviceRepository::GetLatestDeviceConfig(std::string_view device_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // The highest version wins: with versions 1, 2 and 5 stored, 5 is returned. The stored
  // error_message fills ErrorReason, and the template list is not read, so it stays empty in the
  // result.
  constexpr std::string_view kQuery =
      "SELECT status, error_message, backend, context, config FROM configs WHERE device_uuid = ? "
      "ORDER BY version DESC LIMIT 1";
  auto row = OneRow(QueryRow(Packaged(), kQuery, {device_uuid}));
  if (!row) return core::Fail(row.error());
  models::DeviceConfig c;
  c.Status = row->Text(0);
  c.ErrorReason = row->Text(1);
  c.Backend = row->Text(2);
  c.Context = DecodeObject((*row)[3]);
  c.Config = DecodeObject((*row)[4]);
  return c;
}

// The hand-written path keeps an ID that is already set but replaces CreatedAt in any case. The
// status goes in as JSON text, which GetDeviceStatusHistory parses again.
Status DeviceRepository::CreateDeviceStatus(models::DeviceStatusRecord& r) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.Create(r);
  if (auto made = core::FillUUID(r.ID); !made) return core::Fail(made.error());
  r.CreatedAt = core::Now();
  auto res = db_.Sql().Exec(
      "INSERT INTO device_status_records (id, device_uuid, status, cpu, memory, temperature, uptime, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {r.ID, r.DeviceUUID, r.Status.Encode(), r.CPU, r.Memory, r.Temperature, r.Uptime, r.CreatedAt});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Newest records first. A positive limit caps the number of records, 0 gives an empty list without
// a query, and a negative limit returns the whole history.
Result<std::vector<models::DeviceStatusRecord>> DeviceRepository::GetDeviceStatusHistory(std::string_view device_uuid,
                                                                                         int limit) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (limit == 0) return std::vector<models::DeviceStatusRecord>{};
  if (!Packaged()) {
    orm::Query q("device_uuid = ?", {sql::Value(device_uuid)});
    // julianday() compares points in time, not text. As text "2024-01-02T00:00:00Z" sorts after
    // "2024-01-02 10:00:00", because T is greater than a space, although it is ten hours earlier.
    q.Order("julianday(created_at) DESC");
    if (limit > 0) q.Limit(limit);
    return db_.Find<models::DeviceStatusRecord>(q);
  }
  std::string query =
      "SELECT id, device_uuid, status, cpu, memory, temperature, uptime, created_at FROM device_status_records "
      "WHERE device_uuid = ? ORDER BY julianday(created_at) DESC";
  if (limit > 0) query += fmt::format(" LIMIT {}", limit);
  auto rows = db_.Sql().Query(query, {device_uuid});
  if (!rows) return core::Fail(rows.error());
  std::vector<models::DeviceStatusRecord> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    models::DeviceStatusRecord r;
    r.ID = row.Text(0);
    r.DeviceUUID = row.Text(1);
    // NULL leaves the status at its default. Text that does not parse is logged, except for a bare
    // "null", and the record is still returned with its other values.
    if (!row.IsNull(2)) {
      const std::string text = row.Text(2);
      auto status = orm::JSON::Parse(text);
      if (status) {
        r.Status = std::move(*status);
      } else if (text != "null") {
        log_.Warn("Failed to unmarshal status JSON", {F("error", status.error()), F("status", text)});
      }
    }
    r.CPU = row.Real(3);
    r.Memory = row.Real(4);
    r.Temperature = row.Real(5);
    r.Uptime = row.Int(6);
    r.CreatedAt = ReadTime(row[7]);
    out.push_back(std::move(r));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Group membership

Status DeviceRepository::AddDeviceToGroup(std::string_view device_uuid, std::string_view group_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // Makes a repeated call harmless: a device that is already a member gets no second row. The
  // method writes the member table and configs, not devices."group", which
  // DeviceGroupRepository::AddDevices sets.
  auto count =
      QueryRow(packaged, "SELECT COUNT(*) FROM device_group_members WHERE device_uuid = ? AND device_group_uuid = ?",
               {device_uuid, group_uuid});
  // If the check itself fails, the hand-written path stops here, while the mapper path goes on and
  // lets the insert decide.
  if (!count && packaged) return core::Fail(count.error());
  if (count && count->Int(0) > 0) return core::Ok();

  // The member row comes first because it is the record that counts. If it cannot be written, the
  // configuration is left untouched.
  auto ins = Exec(packaged, "INSERT INTO device_group_members (device_uuid, device_group_uuid) VALUES (?, ?)",
                  {device_uuid, group_uuid});
  if (!ins) return core::Fail(ins.error());

  auto upd = Exec(packaged,
                  packaged ? "UPDATE configs SET group_uuid = ?, updated_at = datetime('now') WHERE device_uuid = ?"
                           : "UPDATE configs SET group_uuid = ? WHERE device_uuid = ?",
                  {group_uuid, device_uuid});
  // The membership is already stored at this point, so a failure here is only logged and the call
  // still succeeds.
  if (!upd) {
    log_.Warn("無法更新設備配置的群組UUID",
              {F("device_uuid", device_uuid), F("group_uuid", group_uuid), F("error", upd.error())});
  }
  return core::Ok();
}

// Removing a device that is not a member succeeds, because a delete that matches nothing is not an
// error.
Status DeviceRepository::RemoveDeviceFromGroup(std::string_view device_uuid, std::string_view group_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  auto del = Exec(packaged, "DELETE FROM device_group_members WHERE device_uuid = ? AND device_group_uuid = ?",
                  {device_uuid, group_uuid});
  // Stops before the configuration is touched, so that its group is not cleared while the member
  // row still stands.
  if (!del) return core::Fail(del.error());
  // A configuration already moved to another group keeps that group.
  auto upd = Exec(packaged,
                  packaged ? "UPDATE configs SET group_uuid = NULL, updated_at = datetime('now') "
                             "WHERE device_uuid = ? AND group_uuid = ?"
                           : "UPDATE configs SET group_uuid = NULL WHERE device_uuid = ? AND group_uuid = ?",
                  {device_uuid, group_uuid});
  // As when adding a device, the member table has already been changed, so this failure ends in a
  // warning and not in an error.
  if (!upd) {
    log_.Warn("無法清除設備配置的群組UUID",
              {F("device_uuid", device_uuid), F("group_uuid", group_uuid), F("error", upd.error())});
  }
  return core::Ok();
}

// Reads membership from the member table, not from devices."group".
Result<std::vector<models::DeviceGroup>> DeviceRepository::GetDeviceGroups(std::string_view device_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) {
    return db_.Find<models::DeviceGroup>(orm::Query(
        "id IN (SELECT device_group_uuid FROM device_group_members WHERE device_uuid = ?)", {sql::Value(device_uuid)}));
  }
  // Only the five plain columns are read. Metadata, context, config, variables and templates stay
  // empty in these records; GetGroupByUUID loads them.
  auto rows = db_.Sql().Query(
      "SELECT g.id, g.name, g.description, g.created_at, g.updated_at FROM groups g "
      "JOIN device_group_members m ON m.device_group_uuid = g.id WHERE m.device_uuid = ?",
      {device_uuid});
  if (!rows) return core::Fail(rows.error());
  std::vector<models::DeviceGroup> out;
  for (const sql::Row& row : *rows) {
    models::DeviceGroup g;
    g.UUID = row.Text(0);
    g.Name = row.Text(1);
    g.Description = row.Text(2);
    g.CreatedAt = ReadTime(row[3]);
    g.UpdatedAt = ReadTime(row[4]);
    out.push_back(std::move(g));
  }
  return out;
}

namespace {

// The templates of a group in the order a device's configuration stacks them.
constexpr std::string_view kGroupTemplateOrder =
    "FROM templates t JOIN device_group_templates dgt ON dgt.template_uuid = t.uuid "
    "WHERE dgt.device_group_uuid = ? ORDER BY COALESCE(dgt.\"order\", 999) ASC";

}  // namespace

// Expects a valid handle, which GetGroupByUUID has checked. Being an inner join, the query drops
// links whose template row no longer exists.
Result<std::vector<models::Template>> DeviceRepository::GroupTemplatesHandWritten(std::string_view group_uuid) {
  auto rows = db_.Sql().Query(
      fmt::format("SELECT t.uuid, t.name, t.backend, t.config, t.default_values, t.required, t.type, t.description, "
                  "t.enabled, t.version, t.created_at, t.updated_at, COALESCE(dgt.\"order\", 999) {}",
                  kGroupTemplateOrder),
      {group_uuid});
  if (!rows) return core::Fail(rows.error());
  std::vector<models::Template> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    models::Template t;
    t.UUID = row.Text(0);
    t.Name = row.Text(1);
    t.Backend = row.Text(2);
    // NULL and empty text both become "{}", so that callers get JSON text to work with in either
    // case.
    t.Config = row.IsNull(3) || row.Text(3).empty() ? std::string("{}") : row.Text(3);
    // Stays unset for NULL, so absent default values can be told apart from stored ones.
    if (!row.IsNull(4)) t.DefaultValues = row.Text(4);
    t.Required = row.Bool(5);
    t.Type = row.Text(6);
    t.Description = row.Text(7);
    t.Enabled = row.Bool(8);
    t.Version = static_cast<int>(row.Int(9));
    t.CreatedAt = ReadTime(row[10]);
    t.UpdatedAt = ReadTime(row[11]);
    // The thirteenth selected column, taken from the link and not from the template. A link
    // without an order arrives as 999 and so comes after the lower orders.
    t.Order = static_cast<int>(row.Int(12));
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<models::Template>> DeviceRepository::GroupTemplatesMapper(std::string_view group_uuid) {
  // The order comes from the association; the records, whole and soft-deleted
  // ones included, from the mapper.
  auto order =
      db_.Query(fmt::format("SELECT t.uuid, COALESCE(dgt.\"order\", 999) {}", kGroupTemplateOrder), {group_uuid});
  if (!order) return core::Fail(order.error());
  orm::Query q("uuid IN (SELECT template_uuid FROM device_group_templates WHERE device_group_uuid = ?)",
               {sql::Value(group_uuid)});
  // The join above does not test for deletion, so the mapper's own filter has to be switched off;
  // otherwise soft-deleted templates would be ordered but not found.
  q.Unscoped();
  auto found = db_.Find<models::Template>(q);
  if (!found) return core::Fail(found.error());
  std::vector<models::Template> out;
  out.reserve(order->size());
  // Walks the links in order and picks the matching record for each. Links (b, 1), (a, 2) with
  // records a, b give b, a. A UUID without a record, for instance one deleted between the two
  // reads, is left out.
  for (const sql::Row& row : *order) {
    const std::string uuid = row.Text(0);
    for (const models::Template& t : *found) {
      if (t.UUID != uuid) continue;
      // Copies the record and then sets the order on the copy, because the order belongs to the
      // link and not to the template.
      out.push_back(t);
      out.back().Order = static_cast<int>(row.Int(1));
      break;
    }
  }
  return out;
}

// Loads a live group and then its templates in link order. A failure to load the group is an
// error, while a failure to load its templates is not.
Result<models::DeviceGroup> DeviceRepository::GetGroupByUUID(std::string_view group_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  models::DeviceGroup g;
  if (Packaged()) {
    auto row = db_.Sql().QueryRow(
        fmt::format("SELECT id, name, description, metadata, context, config, variables, created_at, updated_at "
                    "FROM groups WHERE id = ? AND {}",
                    kLive),
        {group_uuid});
    // Gives messages of its own instead of the shared not-found error that OneRow would return, so
    // on this path a caller sees a missing group by its text. The mapper path passes the mapper's
    // error on.
    if (!row) {
      if (core::Is(row.error(), sql::kNoRows)) return core::Failf("group not found: {}", group_uuid);
      return core::Failf("failed to scan group: {}", row.error().What());
    }
    g.UUID = row->Text(0);
    g.Name = row->Text(1);
    g.Description = row->Text(2);
    g.Metadata = DecodeObject((*row)[3]);
    g.Context = DecodeObject((*row)[4]);
    g.Config = DecodeObject((*row)[5]);
    g.Variables = DecodeObject((*row)[6]);
    g.CreatedAt = ReadTime((*row)[7]);
    g.UpdatedAt = ReadTime((*row)[8]);
    auto templates = GroupTemplatesHandWritten(group_uuid);
    // The group is still returned, with an empty template list. Only the warning tells this apart
    // from a group that has no templates.
    if (!templates) {
      log_.Warn("Failed to query group templates", {F("error", templates.error()), F("group_uuid", group_uuid)});
      return g;
    }
    g.Templates = std::move(*templates);
    log_.Info("Loaded group with templates", {F("group_uuid", group_uuid), F("group_name", g.Name),
                                              F("template_count", static_cast<int64_t>(g.Templates.size()))});
    return g;
  }
  auto found = db_.First<models::DeviceGroup>(orm::Where("id = ?", {sql::Value(group_uuid)}));
  if (!found) return core::Fail(found.error());
  g = std::move(*found);
  auto templates = GroupTemplatesMapper(group_uuid);
  if (!templates) {
    log_.Warn("No templates found for group (dev mode)", {F("group_uuid", group_uuid)});
    return g;
  }
  g.Templates = std::move(*templates);
  log_.Info("Loaded group with templates (dev mode)", {F("group_uuid", group_uuid), F("group_name", g.Name),
                                                       F("template_count", static_cast<int64_t>(g.Templates.size()))});
  return g;
}

// Goes through GetGroupByUUID so that an unknown group is an error and not an empty list. A failed
// template query does give an empty list, as it does there.
Result<std::vector<models::Template>> DeviceRepository::GetGroupTemplates(std::string_view group_uuid) {
  auto g = GetGroupByUUID(group_uuid);
  if (!g) return core::Fail(g.error());
  return std::move(g->Templates);
}

// ---------------------------------------------------------------------------
// Status columns

Status DeviceRepository::UpdateHealthStatus(std::string_view device_uuid, std::string_view health_status) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // Only the hand-written path moves the modified time.
  auto res = Packaged()
                 ? Exec(true, "UPDATE devices SET health_status = ?, modified = ? WHERE uuid = ?",
                        {health_status, NowText(), device_uuid})
                 : Exec(false, "UPDATE devices SET health_status = ? WHERE uuid = ?", {health_status, device_uuid});
  // Only a failed statement counts as an error; a UUID that matches no device still gives Ok.
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Moves the modified time on both paths, unlike UpdateHealthStatus. The hand-written path stores
// it as UTC text and the mapper path binds a time value; ReadTime is meant to read either form.
Status DeviceRepository::UpdateConfigStatus(std::string_view device_uuid, std::string_view config_status) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  constexpr std::string_view kUpdate = "UPDATE devices SET config_status = ?, modified = ? WHERE uuid = ?";
  auto res = Packaged() ? Exec(true, kUpdate, {config_status, NowText(), device_uuid})
                        : Exec(false, kUpdate, {config_status, core::Now(), device_uuid});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Keeps one row per device holding the latest report, with status 'ok' on each report. ON
// CONFLICT(device_uuid) requires a unique index on that column. On conflict created_at is not in
// the update list, so it keeps the time of the first report.
Status DeviceRepository::UpdateMonitoringStatusFromForm(std::string_view device_uuid, double cpu_usage,
                                                        double memory_usage, double disk_usage, int wifi_clients,
                                                        int signal_strength) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const std::string now = NowText();
  // One statement, so concurrent reports of one device leave one row.
  constexpr std::string_view kUpsert =
      "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, cpu_usage, memory_usage, disk_usage, "
      "wifi_clients, signal_strength, created_at, updated_at) VALUES (?, 'ok', ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(device_uuid) DO UPDATE SET status = excluded.status, last_seen = excluded.last_seen, "
      "cpu_usage = excluded.cpu_usage, memory_usage = excluded.memory_usage, disk_usage = excluded.disk_usage, "
      "wifi_clients = excluded.wifi_clients, signal_strength = excluded.signal_strength, "
      "updated_at = excluded.updated_at";
  // `now` is bound three times, as last_seen, created_at and updated_at, so the three agree in a
  // new row. The status is a literal in the statement and takes no value here.
  const std::vector<sql::Value> args = {device_uuid,     now, cpu_usage, memory_usage, disk_usage, wifi_clients,
                                        signal_strength, now, now};
  auto res = Exec(Packaged(), kUpsert, args);
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Tags

Status DeviceRepository::CreateTag(models::Tag& tag) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.Create(tag);
  // The times are set in the caller's record as well as in the row. The ID is neither written nor
  // read back on this path, so look the tag up by name to get it.
  const core::TimePoint now = core::Now();
  tag.CreatedAt = now;
  tag.UpdatedAt = now;
  auto res = db_.Sql().Exec("INSERT INTO tags (name, color, created_at, updated_at) VALUES (?, ?, ?, ?)",
                            {tag.Name, tag.Color, now, now});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

Result<models::Tag> DeviceRepository::GetTagByName(std::string_view name) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.First<models::Tag>(orm::Where("name = ?", {sql::Value(name)}));
  auto row = OneRow(
      db_.Sql().QueryRow("SELECT id, name, color, created_at, updated_at FROM tags WHERE name = ? LIMIT 1", {name}));
  if (!row) return core::Fail(row.error());
  return ScanTag(*row);
}

// Only the hand-written statement asks for an order, by name. Callers that need sorted tags on
// both paths have to sort them.
Result<std::vector<models::Tag>> DeviceRepository::ListTags() {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.Find<models::Tag>();
  auto rows = db_.Sql().Query("SELECT id, name, color, created_at, updated_at FROM tags ORDER BY name");
  if (!rows) return core::Fail(rows.error());
  std::vector<models::Tag> out;
  for (const sql::Row& row : *rows) out.push_back(ScanTag(row));
  return out;
}

// ---------------------------------------------------------------------------
// The plain view of groups

namespace {

// Positions follow kGroupSelect. DeletedAt is unset when the column is NULL, and that is how a
// caller recognises a live group.
models::Group ScanGroup(const sql::Row& row) {
  models::Group g;
  g.ID = row.Text(0);
  g.Name = row.Text(1);
  g.Description = row.Text(2);
  g.CreatedAt = ReadTime(row[3]);
  g.UpdatedAt = ReadTime(row[4]);
  g.DeletedAt = ReadOptionalTime(row[5]);
  return g;
}

// Has no live test, so soft-deleted groups are returned too on the hand-written path, by ID as
// well as in the list.
constexpr std::string_view kGroupSelect =
    "SELECT id, name, description, created_at, updated_at, deleted_at FROM groups";

}  // namespace

// The UUID and both times are set before the paths part, so they come out the same on either.
// Times already in the record are overwritten, unlike in Create for devices.
Status DeviceRepository::CreateGroup(models::Group& group) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (auto made = core::FillUUID(group.ID); !made) return core::Fail(made.error());
  const core::TimePoint now = core::Now();
  group.CreatedAt = now;
  group.UpdatedAt = now;
  if (!Packaged()) return db_.Create(group);
  auto res = db_.Sql().Exec("INSERT INTO groups (id, name, description, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                            {group.ID, group.Name, group.Description, now, now});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Returns the plain group without maps or templates, and reports a missing one with the shared
// not-found error, unlike GetGroupByUUID on the hand-written path.
Result<models::Group> DeviceRepository::GetGroupByID(std::string_view id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.First<models::Group>(orm::Where("id = ?", {sql::Value(id)}));
  auto row = OneRow(db_.Sql().QueryRow(fmt::format("{} WHERE id = ? LIMIT 1", kGroupSelect), {id}));
  if (!row) return core::Fail(row.error());
  return ScanGroup(*row);
}

// As with ListTags, sorting by name is part of the hand-written statement only.
Result<std::vector<models::Group>> DeviceRepository::ListGroups() {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.Find<models::Group>();
  auto rows = db_.Sql().Query(fmt::format("{} ORDER BY name", kGroupSelect));
  if (!rows) return core::Fail(rows.error());
  std::vector<models::Group> out;
  for (const sql::Row& row : *rows) out.push_back(ScanGroup(row));
  return out;
}

}  // namespace qelvar::repository
