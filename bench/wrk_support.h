// Load-test helpers of the benchmarks that drive a server over loopback with
// wrk: the core split between servers and wrk, one wrk run (optionally with a
// Lua script) and its figures, and nginx-light serving fixed files as the
// baseline. Header-only; one benchmark thread uses them.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/core/worker_pool.h"
#include "tests/server_harness.h"

namespace qelvar::bench {

using namespace std::chrono_literals;

// The server sizes its I/O threads to the cores it may use (SplitCores sets
// them); nginx gets as many workers.
inline int ServerCores() { return static_cast<int>(core::UsableCores()); }

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;
  bool ok = false;
};

// The servers run on the first cores, wrk on the last ones.
struct Cores {
  std::string wrk;
  int wrk_threads = 1;
};

inline Cores SplitCores() {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  Cores c;
  cpu_set_t servers;
  CPU_ZERO(&servers);
  if (n >= 4) {
    const int wrk_cores = n / 4 < 2 ? 2 : n / 4;
    for (int i = 0; i < n - wrk_cores; ++i) CPU_SET(i, &servers);
    c.wrk = fmt::format("{}-{}", n - wrk_cores, n - 1);
    c.wrk_threads = wrk_cores;
  } else if (n >= 2) {
    CPU_SET(0, &servers);
    c.wrk = fmt::format("{}", n - 1);
  } else {
    CPU_SET(0, &servers);
    c.wrk = "0";
  }
  // Children started from here on (the two servers) inherit the mask.
  ::sched_setaffinity(0, sizeof servers, &servers);
  return c;
}

// "1.23ms", "850.00us", "1.02s" in milliseconds.
inline double ToMs(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// One wrk run; `script`, when given, is a Lua file that makes the requests.
inline WrkResult RunWrk(const Cores& cores, int port, const std::string& path, int connections, int seconds,
                        const std::string& script = "") {
  const std::string cmd = fmt::format("taskset -c {} wrk -t{} -c{} -d{}s --latency {} http://127.0.0.1:{}{} 2>&1",
                                      cores.wrk, std::min(cores.wrk_threads, connections), connections, seconds,
                                      script.empty() ? "" : "-s " + script, port, path);
  FILE* p = ::popen(cmd.c_str(), "r");
  WrkResult r;
  if (p == nullptr) return r;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s)\b)"))) r.p99_ms = ToMs(m[1], m[2]);
  r.ok = r.rps > 0 && out.find("Non-2xx") == std::string::npos;
  if (!r.ok) std::fprintf(stderr, "wrk on %s:\n%s\n", path.c_str(), out.c_str());
  return r;
}

// nginx-light on `port`, serving `files` (name, size) from a directory of its own.
class Nginx {
 public:
  Nginx(const tests::TempDir& dir, int port, const std::vector<std::pair<std::string, size_t>>& files) {
    const auto root = dir.path() / "nginx";
    for (const auto& [name, size] : files) dir.Write("nginx/html/" + name, std::string(size, 'x'));
    dir.Write("nginx/nginx.conf",
              fmt::format(R"(user root;
worker_processes {workers};
worker_rlimit_nofile 65536;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  keepalive_requests 1000000;
  default_type application/json;
  server {{
    listen 127.0.0.1:{port};
    root {root}/html;
  }}
}}
)",
                          fmt::arg("workers", ServerCores()), fmt::arg("root", root.string()), fmt::arg("port", port)));
    std::filesystem::create_directories(root / "tmp");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-p", root.c_str(), "-c", (root / "nginx.conf").c_str(), "-g", "daemon off;",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The master process; its workers are its children.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline bool WaitReady(int port, const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    auto r = tests::HttpRequest(port, "GET", path, "", {}, 1s);
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace qelvar::bench
