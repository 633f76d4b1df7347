// platform/ssh: our SSH client layer on libssh 0.10, for logging in to APs.
//
//   - ParsePrivateKey / ValidatePrivateKey: unencrypted private keys in PEM
//     (PKCS #1, PKCS #8, SEC 1, DSA) or OpenSSH form.
//   - KnownHosts: the one host-key policy, trust on first use with a pin per id.
//   - Client: one connection with public-key authentication, bounded connect
//     and handshake; Exec runs one command, OpenProcess streams one (an SCP
//     upload driven by hand), Shell::Open gives an interactive shell on a
//     pseudo-terminal. Idle waits send keepalives.
// The client identifies itself as libssh does ("SSH-2.0-libssh_0.10.6"); no
// configuration file, agent, or ~/.ssh file is read.
//
// Threads: a Client and the Process objects it opens belong to one thread at
// a time (libssh sessions are not shared). A Shell owns its connection and
// runs its own I/O thread, so its reads, writes and resizes may come from
// different threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::ssh {

using core::Result;
using core::Status;

// --- private keys ---

struct PrivateKey {
  std::string type;  // the SSH public-key type: "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-dss"
  std::string pem;   // the key block alone, in a form libssh reads
};

// Parses the first PEM block of `text` (text around it is ignored). Errors
// are the parser's: "ssh: no key found", "ssh: this private key is passphrase
// protected" (a PEM block with an ENCRYPTED Proc-Type, an ENCRYPTED PRIVATE KEY
// block, an OpenSSH key under a cipher), "ssh: unsupported key type \"X\"", or
// "ssh: malformed <block type> block".
Result<PrivateKey> ParsePrivateKey(std::string_view text);

// The key's type name: "rsa", "dsa", "ed25519", "ecdsa" (any curve), or the
// SSH type itself. Errors: "failed to parse private key: " + the parser's.
Result<std::string> ValidatePrivateKey(std::string_view text);

// --- host keys ---

struct HostKey {
  std::string type;         // "ssh-ed25519", ...
  std::string fingerprint;  // "SHA256:" and the unpadded base64 of the key's SHA-256, as OpenSSH shows it
};

// Decides whether a server's host key is accepted; an error refuses it.
using HostKeyCheck = std::function<Status(const HostKey&)>;

inline constexpr core::ErrorKind kHostKeyMismatch{"host key mismatch"};

// Trust on first use: the first key seen for an id is pinned in `file`, one
// line "<id> <type> <fingerprint>" per id, the file kept at mode 0600; a later
// different key is refused with kHostKeyMismatch. The file is read on every
// check, so deleting a line (with the server stopped or running) clears a pin.
// Safe for concurrent use within the process.
class KnownHosts {
 public:
  explicit KnownHosts(std::filesystem::path file) : file_(std::move(file)) {}

  // Ids are non-empty and hold no white space or control characters.
  Status Check(std::string_view id, const HostKey& key);
  // Drops the pin of `id`; no error when there is none.
  Status Forget(std::string_view id);
  // The pinned key of `id`, if any.
  Result<std::optional<HostKey>> Lookup(std::string_view id);
  // A check bound to one id, for ClientOptions::host_key_check. It keeps a
  // pointer to this KnownHosts, which must outlive it.
  HostKeyCheck For(std::string id);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::mutex mu_;  // serialises the read-modify-write of file_
};

// The one KnownHosts of `file` in this process, so that every component that
// logs in to APs (device commands, the terminal, upgrades) shares its lock.
// Never destroyed.
KnownHosts& SharedKnownHosts(const std::filesystem::path& file);

// --- client ---

struct ClientOptions {
  std::string host;  // an IPv4 or IPv6 address
  int port = 22;
  std::string user;
  PrivateKey key;                                                          // the only authentication offered
  HostKeyCheck host_key_check;                                             // required; a Connect without one fails
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};     // the TCP connection
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};   // key exchange and authentication
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};  // on idle links; 0: none
  // Each single request after the handshake (opening a channel, a PTY, ...).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
};

struct ExecResult {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_status;  // absent when the command ended without one
  // Ok only for exit status 0. Otherwise "Process exited with status N",
  // "ssh: command timed out after 2m0s" (kind core::kTimeout), "ssh: connection
  // closed: ..." when the link dropped, "ssh: remote command exited without
  // exit status or exit signal", or "ssh: command output exceeds ...".
  Status status;
};

class Client;

// One started command with its standard input and output streamed, for
// protocols such as an SCP upload. Each call waits at most the idle limit
// given to OpenProcess for any progress. Standard error is kept apart
// (its last 64 KiB). Must not outlive its Client.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  Status Start(std::string_view command);
  Status Write(std::string_view data);
  // Up to `n` bytes of standard output; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // Sends end of file on standard input.
  Status CloseStdin();
  // Waits for the command's end (standard output is drained and dropped) and
  // returns its exit status; errors as ExecResult::status has them.
  Result<int> Wait();
  const std::string& Stderr() const;

 private:
  friend class Client;
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // Dials, checks the host key and authenticates. Errors are the bare cause,
  // for example "dial tcp 127.0.0.1:22: Connection refused",
  // "ssh: handshake failed: timed out after 15s" (core::kTimeout),
  // "ssh: handshake failed: host key mismatch" (kHostKeyMismatch), or
  // "ssh: unable to authenticate, attempted methods [publickey], no supported methods remain".
  static Result<std::unique_ptr<Client>> Connect(const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command on a new channel, without a PTY, collecting its two
  // output streams apart (each at most 16 MiB). The error is only for a
  // channel that could not be opened: "failed to create session: ...".
  Result<ExecResult> Exec(std::string_view command, std::chrono::milliseconds timeout);

  // A new channel for a streamed command ("failed to create session: ...").
  Result<std::unique_ptr<Process>> OpenProcess(std::chrono::milliseconds idle_limit);

  // Ends the connection and every channel on it. Later calls fail.
  Status Close();

  // The server's host key as it was checked during the handshake.
  const HostKey& host_key() const;

 private:
  friend class Shell;
  friend class Process;
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct PtyOptions {
  std::string term = "xterm-256color";
  int cols = 80;
  int rows = 24;
};

// An interactive login shell on a pseudo-terminal. It owns the connection;
// its I/O thread alone touches libssh. Any thread may call any method, but the
// Shell is destroyed only once no other thread still calls it (Close first
// to end their blocked reads).
class Shell {
 public:
  // Errors: "failed to create session: ...", "failed to request pty: ...",
  // "failed to start shell: ...". The server's own terminal modes apply:
  // libssh 0.10 cannot send any.
  static Result<std::unique_ptr<Shell>> Open(std::unique_ptr<Client> client, const PtyOptions& pty);
  ~Shell();  // closes, and joins the I/O thread
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Blocks until output is there; up to `n` bytes, 0 at the end of the
  // stream (also after Close), or the link's error.
  Result<size_t> ReadStdout(char* buf, size_t n);
  Result<size_t> ReadStderr(char* buf, size_t n);
  Status Write(std::string_view data);
  Status Resize(int cols, int rows);
  // Ends the shell and the connection; blocked reads return 0, a blocked
  // write fails. Idempotent.
  void Close();

 private:
  struct Impl;
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvar::ssh
