#include "internal/api/handlers/register_handler.h"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "internal/api/handlers/device_common.h"
#include "internal/api/handlers/loggers.h"
#include "internal/api/middleware/recovery.h"
#include "internal/models/config.h"
#include "internal/services/configuration/configuration.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/response.h"
#include "pkg/openwisp/openwisp.h"
#include "platform/core/exception_text.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"

namespace qelvar::handlers {
namespace {

using logger::F;

constexpr std::string_view kOperation = "register_device";
// What the field agent sends as "tags" when the AP has none.
constexpr std::string_view kAgentNoTags = "uci: Entry not found";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The form as the agent sent it, with the defaults applied.
struct Form {
  std::string secret;
  std::string name;
  std::string mac_sent;
  std::string model;
  std::string os;
  std::string system;
  std::string hardware_id;
  std::string tags;
  std::string management_ip;
  std::string firmware_version;
};

std::string Field(http::Context& c, std::string_view name) { return c.GetPostForm(name).value_or(""); }

std::string OrDefault(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

void Reply(http::Context& c, std::string_view uuid, std::string_view key, std::string_view name, bool is_new) {
  // Agents read this with grep and `tail -n 1`: five LF-ended lines, nothing after them.
  c.String(201, fmt::format("registration-result: success\nuuid: {}\nkey: {}\nhostname: {}\nis-new: {}\n", uuid, key,
                            name, is_new ? 1 : 0));
}

std::string JsonString(std::string_view text) {
  std::string out;
  core::JsonWriter(out).String(text);
  return out;
}

class Registration {
 public:
  Registration(http::Context& c, std::string_view secret_in_effect, services::ConfigService* configs)
      : c_(c), secret_in_effect_(secret_in_effect), configs_(configs), log_(DeviceLogger()) {}

  void Run();

 private:
  void CreateNew(services::DeviceService& svc);
  void RecoverRace(repository::DeviceRepository& repo);
  void StoreMinimalConfig(const models::Device& d);
  void InitialConfig(const models::Device& d);
  void ReRegister(services::DeviceService& svc, repository::DeviceRepository& repo, models::Device d);

  http::Context& c_;
  std::string_view secret_in_effect_;
  services::ConfigService* configs_;  // may be null
  const logger::Logger& log_;
  Form f_;
  std::string mac_lower_;   // the MAC as sent, lower-cased, separators kept
  std::string mac_;         // the stored form
  std::string masked_mac_;  // for log lines
  std::string client_ip_;
  std::string name_;  // as sent, else mac_lower_
  std::string notes_;
};

void Registration::Run() {
  f_.secret = Field(c_, "secret");
  f_.name = Field(c_, "name");
  f_.mac_sent = Field(c_, "mac_address");
  f_.model = OrDefault(Field(c_, "model"), "Unknown");
  f_.os = OrDefault(Field(c_, "os"), "OpenWrt");
  f_.system = OrDefault(Field(c_, "system"), "Unknown");
  f_.hardware_id = Field(c_, "hardware_id");
  f_.tags = Field(c_, "tags");
  if (f_.tags == kAgentNoTags) f_.tags.clear();
  f_.management_ip = Field(c_, "management_ip");
  f_.firmware_version = Field(c_, "firmware_version");
  client_ip_ = utils::ClientIP(c_);
  masked_mac_ = safeMaskMAC(f_.mac_sent);

  // The secret itself never reaches a log line.
  log_.Info("設備註冊請求", {F("mac_address", masked_mac_), F("device_name", f_.name), F("model", Field(c_, "model")),
                             F("os", Field(c_, "os")), F("client_ip", client_ip_), F("operation", kOperation)});

  if (f_.secret.empty()) return c_.String(400, "Missing secret parameter");
  if (f_.mac_sent.empty()) return c_.String(400, "Missing mac_address parameter");
  // The name is a line of the reply (and the AP's hostname): it holds no line break.
  if (f_.name.find_first_of("\r\n") != std::string::npos) return c_.String(400, "Invalid name parameter");

  mac_lower_ = Lower(f_.mac_sent);
  mac_ = openwisp::NormalizeMAC(mac_lower_);
  // Before anything touches the database.
  if (!openwisp::AcceptsRegistrationSecret(f_.secret, secret_in_effect_, mac_)) {
    log_.Warn("註冊密鑰無效", {F("mac_address", masked_mac_), F("client_ip", client_ip_), F("operation", kOperation)});
    return c_.String(403, "Invalid registration secret");
  }

  if (f_.management_ip.empty()) f_.management_ip = client_ip_;
  notes_ = fmt::format("Registered via OpenWISP - Model: {}, OS: {}, System: {}", f_.model, f_.os, f_.system);
  if (!f_.hardware_id.empty()) notes_ += fmt::format(", HW ID: {}", f_.hardware_id);
  name_ = f_.name.empty() ? mac_lower_ : f_.name;

  if (!databaseAvailable()) return c_.String(500, "Database connection not initialized");
  std::shared_ptr<services::DeviceService> svc = createDeviceService();
  if (!svc) return c_.String(500, "Device service creation failed");
  std::shared_ptr<repository::DeviceRepository> repo = svc->Repository();
  if (!repo) return c_.String(500, "Device repository creation failed");

  // Any lookup error counts as "not known yet": creation then meets the unique index.
  auto existing = repo->GetByMACAddress(mac_);
  if (existing) return ReRegister(*svc, *repo, std::move(*existing));
  CreateNew(*svc);
}

void Registration::CreateNew(services::DeviceService& svc) {
  log_.Info("創建新設備", {F("mac_address", masked_mac_), F("device_name", name_), F("operation", kOperation)});
  const std::string key = generateDeviceKey();
  if (key.empty()) return c_.String(500, "Key generation failed");

  models::CreateDeviceRequest req;
  req.Name = name_;
  req.MACAddress = mac_;
  req.Key = key;
  req.Model = f_.model;
  req.OS = f_.os;
  req.Organization = "default";
  req.Notes = notes_;
  req.LastIP = client_ip_;
  req.ManagementIP = f_.management_ip;
  req.FirmwareVersion = f_.firmware_version;
  req.Tags = f_.tags;
  auto created = svc.CreateDevice(req);
  if (!created) {
    // Another registration of this MAC got in first: at the insert (the unique
    // index) or between our lookup and the service's own duplicate check.
    const std::string text = created.error().What();
    if (Contains(text, "UNIQUE constraint failed") || Contains(text, "duplicate key") ||
        core::Is(created.error(), services::kDeviceMACExists)) {
      return RecoverRace(*svc.Repository());
    }
    log_.Error("設備註冊失敗",
               {F("mac_address", masked_mac_), F("error", created.error()), F("operation", kOperation)});
    // A MAC that is no MAC is the agent's mistake, not the server's.
    return c_.String(utils::FailureStatus(created.error(), 500), "Failed to register device");
  }

  InitialConfig(*created);

  log_.Info("設備註冊成功", {F("device_uuid", created->UUID), F("mac_address", masked_mac_),
                             F("device_name", created->Name), F("operation", kOperation)});
  Reply(c_, created->UUID, key, created->Name, /*is_new=*/true);
}

void Registration::RecoverRace(repository::DeviceRepository& repo) {
  // Another registration of this MAC won the insert: overwrite its row with
  // this request's facts and a fresh key, which the AP will use from now on.
  log_.Warn("檢測到併發註冊，嘗試獲取已存在設備", {F("mac_address", masked_mac_), F("operation", kOperation)});
  const std::string key = generateDeviceKey();
  if (key.empty()) return c_.String(500, "Key generation failed");
  repository::DeviceRepository::RegistrationOverwrite o;
  o.mac = mac_;
  o.last_ip = client_ip_;
  o.management_ip = f_.management_ip;
  o.key = key;
  o.model = f_.model;
  o.os = f_.os;
  o.system = f_.system;
  o.notes = notes_;
  o.firmware_version = f_.firmware_version;
  o.tags = f_.tags;
  auto winner = repo.OverwriteRegistration(o);
  if (!winner) {
    log_.Warn("直接更新設備失敗",
              {F("mac_address", masked_mac_), F("error", winner.error()), F("operation", kOperation)});
    return c_.String(500, "Failed to register device");
  }
  log_.Info("併發註冊處理成功",
            {F("device_uuid", winner->uuid), F("mac_address", masked_mac_), F("operation", kOperation)});
  Reply(c_, winner->uuid, key, winner->name, /*is_new=*/false);
}

void Registration::InitialConfig(const models::Device& d) {
  auto record = configs_ ? configs_->GetDeviceConfiguration(d.UUID)
                         : core::Result<services::DeviceConfiguration>(core::Fail("configuration service unavailable"));
  if (!record) {
    // The minimal record's "fallback-" checksum makes the first poll generate the real one.
    log_.Warn("新設備初始配置生成失敗，創建最小配置",
              {F("device_uuid", d.UUID), F("error", record.error()), F("operation", kOperation)});
    return StoreMinimalConfig(d);
  }
  auto templates = configs_->ConfigRepo()->GetConfigTemplates(record->ID);
  if (templates && !templates->empty()) return;
  log_.Warn("新設備配置沒有關聯模板，強制重新生成", {F("device_uuid", d.UUID), F("operation", kOperation)});
  if (auto st = configs_->ConfigRepo()->Delete(record->ID); !st) {
    log_.Warn("刪除舊配置失敗", {F("device_uuid", d.UUID), F("error", st.error()), F("operation", kOperation)});
  }
  if (auto again = configs_->GetDeviceConfiguration(d.UUID); !again) {
    log_.Warn("新設備初始配置生成失敗，創建最小配置",
              {F("device_uuid", d.UUID), F("error", again.error()), F("operation", kOperation)});
  }
}

void Registration::StoreMinimalConfig(const models::Device& d) {
  models::Config cfg;  // the repository gives it its identifier, or fails the write
  cfg.DeviceUUID = d.UUID;
  cfg.Status = std::string(models::kConfigPending);
  cfg.Backend = std::string(models::kDefaultBackend);
  cfg.Version = 1;
  cfg.Config = MinimalConfigText(d.Name);
  cfg.Context = MinimalContextText(d.Name, d.UUID);
  cfg.Checksum = "fallback-" + crypto::Md5Hex(cfg.Config.text());
  const core::TimePoint now = core::Now();
  cfg.CreatedAt = now;
  cfg.UpdatedAt = now;
  if (auto st = createConfigRepository()->Create(cfg); !st) {
    log_.Error("創建最小配置也失敗", {F("device_uuid", d.UUID), F("error", st.error()), F("operation", kOperation)});
  }
}

void Registration::ReRegister(services::DeviceService& svc, repository::DeviceRepository& repo, models::Device d) {
  log_.Info("設備已存在，處理重新註冊",
            {F("device_uuid", d.UUID), F("mac_address", masked_mac_), F("operation", kOperation)});
  d.LastIP = client_ip_;
  // A stored management address is never replaced by what the agent reports.
  if (!d.ManagementIP || d.ManagementIP->empty()) d.ManagementIP = f_.management_ip;
  if (d.Key.empty()) {
    d.Key = generateDeviceKey();
    if (d.Key.empty()) return c_.String(500, "Key generation failed");
    log_.Info("為重新註冊的設備生成新密鑰", {F("device_uuid", d.UUID), F("operation", kOperation)});
  }
  bool model_changed = false;
  if (f_.model != "Unknown" && f_.model != d.Model) {
    d.Model = f_.model;
    model_changed = true;
  }
  if (f_.os != "OpenWrt") d.OS = f_.os;
  if (f_.system != "Unknown") d.System = f_.system;
  if (!f_.firmware_version.empty()) d.FirmwareVersion = f_.firmware_version;
  if (!f_.tags.empty()) d.Tags = f_.tags;
  // Agents send the MAC as the name, in whatever case they use; that is no
  // rename, or every device an operator named would be renamed back.
  if (!f_.name.empty() && Lower(f_.name) != mac_lower_ && f_.name != d.Name) d.Name = f_.name;
  d.Notes = notes_;
  if (d.Organization.empty()) d.Organization = "default";

  if (auto st = repo.Update(d); !st) {
    log_.Error("重新註冊時更新設備失敗",
               {F("device_uuid", d.UUID), F("error", st.error()), F("operation", kOperation)});
    return c_.String(500, "Failed to update device");
  }
  if (model_changed && !d.Model.empty()) (void)svc.EnsureFirmwareCategoryForModel(d.Model, d.Organization);

  // The stored configuration record is kept (it holds the device's own layer,
  // variables and history) and brought up to date.
  auto refreshed = configs_
                       ? configs_->GetDeviceConfiguration(d.UUID)
                       : core::Result<services::DeviceConfiguration>(core::Fail("configuration service unavailable"));
  if (!refreshed) {
    log_.Warn("重新註冊設備的配置生成失敗",
              {F("device_uuid", d.UUID), F("error", refreshed.error()), F("operation", kOperation)});
  }

  log_.Info("返回重新註冊結果", {F("device_uuid", d.UUID), F("operation", kOperation)});
  Reply(c_, d.UUID, d.Key, d.Name, /*is_new=*/false);
}

}  // namespace

std::string MinimalConfigText(std::string_view name) {
  return fmt::format("{{\"general\": {{\"hostname\": {}}}}}", JsonString(name));
}

std::string MinimalContextText(std::string_view name, std::string_view uuid) {
  return fmt::format("{{\"device_name\": {}, \"device_uuid\": {}}}", JsonString(name), JsonString(uuid));
}

http::HandlerFunc RegisterDevice(const config::OpenWISPConfig& openwisp,
                                 std::shared_ptr<services::ConfigService> configs) {
  const std::string secret(openwisp::SecretInEffect(openwisp.SharedSecret, openwisp.DefaultSharedSecret));
  if (secret == config::kBuiltInDefaultSharedSecret) {
    DeviceLogger().Warn(
        "The built-in default registration secret is in effect; set openwisp.default_shared_secret "
        "or openwisp.shared_secret for this deployment",
        {F("length", static_cast<int64_t>(secret.size()))});
  }
  return [secret, configs](http::Context& c) {
    c.SetHeader("X-Openwisp-Controller", "true");
    try {
      Registration(c, secret, configs.get()).Run();
    } catch (...) {
      // Answered here, before the global recovery would.
      const std::string text = core::ExceptionText(std::current_exception());
      DeviceLogger().Error("PANIC在註冊處理器中發生", {F("error", text), F("operation", kOperation)});
      c.SetHeader("X-Openwisp-Controller", "true");
      c.String(500, "Internal server error during registration");
    }
  };
}

}  // namespace qelvar::handlers
