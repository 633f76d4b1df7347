// Message text and its DATA encoding; no network here.
#include <string>

#include "platform/mail/smtp.h"

namespace qelvar::mail {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Result<std::string> ComposeMessage(const MailHeader& header, std::string_view body) {
  // A line break in a header value would let it add headers or start the body.
  const std::pair<const char*, const std::string*> fields[] = {
      {"sender name", &header.from_name},
      {"sender address", &header.from_address},
      {"recipient address", &header.to},
      {"subject", &header.subject},
  };
  for (const auto& [what, value] : fields) {
    if (HasLineBreak(*value)) return core::Failf("smtp: {} must not contain CR or LF", what);
  }
  std::string out;
  // The fixed header text takes 90 bytes, which leaves 70 for the four values; longer ones just
  // make the string grow.
  out.reserve(160 + body.size());
  out += "From: " + header.from_name + " <" + header.from_address + ">\r\n";
  out += "To: " + header.to + "\r\n";
  out += "Subject: " + header.subject + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

std::string EncodeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 2);
  // The first byte begins a line too, so ".a" LF ".b" becomes "..a" CR LF "..b" CR LF.
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (line_start && c == '.') out.push_back('.');
    line_start = false;
    if (c == '\n') {
      // Looks back in the input, not in `out`, so an existing CR LF passes through without a
      // second CR.
      if (i == 0 || message[i - 1] != '\r') out.push_back('\r');
      line_start = true;
    }
    out.push_back(c);
  }
  // An empty message leaves line_start true and stays empty, so out.back() has a byte to read
  // here. A message ending in a bare CR gains just the LF.
  if (!line_start) {
    if (out.back() != '\r') out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

}  // namespace qelvar::mail
