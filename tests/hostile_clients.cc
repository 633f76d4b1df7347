/*
 * Puts a running server under load and malformed requests over raw loopback sockets, while an
 * ordinary client records what answers it still gets and how fast. HostileClients builds a list of
 * steps as closures. Attack copies one entry and repeats its step on several threads, which share
 * only the failure list and a count of threads that have begun. The steps talk through RawConn,
 * whose socket is non-blocking so that waiting is done in poll with a time limit. RegisterAgent
 * comes first, because the uuid and key it returns go into the URLs of the later calls.
 */
#include "tests/hostile_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/server_api.h"

namespace qelvar::tests {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- RawConn ------------------------------------------------------------------

RawConn::RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
RawConn& RawConn::operator=(RawConn&& o) noexcept {
  if (this != &o) {
    // This object is the sole owner of its descriptor, so the old one is closed before the new one
    // is taken. KeepOpen relies on that when it assigns an empty RawConn to drop a dead
    // connection.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative timeout as "wait for ever"; with 0 a passed
  // deadline becomes a single check.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool RawConn::Connect(int port, const std::string& from, milliseconds limit) {
  if (fd_ >= 0) ::close(fd_);
  // Non-blocking from the start, so connect returns at once with EINPROGRESS and `limit` can bound
  // the wait below.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `local` stays 0, so the kernel picks a free one; the bind is only there to fix the
  // source address the server sees.
  bool ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  if (ok && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ok = errno == EINPROGRESS;
    if (ok) {
      pollfd p{fd_, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT is raised for a failed connect as well as a finished one, so SO_ERROR has to tell
      // them apart. A poll result of 0 means `limit` ran out.
      ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  if (!ok) {
    ::close(fd_);
    // Back to -1 so that Open() is false and the destructor does not close the same number again,
    // which may by then belong to another thread's socket.
    fd_ = -1;
  }
  return ok;
}

bool RawConn::Send(std::string_view data) {
  // Fixed once before the first send, so all the waits for buffer space share one kEventLimit
  // instead of getting one each.
  const auto deadline = Clock::now() + kEventLimit;
  while (!data.empty() && fd_ >= 0) {
    // The server is expected to cut connections mid-send. MSG_NOSIGNAL turns that into an error
    // return; a SIGPIPE would by default end the whole test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, MillisLeft(deadline)) <= 0) return false;
      continue;
    }
    // False does not mean that nothing went out: earlier rounds may have sent part of the data.
    return false;
  }
  return data.empty();
}

std::string RawConn::Read(const std::function<bool(const std::string&)>& done, milliseconds limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  // `done` is asked before the first wait too, so it must cope with an empty string.
  while (fd_ >= 0 && !done(got)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MillisLeft(deadline)) <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A wake-up without data is not the end of the stream; the loop goes round again under the
      // same deadline.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  // A close, an error and a timeout all end here with whatever had arrived, so callers judge the
  // bytes and not the way the read ended.
  return got;
}

bool RawConn::PeerClosed() {
  if (fd_ < 0) return true;
  char c;
  // MSG_PEEK leaves the byte queued for a later Read. An idle connection fails with EAGAIN and
  // counts as open, 0 is an orderly close, and other errors such as a reset count as closed.
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// ---- the hostile clients ----------------------------------------------------------

namespace {

constexpr milliseconds kConnectLimit{2000};

// The status of the reply that starts `bytes`; 0 when there is none.
int StatusOf(const std::string& bytes) {
  // In "HTTP/1.1 429 ..." the version takes 8 characters and a space follows, so the code sits at
  // 9 to 11 and 12 bytes are the least that hold it; atoi stops at the next space.
  if (bytes.rfind("HTTP/1.", 0) != 0 || bytes.size() < 12) return 0;
  return std::atoi(bytes.c_str() + 9);
}

bool HaveHead(const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }
// Given to Read as `done` to collect until the close or the limit, so that bytes after a first
// reply are seen as well.
bool Never(const std::string&) { return false; }

// The code of the first close frame among the server's (unmasked) frames in
// `bytes`; 0 while none has come whole.
int CloseCode(const std::string& bytes) {
  size_t at = 0;
  // Walks frame by frame from the start. For 88 02 03 EA the opcode is 8, the length 2 and the
  // payload starts at 2, which gives 0x03EA = 1002.
  while (at + 2 <= bytes.size()) {
    const auto op = static_cast<unsigned char>(bytes[at]) & 0x0F;
    size_t len = static_cast<unsigned char>(bytes[at + 1]) & 0x7F;
    size_t head = 2;
    // 126 says that the real length is in the next two bytes, high byte first: 81 7E 01 00 is a
    // 256-byte payload after a 4-byte head, so the next frame starts at 260.
    if (len == 126) {
      if (at + 4 > bytes.size()) return 0;
      len = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
      head = 4;
    } else if (len == 127) {
      return 0;  // the server sends nothing this long here
    }
    if (at + head + len > bytes.size()) return 0;
    if (op == 0x8) {
      // 1005 is the WebSocket code reserved for "no status received"; it keeps a close without a
      // code distinct from the 0 for no close yet.
      if (len < 2) return 1005;
      return (static_cast<unsigned char>(bytes[at + head]) << 8) | static_cast<unsigned char>(bytes[at + head + 1]);
    }
    at += head + len;
  }
  return 0;
}

std::string Address(int last) { return "127.0.0." + std::to_string(last); }

// `n` query or form fields of about `bytes` bytes in all.
std::string Fields(size_t bytes) {
  std::string out;
  // Adds whole fields until the size is reached, so the result can run slightly over: Fields(11)
  // gives three 5-byte fields, 15 bytes. The leading "&" lets it follow an existing first field,
  // and the counter keeps the names distinct.
  for (size_t i = 0; out.size() < bytes; ++i) out += "&f" + std::to_string(i) + "=v";
  return out;
}

// One request on a fresh connection, answered by one of `refusals` and then
// a close: anything else is a failure.
bool Refused(int port, const std::string& from, const std::string& request, const std::vector<int>& refusals,
             std::string& why) {
  RawConn c;
  if (!c.Connect(port, from, kConnectLimit)) return true;  // a full listen queue refuses too
  if (!c.Send(request)) return true;                       // cut while sending: refused
  const std::string reply = c.Read(Never, kEventLimit);
  const int status = StatusOf(reply);
  // A connection that took the whole request and then gave no readable reply has status 0, which
  // is in none of the lists passed here, so it is reported as a failure.
  for (int r : refusals) {
    if (status == r) {
      // Nothing after the refusal: the rest of the bytes never ran as a request.
      const size_t second = reply.find("HTTP/1.", 1);
      if (second == std::string::npos) return true;
      why = "a second reply after the refusal: " + reply.substr(second, 80);
      return false;
    }
  }
  why = "answered " + reply.substr(0, 80);
  return false;
}

// Keeps `quota` connections made by `open` in `held`: those the server closed
// are made again; then waits a little for the next close.
void KeepOpen(std::vector<RawConn>& held, size_t quota, const std::function<bool(RawConn&)>& open) {
  for (auto& c : held) {
    if (c.Open() && c.PeerClosed()) c = RawConn();
  }
  // Closed entries must go before the top-up, since held.size() is compared with the quota as the
  // number of live connections.
  std::erase_if(held, [](const RawConn& c) { return !c.Open(); });
  while (held.size() < quota) {
    RawConn c;
    // One failed open ends the top-up for this call; the next step tries again for what is still
    // missing.
    if (!open(c)) break;
    held.push_back(std::move(c));
  }
  std::vector<pollfd> fds;
  // POLLIN is also raised when the peer closes, so the wait ends at the first close. The 200 ms
  // cap brings the thread back to its stop check even if nothing happens.
  for (auto& c : held) fds.push_back(pollfd{c.fd(), POLLIN, 0});
  if (!fds.empty()) {
    ::poll(fds.data(), fds.size(), 200);
  } else {
    std::this_thread::sleep_for(milliseconds(50));  // nothing to wait on: the server refuses every connect
  }
}

}  // namespace

std::vector<Hostile> HostileClients(const AgentIdentity& agent, const std::string& token, size_t silent_connections) {
  std::vector<Hostile> out;
  const std::string poll_target = "/controller/checksum/" + agent.uuid + "/?key=" + std::string(64, '0');

  // The requests are made once: the attacker's own work is not the server's.
  const std::string query =
      "GET " + poll_target + Fields(516 << 10) + " HTTP/1.1\r\nHost: q\r\nConnection: close\r\n\r\n";
  // The request is captured by value because the step outlives this function. The twenty threads
  // share that one string without a lock, as Refused only reads it.
  out.push_back({"huge query with a wrong key", 20, [query](int port, int, std::vector<RawConn>&, std::string& why) {
                   return Refused(port, Address(2), query, {400, 429}, why);
                 }});

  // Built before the head so that Content-Length matches it exactly: the server is offered a
  // complete form, not a cut one.
  const std::string body = "secret=wrong&mac_address=AA:BB:CC:DD:EE:99" + Fields(428 << 10);
  const std::string form =
      "POST /controller/register/ HTTP/1.1\r\nHost: q\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  out.push_back({"huge form with a wrong secret", 40, [form](int port, int, std::vector<RawConn>&, std::string& why) {
                   // 503 once this client holds its share of the bodies being read.
                   return Refused(port, Address(3), form, {400, 429, 503}, why);
                 }});

  // Seven threads of ten: seventy heads that announce a body and never send
  // it, each made again as soon as the server lets it go.
  out.push_back({"bodies announced and never sent", 7, [](int port, int, std::vector<RawConn>& held, std::string& why) {
                   // The callback's return value only tells KeepOpen whether to keep the
                   // connection. A wrong status therefore leaves through `ok` and `why`, while the
                   // connection still counts towards the ten.
                   bool ok = true;
                   KeepOpen(held, 10, [&](RawConn& c) {
                     if (!c.Connect(port, Address(4), kConnectLimit)) return false;
                     c.Send(
                         "POST /controller/register/ HTTP/1.1\r\nHost: q\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4096\r\n"
                         "Expect: 100-continue\r\n\r\n");
                     // Its place among the bodies (100), or its client's share is taken (503).
                     const int status = StatusOf(c.Read(HaveHead, kEventLimit));
                     // 0 is accepted as well: the server may close, or give no head within the
                     // limit. A connection answered 503 is kept like the others until KeepOpen
                     // finds it closed.
                     if (status != 100 && status != 503 && status != 0) {
                       ok = false;
                       why = "answered " + std::to_string(status);
                     }
                     return true;
                   });
                   return ok;
                 }});

  // Silent connections over eight addresses, as many as the descriptors allow.
  const size_t per_thread = std::max<size_t>(1, silent_connections / 8);
  out.push_back(
      {"thousands of silent connections", 8, [per_thread](int port, int t, std::vector<RawConn>& held, std::string&) {
         KeepOpen(held, per_thread, [&](RawConn& c) { return c.Connect(port, Address(10 + t), kConnectLimit); });
         return true;
       }});

  out.push_back({"Transfer-Encoding that would smuggle a request", 4,
                 [](int port, int t, std::vector<RawConn>&, std::string& why) {
                   // Each of the four threads sends its own coding; 1 and 3 add the length.
                   // "0\r\n\r\n" is exactly 5 bytes, so a reader going by length and one going by
                   // chunks both end the body just before the GET. If the server did run that GET,
                   // Refused would find a second reply.
                   static const char* const kCodings[] = {"gzip", "xchunked", "", "chunked, identity"};
                   // Half of them with a length beside it, as a proxy in front might take it.
                   const std::string request = std::string("POST /controller/register/ HTTP/1.1\r\nHost: q\r\n") +
                                               "Transfer-Encoding: " + kCodings[t % 4] + "\r\n" +
                                               (t % 2 == 1 ? "Content-Length: 5\r\n" : "") +
                                               "\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: q\r\n\r\n";
                   return Refused(port, Address(5), request, {400, 429}, why);
                 }});

  out.push_back({"WebSocket frame with the top bit of its length set", 2,
                 [token](int port, int, std::vector<RawConn>&, std::string& why) {
                   RawConn c;
                   if (!c.Connect(port, Address(6), kConnectLimit)) return true;
                   c.Send("GET /ws/firmware-upgrade?token=" + token +
                          " HTTP/1.1\r\nHost: q\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
                   const std::string head = c.Read(HaveHead, kEventLimit);
                   const int status = StatusOf(head);
                   if (status == 429) return true;
                   if (status != 101) {
                     why = "upgrade answered " + head.substr(0, 80);
                     return false;
                   }
                   // 0x82 is a final binary frame, and 0xFF is the mask bit plus 127, which
                   // announces an eight-byte length. That length starts with 0x80, its top bit
                   // set, and the last four bytes are the mask. The explicit 14 is needed because
                   // the text contains zero bytes, where a plain C string would end.
                   c.Send(std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x01\x01\x02\x03\x04", 14));
                   // The read that brought the head may already hold the first frames, so they are
                   // kept and parsed together with what comes later; a frame may also be split
                   // between the two.
                   const std::string after = head.substr(head.find("\r\n\r\n") + 4);
                   const std::string frames =
                       after + c.Read([&](const std::string& b) { return CloseCode(after + b) != 0; }, kEventLimit);
                   // 1002 is the WebSocket close code for a protocol error.
                   if (CloseCode(frames) == 1002) return true;
                   why = "no close 1002 for an illegal length, got " + std::to_string(CloseCode(frames));
                   return false;
                 }});
  return out;
}

// ---- Attack ------------------------------------------------------------------------

Attack::Attack(const Hostile& hostile, int port) : hostile_(hostile) {
  for (int t = 0; t < hostile_.threads; ++t) {
    threads_.emplace_back([this, port, t](std::stop_token stop) {
      // Local to the thread, so steps need no lock for it. The connections last from step to step
      // and close when the loop ends.
      std::vector<RawConn> held;
      bool first = true;
      // The stop request is only looked at between steps, so a step that waited without a limit
      // would hang the destructor.
      while (!stop.stop_requested()) {
        std::string why;
        if (!hostile_.step(port, t, held, why)) {
          std::lock_guard lock(mu_);
          // Keeps the first 20 and drops the rest, so a step that fails in a tight loop cannot
          // grow the list without end.
          if (failures_.size() < 20) failures_.push_back(hostile_.name + ": " + why);
        }
        if (first) {
          first = false;
          // Counted once per thread after its first step, whether that step passed or failed, so
          // the count ends at exactly `threads`.
          ++started_;
          started_.notify_all();
        }
      }
    });
  }
}

Attack::~Attack() {
  // All threads are told to stop before any is joined. Clearing alone would stop and join them one
  // at a time, and their last steps would add up.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();
}

bool Attack::InPlace() {
  const auto deadline = Clock::now() + kEventLimit;
  // Polled with a short sleep because std::atomic's own wait takes no deadline.
  while (started_.load() < hostile_.threads) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

std::vector<std::string> Attack::Failures() const {
  // The copy is made under the lock, since the threads may still be adding entries while a test
  // reads them.
  std::lock_guard lock(mu_);
  return failures_;
}

// ---- the fair client ------------------------------------------------------------------

std::vector<FairAnswer> FairClient::Round() const {
  const std::string doc =
      R"({"type":"DeviceMonitoring","general":{"hostname":"ap-fair","local_time":1718000000,"uptime":1},)"
      R"("resources":{"load":[0.1,0.1,0.1],"memory":{"total":128000000,"free":60000000},"cpus":1}})";
  const nlohmann::json login = {{"username", kAdminUsername}, {"password", kAdminPassword}};
  struct Call {
    std::string what, method, target, body;
    std::map<std::string, std::string> headers;
  };
  const std::vector<Call> calls = {
      {"health", "GET", "/health", "", {}},
      {"agent checksum poll", "GET", "/controller/checksum/" + agent.uuid + "/?key=" + agent.key, "", {}},
      {"agent monitoring post",
       "POST",
       "/api/v1/monitoring/device/" + agent.uuid + "/?key=" + agent.key,
       doc,
       {{"Content-Type", "application/json"}}},
      {"operator login", "POST", "/api/v1/auth/login", login.dump(), ApiHeaders()},
  };
  std::vector<FairAnswer> out;
  // The calls run one after another in a fixed order, and a call without an answer still gets an
  // entry with status 0, so two rounds can be compared item by item.
  for (const Call& c : calls) {
    const auto start = Clock::now();
    auto res = server.Request(c.method, c.target, c.body, c.headers);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    out.push_back({c.what, res ? res->status : 0, ms});
  }
  return out;
}

core::Result<AgentIdentity> RegisterAgent(const ServerProcess& server, std::string_view secret) {
  // The secret goes in as it is, so it must not contain characters with a meaning in a form, such
  // as "&" or "%"; the colons of the address are already written as %3A.
  const std::string form = "secret=" + std::string(secret) +
                           "&mac_address=AA%3ABB%3ACC%3ADD%3AEE%3A01&name=ap-fair&backend=netjsonconfig.OpenWrt";
  auto res =
      server.Request("POST", "/controller/register/", form, {{"Content-Type", "application/x-www-form-urlencoded"}});
  if (!res) return core::WrapFail(res, "register");
  if (res->status != 201 && res->status != 200) return core::Fail("register answered " + res->body);
  AgentIdentity id;
  // Only lines ended by a newline are looked at. From "uuid: ab\nkey: cd\n" the loop takes "ab"
  // after 6 characters and "cd" after 5; other lines are passed over.
  for (size_t start = 0, nl; (nl = res->body.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = res->body.substr(start, nl - start);
    if (line.rfind("uuid: ", 0) == 0) id.uuid = line.substr(6);
    if (line.rfind("key: ", 0) == 0) id.key = line.substr(5);
  }
  // Both are required, because a blank one would otherwise only show up later as a malformed URL
  // in the calls built from it.
  if (id.uuid.empty() || id.key.empty()) return core::Fail("register reply: " + res->body);
  return id;
}

}  // namespace qelvar::tests
