// The browser SSH terminal against the running qelvar-server and an sshd on
// loopback: the time from the "connect" frame to "connected" (login, PTY and
// shell included) and the p99 of an echo round trip (a line typed, its answer
// back). Both are reported without an aim.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "internal/api/handlers/ssh_terminal_testing.h"
#include "internal/services/devices/device_peers_testing.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace {

using namespace qelvar;
using Clock = std::chrono::steady_clock;
using handlers::testing::Browser;
using nlohmann::json;

// The row names at the end of main spell out 20 and 500 by hand, so a change to either constant
// must be made there too.
constexpr int kSessions = 20;
constexpr int kRoundTrips = 500;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Returns 1 so that main can print the reason with the server's state and leave in one statement.
int Fail(const std::string& what, const tests::ServerProcess& server) {
  std::fprintf(stderr, "%s\n%s\n", what.c_str(), server.Describe().c_str());
  return 1;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // A machine without a usable sshd skips the run with exit status 0, so it does not count as a
  // failure.
  if (const std::string why = services::testing::SshdUnavailable(); !why.empty()) {
    std::printf("ssh terminal bench skipped: %s\n", why.c_str());
    return 0;
  }
  // Declared before sshd and the server, so the directory with the key files is destroyed after
  // both of them.
  tests::TempDir ap;
  // The empty -N passphrase keeps ssh-keygen from prompting, and -q with the redirection keeps its
  // output out of the figures.
  if (std::system(
          ("ssh-keygen -q -t ed25519 -N '' -C '' -f '" + (ap.path() / "id").string() + "' >/dev/null 2>&1").c_str()) !=
      0) {
    std::fprintf(stderr, "ssh-keygen failed\n");
    return 1;
  }
  services::testing::ApSshd sshd;
  if (!sshd.Start(ap, ap.Read("id.pub"), "host_key", handlers::testing::kShell)) {
    std::fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  tests::ServerProcess server({.env = {{"QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE", "bench pass phrase"}},
                               .config_yaml = "jwt:\n  secret: ssh-terminal-bench\n"});
  if (!bench::SeedLoadSettings(server)) return Fail("settings not seeded", server);
  if (!server.Start() || !tests::WaitServing(server)) return Fail("server did not start", server);
  auto login = server.Request("POST", "/api/v1/auth/login", R"({"username":"admin","password":"tulip947"})",
                              {{"Content-Type", "application/json"}});
  if (!login || login->status != 200) return Fail("login failed", server);
  const std::string token = json::parse(login->body)["access_token"];
  // The private half of the key pair whose public half sshd was started with.
  const json cred = {{"name", "bench"},
                     {"private_key", ap.Read("id")},
                     {"port", sshd.port()},
                     {"username", services::testing::CurrentUser()},
                     {"is_active", true}};
  auto created = server.Request("POST", "/api/v1/controller/credential/", cred.dump(),
                                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
  if (!created || created->status != 201) return Fail("credential not created", server);
  sql::PoolOptions po;
  po.path = (server.dir().path() / "data" / "qelvar.db").string();
  auto pool = sql::Pool::Open(po);
  if (!pool) return Fail("database not opened", server);
  // The device is written straight into the database while the server is running. The pool is
  // closed before the result is checked, so both outcomes release it.
  const std::string device = handlers::testing::SeedDevice(**pool, "bench-ap", sshd.address());
  (*pool)->Close();
  if (device.empty()) return Fail("device not seeded", server);
  const json connect = {{"type", "connect"}, {"data", {{"device_uuid", device}}}};

  std::vector<double> opening;
  std::vector<double> round_trips;
  for (int i = 0; i < kSessions; ++i) {
    Browser b;
    if (b.Open(server.port(), "/ws/ssh?token=" + token) != 101) return Fail("no upgrade", server);
    // The clock starts after the 101 upgrade, which leaves the WebSocket handshake out of the
    // figure.
    const auto start = Clock::now();
    b.Send(connect);
    auto f = b.Next();
    if (!f || (*f)["type"] != "connected") return Fail("no connected frame: " + (f ? f->dump() : ""), server);
    opening.push_back(Micros(Clock::now() - start));
    // Waits for the shell's first prompt outside the timing; otherwise the first echo would also
    // pay for the shell's start.
    b.OutputUntil("$ ");
    // Only the first session types, so the 500 round trips share one connection and the other 19
    // sessions add opening times alone.
    const int trips = i == 0 ? kRoundTrips : 0;
    for (int n = 0; n < trips; ++n) {
      const std::string word = fmt::format("w{}", n);
      const auto sent = Clock::now();
      b.Type("echo " + word + "\n");
      // The terminal also echoes the typed line, so the word alone would match too early. For "w7"
      // the stream is "echo w7\r\nw7\r\n$ ", and only the answer is followed by the prompt.
      if (b.OutputUntil(word + "\r\n$ ").find(word) == std::string::npos) return Fail("echo lost", server);
      round_trips.push_back(Micros(Clock::now() - sent));
    }
    b.ws.close(boost::beast::websocket::close_code::going_away);
  }
  server.Signal(SIGTERM);
  server.WaitForExit();
  sshd.Stop();
  // Samples are in microseconds, hence the division by 1000. The median of 20 is the 10th
  // smallest, not a mean of the middle two. An aim starting with "none" makes the status
  // "printed".
  bench::Report("terminal connect to connected, median of 20",
                fmt::format("{:.1f} ms", bench::Percentile(opening, 0.5) / 1000), "none (reported only)", true);
  // By nearest rank this is the 495th of 500 sorted samples, so the five slowest trips do not set
  // the figure.
  bench::Report("terminal echo round trip, p99 of 500", fmt::format("{:.0f} us", bench::Percentile(round_trips, 0.99)),
                "none (reported only)", true);
  return 0;
}
