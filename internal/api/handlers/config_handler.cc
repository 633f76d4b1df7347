/*
 * Answers the agent's polls, downloads and reports: the route methods wrap private bodies that
 * read the request, find the device, check its credentials and then call the services. The
 * plain-text routes share Identify, which writes the 404 or 401 itself, so a body that gets no
 * device back just returns; the JSON report does its own lookup and answers in JSON. A checksum
 * poll has two stages: ChecksumFromMemory may leave a checksum on the context, and Checksum
 * answers from it or goes to the database and refills the cache. After a report's status is
 * stored, later steps such as figures, firmware or address are logged or flagged in a header and
 * leave the 200 in place.
 */
#include "internal/api/handlers/config_handler.h"

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/device_common.h"
#include "internal/api/middleware/recovery.h"
#include "internal/models/device.h"
#include "internal/services/configuration/configuration.h"
#include "internal/services/devices/devices.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/response.h"
#include "platform/core/exception_text.h"
#include "platform/crypto/crypto.h"
#include "platform/http/binding.h"
#include "platform/http/codec.h"

namespace qelvar::handlers {
namespace {

using logger::F;

// Sent as "true" with the 200 answers of the plain-text routes and with both re-register refusals;
// the 401 for a missing key goes out without it.
constexpr std::string_view kController = "X-Openwisp-Controller";
// The context value where ChecksumFromMemory leaves the checksum it found.
constexpr std::string_view kKeptChecksum = "config_handler.kept_checksum";
// Passed as the message of the "applied" report that UpdateInfo makes on a device's behalf, which
// sets it apart from the reports of the agent.
constexpr std::string_view kRecoveryMessage = "Auto-recovered after device restart";
// A pending configuration older than this is taken as applied by update-info.
constexpr auto kRecoveryAge = std::chrono::seconds(300);

// The two warnings of Identify that differ by route. They go to the log only; the replies are the
// same on all routes.
struct RouteTexts {
  std::string_view unknown_uuid;
  std::string_view key_mismatch;
};
constexpr RouteTexts kChecksumTexts{"設備使用未知 UUID 請求 checksum，嘗試根據 key 查找",
                                    "設備 key 不匹配，可能 AC 已重裝"};
constexpr RouteTexts kDownloadTexts{"設備使用未知 UUID 請求配置，嘗試根據 key 查找", "設備鍵認證失敗，可能 AC 已重裝"};
constexpr RouteTexts kReportTexts{"設備使用未知 UUID 上報狀態，嘗試根據 key 查找", "設備 key 不匹配，可能 AC 已重裝"};
constexpr RouteTexts kUpdateInfoTexts{"設備使用未知 UUID 更新信息，嘗試根據 key 查找",
                                      "設備 key 不匹配，可能 AC 已重裝"};

// The key as a log line shows it: its first 8 characters, or "***".
std::string KeyForLog(std::string_view key) {
  // A key of seven characters gives "***", while "abcdefghijkl" gives "abcdefgh...".
  if (key.size() < 8) return "***";
  return std::string(key.substr(0, 8)) + "...";
}

// Sent once the lookups by UUID and by key have both failed. The headers carry the cause and the
// advised action, so a script need not parse the body.
void ReplyNotFound(http::Context& c) {
  c.SetHeader(std::string(kController), "true");
  c.SetHeader("X-Openwisp-Device-Not-Found", "true");
  c.SetHeader("X-Openwisp-Suggest-Action", "re-register");
  c.String(404, "Device not found");
}

// For a device that was found but whose key differs, hence 401 and not 404; the advised action is
// the same.
void ReplyInvalidKey(http::Context& c) {
  c.SetHeader(std::string(kController), "true");
  c.SetHeader("X-Openwisp-Invalid-Credentials", "true");
  c.SetHeader("X-Openwisp-Suggest-Action", "re-register");
  c.String(401, "Invalid device key");
}

// An absent field and an empty one both come back as "", so callers test empty() and cannot tell
// the two apart. It reads the form only: ReportForm, which also takes the key from the query, asks
// for that separately.
std::string FormField(http::Context& c, std::string_view name) { return c.GetPostForm(name).value_or(""); }

// Runs a handler body; an escaped exception is logged and answered 500 here.
template <typename Body>
void Guarded(http::Context& c, const logger::Logger& log, std::string_view failure_text, Body&& body) {
  // catch (...) also takes exceptions that do not derive from std::exception, and
  // current_exception() still gives the log their text. The device sees failure_text alone.
  try {
    body();
  } catch (...) {
    log.Error("代理協議處理器發生異常",
              {F("error", core::ExceptionText(std::current_exception())), F("path", c.Path())});
    c.String(500, std::string(failure_text));
  }
}

// Built on first use; the language makes that initialisation thread-safe. The binder is never
// deleted, so no destructor runs at exit while a request may still hold the reference. No field is
// "required": an absent figure keeps its 0.
const http::Binder<MonitoringFigures>& FiguresBinder() {
  static const auto* binder =
      new http::Binder<MonitoringFigures>(http::Binder<MonitoringFigures>()
                                              .Field("cpu_usage", &MonitoringFigures::CPUUsage)
                                              .Field("memory_usage", &MonitoringFigures::MemoryUsage)
                                              .Field("disk_usage", &MonitoringFigures::DiskUsage)
                                              .Field("ping_loss", &MonitoringFigures::PingLoss)
                                              .Field("signal_strength", &MonitoringFigures::SignalStrength)
                                              .Field("wifi_clients", &MonitoringFigures::WifiClients)
                                              .Field("uptime", &MonitoringFigures::Uptime));
  return *binder;
}

// The JSON report after binding. UUID, Key and Status come from required fields; an empty Message
// or FirmwareVersion means that the agent sent none, or an empty one.
struct ReportStatusRequest {
  std::string UUID;
  std::string Key;
  std::string Status;
  std::string Message;
  std::string FirmwareVersion;
  // Without a value when the key is absent or null. An object with no figures, {}, still gives a
  // value with zeros in it, and ReportJSON then runs its monitoring step.
  std::optional<MonitoringFigures> Monitoring;
};

// The JSON status report; "monitoring", when present, is an object of figures.
core::Status BindReport(http::Context& c, ReportStatusRequest& req) {
  // An intermediate shape: "monitoring" stays raw JSON here, so that absent or null can be told
  // from an object before the figures are bound.
  struct Raw {
    std::string uuid, key, status, message, firmware_version;
    nlohmann::json monitoring;
  };
  static const auto* binder = new http::Binder<Raw>(http::Binder<Raw>()
                                                        .Field("uuid", &Raw::uuid, "required")
                                                        .Field("key", &Raw::key, "required")
                                                        .Field("status", &Raw::status, "required")
                                                        .Field("message", &Raw::message)
                                                        .Field("firmware_version", &Raw::firmware_version)
                                                        .Field("monitoring", &Raw::monitoring));
  Raw raw;
  if (auto st = c.ShouldBindJSON(raw, *binder); !st) return st;
  req.UUID = std::move(raw.uuid);
  req.Key = std::move(raw.key);
  req.Status = std::move(raw.status);
  req.Message = std::move(raw.message);
  req.FirmwareVersion = std::move(raw.firmware_version);
  if (!raw.monitoring.is_null()) {
    MonitoringFigures figures;
    // Bad figures refuse the whole report, before any status is written. By now req is partly
    // filled, so a caller must not use it after an error.
    if (auto st = FiguresBinder().BindJSONValue(raw.monitoring, &figures, "monitoring"); !st) return st;
    req.Monitoring = figures;
  }
  return core::Ok();
}

// Steps 2 to 4 of naming the device: by the path UUID (`by_uuid`, already
// looked up), else by key; then the key, compared in constant time. The reply
// is written when no device comes out.
std::optional<models::Device> Identify(http::Context& c, services::ConfigService& svc, const logger::Logger& log,
                                       const RouteTexts& texts, std::string_view path_uuid, std::string_view key,
                                       core::Result<models::Device> by_uuid) {
  // Any failed UUID lookup leads here, not just an unknown UUID. The result of the key lookup goes
  // into by_uuid as well, so from the key check on it holds the device however that was found.
  if (!by_uuid) {
    log.Warn(texts.unknown_uuid, {F("uuid", path_uuid), F("key", KeyForLog(key)), F("client_ip", utils::ClientIP(c))});
    by_uuid = svc.GetDeviceByKey(key);
    if (!by_uuid) {
      log.Warn("無法通過 UUID 或 key 找到設備，建議 AP 重新註冊", {F("uuid", path_uuid), F("error", by_uuid.error())});
      ReplyNotFound(c);
      return std::nullopt;
    }
    // The agent is not told of the difference; only the log shows it. Callers must therefore go on
    // with the returned device's UUID and not with the one in the path.
    log.Info("通過 key 找到設備，設備可能需要更新存儲的 UUID",
             {F("old_uuid", path_uuid), F("correct_uuid", by_uuid->UUID), F("device_name", by_uuid->Name)});
  }
  // Runs after either lookup, so a UUID in the path is not enough by itself. A compare that stops
  // at the first difference would let the reply time show how much of a guessed key is right.
  if (!crypto::ConstantTimeEquals(key, by_uuid->Key)) {
    log.Warn(texts.key_mismatch, {F("device_uuid", by_uuid->UUID), F("device_name", by_uuid->Name)});
    ReplyInvalidKey(c);
    return std::nullopt;
  }
  return std::move(*by_uuid);
}

}  // namespace

// Fills in the two options that have a working default. The other callbacks may stay empty, and
// the code that calls them tests them first. service must not be null, as the bodies use it
// unchecked; service_with_validation may be, and UpdateDeviceConfig then saves through service.
ConfigHandler::ConfigHandler(std::shared_ptr<services::ConfigService> service,
                             std::shared_ptr<services::ConfigServiceWithValidation> service_with_validation,
                             const logger::Logger& logger, ConfigHandlerOptions options)
    : service_(std::move(service)),
      service_with_validation_(std::move(service_with_validation)),
      logger_(logger.WithModule("config_handler")),
      options_(std::move(options)) {
  if (!options_.devices) options_.devices = createDeviceService();
  if (!options_.now) options_.now = [] { return core::Now(); };
}

void ConfigHandler::GetConfigChecksumInternal(http::Context& c) { GetConfigChecksumOpenWISP(c); }

void ConfigHandler::GetConfigChecksumOpenWISP(http::Context& c) {
  Guarded(c, logger_, "Internal server error", [&] { Checksum(c); });
}
// The text for an escaped exception is the one Download also gives when packing the archive fails.
void ConfigHandler::DownloadConfigInternal(http::Context& c) {
  Guarded(c, logger_, "Failed to convert configuration", [&] { Download(c); });
}
void ConfigHandler::ReportStatusInternal(http::Context& c) {
  Guarded(c, logger_, "Internal server error", [&] { ReportForm(c); });
}
void ConfigHandler::UpdateInfoInternal(http::Context& c) {
  Guarded(c, logger_, "Internal server error", [&] { UpdateInfo(c); });
}
// Has its own try block in place of Guarded, which answers in plain text: callers of this route
// get a JSON object for failures too.
void ConfigHandler::ReportConfigStatus(http::Context& c) {
  try {
    ReportJSON(c);
  } catch (...) {
    logger_.Error("代理協議處理器發生異常",
                  {F("error", core::ExceptionText(std::current_exception())), F("path", c.Path())});
    c.JSON(500, {{"error", "Internal server error"}});
  }
}

// ---------------------------------------------------------------------------

bool ConfigHandler::ChecksumFromMemory(http::Context& c) {
  // The lookup takes UUID and key together, so a hit already answers for the key and Checksum does
  // not compare it again. False sends the poll on to the database path.
  const std::string key = c.Query("key");
  // True with nothing left on the context: Checksum sees the same empty key and answers 401 before
  // it looks for a kept checksum.
  if (key.empty()) return true;  // refused without a read
  auto kept = service_->PollCache().Lookup(c.Param("uuid"), key);
  if (!kept) return false;
  // Checksum reads this back with GetAs<std::string>, so the name and the type here must stay in
  // step with that call.
  c.Set(std::string(kKeptChecksum), std::move(*kept));
  return true;
}

void ConfigHandler::Checksum(http::Context& c) {
  // The poll reads UUID, key and the stored checksum; it renders only when a
  // rendering input changed since that checksum was verified.
  const std::string key = c.Query("key");
  if (key.empty()) return c.String(401, "Missing device key");
  const std::string uuid = c.Param("uuid");
  // Null when the memory check found nothing or did not run. The path below then gives a full
  // answer, so that check is a shortcut and not a precondition.
  if (const auto* kept = c.GetAs<std::string>(kKeptChecksum)) {
    c.SetHeader(std::string(kController), "true");
    return c.String(200, *kept);
  }
  // Taken before the first read: a write that ends after it drops what this poll keeps.
  const sql::SubjectEpoch epoch = services::ChecksumCache::Epoch(uuid);
  auto device = Identify(c, *service_, logger_, kChecksumTexts, uuid, key, service_->GetDevice(uuid));
  if (!device) return;
  bool verified = false;
  // Asks for the UUID of the device found, which may differ from the path's. verified starts as
  // false, so a checksum is kept only when the service says that it was verified.
  auto checksum = service_->GetConfigChecksum(device->UUID, &verified);
  if (!checksum) return c.String(404, "Configuration not found");
  // Found by another UUID (by key): that answer stays on the database path.
  if (verified && device->UUID == uuid) service_->PollCache().Remember(epoch, uuid, key, *checksum);
  c.SetHeader(std::string(kController), "true");
  // Moved out last, because Remember above still needs the text.
  c.String(200, std::move(*checksum));
}

// Takes either of two proofs: the device key, checked by Identify, or an operator's token. A key
// that is sent must be right: a wrong one ends the request in Identify even if a valid token came
// along. Without a key the device is looked up by UUID alone and the token decides.
void ConfigHandler::Download(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  const std::string key = c.Query("key");
  const std::string authorization(c.GetHeader("Authorization"));
  // Logs whether a key and a header came, not their values.
  logger_.Debug("設備配置下載請求", {F("device_uuid", uuid), F("has_key", !key.empty()),
                                     F("has_auth_header", !authorization.empty()), F("operation", "download_config")});

  auto by_uuid = service_->GetDevice(uuid);
  std::optional<models::Device> device;
  // Empty means that nothing has proved the caller yet. The name set later is also what the audit
  // line records.
  std::string auth_method;
  if (!key.empty()) {
    device = Identify(c, *service_, logger_, kDownloadTexts, uuid, key, std::move(by_uuid));
    if (!device) return;
    auth_method = "device_key";
  } else if (!by_uuid) {
    logger_.Warn("配置下載時設備未找到", {F("device_uuid", uuid), F("error", by_uuid.error())});
    return c.String(404, "Device not found");
  } else {
    // Finding the device proves nothing about the caller, so auth_method stays empty and the token
    // check below must still succeed.
    device = std::move(*by_uuid);
  }
  // "Bearer ", exactly, then a token; one that fails counts as none.
  constexpr std::string_view kBearer = "Bearer ";
  // "Bearer abc" hands "abc" to the callback; "Bearer " alone and "bearer abc" do not reach it.
  // The callback is tested before the call, since calling an empty std::function throws.
  if (authorization.starts_with(kBearer) && authorization.size() > kBearer.size() && options_.validate_token &&
      options_.validate_token(std::string_view(authorization).substr(kBearer.size()))) {
    // When both proofs were sent and hold, the audit line names the token.
    auth_method = "admin_token";
  }
  if (auth_method.empty()) {
    logger_.Warn("配置下載認證失敗", {F("device_uuid", uuid), F("device_name", device->Name),
                                      F("has_key", !key.empty()), F("has_auth_header", !authorization.empty())});
    return c.String(401, "Authentication required");
  }

  // The same pipeline that computes the stored checksum, so the archive's MD5 is it.
  auto archive = service_->BuildDownloadArchive(device->UUID, device->Name);
  // Serialising and packing failures are the server's and answer 500; any other error is told to
  // the agent as a missing configuration.
  if (!archive) {
    if (core::Is(archive.error(), services::kSerializeFailed))
      return c.String(500, "Failed to serialize configuration");
    if (core::Is(archive.error(), services::kPackFailed)) return c.String(500, "Failed to convert configuration");
    return c.String(404, "Configuration not found");
  }
  c.SetHeader(std::string(kController), "true");
  // Comes before the reply because it needs the archive's size, and Data below moves the bytes
  // away.
  logger_.Audit("設備配置下載成功",
                {F("device_uuid", uuid), F("device_name", device->Name), F("auth_method", auth_method),
                 F("config_size", static_cast<int64_t>(archive->archive.size())), F("client_ip", utils::ClientIP(c))});
  // A device named "ap-1" gives the file name "ap-1-config.tar.gz".
  c.SetHeader("Content-Disposition", http::AttachmentDisposition(device->Name + "-config.tar.gz"));
  c.Data(200, "application/gzip", std::move(archive->archive));
}

// Takes the agent's form report: finds the device, stores the status, then handles monitoring data
// and the address. Once the status is stored, a failed Status from a later step leaves the 200 in
// place, so a stored report does not look refused.
void ConfigHandler::ReportForm(http::Context& c) {
  std::string key = FormField(c, "key");
  // The form's key wins; the query is asked only when the form has none.
  if (key.empty()) key = c.Query("key");
  if (key.empty()) return c.String(401, "Missing device key");
  const std::string uuid = c.Param("uuid");
  std::string status = FormField(c, "status");
  // A report that carries a key and no status counts as a success.
  if (status.empty()) {
    status = "applied";
    logger_.Debug("設備上報狀態未包含 status 參數，默認為 applied", {F("device_uuid", uuid)});
  }
  auto device = Identify(c, *service_, logger_, kReportTexts, uuid, key, service_->GetDevice(uuid));
  if (!device) return;
  // openwisp-config sends the tail of its apply log as "error_reason" and no
  // "message": a report without a message keeps that text.
  std::string message;
  // Only an "error" report keeps its text. For any other status the service gets an empty message,
  // even if the form held one.
  if (status == "error") {
    message = FormField(c, "message");
    if (message.empty()) message = FormField(c, "error_reason");
  }
  const std::string client_ip = utils::ClientIP(c);
  logger_.Info("設備報告配置狀態",
               {F("device_uuid", device->UUID), F("status", status), F("message", message), F("client_ip", client_ip)});
  // Comes before the monitoring work, so that bad monitoring data cannot hold the status back. A
  // refusal ends the request here, and neither figures nor address are stored.
  if (auto st = service_->ReportConfigStatus(device->UUID, status, message); !st) {
    logger_.Error("配置狀態更新失敗", {F("device_uuid", device->UUID), F("status", status), F("error", st.error())});
    return c.String(400, "Failed to report status");
  }

  const std::string monitoring = FormField(c, "monitoring");
  // The document has priority: when it is present the simple fields are not read, even if it fails
  // to parse.
  if (!monitoring.empty()) {
    logger_.Debug("接收到NetJSON監控數據",
                  {F("device_uuid", device->UUID), F("data_length", static_cast<int64_t>(monitoring.size()))});
    netjson::NetJSONMonitoring doc;
    if (auto st = doc.UnmarshalJSON(monitoring); !st) {
      logger_.Warn("解析NetJSON監控數據失敗", {F("device_uuid", device->UUID), F("error", st.error())});
    } else {
      // A missing callback is turned into a failed Status, so it takes the same path as a failing
      // one: a warning in the log and no change to the reply.
      core::Status collected = options_.collect_metrics ? options_.collect_metrics(device->UUID, doc, client_ip)
                                                        : core::Status(core::Fail("monitor service not available"));
      if (!collected) {
        logger_.Warn("NetJSON監控數據處理失敗", {F("device_uuid", device->UUID), F("error", collected.error())});
      } else {
        logger_.Info("NetJSON監控數據處理成功", {F("device_uuid", device->UUID)});
      }
    }
  } else if (!FormField(c, "cpu").empty() || !FormField(c, "memory").empty() || !FormField(c, "disk").empty()) {
    // A form value for cpu, memory or disk opens this branch; wifi_clients or signal_strength
    // alone do not.
    logger_.Debug("接收簡單監控數據",
                  {F("device_uuid", device->UUID), F("cpu", FormField(c, "cpu")), F("memory", FormField(c, "memory")),
                   F("disk", FormField(c, "disk")), F("wifi_clients", FormField(c, "wifi_clients")),
                   F("signal_strength", FormField(c, "signal_strength"))});
    // Per field: the body's values, else the query's.
    std::map<std::string, std::vector<std::string>> form;
    // A field found in neither place stays out of the map. With cpu=12 in the form and
    // wifi_clients=3 in the query, the map holds "cpu" with "12" and "wifi_clients" with "3".
    for (const char* name : {"cpu", "memory", "disk", "wifi_clients", "signal_strength"}) {
      const std::vector<std::string>* values = c.PostFormValues().Find(name);
      if (values == nullptr) values = c.QueryValues().Find(name);
      if (values != nullptr) form[name] = *values;
    }
    if (auto st = service_->UpdateMonitoringStatusFromForm(device->UUID, form); !st) {
      logger_.Warn("監控數據更新失敗", {F("device_uuid", device->UUID), F("error", st.error())});
    }
  }

  // Without a known address the stored one is left as it is.
  if (!client_ip.empty()) {
    if (auto st = options_.devices->UpdateDeviceIP(device->UUID, client_ip); !st)
      c.SetHeader("X-Debug-IP-Update", "failed");
  }
  c.SetHeader(std::string(kController), "true");
  c.String(200, "OK");
}

// Stores what the agent says about itself, then settles a configuration left pending. Once the key
// is accepted, a failed update shows only in its own header and the answer stays 200.
void ConfigHandler::UpdateInfo(http::Context& c) {
  // Taken from the form only; unlike ReportForm, this route does not look in the query.
  const std::string key = FormField(c, "key");
  if (key.empty()) return c.String(401, "Missing device key");
  const std::string uuid = c.Param("uuid");
  auto device = Identify(c, *service_, logger_, kUpdateInfoTexts, uuid, key, service_->GetDevice(uuid));
  if (!device) return;

  // The constructor fills this option when the caller leaves it empty, which the dereference
  // relies on.
  services::DeviceService& devices = *options_.devices;
  // Each fact stands alone: a failed one is flagged and the others still run.
  const struct {
    const char* field;
    // One signature for the listed setters is what lets a single loop call them; a further fact of
    // the same shape needs just one more row.
    core::Status (services::DeviceService::*update)(std::string_view, std::string_view);
    const char* header;
  } facts[] = {
      {"model", &services::DeviceService::UpdateDeviceModel, "X-Debug-Model-Update"},
      {"os", &services::DeviceService::UpdateDeviceOS, "X-Debug-OS-Update"},
      {"firmware_version", &services::DeviceService::UpdateDeviceFirmwareVersion, "X-Debug-FirmwareVersion-Update"},
  };
  for (const auto& fact : facts) {
    const std::string value = FormField(c, fact.field);
    // An absent or empty field leaves the stored value alone, so an agent may send only some of
    // the facts.
    if (value.empty()) continue;
    // The parentheses around the member pointer are needed, because a call binds tighter than
    // ".*".
    if (auto st = (devices.*fact.update)(device->UUID, value); !st) c.SetHeader(fact.header, "failed");
  }
  if (const std::string ip = utils::ClientIP(c); !ip.empty()) {
    if (auto st = devices.UpdateDeviceIP(device->UUID, ip); !st) c.SetHeader("X-Debug-IP-Update", "failed");
  }

  // A device that restarted and re-fetched its configuration never reports
  // "applied" for it: a pending configuration old enough is taken as applied.
  auto record = service_->GetDeviceConfiguration(device->UUID);
  // A failed read of the record is passed over without a reply header. A status other than
  // pending, an error included, is left as it is.
  if (record && record->Status == models::kConfigPending) {
    logger_.Debug("檢測到設備配置狀態可能不同步",
                  {F("device_uuid", device->UUID), F("device_name", device->Name), F("config_status", record->Status),
                   F("applied_version", record->AppliedVersion), F("current_version", record->Version),
                   F("checksum", record->Checksum)});
    const auto elapsed = options_.now() - record->LastModified;
    const std::string since = core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    // Exactly 300 seconds still waits and 301 recovers. A recent edit may not have reached the
    // device yet, and marking it applied would hide that. A modification time ahead of the clock
    // gives a negative span, which waits too.
    if (elapsed <= kRecoveryAge) {
      logger_.Debug("配置修改時間過短，暫不自動修復",
                    {F("device_uuid", device->UUID), F("time_since_modified", since)});
    } else {
      logger_.Info("自動修復配置狀態：設備重啟後恢復applied狀態",
                   {F("device_uuid", device->UUID), F("device_name", device->Name), F("time_since_modified", since),
                    F("reason", "device_restart_recovery")});
      // Uses the same service call as a report from the agent, with the device's UUID from the
      // lookup.
      if (auto st = service_->ReportConfigStatus(device->UUID, models::kConfigApplied, kRecoveryMessage); !st) {
        logger_.Error("自動修復配置狀態失敗", {F("device_uuid", device->UUID), F("error", st.error())});
        c.SetHeader("X-Debug-ConfigStatus-Recovery", "failed");
      } else {
        logger_.Info("配置狀態已自動修復為applied", {F("device_uuid", device->UUID), F("device_name", device->Name)});
        c.SetHeader("X-Debug-ConfigStatus-Recovery", "success");
      }
    }
  }
  c.SetHeader(std::string(kController), "true");
  c.String(200, "OK");
}

// The report as JSON, where the body names the device. There is no second lookup by key here: an
// unknown UUID ends in 400, without the re-register headers of the plain-text routes.
void ConfigHandler::ReportJSON(http::Context& c) {
  // Read before the body is bound, so that the warning about a malformed report can name the
  // sender too.
  const std::string client_ip = utils::ClientIP(c);
  ReportStatusRequest req;
  if (auto st = BindReport(c, req); !st) {
    logger_.Warn("狀態上報請求格式錯誤", {F("error", st.error()), F("client_ip", client_ip)});
    return c.JSON(400, {{"error", utils::ReplyText(st.error())}});
  }
  logger_.Debug("接收設備狀態上報",
                {F("device_uuid", req.UUID), F("status", req.Status), F("has_monitoring", req.Monitoring.has_value()),
                 F("firmware_version", req.FirmwareVersion), F("client_ip", client_ip)});
  auto device = service_->GetDevice(req.UUID);
  if (!device) {
    logger_.Error("配置狀態上報失敗",
                  {F("device_uuid", req.UUID), F("status", req.Status), F("error", device.error())});
    return c.JSON(400, {{"error", utils::ReplyText(device.error())}});
  }
  if (!crypto::ConstantTimeEquals(req.Key, device->Key)) {
    logger_.Warn("設備 key 不匹配，可能 AC 已重裝", {F("device_uuid", device->UUID), F("device_name", device->Name)});
    return c.JSON(401, {{"error", "Invalid device key"}});
  }
  // The status goes first: when the service refuses it, neither the firmware version nor the
  // figures are passed on.
  if (auto st = service_->ReportConfigStatus(req.UUID, req.Status, req.Message); !st) {
    logger_.Error("配置狀態上報失敗", {F("device_uuid", req.UUID), F("status", req.Status), F("error", st.error())});
    return c.JSON(400, {{"error", utils::ReplyText(st.error())}});
  }
  if (!req.FirmwareVersion.empty()) {
    if (auto st = service_->UpdateDeviceFirmwareVersion(req.UUID, req.FirmwareVersion); !st) {
      logger_.Warn("固件版本更新失敗",
                   {F("device_uuid", req.UUID), F("firmware_version", req.FirmwareVersion), F("error", st.error())});
      c.SetHeader("X-Debug-FirmwareUpdate", "failed");
    } else {
      logger_.Info("固件版本更新成功", {F("device_uuid", req.UUID), F("firmware_version", req.FirmwareVersion)});
    }
  }
  if (req.Monitoring) {
    logger_.Debug("處理設備監控數據", {F("device_uuid", req.UUID)});
    // An unset callback becomes a failed Status, so one check below serves both a missing monitor
    // and a failed write.
    core::Status processed = options_.process_monitoring ? options_.process_monitoring(req.UUID, *req.Monitoring)
                                                         : core::Status(core::Fail("health monitor not available"));
    if (!processed) {
      logger_.Warn("監控數據處理失敗", {F("device_uuid", req.UUID), F("error", processed.error())});
      c.SetHeader("X-Debug-Monitoring", "failed");
    }
    // Set even when the figures could not be processed: it says that they came, while
    // "X-Debug-Monitoring" says that storing them failed.
    c.SetHeader("X-Debug-Source", "monitoring-included");
  } else {
    c.SetHeader("X-Debug-Source", "report-status-only");
  }
  logger_.Info("設備狀態上報成功",
               {F("device_uuid", req.UUID), F("status", req.Status), F("has_monitoring", req.Monitoring.has_value()),
                F("firmware_version", req.FirmwareVersion)});
  c.JSON(200, {{"status", "OK"}});
}

}  // namespace qelvar::handlers
