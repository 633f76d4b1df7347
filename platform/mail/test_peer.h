// Test-only helpers for tests that talk to a real peer process on loopback:
// a free port on a given 127.x address, a child process started with its
// output in a file and stopped by its PID, and waiting for a file to appear.
// Header-only, so any test may include it without linking more.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/wait_testing.h"

namespace qelvar::testing {

// A port on `address` that was free a moment ago; 0 when none could be had.
inline int FreePortOn(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// A random address in 127.0.0.10 .. 127.0.0.250, so tests running side by side rarely share one.
inline std::string RandomLoopback() {
  static thread_local std::mt19937 rng(std::random_device{}());
  return "127.0.0." + std::to_string(std::uniform_int_distribution<int>(10, 250)(rng));
}

inline bool WaitForPath(const std::filesystem::path& path, std::chrono::milliseconds limit = kEventLimit) {
  return WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
      },
      limit);
}

// True once something accepts TCP connections on address:port.
inline bool WaitForListener(const std::string& address, int port, std::chrono::milliseconds limit = kEventLimit) {
  return WaitUntil(
      [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
      },
      limit);
}

// A line for every test sshd_config: sshd runs the ForceCommand through the
// user's login shell, and bash reads that user's ~/.bashrc when sshd starts
// it as a top-level shell. One level up it reads nothing, so a test session
// neither depends on nor changes what the machine's startup files do (a
// version manager's rehash there, say, which writes into the home directory).
inline constexpr const char* kSshdNoShellStartupFiles = "SetEnv SHLVL=1\n";

// A child process, its stdout and stderr appended to `log`, stopped by its PID
// (SIGTERM, then SIGKILL) when Stop is called or this goes away.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    pid_ = pid;
    return true;
  }

  pid_t pid() const { return pid_; }

  // False when the process has already ended.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace qelvar::testing
