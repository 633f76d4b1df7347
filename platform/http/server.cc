// The transport: listener, HTTP session and WebSocket session on Boost.Beast.
// This is the one file of the folder that sees Beast and Asio.
//
// Threads: each I/O thread runs an io_context of its own and every operation
// of the connections given to it, so a connection needs no strand and no
// thread contends for another's queue; handler chains run on the worker pool
// and hand their finished Context back to the connection's I/O thread. A
// connection handles one request at a time, so pipelined requests are
// answered in order.
#include "platform/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "platform/core/spawn.h"
#include "platform/core/worker_pool.h"
#include "platform/http/admission.h"
#include "platform/http/context_internal.h"
#include "platform/http/router_internal.h"
#include "platform/http/websocket.h"
#include "platform/http/websocket_frames.h"

namespace qelvar::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using core::Fail;
using core::Ok;
using core::Status;

namespace {

constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kSpoolRead = 1 << 20;  // one socket read of an upload's body
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerDrain = 256 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr int kMaxNesting = 8;
constexpr size_t kInlineBody = 16 * 1024;
constexpr size_t kKeptReply = 2048;  // idle connections keep at most this much
constexpr size_t kFirstRead = 512;   // a new connection's first read, as Beast's own first read
constexpr int kAcceptBurst = 64;     // accepts in one turn before the I/O thread's other work

// "Date" for replies, formatted once a second per thread.
const std::string& DateNow() {
  thread_local time_t cached = 0;
  thread_local std::string text;
  time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text = FormatHttpDate(now);
  }
  return text;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool HasToken(std::string_view header, std::string_view token) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    std::string_view t = header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (EqualFold(t, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// A Sec-WebSocket-Key is the base64 form of 16 bytes.
bool ValidWebSocketKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool IsParseError(const beast::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// A connected socket's descriptor, non-blocking since its accept, as the
// synchronous stream Beast and Asio read and write: every read and write on
// it is one system call that returns would_block when the kernel has nothing
// or no room. The Asio socket of the same descriptor serves the waits.
class FdStream {
 public:
  int fd = -1;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[kMaxIov];
    const int n = Gather(buffers, iov);
    return Call(n, ec, true, [&] { return ::readv(fd, iov, n); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    msghdr msg{};
    iovec iov[kMaxIov];
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(Gather(buffers, iov));
    return Call(msg.msg_iovlen, ec, false, [&] { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  static constexpr int kMaxIov = 16;

  // One system call over `buffers` non-empty buffers, made again after a
  // signal; a read that gives 0 bytes is the end of the stream.
  template <class Sys>
  static size_t Call(size_t buffers, beast::error_code& ec, bool reading, Sys sys) {
    ec = {};
    if (buffers == 0) return 0;
    for (;;) {
      const ssize_t n = sys();
      if (n > 0 || (n == 0 && !reading)) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = beast::error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }
  template <class Op>
  static size_t OrThrow(Op op) {
    beast::error_code ec;
    const size_t n = op(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  // The non-empty buffers, the first kMaxIov of them (a short read or write
  // is taken up again by the caller).
  template <class Buffers>
  static int Gather(const Buffers& buffers, iovec* iov) {
    int n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < kMaxIov;
         ++it) {
      const auto b = *it;
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }
};

// The memory of HTTP sessions, kept by the thread that freed it for the
// next connection: a session is one block of nearly 3 KB, which glibc
// finds only after merging its fast bins and sorting its unsorted ones, a
// few percent of what a one-request connection costs. A thread keeps a
// few dozen blocks of the one size it saw first; others go back to malloc.
class SessionBlocks {
 public:
  static void* Take(size_t size) {
    if (!Gone()) {
      Kept& k = Mine();
      if (size == k.size && !k.free.empty()) {
        void* p = k.free.back();
        k.free.pop_back();
        return p;
      }
    }
    return ::operator new(size);
  }
  static void Give(void* p, size_t size) noexcept {
    if (!Gone()) {
      Kept& k = Mine();
      if (k.size == 0) k.size = size;
      if (size == k.size && k.free.size() < kKept) {
        k.free.push_back(p);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr size_t kKept = 64;
  struct Kept {
    Kept() { free.reserve(kKept); }
    ~Kept() {
      for (void* p : free) ::operator delete(p);
      Gone() = true;
    }
    size_t size = 0;
    std::vector<void*> free;
  };
  static Kept& Mine() {
    thread_local Kept kept;
    return kept;
  }
  // Set once the thread's blocks are freed at its exit (a plain flag, alive until the thread ends).
  static bool& Gone() {
    thread_local bool gone = false;
    return gone;
  }
};

template <class T>
struct SessionAllocator {
  using value_type = T;
  SessionAllocator() = default;
  template <class U>
  SessionAllocator(const SessionAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(SessionBlocks::Take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { SessionBlocks::Give(p, n * sizeof(T)); }
  friend bool operator==(const SessionAllocator&, const SessionAllocator&) { return true; }
};

}  // namespace

// ---- the server state -----------------------------------------------------

// A registered connection: the server reaches each one at shutdown, and the
// idle ones when the connection bound is near.
class Connection {
 public:
  virtual ~Connection() = default;
  // Posted by Shutdown: finish gracefully (idle HTTP sessions close at once).
  virtual void BeginShutdown() = 0;
  // Posted when the shutdown limit has passed.
  virtual void ForceClose() = 0;
  // Posted to make room: close when still waiting for a request.
  virtual void CloseIfIdle() {}

  // Since when (steady clock, in its ticks) the connection waits for a
  // request; 0 while it is busy or is no HTTP session. Written by its own
  // I/O thread, read by the one that looks for room.
  std::atomic<Clock::rep> idle_since{0};
};

// The connections registered, each with its client address.
struct Registered {
  std::weak_ptr<Connection> conn;
  std::string client;
};

struct Server::Impl {
  Impl(Engine& e, ServerOptions o)
      : engine(e),
        opts(std::move(o)),
        conn_shares(ClientShare(opts.max_connections, opts.max_connections_per_client)),
        body_shares(ClientShare(opts.max_body_reads, opts.max_body_reads_per_client)) {
    if (opts.io_threads == 0) opts.io_threads = core::UsableCores();
    if (opts.worker_threads == 0) opts.worker_threads = 1;
    for (size_t i = 0; i < opts.io_threads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
    io_sessions = std::make_unique<std::atomic<size_t>[]>(opts.io_threads);
    spool_dir = opts.spool_dir;
    if (spool_dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      spool_dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    }
  }

  void Log(std::string_view text) const {
    if (opts.error_log) {
      opts.error_log(text);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
  }

  // 0 when `client` already holds its share of connections.
  uint64_t Register(std::weak_ptr<Connection> c, const std::string& client) {
    std::lock_guard lock(mu);
    // A peer without an address (gone before it was asked) counts for no one.
    if (!client.empty() && !conn_shares.Take(client)) return 0;
    uint64_t id = ++next_id;
    conns.emplace(id, Registered{std::move(c), client});
    return id;
  }
  // The connection `id` goes on as `c` (an HTTP session that became a WebSocket).
  void Rebind(uint64_t id, std::weak_ptr<Connection> c) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(id); it != conns.end()) it->second.conn = std::move(c);
  }
  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (!it->second.client.empty()) conn_shares.Give(it->second.client);
    conns.erase(it);
    cv.notify_all();
    if (accept_paused && conns.size() < opts.max_connections && resume_accept) {
      accept_paused = false;
      accept_waiting = false;
      asio::post(*iocs[0], resume_accept);
    }
  }
  // False (and accepting paused) when as many connections are open as allowed.
  bool RoomForConnection() {
    std::lock_guard lock(mu);
    if (conns.size() < opts.max_connections) return true;
    accept_paused = true;
    accept_waiting = true;
    return false;
  }

  // Near max_connections (or out of descriptors: `now`), tells the idle
  // connections of the clients holding the most connections to close, the
  // longest idle first, a batch at a time (MakeRoom below).
  void MakeRoomIfNear(bool now = false);

  Engine& engine;
  ServerOptions opts;
  std::string spool_dir;
  ClientShares conn_shares;  // taken under mu, with the entry in conns
  ClientShares body_shares;  // of the bodies read into memory

  std::mutex mu;  // guards conns, next_id, shutdown_started, serving
  std::condition_variable cv;
  std::unordered_map<uint64_t, Registered> conns;
  // Idle connections told to close to make room and not closed yet.
  std::atomic<size_t> evictions_pending{0};
  // accept_paused, for a connection that turns idle to read without mu: it
  // then makes room for the connections waiting to be accepted.
  std::atomic<bool> accept_waiting{false};
  uint64_t next_id = 0;
  bool shutdown_started = false;
  bool serving = false;
  std::atomic<bool> closing{false};
  std::atomic<size_t> body_reads{0};  // bodies being read into memory
  std::atomic<size_t> uploads{0};     // bodies being spooled
  // HTTP sessions open on each I/O thread (indexed as iocs); written by any
  // thread, read by the acceptor to place the next connection. Declared
  // before iocs: sessions still queued there count themselves out as the
  // io_contexts go.
  std::unique_ptr<std::atomic<size_t>[]> io_sessions;
  // One per I/O thread; the first also runs the acceptor.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  // Set while accepting waits for a connection to close (at max_connections);
  // guarded by mu. Posted to the acceptor's thread by Unregister. Declared
  // after iocs: it holds the listener, whose timer must go before its
  // io_context does.
  bool accept_paused = false;
  std::function<void()> resume_accept;
  std::unique_ptr<core::WorkerPool> pool;
  uint16_t port = 0;
};

// ---- room for connections ------------------------------------------------------

// Accepting waits only when every connection is busy: from the last 32nd of
// the bound on, idle connections are closed to keep room, those of the
// clients holding the most connections first, so a client with a few
// connections is not pushed out by one with thousands of silent ones. One
// batch (a 64th of the bound) is under way at a time, so a stream of accepts
// near the bound costs one scan per batch, not one per accept.
void Server::Impl::MakeRoomIfNear(bool now) {
  const size_t cap = opts.max_connections;
  const size_t near = cap - std::min(cap, std::max<size_t>(1, cap / 32));
  const size_t batch = std::max<size_t>(1, cap / 64);
  struct Candidate {
    size_t held;
    Clock::rep since;
    std::shared_ptr<Connection> conn;
  };
  // Filled under mu, dropped after it: the last reference to a session may
  // go here, and its destructor takes mu.
  std::vector<Candidate> idle;
  {
    std::lock_guard lock(mu);
    if ((!now && conns.size() < near) || evictions_pending.load() > 0) return;
    for (auto& [id, entry] : conns) {
      auto c = entry.conn.lock();
      if (!c) continue;
      const Clock::rep since = c->idle_since.load(std::memory_order_relaxed);
      if (since != 0) idle.push_back(Candidate{conn_shares.Held(entry.client), since, std::move(c)});
    }
  }
  const size_t n = std::min(batch, idle.size());
  std::partial_sort(
      idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
      [](const Candidate& a, const Candidate& b) { return a.held != b.held ? a.held > b.held : a.since < b.since; });
  evictions_pending += n;
  for (size_t i = 0; i < n; ++i) idle[i].conn->CloseIfIdle();
}

// ---- WebSocket session -------------------------------------------------------

// The TCP socket under a WebSocket stream, with every byte the client sends
// looked at by a FrameLengthCheck before Beast parses it (Beast lets a 64-bit
// length with its top bit set through). Only the asynchronous operations the
// session uses are here.
class CheckedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit CheckedSocket(tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, size_t)>(
        [this](auto h, const MutableBuffers& b) {
          auto ex = asio::get_associated_executor(h, socket_.get_executor());
          socket_.async_read_some(
              b, asio::bind_executor(ex, [this, b, h = std::move(h)](beast::error_code ec, size_t n) mutable {
                size_t left = n;
                for (auto buf : beast::buffers_range_ref(b)) {
                  if (left == 0) break;
                  const size_t take = std::min(left, buf.size());
                  check_.Scan(static_cast<unsigned char*>(buf.data()), take);
                  left -= take;
                }
                std::move(h)(ec, n);
              }));
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  tcp::socket socket_;
  FrameLengthCheck check_;
};

// Beast ends a WebSocket connection through these; they act on the socket.
void teardown(beast::role_type role, CheckedSocket& s, beast::error_code& ec) {
  websocket::teardown(role, s.next_layer(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, CheckedSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

struct WebSocket::Impl : public Connection, public std::enable_shared_from_this<WebSocket::Impl> {
  enum class FrameKind { kText, kBinary };
  struct Frame {
    FrameKind kind;
    std::string payload;
  };
  using MessageFn = std::function<void(std::string_view, bool)>;
  using CloseFn = std::function<void(const WebSocketCloseInfo&)>;

  Impl(WebSocketOptions o, std::string remote_addr) : opts(std::move(o)), remote(std::move(remote_addr)) {
    if (opts.send_queue == 0) opts.send_queue = 1;
    if (opts.write_wait.count() <= 0) opts.write_wait = std::chrono::milliseconds(10000);
  }
  ~Impl() override {
    if (srv != nullptr && id != 0) srv->Unregister(id);
  }

  // ---- any thread
  bool Queue(FrameKind kind, std::string payload) {
    bool kick = false;
    {
      std::lock_guard lock(mu);
      if (finished || close_requested || drop_requested || queue.size() >= opts.send_queue) return false;
      queue.push_back(Frame{kind, std::move(payload)});
      kick = started;
    }
    if (kick) Kick();
    return true;
  }
  // Blocks while the queue is full; false once the connection is closing.
  bool QueueWait(FrameKind kind, std::string payload) {
    bool kick = false;
    {
      std::unique_lock lock(mu);
      room.wait(lock, [&] { return finished || close_requested || drop_requested || queue.size() < opts.send_queue; });
      if (finished || close_requested || drop_requested) return false;
      queue.push_back(Frame{kind, std::move(payload)});
      kick = started;
    }
    if (kick) Kick();
    return true;
  }
  void RequestDrop() {
    bool kick = false;
    {
      std::lock_guard lock(mu);
      if (finished || close_requested || drop_requested) return;
      drop_requested = true;
      kick = started;
    }
    room.notify_all();
    if (kick) Kick();
  }
  void RequestClose(int code, std::string reason) {
    bool kick = false;
    {
      std::lock_guard lock(mu);
      if (finished || close_requested) return;
      close_requested = true;
      close_code = code;
      close_reason = std::move(reason);
      if (close_reason.size() > 123) close_reason.resize(123);
      kick = started;
    }
    if (kick) Kick();
  }
  void Kick() {
    std::shared_ptr<Impl> self = shared_from_this();
    asio::post(executor, [self] { self->DoWrite(); });
  }
  // The connection ended before it could start: tell the owner once.
  void Abandon(const std::string& why) {
    CloseFn fn;
    {
      std::lock_guard lock(mu);
      if (finished || started) return;
      finished = true;
      fn = on_close;
    }
    if (fn) fn(WebSocketCloseInfo{1006, "", false, why});
  }

  // ---- strand
  // Takes over the connection `registered` of the HTTP session it came from.
  void Start(Server::Impl& server, std::shared_ptr<WebSocket> wrapper, tcp::socket socket,
             bhttp::request<bhttp::string_body> request, uint64_t registered) {
    srv = &server;
    owner = std::move(wrapper);
    executor = socket.get_executor();
    id = registered;
    srv->Rebind(id, std::weak_ptr<Connection>(shared_from_this()));
    ws.emplace(std::move(socket));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = opts.write_wait;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->set_option(
        websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(bhttp::field::server); }));
    ws->read_message_max(opts.read_limit == 0 ? kDefaultWebSocketReadLimit : opts.read_limit);
    std::weak_ptr<Impl> weak = shared_from_this();
    ws->control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (self && kind == websocket::frame_type::pong) self->ArmPong();
    });
    pong_timer.emplace(executor);
    ping_timer.emplace(executor);
    write_timer.emplace(executor);
    req = std::move(request);
    ws->async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void OnAccept(beast::error_code ec) {
    if (ec) {
      Finish(WebSocketCloseInfo{1006, "", false, "websocket handshake failed: " + ec.message()});
      return;
    }
    {
      std::lock_guard lock(mu);
      started = true;
    }
    if (opts.pong_wait.count() > 0) ArmPong();
    if (opts.ping_period.count() > 0) ArmPing();
    DoRead();
    DoWrite();
    if (srv->closing) RequestClose(1001, "");
  }

  void ArmPong() {
    if (done || opts.pong_wait.count() <= 0) return;
    pong_timer->expires_after(opts.pong_wait);
    pong_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done) return;
      self->ended_by = "pong wait passed";
      self->CloseSocket();
    });
  }

  void ArmPing() {
    ping_timer->expires_after(opts.ping_period);
    ping_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done) return;
      self->ping_pending = true;
      self->DoWrite();
      self->ArmPing();
    });
  }

  void DoRead() {
    ws->async_read(rbuf, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (done) return;
    if (ec) {
      // Our own close handshake ends the session in its completion handler.
      if (close_pending) return;
      WebSocketCloseInfo info;
      if (ec == websocket::error::closed) {
        if (close_sent) {
          info.code = close_code;
          info.reason = close_reason;
        } else {
          info.by_peer = true;
          info.code = ws->reason().code == 0 ? 1005 : static_cast<int>(ws->reason().code);
          info.reason = std::string(ws->reason().reason.data(), ws->reason().reason.size());
        }
      } else if (ec == websocket::error::message_too_big) {
        info.code = 1009;
        info.error = "read limit exceeded";
      } else if (ec == websocket::condition::protocol_violation) {
        info.code = 1002;
        info.error = "protocol error: " + ec.message();
      } else {
        info.code = 1006;
        info.error = ended_by.empty() ? ec.message() : ended_by;
      }
      Finish(info);
      return;
    }
    MessageFn fn;
    {
      std::lock_guard lock(mu);
      fn = on_message;
    }
    auto data = rbuf.cdata();
    if (fn) {
      try {
        fn(std::string_view(static_cast<const char*>(data.data()), data.size()), ws->got_text());
      } catch (const std::exception& e) {
        srv->Log(fmt::format("http: websocket message handler for {} threw: {}", remote, e.what()));
      } catch (...) {
        srv->Log(fmt::format("http: websocket message handler for {} threw", remote));
      }
    }
    rbuf.consume(rbuf.size());
    if (!done) DoRead();
  }

  void DoWrite() {
    if (done || writing || !ws) return;
    std::optional<Frame> next;
    bool ping = false;
    bool close = false;
    bool drop = false;
    {
      std::lock_guard lock(mu);
      if (ping_pending) {
        ping = true;
        ping_pending = false;
      } else if (!queue.empty()) {
        next = std::move(queue.front());
        queue.pop_front();
      } else if (close_requested && !close_sent) {
        close = true;
        close_sent = true;
      } else if (drop_requested) {
        drop = true;
      }
    }
    if (next) room.notify_one();
    if (drop) {
      ended_by = "dropped";
      CloseSocket();
      return;
    }
    if (!ping && !next && !close) return;
    writing = true;
    write_timer->expires_after(opts.write_wait);
    write_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done) return;
      self->ended_by = "write deadline passed";
      self->CloseSocket();
    });
    auto self = shared_from_this();
    if (ping) {
      ws->async_ping({}, [self](beast::error_code ec) { self->OnWrite(ec); });
    } else if (next) {
      current = std::move(*next);
      ws->text(current.kind == FrameKind::kText);
      ws->async_write(asio::buffer(current.payload), [self](beast::error_code ec, size_t) { self->OnWrite(ec); });
    } else {
      websocket::close_reason reason(static_cast<websocket::close_code>(close_code), close_reason);
      close_pending = true;
      ws->async_close(reason, [self](beast::error_code ec) {
        self->writing = false;
        self->close_pending = false;
        self->write_timer->cancel();
        if (ec) {
          self->Finish(WebSocketCloseInfo{1006, "", false, self->ended_by.empty() ? ec.message() : self->ended_by});
        } else {
          self->Finish(WebSocketCloseInfo{self->close_code, self->close_reason, false, ""});
        }
      });
    }
  }

  void OnWrite(beast::error_code ec) {
    writing = false;
    write_timer->cancel();
    if (done) return;
    if (ec) {
      // A failed write leaves the stream unusable; the reader then ends the session.
      if (ended_by.empty()) ended_by = "write failed: " + ec.message();
      CloseSocket();
      return;
    }
    current.payload.clear();
    DoWrite();
  }

  void CloseSocket() {
    if (!ws) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  }

  void Finish(const WebSocketCloseInfo& info) {
    if (done) return;
    done = true;
    if (pong_timer) pong_timer->cancel();
    if (ping_timer) ping_timer->cancel();
    if (write_timer) write_timer->cancel();
    CloseSocket();
    CloseFn fn;
    {
      std::lock_guard lock(mu);
      finished = true;
      queue.clear();
      fn = on_close;
    }
    room.notify_all();
    if (fn) {
      try {
        fn(info);
      } catch (...) {
        srv->Log(fmt::format("http: websocket close handler for {} threw", remote));
      }
    }
    // Drop the socket once pending handlers have run, so nothing of Asio
    // outlives the session's last use.
    asio::post(executor, [self = shared_from_this()] {
      self->owner.reset();
      self->ws.reset();
      self->pong_timer.reset();
      self->ping_timer.reset();
      self->write_timer.reset();
      if (self->srv != nullptr && self->id != 0) {
        self->srv->Unregister(self->id);
        self->id = 0;
      }
    });
  }

  void BeginShutdown() override { RequestClose(1001, ""); }
  void ForceClose() override {
    asio::post(executor, [self = shared_from_this()] {
      self->ended_by = "server shut down";
      self->CloseSocket();
    });
  }

  WebSocketOptions opts;
  const std::string remote;

  // guards queue, started, finished, close_requested, drop_requested, close_code, close_reason, ping_pending, callbacks
  std::mutex mu;
  std::condition_variable room;  // the queue gave up an entry, or the connection is ending
  std::deque<Frame> queue;
  bool started = false;
  bool finished = false;
  bool close_requested = false;
  bool drop_requested = false;
  int close_code = 1000;
  std::string close_reason;
  bool ping_pending = false;
  MessageFn on_message;
  CloseFn on_close;

  // Strand only.
  Server::Impl* srv = nullptr;
  // Keeps the handle that handlers hold weakly alive while the session runs.
  std::shared_ptr<WebSocket> owner;
  uint64_t id = 0;
  asio::any_io_executor executor;
  std::optional<websocket::stream<CheckedSocket>> ws;
  bhttp::request<bhttp::string_body> req;
  beast::flat_buffer rbuf;
  std::optional<asio::steady_timer> pong_timer;
  std::optional<asio::steady_timer> ping_timer;
  std::optional<asio::steady_timer> write_timer;
  Frame current{FrameKind::kText, {}};
  bool writing = false;
  bool close_sent = false;
  bool close_pending = false;
  bool done = false;
  std::string ended_by;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

void WebSocket::OnMessage(std::function<void(std::string_view, bool)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_message = std::move(fn);
}
void WebSocket::OnClose(std::function<void(const WebSocketCloseInfo&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_close = std::move(fn);
}
bool WebSocket::Send(std::string text) { return impl_->Queue(Impl::FrameKind::kText, std::move(text)); }
bool WebSocket::SendBinary(std::string data) { return impl_->Queue(Impl::FrameKind::kBinary, std::move(data)); }
bool WebSocket::SendWait(std::string text) { return impl_->QueueWait(Impl::FrameKind::kText, std::move(text)); }
void WebSocket::Drop() { impl_->RequestDrop(); }
void WebSocket::Close(int code, std::string reason) { impl_->RequestClose(code, std::move(reason)); }
const std::string& WebSocket::RemoteAddr() const { return impl_->remote; }
bool WebSocket::IsClosed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->finished || impl_->close_requested || impl_->drop_requested;
}

void AbandonWebSocket(WebSocket& ws, const std::string& why) { ws.impl().Abandon(why); }

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed) {
  if (origin.empty()) return true;
  for (const auto& a : allowed) {
    std::string_view entry = a;
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (EqualFold(entry, origin)) return true;
  }
  auto uri = boost::urls::parse_uri(origin);
  if (!uri) return false;
  return !host.empty() && EqualFold(uri->encoded_authority(), host);
}

core::Result<std::shared_ptr<WebSocket>> Context::UpgradeWebSocket(const WebSocketOptions& options) {
  auto& s = *impl_;
  auto refuse = [&](int status, std::string_view text, std::string why) -> core::Result<std::shared_ptr<WebSocket>> {
    String(status, std::string(text));
    return Fail(std::move(why));
  };
  if (!s.upgradable) return refuse(400, "Bad Request", "websocket: the connection cannot be upgraded");
  if (s.req.method != "GET") return refuse(400, "Bad Request", "websocket: the request method is not GET");
  if (!HasToken(GetHeader("Connection"), "upgrade")) {
    return refuse(400, "Bad Request", "websocket: 'upgrade' token not found in 'Connection' header");
  }
  if (!HasToken(GetHeader("Upgrade"), "websocket")) {
    return refuse(400, "Bad Request", "websocket: 'websocket' token not found in 'Upgrade' header");
  }
  if (!HasToken(GetHeader("Sec-WebSocket-Version"), "13")) {
    return refuse(400, "Bad Request", "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!ValidWebSocketKey(GetHeader("Sec-WebSocket-Key"))) {
    return refuse(400, "Bad Request",
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or not valid");
  }
  bool allowed = options.check_origin ? options.check_origin(*this)
                                      : OriginAllowed(GetHeader("Origin"), GetHeader("Host"), options.allowed_origins);
  if (!allowed) return refuse(403, "Forbidden", "websocket: request origin not allowed");
  auto ws = std::make_shared<WebSocket>(std::make_shared<WebSocket::Impl>(options, RemoteAddr()));
  s.websocket = ws;
  s.out.clear();
  s.status = 101;
  s.written = true;
  return ws;
}

// ---- HTTP session -------------------------------------------------------------

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  // `fd` is the accepted socket, non-blocking and close-on-exec; `io` the
  // index of the I/O thread that runs the connection.
  HttpSession(Server::Impl& srv, int fd, size_t io)
      : srv_(srv), socket_(*srv.iocs[io]), timer_(socket_.get_executor()), io_sessions_(srv.io_sessions[io]) {
    stream_.fd = fd;
    io_sessions_.fetch_add(1, std::memory_order_relaxed);
  }
  ~HttpSession() override {
    ReleaseBodySlot();
    if (!socket_.is_open() && stream_.fd >= 0) ::close(stream_.fd);
    if (id_ != 0) srv_.Unregister(id_);
    io_sessions_.fetch_sub(1, std::memory_order_relaxed);
  }

  // `peer` as accept gave it; a port of 0 and no address when it gave none.
  void Start(const tcp::endpoint& peer) {
    v6_ = peer.protocol() == tcp::v6();
    if (peer.port() != 0) {
      auto addr = peer.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remote_ip_ = addr.to_string();
      remote_port_ = peer.port();
    }
    id_ = srv_.Register(std::weak_ptr<Connection>(shared_from_this()), remote_ip_);
    if (id_ == 0) {
      // The client holds its share of connections already.
      Close();
      return;
    }
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->WaitRequest(true); });
  }

  void BeginShutdown() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->close_after_ = true;
      if (self->state_ == State::kIdle) self->Close();
    });
  }
  void ForceClose() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }
  void CloseIfIdle() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->closed_ && self->state_ == State::kIdle) self->Close();
      --self->srv_.evictions_pending;
    });
  }

 private:
  enum class State { kIdle, kReading, kBusy, kWriting };

  // The Asio socket of the connection, registered with the I/O thread's
  // reactor when the connection first waits: a request read and answered
  // at once (a poll on a new connection) never registers, so it costs no
  // epoll_ctl on the way in nor on the way out. Reads and writes that do not
  // wait go through stream_, on the same descriptor.
  tcp::socket& Socket() {
    if (!socket_.is_open() && stream_.fd >= 0) {
      beast::error_code ec;
      // A failed registration leaves the socket closed: the wait then fails and the session closes.
      socket_.assign(v6_ ? tcp::v6() : tcp::v4(), stream_.fd, ec);
    }
    return socket_;
  }

  // Small writes go out at once, without waiting for the peer's
  // acknowledgement of earlier ones: set on a connection before anything
  // but a reply that goes out whole in one write and ends it (the poll's),
  // as a kept-alive connection's replies or a reply in parts are.
  void NoDelay() {
    if (nodelay_ || stream_.fd < 0) return;
    nodelay_ = true;
    const int one = 1;
    (void)::setsockopt(stream_.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // ---- deadlines: one deadline, one timer. The deadline moves with every
  // step of a request, the timer only when the connection waits (for the
  // socket, or for a worker) and the timer must fire earlier than it is set
  // to: a wait that fires before the deadline sets itself again, so a busy
  // connection touches its timer a few times a minute, not several times a
  // request, and a request read and answered without a wait (a poll on a new
  // connection) never touches it. A newer wait or a stop makes older waits
  // void.
  void ArmAt(Clock::time_point when) { deadline_ = when; }
  // Before every wait: the timer fires by the deadline.
  void Watch() {
    if (deadline_ < timer_at_) StartWait(deadline_);
  }
  void Arm(std::chrono::milliseconds d) { ArmAt(Clock::now() + d); }
  // No deadline until the next arming; the wait set stays and finds nothing.
  void CancelTimer() { deadline_ = Clock::time_point::max(); }
  // Drops the wait, and with it the session it keeps alive.
  void StopTimer() {
    deadline_ = Clock::time_point::max();
    timer_at_ = Clock::time_point::max();
    ++timer_gen_;
    timer_.cancel();
  }
  void StartWait(Clock::time_point when) {
    uint64_t gen = ++timer_gen_;
    timer_at_ = when;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->timer_at_ = Clock::time_point::max();
      if (self->closed_ || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) {
        self->StartWait(self->deadline_);
      } else {
        self->Close();
      }
    });
  }

  void WaitRequest(bool first) {
    if (closed_) return;
    if (srv_.closing || close_after_) {
      Close();
      return;
    }
    if (buffer_.size() > 0) {
      BeginRequest();
      return;
    }
    if (first) {
      // A new connection's request has mostly arrived by the time it is
      // accepted: reading it at once saves a round through the reactor.
      beast::error_code ec;
      const size_t n = stream_.read_some(buffer_.prepare(kFirstRead), ec);
      if (!ec) {
        buffer_.commit(n);
        BeginRequest();
        return;
      }
      if (ec != asio::error::would_block) {
        Close();
        return;
      }
      buffer_.shrink_to_fit();
    } else {
      // Kept alive: the replies to come go out at once.
      NoDelay();
    }
    state_ = State::kIdle;
    idle_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (srv_.accept_waiting.load(std::memory_order_relaxed)) srv_.MakeRoomIfNear(true);
    // Waiting for readability holds no buffer: idle connections stay cheap.
    Arm(first ? srv_.opts.read_timeout : srv_.opts.idle_timeout);
    WhenReadable(&HttpSession::BeginRequest);
  }

  void BeginRequest() {
    state_ = State::kReading;
    idle_since.store(0, std::memory_order_relaxed);
    started_ = Clock::now();
    Arm(srv_.opts.read_timeout);
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
    head_->body_limit(boost::none);  // the route's limit is applied once the route is known
    ReadHeader();
  }

  // Reads run on the non-blocking socket straight from the handler that
  // found it readable, and wait for readability again only when the kernel
  // has nothing more: no completion is posted through the queue per read.
  template <class Next>
  void WhenReadable(Next next) {
    Watch();
    Socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), next](beast::error_code ec) {
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      (self.get()->*next)();
    });
  }

  void ReadHeader() {
    beast::error_code ec;
    if (!ReadGuarded([&] { bhttp::read_header(stream_, buffer_, *head_, ec); })) return;
    if (ec == asio::error::would_block) {
      WhenReadable(&HttpSession::ReadHeader);
      return;
    }
    OnHeader(ec);
  }

  // Beast's field store throws on a field (of the head or of a chunked
  // trailer) of 64 KiB or more: that is a head over the limit too. False when
  // the read threw and the request has been answered.
  template <class Read>
  bool ReadGuarded(Read read) {
    try {
      read();
      return true;
    } catch (const std::length_error&) {
      WriteError(431, "431 Request Header Fields Too Large");
    } catch (const std::exception&) {
      WriteError(400, "400 Bad Request");
    }
    return false;
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteError(431, "431 Request Header Fields Too Large");
      } else if (IsParseError(ec)) {
        WriteError(400, "400 Bad Request");
      } else {
        Close();
      }
      return;
    }
    auto& req = head_->get();
    version_ = req.version();  // the parser accepts only HTTP/1.0 and HTTP/1.1
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    if (!SplitTarget(target_, raw_path_, raw_query_, path_)) {
      WriteError(400, "400 Bad Request");
      return;
    }
    if (!AdmitHead()) return;
    match_ = srv_.engine.impl().Lookup(method_, path_, raw_path_, raw_query_);
    const RouteOptions* ro = match_.route != nullptr ? &match_.route->options : nullptr;
    limit_ = (ro != nullptr && ro->body_limit > 0) ? ro->body_limit : kDefaultBodyLimit;
    write_timeout_ = (ro != nullptr && ro->write_timeout.count() > 0) ? ro->write_timeout : srv_.opts.write_timeout;
    if (ro != nullptr && ro->read_timeout.count() > 0) ArmAt(started_ + ro->read_timeout);
    if (auto cl = head_->content_length(); cl && *cl > limit_) {
      WriteTooLarge();
      return;
    }
    spool_ = ro != nullptr && ro->spool_body;
    if (ro != nullptr && ro->head_check && !head_->is_done()) {
      CheckHead();
      return;
    }
    StartBody();
  }

  // What the head alone refuses, before any route or handler: a body framing
  // that the parser and a proxy in front could read differently (answered and
  // closed, so no byte of it runs as a next request), and more fields than a
  // request may carry. False when refused and answered.
  bool AdmitHead() {
    const auto& req = head_->get();
    std::vector<std::string_view> transfer_encoding;
    size_t fields = 0;
    for (const auto& f : req) {
      ++fields;
      if (f.name() == bhttp::field::transfer_encoding) transfer_encoding.emplace_back(f.value());
    }
    const bool content_length = req.find(bhttp::field::content_length) != req.end();
    if (const int status = FramingRefusal(version_, transfer_encoding, content_length, head_->chunked()); status != 0) {
      WriteError(status, status == 501 ? "501 Not Implemented" : "400 Bad Request");
      return false;
    }
    const size_t max = srv_.opts.max_fields;
    if (fields > max) {
      WriteError(431, "431 Request Header Fields Too Large");
      return false;
    }
    if (CountQueryFields(raw_query_, max) > max) {
      WriteSimple(400, "application/json; charset=utf-8",
                  fmt::format(R"({{"error":"too many query parameters: a request may carry at most {}"}})", max),
                  false);
      return false;
    }
    return true;
  }

  // The route's chain, unless the form carries more fields than a request may.
  void RunChain(Context& ctx) {
    if (const std::string refusal = FormFieldsOverLimit(ctx); !refusal.empty()) {
      ctx.Data(400, "application/json; charset=utf-8", fmt::format(R"({{"error":"{}"}})", refusal));
      return;
    }
    srv_.engine.impl().Run(ctx, match_);
  }

  // ---- the guard before the body: the head goes to a worker first.
  void CheckHead() {
    // The read deadline keeps running: the check is part of reading the request.
    state_ = State::kBusy;
    busy_self_ = shared_from_this();
    Watch();
    if (!srv_.pool->TrySubmit([this] { CheckHeadOnWorker(); })) {
      busy_self_.reset();
      WriteBusy(false);
    }
  }

  void CheckHeadOnWorker() {
    std::shared_ptr<HttpSession> self = std::move(busy_self_);
    try {
      std::shared_ptr<Context> ctx = HeadContext(head_->get().base());
      if (match_.route->options.head_check(*ctx)) {
        head_ctx_ = std::move(ctx);
        asio::post(socket_.get_executor(), [self = std::move(self)] {
          if (self->closed_) return;
          self->state_ = State::kReading;
          self->StartBody();
        });
        return;
      }
      // Refused: the chain answers from the head, the body is never read.
      keep_alive_ = false;
      refused_head_ = true;
      srv_.engine.impl().Run(*ctx, match_);
      if (!PrepareReply(*ctx)) ctx_ = std::move(ctx);
    } catch (const std::exception& e) {
      srv_.Log(fmt::format("http: request on {} failed: {}", remote_ip_, e.what()));
      asio::post(socket_.get_executor(), [self = std::move(self)] { self->Close(); });
      return;
    }
    asio::post(socket_.get_executor(), [self = std::move(self)] { self->WriteReply(); });
  }

  void StartBody() {
    // Before any 100 Continue: a body that will not be read is not asked for.
    if (!TakeBodySlot()) {
      WriteBusy(false);
      return;
    }
    auto& req = head_->get();
    if (!head_->is_done() && version_ == 11 && EqualFold(req[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Watch();
      NoDelay();
      asio::async_write(Socket(), asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
          self->Close();
        } else {
          self->ReadBody();
        }
      });
      return;
    }
    ReadBody();
  }

  // Bodies read at once, and uploads among them, are bounded: beyond, 503
  // without reading the body. A body read into memory also takes a place of
  // its client's share, so one client cannot hold every place.
  bool TakeBodySlot() {
    if (head_->is_done()) return true;
    std::atomic<size_t>& taken = spool_ ? srv_.uploads : srv_.body_reads;
    const size_t limit = spool_ ? srv_.opts.max_uploads : srv_.opts.max_body_reads;
    if (!spool_ && !srv_.body_shares.Take(remote_ip_)) return false;
    if (taken.fetch_add(1) >= limit) {
      taken.fetch_sub(1);
      if (!spool_) srv_.body_shares.Give(remote_ip_);
      return false;
    }
    slot_ = &taken;
    return true;
  }
  void ReleaseBodySlot() {
    if (slot_ == nullptr) return;
    slot_->fetch_sub(1);
    if (slot_ == &srv_.body_reads) srv_.body_shares.Give(remote_ip_);
    slot_ = nullptr;
  }

  // A body must begin within body_start_timeout of being due; its first byte
  // brings the request's read deadline back.
  void AwaitBodyStart() {
    if (buffer_.size() > 0 || srv_.opts.body_start_timeout.count() <= 0) return;
    awaiting_body_ = true;
    body_read_deadline_ = deadline_;
    ArmAt(std::min(deadline_, Clock::now() + srv_.opts.body_start_timeout));
  }
  void BodyStarted() {
    if (!awaiting_body_) return;
    int queued = 0;
    if (buffer_.size() == 0 && (::ioctl(stream_.fd, FIONREAD, &queued) != 0 || queued == 0)) return;
    awaiting_body_ = false;
    ArmAt(body_read_deadline_);
  }

  void ReadBody() {
    if (closed_) return;
    if (!head_->is_done()) AwaitBodyStart();
    if (spool_) {
      std::string pattern = srv_.spool_dir + "/qelvar-body-XXXXXX";
      int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
      if (fd < 0) {
        srv_.Log(fmt::format("http: cannot create a spool file in {}: {}", srv_.spool_dir, std::strerror(errno)));
        WriteError(500, "500 Internal Server Error");
        return;
      }
      ::unlink(pattern.c_str());
      spool_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      file_.emplace(std::move(*head_));
      head_.reset();
      file_->body_limit(limit_);
      beast::file f;
      f.native_handle(fd);
      beast::error_code ec;
      file_->get().body().reset(std::move(f), ec);
    } else {
      string_.emplace(std::move(*head_));
      head_.reset();
      string_->body_limit(limit_);
    }
    ReadBodyNow();
  }

  void ReadBodyNow() {
    BodyStarted();
    beast::error_code ec;
    const bool read = ReadGuarded([&] {
      if (spool_) {
        ReadSpooled(ec);
      } else {
        bhttp::read(stream_, buffer_, *string_, ec);
      }
    });
    if (!read) return;
    if (ec == asio::error::would_block) {
      WhenReadable(&HttpSession::ReadBodyNow);
      return;
    }
    OnBody(ec);
  }

  // An upload's body: beast's own read takes at most 64 KiB from the socket
  // at a time, each one a read and a write system call; this one reads up to
  // kSpoolRead at once and hands the parser (and so the spool file) all of it.
  // Otherwise as beast's read: until the parser is done, an error, or
  // would_block (the parser keeps its place).
  void ReadSpooled(beast::error_code& ec) {
    auto& parser = *file_;
    bool need_read = buffer_.size() == 0;
    while (!parser.is_done()) {
      if (need_read) {
        const size_t n = stream_.read_some(buffer_.prepare(kSpoolRead), ec);
        if (ec == asio::error::eof) {
          ec = {};
          if (parser.got_some()) {
            parser.put_eof(ec);
          } else {
            ec = bhttp::error::end_of_stream;
          }
          return;
        }
        if (ec) return;
        buffer_.commit(n);
      }
      const size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        need_read = true;
        continue;
      }
      if (ec) return;
      need_read = buffer_.size() == 0;
    }
  }

  void OnBody(beast::error_code ec) {
    ReleaseBodySlot();
    awaiting_body_ = false;
    if (closed_) return;
    if (ec == bhttp::error::body_limit) {
      WriteTooLarge();
      return;
    }
    if (ec) {
      if (IsParseError(ec)) {
        WriteError(400, "400 Bad Request");
      } else {
        Close();
      }
      return;
    }
    CancelTimer();
    state_ = State::kBusy;
    bool keep = spool_ ? file_->keep_alive() : string_->keep_alive();
    keep_alive_ = keep;
    if (!match_.redirect.empty()) {
      WriteRedirect();
      return;
    }
    if (match_.route != nullptr && match_.route->options.io_thread_check) {
      // Answered from memory: the check, the chain and the reply stay here.
      std::shared_ptr<Context> ctx = MakeContext();
      if (RunOnIOThread(ctx)) return;
      ready_ctx_ = std::move(ctx);
    }
    // The task holds a bare pointer, which std::function keeps without an
    // allocation; busy_self_ keeps the session alive until the reply is
    // posted back. Until then the I/O thread leaves the request state alone.
    busy_self_ = shared_from_this();
    if (!srv_.pool->TrySubmit([this] { RunOnWorker(); })) {
      busy_self_.reset();
      ready_ctx_.reset();
      WriteBusy(keep_alive_);
    }
  }

  // ---- on a worker: the context is built, run and, for a plain reply,
  // turned into bytes and dropped here, so the memory the chain allocates is
  // allocated and freed by the same thread.
  void RunOnWorker() {
    std::shared_ptr<HttpSession> self = std::move(busy_self_);
    try {
      std::shared_ptr<Context> ctx = ready_ctx_ ? std::move(ready_ctx_) : MakeContext();
      RunChain(*ctx);
      if (!PrepareReply(*ctx)) ctx_ = std::move(ctx);  // the I/O thread finishes it
    } catch (const std::exception& e) {
      // Out of memory or the like, past the engine's own recovery.
      srv_.Log(fmt::format("http: request on {} failed: {}", remote_ip_, e.what()));
      asio::post(socket_.get_executor(), [self = std::move(self)] { self->Close(); });
      return;
    }
    asio::post(socket_.get_executor(), [self = std::move(self)] { self->WriteReply(); });
  }

  // The route's check on this thread; when it passes, the chain runs here and
  // the reply is written as a worker's would be. False: the request goes on
  // to a worker, with nothing of it touched.
  bool RunOnIOThread(const std::shared_ptr<Context>& ctx) {
    if (!srv_.engine.impl().CheckOnIOThread(*ctx, match_)) return false;
    try {
      RunChain(*ctx);
      if (!PrepareReply(*ctx)) ctx_ = ctx;
    } catch (const std::exception& e) {
      srv_.Log(fmt::format("http: request on {} failed: {}", remote_ip_, e.what()));
      Close();
      return true;
    }
    // Pipelined requests answered here would nest without end: past a few, go on from the queue.
    if (nesting_ >= kMaxNesting) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WriteReply(); });
      return true;
    }
    ++nesting_;
    WriteReply();
    --nesting_;
    return true;
  }

  // Once a request: the target and its parts, split in OnHeader, move into
  // the context.
  template <class Fields>
  std::shared_ptr<Context> HeadContext(const Fields& fields) {
    Request r;
    r.method = method_;
    r.target = std::move(target_);
    for (const auto& f : fields) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.remote_ip = remote_ip_;
    r.remote_port = remote_port_;
    auto ctx = std::make_shared<Context>(std::move(r), std::move(raw_path_), std::move(raw_query_), std::move(path_));
    ctx->impl().upgradable = true;
    ctx->impl().max_fields = srv_.opts.max_fields;
    return ctx;
  }

  // The context of a request read whole: the one the head check made, or a
  // new one, with the body attached.
  std::shared_ptr<Context> MakeContext() {
    std::shared_ptr<Context> ctx = std::move(head_ctx_);
    if (!ctx) ctx = HeadContext(spool_ ? file_->get().base() : string_->get().base());
    auto& s = ctx->impl();
    if (!spool_) {
      s.req.body = std::move(string_->get().body());
      s.body = s.req.body;
      if (s.content_length < 0 && !s.req.body.empty()) s.content_length = static_cast<int64_t>(s.req.body.size());
    }
    if (spool_) {
      beast::error_code ec;
      file_->get().body().file().close(ec);
      s.spool_fd = spool_fd_;
      spool_fd_ = -1;
      struct stat st {};
      if (::fstat(s.spool_fd, &st) == 0 && st.st_size > 0) {
        void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, s.spool_fd, 0);
        if (map != MAP_FAILED) {
          s.spool_map = map;
          s.spool_size = static_cast<size_t>(st.st_size);
          s.body = std::string_view(static_cast<const char*>(map), s.spool_size);
        }
      }
    }
    return ctx;
  }

  // A reply with a plain body becomes its head's bytes and its body; false
  // for upgrades, files, HEAD and bodiless statuses, which the I/O thread
  // writes from the context. The keep-alive choice is made here: close_after_
  // belongs to the I/O thread, and it is only ever set once srv_.closing is.
  bool PrepareReply(Context& ctx) {
    auto& s = ctx.impl();
    const int status = ctx.ResponseStatus();
    const bool no_body = status < 200 || status == 204 || status == 304;
    if (s.websocket || s.file_fd >= 0 || no_body || method_ == "HEAD") return false;
    const bool keep = keep_alive_ && !srv_.closing && !EqualFold(s.headers.Get("Connection"), "close");
    const bool inline_body = s.out.size() <= kInlineBody;
    if (!PlainHead(s.headers, status, keep, s.out.size(), inline_body ? s.out.size() : 0)) return false;
    // A small body travels in the same buffer; a large one is written from
    // where the chain left it.
    if (inline_body) {
      reply_.append(s.out);
    } else {
      reply_body_ = std::move(s.out);
    }
    reply_keep_ = keep;
    prepared_ = true;
    return true;
  }

  // The head of a reply with a plain body into reply_, with room for
  // `extra` more bytes: the bytes Beast's serializer makes of the message
  // that CopyHeaders and SetCommon build, with a Content-Length of `length`,
  // written straight from the fields, without a Beast message (an allocation
  // a field). False (nothing to send) for a field Beast refuses as too long.
  bool PlainHead(const Headers& headers, int status, bool keep, size_t length, size_t extra) {
    const unsigned version = version_ == 0 ? 11 : version_;
    const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    constexpr size_t kMaxField = 65533;  // Beast's bound on a field's name and value
    size_t size = 64 + reason.size() + extra;
    bool dated = false;
    for (const auto& [name, value] : headers.Fields()) {
      if (name.size() > kMaxField || value.size() > kMaxField) return false;
      size += name.size() + value.size() + 4;
      dated = dated || EqualFold(name, "Date");
    }
    const std::string& date = DateNow();
    reply_.clear();
    reply_.reserve(size + date.size());
    reply_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    reply_ += fmt::format_int(status).c_str();
    reply_ += ' ';
    reply_ += reason;
    reply_ += "\r\n";
    auto field = [this](std::string_view name, std::string_view value) {
      reply_ += name;
      reply_ += ": ";
      reply_ += value;
      reply_ += "\r\n";
    };
    for (const auto& [name, value] : headers.Fields()) {
      if (FramingField(name)) continue;
      // Beast keeps a value without its leading and trailing blanks.
      std::string_view v = value;
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      field(name, v);
    }
    if (!dated) field("Date", date);
    // No Connection field is left: HTTP/1.1 keeps the connection unless told,
    // HTTP/1.0 closes it unless told.
    if (version == 11 && !keep) field("Connection", "close");
    if (version == 10 && keep) field("Connection", "keep-alive");
    field("Content-Length", fmt::format_int(length).c_str());
    reply_ += "\r\n";
    return true;
  }

  template <class Message>
  void SetCommon(Message& m, int status, bool keep) {
    m.result(static_cast<unsigned>(status));
    m.version(version_ == 0 ? 11 : version_);
    if (m.find(bhttp::field::date) == m.end()) m.set(bhttp::field::date, DateNow());
    m.keep_alive(keep);
  }

  void WriteSimple(int status, std::string_view type, std::string body, bool keep) {
    state_ = State::kWriting;
    res_.emplace();
    if (!type.empty()) res_->set(bhttp::field::content_type, type);
    res_->body() = std::move(body);
    SetCommon(*res_, status, keep);
    res_->prepare_payload();
    Arm(write_timeout_.count() > 0 ? write_timeout_ : srv_.opts.write_timeout);
    sr_.emplace(*res_);
    Send(*sr_, keep, !keep);
  }

  // Writes at once on the non-blocking socket; only what the kernel cannot
  // take now goes through an asynchronous write. The next request then
  // starts in the same handler, unless replies answered without a worker
  // (pipelined redirects, refusals) have nested too deep: those go on from
  // the queue.
  template <class Serializer>
  void Send(Serializer& sr, bool keep, bool linger) {
    NoDelay();
    beast::error_code ec;
    bhttp::write(stream_, sr, ec);
    if (ec == asio::error::would_block) {
      Watch();
      bhttp::async_write(Socket(), sr, [self = shared_from_this(), keep, linger](beast::error_code e, size_t) {
        self->OnWritten(e, keep, linger);
      });
      return;
    }
    if (nesting_ >= kMaxNesting) {
      asio::post(socket_.get_executor(),
                 [self = shared_from_this(), ec, keep, linger] { self->OnWritten(ec, keep, linger); });
      return;
    }
    ++nesting_;
    OnWritten(ec, keep, linger);
    --nesting_;
  }

  // 503 {"error": "server busy"}: the worker queue is full or a bound is reached.
  void WriteBusy(bool keep) {
    WriteSimple(503, "application/json; charset=utf-8", "{\"error\":\"server busy\"}", keep);
  }

  // Answers and closes: the rest of the request is never read.
  void WriteError(int status, std::string_view text) {
    WriteSimple(status, "text/plain; charset=utf-8", std::string(text), false);
  }
  void WriteTooLarge() {
    const RouteOptions* ro = match_.route != nullptr ? &match_.route->options : nullptr;
    std::string body =
        ro != nullptr && !ro->too_large_body.empty() ? ro->too_large_body : "{\"error\":\"request body too large\"}";
    WriteSimple(413, "application/json; charset=utf-8", std::move(body), false);
  }

  void WriteRedirect() {
    state_ = State::kWriting;
    res_.emplace();
    res_->set(bhttp::field::location, match_.redirect);
    bool keep = keep_alive_ && !srv_.closing && !close_after_;
    SetCommon(*res_, match_.redirect_status, keep);
    res_->prepare_payload();
    Arm(write_timeout_);
    sr_.emplace(*res_);
    Send(*sr_, keep, false);
  }

  void WriteReply() {
    if (prepared_) {
      WritePrepared();
      return;
    }
    const std::shared_ptr<Context> ctx = ctx_;
    auto& s = ctx->impl();
    if (closed_) {
      if (s.websocket) AbandonWebSocket(*s.websocket, "connection closed before the upgrade");
      return;
    }
    state_ = State::kWriting;
    int status = ctx->ResponseStatus();
    if (s.websocket && status == 101 && string_) {
      auto ws = std::move(s.websocket);
      StopTimer();
      NoDelay();
      beast::error_code ignored;
      tcp::socket& socket = Socket();
      socket.non_blocking(false, ignored);
      ws->impl().Start(srv_, ws, std::move(socket), string_->release(), std::exchange(id_, 0));
      stream_.fd = -1;
      closed_ = true;  // the socket now belongs to the WebSocket session
      ctx_.reset();
      return;
    }
    if (s.websocket) {
      AbandonWebSocket(*s.websocket, "the upgrade was not answered");
      s.websocket.reset();
    }
    bool keep = keep_alive_ && !srv_.closing && !close_after_ && !EqualFold(s.headers.Get("Connection"), "close");
    const bool head = method_ == "HEAD";
    const bool no_body = status < 200 || status == 204 || status == 304;
    if (s.file_fd >= 0 && !no_body) {
      file_remaining_ = s.file_length;
      file_pos_ = s.file_offset;
      hres_.emplace();
      CopyHeaders(*hres_, s.headers);
      SetCommon(*hres_, status, keep);
      hres_->content_length(s.file_length);
      Arm(write_timeout_);
      hsr_.emplace(*hres_);
      NoDelay();
      Watch();
      bhttp::async_write_header(Socket(), *hsr_, [self = shared_from_this(), keep, head](beast::error_code ec, size_t) {
        if (ec || head || self->file_remaining_ == 0) {
          self->OnWritten(ec, keep, false);
        } else {
          self->SendFileChunk(keep);
        }
      });
      return;
    }
    Arm(write_timeout_);
    if (head || no_body) {
      // A HEAD reply announces the length of the body it leaves out.
      hres_.emplace();
      CopyHeaders(*hres_, s.headers);
      SetCommon(*hres_, status, keep);
      if (!no_body) hres_->content_length(s.out.size());
      hsr_.emplace(*hres_);
      Send(*hsr_, keep, false);
      return;
    }
    res_.emplace();
    CopyHeaders(*res_, s.headers);
    SetCommon(*res_, status, keep);
    res_->body() = std::move(s.out);
    res_->content_length(res_->body().size());
    sr_.emplace(*res_);
    Send(*sr_, keep, refused_head_);
  }

  void WritePrepared() {
    if (closed_) return;
    state_ = State::kWriting;
    const bool keep = reply_keep_;
    const bool linger = refused_head_;
    Arm(write_timeout_);
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(reply_), asio::buffer(reply_body_)};
    // A reply that ends its connection in one write needs no TCP_NODELAY.
    if (keep) NoDelay();
    beast::error_code ec;
    const size_t n = asio::write(stream_, bufs, ec);
    if (ec == asio::error::would_block) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
      rest.consume(n);
      NoDelay();
      Watch();
      asio::async_write(Socket(), rest, [self = shared_from_this(), keep, linger](beast::error_code e, size_t) {
        self->OnWritten(e, keep, linger);
      });
      return;
    }
    OnWritten(ec, keep, linger);
  }

  template <class Message>
  static void CopyHeaders(Message& m, const Headers& headers) {
    for (const auto& [name, value] : headers.Fields()) {
      if (!FramingField(name)) m.insert(name, value);
    }
  }
  // The transport owns the framing headers: a handler's own are dropped.
  static bool FramingField(std::string_view name) {
    return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
  }

  void SendFileChunk(bool keep) {
    if (closed_) return;
    size_t n = static_cast<size_t>(std::min<uint64_t>(kFileChunk, file_remaining_));
    chunk_.resize(n);
    ssize_t got = ::pread(ctx_->impl().file_fd, chunk_.data(), n, static_cast<off_t>(file_pos_));
    if (got <= 0) {
      // The file shrank under us: the promised length cannot be kept.
      srv_.Log(fmt::format("http: short read of {}", ctx_->impl().file_path));
      Close();
      return;
    }
    chunk_.resize(static_cast<size_t>(got));
    Arm(write_timeout_);
    Watch();
    asio::async_write(Socket(), asio::buffer(chunk_),
                      [self = shared_from_this(), keep](beast::error_code ec, size_t w) {
                        if (ec) {
                          self->OnWritten(ec, keep, false);
                          return;
                        }
                        self->file_pos_ += w;
                        self->file_remaining_ -= w;
                        if (self->file_remaining_ == 0) {
                          self->OnWritten(ec, keep, false);
                        } else {
                          self->SendFileChunk(keep);
                        }
                      });
  }

  void OnWritten(beast::error_code ec, bool keep, bool linger) {
    CancelTimer();
    if (closed_) return;
    if (ec) {
      Close();
      return;
    }
    if (!keep) {
      if (linger) {
        Linger();
      } else {
        Close();
      }
      return;
    }
    // Ready for the next request on this connection.
    ctx_.reset();
    prepared_ = false;
    reply_.clear();
    if (reply_.capacity() > kKeptReply) std::string().swap(reply_);
    std::string().swap(reply_body_);
    sr_.reset();
    res_.reset();
    hsr_.reset();
    hres_.reset();
    string_.reset();
    file_.reset();
    head_.reset();
    chunk_.clear();
    chunk_.shrink_to_fit();
    if (spool_fd_ >= 0) ::close(spool_fd_);
    spool_fd_ = -1;
    match_ = RouteMatch{};
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    WaitRequest(false);
  }

  // After an error reply: stop sending and read a little of what the client is
  // still sending, so the reply is not lost to a reset.
  void Linger() {
    (void)::shutdown(stream_.fd, SHUT_WR);
    ArmAt(Clock::now() + kLinger);
    drained_ = 0;
    DrainSome();
  }
  void DrainSome() {
    chunk_.resize(16 * 1024);
    Watch();
    Socket().async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->closed_) return;
      self->drained_ += n;
      if (ec || self->drained_ > kLingerDrain) {
        self->Close();
      } else {
        self->DrainSome();
      }
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    idle_since.store(0, std::memory_order_relaxed);
    ReleaseBodySlot();
    StopTimer();
    // The close alone sends the FIN: no shutdown first.
    if (socket_.is_open()) {
      beast::error_code ignored;
      socket_.close(ignored);
    } else if (stream_.fd >= 0) {
      ::close(stream_.fd);
    }
    stream_.fd = -1;
  }

  Server::Impl& srv_;
  tcp::socket socket_;  // opened on the descriptor of stream_ by Socket()
  FdStream stream_;     // the accepted descriptor; -1 once closed or handed to a WebSocket
  bool v6_ = false;     // the descriptor's family, for Socket()
  bool nodelay_ = false;
  asio::steady_timer timer_;
  std::atomic<size_t>& io_sessions_;  // the count of its I/O thread, which it is part of
  uint64_t timer_gen_ = 0;
  int nesting_ = 0;                                        // replies sent from inside Send's own continuation
  Clock::time_point deadline_ = Clock::time_point::max();  // when the connection is closed; max: none
  Clock::time_point timer_at_ = Clock::time_point::max();  // when the wait set fires; max: none set
  uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  State state_ = State::kIdle;
  bool closed_ = false;
  bool close_after_ = false;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;

  // The request being read.
  Clock::time_point started_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> string_;
  std::optional<bhttp::request_parser<bhttp::file_body>> file_;
  int spool_fd_ = -1;
  bool spool_ = false;
  std::atomic<size_t>* slot_ = nullptr;   // the server's counter this body is read under
  bool awaiting_body_ = false;            // the body's first byte is due
  Clock::time_point body_read_deadline_;  // the read deadline, while awaiting_body_
  size_t limit_ = kDefaultBodyLimit;
  std::chrono::milliseconds write_timeout_{0};
  unsigned version_ = 11;
  bool keep_alive_ = false;
  std::string method_;
  std::string target_;
  std::string raw_path_;
  std::string raw_query_;
  std::string path_;
  RouteMatch match_;

  // The reply being written: bytes the worker prepared, or the context.
  std::shared_ptr<HttpSession> busy_self_;  // set while a worker holds the request
  std::shared_ptr<Context> ready_ctx_;      // made by the I/O thread's check, for the worker
  bool prepared_ = false;
  bool reply_keep_ = false;
  std::string reply_;       // head, and a small body; its room is kept for the next reply
  std::string reply_body_;  // a large body
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Context> head_ctx_;  // made by an accepting head check, for the chain
  bool refused_head_ = false;          // the head check refused: the reply ends the connection
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response<bhttp::empty_body>> hres_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> hsr_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> sr_;  // of res_
  std::vector<char> chunk_;
  uint64_t file_remaining_ = 0;
  uint64_t file_pos_ = 0;
  size_t drained_ = 0;
};

// ---- listener -------------------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(Server::Impl& srv) : srv_(srv), retry_(*srv.iocs[0]) {}

  // Takes the connections waiting, then waits for more.
  void Accept() { OnReadable({}); }

 private:
  // The reactor tells of a readiness once: a wait starts only once accept4
  // has found no connection left.
  void Wait() {
    srv_.acceptor->async_wait(tcp::acceptor::wait_read,
                              [self = shared_from_this()](beast::error_code ec) { self->OnReadable(ec); });
  }

  // The next connection goes to the I/O thread with the fewest sessions, the
  // acceptor's own on a tie: there it starts in the handler that accepted it,
  // where another thread would have to be woken for it. Under a light load
  // of one request a connection every request so costs one wake-up, not two;
  // as the acceptor's thread fills up the others take their part.
  size_t LeastBusy() const {
    size_t best = 0;
    size_t fewest = srv_.io_sessions[0].load(std::memory_order_relaxed);
    for (size_t i = 1; i < srv_.iocs.size() && fewest > 0; ++i) {
      const size_t n = srv_.io_sessions[i].load(std::memory_order_relaxed);
      if (n < fewest) {
        best = i;
        fewest = n;
      }
    }
    return best;
  }

  // accept4 makes the socket non-blocking and close-on-exec at once, and
  // gives the peer's address, where Asio's accept takes three more system
  // calls and a getpeername.
  void OnReadable(beast::error_code ec) {
    if (ec == asio::error::operation_aborted || !srv_.acceptor->is_open() || srv_.closing) return;
    if (ec) {
      Retry(ec);
      return;
    }
    for (int burst = 0; burst < kAcceptBurst; ++burst) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(srv_.acceptor->native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          Wait();
          return;
        }
        // A connection that failed before it was taken: the next one, as accept(2) advises.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT ||
            err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH) {
          continue;
        }
        Retry(beast::error_code(err, asio::error::get_system_category()));
        return;
      }
      delay_ = std::chrono::milliseconds(0);
      tcp::endpoint peer;
      if (len <= peer.capacity()) {
        std::memcpy(peer.data(), &addr, len);
        peer.resize(len);
      }
      std::allocate_shared<HttpSession>(SessionAllocator<HttpSession>(), srv_, fd, LeastBusy())->Start(peer);
      srv_.MakeRoomIfNear();
      // At the bound, the next connections wait in the listen queue until one closes.
      if (!srv_.RoomForConnection()) return;
    }
    // More are waiting: the rest after the I/O thread's other work.
    asio::post(srv_.acceptor->get_executor(), [self = shared_from_this()] { self->OnReadable({}); });
  }

  void Retry(const beast::error_code& ec) {
    // Out of descriptors: idle connections give theirs back.
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) srv_.MakeRoomIfNear(true);
    // Out of descriptors or memory: back off instead of spinning.
    delay_ = delay_.count() == 0 ? kAcceptRetry : std::min(delay_ * 2, std::chrono::milliseconds(1000));
    srv_.Log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), delay_.count()));
    retry_.expires_after(delay_);
    retry_.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->Accept();
    });
  }

  Server::Impl& srv_;
  asio::steady_timer retry_;
  std::chrono::milliseconds delay_{0};
};

// ---- Server -------------------------------------------------------------------------

Server::Server(Engine& engine, ServerOptions options) : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

Server::~Server() {
  bool serving;
  {
    std::lock_guard lock(impl_->mu);
    serving = impl_->serving && !impl_->shutdown_started;
  }
  if (serving) (void)Shutdown(std::chrono::milliseconds(0));
  // Workers may still post replies; they finish before the io_context goes.
  if (impl_->pool) impl_->pool->Shutdown();
}

Status Server::Listen() {
  auto& s = *impl_;
  const std::string& address = s.opts.address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return core::Failf("listen tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto fail = [&](std::string_view step, const beast::error_code& ec) {
    return core::Failf("listen tcp {}: {}: {}", address, step, LowerFirst(ec.message()));
  };
  std::vector<tcp::endpoint> endpoints;
  beast::error_code ec;
  if (host.empty()) {
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    endpoints.emplace_back(asio::ip::address_v6::any(), static_cast<uint16_t>(p));
    endpoints.emplace_back(asio::ip::address_v4::any(), static_cast<uint16_t>(p));
  } else {
    tcp::resolver resolver(*s.iocs[0]);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return fail("lookup " + host, ec);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const auto& ep = endpoints[i];
    tcp::acceptor acc(*s.iocs[0]);
    acc.open(ep.protocol(), ec);
    if (ec) {
      if (i + 1 < endpoints.size()) continue;
      return fail("socket", ec);
    }
    // A child must never hold the port (Asio opens without SOCK_CLOEXEC).
    core::SetCloseOnExec(acc.native_handle());
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      // Without IPv6 the wildcard falls back to IPv4; any other failure is final.
      if (host.empty() && ep.address().is_v6() && ec != asio::error::address_in_use && i + 1 < endpoints.size())
        continue;
      return fail("bind", ec);
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    s.port = acc.local_endpoint(ec).port();
    // Accepted with accept4 once the reactor says a connection waits: never blocking.
    acc.non_blocking(true, ec);
    if (ec) return fail("listen", ec);
    s.acceptor.emplace(std::move(acc));
    s.pool = std::make_unique<core::WorkerPool>(s.opts.worker_threads, s.opts.worker_queue, "http");
    return Ok();
  }
  return core::Failf("listen tcp {}: no address to listen on", address);
}

uint16_t Server::Port() const { return impl_->port; }

Status Server::Serve() {
  auto& s = *impl_;
  if (!s.acceptor) return Fail("http: Serve called before Listen");
  {
    std::lock_guard lock(s.mu);
    if (s.shutdown_started) return Fail(core::Error(kServerClosed));
    s.serving = true;
  }
  s.engine.impl().Freeze();
  for (auto& io : s.iocs) s.work.emplace_back(io->get_executor());
  auto listener = std::make_shared<Listener>(s);
  {
    std::lock_guard lock(s.mu);
    // Holds the listener: while paused no accept is pending to keep it.
    s.resume_accept = [&s, listener] {
      if (!s.closing) listener->Accept();
    };
  }
  listener->Accept();
  auto run = [&s](asio::io_context& io) {
    while (true) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        s.Log(fmt::format("http: I/O thread caught: {}", e.what()));
      }
    }
  };
  {
    std::vector<std::jthread> extra;
    for (size_t i = 1; i < s.iocs.size(); ++i) {
      extra.emplace_back([&run, io = s.iocs[i].get()] {
        ::pthread_setname_np(::pthread_self(), "http-io");
        run(*io);
      });
    }
    run(*s.iocs[0]);
  }
  return Fail(core::Error(kServerClosed));
}

Status Server::ListenAndServe() {
  if (auto st = Listen(); !st) return st;
  return Serve();
}

Status Server::Shutdown(std::chrono::milliseconds limit) {
  auto& s = *impl_;
  const auto deadline = Clock::now() + limit;
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(s.mu);
    if (s.shutdown_started) return Ok();
    s.shutdown_started = true;
    s.closing = true;
    for (auto& [id, entry] : s.conns) {
      if (auto c = entry.conn.lock()) live.push_back(std::move(c));
    }
  }
  if (s.acceptor) {
    bool serving;
    {
      std::lock_guard lock(s.mu);
      serving = s.serving;
    }
    if (serving) {
      // The acceptor belongs to the I/O threads; close it there.
      auto closed = std::make_shared<std::promise<void>>();
      asio::post(*s.iocs[0], [&s, closed] {
        beast::error_code ignored;
        s.acceptor->close(ignored);
        closed->set_value();
      });
      closed->get_future().wait_until(deadline);
    } else {
      beast::error_code ignored;
      s.acceptor->close(ignored);
    }
  }
  for (auto& c : live) c->BeginShutdown();
  live.clear();
  size_t left = 0;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_until(lock, deadline, [&s] { return s.conns.empty(); });
    left = s.conns.size();
    for (auto& [id, entry] : s.conns) {
      if (auto c = entry.conn.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->ForceClose();
  live.clear();
  if (left > 0) {
    // Give the forced closes a moment to run before the I/O threads stop.
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, std::chrono::milliseconds(200), [&s] { return s.conns.empty(); });
  }
  s.work.clear();
  for (auto& io : s.iocs) io->stop();
  if (left > 0) {
    return Fail(core::Error(core::kTimeout, fmt::format("http: shutdown limit passed with {} connections open", left)));
  }
  return Ok();
}

}  // namespace qelvar::http
