// A fleet of access-point agents on loopback, driven open loop: the load the
// fleet benchmark and the soak put on a running server.
//
// Every request starts at its scheduled time whether or not earlier ones have
// finished, and its latency is counted from that time, so a stall of the
// server shows in full instead of hiding behind requests that were never sent.
// Like the agent's curl, each request is a new TCP connection ("Connection:
// close"), made from the AP's own source address on 127.0.0.0/8 (bound before
// the connect). A few threads, each with its own epoll loop, keep many
// requests in flight; an AP belongs to one thread, which alone touches its
// state (its checksum, its post counter).
//
// The requests are the agent's: registration, the checksum poll, the download
// and the status report when the polled checksum changed, the monitoring post
// of a real agent document (hostname, addresses and Wi-Fi client addresses
// made the AP's own); beside them an operator's template edit, the health
// probe, and a static file for the yardstick server.
//
//   fleet::Generator gen(port, fleet, options);
//   fleet::PhaseResult r = gen.Run({.streams = {{fleet::Route::kPoll, 833}}, .length = 10s});
//   r.Of(fleet::Route::kPoll).P99Ms();
//
// One thread calls Run at a time; Run blocks until the phase and its requests
// in flight have ended (each request has a deadline).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qelvar::bench::fleet {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// One access point as its agent knows itself.
struct Ap {
  std::string uuid;
  std::string key;
  std::string name;      // also the hostname of its monitoring documents
  std::string mac;       // aa:bb:cc:dd:ee:ff
  uint32_t address = 0;  // its source address, host order, on 127.0.0.0/8
  std::string checksum;  // the configuration it holds; empty: not polled yet
  uint64_t posts = 0;    // monitoring posts sent, for the client churn
};

// 127.1.0.0 upwards: the source address of AP number `i`.
uint32_t AddressOf(size_t i);
std::string AddressText(uint32_t address);

enum class Route : int {
  kRegister = 0,
  kPoll,
  kDownload,  // follows a poll that saw a new checksum
  kReport,    // follows the download
  kPost,      // the monitoring post
  kEdit,      // the operator's template edit
  kHealth,    // GET /health
  kStatic,    // GET of the yardstick's 32-byte file
};
inline constexpr int kRoutes = 8;
std::string_view RouteName(Route r);

// One request stream of a phase: `per_second` requests of `route`, evenly
// spaced, cycling through the fleet in order (the operator's and the probe's
// requests come from 127.0.0.1).
struct Stream {
  Route route;
  double per_second;
};

struct Phase {
  std::vector<Stream> streams{};
  Seconds length{10};
  // A poll that answers a checksum other than the one the AP holds is
  // followed by the download and the report, as the agent does. A first poll
  // (the AP holds none) only takes the checksum.
  bool follow_changes = true;
  // Called on the AP's own thread after each answered poll.
  std::function<void(size_t ap, std::string_view checksum, Clock::time_point answered)> on_poll{};
  // Called on the calling thread about every `tick` while the phase runs;
  // false ends the phase there (the requests in flight still end).
  std::function<bool(Seconds since_start)> on_tick{};
  Seconds tick{1};
};

// The answers of one route in one phase: each latency (ms, from the scheduled
// start) with the moment it ended (s since the phase start), and the failures
// by kind ("status 503", "timeout", "connect: ...").
struct RouteStats {
  std::vector<std::pair<float, float>> done;  // (s since start, latency ms)
  std::map<std::string, uint64_t> failures;
  uint64_t Count() const { return done.size(); }
  uint64_t Failures() const;
  double P99Ms() const { return QuantileMs(0.99); }
  double QuantileMs(double q) const;
  // The p99 of the answers that ended in [from, to) seconds.
  double P99MsBetween(double from, double to) const;
  std::string FailureText() const;  // "12 status 503, 1 timeout"
};

struct PhaseResult {
  std::array<RouteStats, kRoutes> routes;
  double seconds = 0;       // from the phase start to its last answer
  double worst_lag_ms = 0;  // the generator's own lateness in starting a request
  double p99_lag_ms = 0;
  uint64_t held_back = 0;  // requests started late because the in-flight cap was reached
  RouteStats& Of(Route r) { return routes[static_cast<size_t>(r)]; }
  const RouteStats& Of(Route r) const { return routes[static_cast<size_t>(r)]; }
};

struct Options {
  int threads = 4;
  size_t max_in_flight = 24000;               // over all threads; cut to what the descriptor limit allows
  std::chrono::milliseconds deadline{10000};  // per request
  // The agent's monitoring document as its agent sends it (MonitoringDocument).
  std::string monitoring_document;
  // Wi-Fi client addresses change from post to post (client j of a post takes
  // one of three addresses, changing every j+1 posts), so sessions open and
  // close; without it every AP keeps its clients.
  bool client_churn = false;
  std::string registration_secret;
  std::string edit_path;                    // "/api/v1/controller/template/<uuid>/"
  std::function<std::string()> edit_token;  // the operator's access token, asked per edit
  std::string static_path = "/checksum.txt";
};

// The agent's monitoring document cut around what differs per AP: its
// hostname, its addresses (every IPv4 address off loopback becomes one on
// 127.0.0.0/8, the first the AP's own) and its Wi-Fi clients' addresses (the AP's own clients).
class MonitoringDocument {
 public:
  // False when `document` is not a JSON object.
  bool Prepare(const std::string& document);
  std::string For(const Ap& ap, size_t ap_index, bool churn) const;
  size_t Clients() const { return clients_; }

 private:
  enum class Slot { kHostname, kAddress, kClient };
  std::vector<std::string> pieces_;  // pieces_[i] comes before slots_[i]
  std::vector<std::pair<Slot, int>> slots_;
  size_t clients_ = 0;
};

class Generator {
 public:
  // `fleet` outlives the generator; the threads are cut down to a divisor of
  // its size.
  Generator(int port, std::vector<Ap>& fleet, Options options);
  // False when the monitoring document given could not be read.
  bool Ready() const { return ready_; }
  PhaseResult Run(const Phase& phase);
  const Options& options() const { return options_; }
  // Requests of `route` answered 2xx so far, over every phase; any thread.
  uint64_t Answered(Route route) const { return answered_[static_cast<size_t>(route)].load(); }

 private:
  class Worker;
  int port_;
  std::vector<Ap>& fleet_;
  Options options_;
  MonitoringDocument document_;
  std::array<uint64_t, kRoutes> cursor_{};  // where each route's stream goes on in the fleet
  std::atomic<uint64_t> edits_{0};
  std::atomic<bool> stopping_{false};
  std::array<std::atomic<uint64_t>, kRoutes> answered_{};
  bool ready_ = true;
};

}  // namespace qelvar::bench::fleet
