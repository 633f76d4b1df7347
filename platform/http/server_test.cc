// The server against real sockets on loopback: plain POSIX sockets for the
// misbehaving clients, Beast's parser to read replies, Beast's WebSocket client.
#include "platform/http/server.h"

#include "platform/core/wait_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/http/websocket.h"

namespace qelvar::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using HttpResponse = bhttp::response<bhttp::string_body>;

// ---- a server on a free loopback port ----------------------------------------

struct TestServer {
  // Members are destroyed in reverse order, so the engine goes last, as the server requires. Tests
  // register their routes here before Start, because serving freezes the engine.
  Engine engine;
  // Null until Start, which is why the destructor tests it before calling Stop.
  std::unique_ptr<Server> server;
  std::jthread thread;
  uint16_t port = 0;
  // Set by the serving thread when Serve ends with the kServerClosed error. Stop joins that
  // thread, so a test that reads the flag after Stop sees the final value.
  std::atomic<bool> served{false};

  void Start(ServerOptions opts = {}) {
    // Replaces any address the test gave. Port 0 lets the kernel pick a free port, so tests
    // running side by side do not collide.
    opts.address = "127.0.0.1:0";
    server = std::make_unique<Server>(engine, std::move(opts));
    // Listening happens before the thread starts, so the kernel already queues connections when
    // Start returns. A test may connect at once, even if Serve has not run yet.
    auto st = server->Listen();
    ASSERT_TRUE(st) << st.error().What();
    port = server->Port();
    thread = std::jthread([this] {
      auto st = server->Serve();
      // Serve ends with an error even after an orderly stop, so the kind of the error tells a
      // clean end from a failure.
      served = !st && core::Is(st.error(), kServerClosed);
    });
  }
  // May be called again: the destructor repeats it after a test has stopped the server itself, and
  // joinable() skips the second join. The join follows Shutdown because Serve runs until Shutdown
  // has finished, and it happens even when the limit passed.
  core::Status Stop(std::chrono::milliseconds limit = qelvar::testing::kEventLimit) {
    auto st = server->Shutdown(limit);
    if (thread.joinable()) thread.join();
    return st;
  }
  ~TestServer() {
    if (server) (void)Stop();
  }
};

// ---- a plain client ------------------------------------------------------------

class Conn {
 public:
  // From `from` (a loopback address) when given, so tests can be several clients.
  explicit Conn(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Kept rather than asserted, as one test expects the connection to fail. Success means that
    // the kernel finished the handshake, which can happen before the server accepts.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool Connected() const { return connected_; }

  // Loops because send may take part of the data. MSG_NOSIGNAL turns a write to a closed
  // connection into a false result instead of a SIGPIPE that would end the test program. The
  // socket blocks, so large requests are sent from a thread while the test reads the reply.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One reply; nothing when the connection closed (or `max` passed) first.
  std::optional<HttpResponse> Read(bool head = false, std::chrono::milliseconds max = qelvar::testing::kEventLimit) {
    // Each call starts a fresh parser, while unread bytes wait in pending_. That is how several
    // pipelined replies that arrive together come out one per call.
    bhttp::response_parser<bhttp::string_body> p;
    // Without eager the parser stops after the head, and the body would need further calls.
    p.eager(true);
    p.body_limit(boost::none);
    // A reply to HEAD announces a length but carries no body. Skipping the body completes the
    // reply at the end of its head; otherwise the parser would wait for bytes that do not come.
    if (head) p.skip(true);
    // Fixed once for the whole reply, so a server that trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + max;
    while (true) {
      if (!pending_.empty()) {
        beast::error_code ec;
        size_t n = p.put(asio::buffer(pending_), ec);
        // Just the consumed bytes go, and before the is_done test, so the start of the next reply
        // stays in pending_ for the next call.
        pending_.erase(0, n);
        if (p.is_done()) return p.release();
        // need_more means an incomplete piece and leads to another Recv; any other error is a
        // malformed reply and is reported as no reply.
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        // The parser took something but is not finished, so it is offered the rest of pending_
        // before the socket is read again.
        if (n > 0 && !ec) continue;
      }
      int got = Recv(deadline);
      if (got <= 0) {
        // Recv returned 0 or -1, that is closed or out of time. If no byte of a reply was parsed
        // there is nothing to finish.
        if (!p.got_some()) return std::nullopt;
        beast::error_code ec;
        // A reply without a length or chunked framing ends where the connection ends, and put_eof
        // completes it. For a reply cut short it sets an error, so a truncated body is not
        // returned as a whole one.
        p.put_eof(ec);
        if (!ec && p.is_done()) return p.release();
        return std::nullopt;
      }
    }
  }

  // True when the server closes the connection within `max`; data is ignored.
  bool WaitClosed(std::chrono::milliseconds max = qelvar::testing::kEventLimit) {
    auto deadline = std::chrono::steady_clock::now() + max;
    while (true) {
      int got = Recv(deadline);
      if (got == 0) return true;
      if (got < 0) return false;
      // What arrives here is thrown away, so a test that wants the reply must call Read before
      // WaitClosed.
      pending_.clear();
    }
  }

  // For calls on the socket itself, such as shutdown or poll. Reading through it bypasses
  // pending_.
  int fd() const { return fd_; }

 private:
  // >0 bytes appended, 0 closed by the peer, -1 deadline passed.
  int Recv(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Also keeps a negative timeout from poll, which would take it as "wait without limit".
      if (left.count() <= 0) return -1;
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r == 0) return -1;
      // An interrupted poll is tried again with the time left computed anew, so the deadline still
      // holds.
      if (r < 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      // A reset counts as a close: the kernel sends one when the server closes a socket that still
      // has unread input, for instance the rest of a refused body.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
      if (n < 0) continue;
      pending_.append(buf, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  // Received bytes that no parser has consumed yet; they carry over from one Read to the next.
  std::string pending_;
};

// `extra` holds whole field lines, each with its own CRLF, because the blank line that ends the
// head is appended directly after it.
std::string Get(std::string_view target, std::string_view extra = {}) {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// The length comes from the body, so an empty body is sent with "Content-Length: 0" and the server
// sees a request without a body.
std::string Post(std::string_view target, std::string_view body, std::string_view extra = {}) {
  return std::string("POST ") + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

// A latch that opens once and stays open: a Wait that begins after Open returns at once, and one
// Open frees all waiters.
class Gate {
 public:
  void Open() {
    // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
    // notification before it sleeps.
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when `max` passed first. The bound lets a handler held by a failed test go on by itself
  // in the end.
  bool Wait(std::chrono::milliseconds max = qelvar::testing::kEventLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, max, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// GET /block: each request holds its worker until released and counts itself.
struct BlockingRoute {
  // Registers the route on construction, so it must be built before the server starts and the
  // engine is frozen.
  explicit BlockingRoute(Engine& engine) {
    engine.GET("/block", [this](Context& c) {
      // Counted before the wait, so running == n tells a test that n requests have entered the
      // handler. It is not lowered again: it is a total of starts, not of requests in progress.
      ++running;
      release.Wait();
      c.String(200, "done");
    });
  }
  Gate release;
  std::atomic<int> running{0};
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvar-http-XXXXXX").string();
    // mkdtemp fills in the X characters inside tmpl, which must therefore be writable, and returns
    // a pointer into it; path_ takes a copy before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  // The tests declare the directory before the server, so it is removed after the server has
  // stopped using it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- HTTP ------------------------------------------------------------------------

TEST(ServerTest, KeepAliveAndPipeliningAnswerInOrder) {
  TestServer ts;
  ts.engine.GET("/a", [](Context& c) { c.String(200, "A"); });
  ts.engine.POST("/echo", [](Context& c) { c.String(200, std::string(c.Body())); });
  // The slowest request goes first: if replies were sent as handlers finish, "A" would overtake
  // "slow".
  ts.engine.GET("/slow", [](Context& c) {
    std::this_thread::sleep_for(100ms);
    c.String(200, "slow");
  });
  ts.Start();
  Conn conn(ts.port);
  // Five requests in one write. Three reach handlers, one has no route and one differs from a
  // route by its trailing slash, so replies made by the router must keep their place among those
  // made by handlers.
  ASSERT_TRUE(conn.Send(Get("/slow") + Post("/echo", "hello") + Get("/a") + Get("/missing") + Get("/a/")));
  auto r1 = conn.Read();
  auto r2 = conn.Read();
  auto r3 = conn.Read();
  auto r4 = conn.Read();
  auto r5 = conn.Read();
  ASSERT_TRUE(r1 && r2 && r3 && r4 && r5);
  EXPECT_EQ(r1->body(), "slow");
  EXPECT_EQ(r2->body(), "hello");
  EXPECT_EQ(r3->body(), "A");
  EXPECT_EQ(r4->result_int(), 404);
  EXPECT_EQ(r4->body(), "404 page not found");
  EXPECT_EQ(r5->result_int(), 301);
  EXPECT_EQ((*r5)[bhttp::field::location], "/a");
  EXPECT_TRUE(r5->keep_alive());
  // The value depends on the clock, so just its presence is checked.
  EXPECT_FALSE((*r1)[bhttp::field::date].empty());
  // HTTP/1.0 without keep-alive closes after the reply.
  ASSERT_TRUE(conn.Send("GET /a HTTP/1.0\r\n\r\n"));
  auto r6 = conn.Read();
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->body(), "A");
  EXPECT_TRUE(conn.WaitClosed());
}

// Each case has a connection of its own, because a refusal also closes it: after a framing error
// or an unread body the server cannot tell where the next request would begin.
TEST(ServerTest, BadInputGetsAClearStatusOrAClosedConnection) {
  TestServer ts;
  ts.engine.POST("/small", RouteOptions{.body_limit = 1024}, [](Context& c) { c.String(200, "ok"); });
  ts.engine.POST("/default", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  // Gives its own refusal text. The matching case sends 17 bytes against the limit of 16.
  ts.engine.POST("/own", RouteOptions{.body_limit = 16, .too_large_body = R"({"error":"own text"})"},
                 [](Context& c) { c.String(200, "ok"); });
  ts.Start();

  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // The field value alone is 1048576 + 100 bytes, already over the default max_header_bytes of
  // 1048576.
  const std::string big_head = "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string((1 << 20) + 100, 'a') + "\r\n\r\n";
  // Chunk sizes are hexadecimal. In the chunked case 400 is 1024 bytes, exactly the limit of
  // /small, and the next chunk of 10 (16 bytes) brings the total to 1040, so the refusal comes
  // while reading. The 16 MiB case sends no body at all, so its 413 must come from the declared
  // length.
  const std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape in target", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"two lengths", "POST /small HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "400 Bad Request"},
      {"HTTP/2.0 line", "GET / HTTP/2.0\r\n\r\n", 400, "400 Bad Request"},
      {"head over 1 MiB", big_head, 431, "431 Request Header Fields Too Large"},
      {"one field of 64 KiB", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"one field name of 70000 bytes", "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'X') + ": 1\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"a trailer field of 64 KiB",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Big: " +
           std::string(64 << 10, 'a') + "\r\n\r\n",
       431, "431 Request Header Fields Too Large"},
      {"declared body over the route limit", Post("/small", std::string(2048, 'x')), 413,
       R"({"error":"request body too large"})"},
      {"chunked body over the route limit",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
           "\r\n10\r\n" + std::string(16, 'y') + "\r\n0\r\n\r\n",
       413, R"({"error":"request body too large"})"},
      {"a route's own 413 text", Post("/own", std::string(17, 'x')), 413, R"({"error":"own text"})"},
      {"over the default 16 MiB",
       "POST /default HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string((16 << 20) + 1) + "\r\n\r\n", 413,
       R"({"error":"request body too large"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn conn(ts.port);
    // The server may answer and stop reading while a large request is still being sent. Sending
    // from this thread lets the test read the reply meanwhile. It is declared after conn, so it is
    // joined before the socket closes.
    std::jthread writer([&] { conn.Send(tc.request); });
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), tc.status);
    EXPECT_EQ(r->body(), tc.body);
    EXPECT_FALSE(r->keep_alive());
    EXPECT_TRUE(conn.WaitClosed());
    ::shutdown(conn.fd(), SHUT_RDWR);
  }
  // Exactly at the limit is fine, and the server still serves.
  Conn conn(ts.port);
  ASSERT_TRUE(conn.Send(Post("/small", std::string(1024, 'x'))));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
}

TEST(ServerTest, SlowClientsAreCutAtTheReadTimeoutAndIdleOnesAtTheIdleTimeout) {
  TestServer ts;
  ts.engine.GET("/", [](Context& c) { c.String(200, "ok"); });
  ts.Start({.read_timeout = 800ms, .idle_timeout = 300ms});

  // One byte at a time of a head that never ends: closed with no reply.
  Conn slow(ts.port);
  std::atomic<bool> closed{false};
  std::jthread trickle([&](std::stop_token stop) {
    // The extra text lacks its CRLF on purpose, so the final CRLF ends the X-Slow field and no
    // blank line follows. The head has 35 bytes, which take 1750 ms at 50 ms each; the 800 ms
    // limit therefore falls near byte 16, still about the first line.
    std::string head = Get("/", "X-Slow: ");
    for (size_t i = 0; !stop.stop_requested() && !closed; ++i) {
      // The bytes keep arriving until the cut, so the test fails if each one restarts the read
      // timeout. A failed Send means that the server has closed, and ends the thread.
      if (!slow.Send(std::string_view(&head[i % head.size()], 1))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(slow.WaitClosed());
  closed = true;

  // A body that stalls half way is cut the same way.
  Conn stall(ts.port);
  // Four of the 100 announced bytes arrive. No POST route exists for "/", yet the expected result
  // is a close without a reply, so an answer such as 404 must not come before the body is
  // complete.
  ASSERT_TRUE(stall.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nhalf"));
  auto stalled = stall.Read();
  // gtest evaluates the streamed text on failure alone, when `stalled` does hold a reply.
  EXPECT_FALSE(stalled.has_value()) << stalled->result_int() << " " << stalled->body();

  // A kept-alive connection that stays idle is closed at the idle timeout.
  Conn idle(ts.port);
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.WaitClosed());
}

TEST(ServerTest, ThrowingHandlersNeverKillTheServer) {
  TestServer ts;
  ts.engine.GET("/throw", [](Context&) { throw std::runtime_error("handler failed"); });
  // An int is not a std::exception, so a server that caught just that type would let this one
  // escape.
  ts.engine.GET("/throw-int", [](Context&) { throw 7; });
  ts.engine.GET("/ok", [](Context& c) { c.String(200, "ok"); });
  ts.Start();
  Conn conn(ts.port);
  for (int i = 0; i < 3; ++i) {
    // All three share one connection, so a 500 must neither close it nor disturb the requests
    // behind it. Repeating the round shows that the threads survive too.
    ASSERT_TRUE(conn.Send(Get("/throw") + Get("/throw-int") + Get("/ok")));
    auto a = conn.Read();
    auto b = conn.Read();
    auto c = conn.Read();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->result_int(), 500);
    // The exception's text does not reach the client.
    EXPECT_TRUE(a->body().empty());
    EXPECT_EQ(b->result_int(), 500);
    EXPECT_EQ(c->body(), "ok");
  }
}

TEST(ServerTest, FullWorkerQueueAnswers503AndBlockedHandlersStallNoOneElse) {
  TestServer ts;
  BlockingRoute blocked(ts.engine);
  ts.engine.GET("/file", [](Context& c) { (void)c.File("/proc/self/exe"); });
  // One request can run and one can wait, so the third is the first to be refused.
  ts.Start({.worker_threads = 1, .worker_queue = 1});

  Conn a(ts.port);
  ASSERT_TRUE(a.Send(Get("/block")));
  // Once the handler has started, the first request no longer takes the queue's single place, and
  // the next two compete for it alone.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return blocked.running.load() == 1; }));
  // Of two more, the first the server reads waits in the queue and the second
  // finds it full; which is which is up to the I/O threads.
  Conn b(ts.port), c(ts.port);
  ASSERT_TRUE(b.Send(Get("/block")));
  ASSERT_TRUE(c.Send(Get("/block")));
  // Each reader thread fills its own slot. The test looks at them after the block below, whose end
  // joins both threads.
  std::optional<HttpResponse> replies[2];
  // Index of the connection answered first, -1 while there is none. The worker is held until the
  // gate opens, so the first answer has to be the 503 and the other request is the queued one.
  std::atomic<int> first{-1};
  {
    std::jthread read_b([&] {
      replies[0] = b.Read();
      int none = -1;
      // Succeeds just for the first thread to get here. A failed exchange overwrites `none` with
      // the current value, so each thread uses its own copy.
      first.compare_exchange_strong(none, 0);
    });
    std::jthread read_c([&] {
      replies[1] = c.Read();
      int none = -1;
      first.compare_exchange_strong(none, 1);
    });
    // EXPECT and not ASSERT: leaving here would skip opening the gate, and the join of the readers
    // would have to wait for their time limit.
    EXPECT_TRUE(qelvar::testing::WaitUntil([&] { return first.load() >= 0; }));
    EXPECT_EQ(blocked.running.load(), 1) << "nothing else ran while the worker was busy";
    blocked.release.Open();
  }
  // Guards the indexing below, which would use -1 if no reply came.
  ASSERT_GE(first.load(), 0);
  const std::optional<HttpResponse>& busy = replies[first.load()];
  const std::optional<HttpResponse>& queued = replies[1 - first.load()];
  ASSERT_TRUE(busy && queued);
  EXPECT_EQ(busy->result_int(), 503);
  EXPECT_EQ(busy->body(), R"({"error":"server busy"})");
  EXPECT_EQ((*busy)[bhttp::field::content_type], "application/json; charset=utf-8");
  // The refused request was read whole and had no body, so the connection can go on, unlike after
  // malformed input.
  EXPECT_TRUE(busy->keep_alive());
  EXPECT_EQ(queued->body(), "done");
  auto ra = a.Read();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->body(), "done");
}

// A route's I/O-thread check: when it says yes the chain runs there, so the
// reply comes while every worker is blocked and the queue is full, with the
// route's parameters and what the check left on the context; when it says no
// the request goes to the workers as any other. Pipelined answers from the
// I/O thread come in order, however many.
TEST(ServerTest, ARequestItsCheckAnswersFromMemoryNeedsNoWorker) {
  TestServer ts;
  BlockingRoute blocked(ts.engine);
  // Runs on the I/O thread with the route's parameters already set. True keeps the chain on that
  // thread; false sends the request to the workers. The value is stored just before true is
  // returned, so the handler can tell the two paths apart.
  const RouteOptions from_memory{.io_thread_check = [](Context& c) {
    if (c.Param("id") == "cold") return false;
    c.Set("kept", std::string("kept-") + c.Param("id"));
    return true;
  }};
  ts.engine.GET("/kept/:id", from_memory, [](Context& c) {
    // GetAs gives null when the check left nothing, and the handler then names the worker path in
    // its reply.
    const auto* kept = c.GetAs<std::string>("kept");
    c.String(200, kept != nullptr ? *kept : std::string("from the worker"));
  });
  ts.Start({.worker_threads = 1, .worker_queue = 1});

  Conn a(ts.port), b(ts.port);
  ASSERT_TRUE(a.Send(Get("/block")));
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return blocked.running.load() == 1; }));
  ASSERT_TRUE(b.Send(Get("/block")));  // waits in the one queue slot
  Conn c(ts.port);
  std::string pipelined;
  // Each request has its own id, so an answer out of order shows as a wrong body and not merely as
  // a wrong count.
  for (int i = 0; i < 40; ++i) pipelined += Get("/kept/" + std::to_string(i));
  ASSERT_TRUE(c.Send(pipelined));
  for (int i = 0; i < 40; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->result_int(), 200) << i;
    EXPECT_EQ(r->body(), "kept-" + std::to_string(i));
  }
  // Still 1: the second blocked request has not started either, so no worker was free while the
  // forty answers were sent.
  EXPECT_EQ(blocked.running.load(), 1) << "the answers from memory waited for no worker";
  blocked.release.Open();
  auto ra = a.Read();
  auto rb = b.Read();
  ASSERT_TRUE(ra && rb);
  // Refused by its check: the worker runs it, with nothing left on the context.
  ASSERT_TRUE(c.Send(Get("/kept/cold")));
  auto cold = c.Read();
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->body(), "from the worker");
}

// The 400 open connections far outnumber the 32 default workers, so a server that gave a worker to
// each connection would stall here.
TEST(ServerTest, ManyHalfOpenConnectionsDoNotStallOthers) {
  TestServer ts;
  ts.engine.GET("/", [](Context& c) { c.String(200, "ok"); });
  ts.Start();
  std::vector<std::unique_ptr<Conn>> idle;
  // All come from one address. That stays below its default share, an eighth of 4096 connections,
  // that is 512, so the share plays no part in this test.
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<Conn>(ts.port));
    // Ends inside a field value, so the head stays incomplete. The odd connections send nothing at
    // all, which covers both kinds of waiting.
    if (i % 2 == 0) idle.back()->Send("GET / HTTP/1.1\r\nHost: t\r\nX-Partial: ");
  }
  for (int i = 0; i < 20; ++i) {
    Conn conn(ts.port);
    ASSERT_TRUE(conn.Send(Get("/")));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "ok");
  }
}

// While the one I/O thread is held, connections queue in the listen backlog,
// more than one turn of accepts takes; each is answered once it is free again,
// a kept-alive one and one that asked to close alike.
TEST(ServerTest, ConnectionsQueuedBeforeTheirAcceptAreAllAnswered) {
  TestServer ts;
  Gate release;
  std::atomic<bool> held{false};
  // The check is used here as a brake: it runs on the I/O thread, so waiting in it stops that
  // thread from accepting or reading.
  const RouteOptions on_io{.io_thread_check = [&](Context&) {
    // Set before the wait, so the test knows that the thread is inside the check before it queues
    // connections.
    held = true;
    release.Wait();
    return true;
  }};
  ts.engine.GET("/hold", on_io, [](Context& c) { c.String(200, "held"); });
  ts.engine.GET("/", [](Context& c) { c.String(200, "ok"); });
  // With a single I/O thread, holding it holds all accepting.
  ts.Start({.io_threads = 1});
  Conn holder(ts.port);
  ASSERT_TRUE(holder.Send(Get("/hold")));
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return held.load(); }));
  std::vector<std::unique_ptr<Conn>> queued;
  for (int i = 0; i < 150; ++i) {
    // The kernel completes the connection and buffers the request without the server's help, so
    // both calls succeed while the I/O thread is held.
    queued.push_back(std::make_unique<Conn>(ts.port));
    ASSERT_TRUE(queued.back()->Send(Get("/", i % 2 == 0 ? "Connection: close\r\n" : "")));
  }
  release.Open();
  ASSERT_TRUE(holder.Read());
  for (size_t i = 0; i < queued.size(); ++i) {
    auto r = queued[i]->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body(), "ok") << i;
  }
  // Kept alive: the next request on the same connection is answered too.
  ASSERT_TRUE(queued[1]->Send(Get("/")));
  auto again = queued[1]->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), "ok");
}

TEST(ServerTest, FileDownloadsRangesAndConditions) {
  TempDir dir;
  const std::string path = dir.path() + "/fw.bin";
  std::string content;
  // The letters repeat every 26 bytes, so a range that starts a few bytes off gives different
  // text.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  // The temporary stream closes at the end of the statement, so the file is flushed before the
  // server opens it.
  std::ofstream(path, std::ios::binary) << content;

  TestServer ts;
  ts.engine.GET("/dl", [&](Context& c) {
    c.SetHeader("Content-Type", "application/octet-stream");
    (void)c.FileAttachment(path, "my \"fw\"\r\n.bin");
  });
  // The handler sets no status, so the 404 seen by the client comes from File itself. A header set
  // after the failure must still reach the client.
  ts.engine.GET("/missing", [&](Context& c) {
    auto st = c.File(dir.path() + "/nope");
    c.SetHeader("X-Error", st ? "" : "yes");
  });
  ts.engine.HEAD("/dl", [&](Context& c) { (void)c.File(path); });
  ts.Start();

  Conn conn(ts.port);
  ASSERT_TRUE(conn.Send(Get("/dl")));
  auto full = conn.Read();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->result_int(), 200);
  EXPECT_EQ(full->body(), content);
  // Quotes in the name are escaped, and CR and LF are dropped, as they would end the header line
  // early.
  EXPECT_EQ((*full)[bhttp::field::content_disposition], R"(attachment; filename="my \"fw\".bin")");
  EXPECT_EQ((*full)[bhttp::field::accept_ranges], "bytes");
  // Copied out of the reply, since it is sent back below as the If-Modified-Since date.
  std::string last_modified((*full)[bhttp::field::last_modified]);
  EXPECT_FALSE(last_modified.empty());

  // Both ends of a range are included: 10-19 is ten bytes, "klmnopqrst" in this content.
  ASSERT_TRUE(conn.Send(Get("/dl", "Range: bytes=10-19\r\n")));
  auto part = conn.Read();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->result_int(), 206);
  EXPECT_EQ(part->body(), content.substr(10, 10));
  EXPECT_EQ((*part)[bhttp::field::content_range], "bytes 10-19/200000");

  // A range without a start counts from the end: the last 5 of 200000 bytes, offsets 199995 to
  // 199999.
  ASSERT_TRUE(conn.Send(Get("/dl", "Range: bytes=-5\r\n")));
  auto tail = conn.Read();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->body(), content.substr(content.size() - 5));

  // The start lies past the end of the file, so nothing can be served. The 416 reply still names
  // the full size for the client.
  ASSERT_TRUE(conn.Send(Get("/dl", "Range: bytes=999999-\r\n")));
  auto bad = conn.Read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->result_int(), 416);
  EXPECT_EQ((*bad)[bhttp::field::content_range], "bytes */200000");

  // The file has not changed since the date the server gave, so the reply is a 304 without a body.
  ASSERT_TRUE(conn.Send(Get("/dl", "If-Modified-Since: " + last_modified + "\r\n")));
  auto not_modified = conn.Read();
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->result_int(), 304);
  EXPECT_TRUE(not_modified->body().empty());

  ASSERT_TRUE(conn.Send("HEAD /dl HTTP/1.1\r\nHost: t\r\n\r\n"));
  // `true` tells the parser that no body follows the announced 200000 bytes.
  auto head = conn.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[bhttp::field::content_length], "200000");

  ASSERT_TRUE(conn.Send(Get("/missing")));
  auto missing = conn.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 404);
  EXPECT_EQ((*missing)["X-Error"], "yes");
}

// A spooled body read in large pieces still parses as beast's own read
// would: chunk lines split over sends, a request pipelined right behind the
// body, and a body cut short (nothing reaches the handler).
TEST(ServerTest, SpooledBodiesChunkedPipelinedAndCut) {
  TempDir dir;
  TestServer ts;
  std::atomic<int> handled{0};
  ts.engine.POST("/spool", RouteOptions{.body_limit = 8 << 20, .read_timeout = 30s, .spool_body = true},
                 [&](Context& c) {
                   ++handled;
                   // The length and the first eight bytes together show a lost, repeated or
                   // misplaced chunk.
                   c.String(200, std::to_string(c.Body().size()) + ":" + std::string(c.Body().substr(0, 8)));
                 });
  ts.engine.GET("/after", [](Context& c) { c.String(200, "after"); });
  ts.Start({.spool_dir = dir.path()});

  // 2 << 20 is 2097152, which is 200000 in hexadecimal, the size announced by the second chunk
  // line below.
  const std::string big(2 << 20, 'z');
  {
    Conn conn(ts.port);
    ASSERT_TRUE(conn.Send("POST /spool HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // The pieces split one size line between CR and LF and the other inside its number. Taking
    // "20" for the whole size would end the chunk after 32 bytes.
    for (std::string_view piece : {"8\r", "\nabcdefgh\r\n", "20", "0000\r\n"}) ASSERT_TRUE(conn.Send(piece));
    // The body's end and the next request travel in one write, so bytes read past the body must be
    // kept for that request and not written to the spool file.
    ASSERT_TRUE(conn.Send(big + "\r\n0\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto first = conn.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body(), std::to_string(8 + big.size()) + ":abcdefgh");
    auto second = conn.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body(), "after");
  }
  {
    Conn conn(ts.port);
    // 2097152 of 5000000 bytes are sent, and the half-close that follows says that no more will
    // come while replies can still be read.
    ASSERT_TRUE(conn.Send("POST /spool HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\n\r\n" + big));
    ::shutdown(conn.fd(), SHUT_WR);
    // Either a plain close or an error reply is accepted; success is not.
    if (auto cut = conn.Read()) {
      EXPECT_NE(cut->result_int(), 200);
    }
  }
  // Counts the chunked request alone; the cut one did not reach the handler.
  EXPECT_EQ(handled.load(), 1);
}

TEST(ServerTest, SpooledMultipartUploadAndExpectContinue) {
  TempDir dir;
  TestServer ts;
  ts.engine.POST("/upload", RouteOptions{.body_limit = 8 << 20, .read_timeout = 30s, .spool_body = true},
                 [&](Context& c) {
                   auto f = c.FormFile("file");
                   if (!f) {
                     c.JSON(400, {{"error", "file is required"}});
                     return;
                   }
                   auto st = c.SaveUploadedFile(*f, dir.path() + "/saved.bin");
                   // The handler reports what it found as JSON, so the test's own thread does the
                   // checking. "saved" carries the result of SaveUploadedFile.
                   c.JSON(201, {{"type", c.PostForm("type")},
                                {"name", f->filename},
                                {"size", f->Size()},
                                {"saved", static_cast<bool>(st)}});
                 });
  ts.Start({.spool_dir = dir.path()});

  std::string data(3 << 20, '\0');
  // 7 is odd, so i * 7 cut to a byte runs through all 256 values. The data thus holds CR, LF and
  // zero bytes, which a text-based multipart reader would mishandle.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nsysupgrade\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../fw.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      data + "\r\n--b0undary--\r\n";
  std::string head =
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  Conn conn(ts.port);
  ASSERT_TRUE(conn.Send(head));
  // A 1xx reply has no body, so the parser finishes at its blank line and Read returns it like any
  // other. The body is sent after it, as a client that asked for 100 Continue does.
  auto cont = conn.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->result_int(), 100);
  std::jthread writer([&] { conn.Send(body); });
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 201);
  auto j = nlohmann::json::parse(r->body());
  EXPECT_EQ(j["type"], "sysupgrade");
  // The client sent "../../fw.bin"; the directory part is gone from the name that the handler
  // sees.
  EXPECT_EQ(j["name"], "fw.bin");
  EXPECT_EQ(j["size"], data.size());
  EXPECT_TRUE(j["saved"].get<bool>());
  std::ifstream saved(dir.path() + "/saved.bin", std::ios::binary);
  // The extra parentheses make this a variable; without them C++ would read the line as a function
  // declaration.
  std::string got((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 3 MiB of binary data.
  EXPECT_TRUE(got == data);
  writer.join();
  // Spool files are unlinked at once: nothing is left beside the saved file.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

// A guard that decides from the head: the check leaves its verdict, the
// guard in the chain takes it (one check per request) and answers 401.
struct HeadGuarded {
  // Counts decisions, whether taken by the head check or by the guard itself, so one per request
  // means that neither repeated the other's work.
  std::atomic<int> checks{0};
  std::atomic<int> bodies_seen{0};
  // Adds the check to a copy of the given options, so both routes keep their own limits and share
  // the counters.
  RouteOptions Options(RouteOptions o) {
    o.head_check = [this](Context& c) {
      ++checks;
      const bool ok = c.GetHeader("Authorization") == "Bearer ok";
      // Stored for a refusal as well, so the guard finds a false verdict and answers 401 without
      // deciding again.
      c.Set("verdict", ok);
      return ok;
    };
    return o;
  }
  HandlerFunc Guard() {
    return [this](Context& c) {
      // Null means that the head check did not run, as for a request without a body. The guard
      // then decides by itself and counts that.
      const bool* kept = c.GetAs<bool>("verdict");
      if (kept == nullptr) ++checks;
      if (!(kept ? *kept : c.GetHeader("Authorization") == "Bearer ok")) {
        // Aborting ends the chain, so the handler behind the guard does not run.
        c.AbortWithStatusJSON(401, {{"error", "authorization header required"}});
      }
    };
  }
  HandlerFunc Handler() {
    return [this](Context& c) {
      // Sums the body bytes that reached a handler; zero proves that the refused requests got none
      // through.
      bodies_seen += static_cast<int>(c.Body().size());
      c.String(201, std::to_string(c.Body().size()));
    };
  }
};

TEST(ServerTest, AGuardRefusesFromTheHeadBeforeABodyByteIsRead) {
  TempDir dir;
  TestServer ts;
  HeadGuarded g;
  // The limit of 1 GiB is above the 300 MiB announced below, and 14 MiB is under the default 16
  // MiB for /json. Neither request can be refused for its size, so the 401 must be the guard's.
  ts.engine.POST("/upload", g.Options({.body_limit = size_t{1} << 30, .read_timeout = 60s, .spool_body = true}),
                 g.Guard(), g.Handler());
  ts.engine.POST("/json", g.Options({}), g.Guard(), g.Handler());
  ts.Start({.spool_dir = dir.path()});

  // A large body announced, nothing sent: 401 at once, the connection closed, nothing spooled.
  const std::pair<std::string, size_t> announced[] = {{"/upload", size_t{300} << 20}, {"/json", size_t{14} << 20}};
  for (const auto& [target, length] : announced) {
    for (const std::string_view expect : {"", "Expect: 100-continue\r\n"}) {
      SCOPED_TRACE(target + " " + std::string(expect));
      Conn conn(ts.port);
      ASSERT_TRUE(conn.Send("POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
                            "\r\n" + std::string(expect) + "\r\n"));
      auto r = conn.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->result_int(), 401) << "no 100 Continue first";
      EXPECT_EQ(r->body(), R"({"error":"authorization header required"})");
      EXPECT_FALSE(r->keep_alive());
      EXPECT_TRUE(conn.WaitClosed());
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
  }
  // Two targets, each with and without Expect, make four requests and one check apiece.
  EXPECT_EQ(g.checks, 4);
  EXPECT_EQ(g.bodies_seen, 0);

  // Accepted: the body is read after the check, and the guard does not check again.
  g.checks = 0;
  Conn conn(ts.port);
  ASSERT_TRUE(
      conn.Send("POST /upload HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer ok\r\nContent-Length: 5\r\n"
                "Expect: 100-continue\r\n\r\n"));
  auto cont = conn.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->result_int(), 100);
  // "hello" completes the announced 5 bytes. The two requests behind it in the same write show
  // that reading the body stops exactly at its end.
  ASSERT_TRUE(conn.Send("hello" + Post("/json", "{}", "Authorization: Bearer ok\r\n") + Get("/nothing")));
  auto up = conn.Read();
  auto js = conn.Read();
  ASSERT_TRUE(up && js);
  EXPECT_EQ(up->result_int(), 201);
  EXPECT_EQ(up->body(), "5");
  EXPECT_EQ(js->body(), "2");
  EXPECT_TRUE(js->keep_alive());
  // One for the upload and one for /json. The guard used the stored verdicts, and /nothing has no
  // guard.
  EXPECT_EQ(g.checks, 2);
  auto missing = conn.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 404);
  // A request without a body is left to the chain alone.
  ASSERT_TRUE(conn.Send(Post("/json", "")));
  auto bodiless = conn.Read();
  ASSERT_TRUE(bodiless);
  EXPECT_EQ(bodiless->result_int(), 401);
  // With "Content-Length: 0" the head check is skipped, so the third count comes from the guard
  // itself.
  EXPECT_EQ(g.checks, 3);
}

TEST(ServerTest, BodiesReadAtOnceUploadsAndConnectionsAreBounded) {
  TempDir dir;
  TestServer ts;
  ts.engine.POST("/upload", RouteOptions{.body_limit = 1 << 20, .spool_body = true},
                 [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  ts.engine.POST("/json", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  ts.engine.GET("/", [](Context& c) { c.String(200, "ok"); });
  // Bounds of one let a single half-sent body fill the place.
  ts.Start({.max_body_reads = 1, .max_uploads = 1, .spool_dir = dir.path()});

  auto head = [](std::string_view target) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n";
  };
  // The two targets test two separate bounds: /upload counts against max_uploads, /json against
  // max_body_reads.
  for (const std::string target : {"/upload", "/json"}) {
    SCOPED_TRACE(target);
    // The 100 Continue tells that the first body has its place.
    Conn first(ts.port);
    ASSERT_TRUE(first.Send(head(target)));
    auto cont = first.Read();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->result_int(), 100);
    ASSERT_TRUE(first.Send("half"));
    // The same again is refused without its body being asked for.
    Conn second(ts.port);
    ASSERT_TRUE(second.Send(head(target)));
    auto busy = second.Read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->result_int(), 503);
    EXPECT_EQ(busy->body(), R"({"error":"server busy"})");
    // Once the first is read whole the place is free again.
    ASSERT_TRUE(first.Send("-rest!"));
    // Waiting for this reply shows that the first body was read whole, so the place is free before
    // the third request is sent.
    auto done = first.Read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body(), "10");
    Conn third(ts.port);
    ASSERT_TRUE(third.Send(Post(target, "0123456789")));
    auto r = third.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "10");
  }

  // Three busy connections open: a fourth waits in the listen queue until one
  // of them is idle again (and is closed to make room).
  TestServer few;
  BlockingRoute blocking(few.engine);
  few.engine.GET("/", [](Context& c) { c.String(200, "ok"); });
  // All clients of this server share one address, so the share is raised to the full bound;
  // otherwise it could be the share that stops them and not max_connections.
  few.Start({.max_connections = 3, .max_connections_per_client = 3});
  std::vector<std::unique_ptr<Conn>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Conn>(few.port));
    ASSERT_TRUE(open.back()->Send(Get("/block")));
  }
  // All three must be inside the handler first. An idle connection could be closed to make room,
  // and the fourth would then be served too early.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return blocking.running == 3; }));
  Conn waiting(few.port);
  ASSERT_TRUE(waiting.Send(Get("/")));
  // The 200 ms wait ends without a reply, and the same connection is read again once the others
  // are idle.
  EXPECT_FALSE(waiting.Read(false, 200ms)) << "served beyond the bound";
  blocking.release.Open();
  for (auto& c : open) ASSERT_TRUE(c->Read());
  auto served = waiting.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body(), "ok");
}

// One client's share of bodies and connections, the time a body has to
// begin, and idle connections making room near the bound.
TEST(ServerTest, OneClientCannotTakeTheBoundsFromTheOthers) {
  TestServer ts;
  ts.engine.POST("/json", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  ts.engine.GET("/", [](Context& c) { c.String(200, "ok"); });
  // Read and idle timeouts are ten times as long as the tests wait, so a close seen here must come
  // from body_start_timeout, the client share or the making of room.
  ts.Start({.read_timeout = 10 * qelvar::testing::kEventLimit,
            .idle_timeout = 10 * qelvar::testing::kEventLimit,
            .max_connections = 16,
            .max_body_reads = 4,
            .max_connections_per_client = 6,
            .max_body_reads_per_client = 2,
            .body_start_timeout = 300ms});
  const std::string announce = "POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  auto continued = [](Conn& c) {
    auto r = c.Read();
    return r && r->result_int() == 100;
  };

  // Bodies: 127.0.0.2 gets its two places, not a third; 127.0.0.1 still gets one.
  std::vector<std::unique_ptr<Conn>> hostile;
  for (int i = 0; i < 2; ++i) {
    hostile.push_back(std::make_unique<Conn>(ts.port, "127.0.0.2"));
    ASSERT_TRUE(hostile.back()->Send(announce));
    // The 100 Continue confirms that the place is taken, so the third request surely finds the
    // share full.
    ASSERT_TRUE(continued(*hostile.back()));
  }
  Conn third(ts.port, "127.0.0.2");
  ASSERT_TRUE(third.Send(announce));
  auto busy = third.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->result_int(), 503);
  // The first client holds two of the four places, so the bound itself is not reached and another
  // address still gets in.
  Conn fair(ts.port, "127.0.0.1");
  ASSERT_TRUE(fair.Send(announce));
  ASSERT_TRUE(continued(fair));
  ASSERT_TRUE(fair.Send("body"));
  auto ok = fair.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body(), "4");
  // A body that never begins loses its connection (and its place) well
  // before the read timeout, which is beyond the wait here.
  for (auto& h : hostile) EXPECT_TRUE(h->WaitClosed());
  hostile.clear();

  // Connections: the seventh of 127.0.0.3 is closed at once; others are served.
  std::vector<std::unique_ptr<Conn>> many;
  for (int i = 0; i < 6; ++i) {
    many.push_back(std::make_unique<Conn>(ts.port, "127.0.0.3"));
    ASSERT_TRUE(many.back()->Send(Get("/")));
    // Reading each reply before opening the next connection makes all six idle in a known order,
    // with the front one idle longest.
    ASSERT_TRUE(many.back()->Read());
  }
  Conn refused(ts.port, "127.0.0.3");
  EXPECT_TRUE(refused.WaitClosed());
  Conn other(ts.port, "127.0.0.4");
  ASSERT_TRUE(other.Send(Get("/")));
  ASSERT_TRUE(other.Read());

  // Near the bound (16, from 15 on), the longest idle connection of the
  // client holding the most closes first: 127.0.0.3's first, never the one
  // of 127.0.0.4 while 127.0.0.3 holds more.
  std::vector<std::unique_ptr<Conn>> silent;
  for (const char* from : {"127.0.0.5", "127.0.0.5", "127.0.0.6", "127.0.0.6", "127.0.0.7", "127.0.0.7", "127.0.0.8"}) {
    silent.push_back(std::make_unique<Conn>(ts.port, from));
  }
  EXPECT_TRUE(many.front()->WaitClosed());
  ASSERT_TRUE(other.Send(Get("/")));
  EXPECT_TRUE(other.Read());
}

// Transfer-Encoding framing: anything but one final "chunked" is refused and
// the connection closed, so the bytes after the head never run as a request.
TEST(ServerTest, TransferEncodingOtherThanAFinalChunkedIsRefusedAndCloses) {
  TestServer ts;
  std::atomic<int> smuggled{0};
  ts.engine.POST("/in", [](Context& c) { c.String(200, std::string(c.Body())); });
  ts.engine.GET("/smuggled", [&](Context& c) {
    ++smuggled;
    c.String(200, "smuggled");
  });
  ts.Start();
  // A last chunk followed by a complete request. "0\r\n\r\n" is also exactly five bytes, the
  // Content-Length given in some cases, so a server that accepted either framing would next run
  // /smuggled and raise the counter.
  const std::string tail = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  // `te` holds complete field lines; the CRLF added here is the blank line that ends the head.
  auto head = [](std::string_view te) { return "POST /in HTTP/1.1\r\nHost: t\r\n" + std::string(te) + "\r\n"; };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"gzip", head("Transfer-Encoding: gzip\r\n") + tail, 400},
      {"xchunked", head("Transfer-Encoding: xchunked\r\n") + tail, 400},
      {"empty value", head("Transfer-Encoding: \r\n") + tail, 400},
      {"chunked, identity", head("Transfer-Encoding: chunked, identity\r\n") + tail, 400},
      {"chunked then gzip fields", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + tail, 400},
      {"chunked beside a length", head("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + tail, 400},
      {"gzip beside a length", head("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n") + "0\r\n\r\n" + tail, 400},
      {"chunked twice", head("Transfer-Encoding: chunked, chunked\r\n") + tail, 400},
      {"HTTP/1.0", "POST /in HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + tail, 400},
      {"a coding before chunked", head("Transfer-Encoding: gzip, chunked\r\n") + tail, 501},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn conn(ts.port);
    ASSERT_TRUE(conn.Send(tc.request));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), tc.status);
    EXPECT_FALSE(r->keep_alive());
    EXPECT_TRUE(conn.WaitClosed());
  }
  EXPECT_EQ(smuggled, 0);
  // A plain chunked body is read as one, and the connection goes on.
  Conn conn(ts.port);
  // The capital letter shows that coding names are compared without regard to case. The same tail
  // now ends a valid body, so /smuggled is an ordinary pipelined request and is answered.
  ASSERT_TRUE(conn.Send(head("Transfer-Encoding: Chunked\r\n") + "3\r\nabc\r\n" + tail));
  auto body = conn.Read();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body(), "abc");
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "smuggled");
}

// More fields than a request may carry are refused before any handler runs.
TEST(ServerTest, TooManyFieldsAreRefusedBeforeTheHandler) {
  TestServer ts;
  std::atomic<int> handled{0};
  // Each accepted case fills either the query or the form, so the sum in the reply is the number
  // of fields of that kind.
  auto handler = [&](Context& c) {
    ++handled;
    c.String(200, std::to_string(c.QueryValues().Size() + c.PostFormValues().Size()));
  };
  ts.engine.GET("/q", handler);
  ts.engine.POST("/f", handler);
  // Each kind is counted on its own: a form request here has three header fields (Host,
  // Content-Length, Content-Type) and up to four form fields, and passes. Host plus four X- fields
  // make five and are refused.
  ts.Start({.max_fields = 4});
  // pairs(3) gives "k0=v&k1=v&k2=v".
  auto pairs = [](int n) {
    std::string q;
    for (int i = 0; i < n; ++i) q += (i > 0 ? "&k" : "k") + std::to_string(i) + "=v";
    return q;
  };
  auto multipart = [](int n) {
    std::string b;
    for (int i = 0; i < n; ++i)
      b += "--XX\r\nContent-Disposition: form-data; name=\"k" + std::to_string(i) + "\"\r\n\r\nv\r\n";
    return b + "--XX--\r\n";
  };
  auto headers = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string parts = "Content-Type: multipart/form-data; boundary=XX\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"four query parameters", Get("/q?" + pairs(4)), 200, "4"},
      {"five query parameters", Get("/q?" + pairs(5)), 400,
       R"({"error":"too many query parameters: a request may carry at most 4"})"},
      {"empty pairs do not count", Get("/q?&&" + pairs(4) + "&&"), 200, "4"},
      {"four form fields", Post("/f", pairs(4), form), 200, "4"},
      {"five form fields", Post("/f", pairs(5), form), 400,
       R"({"error":"too many form fields: a request may carry at most 4"})"},
      {"four parts", Post("/f", multipart(4), parts), 200, "4"},
      {"five parts", Post("/f", multipart(5), parts), 400,
       R"({"error":"too many form fields: a request may carry at most 4"})"},
      // Host and Content-Length count as header fields too.
      {"five header fields", "GET /q HTTP/1.1\r\nHost: t\r\n" + headers(4) + "\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  int served = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn conn(ts.port);
    ASSERT_TRUE(conn.Send(tc.request));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), tc.status);
    EXPECT_EQ(r->body(), tc.body);
    if (tc.status == 200) ++served;
  }
  // Equal just when each accepted request ran the handler once and no refused one reached it.
  EXPECT_EQ(handled, served);
}

TEST(ServerTest, GracefulShutdownFinishesRunningRequestsAndClosesIdleOnes) {
  TestServer ts;
  Gate entered;
  ts.engine.GET("/slow", [&](Context& c) {
    // Opened before the sleep, so the shutdown below begins while this request is running.
    entered.Open();
    std::this_thread::sleep_for(300ms);
    c.String(200, "finished");
  });
  ts.engine.GET("/", [](Context& c) { c.String(200, "ok"); });
  ts.Start();

  Conn idle(ts.port);
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.Read());
  Conn busy(ts.port);
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_TRUE(entered.Wait());
  core::Status st;
  // Stop blocks until the running request ends, so it needs a thread of its own while the test
  // reads the reply.
  std::jthread stopper([&] { st = ts.Stop(); });
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "finished");
  // The reply itself tells the client that the connection ends, although the request did not ask
  // for that.
  EXPECT_FALSE(r->keep_alive());
  EXPECT_TRUE(idle.WaitClosed());
  // st is written by the stopper thread, so it may be read after this join and not before.
  stopper.join();
  EXPECT_TRUE(st) << st.error().What();
  EXPECT_TRUE(ts.served);
  Conn late(ts.port);
  EXPECT_FALSE(late.Connected());
}

TEST(ServerTest, ShutdownGivesUpAtItsLimit) {
  TestServer ts;
  Gate entered;
  Gate release;
  ts.engine.GET("/stuck", [&](Context& c) {
    entered.Open();
    release.Wait();
    c.String(200, "late");
  });
  ts.Start();
  Conn conn(ts.port);
  ASSERT_TRUE(conn.Send(Get("/stuck")));
  ASSERT_TRUE(entered.Wait());
  // Stop also joins the serving thread, and the gate opens later, so returning from here shows
  // that Serve ends even while a handler is stuck.
  auto st = ts.Stop(200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::kTimeout));
  EXPECT_TRUE(conn.WaitClosed());
  // Lets the held worker leave its handler before the server is torn down.
  release.Open();
}

TEST(ServerTest, ListenReportsABusyPort) {
  TestServer ts;
  ts.Start();
  Engine other;
  // Names the port that the first server already listens on. Port 0 would find a free one and not
  // fail.
  Server second(other, {.address = "127.0.0.1:" + std::to_string(ts.port)});
  auto st = second.Listen();
  ASSERT_FALSE(st);
  // Just the end of the text is compared, as the address before it contains a port that changes
  // with each run.
  EXPECT_NE(st.error().What().find("bind: address already in use"), std::string::npos) << st.error().What();
}

// The bytes of one reply as they came, up to the end of its head and `body`
// bytes more; what came before the connection closed or the limit passed.
std::string RawReply(Conn& conn, size_t body) {
  // Reads the socket directly and not through pending_, so it is meant for a connection on which
  // Read was not called. Surplus bytes received with the reply are returned too, so an overlong
  // reply fails an exact comparison.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + qelvar::testing::kEventLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Searched anew after each read, since the blank line may be split between two of them. The 4
    // below is its own length, "\r\n\r\n".
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + body) break;
    pollfd pfd{conn.fd(), POLLIN, 0};
    // Waits in steps of 100 ms, so the deadline is tested regularly even when nothing arrives.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A plain reply's head, byte for byte: the handler's fields in order with
// their blanks trimmed and its framing fields dropped, its own Date or the
// server's, Connection as the version and the keep-alive choice ask, and
// Content-Length last.
TEST(ServerTest, APlainReplyHeadIsWrittenExactly) {
  TestServer ts;
  ts.engine.GET("/h", [](Context& c) {
    c.SetHeader("X-Padded", " \t v \t");
    // Length and coding are false for the four-byte body. Sent as they are they would mislead the
    // client about where the reply ends, so the server writes its own length.
    c.SetHeader("Content-Length", "99");
    c.SetHeader("Transfer-Encoding", "gzip");
    c.SetHeader("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    c.SetHeader("x-lower", "y");
    // Beast has no reason phrase for 299 and writes "<unknown-status>", which shows up in the
    // expected heads.
    c.Data(299, "text/plain", "body");
  });
  ts.engine.GET("/d", [](Context& c) { c.String(200, "x"); });
  ts.Start();
  const std::string fields =
      "X-Padded: v\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nx-lower: y\r\nContent-Type: text/plain\r\n";
  struct Case {
    std::string request;
    std::string head;
  };
  // The Connection field appears where the choice differs from the version's default: "close" for
  // HTTP/1.1 and "keep-alive" for HTTP/1.0. In the other two cases it is left out.
  const Case cases[] = {
      {"GET /h HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\n" + fields + "Content-Length: 4\r\n\r\n"},
      {"GET /h HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\n" + fields + "Connection: close\r\nContent-Length: 4\r\n\r\n"},
      {"GET /h HTTP/1.0\r\n\r\n", "HTTP/1.0 299 <unknown-status>\r\n" + fields + "Content-Length: 4\r\n\r\n"},
      {"GET /h HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 299 <unknown-status>\r\n" + fields + "Connection: keep-alive\r\nContent-Length: 4\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Conn conn(ts.port);
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(RawReply(conn, 4), c.head + "body");
  }
  // Without a Date of the handler's, the server's own comes after its fields.
  Conn conn(ts.port);
  ASSERT_TRUE(conn.Send(Get("/d")));
  const std::string raw = RawReply(conn, 1);
  // regex_match must match the whole reply, so an additional field or byte fails the test.
  EXPECT_TRUE(std::regex_match(raw, std::regex("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                               "Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                               "\\d\\d:\\d\\d:\\d\\d GMT\r\nContent-Length: 1\r\n\r\nx")))
      << raw;
}

// ---- WebSocket ---------------------------------------------------------------------

struct WsClient {
  // Declared before the stream, which is built on it and must be destroyed first. It is not run,
  // as the client makes blocking calls alone.
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};

  // Returns the error instead of throwing, because some tests expect a refused handshake. A false
  // error code means connected.
  beast::error_code Connect(uint16_t port, std::string_view target, std::string_view origin = {}) {
    beast::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    std::string o(origin);
    // The stream keeps the decorator, so it captures its own copy of the origin and not the
    // caller's view.
    ws.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
      if (!o.empty()) req.set(bhttp::field::origin, o);
    }));
    // The host includes the port, which the origin test needs for its same-host case.
    ws.handshake("127.0.0.1:" + std::to_string(port), std::string(target), ec);
    return ec;
  }
};

// Carries close reports from the server's threads to the test's thread.
struct CloseRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WebSocketCloseInfo> infos;
  void Add(const WebSocketCloseInfo& i) {
    std::lock_guard lock(mu);
    infos.push_back(i);
    cv.notify_all();
  }
  // Returns the first report and leaves it in place, so calling it again gives the same one. Empty
  // when none came in time.
  std::optional<WebSocketCloseInfo> Wait() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, qelvar::testing::kEventLimit, [&] { return !infos.empty(); })) return std::nullopt;
    return infos.front();
  }
};

class WebSocketTest : public ::testing::Test {
 protected:
  // Registers the routes without starting the server. `options` is read at each upgrade, so a test
  // can change it before it calls Start.
  void SetUp() override {
    ts.engine.GET("/ws", [this](Context& c) {
      auto ws = c.UpgradeWebSocket(options);
      if (!ws) return;
      // The callback belongs to the session. Holding a shared pointer to that same session would
      // keep it alive through itself, so the callback holds a weak one and locks it per message.
      std::weak_ptr<WebSocket> weak = *ws;
      (*ws)->OnMessage([this, weak](std::string_view msg, bool text) {
        auto s = weak.lock();
        if (!s) return;
        if (msg == "flood-and-drop") {
          // From a thread of its own, as SendWait may block.
          sender = std::thread([s] {
            // The thread's shared pointer keeps the session alive until all frames are sent.
            // SendWait waits for room in the queue, so each of the 200 calls should succeed.
            for (int i = 0; i < 200; ++i) EXPECT_TRUE(s->SendWait("frame " + std::to_string(i)));
            s->Drop();
            EXPECT_FALSE(s->SendWait("after the drop"));
          });
          return;
        }
        if (msg == "close-me") {
          s->Send("one");
          s->Send("two");
          // Close comes after both sends, and the test expects the two messages before the close
          // frame. Codes from 4000 to 4999 are left to applications by the WebSocket protocol.
          s->Close(4000, "bye");
          return;
        }
        if (text) {
          s->Send("echo:" + std::string(msg));
        } else {
          s->SendBinary(std::string(msg));
        }
      });
      (*ws)->OnClose([this](const WebSocketCloseInfo& info) { closes.Add(info); });
    });
    ts.engine.GET("/plain", [](Context& c) { c.String(200, "plain"); });
  }
  // With one worker, a session that held on to it would leave none for /plain.
  void Start() { ts.Start({.worker_threads = 1}); }

  // Declared before the server, so they outlive the sessions that report to them.
  WebSocketOptions options{
      .read_limit = 512, .pong_wait = 0ms, .ping_period = 0ms, .write_wait = qelvar::testing::kEventLimit};
  CloseRecord closes;
  // Started by "flood-and-drop". A test that sends this message must join the thread, as
  // destroying a joinable std::thread ends the program.
  std::thread sender;
  TestServer ts;
};

TEST_F(WebSocketTest, EchoHoldsNoWorkerAndPeerCloseCodesArrive) {
  Start();
  WsClient client;
  ASSERT_FALSE(client.Connect(ts.port, "/ws"));
  // The only worker is free again: plain requests are served meanwhile.
  Conn plain(ts.port);
  ASSERT_TRUE(plain.Send(Get("/plain")));
  auto pr = plain.Read();
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->body(), "plain");

  client.ws.text(true);
  // The temporary string lives until the end of the statement, and the blocking write is done by
  // then.
  client.ws.write(asio::buffer(std::string("hello")));
  beast::flat_buffer buf;
  client.ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hello");
  EXPECT_TRUE(client.ws.got_text());
  // Each read appends to the buffer, so the previous message is removed first.
  buf.consume(buf.size());
  client.ws.binary(true);
  client.ws.write(asio::buffer(std::string("\x01\x02", 2)));
  client.ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), std::string("\x01\x02", 2));
  EXPECT_FALSE(client.ws.got_text());

  client.ws.close(websocket::close_code::going_away);
  auto info = closes.Wait();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->by_peer);
  EXPECT_EQ(info->code, 1001);
}

TEST_F(WebSocketTest, MessageOverTheReadLimitClosesTheConnection) {
  Start();
  WsClient client;
  ASSERT_FALSE(client.Connect(ts.port, "/ws"));
  // Exactly the fixture's read_limit, which is still allowed. The echo comes back with "echo:" in
  // front, 5 + 512 bytes; the next message of 513 is one too many.
  client.ws.write(asio::buffer(std::string(512, 'x')));
  beast::flat_buffer buf;
  client.ws.read(buf);
  EXPECT_EQ(buf.size(), 5 + 512u);
  client.ws.write(asio::buffer(std::string(513, 'x')));
  buf.consume(buf.size());
  beast::error_code ec;
  client.ws.read(buf, ec);
  EXPECT_TRUE(ec);
  auto info = closes.Wait();
  ASSERT_TRUE(info);
  // 1009 is the protocol's code for a message that is too big. It is recorded as the server's own
  // close, not the peer's.
  EXPECT_EQ(info->code, 1009);
  EXPECT_FALSE(info->by_peer);
}

TEST_F(WebSocketTest, NoReadLimitMeansTheDefaultOne) {
  // Zero does not lift the limit: a message of kDefaultWebSocketReadLimit bytes passes and one
  // byte more closes the connection.
  options.read_limit = 0;
  Start();
  WsClient client;
  ASSERT_FALSE(client.Connect(ts.port, "/ws"));
  // Binary messages are echoed without a prefix, so the size of the reply equals the size sent.
  client.ws.binary(true);
  client.ws.write(asio::buffer(std::string(kDefaultWebSocketReadLimit, 'x')));
  beast::flat_buffer buf;
  client.ws.read(buf);
  EXPECT_EQ(buf.size(), kDefaultWebSocketReadLimit);
  client.ws.write(asio::buffer(std::string(kDefaultWebSocketReadLimit + 1, 'x')));
  beast::error_code ec;
  client.ws.read(buf, ec);
  EXPECT_TRUE(ec);
  auto info = closes.Wait();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 1009);
}

TEST_F(WebSocketTest, ALengthWithItsTopBitSetFailsTheConnection) {
  Start();
  WsClient client;
  ASSERT_FALSE(client.Connect(ts.port, "/ws"));
  // A masked binary frame whose 64-bit length has its top bit set, sent in two
  // writes that split the length.
  const std::string frame(
      "\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x01\x01\x02\x03\x04"
      "abc",
      17);
  // Written under the WebSocket layer, which would not build such a frame. The second byte has the
  // mask bit set and the length 127, meaning that eight length bytes follow; the first five bytes
  // sent thus end after three of them. The protocol requires the top bit of that length to be 0.
  asio::write(client.ws.next_layer(), asio::buffer(frame.substr(0, 5)));
  asio::write(client.ws.next_layer(), asio::buffer(frame.substr(5)));
  beast::flat_buffer buf;
  beast::error_code ec;
  client.ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  // 1002 is the code for a protocol error.
  EXPECT_EQ(client.ws.reason().code, 1002);
  auto info = closes.Wait();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 1002);
  EXPECT_FALSE(info->by_peer);
}

TEST_F(WebSocketTest, PingsKeepAnsweringPeersAliveAndSilentOnesAreDropped) {
  // The pong wait is far above how late a busy machine lets the live client answer.
  options.pong_wait = 5s;
  options.ping_period = 500ms;
  Start();
  // A client that reads answers each ping with a pong and stays connected
  // across many pong waits.
  WsClient live;
  ASSERT_FALSE(live.Connect(ts.port, "/ws"));
  std::atomic<int> pings{0};
  // Runs inside read on the reader thread, so the counter is atomic. Beast also sends the pong
  // from inside read, which is why a client has to be reading to stay alive.
  live.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  // Declared after the client, so it is joined before the stream it uses is destroyed.
  std::jthread reader([&] {
    beast::flat_buffer buf;
    beast::error_code ec;
    while (!ec) {
      live.ws.read(buf, ec);
      buf.consume(buf.size());
    }
  });
  // Fifteen pings at 500 ms take about 7.5 s, longer than the pong wait of 5 s, so the connection
  // could not have lasted without its pongs.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return pings.load() >= 15; }));
  // A client that never reads never answers: dropped after the pong wait.
  WsClient silent;
  ASSERT_FALSE(silent.Connect(ts.port, "/ws"));
  auto info = closes.Wait();
  ASSERT_TRUE(info);
  // 1006 means an abnormal end without a close frame; it is a local report and is not sent to the
  // peer.
  EXPECT_EQ(info->code, 1006);
  EXPECT_FALSE(info->by_peer);
  EXPECT_EQ(info->error, "pong wait passed");
  {
    std::lock_guard lock(closes.mu);
    EXPECT_EQ(closes.infos.size(), 1u);  // the live one is still open
  }
  // Ends the reader's blocking read; the socket itself is closed after the join.
  ::shutdown(live.ws.next_layer().native_handle(), SHUT_RDWR);
}

TEST_F(WebSocketTest, ServerCloseWritesQueuedMessagesFirst) {
  Start();
  WsClient client;
  ASSERT_FALSE(client.Connect(ts.port, "/ws"));
  client.ws.write(asio::buffer(std::string("close-me")));
  beast::flat_buffer buf;
  client.ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "one");
  buf.consume(buf.size());
  client.ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "two");
  buf.consume(buf.size());
  beast::error_code ec;
  // With both messages read, the next thing to arrive is the close frame, which Beast reports as
  // error::closed and keeps in reason().
  client.ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, 4000);
  auto info = closes.Wait();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 4000);
  EXPECT_FALSE(info->by_peer);
}

TEST_F(WebSocketTest, WaitingSendsKeepEveryFrameAndDropSendsNoCloseFrame) {
  // Two places for 200 frames, so the sender has to wait for the client again and again, and a
  // frame dropped on a full queue would break the numbering checked below.
  options.send_queue = 2;
  Start();
  WsClient client;
  ASSERT_FALSE(client.Connect(ts.port, "/ws"));
  client.ws.write(asio::buffer(std::string("flood-and-drop")));
  beast::flat_buffer buf;
  for (int i = 0; i < 200; ++i) {
    client.ws.read(buf);
    ASSERT_EQ(beast::buffers_to_string(buf.data()), "frame " + std::to_string(i));
    buf.consume(buf.size());
  }
  beast::error_code ec;
  client.ws.read(buf, ec);
  EXPECT_TRUE(ec);
  // Beast gives error::closed after a proper closing handshake. Any other error shows that the
  // connection ended without one, as Drop does.
  EXPECT_NE(ec, websocket::error::closed) << "no close frame";
  auto info = closes.Wait();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 1006);
  // Before the fixture is destroyed, as the thread member must not be joinable then.
  sender.join();
}

TEST_F(WebSocketTest, OriginCheckAndBadHandshakes) {
  options.allowed_origins = {"https://ui.example:8443"};
  Start();
  std::string host = "127.0.0.1:" + std::to_string(ts.port);
  struct Case {
    std::string origin;
    bool ok;
  };
  // No origin passes, as does the server's own host and port. The same host with port 1 does not,
  // so the port counts. The listed origin matches regardless of case, but without :8443 it means
  // the default port and is refused.
  for (const auto& tc : std::vector<Case>{{"", true},
                                          {"http://" + host, true},
                                          {"http://127.0.0.1:1", false},
                                          {"http://evil.example", false},
                                          {"https://UI.example:8443", true},
                                          {"https://ui.example", false}}) {
    SCOPED_TRACE(tc.origin);
    WsClient client;
    auto ec = client.Connect(ts.port, "/ws", tc.origin);
    EXPECT_EQ(!ec, tc.ok) << ec.message();
  }
  // One connection serves all three requests below, so a refused upgrade must leave it usable as
  // plain HTTP.
  Conn conn(ts.port);
  ASSERT_TRUE(conn.Send(Get("/ws",
                            "Origin: http://evil.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
  auto refused = conn.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 403);
  // A plain GET without the upgrade fields is a bad handshake, not an origin refusal, hence 400
  // and not 403.
  ASSERT_TRUE(conn.Send(Get("/ws")));
  auto plain = conn.Read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->result_int(), 400);
  // Asks for version 8, while the protocol's version is 13. No origin is sent, so the version
  // alone causes the refusal.
  ASSERT_TRUE(conn.Send(Get("/ws",
                            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
  auto old = conn.Read();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->result_int(), 400);
}

TEST_F(WebSocketTest, ShutdownSaysGoingAway) {
  Start();
  WsClient client;
  ASSERT_FALSE(client.Connect(ts.port, "/ws"));
  // Stop waits for the session to end, and that needs the client to read the close frame and
  // answer it, so it runs beside the read below. Its success shows that the session ended within
  // the limit.
  std::jthread stopper([&] { EXPECT_TRUE(ts.Stop()); });
  beast::flat_buffer buf;
  beast::error_code ec;
  client.ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, 1001);
}

}  // namespace
}  // namespace qelvar::http
