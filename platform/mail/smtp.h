// platform/mail: our SMTP client, for the system's few plain-text mails.
//
// Two ways to send, both blocking on the caller's thread, one connection per
// call, closed before the call returns:
//   - SendMailImplicitTls: TLS from the first byte; AUTH PLAIN only when both
//     user name and password are set. Errors read "<step prefix>: <cause>"
//     ("failed to connect to SMTP server: ...", "SMTP authentication failed:
//     ...", ...) and carry the step's kind below.
//   - SendMailStartTls: a plain connection upgraded with STARTTLS when the
//     server offers it; AUTH PLAIN is always tried when EHLO lists extensions,
//     and a server without AUTH fails the send. Errors are the bare cause; the
//     caller puts its own context in front.
// Both greet with EHLO "localhost" (HELO when EHLO is refused), verify the
// server's certificate against `host` (TLS 1.2 at least, SNI for host names),
// send the password in clear only to "localhost", "127.0.0.1" or "::1", and
// send the data with CR LF line ends and dot-stuffing. Addresses holding CR or
// LF are refused before anything is dialled. Every wait is bounded.
// Any thread may call; calls share nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace qelvar::mail {

using core::Result;
using core::Status;

// The step of the implicit-TLS dialogue that failed; tested with core::Is.
inline constexpr core::ErrorKind kConnectFailed{"failed to connect to SMTP server"};
inline constexpr core::ErrorKind kGreetingFailed{"failed to create SMTP client"};
inline constexpr core::ErrorKind kAuthFailed{"SMTP authentication failed"};
inline constexpr core::ErrorKind kSenderFailed{"failed to set sender"};
inline constexpr core::ErrorKind kRecipientFailed{"failed to set recipient"};
inline constexpr core::ErrorKind kDataFailed{"failed to get data writer"};
inline constexpr core::ErrorKind kWriteFailed{"failed to write message"};
inline constexpr core::ErrorKind kCloseDataFailed{"failed to close data writer"};

// Milestones reported to SmtpServer::on_event, on the sending thread.
enum class SmtpEvent {
  kAuthStarting,   // AUTH is about to be sent
  kAuthSucceeded,  // the server accepted the credentials
};

struct SmtpServer {
  std::string host;  // also the name the certificate must carry
  int port = 0;
  std::string username;
  std::string password;
  // One extra PEM file of trusted CAs, beside the system's roots; empty: none.
  std::string ca_file;
  // Resolving, connecting and finishing the TLS handshake (each handshake).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Each server reply, and each write.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(30)};
  std::function<void(SmtpEvent)> on_event;  // optional
};

// The implicit-TLS dialogue. Each failure is "<kind text>: <cause>" and carries
// the kind (on its cause, so err.Cause()->What() is the bare cause); a failed
// QUIT returns the client's error unchanged.
Status SendMailImplicitTls(const SmtpServer& server, std::string_view from, const std::vector<std::string>& to,
                           std::string_view message);

// The STARTTLS dialogue; failures are the bare cause, for example
// "smtp: server doesn't support AUTH", "unencrypted connection" or
// "535 5.7.8 Authentication credentials invalid".
Status SendMailStartTls(const SmtpServer& server, std::string_view from, const std::vector<std::string>& to,
                        std::string_view message);

struct MailHeader {
  std::string from_name;
  std::string from_address;
  std::string to;
  std::string subject;
};

// The message text: "From: <name> <<address>>", "To:", "Subject:",
// "MIME-Version: 1.0", "Content-Type: text/plain; charset=UTF-8", an empty
// line and the body, joined with CR LF (the body keeps its own line ends; the
// sending converts them). Values go out as they are, in UTF-8. A CR or LF in
// any header value is refused ("smtp: sender name must not contain CR or LF").
Result<std::string> ComposeMessage(const MailHeader& header, std::string_view body);

// The DATA payload of `message` without the final "." line: every line end as
// CR LF (a lone LF gains its CR), a "." that begins a line doubled, and a last
// CR LF added when the message does not end with one.
std::string EncodeData(std::string_view message);

}  // namespace qelvar::mail
