// Notification creation with its live push to 100 connected browsers, in
// process: the hub behind a loopback HTTP server, 100 WebSocket clients each
// reading on a thread of its own, 250 notifications created one after another
// through the service (stored, then handed to the hub). Figures: created and
// pushed notifications per second, and the p99 of the push, from the start of
// a creation to its arrival at a browser (over every browser's copies).
// Printed without aims.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "internal/services/alerts/alerts.h"
#include "internal/services/common/common.h"
#include "platform/http/server.h"

namespace {

using namespace qelvar;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

constexpr int kBrowsers = 100;
constexpr int kNotifications = 250;  // within a browser's send queue (256): no browser is dropped

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qelvar-notification-bench-{}", ::getpid());
  FILE* devnull = std::fopen("/dev/null", "w");
  auto db = bench::OpenBenchDatabase(dir, devnull);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().What().c_str());
    return 1;
  }

  std::vector<int64_t> started(kNotifications, 0);  // written before the push, read after receipt
  std::vector<std::vector<double>> latencies(kBrowsers);
  std::atomic<int> connected{0};
  double per_second = 0;
  {
    bench::Quiet quiet;
    auto hub = services::NewWebSocketHub(logger::Logger{});
    hub->Start();
    http::Engine engine;
    engine.GET("/ws", [&](http::Context& c) {
      auto ws = c.UpgradeWebSocket(services::HubConnectionOptions());
      if (ws) hub->ServeWS(*ws);
    });
    http::Server server(engine, http::ServerOptions{.address = "127.0.0.1:0"});
    if (!server.Listen()) return 1;
    std::jthread serve([&] { (void)server.Serve(); });

    std::vector<std::thread> browsers;
    for (int b = 0; b < kBrowsers; ++b) {
      browsers.emplace_back([&, b] {
        asio::io_context ioc;
        websocket::stream<asio::ip::tcp::socket> ws{ioc};
        boost::beast::error_code ec;
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.Port()}, ec);
        if (!ec) ws.handshake("127.0.0.1:" + std::to_string(server.Port()), "/ws", ec);
        if (ec) return;
        ++connected;
        for (int got = 0; got < kNotifications; ++got) {
          boost::beast::flat_buffer buf;
          ws.read(buf, ec);
          if (ec) return;
          const int64_t at = NowNs();
          auto m = nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
          const int index = std::stoi(m["data"]["title"].get<std::string>());
          latencies[b].push_back(static_cast<double>(at - started[index]) / 1e6);
        }
        ws.close(websocket::close_code::normal, ec);
      });
    }
    while (connected < kBrowsers || hub->ClientCount() < static_cast<size_t>(kBrowsers)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto service = services::NewNotificationService(*db, hub, logger::Logger{}, {.packaged = false, .cache = {}});
    models::CreateNotificationRequest req;
    req.Type = "device_alert";
    req.Severity = "error";
    req.Message = "alerts.backend.notification.new_alert_message";
    const auto start = Clock::now();
    for (int i = 0; i < kNotifications; ++i) {
      req.Title = std::to_string(i);
      started[i] = NowNs();
      (void)service->CreateNotification(req);
    }
    per_second = kNotifications / std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : browsers) t.join();
    (void)server.Shutdown(std::chrono::seconds(5));
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  const double p99 = bench::Percentile(all, 0.99);
  const double p50 = bench::Percentile(all, 0.5);
  std::printf("copies received: %zu of %d\n", all.size(), kBrowsers * kNotifications);
  bench::Report(fmt::format("notifications created and pushed to {} browsers", kBrowsers),
                fmt::format("{:.0f} /s", per_second), "-", true);
  bench::Report("notification push p50", fmt::format("{:.2f} ms", p50), "-", true);
  bench::Report("notification push p99", fmt::format("{:.2f} ms", p99), "-", true);
  std::fclose(devnull);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
