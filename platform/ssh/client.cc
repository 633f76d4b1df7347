// The client on libssh. The session runs in non-blocking mode and every wait
// is ours: a poll of the socket (during the handshake) or ssh_event_dopoll
// (afterwards), each bounded by a deadline, so no libssh call can hang on a
// silent peer. Idle waits send keepalive@openssh.com requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients may call too

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "platform/core/time.h"
#include "platform/crypto/crypto.h"
#include "platform/ssh/libssh_internal.h"
#include "platform/ssh/ssh.h"

namespace qelvar::ssh {
namespace {

using Clock = std::chrono::steady_clock;
using core::Error;
using core::Fail;
using std::chrono::milliseconds;

constexpr size_t kMaxExecOutput = 16u << 20;
constexpr size_t kStderrTail = 64u << 10;
constexpr size_t kShellBuffer = 64u << 10;  // per stream, between the I/O thread and the readers
// A shell's I/O thread waits this long when no keepalive falls due sooner.
constexpr auto kShellIdleWait = std::chrono::hours(24);

int MillisUntil(Clock::time_point t) {
  const auto d = std::chrono::ceil<milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(d, 0, 1 << 30));
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// "<what> timed out after 15s", or without `what` when it is empty.
Error Timeout(std::string_view what, milliseconds limit) {
  return Error(core::kTimeout,
               fmt::format("{}{}timed out after {}", what, what.empty() ? "" : " ", core::FormatDuration(limit)));
}

// Counts the data packets libssh takes in for one channel. libssh reads the
// socket inside any call and queues what it finds on the stream it belongs
// to, so reading one stream can fill the other after that one was looked at,
// and the socket will not announce that data again. A loop whose reads moved
// the count looks again before it waits. Touched only by the thread that
// drives the session.
class Arrivals {
 public:
  Arrivals() {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &OnData;
  }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  void Watch(ssh_channel ch) { ssh_set_channel_callbacks(ch, &callbacks_); }
  // Before the channel is freed: libssh keeps a freed channel until the peer
  // closes it, and would call in after this object is gone.
  void Unwatch(ssh_channel ch) { ssh_remove_channel_callbacks(ch, &callbacks_); }
  uint64_t Count() const { return count_; }

 private:
  // Takes nothing: the data stays queued for the reads.
  static int OnData(ssh_session, ssh_channel, void*, uint32_t, int, void* self) {
    ++static_cast<Arrivals*>(self)->count_;
    return 0;
  }

  ssh_channel_callbacks_struct callbacks_{};
  uint64_t count_ = 0;
};

// A TCP connection to a numeric address within `limit`.
Result<int> DialTcp(const std::string& host, int port, milliseconds limit) {
  const std::string where = "dial tcp " + HostPort(host, port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (port <= 0 || port > 65535) return core::Failf("{}: invalid port", where);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return core::Failf("{}: the host must be an IP address", where);
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Failf("{}: {}", where, std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return core::Failf("{}: {}", where, why);
  }
  pollfd p{fd, POLLOUT, 0};
  const auto deadline = Clock::now() + limit;
  int ready;
  do {
    ready = ::poll(&p, 1, MillisUntil(deadline));
  } while (ready < 0 && errno == EINTR);
  int err = 0;
  socklen_t err_len = sizeof err;
  if (ready == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
  if (ready != 1 || err != 0) {
    ::close(fd);
    if (ready == 0) return Fail(Timeout(where, limit));
    return core::Failf("{}: {}", where, std::strerror(ready == 1 ? err : errno));
  }
  return fd;
}

}  // namespace

// --- Client ---

struct Client::Impl {
  ClientOptions opts;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  HostKey host_key;
  Clock::time_point last_traffic = Clock::now();
  // Our socket, handed to libssh, which closes it on some paths only (not
  // when the handshake is cut short); its inode tells whether the number
  // still names it after libssh is done.
  int fd = -1;
  ino_t fd_inode = 0;

  ~Impl() { Shutdown(); }

  void Shutdown() {
    if (event != nullptr) {
      ssh_event_remove_session(event, session);
      ssh_event_free(event);
      event = nullptr;
    }
    if (session != nullptr) {
      ssh_disconnect(session);
      ssh_free(session);
      session = nullptr;
    }
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == fd_inode) ::close(fd);
    fd = -1;
  }

  // ssh_is_connected stays 0 for a session on a socket of ours, so the
  // session's status is asked instead.
  bool Connected() const {
    return session != nullptr && (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  // The error of a dropped link, or of the last libssh call.
  Error LinkError() const {
    if (session == nullptr) return Error("ssh: connection closed");
    const std::string why = ssh_get_error(session);
    if (!Connected()) return Error(why.empty() ? "ssh: connection closed" : "ssh: connection closed: " + why);
    return Error("ssh: " + (why.empty() ? std::string("request failed") : why));
  }

  // Lets libssh handle what arrives, for at most until `deadline` (and at
  // most until the next keepalive is due, which it then sends). False when
  // the link has failed.
  bool Pump(Clock::time_point deadline) {
    if (!Connected()) return false;
    Clock::time_point until = deadline;
    const bool keepalive = opts.keepalive_interval.count() > 0;
    if (keepalive) {
      const auto due = last_traffic + opts.keepalive_interval;
      if (Clock::now() >= due) {
        ssh_send_keepalive(session);
        last_traffic = Clock::now();
        return Connected();
      }
      until = std::min(until, due);
    }
    const int rc = ssh_event_dopoll(event, MillisUntil(until));
    if (rc == SSH_OK) last_traffic = Clock::now();
    return rc != SSH_ERROR && Connected();
  }

  // Repeats a non-blocking libssh call while it answers `again` (SSH_AGAIN,
  // or SSH_AUTH_AGAIN for the authentication calls).
  template <typename Call>
  Result<int> Drive(Clock::time_point deadline, Call call, std::string_view what, milliseconds limit,
                    int again = SSH_AGAIN) {
    for (;;) {
      const int rc = call();
      if (rc != again) return rc;
      if (Clock::now() >= deadline) return Fail(Timeout(what, limit));
      if (!Pump(deadline)) return Fail(LinkError());
    }
  }

  Clock::time_point RequestDeadline() const { return Clock::now() + opts.request_timeout; }

  // One channel request (exec, pty, shell) within the request limit.
  template <typename Call>
  Status Request(Call call, std::string_view what) {
    auto rc = Drive(RequestDeadline(), call, what, opts.request_timeout);
    if (!rc) return Fail(rc.error());
    if (*rc != SSH_OK) return Fail(Connected() ? Error("ssh: the server refused the request") : LinkError());
    return core::Ok();
  }

  // Writes all of `data`, waiting for the peer's window when it is shut, at
  // most `limit` in all. `on_stall` runs before each wait; its failure ends the write.
  Status WriteAll(ssh_channel ch, std::string_view data, milliseconds limit,
                  const std::function<Status()>& on_stall = nullptr) {
    const auto deadline = Clock::now() + limit;
    while (!data.empty()) {
      const int n = ssh_channel_write(ch, data.data(), static_cast<uint32_t>(std::min<size_t>(data.size(), 1u << 20)));
      if (n == SSH_ERROR) return Fail(LinkError());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (on_stall) {
        if (auto s = on_stall(); !s) return s;
      }
      if (Clock::now() >= deadline) return Fail(Timeout("ssh: write", limit));
      if (!Pump(deadline)) return Fail(LinkError());
    }
    return core::Ok();
  }

  // A channel with an open session, or "failed to create session: ...".
  Result<ssh_channel> OpenChannel() {
    if (!Connected()) return Fail(Wrap(LinkError(), "failed to create session"));
    ssh_channel ch = ssh_channel_new(session);
    if (ch == nullptr) return Fail(Wrap(LinkError(), "failed to create session"));
    auto rc = Drive(
        RequestDeadline(), [&] { return ssh_channel_open_session(ch); }, "ssh: opening a channel",
        opts.request_timeout);
    if (!rc || *rc != SSH_OK) {
      Error err = rc ? LinkError() : rc.error();
      ssh_channel_free(ch);
      return Fail(Wrap(err, "failed to create session"));
    }
    return ch;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Connect(const ClientOptions& options) {
  if (!options.host_key_check) return Fail("ssh: no host-key check set");
  internal::EnsureLibssh();
  auto key = internal::ImportPrivateKey(options.key.pem);
  if (!key) return Fail("ssh: cannot load the private key");

  auto fd = DialTcp(options.host, options.port, options.connect_timeout);
  if (!fd) return Fail(fd.error());

  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  Impl& c = *impl;
  c.fd = *fd;
  struct stat st {};
  if (::fstat(c.fd, &st) == 0) c.fd_inode = st.st_ino;
  c.session = ssh_new();
  if (c.session == nullptr) return Fail("ssh: cannot create a session");
  // Nothing from the machine's or the user's SSH files may change what we do.
  int no = 0;
  int port = options.port;
  socket_t sock = *fd;
  ssh_options_set(c.session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(c.session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c.session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c.session, SSH_OPTIONS_HOST, options.host.c_str());
  ssh_options_set(c.session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(c.session, SSH_OPTIONS_USER, options.user.c_str());
  ssh_options_set(c.session, SSH_OPTIONS_FD, &sock);
  ssh_set_blocking(c.session, 0);

  const auto deadline = Clock::now() + options.handshake_timeout;
  auto handshake_error = [&](Error cause) { return Fail(Wrap(std::move(cause), "ssh: handshake failed")); };
  auto timed_out = [&] { return handshake_error(Timeout("", options.handshake_timeout)); };
  for (;;) {
    const int rc = ssh_connect(c.session);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return handshake_error(Error(ssh_get_error(c.session)));
    if (Clock::now() >= deadline) return timed_out();
    pollfd p{sock, POLLIN, 0};
    ::poll(&p, 1, std::min(MillisUntil(deadline), 50));
  }

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(c.session, &server_key) != SSH_OK) {
    return handshake_error(Error(ssh_get_error(c.session)));
  }
  internal::KeyPtr server_key_owner(server_key);
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  if (ssh_get_publickey_hash(server_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != 0) {
    return handshake_error(Error("cannot hash the host key"));
  }
  std::string fp = crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(hash), hash_len));
  ssh_clean_pubkey_hash(&hash);
  while (!fp.empty() && fp.back() == '=') fp.pop_back();
  c.host_key = {ssh_key_type_to_char(ssh_key_type(server_key)), "SHA256:" + fp};
  if (auto ok = options.host_key_check(c.host_key); !ok) return handshake_error(ok.error());

  c.event = ssh_event_new();
  if (c.event == nullptr || ssh_event_add_session(c.event, c.session) != SSH_OK) {
    return handshake_error(Error("cannot watch the session"));
  }
  c.last_traffic = Clock::now();
  auto auth = c.Drive(
      deadline, [&] { return ssh_userauth_publickey(c.session, nullptr, key.get()); }, "", options.handshake_timeout,
      SSH_AUTH_AGAIN);
  if (!auth) {
    if (core::Is(auth.error(), core::kTimeout)) return timed_out();
    return handshake_error(auth.error());
  }
  switch (*auth) {
    case SSH_AUTH_SUCCESS:
      break;
    case SSH_AUTH_DENIED:
      return Fail("ssh: unable to authenticate, attempted methods [publickey], no supported methods remain");
    case SSH_AUTH_PARTIAL:
      return Fail("ssh: unable to authenticate: the server asks for more than a public key");
    default:
      return handshake_error(c.LinkError());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Status Client::Close() {
  impl_->Shutdown();
  return core::Ok();
}

const HostKey& Client::host_key() const { return impl_->host_key; }

// --- Process ---

struct Process::Impl {
  Client::Impl& c;
  ssh_channel ch;
  milliseconds idle;
  std::string err;                 // standard error kept so far
  size_t err_limit = kStderrTail;  // beyond it: the tail only, or (exec) an overflow
  bool err_overflow_fails = false;
  bool overflow = false;
  bool out_end = false;
  bool err_end = false;
  Arrivals arrivals;

  Impl(Client::Impl& client, ssh_channel channel, milliseconds idle_limit) : c(client), ch(channel), idle(idle_limit) {
    arrivals.Watch(ch);
  }
  ~Impl() {
    if (c.session != nullptr) {
      if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
      arrivals.Unwatch(ch);
      ssh_channel_free(ch);
    }
  }

  // One non-blocking read of a stream into `out`; false on a link failure.
  bool ReadStream(bool is_stderr, std::string& out, size_t room, bool& end) {
    if (end || room == 0) return true;
    char buf[16384];
    const int n =
        ssh_channel_read_nonblocking(ch, buf, static_cast<uint32_t>(std::min(room, sizeof buf)), is_stderr ? 1 : 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      c.last_traffic = Clock::now();
    } else if (n == SSH_EOF) {
      end = true;
    } else if (n == SSH_ERROR) {
      return false;
    }
    return true;
  }

  // Moves what is buffered on standard error into `err`.
  bool DrainStderr() {
    while (!err_end) {
      std::string chunk;
      if (!ReadStream(true, chunk, 16384, err_end)) return false;
      if (chunk.empty()) break;
      err += chunk;
      if (err.size() > err_limit) {
        if (err_overflow_fails) {
          overflow = true;
          err.resize(err_limit);
          return true;
        }
        err.erase(0, err.size() - err_limit);
      }
    }
    return true;
  }

  Status Start(std::string_view command) {
    const std::string cmd(command);
    return c.Request([&] { return ssh_channel_request_exec(ch, cmd.c_str()); }, "ssh: exec request");
  }

  // Reads standard output into `out` (up to `room` bytes) until some arrive,
  // it ends, or `deadline`. Standard error is drained alongside.
  Status ReadSome(std::string& out, size_t room, Clock::time_point deadline, milliseconds limit) {
    for (;;) {
      const size_t before = out.size();
      const uint64_t seen = arrivals.Count();
      if (!ReadStream(false, out, room, out_end) || !DrainStderr()) return Fail(c.LinkError());
      if (out.size() > before || out_end || overflow) return core::Ok();
      if (arrivals.Count() != seen) continue;
      if (Clock::now() >= deadline) return Fail(Timeout("ssh: command", limit));
      if (!c.Pump(deadline)) return Fail(c.LinkError());
    }
  }

  // After the output has ended: the exit status, once it arrives.
  Result<int> ExitStatus(Clock::time_point deadline, milliseconds limit) {
    for (;;) {
      const int status = ssh_channel_get_exit_status(ch);
      if (status >= 0) return status;
      if (!c.Connected()) return Fail(c.LinkError());
      if (ssh_channel_is_closed(ch)) return Fail("ssh: remote command exited without exit status or exit signal");
      if (Clock::now() >= deadline) return Fail(Timeout("ssh: command", limit));
      if (!c.Pump(deadline)) return Fail(c.LinkError());
    }
  }

  // Reads both streams to their end (standard output into `keep_out`, at
  // most `keep_limit` bytes, or dropped when it is null), then returns the
  // exit status.
  Result<int> Finish(Clock::time_point deadline, milliseconds limit, std::string* keep_out, size_t keep_limit) {
    std::string scratch;
    while (!out_end || !err_end) {
      std::string& out = keep_out != nullptr ? *keep_out : scratch;
      scratch.clear();
      if (keep_out != nullptr && out.size() > keep_limit) overflow = true;
      if (overflow) return core::Failf("ssh: command output exceeds {} bytes", keep_limit);
      const size_t room = keep_out != nullptr ? keep_limit + 1 - out.size() : 16384;
      const size_t out_before = out.size(), err_before = err.size();
      const bool ends_before = out_end && err_end;
      const uint64_t seen = arrivals.Count();
      if (!ReadStream(false, out, room, out_end) || !DrainStderr()) return Fail(c.LinkError());
      if (out.size() != out_before || err.size() != err_before || (out_end && err_end) != ends_before ||
          arrivals.Count() != seen) {
        continue;
      }
      if (Clock::now() >= deadline) return Fail(Timeout("ssh: command", limit));
      if (!c.Pump(deadline)) return Fail(c.LinkError());
    }
    if (keep_out != nullptr && keep_out->size() > keep_limit) overflow = true;
    if (overflow) return core::Failf("ssh: command output exceeds {} bytes", keep_limit);
    return ExitStatus(deadline, limit);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;

Status Process::Start(std::string_view command) { return impl_->Start(command); }

Status Process::Write(std::string_view data) {
  // Standard error is drained while waiting, so that it cannot hold the window shut.
  return impl_->c.WriteAll(impl_->ch, data, impl_->idle,
                           [this] { return impl_->DrainStderr() ? core::Ok() : Fail(impl_->c.LinkError()); });
}

Result<size_t> Process::Read(char* buf, size_t n) {
  Impl& p = *impl_;
  std::string out;
  if (auto s = p.ReadSome(out, n, Clock::now() + p.idle, p.idle); !s) return Fail(s.error());
  std::memcpy(buf, out.data(), out.size());
  return out.size();
}

Status Process::CloseStdin() {
  if (ssh_channel_send_eof(impl_->ch) != SSH_OK) return Fail(impl_->c.LinkError());
  return core::Ok();
}

Result<int> Process::Wait() {
  auto status = impl_->Finish(Clock::now() + impl_->idle, impl_->idle, nullptr, 0);
  if (!status) return status;
  if (*status != 0) return core::Failf("Process exited with status {}", *status);
  return status;
}

const std::string& Process::Stderr() const { return impl_->err; }

Result<std::unique_ptr<Process>> Client::OpenProcess(milliseconds idle_limit) {
  auto ch = impl_->OpenChannel();
  if (!ch) return Fail(ch.error());
  return std::unique_ptr<Process>(new Process(std::make_unique<Process::Impl>(*impl_, *ch, idle_limit)));
}

Result<ExecResult> Client::Exec(std::string_view command, milliseconds timeout) {
  auto ch = impl_->OpenChannel();
  if (!ch) return Fail(ch.error());
  Process::Impl p(*impl_, *ch, timeout);
  p.err_limit = kMaxExecOutput;
  p.err_overflow_fails = true;
  const auto deadline = Clock::now() + timeout;

  ExecResult result;
  if (auto s = p.Start(command); !s) {
    result.status = Fail(s.error());
    return result;
  }
  auto status = p.Finish(deadline, timeout, &result.stdout_text, kMaxExecOutput);
  result.stderr_text = std::move(p.err);
  if (!status) {
    result.status = Fail(status.error());
  } else {
    result.exit_status = *status;
    if (*status != 0) result.status = core::Failf("Process exited with status {}", *status);
  }
  return result;
}

// --- Shell ---

struct Shell::Impl {
  std::unique_ptr<Client> client;
  ssh_channel ch = nullptr;
  int wake_fd = -1;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  struct Request {
    std::string data;  // to write, when not a resize
    int cols = 0, rows = 0;
    bool resize = false;
    bool done = false;
    Status result;
  };
  std::deque<Request*> requests;
  std::string out, err;
  bool out_end = false, err_end = false;
  std::optional<Error> failure;
  bool closing = false;
  bool closed = false;
  // Counts the wake-ups. Any libssh call polls the whole event, the wake-up
  // descriptor too, and may take a wake-up meant for the loop's next wait;
  // the loop compares this count instead of trusting the descriptor.
  uint64_t wakes = 0;

  std::thread io;
  Arrivals arrivals;  // the opening thread's, then the io thread's alone

  Client::Impl& c() { return *client->impl_; }

  // With mu held.
  void Wake() {
    ++wakes;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  static int OnWake(socket_t fd, int, void*) {
    uint64_t v;
    [[maybe_unused]] const ssize_t n = ::read(fd, &v, sizeof v);
    return 0;
  }

  Status DoResize(int cols, int rows) {
    if (ssh_channel_change_pty_size(ch, cols, rows) != SSH_OK) return Fail(c().LinkError());
    return core::Ok();
  }

  // Moves libssh's buffered output of one stream into ours, until libssh has
  // no more or ours is full; false on failure.
  bool Move(bool is_stderr) {
    for (;;) {
      size_t room;
      {
        std::lock_guard lock(mu);
        const std::string& buf = is_stderr ? err : out;
        if ((is_stderr ? err_end : out_end) || buf.size() >= kShellBuffer) return true;
        room = kShellBuffer - buf.size();
      }
      char tmp[16384];
      const int n =
          ssh_channel_read_nonblocking(ch, tmp, static_cast<uint32_t>(std::min(room, sizeof tmp)), is_stderr ? 1 : 0);
      if (n == SSH_ERROR) return false;
      if (n == 0) return true;
      std::lock_guard lock(mu);
      if (n == SSH_EOF) {
        (is_stderr ? err_end : out_end) = true;
      } else if (n > 0) {
        (is_stderr ? err : out).append(tmp, static_cast<size_t>(n));
        c().last_traffic = Clock::now();
      }
      cv.notify_all();
      if (n == SSH_EOF) return true;
    }
  }

  // Before each wait of a write for the peer's window: a close ends the write.
  Status OnWriteStall() {
    std::lock_guard lock(mu);
    if (closing) return Fail("ssh: shell closed");
    return core::Ok();
  }

  // The I/O loop: requests first, then output, then a wait for the socket,
  // a wake-up or the next keepalive; nothing else ends the wait, so output
  // must never be left queued in libssh when it starts. After a link failure it only answers
  // requests with that failure until the close.
  void Run() {
    for (;;) {
      std::deque<Request*> todo;
      uint64_t woken;
      {
        std::unique_lock lock(mu);
        if (closing) return;
        woken = wakes;
        todo.swap(requests);
        if (failure) {
          for (Request* r : todo) {
            r->result = Fail(*failure);
            r->done = true;
          }
          cv.notify_all();
          cv.wait(lock, [&] { return closing || !requests.empty(); });
          continue;
        }
      }
      for (Request* r : todo) {
        Status s = r->resize ? DoResize(r->cols, r->rows)
                             : c().WriteAll(ch, r->data, c().opts.request_timeout, [this] { return OnWriteStall(); });
        std::lock_guard lock(mu);
        r->result = std::move(s);
        r->done = true;
        cv.notify_all();
      }
      const uint64_t seen = arrivals.Count();
      const bool ok = Move(false) && Move(true) && c().Connected();
      bool busy;
      {
        std::lock_guard lock(mu);
        if (!ok && !failure) failure = c().LinkError();
        cv.notify_all();
        busy = wakes != woken || arrivals.Count() != seen;
      }
      if (ok && !busy) c().Pump(Clock::now() + kShellIdleWait);
    }
  }

  Result<size_t> Read(bool is_stderr, char* buf, size_t n) {
    std::unique_lock lock(mu);
    std::string& b = is_stderr ? err : out;
    const bool& end = is_stderr ? err_end : out_end;
    cv.wait(lock, [&] { return !b.empty() || end || failure || closing; });
    if (!b.empty() && !closing) {
      const bool was_full = b.size() >= kShellBuffer;
      const size_t k = std::min(n, b.size());
      std::memcpy(buf, b.data(), k);
      b.erase(0, k);
      if (was_full) Wake();
      return k;
    }
    if (closing || end) return size_t{0};
    return Fail(*failure);
  }

  Status Submit(Request& r) {
    std::unique_lock lock(mu);
    if (closing) return Fail("ssh: shell closed");
    if (failure) return Fail(*failure);
    requests.push_back(&r);
    Wake();
    cv.wait(lock, [&] { return r.done || closing; });
    if (!r.done && std::erase(requests, &r) == 1) return Fail("ssh: shell closed");
    // The I/O thread has it, and reads it until done (a close ends a write
    // that waits for the peer).
    cv.wait(lock, [&] { return r.done; });
    return r.result;
  }

  void Close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      closing = true;
      cv.notify_all();
      if (wake_fd >= 0) Wake();
    }
    if (io.joinable()) io.join();
    if (client) {
      if (ch != nullptr && c().session != nullptr) {
        if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
        arrivals.Unwatch(ch);
        ssh_channel_free(ch);
      }
      if (c().event != nullptr && wake_fd >= 0) ssh_event_remove_fd(c().event, wake_fd);
      client.reset();
    }
    ch = nullptr;
    if (wake_fd >= 0) {
      ::close(wake_fd);
      wake_fd = -1;
    }
  }

  ~Impl() { Close(); }
};

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::Open(std::unique_ptr<Client> client, const PtyOptions& pty) {
  auto impl = std::make_unique<Impl>();
  impl->client = std::move(client);
  Client::Impl& c = impl->c();
  auto ch = c.OpenChannel();
  if (!ch) return Fail(ch.error());
  impl->ch = *ch;
  impl->arrivals.Watch(impl->ch);
  // libssh 0.10 sends no terminal modes of its own choosing: the server's
  // defaults apply (echo on).
  auto pty_req = [&] { return ssh_channel_request_pty_size(impl->ch, pty.term.c_str(), pty.cols, pty.rows); };
  if (auto s = c.Request(pty_req, "ssh: pty request"); !s) return core::WrapFail(s, "failed to request pty");
  auto shell_req = [&] { return ssh_channel_request_shell(impl->ch); };
  if (auto s = c.Request(shell_req, "ssh: shell request"); !s) return core::WrapFail(s, "failed to start shell");
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0 || ssh_event_add_fd(c.event, impl->wake_fd, POLLIN, &Impl::OnWake, nullptr) != SSH_OK) {
    return core::Failf("failed to start shell: cannot create its wake-up channel");
  }
  Impl* raw = impl.get();
  impl->io = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Result<size_t> Shell::ReadStdout(char* buf, size_t n) { return impl_->Read(false, buf, n); }
Result<size_t> Shell::ReadStderr(char* buf, size_t n) { return impl_->Read(true, buf, n); }

Status Shell::Write(std::string_view data) {
  Impl::Request r;
  r.data = std::string(data);
  return impl_->Submit(r);
}

Status Shell::Resize(int cols, int rows) {
  Impl::Request r;
  r.resize = true;
  r.cols = cols;
  r.rows = rows;
  return impl_->Submit(r);
}

void Shell::Close() { impl_->Close(); }

}  // namespace qelvar::ssh
