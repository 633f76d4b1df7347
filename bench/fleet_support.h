// What the fleet benchmark and the soak need around the load generator: a
// fleet seeded into a data directory (kept in the build tree and reused while
// the server binary is the same), the server started on two pinned cores,
// and what /proc tells of a process (CPU time, per thread too; memory,
// threads, descriptors).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/fleet_load.h"
#include "platform/core/result.h"
#include "tests/server_harness.h"

namespace qelvar::bench::fleet {

inline constexpr char kSecret[] = "fleet-registration-secret";

// The agent documents in the source tree.
std::string ReadSourceFile(const std::string& rel);

// CPU seconds (user + system) of a process; of each of its threads (by thread
// id, with the thread's name); of a process and its children (nginx's master
// and workers).
double CpuSeconds(pid_t pid);
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<pid_t, ThreadCpu> ThreadCpuSeconds(pid_t pid);
double TreeCpuSeconds(pid_t root);

struct ProcessSample {
  double rss_mib = 0;
  int threads = 0;
  int fds = 0;
};
ProcessSample SampleProcess(pid_t pid);

uint64_t FileBytes(const std::filesystem::path& file);  // 0 when missing
uint64_t TreeBytes(const std::filesystem::path& dir);
// "ext4", "tmpfs", ... of the file system that holds `path`.
std::string FileSystemOf(const std::filesystem::path& path);

// The build tree that holds the running program (its bench/ parent).
std::filesystem::path BuildDir();

// The two cores the servers run on, and the rest for the load.
struct Cores {
  cpu_set_t servers;
  cpu_set_t rest;
  std::string servers_text;  // "0,1"
  int rest_count = 0;
};
Cores SplitCores();
// Runs `start` (which forks a server) bound to the server cores, as taskset
// does: the child inherits the mask of the thread that forks it. The caller's
// own threads then run on the rest again.
template <class F>
auto OnServerCores(const Cores& cores, F&& start) {
  ::sched_setaffinity(0, sizeof cores.servers, &cores.servers);
  auto out = start();
  ::sched_setaffinity(0, sizeof cores.rest, &cores.rest);
  return out;
}
bool StartPinned(tests::ServerProcess& server, const Cores& cores);

// The server options of a fleet run: the mode, the data directory, the
// registration secret and the fake ping that answers after 9 s.
tests::ServerOptions FleetServerOptions(bool packaged, const std::filesystem::path& data);

// Seconds from Start to a "/health" 200 that says ready (Start included);
// nullopt when it was not ready within `limit`.
std::optional<double> StartAndTimeReady(tests::ServerProcess& server, const Cores& cores,
                                        std::chrono::seconds limit = std::chrono::seconds(300));

// Polls every AP until each holds a checksum (a first poll renders), few
// requests in flight at once (the rest wait their turn), each from its AP's
// own address (the rate limiter counts per address); a round asks again those
// that were shed. How many still hold none.
size_t PollEveryAp(int port, std::vector<Ap>& fleet);

// The operator's access token; empty on failure.
std::string Login(int port);

// A seeded fleet: its APs and the default template every one of them holds.
struct Seed {
  std::filesystem::path data;  // a data directory to copy, never to run on
  std::vector<Ap> fleet;
  std::string template_uuid;
};
// The seed of `devices` APs in the mode, made under `root` unless one made by
// the same server binary is there: a first start lays out the data directory
// and makes the default template through the API, the fleet goes in by SQL
// (each AP with its configuration on that template, its address on
// 127.0.0.0/8), and a start on all cores renders every AP's configuration
// through its first poll.
core::Result<Seed> MakeSeed(const std::filesystem::path& root, int devices, bool packaged);

// Copies the seed's data directory to `to` (emptied first).
core::Status CopySeed(const Seed& seed, const std::filesystem::path& to);

}  // namespace qelvar::bench::fleet
