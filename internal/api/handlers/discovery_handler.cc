/*
 * Turns discovery requests into calls on one shared discovery service and shapes what it returns
 * into JSON. Bodies pass through BodyObject and TextMember, which let start and confirm carry on
 * with defaults or with the discovered record when the body gives nothing usable, while the
 * interval update insists on an object. Start and stop first ask whether the service is running
 * and refuse with 400 if the request does not fit; clearing skips that question. Confirm and
 * reclaim share one method and differ by a flag. The inventory check asks the device repository
 * instead of the discovery service.
 */
#include "internal/api/handlers/discovery_handler.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/device_common.h"
#include "internal/api/handlers/utils.h"
#include "internal/discovery/json_tree.h"
#include "internal/discovery/service.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"

namespace qelvar::handlers {
namespace {

using logger::F;

int64_t UnixNow() { return discovery::UnixSeconds(core::Now()); }

// Changes ASCII letters only and ignores the locale, so other bytes, UTF-8 included, pass
// unchanged. It gives MAC addresses one spelling before lookups and lets error texts be compared
// regardless of case.
std::string Lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// The members of a JSON body, names matched regardless of case as the
// request binding does. Null when the body is absent or not an object.
std::optional<discovery::JsonNode> BodyObject(const http::Context& c) {
  auto node = discovery::ParseJson(c.Body());
  // A failed parse and a non-object both end as nullopt, so callers cannot tell a missing body
  // from a broken one.
  if (!node || node->kind != discovery::JsonNode::Kind::kObject) return std::nullopt;
  return std::move(*node);
}

// A text member: nullopt when present with another type.
std::optional<std::string> TextMember(const discovery::JsonNode& body, std::string_view name) {
  const discovery::JsonNode* v = body.Member(name);
  // Absent and null give an empty text, which callers read as not given. {"mode": null} therefore
  // keeps the default mode, while {"mode": 5} gives nullopt.
  if (v == nullptr || v->kind == discovery::JsonNode::Kind::kNull) return std::string();
  if (v->kind != discovery::JsonNode::Kind::kString) return std::nullopt;
  return v->text;
}

// An empty list is written as null or as [] depending on the flag; GetDiscoveredDevices uses []
// for the full list and null for the lists by status. The pointers must stay valid for the whole
// call.
void WriteList(core::JsonWriter& w, const std::vector<const discovery::DiscoveredDevice*>& list, bool null_when_empty) {
  if (list.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto* d : list) discovery::WriteJson(w, *d);
  w.EndArray();
}

using core::MillisSince;

}  // namespace

std::unique_ptr<DiscoveryHandler> NewDiscoveryHandler(discovery::Service* service, const logger::Logger& parent) {
  return std::make_unique<DiscoveryHandler>(service, parent);
}

DiscoveryHandler::DiscoveryHandler(discovery::Service* service, const logger::Logger& parent)
    : service_(service), log_(parent.WithModule("discovery_handler")) {}

void DiscoveryHandler::StartDiscovery(http::Context& c) {
  // The steady clock keeps the logged duration right even if the system time is changed during the
  // start.
  const auto start = std::chrono::steady_clock::now();
  const std::string ip = utils::ClientIP(c);
  log_.Debug("Received start discovery request", {F("client_ip", ip), F("user_agent", c.GetHeader("User-Agent"))});
  if (service_->IsRunning()) {
    log_.Warn("Attempted to start already running discovery service");
    return Error(c, 400, "Discovery service is already running");
  }
  // These defaults hold when there is no body, when it cannot be read, or when a member is absent
  // or empty.
  std::string mode = "both", filter = "all";
  if (auto body = BodyObject(c)) {
    auto m = TextMember(*body, "mode");
    auto f = TextMember(*body, "filter");
    // A member of the wrong type spoils the whole body, as a failed binding does.
    if (m && f) {
      // {"mode": "unicast"} gives unicast with filter all. {"mode": "unicast", "filter": 1} gives
      // both and all, because neither member is taken once one has the wrong type.
      if (!m->empty()) mode = *m;
      if (!f->empty()) filter = *f;
    }
  }
  if (mode != "multicast" && mode != "unicast" && mode != "both") {
    return Error(c, 400, "Invalid mode. Must be 'multicast', 'unicast', or 'both'");
  }
  if (filter != "all" && filter != "unmanaged_only") {
    return Error(c, 400, "Invalid filter. Must be 'all' or 'unmanaged_only'");
  }
  // Values outside the two accepted sets have been refused with 400 by now, so a failure here is
  // the service's own and is answered with 500.
  if (auto st = service_->StartWithModeAndFilter(mode, filter); !st) {
    log_.Error("Failed to start discovery service",
               {logger::Err(st.error()), F("mode", mode), F("filter", filter), F("client_ip", ip)});
    return Error(c, 500, utils::ReplyText(st.error()));
  }
  nlohmann::json reply = {
      {"status", "started"}, {"mode", mode}, {"filter", filter}, {"message", "Discovery service started successfully"}};
  // Asked only after a successful start. The warning adds two keys to the reply and leaves the
  // status at 200, so a client has to look for the key to notice it.
  if (service_->HasNetworkWarning()) {
    reply["warning"] =
        "Network configuration mismatch detected. Discovery is running with fallback configuration. Please update "
        "management IP in settings.";
    reply["warningType"] = "network_config";
    log_.Warn("Discovery started with network configuration warning", {F("mode", mode), F("filter", filter)});
  }
  log_.Info("Discovery service started successfully",
            {F("mode", mode), F("filter", filter), F("duration_ms", MillisSince(start)), F("client_ip", ip)});
  log_.Audit("Discovery service started", {F("mode", mode), F("filter", filter), F("client_ip", ip)});
  c.JSON(200, reply);
}

void DiscoveryHandler::StopDiscovery(http::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  const std::string ip = utils::ClientIP(c);
  log_.Debug("Received stop discovery request", {F("client_ip", ip)});
  if (!service_->IsRunning()) {
    log_.Warn("Attempted to stop non-running discovery service");
    return Error(c, 400, "Discovery service is not running");
  }
  if (auto st = service_->Stop(); !st) {
    log_.Error("Failed to stop discovery service", {logger::Err(st.error())});
    return Error(c, 500, utils::ReplyText(st.error()));
  }
  log_.Info("Discovery service stopped successfully", {F("duration_ms", MillisSince(start)), F("client_ip", ip)});
  log_.Audit("Discovery service stopped", {F("client_ip", ip)});
  c.JSON(200, {{"status", "stopped"}, {"message", "Discovery service stopped successfully"}});
}

void DiscoveryHandler::ClearDiscovery(http::Context& c) {
  const std::string ip = utils::ClientIP(c);
  log_.Info("Clearing discovery environment", {F("client_ip", ip)});
  // A failed stop is only logged and the devices are cleared regardless, so this route answers 200
  // in both cases. Stopping comes first, so the list is emptied after the services were told to
  // stop.
  if (auto st = service_->StopAll(); !st) log_.Warn("Error stopping services during clear", {logger::Err(st.error())});
  service_->ClearDevices();
  log_.Info("Discovery environment cleared successfully");
  log_.Audit("Discovery environment cleared", {F("client_ip", ip)});
  c.JSON(200, {{"status", "cleared"}, {"message", "Discovery environment cleaned successfully"}});
}

void DiscoveryHandler::GetStatus(http::Context& c) {
  // Read once, so that is_running and the presence of mode agree within one reply even if the
  // service stops meanwhile.
  const bool running = service_->IsRunning();
  nlohmann::json reply = {{"is_running", running}, {"timestamp", UnixNow()}};
  if (running) reply["mode"] = service_->GetCurrentMode();
  c.JSON(200, reply);
}

void DiscoveryHandler::GetStats(http::Context& c) { c.JSON(200, service_->GetStats()); }

void DiscoveryHandler::GetDiscoveredDevices(http::Context& c) {
  // The lists below hold pointers into this local vector, so it must not be changed or go out of
  // scope before the reply text is written.
  const std::vector<discovery::DiscoveredDevice> devices = service_->GetDiscoveredDevices();
  std::vector<const discovery::DiscoveredDevice*> all, unmanaged, managed, pending;
  for (const auto& d : devices) {
    all.push_back(&d);
    // A device with some other status appears only under devices and in total, so the three lists
    // need not add up: 5 devices with 2 managed, 1 pending and 1 unmanaged leave one that is found
    // only in devices.
    if (d.Status == "unmanaged") unmanaged.push_back(&d);
    if (d.Status == "managed") managed.push_back(&d);
    if (d.Status == "pending") pending.push_back(&d);
  }
  // Keys in byte order, like every map reply.
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("devices");
  WriteList(w, all, false);
  w.Key("managed");
  WriteList(w, managed, true);
  w.Key("pending");
  WriteList(w, pending, true);
  w.Key("timestamp").Int(UnixNow());
  w.Key("total").Int(static_cast<int64_t>(devices.size()));
  w.Key("unmanaged");
  WriteList(w, unmanaged, true);
  w.EndObject();
  // The writer appends into this string, so it may be moved away only after EndObject has closed
  // the text.
  c.JSONText(200, std::move(out));
}

void DiscoveryHandler::GetDevice(http::Context& c) {
  const std::string mac = c.Param("mac");
  auto device = service_->GetDevice(mac);
  if (!device) {
    log_.Debug("Device not found in discovery", {F("mac", logger::Masker::MaskMAC(mac)), logger::Err(device.error())});
    return Error(c, 404, utils::ReplyText(device.error()));
  }
  std::string out;
  core::JsonWriter w(out);
  discovery::WriteJson(w, *device);
  c.JSONText(200, std::move(out));
}

void DiscoveryHandler::CheckDeviceInList(http::Context& c) {
  const std::string mac = Lower(c.Param("mac"));
  log_.Debug("檢查設備是否在設備列表中", {F("mac", logger::Masker::MaskMAC(mac))});
  auto repo = createDeviceService()->Repository();
  auto found = repo->GetByMACAddress(mac);
  bool exists = true;
  if (!found) {
    // Errors are told apart by their text, and only this one clears exists. Any other failure,
    // such as a lost database connection, answers exists true with a warning in the log, so a
    // caller never takes a failed query for an absent device.
    if (found.error().What().find("record not found") != std::string::npos) {
      exists = false;
    } else {
      log_.Warn("設備查詢錯誤，為安全起見假設設備存在",
                {F("mac", logger::Masker::MaskMAC(mac)), logger::Err(found.error())});
    }
  }
  c.JSON(200, {{"exists", exists}, {"mac", mac}});
}

void DiscoveryHandler::ConfirmDevice(http::Context& c) { Confirm(c, false); }
void DiscoveryHandler::ReclaimDevice(http::Context& c) { Confirm(c, true); }

// Settles the device's IP, hands it with the MAC to the service and turns the outcome into a
// status. The reclaim flag picks the log texts and the reply and is passed on to the service.
void DiscoveryHandler::Confirm(http::Context& c, bool reclaim) {
  const std::string mac = Lower(c.Param("mac"));
  const std::string masked = logger::Masker::MaskMAC(mac);
  const std::string ip = utils::ClientIP(c);
  log_.Info(reclaim ? "收到恢復管理設備請求" : "Received confirm device request",
            {F("mac", masked), F("client_ip", ip)});
  std::string device_ip;
  // An address in the body wins, and the discovery list is then not consulted, so a device missing
  // from it still reaches the service. An absent, empty or wrongly typed device_ip falls back to
  // the address recorded by discovery.
  if (auto body = BodyObject(c)) {
    if (auto v = TextMember(*body, "device_ip")) device_ip = *v;
  }
  if (device_ip.empty()) {
    auto device = service_->GetDevice(mac);
    if (!device) {
      log_.Error(reclaim ? "恢復管理時找不到設備" : "Device not found when confirming",
                 {F("mac", masked), logger::Err(device.error())});
      return Error(c, 400, "Device not found or IP not provided");
    }
    device_ip = device->Network.IP;
  }
  log_.Info(reclaim ? "恢復設備管理" : "Confirming device management", {F("mac", masked), F("device_ip", device_ip)});
  // Audited before the attempt, so requests that the service then refuses are on record too.
  log_.Audit(reclaim ? "設備恢復管理請求" : "Device management confirmation initiated",
             {F("mac", masked), F("device_ip", device_ip), F("client_ip", ip)});
  if (auto st = service_->ConfirmDeviceWithOptions(mac, device_ip, reclaim); !st) {
    const std::string text = st.error().What();
    // The status hangs on the wording of the service's error: this exact text gives 400, a text
    // starting with "device not found: " in any case gives 404, and the rest are logged and give
    // 500. Rewording those messages in the service changes the replies.
    if (text == "device is already managed") return Error(c, 400, text);
    if (Lower(text).rfind("device not found: ", 0) == 0) return Error(c, 404, text);
    log_.Error(reclaim ? "恢復管理失敗" : "Failed to confirm device",
               {logger::Err(st.error()), F("mac", masked), F("device_ip", device_ip)});
    return Error(c, 500, text);
  }
  if (reclaim) {
    c.JSON(200, {{"status", "reclaimed"}, {"message", "Device reclaim initiated"}, {"mac", mac}});
  } else {
    c.JSON(200, {{"status", "confirmed"}, {"message", "Device confirmation initiated"}, {"mac", mac}});
  }
}

// Built from constants without asking the service, so an interval set through UpdateConfig does
// not show here.
void DiscoveryHandler::GetConfig(http::Context& c) {
  c.JSON(200, {{"multicast_address", "224.0.0.251"},
               {"multicast_port", 5353},
               {"unicast_port", 8081},
               {"discovery_timeout", 30},
               {"confirm_timeout", 60}});
}

void DiscoveryHandler::UpdateConfig(http::Context& c) {
  auto body = BodyObject(c);
  if (!body) return Error(c, 400, "Invalid request body");
  int64_t interval = 0;
  if (const discovery::JsonNode* v = body->Member("interval");
      v != nullptr && v->kind != discovery::JsonNode::Kind::kNull) {
    // A member that is present but cannot be read as an integer is refused, unlike the start
    // request, where a wrong type falls back to defaults.
    auto i = v->Integer();
    if (!i) return Error(c, 400, "Invalid request body");
    interval = *i;
  }
  // Zero stands for not given. Only a positive number of seconds reaches the service; absent,
  // null, zero and negative values leave the interval alone and get the same 200.
  if (interval > 0) {
    if (auto st = service_->SetDiscoveryInterval(std::chrono::seconds(interval)); !st) {
      return Error(c, utils::FailureStatus(st.error()), utils::ReplyText(st.error()));
    }
  }
  c.JSON(200, {{"status", "updated"}, {"message", "Configuration updated successfully"}});
}

}  // namespace qelvar::handlers
