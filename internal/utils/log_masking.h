// Keeping access tokens and other secrets of a request's query string out of
// log lines. Every log line that shows a query or a request target goes
// through these, so a "?token=..." a browser sends to a WebSocket or download
// route never reaches a log in the clear.
#pragma once

#include <string>
#include <string_view>

#include "pkg/logger/logger.h"

namespace qelvar::http {
class Context;
}

namespace qelvar::utils {

// The raw query with the value of every parameter whose name (raw or
// percent-decoded) the masker counts as sensitive replaced by "[REDACTED]".
std::string MaskQuery(std::string_view raw_query, const logger::Masker& masker);

// The masker `log` masks its fields with (the service-wide one when it has none).
const logger::Masker& MaskerOf(const logger::Logger& log);

// The request's raw query, masked with the masker of `log`.
std::string MaskedQuery(const http::Context& c, const logger::Logger& log);

// The request's path followed by its masked query ("?" only when there is one).
std::string MaskedRequestURI(const http::Context& c, const logger::Logger& log);

// Log masks of personal data (lengths in bytes). A short text: at most 2
// bytes "***", 3 to 6 its first byte, "***" and its last, longer its first
// two bytes, "***" and its last two.
std::string maskText(std::string_view text);
// "***@domain" or "j***n@domain" for one "@"; the short-text mask otherwise.
std::string maskEmail(std::string_view email);
// "192.168.***.20" for four dot-separated pieces; the short-text mask otherwise.
std::string maskIP(std::string_view ip);

}  // namespace qelvar::utils
