// The fair client's latency while each hostile client of
// tests/hostile_clients.h runs against the real server: an agent polling its
// checksum and posting a monitoring document, the operator logging in and
// "/health", one after another, its p99 without any attacker and with each,
// printed beside the aim (with an attacker under twice the p99 without).
// QELVAR_BENCH_ROUNDS sets the fair client's rounds per figure (default 40).
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/report.h"
#include "tests/hostile_clients.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::bench {
namespace {

constexpr char kSecret[] = "bench-fairness-secret";

struct Sample {
  double p99_ms = 0;
  bool all_answered = true;  // every fair request had its status of the quiet run
};

Sample Measure(const tests::FairClient& fair, int rounds, const std::vector<int>& expected) {
  std::vector<double> ms;
  Sample s;
  for (int r = 0; r < rounds; ++r) {
    const auto round = fair.Round();
    for (size_t i = 0; i < round.size(); ++i) {
      ms.push_back(round[i].ms);
      if (i >= expected.size() || round[i].status != expected[i]) s.all_answered = false;
    }
  }
  s.p99_ms = Percentile(ms, 0.99);
  return s;
}

int Main() {
  const char* env = std::getenv("QELVAR_BENCH_ROUNDS");
  const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 40;
  const rlim_t files = tests::RaiseOpenFileLimit(20000);
  const size_t silent = std::min<size_t>(4200, files > 600 ? files - 400 : 200);

  tests::TempDir data;
  tests::ServerProcess server(tests::AgentServerOptions(kSecret, false, (data.path() / "data").string()));
  if (auto st = tests::StartServing(server); !st) {
    Report("fairness: server start", st.error().What(), "serving", false);
    return 1;
  }
  auto agent = tests::RegisterAgent(server, kSecret);
  auto token = tests::LoginToken(server);
  if (!agent || !token) {
    Report("fairness: agent and operator", agent ? token.error().What() : agent.error().What(), "ready", false);
    return 1;
  }
  const tests::FairClient fair{server, *agent};
  std::vector<int> expected;
  for (const auto& a : fair.Round()) expected.push_back(a.status);

  const Sample quiet = Measure(fair, rounds, expected);
  Report("fairness: fair client p99, no attacker", fmt::format("{:.2f} ms", quiet.p99_ms), "printed",
         quiet.all_answered);
  for (const tests::Hostile& hostile : tests::HostileClients(*agent, *token, silent)) {
    tests::Attack attack(hostile, server.port());
    const bool in_place = attack.InPlace();
    const Sample loud = Measure(fair, rounds, expected);
    const double ratio = quiet.p99_ms > 0 ? loud.p99_ms / quiet.p99_ms : 0;
    const bool answered = in_place && loud.all_answered;
    Report("fairness: fair client p99 with " + hostile.name,
           fmt::format("{:.2f}x ({:.2f} ms{})", ratio, loud.p99_ms, answered ? "" : ", some fair requests refused"),
           "< 2x", answered && ratio < 2);
  }
  server.Signal(SIGTERM);
  server.WaitForExit();
  return 0;
}

}  // namespace
}  // namespace qelvar::bench

int main() { return qelvar::bench::Main(); }
