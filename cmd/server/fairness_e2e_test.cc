// No client takes the server from the others: each hostile client of
// tests/hostile_clients.h runs against the real server while a fair client
// (an agent polling and posting, an operator logging in, "/health") keeps
// going, and every fair request is answered as it is without the attacker:
// the same status, so no 503 and no timeout. Waits are for events, with the
// harness's event limit; nothing is timed. A new hostile client is one more
// row of HostileClients.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hostile_clients.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

constexpr char kSecret[] = "e2e-fairness-secret";

std::vector<std::string> Answers(const std::vector<FairAnswer>& round) {
  std::vector<std::string> out;
  for (const FairAnswer& a : round) out.push_back(a.what + " " + std::to_string(a.status));
  return out;
}

TEST(FairnessE2E, EveryFairRequestIsAnsweredAsWithoutTheAttacker) {
  // Thousands of connections on both sides: the server inherits the limit.
  const rlim_t files = RaiseOpenFileLimit(20000);
  const size_t silent = std::min<size_t>(4200, files > 600 ? files - 400 : 200);

  TempDir data;
  ServerProcess server(AgentServerOptions(kSecret, false, (data.path() / "data").string()));
  ASSERT_TRUE(StartServing(server)) << server.Describe();
  auto agent = RegisterAgent(server, kSecret);
  ASSERT_TRUE(agent) << agent.error().What();
  auto token = LoginToken(server);
  ASSERT_TRUE(token) << token.error().What();

  const FairClient fair{server, *agent};
  const std::vector<std::string> expected = Answers(fair.Round());
  for (const std::string& a : expected) EXPECT_TRUE(a.ends_with(" 200")) << a;

  for (const Hostile& hostile : HostileClients(*agent, *token, silent)) {
    SCOPED_TRACE(hostile.name);
    Attack attack(hostile, server.port());
    EXPECT_TRUE(attack.InPlace()) << "the attack never got in place";
    for (int round = 0; round < 3; ++round) EXPECT_EQ(Answers(fair.Round()), expected) << "round " << round;
    for (const std::string& f : attack.Failures()) ADD_FAILURE() << f;
  }
  EXPECT_TRUE(server.Running()) << server.Describe();
  EXPECT_EQ(Terminate(server), 0) << server.Describe();
}

}  // namespace
}  // namespace qelvar::tests
