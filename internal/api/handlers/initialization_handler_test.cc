// The wizard WebSocket over loopback against a scripted wizard: the region
// fallback, the bounded wait of a second connection, a client that leaves
// mid-run, the bound on waiting connections and the refusal of a run once
// the installation is initialized.
#include "internal/api/handlers/initialization_handler.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/services/admin/admin.h"
#include "internal/services/common/common.h"
#include "internal/services/common/websocket_hub_testing.h"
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
using services::kWebSocketReadLimit;
using services::testing::WaitFor;

// Sends `records` progress records; blocks on `gate` first while it is shut.
class ScriptedWizard : public services::InitializationService {
 public:
  core::Status AddCustomInitStep(std::string, std::string, std::function<core::Status()>) override {
    return core::Ok();
  }
  core::Result<std::vector<InitializationStep>> GetInitializationStatus() override { return {}; }
  core::Status Initialize(core::BoundedQueue<InitializationStep>* progress) override {
    // Counted before the gate, so a test that waits for `runs == 1` knows the run has begun and,
    // with the gate shut, is still being held.
    ++runs;
    gate.wait();
    for (int i = 0; i < records; ++i) progress->Push({"s" + std::to_string(i), "k", "completed", i, ""});
    if (installs) initialized = true;
    // Raised after the last push and after `initialized` is set, so `finished == 1` means this run
    // pushes nothing more and no longer reads `records`, which has no lock.
    ++finished;
    return core::Ok();
  }
  core::Result<bool> IsInitialized() override { return initialized.load(); }
  // Keeps one line per call and only the number of NTP servers: region "usa", country "US", zone
  // "UTC-5" and one server become "usa|US|UTC-5|1".
  void SetRegionConfig(std::string region, std::string country, std::string tz, std::vector<std::string> ntp) override {
    std::lock_guard lock(mu);
    regions.push_back(region + "|" + country + "|" + tz + "|" + std::to_string(ntp.size()));
  }

  // Open by default, so a run passes straight through. A test that wants to hold a run assigns the
  // future of its own promise before its clients connect, because the field has no lock; being
  // shared, one promise releases each run that waits on it.
  std::shared_future<void> gate = Ready();
  int records = 2;
  bool installs = false;  // a finished run leaves the installation initialized
  std::atomic<bool> initialized{false};
  std::atomic<int> runs{0}, finished{0};
  std::mutex mu;
  std::vector<std::string> regions;  // guarded by mu

  static std::shared_future<void> Ready() {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }
};

// A blocking client that connects and upgrades in its constructor; `ioc` is not run, since
// synchronous calls do not need it. A refused upgrade does not throw: it leaves `upgraded` false
// and the server's status and body in `handshake`.
struct Client {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  websocket::response_type handshake;  // the server's answer to the upgrade
  bool upgraded = false;
  Client(uint16_t port, const std::string& target) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    beast::error_code ec;
    ws.handshake(handshake, "127.0.0.1", target, ec);
    upgraded = !ec;
  }
  // Waits for one whole message. Any error, a normal close included, becomes nullopt, which is
  // what ends the tests' `while` loops; text that is not JSON throws.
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
    // The route looks up `handler_` on each request, so a test can assign a handler with other
    // limits after the server has started.
    server_.engine.GET("/init", [this](http::Context& c) { handler_->Initialize(c); });
    server_.Start();
  }
  const std::string kConfig =
      R"({"type":"config","region":"usa","countryCode":"US","timezone":"UTC-5","ntpServers":["a"]})";

  std::shared_ptr<ScriptedWizard> wizard_ = std::make_shared<ScriptedWizard>();
  logger::testing::Capture logs_;
  std::unique_ptr<InitializationHandler> handler_;
  // Declared last and so destroyed first, then the handler, while the log capture and the wizard
  // that it uses still exist.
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
  // Two scripted records and one closing message.
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.back()["status"], "completed");
  std::lock_guard lock(wizard_->mu);
  EXPECT_EQ(wizard_->regions, std::vector<std::string>{"europe|TW|Asia/Taipei|2"});
}

// The one message the wizard reads is held to a browser message's size: one
// at the limit is taken, a larger one closes the connection as soon as its
// frame head announces it, before any of its payload is read or kept.
TEST_F(InitializationHandlerTest, RegionMessageOverTheReadLimitClosesTheConnection) {
  handler_ = NewInitializationHandler(wizard_, nullptr, tests::CaptureLogger(logs_.Fd()),
                                      {.region_wait = 60s, .run_wait = 60s, .start_pause = 0ms});
  std::string padded = kConfig;
  // The insert goes before the closing brace: spaces, then `,"x":""`, which is 7 characters. A
  // config of n characters thus grows to n + (limit - n - 7) + 7 = limit, and the text is still
  // valid JSON.
  padded.insert(padded.size() - 1, std::string(kWebSocketReadLimit - padded.size() - 7, ' ') + ",\"x\":\"\"");
  ASSERT_EQ(padded.size(), kWebSocketReadLimit);
  {
    Client at_limit(server_.Port(), "/init");
    at_limit.Read();
    at_limit.Send(padded);
    auto received = at_limit.Read();
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["region"], "usa");
    while (at_limit.Read()) {
    }
  }

  Client over(server_.Port(), "/init");
  EXPECT_EQ((*over.Read())["type"], "ready");
  // A masked text frame announcing 256 MiB, then 1 KiB of it.
  std::string frame = {'\x81', '\xff', 0, 0, 0, 0, 0x10, 0, 0, 0, 'm', 'a', 's', 'k'};
  // The eight length bytes are 0x10000000, or 268435456. The initializer list keeps the zero bytes
  // that a C string would stop at. With just 1 KiB of payload sent, a server that waited for the
  // whole message would not answer.
  frame += std::string(1024, 'x');
  asio::write(over.ws.next_layer(), asio::buffer(frame));
  beast::flat_buffer buf;
  beast::error_code ec;
  over.ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(over.ws.reason().code, websocket::close_code::too_big);
  ASSERT_TRUE(WaitFor([&] { return tests::EntriesWith(logs_.Text(), "讀取地區配置失敗").size() == 1; }));
  EXPECT_EQ(wizard_->runs, 1) << "only the message at the limit ran the wizard";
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
  // The gate stays shut past the 300 ms `run_wait`, so the next message is the refusal; no
  // "config_received" comes before it.
  auto refused = second.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, json({{"status", "failed"}, {"error", "another initialization run is still in progress"}}));
  EXPECT_FALSE(second.Read()) << "then the connection ends";

  // Opened only after the refusal, which shows that the waiting client was turned away by time and
  // not by the first run's end.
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
  // Reached only if all 40 pushes return although nobody reads the socket any more.
  ASSERT_TRUE(WaitFor([&] { return wizard_->finished == 1; }));

  wizard_->records = 1;
  Client next(server_.Port(), "/init");
  next.Read();
  next.Send(kConfig);
  std::vector<json> rest;
  while (auto m = next.Read()) rest.push_back(*m);
  // "config_received", one record and the closing message; getting that far also shows that the
  // abandoned run gave up its turn.
  ASSERT_EQ(rest.size(), 3u) << json(rest).dump();
  EXPECT_EQ(rest.back()["status"], "completed");
}

// The threads of the wizard's sessions and runs in this process.
size_t ThreadCount() {
  // Linux only: each entry of /proc/self/task is a thread and its `comm` file holds the name. A
  // thread that ends between the listing and the open gives an empty name and is not counted.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("init-", 0) == 0) ++n;
  }
  return n;
}

TEST_F(InitializationHandlerTest, WaitingPlacesAreBoundedAndGivenUpByClientsThatLeave) {
  // Waits of 60 s cannot run out within the 30 s checks below, so a place that becomes free was
  // given up by a client that left.
  handler_ = NewInitializationHandler(wizard_, nullptr, tests::CaptureLogger(logs_.Fd()),
                                      {.region_wait = 60s, .run_wait = 60s, .start_pause = 0ms, .max_sessions = 3});
  std::promise<void> open;
  wizard_->gate = open.get_future().share();
  ASSERT_EQ(ThreadCount(), 0u);
  Client running(server_.Port(), "/init");
  running.Read();
  running.Send(kConfig);
  running.Read();
  ASSERT_TRUE(WaitFor([&] { return wizard_->runs == 1; }));
  EXPECT_EQ(ThreadCount(), 2u) << "the running session and its run";

  // Two wait for their turn (one silent, one with its region) and fill the bound.
  auto waiting = std::make_unique<Client>(server_.Port(), "/init");
  auto silent = std::make_unique<Client>(server_.Port(), "/init");
  ASSERT_TRUE(waiting->upgraded && silent->upgraded);
  waiting->Read();
  silent->Read();
  waiting->Send(kConfig);
  // One running and two waiting make three, the whole of `max_sessions`, so the fourth gets a
  // plain HTTP 503 instead of an upgrade.
  Client refused(server_.Port(), "/init");
  EXPECT_FALSE(refused.upgraded);
  EXPECT_EQ(refused.handshake.result_int(), 503);
  EXPECT_EQ(json::parse(refused.handshake.body()), json({{"error", "too many initialization sessions"}}));

  // The running session, its run and the two waiting sessions; the refused connection has no
  // thread.
  EXPECT_EQ(ThreadCount(), 4u);
  // Both leave: their threads end long before the waits' limits, nothing runs for them.
  beast::error_code ec;
  waiting->ws.next_layer().close(ec);
  silent->ws.next_layer().close(ec);
  ASSERT_TRUE(WaitFor([&] { return ThreadCount() == 2; }, 30s)) << ThreadCount();
  Client next(server_.Port(), "/init");
  EXPECT_TRUE(next.upgraded) << next.handshake.result_int();
  next.Read();
  next.Send(kConfig);

  open.set_value();
  while (running.Read()) {
  }
  std::vector<json> rest;
  while (auto m = next.Read()) rest.push_back(*m);
  // "config_received", two records and the closing message.
  ASSERT_EQ(rest.size(), 4u) << json(rest).dump();
  EXPECT_EQ(rest.back()["status"], "completed");
  EXPECT_EQ(wizard_->runs, 2) << "the two that left never ran";
  ASSERT_TRUE(WaitFor([&] { return ThreadCount() == 0; }, 30s)) << ThreadCount();
}

TEST_F(InitializationHandlerTest, AQueuedRunAfterTheInstallationIsInitializedIsRefused) {
  // Makes the first run flip `initialized` while the second connection, admitted earlier without a
  // token, is still waiting.
  wizard_->installs = true;
  handler_ = NewInitializationHandler(wizard_, nullptr, tests::CaptureLogger(logs_.Fd()),
                                      {.region_wait = 60s, .run_wait = 60s, .start_pause = 0ms});
  std::promise<void> open;
  wizard_->gate = open.get_future().share();
  Client first(server_.Port(), "/init");
  first.Read();
  first.Send(kConfig);
  first.Read();
  ASSERT_TRUE(WaitFor([&] { return wizard_->runs == 1; }));
  Client second(server_.Port(), "/init");
  second.Read();
  second.Send(kConfig);
  // The second client has to be admitted before this; later it would need a token, as `late` does
  // below.
  open.set_value();
  while (first.Read()) {
  }
  auto refused = second.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, json({{"status", "failed"}, {"error", "system already initialized"}}));
  EXPECT_FALSE(second.Read());
  EXPECT_EQ(wizard_->runs, 1);
  std::lock_guard lock(wizard_->mu);
  EXPECT_EQ(wizard_->regions.size(), 1u) << "the refused run stored nothing";

  // Once initialized the route wants a token before anything else.
  Client late(server_.Port(), "/init");
  EXPECT_FALSE(late.upgraded);
  EXPECT_EQ(late.handshake.result_int(), 401);
}

}  // namespace
}  // namespace qelvar::handlers
