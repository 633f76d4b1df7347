/*
 * Gives the controller one lasting identity: it reads the first row of system_identity and, only
 * when there is none, makes and stores a new one. Packaged builds go through plain SQL, others
 * through the ORM, and both paths end in the same result, so the code after them handles found,
 * missing and failed alike. The secret is returned to the caller but is in no log line.
 */
#include "internal/services/admin/system_identity_service.h"

#include <chrono>

#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

using logger::F;

constexpr std::string_view kOperation = "get_or_create_identity";

}  // namespace

std::shared_ptr<SystemIdentityService> NewSystemIdentityService(orm::DB db, const logger::Logger& parent) {
  return std::make_shared<SystemIdentityService>(std::move(db), parent);
}

SystemIdentityService::SystemIdentityService(orm::DB db, const logger::Logger& parent)
    : db_(std::move(db)), log_(parent.WithModule("system_identity_service")) {}

std::string SystemIdentityService::GenerateSystemSecret() {
  auto secret = crypto::RandomHex(32);
  return secret ? *secret : std::string();
}

core::Result<models::SystemIdentity> SystemIdentityService::GetOrCreateSystemIdentity() {
  const auto start = std::chrono::steady_clock::now();
  log_.Debug("檢查系統身份識別", {F("operation", kOperation)});
  const bool packaged = logger::IsPackaged();
  if (!db_.Valid()) return core::Fail("failed to get sql.DB: database connection is nil");

  // Read the first row.
  core::Result<models::SystemIdentity> found = core::Fail(core::kRecordNotFound);
  if (packaged) {
    auto row = db_.Sql().QueryRow(
        "SELECT id, system_uuid, system_secret, created_at, last_updated_at FROM system_identity ORDER BY id LIMIT 1");
    if (row) {
      models::SystemIdentity id;
      id.ID = static_cast<uint64_t>(row->Int(0));
      id.SystemUUID = row->Text(1);
      id.SystemSecret = row->Text(2);
      // A time that cannot be read leaves the model's default, and the row still counts as found.
      if (auto t = row->Time(3)) id.CreatedAt = *t;
      if (auto t = row->Time(4)) id.LastUpdatedAt = *t;
      found = std::move(id);
    } else if (!core::Is(row.error(), sql::kNoRows)) {
      // A query without a row keeps the record-not-found value set above; a real failure replaces
      // it, so the creation below cannot mistake it for an empty table.
      found = core::Fail(row.error());
    }
  } else {
    found = db_.First<models::SystemIdentity>();
  }
  if (found) {
    log_.Debug("系統身份識別已存在",
               {F("system_uuid", found->SystemUUID), F("created_at", found->CreatedAt), F("operation", kOperation)});
    return found;
  }
  const bool none = core::Is(found.error(), core::kRecordNotFound) || core::Is(found.error(), sql::kNoRows);
  // Every other error ends the call here. Going on would insert a second identity although the
  // first may still be in the table.
  if (!none) {
    log_.Error("查詢系統身份識別失敗", {logger::Err(found.error()), F("operation", kOperation)});
    return core::Fail(core::Wrap(found.error(), "failed to query system identity"));
  }

  log_.Info("未找到系統身份識別，正在創建新的身份", {F("operation", kOperation)});
  models::SystemIdentity id;
  if (auto made = core::AssignUUID(id.SystemUUID); !made) return core::Fail(made.error());
  id.SystemSecret = GenerateSystemSecret();
  // One reading of the clock for both times, so a new row shows them equal.
  id.CreatedAt = id.LastUpdatedAt = core::Now();
  core::Status st;
  if (packaged) {
    auto res = db_.Sql().Exec(
        "INSERT INTO system_identity (system_uuid, system_secret, created_at, last_updated_at) VALUES (?, ?, ?, ?)",
        {id.SystemUUID, id.SystemSecret, id.CreatedAt, id.LastUpdatedAt});
    if (res) {
      // The plain insert does not fill in the model, so the id is taken from the result.
      id.ID = static_cast<uint64_t>(res->last_insert_id);
    } else {
      st = core::Fail(res.error());
    }
  } else {
    st = db_.Create(id);
  }
  if (!st) {
    log_.Error("創建系統身份識別失敗", {logger::Err(st.error()), F("operation", kOperation)});
    return core::Fail(core::Wrap(st.error(), "failed to create system identity"));
  }
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log_.Info("系統身份識別已創建", {F("system_uuid", id.SystemUUID), F("duration_ms", ms), F("operation", kOperation)});
  return id;
}

}  // namespace qelvar::services
