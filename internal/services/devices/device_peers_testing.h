// Test-only peers for the device commands: an sshd on a loopback address
// whose ForceCommand stands in for an AP's shell (it records the command it
// is sent and answers from a table; it never runs what it is sent), and a UDP
// agent on <address>:8082 that answers the unmanage datagram from a table.
// Both stop when they go away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/mail/test_peer.h"
#include "tests/server_harness.h"

namespace qelvar::services::testing {

// The AP's answers. "mode" in the directory picks how "reboot" and
// "cs reset && reboot" end: ok (exit 0), drop (the link goes), fail (exit 3),
// hang (no answer while the session lasts).
inline constexpr const char* kApShell = R"sh(#!/bin/sh
dir='@DIR@'
cmd="$SSH_ORIGINAL_COMMAND"
printf '%s\n' "$cmd" >> "$dir/commands.log"
mode=$(cat "$dir/mode" 2>/dev/null || echo ok)
session() {  # the sshd process of this session
  p=$PPID
  while [ "$p" -gt 1 ]; do
    case "$(cat /proc/$p/comm)" in sshd*) echo "$p"; return ;; esac
    p=$(cut -d' ' -f4 /proc/$p/stat)
  done
}
case "$cmd" in
  "reboot"|"cs reset && reboot")
    case "$mode" in
      drop) kill -9 "$(session)"; exit 0 ;;
      fail) printf 'reset refused\n' >&2; exit 3 ;;
      hang) s=$(session); while kill -0 "$s" 2>/dev/null; do sleep 1; done ;;
      *) exit 0 ;;
    esac ;;
  *) printf 'unknown command\n' >&2; exit 127 ;;
esac
)sh";

inline std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// Why sshd cannot run here, or "" when it can.
inline std::string SshdUnavailable() {
  if (!std::filesystem::exists("/usr/sbin/sshd")) return "sshd is not installed";
  if (::geteuid() != 0) return "sshd on loopback needs root here";
  std::error_code ec;
  std::filesystem::create_directories("/run/sshd", ec);  // its privilege-separation directory
  return "";
}

class ApSshd {
 public:
  // `authorized_keys`: the public keys that may log in; `script`: the
  // ForceCommand, "@DIR@" standing for the directory.
  bool Start(const tests::TempDir& dir, const std::string& authorized_keys, const std::string& host_key = "host_key",
             const char* script = kApShell) {
    dir_ = dir.path();
    peer_.Stop();
    address_ = qelvar::testing::RandomLoopback();
    std::string shell = script;
    shell.replace(shell.find("@DIR@"), 5, dir_.string());
    dir.Write("ap_shell.sh", shell, 0755);
    dir.Write("authorized_keys", authorized_keys, 0600);
    if (!std::filesystem::exists(dir_ / host_key)) {
      const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + (dir_ / host_key).string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return false;
    }
    port_ = qelvar::testing::FreePortOn(address_);
    dir.Write("sshd_config",
              fmt::format("ListenAddress {}:{}\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\nForceCommand {}\n"
                          "AllowUsers {}\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                          "PermitRootLogin prohibit-password\nPrintMotd no\nLogLevel ERROR\n{}",
                          address_, port_, (dir_ / host_key).string(), (dir_ / "sshd.pid").string(),
                          (dir_ / "authorized_keys").string(), (dir_ / "ap_shell.sh").string(), CurrentUser(),
                          qelvar::testing::kSshdNoShellStartupFiles));
    if (!peer_.Start({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, dir_ / "sshd.log")) {
      return false;
    }
    return qelvar::testing::WaitForListener(address_, port_);
  }
  void Stop() { peer_.Stop(); }
  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  int port_ = 0;
  qelvar::testing::PeerProcess peer_;
};

// The AP agent's UDP side on <address>:8082. `reply` gives the answer to a
// datagram (nullopt: stay silent); from_other_port answers from another socket.
class UdpAgent {
 public:
  struct Answer {
    std::optional<std::string> reply;
    bool from_other_port = false;
  };

  ~UdpAgent() { Stop(); }

  // Binds a free loopback address; false when none could be had.
  bool Start(Answer answer) {
    answer_ = std::move(answer);
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
      address_ = qelvar::testing::RandomLoopback();
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(8082);
      ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    if (fd_ < 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::string& address() const { return address_; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.assign(buf, static_cast<size_t>(n));
      }
      if (!answer_.reply) continue;
      int out = fd_;
      if (answer_.from_other_port) {
        out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
        ::bind(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      }
      ::sendto(out, answer_.reply->data(), answer_.reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      if (out != fd_) ::close(out);
    }
  }

  Answer answer_;
  std::string address_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string received_;  // guarded by mu_: the last datagram
};

}  // namespace qelvar::services::testing
