// tests: clients that try to take a running qelvar-server from everyone else,
// and the fair client whose answers must stay what they are without them.
// The fairness end-to-end test and its benchmark share them.
//
//   tests::FairClient fair{server, agent};
//   auto before = fair.Round();
//   for (const tests::Hostile& h : tests::HostileClients(agent, budget)) {
//     tests::Attack attack(h, server.port());
//     ASSERT_TRUE(attack.InPlace());
//     EXPECT_EQ(Statuses(fair.Round()), Statuses(before));
//   }
//
// Every hostile client comes from a loopback address of its own (127.0.0.2
// and up); the fair client from 127.0.0.1, so each is its own client to the
// server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/server_harness.h"

namespace qelvar::tests {

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`,
// with deadlines on every wait. Moves, does not copy.
class RawConn {
 public:
  RawConn() = default;
  RawConn(RawConn&& o) noexcept;
  RawConn& operator=(RawConn&& o) noexcept;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn();

  // False when not connected within `limit` (a full listen queue, say).
  bool Connect(int port, const std::string& from, std::chrono::milliseconds limit);
  bool Send(std::string_view data);
  // Reads until `done` says the bytes so far are enough, the peer closes, or
  // `limit` passes; the bytes read.
  std::string Read(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);
  // True when the peer has closed (or reset) the connection; never waits.
  bool PeerClosed();
  bool Open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A registered agent: what the fair client polls and posts with.
struct AgentIdentity {
  std::string uuid;
  std::string key;
};

// One hostile client: `threads` threads, each repeating `step` until the
// attack stops. A step keeps its open connections in `held` between calls,
// waits only for events (with deadlines), and returns false, saying why in
// `why`, when the server did not refuse it as it must.
struct Hostile {
  std::string name;
  int threads = 1;
  std::function<bool(int port, int thread, std::vector<RawConn>& held, std::string& why)> step;
};

// The hostile clients: huge queries and forms with a wrong key or secret,
// heads that announce a body and never send it (reopened as the server drops
// them), thousands of silent connections (`silent_connections`, over eight
// addresses), Transfer-Encodings that would smuggle a request, and a WebSocket
// frame with an illegal length (on the hub's endpoint, with the operator's
// `token`: the set-up wizard would take the failed read as its cue to run).
std::vector<Hostile> HostileClients(const AgentIdentity& agent, const std::string& token, size_t silent_connections);

// A hostile client running on its own threads until this goes away.
class Attack {
 public:
  Attack(const Hostile& hostile, int port);
  ~Attack();
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;

  // Waits until every thread has made one step; false when they have not
  // within the event limit.
  bool InPlace();
  // The steps the server did not refuse as it must, up to now.
  std::vector<std::string> Failures() const;

 private:
  const Hostile hostile_;
  std::atomic<int> started_{0};
  mutable std::mutex mu_;  // guards failures_
  std::vector<std::string> failures_;
  std::vector<std::jthread> threads_;
};

// One request of the fair client and its answer: `status` 0 means none came
// (connection refused or cut, or the event limit passed).
struct FairAnswer {
  std::string what;
  int status = 0;
  double ms = 0;  // how long it took, for the benchmark
};

// The fair client: the agent polls its checksum and posts a monitoring
// document, the operator logs in, and "/health" is asked.
struct FairClient {
  const ServerProcess& server;
  AgentIdentity agent;
  std::vector<FairAnswer> Round() const;
};

// Registers an agent with `secret` on the fair client's address.
core::Result<AgentIdentity> RegisterAgent(const ServerProcess& server, std::string_view secret);

}  // namespace qelvar::tests
