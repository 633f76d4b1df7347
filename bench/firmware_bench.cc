// Firmware image handling at size: uploads of 64 MB and 512 MB through the
// API of the real server (throughput and the server's memory), and ten
// concurrent OpenWrt upgrader runs of a 64 MB image against in-process
// simulated APs (the memory they take together).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "internal/services/firmware/firmware.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1 << 20;

// A kB figure of /proc/<pid>/status ("VmHWM", "VmRSS").
int64_t StatusKiB(const std::string& pid, const std::string& key) {
  // Matching the key with its colon keeps a longer field name from passing for it. The result is 0
  // when the file cannot be read or lacks the key.
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}
// Resets the high-water mark of resident memory to the current figure.
void ResetPeak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

// Streams one multipart upload of `size` bytes; returns the status code.
int Upload(int port, const std::string& token, const std::string& build, int64_t size, const std::string& type) {
  // Any failure to connect or to send the whole body gives 0, even if the server had already
  // replied, so a status is returned only for a completed request.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  const std::string b = "----bench-boundary";
  // Each delimiter line is "--" plus the boundary, and an empty line parts a part's headers from
  // its content.
  const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\n" + type + "\r\n--" +
                           b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n\r\n";
  // The leading line break belongs to the delimiter, so the stored file has exactly `size` bytes.
  const std::string tail = "\r\n--" + b + "--\r\n";
  // Content-Length covers head, file and tail, and must equal what is sent below. "Connection:
  // close" makes the server end the connection, which is what ends the receive loop.
  const std::string req = fmt::format(
      "POST /api/v1/firmware-upgrader/build/{}/image/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      build, token, b, head.size() + size + tail.size());
  // send may take only part of the buffer, so it repeats from where it stopped. MSG_NOSIGNAL turns
  // a closed connection into an error return instead of a signal.
  auto send_all = [fd](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  // One 1 MiB block is sent again and again, so the client never holds the whole image.
  std::string chunk(kMiB, '\x33');
  bool ok = send_all(req.data(), req.size()) && send_all(head.data(), head.size());
  // `left` drops by a whole block each round and the minimum trims the last piece, so sizes that
  // are not a multiple of 1 MiB also work.
  for (int64_t left = size; ok && left > 0; left -= static_cast<int64_t>(chunk.size())) {
    ok = send_all(chunk.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size()))));
  }
  ok = ok && send_all(tail.data(), tail.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Twelve characters are the least that hold a status: "HTTP/1.1 " takes nine and the code three,
  // so "HTTP/1.1 201 Created" gives 201 from offset 9.
  if (!ok || reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

void Uploads() {
  tests::ServerOptions o;
  o.config_yaml = "jwt:\n  secret: firmware-bench\n";
  tests::ServerProcess server(o);
  // The order matters: settings are seeded before the server starts, and a failed step skips the
  // ones after it.
  if (!bench::SeedLoadSettings(server) || !server.Start() || !tests::WaitServing(server)) {
    Report("firmware: upload through the API", "server did not start", ">= 200 MB/s", false);
    return;
  }
  // Waits at most 250 x 20 ms, about 5 s.
  for (int i = 0; i < 250 && !server.Get("/health"); ++i) usleep(20'000);
  auto login = server.Request("POST", "/api/v1/auth/login", R"({"username":"admin","password":"tulip947"})",
                              {{"Content-Type", "application/json"}});
  const std::string token = nlohmann::json::parse(login->body)["access_token"];
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"}};
  auto cat = server.Request("POST", "/api/v1/firmware-upgrader/category/", R"({"name":"bench"})", auth);
  // A build needs the id of its category, and the uploads below need the id of the build.
  auto build = server.Request(
      "POST", "/api/v1/firmware-upgrader/build/",
      nlohmann::json{{"category_id", nlohmann::json::parse(cat->body)["id"]}, {"version", "1"}}.dump(), auth);
  const std::string build_id = nlohmann::json::parse(build->body)["id"];
  const std::string pid = std::to_string(server.pid());
  std::vector<int64_t> growths;
  for (int64_t mb : {64, 512}) {
    const int64_t before = StatusKiB(pid, "VmRSS");
    // Without the reset the peak would still include start-up, or the 64 MB upload when the 512 MB
    // one is measured.
    ResetPeak(pid);
    const auto start = Clock::now();
    // Each size goes up under its own image type, t64 and t512, within the one build.
    const int status = Upload(server.port(), token, build_id, mb * kMiB, "t" + std::to_string(mb));
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t growth = StatusKiB(pid, "VmHWM") - before;
    growths.push_back(growth);
    // The sizes are in MiB and the aim in MB of a million bytes: 64 MiB is 67.1 MB, so 0.25 s
    // gives about 268 MB/s.
    const double rate = static_cast<double>(mb) * 1.048576 / s;
    Report(fmt::format("firmware: upload of {} MB through the API", mb),
           status == 201 ? fmt::format("{:.0f} MB/s", rate) : fmt::format("status {}", status), ">= 200 MB/s",
           status == 201 && rate >= 200);
    Report(fmt::format("firmware: server RSS growth during the {} MB upload", mb),
           fmt::format("{:.1f} MiB", growth / 1024.0), "< 16 MiB", growth < 16 * 1024);
  }
  server.Signal(SIGTERM);
  server.WaitForExit();
}

// A simulated AP that answers the upgrader's commands and swallows the upload.
class SwallowingAP : public upgraders::DeviceConnection {
 public:
  explicit SwallowingAP(std::string uuid) : uuid_(std::move(uuid)) {}
  core::Status Connect() override { return core::Ok(); }
  core::Status Disconnect() override { return core::Ok(); }
  // Commands are matched by their text, and one that is not listed succeeds with empty output. The
  // checksum read with "2>/dev/null" always reports a missing file, while the plain read returns
  // what the last echo stored.
  std::pair<std::string, core::Status> ExecuteCommand(std::string_view cmd) override {
    if (cmd.starts_with("uci get openwisp.http.uuid")) return {uuid_, core::Ok()};
    if (cmd.starts_with("grep MemAvailable")) return {"4194304", core::Ok()};
    if (cmd.starts_with("cat /etc/openwisp/firmware_checksum 2>/dev/null")) return {"", core::Fail("no file")};
    // Keeps the 64 characters after the opening quote and falls through to the empty success at
    // the end.
    if (cmd.starts_with("echo '")) sum_ = std::string(cmd.substr(6, 64));
    if (cmd == "cat /etc/openwisp/firmware_checksum") return {sum_, core::Ok()};
    return {"", core::Ok()};
  }
  std::map<std::string, std::string> GetDeviceInfo() override { return {}; }
  core::Status UploadFile(const std::string& local, const std::string&) override {
    // Reads the image in 16 KiB pieces and drops them, so the simulated AP adds almost nothing to
    // the measured memory. The gcount test lets the last, short piece through, since that read
    // already sets the fail state.
    std::ifstream in(local, std::ios::binary);
    char buf[16384];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    }
    return core::Ok();
  }

 private:
  std::string uuid_;
  std::string sum_;
};

// Answers any UUID with the one device it was given, its config status set to "applied".
class AppliedDevice : public upgraders::DeviceService {
 public:
  explicit AppliedDevice(models::Device d) : d_(std::move(d)) { d_.Config.Status = "applied"; }
  core::Result<models::Device> GetByUUID(std::string_view) override { return d_; }

 private:
  models::Device d_;
};

void ConcurrentRuns() {
  tests::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string image = (dir.path() / "image.bin").string();
  {
    // The inner scope closes the file, so all 64 MiB are written out before a run opens it.
    std::ofstream out(image, std::ios::binary);
    std::string chunk(kMiB, '\x44');
    for (int i = 0; i < 64; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const std::string self = std::to_string(::getpid());
  const int64_t before = StatusKiB(self, "VmRSS");
  ResetPeak(self);
  std::vector<std::thread> runs;
  // Ten threads add to it.
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    // `i` is copied because the loop changes it while threads start; the rest is captured by
    // reference and stays valid until the joins below.
    runs.emplace_back([&, i] {
      models::Device d;
      d.UUID = fmt::format("00000000-0000-4000-8000-{:012d}", i);
      d.ManagementIP = "10.0.0.1";
      auto op = std::make_shared<upgraders::SharedOperation>();
      op->op.ID = d.UUID;
      upgraders::OpenWrtUpgrader up(op, std::make_unique<SwallowingAP>(d.UUID), d, std::make_shared<AppliedDevice>(d));
      // Waits cost no time here: the clock moves when the upgrader sleeps.
      auto now = std::make_shared<Clock::time_point>();
      // Both functions share one time point, owned through the shared pointers they capture. A 30
      // s sleep returns at once and moves this run's clock on by 30 s, without touching the other
      // runs.
      up.SetClock({[now] { return *now; }, [now](std::chrono::milliseconds ms) { *now += ms; }});
      // Each run opens the image itself, so no two threads share a read position.
      std::ifstream in(image, std::ios::binary);
      if (up.Upgrade(op, in)) ++ok;
    });
  }
  // The peak and the count are read only once all runs have ended.
  for (auto& t : runs) t.join();
  const int64_t growth = StatusKiB(self, "VmHWM") - before;
  Report("firmware: RSS growth of 10 concurrent OpenWrt upgrader runs of 64 MB",
         fmt::format("{:.1f} MiB ({} of 10 ran)", growth / 1024.0, ok.load()), "printed beside 10 x 64 MB = 640 MiB",
         ok.load() == 10);
}

}  // namespace
}  // namespace qelvar::bench

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // Comes first because ConcurrentRuns changes TMPDIR for the whole process, and the server
  // started here should not inherit that.
  qelvar::bench::Uploads();
  qelvar::bench::ConcurrentRuns();
  return 0;
}
