/*
 * Stores and reads the capability record of each device. Create, the read by device UUID, Update
 * and the deletes run SQL written here, while List, the session-token methods and the radio
 * searches go through the mapper and then attach the device with LoadDevice. UpdateOrCreate and
 * VerifyHash both build on GetByDeviceUUID, so they share its error texts and its lines on stdout.
 * The order of kColumns ties the INSERT's values to the column numbers used when reading, so the
 * three must change together.
 */
#include "internal/repository/capability_repository.h"

#include <cstdio>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

// Twenty columns, numbered from 0 by position: id is 0, capabilities 7, verified_at 16, updated_at
// 19. Inserting or moving a name shifts the arguments in Create and the row indexes in
// GetByDeviceUUID.
constexpr std::string_view kColumns =
    "id, device_uuid, vendor, model, serial_number, firmware_version, schema_version, capabilities, "
    "capability_hash, hash_algorithm, has_2_4g, has_5g, has_6g, supports_wifi6, supports_wifi6e, supports_wifi7, "
    "verified_at, session_token, created_at, updated_at";

// Plain lines on stdout beside the log, as operators grep for them.
void Trace(const std::string& line) {
  // The newline is joined on first so that the line goes out in a single fputs call; the flush
  // makes it appear at once even when stdout is a pipe or a file and therefore block-buffered.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The shared answer of the hand-written methods to an invalid handle; they check for it before
// they touch the record or call Sql().
core::Unexpected NoConnection() { return core::Fail("failed to get sql.DB: database connection is nil"); }

}  // namespace

std::shared_ptr<DeviceCapabilityRepository> NewDeviceCapabilityRepository(orm::DB db) {
  return std::make_shared<DeviceCapabilityRepository>(std::move(db));
}

// Works on the caller's record: the id and both times are set before the insert, so they stay in
// `c` even when the insert fails.
core::Status DeviceCapabilityRepository::Create(models::DeviceCapability& c) {
  if (!db_.Valid()) return NoConnection();
  // An id the caller has already set is kept; only an empty one is filled.
  if (auto made = core::FillUUID(c.ID); !made) return core::Fail(made.error());
  const core::TimePoint now = core::Now();
  // One clock reading serves both columns, so a record that was never updated has equal times.
  c.CreatedAt = c.UpdatedAt = now;
  // The document is stored in its sorted compact form; no document is "null".
  const std::string doc = c.Capabilities.Encode();
  // The values follow kColumns one by one, twenty placeholders for twenty names.
  auto res = db_.Sql().Exec(
      fmt::format("INSERT INTO device_capabilities ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                  "?, ?)",
                  kColumns),
      {c.ID,
       c.DeviceUUID,
       c.Vendor,
       c.Model,
       c.SerialNumber,
       c.FirmwareVersion,
       c.SchemaVersion,
       doc,
       c.CapabilityHash,
       c.HashAlgorithm,
       c.Has24G,
       c.Has5G,
       c.Has6G,
       c.SupportsWiFi6,
       c.SupportsWiFi6E,
       c.SupportsWiFi7,
       c.VerifiedAt,
       c.SessionToken,
       c.CreatedAt,
       c.UpdatedAt});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to create device capability"));
  return core::Ok();
}

// Reads one row and decodes it by position. It does not attach the device, unlike
// GetBySessionToken and List. The error for a missing record starts with "capability not found",
// which UpdateOrCreate searches for, so rewording it would make first-time creation fail.
core::Result<models::DeviceCapability> DeviceCapabilityRepository::GetByDeviceUUID(std::string_view device_uuid) {
  if (logger::IsPackaged()) Trace("[CAPABILITY-REPO] Running in packaged environment, using direct SQL");
  Trace(fmt::format("[CAPABILITY-REPO] Querying capabilities for device: {}", device_uuid));
  if (!db_.Valid()) return NoConnection();
  // With one row per device the ordering changes nothing; were there several, the newest would be
  // taken.
  auto row = db_.Sql().QueryRow(
      fmt::format("SELECT {} FROM device_capabilities WHERE device_uuid = ? ORDER BY created_at DESC LIMIT 1",
                  kColumns),
      {device_uuid});
  if (!row) {
    // No row is an expected outcome with a text of its own; any other failure is wrapped with its
    // cause so that callers can tell the two apart.
    if (core::Is(row.error(), sql::kNoRows)) {
      Trace(fmt::format("[CAPABILITY-REPO] No capability record found for device: {}", device_uuid));
      return core::Failf("capability not found for device {}", device_uuid);
    }
    Trace(fmt::format("[CAPABILITY-REPO] Query error for device {}: {}", device_uuid, row.error().What()));
    return core::Fail(core::Wrap(row.error(), "failed to get device capability"));
  }
  models::DeviceCapability c;
  c.ID = row->Text(0);
  c.DeviceUUID = row->Text(1);
  c.Vendor = row->Text(2);
  c.Model = row->Text(3);
  c.SerialNumber = row->Text(4);
  c.FirmwareVersion = row->Text(5);
  c.SchemaVersion = row->Text(6);
  const std::string doc = row->Text(7);
  // Create writes "null" for a record without a document. It is skipped here, so Capabilities
  // keeps its default, and such a record reads back without a document. Any other text has to
  // parse or the whole read fails.
  if (doc != "null") {
    auto parsed = orm::JSON::Parse(doc);
    if (!parsed) return core::Fail(core::Wrap(parsed.error(), "failed to unmarshal capabilities"));
    c.Capabilities = std::move(*parsed);
  }
  c.CapabilityHash = row->Text(8);
  c.HashAlgorithm = row->Text(9);
  c.Has24G = row->Bool(10);
  c.Has5G = row->Bool(11);
  c.Has6G = row->Bool(12);
  c.SupportsWiFi6 = row->Bool(13);
  c.SupportsWiFi6E = row->Bool(14);
  c.SupportsWiFi7 = row->Bool(15);
  // A time column that yields no value leaves the field at its default instead of failing the
  // read; the same holds for the two times below.
  if (auto t = row->Time(16)) c.VerifiedAt = *t;
  c.SessionToken = row->Text(17);
  if (auto t = row->Time(18)) c.CreatedAt = *t;
  if (auto t = row->Time(19)) c.UpdatedAt = *t;
  Trace(fmt::format("[CAPABILITY-REPO] Found capability record for device: {}", device_uuid));
  return c;
}

// Finds the row by id alone. device_uuid and created_at are left out of the SET list, so changes
// to them in `c` are not stored. UpdatedAt is set in `c` before the statement runs and stays
// changed if it fails.
core::Status DeviceCapabilityRepository::Update(models::DeviceCapability& c) {
  if (!db_.Valid()) return NoConnection();
  c.UpdatedAt = core::Now();
  const std::string doc = c.Capabilities.Encode();
  auto res = db_.Sql().Exec(
      "UPDATE device_capabilities SET vendor = ?, model = ?, serial_number = ?, firmware_version = ?, "
      "schema_version = ?, capabilities = ?, capability_hash = ?, hash_algorithm = ?, has_2_4g = ?, has_5g = ?, "
      "has_6g = ?, supports_wifi6 = ?, supports_wifi6e = ?, supports_wifi7 = ?, verified_at = ?, session_token = ?, "
      "updated_at = ? WHERE id = ?",
      {c.Vendor, c.Model, c.SerialNumber, c.FirmwareVersion, c.SchemaVersion, doc, c.CapabilityHash, c.HashAlgorithm,
       c.Has24G, c.Has5G, c.Has6G, c.SupportsWiFi6, c.SupportsWiFi6E, c.SupportsWiFi7, c.VerifiedAt, c.SessionToken,
       c.UpdatedAt, c.ID});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to update device capability"));
  // SQLite counts matched rows even when the new values equal the old ones, so zero means that no
  // row has this id.
  if (res->rows_affected == 0) return core::Failf("capability not found with id {}", c.ID);
  return core::Ok();
}

// Reads first, then either creates or overwrites. On the update path the new values are copied
// onto the stored record, which is how its id and created_at survive.
core::Status DeviceCapabilityRepository::UpdateOrCreate(models::DeviceCapability& c) {
  auto existing = GetByDeviceUUID(c.DeviceUUID);
  if (!existing) {
    const std::string text = existing.error().What();
    // Not-found is told from a real failure by its text, since GetByDeviceUUID returns a plain
    // message for it. After any other error nothing is written: a failed read says nothing about
    // whether a record exists.
    if (text.find("capability not found") == std::string::npos && text.find("record not found") == std::string::npos) {
      return core::Fail(core::Wrap(existing.error(), "failed to check existing capability"));
    }
    return Create(c);
  }
  models::DeviceCapability& s = *existing;
  // Every field is copied without a check for empty values, so a blank vendor or a false flag in
  // `c` replaces what was stored. A new column has to be added here too, or updates would keep its
  // old value.
  s.SchemaVersion = c.SchemaVersion;
  s.Capabilities = c.Capabilities;
  s.CapabilityHash = c.CapabilityHash;
  s.HashAlgorithm = c.HashAlgorithm;
  s.VerifiedAt = c.VerifiedAt;
  s.SessionToken = c.SessionToken;
  s.Vendor = c.Vendor;
  s.Model = c.Model;
  s.SerialNumber = c.SerialNumber;
  s.FirmwareVersion = c.FirmwareVersion;
  s.Has24G = c.Has24G;
  s.Has5G = c.Has5G;
  s.Has6G = c.Has6G;
  s.SupportsWiFi6 = c.SupportsWiFi6;
  s.SupportsWiFi6E = c.SupportsWiFi6E;
  s.SupportsWiFi7 = c.SupportsWiFi7;
  if (auto st = Update(s); !st) return st;
  // The caller gets the stored identity and times back, but only after the write has succeeded; on
  // failure `c` is as it was passed in.
  c = std::move(s);
  return core::Ok();
}

core::Status DeviceCapabilityRepository::Delete(std::string_view id) {
  if (!db_.Valid()) return NoConnection();
  auto res = db_.Sql().Exec("DELETE FROM device_capabilities WHERE id = ?", {id});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to delete device capability"));
  // Deleting by id expects the row to exist, whereas DeleteByDeviceUUID below accepts zero rows,
  // so it can be repeated.
  if (res->rows_affected == 0) return core::Failf("capability not found with id {}", id);
  return core::Ok();
}

core::Status DeviceCapabilityRepository::DeleteByDeviceUUID(std::string_view device_uuid) {
  if (!db_.Valid()) return NoConnection();
  auto res = db_.Sql().Exec("DELETE FROM device_capabilities WHERE device_uuid = ?", {device_uuid});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to delete device capabilities"));
  return core::Ok();
}

// Attaches the device by a query of its own, so a list of 50 records costs 50 further reads.
core::Status DeviceCapabilityRepository::LoadDevice(models::DeviceCapability& c) {
  auto device = db_.First<models::Device>(orm::Where("uuid = ?", {c.DeviceUUID}));
  if (device) {
    c.Device = std::move(*device);
    return core::Ok();
  }
  // A capability whose device is gone (or soft-deleted) is listed without it.
  if (core::Is(device.error(), core::kRecordNotFound)) return core::Ok();
  return core::Fail(device.error());
}

core::Result<std::pair<std::vector<models::DeviceCapability>, int64_t>> DeviceCapabilityRepository::List(
    int64_t offset, int64_t limit) {
  // Counts without offset and limit: with 25 records, offset 20 and limit 10 the page holds 5
  // while the total stays 25.
  auto total = db_.Count<models::DeviceCapability>();
  if (!total) return core::Fail(core::Wrap(total.error(), "failed to count device capabilities"));
  auto page = db_.Find<models::DeviceCapability>(orm::Query().Order("created_at DESC").Offset(offset).Limit(limit));
  if (!page) return core::Fail(core::Wrap(page.error(), "failed to list device capabilities"));
  for (auto& c : *page) {
    // One device that can't be read for a reason other than being gone fails the whole page.
    if (auto st = LoadDevice(c); !st) return core::Fail(core::Wrap(st.error(), "failed to list device capabilities"));
  }
  return std::make_pair(std::move(*page), *total);
}

core::Result<models::DeviceCapability> DeviceCapabilityRepository::GetBySessionToken(std::string_view token) {
  auto c = db_.First<models::DeviceCapability>(orm::Where("session_token = ?", {token}));
  if (!c) {
    // The token is left out of the message.
    if (core::Is(c.error(), core::kRecordNotFound)) return core::Fail("capability not found with session token");
    return core::Fail(core::Wrap(c.error(), "failed to get device capability by token"));
  }
  if (auto st = LoadDevice(*c); !st)
    return core::Fail(core::Wrap(st.error(), "failed to get device capability by token"));
  return std::move(*c);
}

// Compares the stored text exactly, so case matters. A device without a record is an error, not
// false.
core::Result<bool> DeviceCapabilityRepository::VerifyHash(std::string_view device_uuid, std::string_view hash) {
  auto c = GetByDeviceUUID(device_uuid);
  if (!c) return core::Fail(c.error());
  return c->CapabilityHash == hash;
}

core::Status DeviceCapabilityRepository::UpdateSessionToken(std::string_view device_uuid, std::string_view token) {
  auto n = db_.UpdateWhere<models::DeviceCapability>(orm::Where("device_uuid = ?", {device_uuid}),
                                                     {orm::Assignment("session_token", sql::Value(token))});
  if (!n) return core::Fail(core::Wrap(n.error(), "failed to update session token"));
  // No row changed means the device has no record; this method never creates one.
  if (*n == 0) return core::Failf("no capability found for device {}", device_uuid);
  return core::Ok();
}

// Finds records with at least one radio that meets a condition. `radio_path` is SQL text pasted
// into the query, with `r` as the radio and exactly one placeholder, so it must be a constant from
// this code; `value` is the caller's input and is bound. `failure` is the prefix for errors.
core::Result<std::vector<models::DeviceCapability>> DeviceCapabilityRepository::RadioMatch(std::string_view radio_path,
                                                                                           std::string_view value,
                                                                                           std::string_view failure) {
  // SQLite's json_each over the radios at either place; the value is bound.
  const std::string sql = fmt::format(
      "SELECT {0} FROM device_capabilities dc WHERE EXISTS (SELECT 1 FROM json_each(dc.capabilities, '$.radios') r "
      "WHERE {1}) OR EXISTS (SELECT 1 FROM json_each(dc.capabilities, '$.capabilities.radios') r WHERE {1}) "
      "ORDER BY created_at DESC",
      kColumns, radio_path);
  // The condition appears twice in the query, once per place the radios may be, so the value is
  // bound twice. json_each gives no rows for a path the document lacks, so a record without radios
  // just doesn't match.
  auto found = db_.Raw<models::DeviceCapability>(sql, {value, value});
  if (!found) return core::Fail(core::Wrap(found.error(), std::string(failure)));
  for (auto& c : *found) {
    if (auto st = LoadDevice(c); !st) return core::Fail(core::Wrap(st.error(), std::string(failure)));
  }
  return std::move(*found);
}

core::Result<std::vector<models::DeviceCapability>> DeviceCapabilityRepository::GetCapabilitiesByBand(
    std::string_view band) {
  // Each r.value is one radio object, and its band must equal the argument exactly: "6G" matches
  // {"band":"6G"} but not "6g".
  return RadioMatch("json_extract(r.value, '$.band') = ?", band, "failed to get capabilities by band");
}

core::Result<std::vector<models::DeviceCapability>> DeviceCapabilityRepository::GetCapabilitiesByStandard(
    std::string_view standard) {
  // Unfolds the radio's standards array with a second json_each, so "ax" matches ["ac","ax"] by a
  // whole element, not by part of a string. The alias is needed because both json_each tables have
  // a column named value.
  return RadioMatch("EXISTS (SELECT 1 FROM json_each(r.value, '$.standards') s WHERE s.value = ?)", standard,
                    "failed to get capabilities by standard");
}

}  // namespace qelvar::repository
