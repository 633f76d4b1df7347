/*
 * Stores access credentials and their links to devices, and looks them up from either side. Most
 * operations have two paths chosen by Packaged(): hand-written SQL through db_.Sql(), or the
 * mapper on db_; Delete uses a single pool transaction for both. Credential rows selected by hand
 * pass through ScanCredential, which depends on the column order fixed at the top. Methods that
 * reach the database check db_.Valid() first and report failures through Result or Status. List
 * reads skip rows they cannot convert, while single lookups return the error.
 */
#include "internal/repository/credential_repository.h"

#include <set>

#include "internal/repository/device_repository_internal.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

using logger::F;
using models::AccessCredential;

// The order is a contract: ScanCredential reads by position and repeats these names in its errors.
// A column added or moved here must also change there and in kAliasedColumns.
constexpr std::string_view kColumns =
    "id, created_at, updated_at, deleted_at, name, type, username, port, private_key, description, key_type, "
    "is_active";
// The same twelve columns in the same order, qualified so that the names stay unambiguous in the
// join with device_credentials.
constexpr std::string_view kAliasedColumns =
    "ac.id, ac.created_at, ac.updated_at, ac.deleted_at, ac.name, ac.type, ac.username, ac.port, ac.private_key, "
    "ac.description, ac.key_type, ac.is_active";
// An empty deleted_at counts as live, as NULL does. The column is unqualified, so this fits
// single-table queries; the join in GetDeviceCredentials spells out its own version.
constexpr std::string_view kLive = "(deleted_at IS NULL OR deleted_at = '')";

// A row as the database layer reads it: a NULL anywhere but deleted_at fails.
Result<AccessCredential> ScanCredential(const sql::Row& row) {
  static const char* const kNames[] = {"id",       "created_at", "updated_at",  "deleted_at",  "name",     "type",
                                       "username", "port",       "private_key", "description", "key_type", "is_active"};
  for (size_t i = 0; i < 12; ++i) {
    // Index 3 is deleted_at, the one column where NULL is normal. A NULL username, for example,
    // fails the row at index 6.
    if (i != 3 && row.IsNull(i)) {
      return core::Failf("sql: Scan error on column index {}, name \"{}\": converting NULL is unsupported", i,
                         kNames[i]);
    }
  }
  AccessCredential c;
  c.ID = row.Text(0);
  // A time that cannot be read does not fail the row; the field keeps its default value. The same
  // goes for updated_at and deleted_at.
  auto created = row.Time(1);
  if (created) c.CreatedAt = *created;
  auto updated = row.Time(2);
  if (updated) c.UpdatedAt = *updated;
  // An empty text is treated like NULL, in line with kLive, so such a credential comes back
  // without a deletion time.
  if (!row.IsNull(3) && !row.Text(3).empty()) {
    if (auto deleted = row.Time(3)) c.DeletedAt = *deleted;
  }
  c.Name = row.Text(4);
  c.Type = row.Text(5);
  c.Username = row.Text(6);
  c.Port = static_cast<int>(row.Int(7));
  c.PrivateKey = row.Text(8);
  c.Description = row.Text(9);
  c.KeyType = row.Text(10);
  c.IsActive = row.Int(11) != 0;
  return c;
}

}  // namespace

CredentialRepository::CredentialRepository(orm::DB db, const logger::Logger& log, RepositoryOptions options)
    : db_(std::move(db)), log_(log.WithModule("credential_repository")), options_(options) {}

std::shared_ptr<CredentialRepository> NewCredentialRepository(orm::DB db, const logger::Logger& log,
                                                              RepositoryOptions options) {
  return std::make_shared<CredentialRepository>(std::move(db), log, options);
}

// An explicit option wins, which lets tests force either path; logger::IsPackaged() decides only
// when the option is unset.
bool CredentialRepository::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

// Adding a link that already exists succeeds and changes nothing, so callers can repeat the call.
// Neither path checks here that the device or the credential exists.
Status CredentialRepository::AddDeviceCredential(std::string_view device_uuid, std::string_view credential_id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) {
    auto found = db_.First<models::DeviceCredential>(
        orm::Where("device_uuid = ? AND credential_uuid = ?", {sql::Value(device_uuid), sql::Value(credential_id)}));
    if (found) return core::Ok();
    // Only "not found" leads on to the insert. Any other lookup error is returned, as it says
    // nothing about whether the link exists.
    if (!core::Is(found.error(), core::kRecordNotFound)) return core::Fail(found.error());
    models::DeviceCredential link;
    link.DeviceUUID = std::string(device_uuid);
    link.CredentialUUID = std::string(credential_id);
    link.CreatedAt = core::Now();
    return db_.Create(link);
  }
  sql::Querier& q = db_.Sql();
  auto count = q.QueryRow("SELECT COUNT(*) FROM device_credentials WHERE device_uuid = ? AND credential_uuid = ?",
                          {device_uuid, credential_id});
  if (!count) return core::Fail(count.error());
  if (count->Int(0) > 0) return core::Ok();
  // Names two columns only, so any other column of the row takes its table default, whereas the
  // mapper path sets CreatedAt itself.
  auto ins = q.Exec("INSERT INTO device_credentials (device_uuid, credential_uuid) VALUES (?, ?)",
                    {device_uuid, credential_id});
  if (!ins) return core::Fail(ins.error());
  return core::Ok();
}

// Takes the credential by reference because the hand-written path writes the id and times it
// stores back into c, where the caller can read them after the call.
Status CredentialRepository::Create(AccessCredential& c) {
  if (!db_.Valid()) {
    log_.Error("獲取數據庫連接失敗", {F("error", "database connection is nil")});
    return core::Fail("database connection is nil");
  }
  log_.Debug("開始創建憑證記錄",
             {F("credential_id", c.ID), F("name", c.Name), F("username", c.Username), F("port", c.Port)});
  // Starts out as success; the hand-written path assigns it only on failure, and the check after
  // both branches relies on that.
  Status st;
  if (Packaged()) {
    if (auto made = core::FillUUID(c.ID); !made) return core::Fail(made.error());
    const core::TimePoint now = core::Now();
    // Only unset times are filled, so a caller may supply its own. Both fields share one reading
    // of the clock, so a new record has equal created and updated times.
    if (c.CreatedAt == core::TimePoint{}) c.CreatedAt = now;
    if (c.UpdatedAt == core::TimePoint{}) c.UpdatedAt = now;
    auto res = db_.Sql().Exec(
        "INSERT INTO access_credentials (id, created_at, updated_at, name, type, username, port, private_key, "
        "description, key_type, is_active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {c.ID, c.CreatedAt, c.UpdatedAt, c.Name, c.Type, c.Username, c.Port, c.PrivateKey, c.Description, c.KeyType,
         c.IsActive});
    if (!res) st = core::Fail(res.error());
  } else {
    st = db_.Create(c);
  }
  if (!st) {
    log_.Error("創建憑證記錄失敗", {F("error", st.error()), F("name", c.Name)});
    return st;
  }
  log_.Debug("憑證記錄創建成功", {F("credential_id", c.ID), F("name", c.Name)});
  return core::Ok();
}

// Removes the record for good instead of setting deleted_at, together with its device links, in
// one transaction. There is no live filter, so a soft-deleted credential can be removed this way
// too.
Status CredentialRepository::Delete(std::string_view id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  log_.Info("開始刪除憑證", {F("credential_id", id)});
  auto tx = db_.Pool().Begin();
  if (!tx) return core::Fail(tx.error());
  auto links = tx->Exec("DELETE FROM device_credentials WHERE credential_uuid = ?", {id});
  if (!links) {
    (void)tx->Rollback();
    log_.Error("刪除設備關聯失敗", {F("error", links.error()), F("credential_id", id)});
    return core::Fail(core::Wrap(links.error(), "failed to delete device associations"));
  }
  auto row = tx->Exec("DELETE FROM access_credentials WHERE id = ?", {id});
  if (!row) {
    (void)tx->Rollback();
    log_.Error("刪除憑證記錄失敗", {F("error", row.error()), F("credential_id", id)});
    return core::Fail(core::Wrap(row.error(), "failed to delete credential"));
  }
  // An unknown id is an error, not a silent success. Without the rollback, links naming an id that
  // has no record would be deleted while the caller is told that nothing was found.
  if (row->rows_affected == 0) {
    (void)tx->Rollback();  // the links come back
    log_.Warn("憑證記錄不存在", {F("credential_id", id)});
    return core::Fail(core::Error(core::kRecordNotFound, "credential not found"));
  }
  // Success is logged only after the commit, since until then the deletions are not final.
  if (auto st = tx->Commit(); !st) {
    log_.Error("刪除事務提交失敗", {F("error", st.error()), F("credential_id", id)});
    return st;
  }
  log_.Info("憑證刪除成功", {F("credential_id", id), F("deleted_associations", links->rows_affected)});
  return core::Ok();
}

// Finds a live credential by id. A missing one is reported and logged like any other error, so
// callers who want to tell them apart must inspect the error.
Result<AccessCredential> CredentialRepository::GetByID(std::string_view id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  log_.Debug("查詢憑證記錄", {F("credential_id", id)});
  Result<AccessCredential> c;
  if (Packaged()) {
    auto row =
        db_.Sql().QueryRow(fmt::format("SELECT {} FROM access_credentials WHERE id = ? AND {}", kColumns, kLive), {id});
    // The failure branch names the Result type explicitly because both arms of the conditional
    // need a common type. A row that is found but holds an unexpected NULL also ends up as an
    // error here.
    c = row ? ScanCredential(*row) : Result<AccessCredential>(core::Fail(row.error()));
  } else {
    c = db_.First<AccessCredential>(orm::Where("id = ?", {sql::Value(id)}));
  }
  if (!c) {
    log_.Error("查詢憑證記錄失敗", {F("error", c.error()), F("credential_id", id)});
    return c;
  }
  log_.Debug("憑證記錄查詢成功", {F("credential_id", id), F("name", c->Name)});
  return c;
}

// Follows the same two paths as GetByID but writes no log entries.
Result<AccessCredential> CredentialRepository::GetByName(std::string_view name) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.First<AccessCredential>(orm::Where("name = ?", {sql::Value(name)}));
  auto row = db_.Sql().QueryRow(fmt::format("SELECT {} FROM access_credentials WHERE name = ? AND {}", kColumns, kLive),
                                {name});
  if (!row) return core::Fail(row.error());
  return ScanCredential(*row);
}

// Lists live devices linked to the credential. IN keeps a device from appearing twice if several
// link rows name it. The mapper path reads the full column list, the hand-written path a reduced
// one.
Result<std::vector<models::Device>> CredentialRepository::GetCredentialDevices(std::string_view id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) {
    auto rows = db_.Query(fmt::format("SELECT {} FROM devices WHERE uuid IN (SELECT device_uuid FROM "
                                      "device_credentials WHERE credential_uuid = ?) AND deleted_at IS NULL",
                                      internal::DeviceColumns()),
                          {sql::Value(id)});
    if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get credential devices"));
    std::vector<models::Device> out;
    for (const sql::Row& r : *rows) out.push_back(internal::ScanDeviceRow(r));
    return out;
  }
  // The nineteen plain columns; everything else of the records stays empty.
  static const std::string columns = internal::ColumnsKeeping(
      {"uuid", "organization", "group", "name", "mac_address", "key", "last_ip", "management_ip", "is_deactivated",
       "model", "os", "system", "notes", "site", "firmware_version", "health_status", "created", "modified"});
  // deleted_at is appended after the kept columns, and the loop below relies on it being last in
  // the row.
  auto rows = db_.Sql().Query(
      fmt::format("SELECT {}, deleted_at FROM devices WHERE uuid IN (SELECT device_uuid FROM device_credentials "
                  "WHERE credential_uuid = ?) AND (deleted_at IS NULL OR deleted_at = '')",
                  columns),
      {id});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to query devices"));
  // Lists the columns that may be NULL without costing the device its place in the result. A
  // column newly selected above that can hold NULL has to be added here, or devices with a NULL in
  // it disappear from the list.
  static const std::set<std::string_view> kMayBeNull = {"management_ip",    "deleted_at",          "tags",
                                                        "config_status",    "config_error_reason", "config_backend",
                                                        "config_templates", "config_context",      "config_config"};
  std::vector<models::Device> out;
  for (const sql::Row& r : *rows) {
    bool unreadable = false;
    // Tests each column by name: a NULL management_ip is accepted, while a NULL name marks the
    // whole row unreadable and the device is skipped without an error.
    for (size_t i = 0; i < r.size(); ++i) {
      unreadable = unreadable || (r.IsNull(i) && kMayBeNull.count(r.Columns()[i]) == 0);
    }
    if (unreadable) continue;  // as the database layer refuses a NULL text
    models::Device d = internal::ScanDeviceRow(r);
    // Reads the appended deleted_at. The WHERE clause also lets an empty text through, so
    // DeletedAt is set only when the value parses as a time.
    if (const sql::Value& deleted = r[r.size() - 1]; !deleted.is_null()) {
      if (auto t = sql::ParseTimeValue(deleted.Ref())) d.DeletedAt = *t;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Returns only active, live credentials, so a deactivated one is absent here although its link
// remains. The order is not defined.
Result<std::vector<AccessCredential>> CredentialRepository::GetDeviceCredentials(std::string_view device_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // The paths differ on an empty deleted_at: the hand-written one treats it as live, the mapper
  // one accepts only NULL.
  const std::string statement = fmt::format(
      "SELECT {} FROM access_credentials ac JOIN device_credentials dc ON dc.credential_uuid = ac.id "
      "WHERE dc.device_uuid = ? AND ac.is_active = 1 AND {}",
      kAliasedColumns, packaged ? "(ac.deleted_at IS NULL OR ac.deleted_at = '')" : "ac.deleted_at IS NULL");
  auto rows = packaged ? db_.Sql().Query(statement, {device_uuid}) : db_.Query(statement, {device_uuid});
  if (!rows) return core::Fail(rows.error());
  std::vector<AccessCredential> out;
  for (const sql::Row& r : *rows) {
    auto c = ScanCredential(r);
    if (c) out.push_back(std::move(*c));  // an unreadable row is left out
  }
  return out;
}

// Returns one page, newest first, plus a total that does not depend on offset or limit. Unreadable
// rows are left out of the page but stay in the total, so a page can be shorter than limit even
// when more records follow.
Result<CredentialRepository::Page> CredentialRepository::List(int64_t offset, int64_t limit) {
  if (!db_.Valid()) {
    log_.Error("獲取數據庫連接失敗", {F("error", "database connection is nil")});
    return core::Fail("database connection is nil");
  }
  log_.Debug("開始查詢憑證列表", {F("offset", offset), F("limit", limit)});
  const bool packaged = Packaged();
  // The mapper path counts every row; only its page skips soft-deleted ones.
  const std::string count_sql = packaged ? fmt::format("SELECT COUNT(*) FROM access_credentials WHERE {}", kLive)
                                         : std::string("SELECT COUNT(*) FROM access_credentials");
  auto count = packaged ? db_.Sql().QueryRow(count_sql) : db_.QueryRow(count_sql);
  if (!count) {
    log_.Error("統計憑證總數失敗", {F("error", count.error())});
    return core::Fail(count.error());
  }
  Page page;
  page.total = count->Int(0);
  const std::string statement =
      fmt::format("SELECT {} FROM access_credentials WHERE {} ORDER BY created_at DESC LIMIT ? OFFSET ?", kColumns,
                  packaged ? kLive : std::string_view("deleted_at IS NULL"));
  // The order matches LIMIT ? OFFSET ?. A negative offset becomes 0, so -5 reads from the first
  // row; limit is passed on unchanged, and SQLite takes a negative limit as no limit.
  const std::vector<sql::Value> args = {limit, offset < 0 ? 0 : offset};
  auto rows = packaged ? db_.Sql().Query(statement, args) : db_.Query(statement, args);
  if (!rows) {
    log_.Error("查詢憑證列表失敗", {F("error", rows.error())});
    return core::Fail(rows.error());
  }
  for (const sql::Row& r : *rows) {
    auto c = ScanCredential(r);
    // One bad row is logged and skipped so that it does not hide the rest of the page.
    if (!c) {
      log_.Error("讀取憑證記錄失敗", {F("error", c.error())});
      continue;
    }
    page.credentials.push_back(std::move(*c));
  }
  log_.Debug("憑證列表查詢成功",
             {F("total", page.total), F("returned", static_cast<int64_t>(page.credentials.size()))});
  return page;
}

// Succeeds when no such link exists, because the number of deleted rows is not examined. The
// credential itself is untouched.
Status CredentialRepository::RemoveDeviceCredential(std::string_view device_uuid, std::string_view credential_id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  constexpr std::string_view kDelete = "DELETE FROM device_credentials WHERE device_uuid = ? AND credential_uuid = ?";
  auto res = Packaged() ? db_.Sql().Exec(kDelete, {device_uuid, credential_id})
                        : db_.Exec(kDelete, {device_uuid, credential_id});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Writes the whole credential, so the caller should pass a complete record and not just the
// changed fields. On the hand-written path the id and created_at stay as stored, and an id without
// a live row changes nothing yet returns success.
Status CredentialRepository::Update(AccessCredential& c) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  log_.Debug("開始更新憑證記錄", {F("credential_id", c.ID), F("name", c.Name)});
  // Set on the caller's object before the write, so c carries the new time even if the update then
  // fails.
  c.UpdatedAt = core::Now();
  Status st;
  if (Packaged()) {
    auto res = db_.Sql().Exec(
        fmt::format("UPDATE access_credentials SET updated_at = ?, name = ?, type = ?, username = ?, port = ?, "
                    "private_key = ?, description = ?, key_type = ?, is_active = ? WHERE id = ? AND {}",
                    kLive),
        {c.UpdatedAt, c.Name, c.Type, c.Username, c.Port, c.PrivateKey, c.Description, c.KeyType, c.IsActive, c.ID});
    if (!res) st = core::Fail(res.error());
  } else {
    st = db_.Save(c);
    // Only "not found" triggers the fallback; other save errors go straight to the log and the
    // caller. The result of the transaction replaces st, so a failed fallback is reported in the
    // same place.
    if (!st && core::Is(st.error(), core::kRecordNotFound)) {
      // The mapper's whole-record save of an id without a live row stores the record anew.
      st = db_.Transaction([&](orm::DB& tx) -> Status {
        // Clears a soft-deleted row that may still hold this id, which could otherwise collide
        // with the insert. If there is none, the delete matches nothing and the insert goes ahead.
        if (auto del = tx.Exec("DELETE FROM access_credentials WHERE id = ?", {sql::Value(c.ID)}); !del) {
          return core::Fail(del.error());
        }
        return tx.Create(c);
      });
    }
  }
  if (!st) {
    log_.Error("更新憑證記錄失敗", {F("error", st.error()), F("credential_id", c.ID), F("name", c.Name)});
    return st;
  }
  log_.Debug("憑證記錄更新成功", {F("credential_id", c.ID)});
  return core::Ok();
}

}  // namespace qelvar::repository
