// The default-mode monitoring intake hands each interface's stations to the
// Wi-Fi session engine after its own commit; a report that ends a session
// persists it on the report's thread without meeting a locked database.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/services/monitoring/monitor_service.h"
#include "internal/services/wifi/wifi.h"
#include "internal/services/wifi/wifi_session_testing.h"
#include "pkg/netjson/monitoring.h"

namespace qelvar::services {
namespace {

using testing::kAP1;
using testing::WifiFixture;

// An agent-form report of one radio with the given stations.
std::string AgentReport(const std::vector<std::string>& macs) {
  nlohmann::json clients = nlohmann::json::array();
  for (const auto& m : macs) {
    clients.push_back({{"mac", m},
                       {"signal", -50},
                       {"bytes", {{"rx", 1.8765432109876e+14}, {"tx", 2000}}},
                       {"rate", {{"rx", 100}, {"tx", 50}}},
                       {"ht", true},
                       {"wmm", true}});
  }
  nlohmann::json doc = {
      {"type", "DeviceMonitoring"},
      {"general", {{"hostname", "lobby"}, {"uptime", 100}, {"local_time", 1714560000}}},
      {"interfaces", nlohmann::json::array({{{"name", "wlan0"},
                                             {"type", "wireless"},
                                             {"wireless",
                                              {{"ssid", "Office"},
                                               {"mode", "access_point"},
                                               {"clients", clients.empty() ? nlohmann::json::object() : clients}}}}})}};
  return doc.dump();
}

TEST(WifiIntakeTest, DefaultModeReportEndsASessionAndStoresIt) {
  WifiFixture f;
  auto engine = f.Make();
  MonitorServiceOptions mo;
  mo.packaged = false;
  auto monitor = NewMonitorService(f.db(), f.DataDir(), mo);
  ASSERT_TRUE(monitor);
  monitor->SetWifiSessionService(engine.get());

  netjson::NetJSONMonitoring doc;
  ASSERT_TRUE(doc.UnmarshalJSON(AgentReport({"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"})));
  ASSERT_TRUE(monitor->CollectMetrics(kAP1, doc, "127.0.0.1"));
  auto open = engine->GetAllActiveSessions();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].DownloadBytes, 187654321098760);

  // Three minutes later only one station is left: the other session ends and
  // is stored on this thread.
  f.Advance(std::chrono::seconds(181));
  netjson::NetJSONMonitoring later;
  ASSERT_TRUE(later.UnmarshalJSON(AgentReport({"aa:bb:cc:00:00:01"})));
  ASSERT_TRUE(monitor->CollectMetrics(kAP1, later, "127.0.0.1"));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_sessions WHERE wifi_client_mac = 'aa:bb:cc:00:00:02' AND "
                    "close_reason = 'client_disconnected'"),
            1);
  EXPECT_FALSE(f.ConsoleHas("database is locked"));
  EXPECT_TRUE(f.ConsoleHas("✅ Persisted 1/1 WiFi sessions to SQLite"));
  monitor->Close();
}

}  // namespace
}  // namespace qelvar::services
