// The wizard WebSocket over loopback against a scripted wizard: the region
// fallback, the bounded wait of a second connection, and a client that
// leaves mid-run.
#include "internal/api/handlers/initialization_handler.h"

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/initialization_service.h"
#include "internal/services/websocket_hub_testing.h"
#include "pkg/logger/test_capture.h"
#include "tests/log_entries.h"

namespace qelvar::handlers {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;
using services::InitializationStep;
using services::testing::WaitFor;

// Sends `records` progress records; blocks on `gate` first while it is shut.
class ScriptedWizard : public services::InitializationService {
 public:
  core::Status AddCustomInitStep(std::string, std::string, std::function<core::Status()>) override { return core::Ok(); }
  core::Result<std::vector<InitializationStep>> GetInitializationStatus() override { return {}; }
  core::Status Initialize(core::BoundedQueue<InitializationStep>* progress) override {
    ++runs;
    gate.wait();
    for (int i = 0; i < records; ++i) progress->Push({"s" + std::to_string(i), "k", "completed", i, ""});
    ++finished;
    return core::Ok();
  }
  core::Result<bool> IsInitialized() override { return false; }
  void SetRegionConfig(std::string region, std::string country, std::string tz, std::vector<std::string> ntp) override {
    std::lock_guard lock(mu);
    regions.push_back(region + "|" + country + "|" + tz + "|" + std::to_string(ntp.size()));
  }

  std::shared_future<void> gate = Ready();
  int records = 2;
  std::atomic<int> runs{0}, finished{0};
  std::mutex mu;
  std::vector<std::string> regions;  // guarded by mu

  static std::shared_future<void> Ready() {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }
};

struct Client {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  Client(uint16_t port, const std::string& target) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", target);
  }
  std::optional<json> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return std::nullopt;
    return json::parse(beast::buffers_to_string(buf.data()));
  }
  void Send(const std::string& text) { ws.write(asio::buffer(text)); }
};

class InitializationHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = NewInitializationHandler(wizard_, nullptr, tests::CaptureLogger(logs_.Fd()),
                                        {.region_wait = 300ms, .run_wait = 300ms, .start_pause = 0ms});
    server_.engine.GET("/init", [this](http::Context& c) { handler_->Initialize(c); });
    server_.Start();
  }
  const std::string kConfig = R"({"type":"config","region":"usa","countryCode":"US","timezone":"UTC-5","ntpServers":["a"]})";

  std::shared_ptr<ScriptedWizard> wizard_ = std::make_shared<ScriptedWizard>();
  logger::testing::Capture logs_;
  std::unique_ptr<InitializationHandler> handler_;
  services::testing::LoopbackServer server_;
};

TEST_F(InitializationHandlerTest, SilentClientGetsTheFallbackRegionFromTheQuery) {
  Client c(server_.Port(), "/init?region=europe");
  EXPECT_EQ((*c.Read())["type"], "ready");
  auto received = c.Read();
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["region"], "europe");
  std::vector<json> rest;
  while (auto m = c.Read()) rest.push_back(*m);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.back()["status"], "completed");
  std::lock_guard lock(wizard_->mu);
  EXPECT_EQ(wizard_->regions, std::vector<std::string>{"europe|TW|Asia/Taipei|2"});
}

TEST_F(InitializationHandlerTest, SecondConnectionWaitsBoundedWhileARunHoldsTheLock) {
  std::promise<void> open;
  wizard_->gate = open.get_future().share();
  Client first(server_.Port(), "/init");
  first.Read();
  first.Send(kConfig);
  EXPECT_EQ((*first.Read())["type"], "config_received");
  ASSERT_TRUE(WaitFor([&] { return wizard_->runs == 1; }));

  Client second(server_.Port(), "/init");
  EXPECT_EQ((*second.Read())["type"], "ready");
  second.Send(kConfig);
  auto refused = second.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, json({{"status", "failed"}, {"error", "another initialization run is still in progress"}}));
  EXPECT_FALSE(second.Read()) << "then the connection ends";

  open.set_value();
  std::vector<json> rest;
  while (auto m = first.Read()) rest.push_back(*m);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.back()["status"], "completed");
  EXPECT_EQ(wizard_->runs, 1);
}

TEST_F(InitializationHandlerTest, ClientLeavingMidRunLetsTheRunFinishAndFreesTheLock) {
  wizard_->records = 40;  // more than the progress queue holds
  std::promise<void> open;
  wizard_->gate = open.get_future().share();
  {
    Client gone(server_.Port(), "/init");
    gone.Read();
    gone.Send(kConfig);
    gone.Read();
    ASSERT_TRUE(WaitFor([&] { return wizard_->runs == 1; }));
    beast::error_code ec;
    gone.ws.next_layer().close(ec);
  }
  open.set_value();
  ASSERT_TRUE(WaitFor([&] { return wizard_->finished == 1; }));

  wizard_->records = 1;
  Client next(server_.Port(), "/init");
  next.Read();
  next.Send(kConfig);
  std::vector<json> rest;
  while (auto m = next.Read()) rest.push_back(*m);
  ASSERT_EQ(rest.size(), 3u) << json(rest).dump();
  EXPECT_EQ(rest.back()["status"], "completed");
}

}  // namespace
}  // namespace qelvar::handlers
