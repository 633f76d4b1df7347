// End-to-end: a full disk under the real qelvar-server, in both storage modes.
// The data directory is a small tmpfs in a mount namespace the test makes for
// itself (the test binary runs itself again under `unshare -m`). Agent posts
// and a filler file fill it: no post is answered 200 unless it is stored, a
// refused one is 503 with Retry-After, writes of the operator are 503 or
// stored, reads keep answering. Once the filler goes, posts succeed again
// without a restart; after a restart every answered post is there. A store
// that cannot open at start is opened by a retry once it can.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "internal/database/metrics_kv_store.h"
#include "tests/netns.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kInnerEnv[] = "QELVAR_DISK_FULL_INNER";
constexpr char kSecret[] = "e2e-disk-full-secret";
constexpr char kDiskSize[] = "size=24m";  // the stores take 10 MB at start (preallocated manifests)
constexpr size_t kFillerBytes = size_t{4} << 20;
// Interfaces per post: each one is a stored sample, so the disk fills in
// hundreds of posts, not tens of thousands (the stores write their memtables
// out, compressed, every 8 MiB, so a post must leave more on the disk), and
// well before the 1,000 posts a minute the rate limiter allows.
constexpr int kInterfaces = 120;
// Far above what a 24 MB disk holds; reaching it means the disk never filled.
constexpr int kMaxPosts = 100000;
constexpr int kRefusalsWanted = 20;

std::string Link(const char* path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

bool InOwnMountNamespace() {
  const std::string mine = Link("/proc/self/ns/mnt");
  return std::getenv(kInnerEnv) != nullptr && !mine.empty() && mine != Link("/proc/1/ns/mnt");
}

// The first interface's name tells the post apart: "p<n>".
std::string Document(int n) {
  json interfaces = json::array();
  for (int i = 0; i < kInterfaces; ++i) {
    interfaces.push_back({{"name", i == 0 ? fmt::format("p{}", n) : fmt::format("p{}-{}", n, i)},
                          {"type", "ethernet"},
                          {"up", true},
                          {"statistics", {{"rx_bytes", n}, {"tx_bytes", n}, {"rx_packets", 1}, {"tx_packets", 1}}}});
  }
  json doc = {{"type", "DeviceMonitoring"},
              {"general", {{"hostname", "ap-full"}, {"local_time", 1718000000}, {"uptime", n}}},
              {"resources",
               {{"load", {0.1, 0.1, 0.1}},
                {"memory", {{"total", 128000000}, {"free", 60000000}, {"available", 70000000}}},
                {"cpus", 1}}},
              {"interfaces", interfaces}};
  return doc.dump();
}

class DiskFullE2E : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }

  ServerOptions Options() const { return AgentServerOptions(kSecret, packaged(), DataDir()); }
  std::string DataDir() const { return (disk_.path() / "data").string(); }

  void Launch() {
    server_ = std::make_unique<ServerProcess>(Options());
    auto serving = StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
  }
  void Stop() { ASSERT_EQ(Terminate(*server_), 0) << server_->Describe(); }
  void TearDown() override {
    if (server_ && server_->Running()) (void)Terminate(*server_);
    if (mounted_) ::umount2(disk_.path().c_str(), MNT_DETACH);
  }

  // One post as the agent makes it; the reply.
  HttpResponse Post(int n) {
    auto res = server_->Request("POST", fmt::format("/api/v1/monitoring/device/{}/?key={}", device_.uuid, device_.key),
                                Document(n), {{"Content-Type", "application/json"}});
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : HttpResponse{};
  }
  // Posts from `next` on; every 200 is noted, every refusal must be the full-disk one.
  bool PostOne(int& next) {
    const int n = next++;
    const HttpResponse r = Post(n);
    if (r.status == 200) {
      acked_.insert(fmt::format("p{}", n));
      return true;
    }
    EXPECT_EQ(r.status, 503) << "post " << n << ": " << r.body << "\n" << server_->Describe();
    EXPECT_TRUE(r.headers.contains("retry-after")) << "post " << n;
    return false;
  }
  json Health(int* status = nullptr) {
    auto r = server_->Get("/health");
    EXPECT_TRUE(r) << r.error().What();
    if (status != nullptr) *status = r ? r->status : 0;
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // The AP whose posts the test sends, registered as its agent does.
  void RegisterAP() {
    auto reg = server_->Request("POST", "/controller/register/",
                                handlers::testing::EncodeForm({{"secret", kSecret},
                                                               {"mac_address", "AA:BB:CC:00:00:31"},
                                                               {"name", "ap-full"},
                                                               {"backend", "netjsonconfig.OpenWrt"}}),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(reg && reg->status == 201) << (reg ? reg->body : reg.error().What());
    device_ = handlers::testing::ParseRegistration(reg->body);
  }

  // The first interfaces of the posts the stopped server stored.
  std::set<std::string> StoredPosts() {
    std::set<std::string> out;
    if (packaged()) {
      auto store = database::MetricsKVStore::Open(DataDir(), logger::Logger());
      EXPECT_TRUE(store) << store.error().What();
      if (!store) return out;
      auto samples = (*store)->QueryMetrics(device_.uuid, core::TimePoint{}, core::Now() + std::chrono::hours(1));
      EXPECT_TRUE(samples) << samples.error().What();
      if (samples) {
        for (const auto& s : *samples) {
          if (s.MetricType == "traffic_rx") out.insert(s.Key);
        }
      }
      return out;
    }
    auto pool = OpenDatabase(DataDir());
    EXPECT_TRUE(pool) << pool.error().What();
    if (!pool) return out;
    auto rows = (*pool)->Query("SELECT \"key\" FROM device_metrics WHERE metric_type = 'traffic' AND device_uuid = ?",
                               {device_.uuid});
    EXPECT_TRUE(rows) << rows.error().What();
    if (rows) {
      for (const auto& row : *rows) out.insert(row.Text(0));
    }
    (*pool)->Close();
    return out;
  }

  TempDir disk_;
  bool mounted_ = false;
  std::unique_ptr<ServerProcess> server_;
  handlers::testing::Registered device_;
  std::set<std::string> acked_;
};

INSTANTIATE_TEST_SUITE_P(Modes, DiskFullE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

TEST_P(DiskFullE2E, NothingAnsweredIsLostAndWritesResume) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs in a mount namespace of its own";
  if (!InOwnMountNamespace()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = fmt::format("{}.{}", info->test_suite_name(), info->name());
    const std::string self = Link("/proc/self/exe");
    const int status = RunCommand({"unshare", "-m", "--propagation", "private", self, "--gtest_filter=" + filter},
                                  {std::string(kInnerEnv) + "=1"});
    if (status == -1) GTEST_SKIP() << "unshare -m could not run (util-linux missing or no mount namespaces)";
    EXPECT_EQ(status, 0) << "the run inside its own mount namespace failed";
    return;
  }
  ASSERT_EQ(::mount("tmpfs", disk_.path().c_str(), "tmpfs", 0, kDiskSize), 0) << std::strerror(errno);
  mounted_ = true;
  fs::create_directories(DataDir());
  ASSERT_NO_FATAL_FAILURE(Launch());
  auto token = LoginToken(*server_);
  ASSERT_TRUE(token) << token.error().What();
  ASSERT_NO_FATAL_FAILURE(RegisterAP());
  const fs::path filler = disk_.path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, 'f');
    for (size_t n = 0; n < kFillerBytes; n += block.size()) out.write(block.data(), block.size());
    out.close();
    ASSERT_TRUE(out.good()) << "the filler file did not fit";
  }

  // Fill the disk with posts.
  int next = 0;
  int refused = 0;
  while (refused < kRefusalsWanted && next < kMaxPosts) {
    if (!PostOne(next)) ++refused;
    if (::testing::Test::HasFailure()) return;
  }
  ASSERT_EQ(refused, kRefusalsWanted) << "the disk never filled in " << next << " posts";
  ASSERT_FALSE(acked_.empty()) << "not one post was stored";

  // Full: reads answer; the operator's writes are stored or refused as the
  // server's condition, the route's own error text kept.
  const json health = Health();
  EXPECT_EQ(health.value("ready", false), true) << health.dump();
  EXPECT_TRUE(health.contains("storage")) << health.dump();
  const std::map<std::string, std::string> api = ApiHeaders(*token);
  auto read = server_->Request("GET", "/api/v1/monitoring/device/" + device_.uuid + "/", "", api);
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ(read->status, 200) << read->body;
  for (int i = 0; i < 5; ++i) {
    const json tpl = {{"name", fmt::format("full-{}", i)},
                      {"type", "generic"},
                      {"enabled", true},
                      {"config", {{"interfaces", {{{"name", fmt::format("br{}", i)}, {"type", "bridge"}}}}}}};
    auto created = server_->Request("POST", "/api/v1/controller/template/", tpl.dump(), api);
    ASSERT_TRUE(created) << created.error().What();
    if (created->status == 503) {
      EXPECT_TRUE(created->headers.contains("retry-after"));
      EXPECT_TRUE(json::parse(created->body, nullptr, false).contains("error")) << created->body;
    } else {
      EXPECT_LT(created->status, 300) << created->body;
    }
  }

  // Room again: posts succeed without a restart.
  fs::remove(filler);
  bool resumed = false;
  for (int tries = 0; tries < 100000 && !resumed; ++tries) {
    resumed = PostOne(next);
    if (::testing::Test::HasFailure()) return;
    if (!resumed) usleep(20'000);
  }
  ASSERT_TRUE(resumed) << server_->Describe();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(PostOne(next)) << server_->Describe();
  const json stores = Health().value("storage", json::object());
  EXPECT_FALSE(stores.empty());
  for (const auto& [name, store] : stores.items()) {
    EXPECT_EQ(store.value("writable", false), true) << name << ": " << store.dump();
  }

  // After a restart every answered post is there.
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Launch());
  EXPECT_TRUE(PostOne(next)) << server_->Describe();
  ASSERT_NO_FATAL_FAILURE(Stop());
  const std::set<std::string> stored = StoredPosts();
  std::vector<std::string> lost;
  for (const std::string& post : acked_) {
    if (!stored.contains(post)) lost.push_back(post);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acked_.size() << " answered posts are missing, first "
                            << lost.front();
}

// A store cannot open at start (its directory cannot be made, as on a full
// disk): the server serves with every route, "/health" says it is degraded
// and names the store, and every post is refused with Retry-After rather
// than answered and dropped. Once the store can open, a retry opens it
// without a restart and the posts are stored again.
TEST_P(DiskFullE2E, AStoreThatCannotOpenAtStartIsRetriedAndPostsWaitForIt) {
  const struct {
    const char* store;
    const char* dir;  // under the data directory
  } cases[] = {{"metrics", "metrics"}, {"wifi_sessions", "monitoring/wifi_sessions_tstorage"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.store);
    fs::remove_all(DataDir());
    fs::create_directories(fs::path(DataDir()) / tc.dir);
    const fs::path blocker = fs::path(DataDir()) / tc.dir;
    fs::remove(blocker);
    { std::ofstream(blocker) << "not a directory"; }
    acked_.clear();
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_NO_FATAL_FAILURE(RegisterAP());
    int status = 0;
    const json degraded = Health(&status);
    EXPECT_EQ(status, 503) << degraded.dump();
    EXPECT_EQ(degraded.value("status", ""), "degraded") << degraded.dump();
    EXPECT_EQ(degraded.value("ready", false), true);
    EXPECT_EQ(degraded.value("database", false), true);
    const json store = degraded.value("storage", json::object()).value(tc.store, json::object());
    EXPECT_EQ(store.value("writable", true), false) << degraded.dump();
    EXPECT_NE(store.value("error", "").find("not open"), std::string::npos) << degraded.dump();
    auto token = LoginToken(*server_);
    ASSERT_TRUE(token) << token.error().What();
    auto sessions = server_->Request("GET", "/api/v1/monitoring/wifi-session/", "", ApiHeaders(*token));
    ASSERT_TRUE(sessions) << sessions.error().What();
    EXPECT_NE(sessions->status, 404) << sessions->body;  // the Wi-Fi routes are there
    int next = 0;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(PostOne(next));
    ASSERT_TRUE(acked_.empty());

    fs::remove(blocker);
    ASSERT_TRUE(qelvar::testing::WaitUntil([&] {
      int now = 0;
      (void)Health(&now);
      return now == 200;
    })) << server_->Describe();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PostOne(next)) << server_->Describe();
    ASSERT_NO_FATAL_FAILURE(Stop());
    const std::set<std::string> stored = StoredPosts();
    for (const std::string& post : acked_) EXPECT_TRUE(stored.contains(post)) << post << " answered, not stored";
    for (const char* refused : {"p0", "p1", "p2"}) EXPECT_FALSE(stored.contains(refused)) << refused;
  }
}

}  // namespace
}  // namespace qelvar::tests
