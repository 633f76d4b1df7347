// The SMTP dialogues on Boost.Asio and asio::ssl. Every operation is started
// asynchronously and the caller's thread runs the io_context until it ends or
// its deadline passes; a late operation is cancelled by closing the socket.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "platform/core/spawn.h"
#include "platform/core/time.h"
#include "platform/crypto/crypto.h"
#include "platform/mail/smtp.h"

namespace qelvar::mail {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using core::Error;
using core::Fail;

// Caps rbuf_ in ReadLine, CR LF included. Together with kMaxReplyLines it bounds the memory that
// one reply can take.
constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReplyLines = 100;

// Compares the text as given, without resolving it: another name or address of the same machine
// does not count. AuthPlain relies on this to decide whether a password may go out unencrypted.
bool IsLocalhost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

Status ValidateLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) return Fail("smtp: A line must not contain CR or LF");
  return core::Ok();
}

std::string HostPort(const SmtpServer& s) {
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and 25 give "[::1]:25".
  if (s.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", s.host, s.port);
  return fmt::format("{}:{}", s.host, s.port);
}

// The addresses of `host`. A name is looked up on a thread of its own, which
// is left behind when the deadline passes: getaddrinfo cannot be cancelled.
Result<std::vector<tcp::endpoint>> Resolve(const std::string& host, uint16_t port, Clock::time_point deadline) {
  // An address literal needs no lookup, so it returns here without starting a thread.
  error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu, as are the two below
    int rc = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  // Shared by the caller and the detached thread, so whichever finishes last frees it. The thread
  // also takes copies of `host` and `port`, because after a timeout it may outlive the caller's
  // strings.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<tcp::endpoint> found;
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        // address_v4 takes the number in host byte order, while the socket structure holds network
        // order. The IPv6 branch copies raw bytes instead and keeps the scope id, which link-local
        // addresses need.
        found.emplace_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), port);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), sa->sin6_addr.s6_addr, bytes.size());
        found.emplace_back(asio::ip::address_v6(bytes, sa->sin6_scope_id), port);
      }
    }
    if (res != nullptr) ::freeaddrinfo(res);
    // Taken after the slow lookup, so the waiting caller can still wake at its deadline and take
    // the mutex.
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->endpoints = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  // The predicate covers both a spurious wake-up and a lookup that finished before the wait began.
  // After a timeout the thread still fills in the struct, but nobody reads it.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Fail(Error(core::kTimeout, "lookup timed out"));
  }
  if (lookup->rc != 0) return core::Failf("lookup {}: {}", host, ::gai_strerror(lookup->rc));
  if (lookup->endpoints.empty()) return core::Failf("lookup {}: no address", host);
  return std::move(lookup->endpoints);
}

struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined with LF
};

// A negative or unexpected reply, as "<code> <text>".
Error ReplyError(const Reply& r) { return core::Errorf("{:03d} {}", r.code, r.text); }

class Connection {
 public:
  // The context is tied to no socket yet. Init must run before Dial, since the TLS stream made in
  // Handshake takes its settings from ctx_.
  explicit Connection(const SmtpServer& server) : server_(server), ctx_(ssl::context::tls_client), sock_(ioc_) {}
  ~Connection() { Close(); }

  // Builds the TLS settings: TLS 1.2 at least, the system roots and the extra CA file.
  Status Init() {
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    error_code ec;
    ctx_.set_default_verify_paths(ec);
    if (ec) return core::Failf("tls: cannot load the system's trusted roots: {}", ec.message());
    if (!server_.ca_file.empty()) {
      ctx_.load_verify_file(server_.ca_file, ec);
      if (ec) return core::Failf("tls: cannot load CA file {}: {}", server_.ca_file, ec.message());
    }
    // An OpenSSL client does not reject a bad chain by default; this makes the handshake fail on
    // one. The host name is checked separately, through the parameters set in Handshake.
    ctx_.set_verify_mode(ssl::verify_peer);
    return core::Ok();
  }

  // Resolves and connects, then (implicit TLS) finishes the handshake, all
  // within the connect limit.
  Status Dial(bool implicit_tls) {
    if (server_.host.empty()) return Fail("smtp: empty server host");
    if (server_.port <= 0 || server_.port > 65535) {
      return core::Failf("smtp: dial tcp {}: invalid port", HostPort(server_));
    }
    // One deadline covers all the steps: if the lookup takes 4 of 10 seconds, connecting and the
    // TLS handshake share the remaining 6.
    const auto deadline = Clock::now() + server_.connect_timeout;
    auto endpoints = Resolve(server_.host, static_cast<uint16_t>(server_.port), deadline);
    if (!endpoints) return Fail(core::Wrap(endpoints.error(), fmt::format("smtp: dial tcp {}", HostPort(server_))));
    error_code ec = Await(deadline, [&](auto done) {
      // Tries the endpoints in order until one connects, so an unreachable IPv6 address can still
      // be followed by an IPv4 one.
      asio::async_connect(sock_, *endpoints, [done](const error_code& e, const tcp::endpoint&) { done(e); });
    });
    if (ec) return Fail(IoError(fmt::format("dial tcp {}", HostPort(server_)), ec, server_.connect_timeout));
    core::SetCloseOnExec(sock_.native_handle());  // Asio opens without SOCK_CLOEXEC
    if (implicit_tls) return Handshake(deadline);
    return core::Ok();
  }

  // STARTTLS: the plain text read so far is dropped, so nothing sent before
  // the upgrade can pose as a reply after it.
  Status Upgrade() {
    rbuf_.clear();
    return Handshake(Clock::now() + server_.connect_timeout);
  }

  bool IsTls() const { return tls_.has_value(); }

  Result<Reply> ReadReply() {
    // Set once for the whole reply, so a server that trickles out lines cannot extend the wait
    // with each one.
    const auto deadline = Clock::now() + server_.reply_timeout;
    Reply reply;
    for (size_t n = 0;; ++n) {
      if (n == kMaxReplyLines) return Fail("smtp: reply has too many lines");
      auto line = ReadLine(deadline);
      if (!line) return Fail(line.error());
      const std::string& l = *line;
      // Accepts three digits, alone or followed by a space or "-". Checking this first keeps
      // std::stoi below from throwing on text that is no number.
      if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
          !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2])) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return core::Failf("smtp: malformed reply line");
      }
      const int code = std::stoi(l.substr(0, 3));
      if (n > 0 && code != reply.code) return Fail("smtp: malformed reply: codes differ between lines");
      reply.code = code;
      if (n > 0) reply.text.push_back('\n');
      // Skips the code and its separator. "250-a" then "250 b" give code 250 and the text "a" LF
      // "b"; the space after the second code, or a bare code, ends the reply.
      if (l.size() > 4) reply.text.append(l, 4);
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
  }

  Status Write(std::string_view data) {
    const auto deadline = Clock::now() + server_.reply_timeout;
    // asio::buffer refers to the caller's bytes without copying them. That works because Await
    // does not return until the handler has run, even after a timeout.
    error_code ec = Await(deadline, [&](auto done) {
      auto handler = [done](const error_code& e, size_t) { done(e); };
      if (tls_) {
        asio::async_write(*tls_, asio::buffer(data), handler);
      } else {
        asio::async_write(sock_, asio::buffer(data), handler);
      }
    });
    if (ec) return Fail(IoError("write", ec, server_.reply_timeout));
    return core::Ok();
  }

  // Sends one command line and reads its reply. The command text never goes
  // into an error: it may hold credentials.
  Result<Reply> Command(std::string_view line) {
    if (auto w = Write(std::string(line) + "\r\n"); !w) return Fail(w.error());
    return ReadReply();
  }

  // Command expecting a reply code that starts with `expect` (one to three digits).
  Result<Reply> Expect(std::string_view line, int expect) {
    auto r = Command(line);
    if (!r) return r;
    if (!CodeMatches(r->code, expect)) return Fail(ReplyError(*r));
    return r;
  }

  Status Send(std::string_view line, int expect) {
    auto r = Expect(line, expect);
    if (!r) return Fail(r.error());
    return core::Ok();
  }

  static bool CodeMatches(int code, int expect) {
    // The size of `expect` picks how many leading digits count: 250 matches itself alone, 25
    // matches 250 to 259, and 2 matches 200 to 299.
    if (expect >= 100) return code == expect;
    if (expect >= 10) return code / 10 == expect;
    return code / 100 == expect;
  }

  void Close() {
    // Errors are dropped because the socket may never have been opened, or Await may already have
    // closed it before the destructor calls this again.
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

 private:
  // Runs the operation that `start` begins until it completes or `deadline`
  // passes; a late one is cancelled and reported as timed_out.
  template <typename Start>
  error_code Await(Clock::time_point deadline, Start&& start) {
    // Filled in by the handler through a reference to this stack frame, so the handler must have
    // run before the function returns.
    std::optional<error_code> result;
    start([&result](const error_code& ec) { result = ec; });
    // A context that ran out of work stays stopped, and a later run would return at once.
    // Restarting it lets the next operation on the same connection make progress.
    ioc_.restart();
    ioc_.run_until(deadline);
    if (result) return *result;
    // Closing the socket makes the pending operation complete with an error. The second run then
    // delivers that handler while `result` and the caller's buffers still exist. The connection is
    // unusable afterwards.
    Close();
    ioc_.restart();
    ioc_.run();  // the cancelled handler runs here
    return asio::error::timed_out;
  }

  static Error IoError(std::string_view what, const error_code& ec, std::chrono::milliseconds limit) {
    if (ec == asio::error::timed_out) {
      return Error(core::kTimeout, fmt::format("smtp: {}: timed out after {}", what, core::FormatDuration(limit)));
    }
    // stream_truncated means the peer dropped the connection without the TLS closing message; it
    // is reported just like a plain end of stream.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Error(fmt::format("smtp: {}: connection closed by the server", what));
    }
    return Error(fmt::format("smtp: {}: {}", what, ec.message()));
  }

  Status Handshake(Clock::time_point deadline) {
    // From here on Write and ReadLine go through TLS, since they test tls_. The stream wraps the
    // connected sock_ by reference, so Close still acts on the same socket.
    tls_.emplace(sock_, ctx_);
    SSL* ssl = tls_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    error_code addr_ec;
    asio::ip::make_address(server_.host, addr_ec);
    // The expected identity has to be set before the handshake, because the certificate is checked
    // during it. An address is matched against the certificate's IP entries, a name against its
    // host names.
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, server_.host.c_str());  // no SNI for an address
    } else {
      SSL_set_tlsext_host_name(ssl, server_.host.c_str());
      // Allows "*" as a whole label, as in "*.example.com", but not as part of one, as in
      // "w*.example.com".
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, server_.host.c_str(), 0);
    }
    error_code ec = Await(deadline, [&](auto done) { tls_->async_handshake(ssl::stream_base::client, done); });
    if (!ec) return core::Ok();
    if (ec == asio::error::timed_out) return Fail(IoError("TLS handshake", ec, server_.connect_timeout));
    // A rejected certificate surfaces from Asio as a general handshake error; the verify result
    // gives the actual reason, such as an expired certificate. Timeouts are handled first because
    // they say nothing about the certificate.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return core::Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    return Fail(IoError("TLS handshake", ec, server_.connect_timeout));
  }

  Result<std::string> ReadLine(Clock::time_point deadline) {
    size_t n = 0;
    error_code ec = Await(deadline, [&](auto done) {
      auto handler = [&n, done](const error_code& e, size_t len) {
        n = len;
        done(e);
      };
      // Bytes left over from an earlier read are searched first, so lines that arrived together
      // need no further network read. When the buffer reaches its limit without a CR LF, the read
      // ends with not_found.
      auto buf = asio::dynamic_buffer(rbuf_, kMaxReplyLine);
      if (tls_) {
        asio::async_read_until(*tls_, buf, "\r\n", handler);
      } else {
        asio::async_read_until(sock_, buf, "\r\n", handler);
      }
    });
    if (ec == asio::error::not_found) return Fail("smtp: reply line too long");
    if (ec) return Fail(IoError("read reply", ec, server_.reply_timeout));
    // `n` counts through the CR LF. With "250-a" CR LF "250 b" CR LF buffered, n is 7: "250-a" is
    // returned and the second line stays for the next call.
    std::string line = rbuf_.substr(0, n - 2);
    rbuf_.erase(0, n);
    return line;
  }

  // Held by reference, so the SmtpServer must outlive the connection.
  const SmtpServer& server_;
  // Declared before the socket that uses it, so it is destroyed after it. In the same way tls_,
  // declared after sock_ and ctx_, goes before both.
  asio::io_context ioc_;
  ssl::context ctx_;
  tcp::socket sock_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::string rbuf_;  // bytes read past the last reply line
};

// One SMTP session on a Connection: greeting, EHLO state and the commands.
class Client {
 public:
  explicit Client(const SmtpServer& server) : server_(server), conn_(server) {}

  Connection& conn() { return conn_; }

  // The server speaks first in SMTP, so this must read its 220 before any command is sent;
  // otherwise the greeting would be taken for the reply to that command.
  Status Greeting() {
    auto r = conn_.ReadReply();
    if (!r) return Fail(r.error());
    if (r->code != 220) return Fail(ReplyError(*r));
    return core::Ok();
  }

  // EHLO "localhost", or HELO when EHLO fails; once per session (again after STARTTLS).
  Status Hello() {
    // AuthPlain, Mail and StartTls all call this, so a dialogue that never greets explicitly still
    // sends EHLO before its first other command.
    if (said_hello_) return core::Ok();
    said_hello_ = true;
    auto r = conn_.Expect("EHLO localhost", 250);
    if (r) {
      extensions_.emplace();
      // The first line of the reply is the server's own greeting, so parsing begins at the first
      // LF. "host" LF "SIZE 1000" LF "STARTTLS" yields SIZE with "1000" and STARTTLS with an empty
      // value. A one-line reply leaves the map present but empty.
      size_t start = r->text.find('\n');
      while (start != std::string::npos) {
        const size_t end = r->text.find('\n', start + 1);
        std::string line = r->text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        const size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        // Keywords are case-insensitive in SMTP, while HasExtension compares exactly, so its
        // callers pass upper case.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
        (*extensions_)[key] = sp == std::string::npos ? "" : line.substr(sp + 1);
        start = end;
      }
      return core::Ok();
    }
    return conn_.Send("HELO localhost", 250);
  }

  bool HasExtensions() const { return extensions_.has_value(); }
  bool HasExtension(const std::string& name) const { return extensions_ && extensions_->count(name) > 0; }

  Status StartTls() {
    if (auto h = Hello(); !h) return h;
    if (auto r = conn_.Send("STARTTLS", 220); !r) return r;
    if (auto u = conn_.Upgrade(); !u) return u;
    // The list received before encryption no longer counts, and servers often offer AUTH only
    // under TLS. Clearing the flag makes Hello really send EHLO again instead of returning at
    // once.
    said_hello_ = false;
    extensions_.reset();
    return Hello();
  }

  // AUTH PLAIN with an empty authorisation identity.
  Status AuthPlain() {
    if (auto h = Hello(); !h) return h;
    // Tested before the credentials are put together, so nothing of them is written on a refused
    // connection.
    if (!conn_.IsTls() && !IsLocalhost(server_.host)) return Fail("unencrypted connection");
    std::string creds;
    // A NUL goes before the user name and another before the password: "u" and "p" make four
    // bytes. push_back is used because a NUL in a string literal would end it.
    creds.push_back('\0');
    creds += server_.username;
    creds.push_back('\0');
    creds += server_.password;
    // Command rather than Expect, because 334 needs an answer of its own before the failure is
    // returned.
    auto r = conn_.Command("AUTH PLAIN " + crypto::Base64Encode(creds));
    if (!r) return Fail(r.error());
    if (r->code == 235) return core::Ok();
    if (r->code == 334) {
      (void)conn_.Command("*");  // cancels the exchange
      return Fail("smtp: unexpected server challenge");
    }
    return Fail(ReplyError(*r));
  }

  Status Mail(std::string_view from) {
    // CR or LF here would end the command early and let the rest of the address be read as another
    // command.
    if (auto v = ValidateLine(from); !v) return v;
    if (auto h = Hello(); !h) return h;
    std::string cmd = fmt::format("MAIL FROM:<{}>", from);
    // These parameters are sent only when announced, as a server without the extension may reject
    // the command. After HELO there is no list, so neither is added.
    if (HasExtension("8BITMIME")) cmd += " BODY=8BITMIME";
    if (HasExtension("SMTPUTF8")) cmd += " SMTPUTF8";
    return conn_.Send(cmd, 250);
  }

  Status Rcpt(std::string_view to) {
    if (auto v = ValidateLine(to); !v) return v;
    // 25 rather than 250, so that 251, the reply for a recipient the server will forward to, also
    // counts as accepted.
    return conn_.Send(fmt::format("RCPT TO:<{}>", to), 25);
  }

  Status Data() { return conn_.Send("DATA", 354); }
  // No reply is read here: the server answers once, after the closing dot. Data must have received
  // its 354 first.
  Status WriteData(std::string_view message) { return conn_.Write(EncodeData(message)); }
  // Send adds the CR LF. EncodeData has ended the payload with a line end, so the dot stands alone
  // on its line, which is what ends the message.
  Status CloseData() { return conn_.Send(".", 250); }
  Status Quit() { return conn_.Send("QUIT", 221); }

 private:
  const SmtpServer& server_;
  Connection conn_;
  bool said_hello_ = false;
  std::optional<std::map<std::string, std::string>> extensions_;  // absent after HELO
};

Status ValidateEnvelope(std::string_view from, const std::vector<std::string>& to) {
  if (auto v = ValidateLine(from); !v) return v;
  for (const auto& rcpt : to) {
    if (auto v = ValidateLine(rcpt); !v) return v;
  }
  return core::Ok();
}

// "<kind text>: <cause>", with the kind on the cause so that callers can both
// tell the step and log the bare cause.
core::Unexpected StepFail(const core::ErrorKind& kind, const Status& failed) {
  // `failed` must hold an error, since its text is read without a check.
  return Fail(core::Wrap(Error(kind, failed.error().What()), std::string(kind.text)));
}

void Notify(const SmtpServer& server, SmtpEvent event) {
  // Calling an empty std::function throws, hence the test. The callback runs inline, so the
  // dialogue waits until it returns.
  if (server.on_event) server.on_event(event);
}

}  // namespace

Status SendMailImplicitTls(const SmtpServer& server, std::string_view from, const std::vector<std::string>& to,
                           std::string_view message) {
  // Refused before anything is dialled.
  if (auto v = ValidateLine(from); !v) return StepFail(kSenderFailed, v);
  // Checked apart from ValidateEnvelope so that the error carries the same kind as a refusal by
  // the server at that step.
  for (const auto& rcpt : to) {
    if (auto v = ValidateLine(rcpt); !v) return StepFail(kRecipientFailed, v);
  }

  Client client(server);
  if (auto s = client.conn().Init(); !s) return StepFail(kConnectFailed, s);
  if (auto s = client.conn().Dial(true); !s) return StepFail(kConnectFailed, s);
  if (auto s = client.Greeting(); !s) return StepFail(kGreetingFailed, s);
  // With either value empty the session goes straight to MAIL, and Mail then sends the EHLO.
  if (!server.username.empty() && !server.password.empty()) {
    Notify(server, SmtpEvent::kAuthStarting);
    if (auto s = client.AuthPlain(); !s) return StepFail(kAuthFailed, s);
    Notify(server, SmtpEvent::kAuthSucceeded);
  }
  if (auto s = client.Mail(from); !s) return StepFail(kSenderFailed, s);
  // The first refused recipient ends the send before DATA, so the others get no message either. An
  // early return closes the socket without a QUIT.
  for (const auto& rcpt : to) {
    if (auto s = client.Rcpt(rcpt); !s) return StepFail(kRecipientFailed, s);
  }
  if (auto s = client.Data(); !s) return StepFail(kDataFailed, s);
  if (auto s = client.WriteData(message); !s) return StepFail(kWriteFailed, s);
  if (auto s = client.CloseData(); !s) return StepFail(kCloseDataFailed, s);
  // The server has already accepted the message with its 250, so an error from here concerns the
  // farewell, not the delivery.
  return client.Quit();
}

Status SendMailStartTls(const SmtpServer& server, std::string_view from, const std::vector<std::string>& to,
                        std::string_view message) {
  if (auto v = ValidateEnvelope(from, to); !v) return v;

  Client client(server);
  if (auto s = client.conn().Init(); !s) return s;
  if (auto s = client.conn().Dial(false); !s) return s;
  if (auto s = client.Greeting(); !s) return s;
  // Called explicitly because the extension list decides the next steps.
  if (auto s = client.Hello(); !s) return s;
  if (client.HasExtension("STARTTLS")) {
    if (auto s = client.StartTls(); !s) return s;
  }
  // Reads the list from the second EHLO if the connection was upgraded. After HELO there is no
  // list and authentication is skipped; an EHLO reply that lists nothing still enters here and
  // fails for want of AUTH.
  if (client.HasExtensions()) {
    if (!client.HasExtension("AUTH")) return Fail("smtp: server doesn't support AUTH");
    Notify(server, SmtpEvent::kAuthStarting);
    if (auto s = client.AuthPlain(); !s) return s;
    Notify(server, SmtpEvent::kAuthSucceeded);
  }
  if (auto s = client.Mail(from); !s) return s;
  for (const auto& rcpt : to) {
    if (auto s = client.Rcpt(rcpt); !s) return s;
  }
  if (auto s = client.Data(); !s) return s;
  if (auto s = client.WriteData(message); !s) return s;
  if (auto s = client.CloseData(); !s) return s;
  return client.Quit();
}

}  // namespace qelvar::mail
