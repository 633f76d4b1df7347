// The hub connection's handler behind a real server on loopback, reached by
// Beast clients with and without an Origin.
#include "internal/api/handlers/websocket_handler.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/services/common/websocket_hub_testing.h"
#include "pkg/logger/test_capture.h"
#include "tests/log_entries.h"

namespace qelvar::handlers {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

class WebSocketHandlerTest : public ::testing::Test {
 protected:
  // Routes are registered before the server starts, so a client that connects already finds the
  // upgrade route in place.
  void SetUp() override {
    // One hub per process, like the server; its log file outlives every test.
    static logger::testing::Capture* hub_logs = new logger::testing::Capture();
    // Whichever test runs first creates the hub and later ones share it, so client counts have to
    // be compared with a starting value, not with zero.
    if (!services::GlobalWebSocketHub()) services::InitWebSocketHub(tests::CaptureLogger(hub_logs->Fd()));
    server_.engine.GET("/ws/firmware-upgrade",
                       HubConnection(tests::CaptureLogger(logs_.Fd()), {"https://ui.example:8443"}));
    server_.Start();
  }
  std::string Host() const { return server_.Host(); }
  // Each call reads the captured text afresh, so a result holds just the entries written up to
  // that moment.
  std::vector<nlohmann::json> Logged(std::string_view message) const {
    return tests::EntriesWith(logs_.Text(), message);
  }

  logger::testing::Capture logs_;
  services::testing::LoopbackServer server_;
};

using services::testing::WaitFor;

TEST_F(WebSocketHandlerTest, OriginRuleDecidesTheUpgrade) {
  struct Case {
    std::string origin;
    int status;  // 101 upgraded, else the refusal
  };
  const std::vector<Case> cases = {
      {"", 101},
      {"http://" + Host(), 101},
      {"HTTP://" + Host(), 101},
      {"https://ui.example:8443", 101},
      {"http://127.0.0.1:1", 403},
      {"https://evil.example", 403},
      {"https://ui.example", 403},
  };
  auto hub = services::GlobalWebSocketHub();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.origin);
    // The capture spans the whole loop, so each case measures its own effect against the counts
    // taken here.
    const size_t failures = Logged("WebSocket連接升級失敗").size();
    const size_t clients = hub->ClientCount();
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server_.Port()});
    // The decorator edits the request while the handshake builds it, which is the way to add
    // headers to Beast's own upgrade request.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(bhttp::field::user_agent, "test-browser/1");
      if (!tc.origin.empty()) req.set(bhttp::field::origin, tc.origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    // The overload with an error code does not throw on a refusal, and res still holds the status
    // the server sent.
    ws.handshake(res, Host(), "/ws/firmware-upgrade", ec);
    EXPECT_EQ(res.result_int(), tc.status);
    if (tc.status == 101) {
      ASSERT_FALSE(ec) << ec.message();
      // Read without waiting, so the hub must have registered the client by the time the handshake
      // returns.
      EXPECT_EQ(hub->ClientCount(), clients + 1);
      ws.close(websocket::close_code::going_away);
      // The server notices the close on its own side, so the count is polled until it drops;
      // otherwise the next case could start from a wrong baseline.
      ASSERT_TRUE(WaitFor([&] { return hub->ClientCount() == clients; }));
      continue;
    }
    auto failed = Logged("WebSocket連接升級失敗");
    ASSERT_EQ(failed.size(), failures + 1);
    EXPECT_EQ(failed.back()["level"], "ERROR");
    EXPECT_EQ(tests::EntryField(failed.back(), "error"), "websocket: request origin not allowed");
    EXPECT_EQ(tests::EntryField(failed.back(), "client_ip"), "127.0.0.1");
    EXPECT_EQ(tests::EntryField(failed.back(), "user_agent"), "test-browser/1");
    EXPECT_EQ(tests::EntryField(failed.back(), "module"), "websocket");
  }
  auto ok = Logged("WebSocket連接建立成功");
  // Four of the seven cases expect 101, and each must log one success.
  ASSERT_EQ(ok.size(), 4u);
  EXPECT_EQ(ok[0]["module"], "websocket");
  EXPECT_EQ(tests::EntryField(ok[0], "client_ip"), "127.0.0.1");
  // Searching backwards from position 0 makes rfind a prefix test; the client's port varies from
  // run to run.
  EXPECT_EQ(tests::EntryField(ok[0], "remote_addr").get<std::string>().rfind("127.0.0.1:", 0), 0u);
}

// An ordinary GET without upgrade headers must get an HTTP error and leave one failure entry.
TEST_F(WebSocketHandlerTest, PlainRequestIsRefusedWith400) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), server_.Port()});
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/ws/firmware-upgrade", 11);
  req.set(bhttp::field::host, Host());
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 400);
  auto failed = Logged("WebSocket連接升級失敗");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(tests::EntryField(failed[0], "error").get<std::string>().find("'upgrade' token not found"),
            std::string::npos);
}

TEST(WebSocketHandlerNoHubTest, AnswersWithoutAHub) {
  logger::testing::Capture logs;
  http::Engine engine;
  engine.GET("/ws/firmware-upgrade", [&](http::Context& c) {
    NewWebSocketHandler(nullptr, tests::CaptureLogger(logs.Fd())).HandleWebSocket(c);
  });
  http::Request req;
  req.target = "/ws/firmware-upgrade";
  // Serve runs the route in process, so no socket or hub is needed.
  http::Response res = engine.Serve(req);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"error":"WebSocket hub is not running"})");
}

}  // namespace
}  // namespace qelvar::handlers
