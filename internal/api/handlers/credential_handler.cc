/*
 * Serves the routes for access credentials: list, create, read, update, delete, apply to devices,
 * and the links between credentials and devices. A handler checks its input, calls the credential
 * service, and writes either the JSON reply or an error object with "error" and "detail".
 * Credentials leave through WriteCredential alone, which replaces the private key in every reply.
 * All but the two link lookups log through a logger bound to the request's trace, and changes,
 * single reads and applications to devices also get an audit entry once they succeed.
 */
#include "internal/api/handlers/credential_handler.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/device_common.h"
#include "internal/api/handlers/utils.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"
#include "platform/http/binding.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

using core::Result;
using logger::F;
using models::AccessCredential;

// Binds the request's trace identifiers to the handler's entries.
class RequestTrace : public logger::LogContext {
 public:
  // Copies both identifiers, so the trace stays usable without referring back to the request's
  // Context.
  explicit RequestTrace(const http::Context& c)
      : trace_id_(c.GetString("trace_id")), span_id_(c.GetString("span_id")) {}
  // A key other than these two yields an empty text rather than an error.
  std::string TextValue(std::string_view key) const override {
    if (key == "trace_id") return trace_id_;
    if (key == "span_id") return span_id_;
    return "";
  }

 private:
  std::string trace_id_;
  std::string span_id_;
};

// Builds a logger for one request and leaves the handler's own log_ unchanged, so requests running
// at once do not mix their identifiers.
logger::Logger For(const logger::Logger& log, const http::Context& c) {
  return log.WithContext(std::make_shared<RequestTrace>(c));
}

// Writes the error reply to the client. It is not core::Fail, which builds an error value; in this
// namespace that one must be written with its qualifier.
void Fail(http::Context& c, int status, std::string_view error, std::string_view detail) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("error").String(error).Key("detail").String(detail).EndObject();
  c.JSONText(status, std::move(out));
}

// Takes the credential by value on purpose: the mark overwrites the key in this copy, so the
// caller's record keeps its own. The mark is written whether or not a key was present. A new route
// that returns credentials must go through here to keep keys out of its reply.
void WriteCredential(core::JsonWriter& w, AccessCredential credential) {
  credential.PrivateKey = std::string(models::kEncryptedKeyMark);
  orm::WriteJson(w, credential);
}

// An empty list is null where the hand-written storage path returns none.
template <typename T, typename Fn>
void WriteList(core::JsonWriter& w, const std::vector<T>& items, Fn write_one) {
  // Only a packaged run writes null; otherwise an empty list is written as [].
  if (items.empty() && logger::IsPackaged()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : items) write_one(w, item);
  w.EndArray();
}

void WriteCredentials(core::JsonWriter& w, const std::vector<AccessCredential>& list) {
  WriteList(w, list, [](core::JsonWriter& out, const AccessCredential& cred) { WriteCredential(out, cred); });
}

// "page" and "page_size": a value that does not parse, zero or less takes the default.
int64_t PositiveQuery(const http::Context& c, std::string_view name, int64_t def) {
  // The default passes through the same parser as text, so a missing parameter needs no branch of
  // its own. For page_size with default 20, "abc", "0" and "-5" all give 20, and "7" gives 7.
  auto v = ParseDecimalInt(c.DefaultQuery(name, std::to_string(def)));
  return v && *v > 0 ? *v : def;
}

const http::Binder<AccessCredential>& CredentialBinder() {
  // Built once on first use and never deleted, so the reference stays valid until the process
  // ends, even while other static objects are being destroyed.
  static const auto* binder =
      new http::Binder<AccessCredential>(http::Binder<AccessCredential>()
                                             .Field("id", &AccessCredential::ID)
                                             .Field("name", &AccessCredential::Name)
                                             .Field("type", &AccessCredential::Type)
                                             .Field("username", &AccessCredential::Username)
                                             .Field("port", &AccessCredential::Port)
                                             .Field("private_key", &AccessCredential::PrivateKey)
                                             .Field("description", &AccessCredential::Description)
                                             .Field("key_type", &AccessCredential::KeyType)
                                             .Field("is_active", &AccessCredential::IsActive));
  return *binder;
}

// Holds the body of an apply request once ApplyBinder has read it.
struct ApplyRequest {
  std::vector<std::string> DeviceUUIDs;
};

const http::Binder<ApplyRequest>& ApplyBinder() {
  static const auto* binder =
      new http::Binder<ApplyRequest>(http::Binder<ApplyRequest>().Field("device_uuids", &ApplyRequest::DeviceUUIDs));
  return *binder;
}

}  // namespace

CredentialHandler::CredentialHandler(std::shared_ptr<services::CredentialService> service, const logger::Logger& log)
    : service_(std::move(service)), log_(log.WithModule("credential_handler")) {}

std::unique_ptr<CredentialHandler> NewCredentialHandler(std::shared_ptr<services::CredentialService> service,
                                                        const logger::Logger& log) {
  return std::make_unique<CredentialHandler>(std::move(service), log);
}

// Answers one page in the form count, next, previous, results, where count is the total over all
// pages and results holds only this page.
void CredentialHandler::ListCredentials(http::Context& c) {
  const logger::Logger log = For(log_, c);
  const std::string client_ip = utils::ClientIP(c);
  // Bounded so that page × page_size stays within 64 bits.
  const int64_t page =
      std::min(PositiveQuery(c, "page", 1), std::numeric_limits<int64_t>::max() / kMaxCredentialPageSize);
  int64_t page_size = PositiveQuery(c, "page_size", 20);
  // The bound on page was worked out with the largest page size, so this cap has to come before
  // any product of the two.
  if (page_size > kMaxCredentialPageSize) page_size = kMaxCredentialPageSize;
  log.Debug("開始獲取憑證列表", {F("page", page), F("page_size", page_size), F("client_ip", client_ip)});

  auto listed = service_->ListCredentials(page, page_size);
  if (!listed) {
    log.Error("獲取憑證列表失敗",
              {F("error", listed.error()), F("page", page), F("page_size", page_size), F("client_ip", client_ip)});
    Fail(c, 500, "Failed to list credentials", utils::ReplyText(listed.error()));
    return;
  }
  log.Info("憑證列表獲取成功",
           {F("total", listed->total), F("returned", static_cast<int64_t>(listed->credentials.size())), F("page", page),
            F("page_size", page_size)});
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("count").Int(listed->total).Key("next");
  // There is a next page only if the pages up to this one do not cover the total. With total 45
  // and page_size 20, page 2 covers 40, so next is page 3; page 3 covers 60 and next is null.
  if (page * page_size < listed->total) {
    w.String(c.Path() + "?page=" + std::to_string(page + 1) + "&page_size=" + std::to_string(page_size));
  } else {
    w.Null();
  }
  w.Key("previous");
  if (page >= 2) {
    w.String(c.Path() + "?page=" + std::to_string(page - 1));
  } else {
    w.Null();
  }
  w.Key("results");
  WriteCredentials(w, listed->credentials);
  w.EndObject();
  c.JSONText(200, std::move(out));
}

// Binds the body, fills in the default type, checks the required fields, stores the credential and
// answers 201 with the masked record.
void CredentialHandler::CreateCredential(http::Context& c) {
  const logger::Logger log = For(log_, c);
  const std::string client_ip = utils::ClientIP(c);
  const std::string user_id = c.GetString("user_id");
  AccessCredential credential;
  if (auto st = c.ShouldBindJSON(credential, CredentialBinder()); !st) {
    log.Warn("憑證創建請求格式無效", {F("error", st.error()), F("client_ip", client_ip)});
    Fail(c, 400, "Invalid request data", utils::ReplyText(st.error()));
    return;
  }
  // An absent or empty type becomes SSH before the service sees the record.
  if (credential.Type.empty()) credential.Type = std::string(models::kCredentialTypeSSH);
  // Checked in this order, and the first empty one ends the request: a body with neither field is
  // told only about name. The pointers avoid another copy of the key.
  for (const auto& [field, value] : {std::pair<std::string_view, const std::string*>{"name", &credential.Name},
                                     {"private_key", &credential.PrivateKey}}) {
    if (!value->empty()) continue;
    log.Warn("憑證創建缺少必需欄位", {F("missing_field", field), F("client_ip", client_ip)});
    Fail(c, 400, "Missing required field", std::string(field) + " is required");
    return;
  }
  // The log states only that a key is present, not its content.
  log.Info("開始創建憑證", {F("name", credential.Name), F("username", credential.Username), F("port", credential.Port),
                            F("has_private_key", !credential.PrivateKey.empty()), F("client_ip", client_ip)});
  if (auto st = service_->CreateCredential(credential); !st) {
    log.Error("憑證創建失敗", {F("error", st.error()), F("name", credential.Name), F("client_ip", client_ip)});
    Fail(c, utils::FailureStatus(st.error()), "Failed to create credential", utils::ReplyText(st.error()));
    return;
  }
  log.Audit("憑證創建成功", {F("credential_id", credential.ID), F("credential_name", credential.Name),
                             F("username", credential.Username), F("port", credential.Port),
                             F("key_type", credential.KeyType), F("user_id", user_id), F("client_ip", client_ip)});
  std::string out;
  core::JsonWriter w(out);
  // The record is moved away here, so this must stay after the audit entry, which still reads its
  // fields.
  WriteCredential(w, std::move(credential));
  c.JSONText(201, std::move(out));
}

// Any failure of the lookup answers 404, with the cause in "detail". A successful read is audited
// too, with the user who made it.
void CredentialHandler::GetCredential(http::Context& c) {
  const logger::Logger log = For(log_, c);
  const std::string client_ip = utils::ClientIP(c);
  const std::string id = c.Param("uuid");
  log.Debug("開始查詢憑證", {F("credential_id", id), F("client_ip", client_ip)});
  auto credential = service_->GetCredential(id);
  if (!credential) {
    log.Warn("憑證查詢失敗", {F("error", credential.error()), F("credential_id", id), F("client_ip", client_ip)});
    Fail(c, 404, "Credential not found", utils::ReplyText(credential.error()));
    return;
  }
  log.Audit("憑證查詢成功", {F("credential_id", id), F("credential_name", credential->Name),
                             F("user_id", c.GetString("user_id")), F("client_ip", client_ip)});
  std::string out;
  core::JsonWriter w(out);
  WriteCredential(w, std::move(*credential));
  c.JSONText(200, std::move(out));
}

// Hands the body to the service as plain JSON instead of binding it to a struct, so the service
// sees just the keys the client sent and can tell an absent field from an empty one.
void CredentialHandler::UpdateCredential(http::Context& c) {
  const logger::Logger log = For(log_, c);
  const std::string client_ip = utils::ClientIP(c);
  const std::string id = c.Param("uuid");
  nlohmann::json updates;
  core::Status bound = c.ShouldBindJSONValue(updates);
  // Testing bound first keeps a parse error from being replaced by the text about the wrong kind
  // of value.
  if (bound && !updates.is_object()) bound = core::Fail("json: cannot unmarshal a non-object into the update fields");
  if (!bound) {
    log.Warn("憑證更新請求格式無效", {F("error", bound.error()), F("credential_id", id), F("client_ip", client_ip)});
    Fail(c, 400, "Invalid request data", utils::ReplyText(bound.error()));
    return;
  }
  // A copy made for the log, with the key's value blanked out; the service must still get the
  // untouched updates. {"name":"a","private_key":"k"} is logged with "[REDACTED]" in place of "k".
  nlohmann::json shown = updates;
  if (shown.contains("private_key")) shown["private_key"] = "[REDACTED]";
  // The audit entry gets only the names of the fields, for the same example
  // ["name","private_key"].
  nlohmann::json fields = nlohmann::json::array();
  for (auto it = updates.begin(); it != updates.end(); ++it) fields.push_back(it.key());
  log.Info("開始更新憑證", {F("credential_id", id), F("updates", shown), F("client_ip", client_ip)});

  if (auto st = service_->UpdateCredential(id, updates); !st) {
    log.Error("憑證更新失敗", {F("error", st.error()), F("credential_id", id), F("client_ip", client_ip)});
    Fail(c, utils::FailureStatus(st.error()), "Failed to update credential", utils::ReplyText(st.error()));
    return;
  }
  log.Audit("憑證更新成功", {F("credential_id", id), F("updated_fields", fields), F("user_id", c.GetString("user_id")),
                             F("client_ip", client_ip)});
  // The change is stored; a read-back that fails says so rather than pretending nothing happened.
  auto credential = service_->GetCredential(id);
  if (!credential) {
    log.Error("憑證更新後讀取失敗",
              {F("error", credential.error()), F("credential_id", id), F("client_ip", client_ip)});
    Fail(c, 500, "Failed to update credential",
         "credential updated but could not be read back: " + credential.error().What());
    return;
  }
  std::string out;
  core::JsonWriter w(out);
  WriteCredential(w, std::move(*credential));
  c.JSONText(200, std::move(out));
}

void CredentialHandler::DeleteCredential(http::Context& c) {
  const logger::Logger log = For(log_, c);
  const std::string client_ip = utils::ClientIP(c);
  const std::string id = c.Param("uuid");
  log.Info("開始刪除憑證", {F("credential_id", id), F("client_ip", client_ip)});
  // The name is needed for the audit entry and has to be read before the deletion. A failed read
  // does not stop the request: the name stays "unknown", and the deletion itself decides the
  // reply.
  std::string name = "unknown";
  if (auto existing = service_->GetCredential(id)) name = existing->Name;
  if (auto st = service_->DeleteCredential(id); !st) {
    log.Error("憑證刪除失敗", {F("error", st.error()), F("credential_id", id), F("client_ip", client_ip)});
    Fail(c, utils::FailureStatus(st.error()), "Failed to delete credential", utils::ReplyText(st.error()));
    return;
  }
  log.Audit("憑證刪除成功", {F("credential_id", id), F("credential_name", name), F("user_id", c.GetString("user_id")),
                             F("client_ip", client_ip)});
  // Success has no body, only the status.
  c.SetStatus(204);
}

// Links one credential to a list of devices with a single service call, so the client gets one
// outcome for the whole list and not one per device.
void CredentialHandler::ApplyCredential(http::Context& c) {
  const logger::Logger log = For(log_, c);
  const std::string client_ip = utils::ClientIP(c);
  const std::string id = c.Param("uuid");
  nlohmann::json body;
  core::Status bound = c.ShouldBindJSONValue(body);
  ApplyRequest req;
  if (bound) {
    // For a body that is no object, it is set to end() merely to have a value; the first branch
    // below catches that case before it is looked at.
    const auto it = body.is_object() ? body.find("device_uuids") : body.end();
    if (!body.is_object()) {
      bound = core::Fail("json: cannot unmarshal a non-object into the apply request");
    } else if (it == body.end() || it->is_null()) {
      bound = core::Fail("Key: 'DeviceUUIDs' Error:Field validation for 'DeviceUUIDs' failed on the 'required' tag");
    } else {
      bound = ApplyBinder().BindJSONValue(body, &req);
    }
  }
  if (!bound) {
    log.Warn("憑證應用請求格式無效", {F("error", bound.error()), F("credential_id", id), F("client_ip", client_ip)});
    Fail(c, 400, "Invalid request data", utils::ReplyText(bound.error()));
    return;
  }
  // A JSON copy of the list for the log entries before and after the call.
  nlohmann::json uuids = req.DeviceUUIDs;
  const auto count = static_cast<int64_t>(req.DeviceUUIDs.size());
  log.Info("開始應用憑證到設備", {F("credential_id", id), F("device_uuids", uuids), F("client_ip", client_ip)});
  if (auto st = service_->ApplyToDevices(id, req.DeviceUUIDs); !st) {
    log.Error("應用憑證到設備失敗",
              {F("error", st.error()), F("credential_id", id), F("device_count", count), F("client_ip", client_ip)});
    Fail(c, utils::FailureStatus(st.error()), "Failed to apply credential to devices", utils::ReplyText(st.error()));
    return;
  }
  log.Audit("憑證應用成功", {F("credential_id", id), F("device_count", count), F("device_uuids", uuids),
                             F("user_id", c.GetString("user_id")), F("client_ip", client_ip)});
  std::string out;
  core::JsonWriter w(out);
  // Reports the length of the list that was sent, repeats included, not a number returned by the
  // service.
  w.BeginObject().Key("message").String("Credential applied successfully").Key("devices").Int(count).EndObject();
  c.JSONText(200, std::move(out));
}

namespace {

// {"count", "results"} of one linked-records read, or the failure's body.
template <typename T, typename Fn>
void ReplyLinked(http::Context& c, const Result<std::vector<T>>& items, std::string_view error, Fn write_one) {
  // Both link routes answer any failure with 500 and write no log entry of their own.
  if (!items) {
    Fail(c, 500, error, utils::ReplyText(items.error()));
    return;
  }
  std::string out;
  core::JsonWriter w(out);
  // Here count is the number of items in this reply, as these lists are not paged; in
  // ListCredentials it is the total over all pages.
  w.BeginObject().Key("count").Int(static_cast<int64_t>(items->size())).Key("results");
  WriteList(w, *items, write_one);
  w.EndObject();
  c.JSONText(200, std::move(out));
}

}  // namespace

// The uuid in the route names the credential, and the reply lists its devices.
void CredentialHandler::GetCredentialDevices(http::Context& c) {
  ReplyLinked(c, service_->GetCredentialDevices(c.Param("uuid")), "Failed to get credential devices",
              [](core::JsonWriter& w, const models::Device& d) { orm::WriteJson(w, d); });
}

// The reverse lookup: here the uuid names the device. Its credentials go through WriteCredential,
// so their keys are masked as on the other routes.
void CredentialHandler::GetDeviceCredentials(http::Context& c) {
  ReplyLinked(c, service_->GetDeviceCredentials(c.Param("uuid")), "Failed to get device credentials",
              [](core::JsonWriter& w, const AccessCredential& cred) { WriteCredential(w, cred); });
}

}  // namespace qelvar::handlers
