/*
 * Stores access credentials with their private keys sealed by AES-GCM, and links them to devices.
 * An incoming key is checked in the clear, then sealed, and only then handed to the repository;
 * GetCredential opens it again, while the listing methods replace it with a mark. The sealing key
 * is derived once, in the constructor, so SetCredentialPassphrase has to run before a service that
 * relies on it is built. Without a passphrase, sealing and opening fail, but listing, linking and
 * deleting do not need one.
 */
#include "internal/services/credentials/credential_service.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "platform/ssh/ssh.h"

namespace qelvar::services {
namespace {

using logger::F;
using models::AccessCredential;

// The process-wide passphrase. It stays nullopt until SetCredentialPassphrase is called, which
// differs from a passphrase set to the empty text.
struct PassphraseSlot {
  std::mutex mu;
  std::optional<std::string> value;  // guarded by mu
};

// The slot is created on first use, which the language makes thread-safe, and is not destroyed, so
// code that runs during static destruction can still reach it.
PassphraseSlot& Slot() {
  static auto* slot = new PassphraseSlot();
  return *slot;
}

// Returns a copy made under the lock, so the caller holds no reference into the slot when another
// thread replaces the value.
std::optional<std::string> ProcessPassphrase() {
  std::lock_guard<std::mutex> lock(Slot().mu);
  return Slot().value;
}

}  // namespace

// A later call replaces the value for services built afterwards; those that already exist keep the
// key they derived.
void SetCredentialPassphrase(std::string passphrase) {
  std::lock_guard<std::mutex> lock(Slot().mu);
  Slot().value = std::move(passphrase);
}

CredentialService::CredentialService(std::shared_ptr<repository::CredentialRepository> repo,
                                     std::shared_ptr<repository::DeviceRepository> device_repo,
                                     const logger::Logger& log, std::optional<std::string> passphrase)
    : repo_(std::move(repo)), device_repo_(std::move(device_repo)), log_(log.WithModule("credential_service")) {
  // The process passphrase is used only when the argument is absent. An argument that is present
  // but empty does not fall back to it: key_ stays unset, the service is still built, and Encrypt
  // and Decrypt return errors.
  if (!passphrase) passphrase = ProcessPassphrase();
  if (passphrase && !passphrase->empty()) key_ = crypto::KeyFromPassphrase(*passphrase);
  log_.Debug("憑證服務已啟動", {F("is_packaged", logger::IsPackaged())});
}

std::shared_ptr<CredentialService> NewCredentialService(std::shared_ptr<repository::CredentialRepository> repo,
                                                        std::shared_ptr<repository::DeviceRepository> device_repo,
                                                        const logger::Logger& log) {
  return std::make_shared<CredentialService>(std::move(repo), std::move(device_repo), log);
}

// Having no key is an error, not a pass-through, so a private key is not stored in the clear when
// the passphrase was left out.
Result<std::string> CredentialService::Encrypt(std::string_view key) const {
  if (!key_) return core::Fail("credential encryption pass phrase is not configured");
  return crypto::AesGcmSealBase64(*key_, key);
}

Result<std::string> CredentialService::Decrypt(std::string_view text) const {
  if (!key_) return core::Fail("credential encryption pass phrase is not configured");
  return crypto::AesGcmOpenBase64(*key_, text);
}

Result<std::string> CredentialService::ValidatePrivateKey(std::string_view key) { return ssh::ValidatePrivateKey(key); }

namespace {

// A key that does not parse is the caller's mistake.
core::Error InvalidPrivateKey(const core::Error& cause) {
  return core::Error(core::kInvalidArgument, "invalid private key: " + cause.What());
}

}  // namespace

// Links the credential to the devices one by one, without undoing anything. If the second of three
// devices fails, the first and third stay linked and the error reads "failed to apply credential
// to 1 devices: [...]" with the second's UUID. An empty list succeeds, provided the credential
// exists.
Status CredentialService::ApplyToDevices(std::string_view id, const std::vector<std::string>& device_uuids) {
  const nlohmann::json uuids = device_uuids;
  log_.Info("開始應用憑證到設備", {F("credential_id", id), F("device_count", static_cast<int64_t>(device_uuids.size())),
                                   F("device_uuids", uuids)});
  // The lookup comes first so that an unknown credential links no device; it also supplies the
  // name for the audit entry.
  auto cred = repo_->GetByID(id);
  if (!cred) {
    log_.Error("憑證不存在", {F("error", cred.error()), F("credential_id", id)});
    return core::Fail(core::Wrap(cred.error(), "credential not found"));
  }
  std::vector<std::string> failed;
  for (const std::string& uuid : device_uuids) {
    if (auto st = repo_->AddDeviceCredential(uuid, id); !st) {
      log_.Error("應用憑證到設備失敗", {F("error", st.error()), F("credential_id", id), F("device_uuid", uuid)});
      failed.push_back(uuid);
      continue;
    }
    log_.Debug("設備已關聯憑證", {F("credential_id", id), F("device_uuid", uuid)});
  }
  if (!failed.empty()) {
    const nlohmann::json failed_list = failed;
    log_.Error("部分設備應用憑證失敗",
               {F("credential_id", id), F("success_count", static_cast<int64_t>(device_uuids.size() - failed.size())),
                F("failed_count", static_cast<int64_t>(failed.size())), F("failed_devices", failed_list)});
    std::string joined;
    for (const std::string& u : failed) joined += (joined.empty() ? "" : " ") + u;
    return core::Failf("failed to apply credential to {} devices: [{}]", failed.size(), joined);
  }
  log_.Audit("憑證應用成功",
             {F("credential_id", id), F("credential_name", cred->Name),
              F("applied_device_count", static_cast<int64_t>(device_uuids.size())), F("device_uuids", uuids)});
  return core::Ok();
}

// Works on the caller's object: after success, `c` holds the sealed key and the detected key type.
// If the repository refuses the record, the key in `c` is already sealed, so another attempt needs
// the clear key put back first.
Status CredentialService::CreateCredential(AccessCredential& c) {
  if (c.Type.empty()) c.Type = std::string(models::kCredentialTypeSSH);
  log_.Info("開始創建憑證", {F("name", c.Name), F("type", c.Type), F("username", c.Username), F("port", c.Port)});
  // The key must be checked before sealing, since its type is read from the clear text. The check
  // runs whatever c.Type says.
  auto type = ValidatePrivateKey(c.PrivateKey);
  if (!type) {
    log_.Error("私鑰驗證失敗", {F("error", type.error()), F("name", c.Name),
                                F("key_length", static_cast<int64_t>(c.PrivateKey.size()))});
    return core::Fail(InvalidPrivateKey(type.error()));
  }
  // The detected type replaces any KeyType the caller supplied.
  c.KeyType = *type;
  log_.Debug("私鑰驗證通過", {F("name", c.Name), F("key_type", c.KeyType)});
  auto sealed = Encrypt(c.PrivateKey);
  if (!sealed) {
    log_.Error("私鑰加密失敗", {F("error", sealed.error()), F("name", c.Name)});
    return core::Fail(core::Wrap(sealed.error(), "failed to encrypt private key"));
  }
  c.PrivateKey = std::move(*sealed);
  log_.Debug("私鑰已加密", {F("name", c.Name), F("encrypted_length", static_cast<int64_t>(c.PrivateKey.size()))});
  if (auto st = repo_->Create(c); !st) {
    log_.Error("創建憑證失敗", {F("error", st.error()), F("name", c.Name)});
    return core::Fail(core::Wrap(st.error(), "failed to create credential"));
  }
  log_.Audit("憑證創建成功", {F("credential_id", c.ID), F("credential_name", c.Name), F("username", c.Username),
                              F("key_type", c.KeyType), F("port", c.Port)});
  return core::Ok();
}

Status CredentialService::DeleteCredential(std::string_view id) {
  // Name and username are read before the delete because the audit entry needs them afterwards. A
  // failed lookup does not stop the call: the name becomes "unknown" and the repository's Delete
  // decides the outcome.
  auto existing = repo_->GetByID(id);
  const std::string name = existing ? existing->Name : "unknown";
  const std::string username = existing ? existing->Username : "";
  log_.Info("開始刪除憑證", {F("credential_id", id), F("credential_name", name)});
  if (auto st = repo_->Delete(id); !st) {
    log_.Error("刪除憑證失敗", {F("error", st.error()), F("credential_id", id)});
    return st;
  }
  log_.Audit("憑證刪除成功", {F("credential_id", id), F("credential_name", name), F("username", username)});
  return core::Ok();
}

// Returns the record with its private key in the clear, so the result must not be logged or shown
// as it is; the log line here gives only the key's length. If the key cannot be opened, the caller
// gets an error instead of the sealed text.
Result<AccessCredential> CredentialService::GetCredential(std::string_view id) {
  auto c = repo_->GetByID(id);
  if (!c) {
    log_.Error("查詢憑證失敗", {F("error", c.error()), F("credential_id", id)});
    return core::Fail(core::Wrap(c.error(), "failed to get credential"));
  }
  auto clear = Decrypt(c->PrivateKey);
  if (!clear) {
    log_.Error("私鑰解密失敗", {F("error", clear.error()), F("credential_id", id), F("credential_name", c->Name)});
    return core::Fail(core::Wrap(clear.error(), "failed to decrypt private key"));
  }
  c->PrivateKey = std::move(*clear);
  log_.Debug("私鑰已解密", {F("credential_id", id), F("key_length", static_cast<int64_t>(c->PrivateKey.size()))});
  return c;
}

Result<std::vector<models::Device>> CredentialService::GetCredentialDevices(std::string_view id) {
  return repo_->GetCredentialDevices(id);
}

Result<std::vector<AccessCredential>> CredentialService::GetDeviceCredentials(std::string_view device_uuid) {
  auto list = repo_->GetDeviceCredentials(device_uuid);
  if (!list) return list;
  // Even the sealed form is kept from the caller. Nothing is decrypted, so this works without a
  // passphrase.
  for (AccessCredential& c : *list) c.PrivateKey = std::string(models::kEncryptedKeyMark);
  return list;
}

Result<CredentialService::Page> CredentialService::ListCredentials(int64_t page, int64_t page_size) {
  // Pages count from 1: page 3 with a page size of 20 skips 40 records and takes up to 20.
  auto listed = repo_->List(page_size * (page - 1), page_size);
  if (!listed) {
    log_.Error("查詢憑證列表失敗", {F("error", listed.error()), F("page", page), F("page_size", page_size)});
    return core::Fail(core::Wrap(listed.error(), "failed to list credentials"));
  }
  // The total comes from the repository's answer and is separate from the number of records on
  // this page.
  Page out{std::move(listed->credentials), listed->total};
  for (AccessCredential& c : out.credentials) c.PrivateKey = std::string(models::kEncryptedKeyMark);
  log_.Info("憑證列表查詢成功",
            {F("total_count", out.total), F("returned_count", static_cast<int64_t>(out.credentials.size())),
             F("page", page), F("page_size", page_size)});
  return out;
}

// Stops at the first failure, unlike ApplyToDevices: links removed before it stay removed, and the
// devices after it are not tried.
Status CredentialService::RemoveFromDevices(std::string_view id, const std::vector<std::string>& device_uuids) {
  for (const std::string& uuid : device_uuids) {
    if (auto st = repo_->RemoveDeviceCredential(uuid, id); !st) {
      return core::Fail(core::Wrap(st.error(), fmt::format("failed to remove credential from device {}", uuid)));
    }
  }
  return core::Ok();
}

// Applies a partial update: fields missing from `updates` keep their stored values. When a new
// private key is given, `updates` itself is changed, and afterwards holds the sealed key and the
// detected key type.
Status CredentialService::UpdateCredential(std::string_view id, nlohmann::json& updates) {
  if (!updates.is_object()) return core::Fail("update fields must be a JSON object");
  // The key is masked in a copy, because the original text is still needed for checking and
  // sealing below.
  nlohmann::json shown = updates;
  if (shown.contains("private_key")) shown["private_key"] = "[REDACTED]";
  log_.Info("開始更新憑證", {F("credential_id", id), F("update_fields", shown)});

  auto c = repo_->GetByID(id);
  if (!c) {
    log_.Error("獲取憑證失敗", {F("error", c.error()), F("credential_id", id)});
    return core::Fail(core::Wrap(c.error(), "failed to get credential"));
  }
  // A value of the wrong kind stores nothing at all.
  for (const char* key : {"name", "username", "key_type", "description", "private_key"}) {
    // Checking the kinds up front means the typed reads below cannot throw. A null is refused as
    // well, since it is not a text.
    if (updates.contains(key) && !updates[key].is_string()) {
      return core::Fail(
          core::Error(core::kInvalidArgument, fmt::format("invalid value for \"{}\": a text is required", key)));
    }
  }
  if (updates.contains("is_active") && !updates["is_active"].is_boolean()) {
    return core::Fail(
        core::Error(core::kInvalidArgument, "invalid value for \"is_active\": true or false is required"));
  }
  // A port is truncated toward zero; one that the port column cannot hold is refused, never wrapped.
  if (auto p = updates.find("port"); p != updates.end() && p->is_number()) {
    // Reading all three JSON number kinds as double allows one range check. For example, 8022.9
    // becomes 8022 and is accepted, while 3000000000 exceeds the int range and is refused.
    const double port = p->is_number_float()      ? std::trunc(p->get<double>())
                        : p->is_number_unsigned() ? static_cast<double>(p->get<uint64_t>())
                                                  : static_cast<double>(p->get<int64_t>());
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(port >= std::numeric_limits<int>::min() && port <= std::numeric_limits<int>::max())) {
      return core::Fail(core::Error(core::kInvalidArgument, "invalid value for \"port\": out of range"));
    }
  }
  // An empty private_key means no change of key: it is neither checked nor sealed, and the copy
  // loop below skips it.
  if (updates.contains("private_key") && !updates["private_key"].get<std::string>().empty()) {
    const std::string clear = updates["private_key"].get<std::string>();
    auto type = ValidatePrivateKey(clear);
    if (!type) {
      log_.Error("新私鑰驗證失敗", {F("error", type.error()), F("credential_id", id),
                                    F("key_length", static_cast<int64_t>(clear.size()))});
      return core::Fail(InvalidPrivateKey(type.error()));
    }
    // Overrides a key_type sent along with the key, so the stored type matches the stored key. The
    // entry has to be added before the loop, which carries it into the record.
    updates["key_type"] = *type;
    auto sealed = Encrypt(clear);
    if (!sealed) {
      log_.Error("新私鑰加密失敗", {F("error", sealed.error()), F("credential_id", id)});
      return core::Fail(core::Wrap(sealed.error(), "failed to encrypt private key"));
    }
    updates["private_key"] = *sealed;
  }
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    if (k == "name") c->Name = v.get<std::string>();
    if (k == "username") c->Username = v.get<std::string>();
    if (k == "key_type") c->KeyType = v.get<std::string>();
    if (k == "description") c->Description = v.get<std::string>();
    // The text is already sealed here. Without a new key, the record keeps the sealed text it was
    // loaded with, and Update writes that back unchanged.
    if (k == "private_key" && !v.get<std::string>().empty()) c->PrivateKey = v.get<std::string>();
    if (k == "is_active") c->IsActive = v.get<bool>();
    if (k == "port" && v.is_number()) {
      // The narrowing to int cannot overflow, because the port passed the range check above.
      c->Port =
          v.is_number_float() ? static_cast<int>(std::trunc(v.get<double>())) : static_cast<int>(v.get<int64_t>());
    }
  }
  if (auto st = repo_->Update(*c); !st) {
    log_.Error("更新憑證失敗", {F("error", st.error()), F("credential_id", id), F("credential_name", c->Name)});
    return core::Fail(core::Wrap(st.error(), "failed to update credential"));
  }
  // The audit entry lists field names without their values. It includes key_type whenever a new
  // key was given, even if the caller did not send that field.
  nlohmann::json fields = nlohmann::json::array();
  for (auto it = updates.begin(); it != updates.end(); ++it) fields.push_back(it.key());
  log_.Audit("憑證更新成功", {F("credential_id", id), F("credential_name", c->Name), F("updated_fields", fields)});
  return core::Ok();
}

}  // namespace qelvar::services
