// DeviceService: commands to APs. Unmanage is one JSON datagram to the
// agent; reboot and factory reset are shell commands over SSH with a stored
// credential, the AP's host key pinned per device on first use.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/repository/credential_repository.h"
#include "internal/services/credentials/credentials.h"
#include "internal/services/devices/device_service.h"
#include "internal/services/devices/udp_exchange.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/ssh/ssh.h"

namespace qelvar::services {
namespace {

using logger::F;
using models::Device;

constexpr int kUnmanagePort = 8082;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct SettingsSlot {
  std::mutex mu;
  DeviceCommandSettings value;  // guarded by mu
};

SettingsSlot& Settings() {
  static auto* slot = new SettingsSlot();
  return *slot;
}

// One pin file object per path, shared with every SSH user of the process.
ssh::KnownHosts& KnownHostsAt(const std::filesystem::path& file) { return ssh::SharedKnownHosts(file); }

// The texts of one SSH command.
struct SshCommand {
  std::string_view command;
  std::string_view success;
  std::string_view error_prefix;
};
constexpr SshCommand kReboot{"reboot", "Device reboot command sent successfully", "failed to execute reboot command"};
constexpr SshCommand kFactoryReset{"cs reset && reboot", "Device factory reset command sent successfully",
                                   "failed to execute factory reset command"};

}  // namespace

void SetDeviceCommandSettings(DeviceCommandSettings settings) {
  std::lock_guard<std::mutex> lock(Settings().mu);
  Settings().value = std::move(settings);
}

DeviceCommandSettings GetDeviceCommandSettings() {
  std::lock_guard<std::mutex> lock(Settings().mu);
  return Settings().value;
}

std::filesystem::path KnownHostsFile() {
  DeviceCommandSettings s = GetDeviceCommandSettings();
  if (!s.known_hosts.empty()) return s.known_hosts;
  const char* data = std::getenv("DATA_PATH");
  return std::filesystem::path(data != nullptr && *data != '\0' ? data : "./data") / "ssh_known_hosts";
}

std::function<core::Status(const ssh::HostKey&)> DeviceHostKeyCheck(std::string device_uuid) {
  return KnownHostsAt(KnownHostsFile()).For(std::move(device_uuid));
}

// ---------------------------------------------------------------------------
// Unmanage

DeviceService::UnmanageOutcome DeviceService::SendUnmanageCommand(const Device& device) {
  UnmanageOutcome out;
  if (!device.ManagementIP || device.ManagementIP->empty()) {
    out.message = "Device has no management IP configured. Please wait for device to register.";
    out.error = core::Error("device has no management IP");
    return out;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string payload;
  core::JsonWriter w(payload);
  w.BeginObject().Key("timestamp").Int(now).Key("type").String("unmanage").Key("uuid").String(device.UUID).EndObject();

  auto reply =
      UdpRequestReply(*device.ManagementIP, kUnmanagePort, payload, GetDeviceCommandSettings().unmanage_exchange);
  if (!reply) {
    const core::Error& e = reply.error();
    if (core::Is(e, kUdpResolve)) {
      out.error = core::Error("failed to resolve device address: " + e.Message());
    } else if (core::Is(e, kUdpConnect)) {
      out.error = core::Error("failed to connect to device: " + e.Message());
    } else {
      log_.Error("寫入 UDP 數據失敗", {F("device_uuid", device.UUID), F("error", e)});
      out.error = core::Error("failed to send unmanage command: " + e.Message());
    }
    return out;
  }
  if (!reply->data) {
    out.message = "Device did not respond to unmanage command";
    log_.Warn("設備無回應 (超時或錯誤)", {F("device_uuid", device.UUID)});
    return out;
  }
  if (reply->data->empty()) {
    out.message = "No response from device";
    return out;
  }
  const nlohmann::json body = core::ParseJsonOrDiscarded(*reply->data);
  if (!body.is_object()) {
    out.message = "Invalid response from device";
    return out;
  }
  const auto status = body.find("status");
  const auto message = body.find("message");
  const bool has_message = message != body.end() && message->is_string();
  const std::string status_text = status != body.end() && status->is_string() ? status->get<std::string>() : "";
  if (status_text == "accepted") {
    out.accepted = true;
    out.message = has_message ? message->get<std::string>() : "Device successfully unmanaged";
    log_.Info("設備接受 unmanage 命令", {F("device_uuid", device.UUID), F("message", out.message)});
  } else if (status_text == "rejected") {
    out.message = has_message ? message->get<std::string>() : "Device rejected unmanage request";
    log_.Warn("設備拒絕 unmanage 命令", {F("device_uuid", device.UUID), F("message", out.message)});
  } else {
    out.message = "Unexpected response from device";
  }
  return out;
}

Result<DeviceService::CommandResult> DeviceService::UnmanageDevice(std::string_view uuid) {
  auto found = repo_->GetByUUID(uuid);
  if (!found) return core::Fail(core::Wrap(found.error(), "device not found"));
  Device& d = *found;
  if (d.HealthStatus != models::kHealthOK) {
    return core::Failf("device is in {} state, only healthy devices can be unmanaged", d.HealthStatus);
  }
  UnmanageOutcome sent = SendUnmanageCommand(d);
  if (sent.error) log_.Warn("發送 unmanage 命令失敗", {F("device_uuid", d.UUID), F("error", *sent.error)});

  std::string note;
  std::string result;
  if (!sent.accepted && Contains(sent.message, "UUID mismatch")) {
    return core::Fail("UUID mismatch between controller and device");
  }
  if (!sent.accepted &&
      (sent.message == "Device not managed" || sent.message == "Already managed by another controller")) {
    note = "Device already unmanaged";
    result = "Device was already unmanaged";
  } else if (sent.accepted || Contains(sent.message, "timeout")) {
    note = "Device unmanaged";
    result = "Device unmanaged successfully";
  } else {
    return core::Failf("failed to unmanage device: {}", sent.message);
  }
  d.Key.clear();
  d.Notes = note;
  if (auto st = repo_->Update(d); !st) return core::Fail(core::Wrap(st.error(), "failed to update device"));
  return CommandResult{result, d.Name};
}

// ---------------------------------------------------------------------------
// Reboot and factory reset

namespace {

// The credential for a device: its first linked active one, else the first
// active "ssh" one among the ten newest.
Result<models::AccessCredential> ChooseCredential(repository::CredentialRepository& creds, std::string_view uuid,
                                                  const logger::Logger& log) {
  if (auto linked = creds.GetDeviceCredentials(uuid); linked && !linked->empty()) return linked->front();
  if (auto newest = creds.List(0, 10)) {
    for (const models::AccessCredential& c : newest->credentials) {
      if (c.Type == models::kCredentialTypeSSH && c.IsActive) return c;
    }
  }
  log.Error("沒有可用的 SSH 憑證", {F("device_uuid", uuid)});
  return core::Fail("no SSH credentials available");
}

}  // namespace

namespace {

// Runs one command on the AP. An AP that restarts drops the link while the
// command runs, so a reboot that ends with the link gone or timed out was sent.
Status ExecuteSSHCommand(orm::DB& db, const std::shared_ptr<repository::DeviceRepository>& repo,
                         const logger::Logger& log, const Device& device, const models::AccessCredential& chosen,
                         std::string_view command) {
  auto creds = repository::NewCredentialRepository(db, log);
  CredentialService service(creds, repo, log);
  auto credential = service.GetCredential(chosen.ID);
  if (!credential) return core::Fail(core::Wrap(credential.error(), "failed to decrypt credential"));
  auto key = ssh::ParsePrivateKey(credential->PrivateKey);
  if (!key) return core::Fail(core::Wrap(key.error(), "failed to parse private key"));

  const DeviceCommandSettings settings = GetDeviceCommandSettings();
  ssh::ClientOptions o;
  o.host = device.LastIP;
  o.port = credential->Port > 0 ? credential->Port : 22;
  o.user = credential->Username;
  o.key = std::move(*key);
  o.host_key_check = KnownHostsAt(KnownHostsFile()).For(device.UUID);
  o.connect_timeout = settings.ssh_connect_timeout;
  o.handshake_timeout = settings.ssh_handshake_timeout;
  o.keepalive_interval = settings.ssh_keepalive_interval;
  o.request_timeout = settings.ssh_handshake_timeout;
  auto client = ssh::Client::Connect(o);
  if (!client) return core::Fail(core::Wrap(client.error(), "failed to connect"));

  auto run = (*client)->Exec(command, settings.ssh_command_timeout);
  (void)(*client)->Close();
  if (!run) return core::Fail(run.error());  // "failed to create session: ..."
  if (run->status) return core::Ok();
  const core::Error& e = run->status.error();
  const std::string text = e.What();
  log.Debug("SSH 命令輸出",
            {F("command", command), F("error", e), F("stdout", run->stdout_text), F("stderr", run->stderr_text)});
  const bool restarts = Contains(command, "reboot") || Contains(command, "cs reset");
  const bool link_gone = Contains(text, "EOF") || Contains(text, "connection reset") || Contains(text, "broken pipe") ||
                         Contains(text, "connection closed") || core::Is(e, core::kTimeout);
  if (restarts && link_gone) {
    log.Info("設備重啟命令執行成功（連接正常關閉）", {F("device_uuid", device.UUID)});
    return core::Ok();
  }
  return core::Fail(core::Wrap(e, "command execution failed"));
}

}  // namespace

namespace {

Result<DeviceService::CommandResult> RunSshCommand(orm::DB& db,
                                                   const std::shared_ptr<repository::DeviceRepository>& repo,
                                                   const logger::Logger& log, std::string_view uuid,
                                                   const SshCommand& cmd) {
  auto found = repo->GetByUUID(uuid);
  if (!found) {
    log.Error("獲取設備失敗", {F("device_uuid", uuid), F("error", found.error())});
    return core::Fail(core::Wrap(found.error(), "device not found"));
  }
  const Device& d = *found;
  if (d.LastIP.empty()) return core::Fail("device IP not available");
  auto creds = repository::NewCredentialRepository(db, log);
  auto credential = ChooseCredential(*creds, d.UUID, log);
  if (!credential) return core::Fail(credential.error());
  if (auto st = ExecuteSSHCommand(db, repo, log, d, *credential, cmd.command); !st) {
    log.Error("SSH 命令執行失敗", {F("device_uuid", d.UUID), F("command", cmd.command), F("error", st.error())});
    return core::Fail(core::Wrap(st.error(), std::string(cmd.error_prefix)));
  }
  log.Info(cmd.success, {F("device_uuid", d.UUID), F("device_ip", d.LastIP)});
  return DeviceService::CommandResult{std::string(cmd.success), d.Name};
}

}  // namespace

Result<DeviceService::CommandResult> DeviceService::RebootDevice(std::string_view uuid) {
  return RunSshCommand(db_, repo_, log_, uuid, kReboot);
}

Result<DeviceService::CommandResult> DeviceService::FactoryResetDevice(std::string_view uuid) {
  auto r = RunSshCommand(db_, repo_, log_, uuid, kFactoryReset);
  // The reset AP comes back with a new host key; its pin goes with the old one.
  if (r) {
    if (auto st = KnownHostsAt(KnownHostsFile()).Forget(uuid); !st) {
      log_.Warn("清除主機金鑰失敗", {F("device_uuid", uuid), F("error", st.error())});
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Bulk commands

namespace {

struct BulkTexts {
  std::string_view entry_message;
  std::string_view all_ok;
  std::string_view all_failed;
  std::string_view mixed;
};

}  // namespace

static DeviceService::BulkResult RunBulk(
    const std::vector<std::string>& uuids, repository::DeviceRepository& repo, const BulkTexts& texts, bool unmanage,
    const std::function<Result<DeviceService::CommandResult>(const std::string&)>& command) {
  DeviceService::BulkResult out;
  out.total = static_cast<int64_t>(uuids.size());
  out.results.resize(uuids.size());
  // Each worker writes only its own entries; the index hands them out.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < uuids.size(); i = next++) {
      DeviceService::BulkEntry& e = out.results[i];
      e.device_uuid = uuids[i];
      auto d = repo.GetByUUID(uuids[i]);
      if (!d) {
        e.error = "Device not found";
        continue;
      }
      e.device_name = d->Name;
      if (unmanage && d->HealthStatus != models::kHealthOK) {
        e.error = fmt::format("Device is in {} state, only healthy devices can be unmanaged", d->HealthStatus);
        continue;
      }
      auto r = command(uuids[i]);
      if (!r) {
        e.error = r.error().What();
        continue;
      }
      e.success = true;
      e.message = std::string(texts.entry_message);
      if (unmanage) e.result = *r;
    }
  };
  const size_t workers =
      std::min<size_t>(uuids.size(), static_cast<size_t>(std::max(1, GetDeviceCommandSettings().bulk_parallelism)));
  {
    std::vector<std::jthread> pool;
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
  }
  for (const auto& e : out.results) (e.success ? out.success : out.failed) += 1;
  if (out.success == out.total) {
    out.message = fmt::format(fmt::runtime(texts.all_ok), out.total);
  } else if (out.failed == out.total) {
    out.message = fmt::format(fmt::runtime(texts.all_failed), out.total);
  } else {
    out.message = fmt::format(fmt::runtime(texts.mixed), out.success, out.failed);
  }
  return out;
}

DeviceService::BulkResult DeviceService::BulkRebootDevices(const std::vector<std::string>& uuids) {
  return RunBulk(uuids, *repo_,
                 {"Reboot command sent successfully", "Successfully rebooted all {} devices",
                  "Failed to reboot all {} devices", "Rebooted {} devices, {} failed"},
                 false, [this](const std::string& u) { return RebootDevice(u); });
}

DeviceService::BulkResult DeviceService::BulkFactoryResetDevices(const std::vector<std::string>& uuids) {
  return RunBulk(uuids, *repo_,
                 {"Factory reset command sent successfully", "Successfully factory reset all {} devices",
                  "Failed to factory reset all {} devices", "Factory reset {} devices, {} failed"},
                 false, [this](const std::string& u) { return FactoryResetDevice(u); });
}

DeviceService::BulkResult DeviceService::BulkUnmanageDevices(const std::vector<std::string>& uuids) {
  return RunBulk(uuids, *repo_,
                 {"Device unmanaged successfully", "Successfully unmanaged all {} devices",
                  "Failed to unmanage all {} devices", "Unmanaged {} devices, {} failed"},
                 true, [this](const std::string& u) { return UnmanageDevice(u); });
}

}  // namespace qelvar::services
