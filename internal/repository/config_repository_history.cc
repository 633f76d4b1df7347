// ConfigRepository: the configuration history, one row per saved version.
#include <fmt/format.h>

#include "internal/repository/config_repository.h"
#include "internal/repository/row_helpers.h"
#include "platform/core/time.h"

namespace qelvar::repository {
namespace {

using logger::F;

// The columns both packaged history reads select. tar_gz_data is kept out, so a query that needs
// the archive has to add it to its own column list, as GetConfigHistory does.
constexpr std::string_view kHistoryColumns =
    "id, config_id, device_uuid, version, config, context, checksum, status, modified_by, change_note, created_at";

// Reads by column name, so the order of kHistoryColumns can change freely, but a renamed column
// has to change here too. Used by the packaged reads; on the mapper path the mapper fills the
// record itself.
models::ConfigHistory HistoryFromRow(const sql::Row& row) {
  models::ConfigHistory h;
  h.ID = row.Get("id").AsInt();
  h.ConfigID = std::string(row.Get("config_id").AsText());
  h.DeviceUUID = std::string(row.Get("device_uuid").AsText());
  h.Version = static_cast<int>(row.Get("version").AsInt());
  h.Config = rows::Document(row.Get("config"));
  h.Context = rows::Document(row.Get("context"));
  h.Checksum = std::string(row.Get("checksum").AsText());
  h.Status = std::string(row.Get("status").AsText());
  h.ModifiedBy = std::string(row.Get("modified_by").AsText());
  h.ChangeNote = std::string(row.Get("change_note").AsText());
  h.CreatedAt = rows::Time(row.Get("created_at"));
  // The archive is binary: it is copied by its length, not up to a zero byte. The single-row read
  // does not select this column, and its records carry no archive.
  const std::string_view archive = row.Get("tar_gz_data").AsText();
  h.TarGzData.assign(archive.begin(), archive.end());
  return h;
}

}  // namespace

// Copies the configuration as it stands in memory, not as stored, so the caller's version and
// status are what the row records. The packaged path inserts with plain SQL, while the mapper path
// goes through Create and its checks: a record with an empty config id is stored by the first and
// refused by the second.
Status ConfigRepository::SaveConfigHistoryWithTarGz(const models::Config& c, std::string_view user_id,
                                                    std::string_view change_note, std::string_view archive) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  models::ConfigHistory h;
  h.ConfigID = c.ID;
  h.DeviceUUID = c.DeviceUUID;
  h.Version = c.Version;
  h.Config = c.Config;
  h.Context = c.Context;
  h.Checksum = c.Checksum;
  h.Status = c.Status;
  h.ModifiedBy = std::string(user_id);
  h.ChangeNote = std::string(change_note);
  h.CreatedAt = core::Now();
  h.TarGzData.assign(archive.begin(), archive.end());
  const bool packaged = Packaged();
  Status st;
  if (packaged) {
    // The id is left to the database. An empty archive is written as NULL rather than as a blob of
    // length zero.
    auto res = db_.Sql().Exec(
        "INSERT INTO config_history (config_id, device_uuid, version, config, context, checksum, status, "
        "modified_by, change_note, created_at, tar_gz_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {h.ConfigID, h.DeviceUUID, h.Version, h.Config.text(), h.Context.text(), h.Checksum, h.Status, h.ModifiedBy,
         h.ChangeNote, h.CreatedAt, archive.empty() ? sql::Value() : sql::Value(sql::Blob{std::string(archive)})});
    if (!res) st = core::Fail(res.error());
  } else {
    st = db_.Create(h);
  }
  // Both branches meet here, so a failed write is logged once, with the path named in the message,
  // and still returned to the caller.
  if (!st) {
    log_.Error(packaged ? "SaveConfigHistoryWithTarGz SQL 執行失敗" : "SaveConfigHistoryWithTarGz ORM 執行失敗",
               {F("error", st.error()), F("config_id", c.ID), F("device_uuid", c.DeviceUUID)});
  }
  return st;
}

Status ConfigRepository::SaveConfigHistory(const models::Config& c, std::string_view user_id,
                                           std::string_view change_note) {
  return SaveConfigHistoryWithTarGz(c, user_id, change_note, {});
}

// Newest first, for one device. A limit of 0 or less means no limit: with 25 saved versions, a
// limit of 20 gives versions 25 down to 6 and a limit of 0 gives all 25. A device without history
// gives an empty list, not an error.
Result<std::vector<models::ConfigHistory>> ConfigRepository::GetConfigHistory(std::string_view device_uuid, int limit) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // Equal times keep the later row first.
  constexpr std::string_view kOrder = "julianday(created_at) DESC, id DESC";
  if (!Packaged()) {
    orm::Query q("device_uuid = ?", {sql::Value(device_uuid)});
    q.Order(std::string(kOrder));
    if (limit > 0) q.Limit(limit);
    return db_.Find<models::ConfigHistory>(q);
  }
  // kOrder sorts on julianday, which compares moments instead of text, so times written in
  // different formats still sort correctly. Both paths share it and have to keep returning the
  // same order.
  std::string query = fmt::format("SELECT {}, tar_gz_data FROM config_history WHERE device_uuid = ? ORDER BY {}",
                                  kHistoryColumns, kOrder);
  if (limit > 0) query += fmt::format(" LIMIT {}", limit);
  auto result = db_.Sql().Query(query, {device_uuid});
  if (!result) return core::Fail(result.error());
  std::vector<models::ConfigHistory> out;
  out.reserve(result->size());
  for (const sql::Row& row : *result) out.push_back(HistoryFromRow(row));
  return out;
}

// Single-row read behind GetConfigHistoryByVersion and GetLastStableVersion. The where and order
// texts go into the statement as they are, so callers pass fixed fragments with ? marks and hand
// every value over in args.
Result<models::ConfigHistory> ConfigRepository::ReadHistoryRow(std::string_view where, std::string_view order,
                                                               sql::Args args) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) {
    orm::Query q(std::string(where), std::vector<sql::Value>(args.begin(), args.end()));
    q.Order(std::string(order));
    return db_.First<models::ConfigHistory>(q);
  }
  // LIMIT 1 makes the order decide which of several matches is returned. No match becomes a
  // not-found error, which callers can test with core::Is.
  auto row = rows::NotFoundIfNone(db_.Sql().QueryRow(
      fmt::format("SELECT {} FROM config_history WHERE {} ORDER BY {} LIMIT 1", kHistoryColumns, where, order), args));
  if (!row) return core::Fail(row.error());
  return HistoryFromRow(*row);
}

// One version can have several rows; ascending id picks the one saved first.
Result<models::ConfigHistory> ConfigRepository::GetConfigHistoryByVersion(std::string_view config_id, int version) {
  return ReadHistoryRow("config_id = ? AND version = ?", "id ASC", {config_id, version});
}

// Goes by version number, not by time of saving: with 5 pending and 4 and 3 applied, it returns 4,
// even if 3 was saved last.
Result<models::ConfigHistory> ConfigRepository::GetLastStableVersion(std::string_view device_uuid) {
  return ReadHistoryRow("device_uuid = ? AND status = 'applied'", "version DESC, id ASC", {device_uuid});
}

Status ConfigRepository::DeleteConfigHistory(uint64_t id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  constexpr std::string_view kDelete = "DELETE FROM config_history WHERE id = ?";
  auto res = Packaged() ? db_.Sql().Exec(kDelete, {id}) : db_.Exec(kDelete, {id});
  if (!res) return core::Fail(res.error());
  // The DELETE itself succeeds when no row matches, so the affected count is what tells an unknown
  // id.
  if (res->rows_affected == 0) return core::Fail(core::kRecordNotFound);
  return core::Ok();
}

// Unlike DeleteConfigHistory, ids that match nothing are no error; they only show as a gap between
// the two counts in the log.
Status ConfigRepository::BatchDeleteConfigHistory(const std::vector<uint64_t>& ids) {
  // Checked before the connection, so an empty list succeeds even without a database.
  if (ids.empty()) return core::Ok();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  std::vector<sql::Value> args(ids.begin(), ids.end());
  // One placeholder for each id: the count has to match args, which is built from the same list.
  const std::string statement =
      fmt::format("DELETE FROM config_history WHERE id IN ({})", sql::Placeholders(ids.size()));
  auto res = Packaged() ? db_.Sql().Exec(statement, args) : db_.Exec(statement, args);
  if (!res) return core::Fail(res.error());
  log_.Info("批量刪除配置歷史記錄",
            {F("deleted_count", res->rows_affected), F("requested_count", static_cast<int64_t>(ids.size()))});
  return core::Ok();
}

}  // namespace qelvar::repository
