// End-to-end: "/ws/firmware-upgrade" on the real qelvar-server, reached the
// way a browser does: the operator's token in the query, an Origin header.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

// A blocking client for one connection attempt; each attempt in the test uses a new one. The
// io_context is declared before the stream because the stream is built on it and must be destroyed
// first.
struct Browser {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  websocket::response_type res;

  // The handshake's status (101 when upgraded).
  int Open(int port, const std::string& target, const std::string& origin = {}) {
    beast::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    // 0 is no HTTP status, so a failed TCP connect cannot pass for an answer from the server.
    if (ec) return 0;
    // Must be set before the handshake, whose request it alters. It holds its own copy of origin
    // because the stream keeps the decorator after Open returns.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(bhttp::field::origin, origin);
    }));
    // A refusal sets ec, but the server's answer is still in res, so the status is read from
    // there.
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    return res.result_int();
  }
};

TEST(HubConnectionE2ETest, TokenOriginAndReadLimit) {
  ServerOptions o;
  o.config_yaml = "jwt:\n  secret: e2e-hub-secret\nserver:\n  allowed_origins: [\"https://ui.example:8443\"]\n";
  ServerProcess server(o);
  auto serving = tests::StartServing(server);
  ASSERT_TRUE(serving) << serving.error().What();

  auto login = tests::LoginToken(server);
  ASSERT_TRUE(login) << login.error().What();
  const std::string token = *login;
  const std::string target = "/ws/firmware-upgrade?token=" + token;

  {  // Refused before the upgrade.
    Browser b;
    EXPECT_EQ(b.Open(server.port(), "/ws/firmware-upgrade"), 401);
    Browser bad;
    EXPECT_EQ(bad.Open(server.port(), "/ws/firmware-upgrade?token=not-a-token"), 401);
  }
  {  // Origins: the own host and the configured one.
    const std::string host = "http://127.0.0.1:" + std::to_string(server.port());
    // The empty origin stands for a request without an Origin header.
    for (const auto& [origin, status] : std::map<std::string, int>{
             {"", 101}, {host, 101}, {"https://ui.example:8443", 101}, {"https://evil.example", 403}}) {
      SCOPED_TRACE(origin);
      Browser b;
      EXPECT_EQ(b.Open(server.port(), target, origin), status);
      // Only an upgraded stream can do the closing handshake.
      if (status == 101) b.ws.close(websocket::close_code::going_away);
    }
  }
  {  // A subscription is taken; a message over 512 bytes ends the connection.
    Browser b;
    ASSERT_EQ(b.Open(server.port(), target), 101);
    b.ws.write(asio::buffer(std::string(R"({"type":"subscribe_device","device_id":"dev-1"})")));
    // One byte over the limit of 512; the 47-byte subscription before it is well within.
    b.ws.write(asio::buffer(std::string(513, ' ')));
    beast::flat_buffer buf;
    beast::error_code ec;
    // Any error will do: the test asks that the connection ended, not for a certain close code.
    b.ws.read(buf, ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_EQ(tests::Terminate(server), 0) << server.Describe();
}

}  // namespace
}  // namespace qelvar::tests
