#include "bench/fleet_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/report.h"

namespace qelvar::bench::fleet {

namespace {

constexpr std::string_view kMarker = "@@fleet:";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// True for requests sent as a particular AP. Edits and health checks come from the operator: they
// have no AP index and use SIZE_MAX in its place.
bool PerAp(Route r) { return r != Route::kEdit && r != Route::kHealth; }

// Percent-encodes a form value byte by byte, so "a b" becomes "a%20b" and a UTF-8 character
// becomes several escapes. The casts to unsigned char matter: isalnum is undefined for negative
// values, and a signed byte would format as a negative number.
std::string FormEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

uint32_t AddressOf(size_t i) {
  return (127u << 24) | (static_cast<uint32_t>(1 + (i >> 16)) << 16) | static_cast<uint32_t>(i & 0xffff);
}

std::string AddressText(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::string_view RouteName(Route r) {
  switch (r) {
    case Route::kRegister:
      return "registration";
    case Route::kPoll:
      return "checksum poll";
    case Route::kDownload:
      return "download";
    case Route::kReport:
      return "status report";
    case Route::kPost:
      return "monitoring post";
    case Route::kEdit:
      return "template edit";
    case Route::kHealth:
      return "/health";
    case Route::kStatic:
      return "static file";
  }
  // Reached for a value outside the enumerators; the switch has no default.
  return "?";
}

uint64_t RouteStats::Failures() const {
  uint64_t n = 0;
  for (const auto& [_, count] : failures) n += count;
  return n;
}

// Works on a copy of the latencies, so done keeps its order of arrival and its times.
double RouteStats::QuantileMs(double q) const {
  std::vector<double> ms;
  ms.reserve(done.size());
  for (const auto& [_, latency] : done) ms.push_back(latency);
  return Percentile(std::move(ms), q);
}

// Selects by when the answer came, in seconds since the phase start, not by when the request was
// sent. The range is half open, so adjoining windows never count an answer twice.
double RouteStats::P99MsBetween(double from, double to) const {
  std::vector<double> ms;
  for (const auto& [at, latency] : done) {
    if (at >= from && at < to) ms.push_back(latency);
  }
  return Percentile(std::move(ms), 0.99);
}

// Joins the counts and reasons into one line such as "3 timeout, 1 status 503"; empty when nothing
// failed.
std::string RouteStats::FailureText() const {
  std::string out;
  for (const auto& [what, count] : failures) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", count, what);
  return out;
}

// Turns a sample document into a template: variable values are replaced by markers in the JSON
// tree, the tree is dumped to text, and the text is cut at the markers. Afterwards pieces_ holds
// one more element than slots_, and slot i belongs between pieces i and i + 1. Returns false,
// leaving the pieces as they were, if the text is not JSON or not an object.
bool MonitoringDocument::Prepare(const std::string& document) {
  using ojson = nlohmann::ordered_json;
  ojson doc;
  try {
    doc = ojson::parse(document);
  } catch (const std::exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  std::map<std::string, int> addresses;
  clients_ = 0;
  // Every IPv4 address off loopback becomes a marker; the hostname and each client's mac too.
  std::function<void(ojson&)> walk = [&](ojson& v) {
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) walk(it.value());
    } else if (v.is_array()) {
      for (auto& e : v) walk(e);
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      in_addr parsed{};
      if (::inet_pton(AF_INET, s.c_str(), &parsed) == 1 && s.rfind("127.", 0) != 0 && s.rfind("255.", 0) != 0 &&
          s.rfind("0.", 0) != 0) {
        // Equal addresses share one number, so they stay equal in every generated document.
        // Numbers follow the order of the walk, and the first address found gets 0, which For()
        // replaces with the AP's own address.
        auto [it, _] = addresses.try_emplace(s, static_cast<int>(addresses.size()));
        v = fmt::format("{}A{}@@", kMarker, it->second);
      }
    }
  };
  walk(doc);
  if (doc.contains("general") && doc["general"].is_object())
    doc["general"]["hostname"] = fmt::format("{}H0@@", kMarker);
  if (doc.contains("interfaces") && doc["interfaces"].is_array()) {
    for (auto& iface : doc["interfaces"]) {
      if (!iface.is_object() || !iface.contains("wireless") || !iface["wireless"].is_object()) continue;
      auto& clients = iface["wireless"]["clients"];
      if (!clients.is_array()) continue;
      for (auto& c : clients) {
        // The number runs on across all interfaces, so two clients on different radios never share
        // one.
        if (c.is_object()) c["mac"] = fmt::format("{}C{}@@", kMarker, clients_++);
      }
    }
  }
  const std::string text = doc.dump();
  pieces_.clear();
  slots_.clear();
  size_t from = 0;
  // A marker looks like "@@fleet:A12@@": the letter after the prefix gives the kind, atoi reads 12
  // and stops at the '@', and the search for the closing "@@" begins past the prefix so that it
  // cannot match the opening one. The text goes on two characters after that.
  for (size_t at; (at = text.find(kMarker, from)) != std::string::npos;) {
    pieces_.push_back(text.substr(from, at - from));
    const char kind = text[at + kMarker.size()];
    const size_t end = text.find("@@", at + kMarker.size());
    const int n = std::atoi(text.c_str() + at + kMarker.size() + 1);
    slots_.emplace_back(kind == 'H' ? Slot::kHostname : kind == 'A' ? Slot::kAddress : Slot::kClient, n);
    from = end + 2;
  }
  pieces_.push_back(text.substr(from));
  return true;
}

std::string MonitoringDocument::For(const Ap& ap, size_t ap_index, bool churn) const {
  std::string out;
  out.reserve(pieces_.front().size() * 2 + 8192);
  for (size_t i = 0; i < slots_.size(); ++i) {
    out += pieces_[i];
    const auto [slot, n] = slots_[i];
    switch (slot) {
      case Slot::kHostname:
        out += ap.name;
        break;
      case Slot::kAddress:
        // The AP's own address first; the others (gateway, neighbours) elsewhere on loopback.
        out += n == 0 ? AddressText(ap.address) : fmt::format("127.255.255.{}", 1 + n % 250);
        break;
      case Slot::kClient: {
        // With churn, client n changes its mac every n + 1 posts and cycles through three
        // variants. Client 0 goes 0, 1, 2, 0 on successive posts, while client 4 keeps each
        // variant for five posts, so a document changes a few clients at a time rather than all at
        // once.
        const uint64_t variant = churn ? (ap.posts / static_cast<uint64_t>(n + 1)) % 3 : 0;
        // The first octet 06 marks a locally administered unicast mac. The next three carry the AP
        // index, which keeps the clients of different APs apart for up to 2^24 APs.
        out += fmt::format("06:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (ap_index >> 16) & 0xff, (ap_index >> 8) & 0xff,
                           ap_index & 0xff, variant, n & 0xff);
        break;
      }
    }
  }
  out += pieces_.back();
  return out;
}

// One thread's share of a phase: its APs (index % threads == its number), its
// epoll loop and its connections.
class Generator::Worker {
 public:
  Worker(Generator& g, int number, int threads, const Phase& phase, Clock::time_point start)
      : g_(g), number_(number), threads_(threads), phase_(phase), start_(start) {
    // An even share of the in-flight limit, but at least 64: 1000 over 4 threads gives 250, while
    // 100 over 4 gives 64 and not 25.
    cap_ = std::max<size_t>(64, g.options_.max_in_flight / static_cast<size_t>(threads));
  }

  // Runs the phase to its end and then on until open connections and follow-ups have drained.
  // Requests due at or after the end are not sent. Sweep bounds the drain, since a connection that
  // gets no answer is failed at its deadline.
  void Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    const Clock::time_point end = start_ + std::chrono::duration_cast<Clock::duration>(phase_.length);
    // Each stream's requests k = 0, 1, ... at k / rate; this worker takes those
    // whose AP is its own (or every threads-th, for the operator's requests).
    struct Due {
      Route route;
      double rate;
      uint64_t k;
      uint64_t held = UINT64_MAX;  // the request last counted as held back
    };
    std::vector<Due> due;
    for (const Stream& s : phase_.streams) {
      if (s.per_second <= 0) continue;
      const uint64_t cursor = g_.cursor_[static_cast<size_t>(s.route)];
      const uint64_t t = static_cast<uint64_t>(threads_);
      // The first k whose AP belongs to this worker, that is (cursor + k) % t == number. With t =
      // 4, cursor = 10 and number = 1, k starts at 3, and 13 % 4 is 1. Adding t each time keeps to
      // the worker's own APs, even when the index wraps around the fleet, because the fleet size
      // is a multiple of the thread count.
      uint64_t k =
          PerAp(s.route) ? (static_cast<uint64_t>(number_) + t - cursor % t) % t : static_cast<uint64_t>(number_);
      due.push_back({s.route, s.per_second, k, UINT64_MAX});
    }
    // Computed from k afresh, not by adding intervals, so rounding does not build up and a late
    // request does not shift the ones after it.
    auto at = [&](const Due& d) {
      return start_ + std::chrono::duration_cast<Clock::duration>(Seconds(static_cast<double>(d.k) / d.rate));
    };
    Clock::time_point last_sweep = Clock::now();
    std::vector<epoll_event> events(512);
    for (;;) {
      Clock::time_point now = Clock::now();
      // Follow-ups go before scheduled requests when there is room. They have no timetable, so
      // their latency counts from now.
      while (!followups_.empty() && active_.size() < cap_) {
        const Followup f = followups_.front();
        followups_.pop_front();
        Start(f.route, f.ap, now, now);
      }
      Clock::time_point next = Clock::time_point::max();
      // After a stop no scheduled request is started, but those in flight are still answered or
      // timed out.
      if (g_.stopping_.load(std::memory_order_relaxed)) due.clear();
      for (Due& d : due) {
        for (Clock::time_point when = at(d); when < end; when = at(d)) {
          if (when > now) {
            next = std::min(next, when);
            break;
          }
          // At the cap the request waits and k stays put, so it goes out later with its original
          // due time and the delay shows in its lag and latency. The held field makes sure one
          // request is counted once, however many rounds it waits.
          if (active_.size() >= cap_) {
            if (d.held != d.k) ++result_.held_back;
            d.held = d.k;
            break;
          }
          const uint64_t cursor = g_.cursor_[static_cast<size_t>(d.route)];
          const size_t ap = PerAp(d.route) ? static_cast<size_t>((cursor + d.k) % g_.fleet_.size()) : SIZE_MAX;
          lags_.push_back(static_cast<float>(Ms(now - when)));
          Start(d.route, ap, when, now);
          d.k += static_cast<uint64_t>(threads_);
        }
      }
      if (next == Clock::time_point::max() && active_.empty() && followups_.empty()) break;
      if (now - last_sweep > std::chrono::milliseconds(100)) {
        // Must run between batches of events, not while one is being handled: it frees
        // connections, and events still to be handled hold raw pointers to them.
        Sweep(now);
        last_sweep = now;
      }
      // Sleeps until the next due request, but no longer than 50 ms, so that deadlines are checked
      // even when no socket is ready.
      Clock::duration wait = std::chrono::milliseconds(50);
      if (next != Clock::time_point::max()) wait = std::min(wait, next - now);
      if (!followups_.empty() && active_.size() < cap_) wait = Clock::duration::zero();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, Clock::duration::zero()));
      timespec ts{static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
      // epoll_pwait2 takes a timespec, so the wait can end within a millisecond; epoll_wait rounds
      // to whole ones, which would add lag at high rates. On failure n is negative and the loop
      // below does nothing.
      const int n = ::epoll_pwait2(ep_, events.data(), static_cast<int>(events.size()), &ts, nullptr);
      for (int i = 0; i < n; ++i)
        Handle(static_cast<Conn*>(events[static_cast<size_t>(i)].data.ptr), events[static_cast<size_t>(i)].events);
    }
    ::close(ep_);
    last_answer_ = std::max(last_answer_, start_);
  }

  PhaseResult& result() { return result_; }
  const std::vector<float>& lags() const { return lags_; }
  Clock::time_point last_answer() const { return last_answer_; }

 private:
  struct Conn {
    int fd = -1;
    Route route{};
    size_t ap = SIZE_MAX;
    Clock::time_point scheduled, started;
    // The whole request, built before connecting; sent counts the bytes already handed to the
    // socket.
    std::string out;
    size_t sent = 0;
    std::string in;
    bool connected = false;
    size_t slot = 0;  // its place in active_
  };
  struct Followup {
    Route route;
    size_t ap;
  };

  // Builds the full request text. Each one asks for "Connection: close", so the end of the reply
  // is the server closing the connection, and Handle needs no Content-Length parsing. The call has
  // side effects: an edit advances the shared edit counter and a post advances the AP's post
  // count.
  std::string RequestFor(Route route, size_t ap_index) {
    const Options& o = g_.options_;
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n", g_.port_);
    auto with_body = [&](std::string_view head, std::string_view type, const std::string& body) {
      return fmt::format("{} HTTP/1.1\r\n{}Connection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", head,
                         host, type, body.size(), body);
    };
    if (route == Route::kHealth) return fmt::format("GET /health HTTP/1.1\r\n{}Connection: close\r\n\r\n", host);
    if (route == Route::kEdit) {
      // Alternating the timezone makes successive edits differ, so an edit is not a rewrite of the
      // same value. The counter is shared by all workers, hence atomic.
      const uint64_t n = g_.edits_.fetch_add(1);
      const std::string body =
          fmt::format(R"({{"config":{{"general":{{"timezone":"{}"}}}}}})", n % 2 == 0 ? "Europe/Rome" : "Europe/Oslo");
      return fmt::format(
          "PUT {} HTTP/1.1\r\n{}Connection: close\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n{}",
          o.edit_path, host, o.edit_token ? o.edit_token() : "", body.size(), body);
    }
    Ap& ap = g_.fleet_[ap_index];
    switch (route) {
      case Route::kPoll:
        return fmt::format("GET /controller/checksum/{}/?key={} HTTP/1.1\r\n{}Connection: close\r\n\r\n", ap.uuid,
                           ap.key, host);
      case Route::kStatic:
        return fmt::format("GET {}?uuid={}&key={} HTTP/1.1\r\n{}Connection: close\r\n\r\n", o.static_path, ap.uuid,
                           ap.key, host);
      case Route::kDownload:
        return fmt::format("GET /controller/download-config/{}/?key={} HTTP/1.1\r\n{}Connection: close\r\n\r\n",
                           ap.uuid, ap.key, host);
      case Route::kReport:
        return with_body(fmt::format("POST /controller/report-status/{}/", ap.uuid),
                         "application/x-www-form-urlencoded", fmt::format("key={}&status=applied", ap.key));
      case Route::kPost: {
        const std::string body = g_.document_.For(ap, ap_index, o.client_churn);
        ++ap.posts;
        return with_body(fmt::format("POST /api/v1/monitoring/device/{}/?key={}", ap.uuid, ap.key), "application/json",
                         body);
      }
      case Route::kRegister:
        return with_body("POST /controller/register/", "application/x-www-form-urlencoded",
                         fmt::format("secret={}&name={}&mac_address={}&backend=netjsonconfig.OpenWrt&model=Fleet+AP&"
                                     "os=OpenWrt+23.05&system=Fleet",
                                     FormEscape(o.registration_secret), FormEscape(ap.name), FormEscape(ap.mac)));
      default:
        return "";
    }
  }

  // Opens a non-blocking connection from the AP's own address and registers it with epoll. A
  // connection that fails here was never in active_, so it goes straight to Fail, which closes its
  // descriptor.
  void Start(Route route, size_t ap, Clock::time_point scheduled, Clock::time_point now) {
    auto c = std::make_unique<Conn>();
    c->route = route;
    c->ap = ap;
    c->scheduled = scheduled;
    c->started = now;
    c->out = RequestFor(route, ap);
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return Fail(std::move(c), fmt::format("socket: {}", std::strerror(errno)));
    // Postpones the choice of source port from bind to connect, when the destination is known.
    // Otherwise bind would reserve a port without knowing the peer, and ports would run out
    // sooner.
    const int one = 1;
    ::setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(ap == SIZE_MAX ? INADDR_LOOPBACK : g_.fleet_[ap].address);
    if (::bind(c->fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      return Fail(std::move(c), fmt::format("bind: {}", std::strerror(errno)));
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(g_.port_));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
      return Fail(std::move(c), fmt::format("connect: {}", std::strerror(errno)));
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    // The Conn lives on the heap, so this pointer stays valid when its unique_ptr moves into
    // active_ or between slots.
    ev.data.ptr = c.get();
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
    c->slot = active_.size();
    active_.push_back(std::move(c));
  }

  // Advances one connection through connecting, sending and receiving. Take removes it from
  // active_ before Complete or Fail, so c must not be used after either call.
  void Handle(Conn* c, uint32_t events) {
    if (!c->connected) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // A non-blocking connect reports its outcome through SO_ERROR once the socket becomes ready.
      if (err != 0) return Fail(Take(c), fmt::format("connect: {}", std::strerror(err)));
      if ((events & EPOLLOUT) == 0) return;
      c->connected = true;
    }
    if (c->sent < c->out.size()) {
      const ssize_t n = ::send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The server may answer and close before it read the whole body; read what it said.
        c->sent = c->out.size();
      } else if (n > 0) {
        c->sent += static_cast<size_t>(n);
      }
      // The rest of a partial send waits for the next EPOLLOUT. Once everything is sent, interest
      // moves to reading; a socket left on EPOLLOUT would be reported writable again and again.
      if (c->sent < c->out.size()) return;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = c;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
      return;
    }
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return Complete(Take(c));
      if (errno == EAGAIN || errno == EINTR) return;
      // A reset after some data still counts as a reply; Complete judges it by its status line.
      if (!c->in.empty()) return Complete(Take(c));
      return Fail(Take(c), fmt::format("recv: {}", std::strerror(errno)));
    }
  }

  // Removes a connection in constant time by moving the last one into its slot and correcting that
  // one's slot number. Closing the descriptor also drops it from epoll, and fd = -1 keeps Fail
  // from closing it a second time.
  std::unique_ptr<Conn> Take(Conn* c) {
    const size_t slot = c->slot;
    std::unique_ptr<Conn> owned = std::move(active_[slot]);
    if (slot + 1 != active_.size()) {
      active_[slot] = std::move(active_.back());
      active_[slot]->slot = slot;
    }
    active_.pop_back();
    ::close(owned->fd);
    owned->fd = -1;
    return owned;
  }

  void Fail(std::unique_ptr<Conn> c, const std::string& why) {
    if (c->fd >= 0) ::close(c->fd);
    ++result_.Of(c->route).failures[why];
  }

  // Records the answer and decides what the AP does next. Any status outside 2xx counts as a
  // failure and returns early, so it queues no follow-up.
  void Complete(std::unique_ptr<Conn> c) {
    const Clock::time_point now = Clock::now();
    last_answer_ = now;
    const std::string& in = c->in;
    // "HTTP/1.1 200" is 12 characters with the status at offset 9. Anything shorter or different,
    // an empty reply included, yields 0 and is counted as malformed.
    const int status = in.size() >= 12 && in.rfind("HTTP/1.", 0) == 0 ? std::atoi(in.c_str() + 9) : 0;
    if (status < 200 || status > 299) {
      ++result_.Of(c->route).failures[status == 0 ? "malformed reply" : fmt::format("status {}", status)];
      return;
    }
    const size_t head = in.find("\r\n\r\n");
    const std::string_view body =
        head == std::string::npos ? std::string_view() : std::string_view(in).substr(head + 4);
    g_.answered_[static_cast<size_t>(c->route)].fetch_add(1, std::memory_order_relaxed);
    // Latency runs from the due time, not from the start of the connection. A request due at 2.000
    // s, started at 2.030 s and answered at 2.050 s counts as 50 ms, so a slow server cannot hide
    // its delays by holding back later requests.
    result_.Of(c->route).done.emplace_back(static_cast<float>(Seconds(now - start_).count()),
                                           static_cast<float>(Ms(now - c->scheduled)));
    if (c->ap == SIZE_MAX) return;
    Ap& ap = g_.fleet_[c->ap];
    switch (c->route) {
      case Route::kPoll:
        // Called on the worker's thread, so with several threads the callback can run
        // concurrently. The body view is valid only during the call.
        if (phase_.on_poll) phase_.on_poll(c->ap, body, now);
        // The first answer, or any answer in a phase that does not follow changes, is simply taken
        // as the current checksum. Otherwise a different one starts a download, then a report, and
        // becomes current when the report succeeds. If either step fails the old checksum stays,
        // so the next poll that differs starts the chain again.
        if (ap.checksum.empty() || !phase_.follow_changes) {
          ap.checksum = std::string(body);
        } else if (body != ap.checksum) {
          pending_[c->ap] = std::string(body);
          followups_.push_back({Route::kDownload, c->ap});
        }
        break;
      case Route::kDownload:
        followups_.push_back({Route::kReport, c->ap});
        break;
      case Route::kReport:
        if (auto it = pending_.find(c->ap); it != pending_.end()) {
          ap.checksum = it->second;
          pending_.erase(it);
        }
        break;
      case Route::kRegister: {
        auto line = [&](std::string_view name) -> std::string {
          const size_t at = body.find(name);
          if (at == std::string_view::npos) return "";
          const size_t from = at + name.size();
          // Without a newline, npos - from is larger than what remains, and substr stops at the
          // end of the body.
          return std::string(body.substr(from, body.find('\n', from) - from));
        };
        if (std::string uuid = line("uuid: "); !uuid.empty()) ap.uuid = uuid;
        if (std::string key = line("key: "); !key.empty()) ap.key = key;
        break;
      }
      default:
        break;
    }
  }

  // Requests past their deadline fail as timeouts.
  void Sweep(Clock::time_point now) {
    for (size_t i = 0; i < active_.size();) {
      // The deadline counts from the actual start, not the due time. After Take another connection
      // sits at i, so i moves on only when nothing was removed.
      if (now - active_[i]->started > g_.options_.deadline) {
        Fail(Take(active_[i].get()), "timeout");
      } else {
        ++i;
      }
    }
  }

  Generator& g_;
  int number_;
  int threads_;
  // A reference: the phase must outlive the worker, which holds in Generator::Run because the
  // threads are joined before it returns.
  const Phase& phase_;
  Clock::time_point start_;
  size_t cap_;
  int ep_ = -1;
  std::vector<std::unique_ptr<Conn>> active_;
  std::deque<Followup> followups_;
  std::map<size_t, std::string> pending_;  // AP -> the checksum its download is fetching
  PhaseResult result_;
  std::vector<float> lags_;
  Clock::time_point last_answer_{};
};

Generator::Generator(int port, std::vector<Ap>& fleet, Options options)
    : port_(port), fleet_(fleet), options_(std::move(options)) {
  // At least one thread. The count is then lowered until it divides the fleet evenly, which the
  // split of APs between workers relies on: 1000 APs with 16 threads run on 10.
  options_.threads = std::max(1, options_.threads);
  // Each request in flight holds a descriptor; keep some for everything else.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // A limit of 4096 descriptors leaves room for 3584 requests; at 1024 or below, 256 are
    // allowed.
    const size_t room = files.rlim_cur > 1024 ? static_cast<size_t>(files.rlim_cur) - 512 : 256;
    options_.max_in_flight = std::min(options_.max_in_flight, room);
  }
  while (!fleet_.empty() && fleet_.size() % static_cast<size_t>(options_.threads) != 0) --options_.threads;
  if (!options_.monitoring_document.empty()) ready_ = document_.Prepare(options_.monitoring_document);
}

// Runs one phase and blocks until all its requests are settled. on_tick runs on the calling
// thread, and returning false from it ends the phase early.
PhaseResult Generator::Run(const Phase& phase) {
  // The start lies slightly ahead so that the threads are up before request 0 is due; otherwise
  // their creation would count as lag.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < options_.threads; ++t)
    workers.push_back(std::make_unique<Worker>(*this, t, options_.threads, phase, start));
  std::atomic<int> running{options_.threads};
  std::vector<std::jthread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&w, &running] {
      w->Run();
      running.fetch_sub(1);
    });
  }
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(phase.length);
  if (phase.on_tick) {
    Clock::time_point next_tick = start + std::chrono::duration_cast<Clock::duration>(phase.tick);
    // Also ends once no worker is running, so an idle phase does not tick on to its full length.
    while (Clock::now() < end && running.load() > 0) {
      std::this_thread::sleep_until(std::min(next_tick, end));
      if (Clock::now() >= next_tick) {
        if (!phase.on_tick(Clock::now() - start)) {
          stopping_ = true;
          break;
        }
        next_tick += std::chrono::duration_cast<Clock::duration>(phase.tick);
      }
    }
  }
  // The workers' results are plain fields, so they may be read only after this join.
  threads.clear();  // joins
  // Reads and clears the flag in one go, so that the next phase does not begin stopped.
  const bool stopped = stopping_.exchange(false);
  PhaseResult out;
  std::vector<double> lags;
  Clock::time_point last = start;
  for (auto& w : workers) {
    PhaseResult& r = w->result();
    for (int i = 0; i < kRoutes; ++i) {
      auto& to = out.routes[static_cast<size_t>(i)];
      auto& from = r.routes[static_cast<size_t>(i)];
      to.done.insert(to.done.end(), from.done.begin(), from.done.end());
      for (const auto& [what, n] : from.failures) to.failures[what] += n;
    }
    out.held_back += r.held_back;
    for (float l : w->lags()) lags.push_back(l);
    last = std::max(last, w->last_answer());
  }
  // Runs to the last reply of any status, so it can exceed the phase length while requests drain;
  // timeouts do not extend it.
  out.seconds = Seconds(last - start).count();
  // Has to come before the percentile, which takes the vector away.
  if (!lags.empty()) out.worst_lag_ms = *std::max_element(lags.begin(), lags.end());
  out.p99_lag_ms = Percentile(std::move(lags), 0.99);
  // Where each stream goes on next time; a phase that ended early goes on
  // from about where it stopped.
  const double ran = stopped ? std::min(out.seconds, phase.length.count()) : phase.length.count();
  for (const Stream& s : phase.streams) {
    // Advances by the number of requests due in that time: 10 s at 0.25 per second has them at 0,
    // 4 and 8 s, and ceil(2.5) is 3. No worker is running here, so the cursors need no lock.
    if (s.per_second > 0) cursor_[static_cast<size_t>(s.route)] += static_cast<uint64_t>(std::ceil(ran * s.per_second));
  }
  return out;
}

}  // namespace qelvar::bench::fleet
