// SSHService: the browser SSH terminal behind "/ws/ssh". It upgrades the
// request, reads the "connect" frame, finds the device and a credential, logs
// in to the AP's last IP over SSH with a pseudo-terminal and a login shell, and
// relays JSON frames both ways until either side ends. Sessions, their
// commands and their ends are written to the audit log.
//
// Threads: the handler's worker only upgrades. Each session then runs on its
// own threads: one that sets it up and waits for its end, and three pumps
// (shell output, shell errors, browser input). The browser's frames reach the
// input pump through a bounded per-session queue filled by the WebSocket's I/O
// thread; every frame to the browser goes through the WebSocket's one write
// queue, so frames are written whole, one at a time. sessions_mu_ guards
// sessions_ and pending_.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/repository/credential_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/services/credentials/credential_service.h"
#include "pkg/logger/logger.h"
#include "platform/http/context.h"
#include "platform/orm/orm.h"

namespace qelvar::ssh {
class Shell;
}

namespace qelvar::services {

// The limits of terminal sessions; tests set them small.
struct SSHServiceOptions {
  std::chrono::milliseconds connect_frame_timeout{std::chrono::seconds(30)};  // for the first frame
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};           // the TCP connection
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};      // key exchange and login
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};
  size_t max_sessions = 128;  // upgraded connections at once, set-up included
  // Host-key pins per device UUID: the file the device commands pin to (the
  // composition root names it for both).
  std::filesystem::path known_hosts;
};

// The command text as the audit log shows it: the first word and
// " [ARGS_REDACTED]" when it holds a credential (a password word,
// "passphrase" or "secret", a -p/-P value, a user:password pair after -u or
// --user, a URL carrying one, a key= or psk= value), else at most 200 bytes
// (then followed by "...").
std::string sanitizeCommand(std::string_view command);

// What an operator types into the browser terminal, rebuilt line by line for
// the audit whether a frame carries a whole line or a single key: printable
// bytes are kept, Backspace takes back a character, Ctrl-C and Ctrl-U drop
// the line, Ctrl-W a word, escape sequences (arrows) are skipped, and Enter
// ends the line. The lines typed at the prompts of passwd, su, sudo and the
// like, and everything fed to chpasswd up to Ctrl-D, are audited as
// "[INPUT_REDACTED]". One per session, used by its input thread only.
class TerminalLineAudit {
 public:
  // The audit texts of the non-empty lines `input` completes, in order.
  std::vector<std::string> Feed(std::string_view input);

 private:
  std::string EndLine();

  enum class Escape { kNone, kStart, kSequence, kString };
  std::string line_;
  Escape escape_ = Escape::kNone;
  int hidden_lines_ = 0;      // lines still to come at a secret prompt
  bool hide_to_eof_ = false;  // chpasswd reads its pairs up to Ctrl-D
};

// One terminal frame: {"type": ..., "data": <payload or null>} and a line
// feed. Invalid UTF-8 in texts of the payload arrives as U+FFFD per byte.
std::string EncodeTerminalFrame(std::string_view type, std::string_view encoded_data);

class SSHService {
 public:
  SSHService(orm::DB db, const logger::Logger& log, SSHServiceOptions options = {});
  ~SSHService();
  SSHService(const SSHService&) = delete;
  SSHService& operator=(const SSHService&) = delete;

  // Upgrades the request and starts the session's own threads; returns at once.
  // Reads "user_id" and "username" from the request context.
  void HandleWebSocketSSH(http::Context& c);

  // Sessions in the registry (those that reached the SSH connection step).
  size_t ActiveSessions() const;

 private:
  struct Session;
  void Run(std::shared_ptr<Session> s);
  void Serve(const std::shared_ptr<Session>& s);
  void Open(const std::shared_ptr<Session>& s, const models::Device& device,
            const models::AccessCredential& credential);
  void Input(const std::shared_ptr<Session>& s, ssh::Shell* shell);
  void Finish(const std::shared_ptr<Session>& s);

  orm::DB db_;
  std::shared_ptr<repository::DeviceRepository> devices_;
  std::shared_ptr<repository::CredentialRepository> credential_store_;
  // Made on first use: the process pass phrase is installed after this service is built.
  CredentialService& Credentials();
  std::once_flag credentials_once_;
  std::shared_ptr<CredentialService> credentials_;
  SSHServiceOptions options_;
  logger::Logger main_log_;
  logger::Logger log_;  // module "ssh_service"

  mutable std::shared_mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // activeSessions
  size_t pending_ = 0;  // places taken: before the upgrade, until the session thread ends
};

std::shared_ptr<SSHService> NewSSHService(orm::DB db, const logger::Logger& log, SSHServiceOptions options = {});

}  // namespace qelvar::services
