/*
 * Turns settings requests into calls on the shared SettingsService and writes each outcome through
 * SuccessResponse or ErrorResponse. Handlers that work on the caller's own record first go through
 * UserID, which has already answered when it returns false, so they simply return. Bodies of a
 * fixed shape pass the static binders with their validation rules, while bodies with free keys are
 * parsed as JSON and checked member by member. Rejected input returns before the service is
 * called. Password-type system settings are masked in replies, and values under secret-looking
 * keys are masked in the audit record of a system update.
 */
#include "internal/api/handlers/settings_handler.h"

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/services/settings/settings.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/network.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"
#include "platform/crypto/crypto.h"
#include "platform/http/binding.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

using utils::EncodedJSON;
using utils::ErrorResponse;
using utils::SuccessResponse;

// confirm_password exists only for the binder's comparison; the service receives just the current
// and the new password.
struct PasswordChangeRequest {
  std::string current_password;
  std::string new_password;
  std::string confirm_password;
};

// key_size stays 0 when the client leaves it out, and KeySizeAllowed accepts 0 for both key types.
struct PreviewRequest {
  std::string key_type;
  int64_t key_size = 0;
};

// Carries a finished key pair from the client, so both halves are required; only key_size and
// comment may be missing.
struct SaveKeyRequest {
  std::string name;
  std::string key_type;
  int64_t key_size = 0;
  std::string comment;
  std::string public_key;
  std::string private_key;
};

struct FingerprintRequest {
  std::string public_key;
};

struct SMTPTestRequest {
  std::string email;
};

// The binder is a function-local static: it is built on the first call, which C++ guards against
// concurrent threads, and later requests share it by const reference. The other binders follow the
// same pattern.
const http::Binder<PasswordChangeRequest>& PasswordBinder() {
  static const auto b =
      http::Binder<PasswordChangeRequest>()
          .Field("current_password", &PasswordChangeRequest::current_password, "required")
          .Field("new_password", &PasswordChangeRequest::new_password, "required,min=6")
          .Field("confirm_password", &PasswordChangeRequest::confirm_password, "required,eqfield=new_password");
  return b;
}

// key_size has no rule here because its range depends on key_type; the handlers call
// KeySizeAllowed once binding has succeeded.
const http::Binder<PreviewRequest>& PreviewBinder() {
  static const auto b = http::Binder<PreviewRequest>()
                            .Field("key_type", &PreviewRequest::key_type, "required,oneof=rsa ed25519")
                            .Field("key_size", &PreviewRequest::key_size);
  return b;
}

// Accepts the same two key types as PreviewBinder, so a previewed pair can be sent back for
// saving; a type added to one list has to be added to the other.
const http::Binder<SaveKeyRequest>& SaveKeyBinder() {
  static const auto b = http::Binder<SaveKeyRequest>()
                            .Field("name", &SaveKeyRequest::name, "required")
                            .Field("key_type", &SaveKeyRequest::key_type, "required,oneof=rsa ed25519")
                            .Field("key_size", &SaveKeyRequest::key_size)
                            .Field("comment", &SaveKeyRequest::comment)
                            .Field("public_key", &SaveKeyRequest::public_key, "required")
                            .Field("private_key", &SaveKeyRequest::private_key, "required");
  return b;
}

const http::Binder<FingerprintRequest>& FingerprintBinder() {
  static const auto b =
      http::Binder<FingerprintRequest>().Field("public_key", &FingerprintRequest::public_key, "required");
  return b;
}

const http::Binder<SMTPTestRequest>& SMTPTestBinder() {
  static const auto b = http::Binder<SMTPTestRequest>().Field("email", &SMTPTestRequest::email, "required,email");
  return b;
}

// RSA sizes a request may ask for: 0 (2048) or 2048 to 8192 bits. Smaller keys
// are weak, larger ones keep a worker busy for minutes.
bool KeySizeAllowed(std::string_view type, int64_t size) {
  // The size only matters for RSA, so for "ed25519" it is ignored. For "rsa", 0 and 3072 pass,
  // while 1024 and 16384 are refused.
  if (type != "rsa") return true;
  return size == 0 || (size >= 2048 && size <= 8192);
}

// A list of settings with every "password" value shown masked; null for an
// empty list when `null_when_empty`.
EncodedJSON MaskedSettings(std::vector<models::SystemSettings> list, bool null_when_empty) {
  // `list` was taken by value, so the masking below changes this function's copy and leaves the
  // caller's records alone unless they were moved in.
  std::string out;
  core::JsonWriter w(out);
  // An empty category query is answered with null, whereas the full list and the defaults pass
  // false and give [].
  if (list.empty() && null_when_empty) {
    w.Null();
    return {out};
  }
  w.BeginArray();
  for (auto& s : list) {
    // Empty values stay empty, so a client can tell a password that was never set from one that is
    // hidden. The default is masked as well because it is written out in the same record.
    if (s.Type == models::kSettingPassword) {
      if (!s.Value.empty()) s.Value = std::string(services::kMaskedValue);
      if (!s.DefaultValue.empty()) s.DefaultValue = std::string(services::kMaskedValue);
    }
    orm::WriteJson(w, s);
  }
  w.EndArray();
  return {out};
}

// Judges secrecy by the key's name, as the request carries no setting types. The match is a
// case-insensitive substring test, so "SMTP_Password" with "abc" is masked, and so is a harmless
// name such as "keyboard". An empty value is kept, which lets the log show that a secret was
// cleared.
nlohmann::json MaskedBody(const std::map<std::string, std::string>& body) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : body) {
    std::string lk = k;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of non-ASCII keys have where char is signed.
    for (char& ch : lk) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool secret = lk.find("password") != std::string::npos || lk.find("secret") != std::string::npos ||
                        lk.find("key") != std::string::npos || lk.find("token") != std::string::npos;
    out[k] = secret && !v.empty() ? std::string(services::kMaskedValue) : v;
  }
  return out;
}

// Uses the steady clock so that wall clock adjustments cannot distort a duration; fractions are
// cut off, so 1.9 ms gives 1.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

SettingsHandler::SettingsHandler(std::shared_ptr<services::SettingsService> service, const logger::Logger& log)
    : service_(std::move(service)), log_(log.WithModule("settings_handler")) {}

// A null service yields a null handler, so the caller must test the result before using it. The
// constructor itself makes no such test, and the handlers dereference service_ without checking.
std::unique_ptr<SettingsHandler> NewSettingsHandler(std::shared_ptr<services::SettingsService> service,
                                                    const logger::Logger& log) {
  if (!service) return nullptr;
  return std::make_unique<SettingsHandler>(std::move(service), log);
}

// `id` is written only on success. A missing value means no login and answers 401; a value of
// another type is a server-side mismatch and answers 500. After false the reply is already
// written, so the caller must not answer again.
bool SettingsHandler::UserID(http::Context& c, std::string& id, std::string_view unauth_log) {
  const std::any* v = c.Get("user_id");
  if (v == nullptr) {
    log_.Warn(unauth_log);
    ErrorResponse(c, 401, "User not authenticated");
    return false;
  }
  // The pointer form of any_cast returns null on a type mismatch, where the reference form would
  // throw.
  const std::string* s = std::any_cast<std::string>(v);
  if (s == nullptr) {
    log_.Error("Invalid user ID type");
    ErrorResponse(c, 500, "Invalid user ID type");
    return false;
  }
  id = *s;
  return true;
}

// The record is rendered to text by the ORM writer and passed on as EncodedJSON, unlike the plain
// values that other handlers wrap in nlohmann::json.
void SettingsHandler::GetUserSettings(http::Context& c) {
  std::string id;
  if (!UserID(c, id, "獲取用戶設置失敗：用戶未認證")) return;
  auto s = service_->GetUserSettings(id);
  if (!s) return ErrorResponse(c, 500, "Failed to get user settings", s.error());
  std::string out;
  core::JsonWriter w(out);
  orm::WriteJson(w, *s);
  SuccessResponse(c, "settings", EncodedJSON{out});
}

// Works in a fixed order: check, audit, save, read back. The audit entry precedes the save, so it
// records attempts too, including those the service refuses.
void SettingsHandler::UpdateUserSettings(http::Context& c) {
  std::string id;
  if (!UserID(c, id, "更新用戶設置失敗：用戶未認證")) return;
  nlohmann::json body;
  // Two failures meet here. When parsing failed, st holds the error; when the body parsed but is
  // an array or a scalar, st is a success without an error to read, so one is made. An empty
  // object passes.
  if (auto st = c.ShouldBindJSONValue(body); !st || !body.is_object()) {
    const core::Error err = st ? core::Error("request body must be a JSON object") : st.error();
    return ErrorResponse(c, 400, "Invalid request body", err);
  }
  // Only the key names go to the audit log, which keeps the values of personal settings out of it.
  nlohmann::json keys = nlohmann::json::array();
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  log_.Audit("用戶設置變更", {{"operation", "update_user_settings"},
                              {"user_id", id},
                              {"client_ip", utils::ClientIP(c)},
                              {"settings_count", body.size()},
                              {"setting_keys", keys}});
  if (auto st = service_->UpdateUserSettings(id, body); !st) {
    log_.Error("更新用戶設置失敗", {logger::Err(st.error()), {"user_id", id}});
    return ErrorResponse(c, 500, "Failed to update user settings", st.error());
  }
  // Reads the settings again so the reply shows what is stored rather than what was sent. A
  // failure here answers 500 although the update has already gone through.
  auto s = service_->GetUserSettings(id);
  if (!s) {
    log_.Error("獲取更新後的用戶設置失敗", {logger::Err(s.error()), {"user_id", id}});
    return ErrorResponse(c, 500, "Failed to get updated settings", s.error());
  }
  std::string out;
  core::JsonWriter w(out);
  orm::WriteJson(w, *s);
  SuccessResponse(c, "settings", EncodedJSON{out});
}

// The picture is kept as text, a data URL built from its content type and base64 content, and the
// same URL is returned so the page can show it at once.
void SettingsHandler::UpdateUserAvatar(http::Context& c) {
  std::string id;
  if (!UserID(c, id, "更新用戶頭像失敗：用戶未認證")) return;
  auto file = c.FormFile("avatar");
  if (!file) return ErrorResponse(c, 400, "No file uploaded", file.error());
  // rfind with start position 0 can only match at the beginning, so this is a prefix test:
  // "image/png" passes and "text/image/" does not.
  if (file->content_type.rfind("image/", 0) != 0) return ErrorResponse(c, 400, "File must be an image");
  // The limit applies to the raw bytes, and exactly 5 MiB is still accepted. Base64 writes 4
  // characters for every 3 bytes, so the largest picture of 5,242,880 bytes becomes 6,990,508
  // characters plus the prefix for the service to store.
  if (file->Size() > kAvatarMaxBytes) return ErrorResponse(c, 400, "File size must not exceed 5MB");
  const std::string url = "data:" + file->content_type + ";base64," + crypto::Base64Encode(file->content);
  if (auto st = service_->UpdateUserAvatar(id, url); !st) {
    return ErrorResponse(c, 500, "Failed to update avatar", st.error());
  }
  SuccessResponse(c, "avatar", nlohmann::json(url));
}

// The account comes from the request context and not from the body, so a caller can only change
// their own password. A refusal by the service answers 400 with its reply text as the message, so
// the user learns the reason.
void SettingsHandler::UpdateUserPassword(http::Context& c) {
  std::string id;
  if (!UserID(c, id, "更新用戶密碼失敗：用戶未認證")) return;
  PasswordChangeRequest req;
  if (auto st = c.ShouldBindJSON(req, PasswordBinder()); !st) {
    return ErrorResponse(c, 400, "Invalid request body", st.error());
  }
  if (auto st = service_->UpdateUserPassword(id, req.current_password, req.new_password); !st) {
    return ErrorResponse(c, 400, utils::ReplyText(st.error()), st.error());
  }
  SuccessResponse(c, "message", nlohmann::json("Password updated successfully"));
}

void SettingsHandler::GetSystemSettings(http::Context& c) {
  const std::string category = c.Query("category");
  // A missing and an empty category both select the full list. The same test decides below how an
  // empty result is written.
  auto list = category.empty() ? service_->GetSystemSettings() : service_->GetSystemSettingsByCategory(category);
  if (!list) return ErrorResponse(c, 500, "Failed to get system settings", list.error());
  SuccessResponse(c, "settings", MaskedSettings(std::move(*list), !category.empty()));
}

// The user id and client address are used only in the log records here; the service receives just
// the settings.
void SettingsHandler::UpdateSystemSettings(http::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  const std::string user_id = c.GetString("user_id");
  const std::string client_ip = utils::ClientIP(c);
  nlohmann::json doc;
  std::map<std::string, std::string> body;
  // `bound` carries the first failure through parsing, the object check and the member loop, so
  // they all end in the same warning and 400 reply.
  core::Status bound = c.ShouldBindJSONValue(doc);
  if (bound && !doc.is_object()) bound = core::Fail("request body must be a JSON object of texts");
  if (bound) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Null counts as an empty text while other non-text values are refused: {"a": null, "b":
      // "x"} becomes a = "" and b = "x", but {"a": 5} fails with "cannot unmarshal number into Go
      // value of type string".
      if (it->is_null()) {
        body[it.key()] = "";
      } else if (it->is_string()) {
        body[it.key()] = it->get<std::string>();
      } else {
        // The loop stops at the first bad member. Entries already copied are never used, since the
        // failed status returns before the service call, so a body is applied as a whole or not at
        // all.
        bound = core::Failf("json: cannot unmarshal {} into Go value of type string", it->type_name());
        break;
      }
    }
  }
  if (!bound) {
    log_.Warn("更新系統設置請求格式無效", {logger::Err(bound.error())});
    return ErrorResponse(c, 400, "Invalid request body", bound.error());
  }
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& [k, v] : body) keys.push_back(k);
  // The masked copy and the key list must be made before `body` is moved into the service call
  // below. The log gets this copy and never the raw values.
  const nlohmann::json masked = MaskedBody(body);
  log_.Audit("系統設置變更", {{"operation", "update_system_settings"},
                              {"user_id", user_id},
                              {"client_ip", client_ip},
                              {"settings_count", body.size()},
                              {"setting_keys", keys},
                              {"settings_masked", masked}});
  if (auto st = service_->UpdateSystemSettings(std::move(body)); !st) {
    log_.Error("更新系統設置失敗", {{"operation", "update_system_settings"},
                                    {"user_id", user_id},
                                    {"client_ip", client_ip},
                                    logger::Err(st.error()),
                                    {"duration_ms", MillisSince(start)}});
    return ErrorResponse(c, 400, "Failed to update system settings", st.error());
  }
  log_.Info("系統設置更新成功", {{"user_id", user_id}, {"duration_ms", MillisSince(start)}});
  SuccessResponse(c, "message", nlohmann::json("System settings updated successfully"));
}

// Defaults pass through the same masking as live values, because a password setting may have a
// default of its own.
void SettingsHandler::GetSystemDefaults(http::Context& c) {
  auto list = service_->GetSystemDefaults();
  if (!list) return ErrorResponse(c, 500, "Failed to get system defaults", list.error());
  SuccessResponse(c, "defaults", MaskedSettings(std::move(*list), false));
}

void SettingsHandler::TestSMTPConfig(http::Context& c) {
  SMTPTestRequest req;
  if (auto st = c.ShouldBindJSON(req, SMTPTestBinder()); !st) {
    return ErrorResponse(c, 400, "Invalid request body", st.error());
  }
  if (auto st = service_->TestSMTPConfig(req.email); !st) {
    // The failure text goes into the message itself, so the operator can correct the mail settings
    // from the reply.
    return ErrorResponse(c, 400, "SMTP test failed: " + utils::ReplyText(st.error()), st.error());
  }
  SuccessResponse(c, "message", nlohmann::json("Test email sent successfully"));
}

// Asks the host directly through utils, without the settings service.
void SettingsHandler::GetNetworkInterfaces(http::Context& c) {
  auto list = utils::GetNetworkInterfaces();
  if (!list) return ErrorResponse(c, 500, "Failed to get network interfaces", list.error());
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& i : *list) utils::WriteJson(w, i);
  w.EndArray();
  SuccessResponse(c, "interfaces", EncodedJSON{out});
}

// Answers an object keyed by policy name, where each stored category and sub-category pair is
// translated through RetentionPolicyNames.
void SettingsHandler::GetDataRetentionPolicies(http::Context& c) {
  auto list = service_->GetDataRetentionPolicies();
  if (!list) return ErrorResponse(c, 500, "Failed to get data retention policies", list.error());
  static const std::vector<std::string_view> known = {"monitoring", "configs", "alerts", "logs", "upgrade_operations"};
  nlohmann::json out = nlohmann::json::object();
  for (const auto& p : *list) {
    std::string name;
    for (const auto& r : services::RetentionPolicyNames()) {
      if (r.category == p.Category && r.sub_category == p.SubCategory) name = std::string(r.name);
    }
    // No listed name matched. A pair in one of the known categories is then left out, while any
    // other gets a composed name: category "backup" with sub-category "daily" appears as
    // "backup.daily", but "logs" with an unlisted sub-category is skipped.
    if (name.empty()) {
      bool reserved = false;
      for (auto k : known) reserved = reserved || k == p.Category;
      if (reserved) continue;
      name = p.Category + "." + p.SubCategory;
    }
    out[name] = {{"days", p.RetentionDays}, {"description", p.Description}};
  }
  SuccessResponse(c, "policies", out);
}

// Keys are policy names and values are days. Only the JSON type is checked here: 30 is accepted,
// while 30.0, "30" and null are refused, and one bad member rejects the whole body. Whether a name
// or a number of days is acceptable is left to the service.
void SettingsHandler::UpdateDataRetentionPolicies(http::Context& c) {
  nlohmann::json doc;
  core::Status bound = c.ShouldBindJSONValue(doc);
  if (bound && !doc.is_object()) bound = core::Fail("request body must be a JSON object of whole numbers");
  std::map<std::string, int64_t> days;
  if (bound) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!it->is_number_integer()) {
        bound = core::Failf("json: cannot unmarshal {} into Go value of type int", it->type_name());
        break;
      }
      days[it.key()] = it->get<int64_t>();
    }
  }
  if (!bound) return ErrorResponse(c, 400, "Invalid request body", bound.error());
  if (auto st = service_->UpdateDataRetentionPolicies(days); !st) {
    return ErrorResponse(c, 400, "Failed to update retention policies", st.error());
  }
  SuccessResponse(c, "message", nlohmann::json("Retention policies updated successfully"));
}

// The array is opened and closed even without keys, so an empty store answers [] and not null.
void SettingsHandler::GetSSHKeys(http::Context& c) {
  auto keys = service_->GetSSHKeys();
  if (!keys) return ErrorResponse(c, 500, "Failed to get SSH keys", keys.error());
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& k : *keys) orm::WriteJson(w, k);
  w.EndArray();
  SuccessResponse(c, "keys", EncodedJSON{out});
}

// Stores the key pair that the request carries; no key is generated here. PreviewSSHKey is the
// handler that produces one.
void SettingsHandler::GenerateSSHKey(http::Context& c) {
  SaveKeyRequest req;
  core::Status st = c.ShouldBindJSON(req, SaveKeyBinder());
  // The size is examined only after a successful bind, which keeps the binder's own error and
  // avoids judging a partly filled request.
  if (st && !KeySizeAllowed(req.key_type, req.key_size)) st = core::Fail("key_size must be 0 or 2048 to 8192");
  if (!st) return ErrorResponse(c, 400, "Invalid request body", st.error());
  auto pair = service_->SaveSSHKey(req.name, req.key_type, static_cast<int>(req.key_size), req.comment, req.public_key,
                                   req.private_key);
  // FailureStatus picks the HTTP status from the error, so not every failed save has to be
  // answered with the same code.
  if (!pair) return ErrorResponse(c, utils::FailureStatus(pair.error()), "Failed to save SSH key", pair.error());
  SuccessResponse(c, "key", EncodedJSON{services::EncodeSSHKeyPair(*pair)});
}

// Returns a fresh pair without calling the save method. To keep it, the client sends both halves
// back to GenerateSSHKey. For RSA, the size check before the call also ensures that the value fits
// an int.
void SettingsHandler::PreviewSSHKey(http::Context& c) {
  PreviewRequest req;
  core::Status st = c.ShouldBindJSON(req, PreviewBinder());
  if (st && !KeySizeAllowed(req.key_type, req.key_size)) st = core::Fail("key_size must be 0 or 2048 to 8192");
  if (!st) return ErrorResponse(c, 400, "Invalid request body", st.error());
  auto pair = service_->PreviewSSHKey(req.key_type, static_cast<int>(req.key_size));
  if (!pair) return ErrorResponse(c, 500, "Failed to generate SSH key", pair.error());
  SuccessResponse(c, "key", EncodedJSON{services::EncodeSSHKeyPair(*pair)});
}

void SettingsHandler::DeleteSSHKey(http::Context& c) {
  if (auto st = service_->DeleteSSHKey(c.Param("id")); !st) {
    return ErrorResponse(c, 500, "Failed to delete SSH key", st.error());
  }
  SuccessResponse(c, "message", nlohmann::json("SSH key deleted successfully"));
}

// A failure answers 400 and not 500, since the only input is the key text the client sent.
void SettingsHandler::GetSSHKeyFingerprint(http::Context& c) {
  FingerprintRequest req;
  if (auto st = c.ShouldBindJSON(req, FingerprintBinder()); !st) {
    return ErrorResponse(c, 400, "Invalid request body", st.error());
  }
  auto fp = service_->GetSSHKeyFingerprint(req.public_key);
  if (!fp) return ErrorResponse(c, 400, "Failed to calculate fingerprint", fp.error());
  SuccessResponse(c, "fingerprint", nlohmann::json(*fp));
}

}  // namespace qelvar::handlers
