// The firmware catalogue and a simulated upgrade against the real binary, as
// an operator's browser talks to it: multipart uploads, ranged downloads, the
// progress stream on "/ws/firmware-upgrade", and the files under DATA_PATH.
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using ::testing::HasSubstr;
using tests::HttpResponse;
using tests::ServerOptions;
using tests::ServerProcess;

constexpr char kApi[] = "/api/v1/firmware-upgrader";
// SetUp hands this limit to the server, and the catalogue test sends one byte more, so both sides
// follow a single constant. Accepted uploads must stay under it.
constexpr int64_t kMaxUpload = 4096;

class FirmwareApiTest : public ::testing::Test {
 protected:
  // A fatal assertion here skips the test body but not TearDown, so TearDown has to cope with a
  // null pool_ or server_.
  void SetUp() override {
    ServerOptions o;
    o.config_yaml = "jwt:\n  secret: firmware-e2e\n";
    o.env["QELVAR_FIRMWARE.MAX_UPLOAD_BYTES"] = std::to_string(kMaxUpload);
    // The passphrase is a fixed value that exists only for this server process.
    o.env["QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE"] = "firmware e2e pass phrase";
    server_ = std::make_unique<ServerProcess>(std::move(o));
    auto session = tests::StartOperatorSession(*server_);
    ASSERT_TRUE(session) << session.error().What();
    token_ = session->token;
    pool_ = session->db;
  }
  // The test's own database pool is closed before the server is told to stop. The Running() check
  // keeps a server that has already exited from being terminated again; otherwise a clean shutdown
  // must give exit status 0.
  void TearDown() override {
    if (pool_) pool_->Close();
    if (server_ && server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
      if (getenv("FW_DEBUG")) std::fputs(server_->Stdout().c_str(), stderr);
    }
  }

  // Passing headers replaces the JSON default as a whole, so a Range request carries no
  // Content-Type. The bearer token is added afterwards and wins over any Authorization entry
  // given. A transport failure is recorded without stopping the test, and the caller gets a
  // default-built response.
  HttpResponse Call(std::string_view method, std::string_view path, std::string_view body = "",
                    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}}) {
    if (!token_.empty()) headers["Authorization"] = "Bearer " + token_;
    auto res = server_->Request(method, path, body, headers);
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : HttpResponse{};
  }
  // A null body is sent as no body, not as the text "null". The status check is non-fatal and
  // parsing doesn't throw: a reply that isn't JSON comes back as a discarded value, which differs
  // from every expected object in the comparisons.
  json Json(std::string_view method, const std::string& path, const json& body = json(), int want = 200) {
    auto r = Call(method, kApi + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Builds the multipart body by hand, with the type part first. An empty type leaves that part
  // out altogether, which is how the missing-type refusal is provoked. The filename goes in
  // unescaped, so it must hold no quote or line break, and the content must not contain the
  // boundary.
  HttpResponse Upload(const std::string& build_id, const std::string& type, const std::string& filename,
                      const std::string& content) {
    const std::string b = "----qelvar-boundary-7f3a";
    std::string body;
    if (!type.empty()) body += "--" + b + "\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\n" + type + "\r\n";
    // Each delimiter is "--" plus the boundary, and the last one has a further "--" to end the
    // body. The content is joined as a std::string, so control bytes pass through unchanged.
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
    return Call("POST", std::string(kApi) + "/build/" + build_id + "/image/", body,
                {{"Content-Type", "multipart/form-data; boundary=" + b}});
  }
  fs::path Store() const { return server_->dir().path() / "data" / "firmware" / "builds"; }

  // Writes the device and its credential straight into the database, bypassing the API. A failed
  // device seed gives an empty uuid and a recorded failure, and the later inserts are still tried.
  std::string SeedDevice(const std::string& management_ip) {
    auto seeded = tests::SeedDevice(
        *pool_, {.last_ip = management_ip, .management_ip = management_ip, .config_status = "applied"});
    EXPECT_TRUE(seeded) << seeded.error().What();
    const std::string uuid = seeded ? *seeded : "";
    // An active credential linked to the device makes it eligible.
    const std::string cred = *core::NewUUID();
    // The fresh id is also part of the name, so that repeated seeding doesn't reuse a credential
    // name.
    EXPECT_TRUE(pool_->Exec(
        "INSERT INTO access_credentials (id, created_at, updated_at, name, type, username, port, private_key, "
        "description, key_type, is_active) VALUES (?, datetime('now'), datetime('now'), ?, 'ssh', 'root', 22, 'x', "
        "'', 'ed25519', 1)",
        {cred, "cred-" + cred}));
    EXPECT_TRUE(
        pool_->Exec("INSERT INTO device_credentials (device_uuid, credential_uuid) VALUES (?, ?)", {uuid, cred}));
    return uuid;
  }

  std::unique_ptr<ServerProcess> server_;
  std::string token_;
  // Rows written through this pool must be visible to the running server, because the tests seed
  // here and then ask over HTTP.
  std::shared_ptr<sql::Pool> pool_;
};

// The steps build on each other: the refusals run before the first stored image, so the file count
// after it proves they left nothing, and the cascade comes last because it removes what the
// earlier checks read.
TEST_F(FirmwareApiTest, CatalogueUploadDownloadAndCascade) {
  json cat = Json("POST", "/category/", {{"name", "KX"}, {"description", "lab"}, {"organization", "default"}}, 201);
  const std::string cat_id = cat["id"];
  // The pair is taken: a conflict, told without the database's wording.
  EXPECT_EQ(Json("POST", "/category/", {{"name", "KX"}, {"organization", "default"}}, 409),
            json({{"error", "record already exists"}}));
  EXPECT_EQ(Json("POST", "/category/", {{"description", "no name"}}, 400),
            json({{"error", "firmware category name is required"}}));
  json build = Json("POST", "/build/", {{"category_id", cat_id}, {"version", "23.05.2"}, {"os", "OpenWrt"}}, 201);
  const std::string build_id = build["id"];
  EXPECT_EQ(build["category"]["name"], "KX");

  // Refusals, in the order type, file, extension, build.
  EXPECT_EQ(Upload(build_id, "", "fw.bin", "x").body, R"({"error":"type is required"})");
  EXPECT_EQ(Upload(build_id, "sysupgrade", "fw.zip", "x").body, R"({"error":"invalid file type"})");
  EXPECT_EQ(Upload(build_id, "sysupgrade", "fw", "x").status, 400);
  // The id is well formed but names no build, and the type and extension are valid, so only the
  // build lookup can refuse.
  auto nobuild = Upload(*core::NewUUID(), "sysupgrade", "fw.bin", "x");
  EXPECT_EQ(nobuild.status, 404);
  EXPECT_EQ(nobuild.body, R"({"error":"build not found"})");
  // The content alone is 4097 bytes, one over the limit, before the multipart framing is counted.
  auto big = Upload(build_id, "sysupgrade", "fw.bin", std::string(kMaxUpload + 1, 'z'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"file too large"})");

  const std::string content = "firmware \"bytes\" \x01\x02 and more";
  // The name tests several rules at once: the directories are dropped, the space and semicolon
  // survive, and the upper-case extension is accepted yet stored as ".bin".
  auto up = Upload(build_id, "sysupgrade", "dir/sub/My fw;v1.BIN", content);
  ASSERT_EQ(up.status, 201) << up.body;
  json img = json::parse(up.body);
  const std::string img_id = img["id"];
  EXPECT_EQ(img["file_name"], "My fw;v1.BIN");
  EXPECT_EQ(img["file_size"], content.size());
  EXPECT_EQ(img["checksum"], crypto::Sha256Hex(content));
  // Despite its name, file_path is the download URL; the place on disk is built from the build and
  // image ids below.
  EXPECT_EQ(img["file_path"], std::string(kApi) + "/build/" + build_id + "/image/" + img_id + "/download/");
  const fs::path file = Store() / build_id / (img_id + ".bin");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(Store() / build_id), fs::directory_iterator()), 1)
      << "refused uploads leave no file";

  // Name and content both differ from the first upload, so the clash comes from the same build and
  // type. The factory image that follows goes into the same build without conflict.
  auto dup = Upload(build_id, "sysupgrade", "again.bin", "other");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, R"({"error":"failed to create image record: record already exists"})");
  auto empty = Upload(build_id, "factory", "empty.img", "");
  ASSERT_EQ(empty.status, 201) << empty.body;
  EXPECT_EQ(json::parse(empty.body)["checksum"], crypto::Sha256Hex(""));
  // Two entries for two accepted images: the duplicate left no file behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(Store() / build_id), fs::directory_iterator()), 2);

  // Two images at one per page make two pages; count is the full total, while results holds just
  // the page.
  json list = Json("GET", "/build/" + build_id + "/image/?page_size=1");
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["total_pages"], 2);
  EXPECT_EQ(list["results"].size(), 1u);

  // Download: through any build id, with a range and a well-formed disposition.
  auto whole = Call("GET", std::string(kApi) + "/build/" + *core::NewUUID() + "/image/" + img_id + "/download/");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.headers["content-disposition"], R"(attachment; filename="My fw;v1.BIN")");
  EXPECT_EQ(whole.headers["content-type"], "application/octet-stream");
  // Range ends are inclusive, so 9-15 is seven bytes: after the nine characters of "firmware "
  // come the word bytes and its two quotes.
  auto part = Call("GET", std::string(kApi) + "/build/" + build_id + "/image/" + img_id + "/download/", "",
                   {{"Range", "bytes=9-15"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(9, 7));
  // This goes around Call, which would add the Authorization header, so the token travels in the
  // query string.
  auto by_query =
      server_->Get(std::string(kApi) + "/build/" + build_id + "/image/" + img_id + "/download/?token=" + token_);
  ASSERT_TRUE(by_query);
  EXPECT_EQ(by_query->status, 200);

  // Ids not in our form name nothing.
  EXPECT_EQ(Json("GET", "/build/" + build_id + "/image/..qelvar.db/", json(), 404)["error"], "Image not found");
  EXPECT_EQ(Json("GET", "/category/not-an-id/", json(), 404)["error"], "Category not found");

  // Assigned images are kept; the category delete takes builds, images and files.
  const std::string dev = SeedDevice("10.9.9.9");
  // Assigning an image doesn't install it, so installed stays false until an upgrade has
  // succeeded.
  json df = Json("PUT", "/device/" + dev + "/firmware/", {{"image_id", img_id}});
  EXPECT_EQ(df["installed"], false);
  EXPECT_EQ(Json("DELETE", "/build/" + build_id + "/image/" + img_id + "/", json(), 400)["error"],
            "cannot delete image that is in use by devices");
  // The same image that could not be deleted on its own goes with its category, even while a
  // device is assigned to it. The checks below confirm the result through the API and on disk.
  Call("DELETE", std::string(kApi) + "/category/" + cat_id + "/");
  Json("GET", "/build/" + build_id + "/", json(), 404);
  EXPECT_FALSE(fs::exists(Store() / build_id));
}

// The order matters: subscribe, confirm the subscription, then create the operation, so that its
// first event can't be missed. The stored state is read once the stream reports completion.
TEST_F(FirmwareApiTest, SimulatedUpgradeIsFollowedLive) {
  json cat = Json("POST", "/category/", {{"name", "Sim"}}, 201);
  json build = Json("POST", "/build/", {{"category_id", cat["id"]}, {"version", "2.0"}}, 201);
  auto up = Upload(build["id"], "sysupgrade", "fw.bin", "simulated image");
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string img_id = json::parse(up.body)["id"];
  const std::string dev = SeedDevice("127.0.0.1");
  Json("PUT", "/device/" + dev + "/firmware/", {{"image_id", img_id}});

  // The second id belongs to no device; it is left out of both the eligible list and the checks
  // instead of failing the request.
  json elig = Json("POST", "/check-eligibility/", {{"device_uuids", {dev, *core::NewUUID()}}});
  EXPECT_EQ(elig["eligible_devices"], json::array({dev}));
  EXPECT_EQ(elig["device_checks"].size(), 1u);

  // The reads run on `ioc` one step at a time, so the test can wait for the
  // pong below while a read is in flight, and post the operation after it.
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server_->port())});
  ws.handshake("127.0.0.1:" + std::to_string(server_->port()), "/ws/firmware-upgrade?token=" + token_);
  ws.write(asio::buffer(json{{"type", "subscribe_device"}, {"device_id", dev}}.dump()));
  // The server acts on a connection's frames in order: its pong says that the
  // subscription holds.
  bool ponged = false;
  // Beast calls this only while a read is in progress, so the read loop must be running for the
  // pong to be noticed. The flag latches, and later control frames can't clear it.
  ws.control_callback(
      [&](websocket::frame_type kind, beast::string_view) { ponged = ponged || kind == websocket::frame_type::pong; });
  ws.ping({});
  // Filled by the read handler and drained by the test loop; both run on the thread that drives
  // ioc, so no lock is needed.
  std::deque<json> got;
  beast::flat_buffer buf;
  beast::error_code read_ec;
  // Each completed read starts the next, which keeps exactly one outstanding, as the stream
  // requires. An error is kept in read_ec and ends the chain. The handlers refer to these locals,
  // so they must outlive every run of ioc.
  std::function<void()> read_next = [&] {
    ws.async_read(buf, [&](beast::error_code ec, size_t) {
      if (ec) {
        read_ec = ec;
        return;
      }
      got.push_back(json::parse(beast::buffers_to_string(buf.data()), nullptr, false));
      // Without this, the next message would be appended to the old text and no longer parse.
      buf.consume(buf.size());
      read_next();
    });
  };
  read_next();
  while (!ponged && !read_ec) ioc.run_one();
  ASSERT_TRUE(ponged) << read_ec.message();

  // ioc doesn't run during this blocking request; events sent meanwhile wait in the socket until
  // the loop below reads them.
  json op = Json("POST", "/upgrade-operation/",
                 {{"device_uuid", dev}, {"image_id", img_id}, {"upgrade_options", {{"c", true}, {"n", true}}}}, 201);
  EXPECT_EQ(op["status"], "pending");
  // Of the two options sent, only "n" is kept in the stored operation.
  EXPECT_EQ(op["upgrade_options"], json({{"n", true}}));
  EXPECT_EQ(op["details"]["to_version"], "2.0");
  const std::string op_id = op["id"];
  // With image_id missing, the message must begin with "Key: ", hence position 0.
  EXPECT_EQ(Json("POST", "/upgrade-operation/", {{"device_uuid", dev}}, 400)["error"].get<std::string>().find("Key: "),
            0u);

  std::vector<std::string> types;
  // Ends on completion or on a broken stream. The object check comes first because value() throws
  // on anything else, such as a message that failed to parse. Messages without this operation's id
  // are dropped.
  while (!read_ec && (types.empty() || types.back() != "upgrade_completed")) {
    ioc.run_one();
    for (; !got.empty(); got.pop_front()) {
      const json& m = got.front();
      if (m.is_object() && m.value("operation_id", "") == op_id) types.push_back(m["type"]);
    }
  }
  // One read is still outstanding. The close makes it finish with an error, the chain stops, and
  // run() returns once no work is left.
  ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
  ioc.run();
  // Guards the calls to front() and back(), which are undefined on an empty vector.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "upgrade_started");
  EXPECT_EQ(types.back(), "upgrade_completed");

  json done;
  // Polls because the final log line isn't assumed to be stored by the time the event arrives;
  // done keeps the last reply for the checks below.
  qelvar::testing::WaitUntil([&] {
    done = Json("GET", "/upgrade-operation/" + op_id + "/");
    return done["log"].get<std::string>().ends_with("Upgrade completed successfully");
  });
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["progress"], 100);
  EXPECT_THAT(done["log"].get<std::string>(), HasSubstr("Starting upgrade\n[10%] Starting upgrade process"));
  EXPECT_EQ(Json("GET", "/device/" + dev + "/firmware/")["installed"], true);
  EXPECT_EQ(Json("POST", "/upgrade-operation/" + op_id + "/retry/", json(), 400)["error"],
            "can only retry failed or aborted operations");
  json statuses = Json("GET", "/upgrade-statuses/");
  EXPECT_EQ(statuses["has_active"], false);
  // The status list calls this phase "completed", while the operation itself has the status
  // "success".
  EXPECT_EQ(statuses["recent"][0]["phase"], "completed");
  json stats = Json("GET", "/queue-stats/");
  EXPECT_EQ(stats["max_concurrent"], 10);
  EXPECT_EQ(stats["pending_operations"], 0);

  // An empty device list is accepted and creates nothing; operations is then null, not an empty
  // array.
  json batch = Json("POST", "/image/" + img_id + "/batch-upgrade/", {{"device_uuids", json::array()}}, 201);
  EXPECT_EQ(batch, json({{"message", "Created 0 upgrade operations"}, {"operations", nullptr}}));
  // The delete is a soft one: a plain lookup gives 404, yet the list still counts the operation
  // when deleted ones are asked for.
  Call("DELETE", std::string(kApi) + "/upgrade-operation/" + op_id + "/");
  Json("GET", "/upgrade-operation/" + op_id + "/", json(), 404);
  EXPECT_EQ(Json("GET", "/upgrade-operation/?include_deleted=true")["count"], 1);
}

}  // namespace
}  // namespace qelvar
