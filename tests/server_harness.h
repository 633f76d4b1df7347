// tests: a small harness for end-to-end tests against the real qelvar-server.
//
// Each ServerProcess owns a fresh temporary directory that is the server's
// working directory and holds everything it touches:
//   <dir>/configs/            config.yaml goes here when the test gives one
//   <dir>/data/               DATA_PATH
//   <dir>/home/, <dir>/tmp/   HOME and TMPDIR
//   <dir>/bin/ping            a fake ping, first on PATH; it appends its arguments
//                             to <dir>/ping_calls.log and its PID to <dir>/ping_pids.log,
//                             waits the seconds in <dir>/ping_delay when that exists,
//                             and answers like iputils ping (hosts listed in
//                             <dir>/ping_down get no reply)
//   <dir>/stdout.log, <dir>/stderr.log   the server's output (never a pipe,
//                             unless the test gives its own console_fd)
// The server listens on a free loopback port and is stopped by its PID; it is
// killed when the ServerProcess goes away, and dies with the test process.
//
//   tests::ServerProcess server;
//   ASSERT_TRUE(tests::StartServing(server)) << server.Describe();  // tests/server_api.h
//   auto res = server.Get("/health");
// (StartServing waits until "/health" answers: the "[SERVER] Listening on"
// line comes before the bind, so a request right after it may be refused.)
//   server.Signal(SIGTERM);
//   EXPECT_EQ(server.WaitForExit(), 0);
//
// One thread uses one ServerProcess.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/wait_testing.h"

namespace qelvar::tests {

using namespace std::chrono_literals;
using qelvar::testing::kEventLimit;

// A fresh directory under the system temporary directory, removed with all it
// holds when this goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `rel` (parents made as needed) with permissions `mode`.
  void Write(const std::string& rel, std::string_view content, mode_t mode = 0644) const;
  // The content of `rel`, or "" when it cannot be read.
  std::string Read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

// Raises the open-descriptor limit of this process, and so of every server and
// child it starts, to `want` (the hard limit too where allowed, else the soft
// one as far as the hard one goes); the soft limit now in force.
rlim_t RaiseOpenFileLimit(rlim_t want);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:`port` ("Connection:
// close"). Fails on a connection error, a timeout or a malformed reply.
core::Result<HttpResponse> HttpRequest(int port, std::string_view method, std::string_view target,
                                       std::string_view body = "",
                                       const std::map<std::string, std::string>& headers = {},
                                       std::chrono::milliseconds timeout = kEventLimit);

struct ServerOptions {
  // Added to the server's environment, replacing a base variable of the same
  // name. Names with dots (QELVAR_SERVER.ADDRESS) are fine here.
  std::map<std::string, std::string> env{};
  // Base variables (PATH, HOME, TMPDIR, DATA_PATH, QELVAR_SERVER.ADDRESS) to leave out.
  std::vector<std::string> unset{};
  // Written to <dir>/configs/config.yaml when not empty.
  std::string config_yaml{};
  // The port the server is told to listen on (127.0.0.1:<port> through
  // QELVAR_SERVER.ADDRESS); 0 picks a free one.
  int port = 0;
  // Default: $QELVAR_BINARY_DIR/cmd/server/qelvar-server, else the one in the
  // build tree of the running test binary.
  std::filesystem::path binary{};
  // How long each fake ping call takes before it answers.
  std::chrono::milliseconds ping_delay{0};
  // When set, the server's stdout and stderr both go to this descriptor (a
  // copy; the test keeps its own) in place of stdout.log and stderr.log, which
  // then stay empty: wait for "/health" rather than for a line.
  int console_fd = -1;
};

class ServerProcess {
 public:
  // Prepares the directory, the fake ping and the port; Start launches.
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Launches the server. False when it could not be started at all.
  bool Start();

  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Waits until `text` appears in stdout (or stderr); false on timeout or when
  // the process ended without writing it.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = kEventLimit);
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = kEventLimit);
  std::string Stdout() const { return dir_.Read("stdout.log"); }
  std::string Stderr() const { return dir_.Read("stderr.log"); }
  // The lines of stdout in order.
  std::vector<std::string> StdoutLines() const;

  void Signal(int sig) const;
  // The exit status, 128 + the signal number when a signal ended it, or
  // nullopt when it is still running after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = kEventLimit);
  bool Running();

  core::Result<HttpResponse> Request(std::string_view method, std::string_view target, std::string_view body = "",
                                     const std::map<std::string, std::string>& headers = {}) const {
    return HttpRequest(port_, method, target, body, headers);
  }
  core::Result<HttpResponse> Get(std::string_view target) const { return Request("GET", target); }

  // One line per ping call: its arguments joined by blanks.
  std::vector<std::string> PingCalls() const;
  // The PIDs of the fake ping calls so far.
  std::vector<pid_t> PingPids() const;
  // The processes still alive (zombies aside) of the fake ping calls so far:
  // each call and what it started (its own process group when the server made
  // one), anywhere on the machine.
  std::vector<pid_t> LivePingProcesses() const;

  // The tails of stdout and stderr, for assertion messages.
  std::string Describe() const;

 private:
  bool WaitFor(const char* file, std::string_view text, std::chrono::milliseconds timeout);

  ServerOptions options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string env_marker_;  // one variable of the server's environment, unique to this run
};

}  // namespace qelvar::tests
