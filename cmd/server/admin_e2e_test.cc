// End-to-end: the administration routes on the real qelvar-server: settings
// saves, the avatar limits, a backup started by a save, and the log console
// (its WebSocket, export files and their download fences), and the SMTP test
// against a loopback aiosmtpd.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/services/auth/email_service_testing.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Each test gets a server process of its own: the fixture starts it, logs in once and keeps the
// token, which Call puts on its requests. Plain Get requests carry no such header, so the tests
// use them to try a route without a token or to pass the token in the query string. The checks
// cover replies and also the files the server leaves in its directory, such as archives, exports
// and their modes. The SMTP fixture builds on this one but starts a mail peer before the server,
// because the server's configuration names the peer's CA file.
class AdminE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(""); }
  // extra_yaml is appended after the jwt block, so it has to start at the top level and end its
  // own lines. A failed ASSERT returns only from this method, but GoogleTest skips the test body
  // after a fatal failure during SetUp.
  void StartServer(const std::string& extra_yaml) {
    ServerOptions o;
    o.config_yaml = "jwt:\n  secret: e2e-admin-secret\n" + extra_yaml;
    server_ = std::make_unique<ServerProcess>(o);
    auto serving = tests::StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
    auto token = tests::LoginToken(*server_);
    ASSERT_TRUE(token) << token.error().What();
    token_ = *token;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed or skipped, and then there may be no server
    // to end.
    if (!server_) return;
    EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
  }
  // Headers given by the caller replace the JSON default as a whole, so a caller with another body
  // type must name its Content-Type. The token is set last and overrides an Authorization entry
  // passed in.
  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "",
                    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}}) {
    headers["Authorization"] = "Bearer " + token_;
    auto r = server_->Request(method, path, body, headers);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : HttpResponse{};
  }
  // size counts only the file's bytes; the multipart framing comes on top. The tests can therefore
  // probe the limit to the byte.
  HttpResponse Avatar(const std::string& type, size_t size) {
    const std::string boundary = "XyZboundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"avatar\"; filename=\"a.png\"\r\n" +
                       "Content-Type: " + type + "\r\n\r\n" + std::string(size, 'p') + "\r\n--" + boundary + "--\r\n";
    return Call("POST", "/api/v1/settings/user/avatar", body,
                {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }

  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

TEST_F(AdminE2ETest, SettingsSavesAvatarsAndABackupAtOnce) {
  // Setting values travel as strings: the bare number 2000 makes the body invalid, while "2000" in
  // the next request gets as far as the key check.
  auto number = Call("PUT", "/api/v1/settings/system", R"({"api.rate_limit": 2000})");
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(json::parse(number.body)["message"], "Invalid request body");
  // A known key beside the unknown one does not save the request.
  auto unknown = Call("PUT", "/api/v1/settings/system", R"({"no.such": "1", "api.rate_limit": "2000"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json::parse(unknown.body)["error"], "unknown setting key: no.such");

  auto policies = json::parse(Call("GET", "/api/v1/settings/retention").body)["data"]["policies"];
  EXPECT_EQ(policies.size(), 8u) << policies.dump();
  EXPECT_EQ(policies["monitoring_data"]["days"], 30);

  auto rsa = Call("POST", "/api/v1/settings/ssh-keys/preview", R"({"key_type":"rsa","key_size":1024})");
  EXPECT_EQ(rsa.status, 400) << rsa.body;

  // The limit is inclusive: 5 << 20 is 5242880 bytes and is accepted, one byte more is refused.
  EXPECT_EQ(Avatar("image/png", size_t{5} << 20).status, 200);
  auto big = Avatar("image/png", (size_t{5} << 20) + 1);
  EXPECT_EQ(json::parse(big.body)["message"], "File size must not exceed 5MB");
  // At 10 bytes size plays no part; the type is matched with its case, so the upper-case form of
  // an accepted type is refused.
  auto caps = Avatar("IMAGE/PNG", 10);
  EXPECT_EQ(json::parse(caps.body)["message"], "File must be an image");

  auto masked = json::parse(Call("GET", "/api/v1/settings/system?category=smtp").body)["data"]["settings"];
  ASSERT_TRUE(masked.is_array());

  // A save carrying "backup.enabled" true backs up at once.
  const fs::path dir = server_->dir().path() / "bk";
  auto save =
      Call("PUT", "/api/v1/settings/system", json({{"backup.path", dir.string()}, {"backup.enabled", "true"}}).dump());
  ASSERT_EQ(save.status, 200) << save.body;
  fs::path archive;
  // The archive is looked for by polling, as the directory may not be there yet. The error_code
  // overloads turn that into an empty pass instead of an exception.
  qelvar::testing::WaitUntil([&] {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().ends_with(".tar.gz")) archive = it->path();
    }
    return !archive.empty();
  });
  ASSERT_FALSE(archive.empty()) << server_->Describe();
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
  // writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path out = server_->dir().path() / "restore-check";
  fs::create_directories(out);
  // tar does not create the -C directory, which is why it is made first. Exit status 0 shows that
  // the archive unpacks with the ordinary tool.
  EXPECT_EQ(std::system(("tar -xzf '" + archive.string() + "' -C '" + out.string() + "'").c_str()), 0);
  EXPECT_TRUE(fs::exists(out / "database" / "qelvar.db"));
}

TEST_F(AdminE2ETest, LogConsoleStreamsAndExportsBehindItsFences) {
  {
    // Without a token the refusal is an ordinary HTTP reply with a JSON body, so no WebSocket
    // client is needed to see it.
    auto none = server_->Get("/ws/logs");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_EQ(json::parse(none->body)["error"], "Authentication required");
  }
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server_->port())});
  // The token goes in the query string because this handshake sends no Authorization header.
  ws.handshake("127.0.0.1", "/ws/logs?token=" + token_);
  beast::flat_buffer buf;
  ws.read(buf);
  json history = json::parse(beast::buffers_to_string(buf.data()));
  // The history has to be the first message on the socket; live messages are looked for only after
  // it.
  EXPECT_EQ(history["type"], "history");
  EXPECT_TRUE(history["payload"]["logs"].is_array());
  EXPECT_FALSE(history["payload"]["logs"].empty()) << "start-up lines are captured";
  // Setting the levels broadcasts them, and its audit line goes through the
  // captured streams and reaches the client live.
  ASSERT_EQ(Call("PUT", "/api/v1/logs/level", R"({"global_level":"WARN"})").status, 200);
  bool update = false;
  bool audit = false;
  // The two awaited messages may come in either order, with other log lines between them, so each
  // flag keeps its value once set. The loop gives up after 200 messages.
  for (int i = 0; i < 200 && !(update && audit); ++i) {
    // read appends to the buffer; without the clear, the next parse would see two JSON documents
    // in a row.
    buf.clear();
    ws.read(buf);
    const json m = json::parse(beast::buffers_to_string(buf.data()));
    // The type is compared before the payload is touched: m is const, and a const lookup needs the
    // key to exist.
    update = update || (m["type"] == "level_update" && m["payload"]["data"]["global_level"] == "WARN");
    audit = audit || (m["type"] == "log" && m["payload"]["entry"]["message"] == "User-set log level");
  }
  EXPECT_TRUE(update);
  EXPECT_TRUE(audit);
  ws.close(websocket::close_code::normal);

  // The console still sees the log lines: the capture passes them on.
  EXPECT_TRUE(server_->WaitForStdout("Listening on"));

  auto save = Call("POST", "/api/v1/logs/save", R"({"filename":"report.json","format":"text"})");
  ASSERT_EQ(save.status, 200) << save.body;
  EXPECT_EQ(json::parse(save.body)["filename"], "report.json");
  const fs::path exports = server_->dir().path() / "tmp" / "qelvar-logs";
  struct stat st {};
  ASSERT_EQ(::stat((exports / "report.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = server_->Get("/api/v1/logs/download/report.json?token=" + token_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  // The export is text although its name ends in .json: the format field decides, not the
  // extension.
  EXPECT_THAT(got->body, HasSubstr("# Qelvar Log Export\n"));

  EXPECT_EQ(Call("POST", "/api/v1/logs/save", R"({"filename":"../x"})").status, 400);
  EXPECT_EQ(server_->Get("/api/v1/logs/download/missing.log?token=" + token_)->status, 404);

  // A link planted inside the directory is neither served nor written through.
  const fs::path target = server_->dir().path() / "victim.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, exports / "planted.log");
  // The link gets the same 404 as a file that does not exist.
  EXPECT_EQ(server_->Get("/api/v1/logs/download/planted.log?token=" + token_)->status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/logs/save", R"({"filename":"planted.log"})").status, 200);
  EXPECT_EQ(server_->dir().Read("victim.txt"), "keep");
  // With the 200 above and the untouched victim, this shows that the save put a new file in the
  // link's place instead of following it.
  EXPECT_FALSE(fs::is_symlink(exports / "planted.log"));

  // A link in place of the directory itself is refused.
  fs::remove_all(exports);
  fs::create_directories(server_->dir().path() / "elsewhere");
  fs::create_directory_symlink(server_->dir().path() / "elsewhere", exports);
  auto refused = Call("POST", "/api/v1/logs/save", "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json::parse(refused.body)["error"], "Failed to create temp directory");
  // The refusal has to come before anything is written, so the directory behind the link stays
  // empty.
  EXPECT_TRUE(fs::is_empty(server_->dir().path() / "elsewhere"));
}

// The peer starts first: the server learns its CA through the e-mail
// CA-bundle setting of its file, and "smtp.host"/"smtp.port" name the peer
// before the test route is ever called.
class AdminSMTPE2ETest : public AdminE2ETest {
 protected:
  using MailPeer = services::testing::MailPeer;
  // Replaces the base SetUp instead of calling it, since that would start a server without the
  // peer's CA file.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so server_ stays null and the base TearDown returns early.
    if (auto why = MailPeer::Missing(); !why.empty()) GTEST_SKIP() << why;
    // The shipped encryption is "ssl": implicit TLS.
    ASSERT_TRUE(peer_.Start("implicit")) << peer_.PeerLog();
    StartServer("email:\n  ca_file: " + peer_.CAFile() + "\n");
  }
  // The server ends first, so the peer is still there while it shuts down.
  void TearDown() override {
    AdminE2ETest::TearDown();
    peer_.Stop();
  }
  // The port is sent as a string like the other values. An empty password is a valid save; it is
  // the test route that refuses to work with it.
  HttpResponse SaveSMTP(const std::string& password) {
    return Call("PUT", "/api/v1/settings/system",
                json({{"smtp.enabled", "true"},
                      {"smtp.host", peer_.host},
                      {"smtp.port", std::to_string(peer_.port)},
                      {"smtp.username", MailPeer::kUser},
                      {"smtp.password", password},
                      {"smtp.from_email", "noreply@qelvar.local"}})
                    .dump());
  }

  // Declared before peer_, whose initializer uses its path. Members are destroyed in reverse
  // order, so the directory also outlives the peer.
  TempDir peer_dir_;
  MailPeer peer_{peer_dir_.path()};
};

TEST_F(AdminSMTPE2ETest, TestRouteNeedsAPasswordThenSendsOverTLSWithAuth) {
  const std::string to = R"({"email":"ops@example.test"})";
  ASSERT_EQ(SaveSMTP("").status, 200);
  auto incomplete = Call("POST", "/api/v1/settings/system/test-smtp", to);
  EXPECT_EQ(incomplete.status, 400);
  EXPECT_EQ(json::parse(incomplete.body)["message"], "SMTP test failed: SMTP configuration is incomplete");
  // No mail and no log-in entry at the peer: the incomplete configuration is refused before
  // authentication is tried.
  EXPECT_TRUE(peer_.Mails().empty());
  EXPECT_EQ(peer_.AuthLog(), "");

  EXPECT_EQ(Call("POST", "/api/v1/settings/system/test-smtp", R"({"email":"not-an-address"})").status, 400);

  ASSERT_EQ(SaveSMTP(MailPeer::kPassword).status, 200);
  auto sent = Call("POST", "/api/v1/settings/system/test-smtp", to);
  ASSERT_EQ(sent.status, 200) << sent.body << "\n" << peer_.PeerLog();
  EXPECT_EQ(json::parse(sent.body)["data"]["message"], "Test email sent successfully");
  ASSERT_TRUE(peer_.WaitForMail(1)) << peer_.PeerLog();
  const auto mails = peer_.Mails();
  // Exactly one mail shows that the refused requests before it sent nothing.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["mail_from"], "noreply@qelvar.local");
  EXPECT_EQ(mails[0]["rcpt_tos"], json::array({"ops@example.test"}));
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_EQ(mails[0]["authenticated"], true);
  EXPECT_THAT(peer_.AuthLog(), HasSubstr(std::string(MailPeer::kUser) + " ok"));
  // The stored password is never handed back.
  EXPECT_THAT(Call("GET", "/api/v1/settings/system?category=smtp").body,
              ::testing::Not(HasSubstr(MailPeer::kPassword)));
}

}  // namespace
}  // namespace qelvar::tests
