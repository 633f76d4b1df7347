/*
 * Builds the discovery service at start and connects its handler to the routes. SetupDiscovery
 * gathers the management network, the shared secret and the system identity into one config,
 * creates the service from it and then the handler from the service. RegisterDiscoveryRoutes takes
 * the handler from the slot in this file, so it must run after a successful setup. Settings or an
 * identity that cannot be read are replaced by fallbacks; only a missing service or handler makes
 * setup return false.
 */
#include "internal/api/routes/discovery_setup.h"

#include "internal/api/handlers/discovery_handler.h"
#include "internal/api/routes/routes.h"
#include "internal/api/routes/slots.h"
#include "internal/database/database.h"
#include "internal/discovery/service.h"
#include "internal/repository/settings_repository.h"
#include "internal/services/admin/admin.h"
#include "internal/services/settings/settings.h"
#include "pkg/openwisp/openwisp.h"
#include "platform/core/time.h"

namespace qelvar::routes {
namespace {

// Used for a setting that is absent or empty, and for both values when the settings cannot be
// read.
constexpr std::string_view kDefaultManagementIP = "10.9.0.87";
constexpr std::string_view kDefaultManagementMask = "255.255.255.0";

// Never destroyed: the coordinator's threads may run until the process ends.
std::unique_ptr<handlers::DiscoveryHandler>& Handler() {
  static auto* h = new std::unique_ptr<handlers::DiscoveryHandler>();
  return *h;
}

// The management IP and netmask of the settings (non-empty values, a later
// row wins), each defaulting.
std::pair<std::string, std::string> ManagementNetwork(const std::vector<models::SystemSettings>& settings) {
  std::string ip(kDefaultManagementIP), mask(kDefaultManagementMask);
  for (const auto& s : settings) {
    if (s.Value.empty()) continue;
    if (s.Key == "network.management_ip") ip = s.Value;
    if (s.Key == "network.management_netmask") mask = s.Value;
  }
  return {ip, mask};
}

}  // namespace

bool SetupDiscovery(const config::Config& cfg, services::SettingsService& settings,
                    std::shared_ptr<repository::SettingsRepository> store, const logger::Logger& log) {
  // 40.
  std::string management_ip(kDefaultManagementIP), management_mask(kDefaultManagementMask);
  // Not fatal: the defaults set above stay in effect.
  if (auto all = settings.GetSystemSettings(); !all) {
    RoutesFailureLogger().Warn("Failed to get system settings", {logger::Err(all.error())});
  } else {
    std::tie(management_ip, management_mask) = ManagementNetwork(*all);
    debugLog("Loaded management network settings: {}/{}", management_ip, management_mask);
  }

  // 41 and 42. The secret in effect is the one registration checks.
  const std::string shared_secret(
      openwisp::SecretInEffect(cfg.OpenWISP.SharedSecret, cfg.OpenWISP.DefaultSharedSecret));
  discovery::Config dc;
  dc.ACID = cfg.Discovery.ACID.empty() ? "default-ac-id" : cfg.Discovery.ACID;
  dc.Organization = cfg.Discovery.Organization.empty() ? "default-org" : cfg.Discovery.Organization;
  const std::string& address = cfg.Server.Address;
  dc.ACURL = !address.empty() && address[0] == ':' ? "http://" + management_ip + address : "http://" + address;
  dc.SharedSecret = shared_secret;

  auto identity_service = services::NewSystemIdentityService(database::DB(), log);
  debugLog("System identity service created");
  if (auto identity = identity_service->GetOrCreateSystemIdentity()) {
    dc.SystemUUID = identity->SystemUUID;
    dc.SystemSecret = identity->SystemSecret;
  } else {
    // For this run only; the next start tries again.
    log.Error("Failed to get system identity", {logger::Err(identity.error())});
    // The ACID has its default by now, so this is never empty: without a configured one it is
    // "default-ac-id".
    dc.SystemUUID = dc.ACID;
    dc.SystemSecret = shared_secret;
  }
  dc.Logger = log;
  const std::string timeout_text = cfg.Discovery.SessionTimeout.empty() ? "5m" : cfg.Discovery.SessionTimeout;
  if (auto d = core::ParseDuration(timeout_text)) dc.SessionTimeout = *d;  // unreadable: zero, then 60 s
  dc.EnableScanner = true;
  dc.ManagementIP = management_ip;
  dc.ManagementMask = management_mask;

  // The config is moved away here, so every field must be set before this call.
  auto service = discovery::NewService(std::move(dc));
  if (!service) {
    log.Error("Failed to create discovery service");
    return false;
  }
  debugLog("Discovery service created");
  // Set before the handler is made, since the handler works on this raw pointer and does not own
  // the service.
  GlobalDiscoveryService = service.release();  // lives for the process
  // Read at every start and confirm; only reads the store, so any thread may call it.
  GlobalDiscoveryService->SetConfigUpdater([store] {
    // The captured shared pointer keeps the store alive as long as the callback. A missing store
    // or a failed read gives the defaults, not the values read last.
    if (!store) return std::pair<std::string, std::string>(kDefaultManagementIP, kDefaultManagementMask);
    auto all = store->GetSystemSettings();
    if (!all) return std::pair<std::string, std::string>(kDefaultManagementIP, kDefaultManagementMask);
    // The same selection as at start, so both apply the same rules to empty and repeated rows.
    return ManagementNetwork(*all);
  });
  Handler() = handlers::NewDiscoveryHandler(GlobalDiscoveryService, log);
  if (!Handler()) {
    log.Error("Failed to create discovery handler");
    return false;
  }
  debugLog("Discovery handler created");
  return true;
}

void RegisterDiscoveryRoutes(RouteTable& t) {
  // The pointer is taken once and bound into every route below; replacing the handler in the slot
  // later would leave the routes with a destroyed object.
  handlers::DiscoveryHandler* h = Handler().get();
  using H = handlers::DiscoveryHandler;
  t.Add("POST", "/api/v1/discovery/start", Guard::kOperator, Bind(h, &H::StartDiscovery));
  t.Add("POST", "/api/v1/discovery/stop", Guard::kOperator, Bind(h, &H::StopDiscovery));
  t.Add("POST", "/api/v1/discovery/clear", Guard::kOperator, Bind(h, &H::ClearDiscovery));
  t.Add("GET", "/api/v1/discovery/status", Guard::kOperator, Bind(h, &H::GetStatus));
  t.Add("GET", "/api/v1/discovery/stats", Guard::kOperator, Bind(h, &H::GetStats));
  t.Add("GET", "/api/v1/discovery/devices", Guard::kOperator, Bind(h, &H::GetDiscoveredDevices));
  t.Add("GET", "/api/v1/discovery/devices/:mac", Guard::kOperator, Bind(h, &H::GetDevice));
  t.Add("GET", "/api/v1/discovery/devices/:mac/check", Guard::kOperator, Bind(h, &H::CheckDeviceInList));
  t.Add("POST", "/api/v1/discovery/devices/:mac/confirm", Guard::kOperator, Bind(h, &H::ConfirmDevice));
  t.Add("POST", "/api/v1/discovery/devices/:mac/reclaim", Guard::kOperator, Bind(h, &H::ReclaimDevice));
  t.Add("GET", "/api/v1/discovery/config", Guard::kOperator, Bind(h, &H::GetConfig));
  t.Add("PUT", "/api/v1/discovery/config", Guard::kOperator, Bind(h, &H::UpdateConfig));
}

}  // namespace qelvar::routes
