// End-to-end: the setup wizard on the real qelvar-server. Two browsers start
// it at once over the WebSocket; both runs complete one after the other, the
// stored credential opens to the key the required template installs, and
// once initialized the routes want an operator's token.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;

// Goes into the server's configuration and later into the test's own key derivation, so both sides
// must use this one constant.
constexpr const char* kPassphrase = "wizard e2e pass phrase";

// Connects, reads "ready", sends `region`, then reads every message until
// the server drops the connection.
std::vector<json> RunWizard(int port, const std::string& region) {
  // Runs on a thread started by std::async, so it reports through its return value: a connection
  // or handshake failure becomes a client_error message, which the comparisons in the test then
  // reject.
  std::vector<json> out;
  try {
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws{ioc};
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    ws.handshake("127.0.0.1", "/api/v1/initialization/initialize");
    // The region goes out once, after the first message has been read, because the server
    // announces that it is ready before it takes a configuration.
    for (bool sent = false;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      // The overload with an error code is used because a dropped connection is the normal end of
      // the run, not an exception.
      ws.read(buf, ec);
      if (ec) break;
      // With exceptions turned off, text that is not JSON becomes a discarded value and is still
      // counted as a message.
      out.push_back(json::parse(beast::buffers_to_string(buf.data()), nullptr, false));
      if (!sent) {
        ws.write(asio::buffer(region));
        sent = true;
      }
    }
  } catch (const std::exception& e) {
    out.push_back({{"client_error", e.what()}});
  }
  return out;
}

// The public half of an OpenSSH private key, as ssh-keygen derives it.
std::string PublicKeyOf(const TempDir& dir, const std::string& pem) {
  // ssh-keygen refuses a private key file that others can read, hence mode 0600.
  dir.Write("home/wizard_key", pem, 0600);
  const std::string cmd = "ssh-keygen -y -f '" + (dir.path() / "home/wizard_key").string() + "'";
  std::string out;
  // If the command cannot be started or prints nothing, the result is empty and fails later, when
  // the caller parses it as a key.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The order of the steps matters: the checks on the open routes need a server that is not yet
// initialized, the two wizard runs change that state for good, and the token checks depend on it.
TEST(InitializationE2E, OneOfTwoConcurrentRunsRunsThenTheRoutesWantAToken) {
  ServerOptions o;
  o.config_yaml =
      std::string("jwt:\n  secret: e2e-wizard-secret\ncredentials:\n  encryption_passphrase: ") + kPassphrase + "\n";
  ServerProcess server(o);
  auto serving = tests::StartServing(server);
  ASSERT_TRUE(serving) << serving.error().What();

  auto check = server.Get("/api/v1/initialization/check");
  ASSERT_TRUE(check);
  EXPECT_EQ(json::parse(check->body), json({{"initialized", false}}));
  // An ordinary GET without the upgrade headers. Before initialization it gets as far as the
  // upgrade and fails there with 400; the same request after the wizard is stopped earlier with
  // 401.
  auto plain = server.Get("/api/v1/initialization/initialize");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(json::parse(plain->body)["error"], "Failed to upgrade to WebSocket");

  const std::string usa =
      R"({"type":"config","region":"usa","countryCode":"US","timezone":"America/New_York","ntpServers":[]})";
  const std::string europe = R"({"type":"hello"})";
  auto first = std::async(std::launch::async, RunWizard, server.port(), usa);
  // The head start makes it likely that the first browser wins, but it is no guarantee, so the
  // test works out from the message counts which run went through.
  usleep(200'000);
  auto second = std::async(std::launch::async, RunWizard, server.port(), europe);
  // The braced list is evaluated from left to right and each get blocks, so both runs have ended
  // before anything is compared.
  const std::vector<json> runs[] = {first.get(), second.get()};

  // One runs the wizard; the one that waited finds the installation
  // initialized and is refused without storing anything.
  const size_t ran = runs[0].size() == 17 ? 0 : 1;
  // The refused run must consist of exactly these two messages, with no config_received and no
  // progress in between.
  EXPECT_EQ(runs[1 - ran],
            (std::vector<json>{{{"type", "ready"}, {"message", "Server is ready to receive configuration"}},
                               {{"status", "failed"}, {"error", "system already initialized"}}}))
      << json(runs[1 - ran]).dump();
  {
    const auto& msgs = runs[ran];
    ASSERT_EQ(msgs.size(), 17u) << json(msgs).dump() << server.Describe();
    EXPECT_EQ(msgs[0]["type"], "ready");
    EXPECT_EQ(msgs[1]["type"], "config_received");
    // Messages 2 to 15 are seven steps of two messages each: an even index reports in_progress and
    // the odd one after it completed, for example 2 and 3 for the first step.
    for (size_t i = 2; i < 16; ++i) {
      EXPECT_EQ(msgs[i]["status"], i % 2 ? "completed" : "in_progress") << msgs[i];
      EXPECT_FALSE(msgs[i].contains("error"));
    }
    EXPECT_EQ(msgs[15]["progress"], 100);
    EXPECT_EQ(msgs[16], json({{"status", "completed"}, {"message", "System initialization completed successfully"}}));
  }
  // The first browser asked for usa. The second sent a message of type hello, so if that run won,
  // the region must be the default, taiwan.
  EXPECT_EQ(runs[ran][1]["region"], ran == 0 ? "usa" : "taiwan")
      << "a non-config message falls back to the default region";

  check = server.Get("/api/v1/initialization/check");
  ASSERT_TRUE(check);
  EXPECT_EQ(json::parse(check->body), json({{"initialized", true}}));

  // The sealed key opens to the pair whose public half the template carries.
  {
    sql::PoolOptions db;
    // The test opens the database file directly while the server is still running.
    db.path = (server.dir().path() / "data/qelvar.db").string();
    auto pool = sql::Pool::Open(db);
    ASSERT_TRUE(pool);
    auto sealed = (*pool)->QueryRow("SELECT private_key FROM access_credentials WHERE name = 'ADMIN-PRIV-SSH-KEY'");
    ASSERT_TRUE(sealed) << sealed.error().What();
    // Opening the sealed text with a key derived from the configured passphrase shows that the
    // credential was encrypted under that passphrase.
    auto pem = crypto::AesGcmOpenBase64(crypto::KeyFromPassphrase(kPassphrase), sealed->Text(0));
    ASSERT_TRUE(pem) << pem.error().What();
    auto tmpl = (*pool)->QueryRow("SELECT config FROM templates WHERE name = 'AP-PUB-SSH-KEY'");
    ASSERT_TRUE(tmpl);
    const std::string installed = json::parse(tmpl->Text(0))["files"][0]["contents"];
    auto derived = crypto::ParseAuthorizedKey(PublicKeyOf(server.dir(), *pem));
    auto carried = crypto::ParseAuthorizedKey(installed);
    ASSERT_TRUE(derived && carried);
    // Compares the key blobs, not the full lines, because the comment at the end of an authorized
    // key line may differ for the same key.
    EXPECT_EQ(derived->blob, carried->blob);
    EXPECT_EQ((*pool)->QueryRow("SELECT COUNT(*) FROM templates")->Int(0), 7) << "the second run created nothing";
  }

  // Initialized: the WebSocket route and the custom-step route want a token.
  auto no_token = server.Get("/api/v1/initialization/initialize");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  EXPECT_EQ(json::parse(no_token->body)["error"], "authorization required");
  auto bad_token = server.Get("/api/v1/initialization/initialize?token=not-a-token");
  ASSERT_TRUE(bad_token);
  EXPECT_EQ(bad_token->status, 401);
  EXPECT_EQ(json::parse(bad_token->body)["error"], "invalid or expired token");

  auto token = tests::LoginToken(server);
  ASSERT_TRUE(token) << token.error().What();
  // Even an operator cannot run the wizard again.
  auto again = server.Get("/api/v1/initialization/initialize?token=" + *token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(json::parse(again->body), json({{"error", "system already initialized"}}));
  const std::map<std::string, std::string> authed = tests::ApiHeaders(*token);
  // The body is the one accepted further down, so the missing token is the reason for the 401.
  EXPECT_EQ(server
                .Request("POST", "/api/v1/initialization/custom-step", R"({"name":"x","description_key":"k"})",
                         {{"Content-Type", "application/json"}})
                ->status,
            401);
  // The token is valid here, so the 400 comes from the empty name.
  auto empty =
      server.Request("POST", "/api/v1/initialization/custom-step", R"({"name":"","description_key":"k"})", authed);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(json::parse(empty->body)["error"], "Invalid request data");
  auto added =
      server.Request("POST", "/api/v1/initialization/custom-step", R"({"name":"x","description_key":"k"})", authed);
  EXPECT_EQ(added->status, 200);
  EXPECT_EQ(json::parse(added->body)["message"], "Custom step added successfully");

  EXPECT_EQ(tests::Terminate(server), 0) << server.Describe();
}

}  // namespace
}  // namespace qelvar::tests
