// End-to-end: an agent reports a high CPU, the health check raises the alert,
// a browser on "/ws/firmware-upgrade" receives its notification, and the
// operator acknowledges, clears and deletes it over the alert API; then a
// restart keeps a stored active alert whose condition still holds.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;

// The fixture writes it into the configuration and Register() sends it in the form; both must
// agree for a device to be accepted.
constexpr char kSecret[] = "e2e-alerts-secret";

// A native monitoring document with the given CPU usage.
std::string Monitoring(double cpu) {
  // Just the CPU usage varies; memory stays at 40 percent so that it gives no alert to confuse
  // with the CPU one. The nested braces become objects because each inner list is a pair that
  // begins with a string.
  return json{{"type", "NetJSONMonitoring"},
              {"general", {{"hostname", "ap-1"}, {"uptime", 100}, {"local_time", "2024-06-10T08:00:00+08:00"}}},
              {"resources",
               {{"cpu", {{"usage", cpu}, {"cores", 2}}},
                {"memory", {{"total", 100}, {"free", 60}, {"used", 40}, {"usage_percent", 40}}}}}}
      .dump();
}

// Runs the server in both modes on a data directory owned by the fixture. Launch() must come first
// in a test, because Api(), Register() and Report() need the process, and Api() also needs the
// token it stores.
class AlertsE2E : public ::testing::TestWithParam<bool> {
 protected:
  // The options are built once and reused by each Launch(), so a restart gets the same database
  // and secrets.
  AlertsE2E() {
    options_.config_yaml = std::string("jwt:\n  secret: e2e-alerts-jwt\nopenwisp:\n  shared_secret: ") + kSecret + "\n";
    options_.env["DATA_PATH"] = (data_.path() / "data").string();
    if (GetParam()) options_.env["IS_PACKAGED"] = "true";
  }
  // A test may have terminated the server itself, or failed before launching it; in both cases
  // there is nothing to stop.
  void TearDown() override {
    if (server_ && server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }
  // Serves as first start and as restart. A process that still runs is terminated before the next
  // is created, since both would use the same data directory, and a new login follows every start.
  void Launch() {
    if (server_ && server_->Running()) {
      ASSERT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
    server_ = std::make_unique<ServerProcess>(options_);
    auto serving = tests::StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
    auto token = tests::LoginToken(*server_);
    ASSERT_TRUE(token) << token.error().What();
    token_ = *token;
  }
  // Sends a request as the logged-in operator and checks its status against "want". Without a
  // response it returns null; a body that is not JSON gives a discarded value instead of an
  // exception, because parsing runs with exceptions off.
  json Api(const std::string& method, const std::string& target, const std::string& body = "", int want = 200) {
    auto r = server_->Request(method, target, body, tests::ApiHeaders(token_));
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    if (!r) return json();
    EXPECT_EQ(r->status, want) << method << " " << target << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  // The number makes each device distinct: 2 gives the address AA:BB:CC:00:00:02 and the name
  // "ap-2". Two calls with the same number would send the same address.
  handlers::testing::Registered Register(int n = 1) {
    auto res = server_->Request("POST", "/controller/register/",
                                handlers::testing::EncodeForm({{"secret", kSecret},
                                                               {"mac_address", fmt::format("AA:BB:CC:00:00:{:02X}", n)},
                                                               {"name", fmt::format("ap-{}", n)},
                                                               {"backend", "netjsonconfig.OpenWrt"}}),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : res.error().What());
    return handlers::testing::ParseRegistration(res ? res->body : "");
  }
  // Reports with the device's own uuid and key, not with the operator's token.
  void Report(const handlers::testing::Registered& ap, double cpu) {
    auto r = tests::PostMonitoring(*server_, ap.uuid, ap.key, Monitoring(cpu));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().What());
  }
  // Filters by condition but not by status, so an alert stays in this list after it is
  // acknowledged.
  json CPUAlerts() { return Api("GET", "/api/v1/monitoring/alerts/?condition=cpu_high")["data"]["alerts"]; }

  // First of the members, so the directory is destroyed after the server object that works in it.
  TempDir data_;
  ServerOptions options_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

TEST_P(AlertsE2E, HighCPUReachesTheBrowserAndTheOperator) {
  Launch();
  const auto ap = Register();

  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  // The socket is connected before the report is sent; a notification raised earlier would have no
  // listener.
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server_->port())});
  // The token travels in the query because a browser's WebSocket interface cannot set an
  // Authorization header.
  ws.handshake("127.0.0.1:" + std::to_string(server_->port()), "/ws/firmware-upgrade?token=" + token_);

  Report(ap, 95);
  // The first periodic health check runs within 30 s; wait for its notification.
  json notice;
  // Set by the reading thread and polled by the watchdog, hence atomic.
  std::atomic<bool> read_done{false};
  // ws.read() below blocks without a limit. This thread waits for read_done, and if WaitUntil()
  // gives up first it shuts the socket down, which makes the read return an error and ends the
  // loop.
  std::thread watchdog([&] {
    if (!qelvar::testing::WaitUntil([&] { return read_done.load(); })) {
      beast::error_code ec;
      // A shutdown wakes the blocked read yet leaves the descriptor open, as the stream still
      // belongs to the main thread.
      ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  });
  // Other messages may arrive on the same socket, so the loop reads on until the CPU notification
  // or an error. After an error notice stays null and the assertion below reports it.
  while (true) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) break;
    json m = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    // The type is tested first: in a message without metadata, value() on the null member would
    // throw.
    if (m.value("type", "") == "notification" &&
        m["data"]["metadata"].value("condition", "") == "alerts.backend.condition.cpu_high") {
      notice = m;
      break;
    }
  }
  // Must be set before the join, or the watchdog would sit out its whole wait and then shut down a
  // socket still in use.
  read_done = true;
  // Joined before the next ASSERT: leaving the test with a joinable thread would end the whole
  // program.
  watchdog.join();
  ASSERT_FALSE(notice.is_null()) << "no cpu_high notification\n" << server_->Describe();
  EXPECT_EQ(notice["data"]["severity"], "error");
  EXPECT_EQ(notice["data"]["device_uuid"], ap.uuid);
  EXPECT_EQ(notice["data"]["metadata"]["deviceName"], "ap-1");
  EXPECT_EQ(notice["data"]["title"], "alerts.backend.notification.new_alert_title");

  // The notification goes out once the pass's batch has committed: the alert
  // is listed at once.
  json alerts = CPUAlerts();
  ASSERT_EQ(alerts.size(), 1u) << alerts.dump();
  const uint64_t id = alerts[0]["id"];
  EXPECT_EQ(alerts[0]["status"], "active");
  EXPECT_EQ(alerts[0]["value"], 95);
  EXPECT_EQ(alerts[0]["device"]["name"], "ap-1");

  // The body names someone else on purpose. The server must take the name from the token, so
  // "admin" is expected below.
  Api("PUT", fmt::format("/api/v1/monitoring/alerts/{}/acknowledge/", id), R"({"acknowledged_by": "mallory"})");
  alerts = CPUAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["status"], "acknowledged");
  EXPECT_EQ(alerts[0]["acknowledged_by"], "admin");  // the logged-in operator

  // The alert is cleared before it is deleted, so the history can still show how it ended.
  Api("PUT", fmt::format("/api/v1/monitoring/alerts/{}/clear/", id), "{}");
  Api("DELETE", fmt::format("/api/v1/monitoring/alerts/{}/", id));
  EXPECT_EQ(CPUAlerts(), json::array());
  auto history = Api("GET", fmt::format("/api/v1/monitoring/alerts/{}/history/", id))["data"]["history"];
  // Newest first, and still readable after the deletion: three entries for creating, acknowledging
  // and clearing, so deleting adds none.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["action"], "cleared_manual");
  EXPECT_EQ(history[2]["action"], "created");
  // Acknowledging, clearing and deleting add no notification of their own.
  auto listed = Api("GET", "/api/v1/notifications/?type=device_alert&page_size=100")["results"];
  int cpu_notices = 0;
  // Each comparison adds 0 or 1, so the sum counts the notifications whose condition mentions the
  // CPU.
  for (const auto& n : listed) cpu_notices += n["metadata"].value("condition", "").find("cpu") != std::string::npos;
  EXPECT_EQ(cpu_notices, 1);
  beast::error_code ec;
  // The overload with an error code is used so that a failed closing handshake does not throw at
  // the end of the test.
  ws.close(websocket::close_code::going_away, ec);
}

TEST_P(AlertsE2E, RestartKeepsAnActiveAlertWhoseConditionHolds) {
  Launch();
  const auto ap = Register();
  const auto silent = Register(2);  // never reports: no status at all
  Report(ap, 95);
  // The server is stopped here so that the rows are inserted while no process has the database
  // open; Launch() then sees nothing running and simply starts a new one.
  ASSERT_EQ(tests::Terminate(*server_), 0) << server_->Describe();

  // An active alert of each device, stored before the restart.
  {
    sql::PoolOptions po;
    po.path = (data_.path() / "data" / "qelvar.db").string();
    auto pool = sql::Pool::Open(po);
    ASSERT_TRUE(pool) << pool.error().What();
    // Both devices get the same row, 95 against a threshold of 80. They differ in what the server
    // knows of them: the first has a report of 95 behind it, the second none.
    for (const std::string& device : {ap.uuid, silent.uuid}) {
      auto res = (*pool)->Exec(
          "INSERT INTO alerts (device_uuid, type, condition, status, message, details, value, threshold, "
          "acknowledged_by, created_at, updated_at) VALUES (?, 'alert', 'cpu_high', 'active', "
          "'CPU usage is above threshold', '', 95, 80, '', datetime('now'), datetime('now'))",
          {device});
      ASSERT_TRUE(res) << res.error().What();
    }
    (*pool)->Close();
  }
  Launch();
  auto alerts = Api("GET", "/api/v1/monitoring/alerts/?status=active&condition=cpu_high")["data"]["alerts"];
  // Two alerts must remain. The first still has its condition met, and for the silent device there
  // is no reading that would say the condition has ended.
  EXPECT_EQ(alerts.size(), 2u) << alerts.dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, AlertsE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

}  // namespace
}  // namespace qelvar::tests
