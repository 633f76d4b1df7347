// Concurrency of the Wi-Fi session engine: reports of several APs, the views,
// the timeout check, device clears and persistence passes at once. Meant to
// run in a -fsanitize=thread build as well; it only checks that every
// operation finished and the engine's figures agree with the tables.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/services/wifi/wifi_session_service.h"
#include "internal/services/wifi/wifi_session_testing.h"

namespace qelvar::services {
namespace {

using testing::Entry;
using testing::WifiFixture;

TEST(WifiStressTest, ReportsViewsTimeoutsClearsAndPersistsAtOnce) {
  WifiFixture f;
  const std::vector<std::string> aps = {testing::kAP1, testing::kAP2, "33333333-3333-4333-8333-333333333333",
                                        "44444444-4444-4444-8444-444444444444"};
  f.AddDevice(aps[2], "AP 3", "aa:00:00:00:00:03");
  f.AddDevice(aps[3], "AP 4", "aa:00:00:00:00:04");
  auto opts = f.Options();
  opts.session_timeout = std::chrono::seconds(30);
  auto e = f.Make(std::move(opts));
  constexpr int kRounds = 40;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (size_t a = 0; a < aps.size(); ++a) {
    threads.emplace_back([&, a] {
      for (int r = 0; r < kRounds; ++r) {
        nlohmann::json t = nlohmann::json::object();
        // Clients come and go, and reconnect now and then.
        for (int c = 0; c < 12; ++c) {
          if ((c + r) % 5 == 0) continue;
          auto entry = Entry(r % 7 == 0 ? 5 : 60 + r, c % 2 ? "wlan0" : "wlan1");
          entry["rx_bytes"] = r * 100 + c;
          t["c" + std::to_string(c)] = entry;
        }
        if (!e->UpdateWifiClients(aps[a], t)) ++errors;
        f.Advance(std::chrono::seconds(7));
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      (void)e->GetAllActiveSessions();
      (void)e->GetActiveSessions(testing::kAP1);
      models::WifiSessionFilter filter;
      filter.Page = 1;
      filter.PageSize = 20;
      (void)e->GetSessionHistory(filter);
      (void)e->GetWifiClients({});
      for (const auto& s : e->GetAllActiveSessions()) {
        if (e->IsTemporaryID(s.ID)) (void)e->GetSessionTrendData(s.ID);
      }
    }
  });
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      e->checkTimeoutSessions();
      e->flushMetrics();
      if (r % 10 == 5) (void)e->ClearDeviceSessions(aps[3]);
    }
  });
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds / 4; ++r) e->persistToSQLite();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  // How many sessions are still open here depends on how the threads were
  // scheduled (all may have timed out or been cleared): one last report leaves
  // some open for the stop to close.
  ASSERT_TRUE(e->UpdateWifiClients(aps[0], nlohmann::json{{"c0", Entry(60, "wlan0")}}));
  e->Stop();
  // Everything that ended is stored; no two open rows for one AP and client.
  EXPECT_EQ(e->GetCounts().pending, 0);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM (SELECT device_uuid, wifi_client_mac FROM wifi_sessions WHERE stop_time IS "
                    "NULL GROUP BY 1, 2 HAVING COUNT(*) > 1)"),
            0);
  EXPECT_GT(f.Count("SELECT COUNT(*) FROM wifi_sessions WHERE close_reason = 'app_shutdown'"), 0);
}

}  // namespace
}  // namespace qelvar::services
