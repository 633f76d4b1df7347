/*
 * Reads and writes settings, retention policies, SSH keys and operator rows through one database
 * handle, and fills in default settings and policies. Methods ask Packaged() when they run, then
 * send spelled-out SQL through db_.Sql() or use the mapper calls on db_ itself; RawAvailable() and
 * MissingStore() turn an invalid handle into an error before it is used. Single-column writes meet
 * in SetColumn, which the bulk update runs on the handle that RunTransaction passes in. The two
 * seedings share SeedRows and supply only the database step and the fault log. GetSystemSettings
 * joins both halves, since a packaged read that finds nothing seeds and reads again.
 */
#include "internal/repository/settings_repository.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "internal/models/base_model.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

using core::Fail;
using core::Failf;
using core::Status;
using logger::F;
using models::DataRetentionPolicy;
using models::SSHKey;
using models::SystemSettings;
using models::UserSettings;

using Steady = std::chrono::steady_clock;

// The order is a contract with ScanSetting, which reads by position: id is 0, deleted_at is 3,
// options is 11. A column added in the middle shifts every index after it, so change both
// together.
constexpr std::string_view kSettingColumns =
    "id, created_at, updated_at, deleted_at, key, value, type, category, description, default_value, read_only, "
    "options";

// Counts of one seeding run.
struct SeedCounts {
  int64_t created = 0;
  int64_t existed = 0;
  // A seed step can raise this itself through its SeedCounts reference, so the three counts need
  // not add up to the number of rows. A setting whose existence check fails but whose insert works
  // adds one here and one to created.
  int64_t errors = 0;
};

// Runs one seeding step; a fault it raises is described instead of escaping.
template <typename Step>
std::optional<std::string> Contained(Step&& step) {
  // An empty result means success and a text means a fault, so a caller's if on the result takes
  // the failure branch. The text is copied into a string because the exception object is gone once
  // the handler ends.
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

// The frame both seedings share: for each row in order give it a key and
// times, ask `seed` (which says what happened), count, and log the summary
// when anything was created or failed. A fault in one row is counted too.
enum class Seeded { kCreated, kExisted, kFailed };
// Row needs ID, CreatedAt and UpdatedAt; everything else about the table stays in `seed`. The rows
// are changed in place, so `seed` and `fault` see the identifier and times filled in here.
template <typename Row, typename SeedFn, typename FaultLog>
void SeedRows(const logger::Logger& log, std::vector<Row>& rows, SeedFn seed, FaultLog fault,
              std::string_view summary) {
  SeedCounts n;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    // Starting from kFailed lets the early return in the step count as an error without raising
    // anything.
    Seeded result = Seeded::kFailed;
    auto failure = Contained([&] {
      if (!core::FillUUID(row.ID)) return;  // result stays kFailed: a row without an identifier is not written
      const core::TimePoint now = core::Now();
      // A time at the clock's epoch stands for not set. Times that a default row already carries
      // are kept, and both fields share one `now`, so a fresh row has equal creation and update
      // times.
      if (row.CreatedAt.time_since_epoch().count() == 0) row.CreatedAt = now;
      if (row.UpdatedAt.time_since_epoch().count() == 0) row.UpdatedAt = now;
      result = seed(row, n);
    });
    // The fault is counted here and the loop moves on; without the continue the untouched kFailed
    // result would count the same row a second time below.
    if (failure) {
      ++n.errors;
      if (log.IsLevelEnabled(logger::Level::kDebug)) fault(static_cast<int64_t>(i), row, *failure);
      continue;
    }
    if (result == Seeded::kCreated) ++n.created;
    if (result == Seeded::kExisted) ++n.existed;
    if (result == Seeded::kFailed) ++n.errors;
  }
  // A run that finds every row present stays silent. With three rows, two present and one
  // inserted, it logs total 3, created 1, existed 2, errors 0; the next run has existed 3 and logs
  // nothing.
  if (n.created > 0 || n.errors > 0) {
    log.Info(summary, {F("total", static_cast<int64_t>(rows.size())), F("created", n.created), F("existed", n.existed),
                       F("errors", n.errors)});
  }
}

// One row of the hand-written read of all settings; NULL texts read as empty.
core::Result<SystemSettings> ScanSetting(const sql::Row& r) {
  // A creation, update or deletion time that cannot be read fails the whole row, and
  // QueryLiveSettings then leaves that row out rather than failing the list.
  SystemSettings s;
  s.ID = r.Text(0);
  auto created = r.Time(1);
  auto updated = r.Time(2);
  if (!created) return Fail(created.error());
  if (!updated) return Fail(updated.error());
  s.CreatedAt = *created;
  s.UpdatedAt = *updated;
  // An empty text counts as not deleted, just like NULL, which matches the filter in
  // QueryLiveSettings. Without the second test an empty text would go to the time conversion.
  if (!r.IsNull(3) && !r[3].AsText().empty()) {
    auto deleted = r.Time(3);
    if (!deleted) return Fail(deleted.error());
    s.DeletedAt = *deleted;
  }
  s.Key = r.Text(4);
  s.Value = r.Text(5);
  s.Type = r.Text(6);
  s.Category = r.Text(7);
  s.Description = r.Text(8);
  s.DefaultValue = r.Text(9);
  s.ReadOnly = r.Bool(10);
  s.Options = r.Text(11);
  return s;
}

// Separates "no such row" from a real failure: a record becomes a filled optional, kRecordNotFound
// becomes a successful empty optional, and other errors pass through unchanged. Callers must
// therefore test the result first and the optional second.
template <typename T>
core::Result<std::optional<T>> Optional(core::Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (core::Is(r.error(), core::kRecordNotFound)) return std::optional<T>();
  return Fail(r.error());
}

// Holds no state that changes between calls beyond what the database handle itself keeps. It lives
// in the unnamed namespace, so other source files get an instance through NewSettingsRepository
// and see only the interface.
class settingsRepository final : public SettingsRepository {
 public:
  settingsRepository(orm::DB db, const logger::Logger& log, SettingsRepositoryOptions options)
      : db_(std::move(db)), log_(log.WithModule("settings_repository")), options_(options) {}

  Status BulkUpdateSystemSettings(const std::map<std::string, std::string>& settings) override;
  Status CreateSSHKey(SSHKey& key) override;
  Status CreateUserSettings(UserSettings& settings) override;
  Status DeleteSSHKey(std::string_view id) override;
  core::Result<std::vector<DataRetentionPolicy>> GetDataRetentionPolicies() override;
  core::Result<std::optional<DataRetentionPolicy>> GetDataRetentionPolicy(std::string_view category,
                                                                          std::string_view sub_category) override;
  core::Result<SSHKey> GetSSHKey(std::string_view id) override;
  core::Result<std::vector<SSHKey>> GetSSHKeys() override;
  core::Result<std::optional<SystemSettings>> GetSystemSettingByKey(std::string_view key) override;
  core::Result<std::vector<SystemSettings>> GetSystemSettings() override;
  core::Result<models::User> GetUserByID(std::string_view uuid) override;
  core::Result<std::optional<UserSettings>> GetUserSettings(std::string_view user_uuid) override;
  Status InitializeDefaultRetentionPolicies() override;
  Status InitializeDefaultSettings() override;
  Status UpdateDataRetentionPolicy(std::string_view category, std::string_view sub_category, int days) override;
  Status UpdateSSHKeyLastUsed(std::string_view id) override;
  Status UpdateSystemSetting(std::string_view key, std::string_view value) override;
  Status UpdateSystemSettingReadOnly(std::string_view key, bool read_only) override;
  Status UpdateUserAvatar(std::string_view user_uuid, std::string_view avatar) override;
  Status UpdateUserEmail(std::string_view user_uuid, std::string_view email) override;
  Status UpdateUserPassword(std::string_view user_uuid, std::string_view current_password,
                            std::string_view new_password) override;
  Status UpdateUserSettings(UserSettings& settings) override;

 private:
  // An explicit option wins, including an explicit false, which forces the mapper path even in a
  // packaged process. Only an unset option follows the process mode. Methods that branch more than
  // once keep the answer in a local so that one call stays on one path.
  bool Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }
  // The raw pool of the hand-written path, or its refusal.
  Status RawAvailable() const {
    if (db_.Valid()) return core::Ok();
    return Fail("failed to get sql.DB: database connection is not initialized");
  }
  // The single-column rule on `q` (the handle or a transaction's): `where` is a
  // constant of this file with its arguments after the new value.
  core::Result<int64_t> SetColumn(orm::DB& q, bool packaged, std::string_view table, std::string_view column,
                                  sql::Value value, std::string_view where, std::vector<sql::Value> where_args);
  void PrintLine(const std::string& line) const {
    // The newline is joined on first so that text and line end go out in one write call. The
    // result is dropped on purpose: a closed or full output must not turn a settings read into a
    // failure.
    std::string text = line + "\n";
    (void)!::write(options_.stdout_fd, text.data(), text.size());
  }
  core::Result<std::vector<SystemSettings>> QueryLiveSettings(bool print_scan_errors);
  // Ok means the handle is usable, despite the name. The seedings ask this on both storage paths,
  // while RawAvailable guards packaged calls and words its error differently.
  Status MissingStore() const {
    if (!db_.Valid()) return Fail("database connection is nil in settingsRepository");
    return core::Ok();
  }

  orm::DB db_;
  logger::Logger log_;  // module "settings_repository"
  const SettingsRepositoryOptions options_;
};

// Table, column and where go into the SQL as text, so they must be constants from this file; only
// values are bound. The result is the number of rows changed, and zero is not an error here. The
// callers in this file look only at success, so an update for an unknown key or user still reports
// Ok.
core::Result<int64_t> settingsRepository::SetColumn(orm::DB& q, bool packaged, std::string_view table,
                                                    std::string_view column, sql::Value value, std::string_view where,
                                                    std::vector<sql::Value> where_args) {
  std::vector<sql::Value> args;
  // Binding follows the order of the question marks: new value, then the update time in packaged
  // mode, then the where arguments. For a setting's value the packaged text is "UPDATE
  // system_settings SET value = ?, updated_at = ? WHERE (key = ?) AND deleted_at IS NULL", bound
  // as value, now, key.
  args.push_back(std::move(value));
  if (packaged) {
    args.emplace_back(core::Now());
    for (auto& a : where_args) args.push_back(std::move(a));
    // The statement must go through `q`, not db_, or a bulk update would leave its transaction.
    // The parentheses around the condition keep an OR inside it from bypassing the live-row test.
    auto r = q.Sql().Exec(
        fmt::format("UPDATE {} SET {} = ?, updated_at = ? WHERE ({}) AND deleted_at IS NULL", table, column, where),
        args);
    if (!r) return Fail(r.error());
    return r->rows_affected;
  }
  for (auto& a : where_args) args.push_back(std::move(a));
  auto r = q.Exec(fmt::format("UPDATE {} SET {} = ? WHERE {}", table, column, where), args);
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// ---------------------------------------------------------------------------
// System settings

Status settingsRepository::BulkUpdateSystemSettings(const std::map<std::string, std::string>& settings) {
  constexpr std::string_view kOp = "bulk_update_system_settings";
  const auto start = Steady::now();
  const bool packaged = Packaged();
  log_.Info("開始批量更新系統設定", {F("operation", kOp), F("settings_count", static_cast<int64_t>(settings.size()))});
  if (packaged) {
    // Refusing here gives an invalid handle its own message instead of a failed begin.
    if (auto st = RawAvailable(); !st) return st;
  }
  TransactionOutcome tx = RunTransaction(db_, [&](orm::DB& q) -> Status {
    // The map yields keys in sorted order, so updates run in the same order whatever order the
    // caller inserted them. An empty map still opens a transaction and succeeds without a
    // statement.
    for (const auto& [key, value] : settings) {
      auto r = SetColumn(q, packaged, "system_settings", "value", value, "key = ?", {sql::Value(key)});
      if (!r) {
        log_.Error("更新單一系統設定失敗", {F("operation", kOp), F("setting_key", key), logger::Err(r.error())});
        return Fail(r.error());
      }
    }
    return core::Ok();
  });
  if (!tx.status) {
    // Packaged mode names the failing step. If the body never ran, the begin failed; if the body
    // succeeded and the status is still an error, the commit failed. An error from the body itself
    // is returned unwrapped, as are all failures on the mapper path.
    if (packaged && !tx.began) return Failf("failed to begin transaction: {}", tx.status.error().What());
    if (packaged && tx.body_ok) return Failf("failed to commit transaction: {}", tx.status.error().What());
    return tx.status;
  }
  log_.Info("批量更新系統設定成功", {F("operation", kOp), F("settings_count", static_cast<int64_t>(settings.size())),
                                     F("duration_ms", models::MillisSince(start))});
  return core::Ok();
}

core::Result<std::optional<SystemSettings>> settingsRepository::GetSystemSettingByKey(std::string_view key) {
  if (Packaged()) {
    if (auto st = RawAvailable(); !st) return Fail(st.error());
  }
  // Both paths read the same live row; NULL texts come back empty.
  return Optional(db_.First<SystemSettings>(orm::Where("key = ?", {sql::Value(key)})));
}

// Reads through the raw pool and drops rows that do not scan, so an empty list can mean an empty
// table, only soft-deleted rows, or only unreadable ones. Callers that need the difference cannot
// get it from this result.
core::Result<std::vector<SystemSettings>> settingsRepository::QueryLiveSettings(bool print_scan_errors) {
  auto rows =
      db_.Sql().Query(fmt::format("SELECT {} FROM system_settings WHERE deleted_at IS NULL OR deleted_at = '' "
                                  "ORDER BY category, key",
                                  kSettingColumns));
  if (!rows) return Fail(rows.error());
  std::vector<SystemSettings> out;
  for (const sql::Row& row : *rows) {
    auto s = ScanSetting(row);
    if (!s) {
      if (print_scan_errors) PrintLine(fmt::format("[ERROR] Failed to scan system_settings row: {}", s.error().What()));
      continue;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

core::Result<std::vector<SystemSettings>> settingsRepository::GetSystemSettings() {
  // The mapper path returns an empty list as it is; only the packaged path below seeds.
  if (!Packaged()) return db_.Find<SystemSettings>(orm::Query().Order("category, key"));
  if (auto st = RawAvailable(); !st) return Fail(st.error());
  auto first = QueryLiveSettings(true);
  if (!first) {
    PrintLine(fmt::format("[ERROR] Failed to query system_settings: {}", first.error().What()));
    return Failf("failed to query system_settings: {}", first.error().What());
  }
  // Seeding also starts when the table holds only soft-deleted or unreadable rows. Their keys
  // still count as existing, so they are not inserted again; only defaults whose key is absent are
  // added.
  if (!first->empty()) return first;
  // An empty table in packaged mode is seeded on first read.
  PrintLine("[WARNING] No system settings found, initializing defaults");
  (void)InitializeDefaultSettings();
  // The seeding status was ignored because this second read decides the outcome. Scan errors are
  // not printed again, since the first read already reported them. If nothing could be seeded, the
  // caller gets an empty list and no error.
  auto again = QueryLiveSettings(false);
  if (!again) return Failf("failed to query system_settings after init: {}", again.error().What());
  return again;
}

Status settingsRepository::UpdateSystemSetting(std::string_view key, std::string_view value) {
  const bool packaged = Packaged();
  if (packaged) {
    if (auto st = RawAvailable(); !st) return st;
  }
  auto r = SetColumn(db_, packaged, "system_settings", "value", value, "key = ?", {sql::Value(key)});
  if (!r) return Fail(r.error());
  return core::Ok();
}

Status settingsRepository::UpdateSystemSettingReadOnly(std::string_view key, bool read_only) {
  const bool packaged = Packaged();
  if (packaged) {
    if (auto st = RawAvailable(); !st) return st;
  }
  auto r = SetColumn(db_, packaged, "system_settings", "read_only", read_only, "key = ?", {sql::Value(key)});
  if (!r) return Fail(r.error());
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Seeding

Status settingsRepository::InitializeDefaultSettings() {
  if (auto st = MissingStore(); !st) return st;
  const bool packaged = Packaged();
  std::vector<SystemSettings> rows;
  // A fault while building the defaults leaves an empty list, so the run inserts nothing, logs no
  // summary and still returns Ok.
  if (Contained([&] { rows = models::GetDefaultSystemSettings(); })) rows.clear();  // nothing to seed
  auto seed = [&](const SystemSettings& s, SeedCounts& n) {
    // Soft-deleted rows count: a setting an operator removed stays removed.
    auto count = db_.QueryRow("SELECT COUNT(*) FROM system_settings WHERE key = ?", {s.Key});
    if (count && count->Int(0) > 0) return Seeded::kExisted;
    if (!count) ++n.errors;  // and the insert is tried all the same
    constexpr std::string_view kInsert =
        "INSERT INTO system_settings (id, created_at, updated_at, key, value, type, category, description, "
        "default_value, read_only, options) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // The values must stay in the order of the column list above. Both paths bind the same
    // statement and differ only in the handle that runs it.
    const std::vector<sql::Value> args = {s.ID,       s.CreatedAt,   s.UpdatedAt,    s.Key,      s.Value,  s.Type,
                                          s.Category, s.Description, s.DefaultValue, s.ReadOnly, s.Options};
    auto inserted = packaged ? db_.Sql().Exec(kInsert, args) : db_.Exec(kInsert, args);
    return inserted ? Seeded::kCreated : Seeded::kFailed;
  };
  auto fault = [&](int64_t index, const SystemSettings& s, const std::string& what) {
    log_.Debug("設定初始化發生panic", {F("index", index), F("key", s.Key), F("error", what)});
  };
  SeedRows(log_, rows, seed, fault, "系統設定初始化完成");
  return core::Ok();
}

Status settingsRepository::InitializeDefaultRetentionPolicies() {
  if (auto st = MissingStore(); !st) return st;
  const bool packaged = Packaged();
  std::vector<DataRetentionPolicy> rows;
  if (Contained([&] { rows = models::GetDefaultDataRetentionPolicies(); })) rows.clear();
  // Earlier rows of the same run count too, so the order of the defaults matters. If (A, x) comes
  // before (A, empty), the second finds one row for A and is taken as existing. In the reverse
  // order both are created, because the check for (A, x) looks for that exact pair.
  auto seed = [&](DataRetentionPolicy& p, SeedCounts&) {
    // Without a sub-category any policy of the category counts as existing.
    auto count = p.SubCategory.empty()
                     ? db_.QueryRow("SELECT COUNT(*) FROM data_retention_policies WHERE category = ?", {p.Category})
                     : db_.QueryRow(
                           "SELECT COUNT(*) FROM data_retention_policies WHERE category = ? AND "
                           "sub_category = ?",
                           {p.Category, p.SubCategory});
    if (!count) return Seeded::kFailed;  // and the policy is skipped
    if (count->Int(0) > 0) return Seeded::kExisted;
    if (!packaged) return db_.Create(p) ? Seeded::kCreated : Seeded::kFailed;  // the record's checks run here
    auto r = db_.Sql().Exec(
        "INSERT INTO data_retention_policies (id, created_at, updated_at, category, sub_category, retention_days, "
        "description) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {p.ID, p.CreatedAt, p.UpdatedAt, p.Category, p.SubCategory, p.RetentionDays, p.Description});
    return r ? Seeded::kCreated : Seeded::kFailed;
  };
  auto fault = [&](int64_t index, const DataRetentionPolicy& p, const std::string& what) {
    log_.Debug("資料保留政策初始化發生panic",
               {F("index", index), F("category", p.Category), F("sub_category", p.SubCategory), F("error", what)});
  };
  SeedRows(log_, rows, seed, fault, "資料保留政策初始化完成");
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Retention policies

core::Result<std::vector<DataRetentionPolicy>> settingsRepository::GetDataRetentionPolicies() {
  if (Packaged()) {
    if (auto st = RawAvailable(); !st) return Fail(st.error());
  }
  return db_.Find<DataRetentionPolicy>(orm::Query().Order("category, sub_category"));
}

core::Result<std::optional<DataRetentionPolicy>> settingsRepository::GetDataRetentionPolicy(
    std::string_view category, std::string_view sub_category) {
  orm::Query q("category = ?", {sql::Value(category)});
  // With an empty sub-category the filter is left off, so the first policy of the category may be
  // one that has a sub-category.
  if (!sub_category.empty()) q.Where("sub_category = ?", {sql::Value(sub_category)});
  return Optional(db_.First<DataRetentionPolicy>(q));
}

Status settingsRepository::UpdateDataRetentionPolicy(std::string_view category, std::string_view sub_category,
                                                     int days) {
  if (!Packaged()) {
    // An empty sub-category matches every policy of the category; no hook runs.
    auto r = sub_category.empty() ? db_.Exec("UPDATE data_retention_policies SET retention_days = ? WHERE category = ?",
                                             {days, category})
                                  : db_.Exec(
                                        "UPDATE data_retention_policies SET retention_days = ? WHERE category = ? AND "
                                        "sub_category = ?",
                                        {days, category, sub_category});
    if (!r) return Fail(r.error());
    return core::Ok();
  }
  if (auto st = RawAvailable(); !st) return st;
  // Here an empty sub-category matches only rows whose sub-category is empty or NULL, so it is
  // bound twice: once for the comparison and once for the test that admits NULL, which an equals
  // sign never matches. If a category has one row without a sub-category and one with x, this
  // changes the first only, while the mapper path changes both.
  auto r = db_.Sql().Exec(
      "UPDATE data_retention_policies SET retention_days = ?, updated_at = ? WHERE category = ? AND "
      "(sub_category = ? OR (? = '' AND sub_category IS NULL)) AND deleted_at IS NULL",
      {days, core::Now(), category, sub_category, sub_category});
  if (!r) return Fail(r.error());
  // Only this path reports a missing policy; the mapper path returns Ok when no row matches.
  if (r->rows_affected == 0) {
    return Failf("no retention policy found for category={}, subCategory={}", category, sub_category);
  }
  return core::Ok();
}

// ---------------------------------------------------------------------------
// SSH keys

Status settingsRepository::CreateSSHKey(SSHKey& key) {
  if (auto made = core::FillUUID(key.ID); !made) return core::Fail(made.error());
  const core::TimePoint now = core::Now();
  // The caller's object is changed before the insert, so it keeps the new times and the cleared
  // last use even if the insert fails. Clearing agrees with the literal NULL in the packaged
  // statement.
  key.CreatedAt = key.UpdatedAt = now;
  key.LastUsed.reset();
  if (!Packaged()) return db_.Create(key);  // the record's checks refuse bad keys
  if (auto st = RawAvailable(); !st) return st;
  auto r = db_.Sql().Exec(
      "INSERT INTO ssh_keys (id, created_at, updated_at, name, public_key, key_type, key_size, fingerprint, "
      "created_by, last_used, comment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?)",
      {key.ID, now, now, key.Name, key.PublicKey, key.KeyType, key.KeySize, key.Fingerprint, key.CreatedBy,
       key.Comment});
  if (!r) return Fail(r.error());
  return core::Ok();
}

Status settingsRepository::DeleteSSHKey(std::string_view id) {
  if (!Packaged()) {
    // The record is loaded first because Delete works on a record. A missing key ends as Ok, the
    // same answer the packaged update gives when it matches no row.
    auto key = db_.First<SSHKey>(orm::Where("id = ?", {sql::Value(id)}));
    if (!key) return core::Is(key.error(), core::kRecordNotFound) ? core::Ok() : Fail(key.error());
    return db_.Delete(*key);  // the deletion hook writes its audit entry
  }
  if (auto st = RawAvailable(); !st) return st;
  // The live-row test keeps the first deletion time when the same id is deleted again.
  auto r = db_.Sql().Exec("UPDATE ssh_keys SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", {core::Now(), id});
  if (!r) return Fail(r.error());
  return core::Ok();
}

core::Result<SSHKey> settingsRepository::GetSSHKey(std::string_view id) {
  if (Packaged()) {
    if (auto st = RawAvailable(); !st) return Fail(st.error());
  }
  auto key = db_.First<SSHKey>(orm::Where("id = ?", {sql::Value(id)}));
  // Only the message is replaced. The kind stays kRecordNotFound, so callers can still test for it
  // with core::Is.
  if (!key && core::Is(key.error(), core::kRecordNotFound))
    return Fail(core::Error(core::kRecordNotFound, "SSH key not found"));
  return key;
}

core::Result<std::vector<SSHKey>> settingsRepository::GetSSHKeys() {
  if (Packaged()) {
    if (auto st = RawAvailable(); !st) return Fail(st.error());
  }
  return db_.Find<SSHKey>(orm::Query().Order("created_at DESC"));
}

Status settingsRepository::UpdateSSHKeyLastUsed(std::string_view id) {
  const bool packaged = Packaged();
  if (packaged) {
    if (auto st = RawAvailable(); !st) return st;
  }
  // Neither path touches "updated_at".
  constexpr std::string_view kUpdate = "UPDATE ssh_keys SET last_used = ? WHERE id = ?";
  // Soft-deleted keys are not filtered out on either path, and an unknown id is no error.
  auto r = packaged ? db_.Sql().Exec(kUpdate, {core::Now(), id}) : db_.Exec(kUpdate, {core::Now(), id});
  if (!r) return Fail(r.error());
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Operators

core::Result<models::User> settingsRepository::GetUserByID(std::string_view uuid) {
  if (Packaged()) {
    if (auto st = RawAvailable(); !st) return Fail(st.error());
  }
  auto user = db_.First<models::User>(orm::Where("uuid = ?", {sql::Value(uuid)}));
  if (!user && core::Is(user.error(), core::kRecordNotFound)) {
    return Fail(core::Error(core::kRecordNotFound, "user not found"));
  }
  return user;
}

Status settingsRepository::UpdateUserAvatar(std::string_view user_uuid, std::string_view avatar) {
  const bool packaged = Packaged();
  if (packaged) {
    if (auto st = RawAvailable(); !st) return st;
  }
  auto r = SetColumn(db_, packaged, "users", "avatar", avatar, "uuid = ?", {sql::Value(user_uuid)});
  if (!r) return Fail(r.error());
  return core::Ok();
}

Status settingsRepository::UpdateUserEmail(std::string_view user_uuid, std::string_view email) {
  const bool packaged = Packaged();
  if (packaged) {
    if (auto st = RawAvailable(); !st) return st;
  }
  // Excluding the user's own uuid lets an unchanged address be saved again. Soft-deleted users do
  // not block an address. This check runs through the raw pool on both paths, before anything is
  // written.
  auto count = db_.Sql().QueryRow("SELECT COUNT(*) FROM users WHERE email = ? AND uuid <> ? AND deleted_at IS NULL",
                                  {email, user_uuid});
  if (!count) return Failf("failed to check email uniqueness: {}", count.error().What());
  if (count->Int(0) > 0) return Fail("email already in use");
  auto r = SetColumn(db_, packaged, "users", "email", email, "uuid = ?", {sql::Value(user_uuid)});
  if (!r) return Failf("failed to update email: {}", r.error().What());
  return core::Ok();
}

Status settingsRepository::UpdateUserPassword(std::string_view user_uuid, std::string_view current_password,
                                              std::string_view new_password) {
  constexpr std::string_view kOp = "update_user_password";
  const auto start = Steady::now();
  log_.Info("開始更新用戶密碼", {F("operation", kOp), F("user_id", user_uuid)});
  auto user = GetUserByID(user_uuid);
  if (!user) {
    log_.Error("用戶不存在", {F("operation", kOp), F("user_id", user_uuid), logger::Err(user.error())});
    return Failf("user not found: {}", user.error().What());
  }
  // The current password is checked before SetPassword changes the loaded record. A failure in
  // either step returns before the database is touched.
  if (auto st = user->CheckPassword(current_password); !st) {
    log_.Warn("當前密碼驗證失敗", {F("operation", kOp), F("user_id", user_uuid)});
    return Failf("current password is incorrect: {}", st.error().What());
  }
  if (auto st = user->SetPassword(new_password); !st) {
    log_.Error("設置新密碼失敗", {F("operation", kOp), F("user_id", user_uuid), logger::Err(st.error())});
    return Failf("failed to set new password: {}", st.error().What());
  }
  // SetPassword changed only the loaded copy, so the new value is taken from user->Password, not
  // from the plain argument. Only that column is written, leaving other fields of the loaded
  // record out of the update. In packaged mode GetUserByID has already checked the handle.
  auto r = SetColumn(db_, Packaged(), "users", "password", user->Password, "uuid = ?", {sql::Value(user_uuid)});
  if (!r) {
    log_.Error("更新密碼到資料庫失敗", {F("operation", kOp), F("user_id", user_uuid), logger::Err(r.error())});
    return Failf("failed to update password in database: {}", r.error().What());
  }
  log_.Info("用戶密碼更新成功",
            {F("operation", kOp), F("user_id", user_uuid), F("duration_ms", models::MillisSince(start))});
  return core::Ok();
}

Status settingsRepository::CreateUserSettings(UserSettings& settings) {
  if (auto made = core::FillUUID(settings.ID); !made) return core::Fail(made.error());
  const core::TimePoint now = core::Now();
  // The identifier and times are written into the caller's object on both paths, so they can be
  // read from it after the call.
  settings.CreatedAt = settings.UpdatedAt = now;
  if (!Packaged()) return db_.Create(settings);
  if (auto st = RawAvailable(); !st) return st;
  auto r = db_.Sql().Exec(
      "INSERT INTO user_settings (id, created_at, updated_at, user_id, username, avatar, email, timezone, language, "
      "notification_prefs) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {settings.ID, now, now, settings.UserID, settings.Username, settings.Avatar, settings.Email, settings.Timezone,
       settings.Language, settings.NotificationPrefs});
  if (!r) return Fail(r.error());
  return core::Ok();
}

core::Result<std::optional<UserSettings>> settingsRepository::GetUserSettings(std::string_view user_uuid) {
  if (Packaged()) {
    if (auto st = RawAvailable(); !st) return Fail(st.error());
  }
  return Optional(db_.First<UserSettings>(orm::Where("user_id = ?", {sql::Value(user_uuid)})));
}

Status settingsRepository::UpdateUserSettings(UserSettings& settings) {
  settings.UpdatedAt = core::Now();
  if (!Packaged()) {
    // The whole record by its id, inserted when no row has that id.
    auto saved = db_.Save(settings);
    if (!saved && core::Is(saved.error(), core::kRecordNotFound)) return db_.Create(settings);
    return saved;
  }
  if (auto st = RawAvailable(); !st) return st;
  // This path finds the row by user_id, not by the record's id, and never inserts. A user without
  // a live row gets Ok and no change, so the row has to be made with CreateUserSettings first.
  auto r = db_.Sql().Exec(
      "UPDATE user_settings SET username = ?, avatar = ?, email = ?, timezone = ?, language = ?, "
      "notification_prefs = ?, updated_at = ? WHERE user_id = ? AND deleted_at IS NULL",
      {settings.Username, settings.Avatar, settings.Email, settings.Timezone, settings.Language,
       settings.NotificationPrefs, settings.UpdatedAt, settings.UserID});
  if (!r) return Fail(r.error());
  return core::Ok();
}

}  // namespace

std::shared_ptr<SettingsRepository> NewSettingsRepository(orm::DB db, const logger::Logger& log,
                                                          SettingsRepositoryOptions options) {
  return std::make_shared<settingsRepository>(std::move(db), log, options);
}

// The flags are set from inside the callback, because the status alone cannot show which step
// failed. A failed begin leaves both false, a failing body gives began true and body_ok false, and
// a failed commit gives both true with an error status.
TransactionOutcome RunTransaction(orm::DB& db, const std::function<core::Status(orm::DB&)>& body) {
  TransactionOutcome out;
  out.status = db.Transaction([&](orm::DB& tx) -> core::Status {
    out.began = true;
    auto st = body(tx);
    out.body_ok = st.has_value();
    return st;
  });
  return out;
}

}  // namespace qelvar::repository
